#include "fsmon/fsmon.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "fsmon/fsmon_group.h"
#include "fsmon/fsmon_jour_map.h"
#include "fsmon/fsmon_scenario.h"
#include "journal/journal_event.h"
#include "journal/journal_event_types.h"
#include "journal/journal_reader.h"
#include "mtk/thread.h"
#include "platform/byte_order.h"
#include "platform/cluster.h"
#include "platform/beneath_mount.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "sync/throttler.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/file_system_info.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/registry.h"
#include "utl/root_dir.h"
#include "utl/stream.h"

namespace {

// Paths travel in 4096-byte buffers: a longer one is refused, never cut.
bool fits(const std::string& path) { return !path.empty() && path.size() < path_n::max_path; }

const char* side(int32_t mode) { return mode == fsmon_c::config_mode_rewind ? "rewind" : "online"; }

std::string collector_of(const char* spool_dir, uint16_t observer_id) {
  return std::string(spool_dir) + "/VAZE/collector" + std::to_string(observer_id) + "/";
}

uint32_t read_queue_limit() {
  ZKTR_ENTRY("read_queue_limit");
  cfg_value_c* v = cfg_find_value("FSmonMaxNumEventsInQueue", nullptr);
  if (!v || !v->current_string()) return fsmon_c::default_queue_limit;
  std::string text = v->current_string();
  uint64_t factor = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': factor = 1024; break;
      case 'M': case 'm': factor = 1024 * 1024; break;
      case 'G': case 'g': factor = 1024ull * 1024 * 1024; break;
      default: break;
    }
    if (factor != 1) text.pop_back();
  }
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  const uint64_t value = (end && *end == '\0' && !text.empty()) ? n * factor : 0;
  // 0 would stall capture for good: the queue could take no journal.
  if (value == 0 || value > UINT32_MAX) {
    ZKTR_PRINT(TR_WARNING, "FSmonMaxNumEventsInQueue \"%s\" is not usable; %u is used\n", v->current_string(),
               unsigned(fsmon_c::default_queue_limit));
    return fsmon_c::default_queue_limit;
  }
  return static_cast<uint32_t>(value);
}

// A reader whose timestamp the VSS cut raises for the maps after the bookmark.
class cut_reader_c : public standard_journal_reader_c {
 public:
  using standard_journal_reader_c::standard_journal_reader_c;
  void raise_timestamp() { ++_header.timestamp; }
};

}  // namespace

fsmon_c::fsmon_c(notifier_i* notifier, journal_consolidator_factory_t make_consolidator)
    : _notifier(notifier), _make_consolidator(make_consolidator), _queue_limit(read_queue_limit()), _sync_table(this) {}

fsmon_c::~fsmon_c() {
  // The event thread waits for a new journal: both events wake it.
  _stop_event.set();
  _new_journal_event.set();
  if (_event_thread) _event_thread->wait(4294967295u);
  _event_thread.reset();
  // The driver's threads call the overrides: they end before this part goes.
  _stop_threads();
  for (auto& [scenario, host] : _spools_beneath) plat::release_beneath_mount(host);
}

// ---- initialisation

bool fsmon_c::_init() {
  ZKTR_ENTRY("fsmon_c::_init");
  if (plat::is_cluster_node()) return _init_on_cluster();
  const uint16_t observer_id = create_observer();
  if (!observer_id) {
    ZKTR_PRINT(TR_ERROR, "Unable to create observer\n");
    return false;
  }
  file_system_info_n::init_drives(false);
  single_writer_lock_c w(_lock);
  auto group = std::make_unique<fsmon_group_c>(observer_id, _notifier);
  for (const std::string& root : plat::volume_table_names()) {
    if (root.size() != 3 || root[1] != ':') continue;
    if (file_system_info_n::drive_type(root.c_str()) != plat::DRIVE_FIXED ||
        file_system_info_n::is_drive_substituted_drive(root.c_str()))
      continue;
    char volume[path_n::max_path] = {};
    if (!file_system_info_n::get_volume_name_for_volume_mount_point(root.c_str(), volume, sizeof(volume))) {
      ZKTR_PRINT(TR_WARNING, "drive %s is not available now\n", root.c_str());
      continue;
    }
    const uint16_t id = add_volume_to_observer(observer_id, root.c_str());
    if (!id) {
      ZKTR_PRINT(TR_WARNING, "Invalid drive id for drive %s\n", root.c_str());
      ZKTR_PRINT(TR_WARNING, "ignore unknown driver %s\n", root.c_str());
      continue;
    }
    group->add_drive(new fsmon_drive_c(volume, id, root.c_str()));
  }
  _groups.push_back(std::move(group));
  return true;
}

