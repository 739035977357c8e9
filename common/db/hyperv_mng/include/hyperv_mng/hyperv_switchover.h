// A replicated Hyper-V machine made to run on this host after a fail-over:
// when Hyper-V does not know it, the helper put into its guest from its
// replicated files and the machine registered; then started (a saved state
// discarded once), and its integration services waited for until they give
// the guest's name.
//
//   std::vector<std::string> ids;
//   bool result = true;
//   utl_stream_c guest;
//   if (!hyperv_mng_n::hyperv_do_switchover(uuid, conf, adapters, guest, result, ids)) ...;
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hyperv_mng/hyperv_mng.h"
#include "hyperv_mng/hyperv_mng_util.h"
#include "hyperv_mng/p2v_hooks.h"

class scenario_conf_c;
class utl_stream_c;

namespace hyperv_mng_n {

// Tries of the integration services' wait, this far apart.
inline constexpr int64_t integration_poll_ms = 10000;

// The operations the switch-over is made of; the host's by default
// (without a registration a machine Hyper-V does not know is not registered).
struct switchover_ops_s {
  std::function<bool(const char*)> is_vm_defined, start_vm, is_vm_suspended, delete_vm_save_state;
  std::function<bool(const char*, vm_host_s*)> get_vm_host;
  std::function<bool(scenario_conf_c&, failover_vm_detail_s&)> get_failover_vm_detail;
  std::function<bool(const vm_start_params_s&, const failover_vm_detail_s&, bool, scenario_conf_c&)> inject;
  std::function<bool(scenario_conf_c&, bool on_replica, uint64_t host)> register_vm;
};
switchover_ops_s host_switchover_ops();

// False, result untouched, when the machine's files are not there; false
// with result false when its registration or start fails or its integration
// services stay silent for "WaitIntegrationServiceTimeout" minutes (20) in
// tries 10 s apart; true with the guest's name appended to vm_host_info.
// A failed injection appends "WR03119" to message_ids and goes on.
bool hyperv_do_switchover(const char* vm_guid, scenario_conf_c& scenario, const vm_start_params_s& adapter_settings,
                          utl_stream_c& vm_host_info, bool& result, std::vector<std::string>& message_ids,
                          const switchover_ops_s& ops = host_switchover_ops());

// The first generation's link to the machine's definition at link_path
// (link gets it); false, nothing touched, when it is the definition itself.
bool create_vm_link(const failover_vm_detail_s& detail, std::u16string& link);
// The same link made from the scenario's machine and its master folder.
bool create_vm_link(scenario_conf_c& scenario);
// A link in Hyper-V's snapshot folder to each snapshot the definition lists
// ("configuration/global_settings/snapshots/list", at most 1024), the paths
// of those made appended to links; false only when the definition cannot be
// read. Snapshot ids that would leave the folders are skipped.
bool create_snapshot_link(const failover_vm_detail_s& detail, std::vector<std::string>& links);
// The machine's adapters moved from the master's networks to the replica's
// (back for a backward scenario), the host's generation's way; true at once
// on_replica or without a mapping list, false at the first adapter that
// cannot be moved.
bool reconfig_vm_network(scenario_conf_c& scenario, const failover_vm_detail_s& detail, bool on_replica);

}  // namespace hyperv_mng_n
