// An HA command as a peer engine sends it: the first byte picks the type (a
// type of the HA table, or one outside it), the rest is the command's XML
// text as the wire carries it, handed to the HA receiver of a held pair.
// Values missing, of the wrong type or out of range give their traces; no
// answer reads what is not there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_host_root.h"
#include "ha_core/ha_recv.h"
#include "ha_core/zkha.h"
#include "haengine_notifier/notifier.h"
#include "quiet_core.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "stats/ha_stats.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_receiver.h"
#include "utl/serial_data.h"

namespace {

const int32_t types[] = {z_cmd::start_ha_scenario,    z_cmd::stop_is_alive,        z_cmd::get_ha_timestamp,
                         z_cmd::ha_announce_net_res,  z_cmd::ha_recover_res,       z_cmd::ha_reboot,
                         z_cmd::ha_change_dns_flag,   z_cmd::ha_move_ha_resources, z_cmd::ha_changes_replicated,
                         z_cmd::ha_is_alive,          z_cmd::set_ha_state,         31};

// The core with the pair 10 held (master 1, failover replica 2) and its HA state.
quiet_core_c& the_core() {
  static quiet_core_c* core = [] {
    fuzz_host_root("ha_command_fuzz");
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    notifier_c::init(false, true, nullptr);
    auto* c = new quiet_core_c;
    hold_fuzz_pair(*c);
    ha_host_stats_c::create_host_stats(10, 11);  // kept for the process
    return c;
  }();
  return *core;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  quiet_core_c& core = the_core();
  const int32_t type = types[data[0] % (sizeof types / sizeof types[0])];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  base_serial_data_c in;
  in.append_string(text.c_str());
  in.rewind();
  z_command_c command;
  if (!z_receiver_c::_create_command_instance(static_cast<uint32_t>(type), in, command)) return 0;
  auto* receiver = new ha_recv_c(core, 10, 2);
  z_command_c* answer = nullptr;
  receiver->_on_receive_z_command(command, &answer);
  delete answer;
  delete receiver->duplex();  // and the receiver with it
  return 0;
}
