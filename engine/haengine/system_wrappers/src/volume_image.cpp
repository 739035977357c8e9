/*
 * Copies the used clusters of a volume into an image file and writes such a file back to a volume.
 * Saving first copies what precedes a FAT data area, then walks the allocation bitmap run by run;
 * a record is a 64-bit byte offset, a 32-bit length and the bytes, and an end mark in place of an
 * offset closes the file. Loading locks the volume, checks and writes the records and fits the
 * boot sector to the target disk. Only then is the volume reopened and, for NTFS or raw, extended
 * to the sector count read before loading.
 */
#include "system_wrappers/volume_image.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/byte_order.h"
#include "platform/last_error.h"
#include "platform/thread_id.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "storage/disk_device.h"
#include "storage/volume_bitmap.h"
#include "storage/volume_device.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/sys_info.h"

namespace win32::file_system {
namespace {

namespace st = plat::storage;

constexpr int mounted_tries = 5;
constexpr uint32_t mounted_pause_ms = 1000;
// Bitmap and cluster-size stand-ins of a system volume without a drive letter.
constexpr uint64_t uefi_system_cluster = 1024, bios_system_cluster = 4096;

std::string image_u8(const std::u16string &s) { return wstring_to_utf8(s); }

// A buffer on a sector boundary of the largest sector, for the unbuffered
// target handle.
class aligned_buffer {
 public:
  explicit aligned_buffer(size_t bytes)
      : _size(bytes), _data(static_cast<uint8_t *>(std::aligned_alloc(alignment, round(bytes)))) {
    // The zeros matter where less than a full buffer is filled: a 512-byte sector moved into a
    // 4096-byte one is written with zeros after it.
    if (_data) std::memset(_data.get(), 0, round(bytes));
  }
  uint8_t *data() const { return _data.get(); }
  size_t size() const { return _data ? _size : 0; }

