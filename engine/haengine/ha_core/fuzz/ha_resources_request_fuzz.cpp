// The values of AddHAResources (62) and ReleaseHAResources (61) as their
// handlers read them: the first byte picks the command, the rest is the
// command's XML text as the wire carries it. A request taken is for host 1 up
// to the largest index the spool's file names carry, and its configuration's
// file name is made of its two numbers alone; one refused says why.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "ha_core/ha_resources_request.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_receiver.h"
#include "utl/serial_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const int32_t type = data[0] & 1 ? z_cmd::add_ha_resources : z_cmd::release_ha_resources;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  base_serial_data_c in;
  in.append_string(text.c_str());
  in.rewind();
  z_command_c command;
  if (!z_receiver_c::_create_command_instance(static_cast<uint32_t>(type), in, command)) return 0;
  const char* name = z_command_c::name_by_type(type);
  const ha_resources_request_s r = read_ha_resources_request(*command.data(), name);
  if (!r.valid) {
    if (r.error.find(name) == std::string::npos) std::abort();
    return 0;
  }
  if (r.host_index == 0 || r.host_index > std::numeric_limits<uint32_t>::max()) std::abort();
  char file[64];
  std::snprintf(file, sizeof file, "%u_%u.vkf", r.scenario_id, static_cast<unsigned>(r.host_index));
  char expected[64];
  std::snprintf(expected, sizeof expected, "%" PRIu32 "_%" PRIu64 ".vkf", r.scenario_id, r.host_index);
  if (std::string(file) != expected) std::abort();
  return 0;
}
