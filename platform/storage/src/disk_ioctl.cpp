/*
 * Answers the disk control codes on image files. device_io_control offers a call to the volume and
 * driver code first, then builds the disk's model, applies injected faults and access checks, and
 * switches on the code. Partition tables are read and written with libfdisk: layout_bytes turns a
 * table into the Windows structure, while set_layout checks a request, builds a new label in
 * memory and hands it to write_table, the step that changes the image. Old-style layouts are
 * converted and take the same path. Results are built in a byte vector and leave through copy_out,
 * which checks the caller's buffer.
 */
#include "storage/disk_ioctl.h"

#include <libfdisk.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "disk_model.h"
#include "platform/atomic_file.h"
#include "platform/com.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "storage/disk_drivers.h"
#include "storage/volume_device.h"

namespace plat::storage {
namespace {

// More entries than any table of this host holds: a layout asking for more is refused.
constexpr uint32_t max_layout_entries = 4096;

struct context_deleter {
  void operator()(fdisk_context* c) const {
    // Deassigning with 0 lets libfdisk sync the image before it closes it. The result is lost
    // here, so write_table does this step itself.
    fdisk_deassign_device(c, 0);
    fdisk_unref_context(c);
  }
};
using context_ptr = std::unique_ptr<fdisk_context, context_deleter>;

// Returns null on failure and sets no error; callers report ERROR_IO_DEVICE.
context_ptr open_table(const std::string& image, uint32_t bps, bool write) {
  fdisk_context* c = fdisk_new_context();
  if (!c) return nullptr;
  // Must be set before the device is assigned, as libfdisk applies it then; an image file cannot
  // tell its sector size. A grain of one sector lets partitions start on whatever sector the
  // layout names, without rounding to larger steps.
  fdisk_save_user_sector_size(c, bps, bps);
  fdisk_save_user_grain(c, bps);
  // libfdisk must not stop to ask questions, since nobody is there to answer.
  fdisk_disable_dialogs(c, 1);
  // A table only read needs no look for other signatures on the image (libblkid's probe of
  // every file system's superblock), which only a new table's write would wipe.
  if (!write) fdisk_enable_listonly(c, 1);
  if (fdisk_assign_device(c, image.c_str(), write ? 0 : 1) != 0) {
    // No device is assigned yet, so dropping the reference is enough.
    fdisk_unref_context(c);
    return nullptr;
  }
  return context_ptr(c);
}

// GUID texts ("01234567-89ab-...") and the Windows layout of their bytes.
bool guid_of_text(const char* text, win_guid_s* g) {
  unsigned v[11];
  // "01234567-89ab-cdef-0123-456789abcdef" gives data1 0x01234567, data2 0x89ab, data3 0xcdef and
  // data4 the bytes 01 23 45 67 89 ab cd ef. A text of another length or shape leaves *g as it
  // was.
  if (!text || std::strlen(text) != 36 ||
      std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                  &v[8], &v[9], &v[10]) != 11)
    return false;
  g->data1 = v[0];
  g->data2 = uint16_t(v[1]);
  g->data3 = uint16_t(v[2]);
  for (int i = 0; i < 8; ++i) g->data4[i] = uint8_t(v[3 + i]);
  return true;
}

std::string text_of_guid(const win_guid_s& g) { return com::guid_text(g.data1, g.data2, g.data3, g.data4, false); }

bool is_zero(const win_guid_s& g) {
  static const win_guid_s zero{};
  return std::memcmp(&g, &zero, sizeof(g)) == 0;
}

// The types of an extended partition, which holds logical drives and gets no partition number.
bool is_container_type(uint8_t t) { return t == 0x05 || t == 0x0f || t == 0x85; }

// libfdisk's complaints about the request become a bad parameter; the rest count as device errors.
uint32_t error_of(int rc) {
  return rc == -EINVAL || rc == -ERANGE || rc == -ENOSPC || rc == -ENOMEM ? ERROR_INVALID_PARAMETER : ERROR_IO_DEVICE;
}

bool read_sector0(const std::string& image, uint32_t bps, std::vector<uint8_t>* s) {
  // Sized and zeroed first, so the vector has a full sector even when the read fails.
  s->assign(bps, 0);
  FILE* f = std::fopen(image.c_str(), "rb");
  if (!f) return false;
  const size_t got = std::fread(s->data(), 1, bps, f);
  std::fclose(f);
  return got == bps;
}

// An entry's style and place, for a partition that has them.
bool placed_entry(fdisk_partition* pa, uint32_t style, uint32_t bps, PARTITION_INFORMATION_EX* e) {
  // Skips entries without a number or place, such as free space.
  if (!pa || !fdisk_partition_has_partno(pa) || !fdisk_partition_has_start(pa) || !fdisk_partition_has_size(pa))
    return false;
  e->PartitionStyle = style;
  // libfdisk counts sectors and the layout counts bytes: sector 2048 of 512 bytes becomes offset
  // 1048576.
  e->StartingOffset = int64_t(fdisk_partition_get_start(pa) * bps);
  e->PartitionLength = int64_t(fdisk_partition_get_size(pa) * bps);
  return true;
}

// The partition table of an image as DRIVE_LAYOUT_INFORMATION_EX bytes.
bool layout_bytes(const std::string& image, uint32_t bps, std::vector<uint8_t>* out) {
  context_ptr c = open_table(image, bps, false);
  if (!c) return fail(ERROR_IO_DEVICE);
  std::vector<PARTITION_INFORMATION_EX> entries;
  DRIVE_LAYOUT_INFORMATION_EX head{};
  // A disk with neither a DOS nor a GPT label keeps this style and reports no entries; that is a
  // success, not an error.
  head.PartitionStyle = PARTITION_STYLE_RAW;
  const bool dos = fdisk_has_label(c.get()) && fdisk_is_label(c.get(), DOS);
  const bool gpt = fdisk_has_label(c.get()) && fdisk_is_label(c.get(), GPT);
  fdisk_table* tb = nullptr;
  if ((dos || gpt) && fdisk_get_partitions(c.get(), &tb) != 0) tb = nullptr;
  const size_t n = tb ? fdisk_table_get_nents(tb) : 0;
  if (dos) {
    head.PartitionStyle = PARTITION_STYLE_MBR;
    std::vector<uint8_t> s0;
    // The signature is copied straight from bytes 440 to 443 of sector 0.
    if (read_sector0(image, bps, &s0)) std::memcpy(&head.Mbr.Signature, s0.data() + 440, 4);
    // An MBR layout shows its four slots even when they are empty, so an entry's index is its
    // slot.
    entries.resize(4);
    for (auto& e : entries) e = PARTITION_INFORMATION_EX{};
    uint32_t number = 0;
    std::vector<PARTITION_INFORMATION_EX> logical;
    for (size_t i = 0; i < n; ++i) {
      fdisk_partition* pa = fdisk_table_get_partition(tb, i);
      PARTITION_INFORMATION_EX e{};
      if (!placed_entry(pa, PARTITION_STYLE_MBR, bps, &e)) continue;
      const fdisk_parttype* t = fdisk_partition_get_type(pa);
      e.Mbr.PartitionType = uint8_t(t ? fdisk_parttype_get_code(t) : 0);
      e.Mbr.BootIndicator = fdisk_partition_is_bootable(pa) ? 1 : 0;
      const bool container = fdisk_partition_is_container(pa) || is_container_type(e.Mbr.PartitionType);
      e.Mbr.RecognizedPartition = !container && e.Mbr.PartitionType != 0;
      e.Mbr.HiddenSectors = uint32_t(fdisk_partition_get_start(pa));
      // Numbers skip the extended partition and run on into the logical drives: a primary, an
      // extended and two logicals get 1, 0, 2 and 3.
      e.PartitionNumber = container ? 0 : ++number;
      const size_t partno = fdisk_partition_get_partno(pa);
      if (partno < 4)
        entries[partno] = e;
      else
        logical.push_back(e);
    }
    // Logical drives follow the four slots, and the list is filled up to a multiple of four: one
    // logical drive makes 8 entries.
    entries.insert(entries.end(), logical.begin(), logical.end());
    while (entries.size() % 4) entries.push_back(PARTITION_INFORMATION_EX{});
  } else if (gpt) {
    head.PartitionStyle = PARTITION_STYLE_GPT;
    char* id = nullptr;
    if (fdisk_get_disklabel_id(c.get(), &id) == 0) guid_of_text(id, &head.Gpt.DiskId);
    // The text belongs to the caller of libfdisk; when the call failed the pointer is still null,
    // which free accepts.
    std::free(id);
    const uint64_t first = fdisk_get_first_lba(c.get()), last = fdisk_get_last_lba(c.get());
    head.Gpt.StartingUsableOffset = int64_t(first * bps);
    // The test keeps the unsigned subtraction from wrapping when there is no usable space.
    head.Gpt.UsableLength = last >= first ? int64_t((last - first + 1) * bps) : 0;
    head.Gpt.MaxPartitionCount = uint32_t(fdisk_get_npartitions(c.get()));
    for (size_t i = 0; i < n; ++i) {
      fdisk_partition* pa = fdisk_table_get_partition(tb, i);
      PARTITION_INFORMATION_EX e{};
      if (!placed_entry(pa, PARTITION_STYLE_GPT, bps, &e)) continue;
      const size_t partno = fdisk_partition_get_partno(pa);
      // libfdisk counts from 0 and Windows from 1. Unused entries are left out, so slots 0 and 2
      // become neighbours numbered 1 and 3.
      e.PartitionNumber = uint32_t(partno + 1);
      const fdisk_parttype* t = fdisk_partition_get_type(pa);
      if (t) guid_of_text(fdisk_parttype_get_string(t), &e.Gpt.PartitionType);
      guid_of_text(fdisk_partition_get_uuid(pa), &e.Gpt.PartitionId);
      uint64_t attrs = 0;
      if (fdisk_gpt_get_partition_attrs(c.get(), partno, &attrs) == 0) e.Gpt.Attributes = attrs;
      if (const char* name = fdisk_partition_get_name(pa)) {
        const std::u16string wide = utf8_to_utf16(name);
        // At most 35 of the 36 units are filled, so the zeroed last one ends the name.
        std::copy_n(wide.begin(), std::min<size_t>(wide.size(), 35), e.Gpt.Name);
      }
      entries.push_back(e);
    }
  }
  if (tb) fdisk_unref_table(tb);
  head.PartitionCount = uint32_t(entries.size());
  out->assign(drive_layout_size(head.PartitionCount), 0);
  // The header is copied only up to the entry array, which has its own count and follows
  // separately.
  std::memcpy(out->data(), &head, offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
  if (!entries.empty())
    std::memcpy(out->data() + offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry), entries.data(),
                entries.size() * sizeof(PARTITION_INFORMATION_EX));
  return true;
}

// Boot code stays what it was across a new table, as on Windows; a GPT table's
// protective MBR keeps the disk signature too (440..443), which libfdisk zeroes,
// and by which the disk is found again.
struct boot_code_keeper {
  // Reads the sector when constructed, so the object must exist before the new table is written.
  boot_code_keeper(const std::string& image, uint32_t bps, size_t kept) : _image(image), _kept(kept) {
    _ok = read_sector0(image, bps, &_sector) && _sector.size() >= kept;
  }
  bool put_back() const {
    // With no sector read there is nothing to restore, and that does not fail the call.
    if (!_ok) return true;
    // "r+b" writes in place without cutting the file. Only the first _kept bytes go back, so the
    // table just written behind them stays.
    FILE* f = std::fopen(_image.c_str(), "r+b");
    if (!f) return false;
    const bool ok = std::fwrite(_sector.data(), 1, _kept, f) == _kept;
    // The close counts too, because buffered bytes may fail to be written only then.
    return std::fclose(f) == 0 && ok;
  }
  std::string _image;
  size_t _kept;
  std::vector<uint8_t> _sector;
  bool _ok = false;
};

// Takes over the context and finishes it. The order matters: save the boot code, write the label,
// close the device, then put the boot code back over what libfdisk wrote.
bool write_table(context_ptr c, const std::string& image, uint32_t bps, bool keep_signature = false) {
  // 440 bytes are boot code alone; 444 add the 4-byte disk signature. An MBR table leaves this at
  // 440, otherwise the old signature would replace the one just set.
  boot_code_keeper keep(image, bps, keep_signature ? 444 : 440);
  int rc = fdisk_write_disklabel(c.get());
  if (rc != 0) return fail(error_of(rc));
  // Released from the smart pointer so that the result of closing, which includes the sync, can be
  // checked. libfdisk is then done with the image before put_back writes to it.
  fdisk_context* raw = c.release();
  rc = fdisk_deassign_device(raw, 0);
  fdisk_unref_context(raw);
  if (rc != 0) return fail(ERROR_IO_DEVICE);
  if (!keep.put_back()) return fail(ERROR_IO_DEVICE);
  return true;
}

// Works on the context in memory; the image keeps its old table until write_table.
bool create_label(fdisk_context* c, uint32_t style, uint32_t signature, const win_guid_s& disk_id,
                  uint32_t max_count) {
  if (style == PARTITION_STYLE_GPT) {
    if (fdisk_create_disklabel(c, "gpt") != 0) return fail(ERROR_INVALID_PARAMETER);
    // Counts of up to 128 keep libfdisk's default table size, and so do those above
    // max_layout_entries; 256 makes a table of 256 entries.
    if (max_count > 128 && max_count <= max_layout_entries && fdisk_gpt_set_npartitions(c, max_count) != 0)
      return fail(ERROR_INVALID_PARAMETER);
    // With an all-zero id the disk keeps the one libfdisk made up for the new label.
    if (!is_zero(disk_id) && fdisk_set_disklabel_id_from_string(c, text_of_guid(disk_id).c_str()) != 0)
      return fail(ERROR_INVALID_PARAMETER);
    return true;
  }
  if (fdisk_create_disklabel(c, "dos") != 0) return fail(ERROR_INVALID_PARAMETER);
  char id[16];
  // libfdisk takes the signature as text, so 0x1a2b is passed as "0x00001a2b".
  std::snprintf(id, sizeof(id), "0x%08x", unsigned(signature));
  if (fdisk_set_disklabel_id_from_string(c, id) != 0) return fail(ERROR_INVALID_PARAMETER);
  return true;
}

bool add_partition(fdisk_context* c, size_t partno, const PARTITION_INFORMATION_EX& e, uint32_t bps, bool gpt) {
  fdisk_partition* pa = fdisk_new_partition();
  if (!pa) return fail(ERROR_NOT_ENOUGH_MEMORY);
  fdisk_partition_set_partno(pa, partno);
  // The divisions lose nothing for the entries from set_layout, which has already refused offsets
  // and lengths that are not whole sectors.
  fdisk_partition_set_start(pa, uint64_t(e.StartingOffset) / bps);
  fdisk_partition_set_size(pa, uint64_t(e.PartitionLength) / bps);
  fdisk_label* lb = fdisk_get_label(c, nullptr);
  fdisk_parttype* t = nullptr;
  std::string name;
  if (gpt) {
    t = fdisk_label_parse_parttype(lb, text_of_guid(e.Gpt.PartitionType).c_str());
    // A zero id is not passed on, which leaves the choice of an id to libfdisk.
    if (!is_zero(e.Gpt.PartitionId)) fdisk_partition_set_uuid(pa, text_of_guid(e.Gpt.PartitionId).c_str());
    // A name that uses all 36 units has no terminator, so the search is bounded by the array.
    const std::u16string wide(e.Gpt.Name, std::find(e.Gpt.Name, e.Gpt.Name + 36, u'\0'));
    name = utf16_to_utf8(wide);
    if (!name.empty()) fdisk_partition_set_name(pa, name.c_str());
  } else {
    t = fdisk_label_get_parttype_from_code(lb, e.Mbr.PartitionType);
    // A code that libfdisk has no name for still has to reach the table unchanged, so a type is
    // made for it.
    if (!t) t = fdisk_new_unknown_parttype(e.Mbr.PartitionType, nullptr);
  }
  if (t) fdisk_partition_set_type(pa, t);
  // The partition holds its own reference to the type by now.
  if (t) fdisk_unref_parttype(t);
  const int rc = fdisk_add_partition(c, pa, nullptr);
  fdisk_unref_partition(pa);
  if (rc != 0) return fail(error_of(rc));
  // Attributes and the active flag address a partition by its number in the table, so they can be
  // set only after it was added.
  if (gpt && e.Gpt.Attributes && fdisk_gpt_set_partition_attrs(c, partno, e.Gpt.Attributes) != 0)
    return fail(ERROR_INVALID_PARAMETER);
  if (!gpt && e.Mbr.BootIndicator && fdisk_toggle_partition_flag(c, partno, DOS_FLAG_ACTIVE) != 0)
    return fail(ERROR_INVALID_PARAMETER);
  return true;
}

// An extended partition's MBR entry (CHS fields at their maximum, as for a
// partition beyond what CHS can address) and an empty EBR at its start.
bool write_container_entry(const disk_model_s& m, size_t slot, const PARTITION_INFORMATION_EX& e) {
  const uint64_t start = uint64_t(e.StartingOffset) / m.bytes_per_sector;
  const uint64_t count = uint64_t(e.PartitionLength) / m.bytes_per_sector;
  // An MBR entry stores start and size as 32-bit sector counts, so larger values cannot be
  // written.
  if (slot >= 4 || start > UINT32_MAX || count > UINT32_MAX) return fail(ERROR_INVALID_PARAMETER);
  uint8_t entry[16] = {0, 0xFE, 0xFF, 0xFF, e.Mbr.PartitionType, 0xFE, 0xFF, 0xFF};
  const uint32_t lba = uint32_t(start), n = uint32_t(count);
  // Bytes 8 to 11 hold the start and 12 to 15 the size, both in sectors.
  std::memcpy(entry + 8, &lba, 4);
  std::memcpy(entry + 12, &n, 4);
  std::vector<uint8_t> ebr(m.bytes_per_sector, 0);
  // The boot record's mark sits at 510 and 511 whatever the sector size; the rest stays zero,
  // which means no logical drives.
  ebr[510] = 0x55;
  ebr[511] = 0xAA;
  FILE* f = std::fopen(m.image.c_str(), "r+b");
  if (!f) return fail(ERROR_IO_DEVICE);
  // The table starts at byte 446 with 16 bytes per slot, so slot 2 is at 478.
  bool ok = std::fseek(f, long(446 + 16 * slot), SEEK_SET) == 0 && std::fwrite(entry, 1, 16, f) == 16;
  ok = ok && std::fseek(f, long(start * m.bytes_per_sector), SEEK_SET) == 0 &&
       std::fwrite(ebr.data(), 1, ebr.size(), f) == ebr.size();
  // fsync covers only what stdio has handed to the system, hence the flush before it. The file is
  // closed even after a failure, and an earlier failure is not forgotten.
  ok = std::fflush(f) == 0 && ok && ::fsync(fileno(f)) == 0;
  ok = std::fclose(f) == 0 && ok;
  return ok ? true : fail(ERROR_IO_DEVICE);
}

// Checks the whole request before it opens the image, and builds the complete table before it
// writes, so a refused layout leaves the old table in place.
bool set_layout(const disk_model_s& m, const void* in, uint32_t in_size) {
  constexpr size_t head_size = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
  if (!in || in_size < head_size) return fail(ERROR_INVALID_PARAMETER);
  DRIVE_LAYOUT_INFORMATION_EX head;
  std::memcpy(&head, in, head_size);
  // The count is limited before it is used to compute a size.
  if (head.PartitionCount > max_layout_entries || in_size < drive_layout_size(head.PartitionCount))
    return fail(ERROR_INVALID_PARAMETER);
  if (head.PartitionStyle != PARTITION_STYLE_MBR && head.PartitionStyle != PARTITION_STYLE_GPT)
    return fail(ERROR_INVALID_PARAMETER);
  const bool gpt = head.PartitionStyle == PARTITION_STYLE_GPT;
  std::vector<PARTITION_INFORMATION_EX> entries(head.PartitionCount);
  if (!entries.empty())
    std::memcpy(entries.data(), static_cast<const uint8_t*>(in) + head_size,
                entries.size() * sizeof(PARTITION_INFORMATION_EX));
  // Used entries, whole sectors inside the disk.
  std::vector<size_t> used;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Unused entries are skipped before their offsets are looked at, so these may hold anything.
    if (gpt ? is_zero(e.Gpt.PartitionType) : e.Mbr.PartitionType == 0) continue;
    // The length is compared with what remains after the offset, because adding the two could
    // overflow. On a disk of 1048576 bytes, offset 524288 allows a length of at most 524288.
    if (e.StartingOffset <= 0 || e.PartitionLength <= 0 || uint64_t(e.StartingOffset) % m.bytes_per_sector ||
        uint64_t(e.PartitionLength) % m.bytes_per_sector ||
        uint64_t(e.StartingOffset) > m.size || uint64_t(e.PartitionLength) > m.size - uint64_t(e.StartingOffset))
      return fail(ERROR_INVALID_PARAMETER);
    used.push_back(i);
  }
  context_ptr c = open_table(m.image, m.bytes_per_sector, true);
  if (!c) return fail(ERROR_IO_DEVICE);
  // Signature and disk id are both handed over; create_label reads just the one that goes with the
  // style.
  if (!create_label(c.get(), head.PartitionStyle, head.Mbr.Signature, head.Gpt.DiskId,
                    gpt ? head.Gpt.MaxPartitionCount : 0))
    return false;
  if (gpt) {
    // GPT entries are packed from 0 in layout order; gaps close up, and the caller's
    // PartitionNumber is not used.
    size_t partno = 0;
    for (size_t i : used)
      if (!add_partition(c.get(), partno++, entries[i], m.bytes_per_sector, true)) return false;
    // The label written here holds no MBR signature of the caller's, so the old one is kept.
    return write_table(std::move(c), m.image, m.bytes_per_sector, true);
  } else {
    // Primaries keep their slot; an entry inside the extended partition is a
    // logical drive, numbered from 4 in the order of the layout.
    // One extended partition at most, as Windows allows (libfdisk would write a
    // second one's boot record past its buffer on large sectors).
    const PARTITION_INFORMATION_EX* extended = nullptr;
    for (size_t i : used)
      if (is_container_type(entries[i].Mbr.PartitionType)) {
        if (extended) return fail(ERROR_INVALID_PARAMETER);
        extended = &entries[i];
      }
    auto inside = [&](const PARTITION_INFORMATION_EX& e) {
      // The start must lie strictly after the extended partition's, whose first sector holds the
      // boot record; the end may coincide. With one from 1 MiB to 10 MiB, an entry from 2 to 10
      // MiB is inside and one from 2 to 11 MiB is not.
      return extended && &e != extended && e.StartingOffset > extended->StartingOffset &&
             e.StartingOffset + e.PartitionLength <= extended->StartingOffset + extended->PartitionLength;
    };
    bool slot_taken[4] = {};
    std::vector<std::pair<size_t, size_t>> primaries;  // partno, entry
    // Entries 0 to 3 claim the slots of their own index in this first pass, so that later entries
    // cannot take them.
    for (size_t i : used)
      if (!inside(entries[i]) && i < 4) {
        slot_taken[i] = true;
        primaries.emplace_back(i, i);
      }
    // A primary listed after the fourth entry gets the lowest free slot. With all four taken the
    // layout is refused.
    for (size_t i : used) {
      if (inside(entries[i]) || i < 4) continue;
      size_t slot = 0;
      while (slot < 4 && slot_taken[slot]) ++slot;
      if (slot == 4) return fail(ERROR_INVALID_PARAMETER);
      slot_taken[slot] = true;
      primaries.emplace_back(slot, i);
    }
    // Ordered by slot, so the partitions are added in rising number.
    std::sort(primaries.begin(), primaries.end());
    // libfdisk writes the EBR of an empty extended partition from a 512-byte
    // buffer whatever the sector size: on larger sectors that entry and its
    // EBR are written here, after the table.
    const bool empty_container =
        extended && std::none_of(used.begin(), used.end(), [&](size_t i) { return inside(entries[i]); });
    std::optional<std::pair<size_t, PARTITION_INFORMATION_EX>> own_container;
    for (const auto& [partno, i] : primaries) {
      // Set aside with its slot until the table is written. With 512-byte sectors an empty
      // extended partition goes through libfdisk like the others.
      if (empty_container && &entries[i] == extended && m.bytes_per_sector != 512) {
        own_container.emplace(partno, entries[i]);
        continue;
      }
      if (!add_partition(c.get(), partno, entries[i], m.bytes_per_sector, false)) return false;
    }
    // Logical drives come after the primaries, because libfdisk needs the extended partition in
    // place before it can add to it.
    size_t partno = 4;
    for (size_t i : used)
      if (inside(entries[i]) && !add_partition(c.get(), partno++, entries[i], m.bytes_per_sector, false)) return false;
    if (own_container) {
      // The table goes first: libfdisk knows nothing of the extended entry, and writing afterwards
      // would blank its slot.
      if (!write_table(std::move(c), m.image, m.bytes_per_sector)) return false;
      return write_container_entry(m, own_container->first, own_container->second);
    }
  }
  return write_table(std::move(c), m.image, m.bytes_per_sector);
}

