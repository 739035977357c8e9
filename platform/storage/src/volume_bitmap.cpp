// FSCTL_GET_VOLUME_BITMAP and FSCTL_EXTEND_VOLUME of the model's volumes. The
// partition's bytes are anything a disk holds: every figure of a boot sector
// is checked against the partition before it is used.
#include "storage/volume_bitmap.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "disk_model.h"
#include "platform/byte_order.h"
#include "platform/disk_images.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/win_error.h"
#include "storage/vds.h"
#include "storage/volume_device.h"

namespace plat::storage {
namespace {

// FAT entries are read this many at a time.
constexpr uint64_t fat_entries_per_read = 16384;
// The boot sector is read in this many bytes (the largest sector).
constexpr size_t boot_read = 4096;

// Shared by set_volume_bitmap, which writes the file, and volume_bitmap_control, which reads it;
// v.id carries its braces, so both must build the same name.
std::string kept_bitmap_path(const model_volume_s& v) { return storage_dir() + "/vol/" + v.id + ".bitmap"; }

// Reads within the volume's byte range of its image.
bool read_volume_bytes(int fd, const model_volume_s& v, uint64_t at, uint8_t* buffer, size_t n) {
  // Written as a subtraction so that a huge at + n cannot wrap round and pass; the first test
  // keeps v.length - at itself from wrapping.
  if (at > v.length || n > v.length - at) return false;
  return plat::read_all_at(plat::real_fs(), fd, buffer, n, off_t(v.offset + at));
}

bool write_volume_bytes(int fd, const model_volume_s& v, uint64_t at, const uint8_t* buffer, size_t n) {
  if (at > v.length || n > v.length - at) return false;
  return plat::write_all_at(plat::real_fs(), fd, buffer, n, off_t(v.offset + at));
}

bool read_boot(int fd, const model_volume_s& v, std::vector<uint8_t>* sector) {
  // A volume shorter than boot_read gives a shorter buffer, so users of the sector go by its size
  // and not by boot_read.
  sector->assign(size_t(std::min<uint64_t>(boot_read, v.length)), 0);
  return read_volume_bytes(fd, v, 0, sector->data(), sector->size());
}

}  // namespace

// Works out where the FAT and the clusters lie from the boot sector. On false, out is left at its
// defaults, which volume_bitmap_control relies on when it takes fat.clusters before it looks at
// the result.
bool read_fat_layout(const uint8_t* boot, size_t size, uint64_t volume_length, fat_layout_s* out) {
  *out = fat_layout_s();
  vds::file_system_facts_s facts;
  if (!vds::read_boot_sector(boot, size, &facts)) return false;
  if (facts.type != vds::VDS_FST_FAT && facts.type != vds::VDS_FST_FAT32) return false;
  const uint64_t bps = le_n::get16(boot + 11), reserved = le_n::get16(boot + 14), fats = boot[16],
                 root_entries = le_n::get16(boot + 17);
  // The 16-bit count at offset 22 is zero on FAT32, which keeps a 32-bit count at offset 36
  // instead.
  const uint64_t fat_sectors = le_n::get16(boot + 22) ? le_n::get16(boot + 22) : le_n::get32(boot + 36);
  // A root entry takes 32 bytes, rounded up to whole sectors: 512 entries at 512 bytes per sector
  // take 32 sectors. FAT32 has no fixed root directory, so its count of 0 gives 0 sectors.
  const uint64_t root_sectors = (root_entries * 32 + bps - 1) / bps;
  fat_layout_s f;
  // The FAT standard tells FAT12 from FAT16 by the cluster count alone: 4084 clusters are still
  // FAT12, 4085 are FAT16.
  f.entry_bits = facts.type == vds::VDS_FST_FAT32 ? 32 : facts.total_units < 4085 ? 12 : 16;
  f.fat_offset = reserved * bps;
  f.data_offset = (reserved + fats * fat_sectors + root_sectors) * bps;
  f.clusters = facts.total_units;
  f.cluster_size = facts.unit_size;
  // The table must hold an entry for every cluster (two reserved ones first),
  // and table and clusters must lie on the partition.
  if ((f.clusters + 2) * f.entry_bits > fat_sectors * bps * 8) return false;
  // The first test must come first: it keeps volume_length - f.data_offset from wrapping.
  if (f.data_offset > volume_length || f.clusters * f.cluster_size > volume_length - f.data_offset) return false;
  *out = f;
  return true;
}

// Reads the FAT in pieces and sets a bit, lowest bit first, for each cluster in use. Clusters are
// counted from 0 here, so cluster 0 is FAT entry 2. A range running past the last cluster is cut,
// and one starting there gives an empty bitmap and true.
bool fat_cluster_bits(const fat_layout_s& layout, uint64_t start, uint64_t count, const volume_reader_t& read,
                      std::vector<uint8_t>* bits) {
  if (start >= layout.clusters) count = 0;
  count = std::min(count, layout.clusters - std::min(start, layout.clusters));
  bits->assign(size_t((count + 7) / 8), 0);
  const uint32_t width = layout.entry_bits;
  std::vector<uint8_t> table;
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(fat_entries_per_read, count - done);
    const uint64_t first = start + done + 2;  // FAT entry of the cluster
    // The byte range that covers the piece's entries. For FAT12 with start 8 and count 8, first is
    // 10, lo is 15 and hi is 27, so 12 bytes are read.
    const uint64_t lo = first * width / 8, hi = ((first + n) * width + 7) / 8;
    // Two spare bytes let a 12-bit entry be read as a 16-bit word.
    table.assign(size_t(hi - lo + 2), 0);
    if (!read(layout.fat_offset + lo, table.data(), size_t(hi - lo))) return false;
    for (uint64_t i = 0; i < n; ++i) {
      // Bit position of the entry within the piece. Continuing the FAT12 example, entry 11 begins
      // at bit 132 - 120 = 12: byte 1, shifted right by 4.
      const uint64_t bit = (first + i) * width - lo * 8;
      const uint8_t* p = table.data() + bit / 8;
      uint32_t entry;
      if (width == 12)
        entry = (uint32_t(le_n::get16(p)) >> (bit % 8)) & 0xFFF;
      else if (width == 16)
        entry = le_n::get16(p);
      else
        entry = le_n::get32(p) & 0x0FFFFFFF;
      // Any value but zero means in use, so end-of-chain and bad-cluster marks count too. The top
      // four bits of a FAT32 entry are reserved and were masked off above.
      if (entry) (*bits)[size_t((done + i) / 8)] |= uint8_t(1u << ((done + i) % 8));
    }
    done += n;
  }
  return true;
}

