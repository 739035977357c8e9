/*
 * Ends synchronisation and verification runs, whether stopped by command, finished normally or
 * left by a replica, and keeps the master's account of which hosts have still to report. Stops go
 * through _stop_sync or directly through its two phases, the first dropping the synchroniser and
 * sessions, the second stopping the builder. A normal end passes from on_sync_finished through the
 * all_sync_finished command to _on_command_all_sync_finished, which may first start this host's
 * own replicas. Each replica reports to the master with the session number, and the last report
 * closes the whole-tree session. The state in _stats decides most branches, so it must be read
 * before a stop changes it.
 */
#include "sync/rep_sync_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <random>
#include <thread>

#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "scenario_conf/host_index.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/stats_saver.h"
#include "stats/sync_stats.h"
#include "sync/changed_files.h"
#include "sync/root_flush.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/date_time.h"
#include "utl/exec.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/path.h"
#include "utl/program_dirs.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_document.h"
#include "sync_routes.h"
#include "rep_sync_common.h"

// ===== T1 to T6: stops

bool rep_sync_manager_c::_on_command_stop_sync(z_command_c& command) {
  ZKTR_ENTRY("rep_sync_manager_c::_on_command_stop_sync");
  sync_data_s d;
  if (!_read_sync_data(command, rd_type | rd_is_sync, d)) return false;
  return _on_stop_sync(d.type, d.is_sync);
}

// Stops the run in progress and returns to the starting state. With no active run the two phases
// still run, to clear what an earlier one left.
bool rep_sync_manager_c::_on_stop_sync(uint32_t type, bool is_sync) {
  ZKTR_ENTRY("rep_sync_manager_c::_on_stop_sync");
  bool result = false;
  if (_stats->is_active()) {
    const bool sending = _is_sending_side();
    // A request to stop a verification must not end a synchronisation, so it is refused before
    // anything has changed.
    if (sending && !is_sync && _stats->is_sync()) return false;
    // The replicas are told with the caller's is_sync, while the local stop goes by the kind of
    // run that is really active.
    if (sending) _send_stop_sync_command(type, is_sync, 0);
    result = _stop_sync(sending, _stats->is_sync(), false, false);
  } else {
    // Kept in a variable so that the second phase runs even if the first fails.
    const bool p1 = _stop_sync_phase1();
    result = _stop_sync_phase2() && p1;
  }
  _scenario->clear_papa_sync_files_queue();
  _stats->set_current_sync_type(sync_stats_c::no_sync_type);
  set_sync_state(sync_stats_c::st_sync_start);
  // A run stopped from the master ends its whole-tree session: the hosts it
  // stopped report nothing more.
  if (_host_index == rep_sync_n::master_index) _end_whole_tree_session();
  return result;
}

// A kid of 0 sends by route_k without naming a host; any other value addresses that one host.
void rep_sync_manager_c::_send_stop_sync_command(uint32_t type, bool is_sync, uint64_t kid) {
  z_data_c values;
  values.add_generic_value("Type", type);
  values.add_generic_value("IsSync", is_sync);
  _command_to(z_cmd::stop_sync, kid ? route_r : route_k, kid, &values);
}