// The old form as the new one: an MBR table of the entries whose type is not 0.
bool set_old_layout(const disk_model_s& m, const void* in, uint32_t in_size) {
  constexpr size_t head_size = offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry);
  if (!in || in_size < head_size) return fail(ERROR_INVALID_PARAMETER);
  DRIVE_LAYOUT_INFORMATION head;
  std::memcpy(&head, in, head_size);
  if (head.PartitionCount > max_layout_entries ||
      in_size < head_size + size_t(head.PartitionCount) * sizeof(PARTITION_INFORMATION))
    return fail(ERROR_INVALID_PARAMETER);
  // The count is kept, so an entry's index, and with it its MBR slot, stays the same in the new
  // form.
  std::vector<uint8_t> ex(drive_layout_size(head.PartitionCount), 0);
  auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(ex.data());
  layout->PartitionStyle = PARTITION_STYLE_MBR;
  layout->PartitionCount = head.PartitionCount;
  layout->Mbr.Signature = head.Signature;
  for (uint32_t i = 0; i < head.PartitionCount; ++i) {
    PARTITION_INFORMATION e;
    // Copied out because the caller's buffer need not be aligned for the structure.
    std::memcpy(&e, static_cast<const uint8_t*>(in) + head_size + i * sizeof(e), sizeof(e));
    PARTITION_INFORMATION_EX x{};
    x.PartitionStyle = PARTITION_STYLE_MBR;
    x.StartingOffset = e.StartingOffset;
    x.PartitionLength = e.PartitionLength;
    x.PartitionNumber = e.PartitionNumber;
    x.RewritePartition = e.RewritePartition;
    x.Mbr.PartitionType = e.PartitionType;
    x.Mbr.BootIndicator = e.BootIndicator;
    x.Mbr.RecognizedPartition = e.RecognizedPartition;
    x.Mbr.HiddenSectors = e.HiddenSectors;
    std::memcpy(ex.data() + offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + i * sizeof(x), &x, sizeof(x));
  }
  // The checks on types, offsets and sizes are left to set_layout.
  return set_layout(m, ex.data(), uint32_t(ex.size()));
}

