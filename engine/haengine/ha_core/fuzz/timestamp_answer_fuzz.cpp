// The peer's answer to GetHATimestamp as the run permission reads it: the
// answer's XML text as the wire carries it. Only its two values are read,
// and a missing "Timestamp" leaves the caller's value as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ha_core/zkha.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_receiver.h"
#include "utl/serial_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  base_serial_data_c in;
  in.append_string(text.c_str());
  in.rewind();
  z_command_c answer;
  if (!z_receiver_c::_create_command_instance(static_cast<uint32_t>(z_cmd::get_ha_timestamp), in, answer)) return 0;
  uint32_t timestamp = 33;
  const uint32_t reverse = zkha_c::read_timestamp_answer(answer, &timestamp);
  unsigned again = 0;
  if (!answer.data()->get_generic_value("HATimestamp", again) && reverse != 0) std::abort();
  if (!answer.data()->get_generic_value("Timestamp", again) && timestamp != 33) std::abort();
  return 0;
}