bool fsmon_c::_init_on_cluster() {
  ZKTR_ENTRY("fsmon_c::_init_on_cluster");
  std::vector<plat::cluster_group_s> cluster;
  if (!plat::cluster_groups(&cluster)) {
    ZKTR_PRINT(TR_ERROR, "Unable to read the cluster groups\n");
    return false;
  }
  single_writer_lock_c w(_lock);
  for (const plat::cluster_group_s& c : cluster) {
    // The volume group of the first disk any group covers; a disk no group
    // covers, or one the found group lacks, leaves the cluster group incomplete.
    fsmon_group_c* group = nullptr;
    bool incomplete = false;
    for (const std::string& disk : c.disks) {
      if (!group) {
        group = _find_group_locked(disk.c_str());
        if (!group) incomplete = true;
      } else if (!group->find_drive(disk.c_str())) {
        incomplete = true;
      }
    }
    if (!group) {
      const uint16_t observer_id = create_observer();
      if (!observer_id) return false;
      _groups.push_back(std::make_unique<fsmon_group_c>(observer_id, _notifier));
      group = _groups.back().get();
    }
    if (!incomplete) continue;
    for (const std::string& disk : c.disks) {
      if (group->find_drive(disk.c_str())) continue;
      char drive[path_n::max_path] = {};
      char volume[path_n::max_path] = {};
      if (!path_n::drive_name_from_path(disk.c_str(), drive) || !*drive ||
          !file_system_info_n::get_volume_name_for_volume_mount_point(drive, volume, sizeof(volume))) {
        ZKTR_PRINT(TR_ERROR, "Cluster disk %s of group %s is not available\n", disk.c_str(), c.name.c_str());
        return false;
      }
      const uint16_t id = add_volume_to_observer(group->group_id(), drive);
      if (!id) return false;
      group->add_drive(new fsmon_drive_c(volume, id, drive));
    }
  }
  return true;
}

bool fsmon_c::_init_by_dir(const char* dir) {
  ZKTR_ENTRY("fsmon_c::_init_by_dir");
  char drive[path_n::max_path] = {};
  if (!dir || !path_n::drive_name_from_path(dir, drive) || !*drive) return false;
  ZKTR_PRINT(TR_DEBUG, "Begin to init fsmon by dir %s, %s\n", dir, drive);
  char volume[path_n::max_path] = {};
  if (!file_system_info_n::get_volume_name_for_volume_mount_point(drive, volume, sizeof(volume)) || !*volume) {
    ZKTR_PRINT(TR_ERROR, "Failed to init fsmon by dir %s, %s, not existing\n", dir, drive);
    return false;
  }
  single_writer_lock_c w(_lock);
  fsmon_group_c* group = _groups.empty() ? nullptr : _groups.front().get();
  if (!group) {
    uint16_t observer_id = first_observer_id();
    if (!observer_id) observer_id = create_observer();
    if (!observer_id) return false;
    ZKTR_PRINT(TR_DEBUG, "init fsmon by dir %s, add group\n", dir);
    _groups.push_back(std::make_unique<fsmon_group_c>(observer_id, _notifier));
    group = _groups.back().get();
  }
  fsmon_drive_c* known = group->find_drive(drive);
  if (known && strcasecmp(known->volume_name().c_str(), volume) == 0) return true;
  if (known) {
    ZKTR_PRINT(TR_WARNING, "reinitialize volume since GUID mismatch %s (new=%s, old=%s)\n", drive, volume,
               known->volume_name().c_str());
    const uint16_t old_id = known->volume_id();
    group->remove_drive(drive);
    if (!remove_volume(group->group_id(), drive, old_id))
      ZKTR_PRINT(TR_WARNING, "failed to remove %s from observer %d, volume maybe changed\n", drive,
                 int(group->group_id()));
  }
  const uint16_t id = add_volume_to_observer(group->group_id(), drive);
  if (!id) return false;
  group->add_drive(new fsmon_drive_c(volume, id, drive));
  ZKTR_PRINT(TR_DEBUG, "init fsmon by dir %s, add drive\n", dir);
  return true;
}

// ---- look-ups

fsmon_group_c* fsmon_c::_find_group_locked(const char* path) {
  if (!path || !*path) return nullptr;
  for (auto& g : _groups)
    if (g->find_drive(path)) return g.get();
  return nullptr;
}

fsmon_group_c* fsmon_c::find_group(const char* path) {
  multi_reader_lock_c r(_lock);
  return _find_group_locked(path);
}

bool fsmon_c::is_scenario_monitored(uint32_t scenario_id) {
  multi_reader_lock_c r(_lock);
  return _find_scenario(scenario_id) != nullptr;
}

