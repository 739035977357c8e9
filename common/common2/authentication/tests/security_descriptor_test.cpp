#include "authentication/security_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "platform/file_security.h"
#include "platform/wintoken.h"
#include "utl/typed_list.h"

using namespace sec_sys_n;

namespace {

using bytes_t = std::vector<uint8_t>;

sid_c sd_sid_of(std::initializer_list<uint32_t> subs, uint8_t authority = 5) {
  std::vector<uint32_t> values(subs);
  sid_c sid;
  sid.set_parts(sid_identifier_authority_c(0, 0, 0, 0, 0, authority), static_cast<uint8_t>(values.size()),
                values.data());
  return sid;
}

bytes_t system_sid(const sid_c& sid) {
  bytes_t out(GetSidLengthRequired(sid.subauthority_count()));
  EXPECT_TRUE(sid.get_values(out.data(), out.size(), false));
  return out;
}

// A system list of allowed entries (type may be overridden for the first).
bytes_t sd_system_acl(const std::vector<sid_c>& sids, uint8_t first_type = ACCESS_ALLOWED_ACE_TYPE) {
  bytes_t acl(8);
  EXPECT_TRUE(InitializeAcl(acl.data(), 8, ACL_REVISION));
  for (size_t i = 0; i < sids.size(); ++i) {
    const bytes_t s = system_sid(sids[i]);
    bytes_t ace(8 + s.size());
    ace[0] = i == 0 ? first_type : ACCESS_ALLOWED_ACE_TYPE;
    store_u16(&ace[2], uint16_t(ace.size()));
    store_u32(&ace[4], 0x1F01FF);
    std::copy(s.begin(), s.end(), ace.begin() + 8);
    acl.insert(acl.end(), ace.begin(), ace.end());
    store_u16(&acl[2], uint16_t(acl.size()));
    store_u16(&acl[4], uint16_t(i + 1));
  }
  return acl;
}

const sid_c local_system = sd_sid_of({18});
const sid_c admins = sd_sid_of({32, 544});
const sid_c user = sd_sid_of({21, 7, 8, 9, 1001});

void hold_security_privilege(bool on) {
  plat::token_t token = nullptr;
  ASSERT_TRUE(plat::open_process_token(plat::TOKEN_ADJUST_PRIVILEGES | plat::TOKEN_QUERY, &token));
  plat::luid_t luid = 0;
  ASSERT_TRUE(plat::lookup_privilege_value(nullptr, u"SeSecurityPrivilege", &luid));
  EXPECT_TRUE(plat::adjust_token_privileges(token, false, {{luid, on ? plat::SE_PRIVILEGE_ENABLED : 0u}}));
  plat::close_token(token);
}

class security_descriptor_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reset_process_token();
  }
};

}  // namespace

TEST_F(security_descriptor_test, loading_needs_information_bits) {
  plat::sd_parts_s parts;
  parts.owner = system_sid(local_system);
  const bytes_t sd = plat::make_self_relative_sd(parts);
  security_descriptor_c d;
  EXPECT_FALSE(d.set_values(sd.data(), 0));
  EXPECT_EQ(d.information, 0u);
  EXPECT_EQ(d.owner, nullptr);
  EXPECT_FALSE(d.set_values(nullptr, 1));
  ASSERT_TRUE(d.set_values(sd.data(), OWNER_SECURITY_INFORMATION));
  ASSERT_NE(d.owner, nullptr);
  EXPECT_EQ(*d.owner, local_system);
  EXPECT_EQ(d.control, SE_SELF_RELATIVE);
  EXPECT_EQ(d.revision, 1u);
}

TEST_F(security_descriptor_test, present_null_and_absent_dacls_survive_the_round_trip) {
  struct case_s {
    const char* what;
    bool present;
  };
  for (const case_s c : {case_s{"present null", true}, case_s{"absent", false}}) {
    SCOPED_TRACE(c.what);
    plat::sd_parts_s parts;
    parts.dacl_present = c.present;
    const bytes_t sd = plat::make_self_relative_sd(parts);
    security_descriptor_c d;
    ASSERT_TRUE(d.set_values(sd.data(), DACL_SECURITY_INFORMATION));
    if (c.present) {
      ASSERT_NE(d.dacl, nullptr);
      EXPECT_TRUE(d.dacl->is_null());
    } else {
      EXPECT_EQ(d.dacl, nullptr);
    }
    SECURITY_DESCRIPTOR abs{};
    ASSERT_TRUE(d.set_values(&abs, false, false));
    bool present = !c.present, defaulted = true;
    const void* list = &abs;
    ASSERT_TRUE(GetSecurityDescriptorDacl(&abs, &present, &list, &defaulted));
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(list, nullptr);
    security_descriptor_c::free_absolute(&abs);
    // And through the self-relative form.
    uint32_t length = 0;
    void* relative = d.get_relative(&length);
    ASSERT_NE(relative, nullptr);
    security_descriptor_c back;
    ASSERT_TRUE(back.set_values(relative, DACL_SECURITY_INFORMATION));
    std::free(relative);
    EXPECT_EQ(back.dacl != nullptr && back.dacl->is_null(), c.present);
  }
}

