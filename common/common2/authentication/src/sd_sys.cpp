// Security descriptors in their system forms, built on the platform's
// self-relative layout.
#include "authentication/sd_sys.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace sec_sys_n {
namespace {

bool sd_fail(uint32_t error) {
  plat::set_last_error(error);
  return false;
}

const uint8_t* sd_bytes(const void* p) { return static_cast<const uint8_t*>(p); }

bool is_relative(const void* sd) { return (load_u16(sd_bytes(sd) + 2) & SE_SELF_RELATIVE) != 0; }

const SECURITY_DESCRIPTOR* absolute(const void* sd) { return static_cast<const SECURITY_DESCRIPTOR*>(sd); }

// The part at a self-relative offset field, or null when the offset is 0.
const void* part_at(const void* sd, size_t field) {
  const uint32_t off = load_u32(sd_bytes(sd) + field);
  return off ? sd_bytes(sd) + off : nullptr;
}

uint32_t acl_size(const void* acl) { return acl ? load_u16(sd_bytes(acl) + 2) : 0; }

bool check(const void* sd) {
  if (!sd) return sd_fail(plat::ERROR_INVALID_PARAMETER);
  if (sd_bytes(sd)[0] != SECURITY_DESCRIPTOR_REVISION) return sd_fail(ERROR_REVISION_UNKNOWN);
  return true;
}

bool get_list(const void* sd, uint16_t present_bit, size_t field, bool absolute_is_sacl, bool* present,
              const void** list, bool* defaulted) {
  if (!present || !list || !defaulted) return sd_fail(plat::ERROR_INVALID_PARAMETER);
  if (!check(sd)) return false;
  const uint16_t control = load_u16(sd_bytes(sd) + 2);
  *present = (control & present_bit) != 0;
  *defaulted = (control & (present_bit << 1)) != 0;
  *list = nullptr;
  if (!*present) return true;
  if (is_relative(sd))
    *list = part_at(sd, field);
  else
    *list = absolute_is_sacl ? absolute(sd)->Sacl : absolute(sd)->Dacl;
  return true;
}

bool get_sid_part(const void* sd, uint16_t defaulted_bit, size_t field, bool is_group, const void** sid,
                  bool* defaulted) {
  if (!sid || !defaulted) return sd_fail(plat::ERROR_INVALID_PARAMETER);
  if (!check(sd)) return false;
  *defaulted = (load_u16(sd_bytes(sd) + 2) & defaulted_bit) != 0;
  if (is_relative(sd))
    *sid = part_at(sd, field);
  else
    *sid = is_group ? absolute(sd)->Group : absolute(sd)->Owner;
  return true;
}

SECURITY_DESCRIPTOR* writable(SECURITY_DESCRIPTOR* sd) {
  if (!sd) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    plat::set_last_error(ERROR_REVISION_UNKNOWN);
    return nullptr;
  }
  if (sd->Control & SE_SELF_RELATIVE) {
    plat::set_last_error(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  return sd;
}

bool set_sid_part(SECURITY_DESCRIPTOR* sd, PSID SECURITY_DESCRIPTOR::*part, uint16_t defaulted_bit, PSID sid,
                  bool defaulted) {
  if (!writable(sd)) return false;
  sd->*part = sid;
  sd->Control = uint16_t(defaulted ? sd->Control | defaulted_bit : sd->Control & ~defaulted_bit);
  return true;
}

// Absent lists are null whatever was given, and carry neither bit.
bool set_list(SECURITY_DESCRIPTOR* sd, PACL SECURITY_DESCRIPTOR::*part, uint16_t present_bit, uint16_t defaulted_bit,
              bool present, PACL list, bool defaulted) {
  if (!writable(sd)) return false;
  sd->*part = present ? list : nullptr;
  sd->Control = uint16_t(sd->Control & ~(present_bit | defaulted_bit));
  if (present) sd->Control |= uint16_t(present_bit | (defaulted ? defaulted_bit : 0));
  return true;
}

void copy_sid(const void* sid, std::vector<uint8_t>* out) {
  if (sid) out->assign(sd_bytes(sid), sd_bytes(sid) + GetLengthSid(sid));
}

void copy_acl(const void* acl, std::vector<uint8_t>* out) {
  if (acl) out->assign(sd_bytes(acl), sd_bytes(acl) + acl_size(acl));
}

}  // namespace

bool InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* sd, uint32_t revision) {
  if (!sd) return sd_fail(plat::ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return sd_fail(ERROR_REVISION_UNKNOWN);
  std::memset(static_cast<void*>(sd), 0, sizeof *sd);
  sd->Revision = uint8_t(revision);
  return true;
}

bool IsValidSecurityDescriptor(const void* sd) {
  if (!check(sd)) return false;
  const void* owner = nullptr;
  const void* group = nullptr;
  const void* dacl = nullptr;
  const void* sacl = nullptr;
  bool d = false, dacl_present = false, sacl_present = false;
  GetSecurityDescriptorOwner(sd, &owner, &d);
  GetSecurityDescriptorGroup(sd, &group, &d);
  GetSecurityDescriptorDacl(sd, &dacl_present, &dacl, &d);
  GetSecurityDescriptorSacl(sd, &sacl_present, &sacl, &d);
  if ((owner && !IsValidSid(owner)) || (group && !IsValidSid(group))) return sd_fail(ERROR_INVALID_SECURITY_DESCR);
  if ((dacl && !IsValidAcl(dacl)) || (sacl && !IsValidAcl(sacl))) return sd_fail(ERROR_INVALID_SECURITY_DESCR);
  return true;
}

bool is_valid_sd_within(const void* sd, size_t length) {
  plat::sd_parts_s parts;
  return sd && plat::parse_self_relative_sd(sd, length, &parts);
}

uint32_t GetSecurityDescriptorLength(const void* sd) {
  if (!sd) return 0;
  const void* owner = nullptr;
  const void* group = nullptr;
  const void* dacl = nullptr;
  const void* sacl = nullptr;
  bool d = false, present = false;
  GetSecurityDescriptorOwner(sd, &owner, &d);
  GetSecurityDescriptorGroup(sd, &group, &d);
  GetSecurityDescriptorDacl(sd, &present, &dacl, &d);
  GetSecurityDescriptorSacl(sd, &present, &sacl, &d);
  if (!is_relative(sd))
    return SECURITY_DESCRIPTOR_RELATIVE_LENGTH + (owner ? GetLengthSid(owner) : 0) + (group ? GetLengthSid(group) : 0) +
           acl_size(dacl) + acl_size(sacl);
  uint32_t end = SECURITY_DESCRIPTOR_RELATIVE_LENGTH;
  auto reach = [&](const void* part, uint32_t n) {
    if (part) end = std::max(end, uint32_t(sd_bytes(part) - sd_bytes(sd)) + n);
  };
  reach(owner, owner ? GetLengthSid(owner) : 0);
  reach(group, group ? GetLengthSid(group) : 0);
  reach(dacl, acl_size(dacl));
  reach(sacl, acl_size(sacl));
  return end;
}

bool GetSecurityDescriptorControl(const void* sd, uint16_t* control, uint32_t* revision) {
  if (!sd || !control || !revision) return sd_fail(plat::ERROR_INVALID_PARAMETER);
  *control = load_u16(sd_bytes(sd) + 2);
  *revision = sd_bytes(sd)[0];
  return true;
}

bool SetSecurityDescriptorControl(SECURITY_DESCRIPTOR* sd, uint16_t mask, uint16_t bits) {
  constexpr uint16_t settable = 0x3F00;
  if (!writable(sd)) return false;
  if ((mask | bits) & ~settable) return sd_fail(plat::ERROR_INVALID_PARAMETER);
  sd->Control = uint16_t((sd->Control & ~mask) | (bits & mask));
  return true;
}

bool GetSecurityDescriptorOwner(const void* sd, const void** owner, bool* defaulted) {
  return get_sid_part(sd, SE_OWNER_DEFAULTED, 4, false, owner, defaulted);
}

bool GetSecurityDescriptorGroup(const void* sd, const void** group, bool* defaulted) {
  return get_sid_part(sd, SE_GROUP_DEFAULTED, 8, true, group, defaulted);
}

bool GetSecurityDescriptorDacl(const void* sd, bool* present, const void** dacl, bool* defaulted) {
  return get_list(sd, SE_DACL_PRESENT, 16, false, present, dacl, defaulted);
}

bool GetSecurityDescriptorSacl(const void* sd, bool* present, const void** sacl, bool* defaulted) {
  return get_list(sd, SE_SACL_PRESENT, 12, true, present, sacl, defaulted);
}

bool SetSecurityDescriptorOwner(SECURITY_DESCRIPTOR* sd, PSID owner, bool defaulted) {
  return set_sid_part(sd, &SECURITY_DESCRIPTOR::Owner, SE_OWNER_DEFAULTED, owner, defaulted);
}

bool SetSecurityDescriptorGroup(SECURITY_DESCRIPTOR* sd, PSID group, bool defaulted) {
  return set_sid_part(sd, &SECURITY_DESCRIPTOR::Group, SE_GROUP_DEFAULTED, group, defaulted);
}

bool SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* sd, bool present, PACL dacl, bool defaulted) {
  return set_list(sd, &SECURITY_DESCRIPTOR::Dacl, SE_DACL_PRESENT, SE_DACL_DEFAULTED, present, dacl, defaulted);
}

