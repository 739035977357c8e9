// The privileges of this process's token (platform/wintoken.h), addressed by
// an index into a fixed table of names. The list is read when the manager is
// made and again after each change it makes; other changes are not seen.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wintoken.h"

namespace win32::privilege {

// Indexes of the table; the engine uses these.
enum privilege_id : int {
  take_ownership = 1,
  security = 5,
  restore = 9,
  backup = 18,
  debug = 24,
  system_environment = 28,
  shutdown = 29,
};
inline constexpr int privilege_count = 30;

// The privilege's name; null outside the table.
const char16_t* privilege_name(int id);

class manager {
 public:
  manager();
  ~manager();
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  bool has_privilege(int id) const;
  bool is_privilege_enable(int id) const;
  // True when the privilege is in the asked state and the list was read again.
  bool turn_privilege(int id, bool on);
  bool enable_privilege(int id) { return turn_privilege(id, true); }
  bool disable_privilege(int id) { return turn_privilege(id, false); }

  // Makes the process's user the owner of HKLM\<path> and gives it full
  // access; through a token of its own, not the manager's.
  static bool adjust_registry_key_security(const std::u16string& path);
  static bool set_owner_to_current_user(const std::u16string& object, const std::string& sid);
  static bool add_acl_to_registry_key(const std::u16string& object, const std::string& sid);

 private:
  bool _refresh();
  bool _find(int id, bool enabled) const;
  plat::token_t _token = nullptr;
  bool _listed = false;
  std::vector<plat::luid_and_attributes_s> _privileges;
};

// Enables a privilege for the scope's life unless it was on already; only the
// scope that turned it on turns it off.
class scoped_privilege {
 public:
  explicit scoped_privilege(int id);
  ~scoped_privilege();
  scoped_privilege(const scoped_privilege&) = delete;
  scoped_privilege& operator=(const scoped_privilege&) = delete;
  bool turned_on() const { return _turned_on; }

 private:
  bool _turned_on = false;
  int _id;
  manager _manager;
};

// Takes ownership of HKLM\<path> for the process's user with full access,
// under the take-ownership privilege (false, nothing changed, without it).
bool make_registry_key_accessible(manager& m, const std::u16string& path);

// Full access for the process's user to a registry object ("MACHINE\...")
// while the guard lives; the end revokes the user's allow entries, its own
// earlier ones too.
class registry_access_guard {
 public:
  explicit registry_access_guard(const std::u16string& object);
  ~registry_access_guard();
  registry_access_guard(const registry_access_guard&) = delete;
  registry_access_guard& operator=(const registry_access_guard&) = delete;
  bool failed() const { return _failed; }
  const std::u16string& object() const { return _object; }
  // The process token's user SID (binary); empty when it could not be read.
  const std::string& user() const { return _user; }

 private:
  friend uint32_t get_current_user_sid(registry_access_guard& guard);
  std::string _user;
  bool _have_user = false;
  std::u16string _object;
  uint32_t _permissions;
  bool _failed = false;
};

// SetEntriesInAclW of one entry for sid on the object's DACL; a Windows error.
uint32_t set_registry_key_access(const char16_t* object, const std::string& sid, uint32_t permissions,
                                 uint32_t mode);
// Fills the guard's user from the process token; a Windows error.
uint32_t get_current_user_sid(registry_access_guard& guard);

}  // namespace win32::privilege
