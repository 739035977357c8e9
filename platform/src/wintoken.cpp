/*
 * Models access tokens on a POSIX host: a handle pairs the access it was opened with and a shared
 * state holding user, groups and privileges. Public calls resolve a handle through state_of, which
 * checks both the handle and its access, and then work on the state under its own mutex. The
 * process state is built at first use from a text file or built-in defaults, while impersonation
 * is a per-thread pointer to a state. Handles opened on one token share its state, so a privilege
 * change through one shows in the others; duplicating takes a separate copy. access_check
 * evaluates a binary security descriptor against that state.
 */
#include "platform/wintoken.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/byte_order.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/text_lines.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "token_internal.h"

namespace plat {

struct token_s {
  // Shared with other handles, with g_process or with a thread's impersonation, so the state
  // outlives the closing of this handle.
  std::shared_ptr<token_state_s> state;
  // The rights requested at opening, stored as given. They limit what this handle may do, not what
  // the token's user may do.
  uint32_t access = 0;
};

namespace {

// The system's numbering of privileges.
struct privilege_row_s {
  luid_t luid;
  const char16_t* name;
};
const privilege_row_s kPrivileges[] = {
    {2, u"SeCreateTokenPrivilege"},
    {3, u"SeAssignPrimaryTokenPrivilege"},
    {4, u"SeLockMemoryPrivilege"},
    {5, u"SeIncreaseQuotaPrivilege"},
    {6, u"SeMachineAccountPrivilege"},
    {7, u"SeTcbPrivilege"},
    {8, u"SeSecurityPrivilege"},
    {9, u"SeTakeOwnershipPrivilege"},
    {10, u"SeLoadDriverPrivilege"},
    {11, u"SeSystemProfilePrivilege"},
    {12, u"SeSystemtimePrivilege"},
    {13, u"SeProfileSingleProcessPrivilege"},
    {14, u"SeIncreaseBasePriorityPrivilege"},
    {15, u"SeCreatePagefilePrivilege"},
    {16, u"SeCreatePermanentPrivilege"},
    {17, u"SeBackupPrivilege"},
    {18, u"SeRestorePrivilege"},
    {19, u"SeShutdownPrivilege"},
    {20, u"SeDebugPrivilege"},
    {21, u"SeAuditPrivilege"},
    {22, u"SeSystemEnvironmentPrivilege"},
    {23, u"SeChangeNotifyPrivilege"},
    {24, u"SeRemoteShutdownPrivilege"},
    {25, u"SeUndockPrivilege"},
    {26, u"SeSyncAgentPrivilege"},
    {27, u"SeEnableDelegationPrivilege"},
    {28, u"SeManageVolumePrivilege"},
    {29, u"SeImpersonatePrivilege"},
    {30, u"SeCreateGlobalPrivilege"},
    {31, u"SeTrustedCredManAccessPrivilege"},
    {32, u"SeRelabelPrivilege"},
    {33, u"SeIncreaseWorkingSetPrivilege"},
    {34, u"SeTimeZonePrivilege"},
    {35, u"SeCreateSymbolicLinkPrivilege"},
    {36, u"SeDelegateSessionUserImpersonatePrivilege"},
};
// These two numbers must agree with the rows of kPrivileges, because access_check looks them up in
// the token by number alone.
constexpr luid_t kSecurityPrivilege = 8;
constexpr luid_t kTakeOwnershipPrivilege = 9;

// Logon rights have no number here, so they can be recognised by name but not held in a token's
// privilege list.
const char16_t* const kLogonRights[] = {
    u"SeInteractiveLogonRight",
    u"SeNetworkLogonRight",
    u"SeBatchLogonRight",
    u"SeServiceLogonRight",
    u"SeDenyInteractiveLogonRight",
    u"SeDenyNetworkLogonRight",
    u"SeDenyBatchLogonRight",
    u"SeDenyServiceLogonRight",
    u"SeRemoteInteractiveLogonRight",
    u"SeDenyRemoteInteractiveLogonRight",
};

// The default process identity: LocalSystem holding the nine privileges the engine uses.
const luid_t kDefaultPrivileges[] = {9, 17, 18, 8, 19, 35, 5, 3, 10};

// Guards the handle set and, through it, the lifetime of each token_s: a handle leaves the set
// under this lock before it is deleted.
std::mutex g_handles_mutex;
std::set<token_s*> g_token_handles;  // live handles: a stale or foreign one is refused, not followed

// Guards g_process and its first loading, so two threads opening the token at once get the same
// state.
std::mutex g_process_mutex;
std::shared_ptr<token_state_s> g_process;

// Empty means the thread is not impersonating. The state may be shared with open handles, so its
// contents still need its mutex.
thread_local std::shared_ptr<token_state_s> t_impersonation;

std::atomic<uint64_t> g_adjust_calls{0};
// An error code to be returned by one later adjust call; zero means none is waiting.
std::atomic<uint32_t> g_fail_next_adjust{0};

// The state behind a live handle that was opened with the access; null (with the error) otherwise.
std::shared_ptr<token_state_s> state_of(token_t token, uint32_t access) {
  // Held over both the lookup and the reads of the handle, so close_token cannot delete it in
  // between. The returned shared pointer then keeps the state alive without this lock.
  std::lock_guard<std::mutex> g(g_handles_mutex);
  if (!token || !g_token_handles.count(token)) {
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Every requested bit must be present: a handle opened with bits 0x8 fails a request for 0x28,
  // since 0x8 & 0x28 is 0x8.
  if ((token->access & access) != access) {
    set_last_error(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return token->state;
}

// Locks the source state itself, so the caller must not already hold that mutex. The new state
// needs no lock while it is filled, as no other thread can see it yet.
std::shared_ptr<token_state_s> copy_state(token_state_s& from, token_type_t type,
                                          security_impersonation_level_t level) {
  auto s = std::make_shared<token_state_s>();
  std::lock_guard<std::mutex> g(from.m);
  s->user = from.user;
  s->groups = from.groups;
  s->privileges = from.privileges;
  s->type = type;
  s->level = level;
  return s;
}

std::string trim(std::string_view s) { return std::string(trimmed(s)); }

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string default_process_token_text() {
  std::string t = "user S-1-5-18\n";
  t += "group S-1-5-32-544 0xF\n";
  t += "group S-1-1-0 0x7\n";
  t += "group S-1-5-11 0x7\n";
  t += "group S-1-5-5-0-999 0xC0000007\n";
  // Privileges are written by name because the parser looks them up by name. Number 9 becomes
  // "privilege SeTakeOwnershipPrivilege 0", which is held but not enabled. Each default number
  // needs a row in kPrivileges to have a name.
  for (luid_t l : kDefaultPrivileges) t += "privilege " + utf16_to_utf8(privilege_by_luid(l)) + " 0\n";
  return t;
}

// The process token, read from the host's file at first use.
std::shared_ptr<token_state_s> process_state() {
  std::lock_guard<std::mutex> g(g_process_mutex);
  if (g_process) return g_process;
  std::string text;
  std::ifstream in(host_path("security/process_token.conf"), std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  } else {
    // The defaults pass through the same parser as a file, so both sources obey the same rules.
    text = default_process_token_text();
  }
  auto s = std::make_shared<token_state_s>();
  // g_process stays empty after a parse failure, so the next call reads the source again instead
  // of remembering the failure.
  if (!parse_process_token(text, &s->user, &s->groups, &s->privileges)) return nullptr;  // error set
  s->type = TokenPrimary;
  s->level = SecurityAnonymous;
  g_process = s;
  return g_process;
}

// The user's own SID matches whatever its attributes. For groups the first entry with the SID
// decides: a deny-only group matches just when for_deny is set, and another group matches when it
// is enabled.
bool user_or_group_matches(const token_state_s& t, std::string_view sid, bool for_deny) {
  if (t.user.sid == sid) return true;
  for (const auto& g : t.groups) {
    if (g.sid != sid) continue;
    if (g.attributes & SE_GROUP_USE_FOR_DENY_ONLY) return for_deny;
    return (g.attributes & SE_GROUP_ENABLED) != 0;
  }
  return false;
}

// A privilege that is held but disabled gives the same answer as one that is absent.
bool privilege_enabled(const token_state_s& t, luid_t luid) {
  for (const auto& p : t.privileges)
    if (p.luid == luid) return (p.attributes & SE_PRIVILEGE_ENABLED) != 0;
  return false;
}

}  // namespace

// ---- shared helpers --------------------------------------------------------------------

token_t make_token(std::shared_ptr<token_state_s> state, uint32_t access) {
  // The handle starts with one reference to the state and must be released through close_token,
  // which removes it from the set and deletes it.
  auto* t = new token_s{std::move(state), access};
  std::lock_guard<std::mutex> g(g_handles_mutex);
  g_token_handles.insert(t);
  return t;
}

// Folds A to Z only, independent of locale, which is enough for the ASCII names in the tables
// here.
std::u16string fold(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return r;
}

// A null luid is accepted for a caller that only asks whether the name exists. When no name
// matches, the output is left as it was.
bool privilege_by_name(std::u16string_view name, luid_t* luid) {
  const std::u16string f = fold(name);
  for (const auto& r : kPrivileges)
    if (fold(r.name) == f) {
      if (luid) *luid = r.luid;
      return true;
    }
  return false;
}

const char16_t* privilege_by_luid(luid_t luid) {
  for (const auto& r : kPrivileges)
    if (r.luid == luid) return r.name;
  return nullptr;
}

bool is_logon_right(std::u16string_view name) {
  const std::u16string f = fold(name);
  for (const char16_t* r : kLogonRights)
    if (fold(r) == f) return true;
  return false;
}

// Accepts decimal, or hexadecimal after 0x, without sign or blanks. "0x1F" becomes 1 * 16 + 15 =
// 31, while a bare "0x" fails because x is no decimal digit. The output is written only on
// success.
bool parse_u32(std::string_view text, uint32_t* value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // The digit limit keeps the 64-bit sum from overflowing: ten decimal digits reach at most
  // 9999999999, which the range check below then refuses. Leading zeros count towards the limit.
  if (text.empty() || text.size() > (base == 16 ? 8u : 10u)) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * base + d;
  }
  if (v > 0xFFFFFFFFull) return false;
  *value = uint32_t(v);
  return true;
}

// ---- privileges and generic rights ----------------------------------------------------

void map_generic_mask(uint32_t* mask, const generic_mapping_s& m) {
  if (!mask) return;
  uint32_t v = *mask;
  if (v & GENERIC_READ) v |= m.generic_read;
  if (v & GENERIC_WRITE) v |= m.generic_write;
  if (v & GENERIC_EXECUTE) v |= m.generic_execute;
  if (v & GENERIC_ALL) v |= m.generic_all;
  *mask = v & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

bool lookup_privilege_value(const char16_t* system, const char16_t* name, luid_t* luid) {
  // Only the local system is served: null or an empty name means local, and another name is
  // refused.
  if (system && *system) return fail_with_error(ERROR_BAD_NETPATH);
  if (!name || !luid) return fail_with_error(ERROR_INVALID_PARAMETER);
  if (!privilege_by_name(name, luid)) return fail_with_error(ERROR_NO_SUCH_PRIVILEGE);
  return true;
}

bool lookup_privilege_name(const char16_t* system, luid_t luid, std::u16string* name) {
  if (system && *system) return fail_with_error(ERROR_BAD_NETPATH);
  if (!name) return fail_with_error(ERROR_INVALID_PARAMETER);
  const char16_t* n = privilege_by_luid(luid);
  if (!n) return fail_with_error(ERROR_NO_SUCH_PRIVILEGE);
  *name = n;
  return true;
}

// ---- opening and closing ---------------------------------------------------------------

bool open_process_token(uint32_t desired_access, token_t* token) {
  if (!token) return fail_with_error(ERROR_INVALID_PARAMETER);
  // Handles to the process token share one state, so adjusting privileges through one handle
  // changes what the others report.
  auto s = process_state();
  if (!s) return false;
  *token = make_token(std::move(s), desired_access);
  return true;
}

bool open_thread_token(uint32_t desired_access, bool open_as_self, token_t* token) {
  if (!token) return fail_with_error(ERROR_INVALID_PARAMETER);
  // A thread without impersonation has no token of its own; the caller gets an error here, not the
  // process token.
  if (!t_impersonation) return fail_with_error(ERROR_NO_TOKEN);
  *token = make_token(t_impersonation, desired_access);
  return true;
}

bool duplicate_token(token_t token, uint32_t desired_access, security_impersonation_level_t level, token_type_t type,
                     token_t* out) {
  if (!out) return fail_with_error(ERROR_INVALID_PARAMETER);
  // The source handle must carry TOKEN_DUPLICATE. The result gets a copied state, so later
  // privilege changes on either token do not reach the other.
  auto s = state_of(token, TOKEN_DUPLICATE);
  if (!s) return false;
  if (type != TokenPrimary && type != TokenImpersonation) return fail_with_error(ERROR_INVALID_PARAMETER);
  if (level > SecurityDelegation) return fail_with_error(ERROR_BAD_IMPERSONATION_LEVEL);
  *out = make_token(copy_state(*s, type, level), desired_access ? desired_access : token->access);
  return true;
}

bool close_token(token_t token) {
  {
    std::lock_guard<std::mutex> g(g_handles_mutex);
    // Erasing is the test as well: null, unknown and already closed handles all fail here. Only
    // the caller whose erase succeeded goes on to delete, so that can happen outside the lock.
    if (!token || !g_token_handles.erase(token)) return fail_with_error(ERROR_INVALID_HANDLE);
  }
  delete token;
  return true;
}

// ---- impersonation --------------------------------------------------------------------

bool impersonate_self(security_impersonation_level_t level) {
  if (level > SecurityDelegation) return fail_with_error(ERROR_BAD_IMPERSONATION_LEVEL);
  auto s = process_state();
  if (!s) return false;
  // The thread gets a copy, so privileges enabled while impersonating leave the process token as
  // it was. An earlier impersonation is replaced, not stacked.
  t_impersonation = copy_state(*s, TokenImpersonation, level);
  return true;
}

bool impersonate_logged_on_user(token_t token) {
  auto s = state_of(token, TOKEN_QUERY);
  if (!s) return false;
  bool primary;
  {
    std::lock_guard<std::mutex> g(s->m);
    primary = s->type == TokenPrimary;
  }
  // A primary token is copied into an impersonation one. A token that already is one is shared, so
  // later adjustments through its handle also affect this thread.
  t_impersonation = primary ? copy_state(*s, TokenImpersonation, SecurityImpersonation) : s;
  return true;
}

bool revert_to_self() {
  // Drops only this thread's reference; handles opened on the impersonated state go on working.
  t_impersonation.reset();
  return true;
}

// ---- information ----------------------------------------------------------------------

namespace {

// A copy of one part of the token's state, taken under its lock.
template <class T>
bool read_state(token_t token, T* out, T token_state_s::*part) {
  if (!out) return fail_with_error(ERROR_INVALID_PARAMETER);
  auto s = state_of(token, TOKEN_QUERY);
  if (!s) return false;
  std::lock_guard<std::mutex> g(s->m);
  *out = (*s).*part;
  return true;
}

}  // namespace

bool get_token_user(token_t token, sid_and_attributes_s* user) {
  return read_state(token, user, &token_state_s::user);
}

bool get_token_groups(token_t token, std::vector<sid_and_attributes_s>* groups) {
  return read_state(token, groups, &token_state_s::groups);
}

bool get_token_privileges(token_t token, std::vector<luid_and_attributes_s>* privileges) {
  return read_state(token, privileges, &token_state_s::privileges);
}

bool get_token_type(token_t token, token_type_t* type) { return read_state(token, type, &token_state_s::type); }

// Returns true even if some privileges are not held, so the caller must read the last error to
// tell a full change from a partial one.
bool adjust_token_privileges(token_t token, bool disable_all, const std::vector<luid_and_attributes_s>& changes) {
  auto s = state_of(token, TOKEN_ADJUST_PRIVILEGES);
  if (!s) return false;
  g_adjust_calls.fetch_add(1);
  // Taking the stored error resets it to zero, so just one call fails, before it changes anything.
  // Calls refused by state_of are neither counted nor use up the error.
  if (uint32_t e = g_fail_next_adjust.exchange(0)) return fail_with_error(e);
  std::lock_guard<std::mutex> g(s->m);
  bool all_assigned = true;
  if (disable_all) {
    // Disabling all ignores the list of changes and keeps the privileges in the token, so they can
    // be enabled again.
    for (auto& p : s->privileges) p.attributes &= ~SE_PRIVILEGE_ENABLED;
  } else {
    for (const auto& c : changes) {
      // Searched afresh for each change, since an erase invalidates iterators. A second change to
      // a privilege just removed counts as not assigned.
      auto it = s->privileges.begin();
      while (it != s->privileges.end() && it->luid != c.luid) ++it;
      if (it == s->privileges.end()) {
        all_assigned = false;
        // A missing privilege does not stop the rest: the other changes still apply.
        continue;
      }
      // Removal is tested first, so it wins when the enabled bit is set too. A removed privilege
      // cannot be enabled later through this state.
      if (c.attributes & SE_PRIVILEGE_REMOVED)
        s->privileges.erase(it);
      else if (c.attributes & SE_PRIVILEGE_ENABLED)
        it->attributes |= SE_PRIVILEGE_ENABLED;
      else
        it->attributes &= ~SE_PRIVILEGE_ENABLED;
    }
  }
  set_last_error(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return true;
}

bool privilege_check(token_t token, const std::vector<luid_t>& privileges, uint32_t control, bool* result) {
  if (!result) return fail_with_error(ERROR_INVALID_PARAMETER);
  auto s = state_of(token, TOKEN_QUERY);
  if (!s) return false;
  std::lock_guard<std::mutex> g(s->m);
  // With two privileges listed and one enabled, the count is 1: true for any-of, false when all
  // are necessary. An empty list gives false both ways.
  size_t enabled = 0;
  for (luid_t l : privileges) enabled += privilege_enabled(*s, l) ? 1 : 0;
  *result = (control & PRIVILEGE_SET_ALL_NECESSARY) ? (enabled == privileges.size() && enabled > 0) : enabled > 0;
  return true;
}

bool check_token_membership(token_t token, std::string_view sid, bool* is_member) {
  if (!is_member || !sid_is_valid(sid)) return fail_with_error(ERROR_INVALID_PARAMETER);
  std::shared_ptr<token_state_s> s;
  if (token) {
    s = state_of(token, TOKEN_QUERY);
    if (!s) return false;
  } else {
    // Without a handle the thread's impersonation is used, else a temporary copy of the process
    // token. The copy is needed because the type test below refuses a primary token.
    s = t_impersonation ? t_impersonation : process_state();
    if (!s) return false;
    if (!t_impersonation) s = copy_state(*s, TokenImpersonation, SecurityIdentification);
  }
  std::lock_guard<std::mutex> g(s->m);
  if (s->type != TokenImpersonation) return fail_with_error(ERROR_NO_IMPERSONATION_TOKEN);
  *is_member = user_or_group_matches(*s, sid, false);
  return true;
}

// The return value tells whether the check could be made, and status whether access is granted. A
// denial thus returns true with status false, granted zero and the last error set.
bool access_check(std::string_view descriptor, token_t token, uint32_t desired, const generic_mapping_s& mapping,
                  uint32_t* granted, bool* status) {
  if (!granted || !status) return fail_with_error(ERROR_INVALID_PARAMETER);
  *granted = 0;
  *status = false;
  auto s = state_of(token, TOKEN_QUERY);
  if (!s) return false;
  std::lock_guard<std::mutex> g(s->m);
  if (s->type != TokenImpersonation) return fail_with_error(ERROR_NO_IMPERSONATION_TOKEN);

  const auto* d = reinterpret_cast<const unsigned char*>(descriptor.data());
  const size_t n = descriptor.size();
  // The fixed header takes 20 bytes: control at offset 2, owner offset at 4, DACL offset at 16.
  // Nothing past the first checks is read until the length is known to cover it.
  if (n < 20 || d[0] != 1 || !(le_n::get16(d + 2) & SE_SELF_RELATIVE)) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
  const uint16_t control = le_n::get16(d + 2);
  const uint32_t dacl_at = le_n::get32(d + 16);

  map_generic_mask(&desired, mapping);
  // MAXIMUM_ALLOWED is a request mode, not a right, so it is taken out before the remaining bits
  // are compared with what the entries allow.
  const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
  desired &= ~MAXIMUM_ALLOWED;
  uint32_t by_privilege = 0;
  // This right comes from a privilege alone. Without it the check ends at once, with a more
  // specific error than a plain denial.
  if (desired & ACCESS_SYSTEM_SECURITY) {
    if (!privilege_enabled(*s, kSecurityPrivilege)) {
      set_last_error(ERROR_PRIVILEGE_NOT_HELD);
      return true;
    }
    by_privilege = ACCESS_SYSTEM_SECURITY;
    desired &= ~ACCESS_SYSTEM_SECURITY;
  }
  // Taking ownership is the privilege's to grant, whatever the entries say.
  if ((desired & WRITE_OWNER) && privilege_enabled(*s, kTakeOwnershipPrivilege)) {
    by_privilege |= WRITE_OWNER;
    desired &= ~WRITE_OWNER;
  }

  // The owner: the user or an enabled group (a deny-only one for deny entries).
  const uint32_t owner_at = le_n::get32(d + 4);
  bool owner = false, owner_for_deny = false;
  if (owner_at != 0) {
    // The test against n comes before the subtraction, which would wrap round otherwise. Eight
    // bytes must remain so that the SID's count byte can be read.
    if (owner_at < 20 || owner_at > n || n - owner_at < 8) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
    const size_t length = sid_length_required(d[owner_at + 1]);
    if (d[owner_at + 1] > SID_MAX_SUB_AUTHORITIES || length > n - owner_at) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
    const std::string_view sid(reinterpret_cast<const char*>(d + owner_at), length);
    if (!sid_is_valid(sid)) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
    owner = user_or_group_matches(*s, sid, false);
    owner_for_deny = user_or_group_matches(*s, sid, true);
  }

  uint32_t allowed = 0;
  if (!(control & SE_DACL_PRESENT) || dacl_at == 0) {
    // No DACL: everything asked; the maximum is all rights of the object kind.
    allowed = desired;
    if (maximum) allowed |= mapping.generic_all ? mapping.generic_all : (STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL);
  } else {
    // A DACL that is present but has no entries reaches this branch and grants nothing beyond the
    // owner's implied rights, unlike a missing one.
    if (dacl_at < 20 || dacl_at > n || n - dacl_at < 8) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
    const unsigned char* acl = d + dacl_at;
    const uint16_t acl_size = le_n::get16(acl + 2);
    const uint16_t count = le_n::get16(acl + 4);
    if ((acl[0] != 2 && acl[0] != 4) || acl_size < 8 || acl_size > n - dacl_at)
      return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
    struct entry_s {
      uint8_t type;
      uint32_t mask;
      std::string_view sid;
    };
    std::vector<entry_s> entries;
    size_t at = 8;
    for (uint16_t i = 0; i < count; ++i) {
      // at stays within acl_size because each entry's size is checked before it is added, so this
      // subtraction cannot wrap. A count larger than the entries that fit ends in an error.
      if (acl_size - at < 4) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
      const unsigned char* ace = acl + at;
      const uint8_t type = ace[0], flags = ace[1];
      const uint16_t size = le_n::get16(ace + 2);
      if (size < 4 || size > acl_size - at) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
      at += size;
      // Inherit-only entries are meant for child objects and do not apply to this one. They are
      // skipped only after their size has been checked and stepped over.
      if (flags & INHERIT_ONLY_ACE) continue;
      if (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE) continue;
      // Four bytes of header, four of mask and at least eight of SID make 16.
      if (size < 16) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
      const std::string_view sid(reinterpret_cast<const char*>(ace + 8), sid_length_required(ace[9]));
      if (ace[9] > SID_MAX_SUB_AUTHORITIES || sid.size() > size - 8u || !sid_is_valid(sid))
        return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
      // Generic rights in an entry mean the object's own (SetEntriesInAcl leaves them).
      uint32_t mask = le_n::get32(ace + 4);
      map_generic_mask(&mask, mapping);
      // The SID is a view into the descriptor, valid for the length of this call.
      entries.push_back({type, mask, sid});
    }
    // The owner may always read and rewrite the DACL, unless entries for the
    // owner-rights SID say what the owner gets instead.
    static const std::string_view owner_rights("\x01\x01\x00\x00\x00\x00\x00\x03\x04\x00\x00\x00", 12);
    bool rights_listed = false;
    for (const entry_s& e : entries) rights_listed = rights_listed || e.sid == owner_rights;
    if (owner && !rights_listed) allowed = READ_CONTROL | WRITE_DAC;
    uint32_t denied = 0;
    // Order matters: the first matching entry to mention a bit settles it. Allow 0x1 followed by
    // deny 0x3 leaves allowed 0x1 and denied 0x2, and a later allow of 0x2 adds nothing.
    for (const entry_s& e : entries) {
      const bool is_rights = e.sid == owner_rights;
      if (e.type == ACCESS_ALLOWED_ACE_TYPE) {
        if (is_rights ? owner : user_or_group_matches(*s, e.sid, false)) allowed |= e.mask & ~denied;
      } else if (is_rights ? owner_for_deny : user_or_group_matches(*s, e.sid, true)) {
        denied |= e.mask & ~allowed;
      }
    }
  }
  const uint32_t result = (maximum ? allowed : desired) | by_privilege;
  // All or nothing: asking for 0x3 when only 0x1 is allowed is denied. Bits named beside
  // MAXIMUM_ALLOWED must be allowed too, and an empty result counts as a denial.
  if ((desired & ~allowed) != 0 || result == 0) {
    set_last_error(ERROR_ACCESS_DENIED);
    return true;
  }
  *granted = result;
  *status = true;
  return true;
}

// ---- files ---------------------------------------------------------------------------

bool query_file_access(int fd, uint32_t* granted) {
  if (!granted) return fail_with_error(ERROR_INVALID_PARAMETER);
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return fail_with_error(ERROR_INVALID_HANDLE);
  uint32_t write = FILE_GENERIC_WRITE;
  // A descriptor in append mode cannot overwrite existing data, so the plain write right is
  // withheld while the other write rights stay.
  if (fl & O_APPEND) write &= ~FILE_WRITE_DATA;
  switch (fl & O_ACCMODE) {
    case O_RDONLY:
      *granted = FILE_GENERIC_READ;
      break;
    case O_WRONLY:
      *granted = write;
      break;
    default:
      *granted = FILE_GENERIC_READ | write;
      break;
  }
  return true;
}

// ---- the process token file ------------------------------------------------------------

bool parse_process_token(std::string_view text, sid_and_attributes_s* user, std::vector<sid_and_attributes_s>* groups,
                         std::vector<luid_and_attributes_s>* privileges) {
  if (!user || !groups || !privileges) return fail_with_error(ERROR_INVALID_PARAMETER);
  // Results gather in locals and move to the caller only at the end, so a failed parse leaves the
  // outputs unchanged.
  sid_and_attributes_s u;
  std::vector<sid_and_attributes_s> gs;
  std::vector<luid_and_attributes_s> ps;
  bool have_user = false;
  size_t pos = 0;
  std::string_view raw;
  while (plat::next_line(text, &pos, &raw)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const auto w = words(line);
    if (w.empty()) continue;  // white space other than blanks and tabs
    uint32_t attributes = 0;
    std::string sid;
    // Each branch tests the whole shape of its line, so a malformed line or a second user falls
    // through to the final error.
    if (w[0] == "user" && w.size() == 2 && !have_user && sid_from_text(w[1], &sid)) {
      u.sid = sid;
      have_user = true;
    } else if (w[0] == "group" && w.size() == 3 && sid_from_text(w[1], &sid) && parse_u32(w[2], &attributes)) {
      gs.push_back({sid, attributes});
    } else if (w[0] == "privilege" && w.size() == 3 && parse_u32(w[2], &attributes)) {
      luid_t luid = 0;
      if (!privilege_by_name(utf8_to_utf16(w[1]), &luid)) return fail_with_error(ERROR_INVALID_DATA);
      // A repeated privilege is refused, as lookups stop at the first entry with a number.
      for (const auto& p : ps)
        if (p.luid == luid) return fail_with_error(ERROR_INVALID_DATA);
      ps.push_back({luid, attributes});
    } else {
      return fail_with_error(ERROR_INVALID_DATA);
    }
  }
  if (!have_user) return fail_with_error(ERROR_INVALID_DATA);
  *user = std::move(u);
  *groups = std::move(gs);
  *privileges = std::move(ps);
  return true;
}

void reset_process_token() {
  std::lock_guard<std::mutex> g(g_process_mutex);
  // The next use reads the file again. Handles and impersonations already open keep the old state.
  g_process.reset();
}

uint64_t token_adjust_calls() { return g_adjust_calls.load(); }

void fail_next_token_adjust(uint32_t error) { g_fail_next_adjust.store(error); }

}  // namespace plat
