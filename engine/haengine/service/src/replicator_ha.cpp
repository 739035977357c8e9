// The scenario object as the HA core sees it (ha_core/ha_scenario.h): its run
// and stop go as commands to itself, so that they take the road of any other
// sender's; the backward scenario and the records are its own.
#include <memory>
#include <mutex>

#include "ha_core/ha_commands.h"
#include "ha_core/kid_start_core.h"
#include "ha_core/zkha.h"
#include "full_system/p2v_controller.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "stats/ha_stats.h"
#include "transport/z_command.h"
#include "utl/stream.h"
#include "replication/cloud_accounts.h"
#include "replication/kid_connector.h"
#include "replication/rep_connections.h"
#include "replication/scheduled_replication.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/scenario_subsystems.h"
#include "tlog/zktr.h"

bool replicator_c::ha_run(uint32_t ha_timestamp) {
  z_command_c run = ha_commands_n::run(ha_timestamp);
  send_command(run);
  return true;
}

bool replicator_c::ha_stop(bool for_switchover, uint64_t switchover_index) {
  z_command_c stop = ha_commands_n::stop(for_switchover, switchover_index);
  send_command(stop);
  return true;
}

int32_t replicator_c::ha_state(bool* pending) { return stats.get_state(pending); }

// The configuration stays while the scenario runs: the backward scenario is made
// from it as the run makes it, without the configuration's lock across the
// file's write and the repository's registration.
bool replicator_c::reverse_scenario() {
  ZKTR_ENTRY("replicator_c::reverse_scenario");
  {
    mtk_lock_c l(&conf_lock());
    if (!conf()) return false;
  }
  return _init_backward_scenario();
}

ha_stats_c* replicator_c::switchover_records() { return stats.get_ha_stats(); }

std::string replicator_c::diverged_folder() {
  zkha_c* core = is_master() ? nullptr : environment_ha_core();
  return core ? core->diverged_folder(scenario_id()) : std::string();
}

// A scheduled master's cycle runs now: the HA mark goes down the tree at once.
void replicator_c::end_replication_period() {
  if (const std::shared_ptr<scheduled_replication_c> s = scheduled_now()) s->wake_up(1, true);
}

namespace {

// The full-system controller of a connector's metadata transfer.
class kid_p2v_controller_c : public kid_p2v_controller_i {
 public:
  kid_p2v_controller_c(uint32_t id, uint64_t host, const std::string& folder)
      : _controller(id, host, folder.c_str(), nullptr, false) {}
  bool ready() const { return _controller.is_initialized(); }
  bool repack_and_disk_info(const std::string& package) override {
    return _controller.repack_and_disk_info(package.c_str());
  }
  bool create_packed_disks(const std::vector<std::string>& roots, const std::string& package,
                           const std::string& host_index) override {
    return p2v_controller::create_packed_disks(roots, package.c_str(), host_index.c_str());
  }

 private:
  p2v_controller _controller;
};

// The environment's HA core, cloud account manager and full-system controller
// as each connector asks for them; none without one.
class kid_subsystems_c : public kid_start_subsystems_c {
 public:
  kid_cloud_accounts_i* cloud_accounts() override { return engine_env().cloud_accounts.load(); }
  std::unique_ptr<kid_p2v_controller_i> new_p2v_controller(uint32_t id, uint64_t host,
                                                           const std::string& folder) override {
    auto controller = std::make_unique<kid_p2v_controller_c>(id, host, folder);
    if (!controller->ready()) return nullptr;
    return controller;
  }
  kid_ha_core_i* ha_core() override {
    zkha_c* core = environment_ha_core();
    if (!core) return nullptr;
    std::lock_guard<std::mutex> l(_lock);
    if (!_adapter || _for != core) {
      _adapter = std::make_unique<zkha_kid_core_c>(*core);
      _for = core;
    }
    return _adapter.get();
  }

 private:
  std::mutex _lock;
  zkha_c* _for = nullptr;
  std::unique_ptr<zkha_kid_core_c> _adapter;
};

}  // namespace

bool replicator_c::_combine_cloud_accounts(const char* path) {
  cloud_accounts_i* accounts = engine_env().cloud_accounts.load();
  return accounts && path && accounts->update_from_xml(path);
}

kid_connector_i* replicator_c::_new_kid_connector(rep_kid_connection_c* kid) {
  if (!_kid_subsystems) _kid_subsystems = std::make_unique<kid_subsystems_c>();
  return new kid_connector_c(kid, kid->peer_index(), conf(), _kid_subsystems.get());
}

// ===== the is-alive checks of the failover replica

void replicator_c::_on_command_start_ping(z_command_c& command, z_command_c* answer) {
  _on_command_ping(command, answer, true);
}

void replicator_c::_on_command_stop_ping(z_command_c& command, z_command_c* answer) {
  _on_command_ping(command, answer, false);
}

void replicator_c::_on_command_ping(z_command_c& command, z_command_c* answer, bool start) {
  ZKTR_ENTRY("replicator_c::_on_command_ping");
  if (command.is_answer()) return;
  const char* name = z_command_c::name_by_type(command.get_type());
  auto result = [&](bool ok) {
    if (answer) answer->data()->add_generic_value("Result", ok);
  };
  bool ha = false;
  uint64_t failover = 0;
  std::unique_ptr<scenario_conf_c> copy;
  {
    mtk_lock_c l(&conf_lock());
    if (!conf()) {
      if (start) _start_ping_pending = true;
      return;
    }
    ha = conf()->product() == VKF_PRODUCT_HA;
    failover = conf()->get_failover_replica_index();
    // The core gets a copy: no lock of the scenario is held while it posts.
    if (ha && failover == host_index()) copy = std::make_unique<scenario_conf_c>(*conf());
  }
  if (!ha) {
    _notify("ER00209", {name ? name : ""});
    return result(false);
  }
  if (!copy) {
    _notify("ER00216", {name ? name : ""});
    return result(false);
  }
  _notify(start ? "SR00401" : "SR00402", {asked_by(command)});
  bool automatic = false;
  command.data()->get_generic_value("Auto", automatic);
  zkha_c* core = environment_ha_core();
  ha_stats_c* ha_stats = stats.get_ha_stats();
  if (!core || !ha_stats) {
    _notify(unavailable_message, {name ? name : ""});
    return result(false);
  }
  // An automatic start or stop does not end a manual suspension (the core keeps the reason).
  if (start)
    core->start_is_alive_checks(*copy, *ha_stats, automatic);
  else
    core->stop_is_alive_checks(scenario_id(), host_index(), ha_stats, automatic ? 1 : 0);
  result(true);
  if (!automatic) _save_scenario_list();
}
