#include <cstring>

#include "devinject/disk.h"
#include "devinject/sys_utils.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "storage/disk_device.h"

namespace devinject {

namespace st = plat::storage;

namespace {

DWORD vol_error() {
  const DWORD e = plat::last_error();
  return e ? e : ERR_GEN_FAILURE;
}

std::string vol_to8(std::u16string_view s) { return plat::utf16_to_utf8(s); }
std::u16string vol_to16(const std::string& s) { return plat::utf8_to_utf16(s); }

// Room for the extents' head and 257 extents.
constexpr uint32_t extents_bytes = 6176;
// A MountedDevices value larger than this is none the rewrite knows.
constexpr uint32_t value_bytes_max = 4096;

struct mounted_key_c {
  plat::hkey_t k = nullptr;
  ~mounted_key_c() {
    if (k) plat::reg_close_key(k);
  }
};

// One value read whole: 0, ERR_FILE_NOT_FOUND, 234 for one over the bound, or the error.
DWORD read_value(plat::hkey_t key, const std::u16string& name, uint32_t* type, std::vector<uint8_t>* data) {
  data->assign(value_bytes_max, 0);
  uint32_t size = value_bytes_max;
  const DWORD e = plat::reg_query_value(key, name.c_str(), type, data->data(), &size);
  data->resize(e ? 0 : std::min(size, value_bytes_max));
  return e;
}

std::u16string letter_value(int i) { return u"\\DosDevices\\" + std::u16string(1, char16_t(u'A' + i)) + u":"; }

// The disk reads AdjustGPTPartId's checks make, through a disk handle.
bool read_at(void* ctx, uint64_t offset, void* buffer, uint32_t bytes) {
  const int fd = *static_cast<int*>(ctx);
  uint32_t done = 0;
  return st::set_file_pointer_ex(fd, int64_t(offset), nullptr, st::FILE_BEGIN) &&
         st::read_file(fd, buffer, bytes, &done) && (done == bytes || plat::fail_with_error(ERR_INVALID_DATA));
}

bool write_at(int fd, uint64_t offset, const void* buffer, uint32_t bytes) {
  uint32_t done = 0;
  return st::set_file_pointer_ex(fd, int64_t(offset), nullptr, st::FILE_BEGIN) &&
         st::write_file(fd, buffer, bytes, &done) && (done == bytes || plat::fail_with_error(ERR_GEN_FAILURE));
}

}  // namespace

DWORD CVolume::GetAllVolumeDiskExtend(const char16_t* volume, std::vector<DISK_EXTENT>& extents) {
  if (!volume || !*volume) return ERR_INVALID_PARAMETER;
  std::u16string name = volume;
  RemoveTrailingSlash(name);
  plat::set_last_error(0);
  const int fd = st::open_volume(name, 0, 0);
  if (fd < 0) {
    const DWORD e = vol_error();
    Log(e, 0, u"Open volume failed, volume name :%s", name);
    return e;
  }
  std::vector<uint8_t> buffer(extents_bytes);
  uint32_t got = 0;
  DWORD result = 0;
  plat::set_last_error(0);
  if (!st::device_io_control(fd, st::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(), extents_bytes,
                             &got)) {
    result = vol_error();
    Log(result, 0, u"Get volume disk extent failed.");
  } else {
    uint32_t count = 0;
    if (got >= 4) std::memcpy(&count, buffer.data(), 4);
    constexpr size_t head = offsetof(st::VOLUME_DISK_EXTENTS, Extents);
    extents.clear();
    for (uint32_t i = 0; i < count && head + (i + 1) * sizeof(DISK_EXTENT) <= got; ++i) {
      DISK_EXTENT e;
      std::memcpy(&e, buffer.data() + head + i * sizeof(DISK_EXTENT), sizeof e);
      extents.push_back(e);
    }
  }
  st::close_handle(fd);
  return result;
}

DWORD CVolume::GetBasicVolumeDiskExtend(const char16_t* volume, DISK_EXTENT& extent) {
  std::vector<DISK_EXTENT> extents;
  if (const DWORD e = GetAllVolumeDiskExtend(volume, extents)) return e;
  if (extents.empty()) return ERR_NOT_FOUND;
  extent = extents.front();
  return 0;
}

DWORD CVolume::GetVolPath2(const char16_t* volume, _VOL_PATH2_& path) {
  std::vector<DISK_EXTENT> extents;
  DWORD e = GetAllVolumeDiskExtend(volume, extents);
  if (!e && extents.empty()) e = ERR_NOT_FOUND;
  if (e) {
    Log(e, 0, u"Get volume disk extend failed, volume name:%s", volume);
    return e;
  }
  CDisk disk;
  _DISK_SIGANGURE_ id;
  if (const DWORD d = disk.GetDiskSignature(extents.front().DiskNumber, id)) {
    Log(d, 0, u"Get disk signature failed, disk number:%d", extents.front().DiskNumber);
    return d;
  }
  // On a GPT disk the first four bytes of its id.
  path.Signature = id.Signature;
  path.Offset = uint64_t(extents.front().StartingOffset);
  return 0;
}

DWORD CVolume::GetVolumeType(const char16_t* volume, VOL_TYPE& type) {
  type = VOL_TYPE_OTHER;
  std::vector<DISK_EXTENT> extents;
  DWORD e = GetAllVolumeDiskExtend(volume, extents);
  if (!e && extents.empty()) e = ERR_NOT_FOUND;
  if (e) {
    Log(e, 0, u"Get disk extend failed for volume %s", volume);
    return e;
  }
  CDisk disk(m_pLog);
  _DISK_SIGANGURE_ id;
  if (const DWORD d = disk.GetDiskSignature(extents.front().DiskNumber, id)) {
    Log(d, 0, u"Get disk signature failed for disk %d", extents.front().DiskNumber);
    return d;
  }
  type = id.PartitionStyle == st::PARTITION_STYLE_MBR   ? VOL_TYPE_MBR
         : id.PartitionStyle == st::PARTITION_STYLE_GPT ? VOL_TYPE_GPT
                                                        : VOL_TYPE_OTHER;
  return 0;
}

bool CVolume::IsCanMountVolume(const std::u16string& root) {
  if (plat::get_drive_type(vol_to8(root)) == plat::DRIVE_NO_ROOT_DIR) return false;
  std::string fs;
  return plat::get_volume_information(vol_to8(root), &fs, nullptr) && fs == "NTFS";
}

bool CVolume::RetrieveGuidFromVolName(const char16_t* volume, std::u16string& guid) {
  const std::u16string_view v = volume ? volume : u"";
  const size_t open = v.find(u'{');
  if (open == std::u16string_view::npos) return false;
  guid = std::u16string(v.substr(open + 1, 36));
  return true;
}

DWORD CVolume::GetVolumeMountPath(const char16_t* volume, char16_t*& paths, int& created) {
  paths = nullptr;
  created = 0;
  const std::u16string_view v = volume ? volume : u"";
  const size_t open = v.find(u'{');
  if (open == std::u16string_view::npos || v.size() < open + 38) {
    Log(ERR_INVALID_PARAMETER, 0, u"Parameter invalid.");
    return ERR_INVALID_PARAMETER;
  }
  const std::u16string braced(v.substr(open, 38));
  const std::u16string system_name = u"\\\\?\\Volume" + braced + u"\\";
  const std::vector<std::string> known = plat::volume_mount_paths(vol_to8(system_name));
  if (!known.empty()) {
    std::u16string list;
    for (const auto& p : known) list += vol_to16(p) + u'\0';
    list += u'\0';
    paths = new char16_t[list.size()];
    std::copy(list.begin(), list.end(), paths);
    return 0;
  }
  Log(0, 3, u"The volume %s is no mount path, set one for it.", volume);
  std::u16string point;
  for (char16_t letter = u'C'; letter <= u'Y' && point.empty(); ++letter) {
    const std::u16string root = std::u16string(1, letter) + u":\\";
    const uint32_t type = plat::get_drive_type(vol_to8(root));
    if (type == plat::DRIVE_NO_ROOT_DIR)
      point = root;
    else if (type == plat::DRIVE_FIXED && IsCanMountVolume(root))
      point = root + braced + u"\\";
  }
  if (point.empty()) {
    // No letter and no NTFS drive to hold a folder: another volume's mount
    // point is not taken away for this one.
    Log(ERR_NOT_FOUND, 0, u"There is no empty drive letter and no NTFS drive for volume %s", volume);
    return ERR_NOT_FOUND;
  }
  created = 1;
  if (point.size() > 3) CreateFolderTree(point.substr(0, point.size() - 1));
  plat::set_last_error(0);
  if (!st::set_volume_mount_point(point, system_name)) {
    const DWORD e = vol_error();
    Log(e, 0, u"SetVolumeMountPoin failed, Volume:%s, path:%s", system_name, point);
    if (point.size() > 3) DeleteFolder(point.substr(0, point.size() - 1), FALSE);
    return e;
  }
  // Ended as the system's list is, so that a caller may walk either.
  paths = new char16_t[point.size() + 2];
  std::copy(point.begin(), point.end(), paths);
  paths[point.size()] = 0;
  paths[point.size() + 1] = 0;
  return 0;
}

DWORD CVolume::DeleteMountPath(const char16_t* mountPath) {
  const std::u16string path = mountPath ? mountPath : u"";
  DWORD result = 0;
  plat::set_last_error(0);
  if (!plat::delete_volume_mount_point(vol_to8(path))) {
    result = vol_error();
    Log(result, 0, u"DeleteVolumeMountPoint failed, path name:%s", path);
  }
  // A bare drive root has no folder of its own.
  if (path.size() > 3) {
    std::u16string folder = path;
    RemoveTrailingSlash(folder);
    DeleteFolder(folder, FALSE);
  }
  return result;
}

DWORD CVolume::AjustVolumeIdenitfer(const char16_t* source, const char16_t* destination, const char16_t* rootKey) {
  Log(0, 2, u"The source volume:%s, the destination volume:%s, root key:%s", source, destination, rootKey);
  VOL_TYPE type = VOL_TYPE_OTHER;
  if (const DWORD e = GetVolumeType(destination, type)) {
    Log(e, 0, u"Get Volume type failed.");
    return e;
  }
  Log(0, 3, u"Volume %s type is %d", destination, int(type));
  DWORD result = 0;
  if (type == VOL_TYPE_MBR) {
    result = AjustMBRVolIdentifer(source, destination, rootKey);
  } else if (type == VOL_TYPE_GPT) {
    result = AjustGPTVolIdentifer(source, destination, rootKey);
  } else {
    Log(DWORD(-1), 1, u"The volume is a invalid basic volume");
    return 0xFFFFFFFF;
  }
  if (result) Log(result, 0, u"Ajust volume identifer failed.");
  return result;
}

namespace {

DWORD open_mounted_devices(const char16_t* rootKey, mounted_key_c* key, std::u16string* name) {
  *name = std::u16string(rootKey ? rootKey : u"") + u"\\MountedDevices";
  return plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, name->c_str(),
                            plat::KEY_QUERY_VALUE | plat::KEY_SET_VALUE | plat::KEY_CREATE_SUB_KEY, &key->k);
}

}  // namespace

