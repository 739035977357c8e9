#include "system_wrappers/is_threadable.h"

#include <exception>

#include "tlog/zktr.h"

namespace win32::thread {

is_threadable::~is_threadable() {
  ZKTR_ENTRY("win32::thread::is_threadable::~is_threadable");
  _stop.set();
  mtk_thread_c* t = _started_thread();
  if (!t) return;
  if (!t->wait(destroy_wait_ms))
    ZKTR_PRINT(TR_ERROR, "The thread did not end within %u ms of its stop request; waiting on\n",
               destroy_wait_ms);
  t->wait(static_cast<uint32_t>(mtk_event_c::Infinite));
}

bool is_threadable::start() {
  ZKTR_ENTRY("win32::thread::is_threadable::start");
  mtk_plain_lock_c lock(_m);
  if (_thread) {
    ZKTR_PRINT(TR_ERROR, "The thread was started before");
    return false;
  }
  _target = runnable();
  auto t = std::make_unique<mtk_thread_c>(&is_threadable::_entry, this, "win32 thread", 0);
  // A thread that could not be made never registered.
  if (t->thread_id() == 0) {
    ZKTR_PRINT(TR_ERROR, "Can't start the thread");
    return false;
  }
  _thread = std::move(t);
  return true;
}

void is_threadable::_entry(void* self) { static_cast<is_threadable*>(self)->_body(); }

void is_threadable::_body() {
  uint32_t code = failed_exit_code;
  std::string error;
  if (_target) {
    try {
      code = _target->run();
    } catch (const std::exception& e) {
      error = e.what();
      code = failed_exit_code;
    } catch (...) {
      error = "unknown exception from the thread";
      code = failed_exit_code;
    }
  }
  mtk_plain_lock_c lock(_m);
  if (!error.empty()) _error = error;
  _exit_code = code;
  _ended = true;
}

mtk_thread_c* is_threadable::_started_thread() {
  mtk_plain_lock_c lock(_m);
  return _thread.get();
}

bool is_threadable::wait(uint32_t timeout_ms) {
  mtk_thread_c* t = _started_thread();
  return t && t->wait(timeout_ms);
}

uint32_t is_threadable::exit_code() {
  mtk_plain_lock_c lock(_m);
  return _ended ? _exit_code : 0;
}

void is_threadable::stop_and_wait() {
  _stop.set();
  if (mtk_thread_c* t = _started_thread()) t->wait(static_cast<uint32_t>(mtk_event_c::Infinite));
}

std::string is_threadable::error_text() {
  mtk_plain_lock_c lock(_m);
  return _error;
}

void is_threadable::set_error_text(const std::string& text) {
  mtk_plain_lock_c lock(_m);
  _error = text;
}

}  // namespace win32::thread
