// A non-recursive mutex the thread-safety analysis knows, and its scoped lock:
// the lock of new code (mtk_crit_section_c re-enters, which hides a second
// take of a held lock). Waits on a condition take the mutex itself:
//
//   mtk_plain_mutex_c _m;
//   std::condition_variable_any _cv;
//   bool _ready GUARDED_BY(_m) = false;
//   ...
//   mtk_plain_lock_c l(_m);
//   _cv.wait(_m, [&]() REQUIRES(_m) { return _ready; });
#pragma once
#include <mutex>

#include "mtk/thread_annotations.h"

class CAPABILITY("mutex") mtk_plain_mutex_c {
 public:
  mtk_plain_mutex_c() = default;
  mtk_plain_mutex_c(const mtk_plain_mutex_c&) = delete;
  mtk_plain_mutex_c& operator=(const mtk_plain_mutex_c&) = delete;

  void lock() ACQUIRE() { _m.lock(); }
  void unlock() RELEASE() { _m.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return _m.try_lock(); }

 private:
  std::mutex _m;
};

class SCOPED_CAPABILITY mtk_plain_lock_c {
 public:
  explicit mtk_plain_lock_c(mtk_plain_mutex_c& m) ACQUIRE(m) : _m(m) { _m.lock(); }
  ~mtk_plain_lock_c() RELEASE() { _m.unlock(); }
  mtk_plain_lock_c(const mtk_plain_lock_c&) = delete;
  mtk_plain_lock_c& operator=(const mtk_plain_lock_c&) = delete;

 private:
  mtk_plain_mutex_c& _m;
};