journal_consolidator_i* fsmon_c::get_consolidator(uint32_t scenario_id) {
  multi_reader_lock_c r(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  return s ? s->consolidator() : nullptr;
}

void fsmon_c::collect_root_dir_infos(uint32_t scenario_id, std::vector<fsmon_root_dir_s>* out) {
  multi_reader_lock_c r(_lock);
  if (fsmon_scenario_c* s = _find_scenario(scenario_id)) s->collect_root_dir_infos(out);
}

std::string fsmon_c::collector_dir(uint32_t scenario_id) {
  uint16_t group = 0;
  {
    multi_reader_lock_c r(_lock);
    fsmon_scenario_c* s = _find_scenario(scenario_id);
    if (!s) return {};
    group = s->group_id();
  }
  return get_collector_dir(group);
}

bool fsmon_c::_find_mounted_file_path(uint32_t scenario_id, const char* path, std::string* out) {
  ZKTR_ENTRY("fsmon_c::_find_mounted_file_path");
  multi_reader_lock_c r(_lock);
  *out = path ? path : "";
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  const fsmon_scenario_c::fsmon_root_dir_c* root = s && path ? s->_which_root_dir(path) : nullptr;
  if (!root) {
    ZKTR_PRINT(TR_ERROR, "unable to find appropriate root dir to file %s\n", path ? path : "");
    return false;
  }
  const std::string& prefix = root->path_prefix();
  if (prefix.empty() || prefix.size() >= std::strlen(path)) return false;
  std::string volume = root->volume_name();
  if (!volume.empty() && (volume.back() == '/' || volume.back() == '\\')) volume.pop_back();
  const char* rest = path + prefix.size();
  if (*rest == '/' || *rest == '\\') ++rest;
  *out = volume + "/" + rest;
  return true;
}

bool fsmon_c::_if_intersecting_root_dirs_present(fsmon_scenario_c* scenario, std::vector<uint32_t>* ids) {
  bool any = false;
  for (auto& other : _scenarios) {
    if (other.get() == scenario) continue;
    for (const auto* root : scenario->root_dirs()) {
      // The configured path: a bound root keeps only its part below the volume.
      const std::string& path = root->source_path();
      if (path.empty() || !other->_which_root_dir(path.c_str())) continue;
      if (!ids) return true;
      any = true;
      ids->push_back(other->scenario_id());
      break;
    }
  }
  return any;
}

bool fsmon_c::if_root_dirs_intersect_in_other_scens(fsmon_scenario_c* scenario) {
  multi_reader_lock_c r(_lock);
  return scenario && _if_intersecting_root_dirs_present(scenario, nullptr);
}

void fsmon_c::_notify(uint32_t scenario_id, const char* id, const std::vector<std::string>& params) {
  ZKTR_ENTRY("fsmon_c::_notify");
  if (_notifier)
    _notifier->post(scenario_id, fsmon_scenario_c::host_index, id, params);
  else
    ZKTR_PRINT(TR_ERROR, "%s for scenario %u\n", id, unsigned(scenario_id));
}

// ---- start

bool fsmon_c::run_scenario(scenario_conf_c& conf, const std::vector<journal_observer_c*>& observers,
                           bool wait_for_vss_event) {
  ZKTR_ENTRY("fsmon_c::run_scenario");
  vkf_value_c v;
  const uint32_t id = conf.get_scenario_data(scenario_row::scenario_id, v).as_uint();
  // A misspelt label or type leaves a value out: refused here, named.
  if (const std::string label = conf.root_dir_run_fault(1); !label.empty()) {
    _notify(id, "CR00091", {"RootDir", label});
    return false;
  }
  run_options_s o;
  o.config_mode = static_cast<int32_t>(conf.config_mode());
  vkf_value_c b1, b2, b3, b5;
  o.build_acl = conf.get_scenario_data(scenario_row::build_acl, b1).as_bool();
  o.replace_acl = conf.get_scenario_data(scenario_row::replace_acl, b2).as_bool();
  o.sync_ads = conf.get_scenario_data(scenario_row::sync_ads, b3).as_bool();
  // The mode is a name ("Scheduled"), not a number.
  o.scheduled = conf.replication_mode() == VKF_REPL_SCHEDULED;
  o.inject = conf.get_scenario_data(scenario_row::inject, b5).as_bool();
  o.full_system = conf.application() == VKF_APP_FULL_SYSTEM;
  utl_stream_c spool;
  const bool has_spool = conf.get_spool_directory(spool, 1) && *spool.c_str();
  std::vector<std::unique_ptr<root_dir_c>> copies;
  std::vector<const root_dir_c*> roots;
  const uint64_t count = conf.master_root_dir_count();
  for (uint64_t i = 0; i < count; ++i) {
    auto copy = std::make_unique<root_dir_c>();
    if (!conf.copy_root_dir(i, 1, *copy)) {
      ZKTR_PRINT(TR_ERROR, "VKF tree is missing\n");
      break;
    }
    roots.push_back(copy.get());
    copies.push_back(std::move(copy));
  }
  if (!run_scenario(id, roots, o, has_spool ? spool.c_str() : nullptr, observers, wait_for_vss_event)) return false;
  multi_reader_lock_c r(_lock);
  if (fsmon_scenario_c* s = _find_scenario(id)) s->set_io_throttling(conf);
  return true;
}

bool fsmon_c::run_scenario(uint32_t scenario_id, const std::vector<const root_dir_c*>& roots,
                           const run_options_s& options, const char* spool_dir,
                           const std::vector<journal_observer_c*>& observers, bool wait_for_vss_event) {
  return _do_run_scenario(scenario_id, roots, options, spool_dir, observers, wait_for_vss_event);
}

bool fsmon_c::_do_run_scenario(uint32_t scenario_id, const std::vector<const root_dir_c*>& roots,
                               const run_options_s& options, const char* spool_dir,
                               const std::vector<journal_observer_c*>& observers, bool wait_for_vss_event) {
  ZKTR_ENTRY("fsmon_c::do_run_scenario");
  if (roots.empty()) return false;
  for (const root_dir_c* root : roots)
    if (!root || !root->path() || !*root->path()) {
      _notify(scenario_id, "CR00091", {"RootDir", "Path"});
      return false;
    }
  single_writer_lock_c w(_lock);
  const bool rewind = options.config_mode == config_mode_rewind;
  for (auto& s : _scenarios) {
    if ((s->config_mode() == config_mode_rewind) == rewind) {
      if (s->scenario_id() == scenario_id) return true;
      continue;
    }
    _notify(scenario_id, "CR00079", {side(options.config_mode), side(s->config_mode())});
    return false;
  }
  fsmon_group_c* group = _find_group_locked(roots.front()->path());
  if (plat::is_cluster_node()) {
    if (!group && _init_on_cluster()) group = _find_group_locked(roots.front()->path());
  } else {
    for (const root_dir_c* root : roots)
      if (!_init_by_dir(root->path())) break;
    if (!group) group = _find_group_locked(roots.front()->path());
  }
  if (!group) {
    _notify(scenario_id, "CR00078", {roots.front()->path()});
    return false;
  }
  if (spool_dir && *spool_dir && !_set_observer_dir(group, scenario_id, spool_dir)) return false;
  const uint32_t flags = (options.build_acl ? fsmon_scenario_c::option_build_acl : 0) |
                         (options.replace_acl ? fsmon_scenario_c::option_replace_acl : 0) |
                         (options.full_system ? fsmon_scenario_c::option_full_system : 0);
  auto scenario = std::make_unique<fsmon_scenario_c>(scenario_id, options.config_mode, flags, group->group_id());
  scenario->set_partners(_notifier, this, _make_consolidator);
  if (!scenario->init(scenario_id, options.sync_ads, options.scheduled, roots, group, observers)) return false;
  scenario->set_capture_flags(0);
  scenario->set_wait_for_vss_event(wait_for_vss_event);
  if (!_event_thread)
    _event_thread = std::make_unique<mtk_thread_c>(&fsmon_c::_event_processing_func, this, "FSMON event processing", 0);
  std::vector<fs_scenario_root_s> driver_roots;
  for (const auto* r : scenario->root_dirs()) driver_roots.push_back({r->volume_id(), r, nullptr});
  if (!add_root_dirs(driver_roots, flags, scenario_id, rewind ? 2 : 1)) return false;
  if (spool_dir && *spool_dir) _hold_spool_beneath(scenario_id, spool_dir);
  std::vector<uint32_t> others;
  _if_intersecting_root_dirs_present(scenario.get(), &others);
  for (uint32_t other : others) _sync_table.drop_sync_table_entries(other);
  group->add_scenario(scenario.get());
  _scenarios.push_back(std::move(scenario));
  {
    std::lock_guard<std::mutex> g(_scenario_extras_lock);
    _observers[scenario_id] = observers;
  }
  if (options.inject && !inject(scenario_id)) ZKTR_PRINT(TR_WARNING, "Unable to inject, scenario %u\n", unsigned(scenario_id));
  if (options.full_system) {
    {
      std::lock_guard<std::mutex> g(_scenario_extras_lock);
      _full_system.insert(scenario_id);
    }
    change_deny_rename_excluded_mountpoint_state(scenario_id, true);
  }
  return true;
}

bool fsmon_c::_set_observer_dir(fsmon_group_c* group, uint32_t scenario_id, const char* spool_dir) {
  ZKTR_ENTRY("fsmon_c::_set_observer_dir");
  const std::string dir = collector_of(spool_dir, group->group_id());
  if (!group->scenarios().empty()) {
    // A group in use has its directory: none means its observer is gone.
    const std::string current = get_collector_dir(group->group_id());
    if (current.empty()) {
      _notify(scenario_id, "CR00082", {std::to_string(group->group_id())});
      return false;
    }
    if (strcasecmp(current.c_str(), dir.c_str()) != 0) _notify(scenario_id, "WR00083", {dir, current});
    return true;
  }
  if (!fits(dir)) {
    ZKTR_PRINT(TR_ERROR, "collector directory of %zu characters refused\n", dir.size());
    _notify(scenario_id, "CR00084", {dir.substr(0, 256)});
    return false;
  }
  if (!file_manipulation_n::create_directory(dir.c_str(), false, true)) {
    _notify(scenario_id, "CR00084", {dir});
    return false;
  }
  file_manipulation_n::remove_dir_content(dir.c_str(), false);
  if (!set_collector_dir(group->group_id(), dir.c_str())) {
    _notify(scenario_id, "CR00081", {dir, std::to_string(group->group_id())});
    return false;
  }
  return true;
}

// Its own files are no changes to capture, and each of them through the
// mount cost the daemon a round trip (a quarter of a streaming master's CPU).
void fsmon_c::_hold_spool_beneath(uint32_t scenario_id, const char* spool_dir) {
  ZKTR_ENTRY("fsmon_c::_hold_spool_beneath");
  std::string host;
  if (!plat::map_engine_path(spool_dir, &host, false)) return;
  {
    std::lock_guard<std::mutex> g(_scenario_extras_lock);
    if (_spools_beneath.count(scenario_id)) return;
  }
  const int fd = open_beneath_capture(spool_dir);
  if (fd < 0) return;
  plat::hold_beneath_mount(host, fd);
  ZKTR_PRINT(TR_DEBUG, "Spool %s of scenario %u is reached beneath capture.\n", spool_dir, unsigned(scenario_id));
  std::lock_guard<std::mutex> g(_scenario_extras_lock);
  _spools_beneath[scenario_id] = host;
}

void fsmon_c::_release_spool_beneath(uint32_t scenario_id) {
  std::string host;
  {
    std::lock_guard<std::mutex> g(_scenario_extras_lock);
    auto it = _spools_beneath.find(scenario_id);
    if (it == _spools_beneath.end()) return;
    host = std::move(it->second);
    _spools_beneath.erase(it);
  }
  plat::release_beneath_mount(host);
}

// ---- stop

bool fsmon_c::stop_scenario(uint32_t scenario_id, bool remove_collector_content) {
  ZKTR_ENTRY("fsmon_c::do_stop_scenario");
  single_writer_lock_c w(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  if (!s) return true;
  bool full_system = false;
  {
    std::lock_guard<std::mutex> g(_scenario_extras_lock);
    full_system = _full_system.erase(scenario_id) != 0;
  }
  if (full_system) change_deny_rename_excluded_mountpoint_state(scenario_id, false);
  {
    std::lock_guard<std::mutex> g(_vss_lock);
    std::erase(_vss_waiters, scenario_id);
    _vss_texts.erase(scenario_id);
    if (_vss_waiters.empty()) _vss_wait = false;
  }
  std::unique_ptr<fsmon_scenario_c> record;
  for (auto it = _scenarios.begin(); it != _scenarios.end(); ++it)
    if (it->get() == s) {
      record = std::move(*it);
      _scenarios.erase(it);
      break;
    }
  for (auto& g : _groups) {
    if (!g->remove_scenario(s)) continue;
    if (g->scenarios().empty() && remove_collector_content) {
      const std::string dir = get_collector_dir(g->group_id());
      if (dir.empty())
        ZKTR_PRINT(TR_WARNING, "Unable to obtain collector dir for group %u\n", unsigned(g->group_id()));
      else
        file_manipulation_n::remove_dir_content(dir.c_str(), false);
    }
    break;
  }
  _release_spool_beneath(scenario_id);
  const bool ok = remove_scenario(scenario_id);
  _sync_table.drop_sync_table_entries(scenario_id);
  {
    std::lock_guard<std::mutex> g(_scenario_extras_lock);
    _skip_written.erase(scenario_id);
    _observers.erase(scenario_id);
    _capture_gaps.erase(scenario_id);
  }
  if (_scenarios.empty() && !fs_manager_c::unload_driver())
    _notify(scenario_id, "WR00108", {});
  record.reset();
  return ok;
}

void fsmon_c::stop_all_scenarios() {
  ZKTR_ENTRY("fsmon_c::stop_all_scenarios");
  std::vector<uint32_t> ids;
  {
    multi_reader_lock_c r(_lock);
    for (auto& s : _scenarios) ids.push_back(s->scenario_id());
  }
  for (uint32_t id : ids) stop_scenario(id, true);
}

void fsmon_c::unload_driver() {
  ZKTR_ENTRY("fsmon_c::unload_driver");
  if (fs_manager_c::unload_driver())
    ZKTR_PRINT(TR_LOG, "Driver is unloaded successfully\n");
  else
    ZKTR_PRINT(TR_ERROR, "Unable to unload driver.\n");
}

void fsmon_c::clear_driver_parameters() {
  ZKTR_ENTRY("fsmon_c::clear_driver_parameters");
  const uint32_t e = registry_key_c::delete_key("System\\CurrentControlSet\\services\\vaze\\Parameters", 3);
  if (e != 0 && e != 2) ZKTR_PRINT(TR_ERROR, "Unable to delete the parameters of the driver, %u\n", unsigned(e));
  unload_driver();
}

// ---- controls

bool fsmon_c::_state_of(uint32_t scenario_id, uint32_t kind, bool value) {
  multi_reader_lock_c r(_lock);
  return _find_scenario(scenario_id) && _change_state(scenario_id, kind, value);
}

bool fsmon_c::change_freeze_state(uint32_t scenario_id, int thaw) {
  return _state_of(scenario_id, st_freeze, thaw == 0);
}

bool fsmon_c::change_suspend_state(uint32_t scenario_id, bool on) { return _state_of(scenario_id, st_suspend, on); }

bool fsmon_c::change_notification_state(uint32_t scenario_id, uint64_t* rotation_point, bool on, bool drop_queued) {
  multi_reader_lock_c r(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  if (!s || !_change_state(scenario_id, st_notification, on)) return false;
  s->set_notification_mode(on);
  bool ok = true;
  if (on && rotation_point) ok = rotate_now(s->group_id(), rotation_point);
  if (drop_queued) s->delete_journal_queue();
  return ok;
}

bool fsmon_c::change_skip_written_data_state(uint32_t scenario_id, bool on) {
  if (!_state_of(scenario_id, st_skip_written, on)) return false;
  std::lock_guard<std::mutex> g(_scenario_extras_lock);
  if (on)
    _skip_written.insert(scenario_id);
  else
    _skip_written.erase(scenario_id);
  return true;
}

bool fsmon_c::change_deny_rename_excluded_mountpoint_state(uint32_t scenario_id, bool on) {
  return _state_of(scenario_id, st_deny_rename_mountpoint, on);
}

bool fsmon_c::is_scenario_in_skip_written_data_mode(uint32_t scenario_id) {
  multi_reader_lock_c r(_lock);
  if (!_find_scenario(scenario_id)) return false;
  std::lock_guard<std::mutex> g(_scenario_extras_lock);
  return _skip_written.count(scenario_id) != 0;
}

bool fsmon_c::change_journal_directory(uint32_t scenario_id, const char* spool_dir) {
  ZKTR_ENTRY("fsmon_c::change_journal_directory");
  multi_reader_lock_c r(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  if (!s || !spool_dir) return false;
  const std::string dir = collector_of(spool_dir, s->group_id());
  if (!fits(dir) || !file_manipulation_n::create_directory(dir.c_str(), false, true)) {
    ZKTR_PRINT(TR_ERROR, "Fail to create raw journal directory <%s>!", dir.substr(0, 256).c_str());
    return false;
  }
  // The stored directory follows with the driver's next journal (general event kind 1).
  return set_observer_journal_directory(s->group_id(), dir.c_str());
}

void fsmon_c::regulate_read(uint32_t scenario_id, int64_t bytes) {
  throttler_c* throttler = nullptr;
  {
    multi_reader_lock_c r(_lock);
    if (fsmon_scenario_c* s = _find_scenario(scenario_id)) throttler = &s->io_throttler();
  }
  // Regulating may sleep: never under the monitor lock.
  if (throttler) throttler->regulate(static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX)));
}

// ---- sync tables

bool fsmon_c::add_sync_entries(uint32_t scenario_id, std::vector<fs_sync_table_entry_base_s>& entries) {
  return fs_manager_c::add_sync_table_entries(scenario_id, entries);
}

bool fsmon_c::set_sync_offset(uint64_t entry_id, int64_t offset) { return set_sync_entry_offset(entry_id, offset); }

bool fsmon_c::add_sync_table(uint32_t scenario_id, const std::vector<std::string>& paths) {
  ZKTR_ENTRY("fsmon_c::add_sync_table");
  multi_reader_lock_c r(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  if (!s) return false;
  if (_if_intersecting_root_dirs_present(s, nullptr)) {
    ZKTR_PRINT(TR_DEBUG, "For scenario %u sync table is dropped: previous scenarios are running\n",
               unsigned(scenario_id));
    return false;
  }
  std::vector<fs_sync_table_entry_base_s> entries;
  for (const std::string& path : paths) {
    if (!fits(path)) {
      ZKTR_PRINT(TR_ERROR, "Unable to add a file of %zu characters to sync table\n", path.size());
      continue;
    }
    const fsmon_scenario_c::fsmon_root_dir_c* root = s->_which_root_dir(path.c_str());
    if (!root) {
      ZKTR_PRINT(TR_ERROR, "Unable to add file %s to sync table: unable to find appropriate root dir\n",
                 path.c_str());
      continue;
    }
    fs_sync_table_entry_base_s e;
    e.path = path;
    e.volume_id = root->volume_id();
    e.id = UINT64_MAX;
    entries.push_back(std::move(e));
  }
  return _sync_table.add_sync_table_entries(scenario_id, entries);
}

bool fsmon_c::set_sync_table(uint32_t scenario_id) {
  multi_reader_lock_c r(_lock);
  if (!_find_scenario(scenario_id)) return false;
  const bool dropped = _sync_table.drop_sync_table_entries(scenario_id);
  return drop_sync_tables(scenario_id) && dropped;
}

// ---- journal hand-off

void fsmon_c::_on_new_journal(const char* path, uint16_t observer_id) {
  ZKTR_ENTRY("fsmon_c::_on_new_journal");
  ZKTR_PRINT(TR_LOG, "Got journal %s from observer #%u\n", path, unsigned(observer_id));
  std::unique_lock<std::mutex> g(_queue_lock);
  while (_queue.size() >= _queue_limit) {
    g.unlock();
    const mtk_event_err_t rc = _stop_event.wait(100);
    if (rc != mtk_event_timeout) {
      file_manipulation_n::remove_path(path);
      return;
    }
    g.lock();
  }
  _queue.emplace_back(path, observer_id);
  g.unlock();
  _new_journal_event.set();
}

size_t fsmon_c::queued_journals(uint32_t scenario_id) {
  multi_reader_lock_c r(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  return s ? s->queued_journals() : 0;
}

size_t fsmon_c::queued_journal_files() {
  std::lock_guard<std::mutex> g(_queue_lock);
  return _queue.size();
}

void fsmon_c::_event_processing_func(void* self) { static_cast<fsmon_c*>(self)->_event_loop(); }

void fsmon_c::_event_loop() {
  ZKTR_ENTRY("fsmon_c::_event_loop");
  if (_new_journal_event.wait(mtk_event_c::Infinite, true) != mtk_event_signaled) return;
  while (!_stop_event.signaled()) {
    std::unique_lock<std::mutex> g(_queue_lock);
    if (_queue.empty()) {
      g.unlock();
      if (_new_journal_event.wait(mtk_event_c::Infinite, true) != mtk_event_signaled) return;
      continue;
    }
    std::pair<std::string, uint16_t> entry = std::move(_queue.front());
    _queue.pop_front();
    g.unlock();
    // A nameless journal goes on to the reader, which reports it unreadable.
    if (entry.first.size() >= path_n::max_path) {
      ZKTR_PRINT(TR_ERROR, "journal path of %zu characters refused\n", entry.first.size());
      continue;
    }
    multi_reader_lock_c r(_lock);
    if (fsmon_group_c* group = fsmon_monitor_c::find_group(entry.second)) {
      _process_journal(entry.first.c_str(), group);
    } else {
      message_c m("CR00085");
      m << static_cast<unsigned int>(entry.second) << entry.first.c_str();
      _on_error(m, 0);
    }
  }
}

void fsmon_c::_process_journal(const char* path, fsmon_group_c* group) {
  ZKTR_ENTRY("fsmon_c::_process_journal");
  cut_reader_c reader(path);
  // A raw journal is read once, in this pass, and deleted with its last map;
  // a start empties the collector. So no record is marked executed: marks
  // had no reader, and cost a write fault and a dirtied page a record.
  reader.set_read_only();
  if (reader.state() == journal_reader_c::st_failed) {
    if (message_c* e = reader.error()) {
      _on_error(*e, group->group_id());
    } else {
      message_c m("ER00115");
      m << path;
      _on_error(m, group->group_id());
    }
    reader.reset();
    return;
  }
  auto* counter = new mtk_ref_counter_c;
  group->start_new_journal(&reader, counter, path);
  const bool print = cfg_get_bool("PrintJournalTrace", true);
  while (journal_event_c* e = reader._read_event(nullptr, print, true)) {
    auto* u = e->type == jtype::user ? dynamic_cast<usr_event_c*>(e) : nullptr;
    if (u && u->user_type == vss_event_kind)
      _vss_fan_out(reader, u, group, counter);
    else
      group->process_journal_event(e);
  }
  if (reader.state() == journal_reader_c::st_failed) {
    if (message_c* e = reader.error())
      _on_error(*e, group->group_id());
    else
      ZKTR_PRINT(TR_ERROR, "Unspecified error while reading journal %s\n", path);
  }
  reader.reset();
  group->finish_journal();
  _journals_ready(group);
}

void fsmon_c::_vss_fan_out(journal_reader_c& reader, usr_event_c* event, fsmon_group_c* group,
                           mtk_ref_counter_c* counter) {
  ZKTR_ENTRY("fsmon_c::_vss_fan_out");
  // The extra share keeps the file while the old maps go and the new ones come.
  fsmon_jour_map_c::take_share(counter);
  group->finish_journal();
  _journals_ready(group);
  group->start_new_journal(&reader, counter, reader.name());
  {
    std::lock_guard<std::mutex> g(_vss_lock);
    const uint32_t own = event->user_id;
    if (std::find(_vss_waiters.begin(), _vss_waiters.end(), own) == _vss_waiters.end()) {
      ZKTR_PRINT(TR_ERROR, "unexpected vss-event for scenario %u (total: %u)\n", unsigned(own),
                 unsigned(_vss_waiters.size()));
      group->process_journal_event(event);
    } else {
      const std::string text = event->get_name();
      // Each copy's journal takes its own id and text, not the raw record's.
      const auto process_as = [&](uint32_t id, const std::string& name) {
        event->user_id = id;
        event->set_name(name.c_str());
        event->rewritten = id != own || name != text;
        group->process_journal_event(event);
      };
      for (uint32_t id : _vss_waiters) {
        ZKTR_PRINT(TR_DEBUG, "scenario %u spawns brand new new vss-events for scenario %u (total: %u)\n",
                   unsigned(own), unsigned(id), unsigned(_vss_waiters.size()));
        const auto asked = _vss_texts.find(id);
        if (asked == _vss_texts.end() || asked->second.empty()) {
          process_as(id, text);
          continue;
        }
        for (const std::string& t : asked->second) process_as(id, t);
      }
      event->user_id = own;
      event->set_name(text.c_str());
      event->rewritten = false;
      _vss_waiters.clear();
      _vss_texts.clear();
      _vss_wait = false;
    }
  }
  group->finish_journal();
  _journals_ready(group);
  static_cast<cut_reader_c&>(reader).raise_timestamp();
  group->start_new_journal(&reader, counter, reader.name());
  fsmon_jour_map_c::release_share(counter, reader.name());
}

bool fsmon_c::add_user_event(uint32_t scenario_id, int32_t kind, const char* text) {
  ZKTR_ENTRY("fsmon_c::add_user_event");
  multi_reader_lock_c r(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  if (!s) return false;
  if (kind == static_cast<int32_t>(vss_event_kind)) {
    std::lock_guard<std::mutex> g(_vss_lock);
    // Each text once per waiter: the bookmark that comes back carries them all.
    std::vector<std::string>& texts = _vss_texts[scenario_id];
    const std::string asked = text ? text : "";
    const bool new_text = std::find(texts.begin(), texts.end(), asked) == texts.end();
    if (std::find(_vss_waiters.begin(), _vss_waiters.end(), scenario_id) != _vss_waiters.end()) {
      ZKTR_PRINT(TR_DEBUG, "Found existing scenario %u who is waiting for vss event, skip this round",
                 unsigned(scenario_id));
      if (new_text) texts.push_back(asked);
      return true;
    }
    texts.assign(1, asked);
    _vss_waiters.push_back(scenario_id);
    if (_vss_waiters.size() > 1) {
      ZKTR_PRINT(TR_DEBUG, "Found %u scenarios waiting for same vss event, skip this scenario %u, the heading one is %u",
                 unsigned(_vss_waiters.size()), unsigned(scenario_id), unsigned(_vss_waiters.front()));
      return true;
    }
    ZKTR_PRINT(TR_DEBUG, "add vss-event for scenario %u", unsigned(scenario_id));
    if (_write_user_event(s->group_id(), text, scenario_id, vss_event_kind)) return true;
    // A refused request leaves no one to answer the others: the id goes, so
    // that the next VSS bookmark is sent instead of answered true.
    std::erase(_vss_waiters, scenario_id);
    _vss_texts.erase(scenario_id);
    if (_vss_waiters.empty()) _vss_wait = false;
    return false;
  }
  return _write_user_event(s->group_id(), text, scenario_id, static_cast<uint32_t>(kind));
}

bool fsmon_c::add_application_event(uint32_t scenario_id, int32_t code, uint64_t value, const void* data,
                                    size_t length) {
  multi_reader_lock_c r(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  if (!s) return false;
  const std::string text = data ? std::string(static_cast<const char*>(data), length) : std::string();
  return write_application_event(s->group_id(), text.c_str(), nullptr, scenario_id, static_cast<uint32_t>(code),
                                 value, nullptr);
}

bool fsmon_c::add_journal_observer_to_scenario(uint32_t scenario_id, journal_observer_c* observer) {
  multi_reader_lock_c r(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  if (!s || !observer) return false;
  std::lock_guard<std::mutex> g(_scenario_extras_lock);
  auto& listed = _observers[scenario_id];
  if (std::find(listed.begin(), listed.end(), observer) != listed.end()) return true;
  listed.push_back(observer);
  s->observers()->add_observer(observer);
  return true;
}

bool fsmon_c::remove_journal_observer_from_scenario(uint32_t scenario_id, journal_observer_c* observer) {
  multi_reader_lock_c r(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  if (!s) return false;
  std::lock_guard<std::mutex> g(_scenario_extras_lock);
  auto& listed = _observers[scenario_id];
  auto it = std::find(listed.begin(), listed.end(), observer);
  if (it == listed.end()) return false;
  listed.erase(it);
  // The subject has no removal: it is filled again with the rest.
  s->observers()->clear_observers();
  for (journal_observer_c* o : listed) s->observers()->add_observer(o);
  return true;
}

bool fsmon_c::lock_scenario_observers(uint32_t scenario_id) {
  multi_reader_lock_c r(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  if (!s) return false;
  s->observers()->lock().lock();
  return true;
}

bool fsmon_c::unlock_scenario_observers(uint32_t scenario_id) {
  multi_reader_lock_c r(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  if (!s) return false;
  s->observers()->lock().unlock();
  return true;
}

void fsmon_c::set_journal_ready(uint32_t scenario_id, std::function<void()> ready) {
  std::lock_guard<std::mutex> g(_scenario_extras_lock);
  if (ready)
    _journal_ready[scenario_id] = std::move(ready);
  else
    _journal_ready.erase(scenario_id);
}

// Under the lock: a receiver going away waits for its call to end.
void fsmon_c::_journals_ready(fsmon_group_c* group) {
  std::lock_guard<std::mutex> g(_scenario_extras_lock);
  if (_journal_ready.empty()) return;
  for (fsmon_scenario_c* s : group->scenarios())
    if (auto it = _journal_ready.find(s->scenario_id()); it != _journal_ready.end()) it->second();
}

content_map_c* fsmon_c::get_next_journal(uint32_t scenario_id) { return fsmon_monitor_c::get_next_journal(scenario_id); }

bool fsmon_c::should_scenario_be_stopped(uint32_t scenario_id) {
  multi_reader_lock_c r(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  return s && s->critical_error();
}

void fsmon_c::_on_error(const message_c& message, uint16_t observer_id) {
  ZKTR_ENTRY("fsmon_c::_on_error");
  const bool critical = message.id() && message.id()[0] == 'C';
  multi_reader_lock_c r(_lock);
  if (observer_id == 0) {
    for (auto& g : _groups) g->send_error_to_scenarios(message, critical);
    return;
  }
  if (fsmon_group_c* g = fsmon_monitor_c::find_group(observer_id)) {
    g->send_error_to_scenarios(message, critical);
    return;
  }
  ZKTR_PRINT(TR_ERROR, "Received ZIVA error if %s [%s] for unknown observer %u\n", message.id(), message.text(),
             unsigned(observer_id));
}

bool fsmon_c::take_capture_gap(uint32_t scenario_id, fsmon_capture_gap_s* gap) {
  std::lock_guard<std::mutex> g(_scenario_extras_lock);
  auto it = _capture_gaps.find(scenario_id);
  if (it == _capture_gaps.end()) return false;
  if (gap) *gap = std::move(it->second);
  _capture_gaps.erase(it);
  return true;
}

void fsmon_c::_on_driver_back() {
  ZKTR_ENTRY("fsmon_c::_on_driver_back");
  std::vector<uint32_t> ids;
  {
    multi_reader_lock_c r(_lock);
    for (auto& s : _scenarios) ids.push_back(s->scenario_id());
  }
  {
    std::lock_guard<std::mutex> g(_scenario_extras_lock);
    for (uint32_t id : ids) _capture_gaps[id].any_file = true;
  }
  for (uint32_t id : ids) _notify(id, "WR03007", {});
}

// What no journal holds reaches the replicas only by a synchronisation: the
// scenarios of the group take it as a gap of capture, in the files named
// below their roots when the driver named them, else in any file.
void fsmon_c::_on_changes_lost(uint16_t observer_id, const std::string& text, const std::vector<std::string>& names) {
  ZKTR_ENTRY("fsmon_c::_on_changes_lost");
  std::vector<uint32_t> ids;
  std::map<uint32_t, fsmon_capture_gap_s> gaps;
  {
    multi_reader_lock_c r(_lock);
    for (auto& g : _groups)
      if (observer_id == 0 || g->group_id() == observer_id)
        for (fsmon_scenario_c* s : g->scenarios()) {
          ids.push_back(s->scenario_id());
          fsmon_capture_gap_s& gap = gaps[s->scenario_id()];
          gap.any_file = names.empty();
          for (const std::string& name : names)
            for (auto& [root, rel] : s->names_below_roots(name)) gap.files[root].insert(std::move(rel));
        }
  }
  if (ids.empty()) {
    ZKTR_PRINT(TR_ERROR, "Lost changes of unknown observer %u: %s\n", unsigned(observer_id), text.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> g(_scenario_extras_lock);
    for (auto& [id, gap] : gaps) {
      // Gaps not taken yet add up; one of any file covers them all.
      fsmon_capture_gap_s& kept = _capture_gaps[id];
      kept.any_file = kept.any_file || gap.any_file;
      for (auto& [root, rels] : gap.files) kept.files[root].merge(rels);
    }
  }
  for (uint32_t id : ids) _notify(id, "WR03006", {text});
}

void fsmon_c::_on_notify_event(unsigned char* record) {
  if (!record) return;
  const uint16_t observer_id = le_n::get16(record + 12);
  multi_reader_lock_c r(_lock);
  if (fsmon_group_c* g = fsmon_monitor_c::find_group(observer_id))
    g->on_notify_event(record, plat::capture::notification_size);
}
