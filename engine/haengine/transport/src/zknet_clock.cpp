#include "transport/zknet_clock.h"

#include "mtk/mix.h"
#include "platform/wall_clock.h"
#include "utl/mono_clock.h"

namespace zknet_clock_n {

int64_t wall_ms() { return plat::wall_time_ms(); }

void sleep_ms(int64_t milliseconds) {
  if (milliseconds <= 0) return;
  // mix_n::sleep takes an int; long pauses are cut into pieces.
  while (milliseconds > 0) {
    int64_t part = milliseconds > 1000000 ? 1000000 : milliseconds;
    mix_n::sleep(static_cast<int>(part));
    milliseconds -= part;
  }
}

}  // namespace zknet_clock_n
