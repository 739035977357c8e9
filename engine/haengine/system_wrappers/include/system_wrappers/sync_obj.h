// The wrapper library's lock pair: an abstract lock and its critical section,
// a shell over the support library's re-entrant one (mtk/sync.h), as a
// Windows critical section re-enters.
#pragma once
#include "mtk/sync.h"

namespace win32 {

class sync_obj {
 public:
  virtual ~sync_obj() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

class critical_section : public sync_obj {
 public:
  critical_section() = default;
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;
  // The hold outlives the call: the caller's lock and unlock pair it.
  void lock() override NO_THREAD_SAFETY_ANALYSIS { _cs.enter(); }
  void unlock() override NO_THREAD_SAFETY_ANALYSIS { _cs.leave(); }

 private:
  mtk_crit_section_c _cs;
};

}  // namespace win32