// Serves both the end of a run and, with starting set, the clearing up before a new one. with_kids
// selects the sending side's work over the receiving side's. keep leaves the state unchanged at an
// end, and together with pushed journals it also leaves the journals' processing as it is.
bool rep_sync_manager_c::_stop_sync(bool with_kids, bool is_sync, bool starting, bool keep) {
  ZKTR_ENTRY("rep_sync_manager_c::_stop_sync");
  _stop_sync_phase1();
  const bool master = _host_index == rep_sync_n::master_index;
  if (starting) {
    if (with_kids) {
      _scenario->check_on_opened_transactions();
      // With pushed journals to be kept only the sending of files is broken off; otherwise the
      // replicas return to replication mode and their queues are cleared.
      if (keep && _push_journals) {
        _scenario->abort_kid_sync_files_sending(0, is_sync);
      } else {
        _scenario->move_kid_to_repl_mode(0);
        _scenario->clear_kid_sync_files_queue(0, is_sync && _push_journals);
      }
    } else {
      _scenario->clear_txf();
      // The receiving side needs each root directory to exist before files arrive, so missing ones
      // are created.
      for (const std::string& root : _scenario->root_dirs()) {
        if (rep_sync_n::root_dir_exists(root)) continue;
        ZKTR_PRINT(TR_DEBUG, "Unable to find root directory %s, creating...\n", root.c_str());
        file_manipulation_n::create_directory(root.c_str(), false, false);
      }
      _master_sync_from_replica = false;
    }
  } else if (with_kids) {
    // For a synchronisation on the master the replicas' mode and queues are left alone here; the
    // master instead ends the capture's notification state below.
    if (!(master && is_sync)) {
      _scenario->move_kid_to_repl_mode(0);
      _scenario->clear_kid_sync_files_queue(0, false);
    }
    if (is_sync) {
      _scenario->notif_mode_stop_sync();
      if (master) {
        sync_capture_i* capture = _scenario->capture();
        // Without a capture the result is false, but the builder is still stopped before
        // returning.
        const bool result = capture && capture->end_notification_state(_scenario_id);
        _stop_sync_phase2();
        return result;
      }
      _scenario->turn_notification_mode(false);
    }
  } else if (is_sync) {
    _scenario->clear_papa_sync_files_queue();
    _check_attr_of_root_dir();
    if (!(keep && _push_journals)) {
      // A suspended scenario must not start applying journals again, so the stop ends here with
      // false instead of resuming them.
      if (_suspended()) {
        ZKTR_PRINT(TR_DEBUG, "Trying to resume replica journal processing after synchronization when scenario #%u suspended",
                   _scenario_id);
        _stop_sync_phase2();
        return false;
      }
      ZKTR_PRINT(TR_DEBUG, "resume_file_processing in _stop_sync, push_jrnl is %d", int(_push_journals));
      _scenario->resume_file_processing(false, true);
    }
  }
  if (!starting) {
    if (!keep) set_sync_state(sync_stats_c::st_stopped);
    _master_sync_from_replica = false;
  }
  _stop_sync_phase2();
  // Phase one set both events to end any waits. They must be reset, or the waits of the next run
  // would return at once.
  _stop.reset();
  _stop2.reset();
  return true;
}

// Does nothing unless a run is active or has finished, since a finished run can still hold a
// synchroniser. The stop events are set before the synchroniser is deleted, and the pointer is
// cleared because other methods test it to see whether a run exists.
bool rep_sync_manager_c::_stop_sync_phase1() {
  ZKTR_ENTRY("rep_sync_manager_c::_stop_sync_phase1");
  const int32_t state = _stats->get_state();
  if (state != sync_stats_c::st_sync_finished && !_stats->is_active()) return true;
  _stop.set();
  _stop2.set();
  delete _synchroniser;
  _synchroniser = nullptr;
  _remove_report(0);
  // The sessions and the record of whole files asked for belong to the run that has ended, and
  // both are cleared under one lock.
  std::lock_guard<std::mutex> hold(_sessions_lock);
  _sessions.clear();
  _asked_whole.clear();
  return true;
}

bool rep_sync_manager_c::_stop_sync_phase2() {
  if (_builder) _builder->stop();
  return true;
}

// A local stop: unlike _on_stop_sync it sends nothing to the replicas, and it leaves the state at
// st_no_sync rather than st_sync_start.
bool rep_sync_manager_c::stop_sync() {
  const bool p1 = _stop_sync_phase1();
  const bool p2 = _stop_sync_phase2();
  _stats->set_current_sync_type(sync_stats_c::no_sync_type);
  set_sync_state(sync_stats_c::st_no_sync);
  return p2 && p1;
}

// Takes one replica out of the run and returns it to replication. If it was the last active one,
// nobody else would announce the end, so the all_sync_finished command is sent from here.
void rep_sync_manager_c::_stop_sync_with_kid(uint64_t kid) {
  if (!_synchroniser || !_synchroniser->stop_sync_with_kid(kid)) return;
  _scenario->move_kid_to_repl_mode(kid);
  if (!_stats->is_sync()) _close_report(kid);
  if (!_synchroniser->is_sync_active()) _command_to(z_cmd::all_sync_finished, route_p, 0, nullptr);
}

// Answers the parent with a false result, so it learns that this host is not taking part.
void rep_sync_manager_c::_on_stop_sync_with_parent() {
  z_command_c answer(z_cmd::sync_with_parent, route_r, _parent_index);
  answer.set_answer(true);
  answer.set_id(utl_n::sequential_number());
  answer.data()->add_generic_value("Result", false);
  send_command(answer);
}