 private:
  static constexpr size_t alignment = 4096;
  // std::aligned_alloc wants a multiple of the alignment: 0 and 1 give 4096, 4097 gives 8192.
  static size_t round(size_t n) { return (std::max<size_t>(n, 1) + alignment - 1) / alignment * alignment; }
  struct freer {
    // Memory from std::aligned_alloc must be released with free, not delete.
    void operator()(uint8_t *p) const { std::free(p); }
  };
  size_t _size;
  std::unique_ptr<uint8_t, freer> _data;
};

// Reads or writes exactly count bytes at a volume offset through its handle.
bool volume_io(volume &v, uint64_t offset, uint8_t *data, uint32_t count, bool write) {
  const int fd = int(v.handle().get());
  uint32_t done = 0;
  // Seek and transfer are two steps on the handle's one file position, so two threads must not use
  // the same volume handle here at once.
  if (!st::set_file_pointer_ex(fd, int64_t(offset), nullptr, st::FILE_BEGIN)) return false;
  const bool ok = write ? st::write_file(fd, data, count, &done) : st::read_file(fd, data, count, &done);
  // A short transfer reported as success becomes a failure with an error code, since callers log
  // last_error.
  if (ok && done != count) plat::set_last_error(plat::ERROR_HANDLE_EOF);
  return ok && done == count;
}

bool write_u64(handle_file &f, uint64_t v) {
  uint8_t b[8];
  le_n::put64(b, v);
  return f.write(b, sizeof b);
}

// Reads one sector 0 of the volume; false when its size is unknown or the read
// fails.
bool read_sector0(volume &v, std::vector<uint8_t> &sector) {
  const uint64_t size = v.sector_size();
  if (size == 0 || size > 65536) return false;
  sector.assign(size_t(size), 0);
  // A vector promises no sector alignment, so the read goes through an aligned buffer and is
  // copied over.
  aligned_buffer b(sector.size());
  if (!b.data() || !volume_io(v, 0, b.data(), uint32_t(sector.size()), false)) return false;
  std::memcpy(sector.data(), b.data(), sector.size());
  return true;
}

// A sector of the volume to copy elsewhere (byte offsets) when the sector
// size changes.
struct sector_move_s {
  uint64_t from, to;
};

// Gives the sector-counted fields of a FAT or NTFS boot sector in sectors of
// to_bps bytes instead of from_bps, so that the volume keeps its layout in
// bytes. A FAT32 FSInfo sector that no longer starts a sector moves to
// sector 1 (into moves), such a backup boot sector to sector 2 (into
// *backup, its FSInfo copy after it). False when a field cannot be given in
// the new sectors; other file systems are left.
bool rescale_sector_fields(std::vector<uint8_t> &s, uint32_t from_bps, uint32_t to_bps,
                           std::vector<sector_move_s> *moves, uint32_t *backup_sector) {
  *backup_sector = 0;
  if (s.size() < 512) return true;
  if (std::memcmp(&s[3], "NTFS    ", 8) == 0) {
    // The 64-bit total sector count: 2097152 sectors of 512 bytes become 262144 of 4096, a partial
    // last sector being dropped. The NTFS table positions are counted in clusters, whose size in
    // bytes the caller keeps, so they need no change.
    le_n::put64(&s[40], le_n::get64(&s[40]) * from_bps / to_bps);
    return true;
  }
  st::fat_layout_s fat;
  // A sector that does not parse as FAT counts as another file system: true, with nothing changed.
  if (!st::read_fat_layout(s.data(), s.size(), ~uint64_t(0) >> 8, &fat)) return true;
  // v sectors of from_bps in to_bps sectors; exact when a region must not move.
  const auto scale = [&](size_t at, int width, bool exact) {
    const uint64_t v = width == 2 ? le_n::get16(&s[at]) : le_n::get32(&s[at]);
    const uint64_t bytes = v * from_bps, n = bytes / to_bps;
    // Tested before the write, so a refused field keeps its old value. 32 sectors of 512 bytes
    // give 4 of 4096, while 33 fail when exact; 10000 sectors of 4096 give 80000 of 512, too many
    // for 16 bits.
    if ((exact && bytes % to_bps) || n > (width == 2 ? 0xFFFFu : 0xFFFFFFFFu)) return false;
    if (width == 2)
      le_n::put16(&s[at], uint16_t(n));
    else
      le_n::put32(&s[at], uint32_t(n));
    return true;
  };
  // The reserved area (14) and the FAT size (22) fix where the data starts and must divide evenly;
  // the totals (19 and 32) may round down. A failure can leave earlier fields already changed, so
  // the caller must drop the sector.
  if (!scale(14, 2, true) || !scale(19, 2, false) || !scale(22, 2, true) || !scale(32, 4, false)) return false;
  // FAT12/16: the root directory must still fill whole sectors.
  if ((uint64_t(le_n::get16(&s[17])) * 32) % to_bps) return false;
  if (fat.entry_bits != 32) return true;
  if (!scale(36, 4, true)) return false;
  // Already in new sectors, as offset 14 was rescaled above; the moved sectors have to fit below
  // this count.
  const uint32_t reserved = le_n::get16(&s[14]);
  const uint32_t info = le_n::get16(&s[48]), backup = le_n::get16(&s[50]);
  // 0 and 0xFFFF are left as they are. FSInfo in sector 1 of 512 bytes starts at byte 512, which
  // begins no 4096-byte sector, so the exact scaling fails and it moves to byte 4096, the new
  // sector 1.
  if (info != 0 && info != 0xFFFF && !scale(48, 2, true)) {
    if (reserved < 2) return false;
    moves->push_back({uint64_t(info) * from_bps, to_bps});
    le_n::put16(&s[48], 1);
  }
  if (backup != 0 && backup != 0xFFFF && !scale(50, 2, true)) {
    *backup_sector = reserved >= 4 ? 2 : 0;
    // A backup in sector 6 of 512 bytes starts at byte 3072 and cannot stay. Sectors 2 and 3 take
    // it and its FSInfo copy if at least four sectors are reserved; otherwise the field becomes 0,
    // no backup.
    le_n::put16(&s[50], uint16_t(*backup_sector));
    // info still holds the old sector number here, read before the field was changed. The backup
    // boot sector is not among the moves: update_boot_sector_chs writes the new sector 0 there
    // itself.
    if (*backup_sector) moves->push_back({uint64_t(info) * from_bps, 3ull * to_bps});
  }
  return true;
}

// The image being written: removed again unless kept, so that no partial
// image is left behind.
class image_file {
 public:
  explicit image_file(const std::u16string &path) : _path(path), _file(std::in_place, path, handle_file::writing()) {}
  ~image_file() {
    // Asked before the handle is closed, so that a file that could not be opened for writing is
    // not deleted.
    const bool made = _file->valid();
    _file.reset();
    if (!_keep && made) delete_file(_path);
  }
  // A copy would delete the same path a second time.
  image_file(const image_file &) = delete;
  image_file &operator=(const image_file &) = delete;
  handle_file &file() { return *_file; }
  void keep() { _keep = true; }