bool create_disk(const disk_model_s& m, const void* in, uint32_t in_size) {
  if (!in || in_size < sizeof(CREATE_DISK)) return fail(ERROR_INVALID_PARAMETER);
  CREATE_DISK cd;
  std::memcpy(&cd, in, sizeof(cd));
  if (cd.PartitionStyle != PARTITION_STYLE_MBR && cd.PartitionStyle != PARTITION_STYLE_GPT)
    return fail(ERROR_INVALID_PARAMETER);
  context_ptr c = open_table(m.image, m.bytes_per_sector, true);
  if (!c) return fail(ERROR_IO_DEVICE);
  const bool gpt = cd.PartitionStyle == PARTITION_STYLE_GPT;
  // No partitions are added, so the result is an empty table of the chosen style. Only the fields
  // of that style are read from the request.
  if (!create_label(c.get(), cd.PartitionStyle, gpt ? 0 : cd.Mbr.Signature, gpt ? cd.Gpt.DiskId : win_guid_s{},
                    gpt ? cd.Gpt.MaxPartitionCount : 0))
    return false;
  return write_table(std::move(c), m.image, m.bytes_per_sector);
}


// The partition tables go: sector 0's entries and boot signature, and both GPT
// headers with their entry arrays; the boot code and signature stay.
bool delete_layout(int fd, const disk_model_s& m) {
  // One header sector plus 16384 bytes of entries: 33 sectors of 512 bytes, or 5 of 4096.
  const uint64_t bps = m.bytes_per_sector, gpt_sectors = 1 + 16384 / bps;
  // 446 + 66 = 512: the four entries take 64 bytes and the boot signature 2.
  bool ok = m.size >= bps && zero_range(fd, 446, 66);
  if (ok && m.size >= bps * (1 + gpt_sectors)) ok = zero_range(fd, bps, gpt_sectors * bps);
  // The backup GPT sits at the end of the disk. The size test makes sure that it does not overlap
  // the first copy: with 512-byte sectors the disk needs 1 + 2 * 33 = 67 sectors.
  if (ok && m.size >= bps * (1 + 2 * gpt_sectors)) ok = zero_range(fd, m.size - gpt_sectors * bps, gpt_sectors * bps);
  if (ok) ok = ::fsync(fd) == 0;
  return ok ? true : fail(ERROR_IO_DEVICE);
}

