/*
 * Answers questions about disks, partitions and volumes by reading the image files, the layout
 * ioctls and the settings files under storage_dir() anew, with no model kept in memory between
 * calls. read_disk describes one drive, all_disks collects them, and volume_id derives the id that
 * leads back to a volume, its state file and its backing folder. Table changes read the layout,
 * edit its entries and write it back whole. FAT volumes of host disks have their files copied to
 * the backing folder when first made known and written back on request. The plat::storage
 * functions present the same volumes as model_volume_s, with those of dynamic.cfg added.
 */
#include "vds_model.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "disk_model.h"
#include "platform/atomic_file.h"
#include "platform/disk_images.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/lock_file.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "storage/disk_attach.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "storage/fat_medium.h"

namespace plat::vds::detail {

using com::E_INVALIDARG;
using com::S_OK;

// An object id of the stand-in's own: a tag and a number.
guid_s tagged_id(uint32_t tag, uint64_t n) {
  guid_s g;
  g.data1 = tag;
  // The number is stored high byte first: n = 0x0102 puts 1 in data4[6] and 2 in data4[7].
  for (int i = 0; i < 8; ++i) g.data4[i] = uint8_t(n >> (56 - 8 * i));
  return g;
}

std::string id_text(const guid_s& g) { return com::guid_text(g); }

guid_s from_win(const storage::win_guid_s& w) {
  guid_s g;
  g.data1 = w.data1;
  g.data2 = w.data2;
  g.data3 = w.data3;
  std::memcpy(g.data4, w.data4, 8);
  return g;
}

// Converts byte by byte without decoding UTF-8, so it suits ASCII text such as the digits
// drive_path passes.
std::u16string widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }
// A null pointer gives an empty string. Each unit from 0x80 up becomes one '?', so a surrogate
// pair becomes two.
std::string narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(*s < 0x80 ? char(*s) : '?');
  return out;
}

std::string vds_file() { return storage_dir() + "/vds.cfg"; }
std::map<std::string, std::string> vds_settings() { return storage::read_settings(vds_file()); }

// Base 0 accepts "0x1F" as well as "31", and reads a leading zero as octal, so "010" is 8. The
// fallback covers only an absent key: text that is no number gives 0.
long number_of(const std::map<std::string, std::string>& s, const char* key, long fallback) {
  const auto it = s.find(key);
  return it == s.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 0);
}

// The HRESULT faults.cfg scripts for a method ("vds.<method>"), 0 for none.
HRESULT fault(const char* method) {
  std::string key = std::string("vds.") + method;
  // The name is lowered before the lookup, so a method passed as "Format" is looked up as
  // "vds.format".
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  const auto faults = storage::read_settings(storage_dir() + "/faults.cfg");
  const auto it = faults.find(key);
  return it == faults.end() ? 0 : HRESULT(std::strtoul(it->second.c_str(), nullptr, 0));
}

// One of the failures "<key> = <hr> <count>" scripts, counted down in the file.
HRESULT take_counted_failure(const char* key) {
  // The lock spans both the read and the rewrite, so two threads of this process cannot take the
  // same count.
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  auto s = vds_settings();
  const auto it = s.find(key);
  if (it == s.end()) return 0;
  char* end = nullptr;
  const HRESULT hr = HRESULT(std::strtoul(it->second.c_str(), &end, 0));
  const long left = std::strtol(end, nullptr, 0);
  // Only failure codes, which are negative as an HRESULT, are handed out. With "0x80004005 2" two
  // calls return the code and leave counts 1 and 0; the third returns 0 and leaves the file alone.
  if (left <= 0 || hr >= 0) return 0;
  std::string text;
  {
    // The file is copied line by line instead of being written from the parsed settings, so its
    // other lines and their order stay as they were.
    std::ifstream in(vds_file());
    for (std::string line; std::getline(in, line);) {
      std::string k = line.substr(0, line.find('='));
      k.erase(std::remove_if(k.begin(), k.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
              k.end());
      if (k == key) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s = 0x%08X %ld", key, uint32_t(hr), left - 1);
        line = buf;
      }
      text += line + "\n";
    }
  }
  write_file_atomic(vds_file(), text, 0644);
  return hr;
}

std::u16string drive_path(uint64_t n) { return u"\\\\?\\PhysicalDrive" + widen(std::to_string(n)); }

