// A scenario file as a peer sends it (signed, saved beside the others), read
// back through the HA core and recorded as a running pair: whatever it
// holds, the load refuses it or the record takes it, its other direction
// derived or left out; nothing reads a value that is not there.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "quiet_core.h"
#include "scenario_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quiet_core_c core;
  std::unique_ptr<scenario_conf_c> conf = load_scenario_input(core, data, size);
  if (!conf) return 0;
  // The master's start: the pair is recorded, the other direction derived.
  core.add_running_scenario(*conf, 1, 7);
  uint32_t other = 0;
  core.get_scenario_timestamp(10, &other);
  core.get_scenario(11);
  core.update_ha_scenario(*conf);
  return 0;
}
