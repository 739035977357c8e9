#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authentication/ace.h"
#include "authentication/object_security.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/file_security.h"
#include "platform/registry.h"
#include "platform/wintoken.h"
#include "utl/typed_list.h"

using namespace sec_sys_n;

namespace {

sid_c registry_sid_of(const char* text) {
  sid_c sid;
  EXPECT_TRUE(sid.set_values(plat::well_known_sid(text).data()));
  return sid;
}

class registry_security_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reset_process_token();
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Rec", plat::KEY_ALL_ACCESS, &_key, nullptr),
              0u);
  }
  void TearDown() override {
    plat::reg_close_key(_key);
    host_root_fixture::TearDown();
  }
  // The key's parts as the registry keeps them (SACL too).
  plat::sd_parts_s stored() {
    plat::hkey_t k = nullptr;
    EXPECT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Rec",
                                 plat::KEY_READ | plat::ACCESS_SYSTEM_SECURITY, &k),
              0u);
    std::vector<uint8_t> sd(4096);
    uint32_t size = uint32_t(sd.size());
    EXPECT_EQ(plat::reg_get_key_security(k, 15, sd.data(), &size), 0u);
    plat::reg_close_key(k);
    plat::sd_parts_s parts;
    EXPECT_TRUE(plat::parse_self_relative_sd(sd.data(), size, &parts));
    return parts;
  }
  plat::hkey_t _key = nullptr;
};

}  // namespace

TEST_F(registry_security_test, dacl_is_written_and_read_back) {
  registry_security_c w;
  const sid_c everyone = registry_sid_of(plat::SID_EVERYONE), admins = registry_sid_of(plat::SID_ADMINISTRATORS);
  w.descriptor().add_sid_to_dacl(&admins, 0x1F01FF);
  w.descriptor().add_sid_to_dacl(&everyone, 0x120089);
  ASSERT_TRUE(w.set_key_security_descriptor(_key));

  registry_security_c r;
  ASSERT_TRUE(r.get_key_security_descriptor(_key));
  EXPECT_EQ(r.descriptor().information, uint32_t(DACL_SECURITY_INFORMATION));
  ptr_list_ct<ace_c> aces;
  r.descriptor().get_aces(aces);
  ASSERT_EQ(aces.num(), 2u);
  EXPECT_TRUE(aces.first()->sid == admins);
  EXPECT_EQ(aces.first()->mask, 0x1F01FFu);
  EXPECT_TRUE(aces.last()->sid == everyone);
  EXPECT_EQ(aces.last()->mask, 0x120089u);
  aces.remove_all();
}

TEST_F(registry_security_test, set_never_writes_a_sacl) {
  const plat::sd_parts_s before = stored();
  ASSERT_TRUE(before.sacl_present);
  registry_security_c w;
  const sid_c everyone = registry_sid_of(plat::SID_EVERYONE);
  w.descriptor().add_sid_to_dacl(&everyone, 0x1F01FF);
  w.descriptor().information |= SACL_SECURITY_INFORMATION;
  w.descriptor().set_empty_sacl();
  w.descriptor().sacl->add_ace(&everyone, 0x1F01FF);
  // The handle lacks ACCESS_SYSTEM_SECURITY: a SACL write would be refused.
  ASSERT_TRUE(w.set_key_security_descriptor(_key));
  EXPECT_EQ(w.descriptor().information & SACL_SECURITY_INFORMATION, 0u);
  const plat::sd_parts_s after = stored();
  EXPECT_EQ(after.sacl, before.sacl);
  EXPECT_NE(after.dacl, before.dacl);
}

TEST_F(registry_security_test, key_without_read_control_gives_false) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Rec", plat::KEY_QUERY_VALUE, &k), 0u);
  registry_security_c r;
  EXPECT_FALSE(r.get_key_security_descriptor(k));
  const sid_c everyone = registry_sid_of(plat::SID_EVERYONE);
  r.descriptor().add_sid_to_dacl(&everyone, 0x1F01FF);
  EXPECT_FALSE(r.set_key_security_descriptor(k));
  plat::reg_close_key(k);
}
