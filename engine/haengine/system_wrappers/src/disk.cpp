#include "system_wrappers/disk.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/clock.h"
#include "platform/hex.h"
#include "platform/last_error.h"
#include "platform/thread_id.h"
#include "platform/volume_facts.h"
#include "platform/win_error.h"
#include "storage/disk_device.h"
#include "disk_guid.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace win32 {
namespace {

namespace st = plat::storage;

constexpr uint32_t layout_first_size = 64;
// No disk's layout is this large: the doubling stops there.
constexpr uint32_t layout_max_size = 1u << 24;
constexpr uint32_t layout_settle_ms = 5000;
constexpr uint32_t layout_look_ms = 20;  // between reads of a layout that has not shown yet
constexpr uint8_t active_partition = 0x80;
constexpr uint8_t dynamic_mbr_type = 0x42;
// PARTITION_LDM_DATA_GUID
constexpr st::win_guid_s ldm_data_guid{0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};

constexpr size_t layout_head_size = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);

void close_disk(shared_handle::handle_t h) { st::close_handle(int(h)); }

// Exactly eight hexadecimal digits, the first pair the byte at 440.
bool signature_bytes(const std::u16string& text, uint8_t out[4]) {
  std::string bytes;
  if (text.size() != 8 || !plat::bytes_of_hex(wstring_to_utf8(text), &bytes) || bytes.size() != 4) return false;
  std::memcpy(out, bytes.data(), 4);
  return true;
}

std::u16string signature_text(const uint8_t b[4]) {
  return utf8_to_wstring(plat::hex_of(std::string_view(reinterpret_cast<const char*>(b), 4)));
}

// The attribute controls: on an open disk, from Windows Server 2008 on.
bool attributes_reachable(bool open) {
  ZKTR_ENTRY("disk::attributes");
  if (!open) {
    ZKTR_PRINT(TR_ERROR, "Disk was not openned correctly.");
    return false;
  }
  if (get_os_version() <= windows_vista) {
    ZKTR_PRINT(TR_ERROR, "This method is only supported under windows server 2008 or later.");
    return false;
  }
  return true;
}

}  // namespace

disk::disk(int64_t number, uint32_t mode) : _mode(mode), _number(number) {
  _path = u"\\\\?\\PhysicalDrive" + utf8_to_wstring(std::to_string(number));
  _open();
}

void disk::_open() {
  const int fd = st::create_file(_path, st::GENERIC_READ | (_mode == 1 ? st::GENERIC_WRITE : 0));
  _handle = shared_handle(fd, close_disk);
  if (fd < 0) {
    ZKTR_ENTRY("disk::_open");
    ZKTR_PRINT(TR_ERROR, "Can't open the disk %d, Error Code %d.", int(_number), int(plat::last_error()));
    _open_failed = 1;
  }
}

bool disk::_control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size) {
  if (!_handle.valid()) {
    plat::set_last_error(plat::ERROR_INVALID_HANDLE);
    return false;
  }
  uint32_t returned = 0;
  return st::device_io_control(int(_handle.get()), code, in, in_size, out, out_size, &returned);
}

disk_drive_type_t disk::drive_type() {
  if (_drive_type != disk_invalid) return _drive_type;
  switch (st::get_drive_type(_path + u"\\")) {
    case plat::DRIVE_FIXED: _drive_type = disk_fixed; break;
    case plat::DRIVE_CDROM: _drive_type = disk_cdrom; break;
    case plat::DRIVE_REMOTE: _drive_type = disk_remote; break;
    case plat::DRIVE_REMOVABLE: _drive_type = disk_removable; break;
    case plat::DRIVE_RAMDISK: _drive_type = disk_ramdisk; break;
    case plat::DRIVE_NO_ROOT_DIR: _drive_type = disk_invalid; break;
    default: _drive_type = disk_unknown; break;
  }
  return _drive_type;
}

const char16_t* disk::drive_type_name() {
  switch (drive_type()) {
    case disk_fixed: return u"Hard Disk";
    case disk_cdrom: return u"CD-ROM/DVD";
    case disk_remote: return u"Network Mapping Disk";
    case disk_removable: return u"Removable Disk";
    case disk_ramdisk: return u"RAM Disk";
    case disk_unknown: return u"<Unknown>";
    default: return u"<Invalid>";
  }
}