// A drive that cannot be opened comes back with nothing but its number set; callers test present
// before they use the rest.
disk_s read_disk(uint64_t n) {
  disk_s d;
  d.number = n;
  const int fd = storage::create_file(drive_path(n), storage::GENERIC_READ);
  if (fd < 0) return d;
  d.present = true;
  storage::disk_model_s m;
  if (storage::model_of(fd, &m)) {
    d.image = m.image;
    d.raw = m.raw;
    d.raw_guid = m.raw_guid;
    d.offline = storage::attribute_set(m, "offline");
    d.read_only_flag = storage::attribute_set(m, "read_only_flag");
    d.current_read_only = storage::read_only_disk(m);
    d.clustered = storage::setting_is_yes(m.settings, "clustered");
    d.dynamic = m.settings.count("pack") && m.settings.at("pack") == "dynamic";
    d.foreign = m.settings.count("pack") && m.settings.at("pack") == "foreign";
    d.device_type = uint32_t(number_of(m.settings, "device_type", FILE_DEVICE_DISK));
    d.media_type = uint32_t(number_of(m.settings, "media_type", storage::FixedMedia));
    d.bus_type = uint32_t(number_of(m.settings, "bus_type", 0));
    if (m.settings.count("friendly_name")) d.friendly_name = m.settings.at("friendly_name");
  }
  // The geometry comes before the layout because the MBR branch below divides by bytes_per_sector.
  storage::DISK_GEOMETRY_EX g{};
  uint32_t got = 0;
  if (storage::device_io_control(fd, storage::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof g, &got)) {
    d.size = uint64_t(g.DiskSize);
    d.bytes_per_sector = g.Geometry.BytesPerSector;
    d.sectors_per_track = g.Geometry.SectorsPerTrack;
    d.heads = g.Geometry.TracksPerCylinder;
  }
  // Room for 128 entries, the same bound the loop over the partitions keeps.
  std::vector<uint8_t> buf(storage::drive_layout_size(128));
  auto* layout = reinterpret_cast<storage::DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
  if (storage::device_io_control(fd, storage::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(),
                                 uint32_t(buf.size()), &got)) {
    if (layout->PartitionStyle == storage::PARTITION_STYLE_MBR) {
      d.style = VDS_PST_MBR;
      d.signature = layout->Mbr.Signature;
      // The first MiB is kept out of use, and the end is rounded down to a whole sector: 1000000
      // bytes at 512 a sector end at 1953 * 512 = 999936.
      d.usable_first = 1 << 20;
      d.usable_end = d.size / d.bytes_per_sector * d.bytes_per_sector;
    } else if (layout->PartitionStyle == storage::PARTITION_STYLE_GPT) {
      d.style = VDS_PST_GPT;
      d.disk_guid = from_win(layout->Gpt.DiskId);
      d.usable_first = uint64_t(layout->Gpt.StartingUsableOffset);
      d.usable_end = d.usable_first + uint64_t(layout->Gpt.UsableLength);
    }
    for (uint32_t i = 0; i < layout->PartitionCount && i < 128 && d.style != VDS_PST_UNKNOWN; ++i) {
      const auto& e = layout->PartitionEntry[i];
      if (e.PartitionLength <= 0) continue;
      partition_s p;
      p.number = e.PartitionNumber;
      p.offset = uint64_t(e.StartingOffset);
      p.length = uint64_t(e.PartitionLength);
      if (d.style == VDS_PST_MBR) {
        p.mbr_type = e.Mbr.PartitionType;
        p.boot = e.Mbr.BootIndicator != 0;
        // Containers and the other types listed stay in the partition list with data false.
        // free_ranges still sees the space they take, while find_volume passes them over.
        p.data = p.mbr_type != 0 && p.mbr_type != 0x05 && p.mbr_type != 0x0F && p.mbr_type != 0x85 &&
                 p.mbr_type != 0x42 && p.mbr_type != 0xEE;
        if (!p.mbr_type) continue;
      } else {
        p.gpt_type = from_win(e.Gpt.PartitionType);
        p.gpt_id = from_win(e.Gpt.PartitionId);
        p.gpt_attributes = e.Gpt.Attributes;
        std::memcpy(p.gpt_name, e.Gpt.Name, sizeof p.gpt_name);
        p.data = p.gpt_type == basic_data_type;
      }
      d.partitions.push_back(p);
    }
  }
  storage::close_handle(fd);
  return d;
}

std::vector<disk_s> all_disks() {
  // The numbered images must be read first, because bound searches what out already holds. A raw
  // drive whose guid matches a volume found there is left out, so that volume does not appear
  // twice.
  std::vector<disk_s> out;
  for (uint64_t n : disk_image_numbers()) {
    disk_s d = read_disk(n);
    if (d.present) out.push_back(std::move(d));
  }
  // A drive bound to a partition's volume keeps it, not its raw-volume image.
  const auto bound = [&](const guid_s& id) {
    for (const auto& o : out)
      for (const auto& p : o.partitions)
        if (p.data && volume_id(o, p) == id) return true;
    return false;
  };
  for (const auto& r : storage::raw_disks()) {
    disk_s d = read_disk(r.number);
    if (d.present && d.raw && !bound(d.raw_guid)) out.push_back(std::move(d));
  }
  return out;
}

