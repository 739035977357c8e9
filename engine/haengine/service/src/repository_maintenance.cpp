// HostPrepareToReboot: the repository's scenarios as the HA core's prepare
// sees them.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ha_core/host_maintenance.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "stats/sync_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/stream.h"

namespace {

class prepared_scenario_c : public maintenance_scenario_i {
 public:
  prepared_scenario_c(replicators_repository_c& repository, std::shared_ptr<replicator_c> scenario)
      : _repository(repository), _scenario(std::move(scenario)) {}
  int32_t state() override { return _scenario->stats.get_state(); }
  uint64_t reboots_prepared() override { return _scenario->stats.reboots_prepared(); }
  uint64_t changes() override { return _scenario->stats.changes(); }
  void wait_change(uint64_t seen, int64_t deadline_ms) override { _scenario->stats.wait_change(seen, deadline_ms); }
  bool facts(facts_s* out) override {
    {
      mtk_lock_c l(&_scenario->conf_lock());
      scenario_conf_c* c = _scenario->conf();
      if (!c) return false;
      out->scenario_id = _scenario->scenario_id();
      out->host_index = _scenario->host_index();
      out->assessment = c->config_mode() == VKF_MODE_ASSESSMENT;
      utl_stream_c ip;
      const char* address = c->get_host_data_ip(out->host_index, ip);
      out->address = address ? address : "";
      const char* name = c->get_scenario_name();
      out->scenario_name = name ? name : "";
    }
    sync_stats_c* sync = _scenario->stats.get_sync_stats();
    out->syncing = sync && sync->is_active();
    out->host_name = _scenario->host_name(out->host_index);
    return true;
  }
  bool open_transactions() override {
    bool found = false;
    _scenario->check_on_opened_transactions(false, &found);
    return found;
  }
  void send(z_command_c& command) override {
    z_command_c own(command);
    own.set_recipient_id(_scenario->host_index());
    own.set_from_id(_scenario->host_index());
    _scenario->_on_receive_command(own, _scenario->host_index(), nullptr);
  }
  bool in_repository() override {
    return _repository.hold_replicator(_scenario->scenario_id(), _scenario->host_index()) == _scenario;
  }

 private:
  replicators_repository_c& _repository;
  std::shared_ptr<replicator_c> _scenario;
};

}  // namespace

bool replicators_repository_c::host_prepare_to_reboot(z_command_c& command, z_command_c& answer) {
  ZKTR_ENTRY("replicators_repository_c::host_prepare_to_reboot");
  host_reboot_prepare_c prepare(command, answer);
  // The table as it is now, held: no scenario waits on the repository's lock
  // while the scenarios are asked and waited for.
  for (std::shared_ptr<replicator_c>& s : _snapshot()) {
    auto entry = std::make_shared<prepared_scenario_c>(*this, std::move(s));
    if (prepare.choose(entry) == host_reboot_prepare_c::refused) return false;
  }
  prepare.send();
  return prepare.poll();
}
