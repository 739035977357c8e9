/*
 * Takes a request to synchronise or verify through both ends of a replication. On the parent, the
 * command handler checks the request and picks one replica or, with host 0, all of them; a
 * decision on the current state then refuses, restarts or joins a run, and _start builds the
 * strategy and sends sync_with_parent down. On the replica, that command is admitted in one state
 * alone and starts the replica's own strategy under the session numbers it carries. The replica's
 * answer comes back to the parent, which matches those numbers before acting on it. State, kind
 * and type live in the shared statistics object, the running strategy in _synchroniser, and the
 * session list is guarded by _sessions_lock.
 */
#include "sync/rep_sync_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <future>
#include <random>
#include <system_error>
#include <thread>

#include "platform/program_pages.h"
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

// ===== S1: "Synchronize" on the parent side

bool rep_sync_manager_c::_on_command_synchronize(z_command_c& command) {
  ZKTR_ENTRY("rep_sync_manager_c::_on_command_synchronize");
  const sync_scenario_i::facts_s f = _scenario->facts();
  // In recovery mode the application is not prepared at all: the first operand is false and the
  // call is skipped. In the other modes a failed preparation ends the command before anything is
  // read from it.
  if (f.config_mode != VKF_MODE_RECOVERY && !_scenario->prepare_application_for_sync()) return false;
  sync_data_s d;
  if (!_read_sync_data(command, rd_type | rd_md5 | rd_is_sync, d)) {
    _scenario->notifications().notify("ER00112", {});
    return false;
  }
  // An assessment never starts a run: the user is told which kind was asked for, and the
  // statistics and sessions stay as they were.
  if (f.config_mode == VKF_MODE_ASSESSMENT) {
    _scenario->notifications().notify("IR00582", {_word(d.is_sync ? "IG00140" : "IG00141")});
    return false;
  }
  if (f.registry_sync && _host_index == rep_sync_n::master_index) _command_to(z_cmd::synch_registry, route_p, 0, nullptr);
  // The engine's own resynchronisation may compare only what the record
  // names; a user's compares everything. From here on journals may be dropped
  // unacknowledged: the record forgets only through this synchronisation's end.
  bool resync = false;
  command.data()->get_generic_value("resync", resync);
  // A whole-tree synchronisation still waiting for its hosts (a user's, or
  // the run's first) is taken over, never narrowed: its end says that every
  // file of every host was compared.
  if (resync && _host_index == rep_sync_n::master_index && _whole_is_sync && _hosts_to_finish &&
      !_hosts_to_finish->empty()) {
    ZKTR_PRINT(TR_LOG, "Resynchronisation of scenario %u compares every file: it takes over the whole-tree "
               "synchronisation still under way\n", _scenario_id);
    resync = false;
  }
  // Carried to _start in a member, which uses it for a synchronisation of type 0 on the master and
  // then clears it. Each command that gets this far overwrites it, so what an earlier refused
  // command left does not count here.
  _resync_asked = resync;
  // A verification leaves the record of changed files untouched, and so does a host other than the
  // master. The record may be absent, hence the pointer test.
  if (_host_index == rep_sync_n::master_index && d.is_sync)
    if (changed_files_c* record = _scenario->changed_files()) {
      record->hold();
      _changed_mark = record->noted();
    }
  // Zero stands for all replicas and remains when the command names no host. A named host must be
  // one of the scenario's kids.
  uint64_t kid = 0;
  command.data()->get_generic_value("HostIndex", kid);
  if (kid != 0) {
    const std::vector<uint64_t> kids = _scenario->kids();
    if (std::find(kids.begin(), kids.end(), kid) == kids.end()) {
      // Only a direct replica of this host can be synchronised from here.
      _scenario->notifications().notify("ER00113", {std::to_string(kid)});
      return false;
    }
  }
  utl_stream_c user;
  // The second key is read only when the first is missing; a first key that is present but empty
  // leads to the default name below.
  if (!command.data()->get_generic_value("cmd_user_name_ex", user)) command.data()->get_generic_value("cmd_user_name", user);
  // Nobody's name is no one to name: the management side asks for its user, anything else is the engine.
  if (!user.length()) user << (rep_sync_n::from_management_side(command.from_id()) ? "User" : "Engine");
  if (_host_index == rep_sync_n::master_index && kid == 0) {
    // The master's own part of a synchronisation ends before its replicas'
    // (a replica goes on with its own replicas): until every host reported,
    // a verification is refused as while the master itself sends. Left to a
    // replica, it was answered true and the replica's refusal stopped its run.
    if (!d.is_sync && _whole_tree_synchronising()) {
      _scenario->notifications().notify("IR00154", {});
      return false;
    }
    // A verification asked for while this host sends a synchronisation to its kids will be refused
    // in _start_sync_with_kid. The list of hosts still to finish belongs to that running
    // synchronisation, so it must not be reset here.
    if (!(!d.is_sync && _stats->is_sync() && _stats->get_state() == sync_stats_c::st_sync_with_kids))
      _init_whole_hosts_sync_finish(d.is_sync);
    if (d.is_sync && !_remove_observer_all_repl_during_sync_finished()) return false;
  }
  return _start_sync_with_kid(d.type, d.md5, d.is_sync, kid, d.join, user.c_str());
}