bool disk::_get_geometry() {
  if (_geometry_loaded && !_refresh) return true;
  DISK_GEOMETRY_EX g{};
  if (!_control(st::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof(g))) {
    ZKTR_ENTRY("disk::_get_geometry");
    ZKTR_PRINT(TR_ERROR, "Failed to get disk Geometry. Error Code %d.", int(plat::last_error()));
    return false;
  }
  _geometry = g;
  _geometry_loaded = true;
  return true;
}

bool disk::get_geometry() { return _get_geometry(); }
uint64_t disk::size() { return _get_geometry() ? uint64_t(_geometry.DiskSize) : 0; }
int64_t disk::cylinders() { return _get_geometry() ? _geometry.Geometry.Cylinders : 0; }
uint32_t disk::tracks_per_cylinder() { return _get_geometry() ? _geometry.Geometry.TracksPerCylinder : 0; }
uint32_t disk::sectors_per_track() { return _get_geometry() ? _geometry.Geometry.SectorsPerTrack : 0; }
uint32_t disk::bytes_per_sector() { return _get_geometry() ? _geometry.Geometry.BytesPerSector : 0; }

void disk::_get_layout() {
  if (_layout_loaded && !_refresh) return;
  ZKTR_ENTRY("disk::_get_layout");
  std::vector<uint8_t> buffer(layout_first_size);
  for (;;) {
    const bool ok = _control(st::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(), uint32_t(buffer.size()));
    ZKTR_PRINT(TR_DEBUG, "DeviceIoControl with ret %s\n", ok ? "true" : "false");
    if (ok) break;
    const uint32_t error = plat::last_error();
    ZKTR_PRINT(TR_DEBUG, "DeviceIoControl fail, err %d\n", int(error));
    if (error != plat::ERROR_INSUFFICIENT_BUFFER || buffer.size() >= layout_max_size) {
      ZKTR_PRINT(TR_DEBUG, "DeviceIoControl fail, with err %d, return\n", int(error));
      return;
    }
    buffer.assign(buffer.size() * 2, 0);
    ZKTR_PRINT(TR_DEBUG, "resize done\n");
  }
  _layout = std::move(buffer);
  _layout_loaded = true;
}

const DRIVE_LAYOUT_INFORMATION_EX* disk::_layout_head() const {
  if (_layout.size() < layout_head_size) return nullptr;
  return reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(_layout.data());
}

uint32_t disk::partition_style() {
  _get_layout();
  const auto* l = _layout_head();
  if (!l) return disk_style_other;
  return l->PartitionStyle <= disk_style_raw ? l->PartitionStyle : uint32_t(disk_style_other);
}

bool disk::is_mbr() { return partition_style() == disk_style_mbr; }
bool disk::is_gpt() { return partition_style() == disk_style_gpt; }

std::vector<PARTITION_INFORMATION_EX> disk::get_partitions() {
  _get_layout();
  std::vector<PARTITION_INFORMATION_EX> out;
  const auto* l = _layout_head();
  if (!l) return out;
  // Only the entries the buffer holds, whatever the count says.
  const size_t room = (_layout.size() - layout_head_size) / sizeof(PARTITION_INFORMATION_EX);
  const size_t n = std::min<size_t>(l->PartitionCount, room);
  for (size_t i = 0; i < n; ++i) {
    PARTITION_INFORMATION_EX e;
    std::memcpy(&e, _layout.data() + layout_head_size + i * sizeof(e), sizeof(e));
    if (l->PartitionStyle != disk_style_mbr || e.Mbr.PartitionType != 0) out.push_back(e);
  }
  return out;
}

bool disk::is_dynamic() {
  const uint32_t style = partition_style();
  for (const auto& p : get_partitions()) {
    if (style == disk_style_mbr && p.Mbr.PartitionType == dynamic_mbr_type) return true;
    if (style == disk_style_gpt && std::memcmp(&p.Gpt.PartitionType, &ldm_data_guid, sizeof(ldm_data_guid)) == 0)
      return true;
  }
  return false;
}

