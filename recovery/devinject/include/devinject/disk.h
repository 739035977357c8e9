// CDisk and CVolume: the disks and volumes a bare-metal restore wrote, and
// the restored Windows made to find its volumes again. CDisk reads a
// physical disk's geometry, layout and identity (MBR signature or GPT disk
// id). CVolume reads a volume's extents, finds or makes a mount path for it,
// and rewrites the volume and drive-letter entries under "MountedDevices" of
// the restored system's SYSTEM hive (loaded under HKLM\<rootKey>) so that
// they name the disk and partition where the volume now lies; on a GPT disk
// the partition takes the GPT id the restored system knew.
//
// MountedDevices data: an MBR volume is 12 bytes (u32 disk signature, u64
// starting offset), a GPT volume 24 bytes ("DMIO:ID:" and the partition's
// GUID); the volume entry "\??\Volume{G}" and the letter entries
// "\DosDevices\X:" carry the same bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "devinject/dr_log.h"
#include "devinject/dr_types.h"
#include "storage/disk_ioctl.h"
#include "storage/volume_device.h"

namespace devinject {

using plat::storage::DISK_EXTENT;
using plat::storage::DISK_GEOMETRY_EX;
using plat::storage::DRIVE_LAYOUT_INFORMATION_EX;

struct DEVINJECT_API _DISK_SIGANGURE_ {
  uint32_t PartitionStyle = 2;  // 0 MBR, 1 GPT, 2 raw
  union {
    uint32_t Signature;
    GUID DiskId;
  };
  _DISK_SIGANGURE_() : DiskId() {}
};

#pragma pack(push, 1)
struct DEVINJECT_API _VOL_PATH2_ {
  uint32_t Signature = 0;
  uint64_t Offset = 0;
};
#pragma pack(pop)
static_assert(sizeof(_VOL_PATH2_) == 12);

class DEVINJECT_API CDisk {
 public:
  CDisk();
  explicit CDisk(CDRLog* log);
  CDisk(const char16_t* moduleName, const char16_t* logFileName);
  ~CDisk();
  CDisk(const CDisk&) = delete;
  // Copies the members as they are; the copy does not own what the source owns
  // (each logger and handle is released once, by the object that made it).
  CDisk& operator=(const CDisk& other);

  bool OpenDisk(unsigned diskNumber, DWORD access, DWORD sharing);
  bool OpenDisk(const char16_t* deviceName, DWORD access, DWORD sharing);
  bool CloseDisk();
  DWORD GetGeometry(DISK_GEOMETRY_EX* geometry);
  DWORD GetLayoutEx(DRIVE_LAYOUT_INFORMATION_EX* layout, DWORD& size);
  DWORD GetDiskSignature(unsigned diskNumber, _DISK_SIGANGURE_& signature);
  DWORD GetDiskSignature(_DISK_SIGANGURE_& signature);

  int handle() const { return m_hDisk; }

 private:
  static bool GetDiskName(unsigned diskNumber, char16_t* buffer, size_t size);
  template <class... A>
  void Log(DWORD code, int level, const char16_t* format, const A&... a) {
    if (m_pLog) m_pLog->Write(level, code, format, a...);
  }

  CDRLog* m_pLog = nullptr;
  BOOL m_bOwnLog = FALSE;
  int m_hDisk = -1;
  bool m_bOwnDisk = true;
};

class DEVINJECT_API CVolume {
 public:
  enum VOL_TYPE { VOL_TYPE_OTHER = 0, VOL_TYPE_MBR = 1, VOL_TYPE_GPT = 2 };

  explicit CVolume(CDRLog* log) : m_pLog(log) {}
  CVolume& operator=(const CVolume& other) = default;
  CVolume(const CVolume&) = default;

  DWORD GetAllVolumeDiskExtend(const char16_t* volume, std::vector<DISK_EXTENT>& extents);
  DWORD GetBasicVolumeDiskExtend(const char16_t* volume, DISK_EXTENT& extent);
  DWORD GetVolPath2(const char16_t* volume, _VOL_PATH2_& path);
  // paths: the system's list (each path ended by a null, the list by an empty
  // one) or a new mount point (a list of one); the caller frees it with delete[].
  DWORD GetVolumeMountPath(const char16_t* volume, char16_t*& paths, int& created);
  DWORD DeleteMountPath(const char16_t* mountPath);
  DWORD AjustVolumeIdenitfer(const char16_t* source, const char16_t* destination, const char16_t* rootKey);

