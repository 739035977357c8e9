/*
 * Builds the directory snapshots of a host's root directories for one run and hands them out as
 * spool files. start() resets the state and enters the sync thread pool; the first task prepares
 * the side, saves the shares and walks the roots, either one after another or with a pool executor
 * for each. A finished walk goes to _ready, or to _awaiting when digests are still to be added by
 * later tasks. Walks, digest passes and readers may run on different threads, so these maps are
 * changed under locks and readers are told after each change. What the preparation froze is
 * released once, by the end of the walks or by stop().
 */
#include "sync/snapshot_builder.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "notifier/notif_mode.h"
#include "platform/volumes.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/sync_records.h"
#include "stats/sync_stats.h"
#include "sync/dir_snapshot_provider.h"
#include "sync/shares_manager.h"
#include "sync/snapshot_feed.h"
#include "sync/snapshot_file.h"
#include "sync/sync_pool.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/root_dir.h"
#include "utl/utl_n.h"

namespace {

constexpr uint64_t snap_master_index = scenario_conf_c::master_index;
constexpr int32_t freeze = 0;
constexpr size_t path_buffer = 4096;

// On false the output is untouched, so the value the caller put there serves as the default.
bool scenario_bool(scenario_conf_c* conf, uint32_t row, bool* out) {
  if (!conf) return false;
  vkf_value_c v;
  conf->get_scenario_data(row, v);
  if (v.lookup_failed() || v.is_error()) return false;
  *out = v.as_bool();
  return true;
}

}  // namespace

// ===== the walk of one root directory

snapshot_builder_c::dir_snapshot_ex_c::dir_snapshot_ex_c(snapshot_builder_c* builder, bool notify, uint64_t root_index)
    : dir_snapshot_c(builder->_driver.scenario_id(), builder->_driver.host_index(), &builder->_stop, root_index),
      _builder(builder),
      _notify(notify),
      _root(root_index),
      _large_file(sync_records_n::large_file_threshold()) {}

void snapshot_builder_c::dir_snapshot_ex_c::on_new_found_dir(const char*, bool first) {
  // growing is set only for a walk that has a feed; other walks publish nothing until they end.
  if (!first || !growing) return;
  {
    std::lock_guard<std::mutex> hold(_builder->_ready_lock);
    _builder->_growing[_root] = growing;
  }
  // Called after the lock is released, as a reader told of the change takes the same lock to fetch
  // the feed.
  _builder->_driver.local_snapshot_published();
}

void snapshot_builder_c::dir_snapshot_ex_c::on_dir_files_written(uint64_t, uint64_t) { flush_found(); }

void snapshot_builder_c::dir_snapshot_ex_c::flush_found() {
  // Counts gathered file by file are passed on once a directory. They are zeroed below also when
  // there are no statistics to take them.
  if (!_found_files) return;
  if (sync_stats_c* stats = _builder->_driver.stats())
    if (auto holder = stats->holder()) holder->add_found_files(uint32_t(_root), _found_files, _found_bytes);
  _found_files = 0;
  _found_bytes = 0;
}

void snapshot_builder_c::dir_snapshot_ex_c::on_new_found_file(const char* full_path, size_t root_length,
                                                              repl_file_c* record) {
  rep_sync_manager_c& d = _builder->_driver;
  // Files below the threshold go into the local counters and reach the statistics through
  // flush_found(); larger ones are reported at once with their path.
  if (int64_t(record->size) < _large_file) {
    // A lock and a clock read a file otherwise; a large file has a record of its own.
    ++_found_files;
    _found_bytes += int64_t(record->size);
  } else if (d.stats()) {
    if (auto holder = d.stats()->holder()) holder->add_found_file(uint32_t(_root), full_path, int64_t(record->size));
  }
  if (record->is_dir() || !(record->mode.mode() & file_mode_c::s_hlink)) return;
  // Names of one file share volume serial and file id, and so get the same group number, also when
  // they lie under different roots.
  const uint64_t group = _builder->get_hlink_group_id(record->volume_serial, record->file_id);
  const size_t len = std::strlen(full_path);
  // Skips the root and its slash: with root "/data" of length 5, "/data/a/b" gives "a/b". A path
  // no longer than that gives an empty name.
  const std::string rel = len > root_length + 1 ? std::string(full_path + root_length + 1) : std::string();
  const int32_t type = d.stats() ? d.stats()->get_current_sync_type() : sync_stats_c::sync_type_file;
  const char* alt = d.conf() ? d.conf()->get_root_dir_alt_path(_root, d.host_index()) : nullptr;
  const std::string display = alt && *alt ? std::string(alt) + "/" + rel : std::string();
  // The parent side puts each link in the snapshot's hard link file and, for block and volume
  // types, ends there. A replica does so for the file type only. The cases left over go to the
  // builder's list, under the alternative path, if there is one.
  if (_builder->_parent_side) {
    hlinks.add_hlink_to_file(rel.c_str(), group);
    if (!display.empty()) {
      notif_hlink_info_s info;
      info.volume_serial = record->volume_serial;
      info.file_id = record->file_id;
      notif_mode_n::add_hlink_to_list(d.scenario_id(), d.host_index(), display.c_str(), info);
    }
    if (type == sync_stats_c::sync_type_block || type == sync_stats_c::sync_type_volume) {
      ++subclass_counter;
      return;
    }
  } else if (type == sync_stats_c::sync_type_file) {
    hlinks.add_hlink_to_file(rel.c_str(), group);
    ++subclass_counter;
    return;
  }
  if (!display.empty()) _builder->hlink_manager().add_hlink_to_list(new hlink_file_c(display.c_str(), group));
  // Each way through a hard link counts it. _build_dir_snapshot() keeps the hard link file only
  // when this count is above zero.
  ++subclass_counter;
}

