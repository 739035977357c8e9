#include "system_wrappers/privilege.h"

#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/named_security.h"
#include "platform/registry.h"
#include "platform/wintoken.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace win32::privilege {
namespace {

const char16_t* const names[privilege_count] = {
    u"SeChangeNotifyPrivilege",       u"SeTakeOwnershipPrivilege",     u"SeMachineAccountPrivilege",
    u"SeCreatePagefilePrivilege",     u"SeSyncAgentPrivilege",         u"SeSecurityPrivilege",
    u"SeSystemtimePrivilege",         u"SeCreatePermanentPrivilege",   u"SeAuditPrivilege",
    u"SeRestorePrivilege",            u"SeIncreaseQuotaPrivilege",     u"SeIncreaseBasePriorityPrivilege",
    u"SeTcbPrivilege",                u"SeManageVolumePrivilege",      u"SeProfileSingleProcessPrivilege",
    u"SeCreateTokenPrivilege",        u"SeLockMemoryPrivilege",        u"SeCreateGlobalPrivilege",
    u"SeBackupPrivilege",             u"SeUndockPrivilege",            u"SeImpersonatePrivilege",
    u"SeEnableDelegationPrivilege",   u"SeAssignPrimaryTokenPrivilege", u"SeUnsolicitedInputPrivilege",
    u"SeDebugPrivilege",              u"SeLoadDriverPrivilege",        u"SeSystemProfilePrivilege",
    u"SeRemoteShutdownPrivilege",     u"SeSystemEnvironmentPrivilege", u"SeShutdownPrivilege",
};

bool lookup(int id, plat::luid_t* luid) {
  const char16_t* name = privilege_name(id);
  if (name && plat::lookup_privilege_value(nullptr, name, luid)) return true;
  ZKTR_ENTRY("manager::lookup_privilege");
  ZKTR_PRINT(TR_ERROR, "Lookup privilege value failed!, the privilege name is %s",
             name ? wstring_to_utf8(name).c_str() : "");
  return false;
}

}  // namespace

const char16_t* privilege_name(int id) { return id >= 0 && id < privilege_count ? names[id] : nullptr; }

manager::manager() {
  if (!plat::open_process_token(plat::TOKEN_ADJUST_PRIVILEGES | plat::TOKEN_QUERY, &_token)) {
    _token = nullptr;
    return;
  }
  _refresh();
}

manager::~manager() {
  if (_token) plat::close_token(_token);
}

// A list that cannot be read is not used; the read is not tried again.
bool manager::_refresh() {
  _privileges.clear();
  _listed = _token && plat::get_token_privileges(_token, &_privileges);
  if (!_listed) _privileges.clear();
  return _listed;
}

bool manager::_find(int id, bool enabled) const {
  plat::luid_t luid = 0;
  if (!lookup(id, &luid) || !_listed) return false;
  for (const auto& p : _privileges)
    if (p.luid == luid) return !enabled || (p.attributes & plat::SE_PRIVILEGE_ENABLED);
  return false;
}

bool manager::has_privilege(int id) const { return _find(id, false); }
bool manager::is_privilege_enable(int id) const { return _find(id, true); }

bool manager::turn_privilege(int id, bool on) {
  ZKTR_ENTRY("manager::turn_privilege");
  plat::luid_t luid = 0;
  if (!lookup(id, &luid)) return false;
  plat::set_last_error(0);
  // Success with ERROR_NOT_ALL_ASSIGNED means the token does not hold it.
  if (!_token || !plat::adjust_token_privileges(_token, false, {{luid, on ? plat::SE_PRIVILEGE_ENABLED : 0u}}) ||
      plat::last_error() != 0) {
    ZKTR_PRINT(TR_ERROR, "Adjust privilege value failed!, the privilege name is %s",
               wstring_to_utf8(privilege_name(id)).c_str());
    return false;
  }
  return _refresh();
}

namespace {

constexpr uint32_t generic_all = plat::GENERIC_ALL;

// The process token's user, through a token opened for the query alone.
uint32_t process_user(std::string* sid) {
  plat::token_t t = nullptr;
  if (!plat::open_process_token(plat::TOKEN_QUERY | plat::TOKEN_IMPERSONATE | plat::TOKEN_DUPLICATE, &t))
    return plat::last_error();
  plat::sid_and_attributes_s user;
  const bool ok = plat::get_token_user(t, &user);
  const uint32_t e = ok ? 0 : plat::last_error();
  plat::close_token(t);
  if (ok) *sid = user.sid;
  return e;
}

}  // namespace

bool manager::set_owner_to_current_user(const std::u16string& object, const std::string& sid) {
  const uint32_t r = plat::set_named_security_info(wstring_to_utf8(object), plat::SE_REGISTRY_KEY,
                                                   plat::OWNER_SECURITY_INFORMATION, sid.data(), nullptr, nullptr, nullptr);
  if (r == 0) return true;
  ZKTR_ENTRY("manager::set_owner_to_current_user");
  ZKTR_PRINT(TR_ERROR, "Failed to set owner to current user! Return:%d Error: %d\n", int(r), int(plat::last_error()));
  return false;
}

