// Results and the endless timeout of a Windows wait, as the host's waitable
// objects (named events and mutexes, processes, shadow copy jobs) use them.
#pragma once
#include <cstdint>

#include "platform/win_error.h"

namespace plat {

inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_ABANDONED = 128;
inline constexpr uint32_t WAIT_TIMEOUT = ERROR_WAIT_TIMEOUT;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
inline constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFF;

}  // namespace plat
