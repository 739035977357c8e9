// The disks-information store: copies, the file, the snapshot records and
// the volume look-ups of a scenario's head record.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

#include "full_system/p2v_common_def.h"
#include "p2v_text.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/message.h"

namespace p2v {

namespace {

// The head record of a scenario is a few MiB at most; a larger file is no
// record of ours.
constexpr size_t max_disks_info_bytes = size_t(64) << 20;

// Used by reset_snapshot_records as the instance id of a last-state record that belongs to no
// snapshot.
const std::u16string null_guid = u"{00000000-0000-0000-0000-000000000000}";

// Reads a whole file into memory. O_NOFOLLOW makes the open fail when the last path component is a
// symbolic link, and out is left untouched until all the checks have passed.
bool read_file(const std::string& host, std::string& out) {
  plat::unique_fd fd(plat::fs().open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
  if (fd.get() < 0) return false;
  struct stat st {};
  // The checks use the open descriptor, not the path, so they concern the very file that is read.
  // The size limit has to come before the resize below, which allocates that many bytes.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > max_disks_info_bytes) return false;
  out.resize(size_t(st.st_size));
  return plat::read_all_at(plat::fs(), fd.get(), out.data(), out.size(), 0);
}

bool host_path_of(const std::u16string& path, std::string& host) {
  return plat::map_engine_path(narrow(path), &host);
}

// Gives a pointer into the list itself, or null when nothing matches; with duplicates the earliest
// entry wins. The pointer must not be kept across a push or an erase on that list.
template <class F>
snapshot_s* first_record(std::vector<snapshot_s>& list, F&& match) {
  for (snapshot_s& s : list)
    if (match(s)) return &s;
  return nullptr;
}

// The same search for const methods, which may read a record but not change it.
template <class F>
const snapshot_s* first_record(const std::vector<snapshot_s>& list, F&& match) {
  for (const snapshot_s& s : list)
    if (match(s)) return &s;
  return nullptr;
}

// The extension after the last '.', the path's separators as backslashes.
std::u16string extension(std::u16string path) {
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  // For example, "d:\vm\disk.avhd" gives "avhd", and a path without a dot gives an empty string.
  const size_t dot = path.rfind(u'.');
  return dot == std::u16string::npos ? std::u16string() : path.substr(dot + 1);
}

// Only a drive path of the volume table names a restore point's disk file:
// the record may come from another host.
bool remove_disk_file(const std::u16string& path) {
  // The length is tested first so that path[1] exists when it is read. "D:\x.avhd" passes, whereas
  // a network path starting with two backslashes fails at the colon.
  if (path.size() < 3 || path[1] != u':' || !((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')))
    return false;
  std::string host;
  if (!plat::map_engine_path(narrow(path), &host, false)) return false;
  // A file that is already gone also gives false, which the caller merely logs.
  return ::unlink(host.c_str()) == 0;
}

}  // namespace

// Copies field by field and clones the chained master record, so the two objects share nothing
// through that pointer. A field added to the class must be added here too, or copies silently lack
// it.
p2v_disks_info& p2v_disks_info::copy_from(const p2v_disks_info& other) {
  // Without this test a self-copy would destroy its own chained record at the reset below and then
  // find nothing to clone.
  if (&other == this) return *this;
  serial_version = other.serial_version;
  _vdisk_map = other._vdisk_map;
  _vsys_info = other._vsys_info;
  _root_directories_in_sceanrio = other._root_directories_in_sceanrio;
  _vm_record = other._vm_record;
  _last_vm_record = other._last_vm_record;
  _sn_records = other._sn_records;
  _orphaned_records = other._orphaned_records;
  _sync_type = other._sync_type;
  _sync_status = other._sync_status;
  _last_snapshot_id = other._last_snapshot_id;
  _last_reverted_id = other._last_reverted_id;
  _ar_snapshot_id = other._ar_snapshot_id;
  _master_disks_info.reset();
  if (other._master_disks_info) {
    auto chained = std::make_unique<p2v_disks_info>();
    // Recurses down the chain, and each level is complete before it is attached to its parent.
    chained->copy_from(*other._master_disks_info);
    _master_disks_info = std::move(chained);
  }
  return *this;
}

bool p2v_disks_info::save_disks_info(const std::u16string& path) const {
  ZKTR_ENTRY("p2v_disks_info::save_disks_info");
  std::string content, host;
  serialize(content);
  // Whole or not at all: a crash leaves the previous file.
  if (!host_path_of(path, host) || !plat::write_file_atomic(host, content, 0600)) {
    ZKTR_PRINT(TR_ERROR, "Fail to open output file %s to serialize\n", narrow(path).c_str());
    return false;
  }
  return true;
}

// The file is read into a local string first, so a path that cannot be mapped or a failed read
// leaves this object unchanged. After that the result is whatever deserialize makes of the
// content.
bool p2v_disks_info::load_disks_info(const std::u16string& path) {
  ZKTR_ENTRY("p2v_disks_info::load_disks_info");
  std::string content, host;
  if (!host_path_of(path, host) || !read_file(host, content)) {
    ZKTR_PRINT(TR_ERROR, "Fail to open output file %s to deserialize\n", narrow(path).c_str());
    return false;
  }
  size_t pos = 0;
  return deserialize(content, pos);
}

// If several records are marked as mounted, the machine wins, then the earliest restore point,
// then the last state. On false the id is not written.
bool p2v_disks_info::get_current_snapshot_name(std::u16string& id) const {
  const snapshot_s* chosen = nullptr;
  if (_vm_record.mounted)
    chosen = &_vm_record;
  else if (const snapshot_s* s = first_record(_sn_records, [](const snapshot_s& r) { return r.mounted; }))
    chosen = s;
  else if (_last_vm_record.mounted)
    chosen = &_last_vm_record;
  if (!chosen) return false;
  id = chosen->instance_id;
  return true;
}

// Looks for the id in the same order as get_current_snapshot_name. An unknown id changes nothing,
// and the change stays in memory until the record is saved.
void p2v_disks_info::set_snapshot_mounted(const std::u16string& id, bool mounted) {
  if (id == _vm_record.instance_id) {
    _vm_record.mounted = mounted;
  } else if (snapshot_s* s = first_record(_sn_records, [&](const snapshot_s& r) { return r.instance_id == id; })) {
    s->mounted = mounted;
  } else if (id == _last_vm_record.instance_id) {
    _last_vm_record.mounted = mounted;
  }
}

// Builds the list from copies: restore points, then the last state if one is kept, then the
// machine. The marks set here therefore never reach the stored records.
std::vector<snapshot_s> p2v_disks_info::get_snapshot_list() const {
  std::vector<snapshot_s> list = _sn_records;
  if (!_last_snapshot_id.empty()) {
    list.push_back(_last_vm_record);
    list.back().last_synced = true;
  }
  snapshot_s machine = _vm_record;
  // Before any revert the machine is the last synchronised state. After a revert the last-state
  // entry above carries that mark, and the machine is marked as reverted instead.
  if (_last_reverted_id.empty()) {
    machine.last_synced = true;
    if (!_last_snapshot_id.empty()) machine.last_reverted = true;
  }
  machine.name = get_current_state_name();
  if (!_last_reverted_id.empty()) machine.last_reverted = true;
  list.push_back(std::move(machine));
  return list;
}

// Falls back to the plain current-state text when nothing was reverted, or when the point reverted
// to is gone from the records or has no name.
std::u16string p2v_disks_info::get_current_state_name() const {
  std::u16string name = plat::utf8_to_utf16(message_c("IG03302").text());
  if (_last_reverted_id.empty()) return name;
  const std::u16string& id = _last_reverted_id;
  const snapshot_s* found = nullptr;
  if (_vm_record.instance_id == id)
    found = &_vm_record;
  else if (const snapshot_s* s = first_record(_sn_records, [&](const snapshot_s& r) { return r.instance_id == id; }))
    found = s;
  else if (!_last_snapshot_id.empty() && _last_vm_record.instance_id == id)
    found = &_last_vm_record;
  if (found && !found->name.empty()) {
    message_c m("IG03303");
    m << narrow(found->name).c_str();
    name = plat::utf8_to_utf16(m.text());
  }
  return name;
}

// With last_state_first the last-state record is matched by id alone. Otherwise it comes after the
// restore points and counts only while _last_snapshot_id is set.
bool p2v_disks_info::find_snapshot(const std::u16string& id, snapshot_s& out, bool last_state_first) const {
  if (last_state_first && id == _last_vm_record.instance_id) {
    out = _last_vm_record;
    return true;
  }
  if (const snapshot_s* s = first_record(_sn_records, [&](const snapshot_s& r) { return r.instance_id == id; })) {
    out = *s;
    return true;
  }
  if (!_last_snapshot_id.empty() && id == _last_vm_record.instance_id) {
    out = _last_vm_record;
    return true;
  }
  return false;
}

// Covers the machine and the restore points only. The id of the last state ends in the error line
// and an empty list.
std::vector<std::u16string> p2v_disks_info::get_vdisks(const std::u16string& id) const {
  ZKTR_ENTRY("p2v_disks_info::get_vdisks");
  if (id == _vm_record.instance_id) return _vm_record.vhd_files;
  if (const snapshot_s* s = first_record(_sn_records, [&](const snapshot_s& r) { return r.instance_id == id; }))
    return s->vhd_files;
  ZKTR_PRINT(TR_ERROR, "cannot get virtual disk file list of specified GUID %s.\n", narrow(id).c_str());
  return {};
}

// Returns the live list, so edits through the pointer change the record. For the machine, or an
// empty id, that is _vsys_info.disks and not _vm_record._vdisks. Null means an unknown id.
std::vector<vdisk_info>* p2v_disks_info::get_vdisks_info(const std::u16string& id) {
  ZKTR_ENTRY("p2v_disks_info::get_vdisks_info");
  if (id.empty() || id == _vm_record.instance_id) return &_vsys_info.disks;
  if (snapshot_s* s = first_record(_sn_records, [&](const snapshot_s& r) { return r.instance_id == id; }))
    return &s->_vdisks;
  if (id == _last_vm_record.instance_id) return &_last_vm_record._vdisks;
  ZKTR_PRINT(TR_ERROR, "cannot get virtual disk information of specified GUID %s.\n", narrow(id).c_str());
  return nullptr;
}

void p2v_disks_info::get_master_vdisks(const std::u16string& id, std::vector<vdisk_info>& out) const {
  // Callers ask only with a chained record; without one there is nothing.
  if (!_master_disks_info) return;
  const p2v_disks_info& m = *_master_disks_info;
  // An id the master has no restore point for gives the master's current disks, not an error.
  if (const snapshot_s* s = first_record(m._sn_records, [&](const snapshot_s& r) { return r.instance_id == id; }))
    out = s->_vdisks;
  else
    out = m._vsys_info.disks;
}

// Returns a position in _vsys_info.disks. Callers must compare it with no_disk before using it as
// an index.
size_t p2v_disks_info::get_vdisk_info(const std::u16string& new_signature) const {
  ZKTR_ENTRY("p2v_disks_info::get_vdisk_info");
  for (size_t i = 0; i < _vsys_info.disks.size(); ++i)
    if (_vsys_info.disks[i].new_signature == new_signature) return i;
  ZKTR_PRINT(TR_ERROR, "Unable to find the disk information for new disk signature %s.\n",
             narrow(new_signature).c_str());
  return no_disk;
}

bool p2v_disks_info::_has_dynamic_disk() const {
  for (const vdisk_info& d : _vsys_info.disks)
    if (d.is_dynamic) return true;
  return false;
}

// Asks for dynamic disks only, here or anywhere down the master chain; a record with nothing but
// basic disks gives false.
bool p2v_disks_info::has_disks_info() const {
  return _has_dynamic_disk() || (_master_disks_info && _master_disks_info->has_disks_info());
}

void p2v_disks_info::remove_oldest_snapshot() {
  ZKTR_ENTRY("p2v_disks_info::remove_oldest_snapshot");
  if (_sn_records.empty()) {
    ZKTR_PRINT(TR_ERROR, "The snapshot record should not be zero!\n");
    return;
  }
  // The front entry is taken as the oldest, so new restore points have to be appended at the end.
  _sn_records.erase(_sn_records.begin());
  // The master's list drops its front entry as well, so that the two lists stay in step when
  // dynamic disks are involved.
  if (_master_disks_info && has_disks_info()) _master_disks_info->remove_oldest_snapshot();
}

void p2v_disks_info::reset_snapshot_records() {
  ZKTR_ENTRY("p2v_disks_info::reset_snapshot_records");
  if (!_sn_records.empty()) {
    // Appended so that the loop below also removes the last state's files; the whole list is
    // cleared afterwards.
    _sn_records.push_back(_last_vm_record);
    for (const snapshot_s& s : _sn_records) {
      for (const std::u16string& file : s.vhd_files) {
        // Stops at the first file of a record that is not a differencing disk, so base disks are
        // kept. A record listing a.avhd and b.avhd loses both, while one starting with a.vhd loses
        // none.
        if (extension(file) != u"avhd") break;
        // Its outcome does not matter: the disks are made anew.
        if (!remove_disk_file(file)) ZKTR_PRINT(TR_DEBUG, "Unable to delete %s.\n", narrow(file).c_str());
      }
    }
    _sn_records.clear();
    if (_master_disks_info && has_disks_info()) _master_disks_info->_sn_records.clear();
  }
  // Runs even when there were no restore points: the last-state record then stands for the files
  // in _vdisk_map, under the null GUID.
  snapshot_s fresh;
  fresh.instance_id = null_guid;
  for (const auto& [index, file] : _vdisk_map) fresh.vhd_files.push_back(file);
  fresh.vm_registered = true;
  _last_vm_record = std::move(fresh);
}

bool p2v_disks_info::find_volume_info(const std::u16string& id, const std::u16string& key, vvolume_info& out) {
  ZKTR_ENTRY("p2v_disks_info::find_volume_info");
  std::u16string k = lower(key);
  // A volume name such as \\?\Volume{GUID} has 10 characters before the brace and 38 from brace to
  // brace, 48 in all, so the cut leaves the GUID with its braces. Anything shorter is taken as a
  // drive path: "D:\" becomes "d".
  k = k.size() >= 48 ? k.substr(10, 38) : k.substr(0, 1);
  const std::vector<vdisk_info>* disks = get_vdisks_info(id);
  if (!disks) {
    ZKTR_PRINT(TR_ERROR, "Unable to get disks information for GUID %s.\n", narrow(id).c_str());
    return false;
  }
  for (const vdisk_info& d : *disks)
    for (const vvolume_info& v : d.volume_info) {
      if (!v.is_protected) continue;
      // Either the GUID or the drive letter may match, both in lower case. Unprotected volumes
      // were passed over above, and the first match is copied out.
      if (volume_key(v.name) == k || lower(std::u16string(1, v.driver_letter)) == k) {
        out = v;
        return true;
      }
    }
  return false;
}

// The key may be a drive path or a GUID. For a GUID the first character is a brace, which no drive
// letter equals, so only the guid comparison can match.
std::vector<std::u16string> p2v_disks_info::get_volume_mount_points(const std::u16string& key) const {
  if (key.empty()) return {};
  const std::u16string letter = upper(key.substr(0, 1));
  for (const vdisk_info& d : _vsys_info.disks)
    for (const vvolume_info& v : d.volume_info)
      if (v.is_protected && (upper(std::u16string(1, v.driver_letter)) == letter || v.guid == key))
        return v.mount_points;
  return {};
}

// Replaces the disk layout with the given one but carries over what the record knew about each
// protected volume's new names and free space, matched by guid.
void p2v_disks_info::adjust_dymanic_volume_guid(const std::vector<vdisk_info>& disks) {
  ZKTR_ENTRY("p2v_disks_info::adjust_dymanic_volume_guid");
  // Holds pointers into _vsys_info.disks, so that list must stay untouched until the loop ends.
  // That is why the work is done on a copy, moved in last. For a guid listed twice, emplace keeps
  // the first entry.
  std::map<std::u16string, const vvolume_info*> by_guid;
  for (const vdisk_info& d : _vsys_info.disks)
    for (const vvolume_info& v : d.volume_info)
      if (v.is_protected) by_guid.emplace(v.guid, &v);
  std::vector<vdisk_info> adopted = disks;
  for (vdisk_info& d : adopted)
    for (vvolume_info& v : d.volume_info) {
      if (!v.is_protected) continue;
      const auto it = by_guid.find(v.guid);
      if (it == by_guid.end()) {
        ZKTR_PRINT(TR_FATAL, "Can't find the converted single volume.\n");
        // An unmatched volume keeps the values it came with, and the rest are still processed.
        continue;
      }
      const vvolume_info& old = *it->second;
      v.new_guid = old.new_guid;
      v.new_name = old.new_name;
      v._new_dos_device_name = old._new_dos_device_name;
      // Used space stays the same, so growth counts as free: a volume of 100 with 20 free that
      // becomes 130 has 50 free.
      v.cur_free_size = old.cur_free_size + (v.volume_size - old.volume_size);
    }
  _vsys_info.disks = std::move(adopted);
}

}  // namespace p2v
