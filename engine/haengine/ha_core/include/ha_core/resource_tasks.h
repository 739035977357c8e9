// The HA tasks that move a scenario's network resources and services on
// this host: the failover of a lost master (grab), the release of this
// host's resources and their recovery, on the pair's queue; the release of a
// starting replica also runs on its caller's thread (run_here).
//
//   auto* grab = new task_grab_resources_c(core, 10, 2, conf);   // StartFailover
//   grab->set_failover(false);
//   core.post_task(10, grab);
//   core.post_task(10, new task_recover_resources_c(core, 10, 2, true));
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "ha_core/ha_task.h"
#include "net_redirection/ha_core_face.h"

class scenario_op_lock_c;
class scenario_conf_c;
class z_data_c;

// What the tasks ask of the network-resources manager of one operation
// (net_redirection's net_resources_man_c), made by zkha_c::_net_resources.
class ha_net_resources_i {
 public:
  virtual ~ha_net_resources_i();
  // The scenario's addresses, DNS records and names over to this host (or
  // the one address given); true only on complete success.
  virtual bool add_net_res(scenario_conf_c& conf, uint64_t host_index, bool undo, int32_t option,
                           const uint32_t* address) = 0;
  // How the addresses' last holder let them go, for the next add_net_res.
  virtual void set_last_holder(net_res_holder_e holder);
  // This host's resources of the scenario given up; true only when complete.
  virtual bool release_net_res(scenario_conf_c& conf, uint64_t host_index, bool undo, bool notify_progress,
                               bool management) = 0;
  // Whether the host holds the scenario's resources (require_all: every
  // one); *reason: the kind of the deciding one (4: none decided).
  virtual bool is_resource_present(scenario_conf_c& conf, uint64_t host_index, std::string& error, bool require_all,
                                   uint32_t* reason);
  // The adapters' DNS registration on or off for the host's address.
  virtual bool set_DNS_flag(uint32_t scenario_id, uint64_t host_index, bool on, std::string& error,
                            const char* host_address);
  // The TTL of record's A records on server; credentials only when given.
  virtual bool update_ttl(const char* server, const char* record, const char* key_file, std::string& error,
                          uint32_t ttl, const char* user, const char* password);
};

// The failover on the replica: a master that answers is asked to move its
// resources itself; one that does not is taken over (the pair blocked and
// saved so, the scenario stopped, the reverse one started here).
class task_grab_resources_c : public ha_host_task_c {
 public:
  // After a failed is-alive check: its peer, addresses and last result.
  task_grab_resources_c(zkha_c& core, const task_ping_master_c& is_alive);
  // For StartFailover: the master taken as answering (state 5).
  task_grab_resources_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index, scenario_conf_c& conf);
  ~task_grab_resources_c() override;
  const char* get_task_name() override { return "HA task grab resources"; }
  // StartFailover's "Failover" for the master; without it the master gets true.
  void set_failover(bool failover) {
    _failover = failover;
    _failover_given = true;
  }

 protected:
  bool _work() override;
  // The reverse scenario's start on this queue, taking the addresses of
  // the holder given.
  virtual void _post_start_scenario(uint32_t scenario_id, uint32_t timestamp, bool resynchronise,
                                    uint64_t host_index, net_res_holder_e holder);
  // HAMoveHAResources to the master's address; true when it went.
  virtual bool _ask_master_to_move(z_command_c& command);

  std::unique_ptr<scenario_conf_c> _conf;
  bool _failover = true;
  bool _failover_given = false;
  uint32_t _descendant_id = 0;
  uint64_t _peer_index = 1;
  uint64_t _master_index = 1;
  uint32_t _master_ip = 0;
  uint16_t _master_port = 0;
  uint32_t _own_ip = 0;
  uint16_t _own_port = 0;
  int32_t _last_result = 5;
};

