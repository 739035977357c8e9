// The program's read-only pages a start mapped, given back once it has started.
#pragma once

#include <cstddef>
#include <future>

namespace plat {

// Unmaps from this process the pages of the program's read-only segments (its
// code, read-only data, unwinding tables) and of the shared libraries'; the
// page cache keeps them and the code that runs later maps again what it
// touches. A start runs much code no later step runs again (settings, the
// subsystems' set-up): its pages would stay resident for the process's life.
// The segments written at load (relocated data) are not touched. Answers the
// bytes of the ranges unmapped.
size_t release_program_pages();

// The same on a thread of its own, so that the caller's next steps need not wait
// for the unmapping (a dozen calls, each flushing every processor's mappings of
// them). Inline when no thread can start. The answer's wait ends with the release.
std::future<size_t> release_program_pages_beside();

}  // namespace plat
