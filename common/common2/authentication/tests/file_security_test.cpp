#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "authentication/ace.h"
#include "authentication/impersonation_scope.h"
#include "authentication/local_sid_account.h"
#include "authentication/object_security.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "utl/basic_file.h"
#include "utl/file_system_info.h"
#include "utl/typed_list.h"

using namespace sec_sys_n;

namespace {

using bytes_t = std::vector<uint8_t>;

sid_c file_sid_of(const char* text) {
  sid_c sid;
  EXPECT_TRUE(sid.set_values(plat::well_known_sid(text).data()));
  return sid;
}

class file_security_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    use_host(_root);
  }
  void TearDown() override {
    file_system_info_n::release_drives();
    local_sid_account_c::clear();
    host_root_fixture::TearDown();
  }
  // A host of its own: accounts, drives and the process token start afresh.
  void use_host(const std::string& dir) {
    plat::make_dirs(dir);
    plat::set_host_root(dir);
    plat::reset_process_token();
    file_system_info_n::release_drives();
    local_sid_account_c::clear();
  }
  void set_file_system(const char* name) {
    std::ofstream(_root + "/volume_facts.cfg") << "C: fs=" << name << "\n";
    file_system_info_n::release_drives();
  }
  // The file's stored DACL in system form.
  static bytes_t dacl_of(const char* path) {
    bytes_t sd;
    EXPECT_TRUE(plat::get_file_security(path, DACL_SECURITY_INFORMATION, &sd));
    return sd;
  }
  // Writes a DACL of Everyone (read) and Administrators (full) straight to the file.
  static void give_file_own_dacl(const char* path) {
    file_security_c f;
    const sid_c everyone = file_sid_of(plat::SID_EVERYONE), admins = file_sid_of(plat::SID_ADMINISTRATORS);
    f.descriptor().add_sid_to_dacl(&everyone, 0x120089);
    f.descriptor().add_sid_to_dacl(&admins, 0x1F01FF);
    ASSERT_TRUE(f._set_file_sd(path, -1, false, true, nullptr));
  }
};

}  // namespace

TEST_F(file_security_test, writes_only_on_ntfs_and_refs) {
  put("f.txt", "x");
  give_file_own_dacl("C:/f.txt");
  const bytes_t before = dacl_of("C:/f.txt");
  const sid_c everyone = file_sid_of(plat::SID_EVERYONE);
  struct case_s {
    const char* fs;
    bool written;
  };
  for (const case_s& c : {case_s{"FAT32", false}, case_s{"exFAT", false}, case_s{"ReFS", true}, case_s{"NTFS", true}}) {
    SCOPED_TRACE(c.fs);
    set_file_system(c.fs);
    give_file_own_dacl("C:/f.txt");
    file_security_c f;
    f.descriptor().add_sid_to_dacl(&everyone, 0x1F01FF);
    EXPECT_TRUE(f.set_file_security_descriptor("C:/f.txt", false, nullptr));
    EXPECT_EQ(dacl_of("C:/f.txt") != before, c.written);
  }
}

TEST_F(file_security_test, sacl_bit_alone_without_keep_sacl_writes_nothing) {
  put("f.txt", "x");
  give_file_own_dacl("C:/f.txt");
  const bytes_t before = dacl_of("C:/f.txt");
  file_security_c f;
  f.descriptor().information = SACL_SECURITY_INFORMATION;
  f.descriptor().set_empty_sacl();
  EXPECT_TRUE(f.set_file_security_descriptor("C:/f.txt", false, nullptr));
  EXPECT_EQ(f.descriptor().information, 0u);
  EXPECT_EQ(dacl_of("C:/f.txt"), before);
}

TEST_F(file_security_test, give_me_full_access_of_missing_path_leaves_saved_alone) {
  file_security_c saved;
  const sid_c everyone = file_sid_of(plat::SID_EVERYONE);
  saved.descriptor().add_sid_to_dacl(&everyone, 0x120089);
  const uint64_t digest = saved.cal_md5();
  EXPECT_FALSE(file_security_c().give_me_full_access("C:/missing.txt", &saved));
  EXPECT_FALSE(file_security_c().give_me_full_access(nullptr, &saved));
  EXPECT_EQ(saved.cal_md5(), digest);
}

TEST_F(file_security_test, full_access_then_saved_restores_the_old_dacl) {
  put("f.txt", "x");
  give_file_own_dacl("C:/f.txt");
  const bytes_t before = dacl_of("C:/f.txt");
  file_security_c saved;
  ASSERT_TRUE(file_security_c().give_me_full_access("C:/f.txt", &saved));

  file_security_c now;
  ASSERT_TRUE(now.get_file_security_descriptor("C:/f.txt", false, DACL_SECURITY_INFORMATION));
  ptr_list_ct<ace_c> aces;
  now.descriptor().get_aces(aces);
  ASSERT_EQ(aces.num(), 1u);
  sid_c me;
  ASSERT_TRUE(me.set_values_by_current_user());
  EXPECT_TRUE(aces.first()->sid == me);
  EXPECT_EQ(aces.first()->mask, plat::GENERIC_ALL);
  aces.remove_all();

  ASSERT_TRUE(saved.set_file_security_descriptor("C:/f.txt", false, nullptr));
  EXPECT_EQ(dacl_of("C:/f.txt"), before);
}

