// The router's share of a synchronisation: where its items lie, the kids it
// stopped and resynchronises, the streams it opens, and what a restore asks.
#include "replication/rep_router.h"

#include <algorithm>
#include <string>

#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/sync_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"

// Returns a directory, not the item's path. base must already end in a separator, because the run
// id is appended directly: base "/data/", run "42" and name "a.map" probe "/data/42/a.map" and
// give "/data/42/" when it exists. Otherwise the answer is base, without checking that the item
// lies there.
std::string rep_router_c::sync_item_dir(const std::string& base, const std::string& name) {
  const std::string with_run = base + _run_id + "/";
  const std::string path = with_run + name;
  return file_manipulation_n::if_exists(path.c_str(), nullptr, nullptr) ? with_run : base;
}

bool rep_router_c::use_parallel_sync() {
  static cfg_setting_ct<bool> value([] { return cfg_get_bool("UseParallelSync", false); });
  return value.get();
}

bool rep_router_c::parallel_sync_all_root_dirs() {
  static cfg_setting_ct<bool> value([] { return cfg_get_bool("ParallelSyncAllRootDirs", false); });
  return value.get();
}

// Both locks are held across the list change and the connection's flag, so the two change
// together. A kid without a connection is still recorded, and adding a kid twice leaves one entry.
void rep_router_c::add_stopped_kid(uint64_t kid) {
  multi_reader_lock_c r(_router_lock);
  mtk_lock_c l(&_stopped_kids_lock);
  if (std::find(_stopped_kids.begin(), _stopped_kids.end(), kid) == _stopped_kids.end()) _stopped_kids.push_back(kid);
  if (rep_kid_connection_c* c = _find_kid(kid)) c->set_kid_stopped(true);
}

// Takes only the list's own lock, so asking does not wait on the router's connections.
bool rep_router_c::is_kid_stopped(uint64_t kid) {
  mtk_lock_c l(&_stopped_kids_lock);
  return std::find(_stopped_kids.begin(), _stopped_kids.end(), kid) != _stopped_kids.end();
}

// Mirror of add_stopped_kid, with the same lock order: router first, then the stopped list.
// Clearing a kid that was not listed changes nothing in the list.
void rep_router_c::_clear_stopped_kid(uint64_t kid) {
  multi_reader_lock_c r(_router_lock);
  mtk_lock_c l(&_stopped_kids_lock);
  _stopped_kids.erase(std::remove(_stopped_kids.begin(), _stopped_kids.end(), kid), _stopped_kids.end());
  if (rep_kid_connection_c* c = _find_kid(kid)) c->set_kid_stopped(false);
}

// Builds one synchronize command under the locks and sends it after they are released. The kid's
// stopped mark goes first, so it is cleared even when a return below means that no command is
// sent.
void rep_router_c::resynchronize(uint64_t kid, bool as_sync, bool use_current, bool check_sync) {
  ZKTR_ENTRY("rep_router_c::resynchronize");
  z_command_c command(z_cmd::synchronize, 'P', 0);
  {
    multi_reader_lock_c l(_router_lock);
    _clear_stopped_kid(kid);
    mtk_lock_c cl(&_conf_lock);
    if (!_conf) return;
    vkf_value_c v;
    // With as_sync false, a scenario that replicates on a schedule is left alone unless its mode
    // is synchron, verific or recovery. A failed lookup of the replication mode does not block the
    // resync.
    if (!as_sync) {
      const uint32_t mode = _conf->config_mode();
      _conf->get_scenario_data(scenario_row::replication_mode, v);
      if (!v.lookup_failed() && v.as_replication_mode() == VKF_REPL_SCHEDULING && mode != VKF_MODE_SYNCHRON &&
          mode != VKF_MODE_VERIFIC && mode != VKF_MODE_RECOVERY) return;
    }
    command.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(kid));
    sync_stats_c* sync = stats.get_sync_stats();
    // True only if the statistics exist and show a synchronisation with the kids, and, under
    // check_sync, an active one. The code below relies on this to use sync without another null
    // test.
    const bool condition = use_current && sync && sync->get_state() == sync_stats_c::st_sync_with_kids &&
                           (!check_sync || sync->is_active());
    uint32_t type = 0;
    bool md5 = true, is_sync = true;
    // The running synchronisation's own type and MD5 flag win over the configured ones, so the kid
    // is resynchronised the way the current run works. Without a recorded type the scenario's
    // settings are read instead.
    if (condition && sync->get_current_sync_type() != sync_stats_c::no_sync_type) {
      is_sync = sync->is_active();
      md5 = sync->get_current_sync_md5_flag();
      type = static_cast<uint32_t>(sync->get_current_sync_type());
    } else {
      vkf_value_c t;
      _conf->get_scenario_data(scenario_row::synch_type, t);
      type = t.lookup_failed() ? 0 : t.as_synchronization_type();
      // The flag is inverted: a scenario that excludes files of the same size sends MD5 as false.
      md5 = !_conf->scenario_flag(scenario_row::exclude_same_size_files);
      is_sync = condition ? sync->is_active() : true;
    }
    command.data()->add_generic_value("Type", static_cast<unsigned int>(type));
    command.data()->add_generic_value("IsSync", is_sync);
    command.data()->add_generic_value("MD5", md5);
    command.data()->add_generic_value("resync", true);
  }
  send_command(command);
  // The replication statistics are the journal statistics; clear() takes their lock.
  if (base_journal_stats_c* replication = stats.get_journal_stats()) {
    ZKTR_PRINT(TR_DEBUG, "Clear replication statistics when resync");
    replication->clear();
  }
}

