#include "system_wrappers/lib_sleep.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace win32 {
namespace {

std::mutex& hook_lock() {
  static std::mutex m;
  return m;
}
std::function<void(uint32_t)>& hook() {
  static std::function<void(uint32_t)> f;
  return f;
}

}  // namespace

void sleep_ms(uint32_t ms) {
  std::function<void(uint32_t)> f;
  {
    std::lock_guard<std::mutex> g(hook_lock());
    f = hook();
  }
  if (f) {
    f(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

sleep_scope::sleep_scope(std::function<void(uint32_t)> fn) {
  std::lock_guard<std::mutex> g(hook_lock());
  _previous = std::move(hook());
  hook() = std::move(fn);
}

sleep_scope::~sleep_scope() {
  std::lock_guard<std::mutex> g(hook_lock());
  hook() = std::move(_previous);
}

bool sleep_replaced() {
  std::lock_guard<std::mutex> g(hook_lock());
  return bool(hook());
}

}  // namespace win32
