// The one sleep of the library's waits (job polls, retry loops). A test
// replaces it for its duration with a recorder, so loops of many seconds
// take no wall time and their schedule of waits can be checked.
#pragma once
#include <cstdint>
#include <functional>

namespace win32 {

void sleep_ms(uint32_t ms);

// Routes every sleep_ms of the process to `fn` for the scope's life.
class sleep_scope {
 public:
  explicit sleep_scope(std::function<void(uint32_t)> fn);
  ~sleep_scope();
  sleep_scope(const sleep_scope&) = delete;
  sleep_scope& operator=(const sleep_scope&) = delete;

 private:
  std::function<void(uint32_t)> _previous;
};

// Whether a scope is installed (for the tests' leftover checks).
bool sleep_replaced();

}  // namespace win32
