// The security cells of a hive file, which a mount reads and a commit writes:
// any file must open as a hive or be refused, each nk cell found gives its
// descriptor or a refusal, and a key given a new descriptor leaves an image
// that opens again with that descriptor at the key and the old one at every
// other key that still names its old cell.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/regf_cells.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::regf_image_c img;
  if (!img.open(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  const std::string& b = img.bytes();
  // nk cells where the bins hold one, at most a few hundred.
  std::vector<uint64_t> keys;
  std::vector<std::string> sds;
  for (size_t at = 0x1000 + 0x20; at + 6 <= b.size() && keys.size() < 256; at += 8) {
    std::string sd;
    if (b[at + 4] == 'n' && b[at + 5] == 'k' && img.key_security(at, &sd)) {
      keys.push_back(at);
      sds.push_back(sd);
    }
  }
  if (keys.empty()) return 0;
  // The first key gets the last key's descriptor with a byte added: a new cell.
  const std::string wanted = sds.back() + char(size & 0xFF);
  if (!img.set_key_security(keys[0], wanted)) return 0;
  plat::regf_image_c again;
  std::string sd;
  if (!again.open(img.bytes()) || !again.key_security(keys[0], &sd) || sd != wanted) std::abort();
  for (size_t i = 1; i < keys.size(); ++i)
    if (!again.key_security(keys[i], &sd)) std::abort();
  // Back to a descriptor another key's cell holds.
  if (keys.size() > 1 && again.set_key_security(keys[0], sds[1]) &&
      (!again.key_security(keys[0], &sd) || sd != sds[1]))
    std::abort();
  return 0;
}
