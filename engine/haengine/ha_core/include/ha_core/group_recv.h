// The group commands between engines: group_sender_c opens a "Prod" 6
// connection ("CfgId" the group, "FrmId" the from index) to the engine of a
// scenario of the group and sends one command; group_recv_c takes them on
// the other side and turns each into a group task, run at once or posted.
//
//   group_sender_c sender;
//   int32_t rc = sender.connect(conf, 3, false, command, &answer, 0);   // 0 or the transport's code
//
// A group connection is admitted only from an engine that proved the
// deployment secret and whose address is a host of a scenario of that group
// here; a whole-group switch-over (from index 4294967294) only through a
// logged-on management connection (executor_switchover).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "transport/z_receiver.h"

class group_mng_c;
class live_receivers_c;
class scenario_conf_c;
class z_c;
class z_command_c;
class z_data_c;

class group_recv_c : public z_receiver_c {
 public:
  group_recv_c(group_mng_c& mng, uint32_t group_id, uint64_t from_index);
  ~group_recv_c() override;

  // Whether a proven engine's group connection is taken; false with why.
  static bool admits(group_mng_c& mng, uint32_t group_id, uint64_t from_index, const char* address,
                     std::string& why);

  void _on_reset_connection(bool& destroy) override;
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override;
  bool _on_command_switchover(z_data_c& data, z_command_c& answer);
  bool _on_command_failover(z_data_c& data, z_command_c& answer);
  bool _on_command_check_if_failover_ready(z_data_c& data, z_command_c& answer);

  // GroupStartSwitchover from a logged-on management connection: the group
  // is the command's "CfgId"; the task leads the whole group's switch-over.
  static bool executor_switchover(group_mng_c& mng, z_command_c& command, z_command_c& answer);

 private:
  group_mng_c& _mng;
  const std::shared_ptr<live_receivers_c> _live;
  uint32_t _group_id;
  uint64_t _from_index;
};

class group_sender_c : public z_sender_c {
 public:
  group_sender_c();
  ~group_sender_c() override;
  int32_t connect(scenario_conf_c& conf, uint64_t scenario_id, bool runs_backward, z_command_c& command, z_c* answer,
                  uint64_t from_index);
  int32_t send_command(uint32_t group_id, uint32_t ip, uint16_t port, z_command_c& command, z_c* answer,
                       uint64_t from_index);
  int32_t try_connect(scenario_conf_c& conf, uint64_t scenario_id, bool runs_backward);
  // The scenario's host of that index in the group: its address and port.
  static bool address(scenario_conf_c& conf, uint64_t scenario_id, bool runs_backward, uint32_t& group_id,
                      uint32_t& ip, uint16_t& port);

 private:
  int32_t _connect(uint32_t group_id, uint32_t ip, uint16_t port, uint64_t from_index);
};