bool set_attributes(const disk_model_s& m, const void* in, uint32_t in_size) {
  if (!in || in_size < sizeof(SET_DISK_ATTRIBUTES)) return fail(ERROR_INVALID_PARAMETER);
  SET_DISK_ATTRIBUTES s;
  std::memcpy(&s, in, sizeof(s));
  // Version carries the size of the structure. A mask bit other than the two known ones refuses
  // the whole call before anything is stored.
  if (s.Version != sizeof(SET_DISK_ATTRIBUTES) || (s.AttributesMask & ~(DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY)))
    return fail(ERROR_INVALID_PARAMETER);
  const std::pair<uint64_t, const char*> bits[] = {{DISK_ATTRIBUTE_OFFLINE, "offline"},
                                                   {DISK_ATTRIBUTE_READ_ONLY, "read_only_flag"}};
  auto runtime = read_settings(runtime_path(m.dir, m.number));
  for (const auto& [bit, key] : bits) {
    // Only masked attributes change; the others keep their stored value.
    if (!(s.AttributesMask & bit)) continue;
    const std::string value = (s.Attributes & bit) ? "yes" : "no";
    if (s.Persist) {
      if (!write_setting(m, key, value)) return fail(ERROR_IO_DEVICE);
      // A stored value must also drop the runtime one, which would otherwise still win in
      // attribute_set. Without Persist the value goes to the runtime file alone and lasts until
      // restart().
      runtime.erase(key);
    } else {
      runtime[key] = value;
    }
  }
  // The owner holds the disk until it gives it up.
  if (s.RelinquishOwnership) {
    if (!write_setting(m, "owner", "")) return fail(ERROR_IO_DEVICE);
  } else if (!is_zero(s.Owner) && !write_setting(m, "owner", "{" + text_of_guid(s.Owner) + "}")) {
    return fail(ERROR_IO_DEVICE);
  }
  std::string text;
  // The same "key = value" form that read_settings parses.
  for (const auto& [k, v] : runtime) text += k + " = " + v + "\n";
  if (!write_file_atomic(runtime_path(m.dir, m.number), text, 0644)) return fail(ERROR_IO_DEVICE);
  return true;
}

