#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "authentication/access_token.h"
#include "authentication/sid.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/last_error.h"
#include "platform/wintoken.h"

using namespace sec_sys_n;

namespace {

class sid_accounts : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reset_process_token();
    current_process_access_token_n::close_token();
  }
  void TearDown() override {
    current_process_access_token_n::close_token();
    plat::reset_process_token();
    host_root_fixture::TearDown();
  }
  // The SID's system form as the platform's byte string.
  static std::string bytes_of(const sid_c& sid) {
    std::string out(GetSidLengthRequired(sid.subauthority_count()), '\0');
    EXPECT_TRUE(sid.get_values(out.data(), out.size(), false));
    return out;
  }
  static std::string text_of(const sid_c& sid) {
    utl_stream_c out;
    return sid.append_text(out);
  }
};

}  // namespace

TEST_F(sid_accounts, a_domain_name_gives_its_administrators_group) {
  plat::domain_config_s config;
  config.computer = "HOSTA";
  config.domain = "CORP";
  config.dns_domain = "corp.example";
  config.domain_accounts = "corp";
  ASSERT_TRUE(plat::set_domain_config(config));
  std::string domain_sid;
  ASSERT_TRUE(plat::get_domain_sid(&domain_sid));

  sid_c sid;
  ASSERT_TRUE(sid.construct_well_known_domain_sid("CORP", 512));
  EXPECT_EQ(bytes_of(sid), plat::sid_append(domain_sid, 512));
  sid_c admins;
  ASSERT_TRUE(admins.set_values_by_DomainAdmsGroup("CORP"));
  EXPECT_TRUE(admins == sid);
  EXPECT_EQ(text_of(sid).substr(text_of(sid).size() - 4), "-512");

  // An empty or unknown name fails and leaves the SID as it was.
  const sid_c before = sid;
  EXPECT_FALSE(sid.construct_well_known_domain_sid("", 512));
  EXPECT_FALSE(sid.construct_well_known_domain_sid(nullptr, 512));
  EXPECT_FALSE(sid.construct_well_known_domain_sid("NOSUCHDOMAIN", 512));
  EXPECT_TRUE(sid == before);
}

TEST_F(sid_accounts, names_and_sids_look_each_other_up) {
  sid_c admins;
  ASSERT_TRUE(admins.set_values_by_account_name("Administrators"));
  EXPECT_EQ(text_of(admins), "S-1-5-32-544");

  void* system_sid = admins.create_SID(false, nullptr);
  ASSERT_NE(system_sid, nullptr);
  utl_stream_c name, domain;
  bool found = false;
  ASSERT_TRUE(lookup_account_by_sid(system_sid, name, domain, found));
  EXPECT_TRUE(found);
  EXPECT_STREQ(name.c_str(), "Administrators");
  EXPECT_STREQ(domain.c_str(), "BUILTIN");
  EXPECT_TRUE(print_account_name(system_sid));
  FreeSid(system_sid);

  uint32_t type = 0;
  void* user = get_sid("Administrator", &type);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(type, plat::SidTypeUser);
  sid_c administrator;
  ASSERT_TRUE(administrator.set_values(user));
  EXPECT_EQ(administrator.subauthority(administrator.subauthority_count() - 1), 500u);
  std::free(user);

  sid_c missing;
  missing.set_values_by_LocalSystem();
  EXPECT_FALSE(missing.set_values_by_account_name("no such account"));
  EXPECT_EQ(missing.subauthority_count(), 0);
  EXPECT_EQ(get_sid(nullptr, nullptr), nullptr);
}

TEST_F(sid_accounts, an_unmapped_well_formed_sid_is_meaningful) {
  const uint32_t subs[5] = {21, 11, 22, 33, 4444};
  sid_c sid;
  sid.set_parts(sid_identifier_authority_c(0, 0, 0, 0, 0, 5), 5, subs);
  void* system_sid = sid.create_SID(false, nullptr);
  ASSERT_NE(system_sid, nullptr);
  utl_stream_c name, domain;
  name << "stale";
  bool found = true;
  EXPECT_TRUE(lookup_account_by_sid(system_sid, name, domain, found));
  EXPECT_FALSE(found);
  EXPECT_STREQ(name.c_str(), "");
  EXPECT_TRUE(check_if_meaningful_sid(system_sid));
  EXPECT_FALSE(print_account_name(system_sid));
  FreeSid(system_sid);

  // A malformed one is not.
  unsigned char bad[12] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_FALSE(check_if_meaningful_sid(bad));
  EXPECT_FALSE(check_if_meaningful_sid(nullptr));
}

TEST_F(sid_accounts, the_current_user_is_the_process_token_user) {
  sid_c sid;
  ASSERT_TRUE(sid.set_values_by_current_user());
  EXPECT_EQ(text_of(sid), "S-1-5-18");
  utl_stream_c name, domain;
  ASSERT_TRUE(get_current_user_account(name, domain));
  EXPECT_STREQ(name.c_str(), "SYSTEM");
  EXPECT_STREQ(domain.c_str(), "NT AUTHORITY");

  sid_c logon;
  ASSERT_TRUE(current_process_access_token_n::get_logon_sid(&logon));
  EXPECT_EQ(text_of(logon).rfind("S-1-5-5-", 0), 0u);
  EXPECT_FALSE(current_process_access_token_n::get_logon_sid(static_cast<sid_c*>(nullptr)));
}
