// Access tokens and the process token's privilege cache.
//
//   if (current_process_access_token_n::set_privilege(backup_privilege, true) != privilege_enabled)
//     ...warn: backups will skip files the account cannot read...
//
// SIDs are byte strings in the system's binary layout (platform/accounts.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintoken.h"

class sid_c;
class mtk_crit_section_c;

// Indices of the privilege cache; no_privilege stands for none.
enum process_privilege_t : int {
  take_ownership_privilege = 0,
  backup_privilege = 1,
  restore_privilege = 2,
  security_privilege = 3,
  shutdown_privilege = 4,
  create_symbolic_link_privilege = 5,
  increase_quota_privilege = 6,
  assign_primary_token_privilege = 7,
  no_privilege = 8,
};
inline constexpr int process_privilege_count = 8;

// The system name of a privilege index; null for no_privilege and out of range.
const char16_t* process_privilege_name(process_privilege_t privilege);

enum privilege_state_t : int {
  privilege_not_held = 0,  // never asked again until the token object is made anew
  privilege_enabled = 1,
  privilege_disabled = 2,
  privilege_unknown = 3,  // nothing asked yet
  privilege_failed = 4,   // the last change failed; asked again next time
};

using token_groups_t = std::vector<plat::sid_and_attributes_s>;
using token_privileges_t = std::vector<plat::luid_and_attributes_s>;

// One open token. The object owns its handle and closes it when destroyed.
// Every operation gives false or null while the handle is null.
class access_token_c {
 public:
  access_token_c();
  // Fills the token handle from the process or thread (null: the current one).
  virtual bool _on_open_token(void* owner, uint32_t desired_access) = 0;
  virtual ~access_token_c();
  access_token_c(const access_token_c&) = delete;
  access_token_c& operator=(const access_token_c&) = delete;

  plat::token_t token_handle() const { return _token; }
  // Replaces the handle without closing the old one (borrowed handles).
  void set_token_handle(plat::token_t token) { _token = token; }

  // Enables or disables one privilege; *held false (with success) when the
  // token lacks it. False when the name is unknown or the change fails.
  bool _set_token_privilege(const char16_t* name, bool* held, bool enable);
  // Whether sid (binary) is an enabled group of the token; true when the
  // groups could be read, found or not.
  bool check_token_membership(std::string_view sid, bool* member);
  // The token's logon SID (a group with SE_GROUP_LOGON_ID): false when it has
  // none or the groups cannot be read. The sid_c form (clear, then set_values
  // from the binary form) is defined with sid_c.
  bool get_logon_sid(sid_c* sid);
  bool get_logon_sid(std::string* sid);
  // TokenGroups / TokenUser / TokenPrivileges; null (traced) on failure.
  std::unique_ptr<token_groups_t> get_token_groups();
  std::unique_ptr<plat::sid_and_attributes_s> get_token_user();
  std::unique_ptr<token_privileges_t> get_token_privileges();
  // Writes the privileges and their states to the trace at log level.
  bool print_token_privileges();
  // PrivilegeCheck of one privilege: *enabled when it is enabled.
  bool check_privilege(const char16_t* name, bool* enabled);
  void close();

  privilege_state_t privilege_state(process_privilege_t privilege) const;
  void set_privilege_state(process_privilege_t privilege, privilege_state_t state);

 protected:
  plat::token_t _token = nullptr;
  int _privilege_states[process_privilege_count];
};

// The primary token of the current process.
class process_access_token_c : public access_token_c {
 public:
  bool _on_open_token(void* process, uint32_t desired_access) override;
};

// The impersonation token of the calling thread (ERROR_NO_TOKEN when it
// impersonates no one).
class thread_access_token_c : public access_token_c {
 public:
  bool _on_open_token(void* thread, uint32_t desired_access) override;
};

namespace impersonate_access_token_c {
// Wraps a token that belongs to the caller. The user sets the handle back to
// null (set_token_handle) before destroying the helper so that it is not closed.
class helper_access_token_c : public access_token_c {
 public:
  explicit helper_access_token_c(plat::token_t borrowed) : _borrowed(borrowed) {}
  bool _on_open_token(void* owner, uint32_t desired_access) override;

 private:
  plat::token_t _borrowed;
};
}  // namespace impersonate_access_token_c

// Whether the token (null: the thread's own) is a member of BUILTIN\Administrators.
bool is_token_member_of_administrators(plat::token_t token);

// The process token, made on first use, with its cache of eight privilege
// states. Every function but _open_token takes the token lock for its run.
namespace current_process_access_token_n {

mtk_crit_section_c& token_lock();
// The process token object (null before the first open); callers hold the lock.
process_access_token_c* _token_object();
// Makes the object when there is none and opens its handle with
// TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY; true when the handle is set. Callers hold the lock.
bool _open_token();
// The cached change of one privilege; callers hold the lock and opened the token.
privilege_state_t _set_privilege(process_privilege_t privilege, bool enable);
bool open_token();
// Drops the object; the cache starts again at unknown on the next open.
void close_token();
privilege_state_t set_privilege(process_privilege_t privilege, bool enable);
// True when this cache enabled the privilege; the token is not asked.
bool is_privilege_enabled(process_privilege_t privilege);
bool check_token_membership(std::string_view sid, bool* member);
std::unique_ptr<plat::sid_and_attributes_s> get_token_user();
std::unique_ptr<token_groups_t> get_token_groups();
// The sid_c form is defined with sid_c (the binary one under the lock, then set_values).
bool get_logon_sid(sid_c* sid);
bool get_logon_sid(std::string* sid);
void print_token_privileges();

}  // namespace current_process_access_token_n