DWORD read_mounted_device(void* key, const std::u16string& name, uint32_t* type, mounted_device_s* out) {
  std::vector<uint8_t> data;
  *out = mounted_device_s{};
  const DWORD e = read_value(static_cast<plat::hkey_t>(key), name, type, &data);
  if (!e) *out = classify_mounted_device(data.data(), data.size());
  return e;
}

int find_volume_letter(void* key, bool by_place, const _VOL_PATH2_& old, const GUID& id, std::u16string* name,
                       uint32_t* type, DWORD* error) {
  for (int i = 0; i < 26; ++i) {
    const std::u16string letter = letter_value(i);
    mounted_device_s m;
    uint32_t t = 0;
    const DWORD q = read_mounted_device(key, letter, &t, &m);
    if (q == ERR_FILE_NOT_FOUND || q == 234) continue;
    if (q) {
      *name = letter;
      *error = q;
      return -2;
    }
    const bool match = by_place ? m.kind == mounted_device_s::mbr && std::memcmp(&m.mbr_id, &old, 12) == 0
                                : m.kind == mounted_device_s::gpt && m.gpt_id == id;
    if (!match) continue;
    *name = letter;
    *type = t;
    return i;
  }
  return -1;
}

DWORD CVolume::AjustMBRVolIdentifer(const char16_t* source, const char16_t* destination, const char16_t* rootKey) {
  _VOL_PATH2_ now;
  if (const DWORD e = GetVolPath2(destination, now)) {
    Log(e, 0, u"Get volume path2 failed, volume name:%s", destination);
    return e;
  }
  Log(0, 2, u"Volume %s in disk 0x%0x, offset:%I64x", destination, uint32_t{now.Signature}, uint64_t{now.Offset});
  const std::u16string_view s = source ? source : u"";
  const size_t open = s.find(u'{');
  if (open == std::u16string_view::npos || s.size() < open + 38) {
    Log(ERR_INVALID_PARAMETER, 0, u"%s:Parameter invalid.", u"CVolume::AjustMBRVolIdentifer");
    return ERR_INVALID_PARAMETER;
  }
  const std::u16string braced(s.substr(open, 38)), bare(s.substr(open + 1, 36));
  const std::u16string volume_value = u"\\??\\Volume" + braced;
  mounted_key_c key;
  std::u16string key_name;
  if (const DWORD e = open_mounted_devices(rootKey, &key, &key_name)) {
    Log(e, 0, u"Open key %s failed.", key_name);
    return e;
  }
  uint32_t type = plat::REG_BINARY;
  mounted_device_s old;
  read_mounted_device(key.k, volume_value, &type, &old);
  // Only the 12-byte form names the old place; otherwise letters are matched by GUID.
  const bool by_place = old.kind == mounted_device_s::mbr;
  GUID guid{};
  if (!by_place) {
    Log(0, 2, u"There is no volune %s in target OS.", volume_value);
    guid = StringToGuid(bare);
    type = plat::REG_BINARY;
  }
  if (const DWORD e = plat::reg_set_value(key.k, volume_value.c_str(), type, &now, sizeof now)) {
    Log(e, 0, u"Set value failed, value name:%s", volume_value);
    return e;
  }
  Log(0, 3, u"Volume path for %s success.", volume_value);
  std::u16string letter;
  uint32_t letter_type = 0;
  DWORD q = 0;
  const int found = find_volume_letter(key.k, by_place, old.mbr_id, guid, &letter, &letter_type, &q);
  if (found == -2) {
    Log(q, 0, u"Query value failed, value name:%s", letter);
    return q;
  }
  if (found >= 0) {
    if (const DWORD e = plat::reg_set_value(key.k, letter.c_str(), letter_type, &now, sizeof now)) {
      Log(e, 0, u"Set value failed, value name:%s", letter);
      return e;
    }
    Log(0, 3, u"Volume path for %s success.", letter);
    return 0;
  }
  Log(0, 3, u"There is no DOS name for the volume %s in target OS", source);
  return 0;
}

