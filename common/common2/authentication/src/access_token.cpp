#include "authentication/access_token.h"

#include "authentication/security_n.h"
#include "mtk/sync.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"

namespace {

const char16_t* const kPrivilegeNames[process_privilege_count] = {
    u"SeTakeOwnershipPrivilege", u"SeBackupPrivilege",
    u"SeRestorePrivilege",       u"SeSecurityPrivilege",
    u"SeShutdownPrivilege",      u"SeCreateSymbolicLinkPrivilege",
    u"SeIncreaseQuotaPrivilege", u"SeAssignPrimaryTokenPrivilege",
};

bool valid_index(process_privilege_t p) { return p >= 0 && p < process_privilege_count; }

// The local LUID of a privilege name; false (traced) when the name is unknown.
bool privilege_luid(const char16_t* name, plat::luid_t* luid) {
  if (plat::lookup_privilege_value(nullptr, name, luid)) return true;
  security_n::print_last_error("LookupPrivilegeValueW", TR_ERROR);
  return false;
}

// One part of the token's information in a new object; null when there is no
// token or the part cannot be read (traced).
template <class T>
std::unique_ptr<T> token_information(plat::token_t token, bool (*read)(plat::token_t, T*)) {
  if (!token) return nullptr;
  auto part = std::make_unique<T>();
  if (!read(token, part.get())) {
    security_n::print_last_error("GetTokenInformation", TR_ERROR);
    return nullptr;
  }
  return part;
}

}  // namespace

const char16_t* process_privilege_name(process_privilege_t privilege) {
  return valid_index(privilege) ? kPrivilegeNames[privilege] : nullptr;
}

// ---- access_token_c -----------------------------------------------------------------

access_token_c::access_token_c() {
  for (int& s : _privilege_states) s = privilege_unknown;
}

access_token_c::~access_token_c() { close(); }

void access_token_c::close() {
  if (_token) plat::close_token(_token);
  _token = nullptr;
}

privilege_state_t access_token_c::privilege_state(process_privilege_t privilege) const {
  return valid_index(privilege) ? privilege_state_t(_privilege_states[privilege]) : privilege_failed;
}

void access_token_c::set_privilege_state(process_privilege_t privilege, privilege_state_t state) {
  if (valid_index(privilege)) _privilege_states[privilege] = state;
}

bool access_token_c::_set_token_privilege(const char16_t* name, bool* held, bool enable) {
  ZKTR_ENTRY("access_token_c::_set_token_privilege");
  if (!_token || !name || !held) return false;
  *held = true;
  plat::luid_t luid = 0;
  if (!privilege_luid(name, &luid)) return false;
  const std::vector<plat::luid_and_attributes_s> set{{luid, enable ? plat::SE_PRIVILEGE_ENABLED : 0u}};
  plat::set_last_error(0);
  if (!plat::adjust_token_privileges(_token, false, set)) {
    security_n::print_last_error("AdjustTokenPrivileges", TR_ERROR);
    return false;
  }
  const uint32_t err = plat::last_error();
  if (err == plat::ERROR_PRIVILEGE_NOT_HELD || err == plat::ERROR_NOT_ALL_ASSIGNED) {
    ZKTR_PRINT(TR_ERROR, "Required privilege %s is not held by the client.\n", plat::utf16_to_utf8(name).c_str());
    *held = false;
  }
  return true;
}

std::unique_ptr<token_groups_t> access_token_c::get_token_groups() {
  ZKTR_ENTRY("access_token_c::get_token_groups");
  return token_information(_token, plat::get_token_groups);
}

std::unique_ptr<plat::sid_and_attributes_s> access_token_c::get_token_user() {
  ZKTR_ENTRY("access_token_c::get_token_user");
  return token_information(_token, plat::get_token_user);
}

std::unique_ptr<token_privileges_t> access_token_c::get_token_privileges() {
  ZKTR_ENTRY("access_token_c::get_token_privileges");
  return token_information(_token, plat::get_token_privileges);
}

