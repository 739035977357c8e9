// The system (Windows) binary forms of SIDs, access-control entries and lists,
// with the calls that build and check them. The layouts are the public
// little-endian ones; every function works on bytes (no alignment needed), so
// SIDs and lists may sit anywhere inside a larger block.
//
//   SID:  revision u8 (1), count u8, authority 6 bytes (most significant
//         first), count x u32 subauthorities.
//   ACE:  type u8, flags u8, size u16, then for the basic types mask u32 and
//         the SID.
//   ACL:  revision u8, 0, size u16, entry count u16, 0 u16, then the entries.
//
// Failures set the thread's last error (plat::last_error) as Windows does.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/accounts.h"
#include "platform/file_security.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"

namespace sec_sys_n {

using PSID = void*;
using PACL = void*;

struct SID_IDENTIFIER_AUTHORITY {
  uint8_t Value[6];
};

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

struct ACE_HEADER {
  uint8_t AceType;
  uint8_t AceFlags;
  uint16_t AceSize;
};

struct ACL_REVISION_INFORMATION {
  uint32_t AclRevision;
};

struct ACL_SIZE_INFORMATION {
  uint32_t AceCount;
  uint32_t AclBytesInUse;
  uint32_t AclBytesFree;
};

inline constexpr uint32_t SID_HEADER_LENGTH = 8;

inline constexpr uint32_t ACL_HEADER_LENGTH = 8;
inline constexpr uint32_t ACL_REVISION = 2;
inline constexpr uint32_t ACL_REVISION_DS = 4;
inline constexpr uint32_t MAX_ACL_SIZE = 0xFFFF;
// AddAce's index for "at the end".
inline constexpr uint32_t MAXDWORD = 0xFFFFFFFF;

inline constexpr uint8_t SYSTEM_AUDIT_ACE_TYPE = 2;
inline constexpr uint8_t ACCESS_ALLOWED_OBJECT_ACE_TYPE = 5;
inline constexpr uint8_t ACCESS_DENIED_OBJECT_ACE_TYPE = 6;
inline constexpr uint8_t SYSTEM_AUDIT_OBJECT_ACE_TYPE = 7;

inline constexpr uint8_t OBJECT_INHERIT_ACE = 0x01;
inline constexpr uint8_t CONTAINER_INHERIT_ACE = 0x02;

// Offsets inside a basic entry.
inline constexpr uint32_t ACE_MASK_OFFSET = 4;
inline constexpr uint32_t ACE_SID_OFFSET = 8;

// The platform's numbers of SIDs and entries (platform/accounts.h,
// wintoken.h, file_security.h) and the error numbers of these calls
// (platform/win_error.h).
using plat::ACCESS_ALLOWED_ACE_TYPE;
using plat::ACCESS_DENIED_ACE_TYPE;
using plat::ERROR_ALLOTTED_SPACE_EXCEEDED;
using plat::ERROR_INVALID_ACL;
using plat::ERROR_REVISION_UNKNOWN;
using plat::INHERITED_ACE;
using plat::SID_MAX_SUB_AUTHORITIES;
using plat::SID_REVISION;

// Little-endian words at any address.
uint16_t load_u16(const void* at);
uint32_t load_u32(const void* at);
void store_u16(void* at, uint16_t value);
void store_u32(void* at, uint32_t value);

// ---------------------------------------------------------------- SIDs

// Revision 1 and at most 15 subauthorities. The caller vouches that the
// block holds the SID's header and its subauthorities.
bool IsValidSid(const void* sid);
// Checks also that the SID lies within the first length bytes at sid.
bool is_valid_sid_within(const void* sid, size_t length);
// 8 + 4 x count; 0 for a SID that is not valid.
uint32_t GetLengthSid(const void* sid);
uint32_t GetSidLengthRequired(uint8_t count);
// Writes the header (subauthorities untouched); false for more than 15.
bool InitializeSid(void* sid, const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count);
const SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(const void* sid);
uint8_t GetSidSubAuthorityCount(const void* sid);
uint32_t get_sid_subauthority(const void* sid, uint32_t index);
void set_sid_subauthority(void* sid, uint32_t index, uint32_t value);
// A new SID of at most eight subauthorities (malloc; FreeSid or free).
bool AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count,
                              uint32_t s0, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t s4,
                              uint32_t s5, uint32_t s6, uint32_t s7, PSID* out);
void* FreeSid(PSID sid);
bool EqualSid(const void* a, const void* b);
bool CopySid(uint32_t length, void* target, const void* source);

// ---------------------------------------------------------------- ACLs

// Revision 2 to 4, size at least 8 and every entry's header within the
// size; the basic entries' SIDs lie within their entry. The caller vouches
// that the block holds the list's stated size.
bool IsValidAcl(const void* acl);
// The same, after checking that the stated size fits in length bytes.
bool is_valid_acl_within(const void* acl, size_t length);
// The header of an empty list of size bytes (8 to 65535, revision 2 to 4).
bool InitializeAcl(void* acl, uint32_t size, uint32_t revision);
bool GetAclInformation(const void* acl, ACL_REVISION_INFORMATION* out);
bool GetAclInformation(const void* acl, ACL_SIZE_INFORMATION* out);
// The entry at index (a pointer into the list).
bool GetAce(const void* acl, uint32_t index, void** ace);
// Inserts the entries of length bytes at index (MAXDWORD or past the count:
// at the end); raises the list's revision to the one given when lower.
bool AddAce(void* acl, uint32_t revision, uint32_t index, const void* aces, uint32_t length);
bool DeleteAce(void* acl, uint32_t index);

}  // namespace sec_sys_n