std::u16string disk::gpt_disk_id() {
  _get_layout();
  const auto* l = _layout_head();
  if (!l) return u"";
  return guid_to_wstring(to_guid(l->Gpt.DiskId), false);
}

std::vector<uint8_t> disk::get_layout_bytes() {
  _get_layout();
  return _layout_loaded ? _layout : std::vector<uint8_t>();
}

bool disk::set_layout(const std::vector<uint8_t>& layout) {
  _layout = layout;
  return _set_layout(uint32_t(std::min<size_t>(layout.size(), UINT32_MAX)));
}

bool disk::set_layout(const DRIVE_LAYOUT_INFORMATION_EX* layout, uint32_t size) {
  if (!layout) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(layout);
  _layout.assign(p, p + size);
  return _set_layout(size);
}

bool disk::_set_layout(uint32_t size) {
  if (_mode != 1) return false;
  ZKTR_ENTRY("disk::_set_layout");
  if (_layout.size() < layout_head_size) return false;
  auto* l = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(_layout.data());
  // The entries must lie inside what was given.
  if (plat::storage::drive_layout_size(l->PartitionCount) > _layout.size()) return false;
  if (!_control(st::IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0)) {
    ZKTR_PRINT(TR_ERROR, "Failed to delete layout. Error Code %d.", int(plat::last_error()));
    return false;
  }
  st::CREATE_DISK create{};
  if (l->PartitionStyle == disk_style_gpt) {
    create.PartitionStyle = disk_style_gpt;
    create.Gpt.DiskId = l->Gpt.DiskId;
    create.Gpt.MaxPartitionCount = l->Gpt.MaxPartitionCount;
  } else if (l->PartitionStyle == disk_style_mbr) {
    create.Mbr.Signature = l->Mbr.Signature;
  }
  if (!_control(st::IOCTL_DISK_CREATE_DISK, &create, sizeof(create), nullptr, 0)) {
    ZKTR_PRINT(TR_ERROR, "Failed to create disk. Error Code %d.", int(plat::last_error()));
    return false;
  }
  for (uint32_t i = 0; i < l->PartitionCount; ++i) {
    auto* e = reinterpret_cast<PARTITION_INFORMATION_EX*>(_layout.data() + layout_head_size +
                                                          size_t(i) * sizeof(PARTITION_INFORMATION_EX));
    e->RewritePartition = 1;
  }
  if (!_control(st::IOCTL_DISK_SET_DRIVE_LAYOUT_EX, _layout.data(), size, nullptr, 0) &&
      plat::last_error() != plat::ERROR_INSUFFICIENT_BUFFER) {
    ZKTR_PRINT(TR_ERROR, "Failed to set layout. Error Code %d.", int(plat::last_error()));
    return false;
  }
  if (!update_disk_properties()) return false;
  // The disk shows the new layout a moment after the update: read again
  // until it does, for at most layout_settle_ms, rather than slept through.
  const uint32_t style = l->PartitionStyle, signature = l->Mbr.Signature;
  const st::win_guid_s disk_id = l->Gpt.DiskId;
  auto shown = [&] {
    const DRIVE_LAYOUT_INFORMATION_EX* now = _layout_head();
    if (!_layout_loaded || !now || now->PartitionStyle != style) return false;
    if (style == disk_style_gpt) return std::memcmp(&now->Gpt.DiskId, &disk_id, sizeof disk_id) == 0;
    return style != disk_style_mbr || now->Mbr.Signature == signature;
  };
  const int64_t until = plat::clock().mono_ms() + layout_settle_ms;
  for (;;) {
    _refresh = true;
    _get_geometry();
    _get_layout();
    _refresh = false;
    if (shown() || plat::clock().mono_ms() >= until) break;
    plat::sleep_ms(layout_look_ms);
  }
  return true;
}

bool disk::delete_layout() {
  if (_mode != 1) return false;
  return _control(st::IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0);
}

bool disk::is_writable() { return _control(st::IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0); }

bool disk::read(uint64_t offset, void* buffer, uint32_t count) {
  const int fd = int(_handle.get());
  if (!_handle.valid() || !st::set_file_pointer_ex(fd, int64_t(offset), nullptr, st::FILE_BEGIN)) return false;
  uint32_t done = 0;
  return st::read_file(fd, buffer, count, &done);
}

