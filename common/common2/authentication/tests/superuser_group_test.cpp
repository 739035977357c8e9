#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "authentication/acl.h"
#include "authentication/acl_based.h"
#include "authentication/logon_user.h"
#include "authentication/sid.h"
#include "authentication/user_permit.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/file_security.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/wintoken.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

namespace {

constexpr const char* password = "Secret-Pass-Word-77";

class superuser_group_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reset_process_token();
    acl_based_c::clean_up_memory();
    for (const char16_t* user : {u"alice", u"bob"})
      ASSERT_EQ(plat::net_user_add(nullptr, user, plat::utf8_to_utf16(password).c_str(), plat::UF_NORMAL_ACCOUNT), 0u);
    ASSERT_EQ(plat::net_local_group_add(nullptr, u"supers"), 0u);
    ASSERT_EQ(plat::net_local_group_add_members(nullptr, u"supers", {u"alice"}), 0u);
    ASSERT_TRUE(plat::lookup_account_name(u"supers", &group, nullptr, nullptr));
    alice = logon_user_n::logon(".", "alice", password);
    bob = logon_user_n::logon(".", "bob", password);
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(bob, nullptr);
  }
  void TearDown() override {
    logon_user_n::logoff(alice);
    logon_user_n::logoff(bob);
    acl_based_c::clean_up_memory();
    host_root_fixture::TearDown();
  }
  static std::vector<unsigned char> value(const char16_t* name) {
    plat::hkey_t key = nullptr;
    EXPECT_EQ(
        plat::reg_open_key(plat::HKEY_CLASSES_ROOT, acl_based_c::_su_group_key_path(), plat::KEY_QUERY_VALUE, &key),
        0u);
    std::vector<unsigned char> data(1024);
    uint32_t type = 0, size = 1024;
    EXPECT_EQ(plat::reg_query_value(key, name, &type, data.data(), &size), 0u);
    plat::reg_close_key(key);
    data.resize(size);
    return data;
  }
  // Written as alice: the record's key lets only the group write.
  void put(const char16_t* name, const std::string& data) {
    ASSERT_TRUE(plat::impersonate_logged_on_user(alice));
    struct revert_s {
      ~revert_s() { plat::revert_to_self(); }
    } revert;
    plat::hkey_t key = nullptr;
    ASSERT_EQ(plat::reg_open_key(plat::HKEY_CLASSES_ROOT, acl_based_c::_su_group_key_path(), plat::KEY_ALL_ACCESS, &key),
              0u);
    ASSERT_EQ(plat::reg_set_value(key, name, plat::REG_BINARY, data.data(), static_cast<uint32_t>(data.size())), 0u);
    plat::reg_close_key(key);
  }
  std::string path() const { return host("data.txt"); }
  // A file whose DACL lets bob read and nobody else anything.
  void put_file() {
    host_root_fixture::put("data.txt", "x");
    std::string bob_sid;
    ASSERT_TRUE(plat::lookup_account_name(u"bob", &bob_sid, nullptr, nullptr));
    sid_c b;
    ASSERT_TRUE(b.set_values(bob_sid.data()));
    acl_c dacl;
    dacl.initialize_empty_acl();
    ASSERT_TRUE(dacl.add_ace(&b, 0x120089));
    void* raw = dacl.create_ACL(false);
    ASSERT_NE(raw, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(raw);
    plat::sd_parts_s parts;
    parts.dacl_present = true;
    parts.dacl.assign(bytes, bytes + (bytes[2] | bytes[3] << 8));
    std::free(raw);
    const std::vector<uint8_t> sd = plat::make_self_relative_sd(parts);
    ASSERT_TRUE(plat::set_file_security(path(), plat::DACL_SECURITY_INFORMATION, sd.data(), sd.size()));
  }
  void save() { ASSERT_TRUE(acl_based_c::save_su_group_by_name("supers", nullptr)); }
  std::string group;
  plat::token_t alice = nullptr;
  plat::token_t bob = nullptr;
};

}  // namespace

TEST_F(superuser_group_test, NoRecordNoSuperuser) {
  EXPECT_EQ(acl_based_c::init(), acl_based_c::su_no_key);
  sid_c sid;
  EXPECT_FALSE(acl_based_c::get_superuser_sid(sid));
  for (plat::token_t token : {plat::token_t{nullptr}, alice, bob}) EXPECT_FALSE(acl_based_c::am_I_superuser(token));
  EXPECT_FALSE(user_permit_c::am_I_superuser());
}

