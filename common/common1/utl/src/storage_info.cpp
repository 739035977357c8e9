#include "utl/storage_info.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cluster.h"
#include "platform/com.h"
#include "platform/disk_images.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/win_error.h"
#include "storage/disk_device.h"
#include "storage/disk_drivers.h"
#include "storage/disk_ioctl.h"
#include "storage/volume_device.h"
#include "tlog/zktr.h"
#include "utl/file_prop_access.h"
#include "utl/file_system_info.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace storage_info_n {

namespace st = plat::storage;

// {5E0C4A71-9B2D-4F86-A3C1-7D18E2B6F054}
const uint8_t owner_guid[16] = {0x71, 0x4A, 0x0C, 0x5E, 0x2D, 0x9B, 0x86, 0x4F,
                                0xA3, 0xC1, 0x7D, 0x18, 0xE2, 0xB6, 0xF0, 0x54};

namespace {

// A query whose answer may be longer than any fixed buffer is bounded all the same.
constexpr size_t growing_limit = 1 << 20;

class handle_c {
 public:
  explicit handle_c(int fd) : _fd(fd) {}
  ~handle_c() {
    if (_fd >= 0) st::close_handle(_fd);
  }
  handle_c(const handle_c&) = delete;
  handle_c& operator=(const handle_c&) = delete;
  int fd() const { return _fd; }
  bool ok() const { return _fd >= 0; }