bool disk::write(uint64_t offset, const void* buffer, uint32_t count) {
  const int fd = int(_handle.get());
  if (!_handle.valid() || !st::set_file_pointer_ex(fd, int64_t(offset), nullptr, st::FILE_BEGIN)) return false;
  uint32_t done = 0;
  return st::write_file(fd, buffer, count, &done);
}

std::vector<uint8_t> disk::read_mbr() {
  _mbr.clear();
  if (!_get_geometry() || _geometry.Geometry.BytesPerSector < mbr_size) return _mbr;
  _mbr.assign(_geometry.Geometry.BytesPerSector, 0);
  if (!read(0, _mbr.data(), uint32_t(_mbr.size()))) _mbr.clear();
  return _mbr;
}

bool disk::_sector0() {
  if (_mbr.empty()) read_mbr();
  return _mbr.size() >= mbr_size;
}

std::u16string disk::get_disk_signature(uint8_t* bytes) {
  if (!_sector0()) {
    ZKTR_ENTRY("disk::get_disk_signature");
    ZKTR_PRINT(TR_ERROR, "disk::get_disk_signature, failed to get disk mbr\n");
    return u"";
  }
  if (bytes) std::memcpy(bytes, _mbr.data() + mbr_signature_offset, 4);
  return signature_text(_mbr.data() + mbr_signature_offset);
}

