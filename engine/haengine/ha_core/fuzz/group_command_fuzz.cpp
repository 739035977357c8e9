// A group command as another engine sends it on a "Prod" 6 connection: the
// first byte picks the type (82, 83, 84 or 85) and the from index, the rest
// is the command's XML text as the wire carries it ("IdLst", "dest_scen_id",
// "switch_to_backward", "exec_sync", ...), handed to the group receiver of a
// started group whose other engines never answer.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "ha_core/group_recv.h"
#include "quiet_groups.h"
#include "scenario_input.h"
#include "transport/z_command.h"
#include "transport/z_receiver.h"
#include "utl/serial_data.h"

namespace {

quiet_groups_c& the_groups() {
  static quiet_groups_c* groups = [] {
    const std::string& dir = scenario_input_dir();
    auto* g = new quiet_groups_c;
    std::filesystem::create_directories(dir + "/drives/C/cfg");
    std::ofstream(dir + "/drives/C/cfg/7.vkf", std::ios::binary) << fuzz_group_text();
    // The scenarios here answer at once and are never pending.
    g->init("C:/cfg", [](uint32_t, z_command_c&, z_c& a) {
      a.data()->add_generic_value("Result", true);
      a.data()->add_generic_value("Pending", false);
      a.data()->add_generic_value("State", "Regular");
      return true;
    });
    g->start_group(7);
    return g;
  }();
  return *groups;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  static const int32_t types[] = {82, 83, 84, 85};
  const int32_t type = types[data[0] & 3];
  const uint64_t from = (data[0] & 4) ? 1 : 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  base_serial_data_c in;
  in.append_string(text.c_str());
  in.rewind();
  z_command_c command;
  if (!z_receiver_c::_create_command_instance(static_cast<uint32_t>(type), in, command)) return 0;
  auto* receiver = new group_recv_c(the_groups(), 7, from);
  z_command_c* answer = nullptr;
  receiver->_on_receive_z_command(command, &answer);
  delete answer;
  delete receiver->duplex();
  return 0;
}
