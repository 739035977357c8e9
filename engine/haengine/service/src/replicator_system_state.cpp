// System-state protection of a scenario object: its manager for the run, the
// commands and files it takes, and the process's worker over the scenario
// repository.
#include <memory>
#include <string>

#include "haengine_notifier/notifier.h"
#include "replication/rep_spool.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_services/sys_state_manager.h"
#include "scenario_services/sys_state_worker.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/scenario_subsystems.h"
#include "stats/sync_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/message.h"
#include "utl/path.h"

namespace {

// The worker's way to the scenarios: through the repository, looked up at
// each call (the scenario may have gone meanwhile).
class repository_system_state_runtime_c : public system_state_runtime_i {
 public:
  bool clear_queued_files(uint32_t scenario_id, int32_t kind) override {
    replicators_repository_c* repository = engine_env().repository;
    // Host index 1 is the master. The share keeps it alive during the call; false means either
    // that it is gone or that the queue was not cleared.
    std::shared_ptr<replicator_c> master = repository ? repository->hold_replicator(scenario_id, 1) : nullptr;
    return master && master->try_clear_files_queue(1, kind, false);
  }
  bool send_command(uint32_t scenario_id, uint64_t host_index, z_command_c& command) override {
    replicators_repository_c* repository = engine_env().repository;
    std::shared_ptr<replicator_c> scenario = repository ? repository->hold_replicator(scenario_id, host_index) : nullptr;
    if (!scenario) return false;
    // True tells the worker only that the scenario was found and given the command, not that the
    // command was delivered.
    scenario->send_command(command);
    return true;
  }
  // Two scenario ids are in play: the parameter picks the scenario whose master sends the file,
  // while the one in the announcement travels with it as data. The repository also refuses the
  // file unless that master is running.
  bool send_file(const system_state_announcement_s& a, uint32_t scenario_id) override {
    replicators_repository_c* repository = engine_env().repository;
    if (!repository) return false;
    z_file_c file(a.file_kind, a.path.c_str(), a.route, a.recipient_id);
    file.set_from_id(a.sender_id);
    // The announcement's fields are written into the file's own data, so they travel with it and
    // need no separate command.
    z_data_c* d = file.data();
    d->add_generic_value("ScenarioID", static_cast<unsigned int>(a.scenario_id));
    d->add_generic_value("SessionID", static_cast<unsigned int>(a.session_id));
    d->add_generic_value("Timestamp", static_cast<long long>(a.timestamp));
    d->add_generic_value("SystemStateSnapshotLength", static_cast<long long>(a.snapshot_length));
    d->add_generic_value("SaveSysState", a.save_sys_state.c_str());
    return repository->send_file_to_replicator(file, scenario_id);
  }
  notifier_i& notifier() override { return process_notifier(); }
};

// The manager's delegate: the scenario's statistics.
class replicator_system_state_delegate_c : public system_state_delegate_i {
 public:
  explicit replicator_system_state_delegate_c(replicator_c& scenario) : _scenario(scenario) {}
  // Only the running state counts: a scenario suspended for a reboot answers false, just as a
  // stopped one does.
  bool is_running() override { return _scenario.stats.get_state() == scenario_stats_c::st_running; }
  bool out_of_band_sync() override { return _scenario.stats.out_of_band(); }
  bool sync_state(int* current_type, int* state) override {
    // Without synchronisation statistics the answer is false and both outputs keep their old
    // values, so a caller must not read them then. Otherwise both are written unchecked and
    // neither pointer may be null.
    sync_stats_c* sync = _scenario.stats.get_sync_stats();
    if (!sync) return false;
    *current_type = sync->get_current_sync_type();
    *state = sync->get_state();
    return true;
  }
  uint32_t current_session() override { return _scenario.stats.get_session_id(); }

 private:
  replicator_c& _scenario;
};

// A run's manager with the delegate it calls: whoever holds the manager keeps both.
struct system_state_run_s {
  std::unique_ptr<replicator_system_state_delegate_c> delegate;
  std::unique_ptr<rep_system_state_manager_c> manager;
  // The manager holds a reference to the delegate and may call it until its end, so it goes first.
  // The explicit reset keeps that order even if the two members are ever swapped.
  ~system_state_run_s() { manager.reset(); }
};

}  // namespace

scenario_subsystems_c::scenario_subsystems_c() = default;

scenario_subsystems_c::~scenario_subsystems_c() {
  // The worker ends before the runtime it calls.
  _system_state.reset();
  _system_state_runtime.reset();
}