// ===== one root directory of a concurrent build

snapshot_builder_c::dir_snapshot_builder_c::dir_snapshot_builder_c(uint32_t root, const std::string& path,
                                                                   snapshot_builder_c* builder)
    : _builder(builder), _root(root), _path(path) {
  const char* p = builder->_driver.conf() ? builder->_driver.conf()->get_root_dir_path(root, builder->_driver.host_index())
                                          : nullptr;
  _name = std::string("Directory ") + (p ? p : "") + " snapshot builder, for host " + builder->_host_prop_name() +
          " <scenario:host " + std::to_string(builder->_driver.scenario_id()) + ":" +
          std::to_string(builder->_driver.host_index()) + ">";
}

snapshot_builder_c::dir_snapshot_builder_c::~dir_snapshot_builder_c() {
  // The pool was given a raw pointer to this object, so it must be out of the pool before it goes.
  if (thread_pool_c* pool = sync_thread_pool_if_any()) pool->remove_task_executor(this);
}

bool snapshot_builder_c::dir_snapshot_builder_c::start() {
  _first = true;
  get_sync_thread_pool()->insert_task_executor(this);
  return true;
}

// The walk is the first task. After it there is none until the last walk has ended, then one
// digest pass; a stop leaves none.
bool snapshot_builder_c::dir_snapshot_builder_c::has_waiting_tasks(uint32_t*) {
  if (_builder->stopping()) return false;
  // The digests wait for the end of every walk (capture thawed, copies released).
  return _first || _builder->_dir_walk_done();
}

// The first call walks this object's root, the second adds digests to whichever snapshot is first
// in line, not necessarily its own. As there is one executor for each root, there are enough
// passes for the snapshots that wait.
void snapshot_builder_c::dir_snapshot_builder_c::execute_task() {
  if (_first) {
    _builder->_build_dir_snapshot(_root, _path.empty() ? nullptr : _path.c_str());
    bool last = false;
    {
      std::lock_guard<std::mutex> hold(_builder->_count_lock);
      // Counted under the lock, so exactly one executor sees the full count and ends the build.
      // Failed walks count too; otherwise one bad root would keep the rest frozen.
      last = ++_builder->_finished_walks == _builder->_driver.master_root_dirs();
    }
    if (last) {
      _builder->_end_snapshots_build(2);
      // Set after the end of the build, as this flag is what lets the digest passes begin.
      _builder->_walks_ended = true;
      // The other executors have just become ready without being inserted again, so the dispatcher
      // has to look at them anew.
      wake_up_dispatcher();
    }
    _first = false;
    return;
  }
  _builder->_add_md5_to_first_sn();
  leave_pool();
}

// ===== the builder

snapshot_builder_c::snapshot_builder_c(sync_manager_c& manager, std::unique_ptr<snapshot_host_i> host)
    : _driver(dynamic_cast<rep_sync_manager_c&>(manager)),
      _scenario(_driver.scenario()),
      _host(std::move(host)),
      _groups(std::make_unique<hlink_group_map_c>()),
      _hlinks(std::make_unique<hlink_manager_c>()) {
  _name = "Snapshot builder for host " + _host_prop_name() + " <scenario:host " + std::to_string(_driver.scenario_id()) +
          ":" + std::to_string(_driver.host_index()) + ">";
}

snapshot_builder_c::~snapshot_builder_c() {
  // Ends the walks and gives back files and descriptors while the members they use still exist.
  stop();
  std::lock_guard<std::mutex> hold(_cs);
  _shares.reset();
}

std::string snapshot_builder_c::_host_prop_name() {
  if (!_driver.conf()) return std::string();
  vkf_value_c v;
  _driver.conf()->get_host_data(host_row::host, _driver.host_index(), v);
  const char* t = v.lookup_failed() || v.is_error() ? nullptr : v.as_text();
  return t ? t : "";
}

bool snapshot_builder_c::stopping() const { return _stop.load(); }

void snapshot_builder_c::_release(z_spool_file_c* file) {
  if (file) _scenario.release_file(file);
}

bool snapshot_builder_c::_dir_walk_done() { return _walks_ended.load(); }

// Opens the roots once through capture, so that the walks can reach them by descriptor while
// changes are held. A root that can't be opened is left out of the map and walked by its ordinary
// path.
void snapshot_builder_c::_open_beneath_capture(sync_capture_i* capture, const std::vector<std::string>& roots) {
  ZKTR_ENTRY("snapshot_builder_c::_open_beneath_capture");
  // Descriptors left from an earlier run are closed first, or the swap would lose track of them.
  _close_beneath_capture();
  std::map<uint32_t, int> opened;
  for (uint32_t i = 0; i < roots.size(); ++i) {
    const int fd = roots[i].empty() ? -1 : capture->open_beneath(roots[i]);
    if (fd >= 0)
      opened[i] = fd;
    else
      ZKTR_PRINT(TR_WARNING, "Root directory %s is walked through capture while frozen.\n", roots[i].c_str());
  }
  std::lock_guard<std::mutex> hold(_beneath_lock);
  _beneath.swap(opened);
}

std::string snapshot_builder_c::_beneath_capture(uint32_t root) {
  std::lock_guard<std::mutex> hold(_beneath_lock);
  auto it = _beneath.find(root);
  // Descriptor 7 gives "/proc/self/fd/7", a path that leads to the opened directory. It is good
  // only until _close_beneath_capture(); an empty string means there is no descriptor.
  return it == _beneath.end() ? std::string() : "/proc/self/fd/" + std::to_string(it->second);
}

// Must run after the last walk, because a walk names its root by descriptor number and a closed
// number can be given to another file.
void snapshot_builder_c::_close_beneath_capture() {
  std::lock_guard<std::mutex> hold(_beneath_lock);
  for (auto& [root, fd] : _beneath) ::close(fd);
  _beneath.clear();
}