uint32_t disk::get_signature_value() {
  if (!_sector0()) return 0;
  const uint8_t* b = _mbr.data() + mbr_signature_offset;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

bool disk::_write_sector0(const char* who) {
  ZKTR_ENTRY("disk::set_disk_signature");
  const int fd = int(_handle.get());
  if (!_handle.valid() || !st::set_file_pointer_ex(fd, 0, nullptr, st::FILE_BEGIN)) {
    ZKTR_PRINT(TR_ERROR, "%s, failed to SetFilePointerEx, %d\n", who, int(plat::last_error()));
    return false;
  }
  uint32_t done = 0;
  if (!st::write_file(fd, _mbr.data(), uint32_t(_mbr.size()), &done)) {
    ZKTR_PRINT(TR_ERROR, "%s, failed to WriteFile, %d\n", who, int(plat::last_error()));
    return false;
  }
  return true;
}

bool disk::set_disk_signature(const std::u16string& signature) {
  if (_mode != 1) return false;
  uint8_t b[4];
  if (!signature_bytes(signature, b) || !_sector0()) return false;
  std::memcpy(_mbr.data() + mbr_signature_offset, b, 4);
  return _write_sector0("disk::set_disk_signature");
}

bool disk::set_mbr(const std::vector<uint8_t>& sector) {
  ZKTR_ENTRY("disk::set_mbr");
  ZKTR_PRINT(TR_DEBUG, "Set mbr on disk %d.", int(_number));
  if (_mode != 1) return false;
  if (!_get_geometry() || sector.size() < _geometry.Geometry.BytesPerSector ||
      _geometry.Geometry.BytesPerSector < mbr_size)
    return false;
  const int fd = int(_handle.get());
  if (!st::set_file_pointer_ex(fd, 0, nullptr, st::FILE_BEGIN)) {
    ZKTR_PRINT(TR_ERROR, "Failed to set file pointer. Error Code %d.", int(plat::last_error()));
    return false;
  }
  uint32_t done = 0;
  if (!st::write_file(fd, sector.data(), _geometry.Geometry.BytesPerSector, &done)) {
    ZKTR_PRINT(TR_ERROR, "Failed to set mbr. Error Code %d.", int(plat::last_error()));
    return false;
  }
  _mbr.assign(sector.begin(), sector.begin() + _geometry.Geometry.BytesPerSector);
  return true;
}

bool disk::set_boot_code(const std::vector<uint8_t>& code) {
  if (code.size() < mbr_boot_code_size) return false;
  std::vector<uint8_t> sector = read_mbr();
  if (sector.size() < mbr_size) return false;
  std::copy_n(code.begin(), mbr_boot_code_size, sector.begin());
  return set_mbr(sector);
}

bool disk::set_boot_code_and_signature(const std::vector<uint8_t>& code, const std::u16string& signature) {
  uint8_t b[4];
  if (code.size() < mbr_boot_code_size || !signature_bytes(signature, b)) return false;
  std::vector<uint8_t> sector = read_mbr();
  if (sector.size() < mbr_size) return false;
  std::copy_n(code.begin(), mbr_boot_code_size, sector.begin());
  std::memcpy(sector.data() + mbr_signature_offset, b, 4);
  return set_mbr(sector);
}

bool disk::has_boot_signature() { return _sector0() && _mbr[510] == 0x55 && _mbr[511] == 0xAA; }

bool disk::update_active_partition_table_chs() {
  ZKTR_ENTRY("disk::update_active_partition_table_chs");
  ZKTR_PRINT(TR_DEBUG, "Updating CHS in active partition table on disk %d.", int(_number));
  if (_open_failed) {
    ZKTR_PRINT(TR_DEBUG, "Disk is not opened.");
    return false;
  }
  if (_mode != 1) {
    ZKTR_PRINT(TR_DEBUG, "Disk is not opened in write mode.");
    return false;
  }
  const std::vector<uint8_t> sector = read_mbr();
  if (sector.size() < mbr_size) return false;
  std::vector<uint8_t> mbr(sector.begin(), sector.begin() + mbr_size);
  int index = -1;
  for (int i = 0; i < 4 && index < 0; ++i)
    if (mbr[mbr_partition_table_offset + 16 * i] == active_partition) index = i;
  if (index < 0) {
    ZKTR_PRINT(TR_DEBUG, "No active partition found.");
    return true;
  }
  uint8_t* entry = mbr.data() + mbr_partition_table_offset + 16 * index;
  uint32_t h = 0, s = 0, c = 0;
  unpack_chs(entry + 1, &h, &s, &c);
  ZKTR_PRINT(TR_DEBUG, "Original start Head[%d], start Sector[%d], start Cylinder[%d]", int(h), int(s), int(c));
  unpack_chs(entry + 5, &h, &s, &c);
  ZKTR_PRINT(TR_DEBUG, "Original end Head[%d], end Sector[%d], end Cylinder[%d]", int(h), int(s), int(c));
  uint32_t first, count;
  std::memcpy(&first, entry + 8, 4);
  std::memcpy(&count, entry + 12, 4);
  ZKTR_PRINT(TR_DEBUG, "Reserve sectors is %d", int(first));
  ZKTR_PRINT(TR_DEBUG, "Total sectors is %d", int(count));
  if (!_get_geometry()) return false;
  const uint32_t H = _geometry.Geometry.TracksPerCylinder, S = _geometry.Geometry.SectorsPerTrack;
  // A geometry without heads or sectors gives no address.
  if (H == 0 || S == 0) return false;
  const uint32_t max = H * S * 1023;
  ZKTR_PRINT(TR_DEBUG, "Max sectors is %d", int(max));
  const uint32_t last = first + count - 1;
  uint32_t sh, ss, sc, eh, es, ec;
  if (first > max) {
    sc = ec = 1023;
    sh = eh = H - 1;
    ss = es = S;
  } else {
    sc = first / (H * S);
    sh = (first / S) % H;
    ss = first % S + 1;
    if (uint64_t(first) + count > max) {
      ec = 1023;
      eh = H - 1;
      es = S;
    } else {
      ec = last / (H * S);
      eh = (last / S) % H;
      es = last % S + 1;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "New start Head[%d], start Sector[%d], start Cylinder[%d]", int(sh), int(ss), int(sc));
  ZKTR_PRINT(TR_DEBUG, "New end Head[%d], end Sector[%d], end Cylinder[%d]", int(eh), int(es), int(ec));
  pack_chs(sh, ss, sc, entry + 1);
  pack_chs(eh, es, ec, entry + 5);
  ZKTR_PRINT(TR_DEBUG, "Position of the active part in mbr is %d", int(mbr_partition_table_offset + 16 * index));
  ZKTR_PRINT(TR_DEBUG, "start[%d], [%d], [%d]", entry[1], entry[2], entry[3]);
  ZKTR_PRINT(TR_DEBUG, "end  [%d], [%d], [%d]", entry[5], entry[6], entry[7]);
  std::vector<uint8_t> out = sector;
  std::copy(mbr.begin(), mbr.end(), out.begin());
  if (!set_mbr(out)) {
    ZKTR_PRINT(TR_ERROR, "Failed to update CHS in partition tables.");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Update CHS in partition tables successfully");
  return true;
}

bool disk::update_disk_properties() {
  if (_control(st::IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0)) return true;
  ZKTR_ENTRY("disk::update_disk_properties");
  ZKTR_PRINT(TR_ERROR, "Failed to update disk property. Error Code %d.", int(plat::last_error()));
  return false;
}

bool disk::is_online() {
  ZKTR_ENTRY("disk::is_online");
  if (!attributes_reachable(_handle.valid())) return false;
  st::GET_DISK_ATTRIBUTES a{};
  a.Version = sizeof(a);
  if (!_control(st::IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &a, sizeof(a))) {
    ZKTR_PRINT(TR_ERROR, "Failed to invoke DeviceIoControl with IOCTL_DISK_GET_DISK_ATTRIBUTES. error code: %d. ",
               int(plat::last_error()));
    return false;
  }
  return (a.Attributes & st::DISK_ATTRIBUTE_OFFLINE) == 0;
}

bool disk::online() {
  ZKTR_ENTRY("disk::online");
  if (is_online()) {
    ZKTR_PRINT(TR_DEBUG, "Disk has been already online. ");
    return true;
  }
  if (!attributes_reachable(_handle.valid())) return false;
  st::SET_DISK_ATTRIBUTES s{};
  s.Version = sizeof(s);
  s.Persist = 1;
  s.Attributes = 0;
  s.AttributesMask = st::DISK_ATTRIBUTE_OFFLINE;
  if (!_control(st::IOCTL_DISK_SET_DISK_ATTRIBUTES, &s, sizeof(s), nullptr, 0)) {
    ZKTR_PRINT(TR_ERROR, "Failed to invoke DeviceIoControl with IOCTL_DISK_SET_DISK_ATTRIBUTES. error code: %d. ",
               int(plat::last_error()));
    return false;
  }
  return true;
}

const char16_t* partition_type_name(const PARTITION_INFORMATION_EX& partition) {
  switch (partition.Mbr.PartitionType) {
    case 1: return u"FAT12 primary partition or logical drive (fewer than 32,680 sectors in the volume)";
    case 4: return u"FAT16 partition or logical drive (32,680-65,535 sectors or 16 MB-33 MB)";
    case 5: return u"Extended partition";
    case 6: return u"BIGDOS FAT16 partition or logical drive (33 MB-4 GB)";
    case 7: return u"Installable File System (NTFS partition or logical drive)";
    case 11: return u"FAT32 partition or logical drive";
    case 12: return u"FAT32 partition or logical drive using BIOS INT 13h extensions";
    case 14: return u"BIGDOS FAT16 partition or logical drive using BIOS INT 13h extensions";
    case 15: return u"Extended partition using BIOS INT 13h extensions";
    case 18: return u"EISA partition or OEM partition";
    case 66: return u"Dynamic volume";
    case 132: return u"Power management hibernation partition";
    case 134: return u"Multidisk FAT16 volume created by using Windows NT 4.0";
    case 135: return u"Multidisk NTFS volume created by using Windows NT 4.0";
    case 160: return u"Laptop hibernation partition";
    case 222: return u"Dell OEM partition";
    case 238: return u"GPT partition ";
    case 239: return u"EFI System partition on an MBR disk";
    case 254: return u"IBM OEM partition";
    default: return u"<Unknown>";
  }
}

void pack_chs(uint32_t head, uint32_t sector, uint32_t cylinder, uint8_t chs[3]) {
  chs[0] = uint8_t(head);
  chs[1] = uint8_t((sector & 0x3f) | ((cylinder >> 2) & 0xc0));
  chs[2] = uint8_t(cylinder & 0xff);
}

void unpack_chs(const uint8_t chs[3], uint32_t* head, uint32_t* sector, uint32_t* cylinder) {
  *head = chs[0];
  *sector = chs[1] & 0x3f;
  *cylinder = uint32_t(chs[1] & 0xc0) << 2 | chs[2];
}

}  // namespace win32
