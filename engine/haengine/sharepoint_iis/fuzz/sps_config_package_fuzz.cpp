// What a restore reads of a received package besides the package form
// itself: the package's file name (its first line here) and a group-members
// file (the rest). A name is taken only in its one canonical shape, and a
// members list read back is bounded and written out again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sharepoint_iis/config_managers.h"
#include "sharepoint_iis/sps_config_mng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string name = input.substr(0, eol);
  uint64_t stamp = 0;
  if (sps_config_mng_c::parse_package_name(7, name.c_str(), &stamp)) {
    const std::string digits = name.substr(2, name.size() - 7);
    if (name.compare(0, 2, "7_") != 0 || digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(digits) != stamp)
      std::abort();
  }
  if (eol == std::string::npos) return 0;
  std::vector<std::string> members;
  if (!sps_group_members_mng_c::parse_members(input.substr(eol + 1), &members)) return 0;
  if (members.size() > sps_group_members_mng_c::max_members) std::abort();
  std::vector<std::string> again;
  if (!sps_group_members_mng_c::parse_members(sps_group_members_mng_c::members_document(members), &again) ||
      again != members)
    std::abort();
  return 0;
}