// A disconnected replica cannot report its end and would keep the run open, so it is stopped on
// its behalf.
void rep_sync_manager_c::on_clean_unconnected_replicas() {
  if (!_synchroniser || !_synchroniser->is_sync_active()) return;
  for (uint64_t kid : _scenario->kids())
    if (_synchroniser && _synchroniser->is_sync_with_kid_active(kid) && _scenario->is_kid_disconnected(kid))
      _stop_sync_with_kid(kid);
}

// ===== E1 to E3: ends

void rep_sync_manager_c::on_sync_with_kid_finished(uint64_t kid, bool last) {
  ZKTR_ENTRY("rep_sync_manager_c::on_sync_with_kid_finished");
  if (_stats->is_sync()) {
    // After a synchronisation the changes made meanwhile must still reach the replica, so the
    // bookmark goes out and the replica is not switched here. A verification has no such remainder
    // and ends at once below.
    _bookmark_modif_during_sync_replicated(kid, last);
    return;
  }
  _scenario->move_kid_to_repl_mode(kid);
  _close_report(kid);
}

void rep_sync_manager_c::_on_command_all_sync_finished() {
  ZKTR_ENTRY("rep_sync_manager_c::_on_command_all_sync_finished");
  if (!_synchroniser || _synchroniser->is_sync_active()) return;
  // Read before _stop_sync, which changes the state.
  const int32_t state = _stats->get_state();
  const bool running_sync = _stats->is_sync();
  const uint32_t type = static_cast<uint32_t>(_stats->get_current_sync_type());
  const bool md5 = _stats->get_current_sync_md5_flag();
  if (state == sync_stats_c::st_sync_with_parent_finished && !_scenario->kids().empty()) {
    // This replica is done: its own replicas follow.
    _stop_sync(false, running_sync, false, true);
    _start_sync_with_kid(type, md5, running_sync, 0, false, "");
    return;
  }
  const bool sending = _is_sending_side();
  // Saved first because _stop_sync resets the member to false.
  const bool from_replica = _master_sync_from_replica;
  _stop_sync(sending, running_sync, false, false);
  // Replaces the st_stopped that _stop_sync leaves, so that a normal end can be told from a stop.
  set_sync_state(sync_stats_c::st_sync_finished);
  if (sending && running_sync && !from_replica) script_executer_c(this, false).launch_script(false);
  if (running_sync && _host_index == rep_sync_n::master_index && _out_of_band) {
    z_data_c values;
    values.add_generic_value("Type", 261u);
    _command_to(z_cmd::oob_sync_finished, route_p, 0, &values);
  }
  // After a verification the parent reports for each of its replicas. After a synchronisation each
  // replica reports for itself in on_journal_bookmark, once its journals have been applied. No
  // InStep value is sent here, and the master takes that as in step.
  if (!running_sync) {
    for (uint64_t kid : _scenario->kids()) {
      z_data_c values;
      values.add_generic_value("HostIndex", static_cast<unsigned long long>(kid));
      values.add_generic_value("SyncSessionID", _whole_session);
      _command_to(z_cmd::whole_hosts_sync_finish, route_r, rep_sync_n::master_index, &values);
    }
  }
}

void rep_sync_manager_c::on_sync_finished() {
  ZKTR_ENTRY("rep_sync_manager_c::on_sync_finished");
  // The strategy has just moved the state (3 after a synchronisation with the parent).
  _note_state();
  if (_stats->is_sync() && _stats->get_state() == sync_stats_c::st_sync_with_parent_finished)
    _close_report(_host_index);
  cfg_value_c* wait_value = cfg_find_value("WaitTimeForReport", nullptr);
  const int wait = wait_value ? wait_value->as_int() : 0;
  // The setting is in seconds and the wait in milliseconds, so 3 waits 3000. Setting _stop2 cuts
  // the wait short.
  if (wait > 0) _stop2.wait(static_cast<int64_t>(wait) * 1000);
  _command_to(z_cmd::all_sync_finished, route_p, 0, nullptr);
  // The files' syncer has nothing more to do: its threads go once the end is
  // told, not before.
  _take_syncer();
}

// ===== W1, W2: the whole tree

