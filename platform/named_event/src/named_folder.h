// What the named events and mutexes share: the folder of their state files
// and the deadlines of their waits.
#pragma once
#include <time.h>

#include <cstdint>
#include <string>

namespace plat::named_detail {

// Makes the folder below the host root and takes its openers' lock (the
// kernel drops it with its holder): openers take turns while one replaces a
// missing or outdated file, as two at once could end on different pages.
// The descriptor to close, or -1 with the last error set.
int lock_folder(const std::string& dir);

// CLOCK_MONOTONIC now plus ms.
timespec deadline_after(uint32_t ms);

}  // namespace plat::named_detail