// Serves twice: the name is the key for injected faults, and a code without one is refused before
// the switch. A new code therefore needs a line here as well as a case there. Names must be lower
// case to match the fault keys.
const char* call_name(uint32_t code) {
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: return "geometry";
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: return "layout";
    case IOCTL_DISK_SET_DRIVE_LAYOUT_EX: return "set_layout";
    case IOCTL_DISK_SET_DRIVE_LAYOUT: return "set_old_layout";
    case IOCTL_DISK_DELETE_DRIVE_LAYOUT: return "delete_layout";
    case IOCTL_DISK_CREATE_DISK: return "create_disk";
    case IOCTL_DISK_UPDATE_PROPERTIES: return "update_properties";
    case IOCTL_DISK_IS_WRITABLE: return "is_writable";
    case IOCTL_DISK_GET_DISK_ATTRIBUTES: return "get_attributes";
    case IOCTL_DISK_SET_DISK_ATTRIBUTES: return "set_attributes";
    case IOCTL_SCSI_GET_ADDRESS: return "scsi_address";
    case IOCTL_STORAGE_QUERY_PROPERTY: return "query_property";
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: return "device_number";
    case IOCTL_VOLUME_IS_CLUSTERED: return "is_clustered";
    case IOCTL_DISK_GET_LENGTH_INFO: return "length";
    default: return nullptr;
  }
}

