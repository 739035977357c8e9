#include "authentication/logon_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/utf.h"
#include "platform/wintoken.h"
#include "tlog/zktr_api.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace {

constexpr const char16_t* logon_password = u"Secret-Pass-Word-77";

// The trace written while f runs, every level on.
template <class F>
std::string all_trace(const std::string& dir, F&& f) {
  const std::string config = dir + "/t.tlog";
  auto load = [&](const std::string& text) {
    FILE* file = fopen(config.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs(text.c_str(), file);
    fclose(file);
    char reply[4096];
    size_t size = sizeof reply;
    zktr_reparse_file(reply, size, config.c_str());
  };
  load("LogDirectoryName " + dir + "/log\nDefaultLoggingRank all\n");
  zktr_set_verbose(1);
  testing::internal::CaptureStdout();
  f();
  std::string out = testing::internal::GetCapturedStdout();
  zktr_reset();
  return out;
}

class logon_user_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reset_process_token();
    ASSERT_EQ(plat::net_user_add(nullptr, u"alice", logon_password, plat::UF_NORMAL_ACCOUNT), 0u);
    ASSERT_EQ(plat::net_user_add(nullptr, u"bob", logon_password, plat::UF_NORMAL_ACCOUNT), 0u);
    ASSERT_EQ(plat::net_local_group_add(nullptr, u"team"), 0u);
  }
  static std::string computer() {
    std::string name;
    EXPECT_TRUE(plat::get_computer_name_ex(plat::ComputerNameNetBIOS, &name));
    return name;
  }
  static std::string users_of(const char16_t* group) {
    utl_stream_c text;
    EXPECT_TRUE(group_member_n::get_group_users(group, text));
    return text.c_str();
  }
};

}  // namespace

TEST_F(logon_user_test, WrongDomainIsRetriedAsLocalAndPasswordStaysOutOfTrace) {
  const std::string pw = plat::utf16_to_utf8(logon_password);
  plat::token_t token = nullptr;
  const std::string trace =
      all_trace(_root, [&] { token = logon_user_n::logon("NOSUCHDOMAIN", "alice", pw.c_str()); });
  ASSERT_NE(token, nullptr);
  plat::sid_and_attributes_s user{};
  ASSERT_TRUE(plat::get_token_user(token, &user));
  std::string alice;
  ASSERT_TRUE(plat::lookup_account_name(u"alice", &alice, nullptr, nullptr));
  EXPECT_EQ(user.sid, alice);
  EXPECT_NE(trace.find("Fail to LogonUser for NOSUCHDOMAIN\\alice with err = "), std::string::npos) << trace;
  EXPECT_NE(trace.find("validate the account again using \".\" as domain name"), std::string::npos);
  EXPECT_EQ(trace.find(pw), std::string::npos);
  logon_user_n::logoff(token);
  logon_user_n::logoff(nullptr);

  const std::string bad = all_trace(_root, [&] { token = logon_user_n::logon(".", "alice", "Wrong-Pass-Word-1"); });
  EXPECT_EQ(token, nullptr);
  EXPECT_NE(bad.find("Fail to LogonUser for .\\alice with err = 1326."), std::string::npos) << bad;
  EXPECT_EQ(bad.find("Wrong-Pass-Word-1"), std::string::npos);

  token = logon_user_n::logon(computer().c_str(), "bob", pw.c_str());
  EXPECT_NE(token, nullptr);
  logon_user_n::logoff(token);
  EXPECT_EQ(logon_user_n::logon(nullptr, "nobody", pw.c_str()), nullptr);
}

TEST_F(logon_user_test, GroupMembersDocument) {
  EXPECT_EQ(users_of(u"team"), "<?xml version=\"1.0\"?>\n<zk_users/>\n");
  EXPECT_EQ(users_of(u"no such group"), "<?xml version=\"1.0\"?>\n<zk_users/>\n");

  string_list_c list;
  const std::string c = computer();
  list.add_string((c + "\\alice").c_str());
  list.add_string("bob");
  ASSERT_TRUE(group_member_n::add_group_users(u"team", list, 2));
  const std::string doc = users_of(u"team");
  EXPECT_EQ(doc, "<?xml version=\"1.0\"?>\n<zk_users>\n\t<zk_user user=\"" + c + "\\alice\"/>\n\t<zk_user user=\"" + c +
                     "\\bob\"/>\n</zk_users>\n");

  utl_stream_c groups;
  ASSERT_TRUE(group_member_n::get_local_groups(groups));
  EXPECT_NE(std::string(groups.c_str()).find("<group name=\"team\"/>"), std::string::npos) << groups.c_str();
  EXPECT_EQ(std::string(groups.c_str()).rfind("<?xml version=\"1.0\"?>\n<groups>\n", 0), 0u);
}

TEST_F(logon_user_test, AddMembersIsAllOrNothing) {
  ASSERT_EQ(plat::net_local_group_add(nullptr, u"other"), 0u);
  string_list_c list;
  list.add_string("alice");
  list.add_string("ghost");
  EXPECT_FALSE(group_member_n::add_group_users(u"other", list, 2));
  EXPECT_EQ(users_of(u"other"), "<?xml version=\"1.0\"?>\n<zk_users/>\n");
  // Only the first name counted: alice alone goes in.
  EXPECT_TRUE(group_member_n::add_group_users(u"other", list, 1));
  EXPECT_NE(users_of(u"other").find("\\alice\"/>"), std::string::npos);
  // More names asked for than the list holds.
  EXPECT_FALSE(group_member_n::add_group_users(u"other", list, 3));
  EXPECT_FALSE(group_member_n::add_group_users(u"no such group", list, 1));
}

TEST_F(logon_user_test, LocalUserIgnoresCase) {
  for (const char* name : {"alice", "ALICE", "aLiCe", "Bob"}) EXPECT_TRUE(group_member_n::is_local_user(name)) << name;
  for (const char* name : {"", "alic", "team", "carol"}) EXPECT_FALSE(group_member_n::is_local_user(name)) << name;
  EXPECT_FALSE(group_member_n::is_local_user(nullptr));
}
