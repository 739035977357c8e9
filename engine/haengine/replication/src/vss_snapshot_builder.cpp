/*
 * Takes VSS snapshots of the volumes that hold a scenario's root directories and gives the path of
 * each root inside its snapshot. A build drops the earlier set, reduces the roots to distinct
 * volumes, sets the shadow storage, creates the snapshots, asks for their device paths and joins
 * each root's directory to its device. The manager doubles as the success flag: it exists after a
 * good build and is reset on failure. The root paths point into snapshots that the builder deletes
 * on the next build, on clearing and in its destructor, so they must not be used after that.
 */
#include "replication/vss_snapshot_builder.h"

#include <algorithm>
#include <cctype>

#include "mtk/sync.h"
#include "storage_utilities/volume_snapshot.h"
#include "storage_utilities/volume_snapshot_man.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/path.h"
#include "utl/string_list.h"

namespace {

// "C:/" -> "C:\\", a GUID path keeps its form with backslashes.
std::string vss_volume(const std::string& name) {
  // The spellings "c:/", "C:" and "C:/" all become "C:\", so one volume compares equal however the
  // configuration writes it. An empty name stays empty.
  std::string v = name;
  std::replace(v.begin(), v.end(), '/', '\\');
  if (v.size() == 2 && v[1] == ':') v += "\\";
  if (!v.empty() && v.back() != '\\') v += "\\";
  if (v.size() >= 1 && v[1] == ':') v[0] = char(std::toupper(static_cast<unsigned char>(v[0])));
  return v;
}

// Devices are stored by drive letter, or by the GUID path of a volume without one.
std::string volume_key(const std::string& vss_name) {
  // "C:\" gives the key "C", while a GUID path is its own key, closing backslash included. Lookups
  // must pass through vss_volume first, or the case and the slashes may not match.
  return vss_name.size() >= 2 && vss_name[1] == ':' ? vss_name.substr(0, 1) : vss_name;
}

}  // namespace

std::string vss_snapshot_builder_c::volume_name(const std::string& name) { return vss_volume(name); }

vss_snapshot_builder_c::vss_snapshot_builder_c(std::string scenario_name, uint32_t scenario_id, uint64_t host_index,
                                               const std::string& spool_dir)
    : _scenario_name(std::move(scenario_name)), _scenario_id(scenario_id), _host_index(host_index) {
  if (cfg_value_c* v = cfg_find_value("SnapshotStorageSize", nullptr)) _storage_size = v->as_uint64();
  // The letter comes from the setting if that starts with a letter, else from the spool directory,
  // else it is C. With a spool of "d:/spool" and no setting the storage volume is "D:\".
  char letter = spool_dir.empty() ? 'C' : spool_dir[0];
  if (cfg_value_c* v = cfg_find_value("SnapshotStorageVolume", nullptr)) {
    const char* t = v->current_string();
    if (t && std::isalpha(static_cast<unsigned char>(t[0]))) letter = t[0];
  }
  _storage_volume = std::string(1, char(std::toupper(static_cast<unsigned char>(letter)))) + ":\\";
}

vss_snapshot_builder_c::~vss_snapshot_builder_c() { clear_snapshots(); }

bool vss_snapshot_builder_c::build_snapshots(const char* set_name, const std::vector<fsmon_root_dir_s>& roots) {
  ZKTR_ENTRY("vss_snapshot_builder_c::build_snapshots");
  clear_snapshots();
  _manager = std::make_unique<volume_snapshot_man_c>(new vss_snapshot_c, _scenario_id, _scenario_name.c_str());
  std::vector<std::string> names;
  for (const fsmon_root_dir_s& r : roots) {
    const std::string v = vss_volume(r.volume_name);
    // Several roots can share a volume, but each volume is snapshotted once. The count of these
    // names is checked against the snapshots later.
    if (!v.empty() && std::find(names.begin(), names.end(), v) == names.end()) names.push_back(v);
  }
  string_list_c volumes;
  for (const std::string& n : names) volumes.add_string(n.c_str());
  bool ok = !names.empty();
  {
    // The lock covers only the storage association and is released before the snapshots are
    // created.
    mtk_lock_c hold(&volume_snapshot_man_c::lock());
    if (ok && _manager->implementation() && _manager->implementation()->is_available() &&
        !_manager->set_storage_association(&volumes, _storage_volume.c_str(), storage_size_mb())) {
      ZKTR_PRINT(TR_ERROR, "unable to set shadow storage on %s for scenario %u\n", _storage_volume.c_str(),
                 _scenario_id);
      // No snapshot exists yet at this point, so dropping the manager is enough and
      // clear_snapshots isn't needed.
      _manager.reset();
      return false;
    }
  }
  if (ok) {
    ptr_string_list_c ids;
    ok = _manager->create_snapshot(&volumes, set_name, record_type, &ids);
    // The list entry is the snapshot id and its name is the volume. Both are copied before the
    // list is freed, and even after a failed creation, so that clear_snapshots can delete a
    // partial set.
    for (const void* p = ids.first(); p; p = ids.next()) {
      const char* volume = ids.get_current_name();
      _snapshots.emplace_back(volume ? volume : "", static_cast<const char*>(p));
    }
    free_snapshot_list(&ids);
    ok = ok && _snapshots.size() == names.size();
  }
  for (size_t i = 0; ok && i < _snapshots.size(); ++i) {
    char buffer[4096] = {};
    // An empty device path counts as a failure, since a root joined to it would point at the live
    // file system.
    ok = _manager->get_snapshot_device(_snapshots[i].second.c_str(), buffer) && buffer[0];
    if (ok) _device_paths[volume_key(vss_volume(_snapshots[i].first))] = buffer;
  }
  for (size_t i = 0; ok && i < roots.size(); ++i) {
    // One root without a device fails the whole build; a partial set of roots isn't handed out.
    auto it = _device_paths.find(volume_key(vss_volume(roots[i].volume_name)));
    if (it == _device_paths.end()) {
      ok = false;
      break;
    }
    std::string inside = roots[i].directory;
    std::replace(inside.begin(), inside.end(), '/', '\\');
    // "data/x" becomes "\data\x" and is appended to the device path. An empty directory leaves the
    // bare device path.
    if (!inside.empty() && inside[0] != '\\') inside = "\\" + inside;
    _root_paths[roots[i].root_index] = it->second + inside;
  }
  if (!ok) {
    // This also resets the manager, which makes the return value below false.
    clear_snapshots();
    ZKTR_PRINT(TR_ERROR, "unable to use VSS snapshot for synchronization, continue using file system scan\n");
  }
  return _manager != nullptr;
}

// Deleting needs the manager, so it is reset last. A failed deletion is logged and the remaining
// snapshots are still tried. Calling this with nothing built is harmless.
void vss_snapshot_builder_c::clear_snapshots() {
  ZKTR_ENTRY("vss_snapshot_builder_c::clear_snapshots");
  if (_manager)
    for (const auto& s : _snapshots)
      if (!_manager->delete_snapshot(s.second.c_str()))
        ZKTR_PRINT(TR_ERROR, "unable to delete snapshot %s of scenario %u\n", s.second.c_str(), _scenario_id);
  _snapshots.clear();
  _device_paths.clear();
  _root_paths.clear();
  _manager.reset();
}

// The position in the result is the root index. With roots 0 and 2 the result has three entries
// and entry 1 is an empty string.
std::vector<std::string> vss_snapshot_builder_c::snapshot_roots() const {
  std::vector<std::string> out;
  for (const auto& [id, path] : _root_paths) {
    if (out.size() <= id) out.resize(id + 1);
    out[id] = path;
  }
  return out;
}
