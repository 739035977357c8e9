#include "authentication/sec_sys.h"

#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/accounts.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace sec_sys_n {

namespace {

const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }
uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }

bool fail(uint32_t code) {
  plat::set_last_error(code);
  return false;
}

// Bytes of the entries in use, walking the entry count; 0 when an entry
// leaves the list's stated size.
uint32_t acl_bytes_in_use(const void* acl) {
  const uint32_t size = load_u16(bytes(acl) + 2);
  const uint32_t count = load_u16(bytes(acl) + 4);
  uint32_t at = ACL_HEADER_LENGTH;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 4 > size) return 0;
    const uint32_t ace_size = load_u16(bytes(acl) + at + 2);
    if (ace_size < 4 || at + ace_size > size) return 0;
    at += ace_size;
  }
  return at;
}

}  // namespace

uint16_t load_u16(const void* at) {
  return le_n::get16(bytes(at));
}

uint32_t load_u32(const void* at) {
  return le_n::get32(bytes(at));
}

void store_u16(void* at, uint16_t value) {
  le_n::put16(bytes(at), value);
}

void store_u32(void* at, uint32_t value) {
  le_n::put32(bytes(at), value);
}

// ---------------------------------------------------------------- SIDs

bool IsValidSid(const void* sid) {
  if (!sid) return fail(plat::ERROR_INVALID_SID);
  if (bytes(sid)[0] != SID_REVISION || bytes(sid)[1] > SID_MAX_SUB_AUTHORITIES)
    return fail(plat::ERROR_INVALID_SID);
  return true;
}

bool is_valid_sid_within(const void* sid, size_t length) {
  if (!sid || length < SID_HEADER_LENGTH) return fail(plat::ERROR_INVALID_SID);
  if (!IsValidSid(sid)) return false;
  if (GetSidLengthRequired(bytes(sid)[1]) > length) return fail(plat::ERROR_INVALID_SID);
  return true;
}

uint32_t GetLengthSid(const void* sid) {
  if (!sid || bytes(sid)[0] != SID_REVISION || bytes(sid)[1] > SID_MAX_SUB_AUTHORITIES) return 0;
  return GetSidLengthRequired(bytes(sid)[1]);
}

uint32_t GetSidLengthRequired(uint8_t count) { return SID_HEADER_LENGTH + 4u * count; }

bool InitializeSid(void* sid, const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count) {
  if (!sid || !authority || count > SID_MAX_SUB_AUTHORITIES)
    return fail(plat::ERROR_INVALID_PARAMETER);
  bytes(sid)[0] = SID_REVISION;
  bytes(sid)[1] = count;
  std::memcpy(bytes(sid) + 2, authority->Value, 6);
  return true;
}

const SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(const void* sid) {
  // The authority is a byte array: any address will do.
  return reinterpret_cast<const SID_IDENTIFIER_AUTHORITY*>(bytes(sid) + 2);
}

uint8_t GetSidSubAuthorityCount(const void* sid) { return bytes(sid)[1]; }

uint32_t get_sid_subauthority(const void* sid, uint32_t index) {
  return load_u32(bytes(sid) + SID_HEADER_LENGTH + 4 * index);
}

void set_sid_subauthority(void* sid, uint32_t index, uint32_t value) {
  store_u32(bytes(sid) + SID_HEADER_LENGTH + 4 * index, value);
}

bool AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count,
                              uint32_t s0, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t s4,
                              uint32_t s5, uint32_t s6, uint32_t s7, PSID* out) {
  if (out) *out = nullptr;
  if (!authority || !out || count > 8) return fail(plat::ERROR_INVALID_PARAMETER);
  void* sid = std::calloc(1, GetSidLengthRequired(count));
  if (!sid) return fail(plat::ERROR_NOT_ENOUGH_MEMORY);
  InitializeSid(sid, authority, count);
  const uint32_t values[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  for (uint8_t i = 0; i < count; ++i) set_sid_subauthority(sid, i, values[i]);
  *out = sid;
  return true;
}

void* FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

bool EqualSid(const void* a, const void* b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return false;
  const uint32_t n = GetLengthSid(a);
  plat::set_last_error(plat::ERROR_SUCCESS);
  return n == GetLengthSid(b) && std::memcmp(a, b, n) == 0;
}

bool CopySid(uint32_t length, void* target, const void* source) {
  if (!IsValidSid(source)) return false;
  const uint32_t n = GetLengthSid(source);
  if (!target || length < n) return fail(plat::ERROR_INSUFFICIENT_BUFFER);
  std::memmove(target, source, n);
  return true;
}

// ---------------------------------------------------------------- ACLs

bool IsValidAcl(const void* acl) {
  if (!acl) return fail(ERROR_INVALID_ACL);
  const uint8_t revision = bytes(acl)[0];
  const uint32_t size = load_u16(bytes(acl) + 2);
  if (revision < ACL_REVISION || revision > ACL_REVISION_DS || size < ACL_HEADER_LENGTH)
    return fail(ERROR_INVALID_ACL);
  if (!acl_bytes_in_use(acl)) return fail(ERROR_INVALID_ACL);
  const uint32_t count = load_u16(bytes(acl) + 4);
  uint32_t at = ACL_HEADER_LENGTH;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* ace = bytes(acl) + at;
    const uint32_t ace_size = load_u16(ace + 2);
    if (ace[0] <= SYSTEM_AUDIT_ACE_TYPE) {
      if (ace_size < ACE_SID_OFFSET || !is_valid_sid_within(ace + ACE_SID_OFFSET, ace_size - ACE_SID_OFFSET))
        return fail(ERROR_INVALID_ACL);
    }
    at += ace_size;
  }
  return true;
}

