// How an engine program sets up malloc before its first thread starts.
#pragma once

namespace plat {

// Limits glibc's arenas (a limit set in the environment is left as it is).
// Called first thing in main: later calls would leave arenas already made.
void limit_malloc_arenas();

}  // namespace plat
