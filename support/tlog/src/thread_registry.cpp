/*
 * Forwards the question about the calling thread to mtk_thread_c and returns its answer.
 */
#include "thread_registry.h"

#include "mtk/thread.h"

namespace tlog_registry_n {

bool current_thread(uint32_t* thread_id, const char** text, uint32_t* appl_id) {
  return mtk_thread_c::get_current_thread(thread_id, text, appl_id);
}

}  // namespace tlog_registry_n