bool is_valid_acl_within(const void* acl, size_t length) {
  if (!acl || length < ACL_HEADER_LENGTH || load_u16(bytes(acl) + 2) > length)
    return fail(ERROR_INVALID_ACL);
  return IsValidAcl(acl);
}

bool InitializeAcl(void* acl, uint32_t size, uint32_t revision) {
  if (!acl) return fail(plat::ERROR_INVALID_PARAMETER);
  if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return fail(ERROR_REVISION_UNKNOWN);
  if (size < ACL_HEADER_LENGTH) return fail(plat::ERROR_INSUFFICIENT_BUFFER);
  if (size > MAX_ACL_SIZE) return fail(plat::ERROR_INVALID_PARAMETER);
  std::memset(acl, 0, ACL_HEADER_LENGTH);
  bytes(acl)[0] = static_cast<uint8_t>(revision);
  store_u16(bytes(acl) + 2, static_cast<uint16_t>(size));
  return true;
}

bool GetAclInformation(const void* acl, ACL_REVISION_INFORMATION* out) {
  if (!acl || !out) return fail(plat::ERROR_INVALID_PARAMETER);
  out->AclRevision = bytes(acl)[0];
  return true;
}

bool GetAclInformation(const void* acl, ACL_SIZE_INFORMATION* out) {
  if (!acl || !out) return fail(plat::ERROR_INVALID_PARAMETER);
  const uint32_t in_use = acl_bytes_in_use(acl);
  if (!in_use) return fail(ERROR_INVALID_ACL);
  out->AceCount = load_u16(bytes(acl) + 4);
  out->AclBytesInUse = in_use;
  out->AclBytesFree = load_u16(bytes(acl) + 2) - in_use;
  return true;
}

bool GetAce(const void* acl, uint32_t index, void** ace) {
  if (ace) *ace = nullptr;
  if (!acl || !ace || index >= load_u16(bytes(acl) + 4)) return fail(plat::ERROR_INVALID_PARAMETER);
  if (!acl_bytes_in_use(acl)) return fail(ERROR_INVALID_ACL);
  uint32_t at = ACL_HEADER_LENGTH;
  for (uint32_t i = 0; i < index; ++i) at += load_u16(bytes(acl) + at + 2);
  *ace = const_cast<uint8_t*>(bytes(acl) + at);
  return true;
}

bool AddAce(void* acl, uint32_t revision, uint32_t index, const void* aces, uint32_t length) {
  if (!acl || (!aces && length)) return fail(plat::ERROR_INVALID_PARAMETER);
  if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return fail(ERROR_REVISION_UNKNOWN);
  const uint32_t in_use = acl_bytes_in_use(acl);
  if (!in_use) return fail(ERROR_INVALID_ACL);
  // The given block must be whole entries.
  uint32_t added = 0;
  for (uint32_t at = 0; at < length; ++added) {
    if (at + 4 > length) return fail(plat::ERROR_INVALID_PARAMETER);
    const uint32_t ace_size = load_u16(bytes(aces) + at + 2);
    if (ace_size < 4 || at + ace_size > length) return fail(plat::ERROR_INVALID_PARAMETER);
    at += ace_size;
  }
  const uint32_t size = load_u16(bytes(acl) + 2);
  const uint32_t count = load_u16(bytes(acl) + 4);
  if (length > size - in_use || count + added > 0xFFFF)
    return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  uint32_t at = ACL_HEADER_LENGTH;
  for (uint32_t i = 0; i < count && i < index; ++i) at += load_u16(bytes(acl) + at + 2);
  std::memmove(bytes(acl) + at + length, bytes(acl) + at, in_use - at);
  std::memcpy(bytes(acl) + at, aces, length);
  store_u16(bytes(acl) + 4, static_cast<uint16_t>(count + added));
  if (bytes(acl)[0] < revision) bytes(acl)[0] = static_cast<uint8_t>(revision);
  return true;
}

bool DeleteAce(void* acl, uint32_t index) {
  void* ace = nullptr;
  if (!GetAce(acl, index, &ace)) return false;
  const uint32_t in_use = acl_bytes_in_use(acl);
  const uint32_t at = static_cast<uint32_t>(bytes(ace) - bytes(acl));
  const uint32_t ace_size = load_u16(bytes(ace) + 2);
  std::memmove(bytes(ace), bytes(ace) + ace_size, in_use - at - ace_size);
  std::memset(bytes(acl) + in_use - ace_size, 0, ace_size);
  store_u16(bytes(acl) + 4, static_cast<uint16_t>(load_u16(bytes(acl) + 4) - 1));
  return true;
}

}  // namespace sec_sys_n