// ===== S2: start, restart, join or refusal

bool rep_sync_manager_c::_any_other_kid_active(uint64_t kid) {
  // With fewer than two kids there can be no other one, so the sessions need not be looked at.
  if (!_synchroniser || !_synchroniser->is_sync_active() || _scenario->kids().size() < 2) return false;
  std::vector<uint64_t> hosts;
  {
    // The host ids are copied under the lock and the strategy is asked after it is left. With
    // sessions for 2 and 3, kid 2 and only 3 active, the answer is true; with only 2 active it is
    // false.
    std::lock_guard<std::mutex> hold(_sessions_lock);
    for (const auto& p : _sessions) hosts.push_back(p.first);
  }
  for (uint64_t h : hosts)
    if (h != kid && _synchroniser->is_sync_with_kid_active(h)) return true;
  return false;
}

// The program pages given back on a thread beside a start; the release before
// it, swapped out under the lock, is waited for after the lock is left.
void rep_sync_manager_c::_release_pages_beside() {
  // The future is declared before the lock guard, and locals are destroyed in reverse order: the
  // lock goes first, then the earlier release now held here. Swapping the two declarations would
  // make other threads wait for the unmapping.
  std::future<size_t> released = plat::release_program_pages_beside();
  std::lock_guard<std::mutex> hold(_pages_lock);
  std::swap(released, _pages_released);
}