 private:
  std::u16string _path;
  std::optional<handle_file> _file;
  bool _keep = false;
};

// The descriptor of a file for FSCTL_GET_RETRIEVAL_POINTERS (read attributes
// only).
int open_for_attributes(const std::u16string &path) {
  // Gives -1 both for a path without a host counterpart and for a failed open; otherwise the
  // caller closes the descriptor.
  std::string host;
  if (!plat::map_engine_path(wstring_to_utf8(path), &host, false)) return -1;
  return ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

// ---- bitmaps ----

volume::bitmap::bitmap(uint64_t chunk_size, uint64_t start_byte, volume &v)
    : _chunk_size(std::max<uint64_t>(chunk_size, 1)),
      _start_byte(start_byte),
      _buffer(size_t(_chunk_size) + st::volume_bitmap_header, 0),
      _volume(v) {
  // Fetching at construction makes cluster_count usable at once.
  _get_bitmap_chunk();
}

void volume::bitmap::_get_bitmap_chunk() {
  ZKTR_ENTRY("volume::bitmap::_get_bitmap_chunk");
  // The window is counted in bitmap bytes of eight clusters each, so start byte 3 asks for the
  // bitmap from cluster 24 on.
  const st::STARTING_LCN_INPUT_BUFFER in{int64_t(_start_byte * 8)};
  uint32_t got = 0;
  const bool ok = st::device_io_control(int(_volume.handle().get()), st::FSCTL_GET_VOLUME_BITMAP, &in, sizeof in,
                                        _buffer.data(), uint32_t(_buffer.size()), &got);
  // ERROR_MORE_DATA is the usual answer when the bitmap goes on past this buffer; the chunk that
  // came with it is good.
  if (!ok && plat::last_error() != plat::ERROR_MORE_DATA) {
    ZKTR_PRINT(TR_ERROR, "Get bitmap chunk for volume %s failed, Error Code %d.", image_u8(_volume.name()).c_str(),
               int(plat::last_error()));
    // A later fetch that works does not reset this, so one check after a whole walk is enough.
    // Until the next fetch, clusters of this chunk read as free.
    _fetch_failed = true;
    _valid_bytes = 0;
    return;
  }
  _valid_bytes = got > st::volume_bitmap_header ? got - st::volume_bitmap_header : 0;
}

// The buffer starts with the first cluster of the fetch and the number of clusters from there to
// the volume's end, so the sum is the same for each chunk: 24 + 976 gives 1000. After a failed
// first fetch it relies on the zeroed buffer.
int64_t volume::bitmap::cluster_count() const {
  int64_t start = 0, size = 0;
  std::memcpy(&start, _buffer.data(), 8);
  std::memcpy(&size, _buffer.data() + 8, 8);
  return start + size;
}

bool volume::bitmap::is_cluster_used(int64_t lcn) {
  if (lcn < 0) return false;
  const uint64_t c = uint64_t(lcn);
  uint64_t position;
  if (c < _start_byte * 8 || c >= (_start_byte + _chunk_size) * 8) {
    // The window moves to begin at the byte holding the cluster, in either direction. With a chunk
    // of 2 bytes at 0, clusters 0 to 15 are covered; cluster 21 moves the start to byte 2 and is
    // bit 5 there.
    _start_byte = c / 8;
    _get_bitmap_chunk();
    position = c % 8;
  } else {
    position = c - _start_byte * 8;
  }
  // Bytes the last fetch did not give (past the volume's end) are free.
  if (position / 8 >= _valid_bytes) return false;
  const uint8_t byte = _buffer[size_t(st::volume_bitmap_header + position / 8)];
  if (byte == 0xFF) return true;
  if (byte == 0x00) return false;
  // The lowest bit is the first cluster: 0x05 at the start of the window marks clusters 0 and 2 as
  // used.
  return (byte >> (position % 8)) & 1;
}

bool volume::bitmap::find_next(int64_t from, int64_t *cluster, bool used) {
  // The count is read anew at each step because a test may refetch and replace the header it is
  // computed from.
  for (int64_t c = std::max<int64_t>(from, 0); c < cluster_count(); ++c)
    if (is_cluster_used(c) == used) {
      *cluster = c;
      return true;
    }
  return false;
}

bool volume::bitmap::next_used_run(int64_t from, int64_t *run_start, int64_t *run_length) {
  int64_t start = 0;
  if (!find_next(from, &start, true)) return false;
  int64_t end = 0;
  // A run reaching the volume's end has no free cluster after it: with 8 clusters and 6 and 7
  // used, the run is 6 with length 2.
  if (!find_next(start + 1, &end, false)) end = cluster_count();
  *run_start = start;
  *run_length = end - start;
  return true;
}

// Needs ranges sorted by first cluster and not overlapping, as only the last range starting at or
// before the cluster is tested. With {10, 5} and {20, 5}, cluster 14 is inside, 15 is not.
bool cluster_range_list::contains(const std::vector<cluster_range_t> &ranges, int64_t cluster) {
  if (ranges.empty()) return cluster < 0;
  const cluster_range_t *last = nullptr;
  for (const auto &r : ranges) {
    if (r.first > cluster) break;
    last = &r;
  }
  return last && cluster < last->first + last->second;
}

volume::filtered_bitmap::filtered_bitmap(uint64_t chunk_size, uint64_t start_byte, volume &v,
                                         const std::vector<std::u16string> &paths)
    : bitmap(chunk_size, start_byte, v), _volume(v) {
  for (const auto &path : paths) {
    if (!lies_on_volume(path)) continue;
    const int fd = open_for_attributes(path);
    if (fd < 0) break;
    // A run with a negative cluster number, such as a hole in a sparse file, occupies nothing on
    // the volume.
    for (const auto &run : get_retrieval_pointers(fd))
      if (run.lcn >= 0) _excluded.emplace_back(run.lcn, int64_t(run.count));
    ::close(fd);
  }
  // contains stops at the first range beyond its cluster, so the order is required, whatever the
  // order of the files.
  std::sort(_excluded.begin(), _excluded.end(),
            [](const cluster_range_t &a, const cluster_range_t &b) { return a.first < b.first; });
}

bool volume::filtered_bitmap::lies_on_volume(const std::u16string &path) {
  const std::u16string drive = _volume.drive_path();
  if (path.size() < drive.size()) return false;
  return strncasecmp(image_u8(path.substr(0, drive.size())).c_str(), image_u8(drive).c_str(), image_u8(drive).size()) ==
         0;
}

bool volume::filtered_bitmap::is_cluster_used(int64_t lcn) {
  // Clusters of the given files read as free, so a walk over this bitmap passes over them.
  return bitmap::is_cluster_used(lcn) && !cluster_range_list::contains(_excluded, lcn);
}

std::unique_ptr<volume::bitmap> make_bitmap(volume &v) {
  return std::make_unique<volume::bitmap>(bitmap_chunk_size, 0, v);
}

std::unique_ptr<volume::filtered_bitmap> make_filtered_bitmap(volume &v, const std::vector<std::u16string> &paths,
                                                              uint64_t start_byte, uint64_t chunk_size) {
  return std::make_unique<volume::filtered_bitmap>(chunk_size, start_byte, v, paths);
}

// ---- the FAT data area ----

uint64_t volume::compute_data_area_offset() {
  ZKTR_ENTRY("volume::compute_data_area_offset");
  query_information();
  if (!_info_valid || _fs_name == u"NTFS") return 0;
  std::vector<uint8_t> s;
  if (!read_sector0(*this, s) || s.size() < 40) return 0;
  const uint64_t bps = le_n::get16(&s[11]);
  if (bps == 0) return 0;
  // Rounded up to whole sectors: 512 root entries of 32 bytes fill 32 sectors of 512. FAT32 has 0
  // entries here, as its root directory lies in the data area.
  const uint64_t root_sectors = (uint64_t(le_n::get16(&s[17])) * 32 + bps - 1) / bps;
  const uint64_t fat_sectors = _fs_name == u"FAT32" ? le_n::get32(&s[36]) : le_n::get16(&s[22]);
  // Reserved sectors, then the FATs, then the root directory: 512 * (32 + 2 * 1000 + 0) puts the
  // data at byte 1040384.
  return bps * (le_n::get16(&s[14]) + uint64_t(s[16]) * fat_sectors + root_sectors);
}

uint64_t volume::data_area_offset() {
  // 0 means both not computed yet and no such area, so an NTFS volume goes through the computation
  // on each call.
  if (_fat_data_offset == 0) _fat_data_offset = compute_data_area_offset();
  return _fat_data_offset;
}

// ---- images ----

bool volume::save_volume_to_file(const std::u16string &volume_name, const std::u16string &file_path) {
  ZKTR_ENTRY("volume::save_volume_to_file");
  const std::string name = image_u8(volume_name);
  ZKTR_PRINT(TR_DEBUG, "Save data from volume %s to file %s.", name.c_str(), image_u8(file_path).c_str());
  {
    volume first(volume_name, 0);
    if (!first.handle().valid()) {
      ZKTR_PRINT(TR_ERROR, "Volume %s is inaccessible.", name.c_str());
      return false;
    }
    if (!first.information_available() && !first.is_mounted()) {
      ZKTR_PRINT(TR_DEBUG, "Mount volume %s.", name.c_str());
      first.ensure_mounted();
    }
  }
  // Opened anew after the first object is gone, so nothing that object read before the mount is
  // carried over.
  volume v(volume_name, 0);
  // Pauses before each new look and gives up at the fifth pause, about five seconds in all.
  for (int tries = 0; !v.is_mounted();) {
    plat::sleep_ms(mounted_pause_ms);
    if (++tries == mounted_tries) {
      ZKTR_PRINT(TR_ERROR, "Volume %s is not ready.", name.c_str());
      return false;
    }
  }
  // Created only once the volume is ready, so an earlier failure does not touch file_path. From
  // here on a return without keep() removes the file again.
  image_file image(file_path);
  handle_file &out = image.file();
  if (!out.valid()) {
    ZKTR_PRINT(TR_ERROR, "Fail to open file %s.", image_u8(file_path).c_str());
    return false;
  }
  uint64_t cluster = v.cluster_size();
  if (cluster == 0 && v.is_system_volume() && !v.find_drive_path())
    cluster = sys_info_n::is_uefi_boot() ? uefi_system_cluster : bios_system_cluster;
  if (cluster == 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to get cluster size from volume %s.", name.c_str());
    return false;
  }
  // Counted in clusters, and at least one, so that the copy loop advances even when a cluster is
  // larger than the piece.
  const uint64_t piece = std::max<uint64_t>(image_piece_bytes / cluster, 1);
  aligned_buffer buffer(size_t(piece * cluster));
  if (!buffer.data()) {
    ZKTR_PRINT(TR_ERROR, "Unable to allocate %llu bytes for volume %s.", (unsigned long long)(piece * cluster),
               name.c_str());
    return false;
  }
  uint64_t written = 0;
  // Every read is checked: a record never holds bytes that were not read from
  // its offset.
  const auto copy = [&](uint64_t offset, uint64_t length) {
    // The length field of a record has 32 bits; a longer record could not be described.
    if (length > UINT32_MAX) {
      ZKTR_PRINT(TR_ERROR, "Record of %llu bytes at offset %llu of volume %s is too long.", (unsigned long long)length,
                 (unsigned long long)offset, name.c_str());
      return false;
    }
    uint8_t head[12];
    le_n::put64(head, offset);
    le_n::put32(head + 8, uint32_t(length));
    // The header goes out before its data is read; if the read then fails, the image is dropped
    // with the incomplete record.
    if (!out.write(head, sizeof head)) return false;
    for (uint64_t done = 0; done < length;) {
      // A record may be longer than the buffer, as the area before the FAT data can be, and is
      // then read in parts.
      const uint32_t n = uint32_t(std::min<uint64_t>(length - done, buffer.size()));
      if (!volume_io(v, offset + done, buffer.data(), n, false)) {
        ZKTR_PRINT(TR_ERROR, "Fail to read %u bytes at offset %llu of volume %s, Error Code %d.", n,
                   (unsigned long long)(offset + done), name.c_str(), int(plat::last_error()));
        return false;
      }
      if (!out.write(buffer.data(), n)) return false;
      done += n;
    }
    written += length;
    return true;
  };
  const uint64_t fat_area = v.data_area_offset();
  if (fat_area != 0) {
    ZKTR_PRINT(TR_DEBUG, "Save meta data before FAT/FAT32 file system ...");
    if (!copy(0, fat_area)) return false;
    ZKTR_PRINT(TR_DEBUG, "Save meta data %llu(Byte) before FAT/FAT32 file system done.", (unsigned long long)fat_area);
  }
  bitmap used(bitmap_chunk_size, 0, v);
  const int64_t clusters = used.cluster_count();
  int64_t start = 0, length = 0;
  // Continues behind the run just copied; a run has at least one cluster, so each round moves on.
  for (int64_t from = 0; from < clusters && used.next_used_run(from, &start, &length); from = start + length) {
    // Long runs become several records: with a piece of 256 clusters, a run of 600 is written as
    // 256, 256 and 88.
    for (int64_t at = start; at < start + length; at += int64_t(piece)) {
      const uint64_t n = std::min<uint64_t>(piece, uint64_t(start + length - at));
      // On FAT, cluster 0 of the bitmap is the start of the data area, not of the volume;
      // elsewhere fat_area is 0.
      if (!copy(fat_area + uint64_t(at) * cluster, n * cluster)) return false;
    }
  }
  // A bitmap that could not be read would leave used clusters out.
  if (used.fetch_failed()) return false;
  if (!write_u64(out, image_end_mark)) {
    ZKTR_PRINT(TR_ERROR, "Fail to write file %s, Error Code %d.", image_u8(file_path).c_str(), int(plat::last_error()));
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Total %llu(Byte) data were written to file.", (unsigned long long)written);
  // Only after the end mark is written, so a file that stays is a finished one.
  image.keep();
  return true;
}

bool volume::load_volume_from_file(const std::u16string &volume_name, const std::u16string &file_path) {
  ZKTR_ENTRY("volume::load_volume_from_file");
  const std::string name = image_u8(volume_name);
  ZKTR_PRINT(TR_DEBUG, "Load data to volume %s from file %s.", name.c_str(), image_u8(file_path).c_str());
  std::optional<volume> v(std::in_place, volume_name, 1);
  if (!v->handle().valid()) {
    ZKTR_PRINT(TR_ERROR, "Volume %s is inaccessible.", name.c_str());
    return false;
  }
  handle_file in(file_path, handle_file::reading());
  if (!in.valid()) {
    ZKTR_PRINT(TR_ERROR, "Fail to open file %s.", image_u8(file_path).c_str());
    return false;
  }
  uint32_t hidden = 0;
  uint64_t total = 0;
  // Must run before the records overwrite sector 0: total is the target's own sector count, which
  // extend_volume uses at the end.
  if (!get_hidden_and_total_sectors(*v, &hidden, &total)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get hidden and total sectors.");
    return false;
  }
  st::GET_LENGTH_INFORMATION length_info{};
  uint32_t got = 0;
  const uint64_t sector = v->sector_size();
  if (!st::device_io_control(int(v->handle().get()), st::IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length_info,
                             sizeof length_info, &got) ||
      length_info.Length <= 0 || sector == 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to get the length of volume %s, Error Code %d.", name.c_str(),
               int(plat::last_error()));
    return false;
  }
  const uint64_t volume_length = uint64_t(length_info.Length);
  // From here on each return has to unlock the volume first.
  if (!v->lock_volume()) {
    ZKTR_PRINT(TR_ERROR, "Fail to lock the volume.");
    return false;
  }
  aligned_buffer buffer{size_t(image_piece_bytes)};
  if (!buffer.data()) {
    v->unlock_volume();
    return false;
  }
  const uint64_t file_size = in.size();
  uint64_t loaded = 0;
  // Every record is checked before it is written: whole sectors within the
  // volume, and all of its bytes present in the file.
  for (;;) {
    uint8_t head[12];
    if (!in.read_exact(head, 8)) break;
    const uint64_t offset = le_n::get64(head);
    // The end mark stands alone, so it is tested before the length is read.
    if (offset == image_end_mark || !in.read_exact(head + 8, 4)) break;
    const uint64_t length = le_n::get32(head + 8);
    const int64_t at = in.tell();
    // The inner min keeps the subtraction from wrapping when the position lies past the file's
    // size.
    if (at < 0 || length > file_size - std::min<uint64_t>(uint64_t(at), file_size)) break;
    // The fit is tested by subtraction because offset + length could wrap. A record at offset 512,
    // valid on 512-byte sectors, is refused on a volume with 4096-byte sectors.
    if (offset % sector || length % sector || offset > volume_length || length > volume_length - offset) {
      ZKTR_PRINT(TR_ERROR, "Record of %llu bytes at offset %llu does not fit volume %s.", (unsigned long long)length,
                 (unsigned long long)offset, name.c_str());
      v->unlock_volume();
      return false;
    }
    for (uint64_t done = 0; done < length;) {
      const uint32_t n = uint32_t(std::min<uint64_t>(length - done, buffer.size()));
      if (!in.read_exact(buffer.data(), n) || !volume_io(*v, offset + done, buffer.data(), n, true)) {
        ZKTR_PRINT(TR_ERROR,
                   "Fail to write %u bytes at offset %llu of volume %s, Error "
                   "Code %d.",
                   n, (unsigned long long)(offset + done), name.c_str(), int(plat::last_error()));
        v->unlock_volume();
        return false;
      }
      done += n;
    }
    loaded += length;
  }
  // Sector 0 may now carry the geometry of the disk the image came from; it is corrected while the
  // volume is still locked.
  if (!update_boot_sector_chs(*v)) {
    ZKTR_PRINT(TR_ERROR, "Fail to update CHS.");
    v->unlock_volume();
    return false;
  }
  v->unlock_volume();
  // The old object goes before the new one is opened, so the type is asked of the loaded content
  // and not of what was known before.
  v.reset();
  v.emplace(volume_name, 1);
  const int type = v->file_system_type();
  if ((type == fs_ntfs || type == fs_raw) && !extend_volume(*v, total)) {
    ZKTR_PRINT(TR_ERROR, "Fail to update the total sectors.");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Total %llu data was loaded file.", (unsigned long long)loaded);
  return true;
}

// ---- the boot sector ----

bool volume::get_hidden_and_total_sectors(volume &v, uint32_t *hidden_sectors, uint64_t *total_sectors) {
  ZKTR_ENTRY("volume::get_hidden_and_total_sectors");
  ZKTR_PRINT(TR_DEBUG, "Get hidden and total sectors for volume %s.", image_u8(v.name()).c_str());
  std::vector<uint8_t> s;
  // 48 bytes reach just past the last field read, the 64-bit total at offset 40.
  if (!read_sector0(v, s) || s.size() < 48) {
    ZKTR_PRINT(TR_ERROR, "Fail to Read boot code");
    return false;
  }
  *hidden_sectors = le_n::get32(&s[28]);
  // The total is a 32-bit field at offset 32 on FAT and a 64-bit one at offset 40 otherwise.
  const int type = v.file_system_type();
  *total_sectors = type == fs_fat || type == fs_fat32 ? le_n::get32(&s[32]) : le_n::get64(&s[40]);
  return true;
}

bool volume::update_boot_sector_chs(volume &v) {
  ZKTR_ENTRY("volume::update_boot_sector_chs");
  const std::string name = image_u8(v.name());
  ZKTR_PRINT(TR_DEBUG, "Update CHS for volume %s.", name.c_str());
  const auto extents = v.disk_extent();
  if (extents.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to get extends.");
    return false;
  }
  const uint64_t partition_offset = extents[0].starting_offset;
  const auto disks = v.disk_numbers();
  if (disks.empty()) {
    ZKTR_PRINT(TR_ERROR, "Could not find disk indexes.");
    return false;
  }
  disk d(int64_t(disks[0]), 0);
  if (d.open_failed()) {
    ZKTR_PRINT(TR_ERROR, "Failed to open disk %d.", int(disks[0]));
    return false;
  }
  d.get_geometry();
  const uint32_t heads = d.tracks_per_cylinder(), track = d.sectors_per_track(), disk_bps = d.bytes_per_sector();
  bool matched = false, gpt = false;
  uint32_t expected_hidden = 0;
  // The volume's partition is the one starting at the same byte as its first extent; only an MBR
  // partition supplies a hidden sector count.
  for (const auto &p : d.get_partitions())
    if (uint64_t(p.StartingOffset) == partition_offset) {
      matched = true;
      gpt = p.PartitionStyle == plat::storage::PARTITION_STYLE_GPT;
      expected_hidden = gpt ? 0 : p.Mbr.HiddenSectors;
      break;
    }
  ZKTR_PRINT(TR_DEBUG,
             "Disk[%d] Style[%s]: number of cylinders[%lld], tracks per "
             "cylinder[%d], sectors per track[%d], bytes per "
             "sector[%d]",
             int(disks[0]), gpt ? "GPT" : "MBR", (long long)d.cylinders(), int(heads), int(track), int(disk_bps));
  ZKTR_PRINT(TR_DEBUG, "Partition offset[%lld], hidden sectors[%d].", (long long)partition_offset,
             int(expected_hidden));
  if (!matched) ZKTR_PRINT(TR_WARNING, "Unable to find the partition of this volume on disk %d.", int(disks[0]));
  std::vector<uint8_t> s;
  // disk_bps divides below and so must not be 0.
  if (!read_sector0(v, s) || s.size() < 32 || disk_bps == 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to Read boot code");
    return false;
  }
  const uint32_t bps = le_n::get16(&s[11]), spc = s[13], spt = le_n::get16(&s[24]), nheads = le_n::get16(&s[26]);
  const uint32_t hidden = le_n::get32(&s[28]);
  ZKTR_PRINT(TR_DEBUG,
             "Vol %s: SecPerTrack[%d], SecPerCluster[%d], number of "
             "headers[%d], BytesPerSec[%d], HiddenSectors[%d]",
             name.c_str(), int(spt), int(spc), int(nheads), int(bps), int(hidden));
  // The cluster keeps its size in bytes on the disk's sectors.
  const uint8_t new_spc = uint8_t(uint32_t(spc * bps) / disk_bps);
  // On GPT the boot sector's own hidden count is taken as the expected one, so it neither forces
  // an update nor changes.
  if (gpt) expected_hidden = hidden;
  // A volume whose partition was not found never passes as up to date: its geometry is rewritten,
  // but the hidden count stays.
  if (spt == track && spc == new_spc && nheads == heads && bps == disk_bps && matched && hidden == expected_hidden)
    return true;
  // The fields counted in sectors follow the new sector size: without that the
  // boot sector would misdescribe every region after the first sector.
  std::vector<sector_move_s> moves;
  uint32_t backup = 0;
  // Runs while the sector still holds its old sector size, since the FAT layout is read from those
  // fields; offsets 11 and 13 are replaced only afterwards.
  if (bps != disk_bps && bps != 0 && !rescale_sector_fields(s, bps, disk_bps, &moves, &backup)) {
    ZKTR_PRINT(TR_ERROR, "Unable to describe volume %s in sectors of %d bytes.", name.c_str(), int(disk_bps));
    return false;
  }
  le_n::put16(&s[24], uint16_t(track));
  le_n::put16(&s[26], uint16_t(heads));
  le_n::put16(&s[11], uint16_t(disk_bps));
  // 8 sectors of 512 bytes become 1 of 4096, which leaves cluster numbers valid.
  s[13] = new_spc;
  if (matched) le_n::put32(&s[28], expected_hidden);
  ZKTR_PRINT(TR_DEBUG,
             "Need update boot code, SectorsPerTrack[%d], SecPerCluster[%d], "
             "Number of Headers[%d], BytesPerSec[%d], "
             "HiddenSectors[%d]",
             int(track), int(new_spc), int(heads), int(disk_bps), int(le_n::get32(&s[28])));
  // A moved sector first: its old place may lie inside the new sector 0.
  for (const auto &m : moves) {
    aligned_buffer from{size_t(disk_bps)}, to{size_t(disk_bps)};
    // Only whole disk sectors can be read: byte 512 on a 4096-byte disk is read from base 0 and
    // taken from 512 bytes into the buffer.
    const uint64_t base = m.from / disk_bps * disk_bps;
    if (!from.data() || !to.data() || !volume_io(v, base, from.data(), disk_bps, false)) {
      ZKTR_PRINT(TR_ERROR, "Fail to Read boot code");
      return false;
    }
    std::memcpy(to.data(), from.data() + (m.from - base), bps);
    if (!volume_io(v, m.to, to.data(), disk_bps, true)) {
      ZKTR_PRINT(TR_ERROR, "Fail to Update boot code");
      return false;
    }
  }
  aligned_buffer b(s.size());
  if (b.data()) std::memcpy(b.data(), s.data(), s.size());
  // The backup goes before sector 0, so sector 0 names the new places only once they have been
  // written.
  if (!b.data() || !v.handle().valid() ||
      (backup && !volume_io(v, uint64_t(backup) * disk_bps, b.data(), uint32_t(s.size()), true)) ||
      !volume_io(v, 0, b.data(), uint32_t(s.size()), true)) {
    ZKTR_PRINT(TR_ERROR, "Fail to Update boot code");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Succeed to update boot code for volume %s", name.c_str());
  return true;
}

bool volume::extend_volume(volume &v, uint64_t new_total_sectors) {
  ZKTR_ENTRY("volume::extend_volume");
  ZKTR_PRINT(TR_DEBUG, "Extend volume %s.", image_u8(v.name()).c_str());
  uint32_t hidden = 0;
  uint64_t current = 0;
  // An unreadable boot sector counts as size 0, so any larger target is still tried.
  if (!get_hidden_and_total_sectors(v, &hidden, &current)) current = 0;
  ZKTR_PRINT(TR_DEBUG, "New total sectors[%llu], Old total sectors[%llu].", (unsigned long long)new_total_sectors,
             (unsigned long long)current);
  // Only ever grows: a volume already at or above the wanted count is left alone and counts as
  // success.
  if (current >= new_total_sectors) return true;
  uint32_t got = 0;
  const int64_t wanted = int64_t(new_total_sectors);
  if (!st::device_io_control(int(v.handle().get()), st::FSCTL_EXTEND_VOLUME, &wanted, sizeof wanted, nullptr, 0,
                             &got)) {
    ZKTR_PRINT(TR_ERROR, "Fail to resize volume to total sectors[%lld]. Error Code %d.", (long long)wanted,
               int(plat::last_error()));
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Succeed to resize volume to total sectors[%lld].", (long long)wanted);
  return true;
}

}  // namespace win32::file_system
