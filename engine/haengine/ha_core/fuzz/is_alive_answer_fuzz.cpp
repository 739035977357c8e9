// The answer to HAIsAlive as the master's engine sends it back, read as the
// replica's check reads it: the first byte says whether a message text is
// wanted, the rest is the answer's XML text as the wire carries it. "Result"
// missing, of another type or out of range is no connection (0); a state
// other than 5 always comes with a text.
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
  if (size < 1 || size > 64 * 1024) return 0;
  const bool wants_text = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  base_serial_data_c in;
  in.append_string(text.c_str());
  in.rewind();
  z_command_c answer;
  if (!z_receiver_c::_create_command_instance(static_cast<uint32_t>(z_cmd::ha_is_alive), in, answer)) return 0;
  std::string out = "unset";
  const uint32_t state = zkha_c::read_is_alive_answer(answer, wants_text ? &out : nullptr);
  if (state > zkha_c::master_ok) std::abort();
  if (wants_text && state != zkha_c::master_no_connection && state != zkha_c::master_ok && out.empty()) std::abort();
  return 0;
}