bool SetSecurityDescriptorSacl(SECURITY_DESCRIPTOR* sd, bool present, PACL sacl, bool defaulted) {
  return set_list(sd, &SECURITY_DESCRIPTOR::Sacl, SE_SACL_PRESENT, SE_SACL_DEFAULTED, present, sacl, defaulted);
}

bool MakeSelfRelativeSD(const SECURITY_DESCRIPTOR* sd, void* buffer, uint32_t* length) {
  if (!sd || !length) return sd_fail(plat::ERROR_INVALID_PARAMETER);
  if (sd->Control & SE_SELF_RELATIVE) return sd_fail(ERROR_BAD_DESCRIPTOR_FORMAT);
  if (!IsValidSecurityDescriptor(sd)) return false;
  plat::sd_parts_s parts;
  parts.control = sd->Control;
  copy_sid(sd->Owner, &parts.owner);
  copy_sid(sd->Group, &parts.group);
  parts.dacl_present = (sd->Control & SE_DACL_PRESENT) != 0;
  parts.sacl_present = (sd->Control & SE_SACL_PRESENT) != 0;
  copy_acl(sd->Dacl, &parts.dacl);
  copy_acl(sd->Sacl, &parts.sacl);
  const std::vector<uint8_t> out = plat::make_self_relative_sd(parts);
  if (!buffer || *length < out.size()) {
    *length = uint32_t(out.size());
    return sd_fail(plat::ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, out.data(), out.size());
  *length = uint32_t(out.size());
  return true;
}

}  // namespace sec_sys_n