// The stable id of a partition's volume.
guid_s volume_id(const disk_s& d, const partition_s& p) {
  if (d.raw) return d.raw_guid;
  if (d.style == VDS_PST_GPT) return p.gpt_id;
  // An MBR partition has no id of its own, so the disk signature and the byte offset make one. It
  // survives a renumbering of the partitions but changes when the partition starts elsewhere or
  // the signature changes. An offset of 1 MiB, 0x100000, sets data4[5] to 0x10 and leaves the
  // other offset bytes 0.
  guid_s g;
  g.data1 = d.signature;
  for (int i = 0; i < 8; ++i) g.data4[i] = uint8_t(p.offset >> (56 - 8 * i));
  return g;
}

// The number k of "\\?\GLOBALROOT\Device\HarddiskVolume<k>", given on first sight and kept.
uint32_t volume_number(const guid_s& id) {
  // Held from the lookup to the write, so that two threads meeting new volumes cannot give both
  // the same number.
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  const std::string file = storage_dir() + "/volumes.cfg";
  auto numbers = storage::read_settings(file);
  std::string key = id_text(id);
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (numbers.count(key)) return uint32_t(std::strtoul(numbers[key].c_str(), nullptr, 10));
  // One above the highest number on file: with 1 and 4 taken the next is 5, and the gap is not
  // filled. An empty file starts at 1.
  uint32_t next = 1;
  for (const auto& [k, v] : numbers)
    next = std::max<uint32_t>(next, uint32_t(std::strtoul(v.c_str(), nullptr, 10)) + 1);
  std::string text;
  for (const auto& [k, v] : numbers) text += k + " = " + v + "\n";
  text += key + " = " + std::to_string(next) + "\n";
  write_file_atomic(file, text, 0644);
  return next;
}

std::string volume_state_path(const guid_s& id) { return storage_dir() + "/vol/" + id_text(id) + ".state"; }
std::string volume_backing_dir(const guid_s& id) { return storage_dir() + "/vol/" + id_text(id); }
std::string volume_guid_name(const guid_s& id) { return "\\\\?\\Volume" + id_text(id) + "\\"; }

bool volume_flag(const guid_s& id, const char* key) {
  return storage::setting_is_yes(storage::read_settings(volume_state_path(id)), key);
}

bool set_volume_setting(const guid_s& id, const char* key, const std::string& value) {
  // The whole file is written again from the parsed settings, so the other keys are kept and come
  // out in the map's order.
  auto s = storage::read_settings(volume_state_path(id));
  s[key] = value;
  std::string text;
  for (const auto& [k, v] : s) text += k + " = " + v + "\n";
  make_dirs(storage_dir() + "/vol");
  return write_file_atomic(volume_state_path(id), text, 0644);
}

bool set_volume_flag(const guid_s& id, const char* key, bool on) {
  return set_volume_setting(id, key, on ? "yes" : "no");
}

// Returns -1 when the image cannot be opened, 0 when the sector is cut short or not recognised,
// and 1 with *f filled in. mount_attached_volume relies on the difference between -1 and 0.
int boot_sector_facts(const std::string& image, uint64_t offset, file_system_facts_s* f) {
  uint8_t sector[512];
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  const ssize_t r = ::pread(fd, sector, sizeof sector, off_t(offset));
  ::close(fd);
  return r == ssize_t(sizeof sector) && read_boot_sector(sector, sizeof sector, f) ? 1 : 0;
}

// An NTFS volume of an attached image file is its file system, mounted at the
// backing folder (storage/disk_attach.h); any other keeps the bare folder.
// With "mount_host_ntfs = yes" in vds.cfg a volume of one of the host's own
// disk files is handled as a real host's: an NTFS one mounted so too, and the
// bytes of each (exported alone when not NTFS) are its raw volume
// (rawvol/volume{id}.img a link to them, platform/volumes.h), which the file
// layer opens as the volume's device.
bool mount_attached_volume(const guid_s& id) {
  disk_s d;
  partition_s p;
  // True here means there is nothing to mount. That covers raw drives and also ids find_volume
  // does not know, dynamic volumes among them, which keep the plain folder.
  if (!find_volume(id, &d, &p) || d.raw) return true;
  const auto attached = storage::attached_images();
  // A disk counts as the host's own when no attached image carries its number.
  const bool host_disk =
      std::none_of(attached.begin(), attached.end(), [&](const auto& a) { return a.disk == d.number; });
  if (host_disk && !storage::setting_is_yes(vds_settings(), "mount_host_ntfs")) return true;
  file_system_facts_s f;
  const int known = boot_sector_facts(d.image, p.offset, &f);
  // An image that cannot be opened is a failure, but an unrecognised sector is not: the volume is
  // then handled as one that is not NTFS.
  if (known < 0) return false;
  const bool ntfs = known && f.type == VDS_FST_NTFS;
  if (!host_disk) return !ntfs || storage::mount_volume(d.number, p.offset, p.length, volume_backing_dir(id));
  const bool up = ntfs ? storage::mount_volume(d.number, p.offset, p.length, volume_backing_dir(id))
                       : storage::export_volume(d.number, p.offset, p.length);
  // The bytes file is asked for only once the mount or export has succeeded; an empty name serves
  // as the failure mark for both steps.
  const std::string bytes = up ? storage::volume_bytes_file(d.number, p.offset) : std::string();
  if (bytes.empty()) return false;
  std::string key = "volume" + id_text(id);
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::string raw = host_path("rawvol/" + key + ".img");
  make_dirs(host_path("rawvol"));
  ::unlink(raw.c_str());
  // symlink fails when the name exists, hence the unlink just before. Running this again for the
  // same volume replaces the link.
  return ::symlink(bytes.c_str(), raw.c_str()) == 0;
}

