#include "authentication/access_token.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "authentication/net_info.h"
#include "authentication/security_n.h"
#include "authentication/win_internals.h"
#include "host_root_fixture.h"
#include "mtk/sync.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/file_handle.h"
#include "utl/stream.h"

namespace {

namespace cpt = current_process_access_token_n;

std::string sid(const char* text) {
  std::string s;
  EXPECT_TRUE(plat::sid_from_text(text, &s)) << text;
  return s;
}

class process_token : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    cpt::close_token();
    plat::reset_process_token();
  }
  void TearDown() override {
    cpt::close_token();
    plat::reset_process_token();
    host_root_fixture::TearDown();
  }
  void token_file(const std::string& text) {
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf") << text;
    cpt::close_token();
    plat::reset_process_token();
  }
};

TEST_F(process_token, enabling_twice_asks_the_token_once) {
  const uint64_t before = plat::token_adjust_calls();
  EXPECT_EQ(cpt::set_privilege(backup_privilege, true), privilege_enabled);
  EXPECT_EQ(cpt::set_privilege(backup_privilege, true), privilege_enabled);
  EXPECT_EQ(plat::token_adjust_calls() - before, 1u);
  EXPECT_TRUE(cpt::is_privilege_enabled(backup_privilege));
  // The token itself says so too.
  mtk_lock_c lock(&cpt::token_lock());
  bool on = false;
  ASSERT_TRUE(cpt::_token_object()->check_privilege(u"SeBackupPrivilege", &on));
  EXPECT_TRUE(on);
}

TEST_F(process_token, disabling_changes_the_state_once) {
  const uint64_t before = plat::token_adjust_calls();
  EXPECT_EQ(cpt::set_privilege(restore_privilege, true), privilege_enabled);
  EXPECT_EQ(cpt::set_privilege(restore_privilege, false), privilege_disabled);
  EXPECT_EQ(cpt::set_privilege(restore_privilege, false), privilege_disabled);
  EXPECT_EQ(plat::token_adjust_calls() - before, 2u);
  EXPECT_FALSE(cpt::is_privilege_enabled(restore_privilege));
}

TEST_F(process_token, a_privilege_not_held_gives_0_and_is_not_asked_again) {
  token_file("user S-1-5-21-1-2-3-1001\nprivilege SeBackupPrivilege 0\n");
  const uint64_t before = plat::token_adjust_calls();
  EXPECT_EQ(cpt::set_privilege(shutdown_privilege, true), privilege_not_held);
  EXPECT_EQ(plat::token_adjust_calls() - before, 1u);
  EXPECT_EQ(cpt::set_privilege(shutdown_privilege, true), privilege_not_held);
  EXPECT_EQ(cpt::set_privilege(shutdown_privilege, false), privilege_not_held);
  EXPECT_EQ(plat::token_adjust_calls() - before, 1u);
  EXPECT_FALSE(cpt::is_privilege_enabled(shutdown_privilege));
}

TEST_F(process_token, a_failed_adjustment_gives_4_and_the_next_call_retries) {
  plat::fail_next_token_adjust(plat::ERROR_NOT_ENOUGH_MEMORY);
  const uint64_t before = plat::token_adjust_calls();
  EXPECT_EQ(cpt::set_privilege(security_privilege, true), privilege_failed);
  EXPECT_FALSE(cpt::is_privilege_enabled(security_privilege));
  EXPECT_EQ(cpt::set_privilege(security_privilege, true), privilege_enabled);
  EXPECT_EQ(plat::token_adjust_calls() - before, 2u);
}

TEST_F(process_token, no_privilege_index_gives_4_and_touches_nothing) {
  const uint64_t before = plat::token_adjust_calls();
  EXPECT_EQ(cpt::set_privilege(no_privilege, true), privilege_failed);
  EXPECT_EQ(cpt::set_privilege(process_privilege_t(-1), true), privilege_failed);
  EXPECT_EQ(cpt::set_privilege(process_privilege_t(9), false), privilege_failed);
  EXPECT_EQ(plat::token_adjust_calls(), before);
  EXPECT_FALSE(cpt::is_privilege_enabled(no_privilege));
}

TEST_F(process_token, the_cache_knows_only_what_it_did) {
  // Enabled by default in the token, still unknown to the cache.
  token_file("user S-1-5-18\nprivilege SeSecurityPrivilege 3\n");
  EXPECT_FALSE(cpt::is_privilege_enabled(security_privilege));
  EXPECT_EQ(cpt::set_privilege(security_privilege, true), privilege_enabled);
  EXPECT_TRUE(cpt::is_privilege_enabled(security_privilege));
  cpt::close_token();
  EXPECT_FALSE(cpt::is_privilege_enabled(security_privilege));
}