// Adds the parent side's streams to the kids' share. With 1 parent stream, 3 kids and 2 sockets
// per kid the result is 1 + 3 * 2 = 7. Without a scenario it is 0.
uint32_t rep_router_c::streams_num() {
  static cfg_setting_ct<uint32_t> configured_streams([] {
    cfg_value_c* v = cfg_find_value("NumberofStreams", nullptr);
    const uint32_t n = v ? v->as_uint() : 0;
    // A missing or zero setting becomes 1, so the fallback below cannot give a kid zero streams.
    return n ? n : 1u;
  });
  const uint32_t configured = configured_streams.get();
  uint32_t per_kid = 0;
  {
    mtk_lock_c l(&_conf_lock);
    if (!_conf) return 0;
    vkf_value_c v;
    _conf->get_scenario_data(scenario_row::number_of_sockets, v);
    per_kid = v.lookup_failed() ? 0 : v.as_uint();
  }
  // Zero stands both for a failed lookup and for a configured zero; either way the engine-wide
  // setting applies.
  if (!per_kid) per_kid = configured;
  return static_cast<uint32_t>(_papa->streams()) + static_cast<uint32_t>(kids_num()) * per_kid;
}

// True means nothing is left to do, which includes no undo directory being named or the named one
// not existing. False means bad arguments or a removal that failed.
bool rep_router_c::clear_undo_journal_spool(scenario_conf_c* conf, uint64_t host_index) {
  ZKTR_ENTRY("rep_router_c::clear_undo_journal_spool");
  if (!conf || host_index == 0) {
    ZKTR_PRINT(TR_ERROR, "missing/invalid input parameters for function\n");
    return false;
  }
  // The directory undo_journal_manager_c::obtain_undo_dir_path names: a
  // recovery scenario on the master keeps the undo journals of the scenario
  // it was made from, which are not this run's to delete.
  if (conf->config_mode() == VKF_MODE_RECOVERY && host_index == master_index) return true;
  std::string path;
  if (!conf->get_undo_directory(path, host_index)) return true;
  const char* dir = path.c_str();
  if (!file_manipulation_n::if_exists(dir)) return true;
  if (!file_manipulation_n::remove_path(dir)) {
    ZKTR_PRINT(TR_ERROR, "error remove undo journal path :%s", dir);
    return false;
  }
  return true;
}

// Both texts are compared exactly, including case. No scenario, another application or another
// mode gives false.
bool rep_router_c::is_full_system_restore() {
  mtk_lock_c l(&_conf_lock);
  if (!_conf) return false;
  if (_conf->scenario_text(scenario_row::application) != "FullSystem") return false;
  const std::string m = _conf->scenario_text(scenario_row::config_mode);
  return m == "Recovery" || m == "Backward" || m == "Rewind";
}

void rep_router_c::_on_sync_file_received(uint32_t dir, uint64_t bytes, bool count_file) {
  // Received bytes are dropped silently when there are no synchronisation statistics.
  if (sync_stats_c* sync = stats.get_sync_stats())
    sync->add_received(dir, static_cast<int64_t>(bytes), count_file);
}

bool rep_router_c::is_bmr_restore() { return _scenario_bool(scenario_row::is_bmr_restore); }
