#include "platform/named_security.h"

#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf.h"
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

// The rights a key is opened with to read or write the parts named in info.
uint32_t key_rights(uint32_t info, bool write) {
  uint32_t sam = 0;
  if (info & SACL_SECURITY_INFORMATION) sam |= ACCESS_SYSTEM_SECURITY;
  if (!write) return (info & 7) ? sam | READ_CONTROL : sam;
  if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) sam |= WRITE_OWNER;
  if (info & DACL_SECURITY_INFORMATION) sam |= WRITE_DAC;
  return sam;
}

// Opens the key an object name ("MACHINE\SYSTEM\x") names.
uint32_t open_named_key(std::string_view name, uint32_t sam, hkey_t* out) {
  static const struct {
    const char* prefix;
    hkey_t root;
  } roots[] = {{"MACHINE", HKEY_LOCAL_MACHINE},
               {"USERS", HKEY_USERS},
               {"CURRENT_USER", HKEY_CURRENT_USER},
               {"CLASSES_ROOT", HKEY_CLASSES_ROOT}};
  const size_t cut = name.find('\\');
  const std::string_view head = name.substr(0, cut);
  for (const auto& r : roots) {
    if (head.size() != std::string_view(r.prefix).size()) continue;
    bool same = true;
    for (size_t i = 0; i < head.size() && same; ++i) same = (head[i] & ~0x20) == r.prefix[i];
    if (!same) continue;
    const std::u16string sub = cut == std::string_view::npos ? u"" : utf8_to_utf16(name.substr(cut + 1));
    return reg_open_key(r.root, sub.c_str(), sam, out);
  }
  return ERROR_INVALID_PARAMETER;
}

}  // namespace

uint32_t get_named_security_info(std::string_view name, uint32_t object_type, uint32_t info, std::vector<uint8_t>* sd) {
  if (!sd) return ERROR_INVALID_PARAMETER;
  if (object_type == SE_FILE_OBJECT) return get_file_security(name, info, sd) ? 0 : last_error();
  if (object_type != SE_REGISTRY_KEY) return ERROR_INVALID_PARAMETER;
  hkey_t key = nullptr;
  if (uint32_t e = open_named_key(name, key_rights(info, false), &key)) return e;
  uint32_t size = 0;
  uint32_t e = reg_get_key_security(key, info, nullptr, &size);
  if (e == ERROR_INSUFFICIENT_BUFFER) {
    sd->resize(size);
    e = reg_get_key_security(key, info, sd->data(), &size);
  }
  reg_close_key(key);
  return e;
}

uint32_t set_named_security_info(std::string_view path, uint32_t object_type, uint32_t info, const void* owner,
                                 const void* group, const void* dacl, const void* sacl) {
  if (object_type != SE_FILE_OBJECT && object_type != SE_REGISTRY_KEY) return ERROR_INVALID_PARAMETER;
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
  if (object_type == SE_REGISTRY_KEY) {
    hkey_t key = nullptr;
    if (uint32_t e = open_named_key(path, key_rights(info, true), &key)) return e;
    const uint32_t e = reg_set_key_security(key, info, sd.data(), uint32_t(sd.size()));
    reg_close_key(key);
    return e;
  }
  if (set_file_security(path, info, sd.data(), sd.size())) return 0;
  return last_error();
}

}  // namespace plat
