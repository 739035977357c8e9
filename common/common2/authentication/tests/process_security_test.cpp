#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "authentication/access_token.h"
#include "authentication/ace.h"
#include "authentication/object_security.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/file_security.h"
#include "platform/last_error.h"
#include "platform/process_security.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "utl/typed_list.h"

using namespace sec_sys_n;

namespace {

class process_security_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reset_process_token();
    current_process_access_token_n::close_token();
    ASSERT_EQ(plat::net_user_add(nullptr, u"U", u"Long-enough-secret-1", plat::UF_NORMAL_ACCOUNT), 0u);
    ASSERT_TRUE(plat::lookup_account_name(u"U", &_u, nullptr, nullptr));
    ASSERT_TRUE(_user.set_values(_u.data()));
  }
  void TearDown() override {
    current_process_access_token_n::close_token();
    host_root_fixture::TearDown();
  }
  // The engine runs as U from now on, holding the take-ownership privilege or not.
  void run_as_user(bool take_ownership) {
    plat::make_dirs(_root + "/security");
    std::ofstream conf(_root + "/security/process_token.conf");
    conf << "user " << plat::sid_to_text(_u) << "\ngroup S-1-1-0 0x7\n";
    if (take_ownership) conf << "privilege SeTakeOwnershipPrivilege 0\n";
    conf.close();
    plat::reset_process_token();
    current_process_access_token_n::close_token();
  }
  // Sets this process's DACL while the engine is still LocalSystem.
  void set_own_dacl(const std::vector<std::pair<const sid_c*, uint32_t>>& entries) {
    plat::process_handle_t h = plat::open_process(plat::PROCESS_ALL_ACCESS, false, uint32_t(::getpid()));
    ASSERT_NE(h, nullptr);
    process_security_c s;
    s.descriptor().set_empty_dacl();
    s.descriptor().information = DACL_SECURITY_INFORMATION;
    for (const auto& [sid, mask] : entries) ASSERT_TRUE(s.descriptor().add_sid_to_dacl(sid, mask));
    ASSERT_TRUE(s.set_process_security_descriptor(h));
    plat::close_process_handle(h);
  }
  // The DACL mask of U and the owner, read through a handle of h's access.
  void read_back(plat::process_handle_t h, uint32_t* mask, sid_c* owner) {
    process_security_c s;
    ASSERT_TRUE(s.get_process_security_descriptor(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
    *owner = *s.descriptor().owner;
    *mask = 0;
    ptr_list_ct<ace_c> aces;
    s.descriptor().get_aces(aces);
    for (ace_c* a = aces.first(); a; a = aces.next(a))
      if (a->sid == _user && a->header.type == ACCESS_ALLOWED_ACE_TYPE) *mask |= a->mask;
    aces.remove_all();
  }
  std::string _u;
  sid_c _user;
};

}  // namespace

TEST_F(process_security_test, lacking_access_is_added_to_the_dacl_then_opened) {
  sid_c system;
  system.set_values_by_LocalSystem();
  set_own_dacl({{&system, plat::PROCESS_ALL_ACCESS}, {&_user, plat::READ_CONTROL | plat::WRITE_DAC}});
  run_as_user(false);
  const uint32_t pid = uint32_t(::getpid());
  EXPECT_EQ(plat::open_process(plat::PROCESS_VM_READ, false, pid), nullptr);
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);

  plat::process_handle_t h = process_security_c::open_process(pid, plat::PROCESS_VM_READ | plat::READ_CONTROL);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat::process_handle_access(h) & plat::PROCESS_VM_READ, plat::PROCESS_VM_READ);
  uint32_t mask = 0;
  sid_c owner;
  read_back(h, &mask, &owner);
  EXPECT_EQ(mask & plat::PROCESS_VM_READ, plat::PROCESS_VM_READ);
  EXPECT_TRUE(owner == system);  // no ownership was taken
  plat::close_process_handle(h);
}

TEST_F(process_security_test, refused_write_dac_takes_ownership_first) {
  run_as_user(true);  // the default descriptor: LocalSystem and Administrators only
  const uint32_t pid = uint32_t(::getpid());
  EXPECT_EQ(plat::open_process(plat::WRITE_DAC | plat::READ_CONTROL, false, pid), nullptr);
  plat::process_handle_t h = process_security_c::open_process(pid, plat::PROCESS_VM_READ | plat::READ_CONTROL);
  ASSERT_NE(h, nullptr);
  uint32_t mask = 0;
  sid_c owner;
  read_back(h, &mask, &owner);
  EXPECT_TRUE(owner == _user);
  EXPECT_EQ(mask & plat::PROCESS_VM_READ, plat::PROCESS_VM_READ);
  plat::close_process_handle(h);
  // The privilege was switched off again.
  EXPECT_FALSE(current_process_access_token_n::is_privilege_enabled(take_ownership_privilege));
}

TEST_F(process_security_test, without_the_privilege_or_process_nothing_opens) {
  run_as_user(false);
  EXPECT_EQ(process_security_c::open_process(uint32_t(::getpid()), plat::PROCESS_VM_READ), nullptr);
  EXPECT_EQ(process_security_c::open_process(0, plat::PROCESS_VM_READ), nullptr);
}