// A FAT volume of one of the host's own disk files, handled as a real host's
// (mount_host_ntfs): its partition, the EFI system and recovery ones too.
bool host_fat_volume(const guid_s& id, storage::model_volume_s* out) {
  if (!storage::setting_is_yes(vds_settings(), "mount_host_ntfs")) return false;
  // This walks model_volumes, not find_volume, because only the former lists EFI system and
  // recovery partitions. It also leaves out offline disks, so a FAT volume on one is not found.
  for (auto& v : storage::model_volumes()) {
    // Only a volume in a single piece with an image file qualifies; a filled more list means
    // further extents.
    if (v.guid != id || v.raw || v.image.empty() || !v.more.empty()) continue;
    const auto attached = storage::attached_images();
    if (std::any_of(attached.begin(), attached.end(), [&](const auto& a) { return a.disk == v.disk; })) return false;
    file_system_facts_s f;
    if (boot_sector_facts(v.image, v.offset, &f) <= 0 || (f.type != VDS_FST_FAT && f.type != VDS_FST_FAT32))
      return false;
    *out = std::move(v);
    return true;
  }
  return false;
}

namespace {

// One writer of a volume's file system at a time, across the host's processes;
// held only across the tools' runs.
std::string fat_lock_path(const guid_s& id) { return storage_dir() + "/vol/" + id_text(id) + ".fat.lock"; }

}  // namespace

// Returns a Win32 error code. Zero means either that the folder was written to the image or that
// there was nothing to write, as for a volume that is not a host disk's FAT.
uint32_t write_back_fat_volume(const guid_s& id) {
  storage::model_volume_s v;
  if (!host_fat_volume(id, &v)) return 0;
  const std::string dir = volume_backing_dir(id);
  // lstat does not follow links, so a link in the folder's place is not taken for the folder and
  // its target is not written to the image.
  struct stat st {};
  // A volume never made known has no files of its own to write.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  lock_file_c lock(fat_lock_path(id), 0644, O_NOFOLLOW);
  if (!lock.open()) return 5;  // ERROR_ACCESS_DENIED
  return storage::replace_fat_tree(dir, v.image, v.offset);
}

// A folder that does not exist counts as emptied, while anything else in its place, a link
// included, is a failure. The folder itself stays.
bool empty_fat_volume_folder(const guid_s& id) {
  const std::string dir = volume_backing_dir(id);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  lock_file_c lock(fat_lock_path(id), 0644, O_NOFOLLOW);
  if (!lock.open()) return false;
  std::error_code ec;
  // The names are gathered before anything is removed, so the iterator does not walk a directory
  // that is changing under it. An error while listing sets ec, and then nothing is removed.
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  // A link is removed itself, never followed.
  for (const auto& e : entries)
    if (!ec) std::filesystem::remove_all(e, ec);
  return !ec;
}

// The volume in the host's drive table on its backing folder, as a mount point needs it.
// A host disk's FAT volume made known for the first time starts with the
// files its file system holds (a disk restored or made before).
bool make_volume_known(const guid_s& id) {
  const std::string name = volume_guid_name(id);
  const std::string dir = volume_backing_dir(id);
  struct stat st {};
  // This must be asked before make_dirs, which creates the folder and would make a new volume look
  // known, so its files would not be copied out.
  const bool first = ::lstat(dir.c_str(), &st) != 0;
  if (!make_dirs(dir) || !mount_attached_volume(id)) return false;
  storage::model_volume_s fat;
  if (first && host_fat_volume(id, &fat)) {
    // The lock covers just the copy and is released at the end of the inner block, before the
    // cleanup below.
    uint32_t e = 0;
    {
      lock_file_c lock(fat_lock_path(id), 0644, O_NOFOLLOW);
      e = lock.open() ? storage::copy_fat_tree_out(fat.image, fat.offset, dir) : 5u;
    }
    if (e) {
      // Made anew, and read again, by the next attempt.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      set_last_error(e);
      return false;
    }
  }
  if (!volume_dir(name).empty()) return true;
  // The second volume_dir check accepts the case where add_volume fails because the volume was
  // added by someone else since the first check.
  return add_volume(name, dir, "\\Device\\HarddiskVolume" + std::to_string(volume_number(id)), false) ||
         !volume_dir(name).empty();
}