std::vector<std::string> snapshot_builder_c::_root_paths() {
  ZKTR_ENTRY("snapshot_builder_c::_root_paths");
  std::vector<std::string> out;
  scenario_conf_c* conf = _driver.conf();
  if (!conf) {
    ZKTR_PRINT(TR_ERROR, "VKF tree is missing");
    return out;
  }
  for (uint64_t i = 0; i < conf->root_dir_count(_driver.host_index()); ++i) {
    const char* p = conf->get_root_dir_path(i, _driver.host_index());
    // A root without a path still takes its place, so that the position in the list stays the root
    // index.
    out.push_back(p ? p : "");
  }
  return out;
}

// Returns once the builder is in the pool; the work itself is done by execute_task(). The order
// matters: the old run is stopped and its executors are gone before the settings and maps they use
// are changed.
bool snapshot_builder_c::start(const snapshot_build_s& build) {
  ZKTR_ENTRY("snapshot_builder_c::start");
  // A run still going is replaced by the new one.
  _stop = true;
  if (thread_pool_c* pool = sync_thread_pool_if_any()) pool->remove_task_executor(this);
  // Destroying the executors takes them out of the pool. _stop may be cleared only after that, or
  // an old walk would carry on.
  _dir_builders.clear();
  _stop = false;
  _clear_snapshots();
  _volume_roots = build.volume_roots;
  _only = build.only;
  _digests = build.digests;
  _acl_digests = build.acl_digests;
  _streams = build.streams;
  _parent_side = build.parent_side;
  _kid = build.kid;
  _run_script = build.run_script;
  _build_pending = true;
  {
    std::lock_guard<std::mutex> hold(_cs);
    _shares_failed = false;
    // Counts as wanted until _before_snapshot_build() has found out, so an early reader sees
    // neither a failure nor a refusal.
    _shares_wanted = true;
  }
  _get_md5_sign_mode();
  _vss_set.clear();
  {
    std::lock_guard<std::mutex> hold(_volume_map_lock);
    _volume_map.clear();
  }
  _further = build.further_kids;
  {
    std::lock_guard<std::mutex> hold(_count_lock);
    // Left at the old count, the finished walks would never match the number of roots again.
    _finished_walks = 0;
  }
  _walks_ended = false;
  if (_provider) _provider->finished = false;
  get_sync_thread_pool()->insert_task_executor(this);
  return true;
}

void snapshot_builder_c::_get_md5_sign_mode() {
  // 0 is no digests, 1 the parent side and 2 a replica. Digests asked for on a replica thus give
  // mode 2, and only the parent side's snapshots go on to the later pass of
  // _add_md5_to_first_sn().
  _content_mode = !_digests ? 0 : _parent_side ? 1 : 2;
  _acl_mode = !_acl_digests ? 0 : _parent_side ? 1 : 2;
  _stream_mode = _streams ? 3 : 0;
}

// Takes the executors out first, then thaws, then closes the descriptors and releases the files,
// so that no walk loses what it is reading. It may be called again, as the destructor does: each
// step then finds nothing left to do.
void snapshot_builder_c::stop() {
  ZKTR_ENTRY("snapshot_builder_c::stop");
  _stop = true;
  if (thread_pool_c* pool = sync_thread_pool_if_any()) pool->remove_task_executor(this);
  _dir_builders.clear();
  // The exchange lets one caller alone thaw, whether this one or the end of the walks.
  if (_frozen.exchange(false)) _driver._unfreeze_ziva(1);
  _holding_changes = false;
  _close_beneath_capture();
  _clear_snapshots();
  if (_vss) {
    _clear_vss_snapshots();
    _vss.reset();
  }
  _further.clear();
}

// The builder has work as long as it is in the pool; execute_task() takes it out when nothing is
// left.
bool snapshot_builder_c::has_waiting_tasks(uint32_t*) { return !stopping() && !_driver.stop_event().signaled(); }

// In a concurrent run this task only prepares and starts the executors, which add the digests
// themselves, then leaves. Otherwise the first call walks all roots, each later call adds the
// digests of one snapshot, and the builder leaves when none waits.
void snapshot_builder_c::execute_task() {
  ZKTR_ENTRY("snapshot_builder_c::execute_task");
  const bool concurrent_key = cfg_get_bool("DirSnapshotConcurrently", true);
  sync_stats_c* stats = _driver.stats();
  const int32_t type = stats ? stats->get_current_sync_type() : sync_stats_c::sync_type_file;
  // Walking the roots side by side needs the setting, a sync rather than a verification, and the
  // file or volume type.
  const bool concurrent =
      concurrent_key && stats && stats->is_sync() &&
      (type == sync_stats_c::sync_type_file || type == sync_stats_c::sync_type_volume);
  if (_build_pending && concurrent) {
    _build_pending = false;
    _before_snapshot_build();
    _save_shares_snapshot();
    _build_snapshots_concurrently();
    leave_pool();
    return;
  }
  if (_build_pending) {
    _before_snapshot_build();
    _save_shares_snapshot();
    _build_snapshots();
    _build_pending = false;
    return;
  }
  _add_md5_to_first_sn();
  bool empty = false;
  {
    std::lock_guard<std::mutex> hold(_md5_lock);
    empty = _awaiting.empty();
  }
  // Tested after the pass, so the call that handles the last snapshot also leaves; with no digests
  // wanted, the second call finds nothing and leaves at once.
  if (empty) leave_pool();
  if (empty && _provider) _provider->finished = true;
}