DWORD CVolume::AjustGPTVolIdentifer(const char16_t* source, const char16_t* destination, const char16_t* rootKey) {
  std::vector<DISK_EXTENT> extents;
  DWORD e = GetAllVolumeDiskExtend(destination, extents);
  if (!e && extents.empty()) e = ERR_NOT_FOUND;
  if (e) {
    Log(e, 0, u"Get disk extend failed for volume %s", destination);
    return e;
  }
  std::u16string source_text, destination_text;
  RetrieveGuidFromVolName(source, source_text);
  RetrieveGuidFromVolName(destination, destination_text);
  const GUID source_id = StringToGuid(source_text), destination_id = StringToGuid(destination_text);
  if (const DWORD a = AdjustGPTPartId(extents.front().DiskNumber, destination_id, source_id)) {
    Log(a, 0, u"Ajust partition ID failed.");
    return a;
  }
  const std::u16string volume_value = u"\\??\\Volume{" + source_text + u"}";
  mounted_key_c key;
  std::u16string key_name;
  if (const DWORD o = open_mounted_devices(rootKey, &key, &key_name)) {
    Log(o, 0, u"Open key %s failed.", key_name);
    return o;
  }
  uint32_t type = 0;
  mounted_device_s old;
  read_mounted_device(key.k, volume_value, &type, &old);
  if (old.kind != mounted_device_s::mbr) {
    Log(0, 2, u"There is no volune %s in target OS, needn't to set the dosname", volume_value);
    return 0;
  }
  plat::reg_delete_value(key.k, volume_value.c_str());
  const std::vector<uint8_t> gpt_form = gpt_mounted_device(source_id);
  std::u16string letter;
  uint32_t letter_type = 0;
  DWORD q = 0;
  const int found = find_volume_letter(key.k, true, old.mbr_id, GUID{}, &letter, &letter_type, &q);
  if (found == -2) {
    Log(q, 0, u"Query value failed, value name:%s", letter);
    return q;
  }
  if (found >= 0) {
    Log(0, 2, u"Update the drive letter %s to GPT volume", letter);
    if (const DWORD w = plat::reg_set_value(key.k, letter.c_str(), letter_type, gpt_form.data(), 24)) {
      Log(w, 0, u"%s:Set value for %s failed.", u"CVolume::AjustGPTVolIdentifer", letter);
      return w;
    }
    return 0;
  }
  Log(0, 2, u"Needn't update the GPT volume(%s)mount point.", source);
  return 0;
}

