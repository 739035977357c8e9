// The engine's HA module: the one implementation of the HA core, which
// reaches the scenarios of this host through the repository's face below and
// each scenario through its HA delegate (ha_scenario.h). Start-up makes it
// once (init); the HA tasks and the scenario objects reach it through
// get_instance; the engine's stop ends its queues and waits (done).
//
//   rep_zkha_c::init(repository);                     // start-up
//   if (rep_zkha_c* ha = rep_zkha_c::get_instance()) ha->stop_scenario(12, 2, true);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ha_core/zkha.h"

class ha_scenario_i;
class scenario_conf_c;
struct service_entry_s;

// What the HA module asks of the scenario repository; the service implements it.
class ha_repository_i {
 public:
  virtual ~ha_repository_i();
  // The scenario object of (id, host index), kept while held; null when the
  // repository has none.
  virtual std::shared_ptr<ha_scenario_i> find(uint32_t scenario_id, uint64_t host_index) = 0;
  // Rewrites the scenario list with the extra service entries; false when it cannot.
  virtual bool save_state(const std::vector<service_entry_s>* services) = 0;
  // Queues a user event into the scenario's journal stream through change
  // capture; false without change capture or when it was not queued.
  virtual bool add_user_event(uint32_t scenario_id, int32_t kind, const char* text) = 0;
  // Ends the scenario's current replication period (a scheduled one wakes).
  virtual void make_scenario_replication_end(uint32_t scenario_id) = 0;
  // The configuration directory of this host ("%s/config_%u").
  virtual std::string config_dir() = 0;
  // The full-system controllers of this engine (kept by the repository); null without them.
  virtual p2v_ha_controllers_i* p2v_controllers() { return nullptr; }
  // The EC2 platform the program installs; null without it.
  virtual ec2_platform_i* ec2_platform() { return nullptr; }
};

// What start-up calls: installs the HA module (tests install their own).
class ha_module_i {
 public:
  virtual ~ha_module_i();
  virtual bool init() = 0;
  // The engine's exit, once the scenarios are gone.
  virtual void done() {}
};

class rep_zkha_c : public zkha_c {
 public:
  // A start's or stop's wait looks at the scenario at each change of its
  // state, and at least this often (the engine's stop, the scenario's
  // removal); how often it says it is still waiting.
  static constexpr int64_t poll_ms = 50;
  static constexpr int64_t still_waiting_ms = 60'000;

  // Makes the one module over the repository (kept, not owned); a second
  // call gives the first one back.
  static rep_zkha_c* init(ha_repository_i& repository);
  // Null before init and after done.
  static rep_zkha_c* get_instance();
  // The engine's exit: ends the HA queues and the waits, then frees the module.
  static void done();

  explicit rep_zkha_c(ha_repository_i& repository) : _repository(repository) {}
  ~rep_zkha_c() override { end_queues(); }

  void _save_state_on_disk(const std::vector<service_entry_s>* services) override;
  void set_task_on_restart(uint32_t scenario_id, uint64_t host_index, bool flag) override;
  bool mark_replication_end(uint32_t scenario_id) override;
  bool prepare_switchover(uint32_t scenario_id, uint64_t host_index) override;
  // Stop with "ForSwitch" or "AutoStop"; true once the scenario is stopped
  // with no change pending, false when it left the repository or the engine stops.
  bool stop_scenario(uint32_t scenario_id, uint64_t host_index, bool for_switchover) override;
  // Run on the master; true when it ends running (then one AutoSync when asked).
  bool start_scenario(uint32_t scenario_id, uint32_t ha_timestamp, bool resynchronise) override;
  bool send_command(uint32_t scenario_id, z_command_c& command, uint64_t host_index) override;
  bool clear_txf(uint32_t scenario_id, uint64_t host_index) override;
  void set_switchover_time(uint32_t scenario_id, uint32_t milliseconds) override;
  // "<config dir>/<ScenarioID>_<host index>.vkf", signed.
  bool save_config_file(scenario_conf_c& conf, uint64_t host_index);

 protected:
  p2v_ha_controllers_i* _p2v_controllers() override { return _repository.p2v_controllers(); }
  ec2_platform_i* _ec2() override { return _repository.ec2_platform(); }

 private:
  // Until done(state, pending) holds: true then; false when the scenario left
  // the repository or the engine stops. It looks at once when look_first,
  // else at the first change after seen (the count read before the command).
  template <class Done>
  bool _wait_for_state(uint32_t scenario_id, uint64_t host_index, const char* what, uint64_t seen, bool look_first,
                       Done done);

  ha_repository_i& _repository;
};
