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

namespace {

// The management side's index: -2 held in 32 bits as the engines write it, or in 64.
bool from_management_side(uint64_t from) { return from == host_index_n::manager || from == ~uint64_t{1}; }

constexpr uint64_t master_index = scenario_conf_c::master_index;

// Whether, and since when, this host is synchronised with its parent: the
// ".qv" file of disk mode and the state files of the integrated products.
void record_sync_state(scenario_conf_c* conf, uint64_t host, bool synced) {
  if (!conf) return;
  const int64_t now = plat::wall_time_s();
  if (utl_n::is_disk_run_mode()) stats_saver_c(conf, host, ".qv").save_sync_state(host, synced, now);
  vkf_value_c q5q, vossmere;
  if (!conf->get_scenario_data(scenario_row::keldrane_q5q_integrated, q5q).as_bool() &&
      !conf->get_scenario_data(scenario_row::vossmere_integrated, vossmere).as_bool())
    return;
  stats_saver_ex_c saver(conf, host);
  if (!synced) stats_saver_mgr_c::instance().create_lock(saver.scenario_id(), saver.root_dir());
  saver.save_sync_state(host, synced, now);
}

// A synchronisation session's number. A replica may still be ending a run of
// the parent's previous process when a restarted parent begins its own, so
// numbers differ from one process to the next, not only within one.
uint32_t new_sync_session_number() {
  static const uint32_t process_base = static_cast<uint32_t>(std::random_device()());
  const uint32_t n = process_base + utl_n::sequential_number();
  return n != 0 ? n : process_base + utl_n::sequential_number();
}

constexpr int32_t scenario_suspended = 2;
constexpr int32_t scenario_ar_test = 3;
constexpr int32_t scenario_suspended_on_reboot = 4;

// A root directory that is a whole volume: a drive ("E:", "E:/") or a
// volume GUID root.
bool is_whole_volume(const char* path) {
  if (!path) return false;
  const size_t n = std::strlen(path);
  if (n >= 2 && n <= 3 && path[1] == ':' && (n == 2 || path[2] == '/' || path[2] == '\\')) return true;
  return path_n::is_volume_guid_path(path, false);
}

std::string message_word(const char* id) {
  utl_stream_c text;
  message_store_c::message(id, text);
  return text.c_str() ? text.c_str() : "";
}

bool root_dir_exists(const std::string& path) {
  std::string host;
  struct stat st{};
  return plat::map_engine_path(path, &host, false) && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* yes_no(bool b) { return b ? "ok" : "in error"; }

std::string data_text(z_command_c& command) {
  utl_stream_c text;
  if (command.data()) command.data()->save_to_stream(text, false);
  return text.c_str();
}

}  // namespace

// ===== construction

rep_sync_manager_c::settings_s rep_sync_manager_c::settings_s::from_config() {
  settings_s s;
  s.push_journals = cfg_get_bool("PushJrnlDuringSync", true);
  s.use_parallel_sync = cfg_get_bool("UseParallelSync", false);
  s.parallel_all_roots = cfg_get_bool("ParallelSyncAllRootDirs", false);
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
    _settings.push_journals = _push_journals;
    _builder.reset(_scenario->new_snapshot_builder(*this));
    if (_settings.use_parallel_sync) {
      const std::vector<std::string> roots = _scenario->root_dirs();
      for (size_t i = 0; i < master_root_dirs; ++i) {
        if (_settings.parallel_all_roots) {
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

rep_sync_manager_c::rep_sync_manager_c()
    : sync_manager_c(nullptr, 0, nullptr, 0, 0, 0, false) {}

rep_sync_manager_c::~rep_sync_manager_c() {
  ZKTR_ENTRY("rep_sync_manager_c::~rep_sync_manager_c");
  _stop.set();
  if (!_scenario) return;
  _remove_observer_all_repl_during_sync_finished();
  delete _synchroniser;
  _synchroniser = nullptr;
  if (_builder) _builder->stop();
  _builder.reset();
  _scenario->notif_mode_stop_sync();
  _remove_report(0);
  if (_host_index != master_index) _check_attr_of_root_dir();
}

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

bool rep_sync_manager_c::is_busy() { return _stats && (_stats->is_active() || (_synchroniser && _synchroniser->is_sync_active())); }

bool rep_sync_manager_c::verification_mode() { return _stats && _stats->is_active() && !_stats->is_sync(); }

bool rep_sync_manager_c::_suspended() {
  const int32_t s = _scenario->scenario_state();
  return s == scenario_suspended || s == scenario_suspended_on_reboot;
}

bool rep_sync_manager_c::_is_sending_side() { return _stats->is_sync_master(); }

std::string rep_sync_manager_c::_word(const char* id) {
  utl_stream_c text;
  message_store_c::message(id, text);
  return text.c_str();
}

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
  if (answer) *answer = nullptr;
  if (command.is_answer() && (type == z_cmd::synchronize || type == z_cmd::stop_sync ||
                              type == z_cmd::whole_hosts_sync_finish || type == z_cmd::all_repl_during_sync_finish)) {
    bool result = false;
    command.data()->get_generic_value("Result", result);
    ZKTR_PRINT(TR_DEBUG, "Received answer for command %s from %u, result: %s", z_command_c::name_by_type(type),
               static_cast<unsigned>(command.from_id()), yes_no(result));
    return;
  }
  auto make_answer = [&](bool result) {
    if (!answer) return;
    *answer = command.create_answer(command.from_id());
    if (*answer) (*answer)->data()->add_generic_value("Result", result);
  };
  if (type == z_cmd::sync_finished && !_is_current_sync_finished(command)) return;
  switch (type) {
    case z_cmd::synchronize: {
      ZKTR_PRINT(TR_DEBUG, "Sync cmd accepted: route type %d from index %d to %d, contains %s\n", command.route(),
                 static_cast<int>(command.from_id()), static_cast<int>(command.recipient_id()),
                 data_text(command).c_str());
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
      if (_synchroniser && _synchroniser->is_sync_active()) {
        make_answer(false);
        return;
      }
      make_answer(_remove_observer_all_repl_during_sync_finished());
      return;
    default:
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
  if (command.is_answer() || command.route() != route_r || !d || !d->get_generic_value("SessionID", session)) return true;
  const uint32_t current = _get_session_id(command.from_id());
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
    if (type > 2) {
      _scenario->notifications().notify("ER00113", {std::to_string(type)});
      return false;
    }
    if (type == 1 && !_settings.block_sync_ready) type = 0;
    out.type = type;
  }
  out.join = false;
  if (d) d->get_generic_value("join_sync", out.join);
  return true;
}

// ===== F1, F2: files and sessions

void rep_sync_manager_c::on_received_file(z_spool_file_c* file) {
  ZKTR_ENTRY("rep_sync_manager_c::on_received_file");
  if (!file) return;
  if (!_synchroniser) {
    _scenario->release_file(file);
    return;
  }
  // A replica's files come from its parent; a parent's from the replica that sent them.
  uint32_t received = 0;
  const bool has = _scenario->file_session(file, &received);
  const uint64_t sender = _scenario->file_sender(file);
  const uint32_t expected = _get_session_id(sender);
  if (!has || received != expected || expected == 0) {
    ZKTR_PRINT(TR_ERROR, "Received file: %s with session id <%lld> while expected session id is <%lld>\n",
               _scenario->file_name(file).c_str(), has ? static_cast<long long>(received) : -1LL,
               static_cast<long long>(expected));
    _scenario->release_file(file);
    return;
  }
  _synchroniser->on_receive_file(file);
}

uint32_t rep_sync_manager_c::_init_session(uint64_t host, uint32_t number) {
  if (number == 0) number = new_sync_session_number();
  std::vector<uint64_t> hosts;
  if (host == 0)
    hosts = _scenario->kids();
  else
    hosts.push_back(host);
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

uint32_t rep_sync_manager_c::_asked_whole_session(uint64_t kid) {
  std::lock_guard<std::mutex> hold(_sessions_lock);
  for (const auto& p : _asked_whole)
    if (p.first == kid) return p.second;
  return 0;
}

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

// ===== S1: "Synchronize" on the parent side

bool rep_sync_manager_c::_on_command_synchronize(z_command_c& command) {
  ZKTR_ENTRY("rep_sync_manager_c::_on_command_synchronize");
  const sync_scenario_i::facts_s f = _scenario->facts();
  if (f.config_mode != VKF_MODE_RECOVERY && !_scenario->prepare_application_for_sync()) return false;
  sync_data_s d;
  if (!_read_sync_data(command, rd_type | rd_md5 | rd_is_sync, d)) {
    _scenario->notifications().notify("ER00112", {});
    return false;
  }
  if (f.config_mode == VKF_MODE_ASSESSMENT) {
    _scenario->notifications().notify("IR00582", {_word(d.is_sync ? "IG00140" : "IG00141")});
    return false;
  }
  if (f.registry_sync && _host_index == master_index) _command_to(z_cmd::synch_registry, route_p, 0, nullptr);
  // The engine's own resynchronisation may compare only what the record
  // names; a user's compares everything. From here on journals may be dropped
  // unacknowledged: the record forgets only through this synchronisation's end.
  bool resync = false;
  command.data()->get_generic_value("resync", resync);
  _resync_asked = resync;
  if (_host_index == master_index && d.is_sync)
    if (changed_files_c* record = _scenario->changed_files()) {
      record->hold();
      _changed_mark = record->noted();
    }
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
  if (!command.data()->get_generic_value("cmd_user_name_ex", user)) command.data()->get_generic_value("cmd_user_name", user);
  // Nobody's name is no one to name: the management side asks for its user, anything else is the engine.
  if (!user.length()) user << (from_management_side(command.from_id()) ? "User" : "Engine");
  if (_host_index == master_index && kid == 0) {
    // The master's own part of a synchronisation ends before its replicas'
    // (a replica goes on with its own replicas): until every host reported,
    // a verification is refused as while the master itself sends. Left to a
    // replica, it was answered true and the replica's refusal stopped its run.
    if (!d.is_sync && _whole_tree_synchronising()) {
      _scenario->notifications().notify("IR00154", {});
      return false;
    }
    if (!(!d.is_sync && _stats->is_sync() && _stats->get_state() == sync_stats_c::st_sync_with_kids))
      _init_whole_hosts_sync_finish(d.is_sync);
    if (d.is_sync && !_remove_observer_all_repl_during_sync_finished()) return false;
  }
  return _start_sync_with_kid(d.type, d.md5, d.is_sync, kid, d.join, user.c_str());
}

// ===== S2: start, restart, join or refusal

bool rep_sync_manager_c::_any_other_kid_active(uint64_t kid) {
  if (!_synchroniser || !_synchroniser->is_sync_active() || _scenario->kids().size() < 2) return false;
  std::vector<uint64_t> hosts;
  {
    std::lock_guard<std::mutex> hold(_sessions_lock);
    for (const auto& p : _sessions) hosts.push_back(p.first);
  }
  for (uint64_t h : hosts)
    if (h != kid && _synchroniser->is_sync_with_kid_active(h)) return true;
  return false;
}

bool rep_sync_manager_c::_start_sync_with_kid(uint32_t type, bool md5, bool is_sync, uint64_t kid, bool join,
                                              const std::string& user) {
  ZKTR_ENTRY("rep_sync_manager_c::_start_sync_with_kid");
  _steps.restart();
  const int32_t state = _stats->get_state();
  const bool running_sync = _stats->is_sync();
  const uint32_t running_type = static_cast<uint32_t>(_stats->get_current_sync_type());
  const char* kind = is_sync ? "synchronization on synchronization" : "verification on verification";
  std::vector<uint32_t> further;
  switch (state) {
    case sync_stats_c::st_no_sync:
    case sync_stats_c::st_sync_finished:
      _send_stop_sync_command(type, is_sync, kid);
      _stop_sync_phase1();
      _stop_sync_phase2();
      return _start(type, md5, is_sync, kid, user, true, false, false, further);
    case sync_stats_c::st_sync_start:
      return _start(type, md5, is_sync, kid, user, true, false, false, further);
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
      if (!_synchroniser) {
        _send_stop_sync_command(type, is_sync, kid);
        _master_sync_from_replica = true;
        // This tree holds what the journals before the start bookmark carried:
        // they leave now, so the kids' queues drop them before the walk.
        _scenario->drop_superseded_journals();
        return _start(type, md5, is_sync, kid, user, false, false, false, further);
      }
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
  if (kid == 0) {
    _send_stop_sync_command(type, is_sync, 0);
    ZKTR_PRINT(TR_WARNING, "Perform full %s host %u scenario %u\n", kind, 0u, _scenario_id);
    _stop_sync(true, running_sync, false, false);
    return _start(type, md5, is_sync, 0, user, true, false, false, further);
  }
  if (type == running_type) {
    const bool other = _any_other_kid_active(kid);
    if (!other) {
      _send_stop_sync_command(type, is_sync, kid);
      ZKTR_PRINT(TR_DEBUG, "Perform resynchronization of host %u scenario %u\n", static_cast<unsigned>(kid),
                 _scenario_id);
      _stop_sync(true, running_sync, false, false);
      return _start(type, md5, is_sync, kid, user, true, false, false, further);
    }
    if (_scenario->facts().product != VKF_PRODUCT_CD) {
      _send_stop_sync_command(type, is_sync, 0);
      ZKTR_PRINT(TR_DEBUG, "Perform full %s for scenario %u\n", is_sync ? "synchronization" : "verification",
                 _scenario_id);
      _stop_sync(true, running_sync, false, false);
      return _start(type, md5, is_sync, 0, user, true, false, false, further);
    }
    // Join: the replica rejoins the run of the others.
    _send_stop_sync_command(type, is_sync, kid);
    if (join) {
      _init_session(kid, 0);
      return _start(type, md5, is_sync, kid, user, true, true, false, further);
    }
    const uint32_t old = _get_session_id(kid);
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

bool rep_sync_manager_c::_start(uint32_t type, bool md5, bool is_sync, uint64_t kid, const std::string& user,
                                bool notify_start, bool join_path, bool state6, const std::vector<uint32_t>& further) {
  ZKTR_ENTRY("rep_sync_manager_c::_start");
  const sync_scenario_i::facts_s f = _scenario->facts();
  if (notify_start) _send_start_sync_notification(type, md5, is_sync, kid, user);
  uint32_t session = 0;
  if (join_path) session = _get_session_id(kid);
  if (!join_path && !state6 && !_synchroniser) {
    if (_host_index == master_index && is_sync && f.replication_mode != VKF_REPL_ONLINE)
      _scenario->reset_kids_schedule_state();
    _stop_sync(true, is_sync, true, _master_sync_from_replica);
    _synchroniser = _scenario->new_strategy(type, *this);
    if (!_synchroniser) {
      _scenario->notifications().notify("ER09901", {z_command_c::name_by_type(z_cmd::synchronize)});
      return false;
    }
    _stats->set_sync_vs_verif(is_sync);
    _stats->set_current_md5_flag(md5);
    _stats->set_current_sync_type(static_cast<int32_t>(type));
    set_sync_state(sync_stats_c::st_sync_with_kids);
    _stats->set_is_sync_master(true);
    session = _init_session(kid, 0);
  }
  if (!is_sync) {
    _init_report(kid, type, false, md5);
  } else if (f.integrated && !_scenario->send_q5q_backup_conf(_stop2, kid)) {
    ZKTR_PRINT(TR_ERROR, "The scenario %u will be stopped as failed to send the Q5Q backup info file\n", _scenario_id);
    _scenario->stop_scenario_on_error();
    return false;
  }
  if (_synchroniser) _synchroniser->start_sync_with_kid(is_sync, kid);
  _scenario->move_kid_to_rcv_answer_of_sync(kid, !is_sync);
  z_data_c values;
  values.add_generic_value("Type", type);
  values.add_generic_value("IsSync", is_sync);
  values.add_generic_value("MD5", md5);
  values.add_generic_value("SessionID", session);
  values.add_generic_value("SyncSessionID", _whole_session);
  {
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
    const bool from_record = _resync_asked && is_sync && type == 0 && _host_index == master_index;
    const std::string only = from_record ? _changed_only_for_kids() : std::string();
    if (!from_record) _set_only({});
    if (!only.empty()) values.add_generic_value("ChangedOnly", only.c_str());
  }
  _resync_asked = false;
  _command_to(z_cmd::sync_with_parent, kid ? route_r : route_k, kid, &values);
  if (!join_path && !state6)
    _start_snapshot_build(md5 && type == 0, true, kid, is_sync && !_master_sync_from_replica, further);
  return true;
}

void rep_sync_manager_c::_send_start_sync_notification(uint32_t type, bool md5, bool is_sync, uint64_t kid,
                                                       const std::string& user) {
  const std::string type_word = _word(type == 0 ? "IG00142" : type == 1 ? "IG00143" : "IG00146");
  const std::string mode_word = _word(is_sync ? "IG00140" : "IG00141");
  const std::string digest_word = _word(md5 ? "IG00145" : "IG00144");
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
  if (state != sync_stats_c::st_sync_start) {
    *session = _get_session_id(_parent_index);
    sync_data_s d;
    if (_read_sync_data(command, rd_type | rd_is_sync, d) && !d.is_sync && _stats->is_sync() && _stats->is_active())
      _scenario->notifications().notify("IR00154", {});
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
  const bool only = d.type == 0 && d.is_sync && _changed_only_from_parent(command);
  if (!only) _set_only({});
  _scenario->on_changed_only_sync(only);
  return _start_sync_with_parent(d.type, d.md5, d.is_sync, d.session, d.whole_session);
}

bool rep_sync_manager_c::_start_sync_with_parent(uint32_t type, bool md5, bool is_sync, uint32_t session,
                                                 uint32_t whole_session) {
  ZKTR_ENTRY("rep_sync_manager_c::_start_sync_with_parent");
  _steps.restart();
  {
    std::lock_guard<std::mutex> hold(_flush_lock);
    const int64_t asked = sync_flush_n::changes_clock_ns();
    _changes_since = is_sync && type == 0 ? sync_flush_n::begin_unflushed(_scenario_id) : 0;
    _changes_own = _changes_since >= asked;
    _flushed_at.clear();
    _written.clear();
    _finished_roots.clear();
    ++_flush_generation;
  }
  if (is_sync) _scenario->on_start_sync_with_parent();
  _stop_sync(false, is_sync, true, false);
  _stats->set_sync_vs_verif(is_sync);
  _stats->set_current_md5_flag(md5);
  _stats->set_current_sync_type(static_cast<int32_t>(type));
  set_sync_state(sync_stats_c::st_sync_with_parent);
  _stats->set_is_sync_master(false);
  if (_scenario->scenario_state() == scenario_ar_test) {
    _scenario->notifications().notify("SR03025", {});
    ZKTR_PRINT(TR_DEBUG, "sync is suspended because AR Integrity Testing is active");
    return true;
  }
  if (is_sync) {
    _stats->set_is_sync_and_replicated(false);
    record_sync_state(conf(), _host_index, false);
    _init_report(_host_index, type, is_sync, md5);
  }
  _synchroniser = _scenario->new_strategy(type, *this);
  if (!_synchroniser) {
    _scenario->notifications().notify("ER09901", {"SyncWithParent"});
    return false;
  }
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
  for (const char* key : {"Result", "SessionID", "SyncSessionID"}) {
    if (!d || !d->get_generic_value(key)) {
      _scenario->notifications().notify("ER00091", {"SyncWithParent", key});
      return;
    }
  }
  d->get_generic_value("Result", result);
  d->get_generic_value("SessionID", session);
  d->get_generic_value("SyncSessionID", whole);
  const bool current = session != 0 && session == _get_session_id(kid) && whole == _asked_whole_session(kid);
  if (current) _scenario->move_kid_to_rcv_answer_of_sync(kid, true);
  if (result) {
    if (!current) {
      ZKTR_PRINT(TR_DEBUG, "Got sync_with_parent answer from #%u, but for absolute session(most likely) ignore...",
                 static_cast<unsigned>(kid));
      return;
    }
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
  if (current && !stop) {
    ZKTR_PRINT(TR_DEBUG,
               "Kid #%u already in synchronization with parent <scenario %u>, time interval \t\t\t\t for command %s "
               "might be to short",
               static_cast<unsigned>(kid), _scenario_id, "SyncWithParent");
    return;
  }
  if (stop) {
    z_data_c values;
    values.add_generic_value("Reason", "ByError");
    _command_to(z_cmd::stop, route_r, master_index, &values);
  }
  bool skip = false;
  d->get_generic_value("SkipCmd", skip);
  if (skip)
    ZKTR_PRINT(TR_WARNING, "skip answer of command SyncWithParent.\n");
  else
    _stop_sync_with_kid(kid);
}

// ===== T1 to T6: stops

bool rep_sync_manager_c::_on_command_stop_sync(z_command_c& command) {
  ZKTR_ENTRY("rep_sync_manager_c::_on_command_stop_sync");
  sync_data_s d;
  if (!_read_sync_data(command, rd_type | rd_is_sync, d)) return false;
  return _on_stop_sync(d.type, d.is_sync);
}

bool rep_sync_manager_c::_on_stop_sync(uint32_t type, bool is_sync) {
  ZKTR_ENTRY("rep_sync_manager_c::_on_stop_sync");
  bool result = false;
  if (_stats->is_active()) {
    const bool sending = _is_sending_side();
    if (sending && !is_sync && _stats->is_sync()) return false;
    if (sending) _send_stop_sync_command(type, is_sync, 0);
    result = _stop_sync(sending, _stats->is_sync(), false, false);
  } else {
    const bool p1 = _stop_sync_phase1();
    result = _stop_sync_phase2() && p1;
  }
  _scenario->clear_papa_sync_files_queue();
  _stats->set_current_sync_type(sync_stats_c::no_sync_type);
  set_sync_state(sync_stats_c::st_sync_start);
  // A run stopped from the master ends its whole-tree session: the hosts it
  // stopped report nothing more.
  if (_host_index == master_index) _end_whole_tree_session();
  return result;
}

void rep_sync_manager_c::_send_stop_sync_command(uint32_t type, bool is_sync, uint64_t kid) {
  z_data_c values;
  values.add_generic_value("Type", type);
  values.add_generic_value("IsSync", is_sync);
  _command_to(z_cmd::stop_sync, kid ? route_r : route_k, kid, &values);
}

bool rep_sync_manager_c::_stop_sync(bool with_kids, bool is_sync, bool starting, bool keep) {
  ZKTR_ENTRY("rep_sync_manager_c::_stop_sync");
  _stop_sync_phase1();
  const bool master = _host_index == master_index;
  if (starting) {
    if (with_kids) {
      _scenario->check_on_opened_transactions();
      if (keep && _push_journals) {
        _scenario->abort_kid_sync_files_sending(0, is_sync);
      } else {
        _scenario->move_kid_to_repl_mode(0);
        _scenario->clear_kid_sync_files_queue(0, is_sync && _push_journals);
      }
    } else {
      _scenario->clear_txf();
      for (const std::string& root : _scenario->root_dirs()) {
        if (root_dir_exists(root)) continue;
        ZKTR_PRINT(TR_DEBUG, "Unable to find root directory %s, creating...\n", root.c_str());
        file_manipulation_n::create_directory(root.c_str(), false, false);
      }
      _master_sync_from_replica = false;
    }
  } else if (with_kids) {
    if (!(master && is_sync)) {
      _scenario->move_kid_to_repl_mode(0);
      _scenario->clear_kid_sync_files_queue(0, false);
    }
    if (is_sync) {
      _scenario->notif_mode_stop_sync();
      if (master) {
        sync_capture_i* capture = _scenario->capture();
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
  _stop.reset();
  _stop2.reset();
  return true;
}

bool rep_sync_manager_c::_stop_sync_phase1() {
  ZKTR_ENTRY("rep_sync_manager_c::_stop_sync_phase1");
  const int32_t state = _stats->get_state();
  if (state != sync_stats_c::st_sync_finished && !_stats->is_active()) return true;
  _stop.set();
  _stop2.set();
  delete _synchroniser;
  _synchroniser = nullptr;
  _remove_report(0);
  std::lock_guard<std::mutex> hold(_sessions_lock);
  _sessions.clear();
  _asked_whole.clear();
  return true;
}

bool rep_sync_manager_c::_stop_sync_phase2() {
  if (_builder) _builder->stop();
  return true;
}

bool rep_sync_manager_c::stop_sync() {
  const bool p1 = _stop_sync_phase1();
  const bool p2 = _stop_sync_phase2();
  _stats->set_current_sync_type(sync_stats_c::no_sync_type);
  set_sync_state(sync_stats_c::st_no_sync);
  return p2 && p1;
}

void rep_sync_manager_c::_stop_sync_with_kid(uint64_t kid) {
  if (!_synchroniser || !_synchroniser->stop_sync_with_kid(kid)) return;
  _scenario->move_kid_to_repl_mode(kid);
  if (!_stats->is_sync()) _close_report(kid);
  if (!_synchroniser->is_sync_active()) _command_to(z_cmd::all_sync_finished, route_p, 0, nullptr);
}

void rep_sync_manager_c::_on_stop_sync_with_parent() {
  z_command_c answer(z_cmd::sync_with_parent, route_r, _parent_index);
  answer.set_answer(true);
  answer.set_id(utl_n::sequential_number());
  answer.data()->add_generic_value("Result", false);
  send_command(answer);
}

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
    _bookmark_modif_during_sync_replicated(kid, last);
    return;
  }
  _scenario->move_kid_to_repl_mode(kid);
  _close_report(kid);
}

void rep_sync_manager_c::_on_command_all_sync_finished() {
  ZKTR_ENTRY("rep_sync_manager_c::_on_command_all_sync_finished");
  if (!_synchroniser || _synchroniser->is_sync_active()) return;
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
  const bool from_replica = _master_sync_from_replica;
  _stop_sync(sending, running_sync, false, false);
  set_sync_state(sync_stats_c::st_sync_finished);
  if (sending && running_sync && !from_replica) script_executer_c(this, false).launch_script(false);
  if (running_sync && _host_index == master_index && _out_of_band) {
    z_data_c values;
    values.add_generic_value("Type", 261u);
    _command_to(z_cmd::oob_sync_finished, route_p, 0, &values);
  }
  if (!running_sync) {
    for (uint64_t kid : _scenario->kids()) {
      z_data_c values;
      values.add_generic_value("HostIndex", static_cast<unsigned long long>(kid));
      values.add_generic_value("SyncSessionID", _whole_session);
      _command_to(z_cmd::whole_hosts_sync_finish, route_r, master_index, &values);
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
  if (wait > 0) _stop2.wait(static_cast<int64_t>(wait) * 1000);
  _command_to(z_cmd::all_sync_finished, route_p, 0, nullptr);
}

// ===== W1, W2: the whole tree

bool rep_sync_manager_c::_whole_tree_synchronising() {
  // Out of band the replicas hold back the journals whose end would close
  // it: the procedure's next difference run follows at once.
  return !_out_of_band && _whole_is_sync && _hosts_to_finish && !_hosts_to_finish->empty() && _stats->is_sync();
}

void rep_sync_manager_c::_end_whole_tree_session() {
  ZKTR_ENTRY("rep_sync_manager_c::_end_whole_tree_session");
  if (_hosts_to_finish && !_hosts_to_finish->empty())
    ZKTR_PRINT(TR_DEBUG, "The whole-tree %s ends stopped with %u hosts still to report\n",
               _whole_is_sync ? "synchronization" : "verification", static_cast<unsigned>(_hosts_to_finish->size()));
  _hosts_to_finish.reset();
  _whole_session = 0;
  _whole_start = 0;
}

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
  if (_scenario->host_count() < 2 && mode != VKF_MODE_SYNCHRON && mode != VKF_MODE_VERIFIC && mode != VKF_MODE_RECOVERY)
    return;
  _hosts_to_finish = std::make_unique<std::vector<uint64_t>>(_scenario->hosts_after_master());
  _whole_start = plat::wall_time_s();
  _whole_session = new_sync_session_number();
  _whole_is_sync = is_sync;
}

bool rep_sync_manager_c::_on_command_whole_hosts_sync_finished(z_command_c& command) {
  ZKTR_ENTRY("rep_sync_manager_c::_on_command_whole_hosts_sync_finished");
  z_data_c* d = command.data();
  uint32_t session = 0;
  if (!d || !d->get_generic_value("SyncSessionID", session)) {
    _scenario->notifications().notify("ER00091", {"WholeHostsSyncFinish", "SyncSessionID"});
    return false;
  }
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
  auto it = _hosts_to_finish ? std::find(_hosts_to_finish->begin(), _hosts_to_finish->end(), uint64_t(host))
                             : std::vector<uint64_t>::iterator();
  // A host that ended without every change (a file it could not apply) is
  // mended only by a comparison of every file: the record says overflowed
  // until a synchronisation that begins after this ends.
  bool in_step = true;
  d->get_generic_value("InStep", in_step);
  if (!in_step && _whole_is_sync && _hosts_to_finish && it != _hosts_to_finish->end())
    if (changed_files_c* record = _scenario->changed_files()) {
      ZKTR_PRINT(TR_LOG, "Host %u ended the synchronisation of scenario %u without every change: the next "
                 "resynchronisation compares every file\n", host, _scenario_id);
      record->note_unreadable();
      record->make_durable();
    }
  if (_hosts_to_finish && it != _hosts_to_finish->end()) {
    _hosts_to_finish->erase(it);
    if (_hosts_to_finish->empty()) {
      const sync_scenario_i::facts_s f = _scenario->facts();
      _steps.trace(_scenario_id, _host_index);
      if (_scenario->host_count() > 1)
        _scenario->notifications().notify("SR00193", {_word(_whole_is_sync ? "IG00140" : "IG00141")});
      // Every host holds the tree as it was when this synchronisation began.
      if (_whole_is_sync)
        if (changed_files_c* record = _scenario->changed_files()) record->synchronised(_changed_mark);
      if (f.config_mode == VKF_MODE_SYNCHRON || f.config_mode == VKF_MODE_VERIFIC ||
          (f.config_mode == VKF_MODE_RECOVERY && !f.is_p2p && !f.system_state_recovery)) {
        z_data_c values;
        values.add_generic_value("Reason", "AutoStop");
        _command_to(z_cmd::stop, route_p, 0, &values);
      }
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

std::vector<uint64_t> rep_sync_manager_c::hosts_to_finish() {
  return _hosts_to_finish ? *_hosts_to_finish : std::vector<uint64_t>();
}

void rep_sync_manager_c::on_journal_bookmark(bool stop_collecting) {
  ZKTR_ENTRY("rep_sync_manager_c::on_journal_bookmark");
  if (stop_collecting || !_scenario) return;
  // Not while it holds a change it could not apply (it asks again then).
  const bool synced = _scenario->in_step_after_sync();
  _stats->set_is_sync_and_replicated(synced);
  record_sync_state(conf(), _host_index, synced);
  _scenario->notifications().notify("SR00202", {});
  ZKTR_PRINT(TR_DEBUG, "No application steps after synchronization for scenario %u\n", _scenario_id);
  script_executer_c(this, false).launch_script(false);
  z_data_c values;
  values.add_generic_value("HostIndex", static_cast<unsigned long long>(_host_index));
  values.add_generic_value("SyncSessionID", _whole_session);
  // The master's record must not forget names while this host lacks a change.
  values.add_generic_value("InStep", synced);
  _command_to(z_cmd::whole_hosts_sync_finish, route_r, master_index, &values);
}

// ===== X1 to X3: snapshots and root directories

void rep_sync_manager_c::_start_snapshot_build(bool digests, bool parent_side, uint64_t kid, bool run_script,
                                               const std::vector<uint32_t>& further) {
  ZKTR_ENTRY("rep_sync_manager_c::_start_snapshot_build");
  const sync_scenario_i::facts_s f = _scenario->facts();
  const bool is_sync = _stats->is_sync();
  if (!parent_side && is_sync) {
    if (!_out_of_band) {
      _scenario->clear_replication_queues();
      _scenario->clear_router_spool_files();
    }
    _scenario->suspend_journal_execution();
    if (_push_journals) _scenario->move_kid_to_sync_mode(0);
  }
  snapshot_build_s build;
  build.digests = digests;
  build.acl_digests = f.build_acl && !(is_sync && _stats->get_current_sync_type() == sync_stats_c::sync_type_file &&
                                       _host_index == master_index);
  build.streams = f.sync_ads;
  build.parent_side = parent_side;
  build.kid = kid;
  build.run_script = run_script;
  build.further_kids = further;
  {
    std::lock_guard<std::mutex> hold(_only_lock);
    build.only = _only;
  }
  // A volume synchronisation copies the master's whole-volume roots as volumes.
  if (_stats->get_current_sync_type() == sync_stats_c::sync_type_volume && conf()) {
    const std::vector<std::string> own = _scenario->root_dirs();
    for (uint64_t i = 0; i < conf()->root_dir_count(master_index); ++i) {
      const char* path = conf()->get_root_dir_path(i, master_index);
      const bool volume = is_whole_volume(path);
      if (volume) build.volume_roots.push_back(static_cast<uint32_t>(i));
      else if (_host_index != master_index)
        _scenario->notifications().notify("IR06010", {message_word("IG00143"), message_word("IG00140"),
                                                      i < own.size() ? own[i] : std::string()});
      ZKTR_PRINT(TR_DEBUG, "book a %s sync for dir <%d,%s ==> %s> of host <%s> <%u-%u>\n", volume ? "volume" : "block",
                 int(i), path ? path : "", _host_index == master_index || i >= own.size() ? "N/A" : own[i].c_str(),
                 parent_side ? "Parent" : "Kid", _scenario_id, unsigned(_host_index));
    }
  }
  if (!_builder) {
    // The strategy waits for snapshots that never come: say so.
    ZKTR_PRINT(TR_ERROR, "No snapshot builder for scenario %u\n", _scenario_id);
    _scenario->notifications().notify("ER09901", {z_command_c::name_by_type(z_cmd::synchronize)});
    return;
  }
  _builder->start(build);
}

void rep_sync_manager_c::_unfreeze_ziva(int32_t status) {
  ZKTR_ENTRY("rep_sync_manager_c::_unfreeze_ziva");
  if (!_stats->is_sync()) return;
  if (_host_index == master_index) {
    sync_capture_i* capture = _scenario->capture();
    const uint32_t mode = _scenario->facts().config_mode;
    const bool one_time = mode == VKF_MODE_SYNCHRON || mode == VKF_MODE_VERIFIC || mode == VKF_MODE_RECOVERY;
    if (one_time && (!capture || !capture->knows_scenario(_scenario_id))) return;
    ZKTR_PRINT(TR_DEBUG, "enter unfreeze state.");
    if (!capture || !capture->change_freeze_state(_scenario_id, status)) ZKTR_PRINT(TR_ERROR, "Unable to unfreeze ZIVA\n");
    return;
  }
  if (_suspended()) return;
  ZKTR_PRINT(TR_DEBUG, "resume_file_processing in _unfreeze_ziva,_is_master_sync_from_replica is %d",
             int(_master_sync_from_replica));
  _scenario->resume_file_processing(false, _master_sync_from_replica);
}

void rep_sync_manager_c::_check_attr_of_root_dir() {
  for (const std::string& root : _scenario->root_dirs()) {
    // Hidden root directories are a Windows attribute; this host keeps none.
    (void)root;
  }
}

// ===== M: the manager operations

void rep_sync_manager_c::send_command(z_command_c& command) {
  // A replica's end of its run names the session it ran under (the parent checks it).
  if (command.get_type() == z_cmd::sync_finished && !command.is_answer() && command.route() == route_r &&
      command.data() && !command.data()->get_generic_value("SessionID"))
    command.data()->add_generic_value("SessionID", _get_session_id(command.recipient_id()));
  _scenario->send_command(command);
}

bool rep_sync_manager_c::send_file(z_file_c& file) {
  file.data()->add_generic_value("SessionID", _get_session_id(file.recipient_id()));
  return _scenario->send_file(file);
}

bool rep_sync_manager_c::send_job(sync_job_c& job, uint64_t kid) {
  ZKTR_ENTRY("rep_sync_manager_c::send_job");
  job.print_to_trace();
  char path[4096] = "";
  if (!_scenario->create_spool_file_name(zft_sync_job, job.job_id(), _host_index, path, 0)) {
    _scenario->notifications().notify("ER00116", {std::to_string(job.job_id()), path});
    return false;
  }
  const std::vector<std::string> roots = _scenario->root_dirs();
  const std::string root = job.root_dir() < roots.size() ? roots[job.root_dir()] : std::string();
  if (root.empty() || !job.to_xml(path, root.c_str(), true)) {
    _scenario->notifications().notify("ER00116", {std::to_string(job.job_id()), path});
    return false;
  }
  z_file_c file(zft_sync_job, path, route_r, kid);
  file.data()->add_generic_value("ID", static_cast<unsigned long long>(job.job_id()));
  file.data()->add_generic_value("volume_mark", job.volume_mark.c_str());
  return send_file(file);
}

bool rep_sync_manager_c::queue_sync_map(content_map_c* map, uint64_t context, uint64_t kid, bool flag) {
  return _scenario->queue_sync_map(kid, map, context, flag);
}

bool rep_sync_manager_c::set_job_volume_mark(sync_job_c& job) {
  if (!_settings.use_parallel_sync) return false;
  const uint64_t root = job.root_dir();
  job.volume_mark = root < _volume_marks.size() ? _volume_marks[root] : std::string();
  return true;
}

bool rep_sync_manager_c::get_shadow_copy_path(uint32_t root, uint64_t host, std::string& out) {
  return _builder && _builder->shadow_copy_path(root, host, out);
}

std::string rep_sync_manager_c::spool_dir() { return _scenario->spool_dir(); }

bool rep_sync_manager_c::construct_file_name(int32_t kind, uint32_t id, uint64_t host, char* buffer, uint32_t number) {
  return _scenario->create_spool_file_name(kind, id, host, buffer, number);
}

std::string rep_sync_manager_c::resolve_staging_dir(const std::string& dir, const std::string& name) {
  return _scenario->staging_dir(dir, name);
}

bool rep_sync_manager_c::is_local_snapshot_ready(uint32_t root) {
  if (!_builder) return false;
  if (root == 0) return _builder->is_snapshot_ready();
  bool failed = false;
  return _builder->get_snapshot(root, &failed, false) != nullptr && !failed;
}

z_spool_file_c* rep_sync_manager_c::get_local_snapshot(uint32_t root, bool* failed, bool remove) {
  return _builder ? _builder->get_snapshot(root, failed, remove) : nullptr;
}

std::shared_ptr<snapshot_feed_c> rep_sync_manager_c::get_growing_local_snapshot(uint32_t root) {
  return _builder ? _builder->get_growing_snapshot(root) : nullptr;
}

hlink_group_map_c* rep_sync_manager_c::get_local_hlink_table() { return _builder ? _builder->hlink_table() : nullptr; }

z_spool_file_c* rep_sync_manager_c::get_local_hlink_info(uint32_t root, bool remove) {
  return _builder ? _builder->get_hlink_info(root, remove) : nullptr;
}

z_spool_file_c* rep_sync_manager_c::get_shares_snapshot(bool* failed, bool* wanted) {
  return _builder ? _builder->get_shares_snapshot(failed, wanted) : nullptr;
}

bool rep_sync_manager_c::is_kid_feature_supported(uint32_t feature, uint64_t kid) {
  return sync_feature_supported(feature, _scenario->kid_peer_version(kid));
}

void rep_sync_manager_c::change_not_applied(const std::string& file, const std::string& reason) {
  if (_scenario) _scenario->change_not_applied(file, reason);
}

void rep_sync_manager_c::_on_state_changed(int32_t from, int32_t to) {
  if (_scenario) _scenario->on_sync_state(from, to);
}

bool rep_sync_manager_c::on_sync_to_be_finished() {
  bool all = true;
  for (const std::string& root : _scenario->root_dirs()) {
    {
      // Flushed after its last job: a second pass would walk the whole root
      // again to find nothing.
      std::lock_guard<std::mutex> hold(_flush_lock);
      if (std::find(_finished_roots.begin(), _finished_roots.end(), root) != _finished_roots.end()) continue;
    }
    if (flush_root(root)) continue;
    all = false;
    _scenario->notifications().notify("ER00386", {root, std::strerror(errno)});
  }
  // Everything written since the first unflushed synchronisation began is on disk.
  if (all) sync_flush_n::end_unflushed(_scenario_id);
  return all;
}

bool rep_sync_manager_c::flush_root(const std::string& root) {
  int64_t since, began;
  bool own;
  {
    std::lock_guard<std::mutex> hold(_flush_lock);
    since = began = _changes_since;
    own = _changes_own;
    for (const auto& [r, at] : _flushed_at)
      if (r == root) since = std::max(since, at);
  }
  if (!since) return sync_flush_n::flush_root(root);
  // The jobs' own record of what they wrote, or a walk of a record's names
  // (which wrote only what it walked): the flush looks at those entries
  // instead of the whole tree.
  std::shared_ptr<const changed_subset_c> only;
  std::vector<std::string> written;
  bool by_written = false;
  if (own) {
    const std::vector<std::string> roots = _scenario->root_dirs();
    const auto at = std::find(roots.begin(), roots.end(), root);
    if (at != roots.end()) {
      const size_t index = size_t(at - roots.begin());
      {
        std::lock_guard<std::mutex> hold(_flush_lock);
        // The record began with the synchronisation: a root without one had nothing written.
        const auto w = _written.find(index);
        by_written = _changes_since == began && (w == _written.end() || !w->second.whole);
        if (by_written && w != _written.end()) written = w->second.names;
      }
      if (!by_written) only = changed_only(uint32_t(index));
    }
  }
  if (by_written) {
    std::sort(written.begin(), written.end());
    written.erase(std::unique(written.begin(), written.end()), written.end());
  }
  // A change made while the pass runs is newer than its start: the next pass has it.
  const int64_t start = sync_flush_n::changes_clock_ns();
  const std::vector<std::string>* names = by_written ? &written : only ? &only->names() : nullptr;
  if (!sync_flush_n::flush_root_changes(root, since, sync_flush_n::default_whole_below, names, !by_written))
    return false;
  std::lock_guard<std::mutex> hold(_flush_lock);
  if (_changes_since != began) return true;  // a new synchronisation began meanwhile
  auto it = std::find_if(_flushed_at.begin(), _flushed_at.end(), [&](const auto& e) { return e.first == root; });
  if (it == _flushed_at.end())
    _flushed_at.emplace_back(root, start);
  else
    it->second = std::max(it->second, start);
  return true;
}

void rep_sync_manager_c::note_written(uint64_t root, const std::string* name) {
  // Past these a walk of the tree costs no more than looking at each name.
  constexpr size_t max_names = size_t(1) << 13, max_bytes = size_t(1) << 20;
  std::lock_guard<std::mutex> hold(_flush_lock);
  written_s& w = _written[root];
  if (w.whole) return;
  if (!name || w.names.size() >= max_names || w.bytes + name->size() > max_bytes) {
    w = written_s{};
    w.whole = true;
    return;
  }
  // Events of one file (its content, then its attributes) come one after another.
  if (!w.names.empty() && w.names.back() == *name) return;
  w.bytes += name->size();
  w.names.push_back(*name);
}

bool rep_sync_manager_c::flush_finished_root(const std::string& root) {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> hold(_flush_lock);
    generation = _flush_generation;
  }
  if (!flush_root(root)) return false;
  std::lock_guard<std::mutex> hold(_flush_lock);
  if (generation == _flush_generation &&
      std::find(_finished_roots.begin(), _finished_roots.end(), root) == _finished_roots.end())
    _finished_roots.push_back(root);
  return true;
}

void rep_sync_manager_c::set_reboot_required(bool flag) { _scenario->set_reboot_required(flag); }

bool rep_sync_manager_c::is_reboot_required() { return _scenario->is_reboot_required(); }

void rep_sync_manager_c::start_local_snapshot(bool digests, bool acl_digests, bool streams, bool parent_side,
                                              uint64_t kid) {
  if (!_builder) return;
  snapshot_build_s build;
  build.digests = digests;
  build.acl_digests = acl_digests;
  build.streams = streams;
  build.parent_side = parent_side;
  build.kid = kid;
  _builder->start(build);
}

void rep_sync_manager_c::set_dir_snapshot_provider(dir_snapshot_provider_i* provider) {
  if (_builder) _builder->set_provider(provider);
}

void rep_sync_manager_c::end_out_of_band_diff() {
  if (_out_of_band) _scenario->end_out_of_band_diff();
}

dir_snapshot_provider_i* rep_sync_manager_c::get_dir_snapshot_provider() {
  return _builder ? _builder->provider() : nullptr;
}
