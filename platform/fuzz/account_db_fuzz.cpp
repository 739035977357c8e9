// The account database reader on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/accounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::parse_account_db(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
