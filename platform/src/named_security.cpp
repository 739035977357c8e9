#include "platform/named_security.h"

#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace plat {

namespace {

bool copy_sid(const void* sid, std::vector<uint8_t>* out) {
  if (!sid) return true;
  const size_t n = valid_sid_length(sid, 8 + 4 * 15);
  if (!n) return false;
  const auto* p = static_cast<const uint8_t*>(sid);
  out->assign(p, p + n);
  return true;
}

bool copy_acl(const void* acl, std::vector<uint8_t>* out) {
  const auto* p = static_cast<const uint8_t*>(acl);
  const size_t n = size_t(p[2]) | size_t(p[3]) << 8;
  if (!is_valid_acl(acl, n)) return false;
  out->assign(p, p + n);
  return true;
}

}  // namespace

uint32_t set_named_security_info(std::string_view path, uint32_t object_type, uint32_t info, const void* owner,
                                 const void* group, const void* dacl, const void* sacl) {
  if (object_type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  sd_parts_s parts;
  bool ok = copy_sid(owner, &parts.owner) && copy_sid(group, &parts.group);
  if (ok && (info & DACL_SECURITY_INFORMATION)) {
    parts.dacl_present = true;
    parts.control |= SE_DACL_PRESENT;
    if (dacl) ok = copy_acl(dacl, &parts.dacl);
  }
  if (ok && (info & SACL_SECURITY_INFORMATION)) {
    parts.sacl_present = true;
    parts.control |= SE_SACL_PRESENT;
    if (sacl) ok = copy_acl(sacl, &parts.sacl);
  }
  if (!ok) return ERROR_INVALID_PARAMETER;
  const std::vector<uint8_t> sd = make_self_relative_sd(parts);
  if (set_file_security(path, info, sd.data(), sd.size())) return 0;
  return last_error();
}

}  // namespace plat
