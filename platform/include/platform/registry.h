// The host's registry: a persistent tree of keys and typed values kept under
// the host root ("registry/registry.dat"), with the five root keys, the
// 32-bit view of SOFTWARE redirected below "WOW6432Node", per-key security
// blobs, and saving a key to a file and restoring it. Names are UTF-16 and
// compared without regard to ASCII case. Every function returns a Windows
// error number (0 success). Safe for several threads and several processes
// of one host: each change is written to a temporary file, synced and renamed.
#pragma once
#include <cstdint>
#include <string>

#include "platform/wintoken.h"

namespace plat {

struct reg_key_s;
typedef reg_key_s* hkey_t;

// The predefined root keys; they are never closed.
inline hkey_t const HKEY_CLASSES_ROOT = reinterpret_cast<hkey_t>(uintptr_t{0x80000000u});
inline hkey_t const HKEY_CURRENT_USER = reinterpret_cast<hkey_t>(uintptr_t{0x80000001u});
inline hkey_t const HKEY_LOCAL_MACHINE = reinterpret_cast<hkey_t>(uintptr_t{0x80000002u});
inline hkey_t const HKEY_USERS = reinterpret_cast<hkey_t>(uintptr_t{0x80000003u});
inline hkey_t const HKEY_CURRENT_CONFIG = reinterpret_cast<hkey_t>(uintptr_t{0x80000005u});

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Access rights and view flags.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr uint32_t KEY_READ = 0x00020019;
inline constexpr uint32_t KEY_WRITE = 0x00020006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0x000F003F;

// Security-information bits: which parts of a descriptor an operation covers.
inline constexpr uint32_t OWNER_SECURITY_INFORMATION = 1;
inline constexpr uint32_t GROUP_SECURITY_INFORMATION = 2;
inline constexpr uint32_t DACL_SECURITY_INFORMATION = 4;
inline constexpr uint32_t SACL_SECURITY_INFORMATION = 8;

inline constexpr uint32_t REG_FORCE_RESTORE = 8;

// True when the host counts as a 64-bit edition (the default); tests may
// switch it to see the behaviour of a 32-bit system.
bool reg_is_64bit_system();
void reg_set_64bit_system(bool yes);

// Opening and creating. sub may be null or empty (the key itself); a trailing
// '\' is allowed, a leading one or an empty component gives 161. The view
// flags choose where HKLM\SOFTWARE and HKCR lead: KEY_WOW64_32KEY below
// "WOW6432Node", otherwise the keys themselves.
uint32_t reg_open_key(hkey_t key, const char16_t* sub, uint32_t sam, hkey_t* out);
uint32_t reg_open_current_user(uint32_t sam, hkey_t* out);
uint32_t reg_create_key(hkey_t key, const char16_t* sub, uint32_t sam, hkey_t* out, bool* created);
uint32_t reg_close_key(hkey_t key);
// HKEY_LOCAL_MACHINE or HKEY_USERS of another host (RegConnectRegistryW): the
// machine ("\\\\name" or "name"; null or empty: this host) is looked up in
// the remote-hosts table (platform/remote_hosts.h) and the handle reaches that
// root's registry; 53 when the table lacks it, 6 for another root key. The
// handle is closed with reg_close_key.
uint32_t reg_connect_registry(const char* machine, hkey_t key, hkey_t* out);
// Deletes a key without subkeys (5 when it has some); view as for opening.
uint32_t reg_delete_key(hkey_t key, const char16_t* sub, uint32_t view);
uint32_t reg_flush_key(hkey_t key);

// Values; a null or empty name is the unnamed default value. Reading with a
// null data pointer reports the size only; a buffer too small gives 234 with
// the needed size.
uint32_t reg_set_value(hkey_t key, const char16_t* name, uint32_t type, const void* data, uint32_t size);
uint32_t reg_query_value(hkey_t key, const char16_t* name, uint32_t* type, void* data, uint32_t* size);
uint32_t reg_delete_value(hkey_t key, const char16_t* name);

// Enumeration in ascending name order (subkeys) or order of creation
// (values); 259 past the end. name_len: buffer size in characters in,
// characters written (without terminator) out; 234 when the name does not fit.
uint32_t reg_enum_key(hkey_t key, uint32_t index, char16_t* name, uint32_t* name_len);
uint32_t reg_enum_value(hkey_t key, uint32_t index, char16_t* name, uint32_t* name_len, uint32_t* type);
// Any output may be null; lengths are in characters, data in bytes.
uint32_t reg_query_info_key(hkey_t key, uint32_t* subkeys, uint32_t* max_subkey_len, uint32_t* values,
                            uint32_t* max_value_name_len, uint32_t* max_value_len);

// Security. The get and set calls exchange self-relative descriptors; a key's
// security is stored as a packed record: "SD1", the mask of the parts it
// carries, then for owner, group, discretionary and audit list a 32-bit length
// and the bytes. Reading the audit list needs ACCESS_SYSTEM_SECURITY on the
// handle (1314 otherwise); 122 with the needed size when the buffer is short.
// Opening or creating a key checks its DACL against the calling thread's token.
struct reg_security_s {
  uint32_t info = 0;     // parts present (security-information bits)
  std::string parts[4];  // owner, group, discretionary list, audit list
};
// The stored record of a key's security.
std::string reg_security_pack(const reg_security_s& sd);
// False for a record that is not a descriptor.
bool reg_security_unpack(const void* sd, uint32_t size, reg_security_s* out);
uint32_t reg_get_key_security(hkey_t key, uint32_t info, void* sd, uint32_t* size);
uint32_t reg_set_key_security(hkey_t key, uint32_t info, const void* sd, uint32_t size);

// Saves the key with everything below it to a new file (183 when it exists);
// restoring replaces the key's values and subkeys by the file's.
uint32_t reg_save_key(hkey_t key, const char16_t* file);
uint32_t reg_restore_key(hkey_t key, const char16_t* file, uint32_t flags);

// Registry hive files (the REGF format of Windows, read and written with
// libhivex). Loading mounts the file's tree as the subkey `sub` of HKLM or
// HKU, reachable with every call above by this process until it is unloaded;
// a header whose sequence numbers differ or whose checksum is wrong, or a body
// that cannot be read (a key's security cell among it), gives ERROR_BADDB
// (1009), a key name in use 183, a file mounted already 32. A mounted key
// shows the descriptor of its security cell in the file; a new key shares its
// parent's cell, and a changed descriptor is written to the file with the
// rest (regf_cells.h). Changes are written to the file at flush (of a key
// inside the hive, or of the root, which flushes all of its hives) and at
// unload, into a temporary file that replaces the hive, so a crash leaves the
// old or the new one. Unloading fails with 5 while a key of the hive is open,
// 2 when nothing is mounted there.
uint32_t reg_load_key(hkey_t key, const char16_t* sub, const char16_t* file);
uint32_t reg_unload_key(hkey_t key, const char16_t* sub);

}  // namespace plat
