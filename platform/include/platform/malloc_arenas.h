// How an engine program sets up malloc before its first thread starts.
#pragma once

#include <functional>

namespace plat {

// What the engine asks of glibc's malloc; 0 leaves a value as the environment
// (MALLOC_ARENA_MAX, MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_ or
// GLIBC_TUNABLES) or glibc's own default has it.
struct malloc_setup_s {
  int arenas = 0;
  int trim_threshold = 0;  // bytes free at a heap's top given back
  int mmap_threshold = 0;  // blocks this large or larger are mappings of their own
};

// The setup for an environment read through getenv.
malloc_setup_s malloc_setup_for(const std::function<const char*(const char*)>& getenv);

// Applies malloc_setup_for(the process's environment). Called first thing in
// main: later calls would leave arenas already made.
void set_up_malloc();

}  // namespace plat
