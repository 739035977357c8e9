#include "system_wrappers/is_threadable.h"

#include <chrono>
#include <exception>
#include <system_error>

#include "tlog/zktr.h"

namespace win32::thread {

is_threadable::~is_threadable() {
  ZKTR_ENTRY("win32::thread::is_threadable::~is_threadable");
  _stop.set();
  if (!_thread.joinable()) return;
  if (!wait(destroy_wait_ms))
    ZKTR_PRINT(TR_ERROR, "The thread did not end within %u ms of its stop request; waiting on\n",
               destroy_wait_ms);
  _thread.join();
}

bool is_threadable::start() {
  ZKTR_ENTRY("win32::thread::is_threadable::start");
  std::lock_guard<std::mutex> lock(_m);
  if (_started) {
    ZKTR_PRINT(TR_ERROR, "The thread was started before");
    return false;
  }
  _target = runnable();
  try {
    _thread = std::thread([this] { _body(); });
  } catch (const std::system_error&) {
    ZKTR_PRINT(TR_ERROR, "Can't start the thread");
    return false;
  }
  _started = true;
  return true;
}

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
  std::lock_guard<std::mutex> lock(_m);
  if (!error.empty()) _error = error;
  _exit_code = code;
  _ended = true;
  _ended_cv.notify_all();
}

bool is_threadable::wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(_m);
  if (!_started) return false;
  return _ended_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return _ended; });
}

uint32_t is_threadable::exit_code() {
  std::lock_guard<std::mutex> lock(_m);
  return _ended ? _exit_code : 0;
}

void is_threadable::stop_and_wait() {
  _stop.set();
  if (_thread.joinable()) _thread.join();
}

std::string is_threadable::error_text() {
  std::lock_guard<std::mutex> lock(_m);
  return _error;
}

void is_threadable::set_error_text(const std::string& text) {
  std::lock_guard<std::mutex> lock(_m);
  _error = text;
}

}  // namespace win32::thread
