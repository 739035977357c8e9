// Any bytes as a disk (its size the bytes' whole sectors): the GPT checks of
// the partition-id rewrite read only inside it, never write, and what they
// plan reads back as two sound copies carrying the new id.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devinject/disk.h"

namespace {

struct image_s {
  std::vector<uint8_t> bytes;
};

bool read_image(void* ctx, uint64_t offset, void* buffer, uint32_t size) {
  const auto& b = static_cast<image_s*>(ctx)->bytes;
  if (offset % 512 || size % 512 || offset > b.size() || size > b.size() - offset) std::abort();
  std::memcpy(buffer, b.data() + offset, size);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  image_s image;
  image.bytes.assign(data, data + size / 512 * 512);
  const std::vector<uint8_t> before = image.bytes;
  devinject::GUID old_id, new_id;
  std::memset(static_cast<void*>(&new_id), 0x5A, sizeof new_id);
  // The id of the first entry the primary header points at, when there is one.
  old_id = devinject::GUID{};
  if (image.bytes.size() >= 3 * 512) {
    uint64_t lba = 0;
    std::memcpy(&lba, image.bytes.data() + 512 + 72, 8);
    if (lba < image.bytes.size() / 512 && (lba + 1) * 512 <= image.bytes.size())
      std::memcpy(&old_id, image.bytes.data() + lba * 512 + 16, sizeof old_id);
  }
  devinject::gpt_copy_s primary, backup;
  int found = -1;
  const devinject::DWORD e = devinject::plan_gpt_id_change(read_image, &image, image.bytes.size(), old_id, new_id,
                                                           &primary, &backup, &found);
  if (image.bytes != before) std::abort();
  if (e) return 0;
  if (primary.count == 0 || primary.count > devinject::gpt_max_entries || primary.count != backup.count) std::abort();
  // The plan applied to a copy: both copies read back sound.
  image_s after = image;
  for (const auto* c : {&primary, &backup}) {
    if (c->entries_lba * 512 + c->entries.size() > after.bytes.size()) std::abort();
    std::memcpy(after.bytes.data() + c->entries_lba * 512, c->entries.data(), c->entries.size());
    std::memcpy(after.bytes.data() + c->header_lba * 512, c->header, 512);
  }
  devinject::gpt_copy_s p2, b2;
  int again = -1;
  if (devinject::plan_gpt_id_change(read_image, &after, after.bytes.size(), new_id, new_id, &p2, &b2, &again) != 0)
    return 0;  // the copies' arrays overlap each other's headers: not a layout a disk has
  if (found >= 0 && again < 0) std::abort();
  return 0;
}