bool manager::add_acl_to_registry_key(const std::u16string& object, const std::string& sid) {
  ZKTR_ENTRY("manager::add_acl_to_registry_key");
  std::vector<uint8_t> sd;
  uint32_t r = plat::get_named_security_info(wstring_to_utf8(object), plat::SE_REGISTRY_KEY,
                                             plat::DACL_SECURITY_INFORMATION, &sd);
  if (r != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to get named security info! Return:%d Error: %d\n", int(r), int(plat::last_error()));
    return false;
  }
  plat::sd_parts_s parts;
  plat::parse_self_relative_sd(sd.data(), sd.size(), &parts);
  std::vector<uint8_t> acl;
  r = plat::set_entries_in_acl({{generic_all, plat::SET_ACCESS, plat::SUB_CONTAINERS_AND_OBJECTS_INHERIT, sid}},
                               parts.dacl.empty() ? nullptr : parts.dacl.data(), &acl);
  if (r != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to set entries in acl ! Return:%d Error: %d\n", int(r), int(plat::last_error()));
    return false;
  }
  r = plat::set_named_security_info(wstring_to_utf8(object), plat::SE_REGISTRY_KEY, plat::DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, acl.data(), nullptr);
  if (r != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to add acl to registry key! Return:%d Error: %d\n", int(r), int(plat::last_error()));
    return false;
  }
  return true;
}

bool manager::adjust_registry_key_security(const std::u16string& path) {
  ZKTR_ENTRY("manager::adjust_registry_key_security");
  plat::token_t t = nullptr;
  if (!plat::open_process_token(plat::TOKEN_QUERY | plat::TOKEN_IMPERSONATE | plat::TOKEN_DUPLICATE, &t)) {
    ZKTR_PRINT(TR_ERROR, "Failed to open process token! Error: %d\n", int(plat::last_error()));
    return false;
  }
  plat::sid_and_attributes_s user;
  const bool got = plat::get_token_user(t, &user);
  plat::close_token(t);
  if (!got) {
    ZKTR_PRINT(TR_ERROR, "Failed to get token information! Error: %d\n", int(plat::last_error()));
    return false;
  }
  const std::u16string object = u"MACHINE\\" + path;
  return set_owner_to_current_user(object, user.sid) && add_acl_to_registry_key(object, user.sid);
}

bool make_registry_key_accessible(manager& m, const std::u16string& path) {
  if (!m.has_privilege(take_ownership)) return false;
  const bool was_on = m.is_privilege_enable(take_ownership);
  if (!was_on && !m.enable_privilege(take_ownership)) return false;
  if (!manager::adjust_registry_key_security(path)) return false;
  return was_on || m.disable_privilege(take_ownership);
}

scoped_privilege::scoped_privilege(int id) : _id(id) {
  _turned_on = !_manager.is_privilege_enable(id) && _manager.turn_privilege(id, true);
}

scoped_privilege::~scoped_privilege() {
  if (_turned_on) _manager.turn_privilege(_id, false);
}

uint32_t get_current_user_sid(registry_access_guard& guard) {
  guard._user.clear();
  guard._have_user = false;
  const uint32_t e = process_user(&guard._user);
  guard._have_user = e == 0;
  if (e) guard._user.clear();
  return e;
}

uint32_t set_registry_key_access(const char16_t* object, const std::string& sid, uint32_t permissions,
                                 uint32_t mode) {
  if (!object) return plat::ERROR_INVALID_PARAMETER;
  const std::string name = wstring_to_utf8(object);
  std::vector<uint8_t> sd;
  if (uint32_t r = plat::get_named_security_info(name, plat::SE_REGISTRY_KEY, plat::DACL_SECURITY_INFORMATION, &sd))
    return r;
  plat::sd_parts_s parts;
  if (!plat::parse_self_relative_sd(sd.data(), sd.size(), &parts)) return plat::ERROR_INVALID_SECURITY_DESCR;
  std::vector<uint8_t> acl;
  if (uint32_t r = plat::set_entries_in_acl({{permissions, mode, plat::SUB_CONTAINERS_AND_OBJECTS_INHERIT, sid}},
                                            parts.dacl.empty() ? nullptr : parts.dacl.data(), &acl))
    return r;
  return plat::set_named_security_info(name, plat::SE_REGISTRY_KEY, plat::DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       acl.data(), nullptr);
}

registry_access_guard::registry_access_guard(const std::u16string& object)
    : _object(object), _permissions(generic_all) {
  _failed = get_current_user_sid(*this) != 0 ||
            set_registry_key_access(_object.c_str(), _user, _permissions, plat::SET_ACCESS) != 0;
}

registry_access_guard::~registry_access_guard() {
  if (_have_user) set_registry_key_access(_object.c_str(), _user, _permissions, plat::REVOKE_ACCESS);
}

}  // namespace win32::privilege
