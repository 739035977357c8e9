// The process token file reader on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/wintoken.h"

// Parses the whole input into a user, groups and privileges and ignores the outcome, so only a
// crash or a sanitizer report counts as failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::sid_and_attributes_s user;
  std::vector<plat::sid_and_attributes_s> groups;
  std::vector<plat::luid_and_attributes_s> privileges;
  plat::parse_process_token(std::string_view(reinterpret_cast<const char*>(data), size), &user, &groups, &privileges);
  return 0;
}
