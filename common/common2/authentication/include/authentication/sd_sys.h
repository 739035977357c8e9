// The system (Windows) forms of security descriptors and the calls that build
// and read them. An absolute descriptor holds pointers to its parts; a
// self-relative one is one block (the public little-endian layout: revision,
// a zero byte, control, then the offsets of owner, group, SACL and DACL).
// Both begin with revision and control, and every reader takes either.
//
// Failures set the thread's last error (plat::last_error) as Windows does.
#pragma once
#include <cstddef>
#include <cstdint>

#include "authentication/sec_sys.h"
#include "platform/win_error.h"

namespace sec_sys_n {

struct SECURITY_DESCRIPTOR {
  uint8_t Revision;
  uint8_t Sbz1;
  uint16_t Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};

struct SECURITY_ATTRIBUTES {
  uint32_t nLength;
  void* lpSecurityDescriptor;
  bool bInheritHandle;
};

inline constexpr uint32_t SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr uint32_t SECURITY_DESCRIPTOR_MIN_LENGTH = 40;
inline constexpr uint32_t SECURITY_DESCRIPTOR_RELATIVE_LENGTH = 20;

inline constexpr uint32_t OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr uint32_t GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr uint32_t DACL_SECURITY_INFORMATION = 0x4;
inline constexpr uint32_t SACL_SECURITY_INFORMATION = 0x8;

inline constexpr uint16_t SE_OWNER_DEFAULTED = 0x0001;
inline constexpr uint16_t SE_GROUP_DEFAULTED = 0x0002;
inline constexpr uint16_t SE_DACL_PRESENT = 0x0004;
inline constexpr uint16_t SE_DACL_DEFAULTED = 0x0008;
inline constexpr uint16_t SE_SACL_PRESENT = 0x0010;
inline constexpr uint16_t SE_SACL_DEFAULTED = 0x0020;
inline constexpr uint16_t SE_DACL_AUTO_INHERIT_REQ = 0x0100;
inline constexpr uint16_t SE_SACL_AUTO_INHERIT_REQ = 0x0200;
inline constexpr uint16_t SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr uint16_t SE_SACL_AUTO_INHERITED = 0x0800;
inline constexpr uint16_t SE_DACL_PROTECTED = 0x1000;
inline constexpr uint16_t SE_SACL_PROTECTED = 0x2000;
inline constexpr uint16_t SE_SELF_RELATIVE = 0x8000;

using plat::ERROR_BAD_DESCRIPTOR_FORMAT;
using plat::ERROR_INVALID_SECURITY_DESCR;

// An empty absolute descriptor (no parts, control 0); revision must be 1.
bool InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* sd, uint32_t revision);
// Revision 1 and valid parts. A self-relative descriptor's offsets are
// trusted to lie inside its block: check outside blocks with
// is_valid_sd_within first.
bool IsValidSecurityDescriptor(const void* sd);
// A self-relative descriptor wholly inside length bytes.
bool is_valid_sd_within(const void* sd, size_t length);
// The length of a self-relative descriptor's block (its furthest part's
// end), or of the self-relative form an absolute one would make.
uint32_t GetSecurityDescriptorLength(const void* sd);

bool GetSecurityDescriptorControl(const void* sd, uint16_t* control, uint32_t* revision);
// Only the inheritance bits (0x3F00) may be set or cleared.
bool SetSecurityDescriptorControl(SECURITY_DESCRIPTOR* sd, uint16_t mask, uint16_t bits);

// The parts point into the descriptor (or are its pointers); absent ones are null.
bool GetSecurityDescriptorOwner(const void* sd, const void** owner, bool* defaulted);
bool GetSecurityDescriptorGroup(const void* sd, const void** group, bool* defaulted);
bool GetSecurityDescriptorDacl(const void* sd, bool* present, const void** dacl, bool* defaulted);
bool GetSecurityDescriptorSacl(const void* sd, bool* present, const void** sacl, bool* defaulted);

// Absolute descriptors only (ERROR_INVALID_SECURITY_DESCR for a self-relative one).
bool SetSecurityDescriptorOwner(SECURITY_DESCRIPTOR* sd, PSID owner, bool defaulted);
bool SetSecurityDescriptorGroup(SECURITY_DESCRIPTOR* sd, PSID group, bool defaulted);
bool SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* sd, bool present, PACL dacl, bool defaulted);
bool SetSecurityDescriptorSacl(SECURITY_DESCRIPTOR* sd, bool present, PACL sacl, bool defaulted);

// Writes the self-relative form into buffer; a short *length is replaced by
// the length needed with ERROR_INSUFFICIENT_BUFFER.
bool MakeSelfRelativeSD(const SECURITY_DESCRIPTOR* sd, void* buffer, uint32_t* length);

}  // namespace sec_sys_n