// Puts the host, capture, the kids and the notifications in the state the walks need. For a sync
// on a sending side, kids enter sync mode and the notifications start before the walk, so that
// changes made during it are recorded.
bool snapshot_builder_c::_before_snapshot_build() {
  ZKTR_ENTRY("snapshot_builder_c::_before_snapshot_build");
  if (_run_script) rep_sync_manager_c::script_executer_c(&_driver, true).launch_script(true);
  const std::vector<std::string> roots = _root_paths();
  sync_stats_c* stats = _driver.stats();
  // Without a sync no shares are sent and nothing is frozen. The kid goes to verification mode,
  // unless the provider asked for a quiet run.
  if (!stats || !stats->is_sync()) {
    {
      std::lock_guard<std::mutex> hold(_cs);
      _shares_wanted = false;
    }
    if (_parent_side && !_provider_flag(dir_snapshot_provider_i::flag_quiet_verification))
      _scenario.move_kid_to_verification_mode(_kid, false);
    return true;
  }
  _sync_ads = _scenario.facts().sync_ads;
  // A full-system replica's target volumes carry a usable file system before they are walked.
  if (!_parent_side) _driver.p2v_check_volumes();
  // The shares are enumerated here, before any freeze below.
  _pre_enum_shares();
  const uint32_t id = _driver.scenario_id();
  const uint64_t host = _driver.host_index();
  const sync_scenario_i::facts_s facts = _scenario.facts();
  auto to_sync_mode = [&] {
    _scenario.move_kid_to_sync_mode(_kid);
    for (uint32_t k : _further) _scenario.move_kid_to_sync_mode(k);
  };
  auto update_queues = [&](uint64_t journal, bool flag) {
    // Read once, so that the kid and the further kids get the same limit.
    const uint64_t through = _driver.changed_names_through();
    _host->update_replication_queues_in_sync_mode(_kid, journal, flag, through);
    for (uint32_t k : _further) _host->update_replication_queues_in_sync_mode(k, journal, flag, through);
  };
  _holding_changes = false;
  // The master has three ways: a vss snapshot, a freeze through capture, or neither when the run
  // is out of band. If the freeze fails the run goes on unfrozen, with the error traced.
  if (_master_parent()) {
    bool vss = false, unfrozen = false;
    if (_vss_enable()) {
      _set_vss_storage();
      ZKTR_PRINT(TR_DEBUG, "use vss instead of freeze for scenario %u.", unsigned(id));
      vss = true;
    } else if (!_driver.is_out_of_band()) {
      ZKTR_PRINT(TR_DEBUG, "enter freeze state.");
      sync_capture_i* capture = _scenario.capture();
      if (!capture || !capture->change_freeze_state(id, freeze)) {
        ZKTR_PRINT(TR_ERROR, "Unable to freeze ZIVA\n");
        unfrozen = true;
      } else {
        // Tells _build_dir_snapshot() that applications are waiting, which keeps it from feeding a
        // comparison during the walk. It also stays false when the freeze failed.
        _holding_changes = true;
        _open_beneath_capture(capture, roots);
      }
    }
    // The end of the walks thaws (or finds nothing to thaw).
    _frozen = true;
    to_sync_mode();
    // Holds when no single kid is named or when the named one is the only kid of the scenario.
    bool all_kids = _kid == 0 || _scenario.kids().size() == 1;
    notif_mode_n::start_sync(id, host, roots, _sync_ads);
    if (_driver.is_out_of_band()) all_kids = false;
    uint64_t journal = 0;
    const bool switch_now = !vss || unfrozen;
    // This call fills in the journal number which update_queues() then passes on, so it has to
    // come first. With vss neither is done here.
    if (switch_now) _host->change_notification_state(true, all_kids, &journal);
    if (facts.replication_mode != VKF_REPL_ONLINE) _host->scheduled_sync_setup(all_kids, _kid, _further);
    if (switch_now) {
      update_queues(journal, false);
      if (_driver.push_journals()) _scenario.move_kid_to_verification_mode(_kid, true);
    }
    return true;
  }
  // A replica that itself sends onward. Its journals are suspended before the kids change mode, so
  // that the roots stay still under the walk; nothing is frozen through capture.
  if (_parent_side) {
    _scenario.suspend_journal_execution();
    to_sync_mode();
    notif_mode_n::start_sync(id, host, roots, _sync_ads);
    _scenario.turn_notification_mode(true);
    update_queues(0, false);
    if (_driver.push_journals()) _scenario.move_kid_to_verification_mode(_kid, true);
    // The intermediate replica resumes its journals when the walks end.
    _frozen = true;
  }
  return true;
}

// False means the shares were wanted but couldn't be read; the failure is notified and kept for
// get_shares_snapshot(). A side or run that has no use for shares gives true with none built.
bool snapshot_builder_c::_pre_enum_shares() {
  ZKTR_ENTRY("snapshot_builder_c::_pre_enum_shares");
  {
    std::lock_guard<std::mutex> hold(_cs);
    _shares.reset();
  }
  sync_stats_c* stats = _driver.stats();
  if (!_parent_side || !stats || !stats->is_sync()) return true;
  bool wanted = false;
  if (!scenario_bool(_driver.conf(), scenario_row::build_shares, &wanted)) {
    // A scenario without the flag (the samples have none) builds no shares.
    ZKTR_PRINT(TR_DEBUG, "No build_shares flag (ms_buildShares_t) in scenario %u: no shares are built\n",
               unsigned(_driver.scenario_id()));
    wanted = false;
  }
  // Enumerated outside _cs, which get_shares_snapshot() needs as well; only the result is stored
  // under it.
  auto shares = wanted ? std::make_unique<shares_manager_c>(_driver.conf(), _driver.host_index()) : nullptr;
  const bool ok = !shares || shares->enum_shares();
  std::lock_guard<std::mutex> hold(_cs);
  _shares_wanted = wanted;
  if (!ok) {
    _scenario.notifications().notify("ER00378", {shares->error_text()});
    _shares_failed = true;
    return false;
  }
  _shares = std::move(shares);
  return true;
}