bool access_token_c::check_token_membership(std::string_view sid, bool* member) {
  ZKTR_ENTRY("access_token_c::check_token_membership");
  if (!_token || sid.empty() || !member) return false;
  *member = false;
  auto groups = get_token_groups();
  if (!groups) return false;
  for (const auto& g : *groups) {
    if (g.sid != sid) continue;
    if (g.attributes & plat::SE_GROUP_ENABLED)
      *member = true;
    else if (g.attributes & plat::SE_GROUP_USE_FOR_DENY_ONLY)
      ZKTR_PRINT(TR_DEBUG, "The group SID is a deny-only SID.\n");
    else
      ZKTR_PRINT(TR_DEBUG, "The group SID is not enabled.\n");
    break;
  }
  return true;
}

bool access_token_c::get_logon_sid(std::string* sid) {
  ZKTR_ENTRY("access_token_c::get_logon_sid");
  if (!sid) return false;
  sid->clear();
  auto groups = get_token_groups();
  if (!groups) return false;
  for (const auto& g : *groups) {
    if ((g.attributes & plat::SE_GROUP_LOGON_ID) == 0) continue;
    if (!plat::sid_is_valid(g.sid)) {
      plat::set_last_error(plat::ERROR_INVALID_SID);
      ZKTR_PRINT(TR_ERROR, "Unable to read Logon SID (%d)\n", int(plat::last_error()));
      return false;
    }
    *sid = g.sid;
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "UNEXPECTED: No Logon SID in TokenGroups\n");
  return false;
}

bool access_token_c::print_token_privileges() {
  ZKTR_ENTRY("access_token_c::print_token_privileges");
  auto privileges = get_token_privileges();
  if (!privileges) return false;
  ZKTR_PRINT(TR_LOG, "\nToken Privileges:\n");
  for (const auto& p : *privileges) {
    std::u16string name;
    if (!plat::lookup_privilege_name(nullptr, p.luid, &name)) {
      security_n::print_last_error("LookupPrivilegeName", TR_ERROR);
      continue;
    }
    ZKTR_PRINT(TR_LOG, "%s\n", plat::utf16_to_utf8(name).c_str());
    if (p.attributes == 0) ZKTR_PRINT(TR_LOG, "\t Privilege disabled\n");
    if (p.attributes & plat::SE_PRIVILEGE_ENABLED_BY_DEFAULT)
      ZKTR_PRINT(TR_LOG, "\tThe privilege is enabled by default\n");
    if (p.attributes & plat::SE_PRIVILEGE_ENABLED) ZKTR_PRINT(TR_LOG, "\tThe privilege is enabled\n");
    if (p.attributes & plat::SE_PRIVILEGE_USED_FOR_ACCESS)
      ZKTR_PRINT(TR_LOG, "\tThe privilege was used to gain access to an object\n");
  }
  return true;
}

bool access_token_c::check_privilege(const char16_t* name, bool* enabled) {
  ZKTR_ENTRY("access_token_c::check_privilege");
  if (!_token || !name || !enabled) return false;
  *enabled = false;
  plat::luid_t luid = 0;
  if (!privilege_luid(name, &luid)) return false;
  bool result = false;
  if (!plat::privilege_check(_token, {luid}, plat::PRIVILEGE_SET_ALL_NECESSARY, &result)) {
    security_n::print_last_error("PrivilegeCheck", TR_ERROR);
    return false;
  }
  *enabled = result;
  return true;
}

// ---- the kinds of token -------------------------------------------------------------

bool process_access_token_c::_on_open_token(void* process, uint32_t desired_access) {
  ZKTR_ENTRY("process_access_token_c::_on_open_token");
  // Only the current process has a token here; another process's handle is refused.
  if (process) {
    plat::set_last_error(plat::ERROR_INVALID_HANDLE);
  } else if (plat::open_process_token(desired_access, &_token)) {
    return true;
  }
  security_n::print_last_error("OpenProcessToken", TR_ERROR);
  _token = nullptr;
  return false;
}