 private:
  friend struct volume_test_access;
  bool IsCanMountVolume(const std::u16string& root);
  DWORD GetVolumeType(const char16_t* volume, VOL_TYPE& type);
  DWORD AjustMBRVolIdentifer(const char16_t* source, const char16_t* destination, const char16_t* rootKey);
  DWORD AjustGPTVolIdentifer(const char16_t* source, const char16_t* destination, const char16_t* rootKey);
  static bool RetrieveGuidFromVolName(const char16_t* volume, std::u16string& guid);
  DWORD AdjustGPTPartId(DWORD diskNumber, const GUID& oldId, const GUID& newId);
  template <class... A>
  void Log(DWORD code, int level, const char16_t* format, const A&... a) {
    if (m_pLog) m_pLog->Write(level, code, format, a...);
  }

  CDRLog* m_pLog = nullptr;
};

// ---- what the rewrite reads from outside: checked before use ----------------

// A MountedDevices value as the rewrite compares it: the 12-byte MBR form,
// the 24-byte GPT form, or anything else (left alone).
struct mounted_device_s {
  enum kind_e { other, mbr, gpt } kind = other;
  _VOL_PATH2_ mbr_id;
  GUID gpt_id;
};
mounted_device_s classify_mounted_device(const uint8_t* data, size_t size);
// The 24 bytes of the GPT form of a partition id.
std::vector<uint8_t> gpt_mounted_device(const GUID& id);
// One value of an open MountedDevices key (hkey_t of platform/registry.h),
// read whole up to 4096 bytes: 0, 2 when missing, 234 when larger, else the
// read's error; *type and *out as read.
DWORD read_mounted_device(void* key, const std::u16string& name, uint32_t* type, mounted_device_s* out);
// The first drive-letter entry ("\DosDevices\A:" to "Z:") that names a
// volume: by its old 12 bytes (by_place), else by the GPT form of id. The
// letter's index (0 for A) with its value's name and type, -1 when none
// does, or -2 with *error the first read that failed otherwise than missing or
// too large.
int find_volume_letter(void* key, bool by_place, const _VOL_PATH2_& old, const GUID& id, std::u16string* name,
                       uint32_t* type, DWORD* error);

// One GPT copy (header and entry array) read and checked against the disk:
// "EFI PART", a header size of 92 to 512 with a valid CRC, entries of 128
// bytes, at most 1024 of them, the array inside the disk with a valid CRC,
// MyLBA where it was read.
struct gpt_copy_s {
  uint64_t header_lba = 0;
  uint8_t header[512] = {};
  uint64_t entries_lba = 0;
  std::vector<uint8_t> entries;  // whole sectors; the array is count * 128 bytes of it
  uint32_t count = 0;
};
inline constexpr uint32_t gpt_max_entries = 1024;
// reader(offset, buffer, bytes): whole sectors; false on failure (last error set).
using gpt_reader_t = bool (*)(void* ctx, uint64_t offset, void* buffer, uint32_t bytes);
// 0, or 13 (ERROR_INVALID_DATA) for a copy that is not sound, or the reader's error.
DWORD read_gpt_copy(gpt_reader_t reader, void* ctx, uint64_t disk_size, uint64_t header_lba, gpt_copy_s* out);
// Both copies (primary at LBA 1, backup at the primary's AlternateLBA, the
// disk's last sector) read and checked, and the entry whose unique id is
// old_id given new_id in both, CRCs made again; *found the entry's index or -1.
DWORD plan_gpt_id_change(gpt_reader_t reader, void* ctx, uint64_t disk_size, const GUID& old_id, const GUID& new_id,
                         gpt_copy_s* primary, gpt_copy_s* backup, int* found);
uint32_t crc32_ieee(const uint8_t* data, size_t size, uint32_t crc = 0);

}  // namespace devinject