 private:
  int _fd;
};

std::u16string drive_name(uint32_t n) { return plat::utf8_to_utf16("\\\\.\\PhysicalDrive" + std::to_string(n)); }

// The control's answer in a buffer grown by 1 KiB while it is short; empty on failure.
std::vector<uint8_t> query_growing(int fd, uint32_t code) {
  std::vector<uint8_t> buf(1024);
  for (;;) {
    uint32_t got = 0;
    if (st::device_io_control(fd, code, nullptr, 0, buf.data(), uint32_t(buf.size()), &got)) return buf;
    const uint32_t e = plat::last_error();
    if ((e != plat::ERROR_MORE_DATA && e != plat::ERROR_INSUFFICIENT_BUFFER) || buf.size() >= growing_limit) return {};
    buf.resize(buf.size() + 1024);
  }
}

bool is_clustered(int fd) {
  uint32_t state = plat::clus::node_not_installed;
  if (plat::clus::GetNodeClusterState(nullptr, &state) != plat::ERROR_SUCCESS ||
      state == plat::clus::node_not_installed)
    return false;
  plat::set_last_error(0);
  return st::device_io_control(fd, st::IOCTL_VOLUME_IS_CLUSTERED, nullptr, 0, nullptr, 0, nullptr) ||
         plat::last_error() == 0;
}

std::string without_trailing_backslash(std::string s) {
  if (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

// The extents of a volume ("\\?\Volume{...}\"); false when it cannot be read.
bool volume_extents(const std::string& guid_name, std::vector<st::DISK_EXTENT>* out, bool* clustered) {
  handle_c v(st::open_volume(plat::utf8_to_utf16(without_trailing_backslash(guid_name)), st::GENERIC_READ, 0));
  if (!v.ok()) return false;
  if (clustered) *clustered = is_clustered(v.fd());
  const std::vector<uint8_t> buf = query_growing(v.fd(), st::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS);
  if (buf.size() < sizeof(st::VOLUME_DISK_EXTENTS)) return false;
  uint32_t count = 0;
  std::memcpy(&count, buf.data(), sizeof count);
  const size_t at = offsetof(st::VOLUME_DISK_EXTENTS, Extents);
  for (uint32_t i = 0; i < count && at + (i + 1) * sizeof(st::DISK_EXTENT) <= buf.size(); ++i) {
    st::DISK_EXTENT e;
    std::memcpy(&e, buf.data() + at + i * sizeof e, sizeof e);
    out->push_back(e);
  }
  return true;
}

// The path with '/' separators and its last component cut until it exists;
// false when nothing of it does.
bool nearest_existing(std::string* path, bool* full) {
  if (full) *full = true;
  for (;;) {
    if (!path->empty() && file_manipulation_n::if_exists(path->c_str())) return true;
    const size_t slash = path->rfind('/');
    if (slash == std::string::npos || slash + 1 == path->size()) return false;
    if (full) *full = false;
    path->resize(slash);
    // "C:" alone is the drive's root.
    if (path->size() == 2 && (*path)[1] == ':') path->push_back('/');
  }
}

std::string slashes(const char* path) {
  std::string p = path ? path : "";
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

bool is_windows_disk(uint32_t n) {
  std::string dir = slashes(plat::system_root().c_str());
  if (!nearest_existing(&dir, nullptr)) return false;
  char guid[1024];
  if (!file_system_info_n::get_volume_name_outside_nearest_dir(dir.c_str(), guid, sizeof guid)) return false;
  std::vector<st::DISK_EXTENT> extents;
  if (!volume_extents(guid, &extents, nullptr)) return false;
  for (const auto& e : extents)
    if (e.DiskNumber == n) return true;
  return false;
}

bool get_scsi_info(int disk, disk_s& d) {
  st::SCSI_ADDRESS a{};
  uint32_t got = 0;
  if (!st::device_io_control(disk, st::IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &got)) return false;
  d.scsi_addr.length = a.Length;
  d.scsi_addr.port = a.PortNumber;
  d.scsi_addr.path = a.PathId;
  d.scsi_addr.target = a.TargetId;
  d.scsi_addr.lun = a.Lun;
  handle_c port(st::create_file(plat::utf8_to_utf16("\\\\.\\Scsi" + std::to_string(a.PortNumber) + ":"),
                                st::GENERIC_READ | st::GENERIC_WRITE));
  if (!port.ok()) return false;
  st::SRB_IO_CONTROL srb{sizeof(st::SRB_IO_CONTROL), {'C', 'L', 'U', 'S', 'D', 'I', 'S', 'K'}, 10000,
                         st::clusdisk_query, 0, 0};
  // An adapter that knows the cluster disk driver's query is one the cluster cannot use.
  d.cluster_capable = !st::device_io_control(port.fd(), st::IOCTL_SCSI_MINIPORT, &srb, sizeof srb, nullptr, 0, &got);
  st::STORAGE_PROPERTY_QUERY q{st::StorageAdapterProperty, st::PropertyStandardQuery, {}};
  uint8_t adapter[32] = {};
  if (!st::device_io_control(disk, st::IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, adapter, sizeof adapter, &got))
    return false;
  d.bus_type = adapter[offsetof(st::STORAGE_ADAPTER_DESCRIPTOR, BusType)];
  return true;
}

std::string guid_text(const uint8_t bytes[16]) {
  st::win_guid_s g;
  std::memcpy(&g, bytes, sizeof g);
  return plat::com::guid_text(g.data1, g.data2, g.data3, g.data4);
}

// "{01234567-89ab-cdef-0123-456789abcdef}" (braces required, any case).
bool guid_of_text(const char* text, uint8_t out[16]) {
  plat::com::guid_s g;  // the Windows layout of the bytes
  if (!text || !plat::com::guid_from_text(text, &g)) return false;
  std::memcpy(out, &g, 16);
  return true;
}

std::string sig_text(const disk_s& d) {
  utl_stream_c t;
  get_disk_sig_text(d, t);
  return t.c_str();
}

// The first disk whose signature text is this one.
bool find_disk(const char* text, disk_s* out) {
  if (!text) return false;
  disk_list_c all;
  if (!enum_disks(all, false)) return false;
  for (disk_s* d = all.first(); d; d = all.next()) {
    if (strcasecmp(sig_text(*d).c_str(), text) != 0) continue;
    out->disk_num = d->disk_num;
    out->partition_style = d->partition_style;
    out->attributes = d->attributes;
    std::memcpy(out->sig, d->sig, sizeof out->sig);
    return true;
  }
  return false;
}

int clusdisk_attach_detach(const char* text, bool attach) {
  ZKTR_ENTRY("storage_info_n::_clusdisk_attach_detach");
  int driver = -1;
  if (st::nt_create_file(&driver, u"\\Device\\ClusDisk") != st::STATUS_SUCCESS) return -1;
  disk_s d;
  int result = -1;
  if (find_disk(text, &d)) {
    st::CLUSDISK_RECORD r{};
    std::memcpy(&r.Owner, owner_guid, sizeof r.Owner);
    r.PartitionStyle = d.partition_style;
    std::memcpy(r.Signature, d.sig, sizeof r.Signature);
    if (st::device_io_control(driver, attach ? st::IOCTL_CLUSDISK_ATTACH : st::IOCTL_CLUSDISK_DETACH, &r, sizeof r,
                              nullptr, 0, nullptr))
      result = set_disk_attributes(d.disk_num, d.attributes, !attach);
  }
  st::nt_close(driver);
  return result;
}

unsigned long long number_of(const xml_item_c* item, const char* name) {
  labeled_value_c* v = item->find_attribute(name);
  return v ? v->as_uint64() : 0;
}

}  // namespace

uint32_t scsi_address_s::packed() const {
  return uint32_t(port) | uint32_t(path) << 8 | uint32_t(target) << 16 | uint32_t(lun) << 24;
}

bool get_disk_info(uint32_t n, disk_s& d) {
  ZKTR_ENTRY("storage_info_n::get_disk_info");
  handle_c disk(st::create_file(drive_name(n), st::GENERIC_READ | st::GENERIC_WRITE));
  if (!disk.ok()) return false;
  const std::vector<uint8_t> layout = query_growing(disk.fd(), st::IOCTL_DISK_GET_DRIVE_LAYOUT_EX);
  if (layout.size() < offsetof(st::DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry)) return false;
  st::DRIVE_LAYOUT_INFORMATION_EX head{};
  std::memcpy(&head, layout.data(), offsetof(st::DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
  d.already_clustered = is_clustered(disk.fd());
  d.disk_num = n;
  d.partition_style = head.PartitionStyle;
  std::memset(d.sig, 0, sizeof d.sig);
  if (head.PartitionStyle == st::PARTITION_STYLE_MBR)
    std::memcpy(d.sig, &head.Mbr.Signature, sizeof head.Mbr.Signature);
  else if (head.PartitionStyle == st::PARTITION_STYLE_GPT)
    std::memcpy(d.sig, &head.Gpt.DiskId, sizeof head.Gpt.DiskId);
  else
    return false;
  d.include_windows_dir = is_windows_disk(n);
  if (!get_scsi_info(disk.fd(), d)) return false;
  st::GET_DISK_ATTRIBUTES a{};
  uint32_t got = 0;
  if (!st::device_io_control(disk.fd(), st::IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &a, sizeof a, &got))
    return false;
  d.attributes = a.Attributes;
  st::GET_LENGTH_INFORMATION l{};
  if (!st::device_io_control(disk.fd(), st::IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &l, sizeof l, &got)) return false;
  d.length = uint64_t(l.Length);
  return true;
}

bool enum_disks(disk_list_c& list, bool offline_only) {
  ZKTR_ENTRY("storage_info_n::enum_disks");
  std::vector<char16_t> names(4096);
  uint32_t chars = 0;
  while ((chars = plat::query_dos_device_names(names.data(), uint32_t(names.size()))) == 0) {
    if (plat::last_error() != plat::ERROR_INSUFFICIENT_BUFFER || names.size() >= growing_limit) return false;
    names.resize(names.size() * 2);
  }
  static const std::u16string prefix = u"PhysicalDrive";
  for (size_t at = 0; at < chars && names[at];) {
    const std::u16string name(names.data() + at);
    at += name.size() + 1;
    uint64_t n = 0;
    if (name.size() <= prefix.size() || !plat::parse_physical_drive_name(std::u16string_view(name), &n) ||
        n > 0xFFFFFFFFu)
      continue;
    auto* d = new disk_s;
    if (get_disk_info(uint32_t(n), *d) && (!offline_only || d->attributes != 0)) {
      d->is_online = d->attributes == 0;
      list.append(d);
    } else {
      delete d;
    }
  }
  return true;
}

bool enum_offline_disks(disk_list_c& list) { return enum_disks(list, true); }

bool get_disks_of_path(const char* path, disk_list_c& list) {
  ZKTR_ENTRY("storage_info_n::get_disks_of_path");
  if (!path || !*path) return false;
  std::string existing = slashes(path);
  bool full = true;
  if (!nearest_existing(&existing, &full)) return false;
  char guid[1024];
  if (!file_system_info_n::get_volume_name_outside_nearest_dir(existing.c_str(), guid, sizeof guid)) return false;
  std::vector<st::DISK_EXTENT> extents;
  bool clustered = false;
  if (!volume_extents(guid, &extents, &clustered)) return false;
  std::string mount;
  if (plat::get_volume_path_name(existing, &mount)) {
    for (char& c : mount)
      if (c == '/') c = '\\';
    if (mount.empty() || mount.back() != '\\') mount.push_back('\\');
  }
  for (const auto& e : extents) {
    auto* d = new disk_s;
    if (!get_disk_info(e.DiskNumber, *d)) {
      delete d;
      continue;
    }
    d->already_clustered = clustered;
    d->is_online = true;
    auto* dir = new dir_info_s;
    dir->dir_path << path;
    dir->mount_path << mount.c_str();
    dir->is_full_match = full;
    d->dir_infos.append(dir);
    list.append(d);
  }
  return true;
}

void get_depended_disk_sigids(const char* path, string_list_c& list) {
  ZKTR_ENTRY("storage_info_n::get_depended_disk_sigids");
  if (!path || std::strlen(path) <= 3) return;
  std::string p = slashes(path);
  if (p.back() == '/') p.pop_back();
  for (size_t slash = p.rfind('/'); slash != std::string::npos && slash >= 2; slash = p.rfind('/')) {
    p.resize(slash);
    std::string mount = p;
    for (char& c : mount)
      if (c == '/') c = '\\';
    mount.push_back('\\');
    std::string guid;
    if (!plat::get_volume_name_for_volume_mount_point(mount, &guid)) continue;
    disk_list_c disks;
    get_disks_of_path(p.size() == 2 ? (p + "/").c_str() : p.c_str(), disks);
    for (disk_s* d = disks.first(); d; d = disks.next()) {
      const std::string t = sig_text(*d);
      if (!list.find_string(t.c_str(), true)) list.add_string(t.c_str());
    }
  }
}

bool get_disk_sig_text(const disk_s& d, utl_stream_c& text) {
  if (d.partition_style == style_gpt) {
    text << guid_text(d.sig).c_str();
  } else {
    uint32_t s = 0;
    std::memcpy(&s, d.sig, sizeof s);
    text << std::to_string(s).c_str();
  }
  return true;
}

int find_disk_by_sig(const char* text) {
  disk_s d;
  return find_disk(text, &d) ? int(d.disk_num) : -1;
}

int set_disk_attributes(uint32_t n, uint64_t attributes, bool relinquish) {
  ZKTR_ENTRY("storage_info_n::set_disk_attributes");
  handle_c disk(st::create_file(drive_name(n), st::GENERIC_READ | st::GENERIC_WRITE));
  if (!disk.ok()) return int(plat::last_error());
  st::SET_DISK_ATTRIBUTES s{};
  s.Version = sizeof s;
  s.Persist = 1;
  s.RelinquishOwnership = relinquish ? 1 : 0;
  s.Attributes = attributes;
  s.AttributesMask = st::DISK_ATTRIBUTE_OFFLINE | st::DISK_ATTRIBUTE_READ_ONLY;
  std::memcpy(&s.Owner, owner_guid, sizeof s.Owner);
  if (!st::device_io_control(disk.fd(), st::IOCTL_DISK_SET_DISK_ATTRIBUTES, &s, sizeof s, nullptr, 0, nullptr))
    return int(plat::last_error());
  st::GET_DISK_ATTRIBUTES a{};
  uint32_t got = 0;
  if (!st::device_io_control(disk.fd(), st::IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &a, sizeof a, &got))
    return int(plat::last_error());
  return a.Attributes == attributes ? 0 : -1;
}

int online_disk(uint32_t n) { return set_disk_attributes(n, 0, false); }
int offline_disk(uint32_t n) { return set_disk_attributes(n, st::DISK_ATTRIBUTE_OFFLINE | st::DISK_ATTRIBUTE_READ_ONLY, false); }

int online_disk_by_sig(const char* text) {
  const int n = find_disk_by_sig(text);
  return n < 0 ? -1 : online_disk(uint32_t(n));
}

int offline_disk_by_sig(const char* text) {
  const int n = find_disk_by_sig(text);
  return n < 0 ? -1 : offline_disk(uint32_t(n));
}

int clusdisk_attach(const char* text) { return clusdisk_attach_detach(text, true); }
int clusdisk_detach(const char* text) { return clusdisk_attach_detach(text, false); }

bool disk_s::to_xml(xml_item_c* item) const {
  item->set_attribute("DiskNum", disk_num);
  item->set_attribute("ScsiAddr", scsi_addr.packed());
  item->set_attribute("PartitionStyle", partition_style);
  item->set_attribute("BusType", bus_type);
  item->set_attribute("IncludeWindowsDir", unsigned(include_windows_dir));
  item->set_attribute("ClusterCapable", unsigned(cluster_capable));
  item->set_attribute("AlreadyClustered", unsigned(already_clustered));
  item->set_attribute("Attributes", static_cast<unsigned long long>(attributes));
  item->set_attribute("is_online", unsigned(is_online));
  item->set_attribute("GetLengthInfo", static_cast<unsigned long long>(length));
  if (partition_style == style_gpt) {
    item->set_attribute("sig", guid_text(sig).c_str());
  } else {
    uint32_t s = 0;
    std::memcpy(&s, sig, sizeof s);
    item->set_attribute("sig", s);
  }
  auto* dirs = new xml_item_c("dir_infomations");
  // The list is not changed: its position is.
  auto& infos = const_cast<dir_list_c&>(dir_infos);
  for (dir_info_s* d = infos.first(); d; d = infos.next()) {
    auto* one = new xml_item_c("directory");
    one->set_attribute("dir_path", d->dir_path.c_str());
    one->set_attribute("mount_path", d->mount_path.c_str());
    one->set_attribute("is_full_match", unsigned(d->is_full_match));
    if (!xml_tree_attach(one, dirs)) delete one;
  }
  if (!xml_tree_attach(dirs, item)) delete dirs;
  return true;
}

bool disk_s::from_xml(const xml_item_c* item) {
  disk_num = uint32_t(number_of(item, "DiskNum"));
  const uint32_t packed = uint32_t(number_of(item, "ScsiAddr"));
  scsi_addr.length = sizeof(st::SCSI_ADDRESS);
  scsi_addr.port = uint8_t(packed);
  scsi_addr.path = uint8_t(packed >> 8);
  scsi_addr.target = uint8_t(packed >> 16);
  scsi_addr.lun = uint8_t(packed >> 24);
  partition_style = uint32_t(number_of(item, "PartitionStyle"));
  bus_type = uint32_t(number_of(item, "BusType"));
  include_windows_dir = number_of(item, "IncludeWindowsDir") != 0;
  cluster_capable = number_of(item, "ClusterCapable") != 0;
  already_clustered = number_of(item, "AlreadyClustered") != 0;
  attributes = number_of(item, "Attributes");
  is_online = number_of(item, "is_online") != 0;
  length = number_of(item, "GetLengthInfo");
  std::memset(sig, 0, sizeof sig);
  if (partition_style == style_gpt) {
    if (!guid_of_text(item->attribute_text("sig"), sig)) std::memset(sig, 0, sizeof sig);
  } else {
    const uint32_t s = uint32_t(number_of(item, "sig"));
    std::memcpy(sig, &s, sizeof s);
  }
  dir_infos.clear();
  const xml_item_c* dirs = item->first_child_item();
  for (const xml_item_c* c = dirs ? dirs->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
    auto* d = new dir_info_s;
    const char* t = c->attribute_text("dir_path");
    d->dir_path << (t ? t : "");
    t = c->attribute_text("mount_path");
    d->mount_path << (t ? t : "");
    d->is_full_match = number_of(c, "is_full_match") != 0;
    dir_infos.append(d);
  }
  return true;
}

bool get_volume_device_number(const char* path, uint8_t device_number[12], uint8_t guid[16]) {
  ZKTR_ENTRY("storage_info_n::get_volume_device_number");
  char name[1024];
  if (!path || !file_system_info_n::get_volume_name_outside_nearest_dir(path, name, sizeof name)) return false;
  handle_c v(st::open_volume(plat::utf8_to_utf16(without_trailing_backslash(name)), st::GENERIC_READ, 0));
  if (!v.ok()) return false;
  uint32_t got = 0;
  const bool ok = st::device_io_control(v.fd(), st::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, device_number,
                                        sizeof(st::STORAGE_DEVICE_NUMBER), &got);
  if (strncasecmp(name, "\\\\?\\Volume", 10) == 0) {
    const std::string id = without_trailing_backslash(name + 10);
    if (!guid_of_text(id.c_str(), guid)) std::memset(guid, 0, 16);
  }
  return ok;
}

}  // namespace storage_info_n