// The partition of a volume, found anew: false once it is gone.
bool find_volume(const guid_s& id, disk_s* disk, partition_s* part) {
  // The disk and partition are handed out as copies, since the list dies with this call. They
  // describe the moment of the search, and a caller that changes the table must search again to
  // see the result.
  for (auto& d : all_disks()) {
    if (d.dynamic) continue;
    for (const auto& p : d.partitions)
      if (p.data && volume_id(d, p) == id) {
        *disk = d;
        *part = p;
        return true;
      }
  }
  return false;
}

// A volume storage/dynamic.cfg puts on the dynamic pack (disk_model.h).
bool find_dynamic_volume(const guid_s& id, storage::model_volume_s* out) {
  // An empty image name is what marks these volumes: dynamic_volumes leaves it unset, while those
  // from a partition carry their disk's.
  for (auto& v : storage::model_volumes())
    if (v.image.empty() && v.guid == id) {
      *out = std::move(v);
      return true;
    }
  return false;
}

// ---- changes of the partition table ----

bool is_container(uint8_t mbr_type) { return mbr_type == 0x05 || mbr_type == 0x0F || mbr_type == 0x85; }

// A line of the call journal, when vds.cfg asks for one.
bool set_disk_pack(uint64_t n, const std::string& pack) {
  // Every earlier pack line is dropped and one is added at the end, with the other lines kept.
  // read_disk turns the values "dynamic" and "foreign" into its flags.
  const std::string path = storage_dir() + "/disk" + std::to_string(n) + ".cfg";
  std::string text;
  {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      std::string k = line.substr(0, line.find('='));
      k.erase(std::remove_if(k.begin(), k.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
              k.end());
      if (k != "pack") text += line + "\n";
    }
  }
  text += "pack = " + pack + "\n";
  return write_file_atomic(path, text, 0644);
}

