// The program's read-only pages a start mapped, given back once it has started.
#pragma once

#include <cstddef>

namespace plat {

// Unmaps from this process the pages of the program's read-only segments (its
// code, read-only data, unwinding tables) and of the shared libraries'; the
// page cache keeps them and the code that runs later maps again what it
// touches. A start runs much code no later step runs again (settings, the
// subsystems' set-up): its pages would stay resident for the process's life.
// The segments written at load (relocated data) are not touched. Answers the
// bytes of the ranges unmapped.
size_t release_program_pages();

}  // namespace plat
