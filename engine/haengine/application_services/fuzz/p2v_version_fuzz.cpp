// Platform version texts come from the virtualisation server: any text
// parses into the five numbers without harm, and the support answer of every
// platform type follows from what was parsed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "application_services/p2v_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t os_type = data[0] & 0x1F;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<uint64_t> version(5, 0);
  const bool parsed = p2v_util_c::parse_platform_version(version, text);
  if (version.size() != 5) std::abort();
  if (!parsed && text.find_first_not_of('.') != std::string::npos) std::abort();
  const int32_t code = p2v_util_c::get_guest_os_code(os_type, data[0] & 0x20);
  for (int32_t platform = 0; platform <= 5; ++platform) {
    const bool supported = p2v_util_c::is_os_supported(platform, text, os_type, data[0] & 0x20);
    bool expected = false;
    if (parsed && platform == 0) expected = p2v_util_c::is_os_supported_on_hyperv(code, version[0], version[1]);
    if (parsed && (platform == 1 || platform == 2))
      expected = p2v_util_c::is_os_supported_on_esx(code, version[0], version[1], version[3]);
    if (parsed && platform == 3) expected = p2v_util_c::is_os_supported_on_xen(code, version[0]);
    if (parsed && platform == 4) expected = true;
    if (supported != expected) std::abort();
  }
  return 0;
}