// Decides by the state found on entry. Kid 0 means every replica; join marks a replica that is to
// enter a run already going. Each accepted path ends in _start, and false means that nothing new
// was started.
bool rep_sync_manager_c::_start_sync_with_kid(uint32_t type, bool md5, bool is_sync, uint64_t kid, bool join,
                                              const std::string& user) {
  ZKTR_ENTRY("rep_sync_manager_c::_start_sync_with_kid");
  _steps.restart();
  // The code run since the engine started (scenario starts, connections, other
  // commands) need not stay resident: the synchronisation maps again what it
  // runs, and its peak holds that alone. Beside the start: the kid's connection
  // need not wait for the unmapping.
  _release_pages_beside();
  // Read once, before any stop below can change the statistics: the stop calls need to know what
  // kind was running, not what is left afterwards.
  const int32_t state = _stats->get_state();
  const bool running_sync = _stats->is_sync();
  const uint32_t running_type = static_cast<uint32_t>(_stats->get_current_sync_type());
  const char* kind = is_sync ? "synchronization on synchronization" : "verification on verification";
  std::vector<uint32_t> further;
  switch (state) {
    // No run is under way, but both stop phases still run, so that remains of a finished one are
    // gone before the new strategy is made.
    case sync_stats_c::st_no_sync:
    case sync_stats_c::st_sync_finished:
      _send_stop_sync_command(type, is_sync, kid);
      _stop_sync_phase1();
      _stop_sync_phase2();
      return _start(type, md5, is_sync, kid, user, true, false, false, further);
    case sync_stats_c::st_sync_start:
      return _start(type, md5, is_sync, kid, user, true, false, false, further);
    // This host is itself receiving from its parent. A running synchronisation is not interrupted,
    // since the tree is still incomplete; a running verification gives way to a synchronisation
    // but not to another verification.
    case sync_stats_c::st_sync_with_parent:
      if (running_sync) {
        if (!is_sync) _scenario->notifications().notify("IR00154", {});
        return false;
      }
      if (!is_sync) return false;
      _scenario->notifications().notify("IR00153", {});
      _on_stop_sync_with_parent();
      _stop_sync(false, running_sync, false, false);
      return _start(type, md5, is_sync, kid, user, true, false, false, further);
    case sync_stats_c::st_sync_with_parent_finished:
      // No strategy is left, so the host now turns to its own replicas. The flag set here reaches
      // the stop call and the snapshot build in _start, and the start is not announced to the
      // user.
      if (!_synchroniser) {
        _send_stop_sync_command(type, is_sync, kid);
        _master_sync_from_replica = true;
        // This tree holds what the journals before the start bookmark carried:
        // they leave now, so the kids' queues drop them before the walk.
        _scenario->drop_superseded_journals();
        return _start(type, md5, is_sync, kid, user, false, false, false, further);
      }
      // With a strategy still there, a request of the same kind is refused silently and a
      // verification during a synchronisation is refused with a notice. What remains is a
      // synchronisation replacing a verification.
      if (is_sync == running_sync) return false;
      if (running_sync) {
        _scenario->notifications().notify("IR00154", {});
        return false;
      }
      _stop_sync(false, running_sync, false, false);
      return _start(type, md5, is_sync, kid, user, true, false, false, further);
    case sync_stats_c::st_sync_with_kids:
      break;
    default:
      // Stopped: the existing strategy goes on; without one a fresh start.
      if (!_synchroniser) {
        _send_stop_sync_command(type, is_sync, kid);
        return _start(type, md5, is_sync, kid, user, true, false, false, further);
      }
      // The last true is state6: _start then keeps the strategy and builds neither a new one nor a
      // new snapshot.
      return _start(type, md5, is_sync, kid, user, true, false, true, further);
  }
  // State 4: this host synchronises its replicas.
  if (running_sync && !is_sync) {
    _scenario->notifications().notify("IR00154", {});
    return false;
  }
  if (!running_sync && is_sync) {
    _send_stop_sync_command(type, is_sync, kid);
    _stop_sync(true, running_sync, false, false);
    return _start(type, md5, is_sync, kid, user, true, false, false, further);
  }
  // A request for all replicas replaces the whole run, whatever type it had.
  if (kid == 0) {
    _send_stop_sync_command(type, is_sync, 0);
    ZKTR_PRINT(TR_WARNING, "Perform full %s host %u scenario %u\n", kind, 0u, _scenario_id);
    _stop_sync(true, running_sync, false, false);
    return _start(type, md5, is_sync, 0, user, true, false, false, further);
  }
  if (type == running_type) {
    const bool other = _any_other_kid_active(kid);
    // Nobody else depends on the run, so it can be torn down and started again for this one
    // replica.
    if (!other) {
      _send_stop_sync_command(type, is_sync, kid);
      ZKTR_PRINT(TR_DEBUG, "Perform resynchronization of host %u scenario %u\n", static_cast<unsigned>(kid),
                 _scenario_id);
      _stop_sync(true, running_sync, false, false);
      return _start(type, md5, is_sync, kid, user, true, false, false, further);
    }
    // Outside this product a replica cannot enter a run of others: the run is restarted for
    // everyone, which is why kid 0 and not the asked host is passed on.
    if (_scenario->facts().product != VKF_PRODUCT_CD) {
      _send_stop_sync_command(type, is_sync, 0);
      ZKTR_PRINT(TR_DEBUG, "Perform full %s for scenario %u\n", is_sync ? "synchronization" : "verification",
                 _scenario_id);
      _stop_sync(true, running_sync, false, false);
      return _start(type, md5, is_sync, 0, user, true, false, false, further);
    }
    // Join: the replica rejoins the run of the others.
    _send_stop_sync_command(type, is_sync, kid);
    // The session must be set up before _start, because on the join path _start reads it back with
    // _get_session_id and makes no strategy of its own.
    if (join) {
      _init_session(kid, 0);
      return _start(type, md5, is_sync, kid, user, true, true, false, further);
    }
    const uint32_t old = _get_session_id(kid);
    // The replica is itself part of the run. Its share alone is undone, with its session, strategy
    // part, report and files queued for sending, and it then joins again while the others go on.
    if (old != 0 && _synchroniser && _synchroniser->is_sync_with_kid_active(kid)) {
      _init_session(kid, 0);
      _synchroniser->stop_sync_with_kid(kid);
      _remove_report(kid);
      _scenario->abort_kid_sync_files_sending(kid, false);
      return _start(type, md5, is_sync, kid, user, true, true, false, further);
    }
    std::vector<uint64_t> hosts;
    {
      std::lock_guard<std::mutex> hold(_sessions_lock);
      for (const auto& p : _sessions) hosts.push_back(p.first);
    }
    // The asked replica is idle while others are active. Each active one is stopped and gets a
    // synchronize command of its own marked join_sync, and its id goes into the list for the
    // snapshot build. With 2 and 3 active and 4 asked for, the list is {2, 3} and the new run
    // starts with 4.
    for (uint64_t h : hosts) {
      if (!_synchroniser || !_synchroniser->is_sync_with_kid_active(h)) continue;
      _send_stop_sync_command(type, is_sync, h);
      z_data_c values;
      values.add_generic_value("HostIndex", static_cast<unsigned long long>(h));
      values.add_generic_value("Type", running_type);
      values.add_generic_value("IsSync", is_sync);
      values.add_generic_value("MD5", md5);
      values.add_generic_value("join_sync", true);
      _command_to(z_cmd::synchronize, route_p, 0, &values);
      further.push_back(static_cast<uint32_t>(h));
    }
    ZKTR_PRINT(TR_DEBUG, "Perform synchronization of host %u scenario %u\n", static_cast<unsigned>(kid), _scenario_id);
    _stop_sync(true, running_sync, false, false);
    return _start(type, md5, is_sync, kid, user, true, false, false, further);
  }
  // Another type for one replica.
  uint64_t first_active = 0;
  // One run has one type. If the first active replica found is not the asked one, the request is
  // refused and the user told both types; otherwise the run is restarted with the new type.
  if (_synchroniser) {
    std::lock_guard<std::mutex> hold(_sessions_lock);
    for (const auto& p : _sessions)
      if (_synchroniser->is_sync_with_kid_active(p.first)) {
        first_active = p.first;
        break;
      }
  }
  if (first_active != 0 && first_active != kid) {
    const std::string asked = _word(type == 0 ? "IG00143" : "IG00142");
    _scenario->notifications().notify("IR00386", {_word(is_sync ? "IG00140" : "IG00141"), asked,
                                                  _scenario->host_name(kid), _word(type == 0 ? "IG00142" : "IG00143"),
                                                  asked});
    return false;
  }
  _send_stop_sync_command(type, is_sync, kid);
  ZKTR_PRINT(TR_DEBUG,
             "Synchronization request type different from current type, perform resynchronization of host %u "
             "scenario %u\n",
             static_cast<unsigned>(kid), _scenario_id);
  _stop_sync(true, running_sync, false, false);
  return _start(type, md5, is_sync, kid, user, true, false, false, further);
}