// Keeps a bitmap for a volume whose own file system is not read for one; volume_bitmap_control
// ignores the file when the volume holds a FAT. One bit stands for one cluster, lowest bit first,
// and an earlier bitmap is replaced.
bool set_volume_bitmap(std::u16string_view name, const std::vector<uint8_t>& bits) {
  model_volume_name_s found;
  if (!find_model_volume(name, &found)) return fail(ERROR_FILE_NOT_FOUND);
  // "\\?\Volume{id}\"
  const std::string id = found.guid_name.substr(10, 38);
  make_dirs(storage_dir() + "/vol");
  std::ofstream out(storage_dir() + "/vol/" + id + ".bitmap", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bits.data()), std::streamsize(bits.size()));
  return out.good() || fail(ERROR_IO_DEVICE);
}

// Answers with a header of two 64-bit numbers and then the bits, taken from the FAT itself or, for
// another file system, from the kept file.
bool volume_bitmap_control(int fd, const model_volume_s& v, volume_call_s* call) {
  STARTING_LCN_INPUT_BUFFER in{};
  if (!call->in || call->in_size < sizeof in) return fail(ERROR_INVALID_PARAMETER);
  if (!call->out || call->out_size < volume_bitmap_header) return fail(ERROR_INSUFFICIENT_BUFFER);
  // The bytes of a volume over several extents are not modelled.
  if (!v.more.empty()) return fail(ERROR_NOT_SUPPORTED);
  std::memcpy(&in, call->in, sizeof in);
  std::vector<uint8_t> boot;
  if (!read_boot(fd, v, &boot)) return fail(ERROR_IO_DEVICE);
  fat_layout_s fat;
  const bool is_fat = read_fat_layout(boot.data(), boot.size(), v.length, &fat);
  uint64_t clusters = fat.clusters;
  std::ifstream kept;
  if (!is_fat) {
    kept.open(kept_bitmap_path(v), std::ios::binary);
    if (!kept) return fail(ERROR_INVALID_FUNCTION);
    vds::file_system_facts_s facts;
    // The kept file may be shorter or longer than the volume, so the boot sector's cluster count
    // wins; without one, each byte of the file stands for eight clusters.
    const bool known = vds::read_boot_sector(boot.data(), boot.size(), &facts) && facts.total_units;
    kept.seekg(0, std::ios::end);
    const std::streamoff length = std::max<std::streamoff>(kept.tellg(), 0);
    clusters = known ? facts.total_units : uint64_t(length) * 8;
  }
  // Also refuses a volume of zero clusters, as even a start of 0 is then out of range.
  if (in.StartingLcn < 0 || uint64_t(in.StartingLcn) >= clusters) return fail(ERROR_INVALID_PARAMETER);
  // Rounded down to a multiple of 8 so that the bitmap begins on a byte: a request for cluster 13
  // is answered from cluster 8, and the header says so.
  const uint64_t start = uint64_t(in.StartingLcn) & ~uint64_t(7);
  const uint64_t rest = clusters - start;
  const uint64_t fit = uint64_t(call->out_size - volume_bitmap_header) * 8;
  // With 1000 clusters, start 8 and room for 100 bytes, rest is 992, fit is 800 and count is 800,
  // so the call ends in ERROR_MORE_DATA.
  const uint64_t count = std::min(rest, fit);
  std::vector<uint8_t> bits;
  if (is_fat) {
    const auto reader = [&](uint64_t at, uint8_t* buffer, size_t n) { return read_volume_bytes(fd, v, at, buffer, n); };
    if (!fat_cluster_bits(fat, start, count, reader, &bits)) return fail(ERROR_IO_DEVICE);
  } else {
    // Only the bytes of the asked clusters are read; past the file's end they are free.
    bits.assign(size_t((count + 7) / 8), 0);
    // A failed seek to the end would leave the stream refusing the next one. The read below may
    // end short, which sets no bad bit and leaves the zeros of the tail in place.
    kept.clear();
    kept.seekg(std::streamoff(start / 8));
    kept.read(reinterpret_cast<char*>(bits.data()), std::streamsize(bits.size()));
    if (kept.bad()) return fail(ERROR_IO_DEVICE);
    // Bits past the volume's last cluster are never set.
    if (count % 8) bits.back() &= uint8_t((1u << (count % 8)) - 1);
  }
  auto* out = static_cast<uint8_t*>(call->out);
  // The second number is how many clusters remain from start to the volume's end, not how many
  // bits were returned.
  const int64_t header[2] = {int64_t(start), int64_t(rest)};
  std::memcpy(out, header, sizeof header);
  std::memcpy(out + volume_bitmap_header, bits.data(), bits.size());
  if (call->returned) *call->returned = uint32_t(volume_bitmap_header + bits.size());
  // The buffer is filled in either case; ERROR_MORE_DATA tells the caller to ask again from a
  // later cluster.
  return count == rest || fail(ERROR_MORE_DATA);
}

