/*
 * Sets up and tears down the manager, routes incoming commands and files, and keeps the session
 * numbers that tell one run from another. on_receive_command handles the commands it has a case
 * for and passes the rest to _synchroniser, while on_received_file lets a file through only if its
 * session is the current one of its sender. Both depend on _sessions, which _init_session fills,
 * so a host needs its number before its files can be accepted. _read_sync_data checks the values
 * of a command and leaves a refusal text in _refusal, from where the answer to a synchronize
 * command takes it.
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

// ===== construction

rep_sync_manager_c::settings_s rep_sync_manager_c::settings_s::from_config() {
  settings_s s;
  // Not the last word: the constructor turns this off for one product and writes the result back
  // into its settings.
  s.push_journals = cfg_get_bool("PushJrnlDuringSync", true);
  s.use_parallel_sync = cfg_get_bool("UseParallelSync", false);
  // Has an effect only together with use_parallel_sync, because the constructor looks at it inside
  // that branch.
  s.parallel_all_roots = cfg_get_bool("ParallelSyncAllRootDirs", false);
  // When this is off, _read_sync_data turns a requested type 1 into type 0 instead of refusing it.
  s.block_sync_ready = cfg_get_bool("BlockSynchIsReady", true);
  s.enable_auth = cfg_get_bool("EnableAuth", true);
  s.script_timeout = cfg_get_uint("SyncScriptTimeout", 300);
  return s;
}

rep_sync_manager_c::rep_sync_manager_c(std::unique_ptr<sync_scenario_i> scenario, scenario_conf_c* conf,
                                       uint64_t host_index, sync_stats_c* stats, uint32_t scenario_id,
                                       uint64_t parent_index, uint64_t master_root_dirs, const settings_s& settings)
    : sync_manager_c(conf, host_index, stats, scenario_id, master_root_dirs, parent_index, settings.push_journals),
      _scenario(std::move(scenario)),
      _settings(settings) {
  if (_scenario) {
    const sync_scenario_i::facts_s f = _scenario->facts();
    // A Cd product never pushes journals while synchronising.
    if (f.product == VKF_PRODUCT_CD) _push_journals = false;
    // The base class holds the value in force, possibly just changed above; copying it back keeps
    // the settings in agreement with it.
    _settings.push_journals = _push_journals;
    // The builder receives this manager while its constructor is still running. It may turn out
    // null, which is why the methods that use _builder test it first.
    _builder.reset(_scenario->new_snapshot_builder(*this));
    if (_settings.use_parallel_sync) {
      const std::vector<std::string> roots = _scenario->root_dirs();
      // Counts the master's roots, not those of this host, so each master index has a mark; where
      // this host has no matching root the mark is empty.
      for (size_t i = 0; i < master_root_dirs; ++i) {
        if (_settings.parallel_all_roots) {
          // Every root gets a mark of its own, "0", "1" and so on, so no two roots share one.
          _volume_marks.push_back(std::to_string(i));
        } else {
          // The drive of the root directory marks its volume.
          const std::string path = i < roots.size() ? roots[i] : std::string();
          _volume_marks.push_back(path.substr(0, 3));
        }
      }
    }
  }
}

// Leaves the manager without scenario, statistics or configuration; the null tests in the
// destructor, is_busy and change_not_applied cover this state.
rep_sync_manager_c::rep_sync_manager_c()
    : sync_manager_c(nullptr, 0, nullptr, 0, 0, 0, false) {}

// The order matters: the stop signal is set first, then the observer and the synchroniser go, and
// only then is the builder stopped and destroyed, so the synchroniser is gone before the snapshots
// it can ask this manager for. The scenario is told last, while it still exists.
rep_sync_manager_c::~rep_sync_manager_c() {
  ZKTR_ENTRY("rep_sync_manager_c::~rep_sync_manager_c");
  _stop.set();
  if (!_scenario) return;
  _remove_observer_all_repl_during_sync_finished();
  delete _synchroniser;
  // Cleared because is_busy and on_received_file decide by this pointer and must not follow it
  // after the delete.
  _synchroniser = nullptr;
  if (_builder) _builder->stop();
  _builder.reset();
  // Files of a synchronisation stopped before its flush: the next one's walk finds them.
  _take_syncer();
  _scenario->notif_mode_stop_sync();
  _remove_report(0);
  if (_host_index != rep_sync_n::master_index) _check_attr_of_root_dir();
}

// Covers more than on_receive_command has cases for: snapshot_error and sync_finished fall through
// to its default branch and are handled by the synchroniser.
bool rep_sync_manager_c::is_sync_command(int32_t type) {
  switch (type) {
    case z_cmd::synchronize: case z_cmd::stop_sync: case z_cmd::sync_with_parent: case z_cmd::snapshot_error:
    case z_cmd::sync_finished: case z_cmd::all_sync_finished: case z_cmd::whole_hosts_sync_finish:
    case z_cmd::all_repl_during_sync_finish:
      return true;
    default:
      return false;
  }
}

// Either source is enough: the statistics may show an active run, or the synchroniser may still be
// working after they have stopped. Without statistics the answer is false.
bool rep_sync_manager_c::is_busy() { return _stats && (_stats->is_active() || (_synchroniser && _synchroniser->is_sync_active())); }

bool rep_sync_manager_c::verification_mode() { return _stats && _stats->is_active() && !_stats->is_sync(); }

bool rep_sync_manager_c::_suspended() {
  const int32_t s = _scenario->scenario_state();
  return s == rep_sync_n::scenario_suspended || s == rep_sync_n::scenario_suspended_on_reboot;
}

bool rep_sync_manager_c::_is_sending_side() { return _stats->is_sync_master(); }

std::string rep_sync_manager_c::_word(const char* id) {
  utl_stream_c text;
  message_store_c::message(id, text);
  return text.c_str();
}

// values may be null for a command without data. Sending through send_command matters for a
// sync_finished on route_r, which gets its SessionID there unless values already holds one.
void rep_sync_manager_c::_command_to(int32_t type, int32_t route, uint64_t recipient, z_data_c* values) {
  z_command_c command(type, route, recipient);
  command.set_id(utl_n::sequential_number());
  if (values) command.data()->copy(*values);
  send_command(command);
}

// ===== C1: dispatch

void rep_sync_manager_c::on_receive_command(z_command_c& command, z_command_c** answer) {
  ZKTR_ENTRY("rep_sync_manager_c::on_receive_command");
  const int32_t type = command.get_type();
  // Cleared first, so a caller can tell from a null pointer that the command produced no answer.
  if (answer) *answer = nullptr;
  // Answers to these four are only traced. Without this early return they would reach the switch
  // and be carried out as if they were new requests. An answer to sync_with_parent is left out
  // because its case handles it.
  if (command.is_answer() && (type == z_cmd::synchronize || type == z_cmd::stop_sync ||
                              type == z_cmd::whole_hosts_sync_finish || type == z_cmd::all_repl_during_sync_finish)) {
    bool result = false;
    command.data()->get_generic_value("Result", result);
    ZKTR_PRINT(TR_DEBUG, "Received answer for command %s from %u, result: %s", z_command_c::name_by_type(type),
               static_cast<unsigned>(command.from_id()), rep_sync_n::yes_no(result));
    return;
  }
  // The handlers run as the argument of this call, so a command is carried out even when the
  // caller wants no answer; only the reply is skipped.
  auto make_answer = [&](bool result) {
    if (!answer) return;
    *answer = command.create_answer(command.from_id());
    if (*answer) (*answer)->data()->add_generic_value("Result", result);
  };
  // Must come before the switch, whose default branch would let the end of an earlier session
  // reach the synchroniser of the current run.
  if (type == z_cmd::sync_finished && !_is_current_sync_finished(command)) return;
  switch (type) {
    case z_cmd::synchronize: {
      ZKTR_PRINT(TR_DEBUG, "Sync cmd accepted: route type %d from index %d to %d, contains %s\n", command.route(),
                 static_cast<int>(command.from_id()), static_cast<int>(command.recipient_id()),
                 rep_sync_n::data_text(command).c_str());
      // Emptied before each attempt, so the reason of an earlier refusal cannot travel with this
      // answer.
      _refusal.clear();
      make_answer(_on_command_synchronize(command));
      if (answer && *answer && !_refusal.empty()) (*answer)->data()->add_generic_value("Reason", _refusal.c_str());
      return;
    }
    case z_cmd::stop_sync:
      make_answer(_on_command_stop_sync(command));
      return;
    case z_cmd::sync_with_parent: {
      if (command.is_answer()) {
        _on_sync_with_parent_answer(command);
        return;
      }
      uint32_t session = 0;
      bool skip = false;
      // Runs before the answer is made because it fills session and skip, which are added to the
      // answer below.
      const bool result = _on_command_start_sync_with_parent(command, &session, &skip);
      make_answer(result);
      if (answer && *answer) {
        z_data_c* d = (*answer)->data();
        if (_scenario->facts().application == VKF_APP_FULL_SYSTEM) d->add_generic_value("stop_sync", false);
        d->add_generic_value("SkipCmd", skip);
        d->add_generic_value("SessionID", session);
        d->add_generic_value("SyncSessionID", _whole_session);
        d->add_generic_value("SuspendMode", _suspended());
      }
      return;
    }
    case z_cmd::all_sync_finished:
      _on_command_all_sync_finished();
      return;
    case z_cmd::whole_hosts_sync_finish:
      make_answer(_on_command_whole_hosts_sync_finished(command));
      return;
    case z_cmd::all_repl_during_sync_finish:
      // While the synchroniser is active the observer stays in place and the sender is told false.
      if (_synchroniser && _synchroniser->is_sync_active()) {
        make_answer(false);
        return;
      }
      make_answer(_remove_observer_all_repl_during_sync_finished());
      return;
    default:
      // Commands without a case above, sync_finished among them, belong to a running
      // synchronisation and are dropped when there is none.
      if (_synchroniser) _synchroniser->on_receive_command(command);
      return;
  }
}

// A replica's "SyncFinished" names the session it ran under: the end of an
// earlier session (of a parent process since restarted) is not this run's.
// A replica that names none is taken at its word.
bool rep_sync_manager_c::_is_current_sync_finished(z_command_c& command) {
  ZKTR_ENTRY("rep_sync_manager_c::_is_current_sync_finished");
  uint32_t session = 0;
  z_data_c* d = command.data();
  // Only a request on route_r that carries a session is compared; anything else passes, including
  // a command without data.
  if (command.is_answer() || command.route() != route_r || !d || !d->get_generic_value("SessionID", session)) return true;
  const uint32_t current = _get_session_id(command.from_id());
  // Zero must not match: _get_session_id returns 0 for an unknown host, so a command naming
  // session 0 would otherwise be taken as current.
  if (session != 0 && session == current) return true;
  ZKTR_PRINT(TR_WARNING, "SyncFinished from #%u of session %u while its session is %u: ignored\n",
             static_cast<unsigned>(command.from_id()), static_cast<unsigned>(session), static_cast<unsigned>(current));
  return false;
}

// ===== R: reading the synchronisation data

bool rep_sync_manager_c::_read_sync_data(z_command_c& command, uint32_t what, sync_data_s& out) {
  const char* name = z_command_c::name_by_type(command.get_type());
  z_data_c* d = command.data();
  // Every value that is missing is named at once, not one per attempt.
  std::string missing;
  // Each bit of what makes one value mandatory; values not asked for are neither read nor
  // reported. If Type and SessionID are both absent, missing becomes "Type, SessionID", in the
  // order of the calls below.
  auto need = [&](uint32_t bit, const char* key, auto& value) {
    if (!(what & bit) || (d && d->get_generic_value(key, value))) return;
    missing += (missing.empty() ? "" : ", ") + std::string(key);
  };
  uint32_t type = 0;
  need(rd_type, "Type", type);
  need(rd_md5, "MD5", out.md5);
  need(rd_is_sync, "IsSync", out.is_sync);
  need(rd_session, "SessionID", out.session);
  need(rd_whole_session, "SyncSessionID", out.whole_session);
  if (!missing.empty()) {
    _scenario->notifications().notify("ER00091", {name ? name : "", missing});
    message_c text("ER00091");
    text << (name ? name : "") << missing.c_str();
    _refusal = std::string("ER00091 ") + text.text();
    return false;
  }
  if (what & rd_type) {
    // Types 0, 1 and 2 are accepted; 3, for example, raises ER00113 and returns before out.type is
    // set.
    if (type > 2) {
      _scenario->notifications().notify("ER00113", {std::to_string(type)});
      return false;
    }
    if (type == 1 && !_settings.block_sync_ready) type = 0;
    out.type = type;
  }
  // Optional, unlike the values above: a command that does not mention join_sync counts as not
  // joining.
  out.join = false;
  if (d) d->get_generic_value("join_sync", out.join);
  return true;
}

// ===== F1, F2: files and sessions

void rep_sync_manager_c::on_received_file(z_spool_file_c* file) {
  ZKTR_ENTRY("rep_sync_manager_c::on_received_file");
  if (!file) return;
  // With no run to take it, the file is given back to the scenario instead of being kept.
  if (!_synchroniser) {
    _scenario->release_file(file);
    return;
  }
  // A replica's files come from its parent; a parent's from the replica that sent them.
  uint32_t received = 0;
  const bool has = _scenario->file_session(file, &received);
  const uint64_t sender = _scenario->file_sender(file);
  const uint32_t expected = _get_session_id(sender);
  // If the sender's current session is 7, a file stamped 6 from an earlier run is released unread.
  // A missing number is refused, and so is an expected 0, since a host without a session has
  // nothing to deliver.
  if (!has || received != expected || expected == 0) {
    ZKTR_PRINT(TR_ERROR, "Received file: %s with session id <%lld> while expected session id is <%lld>\n",
               _scenario->file_name(file).c_str(), has ? static_cast<long long>(received) : -1LL,
               static_cast<long long>(expected));
    _scenario->release_file(file);
    return;
  }
  _synchroniser->on_receive_file(file);
}

// Assigns a session number and returns it. A number of 0 asks for a new one, and host 0 means all
// kids, which then share it: with kids 2 and 3, a call with 0 and 9 stores 9 for both.
uint32_t rep_sync_manager_c::_init_session(uint64_t host, uint32_t number) {
  if (number == 0) number = rep_sync_n::new_sync_session_number();
  std::vector<uint64_t> hosts;
  if (host == 0)
    hosts = _scenario->kids();
  else
    hosts.push_back(host);
  // Taken only after the kids have been fetched, so the scenario is not called with _sessions_lock
  // held.
  std::lock_guard<std::mutex> hold(_sessions_lock);
  for (uint64_t h : hosts) {
    // A host has one current session: a new one replaces the old.
    auto it = std::find_if(_sessions.begin(), _sessions.end(), [&](const auto& p) { return p.first == h; });
    if (it != _sessions.end())
      it->second = number;
    else
      _sessions.emplace_back(h, number);
  }
  return number;
}

// Returns 0 when nothing is noted for the kid.
uint32_t rep_sync_manager_c::_asked_whole_session(uint64_t kid) {
  std::lock_guard<std::mutex> hold(_sessions_lock);
  for (const auto& p : _asked_whole)
    if (p.first == kid) return p.second;
  return 0;
}

// Gives the current session of a host, or 0 if it has none; callers treat 0 as no match. Host 0 is
// answered without a search, since _init_session uses it for all kids and not for one host.
uint32_t rep_sync_manager_c::_get_session_id(uint64_t host) {
  ZKTR_ENTRY("rep_sync_manager_c::_get_session_id");
  if (host == 0) return 0;
  {
    std::lock_guard<std::mutex> hold(_sessions_lock);
    for (const auto& p : _sessions)
      if (p.first == host) return p.second;
  }
  ZKTR_PRINT(TR_DEBUG, "Unable to find session id for host <%d>\n", static_cast<int>(host));
  return 0;
}