// Bits 14 and 15 of a Windows control code state the access it needs; both set means read and
// write. 0x7C054 has both, 0x70050 has neither.
bool writes(uint32_t code) { return (code & 0xC000) == 0xC000; }

// A raw-volume image's layout: one MBR partition (an installable file
// system's type), the whole image; there is no table in its bytes to read.
std::vector<uint8_t> raw_layout_bytes(const disk_model_s& m) {
  // Room for the four slots of an MBR; the first is filled below and the other three stay zero.
  std::vector<uint8_t> out(drive_layout_size(4), 0);
  DRIVE_LAYOUT_INFORMATION_EX head{};
  head.PartitionStyle = PARTITION_STYLE_MBR;
  head.PartitionCount = 4;
  std::memcpy(out.data(), &head, offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
  PARTITION_INFORMATION_EX e{};
  e.PartitionStyle = PARTITION_STYLE_MBR;
  // The offset stays 0: the volume starts at the first byte of the image.
  e.PartitionLength = int64_t(m.size);
  e.PartitionNumber = 1;
  e.Mbr.PartitionType = 0x07;
  e.Mbr.RecognizedPartition = 1;
  std::memcpy(out.data() + offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry), &e, sizeof e);
  return out;
}

bool copy_out(const std::vector<uint8_t>& bytes, void* out, uint32_t out_size, uint32_t* returned) {
  // A buffer that is too small gets nothing, not even a part, and the needed size is not reported.
  // find_disk reacts to this error by doubling its buffer.
  if (!out || out_size < bytes.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(out, bytes.data(), bytes.size());
  if (returned) *returned = uint32_t(bytes.size());
  return true;
}

}  // namespace