// The common end of all accepted paths. With neither join_path nor state6 it clears the ground and
// makes a strategy; with either of them it works with the strategy already there and skips the
// changed-only choice and the snapshot build.
bool rep_sync_manager_c::_start(uint32_t type, bool md5, bool is_sync, uint64_t kid, const std::string& user,
                                bool notify_start, bool join_path, bool state6, const std::vector<uint32_t>& further) {
  ZKTR_ENTRY("rep_sync_manager_c::_start");
  const sync_scenario_i::facts_s f = _scenario->facts();
  if (notify_start) _send_start_sync_notification(type, md5, is_sync, kid, user);
  uint32_t session = 0;
  if (join_path) session = _get_session_id(kid);
  // The callers that restart have already called _stop_sync, so a fresh start normally finds no
  // strategy here.
  if (!join_path && !state6 && !_synchroniser) {
    if (_host_index == rep_sync_n::master_index && is_sync && f.replication_mode != VKF_REPL_ONLINE)
      _scenario->reset_kids_schedule_state();
    _stop_sync(true, is_sync, true, _master_sync_from_replica);
    _synchroniser = _scenario->new_strategy(type, *this);
    // Without a strategy the start fails before the statistics are touched, so they do not show a
    // run that never began.
    if (!_synchroniser) {
      _scenario->notifications().notify("ER09901", {z_command_c::name_by_type(z_cmd::synchronize)});
      return false;
    }
    // Kind, digest flag and type are written before the state changes, so that whatever
    // set_sync_state sets off finds them describing the new run.
    _stats->set_sync_vs_verif(is_sync);
    _stats->set_current_md5_flag(md5);
    _stats->set_current_sync_type(static_cast<int32_t>(type));
    set_sync_state(sync_stats_c::st_sync_with_kids);
    _stats->set_is_sync_master(true);
    session = _init_session(kid, 0);
  }
  // A verification needs a report to write its findings to. A synchronisation of an integrated
  // scenario must first deliver the backup information; if that fails, the whole scenario is
  // stopped, not just this run.
  if (!is_sync) {
    _init_report(kid, type, false, md5);
  } else if (f.integrated && !_scenario->send_q5q_backup_conf(_stop2, kid)) {
    ZKTR_PRINT(TR_ERROR, "The scenario %u will be stopped as failed to send the Q5Q backup info file\n", _scenario_id);
    _scenario->stop_scenario_on_error();
    return false;
  }
  // The strategy learns of the replica before the command leaves, since the answer is handed to
  // this same strategy.
  if (_synchroniser) _synchroniser->start_sync_with_kid(is_sync, kid);
  // For a synchronisation the flag is false until a current answer arrives and sets it to true;
  // for a verification it is true from the start.
  _scenario->move_kid_to_rcv_answer_of_sync(kid, !is_sync);
  z_data_c values;
  values.add_generic_value("Type", type);
  values.add_generic_value("IsSync", is_sync);
  values.add_generic_value("MD5", md5);
  values.add_generic_value("SessionID", session);
  values.add_generic_value("SyncSessionID", _whole_session);
  {
    // Keeps one entry per host with the whole-run number last asked of it. This must precede the
    // sending below: the answer is compared with this entry, and a quick one would otherwise meet
    // the number of the run before.
    const std::vector<uint64_t> asked = kid ? std::vector<uint64_t>{kid} : _scenario->kids();
    std::lock_guard<std::mutex> hold(_sessions_lock);
    for (uint64_t h : asked) {
      auto it = std::find_if(_asked_whole.begin(), _asked_whole.end(), [&](const auto& p) { return p.first == h; });
      if (it != _asked_whole.end())
        it->second = _whole_session;
      else
        _asked_whole.emplace_back(h, _whole_session);
    }
  }
  if (!join_path && !state6) {
    // The comparison may be narrowed to recorded changes only for a resynchronisation by the
    // master of type 0. In any other fresh run the earlier list is cleared, so that every file is
    // compared. An empty string means the command carries no restriction.
    const bool from_record = _resync_asked && is_sync && type == 0 && _host_index == rep_sync_n::master_index;
    const std::string only = from_record ? _changed_only_for_kids() : std::string();
    if (!from_record) _set_only({});
    if (!only.empty()) values.add_generic_value("ChangedOnly", only.c_str());
  }
  // The request counts for one start; a later start without its own resync must not inherit it.
  _resync_asked = false;
  _command_to(z_cmd::sync_with_parent, kid ? route_r : route_k, kid, &values);
  // The digest part is asked for with type 0 alone. The extra hosts are those told to join, so the
  // build knows of them before their own commands are handled.
  if (!join_path && !state6)
    _start_snapshot_build(md5 && type == 0, true, kid, is_sync && !_master_sync_from_replica, further);
  return true;
}

