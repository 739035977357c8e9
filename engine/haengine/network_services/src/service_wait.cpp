#include "service_wait.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "utl/config.h"

namespace service_wait_n {

void pause_ms(uint32_t ms) { plat::sleep_for_ms(ms); }

uint32_t poll_ms(uint32_t wait_hint) { return std::clamp<uint32_t>(wait_hint / 10, 1000, 10000); }

uint32_t tick_ms() { return static_cast<uint32_t>(plat::clock().mono_ms()); }

int64_t now_s() { return plat::clock().wall_ms() / 1000; }

bool name_ok(const char* name) {
  bool ok = name && *name;
  for (const char* p = name; ok && *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) ok = false;
  }
  if (!ok) plat::set_last_error(plat::ERROR_INVALID_NAME);
  return ok;
}

uint32_t stop_timeout_ms() {
  const uint64_t ms = static_cast<uint64_t>(cfg_get_uint("StopServiceTimeout", 1800)) * 1000;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, 0x7FFFFFFF));
}

}  // namespace service_wait_n
