// Host indexes with a fixed meaning in every scenario.
#pragma once
#include <cstdint>

namespace host_index_n {
// The master, the root of the host tree.
inline constexpr uint64_t master = 1;
// The managing side (the control service, a user's tool): the master's
// parent, -2 in 32 bits; never a host of the tree.
inline constexpr uint64_t manager = 0xFFFFFFFEull;
}  // namespace host_index_n