void snapshot_builder_c::_save_shares_snapshot() {
  ZKTR_ENTRY("snapshot_builder_c::_save_shares_snapshot");
  sync_stats_c* stats = _driver.stats();
  if (!_parent_side || !stats || !stats->is_sync()) return;
  std::lock_guard<std::mutex> hold(_cs);
  // None were wanted or the reading failed; _pre_enum_shares() has already recorded which.
  if (!_shares) return;
  char path[path_buffer] = "";
  if (!_scenario.create_spool_file_name(zft_share_snapshot, _driver.scenario_id(), _driver.host_index(), path, 0))
    return;
  if (!_shares->save(path)) return;
  _shares_file = _host->add_file_to_spool(zft_share_snapshot, path);
  if (!_shares_file) _shares_failed = true;
}

bool snapshot_builder_c::_build_snapshots() {
  ZKTR_ENTRY("snapshot_builder_c::_build_snapshots");
  // Fails before the first walk, so no root gets an entry from this call.
  if (!_prepare_vss()) return false;
  const std::vector<std::string> roots = _root_paths();
  bool result = true;
  for (uint32_t i = 0; i < _driver.master_root_dirs() && !stopping(); ++i) {
    std::string path = i < roots.size() ? roots[i] : std::string();
    // With vss the walk reads the shadow copy, whose path replaces the configured one. An out of
    // band run passes no path at all, and _build_dir_snapshot() finds the provider's copy by
    // itself.
    if (_is_vss_side() && _vss) {
      path.clear();
      _shadow_copy_path(i, path);
    }
    result = _build_dir_snapshot(i, _driver.is_out_of_band() ? nullptr : path.c_str());
    // Set and not cleared here, so one failed root marks the provider even if later ones succeed.
    if (_provider && !result) _provider->failed = true;
  }
  _end_snapshots_build(result ? 2 : 1);
  return result;
}

bool snapshot_builder_c::_build_snapshots_concurrently() {
  ZKTR_ENTRY("snapshot_builder_c::_build_snapshots_concurrently");
  if (!_prepare_vss()) return false;
  {
    std::lock_guard<std::mutex> hold(_count_lock);
    _finished_walks = 0;
  }
  const uint64_t count = _driver.master_root_dirs();
  if (count == 0) {
    // No walk would ever end the walks: end them here, or capture stays frozen.
    _end_snapshots_build(2);
    return true;
  }
  const std::vector<std::string> roots = _root_paths();
  for (uint32_t i = 0; i < count; ++i) {
    std::string path = i < roots.size() ? roots[i] : std::string();
    if (_is_vss_side() && _vss) {
      path.clear();
      _shadow_copy_path(i, path);
    }
    _dir_builders.push_back(std::make_unique<dir_snapshot_builder_c>(i, path, this));
  }
  // Returns without waiting: the walks run as pool tasks, and the last of them to finish ends the
  // build.
  for (auto& b : _dir_builders) b->start();
  return true;
}

