#include "system_wrappers/privilege.h"

#include "platform/last_error.h"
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

}  // namespace win32::privilege
