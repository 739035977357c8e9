// The per-thread last error, holding Windows error numbers, and the mapping
// from errno to them.
#pragma once
#include <cstdint>

#include "platform/win_error.h"

namespace plat {

uint32_t last_error();
void set_last_error(uint32_t code);

// Sets the last error from errno and returns it.
uint32_t set_last_error_from_errno();

// Sets the last error and returns false: the shape of a failing call.
inline bool fail_with_error(uint32_t code) {
  set_last_error(code);
  return false;
}

// Saves the last error and puts it back on scope exit, so code that must not
// disturb the caller's error (tracing) can call anything.
class last_error_keeper_c {
 public:
  last_error_keeper_c() : _saved(last_error()) {}
  ~last_error_keeper_c() {
    if (last_error() != _saved) set_last_error(_saved);
  }
  last_error_keeper_c(const last_error_keeper_c&) = delete;
  last_error_keeper_c& operator=(const last_error_keeper_c&) = delete;

 private:
  uint32_t _saved;
};

}  // namespace plat
