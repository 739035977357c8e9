// The access check's descriptor reader on arbitrary bytes: descriptors come
// from files' stored security and from peers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/wintoken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static plat::token_t token = [] {
    plat::token_t t = nullptr;
    if (plat::impersonate_self(plat::SecurityImpersonation)) plat::open_thread_token(plat::TOKEN_QUERY, true, &t);
    plat::revert_to_self();
    return t;
  }();
  uint32_t granted = 0;
  bool status = false;
  const std::string_view sd(reinterpret_cast<const char*>(data), size);
  plat::access_check(sd, token, plat::MAXIMUM_ALLOWED, plat::file_generic_mapping, &granted, &status);
  plat::access_check(sd, token, plat::GENERIC_READ | plat::ACCESS_SYSTEM_SECURITY, plat::file_generic_mapping,
                     &granted, &status);
  return 0;
}
