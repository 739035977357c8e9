// Suspension of a replica: the check that it may be suspended, the request to
// the parent to stop sending, and the suspended-state file that keeps the
// replica's queues across a restart of the engine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "journal_svc/rep_journal_executor_i.h"
#include "platform/atomic_file.h"
#include "platform/volumes.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/replicator.h"
#include "service/scenario_subsystems.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// The file is complete under its name or not there: a crash while it is
// written leaves the previous one.
bool write_through_temporary(const std::string& path, const std::string& text) {
  std::string host;
  // The path is mapped to a host path first; if that fails, nothing is written.
  return plat::map_engine_path(path, &host) && plat::write_file_atomic(host, text, 0644);
}

// This host's and its parent's names in the configuration, for notices.
void host_names(replicator_c& r, std::string* own, std::string* parent) {
  // The lock is held until both names are copied out, since the texts belong to the configuration
  // or to the values read from it.
  mtk_lock_c l(&r.conf_lock());
  scenario_conf_c* c = r.conf();
  // Without a configuration both strings stay as the caller passed them.
  if (!c) return;
  // Two values are needed: the first text may live in its value and must survive the second
  // lookup.
  vkf_value_c v, p;
  const char* o = c->get_host_data(host_row::host, r.host_index(), v).as_text();
  const char* q = c->get_host_data(host_row::host, c->parent_host_index(r.host_index()), p).as_text();
  *own = o ? o : "";
  *parent = q ? q : "";
}

}  // namespace

// Saving and restoring both take the name from here, so it must come out the same for a given
// scenario and host after a restart. An empty result means that no name could be made.
std::string replicator_c::_suspend_state_path() {
  char path[path_n::max_path] = "";
  if (!create_spool_file_name(zft_repl_state, scenario_id(), host_index(), path, 0)) return {};
  return path;
}

// Refuses on a master, then during an unsuitable synchronisation state or a system-state recovery.
// Only after that are the backup tasks asked, and without any the suspension is approved.
bool replicator_c::_verify_suspend(z_command_c& command, bool automatic) {
  ZKTR_ENTRY("replicator_c::_verify_suspend");
  if (is_master()) {
    _notify("ER00099", {});
    return false;
  }
  std::string own_name, parent_name;
  host_names(*this, &own_name, &parent_name);
  // Copied out under the lock so that the notice below is sent without holding it.
  bool system_state_recovery = false;
  {
    mtk_lock_c l(&conf_lock());
    if (scenario_conf_c* c = conf()) {
      system_state_recovery = c->config_mode() == VKF_MODE_RECOVERY && c->scenario_flag(scenario_row::system_state_recovery);
    }
  }
  sync_stats_c* sync = stats.get_sync_stats();
  const int sync_state = sync ? sync->get_state() : 0;
  // Only states 0, 5 and 6 allow a suspension, and missing statistics count as 0. State 4 differs
  // from all three and is refused; state 5 passes unless a system-state recovery is under way.
  if ((sync_state != 0 && sync_state != 5 && sync_state != 6) || system_state_recovery) {
    _notify("ER00439", {message_c(automatic ? "IG00391" : "IG00191").text(), own_name, parent_name});
    return false;
  }
  return !_backup_tasks || _backup_tasks->approve_task(command);
}

bool replicator_c::_suspend_parent_file_sending(z_command_c& command) {
  ZKTR_ENTRY("replicator_c::_suspend_parent_file_sending");
  utl_stream_c user;
  if (command.data()) apply_cmd_user_name(*command.data(), user);
  _notify("SR00102", {user.c_str()});
  z_command_c suspend(z_cmd::suspend_replica, 'P', 0);
  suspend.set_id(utl_n::sequential_number());
  z_command_c answer;
  z_receiver_c* to_parent = receiver();
  // The call waits for the parent. A missing receiver becomes an error code, so it takes the same
  // failure path as a failed send.
  const int32_t rc = to_parent ? to_parent->send_command_sync(suspend, &answer) : zknet_unexpected_engine_error;
  if (rc == zknet_ok) return true;
  std::string own_name, parent_name;
  host_names(*this, &own_name, &parent_name);
  ZKTR_PRINT(TR_ERROR, "SuspendReplica to the parent failed: %d\n", static_cast<int>(rc));
  _notify("ER00097", {own_name, "SuspendReplica", parent_name});
  return false;
}

// The whole tree is built in memory before the file is touched, so a failure in either queue
// leaves an earlier saved state as it was.
bool replicator_c::_save_suspend_state() {
  ZKTR_ENTRY("replicator_c::_save_suspend_state");
  xml_tree_c tree(new xml_item_c("SuspendedState"));
  tree.set_version("1.0");
  tree.set_encoding("utf-8");
  if (!state_to_xml(tree.root())) {
    ZKTR_PRINT(TR_ERROR, "The router's queues cannot be saved\n");
    return false;
  }
  if (!_save_journal_executor_state(tree.root())) {
    ZKTR_PRINT(TR_ERROR, "The journal executor's queue cannot be saved\n");
    return false;
  }
  const std::string path = _suspend_state_path();
  utl_stream_c text;
  tree.save_to_stream(text, true);
  // An empty path is caught before the write and ends in the same notice as a failed write.
  if (path.empty() || !write_through_temporary(path, std::string(text.c_str(), text.length()))) {
    _notify("WR00098", {path});
    // Queues that are not on disk would be lost by a restart: the caller must know.
    return false;
  }
  return true;
}

// Execution and file processing are halted first, so that nothing consumes the queues while they
// are refilled. A failure returns false with both still suspended; nothing here resumes them.
bool replicator_c::_restore_queues_for_suspend() {
  ZKTR_ENTRY("replicator_c::_restore_queues_for_suspend");
  _suspend_journal_executor();
  suspend_file_processing();
  const std::string path = _suspend_state_path();
  xml_tree_c tree;
  if (path.empty() || !tree.load(path.c_str()) || !tree.root()) {
    ZKTR_PRINT(TR_ERROR, "Suspended state %s cannot be loaded\n", path.c_str());
    return false;
  }
  // The root must carry the name that _save_suspend_state writes. The null test comes first
  // because building a string from a null pointer is undefined.
  if (!tree.root()->name() || std::string(tree.root()->name()) != "SuspendedState") {
    ZKTR_PRINT(TR_ERROR, "Suspended state %s has root %s\n", path.c_str(),
               tree.root()->name() ? tree.root()->name() : "");
    return false;
  }
  if (!state_from_xml(tree.root())) {
    ZKTR_PRINT(TR_ERROR, "The router's queues cannot be restored from %s\n", path.c_str());
    return false;
  }
  // The executor comes after the router's queues because it finds its files by name in the
  // router's spool.
  return _restore_journal_executor_state(tree.root());
}

bool replicator_c::_save_journal_executor_state(xml_item_c* root) {
  // Having no executor is a success: nothing is added to the tree, and the restore accepts that in
  // the same way.
  return !_journal_executor || _journal_executor->save_state(root);
}

bool replicator_c::_restore_journal_executor_state(xml_item_c* root) {
  if (!_journal_executor) return true;
  rep_spool_c* files = spool();
  // The executor gets each saved name turned back into a spool file. The result is null when there
  // is no spool, the name is unknown or the file is of another type, so restore_state has to cope
  // with null.
  return _journal_executor->restore_state(root, [files](const char* name) -> z_spool_file_c* {
    return files ? dynamic_cast<z_spool_file_c*>(files->find_file_by_name(name)) : nullptr;
  });
}

void replicator_c::_suspend_journal_executor() {
  if (_journal_executor) _journal_executor->suspend_execution_and_save_state();
}
