#include "platform/named_security.h"

#include "platform/byte_order.h"
#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"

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
  const size_t n = le_n::get16(p + 2);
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

uint32_t set_entries_in_acl(const std::vector<explicit_access_s>& entries, const void* old_acl,
                            std::vector<uint8_t>* acl) {
  if (!acl) return ERROR_INVALID_PARAMETER;
  struct ace_s {
    uint8_t type, flags;
    uint32_t mask;
    std::string sid;
  };
  std::vector<ace_s> old;
  if (old_acl) {
    const auto* p = static_cast<const uint8_t*>(old_acl);
    const size_t size = le_n::get16(p + 2);
    const size_t count = le_n::get16(p + 4);
    if (!is_valid_acl(old_acl, size)) return ERROR_INVALID_PARAMETER;
    for (size_t i = 0, at = 8; i < count; ++i) {
      const uint8_t* a = p + at;
      const size_t n = le_n::get16(a + 2);
      ace_s e{a[0], a[1], le_n::get32(a + 4), {}};
      if (n >= 8) e.sid.assign(reinterpret_cast<const char*>(a + 8), n - 8);
      old.push_back(std::move(e));
      at += n;
    }
  }
  auto of = [](const ace_s& a, std::string_view sid) {
    return a.sid.size() >= sid.size() && std::string_view(a.sid).substr(0, sid.size()) == sid;
  };
  std::vector<ace_s> deny, allow, inherited;
  for (const explicit_access_s& x : entries) {
    if (!valid_sid_length(x.sid.data(), x.sid.size())) return ERROR_INVALID_PARAMETER;
    const std::string sid(x.sid.substr(0, valid_sid_length(x.sid.data(), x.sid.size())));
    auto drop = [&](bool allowed_only) {
      std::vector<ace_s> kept;
      for (ace_s& a : old)
        if ((a.flags & INHERITED_ACE) || !of(a, sid) || (allowed_only && a.type != ACCESS_ALLOWED_ACE_TYPE) ||
            (a.type != ACCESS_ALLOWED_ACE_TYPE && a.type != ACCESS_DENIED_ACE_TYPE))
          kept.push_back(std::move(a));
      old.swap(kept);
    };
    const uint8_t flags = uint8_t(x.inheritance & 0x0F);
    if (x.mode == SET_ACCESS) {
      drop(false);
      allow.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, x.permissions, sid});
    } else if (x.mode == REVOKE_ACCESS) {
      drop(true);
    } else if (x.mode == GRANT_ACCESS) {
      bool merged = false;
      for (ace_s& a : old)
        if (!merged && a.type == ACCESS_ALLOWED_ACE_TYPE && !(a.flags & INHERITED_ACE) && a.flags == flags &&
            of(a, sid)) {
          a.mask |= x.permissions;
          merged = true;
        }
      if (!merged) allow.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, x.permissions, sid});
    } else if (x.mode == DENY_ACCESS) {
      deny.push_back({ACCESS_DENIED_ACE_TYPE, flags, x.permissions, sid});
    } else {
      return ERROR_INVALID_PARAMETER;
    }
  }
  for (ace_s& a : old) {
    if (a.flags & INHERITED_ACE)
      inherited.push_back(std::move(a));
    else if (a.type == ACCESS_DENIED_ACE_TYPE)
      deny.push_back(std::move(a));
    else
      allow.push_back(std::move(a));
  }
  std::vector<uint8_t> out(8, 0);
  out[0] = 2;
  size_t count = 0;
  for (const auto* group : {&deny, &allow, &inherited})
    for (const ace_s& a : *group) {
      const size_t n = 8 + a.sid.size();
      uint8_t head[8] = {a.type, a.flags};
      le_n::put16(head + 2, uint16_t(n));
      le_n::put32(head + 4, a.mask);
      out.insert(out.end(), head, head + 8);
      out.insert(out.end(), a.sid.begin(), a.sid.end());
      ++count;
    }
  if (out.size() > 0xFFFF) return ERROR_INVALID_PARAMETER;
  le_n::put16(&out[2], uint16_t(out.size()));
  le_n::put16(&out[4], uint16_t(count));
  *acl = std::move(out);
  return 0;
}

}  // namespace plat