void rep_sync_manager_c::_send_start_sync_notification(uint32_t type, bool md5, bool is_sync, uint64_t kid,
                                                       const std::string& user) {
  const std::string type_word = _word(type == 0 ? "IG00142" : type == 1 ? "IG00143" : "IG00146");
  const std::string mode_word = _word(is_sync ? "IG00140" : "IG00141");
  const std::string digest_word = _word(md5 ? "IG00145" : "IG00144");
  // The host is named only if there are several to tell apart: with kids {2, 3} and kid 2 the
  // message has its name, with kids {2} the general message is used. Without a named host, type 2
  // has a message of its own that leaves out the digest word.
  if (kid != 0 && _scenario->kids().size() != 1) {
    _scenario->notifications().notify("SR00146", {type_word, mode_word, digest_word, _scenario->host_name(kid), user});
  } else if (type == 2) {
    _scenario->notifications().notify("SR00140", {type_word, mode_word, user});
  } else {
    _scenario->notifications().notify("SR00139", {type_word, mode_word, digest_word, user});
  }
}

// ===== R1, R2: the replica's admission

bool rep_sync_manager_c::_on_command_start_sync_with_parent(z_command_c& command, uint32_t* session, bool* skip) {
  ZKTR_ENTRY("rep_sync_manager_c::_on_command_start_sync_with_parent");
  *session = 0;
  *skip = false;
  const int32_t state = _stats->get_state();
  // Only st_sync_start admits the command. In every other state the refusal still returns the
  // session known for the parent, so that the parent can tell whether it concerns the current run.
  if (state != sync_stats_c::st_sync_start) {
    *session = _get_session_id(_parent_index);
    sync_data_s d;
    if (_read_sync_data(command, rd_type | rd_is_sync, d) && !d.is_sync && _stats->is_sync() && _stats->is_active())
      _scenario->notifications().notify("IR00154", {});
    // Becomes the skip mark of the answer. The parent, on reading it, does not stop its
    // synchronisation with this replica.
    if (state == sync_stats_c::st_no_sync) {
      ZKTR_PRINT(TR_DEBUG,
                 "set command_sync_with_parent_t answer's skip_cmd attribute to true since current sync status is "
                 "no_sync_t for scenario %u\n",
                 _scenario_id);
      *skip = true;
    }
    _scenario->notifications().notify("ER00114", {"SyncWithParent", sync_stats_c::state_text(state)});
    return false;
  }
  sync_data_s d;
  if (!_read_sync_data(command, rd_type | rd_md5 | rd_is_sync | rd_session | rd_whole_session, d)) return false;
  *session = d.session;
  // The list of changed files is read from the command only for a synchronisation of type 0. In
  // all other cases the old list is cleared, or this run would pass over files that it has to
  // compare.
  const bool only = d.type == 0 && d.is_sync && _changed_only_from_parent(command);
  if (!only) _set_only({});
  _scenario->on_changed_only_sync(only);
  return _start_sync_with_parent(d.type, d.md5, d.is_sync, d.session, d.whole_session);
}