TEST_F(process_token, an_unreadable_token_file_fails_every_change) {
  token_file("this is not a token\n");
  EXPECT_FALSE(cpt::open_token());
  EXPECT_EQ(cpt::set_privilege(backup_privilege, true), privilege_failed);
  EXPECT_EQ(cpt::get_token_user(), nullptr);
  bool member = true;
  EXPECT_FALSE(cpt::check_token_membership(sid("S-1-1-0"), &member));
}

TEST_F(process_token, deny_only_group_is_found_but_not_a_member) {
  token_file("user S-1-5-18\ngroup S-1-5-32-544 0x10\ngroup S-1-1-0 7\ngroup S-1-5-32-545 0\n");
  bool member = true;
  EXPECT_TRUE(cpt::check_token_membership(sid("S-1-5-32-544"), &member));
  EXPECT_FALSE(member);
  EXPECT_TRUE(cpt::check_token_membership(sid("S-1-1-0"), &member));
  EXPECT_TRUE(member);
  EXPECT_TRUE(cpt::check_token_membership(sid("S-1-5-32-545"), &member));
  EXPECT_FALSE(member);
  EXPECT_TRUE(cpt::check_token_membership(sid("S-1-5-11"), &member));
  EXPECT_FALSE(member);
  EXPECT_FALSE(cpt::check_token_membership("", &member));
  EXPECT_FALSE(cpt::check_token_membership(sid("S-1-1-0"), nullptr));
  // The deny-only Administrators group does not make the process an administrator.
  EXPECT_FALSE(is_token_member_of_administrators(nullptr));
}

TEST_F(process_token, user_groups_and_logon_sid) {
  auto user = cpt::get_token_user();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(plat::sid_to_text(user->sid), "S-1-5-18");
  auto groups = cpt::get_token_groups();
  ASSERT_NE(groups, nullptr);
  EXPECT_FALSE(groups->empty());
  std::string logon;
  ASSERT_TRUE(cpt::get_logon_sid(&logon));
  EXPECT_EQ(plat::sid_to_text(logon).rfind("S-1-5-5-", 0), 0u);
  cpt::print_token_privileges();
  EXPECT_TRUE(is_token_member_of_administrators(nullptr));

  token_file("user S-1-5-18\ngroup S-1-1-0 7\n");
  EXPECT_FALSE(cpt::get_logon_sid(&logon));
  EXPECT_TRUE(logon.empty());
}

TEST_F(process_token, helper_wraps_a_borrowed_token) {
  plat::token_t t = nullptr;
  ASSERT_TRUE(plat::open_process_token(plat::TOKEN_QUERY, &t));
  {
    impersonate_access_token_c::helper_access_token_c helper(t);
    ASSERT_TRUE(helper._on_open_token(nullptr, 0));
    auto user = helper.get_token_user();
    ASSERT_NE(user, nullptr);
    helper.set_token_handle(nullptr);
  }
  // Still open: the helper did not close it.
  plat::sid_and_attributes_s user;
  EXPECT_TRUE(plat::get_token_user(t, &user));
  EXPECT_TRUE(plat::close_token(t));
  impersonate_access_token_c::helper_access_token_c none(nullptr);
  EXPECT_FALSE(none._on_open_token(nullptr, 0));
  EXPECT_EQ(none.get_token_groups(), nullptr);
}

TEST_F(process_token, thread_token_needs_impersonation) {
  thread_access_token_c t;
  EXPECT_FALSE(t._on_open_token(nullptr, plat::TOKEN_QUERY));
  EXPECT_EQ(plat::last_error(), plat::ERROR_NO_TOKEN);
  ASSERT_TRUE(plat::impersonate_self(plat::SecurityImpersonation));
  EXPECT_TRUE(t._on_open_token(nullptr, plat::TOKEN_QUERY));
  plat::revert_to_self();
  EXPECT_NE(t.get_token_user(), nullptr);
}

// A self-relative descriptor whose DACL allows one SID the mask.
std::string allow_descriptor(const char* who, uint32_t mask) {
  const std::string s = sid(who);
  std::string ace{0, 0, char(8 + s.size()), 0};
  for (int i = 0; i < 4; ++i) ace += char((mask >> (8 * i)) & 0xff);
  ace += s;
  std::string d{1, 0, 0x04, char(0x80), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0};
  d += std::string{2, 0, char(8 + ace.size()), 0, 1, 0, 0, 0};
  return d + ace;
}

