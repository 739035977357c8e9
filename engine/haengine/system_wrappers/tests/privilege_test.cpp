#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "platform/accounts.h"
#include "platform/file_security.h"
#include "platform/named_security.h"
#include "platform/registry.h"
#include "process_token_fixture.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/utf8.h"
#include "trace_capture_scope.h"

namespace {

using namespace win32::privilege;
// The privilege, not the socket call of the same name.
using win32::privilege::shutdown;

class privileges : public process_token_fixture {};

TEST_F(privileges, NamesOfTheTable) {
  EXPECT_EQ(wstring_to_utf8(privilege_name(0)), "SeChangeNotifyPrivilege");
  EXPECT_EQ(wstring_to_utf8(privilege_name(debug)), "SeDebugPrivilege");
  EXPECT_EQ(wstring_to_utf8(privilege_name(shutdown)), "SeShutdownPrivilege");
  EXPECT_EQ(wstring_to_utf8(privilege_name(take_ownership)), "SeTakeOwnershipPrivilege");
  EXPECT_EQ(privilege_name(-1), nullptr);
  EXPECT_EQ(privilege_name(privilege_count), nullptr);
}

TEST_F(privileges, HeldEnabledAndTurned) {
  token("user S-1-5-18\nprivilege SeBackupPrivilege 0\nprivilege SeDebugPrivilege 2\n");
  manager m;
  EXPECT_TRUE(m.has_privilege(backup));
  EXPECT_FALSE(m.is_privilege_enable(backup));
  EXPECT_TRUE(m.is_privilege_enable(debug));
  EXPECT_TRUE(m.enable_privilege(backup));
  EXPECT_TRUE(m.is_privilege_enable(backup));
  EXPECT_TRUE(manager().is_privilege_enable(backup));  // the token's state, not the manager's
  EXPECT_TRUE(m.disable_privilege(backup));
  EXPECT_FALSE(m.is_privilege_enable(backup));
  {
    // Not held: the adjustment answers success with ERROR_NOT_ALL_ASSIGNED.
    trace_capture_c trace;
    EXPECT_FALSE(m.enable_privilege(shutdown));
    EXPECT_TRUE(trace.holds("Adjust privilege value failed!, the privilege name is SeShutdownPrivilege"));
  }
  EXPECT_FALSE(m.has_privilege(shutdown));
  {
    trace_capture_c trace;
    EXPECT_FALSE(m.turn_privilege(99, true));
    EXPECT_FALSE(m.has_privilege(99));
    EXPECT_TRUE(trace.holds("Lookup privilege value failed!"));
  }
  plat::fail_next_token_adjust(5);
  EXPECT_FALSE(m.enable_privilege(backup));
  EXPECT_FALSE(m.is_privilege_enable(backup));
}

TEST_F(privileges, ScopesTurnOnlyWhatTheyTurnedOn) {
  token("user S-1-5-18\nprivilege SeBackupPrivilege 0\nprivilege SeDebugPrivilege 2\n");
  {
    scoped_privilege on(debug);  // already on: left on
    EXPECT_FALSE(on.turned_on());
  }
  EXPECT_TRUE(manager().is_privilege_enable(debug));
  {
    scoped_privilege on(backup);
    EXPECT_TRUE(on.turned_on());
    EXPECT_TRUE(manager().is_privilege_enable(backup));
    scoped_privilege nested(backup);
    EXPECT_FALSE(nested.turned_on());
  }
  EXPECT_FALSE(manager().is_privilege_enable(backup));
  trace_capture_c trace;
  {
    scoped_privilege lacking(shutdown);
    EXPECT_FALSE(lacking.turned_on());
  }
  EXPECT_TRUE(trace.holds("Adjust privilege value failed!, the privilege name is SeShutdownPrivilege"));
}

// A key below HKLM made with the default token; the tests then run as user
// 1001, who is not among the key's trustees unless the test says so.
class registry_grants : public process_token_fixture {
 protected:
  static constexpr const char* user_sid = "S-1-5-21-1-2-3-1001";
  void make_key(const std::vector<std::pair<const char*, uint32_t>>& dacl) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\Mnt\\Objects", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    plat::sd_parts_s parts;
    const std::string admins = plat::well_known_sid(plat::SID_ADMINISTRATORS);
    parts.owner.assign(admins.begin(), admins.end());
    parts.dacl_present = true;
    parts.dacl = plat::allowed_acl(dacl);
    const std::vector<uint8_t> sd = plat::make_self_relative_sd(parts);
    ASSERT_EQ(plat::reg_set_key_security(k, plat::OWNER_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION, sd.data(),
                                         uint32_t(sd.size())),
              0u);
    plat::reg_close_key(k);
  }
  static plat::sd_parts_s security() {
    std::vector<uint8_t> sd;
    plat::sd_parts_s parts;
    EXPECT_EQ(plat::get_named_security_info("MACHINE\\SYSTEM\\Mnt\\Objects", plat::SE_REGISTRY_KEY,
                                            plat::OWNER_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION, &sd),
              0u);
    plat::parse_self_relative_sd(sd.data(), sd.size(), &parts);
    return parts;
  }
  static bool opens(uint32_t sam) {
    plat::hkey_t k = nullptr;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\Mnt\\Objects", sam, &k) != 0) return false;
    plat::reg_close_key(k);
    return true;
  }
};

