#include "utl/mono_clock.h"

#include "platform/clock.h"

namespace mono_clock_n {

int64_t now_ms() { return plat::clock().mono_ms(); }

}  // namespace mono_clock_n