TEST_F(process_token, maximum_allowed_access_for_an_object) {
  uint32_t granted = 7;
  EXPECT_FALSE(security_n::determine_my_max_allowed_access_for_obj("", &granted, nullptr));
  EXPECT_EQ(granted, 0u);
  ASSERT_TRUE(
      security_n::determine_my_max_allowed_access_for_obj(allow_descriptor("S-1-5-18", 0x1F01FF), &granted, nullptr));
  EXPECT_EQ(granted, 0x1F01FFu);
  ASSERT_TRUE(
      security_n::determine_my_max_allowed_access_for_obj(allow_descriptor("S-1-5-7", 0x1F01FF), &granted, nullptr));
  EXPECT_EQ(granted, 0u);
  // The impersonation ends with the call.
  plat::token_t t = nullptr;
  EXPECT_FALSE(plat::open_thread_token(plat::TOKEN_QUERY, true, &t));
  std::string bad = allow_descriptor("S-1-5-18", 1);
  bad.resize(bad.size() - 1);
  EXPECT_FALSE(security_n::determine_my_max_allowed_access_for_obj(bad, &granted, nullptr));
}

TEST_F(process_token, file_handle_access_from_the_open_mode) {
  const std::string path = _root + "/f.txt";
  std::ofstream(path) << "x";
  zk_file_s f;
  f.handle = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(f.handle, 0);
  EXPECT_TRUE(security_n::is_file_handle_has_access(&f, plat::FILE_READ_DATA));
  EXPECT_FALSE(security_n::is_file_handle_has_access(&f, plat::FILE_WRITE_DATA | plat::FILE_APPEND_DATA));
  uint32_t granted = 0;
  EXPECT_FALSE(win_internals_n::query_info_file(f.handle, &granted, 2, win_internals_n::FileAccessInformation));
  EXPECT_FALSE(win_internals_n::query_info_file(f.handle, &granted, 4, 9));
  {
    // Compression is not known here: false, with the trace kept for real failures only.
    uint64_t compression[2] = {7, 7};
    std::ofstream(_root + "/t.tlog") << "DefaultLoggingRank all\n";
    zktr_init((_root + "/t.tlog").c_str(), nullptr);
    trace_capture_c trace;
    EXPECT_FALSE(win_internals_n::query_info_file(f.handle, compression, sizeof(compression),
                                                  win_internals_n::FileCompressionInformation));
    EXPECT_FALSE(win_internals_n::query_info_file(f.handle, &granted, 4, 9));
    const std::string text = trace.text();
    zktr_reset();
    // Only the second query's failure is traced.
    const size_t at = text.find("ZwQueryInformationFile failed");
    EXPECT_EQ(at, text.find("ZwQueryInformationFile failed (-1073741821, 9)")) << text;
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(text.find("ZwQueryInformationFile failed", at + 1), std::string::npos) << text;
    EXPECT_EQ(compression[0], 7u);
  }
  ::close(f.handle);
  EXPECT_FALSE(security_n::is_file_handle_has_access(&f, plat::FILE_READ_DATA));
  EXPECT_FALSE(security_n::is_file_handle_has_access(nullptr, plat::FILE_READ_DATA));
}

TEST_F(process_token, computer_name_from_the_domain_configuration) {
  plat::make_dirs(_root + "/security");
  std::ofstream(_root + "/security/domain.conf") << "computer=HOSTA\ndomain=CORP\ndns_domain=corp.example\n"
                                                 << "domain_accounts=corp\n";
  utl_stream_c name;
  name << "old";
  ASSERT_TRUE(net_names_c::get_computer_name(plat::ComputerNameNetBIOS, name));
  EXPECT_STREQ(name.c_str(), "HOSTA");
  ASSERT_TRUE(net_names_c::get_computer_name(plat::ComputerNameDnsDomain, name));
  EXPECT_STREQ(name.c_str(), "corp.example");
  ASSERT_TRUE(net_names_c::get_computer_name(plat::ComputerNameDnsFullyQualified, name));
  EXPECT_STREQ(name.c_str(), "hosta.corp.example");
  std::ofstream(_root + "/security/domain.conf") << "computer=\n";
  EXPECT_FALSE(net_names_c::get_computer_name(plat::ComputerNameNetBIOS, name));
  EXPECT_STREQ(name.c_str(), "hosta.corp.example");  // unchanged
}

}  // namespace
