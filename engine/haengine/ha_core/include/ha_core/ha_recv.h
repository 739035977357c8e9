// The receiver of HA commands from the peer engine of an HA scenario: the
// connection manager makes one for a proven peer's HA connection ("Prod" 2
// or 5) and the connection owns it. A command is answered at once or becomes
// a task on the pair's HA queue; a command whose task this host does not
// carry yet is answered "Result" false with why, never taken silently.
//
//   auto* receiver = new ha_recv_c(core, cd.cfg_id, cd.host_id);   // the connection deletes it
//   return receiver;
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "transport/z_receiver.h"

class db_conf_c;
class scenario_conf_c;
class z_command_c;
class z_data_c;
class live_receivers_c;
class zkha_c;

class ha_recv_c : public z_receiver_c {
 public:
  // The HA states SetHAState may set (idle, recovering, releasing).
  static constexpr int32_t ha_state_count = 3;
  // The application types an HAIsAlive may name (13 means none).
  static constexpr int32_t application_count = 13;

  ha_recv_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index);
  ~ha_recv_c() override;

  // Whether an HA connection for the scenario comes from one of its hosts
  // (any host's "IP" or "Data_IP" in the core's record); false with why.
  static bool admits(zkha_c& core, uint32_t scenario_id, const char* address, std::string& why);

  // What an HAReboot asks: the host name, the application type (13 when
  // missing or above 12), its database tree, and whether a reboot task is
  // due (not for a backward scenario that moves the name as an alias).
  struct reboot_s {
    std::string host_name;
    int32_t type = application_count;
    std::shared_ptr<db_conf_c> db_tree;
    bool post = true;
  };
  reboot_s read_reboot(z_command_c& command);

  uint32_t scenario_id() const { return _scenario_id; }
  // The connection goes with its receiving: it deletes itself and this receiver.
  void _on_reset_connection(bool& destroy) override;
  // True for every type of the HA table, false (ER00177 notified) for any other.
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override;

 private:
  // The master's side of the is-alive check: "Result" 2, 3, 4 or 5 (none
  // without a usable "DBType"); a full-system scenario's critical services
  // are started when stopped.
  void _on_command_is_alive(z_command_c& command, z_command_c& answer);
  // This host's OnActive script and arguments when the peer asks for a
  // script; the peer's own are never run (a difference is traced).
  void _own_check_script(scenario_conf_c* conf, z_data_c& data, std::string& script, std::string& args);
  void _on_command_set_ha_state(z_command_c& command);
  // A switch-over's steps (ha_recv_switchover.cpp): StartHAScenario,
  // HAMoveHAResources and HAChangesReplicated post their tasks; no answer.
  void _on_command_start_ha_scenario(z_command_c& command);
  void _on_command_move_ha_resources(z_command_c& command);
  void _on_command_changes_replicated(z_command_c& command);

  zkha_c& _core;
  const std::shared_ptr<live_receivers_c> _live;
  uint32_t _scenario_id;
};
