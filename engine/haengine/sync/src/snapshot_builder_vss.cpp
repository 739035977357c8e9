// The shadow-copy members of the snapshot builder: whether this run walks
// inside shadow copies, taking them with a bounded number of attempts, the
// path of a root directory inside its copy, and their release.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "scenario_conf/protected_values.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "stats/sync_stats.h"
#include "sync/snapshot_builder.h"
#include "mtk/sync.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

constexpr uint32_t retry_wait_ms = 3000;

// The drives ("C:\\") or volume GUID paths of the root directories, as VSS
// names volumes.
std::vector<std::string> volumes_of(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const std::string& r : roots) {
    std::string v;
    if (path_n::is_volume_guid_path(r.c_str(), true)) {
      const size_t brace = r.find('}');
      v = brace == std::string::npos ? r : r.substr(0, brace + 1) + "\\";
      for (char& c : v)
        if (c == '/') c = '\\';
    } else if (r.size() >= 2 && r[1] == ':') {
      v = std::string(1, char(std::toupper(static_cast<unsigned char>(r[0])))) + ":\\";
    }
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

void fill(string_list_c& list, const std::vector<std::string>& names) {
  for (const std::string& n : names) list.add_string(n.c_str());
}

// Under the snapshot lock, as every caller asks.
bool available(volume_snapshot_man_c* m) {
  mtk_lock_c hold(&volume_snapshot_man_c::lock());
  return m && m->implementation() && m->implementation()->is_available();
}

}  // namespace


namespace {
// The count as read, 0 until then; an atomic: pool threads may still ask while the process exits.
std::atomic<uint32_t> vss_attempt_count_read{0};
}  // namespace

uint32_t snapshot_builder_c::vss_attempts() {
  if (const uint32_t known = vss_attempt_count_read.load()) return known;
  uint32_t n = 3;
  if (cfg_value_c* v = cfg_find_value("MaxVSSRetryCount", nullptr)) {
    const uint32_t configured = v->as_uint();
    // A bound keeps a mistyped value from retrying for hours.
    if (configured > n) n = std::min<uint32_t>(configured, 100);
  }
  uint32_t unread = 0;
  if (vss_attempt_count_read.compare_exchange_strong(unread, n)) {
    ZKTR_ENTRY("snapshot_builder_c::vss_attempts");
    ZKTR_PRINT(TR_DEBUG, "MaxVSSRetryCount is set to %d\n", int(n));
  }
  return vss_attempt_count_read.load();
}

void snapshot_builder_c::forget_vss_attempts() { vss_attempt_count_read = 0; }

bool snapshot_builder_c::_is_vss_side() {
  if (_master_parent()) return true;
  sync_stats_c* stats = _driver.stats();
  return _parent_side && _scenario.facts().application == VKF_APP_FULL_SYSTEM && stats &&
         stats->get_current_sync_type() == sync_stats_c::sync_type_volume;
}

bool snapshot_builder_c::_vss_enable() {
  ZKTR_ENTRY("snapshot_builder_c::_vss_enable");
  if (_driver.is_out_of_band()) return false;
  const bool key = cfg_get_bool("DirSnapshotWithVSS", true);
  sync_stats_c* stats = _driver.stats();
  const bool volume = stats && stats->get_current_sync_type() == sync_stats_c::sync_type_volume;
  if (!key) {
    if (!volume) return false;
    ZKTR_PRINT(TR_DEBUG, "VSS snapshot is required for volume synchronization, turn on VSS this time.");
    return true;
  }
  if (_scenario.facts().replication_mode == VKF_REPL_SCHEDULING && !_scenario.capture()) {
    ZKTR_PRINT(TR_DEBUG, "not using VSS snapshot for synchronization, it's Scheduling mode and driver not loaded");
    return volume;
  }
  if (volume) return true;
  // A host that takes no shadow copies freezes change capture instead: with
  // copies taken as if it could, every synchronisation would fail.
  // So does a host whose volumes no provider supports (a file system that
  // cannot clone files, here), or a copy would fail every attempt.
  std::unique_ptr<volume_snapshot_man_c> probe = _host->new_vss_manager(_driver.scenario_id());
  string_list_c volumes;
  fill(volumes, volumes_of(_root_paths()));
  bool takes = false;
  {
    mtk_lock_c hold(&volume_snapshot_man_c::lock());
    takes = available(probe.get()) && probe->implementation()->supports_volumes(&volumes);
  }
  if (!takes) ZKTR_PRINT(TR_LOG, "No shadow copies of these volumes: change capture is frozen instead\n");
  return takes;
}

void snapshot_builder_c::_set_vss_storage() {
  ZKTR_ENTRY("snapshot_builder_c::_set_vss_storage");
  cfg_value_c* size_value = cfg_find_value("SnapshotStorageSize", nullptr);
  const uint64_t size = size_value ? size_value->as_uint64() : 0;
  std::string storage = "?";
  if (cfg_value_c* v = cfg_find_value("SnapshotStorageVolume", nullptr)) {
    const char* t = v->current_string();
    if (t && std::isalpha(static_cast<unsigned char>(t[0])))
      storage = std::string(1, char(std::toupper(static_cast<unsigned char>(t[0])))) + ":\\";
  }
  std::unique_ptr<volume_snapshot_man_c> m = _host->new_vss_manager(_driver.scenario_id());
  if (!m) return;
  string_list_c volumes;
  fill(volumes, volumes_of(_root_paths()));
  // The result stays unchecked: a copy may still fit where the storage is.
  m->prepare(&volumes, storage.c_str(), size, 0);
}

