// The route letters of the synchronisation's messages (z_route in
// transport/z_message.h), defined once for the library's sources: a unity
// batch compiles them together.
#pragma once
#include <cstdint>

inline constexpr int32_t route_r = 'R';
inline constexpr int32_t route_k = 'K';
inline constexpr int32_t route_p = 'P';
