#include <gtest/gtest.h>

#include <fstream>

#include "host_root_fixture.h"
#include "platform/wintoken.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/utf8.h"
#include "trace_capture_scope.h"

namespace {

using namespace win32::privilege;

// Each test starts from the host's own token file (none: the default token).
class privileges : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reset_process_token();
  }
  void TearDown() override {
    plat::reset_process_token();
    host_root_fixture::TearDown();
  }
  void token(const std::string& text) {
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf") << text;
    plat::reset_process_token();
  }
};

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

}  // namespace