bool rep_sync_manager_c::_start_sync_with_parent(uint32_t type, bool md5, bool is_sync, uint32_t session,
                                                 uint32_t whole_session) {
  ZKTR_ENTRY("rep_sync_manager_c::_start_sync_with_parent");
  _steps.restart();
  // As the parent's start does: what ran before need not stay resident, and
  // the walk need not wait for the unmapping.
  _release_pages_beside();
  {
    // The clock is read before the mark is fetched, so a mark not older than this reading belongs
    // to this run. With a reading of 1000, a mark of 400 comes from earlier and gives false, while
    // 1005 gives true. A verification uses 0 and gives false.
    const int64_t asked = sync_flush_n::changes_clock_ns();
    bool kept = true;
    const int64_t since = is_sync && type == 0 ? sync_flush_n::unflushed_since(_scenario_id, &kept) : 0;
    uint64_t generation;
    std::shared_ptr<sync_flush_n::file_syncer_c> spent;  // an earlier run's, its threads joined after the lock
    {
      std::lock_guard<std::mutex> hold(_flush_lock);
      _changes_since = since;
      _changes_own = _changes_since >= asked;
      _flushed_at.clear();
      spent.swap(_syncer);
      _written.clear();
      _finished_roots.clear();
      generation = ++_flush_generation;
    }
    spent.reset();
    // The record's durable write beside the walk, not under a lock: the
    // flushes and every written file's note take the flush lock.
    std::shared_future<bool> record;
    // If the mark is already kept, as it counts for a verification too, the future stays without a
    // state, and a reader must test valid() before waiting.
    if (!kept) {
      try {
        record = std::async(std::launch::async, [id = _scenario_id, since] {
          return sync_flush_n::keep_unflushed(id, since);
        }).share();
      } catch (const std::system_error&) {
        // No thread could be started: the write is done here instead and its result put into a
        // ready future, so readers need not know which way it went.
        std::promise<bool> written;
        written.set_value(sync_flush_n::keep_unflushed(_scenario_id, since));
        record = written.get_future().share();
      }
    }
    // An earlier run's write still under way ends when its last holder lets go: not under the lock.
    std::lock_guard<std::mutex> hold(_record_lock);
    std::swap(_record_kept, record);
    _record_generation = generation;
  }
  if (is_sync) _scenario->on_start_sync_with_parent();
  _stop_sync(false, is_sync, true, false);
  _stats->set_sync_vs_verif(is_sync);
  _stats->set_current_md5_flag(md5);
  _stats->set_current_sync_type(static_cast<int32_t>(type));
  set_sync_state(sync_stats_c::st_sync_with_parent);
  _stats->set_is_sync_master(false);
  // During integrity testing the command counts as accepted and the state stays at
  // st_sync_with_parent, but no strategy, session or snapshot is made.
  if (_scenario->scenario_state() == rep_sync_n::scenario_ar_test) {
    _scenario->notifications().notify("SR03025", {});
    ZKTR_PRINT(TR_DEBUG, "sync is suspended because AR Integrity Testing is active");
    return true;
  }
  // The copy stops counting as synchronised before the first file changes, both in the statistics
  // and in the stored configuration. A verification changes neither.
  if (is_sync) {
    _stats->set_is_sync_and_replicated(false);
    rep_sync_n::record_sync_state(conf(), _host_index, false);
    _init_report(_host_index, type, is_sync, md5);
  }
  {
    // A failure to store the type is logged and the run goes on.
    const sync_scenario_i::facts_s f = _scenario->facts();
    if (is_sync && f.application == VKF_APP_FULL_SYSTEM && f.config_mode != VKF_MODE_RECOVERY &&
        !_p2v_save_sync_status(type))
      ZKTR_PRINT(TR_ERROR, "Failed to record the synchronization type of scenario %u\n", _scenario_id);
  }
  _synchroniser = _scenario->new_strategy(type, *this);
  if (!_synchroniser) {
    _scenario->notifications().notify("ER09901", {"SyncWithParent"});
    return false;
  }
  // The parent's numbers are taken over as they came: the parent accepts an answer only if it
  // quotes both.
  _init_session(_parent_index, session);
  _whole_session = whole_session;
  _synchroniser->start_sync_with_parent(is_sync, md5);
  _start_snapshot_build(md5 && type == 0, false, 0, true, {});
  return true;
}