// Walks one root into a new spool file and publishes the result. Success puts the file in _ready
// or _awaiting, failure puts a failed entry in _ready, so a reader waiting for this root gets an
// answer either way. In a concurrent build several calls run at once, each for another root.
bool snapshot_builder_c::_build_dir_snapshot(uint32_t a, const char* path) {
  ZKTR_ENTRY("snapshot_builder_c::_build_dir_snapshot");
  const uint64_t host = _driver.host_index();
  scenario_conf_c* conf = _driver.conf();
  // Replaces any earlier entry and drops the feed in one locked step, then tells the readers, who
  // would otherwise wait for a snapshot that won't come.
  auto mark_failed = [&] {
    {
      std::lock_guard<std::mutex> hold(_ready_lock);
      _growing.erase(a);
      auto it = _ready.find(a);
      if (it != _ready.end()) _release(it->second.file);
      _ready[a] = entry_s{nullptr, true};
    }
    _driver.local_snapshot_published();
  };
  const root_dir_c* own = conf ? conf->get_root_dir(a, host) : nullptr;
  if (!own) {
    if (!stopping()) _scenario.notifications().notify("ER00118", {"", ""});
    mark_failed();
    return false;
  }
  char snap_path[path_buffer] = "", hlink_path[path_buffer] = "";
  if (!_scenario.create_spool_file_name(zft_dir_snapshot, uint32_t(host), a, snap_path, utl_n::sequential_number()) ||
      !_scenario.create_spool_file_name(zft_hardlink_info, uint32_t(host), a, hlink_path, utl_n::sequential_number())) {
    if (!stopping()) _scenario.notifications().notify("ER00118", {own->path() ? own->path() : "", ""});
    mark_failed();
    return false;
  }
  dir_snapshot_ex_c snap(this, _parent_side, a);
  snap.set_path(snap_path);
  snap.hlinks.set_file_name(hlink_path);
  // Opened before the walk, since on_new_found_file() writes links to it as they are found.
  snap.hlinks.open_file(1);
  bool replace_acl = false;
  scenario_bool(conf, scenario_row::replace_acl, &replace_acl);
  snap.set_descriptor_with_names(replace_acl);
  const sync_scenario_i::facts_s facts = _scenario.facts();
  snap.set_scenario_type(facts.application);
  snap.set_keep_sparse(cfg_get_bool("SparseFileSupport", true));
  // A replica's snapshot is read by its parent, the master's by itself.
  snap.set_mtime_fractions(host == snap_master_index ||
                           _driver.is_kid_feature_supported(sync_feature_mtime_ns, _driver.parent_index()));
  snap.set_in_place_marks(!_parent_side);
  // A replica's walk reads two attributes of each file where the master's
  // reads one, and ends last: its entries are shared from the smallest
  // directories on.
  snap.set_share_small_dirs(!_parent_side);
  // A root with an entry here is limited to what that entry holds; the others are walked in full.
  const auto only = _only.find(a);
  if (only != _only.end()) snap.set_only(only->second.get());
  // The walk's copy of the root directory, with the master's filters on a replica.
  root_dir_c copy(*own);
  // Both sides must leave out the same files, or the comparison would show differences that are
  // only filtering. The expressions are added to the copy, so the configuration itself stays as it
  // is.
  if (host != snap_master_index) {
    if (const root_dir_c* master = conf->get_root_dir(a, snap_master_index)) {
      for (int k = 0; k < 3; ++k) {
        const root_dir_c::filter_c* m = master->get_filter(k);
        if (!m) continue;
        copy.set_filter_exclude(k, m->is_exclude());
        for (size_t e = 0; e < master->get_expr_count(k); ++e) copy._add_expression(k, master->get_expr(k, e));
      }
    }
  }
  const std::string configured = own->path() ? own->path() : "";
  // Stays null for a walk of the live root. When set, the walk reads a copy at another place and
  // this is the root the copy stands for.
  const char* configured_root = nullptr;
  if (_is_vss_side() && _vss && path) {
    copy.set_path(path);
    configured_root = configured.c_str();
  }
  std::string frozen;
  // Tested after the shadow copy, so the provider's path wins if both are there.
  if (_frozen_root(a, &frozen)) {
    copy.set_path(frozen.c_str());
    configured_root = configured.c_str();
  }
  snap.set_root_dir(&copy);
  if (!configured_root) {
    snap.set_host_root(_beneath_capture(a));
    // Beside the spool, as its changed-files record: what this walk read of
    // each entry, for the next walk of the same root (a copy's walk keeps none).
    std::string spool;
    const std::string engine_spool = _driver.spool_dir();
    // With spool "/s" and root 0 the parent side uses "/s.walk_0" and a replica "/s.walk_0_marks".
    // The two kinds of walk keep separate records, as they don't read the same of each entry.
    if (!engine_spool.empty() && plat::map_engine_path(engine_spool, &spool, false))
      snap.set_walk_cache(spool + ".walk_" + std::to_string(a) + (_parent_side ? "" : "_marks"));
  }
  sync_stats_c* stats = _driver.stats();
  const bool quiet = _provider_flag(dir_snapshot_provider_i::flag_quiet_verification);
  if (stats && !quiet) {
    if (auto holder = stats->holder()) holder->reset_content_clean(int64_t(a));
  }
  const int32_t type = stats ? stats->get_current_sync_type() : sync_stats_c::sync_type_file;
  const bool exchange =
      _master_parent() && type == sync_stats_c::sync_type_block && facts.application == VKF_APP_EXCHANGE;
  snap.set_exchange_prop_dir(_driver.spool_dir());
  const bool volume = std::find(_volume_roots.begin(), _volume_roots.end(), a) != _volume_roots.end();
  const std::string walk_path = copy.path() ? copy.path() : "";
  // The master's snapshot of the frozen copy was saved by an earlier run.
  std::string saved;
  // True only on the master, when the provider asks for it and has a file name for this root. The
  // saved file is then copied and nothing is walked.
  const bool use_saved = _master_parent() && _provider_flag(dir_snapshot_provider_i::flag_use_saved) &&
                         _provider->get_file_name(host, a, &saved);
  // The snapshot of a sending side that no pass rewrites after the walk is
  // compared while the walk writes it; it ends once published whole below.
  std::shared_ptr<snapshot_feed_c> feed;
  struct feed_end_s {
    std::shared_ptr<snapshot_feed_c>& feed;
    // Covers each return below, so that no reader is left waiting on a feed whose walk has failed.
    // It also runs after the complete finish further down, so the first outcome given to finish()
    // has to stand.
    ~feed_end_s() {
      if (feed) feed->finish(snapshot_feed_c::failed);
    }
  } feed_end{feed};
  // Not while capture holds the applications' changes for the walk: the walk
  // sharing the processors with the comparison would hold them longer.
  if (_parent_side && !_digests && !_acl_digests && !use_saved && !volume && !_holding_changes &&
      type != sync_stats_c::sync_type_block && type != sync_stats_c::sync_type_volume) {
    feed = std::make_shared<snapshot_feed_c>(snap_path);
    snap.set_feed(feed, true);
    // This is what makes on_new_found_dir() publish the feed, at the first directory.
    snap.growing = feed;
  }
  _driver.steps().begin(sync_steps_c::walk);
  // One of three sources: the saved snapshot, the short build of a volume root without digests, or
  // the full walk with the modes set by _get_md5_sign_mode().
  const bool built = use_saved ? file_manipulation_n::copy_file(saved.c_str(), snap_path)
                     : volume  ? snap.build(walk_path.c_str(), 0, 0, 0, false, configured_root, true, 13)
                               : snap.build(walk_path.c_str(), _content_mode, _acl_mode, _stream_mode, exchange,
                                            configured_root, false, facts.application);
  snap.flush_found();  // a walk stopped or failed within a directory
  _driver.steps().end(sync_steps_c::walk);
  std::string skipped;
  if (snap.skipped_links(&skipped)) {
    // For these two application types the skipped links go to the trace alone; otherwise the user
    // is told.
    if (facts.application == VKF_APP_FULL_SYSTEM || facts.application == VKF_APP_HYPER_V)
      ZKTR_PRINT(TR_DEBUG, "WR02167 %s", skipped.c_str());
    else
      _scenario.notifications().notify("WR02167", {skipped});
  }
  snap.hlinks.clear_all();
  if (!built) {
    // A stop also ends the walk early, and isn't worth an error to the user. The root is marked
    // failed all the same.
    if (!stopping() && !_driver.stop_event().signaled()) _scenario.notifications().notify("ER00118", {configured, ""});
    mark_failed();
    // Nothing refers to the half-written files.
    file_manipulation_n::remove_path(snap_path);
    file_manipulation_n::remove_path(hlink_path);
    return false;
  }
  z_spool_file_c* snap_file = _host->add_file_to_spool(zft_dir_snapshot, snap_path);
  z_spool_file_c* hlink_file = _host->add_file_to_spool(zft_hardlink_info, hlink_path);
  if (!snap_file) {
    // The hard link file is of no use without its snapshot, so it is given back here.
    _release(hlink_file);
    if (!stopping()) _scenario.notifications().notify("ER00118", {configured, ""});
    mark_failed();
    return false;
  }
  // The hard links first: a synchroniser that finds the snapshot sends them with it.
  if (snap.subclass_counter > 0 && hlink_file) {
    std::lock_guard<std::mutex> hold(_hlink_lock);
    auto it = _hlink_files.find(a);
    // A file left from an earlier build of this root is released before its entry is overwritten,
    // as nothing else would then refer to it.
    if (it != _hlink_files.end()) _release(it->second);
    _hlink_files[a] = hlink_file;
  } else {
    _release(hlink_file);
  }
  // Snapshots that still need digests stay hidden from readers until the pass has rewritten them.
  // A saved snapshot skips the pass and is published at once.
  if (_parent_side && (_digests || _acl_digests) && !use_saved) {
    std::lock_guard<std::mutex> hold(_md5_lock);
    auto it = _awaiting.find(a);
    if (it != _awaiting.end()) _release(it->second);
    _awaiting[a] = snap_file;
  } else {
    {
      std::lock_guard<std::mutex> hold(_ready_lock);
      auto it = _ready.find(a);
      if (it != _ready.end()) _release(it->second.file);
      _ready[a] = entry_s{snap_file, false};
      // Done under the same lock as the entry above, so a root whose feed was public is never in
      // neither map.
      _growing.erase(a);
      // Copied under the lock, before get_snapshot() can hand the file to a reader.
      if (!use_saved) _save_for_provider(a, snap_path);
    }
    // Its hard links and the whole file are published: its readers finish.
    if (feed) feed->finish(snapshot_feed_c::complete, snap.written_size());
    _driver.local_snapshot_published();
  }
  if (!quiet) _update_overall_statistics(a, snap.file_count(), snap.byte_count());
  return true;
}