DWORD CVolume::AdjustGPTPartId(DWORD diskNumber, const GUID& oldId, const GUID& newId) {
  const std::u16string name = u"\\\\.\\PhysicalDrive" + vol_to16(std::to_string(diskNumber));
  plat::set_last_error(0);
  int fd = st::create_file(name, st::GENERIC_ALL);
  if (fd < 0) {
    const DWORD e = vol_error();
    Log(e, 0, u"Open disk %s failed.", name);
    return e;
  }
  struct closer {
    int fd;
    ~closer() { st::close_handle(fd); }
  } closer{fd};
  DISK_GEOMETRY_EX geometry{};
  uint32_t got = 0;
  plat::set_last_error(0);
  if (!st::device_io_control(fd, st::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry, &got)) {
    const DWORD e = vol_error();
    Log(e, 0, u"Get disk geometry failed.");
    return e;
  }
  if (geometry.Geometry.BytesPerSector != 512) {
    Log(ERR_INVALID_DATA, 0, u"Disk %s has sectors of %d bytes, not 512.", name, geometry.Geometry.BytesPerSector);
    return ERR_INVALID_DATA;
  }
  gpt_copy_s primary, backup;
  int found = -1;
  plat::set_last_error(0);
  if (const DWORD e =
          plan_gpt_id_change(read_at, &fd, uint64_t(geometry.DiskSize), oldId, newId, &primary, &backup, &found)) {
    Log(e, 0, u"The GPT of disk %s is not sound; nothing written.", name);
    return e;
  }
  if (found < 0) {
    Log(0, 1, u"No GPT entry of disk %s carries id %s; nothing written.", name, guid36(oldId));
    return 0;
  }
  Log(0, 3, u"Find the partion in GPT entry, indext is %d", found);
  struct step_s {
    const gpt_copy_s* copy;
    bool header;
    const char16_t* failure;
  };
  const step_s steps[] = {{&primary, false, u"Write GPT entrys back failed."},
                          {&primary, true, u"Write the GptHeader back failed."},
                          {&backup, false, u"Write backup GPT entrys back failed."},
                          {&backup, true, u"Write the backup GptHeader back failed."}};
  for (size_t i = 0; i < 4; ++i) {
    const step_s& s = steps[i];
    plat::set_last_error(0);
    const bool ok = s.header ? write_at(fd, s.copy->header_lba * 512, s.copy->header, 512)
                             : write_at(fd, s.copy->entries_lba * 512, s.copy->entries.data(),
                                        uint32_t(s.copy->entries.size()));
    if (ok) continue;
    const DWORD e = vol_error();
    Log(e, 0, s.failure);
    if (i >= 2) Log(e, 0, u"The backup GPT of disk %s differs from its primary now.", name);
    return e;
  }
  return 0;
}

}  // namespace devinject