bool thread_access_token_c::_on_open_token(void* thread, uint32_t desired_access) {
  ZKTR_ENTRY("thread_access_token_c::_on_open_token");
  if (thread) {
    plat::set_last_error(plat::ERROR_INVALID_HANDLE);
  } else if (plat::open_thread_token(desired_access, false, &_token)) {
    return true;
  }
  security_n::print_last_error("OpenThreadToken", TR_ERROR);
  _token = nullptr;
  return false;
}

bool impersonate_access_token_c::helper_access_token_c::_on_open_token(void*, uint32_t) {
  _token = _borrowed;
  return _token != nullptr;
}

bool is_token_member_of_administrators(plat::token_t token) {
  ZKTR_ENTRY("is_token_member_of_administrators");
  const std::string admins = plat::sid_make(5, {32, 544});
  if (admins.empty()) return false;
  bool member = false;
  if (!plat::check_token_membership(token, admins, &member)) return false;
  return member;
}

// ---- the process token ----------------------------------------------------------------

namespace current_process_access_token_n {
namespace {
mtk_crit_section_c* g_lock = new mtk_crit_section_c();  // lives as long as the process
process_access_token_c* g_token = nullptr;
}  // namespace

mtk_crit_section_c& token_lock() { return *g_lock; }

process_access_token_c* _token_object() { return g_token; }

bool _open_token() {
  if (!g_token) g_token = new process_access_token_c();
  if (!g_token->token_handle()) g_token->_on_open_token(nullptr, plat::TOKEN_ADJUST_PRIVILEGES | plat::TOKEN_QUERY);
  return g_token->token_handle() != nullptr;
}

bool open_token() {
  mtk_lock_c lock(g_lock);
  return _open_token();
}

void close_token() {
  mtk_lock_c lock(g_lock);
  delete g_token;
  g_token = nullptr;
}

privilege_state_t _set_privilege(process_privilege_t privilege, bool enable) {
  ZKTR_ENTRY("current_process_access_token_n::_set_privilege");
  if (!valid_index(privilege) || !g_token) return privilege_failed;
  const privilege_state_t wanted = enable ? privilege_enabled : privilege_disabled;
  const privilege_state_t now = g_token->privilege_state(privilege);
  if (now == privilege_not_held || now == wanted) return now;
  bool held = false;
  privilege_state_t next = privilege_failed;
  if (g_token->_set_token_privilege(kPrivilegeNames[privilege], &held, enable))
    next = held ? wanted : privilege_not_held;
  g_token->set_privilege_state(privilege, next);
  return next;
}

privilege_state_t set_privilege(process_privilege_t privilege, bool enable) {
  mtk_lock_c lock(g_lock);
  if (!valid_index(privilege)) return privilege_failed;
  if (!_open_token()) return privilege_failed;
  return _set_privilege(privilege, enable);
}

bool is_privilege_enabled(process_privilege_t privilege) {
  mtk_lock_c lock(g_lock);
  if (!_open_token()) return false;
  return g_token->privilege_state(privilege) == privilege_enabled;
}

bool check_token_membership(std::string_view sid, bool* member) {
  mtk_lock_c lock(g_lock);
  return _open_token() && g_token->check_token_membership(sid, member);
}

std::unique_ptr<plat::sid_and_attributes_s> get_token_user() {
  mtk_lock_c lock(g_lock);
  return _open_token() ? g_token->get_token_user() : nullptr;
}

std::unique_ptr<token_groups_t> get_token_groups() {
  mtk_lock_c lock(g_lock);
  return _open_token() ? g_token->get_token_groups() : nullptr;
}

bool get_logon_sid(std::string* sid) {
  mtk_lock_c lock(g_lock);
  return _open_token() && g_token->get_logon_sid(sid);
}

void print_token_privileges() {
  mtk_lock_c lock(g_lock);
  if (_open_token()) g_token->print_token_privileges();
}

}  // namespace current_process_access_token_n