// Takes one waiting snapshot, adds its digests and publishes it. False means that none was
// waiting.
bool snapshot_builder_c::_add_md5_to_first_sn() {
  ZKTR_ENTRY("snapshot_builder_c::_add_md5_to_first_sn");
  uint32_t a = 0;
  z_spool_file_c* file = nullptr;
  {
    std::lock_guard<std::mutex> hold(_md5_lock);
    if (_awaiting.empty()) return false;
    a = _awaiting.begin()->first;
    file = _awaiting.begin()->second;
    // Taken out under the lock, so two executors can't work on the same file. The long digest pass
    // then runs without it.
    _awaiting.erase(_awaiting.begin());
  }
  scenario_conf_c* conf = _driver.conf();
  const uint64_t host = _driver.host_index();
  dir_snapshot_c snap(_driver.scenario_id(), host, &_stop, a);
  snap.set_path(_scenario.file_name(file));
  const char* alt = conf ? conf->get_root_dir_alt_path(a, host) : nullptr;
  const char* own = conf ? conf->get_root_dir_path(a, host) : nullptr;
  // The alternative path is preferred, then the configured one. The master reads a frozen copy
  // instead when there is one, so that the digests belong to the same contents as the walk.
  std::string base = alt && *alt ? alt : own ? own : "";
  std::string frozen;
  if (_master_parent() && _frozen_root(a, &frozen)) base = frozen;
  bool replace_acl = false;
  scenario_bool(conf, scenario_row::replace_acl, &replace_acl);
  snap.set_descriptor_with_names(replace_acl);
  snap.set_scenario_type(_scenario.facts().application);
  _driver.steps().begin(sync_steps_c::digests);
  // A failed pass is notified, but the snapshot is still published below as ready and not as
  // failed.
  if (!snap.add_md5(base.c_str(), _digests, _acl_digests) && !stopping() && !_driver.stop_event().signaled())
    _scenario.notifications().notify("ER00121", {own ? own : "", ""});
  _driver.steps().end(sync_steps_c::digests);
  {
    std::lock_guard<std::mutex> hold(_ready_lock);
    auto it = _ready.find(a);
    if (it != _ready.end()) _release(it->second.file);
    _ready[a] = entry_s{file, false};
    _save_for_provider(a, _scenario.file_name(file));
  }
  _driver.local_snapshot_published();
  return true;
}

bool snapshot_builder_c::_provider_flag(int32_t flag) const { return _provider && (_provider->flags & flag); }

// The flag test also covers a missing provider, so it has to stand before the provider is used. An
// empty path counts as no copy.
bool snapshot_builder_c::_frozen_root(uint32_t a, std::string* out) {
  return _driver.is_out_of_band() && _provider_flag(dir_snapshot_provider_i::flag_walk_copy) &&
         _provider->get_vss_root_dir_path(a, out) && !out->empty();
}

void snapshot_builder_c::_save_for_provider(uint32_t a, const std::string& snapshot) {
  ZKTR_ENTRY("snapshot_builder_c::_save_for_provider");
  std::string saved;
  // With the flag for using the saved file the snapshot came from that very file, so it isn't
  // written back. A failed copy is only traced, as the run itself doesn't need it.
  if (!_master_parent() || !_provider || _provider_flag(dir_snapshot_provider_i::flag_use_saved) ||
      !_provider->get_file_name(_driver.host_index(), a, &saved))
    return;
  if (!file_manipulation_n::copy_file(snapshot.c_str(), saved.c_str()))
    ZKTR_PRINT(TR_ERROR, "unable to save directory snapshot %s as %s\n", snapshot.c_str(), saved.c_str());
}

