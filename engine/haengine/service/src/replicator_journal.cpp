// The scenario object's side of its journal executor: what the executor and
// its user-event observer need of the scenario runtime above them.
#include <memory>

#include "journal_exec/journal_stats.h"
#include "journal_svc/rep_journal_executor.h"
#include "journal_svc/user_event_observer.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/scenario_subsystems.h"
#include "tlog/zktr.h"
#include "transport/z_receiver.h"

namespace {

// The executor's delegate: journal bookmarks and the pending synchronisation
// of the scenario object.
class scenario_executor_owner_c : public rep_journal_executor_c::owner_i {
 public:
  explicit scenario_executor_owner_c(replicator_c& scenario) : _scenario(scenario) {}
  void on_journal_bookmark(bool start) override { _scenario.on_journal_bookmark(start); }
  int32_t sync_type() override { return _scenario.sync_type(); }

 private:
  replicator_c& _scenario;
};

class repository_scenario_c : public user_event_observer_c::scenario_i {
 public:
  bool with_scenario(uint32_t scenario_id, uint64_t host_index,
                     const std::function<void(scenario_conf_c*)>& f) override {
    replicators_repository_c* repository = engine_env().repository.load();
    replicator_c* r = repository ? repository->get_replicator(scenario_id, host_index) : nullptr;
    if (!r) return false;
    mtk_lock_c l(&r->conf_lock());
    f(r->conf());
    return true;
  }
  bool send_command_to_replicator(uint32_t scenario_id, uint64_t host_index, z_command_c& command) override {
    replicators_repository_c* repository = engine_env().repository.load();
    return repository && repository->send_command_to_replicator(command, scenario_id, host_index);
  }
  bool receiver_peer(uint32_t scenario_id, uint64_t host_index, uint32_t* address, uint16_t* port) override {
    replicators_repository_c* repository = engine_env().repository.load();
    z_receiver_c* receiver = repository ? repository->get_receiver(scenario_id, host_index) : nullptr;
    if (!receiver || !receiver->duplex()) return false;
    *address = receiver->duplex()->socket().remote_ip;
    *port = receiver->duplex()->socket().remote_port;
    return true;
  }
};

}  // namespace

std::unique_ptr<rep_journal_executor_c::owner_i> new_scenario_executor_delegate(replicator_c& scenario) {
  return std::make_unique<scenario_executor_owner_c>(scenario);
}

rep_journal_executor_i* scenario_subsystems_c::new_journal_executor(
    scenario_context_i& scenario, std::unique_ptr<rep_journal_executor_c::owner_i> delegate, scenario_conf_c& conf,
    uint64_t host_index, journal_stats_i* stats) {
  // The scenario's journal statistics count what the executor applies.
  auto* counted = dynamic_cast<journal_stats_c*>(stats);
  return new rep_journal_executor_c(&scenario, std::move(delegate), &conf, host_index, counted);
}

journal_observer_c* new_user_event_observer(scenario_context_i& scenario) {
  return new user_event_observer_c(scenario.scenario_id(), scenario.host_index(),
                                   std::make_unique<repository_scenario_c>(), scenario);
}