TEST_F(superuser_group_test, SavedRecordLoadsAndNamesMembers) {
  EXPECT_TRUE(acl_based_c::is_valid_su_group("supers"));
  EXPECT_TRUE(acl_based_c::is_valid_su_group("Administrators"));
  EXPECT_FALSE(acl_based_c::is_valid_su_group("alice"));
  EXPECT_FALSE(acl_based_c::is_valid_su_group("nobody"));
  EXPECT_FALSE(acl_based_c::save_su_group_by_name("nobody", nullptr));
  save();
  acl_based_c::clean_up_memory();
  EXPECT_EQ(acl_based_c::init(), acl_based_c::su_loaded);
  EXPECT_TRUE(acl_based_c::is_superuser_sid(group.data()));
  EXPECT_TRUE(acl_based_c::am_I_superuser(alice));
  EXPECT_FALSE(acl_based_c::am_I_superuser(bob));
  utl_stream_c name;
  ASSERT_TRUE(acl_based_c::get_superuser_name(name));
  EXPECT_EQ(std::string(name.c_str()).substr(std::string(name.c_str()).find('\\')), "\\supers");
  // The check value is decimal text with its NUL.
  const std::vector<unsigned char> check = value(u"RegC");
  ASSERT_GE(check.size(), 2u);
  EXPECT_EQ(check.back(), 0);
  EXPECT_EQ(value(u"RegV").size() % 16, 0u);
}

TEST_F(superuser_group_test, EditedRecordIsRefused) {
  save();
  const std::vector<unsigned char> check = value(u"RegC");
  std::string text(check.begin(), check.end() - 1);
  std::string edited = text;
  edited[edited.size() / 2] = edited[edited.size() / 2] == '9' ? '8' : edited[edited.size() / 2] + 1;
  struct case_s {
    std::string regc;
    int status;
  } cases[] = {
      {edited + '\0', acl_based_c::su_denied},
      {text + "x" + '\0', acl_based_c::su_malformed},
      {text + " " + '\0', acl_based_c::su_malformed},
      {std::string("") + '\0', acl_based_c::su_malformed},
      {"99999999999999999999999" + std::string(1, '\0'), acl_based_c::su_malformed},
      {text, acl_based_c::su_loaded},  // the NUL is optional
      {text + '\0', acl_based_c::su_loaded},
  };
  for (const case_s& c : cases) {
    put(u"RegC", c.regc);
    acl_based_c::clean_up_memory();
    EXPECT_EQ(acl_based_c::init(), c.status) << c.regc;
    sid_c sid;
    EXPECT_EQ(acl_based_c::get_superuser_sid(sid), c.status == acl_based_c::su_loaded) << c.regc;
  }
  // A sealed SID of another group under the same check value.
  ASSERT_EQ(plat::net_local_group_add(nullptr, u"others"), 0u);
  std::string others;
  ASSERT_TRUE(plat::lookup_account_name(u"others", &others, nullptr, nullptr));
  base_serial_data_c sealed;
  ASSERT_TRUE(acl_based_c::_seal_su_group_sid(others.data(), sealed));
  put(u"RegV", std::string(reinterpret_cast<const char*>(sealed.get_data()), sealed.get_size()));
  EXPECT_EQ(acl_based_c::init(), acl_based_c::su_denied);
  put(u"RegV", "short");
  EXPECT_EQ(acl_based_c::init(), acl_based_c::su_malformed);
}

TEST_F(superuser_group_test, DeletedGroupGivesNoAccount) {
  save();
  ASSERT_EQ(plat::net_local_group_del(nullptr, u"supers"), 0u);
  acl_based_c::clean_up_memory();
  EXPECT_EQ(acl_based_c::init(), acl_based_c::su_no_account);
  EXPECT_FALSE(acl_based_c::am_I_superuser(alice));
}

