// Readers of the superuser group's registry record: the check value text
// ("RegC") and the sealed SID ("RegV"). The first byte picks the reader. A
// sealed SID that opens must be valid and seal again to bytes that open to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "authentication/acl_based.h"
#include "fuzz_host_root.h"
#include "platform/accounts.h"
#include "utl/serial_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The sealing key comes from a deployment secret under a scratch host root.
  fuzz_host_root("superuser_record_fuzz");
  if (size == 0) return 0;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  if (data[0] % 2 == 0) {
    uint64_t value = 0;
    if (acl_based_c::_parse_check_value(in, n, &value)) {
      const std::string text = std::to_string(value);
      uint64_t again = 0;
      if (!acl_based_c::_parse_check_value(text.data(), text.size(), &again) || again != value) std::abort();
    }
    return 0;
  }
  void* sid = acl_based_c::_unseal_su_group_sid(in, n);
  if (!sid) return 0;
  const auto* p = static_cast<const uint8_t*>(sid);
  const std::string bytes(static_cast<const char*>(sid), plat::sid_length_required(p[1]));
  if (!plat::sid_is_valid(bytes)) std::abort();
  base_serial_data_c sealed;
  if (!acl_based_c::_seal_su_group_sid(sid, sealed)) std::abort();
  void* back = acl_based_c::_unseal_su_group_sid(sealed.get_data(), sealed.get_size());
  if (!back || std::memcmp(back, sid, bytes.size()) != 0) std::abort();
  std::free(back);
  std::free(sid);
  return 0;
}
