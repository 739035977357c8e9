#include "thread_registry.h"

#if __has_include("mtk/thread.h")
#include "mtk/thread.h"
#define TLOG_HAS_THREAD_REGISTRY 1
#endif

namespace tlog_registry_n {

bool current_thread(uint32_t* thread_id, const char** text, uint32_t* appl_id) {
#ifdef TLOG_HAS_THREAD_REGISTRY
  return mtk_thread_c::get_current_thread(thread_id, text, appl_id);
#else
  // No registry in this build: every thread counts as unregistered.
  (void)thread_id;
  (void)text;
  (void)appl_id;
  return false;
#endif
}

}  // namespace tlog_registry_n
