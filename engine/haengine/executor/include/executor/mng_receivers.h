// The receivers of management connections. A general connection (kind 0)
// takes general commands and the files the management side sends outside a
// scenario: merged cloud accounts ("CloudConfig"), a scenario's updated
// configuration ("UpdatedConfig") and "Misc" files placed below
// "<tmp>/misc", among them the backup-information file of the sibling backup
// product, for which its utility batch runs. A loose connection (kind 8)
// passes what names a scenario to that scenario's receiver and the rest to
// the basic executor.
//
//   mng_executor_c management;
//   env.management = &management;   // the connection manager and the scenarios ask it
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "service/management.h"
#include "transport/z_receiver.h"

class z_data_c;
class mng_executor_c;

namespace rep_conn_man_n {
class scenario_receivers_c;
}

// A management connection's receiver. The connection owns it: both go when
// it is reset.
class mng_owned_receiver_c : public z_receiver_c {
 public:
  // scenarios: where the run-time changes 103 and 104 go (null: the running
  // repository's). owner: the executor that made it, told when it goes.
  mng_owned_receiver_c(int32_t kind, rep_conn_man_n::scenario_receivers_c* scenarios, mng_executor_c* owner);
  void _on_reset_connection(bool& delete_this) override;

 protected:
  // From the derived destructor, while its callbacks still stand.
  void _leave();
  // A run-time change this host refuses: true, with the answer that says why.
  bool _refuse_runtime_update(z_command_c& command, z_command_c** answer);

  rep_conn_man_n::scenario_receivers_c* const _scenarios;
  mng_executor_c* const _owner;
};

class basic_receiver_c : public mng_owned_receiver_c {
 public:
  explicit basic_receiver_c(rep_conn_man_n::scenario_receivers_c* scenarios = nullptr,
                            mng_executor_c* owner = nullptr);
  ~basic_receiver_c() override;
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override;
  bool _on_receive_z_file(z_file_c& file, z_data_c* reply) override;

  // ----- steps
  // GroupStartSwitchover of the whole group ("CfgId" the group), on this
  // logged-on connection only: the group task leads it from this engine.
  bool _group_switchover(z_command_c& command, z_command_c** answer);
  bool _receive_updated_file(z_file_c& file);
  bool _receive_misc_file(z_file_c& file, z_data_c* reply);
  bool _receive_q5q_info_file(const char* path, z_file_c& file, z_data_c* reply);
  // exit_code stays -1 when the batch did not start or did not finish.
  static bool _execute_q5q_script(const char* received, const char* root_dir, int32_t& exit_code);
  // Copies both files into folder as "<stamp>_master_BackupInfoDB.xml" and
  // "<stamp>_replica_BackupInfoDB.xml", never over an existing copy.
  static bool _save_q5q_backupinfo_files(const char* master, const char* replica, const char* folder);
};

class loose_mng_receiver_c : public mng_owned_receiver_c {
 public:
  explicit loose_mng_receiver_c(rep_conn_man_n::scenario_receivers_c* scenarios = nullptr,
                                mng_executor_c* owner = nullptr);
  ~loose_mng_receiver_c() override;
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override;
  bool _on_receive_z_file(z_file_c& file, z_data_c* reply) override;
  bool _on_to_be_received_file(int32_t kind, z_file_c& file, tobe_received_file_data_c& record) override;

  // The scenario receiver the message goes to; null: the basic executor. A
  // scenario this host does not have gets its object only with may_create
  // (the message gives the scenario).
  z_receiver_c* _find_target_receiver(z_data_c& values, bool may_create = false);
};

// Holds the target of one forwarded call (not owned).
class z_loose_mng_c {
 public:
  explicit z_loose_mng_c(z_receiver_c* target) : _target(target) {}
  virtual ~z_loose_mng_c() = default;
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) {
    return _target->_on_receive_z_command(command, answer);
  }
  bool _on_receive_z_file(z_file_c& file, z_data_c* reply) { return _target->_on_receive_z_file(file, reply); }
  bool _on_to_be_received_file(int32_t kind, z_file_c& file, tobe_received_file_data_c& record) {
    return _target->_on_to_be_received_file(kind, file, record);
  }

 private:
  z_receiver_c* _target;
};

// The engine's management: what the connection manager and the scenarios ask.
// Its receivers belong to their connections, which delete them when they are
// reset; it knows the live ones, so that the program's end closes them while
// the transport's threads can still reset them.
class mng_executor_c : public management_c {
 public:
  z_receiver_c* new_receiver(int32_t kind, rep_conn_man_n::scenario_receivers_c* scenarios) override;
  bool execute(z_command_c& command, z_command_c** answer) override;
  void end_connections(uint32_t limit_ms) override;
  // A receiver it made goes.
  void forget(z_receiver_c* receiver);

 private:
  std::mutex _lock;
  std::condition_variable _gone;
  std::set<z_receiver_c*> _live;
};

namespace mng_receivers_n {
// Refusal reason of a run-time change of (scenario, host) from this
// connection, or null when it is taken: a master's copy needs a logon with
// full rights, a replica's comes only from its parent's address.
const char* runtime_update_refusal(z_receiver_c& receiver, z_data_c& values);
// The target below "<tmp>/misc" of a Misc file's "Directory" and "name",
// checked ('/' and '\' separate); false with the reason when refused.
bool misc_relative_path(const char* directory, const char* name, std::string& out);
}  // namespace mng_receivers_n
