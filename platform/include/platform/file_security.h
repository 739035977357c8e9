// Security descriptors of files, which the host's file systems lack.
//
// A file's descriptor is kept whole, in the Windows self-relative layout
// (little-endian), in the extended attribute "user.ha.sd". On a file system
// without extended attributes it is kept in a sidecar under the host root:
//   <host root>/file_security/<device>-<inode>
// which follows the file through renames and links like the attribute does;
// a sidecar left by a removed file is recognised by the file's birth time.
//
// A file that has none gets one made up on reading: owner the engine's
// account (the process token's user), group LocalSystem, and a DACL granting
// full access to the engine's account, BUILTIN\Administrators and LocalSystem.
//
// Reading or writing the SACL needs the security privilege enabled in the
// caller's token (the impersonation token when the thread has one):
// ERROR_PRIVILEGE_NOT_HELD otherwise. Paths are engine paths ("C:/x"),
// mapped through the drive table, or host paths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"

namespace plat {

// The SECURITY_INFORMATION bits are registry.h's; SE_DACL_PRESENT and
// SE_SELF_RELATIVE wintoken.h's. The other SECURITY_DESCRIPTOR_CONTROL bits:
inline constexpr uint16_t SE_OWNER_DEFAULTED = 0x0001;
inline constexpr uint16_t SE_GROUP_DEFAULTED = 0x0002;
inline constexpr uint16_t SE_DACL_DEFAULTED = 0x0008;
inline constexpr uint16_t SE_SACL_PRESENT = 0x0010;
inline constexpr uint16_t SE_SACL_DEFAULTED = 0x0020;
inline constexpr uint16_t SE_DACL_AUTO_INHERIT_REQ = 0x0100;
inline constexpr uint16_t SE_SACL_AUTO_INHERIT_REQ = 0x0200;
inline constexpr uint16_t SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr uint16_t SE_SACL_AUTO_INHERITED = 0x0800;
inline constexpr uint16_t SE_DACL_PROTECTED = 0x1000;
inline constexpr uint16_t SE_SACL_PROTECTED = 0x2000;
// The flag of an entry a descriptor inherited (the entry types are wintoken.h's).
inline constexpr uint8_t INHERITED_ACE = 0x10;

inline constexpr const char* file_security_xattr = "user.ha.sd";

// ------------------------------------------------ the self-relative layout

// The parts of a descriptor, each in its own system form: a SID (revision 1,
// count, six authority bytes, little-endian sub-authorities) or an ACL
// (revision, size, count, entries). An empty owner or group is none; a
// present list with no bytes is a null ACL.
struct sd_parts_s {
  uint16_t control = 0;  // SE_SELF_RELATIVE is never kept here
  std::vector<uint8_t> owner;
  std::vector<uint8_t> group;
  bool dacl_present = false;
  std::vector<uint8_t> dacl;
  bool sacl_present = false;
  std::vector<uint8_t> sacl;
};

// The length of the valid SID at the start of n bytes; 0 when there is none
// (revision other than 1, more than 15 sub-authorities, short).
size_t valid_sid_length(const void* sid, size_t n);
// Whether n bytes start with a valid ACL: revision 2 to 4, its size within
// n, every entry inside it, a basic entry's SID inside the entry.
bool is_valid_acl(const void* acl, size_t n);
// Splits a self-relative descriptor; false with ERROR_INVALID_SECURITY_DESCR
// when it is not a valid one (every offset and part is checked).
bool parse_self_relative_sd(const void* sd, size_t n, sd_parts_s* out);
// The self-relative form of the parts (SACL, DACL, owner, group in that order,
// as the system lays them out).
std::vector<uint8_t> make_self_relative_sd(const sd_parts_s& parts);
// An ACL (revision 2, system form) of allowed entries: each a well-known SID
// text (accounts.h) and its access mask, in order.
std::vector<uint8_t> allowed_acl(const std::vector<std::pair<const char*, uint32_t>>& entries);
// Copies the parts named in info (owner, group, DACL, SACL) from from to to;
// to's control bits stay.
void copy_sd_parts(sd_parts_s& to, const sd_parts_s& from, uint32_t info);
// A descriptor kept self-relative in a file of its own (a host path). Reading:
// true with *found false when there is no file, false with
// ERROR_INVALID_SECURITY_DESCR for a damaged one. Writing replaces the file
// whole (platform/atomic_file.h).
bool load_sd_file(const std::string& host_path, sd_parts_s* parts, bool* found);
bool store_sd_file(const std::string& host_path, const sd_parts_s& parts);

// ------------------------------------------------ files and open files

// The parts named in info of the file's descriptor, self-relative, into
// sd (length bytes of room). *needed receives the full length; a short buffer
// gives false with ERROR_INSUFFICIENT_BUFFER. Other errors: the file's
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND), ERROR_PRIVILEGE_NOT_HELD,
// ERROR_INVALID_SECURITY_DESCR for stored bytes that are not a descriptor.
bool get_file_security(std::string_view path, uint32_t info, void* sd, uint32_t length, uint32_t* needed);
// Replaces the parts named in info by those of sd (with their control bits).
// ERROR_INVALID_OWNER when the owner is asked for and sd has none;
// ERROR_INVALID_SECURITY_DESCR for a bad sd, or when parts are kept from a
// stored descriptor that is not valid.
bool set_file_security(std::string_view path, uint32_t info, const void* sd, size_t length);
// The same for the file open on a host file descriptor.
bool get_fd_security(int fd, uint32_t info, void* sd, uint32_t length, uint32_t* needed);
bool set_fd_security(int fd, uint32_t info, const void* sd, size_t length);

// Convenience: the whole result in a vector (sized by a first call).
bool get_file_security(std::string_view path, uint32_t info, std::vector<uint8_t>* sd);
// Whether the file (an engine or host path) keeps a descriptor of its own,
// not one made up on reading; false with the error when it cannot be told.
bool has_stored_file_security(std::string_view path, bool* stored);

// Keeps descriptors in sidecars even where extended attributes work (tests).
void force_security_sidecar(bool on);
// The sidecars' directory below the host root ("file_security").
std::string_view security_sidecar_dir_name();

// A sidecar's content: the owner's birth time and the descriptor bytes.
// Exposed for the reader's checks; false for malformed content.
bool parse_security_sidecar(const void* data, size_t n, uint64_t* birth_ns, const uint8_t** sd, size_t* sd_length);
std::vector<uint8_t> make_security_sidecar(uint64_t birth_ns, const void* sd, size_t sd_length);

}  // namespace plat