// Grows an NTFS volume within its partition: the new sector count goes into the boot sector and
// its backup copy. The clusters and the partition's length are not touched.
bool extend_volume_control(int fd, const model_volume_s& v, volume_call_s* call) {
  int64_t wanted = 0;
  if (!call->in || call->in_size < sizeof wanted) return fail(ERROR_INVALID_PARAMETER);
  std::memcpy(&wanted, call->in, sizeof wanted);
  if (!v.more.empty()) return fail(ERROR_NOT_SUPPORTED);
  const int flags = ::fcntl(fd, F_GETFL);
  // The boot sectors are written through this same descriptor, so it must be open for both reading
  // and writing.
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return fail(ERROR_ACCESS_DENIED);
  disk_model_s m;
  if (!model_of(fd, &m)) return false;
  if (read_only_disk(m)) return fail(ERROR_WRITE_PROTECT);
  std::vector<uint8_t> boot;
  if (!read_boot(fd, v, &boot)) return fail(ERROR_IO_DEVICE);
  vds::file_system_facts_s facts;
  if (!vds::read_boot_sector(boot.data(), boot.size(), &facts) || facts.type != vds::VDS_FST_NTFS)
    return fail(ERROR_INVALID_FUNCTION);
  const uint64_t bps = le_n::get16(boot.data() + 11);
  // A whole sector is written back from this buffer below, so it must hold one.
  if (boot.size() < bps) return fail(ERROR_INVALID_FUNCTION);
  uint64_t current = 0;
  // NTFS keeps its 64-bit count of sectors at offset 40.
  std::memcpy(&current, boot.data() + 40, sizeof current);
  // The backup boot sector sits in the sector after the last one.
  if (wanted < 0 || uint64_t(wanted) < current || uint64_t(wanted) >= v.length / bps)
    return fail(ERROR_INVALID_PARAMETER);
  // For a 1 MiB partition of 512-byte sectors, v.length / bps is 2048, so at most 2047 is accepted
  // and the backup lands in sector 2047, the last one.
  const uint64_t total = uint64_t(wanted);
  std::memcpy(boot.data() + 40, &total, sizeof total);
  if (!write_volume_bytes(fd, v, 0, boot.data(), size_t(bps)) ||
      !write_volume_bytes(fd, v, total * bps, boot.data(), size_t(bps)))
    return fail(ERROR_IO_DEVICE);
  return true;
}

}  // namespace plat::storage