bool rep_sync_manager_c::_whole_tree_synchronising() {
  // Out of band the replicas hold back the journals whose end would close
  // it: the procedure's next difference run follows at once.
  return !_out_of_band && _whole_is_sync && _hosts_to_finish && !_hosts_to_finish->empty() && _stats->is_sync();
}

// With the session number back at 0, late reports that carry the old number are refused by
// _on_command_whole_hosts_sync_finished.
void rep_sync_manager_c::_end_whole_tree_session() {
  ZKTR_ENTRY("rep_sync_manager_c::_end_whole_tree_session");
  if (_hosts_to_finish && !_hosts_to_finish->empty())
    ZKTR_PRINT(TR_DEBUG, "The whole-tree %s ends stopped with %u hosts still to report\n",
               _whole_is_sync ? "synchronization" : "verification", static_cast<unsigned>(_hosts_to_finish->size()));
  _hosts_to_finish.reset();
  _whole_session = 0;
  _whole_start = 0;
}

// Opens the session in which every host after the master has to report. Hosts missing from an
// unfinished earlier session are only traced, then forgotten.
void rep_sync_manager_c::_init_whole_hosts_sync_finish(bool is_sync) {
  ZKTR_ENTRY("rep_sync_manager_c::_init_whole_hosts_sync_finish");
  if (_hosts_to_finish && !_hosts_to_finish->empty()) {
    char when[64] = "";
    date_time_c(_whole_start).as_string(when, sizeof when, 0);
    ZKTR_PRINT(TR_DEBUG, "Previous %s started at %s didn't finish.\n",
               _whole_is_sync ? "synchronization" : "verification", when);
    for (uint64_t h : *_hosts_to_finish)
      ZKTR_PRINT(TR_DEBUG, "Missing %s notification from host %u\n",
                 _whole_is_sync ? "synchronization" : "verification", static_cast<unsigned>(h));
  }
  _hosts_to_finish.reset();
  _whole_session = 0;
  const uint32_t mode = _scenario->facts().config_mode;
  // A scenario with a single host has nobody to wait for. The three modes named here open a
  // session all the same, because its completion can send the automatic stop.
  if (_scenario->host_count() < 2 && mode != VKF_MODE_SYNCHRON && mode != VKF_MODE_VERIFIC && mode != VKF_MODE_RECOVERY)
    return;
  _whole_lacking = 0;
  _hosts_to_finish = std::make_unique<std::vector<uint64_t>>(_scenario->hosts_after_master());
  _whole_start = plat::wall_time_s();
  _whole_session = rep_sync_n::new_sync_session_number();
  _whole_is_sync = is_sync;
}

