#include "utl/boot_sector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/byte_order.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/multi_lang.h"

namespace storage_info_n {
namespace {

constexpr size_t off_bytes_per_sector = 11;
constexpr size_t off_sectors_per_cluster = 13;
constexpr size_t off_sectors_per_track = 24;
constexpr size_t off_heads = 26;
constexpr size_t off_hidden_sectors = 28;
constexpr size_t off_total_sectors_fat = 32;
constexpr size_t off_total_sectors_ntfs = 40;
constexpr size_t off_signature = 510;


// Exact comparison, terminator included.
bool name_is(const char16_t* name, const char16_t* expected) {
  if (!name) return false;
  size_t i = 0;
  for (; expected[i]; ++i)
    if (name[i] != expected[i]) return false;
  return name[i] == 0;
}

std::string utf8_of(const char16_t* name) {
  if (!name) return "(null)";
  char buf[64] = {};
  // The name field holds at most 16 characters; read no further.
  char16_t copy[17] = {};
  for (size_t i = 0; i < 16 && name[i]; ++i) copy[i] = name[i];
  multi_lang_str_n::unicode_to_utf8_buffer(copy, buf, sizeof buf);
  return buf;
}

// The correction shared by the three file systems; wide_total selects the
// 64-bit total at offset 40 (NTFS) over the 32-bit one at offset 32.
int correct(uint8_t* bs, size_t size, const volume_geometry_s& g, const uint8_t* ref, bool wide_total) {
  ZKTR_ENTRY("storage_info_n::_correct_boot_sector");
  if (!bs || size < boot_sector_size) return -2;
  if (!ref) return -1;
  const uint16_t signature = g.restore_signature ? boot_signature : replica_mark;
  le_n::put16(bs + off_signature, signature);

  const uint16_t bps = le_n::get16(bs + off_bytes_per_sector);
  const uint8_t spc = bs[off_sectors_per_cluster];
  const uint16_t spt = le_n::get16(bs + off_sectors_per_track);
  const uint16_t heads = le_n::get16(bs + off_heads);
  const uint32_t hidden = le_n::get32(bs + off_hidden_sectors);
  const uint64_t total = wide_total ? le_n::get64(bs + off_total_sectors_ntfs) : le_n::get32(bs + off_total_sectors_fat);
  const uint64_t ref_total = wide_total ? le_n::get64(ref + off_total_sectors_ntfs) : le_n::get32(ref + off_total_sectors_fat);
  const uint16_t ref_signature = le_n::get16(ref + off_signature);
  if (wide_total) {
    ZKTR_PRINT(TR_DEBUG,
               "Current boot code, SectorsPerTrack[%d], SectorsPerCluster[%d], Number of Headers[%d], "
               "BytesPerSec[%d], HiddenSectors[%d], TotalSectors[%" PRId64 "], Marker[%d].",
               int(spt), int(spc), int(heads), int(bps), int(hidden), int64_t(total), int(signature));
    ZKTR_PRINT(TR_DEBUG,
               "Original boot code, SectorsPerTrack[%d], SectorsPerCluster[%d], Number of Headers[%d], "
               "BytesPerSec[%d], HiddenSectors[%d], TotalSectors[%" PRId64 "], Marker[%d].",
               int(g.geometry.sectors_per_track), int(ref[off_sectors_per_cluster]),
               int(g.geometry.tracks_per_cylinder), int(g.geometry.bytes_per_sector),
               int(le_n::get32(ref + off_hidden_sectors)), int64_t(ref_total), int(ref_signature));
  } else {
    ZKTR_PRINT(TR_DEBUG,
               "Current boot code, SectorsPerTrack[%d], SectorsPerCluster[%d], Number of Headers[%d], "
               "BytesPerSec[%d], HiddenSectors[%d], TotalSectors[%d], Marker[%d].",
               int(spt), int(spc), int(heads), int(bps), int(hidden), int(uint32_t(total)), int(signature));
    ZKTR_PRINT(TR_DEBUG,
               "Original boot code, SectorsPerTrack[%d], SectorsPerCluster[%d], Number of Headers[%d], "
               "BytesPerSec[%d], HiddenSectors[%d], TotalSectors[%d], Marker[%d].",
               int(g.geometry.sectors_per_track), int(ref[off_sectors_per_cluster]),
               int(g.geometry.tracks_per_cylinder), int(g.geometry.bytes_per_sector),
               int(le_n::get32(ref + off_hidden_sectors)), int(uint32_t(ref_total)), int(ref_signature));
  }

  if (g.geometry.bytes_per_sector == bps && spt == g.geometry.sectors_per_track &&
      heads == g.geometry.tracks_per_cylinder && spc == ref[off_sectors_per_cluster] &&
      hidden == le_n::get32(ref + off_hidden_sectors) && signature == ref_signature)
    return 0;

  if (g.geometry.bytes_per_sector != bps) {
    // A geometry without a sector size cannot rescale anything.
    if (g.geometry.bytes_per_sector == 0) {
      ZKTR_PRINT(TR_ERROR, "Invalid target sector size 0.\n");
      return -1;
    }
    // The product is formed in 64 bits so FAT counts of large sectors do not wrap.
    const uint64_t scaled = uint64_t(bps) * total / g.geometry.bytes_per_sector;
    if (wide_total) {
      le_n::put64(bs + off_total_sectors_ntfs, scaled);
      ZKTR_PRINT(TR_DEBUG, "Adjust the total sector to %" PRId64 ".", int64_t(scaled));
    } else {
      le_n::put32(bs + off_total_sectors_fat, uint32_t(scaled));
      ZKTR_PRINT(TR_DEBUG, "Adjust the total sector to %" PRId64 ".", int64_t(uint32_t(scaled)));
    }
  }
  le_n::put16(bs + off_bytes_per_sector, uint16_t(g.geometry.bytes_per_sector));
  le_n::put16(bs + off_sectors_per_track, uint16_t(g.geometry.sectors_per_track));
  le_n::put16(bs + off_heads, uint16_t(g.geometry.tracks_per_cylinder));
  bs[off_sectors_per_cluster] = ref[off_sectors_per_cluster];
  le_n::put32(bs + off_hidden_sectors, le_n::get32(ref + off_hidden_sectors));
  return 1;
}

}  // namespace

int _correct_boot_sector_ntfs(uint8_t* bs, size_t size, const volume_geometry_s& g, const uint8_t* ref) {
  return correct(bs, size, g, ref, true);
}
int _correct_boot_sector_fat32(uint8_t* bs, size_t size, const volume_geometry_s& g, const uint8_t* ref) {
  return correct(bs, size, g, ref, false);
}
int _correct_boot_sector_fat(uint8_t* bs, size_t size, const volume_geometry_s& g, const uint8_t* ref) {
  return correct(bs, size, g, ref, false);
}

int correct_boot_sector(uint8_t* bs, size_t size, const volume_geometry_s& g, const uint8_t* ref) {
  ZKTR_ENTRY("storage_info_n::correct_boot_sector");
  if (name_is(g.fs_name, u"NTFS")) return _correct_boot_sector_ntfs(bs, size, g, ref);
  if (name_is(g.fs_name, u"FAT32")) return _correct_boot_sector_fat32(bs, size, g, ref);
  if (name_is(g.fs_name, u"FAT")) return _correct_boot_sector_fat(bs, size, g, ref);
  ZKTR_PRINT(TR_ERROR, "unsupported file system %s.\n", utf8_of(g.fs_name).c_str());
  return -1;
}

bool get_volume_total_sectors(const uint8_t* bs, const char16_t* fs_name, uint64_t* total) {
  ZKTR_ENTRY("storage_info_n::get_volume_total_sectors");
  if (!bs || !total) return false;
  if (name_is(fs_name, u"NTFS")) {
    *total = le_n::get64(bs + off_total_sectors_ntfs);
    return true;
  }
  if (name_is(fs_name, u"FAT32") || name_is(fs_name, u"FAT")) {
    *total = le_n::get32(bs + off_total_sectors_fat);
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "unsupported file system %s.\n", utf8_of(fs_name).c_str());
  return false;
}

bool consistency_of_bs(const uint8_t* bs, const char16_t* fs_name, bool* consistent) {
  ZKTR_ENTRY("storage_info_n::consistency_of_bs");
  if (consistent) *consistent = true;
  if (!fs_name || !fs_name[0]) {
    ZKTR_PRINT(TR_DEBUG, "FS type unknown, assume as NTFS.\n");
    fs_name = u"NTFS";
  }
  if (name_is(fs_name, u"NTFS") || name_is(fs_name, u"FAT32") || name_is(fs_name, u"FAT")) {
    if (consistent && bs) *consistent = le_n::get16(bs + off_signature) != replica_mark;
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Failed to check consistency_of_bs, unsupported file system %s.\n",
             utf8_of(fs_name).c_str());
  return false;
}

bool get_drive_geometry(int handle, disk_geometry_s* out) {
  ZKTR_ENTRY("storage_info_n::get_drive_geometry");
  struct stat st{};
  if (!out || ::fstat(handle, &st) != 0) {
    plat::set_last_error(out ? plat::ERROR_INVALID_HANDLE : plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    plat::set_last_error(plat::ERROR_NOT_SUPPORTED);
    return false;
  }
  *out = disk_geometry_s{};
  out->media_type = 12;  // fixed media
  out->tracks_per_cylinder = 255;
  out->sectors_per_track = 63;
  out->bytes_per_sector = 512;
  out->cylinders = int64_t(uint64_t(st.st_size) / (512ull * 255 * 63));
  return true;
}

bool extend_volume(const char* path, uint64_t new_total) {
  ZKTR_ENTRY("storage_info_n::extend_volume");
  if (!path) {
    ZKTR_PRINT(TR_ERROR, "Invalid parameter.\n");
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Try to extend volume [%s].\n", path);
  std::string target(path);
  // A volume GUID path loses everything after its closing brace.
  if (target.size() > 48 && (target.compare(0, 11, "\\\\?\\Volume{") == 0 || target.compare(0, 11, "//?/Volume{") == 0))
    target.resize(48);
  // A volume's device path or GUID root names its image; any other path the
  // image or device itself.
  std::string host = plat::raw_volume_image(target);
  int fd = -1;
  if (!host.empty() || plat::map_engine_path(target, &host)) {
    fd = ::open(host.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) plat::set_last_error_from_errno();
  }
  if (fd < 0) {
    ZKTR_PRINT(TR_ERROR, "Cannot open handle for volume[%s]. Error Code %d.\n", path, int(plat::last_error()));
    return false;
  }
  // The file system grows into room the volume already has: write the new
  // count into its boot sector when the volume holds that many sectors.
  uint8_t bs[boot_sector_size];
  char16_t name[16] = {};
  struct stat st{};
  bool ok = ::pread(fd, bs, sizeof bs, 0) == ssize_t(sizeof bs) && ::fstat(fd, &st) == 0 &&
            file_system_info_n::fs_name_by_handle(name, fd);
  uint32_t error = ok ? 0 : plat::ERROR_IO_DEVICE;
  if (ok) {
    const uint16_t bps = le_n::get16(bs + off_bytes_per_sector);
    uint64_t current = 0;
    if (bps == 0 || !get_volume_total_sectors(bs, name, &current) || new_total < current ||
        new_total > uint64_t(st.st_size) / bps || (!name_is(name, u"NTFS") && new_total > 0xFFFFFFFFull)) {
      ok = false;
      error = plat::ERROR_INVALID_PARAMETER;
    } else {
      if (name_is(name, u"NTFS"))
        le_n::put64(bs + off_total_sectors_ntfs, new_total);
      else
        le_n::put32(bs + off_total_sectors_fat, uint32_t(new_total));
      ok = ::pwrite(fd, bs, sizeof bs, 0) == ssize_t(sizeof bs) && ::fsync(fd) == 0;
      if (!ok) error = plat::win_error_from_errno(errno);
    }
  }
  ::close(fd);
  if (ok) {
    ZKTR_PRINT(TR_DEBUG, "Succeed to resize volume[%s], total sectors[%" PRId64 "].\n", path, int64_t(new_total));
    return true;
  }
  plat::set_last_error(error);
  ZKTR_PRINT(TR_ERROR, "Fail to resize volume[%s], New total sectors[%" PRId64 "]. Error Code %d.\n", path,
             int64_t(new_total), int(error));
  return false;
}

}  // namespace storage_info_n

namespace file_system_info_n {

bool fs_name_by_handle(char16_t out[16], int handle) {
  ZKTR_ENTRY("file_system_info_n::fs_name_by_handle");
  if (!out) return false;
  struct stat st{};
  if (::fstat(handle, &st) != 0) {
    plat::set_last_error(plat::ERROR_INVALID_HANDLE);
    return false;
  }
  std::string name;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    // A volume image or device: its boot sector names the file system.
    uint8_t bs[512];
    if (::pread(handle, bs, sizeof bs, 0) == ssize_t(sizeof bs)) {
      if (std::memcmp(bs + 3, "NTFS    ", 8) == 0)
        name = "NTFS";
      else if (std::memcmp(bs + 82, "FAT32   ", 8) == 0)
        name = "FAT32";
      else if (std::memcmp(bs + 54, "FAT", 3) == 0)
        name = "FAT";
    }
  }
  if (name.empty()) {
    struct statfs fs{};
    if (::fstatfs(handle, &fs) != 0) {
      plat::set_last_error_from_errno();
      return false;
    }
    switch (uint64_t(fs.f_type)) {
      case 0xEF53: name = "ext4"; break;
      case 0x58465342: name = "xfs"; break;
      case 0x9123683E: name = "btrfs"; break;
      case 0x01021994: name = "tmpfs"; break;
      case 0x794C7630: name = "overlay"; break;
      case 0x5346544E: name = "NTFS"; break;
      case 0x4D44: name = "FAT"; break;
      default: name = "unknown"; break;
    }
  }
  std::memset(out, 0, 16 * sizeof(char16_t));
  for (size_t i = 0; i < name.size() && i < 15; ++i) out[i] = char16_t(static_cast<unsigned char>(name[i]));
  return true;
}

}  // namespace file_system_info_n
