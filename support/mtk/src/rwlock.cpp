#include "mtk/rwlock.h"

#include <chrono>

#include "platform/thread_id.h"

// The reader-writer lock mirrors a re-entrant system mutex plus a "no readers"
// state: readers hold the mutex only while they count, and a writer takes the
// mutex only at a moment when no reader is counted, so readers take precedence.

int single_writer_multi_reader_c::reader_count() {
  std::lock_guard<std::mutex> g(_m);
  return _readers;
}

void single_writer_multi_reader_c::_set_read_lock() {
  uint32_t me = plat::current_thread_id();
  std::unique_lock<std::mutex> g(_m);
  if (!(_owner == 0 || _owner == me)) {
    ++_waiting;
    _cv.wait(g, [&] { return _owner == 0 || _owner == me; });
    --_waiting;
  }
  ++_readers;
}

// The releasing thread steps aside only for a thread that waits: a reader that
// takes the lock again at once would otherwise keep a writer out. Nobody
// waiting, it goes on (a yield per release cost a context switch per packet on
// a busy host).
void single_writer_multi_reader_c::_read_unlock() {
  bool waiting;
  {
    std::lock_guard<std::mutex> g(_m);
    if (--_readers == 0) _cv.notify_all();
    waiting = _waiting > 0;
  }
  if (waiting) plat::yield_cpu();
}

void single_writer_multi_reader_c::_set_write_lock() {
  uint32_t me = plat::current_thread_id();
  std::unique_lock<std::mutex> g(_m);
  auto free = [&] { return (_owner == 0 || _owner == me) && _readers == 0; };
  if (!free()) {
    ++_waiting;
    _cv.wait(g, free);
    --_waiting;
  }
  _owner = me;
  ++_depth;
}

void single_writer_multi_reader_c::_write_unlock() {
  bool waiting;
  {
    std::lock_guard<std::mutex> g(_m);
    if (_owner == plat::current_thread_id() && --_depth == 0) {
      _owner = 0;
      _cv.notify_all();
    }
    waiting = _waiting > 0;
  }
  if (waiting) plat::yield_cpu();
}

int single_writer_multi_reader_c::waiting_count() {
  std::lock_guard<std::mutex> g(_m);
  return _waiting;
}

// ---- mtk_mutex_c ----

void mtk_mutex_c::lock() {
  uint32_t me = plat::current_thread_id();
  std::unique_lock<std::mutex> g(_m);
  _cv.wait(g, [&] { return _owner == 0 || _owner == me; });
  _owner = me;
  ++_depth;
}

void mtk_mutex_c::unlock() {
  std::lock_guard<std::mutex> g(_m);
  if (_owner != plat::current_thread_id()) return;
  if (--_depth == 0) {
    _owner = 0;
    _cv.notify_all();
  }
}

// ---- mtk_condition_c ----

void mtk_condition_c::signal() {
  std::lock_guard<std::mutex> g(_m->_m);
  _signaled = true;
  _m->_cv.notify_all();
}

mtk_event_err_t mtk_condition_c::wait(int64_t timeout_ms) {
  _m->unlock();
  uint32_t me = plat::current_thread_id();
  std::unique_lock<std::mutex> g(_m->_m);
  auto ready = [&] { return _signaled && (_m->_owner == 0 || _m->_owner == me); };
  bool got;
  if (mtk_detail::is_infinite(timeout_ms)) {
    _m->_cv.wait(g, ready);
    got = true;
  } else {
    got = _m->_cv.wait_for(g, std::chrono::milliseconds(static_cast<uint32_t>(timeout_ms)), ready);
  }
  _signaled = false;
  if (!got) return mtk_event_timeout;
  _m->_owner = me;
  ++_m->_depth;
  return mtk_event_signaled;
}
