// The file-system facts of a partition's first sector. The bytes are
// anything a disk holds: every field is checked before it is used.
#include <cstring>

#include "platform/byte_order.h"
#include "storage/vds.h"

namespace plat::vds {
namespace {

// Zero is refused first, since v & (v - 1) would pass it. That mask clears the lowest set bit, so
// 8 gives 0 and 12 gives 8.
bool power_of_two(uint64_t v) { return v && !(v & (v - 1)); }

// Bytes outside printable ASCII become '?', and the padding is stripped before the comparison, so
// the space-filled "NO NAME" field counts as no label.
std::string label_of(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s == "NO NAME" ? std::string() : s;
}

bool read_ntfs(const uint8_t* s, file_system_facts_s* out) {
  const uint32_t bps = le_n::get16(s + 11);
  // A raw 0xF4 gives 1 << 12 = 4096 sectors. Values from 0x81 to 0xF3 give 0, which power_of_two
  // refuses before the division by spc below.
  const uint8_t spc_raw = s[13];
  // Cluster sizes above 64 KiB are written as a negative shift.
  const uint64_t spc = spc_raw <= 0x80 ? spc_raw : (spc_raw >= 0xF4 ? uint64_t(1) << (256 - spc_raw) : 0);
  if (bps < 256 || bps > 4096 || !power_of_two(bps) || !power_of_two(spc) || spc * bps > (1u << 21)) return false;
  out->type = VDS_FST_NTFS;
  out->unit_size = uint32_t(spc * bps);
  out->total_units = le_n::get64(s + 40) / spc;
  return true;
}

bool read_exfat(const uint8_t* s, file_system_facts_s* out) {
  const uint8_t bps_shift = s[108], spc_shift = s[109];
  // The two shifts may add up to 25 at most, so a cluster is 32 MiB or less and fits the 32-bit
  // unit_size.
  if (bps_shift < 9 || bps_shift > 12 || spc_shift > 25 - bps_shift) return false;
  out->type = VDS_FST_EXFAT;
  out->unit_size = uint32_t(1) << (bps_shift + spc_shift);
  out->total_units = le_n::get32(s + 92);
  return true;
}

bool read_fat(const uint8_t* s, file_system_facts_s* out) {
  const uint32_t bps = le_n::get16(s + 11), spc = s[13], reserved = le_n::get16(s + 14), fats = s[16],
                 root_entries = le_n::get16(s + 17);
  // A zero 16-bit count means the 32-bit field holds the value; the FAT size below follows the
  // same rule.
  const uint32_t total = le_n::get16(s + 19) ? le_n::get16(s + 19) : le_n::get32(s + 32);
  const uint32_t fat_size = le_n::get16(s + 22) ? le_n::get16(s + 22) : le_n::get32(s + 36);
  if (bps < 512 || bps > 4096 || !power_of_two(bps) || !power_of_two(spc) || spc > 128 || !reserved || !fats ||
      fats > 4 || !fat_size || !total)
    return false;
  // Rounded up to whole sectors: 512 entries of 32 bytes are 16384 bytes, or 32 sectors of 512.
  const uint64_t root_sectors = (uint64_t(root_entries) * 32 + bps - 1) / bps;
  const uint64_t meta = reserved + uint64_t(fats) * fat_size + root_sectors;
  // Keeps the unsigned subtraction below from wrapping.
  if (meta >= total) return false;
  const uint64_t clusters = (total - meta) / spc;
  out->unit_size = bps * spc;
  out->total_units = clusters;
  // The cluster count alone decides the type. FAT32 must also have a zero 16-bit FAT size and no
  // fixed root directory.
  if (clusters >= 65525) {
    if (le_n::get16(s + 22) || root_entries) return false;
    out->type = VDS_FST_FAT32;
    out->label = label_of(s + 71, 11);
    const uint16_t info = le_n::get16(s + 48);
    // Zero stands for no usable info sector, as when the field points outside the reserved area.
    out->fsinfo_sector = info && info < reserved ? info : 0;
  } else {
    out->type = VDS_FST_FAT;
    out->label = s[38] == 0x29 ? label_of(s + 43, 11) : std::string();
    out->fat_sectors_start = reserved;
    out->fat_sectors = fat_size;
  }
  return true;
}

}  // namespace

bool read_boot_sector(const uint8_t* s, size_t size, file_system_facts_s* out) {
  *out = file_system_facts_s();
  if (!s || size < 512 || s[510] != 0x55 || s[511] != 0xAA) return false;
  if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return read_ntfs(s, out);
  if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) return read_exfat(s, out);
  if (s[0] != 0xEB && s[0] != 0xE9) return false;
  // read_fat can refuse after filling in the cluster figures, so the result is wiped again.
  if (!read_fat(s, out)) {
    *out = file_system_facts_s();
    return false;
  }
  return true;
}

// Other types and a null table give 0. A table shorter than the volume needs is counted up to its
// end.
uint64_t count_free_clusters(const file_system_facts_s& f, const uint8_t* fat, size_t size) {
  if (f.type != VDS_FST_FAT || !fat) return 0;
  uint64_t free_count = 0;
  const bool fat12 = f.total_units < 4085;
  // Entries 0 and 1 are reserved; clusters are numbered from 2.
  for (uint64_t c = 2; c < f.total_units + 2; ++c) {
    uint32_t v;
    if (fat12) {
      // FAT12 entries take a byte and a half: cluster 2 is the low 12 bits at byte 3, cluster 3
      // the high 12 bits at byte 4.
      const uint64_t at = c + c / 2;
      if (at + 1 >= size) break;
      v = le_n::get16(fat + at);
      v = (c & 1) ? v >> 4 : v & 0xFFF;
    } else {
      if (c * 2 + 1 >= size) break;
      v = le_n::get16(fat + c * 2);
    }
    if (v == 0) ++free_count;
  }
  return free_count;
}

}  // namespace plat::vds