// Runs once the walks are over. The status goes to the thaw: 2 for a normal end, 1 when
// _build_snapshots() ends with a failed result.
void snapshot_builder_c::_end_snapshots_build(int32_t status) {
  ZKTR_ENTRY("snapshot_builder_c::_end_snapshots_build");
  // stop() may have thawed already; the exchange then gives false and nothing is done twice.
  if (_parent_side && _frozen.exchange(false)) _driver._unfreeze_ziva(status);
  _holding_changes = false;
  _close_beneath_capture();
  sync_stats_c* stats = _driver.stats();
  const int32_t type = stats ? stats->get_current_sync_type() : sync_stats_c::sync_type_file;
  // For the volume type the snapshots are still needed after the walks, and stop() clears them.
  if (_is_vss_side() && _vss && type != sync_stats_c::sync_type_volume) _clear_vss_snapshots();
}

void snapshot_builder_c::_update_overall_statistics(uint32_t a, uint64_t files, uint64_t bytes) {
  ZKTR_ENTRY("snapshot_builder_c::_update_overall_statistics");
  sync_stats_c* stats = _driver.stats();
  auto data = stats ? stats->sub_states() : nullptr;
  if (!data) return;
  if (_parent_side) {
    if (!_driver.conf()) {
      ZKTR_PRINT(TR_ERROR, "VKF tree is missing");
      return;
    }
    // The sender's totals are entered for each of its kids, while a replica enters its own once,
    // under its parent.
    for (uint64_t kid : _scenario.kids()) data->init_overall_data(kid, a, files, int64_t(bytes));
  } else {
    data->init_overall_data(_driver.parent_index(), a, files, int64_t(bytes));
  }
}

// Gathers the files under each map's lock in turn and releases them afterwards, so that no two of
// these locks are held together. Its callers take the executors out of the pool first, so no walk
// adds a file behind it.
void snapshot_builder_c::_clear_snapshots() {
  std::vector<z_spool_file_c*> files;
  {
    std::lock_guard<std::mutex> hold(_hlink_lock);
    for (auto& [a, f] : _hlink_files) files.push_back(f);
    _hlink_files.clear();
  }
  {
    std::lock_guard<std::mutex> hold(_ready_lock);
    for (auto& [a, e] : _ready)
      if (e.file) files.push_back(e.file);
    _ready.clear();
    // Their walks end them.
    _growing.clear();
  }
  {
    std::lock_guard<std::mutex> hold(_md5_lock);
    for (auto& [a, f] : _awaiting) files.push_back(f);
    _awaiting.clear();
  }
  for (z_spool_file_c* f : files) _release(f);
  _hlinks = std::make_unique<hlink_manager_c>();
  // Group ids restart at 1.
  _groups = std::make_unique<hlink_group_map_c>();
  std::lock_guard<std::mutex> hold(_cs);
  _release(_shares_file);
  _shares_file = nullptr;
}

// True for a failed root as well, since that is also an answer to fetch.
bool snapshot_builder_c::is_snapshot_ready() {
  std::lock_guard<std::mutex> hold(_ready_lock);
  return !_ready.empty();
}

// Null with failed false means not ready yet, null with failed true means the walk failed. With
// remove the builder forgets the file and _clear_snapshots() no longer releases it, so that falls
// to the caller.
z_spool_file_c* snapshot_builder_c::get_snapshot(uint32_t root, bool* failed, bool remove) {
  std::lock_guard<std::mutex> hold(_ready_lock);
  auto it = _ready.find(root);
  if (it == _ready.end()) {
    if (failed) *failed = false;
    return nullptr;
  }
  const entry_s e = it->second;
  if (remove) _ready.erase(it);
  if (failed) *failed = e.failed;
  return e.file;
}

std::shared_ptr<snapshot_feed_c> snapshot_builder_c::get_growing_snapshot(uint32_t root) {
  std::lock_guard<std::mutex> hold(_ready_lock);
  auto it = _growing.find(root);
  // The shared pointer keeps the feed alive for its reader after the walk has taken it out of the
  // map.
  return it == _growing.end() ? nullptr : it->second;
}

// Null means no hard links were found or the walk isn't done. These are stored before the snapshot
// is published, so ask after get_snapshot() has given the file. With remove, releasing it passes
// to the caller.
z_spool_file_c* snapshot_builder_c::get_hlink_info(uint32_t root, bool remove) {
  std::lock_guard<std::mutex> hold(_hlink_lock);
  auto it = _hlink_files.find(root);
  if (it == _hlink_files.end()) return nullptr;
  z_spool_file_c* f = it->second;
  if (remove) _hlink_files.erase(it);
  return f;
}

// The file stays with the builder, which releases it at the next start() or at stop(). Null with
// wanted true and failed false means that it isn't written yet or couldn't be saved.
z_spool_file_c* snapshot_builder_c::get_shares_snapshot(bool* failed, bool* wanted) {
  std::lock_guard<std::mutex> hold(_cs);
  if (failed) *failed = _shares_failed;
  if (wanted) *wanted = _shares_wanted;
  return _shares_file;
}

uint64_t snapshot_builder_c::get_hlink_group_id(uint64_t volume_serial, uint64_t file_id) {
  return _groups->add_hlink_to_group_map(volume_serial, file_id);
}

// The second argument is not used; the path depends on the root alone.
bool snapshot_builder_c::shadow_copy_path(uint32_t root, uint64_t, std::string& out) {
  return _shadow_copy_path(root, out);
}