void journal(const std::string& line) {
  if (!storage::setting_is_yes(vds_settings(), "journal")) return;
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  // Journalling is best effort: a file that cannot be opened loses the line without an error.
  // O_APPEND with a single write puts each line at the current end, also when several processes
  // write.
  const int fd =
      ::open((storage_dir() + "/vds.journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t w = ::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string disk_tag(uint64_t n) { return "disk" + std::to_string(n); }

// The gaps of [from, to) between the taken ranges, each begun `lead` bytes after what precedes it.
void gaps(uint64_t from, uint64_t to, std::vector<range_s> taken, uint64_t lead, bool inside,
          std::vector<range_s>* out) {
  // The caller's order does not matter, as the list is a sorted copy. For [0, 100) with 10..30 and
  // 50..60 taken, a lead of 0 gives 0..10, 30..50 and 60..100; a lead of 5 gives 5..10, 35..50 and
  // 65..100.
  std::sort(taken.begin(), taken.end(), [](const range_s& a, const range_s& b) { return a.offset < b.offset; });
  uint64_t at = from;
  const auto gap = [&](uint64_t end) {
    // A gap no longer than the lead gives nothing, and the comparison also keeps end - start from
    // wrapping.
    const uint64_t start = at + lead;
    if (end > start) out->push_back({start, end - start, inside});
  };
  for (const auto& t : taken) {
    if (t.offset + t.length <= at) continue;
    if (t.offset > at) gap(std::min(t.offset, to));
    // The position only moves forward, so overlapping or nested ranges do not give back space
    // already passed.
    at = std::max(at, t.offset + t.length);
  }
  if (at < to) gap(to);
}

// Where a new partition may go, in disk order.
std::vector<range_s> free_ranges(const disk_s& d) {
  std::vector<range_s> out;
  if (d.style == VDS_PST_UNKNOWN || d.usable_end <= d.usable_first) return out;
  // Space kept free ahead of each logical drive. In a container from 1 MiB to 101 MiB with a drive
  // from 2 MiB to 52 MiB, the free range starts at 53 MiB and is 48 MiB long.
  constexpr uint64_t ebr_room = 1 << 20;
  std::vector<range_s> top;
  for (const auto& c : d.partitions) {
    const bool in_container = std::any_of(d.partitions.begin(), d.partitions.end(), [&](const partition_s& x) {
      return d.style == VDS_PST_MBR && is_container(x.mbr_type) && &x != &c && c.offset > x.offset &&
             c.offset + c.length <= x.offset + x.length;
    });
    // Logical drives are left out at the top level, where their container already covers the
    // space. The room inside a container is worked out separately below and marked as inside.
    if (!in_container) top.push_back({c.offset, c.length, false});
    if (d.style != VDS_PST_MBR || !is_container(c.mbr_type)) continue;
    std::vector<range_s> logicals;
    for (const auto& l : d.partitions)
      if (&l != &c && l.offset > c.offset && l.offset + l.length <= c.offset + c.length)
        logicals.push_back({l.offset, l.length, true});
    gaps(c.offset, c.offset + c.length, logicals, ebr_room, true, &out);
  }
  gaps(d.usable_first, d.usable_end, top, 0, false, &out);
  std::sort(out.begin(), out.end(), [](const range_s& a, const range_s& b) { return a.offset < b.offset; });
  return out;
}

HRESULT last_hresult() { return com::hresult_from_win32(last_error()); }

HRESULT read_layout(uint64_t n, layout_s* out) {
  const int fd = storage::create_file(drive_path(n), storage::GENERIC_READ);
  if (fd < 0) return last_hresult();
  std::vector<uint8_t> buf(storage::drive_layout_size(256));
  uint32_t got = 0;
  const bool ok = storage::device_io_control(fd, storage::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(),
                                             uint32_t(buf.size()), &got);
  // The error is taken before close_handle, so that closing cannot replace it.
  const HRESULT hr = ok ? S_OK : last_hresult();
  storage::close_handle(fd);
  if (!ok) return hr;
  constexpr size_t head = offsetof(storage::DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
  std::memcpy(&out->head, buf.data(), head);
  // The count is cut to the 256 entries the buffer has room for, so the copy below stays within
  // it.
  const uint32_t count = std::min<uint32_t>(out->head.PartitionCount, 256);
  out->entries.resize(count);
  if (count) std::memcpy(out->entries.data(), buf.data() + head, count * sizeof(storage::PARTITION_INFORMATION_EX));
  return S_OK;
}

HRESULT write_layout(uint64_t n, layout_s l) {
  constexpr size_t head = offsetof(storage::DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
  // The count comes from the entries, whatever the header said, so a caller may add or remove
  // entries without keeping it in step.
  l.head.PartitionCount = uint32_t(l.entries.size());
  std::vector<uint8_t> buf(storage::drive_layout_size(l.head.PartitionCount));
  std::memcpy(buf.data(), &l.head, head);
  if (!l.entries.empty())
    std::memcpy(buf.data() + head, l.entries.data(), l.entries.size() * sizeof(storage::PARTITION_INFORMATION_EX));
  const int fd = storage::create_file(drive_path(n), storage::GENERIC_READ | storage::GENERIC_WRITE);
  if (fd < 0) return last_hresult();
  uint32_t got = 0;
  const bool ok = storage::device_io_control(fd, storage::IOCTL_DISK_SET_DRIVE_LAYOUT_EX, buf.data(),
                                             uint32_t(buf.size()), nullptr, 0, &got);
  const HRESULT hr = ok ? S_OK : last_hresult();
  storage::close_handle(fd);
  return hr;
}

HRESULT set_partition_type_for(uint64_t n, uint64_t offset, uint32_t file_system) {
  const uint8_t type = file_system == VDS_FST_NTFS ? 0x07 : file_system == VDS_FST_FAT32 ? 0x0B : 0x06;
  // Formats of two volumes of one disk change one table.
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  layout_s l;
  if (const HRESULT hr = read_layout(n, &l); com::failed(hr)) return hr;
  storage::PARTITION_INFORMATION_EX* e = entry_at(l, offset);
  // A GPT disk, an offset where no entry starts, a container and a type already right are all
  // successes that leave the table unwritten.
  if (l.head.PartitionStyle != storage::PARTITION_STYLE_MBR || !e || is_container(e->Mbr.PartitionType) ||
      e->Mbr.PartitionType == type)
    return S_OK;
  e->Mbr.PartitionType = type;
  return write_layout(n, std::move(l));
}

// An entry is in use when it has a positive length and a type that is not zero: the type guid on
// GPT, the type byte on MBR. Tables also hold blank entries, which must not match an offset.
bool used_entry(const layout_s& l, const storage::PARTITION_INFORMATION_EX& e) {
  if (e.PartitionLength <= 0) return false;
  if (l.head.PartitionStyle == storage::PARTITION_STYLE_GPT) {
    static const storage::win_guid_s zero{};
    return std::memcmp(&e.Gpt.PartitionType, &zero, sizeof zero) != 0;
  }
  return e.Mbr.PartitionType != 0;
}

// The table's entry at an offset, null when none starts there.
storage::PARTITION_INFORMATION_EX* entry_at(layout_s& l, uint64_t offset) {
  // The pointer leads into l.entries, so it holds only until that vector is resized or the layout
  // is moved away.
  for (auto& e : l.entries)
    if (used_entry(l, e) && uint64_t(e.StartingOffset) == offset) return &e;
  return nullptr;
}

// A volume that goes takes its access paths and its state along: no drive
// letter or folder keeps leading into its backing folder, and a partition made
// later at the same place starts as a new volume.
void drop_access_paths(const guid_s& id) {
  for (const auto& path : volume_mount_paths(volume_guid_name(id))) delete_volume_mount_point(path);
  ::unlink(volume_state_path(id).c_str());
}

HRESULT delete_partition_at(uint64_t n, uint64_t offset) {
  layout_s l;
  if (const HRESULT hr = read_layout(n, &l); com::failed(hr)) return hr;
  auto* e = entry_at(l, offset);
  if (!e) return VDS_E_OBJECT_NOT_FOUND;
  // A container that still has a used entry wholly inside it is refused before anything has been
  // changed.
  if (l.head.PartitionStyle == storage::PARTITION_STYLE_MBR && is_container(e->Mbr.PartitionType))
    for (const auto& x : l.entries)
      if (&x != e && used_entry(l, x) && x.StartingOffset > e->StartingOffset &&
          x.StartingOffset + x.PartitionLength <= e->StartingOffset + e->PartitionLength)
        return VDS_E_NOT_SUPPORTED;  // its logical drives first
  // The volume's id is derived from the disk as it stands, so the paths must be dropped while the
  // partition is still in the table.
  const disk_s d = read_disk(n);
  for (const auto& p : d.partitions)
    if (p.offset == offset && p.data) drop_access_paths(volume_id(d, p));
  *e = storage::PARTITION_INFORMATION_EX{};
  // The entry was blanked, not erased, so the others keep their places and the entry count stays
  // the same.
  return write_layout(n, std::move(l));
}

// The first and last MiB zeroed: the tables go and the disk is raw.
HRESULT clean_disk_bytes(const disk_s& d) {
  if (d.current_read_only) return com::hresult_from_win32(19);  // ERROR_WRITE_PROTECT
  const int fd = ::open(d.image.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return com::E_FAIL;
  if (!d.dynamic)
    for (const auto& p : d.partitions)
      if (p.data) drop_access_paths(volume_id(d, p));
  // On a disk under 1 MiB the edge shrinks to the disk's size, so size - edge cannot wrap. The end
  // is cleared too because GPT keeps a backup of its table there. On a 1.5 MiB disk the two ranges
  // overlap, which does no harm.
  const uint64_t edge = std::min<uint64_t>(d.size, 1 << 20);
  const bool ok = storage::zero_range(fd, 0, edge) && storage::zero_range(fd, d.size - edge, edge) && ::fsync(fd) == 0;
  ::close(fd);
  return ok ? S_OK : com::E_FAIL;
}

uint64_t random_bits() {
  uint64_t v = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t r = ::read(fd, &v, sizeof v);
    ::close(fd);
  }
  // The result is never zero: when the device cannot be read v stays 0, and the fixed value is
  // returned.
  return v ? v : 0x5eed;
}

VDS_PARTITION_PROP partition_prop(const disk_s& d, const partition_s& p) {
  VDS_PARTITION_PROP prop;
  prop.PartitionStyle = d.style;
  prop.ulPartitionNumber = p.number;
  prop.ullOffset = p.offset;
  prop.ullSize = p.length;
  if (d.style == VDS_PST_MBR) {
    // The last value is the start in sectors: 1 MiB at 512 bytes a sector is 2048.
    prop.Mbr = {p.mbr_type, uint8_t(p.boot), uint8_t(p.data), uint32_t(p.offset / d.bytes_per_sector)};
  } else {
    prop.Gpt.partitionType = p.gpt_type;
    prop.Gpt.partitionId = p.gpt_id;
    prop.Gpt.attributes = p.gpt_attributes;
    std::memcpy(prop.Gpt.name, p.gpt_name, sizeof p.gpt_name);
  }
  return prop;
}

}  // namespace plat::vds::detail

namespace plat::storage {

namespace {

bool parse_number(const std::string& text, uint64_t* out) {
  // Nineteen digits always fit 64 bits, so the sum below cannot overflow. *out is set only on
  // success, and signs and spaces are refused.
  if (text.empty() || text.size() > 19) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint64_t(c - '0');
  }
  *out = n;
  return true;
}

constexpr size_t max_dynamic_extents = 32;

std::vector<model_volume_s> dynamic_volumes() {
  // A value is the size followed by disk:offset:length words. "1000 0:4096:600 1:4096:400" gives
  // size 1000, the first extent in the volume's own fields and the second in more.
  std::vector<model_volume_s> out;
  for (const auto& [key, value] : read_settings(storage_dir() + "/dynamic.cfg")) {
    model_volume_s v;
    if (!com::guid_from_text(key, &v.guid)) continue;
    std::istringstream words(value);
    std::string word;
    if (!(words >> word) || !parse_number(word, &v.size)) continue;
    std::vector<model_volume_s::extent_s> extents;
    bool ok = true;
    while (ok && words >> word) {
      // With a colon absent b is npos, and the test below stops before the substr calls use it.
      const size_t a = word.find(':'), b = a == std::string::npos ? a : word.find(':', a + 1);
      model_volume_s::extent_s e{};
      ok = b != std::string::npos && parse_number(word.substr(0, a), &e.disk) &&
           parse_number(word.substr(a + 1, b - a - 1), &e.offset) && parse_number(word.substr(b + 1), &e.length) &&
           extents.size() < max_dynamic_extents;
      if (ok) extents.push_back(e);
    }
    // One bad extent, or one beyond the limit, drops the whole volume, as does having none. The
    // number is asked for only after this, so a refused line does not get one saved in
    // volumes.cfg.
    if (!ok || extents.empty()) continue;
    v.id = vds::detail::id_text(v.guid);
    v.number = vds::detail::volume_number(v.guid);
    v.disk = extents.front().disk;
    v.offset = extents.front().offset;
    v.length = extents.front().length;
    v.more.assign(extents.begin() + 1, extents.end());
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::vector<model_volume_s> model_volumes() {
  std::vector<model_volume_s> out;
  for (const auto& d : vds::detail::all_disks()) {
    // Volumes on dynamic disks are not read from the partitions; those of dynamic.cfg are added at
    // the end. An offline disk shows none.
    if (d.dynamic || d.offline) continue;
    for (const auto& p : d.partitions) {
      // The system's volumes include the EFI system and recovery partitions
      // the service leaves out.
      if (!p.data && !(d.style == vds::VDS_PST_GPT &&
                       (p.gpt_type == vds::detail::efi_system_type || p.gpt_type == vds::detail::recovery_type)))
        continue;
      model_volume_s v;
      const com::guid_s id = vds::detail::volume_id(d, p);
      v.guid = id;
      v.id = vds::detail::id_text(id);
      // Listing has a side effect: a volume seen for the first time gets its number written to
      // volumes.cfg here.
      v.number = vds::detail::volume_number(id);
      v.disk = d.number;
      v.offset = p.offset;
      v.length = p.length;
      v.bytes_per_sector = d.bytes_per_sector;
      v.image = d.image;
      v.raw = d.raw;
      v.size = v.length;
      out.push_back(std::move(v));
    }
  }
  for (auto& v : dynamic_volumes()) out.push_back(std::move(v));
  return out;
}

// Only the guid of v is used here, as in the other wrappers below, so a copy from an earlier
// listing still leads to the volume's current state.
bool make_model_volume_known(const model_volume_s& v) { return vds::detail::make_volume_known(v.guid); }

std::string model_volume_setting(const model_volume_s& v, const char* key) {
  const auto s = read_settings(vds::detail::volume_state_path(v.guid));
  const auto it = s.find(key);
  // An absent key and an empty value look the same to the caller.
  return it == s.end() ? std::string() : it->second;
}

bool set_model_volume_setting(const model_volume_s& v, const char* key, const std::string& value) {
  return vds::detail::set_volume_setting(v.guid, key, value);
}

long take_model_volume_count(const model_volume_s& v, const char* key) {
  // Covers the read and the write, so two threads cannot take the same count.
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  auto s = read_settings(vds::detail::volume_state_path(v.guid));
  const auto it = s.find(key);
  const long n = it == s.end() ? 0 : std::strtol(it->second.c_str(), nullptr, 10);
  if (n <= 0) return 0;
  s[key] = std::to_string(n - 1);
  std::string text;
  for (const auto& [k, val] : s) text += k + " = " + val + "\n";
  write_file_atomic(vds::detail::volume_state_path(v.guid), text, 0644);
  // Returns the count before it was lowered: a stored 2 gives 2, then 1, then 0 from there on,
  // with the file no longer written.
  return n;
}

uint32_t write_back_model_volume(const model_volume_s& v) { return vds::detail::write_back_fat_volume(v.guid); }

bool model_volume_flag(const model_volume_s& v, const char* key) { return vds::detail::volume_flag(v.guid, key); }
bool set_model_volume_flag(const model_volume_s& v, const char* key, bool on) {
  return vds::detail::set_volume_flag(v.guid, key, on);
}

}  // namespace plat::storage

namespace plat::vds {

uint32_t write_back_fat_volumes() {
  if (!storage::setting_is_yes(detail::vds_settings(), "mount_host_ntfs")) return 0;
  // A failure does not stop the loop, so the remaining volumes are still written back; the first
  // error is the one reported.
  uint32_t first = 0;
  for (const auto& v : storage::model_volumes())
    if (const uint32_t e = detail::write_back_fat_volume(v.guid); e && !first) first = e;
  return first;
}

}  // namespace plat::vds