TEST_F(superuser_group_test, KeyGrantsGroupFullAndEveryoneRead) {
  save();
  plat::hkey_t key = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_CLASSES_ROOT, acl_based_c::_su_group_key_path(),
                               plat::KEY_QUERY_VALUE | plat::READ_CONTROL, &key),
            0u);
  std::string blob(4096, '\0');
  uint32_t size = 4096;
  ASSERT_EQ(plat::reg_get_key_security(key, plat::DACL_SECURITY_INFORMATION, blob.data(), &size), 0u);
  plat::reg_close_key(key);
  std::string acl_bytes;
  plat::sd_parts_s parts;
  plat::reg_security_s sd;
  if (plat::parse_self_relative_sd(blob.data(), size, &parts)) {
    acl_bytes.assign(parts.dacl.begin(), parts.dacl.end());
  } else {
    ASSERT_TRUE(plat::reg_security_unpack(blob.data(), size, &sd));
    acl_bytes = sd.parts[2];
  }
  acl_c dacl;
  ASSERT_TRUE(dacl.set_values(acl_bytes.data()));
  ASSERT_EQ(dacl.ace_count(), 2u);
  sid_c g, everyone;
  ASSERT_TRUE(g.set_values(group.data()));
  everyone.set_values_by_Everyone();
  std::vector<std::pair<sid_c, uint32_t>> entries;
  for (size_t i = 0; i < 2; ++i) {
    std::vector<unsigned char> raw(256);
    ASSERT_TRUE(dacl.ace_at(i)->get_values(raw.data(), raw.size(), false, nullptr));
    // ACCESS_ALLOWED_ACE: header (4), mask (4), SID.
    EXPECT_EQ(raw[0], 0) << i;
    sid_c s;
    ASSERT_TRUE(s.set_values(raw.data() + 8));
    entries.emplace_back(s, raw[4] | raw[5] << 8 | raw[6] << 16 | uint32_t{raw[7]} << 24);
  }
  EXPECT_TRUE(entries[0].first == g);
  EXPECT_EQ(entries[0].second, 0x1F01FFu);
  EXPECT_TRUE(entries[1].first == everyone);
  EXPECT_EQ(entries[1].second, 0x120089u);
}

TEST_F(superuser_group_test, MemberIsSuperuserOnFileGrantingHimNothing) {
  put_file();
  EXPECT_EQ(acl_based_c::get_my_access_level_on_file(path().c_str(), alice), 'N');
  save();
  EXPECT_EQ(acl_based_c::get_my_access_level_on_file(path().c_str(), alice), 'S');
  EXPECT_EQ(acl_based_c::get_my_access_level_on_file(path().c_str(), bob), 'V');
  EXPECT_EQ(acl_based_c::get_my_access_level_on_file(host("missing").c_str(), alice), 'N');
}

TEST_F(superuser_group_test, SealRoundTrip) {
  base_serial_data_c sealed;
  ASSERT_TRUE(acl_based_c::_seal_su_group_sid(group.data(), sealed));
  void* back = acl_based_c::_unseal_su_group_sid(sealed.get_data(), sealed.get_size());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(back), group.size()), group);
  std::free(back);
  EXPECT_EQ(acl_based_c::_unseal_su_group_sid(sealed.get_data(), 0), nullptr);
  EXPECT_EQ(acl_based_c::_unseal_su_group_sid(sealed.get_data(), 15), nullptr);
  int status = 0;
  const uint64_t a = acl_based_c::_su_group_check_value(group.data(), &status);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(status, 0);
  std::string alice_sid;
  ASSERT_TRUE(plat::lookup_account_name(u"alice", &alice_sid, nullptr, nullptr));
  EXPECT_NE(acl_based_c::_su_group_check_value(alice_sid.data(), &status), a);
}

TEST_F(superuser_group_test, NonMemberCannotRewriteRecord) {
  save();
  {
    // The key's DACL refuses him.
    plat::hkey_t key = nullptr;
    ASSERT_TRUE(plat::impersonate_logged_on_user(bob));
    const uint32_t rc =
        plat::reg_open_key(plat::HKEY_CLASSES_ROOT, acl_based_c::_su_group_key_path(), plat::KEY_ALL_ACCESS, &key);
    plat::revert_to_self();
    EXPECT_EQ(rc, 5u);
    if (rc == 0) plat::reg_close_key(key);
  }
  const std::vector<unsigned char> before = value(u"RegV");
  ASSERT_EQ(plat::net_local_group_add(nullptr, u"others"), 0u);
  std::string others;
  ASSERT_TRUE(plat::lookup_account_name(u"others", &others, nullptr, nullptr));
  EXPECT_FALSE(acl_based_c::save_su_group_in_registry(others.data(), bob));
  EXPECT_EQ(value(u"RegV"), before);
  EXPECT_TRUE(acl_based_c::is_superuser_sid(group.data()));
  // A member may.
  EXPECT_TRUE(acl_based_c::save_su_group_in_registry(others.data(), alice));
  EXPECT_TRUE(acl_based_c::is_superuser_sid(others.data()));
}
