#include "authentication/acl_based.h"

#include <strings.h>

#include <cstdlib>
#include <string_view>

#include "authentication/security_descriptor.h"
#include "authentication/security_n.h"
#include "platform/registry.h"
#include "tlog/zktr.h"

namespace {

struct level_row_s {
  int code;
  const char* name;
  uint32_t mask;
};

// Read from the top: the first row whose bits are all present wins.
constexpr level_row_s levels[] = {
    {'S', "Superuser", 0x1F01FF},
    {'A', "Admin", 0x1701FF},
    {'C', "Control", 0x1301BF},
    {'V', "View Only", 0x120089},
};

const level_row_s* row_of(int level) {
  for (const level_row_s& row : levels)
    if (row.code == level) return &row;
  return nullptr;
}

}  // namespace

const char* acl_based_c::access_level_name(int level) {
  const level_row_s* row = row_of(level);
  return row ? row->name : "No Access";
}

int acl_based_c::access_level_by_name(const char* name) {
  if (!name) return 'N';
  for (const level_row_s& row : levels)
    if (strcasecmp(name, row.name) == 0) return row.code;
  return 'N';
}

uint32_t acl_based_c::_get_access_by_level(int level) {
  const level_row_s* row = row_of(level);
  return row ? row->mask : 0;
}

int acl_based_c::_get_level_by_access(uint32_t mask) {
  for (const level_row_s& row : levels)
    if ((mask & row.mask) == row.mask) return row.code;
  return 'N';
}

int acl_based_c::get_my_access_level_on_file(const char* path, plat::token_t token) {
  ZKTR_ENTRY("acl_based_c::get_my_access_level_on_file");
  if (!path) return 'N';
  uint32_t length = 0;
  void* sd = security_descriptor_c::get_file_relative_SD(
      path, &length,
      plat::OWNER_SECURITY_INFORMATION | plat::GROUP_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION);
  if (!sd) return 'N';
  uint32_t granted = 0;
  const bool ok = security_n::determine_my_max_allowed_access_for_obj(
      std::string_view(static_cast<const char*>(sd), length), &granted, token);
  std::free(sd);
  if (!ok) return 'N';
  const int level = _get_level_by_access(granted);
  if (am_I_superuser(token)) return 'S';
  return level == 'S' ? 'A' : level;
}