// ===== A1: the replica's answer on the parent

void rep_sync_manager_c::_on_sync_with_parent_answer(z_command_c& answer) {
  ZKTR_ENTRY("rep_sync_manager_c::_on_sync_with_parent_answer");
  const uint64_t kid = answer.from_id();
  z_data_c* d = answer.data();
  bool result = false;
  uint32_t session = 0, whole = 0;
  // All three values are needed to judge an answer. If one is missing, or there is no data at all,
  // the answer is reported and dropped without any change to the replica's state.
  for (const char* key : {"Result", "SessionID", "SyncSessionID"}) {
    if (!d || !d->get_generic_value(key)) {
      _scenario->notifications().notify("ER00091", {"SyncWithParent", key});
      return;
    }
  }
  d->get_generic_value("Result", result);
  d->get_generic_value("SessionID", session);
  d->get_generic_value("SyncSessionID", whole);
  // An answer is current if its session is not zero and both numbers match the latest request.
  // After a restart from session 7 to 8, a late answer with 7 fails this test and cannot be
  // credited to the new run.
  const bool current = session != 0 && session == _get_session_id(kid) && whole == _asked_whole_session(kid);
  if (current) _scenario->move_kid_to_rcv_answer_of_sync(kid, true);
  if (result) {
    if (!current) {
      ZKTR_PRINT(TR_DEBUG, "Got sync_with_parent answer from #%u, but for absolute session(most likely) ignore...",
                 static_cast<unsigned>(kid));
      return;
    }
    // An acceptance must also say whether the replica is suspended; without that it is dropped
    // before the strategy sees it.
    bool suspend = false;
    if (!d->get_generic_value("SuspendMode", suspend)) {
      _scenario->notifications().notify("ER00091", {"SyncWithParent", "SuspendMode"});
      return;
    }
    if (suspend && !_scenario->is_kid_suspended(kid))
      ZKTR_PRINT(TR_DEBUG, "Kid #%u in suspend but parent not a aware to...\n", static_cast<unsigned>(kid));
    if (_synchroniser) _synchroniser->on_receive_command(answer);
    if (_push_journals) _scenario->move_kid_to_verification_mode(kid, true);
    return;
  }
  bool stop = false;
  d->get_generic_value("stop_sync", stop);
  // A current refusal without stop_sync means the replica is busy with its parent already, so its
  // part of the run is left alone.
  if (current && !stop) {
    ZKTR_PRINT(TR_DEBUG,
               "Kid #%u already in synchronization with parent <scenario %u>, time interval \t\t\t\t for command %s "
               "might be to short",
               static_cast<unsigned>(kid), _scenario_id, "SyncWithParent");
    return;
  }
  // The replica asks for the end: a stop with its reason goes to the master, and the code below
  // still ends this replica's part unless the answer has the skip mark.
  if (stop) {
    z_data_c values;
    values.add_generic_value("Reason", "ByError");
    _command_to(z_cmd::stop, route_r, rep_sync_n::master_index, &values);
  }
  bool skip = false;
  d->get_generic_value("SkipCmd", skip);
  if (skip)
    ZKTR_PRINT(TR_WARNING, "skip answer of command SyncWithParent.\n");
  else
    _stop_sync_with_kid(kid);
}

