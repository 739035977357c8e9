/*
 * Counts receive memory in bytes against a limit, in an account that transport_env() may supply
 * and that is otherwise one process-wide object.
 */
#include "transport/transport_env.h"

#include "utl/config.h"

transport_env_s& transport_env() { return installed_ct<transport_env_s>::get(); }

bool receive_memory_c::reserve(uint64_t bytes) {
  uint64_t held = _held.load();
  const uint64_t limit = _limit.load();
  do {
    // Comparing with limit - bytes avoids the overflow held + bytes could have: with limit 100,
    // held 80 and bytes 30, 80 > 70 refuses.
    if (bytes > limit || held > limit - bytes) return false;
  } while (!_held.compare_exchange_weak(held, held + bytes));
  return true;
}

void receive_memory_c::release(uint64_t bytes) { _held.fetch_sub(bytes); }

uint64_t receive_memory_c::configured_limit() {
  static cfg_setting_ct<uint64_t> limit_kept([] {
    cfg_value_c* v = cfg_find_value("MaxReceiveMemoryMBytes", nullptr);
    const uint64_t mbytes = v ? v->as_uint64() : 0;
    // The shift turns megabytes into bytes, so 2 gives 2097152; an absent or zero setting takes
    // the default.
    return (mbytes ? mbytes : default_limit_mbytes) << 20;
  });
  return limit_kept.get();
}

receive_memory_c& receive_memory() {
  if (receive_memory_c* account = transport_env().receive_memory.load()) return *account;
  // Its bound follows the configuration's setting.
  static receive_memory_c process_own(receive_memory_c::configured_limit());
  process_own.set_limit(receive_memory_c::configured_limit());
  return process_own;
}
