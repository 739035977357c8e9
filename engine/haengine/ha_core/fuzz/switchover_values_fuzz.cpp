// What a switch-over's tasks read that a peer chose. An even first byte: the
// rest is a StartHAScenario or SetHAState (second byte) as the wire carries
// it, taken by the HA receiver of a held pair, after which a start task runs
// once on the switch-over records it left; an odd one: the rest is a peer's
// scenario file whose switch-over network mappings name the adapters a
// full-system master takes off the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ha_core/ha_recv.h"
#include "ha_core/ha_task.h"
#include "ha_core/zkha.h"
#include "haengine_notifier/notifier.h"
#include "quiet_core.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_conf/vm_network_mapping.h"
#include "scenario_input.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_receiver.h"
#include "utl/serial_data.h"

namespace {

// The start task's one pass on this thread.
struct values_start_task_c : task_start_scenario_c {
  using task_start_scenario_c::task_start_scenario_c;
  bool run() { return _work(); }
};

// The pair 10 held as this host's master; its failover replica 2 has no port,
// so no command leaves the process. One core an input: its destructor waits for
// the task the receiver posted on its queue, which must not outlive the input
// (at exit it ran on into the statics' destruction).
std::unique_ptr<quiet_core_c> values_core() {
  static const bool once = [] {
    scenario_input_dir();
    notifier_c::init(false, true, nullptr);
    return true;
  }();
  (void)once;
  auto c = std::make_unique<quiet_core_c>();
  hold_fuzz_pair(*c);
  return c;
}

void values_command(const uint8_t* data, size_t size) {
  if (size < 1) return;
  std::unique_ptr<quiet_core_c> owned = values_core();
  quiet_core_c& core = *owned;
  const int32_t type = data[0] % 2 ? z_cmd::set_ha_state : z_cmd::start_ha_scenario;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  base_serial_data_c in;
  in.append_string(text.c_str());
  in.rewind();
  z_command_c command;
  if (!z_receiver_c::_create_command_instance(static_cast<uint32_t>(type), in, command)) return;
  auto* receiver = new ha_recv_c(core, 10, 2);
  z_command_c* answer = nullptr;
  receiver->_on_receive_z_command(command, &answer);
  delete answer;
  delete receiver->duplex();
  uint32_t timestamp = 0;
  uint64_t peer = 0;
  command.data()->get_generic_value("Timestamp", timestamp);
  command.data()->get_generic_value("HostIndex", peer);
  {
    values_start_task_c task(core, 10, timestamp, false, peer);
    if (task.timestamp() != timestamp + 1u) std::abort();
    task.run();
  }
  owned.reset();
  // The hand-over's run-reverse choice is read once.
  bool run = false;
  if (ha_task_c::get_run_reverse_scenario(10, run)) ha_task_c::remove_run_reverse_scenario(10);
  ha_task_c::remove_switchover_begin_time(10);
}

void values_mappings(const uint8_t* data, size_t size) {
  std::unique_ptr<quiet_core_c> core = values_core();
  std::unique_ptr<scenario_conf_c> conf = load_scenario_input(*core, data, size);
  if (!conf) return;
  for (uint64_t host = 0; host < 4; ++host) {
    network_mapping_list_c map;
    if (!conf->get_hyper_v_vm_network_mapping_list(map, true, host)) continue;
    std::vector<std::string> masters;
    for (network_mapping_s* m = map.first(); m; m = map.next(m)) masters.push_back(m->master_network_name);
    const std::vector<std::string> names = task_stop_scenario_c::adapters_to_disable(map);
    if (names.size() > masters.size()) std::abort();
    // Each name is what follows the first colon of a mapped master name, or the whole name.
    for (const std::string& n : names) {
      bool found = false;
      for (const std::string& m : masters)
        found = found || m == n || (m.find(':') != std::string::npos && m.substr(m.find(':') + 1) == n);
      if (!found) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  if (data[0] % 2 == 0)
    values_command(data + 1, size - 1);
  else
    values_mappings(data + 1, size - 1);
  return 0;
}
