// Readers of the bytes a file's security is kept in: the self-relative
// descriptor of the extended attribute and the sidecar around it. The first
// byte picks the reader. What a reader accepts must write back to bytes that
// read to the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/file_security.h"

namespace {

bool same(const plat::sd_parts_s& a, const plat::sd_parts_s& b) {
  return a.control == b.control && a.owner == b.owner && a.group == b.group && a.dacl_present == b.dacl_present &&
         a.dacl == b.dacl && a.sacl_present == b.sacl_present && a.sacl == b.sacl;
}

void check_descriptor(const uint8_t* data, size_t n) {
  plat::sd_parts_s parts;
  if (!plat::parse_self_relative_sd(data, n, &parts)) return;
  const std::vector<uint8_t> again = plat::make_self_relative_sd(parts);
  plat::sd_parts_s back;
  if (!plat::parse_self_relative_sd(again.data(), again.size(), &back) || !same(parts, back)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* payload = data + 1;
  const size_t n = size - 1;
  if (data[0] % 2 == 0) {
    check_descriptor(payload, n);
    return 0;
  }
  uint64_t birth = 0;
  const uint8_t* sd = nullptr;
  size_t length = 0;
  if (!plat::parse_security_sidecar(payload, n, &birth, &sd, &length)) return 0;
  if (sd < payload || sd + length > payload + n) std::abort();
  check_descriptor(sd, length);
  const std::vector<uint8_t> again = plat::make_security_sidecar(birth, sd, length);
  if (!plat::parse_security_sidecar(again.data(), again.size(), nullptr, nullptr, nullptr)) std::abort();
  return 0;
}
