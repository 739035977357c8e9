// The system file-cache cap and the low-memory notification. Linux has no
// cap on its page cache: the figures set are recorded here (what a capped
// system would hold) and read back. Memory figures are the host's real ones.
#pragma once
#include <cstdint>

namespace plat {

inline constexpr uint32_t FILE_CACHE_MAX_HARD_ENABLE = 0x1;

// The recorded cache limits (0 and 0 until something is set).
bool get_system_file_cache_size(uint64_t* minimum, uint64_t* maximum, uint32_t* flags);
// Records the limits; false with ERROR_INVALID_PARAMETER when the maximum is
// below the minimum.
bool set_system_file_cache_size(uint64_t minimum, uint64_t maximum, uint32_t flags);
// How many times limits were recorded.
uint64_t file_cache_set_count();

// Total physical memory in bytes, 0 when unknown.
uint64_t physical_memory_bytes();
// Memory the host can still hand out without swapping, in bytes.
uint64_t available_memory_bytes();
// The available memory below which the host counts as low on memory: 32 MiB
// per 4 GiB of physical memory (at least one step), at most 64 MiB.
uint64_t low_memory_threshold(uint64_t physical);
// Whether the host is low on memory now.
bool is_memory_low();

}  // namespace plat