bool snapshot_builder_c::_prepare_vss() {
  ZKTR_ENTRY("snapshot_builder_c::_prepare_vss");
  const uint32_t count = vss_attempts();
  sync_stats_c* stats = _driver.stats();
  for (uint32_t i = 0; i < count; ++i) {
    if (!_is_vss_side() || !_vss_enable()) return true;
    _vss = _host->new_vss_manager(_driver.scenario_id());
    if (_vss && _scenario.facts().application == VKF_APP_FULL_SYSTEM) _vss->select_writers(&_vss->writers, false, true);
    if (_host->service_stopping() || _driver.stop_event().signaled() || stopping()) {
      ZKTR_PRINT(TR_DEBUG, "stop event signaled, stopping directory snapshot build\n");
      return false;
    }
    if (stats && stats->is_sync()) {
      // "sync start": its length, the text with its zero, the child and the further children.
      std::vector<unsigned char> mark(4 + 11 + 4 + 4 * _further.size());
      be_n::put32(mark.data(), 11);
      std::memcpy(mark.data() + 4, "sync start", 11);
      be_n::put32(mark.data() + 15, uint32_t(_kid));
      for (size_t k = 0; k < _further.size(); ++k) be_n::put32(mark.data() + 19 + 4 * k, _further[k]);
      utl_stream_c text;
      make_internal_value(mark.data(), mark.size(), text);
      if (sync_capture_i* capture = _scenario.capture()) capture->add_user_event(_driver.scenario_id(), 4, text.c_str());
    }
    bool created = false;
    if (_vss) {
      const bool can = available(_vss.get());
      _vss_set.clear();
      if (can) {
        // One snapshot per volume, each entry named after its volume.
        const std::vector<std::string> names = volumes_of(_root_paths());
        string_list_c volumes;
        fill(volumes, names);
        ptr_string_list_c ids;
        created = _vss->create_snapshot(&volumes, "Synchronization", snapshot_type::synchronization, &ids);
        for (const void* p = ids.first(); p; p = ids.next()) {
          const char* volume = ids.get_current_name();
          _vss_set.emplace_back(volume ? volume : "", static_cast<const char*>(p));
        }
        free_snapshot_list(&ids);
        if (created && _vss_set.size() != names.size()) created = false;
      }
    }
    if (_host->service_stopping()) {
      ZKTR_PRINT(TR_DEBUG, "service stop event signaled, status: snapshot created without expose\n");
      return false;
    }
    if (created) {
      for (const auto& [volume, id] : _vss_set) {
        char buffer[4096] = {};
        if (!_vss->get_snapshot_device(id.c_str(), buffer)) break;
        const std::string device = buffer;
        const std::string key = path_n::is_volume_guid_path(volume.c_str(), true) ? volume : volume.substr(0, 1);
        {
          std::lock_guard<std::mutex> hold(_volume_map_lock);
          _volume_map[key] = device;
        }
        if (_host->service_stopping()) {
          ZKTR_PRINT(TR_DEBUG, "VSS stop event signaled, status: snapshot created expose chancelled\n");
          return false;
        }
      }
      _host->rotate_journal();
      return true;
    }
    _scenario.notifications().notify("WM04411", {_vss && _vss->implementation()
                                                     ? std::string(_vss->implementation()->get_last_error())
                                                     : std::string("no shadow copies on this host")});
    _clear_vss_snapshots();
    _vss.reset();
    ZKTR_PRINT(TR_ERROR, "Failed to create VSS snapshot (%d)\n", int(count - i));
    if (i + 1 < count) {
      // Waits in short steps on the one clock, so that a stop is not held up.
      for (uint32_t waited = 0; waited < retry_wait_ms && !stopping() && !_driver.stop_event().signaled();
           waited += 100)
        plat::sleep_for_ms(100);
      continue;
    }
    z_command_c stop(z_cmd::stop, 'P', 0);
    stop.set_id(utl_n::sequential_number());
    stop.data()->add_generic_value("Reason", "ByError");
    stop.data()->add_generic_value("SelfCmd", true);
    _driver.send_command(stop);
    return false;
  }
  return false;
}

bool snapshot_builder_c::_shadow_copy_path(uint32_t root, std::string& out) {
  out.clear();
  scenario_conf_c* conf = _driver.conf();
  const char* p = conf ? conf->get_root_dir_path(root, _driver.host_index()) : nullptr;
  if (!p || !*p) return false;
  const std::string path = p;
  std::lock_guard<std::mutex> hold(_volume_map_lock);
  if (path_n::is_volume_guid_path(p, true)) {
    std::string key = path;
    for (char& c : key)
      if (c == '/') c = '\\';
    if (key.back() != '\\') key += "\\";
    auto it = _volume_map.find(key);
    if (it == _volume_map.end()) return false;
    out = it->second;
    return true;
  }
  utl_stream_c mounted;
  if (path_n::dir_is_mount_point(p, mounted) && mounted.c_str() && *mounted.c_str()) {
    auto it = _volume_map.find(mounted.c_str());
    if (it == _volume_map.end()) return false;
    out = it->second;
    return true;
  }
  auto it = _volume_map.find(path.substr(0, 1));
  if (it == _volume_map.end()) return false;
  out = it->second + "\\" + (path.size() > 3 ? path.substr(3) : std::string());
  return true;
}

void snapshot_builder_c::_clear_vss_snapshots() {
  ZKTR_ENTRY("snapshot_builder_c::_clear_vss_snapshots");
  if (!_vss || _vss_set.empty()) return;
  for (const auto& [volume, id] : _vss_set) {
    if (_host->service_stopping()) {
      ZKTR_PRINT(TR_DEBUG, "VSS stop event signaled, status: snapshot unmount chancelled\n");
      return;
    }
    _vss->delete_snapshot(id.c_str());
  }
  _vss_set.clear();
  std::lock_guard<std::mutex> hold(_volume_map_lock);
  _volume_map.clear();
}
