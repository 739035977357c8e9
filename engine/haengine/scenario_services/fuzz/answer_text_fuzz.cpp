// Answer texts of other engines, as they arrive inside file messages: the
// first byte picks the command type the text is read into, the rest is the
// text. Whatever is accepted keeps the type asked for, is an answer, and
// writes back as an answer text of the same root.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scenario_services/sys_state_worker.h"
#include "transport/z_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int32_t types[] = {z_cmd::save_system_state, z_cmd::restore_system_state,
                                  z_cmd::restore_system_state_result};
  const int32_t type = types[data[0] % 3];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  z_command_c command(type, 'R', 1);
  if (!system_state_c::from_stream_cmnd_answer(text.c_str(), text.size(), command)) return 0;
  if (command.get_type() != type || !command.is_answer()) __builtin_trap();
  const std::string again = system_state_c::cmnd_answer_to_stream(command);
  z_command_c read(type, 'R', 1);
  if (!system_state_c::from_stream_cmnd_answer(again.c_str(), again.size(), read)) __builtin_trap();
  return 0;
}