TEST_F(file_security_test, transaction_fails_cleanly_with_its_error) {
  put("f.txt", "x");
  give_file_own_dacl("C:/f.txt");
  const bytes_t before = dacl_of("C:/f.txt");
  file_security_c f;
  const sid_c everyone = file_sid_of(plat::SID_EVERYONE);
  f.descriptor().add_sid_to_dacl(&everyone, 0x1F01FF);
  int transaction = 0;
  EXPECT_FALSE(f.set_file_security_descriptor("C:/f.txt", false, &transaction));
  EXPECT_EQ(plat::last_error(), plat::ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(dacl_of("C:/f.txt"), before);
}

TEST_F(file_security_test, open_handle_is_written_through) {
  put("f.txt", "x");
  const bytes_t before = dacl_of("C:/f.txt");
  const int fd = ::open(host("f.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  file_security_c f;
  const sid_c everyone = file_sid_of(plat::SID_EVERYONE);
  f.descriptor().add_sid_to_dacl(&everyone, 0x120089);
  EXPECT_TRUE(f._set_file_sd(nullptr, fd, false, true, nullptr));
  ::close(fd);
  EXPECT_NE(dacl_of("C:/f.txt"), before);
  file_security_c back;
  ASSERT_TRUE(back.get_file_security_descriptor("C:/f.txt", false, DACL_SECURITY_INFORMATION));
  EXPECT_EQ(back.cal_md5(), f.cal_md5());
  EXPECT_FALSE(file_security_c().set_file_security_descriptor(nullptr, false, nullptr));
}

TEST_F(file_security_test, digest_of_local_user_is_the_same_on_two_hosts) {
  EXPECT_EQ(file_security_c().cal_md5(), 0u);
  std::vector<uint64_t> by_name, by_sid;
  std::vector<std::string> sids;
  for (const char* name : {"a", "b"}) {
    use_host(_root + "/" + name);
    ASSERT_EQ(plat::net_user_add(nullptr, u"U", u"Long-enough-secret-1", plat::UF_NORMAL_ACCOUNT), 0u);
    local_sid_account_c::update();
    std::string bytes;
    ASSERT_TRUE(plat::lookup_account_name(u"U", &bytes, nullptr, nullptr));
    sids.push_back(bytes);
    sid_c u;
    ASSERT_TRUE(u.set_values(bytes.data()));
    file_security_c f;
    f.descriptor().information = OWNER_SECURITY_INFORMATION;
    f.descriptor().set_owner(&u);
    f.descriptor().add_sid_to_dacl(&u, 0x1F01FF);
    by_sid.push_back(f.cal_md5());
    f.descriptor().has_local_sid_table = true;
    by_name.push_back(f.cal_md5());
  }
  EXPECT_NE(sids[0], sids[1]);
  EXPECT_EQ(by_name[0], by_name[1]);
  EXPECT_NE(by_sid[0], by_sid[1]);
}

TEST_F(file_security_test, impersonation_scope_sets_and_ends_the_thread_token) {
  ASSERT_EQ(plat::net_user_add(nullptr, u"U", u"Long-enough-secret-1", plat::UF_NORMAL_ACCOUNT), 0u);
  plat::token_t token = nullptr;
  ASSERT_TRUE(plat::logon_user(u"U", u".", u"Long-enough-secret-1", plat::LOGON32_LOGON_INTERACTIVE,
                               plat::LOGON32_PROVIDER_DEFAULT, &token));
  std::string u;
  ASSERT_TRUE(plat::lookup_account_name(u"U", &u, nullptr, nullptr));
  {
    impersonation_scope_c none(nullptr);
    EXPECT_FALSE(none.impersonating());
    plat::token_t t = nullptr;
    EXPECT_FALSE(plat::open_thread_token(plat::TOKEN_QUERY, true, &t));
  }
  {
    impersonation_scope_c as_user(token, true);
    EXPECT_TRUE(as_user.impersonating());
    plat::token_t t = nullptr;
    ASSERT_TRUE(plat::open_thread_token(plat::TOKEN_QUERY, true, &t));
    plat::sid_and_attributes_s user;
    ASSERT_TRUE(plat::get_token_user(t, &user));
    EXPECT_EQ(user.sid, u);
    plat::close_token(t);
  }
  plat::token_t t = nullptr;
  EXPECT_FALSE(plat::open_thread_token(plat::TOKEN_QUERY, true, &t));
  EXPECT_EQ(plat::last_error(), plat::ERROR_NO_TOKEN);
}

TEST_F(file_security_test, file_object_is_read_and_written_through_its_handle) {
  put("f.txt", "x");
  basic_file_c file;
  file_security_c f;
  EXPECT_FALSE(f.read_file_security_descriptor(file, false, DACL_SECURITY_INFORMATION));  // not open
  EXPECT_FALSE(f.set_file_security_descriptor(file, false));
  ASSERT_TRUE(file.open("C:/f.txt", "r"));
  const sid_c everyone = file_sid_of(plat::SID_EVERYONE);
  f.descriptor().add_sid_to_dacl(&everyone, 0x120089);
  ASSERT_TRUE(f.set_file_security_descriptor(file, false));
  file_security_c back;
  ASSERT_TRUE(back.read_file_security_descriptor(file, false, DACL_SECURITY_INFORMATION));
  EXPECT_EQ(back.cal_md5(), f.cal_md5());
  file.close();
}