// Uses pwrite, so the handle's file position stays where it was. Blocks are at most 65536 bytes:
// 150000 bytes go out as 65536, 65536 and 18928. A short write counts as a failure, and a size of
// 0 succeeds without writing.
bool zero_range(int fd, uint64_t at, uint64_t size) {
  const std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(size, 1 << 16)), 0);
  while (size) {
    const size_t n = size_t(std::min<uint64_t>(size, zeros.size()));
    if (::pwrite(fd, zeros.data(), n, off_t(at)) != ssize_t(n)) return false;
    at += n;
    size -= n;
  }
  return true;
}

// Returns true on success, or false with the last error set. returned is zeroed at once, so a
// failure here does not leave an old count in it.
bool device_io_control(int fd, uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                       uint32_t* returned) {
  if (returned) *returned = 0;
  volume_call_s vc;
  vc.code = code;
  vc.in = in;
  vc.in_size = in_size;
  vc.out = out;
  vc.out_size = out_size;
  vc.returned = returned;
  // The volume code is asked first, then the drivers; a negative answer passes the call on. Both
  // must come before model_of, which would refuse a driver's descriptor, as that is a folder and
  // not a regular file.
  if (const int r = volume_call(fd, &vc); r >= 0) return r == 1;
  if (const int r = driver_call(fd, code, in, in_size, out, out_size, returned); r >= 0) return r == 1;
  disk_model_s m;
  if (!model_of(fd, &m)) return false;
  const char* name = call_name(code);
  if (!name) return fail(ERROR_INVALID_FUNCTION);
  // An injected fault comes before the access and write-protect checks, so it shows even where
  // these would have refused the call.
  if (const uint32_t e = injected_fault(m.dir, m.number, name)) return fail(e);
  // This concerns how the handle was opened. Write protection of the disk is a separate matter
  // that the cases below check for themselves.
  if (writes(code) && !m.writable_descriptor) return fail(ERROR_ACCESS_DENIED);
  const bool read_only = read_only_disk(m);
  // A raw-volume image never gets a table written into it.
  if (m.raw && code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX) return copy_out(raw_layout_bytes(m), out, out_size, returned);
  if (m.raw && (code == IOCTL_DISK_SET_DRIVE_LAYOUT_EX || code == IOCTL_DISK_CREATE_DISK ||
                code == IOCTL_DISK_DELETE_DRIVE_LAYOUT))
    return fail(ERROR_NOT_SUPPORTED);
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
      DISK_GEOMETRY_EX g{};
      const uint64_t cylinder = uint64_t(m.heads) * m.sectors_per_track * m.bytes_per_sector;
      // Whole cylinders only: 255 * 63 * 512 is 8225280 bytes, so a 10 GiB disk has 1305 and the
      // remainder is dropped. DiskSize below gives the exact size.
      g.Geometry.Cylinders = cylinder ? int64_t(m.size / cylinder) : 0;
      const auto it = m.settings.find("media_type");
      g.Geometry.MediaType = it != m.settings.end() ? uint32_t(std::strtoul(it->second.c_str(), nullptr, 0))
                                                    : FixedMedia;
      g.Geometry.TracksPerCylinder = m.heads;
      g.Geometry.SectorsPerTrack = m.sectors_per_track;
      g.Geometry.BytesPerSector = m.bytes_per_sector;
      g.DiskSize = int64_t(m.size);
      // The answer ends before the variable Data part, so a caller's buffer needs room for the
      // fixed fields only.
      std::vector<uint8_t> bytes(offsetof(DISK_GEOMETRY_EX, Data));
      std::memcpy(bytes.data(), &g, bytes.size());
      return copy_out(bytes, out, out_size, returned);
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: {
      std::vector<uint8_t> bytes;
      if (!layout_bytes(m.image, m.bytes_per_sector, &bytes)) return false;
      return copy_out(bytes, out, out_size, returned);
    }
    case IOCTL_DISK_SET_DRIVE_LAYOUT_EX:
      if (read_only) return fail(ERROR_WRITE_PROTECT);
      return set_layout(m, in, in_size);
    case IOCTL_DISK_SET_DRIVE_LAYOUT:
      if (read_only) return fail(ERROR_WRITE_PROTECT);
      return set_old_layout(m, in, in_size);
    case IOCTL_DISK_CREATE_DISK:
      if (read_only) return fail(ERROR_WRITE_PROTECT);
      return create_disk(m, in, in_size);
    case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
      if (read_only) return fail(ERROR_WRITE_PROTECT);
      return delete_layout(fd, m);
    // Nothing to refresh: the model is built anew for each call.
    case IOCTL_DISK_UPDATE_PROPERTIES: return true;
    case IOCTL_DISK_IS_WRITABLE: return read_only ? fail(ERROR_WRITE_PROTECT) : true;
    case IOCTL_DISK_GET_DISK_ATTRIBUTES: {
      GET_DISK_ATTRIBUTES a{};
      a.Version = sizeof(GET_DISK_ATTRIBUTES);
      if (attribute_set(m, "offline")) a.Attributes |= DISK_ATTRIBUTE_OFFLINE;
      // A write-protected device shows the attribute whatever was set.
      if (read_only) a.Attributes |= DISK_ATTRIBUTE_READ_ONLY;
      std::vector<uint8_t> bytes(sizeof(a));
      std::memcpy(bytes.data(), &a, sizeof(a));
      return copy_out(bytes, out, out_size, returned);
    }
    // Not refused on a read-only disk, since this is the call that clears the read-only attribute.
    case IOCTL_DISK_SET_DISK_ATTRIBUTES: return set_attributes(m, in, in_size);
    case IOCTL_SCSI_GET_ADDRESS: {
      SCSI_ADDRESS a{};
      if (!scsi_address(m, &a)) return false;
      std::vector<uint8_t> bytes(sizeof a);
      std::memcpy(bytes.data(), &a, sizeof a);
      return copy_out(bytes, out, out_size, returned);
    }
    case IOCTL_STORAGE_QUERY_PROPERTY: {
      STORAGE_PROPERTY_QUERY q{};
      // The additional parameters may be missing; what the caller did not send stays zero in q.
      if (!in || in_size < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters)) return fail(ERROR_INVALID_PARAMETER);
      std::memcpy(&q, in, std::min<size_t>(in_size, sizeof q));
      if (q.PropertyId != StorageAdapterProperty || q.QueryType != PropertyStandardQuery)
        return fail(ERROR_NOT_SUPPORTED);
      STORAGE_ADAPTER_DESCRIPTOR d{};
      d.Version = d.Size = sizeof d;
      d.MaximumTransferLength = 0x100000;
      d.AlignmentMask = 3;
      const auto it = m.settings.find("bus_type");
      d.BusType = it != m.settings.end() ? uint8_t(std::strtoul(it->second.c_str(), nullptr, 0)) : 0;
      std::vector<uint8_t> bytes(sizeof d);
      std::memcpy(bytes.data(), &d, sizeof d);
      return copy_out(bytes, out, out_size, returned);
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      // The last field is the partition number, 0 because the handle stands for the whole disk.
      const STORAGE_DEVICE_NUMBER d{FILE_DEVICE_DISK, uint32_t(m.number), 0};
      std::vector<uint8_t> bytes(sizeof d);
      std::memcpy(bytes.data(), &d, sizeof d);
      return copy_out(bytes, out, out_size, returned);
    }
    // The answer is the result itself: true for clustered, an error for not. attach_detach stores
    // this setting, and no output is written.
    case IOCTL_VOLUME_IS_CLUSTERED: return setting_is_yes(m.settings, "clustered") || fail(ERROR_INVALID_FUNCTION);
    case IOCTL_DISK_GET_LENGTH_INFO: {
      const GET_LENGTH_INFORMATION l{int64_t(m.size)};
      std::vector<uint8_t> bytes(sizeof l);
      std::memcpy(bytes.data(), &l, sizeof l);
      return copy_out(bytes, out, out_size, returned);
    }
  }
  return fail(ERROR_INVALID_FUNCTION);
}

// Needs no handle and no disk number, so faults, configs and the raw-disk layout play no part. A
// sector size other than 4096 is taken as 512.
bool read_layout_of_file(const char* image_path, uint32_t bytes_per_sector, void* out, uint32_t out_size,
                         uint32_t* returned) {
  std::vector<uint8_t> bytes;
  if (!layout_bytes(image_path, bytes_per_sector == 4096 ? 4096 : 512, &bytes)) return false;
  return copy_out(bytes, out, out_size, returned);
}

}  // namespace plat::storage
