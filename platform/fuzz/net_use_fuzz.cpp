// The share stand-in's readers on arbitrary bytes: UNC paths typed by users or
// named in settings files, and a share's credentials file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net_use.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  plat::unc_path_s u;
  if (plat::parse_unc_path(text, &u)) {
    if (u.server.empty() || u.share.empty() || u.rest.find("..") == 0) __builtin_trap();
  }
  plat::net_use_credentials_match(text, "backup", "s3cret");
  return 0;
}
