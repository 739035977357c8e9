/*
 * Covers work tied to a restart: paths listed for deletion, removed only when the scheduled
 * deletes are run, and shutdown requests, written to a file and answered from a script. Both live
 * in files under the fixture's host root. Initiating a shutdown first needs its privilege enabled
 * in the process token, which outlives a single call.
 */
#include "platform/reboot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/wintoken.h"

namespace {

class reboot_test : public host_root_fixture {};

TEST_F(reboot_test, ListedPathsGoAtTheNextStartAndTheListWithThem) {
  std::ofstream(_root + "/a") << "x";
  std::filesystem::create_directories(_root + "/empty");
  ASSERT_TRUE(plat::schedule_delete(_root + "/a"));
  ASSERT_TRUE(plat::schedule_delete(_root + "/empty"));
  ASSERT_TRUE(plat::schedule_delete(_root + "/gone"));
  // Nothing happens before the start.
  EXPECT_TRUE(exists(_root + "/a"));
  // The path that never existed counts too, so the result is 3; an absent file does not hold up
  // the list.
  EXPECT_EQ(plat::run_scheduled_deletes(), 3u);
  EXPECT_FALSE(exists(_root + "/a"));
  EXPECT_FALSE(exists(_root + "/empty"));
  EXPECT_FALSE(exists(plat::pending_deletes_file()));
  EXPECT_EQ(plat::run_scheduled_deletes(), 0u);
}

TEST_F(reboot_test, APathWithALineEndIsRefused) {
  EXPECT_FALSE(plat::schedule_delete(_root + "/a\n/etc/passwd"));
  EXPECT_EQ(plat::last_error(), 123u);
  EXPECT_FALSE(plat::schedule_delete(""));
  // Neither refused call leaves a list behind.
  EXPECT_FALSE(exists(plat::pending_deletes_file()));
}

// Shutdown requests are recorded and answered from the script; none acts.
TEST_F(reboot_test, ShutdownRequestsAreRecordedAndAnsweredFromTheScript) {
  // The token belongs to the whole process, so it is reset here and again at the end.
  plat::reset_process_token();
  auto text = [&](const std::string& rel) {
    std::ifstream in(_root + "/" + rel);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The default token holds the shutdown privilege, disabled.
  EXPECT_FALSE(plat::initiate_system_shutdown(nullptr, u"bye", 30, false, true));
  EXPECT_EQ(plat::last_error(), 1314u);
  // A request refused for want of the privilege is not recorded.
  EXPECT_FALSE(exists(plat::shutdown_requests_file()));
  plat::token_t t = nullptr;
  plat::luid_t luid = 0;
  ASSERT_TRUE(plat::lookup_privilege_value(nullptr, u"SeShutdownPrivilege", &luid));
  ASSERT_TRUE(plat::open_process_token(plat::TOKEN_ADJUST_PRIVILEGES, &t));
  ASSERT_TRUE(plat::adjust_token_privileges(t, false, {{luid, plat::SE_PRIVILEGE_ENABLED}}));
  plat::close_token(t);

  std::filesystem::create_directories(_root + "/reboot");
  // Answers are used in order: the first call below fails with 1271, the second with 13, and the
  // third succeeds.
  std::ofstream(plat::shutdown_script_file()) << "1271\n\nnot a number\n";
  EXPECT_FALSE(plat::initiate_system_shutdown(u"NODE2", u"two\nlines", 30, false, true));
  EXPECT_EQ(plat::last_error(), 1271u);
  EXPECT_FALSE(plat::set_process_shutdown_parameters(0x280, 1));
  EXPECT_EQ(plat::last_error(), 13u);  // a line that is no error number
  EXPECT_TRUE(plat::initiate_system_shutdown_ex(nullptr, nullptr, 0, true, false, 0x80020004));
  // Requests the script refuses are recorded as well. A line end in the message becomes a space,
  // keeping each request on one line, and a null machine is written as a dot.
  EXPECT_EQ(text("reboot/shutdown_requests"),
            "InitiateSystemShutdown machine=NODE2 timeout=30 force=0 reboot=1 message=two lines\n"
            "SetProcessShutdownParameters level=0x280 flags=0x1\n"
            "InitiateSystemShutdownEx machine=. timeout=0 force=1 reboot=0 reason=0x80020004 message=\n");
  plat::reset_process_token();
}

}  // namespace