// The fields both resource tasks share: whose command, for which host, and
// where notifications and the answer go.
class ha_resource_task_c : public ha_host_task_c {
 public:
  // The command's values ("switchover_index", the user) and the record the
  // reboot task reads "Result" from afterwards; shared with that task.
  void set_command_data(std::shared_ptr<z_data_c> data) { _data = std::move(data); }
  // The scenario's saved configuration, used instead of the core's record.
  void set_scenario_file(const char* file);
  // Runs the task on the caller's thread (the answer, if any, is sent).
  bool run_here();
  uint64_t switchover_index() const { return _switchover_index; }
  bool switchover_index_differs() const { return _differs; }

 protected:
  using ha_host_task_c::ha_host_task_c;
  // The host notifications of the target host go to, and the road.
  uint64_t _target_host() const { return _differs ? _switchover_index : _host_index; }
  void _notify_target(scenario_conf_c& conf, const message_c& message);
  void _notify_target(scenario_conf_c& conf, const char* message_id);
  void _notify_here(const message_c& message);
  // "Result" into the command data when there is some.
  void _add_result(bool result);
  // The issuing user's name ("" without command data).
  std::string _user_name();
  // The configuration: from the file when set, else the core's record.
  std::unique_ptr<scenario_conf_c> _scenario();
  // No configuration to work on: ER00293 raised on this host.
  void _scenario_missing();
  // The answer, with "Result", to the switch-over host's instance when it
  // differs, else host 1's; to this host's own instance when that one is not
  // here, so that the management side is answered.
  void _send_answer(bool result);
  // _do_work in the host's HA state (stable again after it), then the
  // answer; missing (may be null) is traced when the state is not kept.
  bool _work_answered(uint32_t state, const char* missing);
  virtual bool _do_work() = 0;
  // Whether the scenario's operation key, taken for the command whose name
  // is command_message, is this task's; else WM04500 names the holder.
  bool _holds(scenario_op_lock_c& key, const char* command_message);

  std::shared_ptr<z_data_c> _data;
  std::string _file;
  uint64_t _switchover_index = 0;
  bool _differs = false;
};

// This host gives the scenario's clients up: services stopped, network
// resources released, ActiveToStandBy, a full-system replica's machine
// unregistered, the master told to announce.
class task_release_net_res_c : public ha_resource_task_c {
 public:
  // From a configuration (the core's own work): for_descendant works on the
  // scenario's DescendantID, host 1 becoming the failover replica and any
  // other host 1. Announces; no management, no progress notifications.
  task_release_net_res_c(zkha_c& core, scenario_conf_c& conf, uint64_t host_index, bool for_descendant,
                         bool remove_spn, bool quiet_when_missing, bool stop_db_script);
  // For ReleaseHAResources: management and progress notifications on.
  task_release_net_res_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index, bool remove_spn);
  ~task_release_net_res_c() override;
  const char* get_task_name() override { return "HA task release net res"; }
  bool _do_work() override;

 protected:
  bool _work() override;
  bool _stop_db(scenario_conf_c& conf);
  // The full-system replica's machine is unregistered when it was registered.
  bool _unregister_vm(scenario_conf_c& conf);

  bool _announce = true;
  bool _management = false;
  bool _notify_progress = false;
  bool _remove_spn = false;
  bool _quiet_when_missing = false;
  // ReleaseHAResources runs no StopDB script: the management side stops the
  // database through the services when it wants it stopped.
  bool _stop_db_script = false;
};

// This host takes the scenario's clients over: network resources, then the
// StandByToActive script, the services and StartDB. One at a time per
// (scenario, host): a second one is refused while the first runs.
class task_recover_resources_c : public ha_resource_task_c {
 public:
  // management: AddHAResources (the services start even after a failed
  // network step, and the scenario stops at the end).
  task_recover_resources_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index, bool management);
  ~task_recover_resources_c() override;
  const char* get_task_name() override { return "HA task recover net res"; }

 protected:
  bool _work() override;
  bool _do_work() override;
  bool _recover_net_res(scenario_conf_c& conf, bool dns_delayed);
  void _start_services(scenario_conf_c& conf, bool dns_delayed);
  void _network_redir_for_ec2_host(scenario_conf_c& conf, const std::string& instance);

  bool _management = false;
};