// Handles one host's report. Suppose hosts 1, 2 and 3 are awaited and 2 reports InStep false: the
// list becomes 1 and 3 and the lacking count 1. When the last of them reports, WR00601 is sent
// with that count instead of SR00193.
bool rep_sync_manager_c::_on_command_whole_hosts_sync_finished(z_command_c& command) {
  ZKTR_ENTRY("rep_sync_manager_c::_on_command_whole_hosts_sync_finished");
  z_data_c* d = command.data();
  uint32_t session = 0;
  if (!d || !d->get_generic_value("SyncSessionID", session)) {
    _scenario->notifications().notify("ER00091", {"WholeHostsSyncFinish", "SyncSessionID"});
    return false;
  }
  // A report from an earlier or stopped session must not strike a host off the current list.
  if (session != _whole_session) {
    ZKTR_PRINT(TR_DEBUG, "Received command_all_host_sync_finish with session id <%u> while expected session id is <%u>",
               static_cast<unsigned>(session), static_cast<unsigned>(_whole_session));
    return false;
  }
  uint32_t host = 0;
  if (!d->get_generic_value("HostIndex", host)) {
    _scenario->notifications().notify("ER00091", {"WholeHostsSyncFinish", "HostIndex"});
    return false;
  }
  // Without a list the iterator is a mere placeholder, so each use below tests the list first.
  auto it = _hosts_to_finish ? std::find(_hosts_to_finish->begin(), _hosts_to_finish->end(), uint64_t(host))
                             : std::vector<uint64_t>::iterator();
  // A host that ended without every change (a file it could not apply) is
  // mended only by a comparison of every file: the record says overflowed
  // until a synchronisation that begins after this ends.
  bool in_step = true;
  // The value stays true when the report does not carry it.
  d->get_generic_value("InStep", in_step);
  if (!in_step && _whole_is_sync && _hosts_to_finish && it != _hosts_to_finish->end())
    if (changed_files_c* record = _scenario->changed_files()) {
      ZKTR_PRINT(TR_LOG, "Host %u ended the synchronisation of scenario %u without every change: the next "
                 "resynchronisation compares every file\n", host, _scenario_id);
      record->note_unreadable();
      // Written out at once, so that a restart does not lose the need for a full comparison.
      record->make_durable();
    }
  if (_hosts_to_finish && it != _hosts_to_finish->end()) {
    // A host lacks what it could not apply, or what this host could not give
    // it (a file unreadable here): the tree is not reported whole then.
    if (_whole_is_sync && (!in_step || _scenario->is_kid_out_of_step(host))) ++_whole_lacking;
    // A host is counted once: a second report no longer finds it in the list and takes the else
    // branch.
    _hosts_to_finish->erase(it);
    if (_hosts_to_finish->empty()) {
      const sync_scenario_i::facts_s f = _scenario->facts();
      _steps.trace(_scenario_id, _host_index);
      const std::string word = _word(_whole_is_sync ? "IG00140" : "IG00141");
      if (_scenario->host_count() > 1 && _whole_lacking)
        _scenario->notifications().notify("WR00601", {word, std::to_string(_whole_lacking)});
      else if (_scenario->host_count() > 1)
        _scenario->notifications().notify("SR00193", {word});
      // Every host holds the tree as it was when this synchronisation began.
      if (_whole_is_sync)
        if (changed_files_c* record = _scenario->changed_files()) record->synchronised(_changed_mark);
      // These modes exist for a single run, so the scenario stops itself when the last host has
      // reported. Recovery is left running for P2P and system state recovery.
      if (f.config_mode == VKF_MODE_SYNCHRON || f.config_mode == VKF_MODE_VERIFIC ||
          (f.config_mode == VKF_MODE_RECOVERY && !f.is_p2p && !f.system_state_recovery)) {
        z_data_c values;
        values.add_generic_value("Reason", "AutoStop");
        _command_to(z_cmd::stop, route_p, 0, &values);
      }
      // The session is closed before the out-of-band step, so that step finds no session still
      // open.
      _hosts_to_finish.reset();
      _whole_session = 0;
      _whole_start = 0;
      end_out_of_band_diff();
    }
  } else {
    end_out_of_band_diff();
  }
  ZKTR_PRINT(TR_DEBUG, "No HA state to refresh for scenario %u\n", _scenario_id);
  return true;
}

// Returns a copy, empty when no session is open, so callers cannot alter the list.
std::vector<uint64_t> rep_sync_manager_c::hosts_to_finish() {
  return _hosts_to_finish ? *_hosts_to_finish : std::vector<uint64_t>();
}

// Runs on a replica when it has applied the journals up to the bookmark, which is the real end of
// its synchronisation. It saves the state, runs the script, does the full-system steps and finally
// reports to the master. Nothing happens when collecting is being stopped.
void rep_sync_manager_c::on_journal_bookmark(bool stop_collecting) {
  ZKTR_ENTRY("rep_sync_manager_c::on_journal_bookmark");
  if (stop_collecting || !_scenario) return;
  // Not while it holds a change it could not apply (it asks again then).
  const bool synced = _scenario->in_step_after_sync();
  // The same value goes to the statistics, the saved state and the master's report, so the three
  // agree.
  _stats->set_is_sync_and_replicated(synced);
  rep_sync_n::record_sync_state(conf(), _host_index, synced);
  _scenario->notifications().notify("SR00202", {});
  ZKTR_PRINT(TR_DEBUG, "No application steps after synchronization for scenario %u\n", _scenario_id);
  script_executer_c(this, false).launch_script(false);
  if (_scenario->facts().application == VKF_APP_FULL_SYSTEM) {
    p2v_update_mount_points();
    // A restart only once the restored machine can start.
    if (!_scenario->facts().is_p2p && p2v_bmr_make_machine_bootable()) p2v_reboot_after_sync();
  }
  z_data_c values;
  values.add_generic_value("HostIndex", static_cast<unsigned long long>(_host_index));
  values.add_generic_value("SyncSessionID", _whole_session);
  // The master's record must not forget names while this host lacks a change.
  values.add_generic_value("InStep", synced);
  _command_to(z_cmd::whole_hosts_sync_finish, route_r, rep_sync_n::master_index, &values);
}