TEST_F(registry_grants, OwnershipTakenOnlyWithTheTakeOwnershipPrivilege) {
  make_key({{plat::SID_ADMINISTRATORS, plat::KEY_ALL_ACCESS}, {plat::SID_EVERYONE, plat::READ_CONTROL}});
  const plat::sd_parts_s before = security();
  token(std::string("user ") + user_sid + "\ngroup S-1-1-0 7\nprivilege SeBackupPrivilege 0\n");
  {
    manager m;
    EXPECT_FALSE(make_registry_key_accessible(m, u"SYSTEM\\Mnt\\Objects"));
  }
  const plat::sd_parts_s unchanged = security();
  EXPECT_EQ(unchanged.owner, before.owner);
  EXPECT_EQ(unchanged.dacl, before.dacl);

  token(std::string("user ") + user_sid + "\ngroup S-1-1-0 7\nprivilege SeTakeOwnershipPrivilege 0\n");
  manager m;
  EXPECT_FALSE(opens(plat::KEY_ALL_ACCESS));
  ASSERT_TRUE(make_registry_key_accessible(m, u"SYSTEM\\Mnt\\Objects"));
  EXPECT_FALSE(manager().is_privilege_enable(take_ownership));  // off again, as it was
  const std::string me = plat::well_known_sid(user_sid);
  EXPECT_EQ(security().owner, std::vector<uint8_t>(me.begin(), me.end()));
  EXPECT_TRUE(opens(plat::KEY_ALL_ACCESS));
}

TEST_F(registry_grants, GuardGrantsForItsLifeAndRevokesTheUsersEntries) {
  EXPECT_EQ(set_registry_key_access(nullptr, "", 0, plat::SET_ACCESS), uint32_t(plat::ERROR_INVALID_PARAMETER));
  make_key({{plat::SID_ADMINISTRATORS, plat::KEY_ALL_ACCESS},
            {user_sid, plat::KEY_READ | plat::WRITE_DAC}});
  token(std::string("user ") + user_sid + "\n");
  EXPECT_TRUE(opens(plat::KEY_READ));
  EXPECT_FALSE(opens(plat::KEY_ALL_ACCESS));
  {
    registry_access_guard missing(u"MACHINE\\SYSTEM\\Mnt\\None");
    EXPECT_TRUE(missing.failed());
  }
  {
    registry_access_guard guard(u"MACHINE\\SYSTEM\\Mnt\\Objects");
    ASSERT_FALSE(guard.failed());
    EXPECT_TRUE(opens(plat::KEY_ALL_ACCESS));
  }
  // The user's own earlier entry went with the guard's.
  EXPECT_FALSE(opens(plat::KEY_READ));
  std::remove((_root + "/security/process_token.conf").c_str());  // the default token reads it back
  plat::reset_process_token();
  const std::string me = plat::well_known_sid(user_sid);
  const std::vector<uint8_t> left = security().dacl;
  EXPECT_EQ(std::search(left.begin(), left.end(), me.begin(), me.end()), left.end());
  EXPECT_EQ(left, plat::allowed_acl({{plat::SID_ADMINISTRATORS, plat::KEY_ALL_ACCESS}}));
}

}  // namespace