// Made at the first request and shared by later callers. The lock keeps two scenarios starting
// together from making two workers.
system_state_c* scenario_subsystems_c::system_state() {
  std::lock_guard<std::mutex> l(_system_state_lock);
  if (!_system_state) {
    _system_state_runtime = std::make_unique<repository_system_state_runtime_c>();
    // The worker gets a bare pointer to the runtime, which is why the runtime is made first.
    // Settings are read here once, so a later change of the configuration does not reach an
    // existing worker through this method.
    _system_state = std::make_unique<system_state_c>(_system_state_runtime.get(), system_state_settings_s::from_config());
  }
  return _system_state.get();
}

bool replicator_c::_init_system_state_protection() {
  ZKTR_ENTRY("replicator_c::_init_system_state_protection");
  // The configuration has to be loaded before this call, as it is used without a check.
  scenario_conf_c* c = conf();
  const uint32_t mode = c->config_mode();
  // These modes run without system-state protection, which counts as success: true here does not
  // mean that a manager exists.
  if (mode == VKF_MODE_SYNCHRON || mode == VKF_MODE_VERIFIC || mode == VKF_MODE_ASSESSMENT) return true;
  // A manager left from an earlier run is stopped before the new one is built, so two never watch
  // the same scenario side by side.
  _system_state_protection_terminate();
  scenario_subsystems_c* provider = engine_env().subsystems;
  auto run = std::make_shared<system_state_run_s>();
  run->delegate = std::make_unique<replicator_system_state_delegate_c>(*this);
  run->manager = std::make_unique<rep_system_state_manager_c>(*this, *run->delegate, c,
                                                              provider ? provider->system_state() : nullptr,
                                                              scenario_conf_env().periodic_tasks);
  // This pointer aims at the manager but shares the count of the whole run, so the last holder to
  // let go frees manager and delegate together.
  std::shared_ptr<rep_system_state_manager_c> manager(run, run->manager.get());
  {
    mtk_lock_c l(&_system_state_lock);
    // Published before the check and the start, so a command arriving during the start already
    // finds the manager. After a failure it stays here until the terminate step takes it out.
    _system_state_manager = manager;
  }
  if (!manager->_check_spool_config()) {
    ZKTR_PRINT(TR_ERROR, "Fail to check spool config for scenario %u and host %d\n", scenario_id(),
               static_cast<int>(host_index()));
    return false;
  }
  return manager->start_system_state_protect();
}

void replicator_c::_system_state_protection_terminate() {
  std::shared_ptr<rep_system_state_manager_c> manager;
  {
    mtk_lock_c l(&_system_state_lock);
    // Only the move happens under the lock. Stopping outside it lets other threads still ask for
    // the manager, and they get null; a second terminate finds null as well and does nothing.
    manager = std::move(_system_state_manager);
  }
  // Monitors and schedule end now; a command thread still holding the
  // manager keeps it, and its delegate, until it is done.
  if (manager) manager->_stop_system_state_protect();
}

std::shared_ptr<rep_system_state_manager_c> replicator_c::_system_state() {
  mtk_lock_c l(&_system_state_lock);
  // The copy is made under the lock, so a caller's share is counted before a terminate can take
  // the member away.
  return _system_state_manager;
}

void replicator_c::_on_system_state_command(z_command_c& command) {
  ZKTR_ENTRY("replicator_c::_on_system_state_command");
  std::shared_ptr<rep_system_state_manager_c> manager = _system_state();
  // Between runs there is no manager, and the command is dropped without an answer.
  if (!manager) return;
  std::unique_ptr<z_command_c> answer;
  // The manager fills the answer only when it has one; what it leaves null sends nothing back.
  manager->on_receive_command(command, answer);
  if (answer) send_command(*answer);
}

bool replicator_c::_on_system_state_file(z_spool_file_c* file) {
  if (!file) return false;
  const int32_t kind = file->kind();
  // False means the file was not taken, whether for its kind or for want of a manager. True means
  // it reached the manager and says nothing of what came of it.
  if (kind != zft_system_state && kind != zft_sys_state_rest && kind != zft_dr_info) return false;
  std::shared_ptr<rep_system_state_manager_c> manager = _system_state();
  if (!manager) return false;
  manager->on_received_file(kind, file->message().data(), file);
  return true;
}

std::shared_ptr<system_state_snapshot_management_c> replicator_c::_sys_state_snapshots() {
  // The local share holds the manager while its snapshots are fetched; with no manager the result
  // is null.
  std::shared_ptr<rep_system_state_manager_c> manager = _system_state();
  return manager ? manager->snapshots() : nullptr;
}