TEST_F(security_descriptor_test, inheritance_control_bits_of_the_system_form) {
  struct case_s {
    uint16_t held;
    uint16_t system;  // the inheritance bits written
  };
  const case_s cases[] = {
      {SE_DACL_AUTO_INHERITED, 0x0500},
      {SE_SACL_AUTO_INHERITED, 0x0A00},
      {SE_DACL_PROTECTED | SE_SACL_PROTECTED, 0x3000},
      {SE_DACL_AUTO_INHERIT_REQ | SE_DACL_PRESENT, 0x0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    security_descriptor_c d;
    d.information = DACL_SECURITY_INFORMATION;
    d.control = c.held;
    SECURITY_DESCRIPTOR abs{};
    ASSERT_TRUE(d.set_values(&abs, false, false));
    uint16_t control = 0;
    uint32_t revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(&abs, &control, &revision));
    EXPECT_EQ(control & 0x3F00, c.system);
    // DACL-present is not a carried bit: it decides whether the DACL is set.
    EXPECT_EQ((control & SE_DACL_PRESENT) != 0, (c.held & SE_DACL_PRESENT) != 0);
    security_descriptor_c::free_absolute(&abs);
  }
}

TEST_F(security_descriptor_test, add_sid_to_an_empty_descriptor) {
  security_descriptor_c d;
  EXPECT_EQ(d.remove_sid_from_dacl(&user), -1);
  ASSERT_TRUE(d.add_sid_to_dacl(&user, 0x1F01FF));
  EXPECT_EQ(d.information, 4u);
  EXPECT_EQ(d.control, 0x0004);
  ASSERT_NE(d.dacl, nullptr);
  ASSERT_EQ(d.dacl->ace_count(), 1u);
  EXPECT_EQ(d.dacl->ace_at(0)->header.flags, 0x03);
  EXPECT_EQ(d.dacl->ace_at(0)->header.type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(d.dacl->ace_at(0)->sid, user);
  // The copy is deep.
  security_descriptor_c copy(d);
  EXPECT_EQ(d.remove_sid_from_dacl(&user), 0);
  EXPECT_TRUE(d.dacl->is_null());
  EXPECT_EQ(copy.dacl->ace_count(), 1u);
}

TEST_F(security_descriptor_test, full_descriptor_through_the_system_forms) {
  plat::sd_parts_s parts;
  parts.control = SE_DACL_PROTECTED;
  parts.owner = system_sid(user);
  parts.group = system_sid(admins);
  parts.dacl_present = true;
  parts.dacl = sd_system_acl({user, local_system});
  parts.sacl_present = true;
  parts.sacl = sd_system_acl({admins});
  const bytes_t sd = plat::make_self_relative_sd(parts);
  security_descriptor_c d;
  ASSERT_TRUE(d.set_values(sd.data(), 0xF));
  EXPECT_EQ(d.dacl->ace_count(), 2u);
  EXPECT_EQ(d.sacl->ace_count(), 1u);
  EXPECT_EQ(*d.group, admins);
  uint32_t length = 0;
  void* relative = d.get_relative(&length);
  ASSERT_NE(relative, nullptr);
  EXPECT_EQ(bytes_t(static_cast<uint8_t*>(relative), static_cast<uint8_t*>(relative) + length), sd);
  std::free(relative);
  // Only the parts asked for are held.
  security_descriptor_c part;
  ASSERT_TRUE(part.set_values(sd.data(), GROUP_SECURITY_INFORMATION));
  EXPECT_EQ(part.owner, nullptr);
  EXPECT_EQ(part.dacl, nullptr);
  ASSERT_NE(part.group, nullptr);
}

TEST_F(security_descriptor_test, an_object_entry_makes_the_load_fail) {
  plat::sd_parts_s parts;
  parts.owner = system_sid(user);
  parts.dacl_present = true;
  parts.dacl = sd_system_acl({user}, ACCESS_ALLOWED_OBJECT_ACE_TYPE);
  const bytes_t sd = plat::make_self_relative_sd(parts);
  security_descriptor_c d;
  EXPECT_FALSE(d.set_values(sd.data(), 0xF));
  EXPECT_EQ(d.information, 0u);
  EXPECT_EQ(d.owner, nullptr);
  EXPECT_EQ(d.dacl, nullptr);
}

TEST_F(security_descriptor_test, file_and_open_file_readers) {
  put("f.txt", "x");
  EXPECT_EQ(security_descriptor_c::get_file_SD(nullptr, 4), nullptr);
  EXPECT_EQ(security_descriptor_c::get_file_SD("C:/missing", 4), nullptr);
  uint32_t length = 0;
  void* sd = security_descriptor_c::get_file_relative_SD("C:/f.txt", &length, 0xF);
  ASSERT_NE(sd, nullptr);
  EXPECT_TRUE(is_valid_sd_within(sd, length));
  security_descriptor_c d;
  ASSERT_TRUE(d.set_values(sd, 0xF));
  std::free(sd);
  // Made up for a file without one: the engine's account owns it.
  ASSERT_NE(d.owner, nullptr);
  ASSERT_NE(d.dacl, nullptr);
  EXPECT_GE(d.dacl->ace_count(), 2u);

  // A changed descriptor written back is what an open handle reads.
  ASSERT_TRUE(d.add_sid_to_dacl(&user, 0x120089));
  d.set_owner(&user);
  void* changed = d.get_relative(&length);
  ASSERT_NE(changed, nullptr);
  ASSERT_TRUE(plat::set_file_security("C:/f.txt", 0x5, changed, length));
  std::free(changed);
  const int fd = ::open(host("f.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* from_handle = security_descriptor_c::get_kernel_obj_SD(fd, 0x5);
  ASSERT_NE(from_handle, nullptr);
  security_descriptor_c back;
  ASSERT_TRUE(back.set_values(from_handle, 0x5));
  std::free(from_handle);
  EXPECT_EQ(*back.owner, user);
  EXPECT_EQ(back.dacl->ace_count(), d.dacl->ace_count());
  const uint32_t info = 4;
  void* user_obj = security_descriptor_c::get_user_obj_SD(fd, &info);
  EXPECT_NE(user_obj, nullptr);
  std::free(user_obj);
  EXPECT_EQ(security_descriptor_c::get_user_obj_SD(fd, nullptr), nullptr);
  ::close(fd);
  EXPECT_EQ(security_descriptor_c::get_kernel_obj_SD(-1, 4), nullptr);
}

TEST_F(security_descriptor_test, without_the_privilege_a_four_part_read_has_no_sacl) {
  put("f.txt", "x");
  plat::sd_parts_s parts;
  parts.owner = system_sid(user);
  parts.dacl_present = true;
  parts.dacl = sd_system_acl({user});
  parts.sacl_present = true;
  parts.sacl = sd_system_acl({admins});
  const bytes_t sd = plat::make_self_relative_sd(parts);
  hold_security_privilege(true);
  ASSERT_TRUE(plat::set_file_security("C:/f.txt", 0xF, sd.data(), sd.size()));
  for (const bool privileged : {true, false}) {
    SCOPED_TRACE(privileged);
    hold_security_privilege(privileged);
    void* read = security_descriptor_c::get_file_SD("C:/f.txt", 0xF);
    ASSERT_NE(read, nullptr);
    security_descriptor_c d;
    ASSERT_TRUE(d.set_values(read, 0xF));
    std::free(read);
    EXPECT_EQ(*d.owner, user);
    ASSERT_NE(d.dacl, nullptr);
    EXPECT_EQ(d.sacl != nullptr, privileged);
    EXPECT_EQ((d.control & SE_SACL_PRESENT) != 0, privileged);
  }
}

TEST_F(security_descriptor_test, world_attributes_name_the_engine_accounts_not_everyone) {
  std::vector<SECURITY_ATTRIBUTES*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = create_world_security_attr(); });
  for (auto& t : threads) t.join();
  SECURITY_ATTRIBUTES* attrs = create_world_security_attr();
  ASSERT_NE(attrs, nullptr);
  for (auto* p : seen) EXPECT_EQ(p, attrs);
  EXPECT_EQ(attrs->nLength, 24u);
  EXPECT_TRUE(attrs->bInheritHandle);
  security_descriptor_c d;
  ASSERT_TRUE(d.set_values(attrs->lpSecurityDescriptor, DACL_SECURITY_INFORMATION));
  ASSERT_NE(d.dacl, nullptr);
  ASSERT_FALSE(d.dacl->is_null());
  bool has_system = false, has_admins = false;
  for (size_t i = 0; i < d.dacl->ace_count(); ++i) {
    const ace_c* ace = d.dacl->ace_at(i);
    EXPECT_NE(ace->sid, sd_sid_of({0}, 1));  // never Everyone
    has_system = has_system || ace->sid == local_system;
    has_admins = has_admins || ace->sid == admins;
  }
  EXPECT_TRUE(has_system);
  EXPECT_TRUE(has_admins);
}
