#include "system_wrappers/volume.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/thread_id.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "storage/vds.h"
#include "storage/volume_device.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/vds.h"
#include "system_wrappers/vds_ops.h"
#include "tlog/zktr.h"
#include "volume_calls.h"

namespace win32::file_system {
namespace {

namespace st = plat::storage;
using std::u16string;

constexpr int lock_tries = 10;
constexpr int unlock_tries = 5;
constexpr uint32_t lock_pause_ms = 1000;
// No volume lies on more disks than this: a larger count is not believed.
constexpr uint32_t max_extents = 4096;
constexpr const char16_t* memory_management_key =
    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

std::string u8(const u16string& s) { return wstring_to_utf8(s); }
u16string u16(const std::string& s) { return utf8_to_wstring(s); }

void close_volume(shared_handle::handle_t h) { st::close_handle(int(h)); }

bool same_ignoring_case(const u16string& a, const u16string& b) {
  return strcasecmp(u8(a).c_str(), u8(b).c_str()) == 0;
}

u16string without_trailing_backslash(u16string s) {
  if (s.size() > 1 && s.back() == u'\\') s.pop_back();
  return s;
}

int drive_code(uint32_t type) {
  switch (type) {
    case plat::DRIVE_FIXED: return 0;
    case plat::DRIVE_CDROM: return 1;
    case plat::DRIVE_REMOTE: return 2;
    case plat::DRIVE_REMOVABLE: return 3;
    case plat::DRIVE_RAMDISK: return 4;
    case plat::DRIVE_NO_ROOT_DIR: return 6;
    default: return 5;
  }
}

// GetVolumePathNamesForVolumeNameW: the drive roots bound to the volume, the
// drives' folders it is mounted at, then the host's own mount points of it.
std::vector<u16string> volume_path_names(const u16string& name) {
  std::vector<u16string> out;
  std::vector<std::string> roots;
  plat::get_logical_drive_strings(&roots);
  for (const auto& r : roots) {
    std::string g;
    if (plat::get_volume_name_for_volume_mount_point(r, &g) && same_ignoring_case(u16(g), name)) out.push_back(u16(r));
  }
  // Folders of the drives at which it is mounted.
  for (const auto& r : roots) {
    std::vector<std::string> folders;
    if (!plat::find_volume_mount_points(r, &folders)) continue;
    for (const auto& f : folders) {
      std::string g;
      if (plat::get_volume_name_for_volume_mount_point(r + f, &g) && same_ignoring_case(u16(g), name))
        out.push_back(u16(r + f));
    }
  }
  for (const auto& p : plat::volume_mount_paths(u8(name))) {
    const u16string w = u16(p);
    if (std::none_of(out.begin(), out.end(), [&](const u16string& o) { return same_ignoring_case(o, w); }))
      out.push_back(w);
  }
  return out;
}

// A path below a volume GUID root ("\\?\Volume{...}\mnt\") of a volume bound to
// a drive, as a path of that drive; other paths as they are.
std::string through_drive(const u16string& path) {
  static constexpr size_t guid_root = 49;  // "\\?\Volume{...}\"
  if (path.size() <= guid_root || path.compare(0, 10, u"\\\\?\\Volume") != 0 || path[guid_root - 1] != u'\\')
    return u8(path);
  const u16string root = path.substr(0, guid_root);
  std::vector<std::string> roots;
  plat::get_logical_drive_strings(&roots);
  for (const auto& r : roots) {
    std::string g;
    if (plat::get_volume_name_for_volume_mount_point(r, &g) && same_ignoring_case(u16(g), root))
      return r + u8(path.substr(guid_root));
  }
  return u8(path);
}

bool control(const shared_handle& h, uint32_t code, void* out, uint32_t out_size, uint32_t* returned = nullptr) {
  uint32_t got = 0;
  return st::device_io_control(int(h.get()), code, nullptr, 0, out, out_size, returned ? returned : &got);
}

// Sectors per cluster and bytes per sector of the volume; a failure traced
// as failing to get what.
bool cluster_geometry(zktr_entry_c& zktr, const u16string& name, const char* what, uint32_t* spc, uint32_t* bps) {
  if (plat::get_disk_free_space(u8(name), spc, bps, nullptr, nullptr)) return true;
  ZKTR_PRINT(TR_DEBUG, "Failed to get %s for volume %s, Error Code: %d", what, u8(name).c_str(),
             int(plat::last_error()));
  return false;
}

// Locking and unlocking wait out another holder of the volume: a pause after
// each refusal, the last refusal's error traced as "<what> volume ... failed".
bool control_tried(zktr_entry_c& zktr, const shared_handle& h, uint32_t code, int tries, const char* what,
                   const u16string& name) {
  for (int i = 0; i < tries; ++i) {
    if (control(h, code, nullptr, 0)) return true;
    const uint32_t error = plat::last_error();
    plat::sleep_ms(lock_pause_ms);
    if (i == tries - 1)
      ZKTR_PRINT(TR_ERROR, "%s volume %s failed, the error is %d.", what, u8(name).c_str(), int(error));
  }
  return false;
}

// The registry value as UTF-16 text: a 1024-byte try, then the size it asks.
bool read_text_value(const registry::key& k, const u16string& name, u16string* out) {
  std::vector<uint8_t> buf(1024);
  uint32_t type = 0, size = uint32_t(buf.size());
  if (!k.get_value(name, &type, buf.data(), &size)) {
    if (plat::last_error() != plat::ERROR_MORE_DATA || size <= buf.size()) return false;
    buf.resize(size);
    if (!k.get_value(name, &type, buf.data(), &size)) return false;
  }
  size = std::min<uint32_t>(size, uint32_t(buf.size()));
  out->assign(size / 2, u'\0');
  std::memcpy(out->data(), buf.data(), size / 2 * 2);
  return true;
}

}  // namespace

// GetDriveTypeW: a drive of the table answers for itself, a volume of the
// disk images for its disk.
uint32_t get_drive_type_w(const u16string& root) {
  st::model_volume_name_s m;
  if (!is_drive_root(root) && st::find_model_volume(root, &m))
    return st::get_drive_type(u"\\\\?\\PhysicalDrive" + u16(std::to_string(m.disk)) + u"\\");
  return plat::get_drive_type(u8(root));
}

// QueryDosDeviceW of "Volume{...}" or "C:": the first name it gives.
u16string query_dos_device_w(const u16string& name) {
  st::model_volume_name_s m;
  if (st::find_model_volume(name.size() == 2 ? name : u"\\\\?\\" + name, &m)) return u16(m.device);
  std::string target;
  return plat::query_dos_device(u8(name), &target) ? u16(target) : u16string();
}

// ---- lifetime and handle ----

volume::volume(const u16string& name, uint32_t open_flags) : _name(name), _open_flags(open_flags) {
  open_volume();
  sector_size();
}

volume::volume(const volume& o) = default;

volume::~volume() {
  if (_locked) unlock_volume();
}

void volume::open_volume() {
  ZKTR_ENTRY("volume::open_volume");
  const u16string device = without_trailing_backslash(_name);
  const bool rw = _open_flags == 1;
  const int fd = st::open_volume(device, rw ? st::GENERIC_READ | st::GENERIC_WRITE : st::GENERIC_READ,
                                 rw ? st::FILE_FLAG_WRITE_THROUGH | st::FILE_FLAG_NO_BUFFERING : 0);
  _handle = shared_handle(fd, close_volume);
  if (fd < 0)
    ZKTR_PRINT(TR_NOTE, "Open volume %s failure, the return code is %d.", u8(_name).c_str(), int(plat::last_error()));
}

bool volume::lock_volume() {
  ZKTR_ENTRY("volume::lock_volume");
  if (_locked) return true;
  _locked = control_tried(zktr, _handle, st::FSCTL_LOCK_VOLUME, lock_tries, "Lock", _name);
  return _locked;
}

bool volume::unlock_volume() {
  ZKTR_ENTRY("volume::unlock_volume");
  if (!_locked) return true;
  _locked = !control_tried(zktr, _handle, st::FSCTL_UNLOCK_VOLUME, unlock_tries, "Unlock", _name);
  return !_locked;
}

bool volume::dismount() {
  ZKTR_ENTRY("volume::dismount");
  if (control(_handle, st::FSCTL_DISMOUNT_VOLUME, nullptr, 0)) return true;
  ZKTR_PRINT(TR_DEBUG, "Dismount volume %s failed, Return Code %d.", u8(_name).c_str(), int(plat::last_error()));
  return false;
}

bool volume::is_mounted() { return control(_handle, st::FSCTL_IS_VOLUME_MOUNTED, nullptr, 0); }

bool volume::read_at(uint64_t offset, std::vector<uint8_t>& buffer, uint32_t count) {
  if (buffer.size() < count) buffer.resize(count);
  const int fd = int(_handle.get());
  uint32_t done = 0;
  return st::set_file_pointer_ex(fd, int64_t(offset), nullptr, st::FILE_BEGIN) &&
         st::read_file(fd, buffer.data(), count, &done);
}

bool volume::read_from_start(std::vector<uint8_t>& buffer) { return read_at(0, buffer, uint32_t(buffer.size())); }

bool volume::read_boot_sector(std::vector<uint8_t>& buffer) {
  return buffer.size() == sector_size() && read_at(0, buffer, uint32_t(buffer.size()));
}

bool volume::write_at(uint64_t offset, uint32_t count, const uint8_t* data) {
  if (_open_flags != 1) return false;
  const int fd = int(_handle.get());
  uint32_t done = 0;
  return st::set_file_pointer_ex(fd, int64_t(offset), nullptr, st::FILE_BEGIN) &&
         st::write_file(fd, data, count, &done);
}

bool volume::write_buffer_at(uint64_t offset, const std::vector<uint8_t>& buffer) {
  return write_at(offset, uint32_t(buffer.size()), buffer.data());
}

bool volume::write_boot_sector(const std::vector<uint8_t>& buffer) {
  return buffer.size() == sector_size() && write_at(0, uint32_t(buffer.size()), buffer.data());
}

// ---- names and mount points ----

u16string volume::volume_guid_from_name() const {
  if (_name.find(u"\\\\?\\Volume") == u16string::npos || _name.size() <= 10) return {};
  return _name.substr(10, 38);
}

u16string volume::nt_device_name() {
  if (!_nt_device_name.empty()) return _nt_device_name;
  static constexpr std::u16string_view globalroot = u"\\\\?\\GLOBALROOT";
  if (_name.find(u"\\\\?\\Volume") != u16string::npos) {
    _nt_device_name = query_dos_device_w(without_trailing_backslash(_name.substr(std::min<size_t>(4, _name.size()))));
  } else if (_name.find(u"\\\\?\\GLOBALROOT\\Device") != u16string::npos) {
    _nt_device_name = without_trailing_backslash(_name.substr(globalroot.size()));
  } else {
    _nt_device_name = query_dos_device_w(without_trailing_backslash(_name));
  }
  return _nt_device_name;
}

bool volume::find_drive_path() {
  std::vector<std::string> roots;
  plat::get_logical_drive_strings(&roots);
  for (const auto& r : roots) {
    const uint32_t type = plat::get_drive_type(r);
    if (type == plat::DRIVE_REMOTE || type == plat::DRIVE_UNKNOWN) continue;
    // GUID names are case-insensitive: a caller's may differ in case from Windows' own.
    std::string g;
    if (plat::get_volume_name_for_volume_mount_point(r, &g) && same_ignoring_case(u16(g), _name)) {
      _drive_path = u16(r);
      return true;
    }
  }
  return false;
}

u16string volume::drive_path() {
  if (_drive_path.empty()) find_drive_path();
  return _drive_path;
}

std::vector<u16string> volume::mount_points() {
  if (_mount_paths.empty()) _mount_paths = volume_path_names(_name);
  return _mount_paths;
}

std::vector<nested_mount_point_s> volume::nested_mount_points() const {
  std::vector<nested_mount_point_s> out;
  std::vector<std::string> found;
  if (!plat::find_volume_mount_points(u8(_name), &found)) return out;
  for (const auto& f : found) out.push_back({_name, u16(f)});
  return out;
}

std::vector<u16string> volume::nested_mount_point_paths() const {
  std::vector<u16string> out;
  for (const auto& p : nested_mount_points()) out.push_back(p.relative_path);
  return out;
}

volume volume::volume_at_nested_mount_point(const nested_mount_point_s& point) {
  return volume(get_volume_name_for_mount_point(point.volume_name + point.relative_path), 0);
}

bool volume::remove_nested_mount_point(const nested_mount_point_s& point) {
  return plat::delete_volume_mount_point(through_drive(point.volume_name + point.relative_path));
}

bool volume::mount_at(const u16string& folder) const { return st::set_volume_mount_point(folder, _name); }

bool volume::delete_mount_point(const char16_t* folder) {
  return folder && plat::delete_volume_mount_point(u8(folder));
}

u16string volume::get_volume_name_for_mount_point(const u16string& mount_point) {
  std::string name;
  return plat::get_volume_name_for_volume_mount_point(through_drive(mount_point), &name) ? u16(name) : u16string();
}

// ---- file-system facts and sizes ----

// A volume of a disk image holding a file system answers with what its first
// sector says (name, sector and cluster size), as Windows reads it from the
// volume; the drive table's facts stand for the others.
void volume::image_file_system() {
  st::model_volume_name_s model;
  if (!_handle.valid() || !st::find_model_volume(without_trailing_backslash(_name), &model)) return;
  std::vector<uint8_t> sector(4096);
  const int fd = int(_handle.get());
  uint32_t done = 0;
  plat::vds::file_system_facts_s facts;
  if (!st::set_file_pointer_ex(fd, 0, nullptr, st::FILE_BEGIN) ||
      !st::read_file(fd, sector.data(), uint32_t(sector.size()), &done) ||
      !plat::vds::read_boot_sector(sector.data(), done, &facts))
    return;
  switch (facts.type) {
    case plat::vds::VDS_FST_FAT: _fs_name = u"FAT"; break;
    case plat::vds::VDS_FST_FAT32: _fs_name = u"FAT32"; break;
    case plat::vds::VDS_FST_NTFS: _fs_name = u"NTFS"; break;
    case plat::vds::VDS_FST_EXFAT: _fs_name = u"exFAT"; break;
    default: return;
  }
  _sector_size = model.bytes_per_sector;
  _cluster_size = facts.unit_size;
}

void volume::query_information() {
  if (_info_valid) return;
  std::string fs;
  uint32_t flags = 0;
  const std::string root = u8(_name);
  if (!plat::get_volume_information(root, &fs, &flags)) return;
  _fs_name = u16(fs);
  _fs_flags = flags;
  image_file_system();
  const std::string set = st::volume_label(_name);
  _label = u16(set.empty() ? plat::volume_fact(root, "label") : set);
  _serial = uint32_t(std::strtoul(plat::volume_fact(root, "serial").c_str(), nullptr, 0));
  _max_component = 255;
  _info_valid = true;
}

bool volume::information_available() {
  query_information();
  return _info_valid;
}

u16string volume::file_system_name() {
  query_information();
  return _fs_name;
}

u16string volume::label() {
  query_information();
  return _label;
}

bool volume::set_label(const u16string& label) {
  if (!st::set_volume_label(_name, label.c_str())) return false;
  _label = label;
  return true;
}

bool volume::clear_label() {
  if (!st::set_volume_label(_name, nullptr)) return false;
  _label.clear();
  return true;
}

int volume::file_system_type() {
  static constexpr struct {
    const char* name;
    int code;
  } codes[] = {{"UNKNOWN", fs_unknown}, {"RAW", fs_raw},   {"FAT", fs_fat}, {"FAT32", fs_fat32},
               {"NTFS", fs_ntfs},       {"CDFS", fs_cdfs}, {"UDF", fs_udf}, {"ReFS", fs_refs}};
  const std::string fs = u8(file_system_name());
  for (const auto& c : codes)
    if (strcasecmp(fs.c_str(), c.name) == 0) return c.code;
  return fs_unknown;
}

bool volume::has_file_system_flags(uint32_t flags) {
  query_information();
  return (_fs_flags & flags) == flags;
}

uint64_t volume::sector_size() {
  ZKTR_ENTRY("volume::sector_size");
  query_information();
  uint32_t spc = 0, bps = 0;
  if (_info_valid && _sector_size == 0 && cluster_geometry(zktr, _name, "sector size", &spc, &bps)) _sector_size = bps;
  return _sector_size;
}

uint64_t volume::cluster_size() {
  ZKTR_ENTRY("volume::cluster_size");
  query_information();
  uint32_t spc = 0, bps = 0;
  if (_info_valid && _cluster_size == 0 && cluster_geometry(zktr, _name, "cluster size", &spc, &bps))
    _cluster_size = uint64_t(spc) * bps;
  return _cluster_size;
}

void volume::get_volume_size() {
  ZKTR_ENTRY("volume::get_volume_size");
  uint32_t spc = 0, bps = 0;
  uint64_t free_clusters = 0, total_clusters = 0;
  if (_info_valid && plat::get_disk_free_space(u8(_name), &spc, &bps, &free_clusters, &total_clusters)) {
    const uint64_t cluster = uint64_t(spc) * bps;
    _free_for_caller = free_clusters * cluster;
    _total_size = total_clusters * cluster;
    _total_free = free_clusters * cluster;
    return;
  }
  ZKTR_PRINT(TR_DEBUG, "Get volume size error: %d", int(plat::last_error()));
  const shared_handle device(st::open_volume(without_trailing_backslash(_name), st::GENERIC_READ, 0), close_volume);
  st::GET_LENGTH_INFORMATION length{};
  if (!control(device, st::IOCTL_DISK_GET_LENGTH_INFO, &length, sizeof length)) {
    ZKTR_PRINT(TR_ERROR, "Fail to invoke IOCTL_DISK_GET_LENGTH_INFO: %d", int(plat::last_error()));
    return;
  }
  // Without a readable file system the whole volume counts as free.
  _total_size = _total_free = _free_for_caller = uint64_t(length.Length);
}

uint64_t volume::capacity() {
  if (_total_size == 0) get_volume_size();
  return _total_size;
}

uint64_t volume::total_free_size() {
  get_volume_size();
  return _total_free;
}

uint64_t volume::free_size_for_caller() {
  if (_free_for_caller == 0) get_volume_size();
  return _free_for_caller;
}

// ---- location on disks ----

int volume::drive_type() {
  if (_drive_type == 6) _drive_type = drive_code(get_drive_type_w(_name));
  return _drive_type;
}

u16string volume::drive_type_name() {
  static constexpr const char16_t* names[] = {
      u"Hard Disk", u"CD-ROM/DVD", u"Network Mapping Disk", u"Removable Disk", u"RAM Disk", u"<Unknown>", u"<Invalid>"};
  const int t = drive_type();
  return t >= 0 && t < 7 ? names[t] : u"";
}

std::vector<disk_extent_s> volume::disk_extent() {
  ZKTR_ENTRY("volume::disk_extent");
  std::vector<disk_extent_s> out;
  const int type = drive_type();
  if (type == 1 || type == 3 || type == 5 || type == 6) {
    ZKTR_PRINT(TR_DEBUG, "Could not get disk extents for volume %s, type %d.", u8(_name).c_str(), type);
    return out;
  }
  std::vector<uint8_t> buf(sizeof(st::VOLUME_DISK_EXTENTS));
  bool ok = control(_handle, st::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, buf.data(), uint32_t(buf.size()));
  if (!ok && plat::last_error() == plat::ERROR_MORE_DATA) {
    uint32_t n = 0;
    std::memcpy(&n, buf.data(), sizeof n);
    if (n > 1 && n <= max_extents) {
      buf.assign(size_t(n) * sizeof(st::DISK_EXTENT) + 8, 0);
      ok = control(_handle, st::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, buf.data(), uint32_t(buf.size()));
    }
  }
  if (!ok) {
    ZKTR_PRINT(TR_DEBUG, "Get disk extents for volume %s, Return Code %d.", u8(_name).c_str(), int(plat::last_error()));
    return out;
  }
  uint32_t n = 0;
  std::memcpy(&n, buf.data(), sizeof n);
  n = std::min<uint32_t>(n, uint32_t((buf.size() - 8) / sizeof(st::DISK_EXTENT)));
  for (uint32_t i = 0; i < n; ++i) {
    st::DISK_EXTENT e;
    std::memcpy(&e, buf.data() + 8 + i * sizeof e, sizeof e);
    out.push_back({e.DiskNumber, uint64_t(e.StartingOffset), uint64_t(e.ExtentLength)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const disk_extent_s& a, const disk_extent_s& b) { return a.disk_number < b.disk_number; });
  return out;
}

std::vector<uint64_t> volume::disk_numbers() {
  std::vector<uint64_t> out;
  for (const auto& e : disk_extent()) out.push_back(e.disk_number);
  return out;
}

uint64_t volume::fist_disk_offset(int disk_number) {
  ZKTR_ENTRY("volume::fist_disk_offset");
  const auto extents = disk_extent();
  if (extents.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Could not get disk extents for volume %s, type %d.", u8(_name).c_str(), drive_type());
    return 0;
  }
  for (const auto& e : extents)
    if (int64_t(e.disk_number) == disk_number) return e.starting_offset;
  return extents.front().starting_offset;
}

int volume::layout_kind() {
  const auto extents = disk_extent();
  if (extents.size() == 1) {
    disk d(extents.front().disk_number, 0);
    if (d.open_failed()) return layout_unknown;
    return d.is_dynamic() ? layout_simple : layout_basic;
  }
  st::GET_LENGTH_INFORMATION length{};
  if (extents.empty() || !control(_handle, st::IOCTL_DISK_GET_LENGTH_INFO, &length, sizeof length))
    return layout_unknown;
  const uint64_t total = uint64_t(length.Length), first = extents.front().length;
  uint64_t sum = 0;
  bool equal = true;
  for (const auto& e : extents) {
    sum += e.length;
    equal = equal && e.length == first;
  }
  if (!equal) return sum == total ? layout_spanned : layout_unknown;
  if (extents.size() == 2) return first == total ? layout_mirrored : layout_unknown;
  return sum - first == total ? layout_raid5 : layout_striped;
}

int volume::cached_layout_kind() {
  if (_layout == layout_unknown) _layout = layout_kind();
  return _layout;
}

bool volume::is_basic() {
  const int k = cached_layout_kind();
  return k == layout_basic || k == layout_basic_other;
}

uint64_t volume::physical_to_logical(uint32_t disk_number, uint64_t disk_offset) {
  const st::VOLUME_PHYSICAL_OFFSET in{disk_number, int64_t(disk_offset)};
  st::VOLUME_LOGICAL_OFFSET out{};
  uint32_t got = 0;
  if (!st::device_io_control(int(_handle.get()), st::IOCTL_VOLUME_PHYSICAL_TO_LOGICAL, &in, sizeof in, &out, sizeof out,
                             &got))
    return 0;
  return uint64_t(out.LogicalOffset);
}

std::vector<std::pair<uint32_t, uint64_t>> volume::logical_to_physical(uint64_t volume_offset) {
  const st::VOLUME_LOGICAL_OFFSET in{int64_t(volume_offset)};
  st::VOLUME_PHYSICAL_OFFSETS out{};
  uint32_t got = 0;
  if (!st::device_io_control(int(_handle.get()), st::IOCTL_VOLUME_LOGICAL_TO_PHYSICAL, &in, sizeof in, &out, sizeof out,
                             &got))
    return {};
  return {{out.PhysicalOffset[0].DiskNumber, uint64_t(out.PhysicalOffset[0].Offset)}};
}

// ---- roles ----

bool volume::query_vds_flags(uint32_t* flags) {
  const u16string want = u"\\\\?\\GLOBALROOT" + nt_device_name();
  bool found = false;
  auto volumes = get_all_volumes();
  for (auto* v : volumes) {
    vds_volume_prop_s p;
    if (!found && get_volume_prop(v, p) && same_ignoring_case(p.name, want)) {
      found = true;
      _vds_flags = p.prop.ulFlags;
      if (flags) *flags = p.prop.ulFlags;
    }
  }
  release_all(volumes);
  return found;
}

bool volume::is_system_volume() {
  if (_system_known) return _is_system;
  _system_known = true;
  uint32_t flags = 0;
  if (ZKIVdsServiceLoader::LoadService(true) == 0 && query_vds_flags(&flags)) {
    _is_system = (flags & plat::vds::VDS_VF_SYSTEM_VOLUME) != 0;
    return _is_system;
  }
  for (const auto& e : disk_extent()) {
    disk d(e.disk_number, 0);
    if (d.open_failed()) continue;
    const bool gpt = d.is_gpt();
    for (const auto& p : d.get_partitions()) {
      if (uint64_t(p.StartingOffset) != e.starting_offset) continue;
      if ((!gpt && p.Mbr.BootIndicator) ||
          (gpt && std::memcmp(&p.Gpt.PartitionType, &efi_system_type, sizeof efi_system_type) == 0)) {
        _is_system = true;
        return true;
      }
    }
  }
  return _is_system;
}

bool volume::is_boot_volume() {
  if (_boot_known) return _is_boot;
  uint32_t flags = 0;
  if (ZKIVdsServiceLoader::LoadService(true) == 0 && query_vds_flags(&flags)) {
    _boot_known = true;
    _is_boot = (flags & plat::vds::VDS_VF_BOOT_VOLUME) != 0;
    return _is_boot;
  }
  const u16string windows = get_windows_directory();
  if (windows.size() < 3) return false;
  _boot_known = true;
  _is_boot = get_volume_name_for_mount_point(windows.substr(0, 3)) == _name;
  return _is_boot;
}

bool volume::has_paging_file() {
  _paging_known = true;
  for (const auto& element : get_paging_files()) {
    if (get_volume_name_for_mount_point(element.substr(0, std::min<size_t>(3, element.size()))) != _name) continue;
    _paging_file_path = element.substr(0, element.find(u' '));
    _has_paging = true;
    return true;
  }
  return false;
}

bool volume::ensure_mounted() {
  ZKTR_ENTRY("volume::ensure_mounted");
  if (IVdsVolume* v = find_vds_volume_by_name(nt_device_name())) {
    if (IVdsVolumeMF* mf = get_volume_formatter(v)) {
      mf->Mount();
      mf->Release();
    }
    v->Release();
    return true;
  }
  // A mount point in a fresh temporary folder makes the system mount it.
  const std::string root = plat::system_root();
  if (!root.empty() && root.size() < 250) {
    const u16string temp = u16(root) + u"\\Temp\\";
    bool tried = false;
    for (char16_t digit = u'0'; digit <= u'9' && !tried; ++digit) {
      const u16string folder = temp + u"qv_tdx_tmp" + digit + u"\\";
      if (path_exists(folder)) continue;
      tried = true;
      if (!folder::create(folder)) break;
      const bool mounted = mount_at(folder);
      if (mounted) delete_mount_point(folder.c_str());
      folder::remove(folder);
      if (mounted) return true;
    }
  }
  std::vector<std::string> roots;
  plat::get_logical_drive_strings(&roots);
  uint32_t used = 0;
  for (const auto& r : roots)
    if (!r.empty() && std::isalpha(static_cast<unsigned char>(r[0]))) used |= 1u << (std::tolower(r[0]) - 'a');
  if (!used) return false;
  for (char letter = 'z'; letter >= 'c'; --letter) {
    if (used & (1u << (letter - 'a'))) continue;
    const u16string drive = {char16_t(letter), u':', u'\\'};
    if (!mount_at(drive)) return false;
    delete_mount_point(drive.c_str());
    return true;
  }
  return false;
}

// ---- free functions ----

std::vector<u16string> split_multi_string(const u16string& text) {
  std::vector<u16string> out;
  size_t at = 0;
  for (;;) {
    const size_t nul = text.find(u'\0', at);
    if (nul == u16string::npos || nul == at) break;
    out.push_back(text.substr(at, nul - at));
    at = nul + 1;
  }
  return out;
}

std::vector<u16string> get_paging_files() {
  const registry::key k(memory_management_key, plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
  u16string value;
  if (k.status() != 0 || !read_text_value(k, u"PagingFiles", &value)) return {};
  if (value.empty() || value[0] != u'?') return split_multi_string(value);
  u16string existing;
  if (!read_text_value(k, u"ExistingPageFiles", &existing)) return {};
  std::vector<u16string> out;
  // Each element carries the "\??\" prefix of an NT path.
  for (const auto& e : split_multi_string(existing)) out.push_back(e.substr(std::min<size_t>(4, e.size())));
  return out;
}

}  // namespace win32::file_system
