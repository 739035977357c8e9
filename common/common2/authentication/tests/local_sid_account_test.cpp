#include "authentication/local_sid_account.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authentication/security_descriptor.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/utf.h"
#include "platform/wintoken.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/xml_item.h"

using namespace sec_sys_n;

namespace {

// Several simulated hosts, each a host root of its own below the test's root.
class local_sid_account_test : public host_root_fixture {
 protected:
  void TearDown() override {
    local_sid_account_c::clear();
    host_root_fixture::TearDown();
  }
  // Makes name the current host; the engine there starts with an empty table.
  void switch_to(const std::string& name) {
    const std::string dir = _root + "/" + name;
    plat::make_dirs(dir);
    plat::set_host_root(dir);
    plat::reset_process_token();
    local_sid_account_c::clear();
  }
  static void add_user(const char* name) {
    ASSERT_EQ(plat::net_user_add(nullptr, plat::utf8_to_utf16(name).c_str(), u"Long-enough-secret-1",
                                 plat::UF_NORMAL_ACCOUNT),
              0u);
  }
  // The SID this host gives the account.
  static sid_c sid_here(const char* name) {
    std::string bytes;
    EXPECT_TRUE(plat::lookup_account_name(plat::utf8_to_utf16(name), &bytes, nullptr, nullptr)) << name;
    sid_c sid;
    EXPECT_TRUE(sid.set_values(bytes.data()));
    return sid;
  }
  static sid_c local_system() {
    sid_c s;
    s.set_values_by_LocalSystem();
    return s;
  }
  // Owned by a local user, who also has an entry, beside LocalSystem's.
  static security_descriptor_c owned_by(const sid_c& user) {
    security_descriptor_c d;
    d.information = OWNER_SECURITY_INFORMATION;
    d.set_owner(&user);
    const sid_c system = local_system();
    d.add_sid_to_dacl(&user, 0x1F01FF);
    d.add_sid_to_dacl(&system, 0x1F01FF);
    d.has_local_sid_table = true;
    return d;
  }
  // What the reading host applies: the descriptor re-bound, in system form.
  static security_descriptor_c applied(security_descriptor_c& d) {
    SECURITY_DESCRIPTOR abs{};
    EXPECT_TRUE(d.set_values(&abs, false, true));
    security_descriptor_c out;
    EXPECT_TRUE(out.set_values(&abs, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
    security_descriptor_c::free_absolute(&abs);
    return out;
  }
};

}  // namespace

TEST_F(local_sid_account_test, table_holds_this_hosts_users_and_groups) {
  switch_to("a");
  add_user("alice");
  ASSERT_EQ(plat::net_local_group_add(nullptr, u"staff"), 0u);
  ASSERT_TRUE(local_sid_account_c::update());
  sid_c alice, staff, admins;
  utl_stream_c name("alice", 5);
  ASSERT_TRUE(local_sid_account_c::find_sid_by_name(name, alice));
  EXPECT_EQ(alice, sid_here("alice"));
  EXPECT_STREQ(alice.account_name(), "alice");
  ASSERT_TRUE(local_sid_account_c::find_sid_by_name(utl_stream_c("staff", 5), staff));
  ASSERT_TRUE(local_sid_account_c::find_sid_by_name(utl_stream_c("Administrators", 14), admins));
  utl_stream_c found;
  ASSERT_TRUE(local_sid_account_c::find_account_name(sid_here("alice"), found));
  EXPECT_STREQ(found.c_str(), "alice");
  // Names compare exactly.
  sid_c none;
  EXPECT_FALSE(local_sid_account_c::find_sid_by_name(utl_stream_c("Alice", 5), none));
  EXPECT_FALSE(local_sid_account_c::find_account_name(local_system(), found));
}

TEST_F(local_sid_account_test, owner_is_rebound_to_the_user_of_that_name_on_the_reading_host) {
  switch_to("a");
  add_user("alice");
  local_sid_account_c::update();
  const sid_c alice_a = sid_here("alice");
  security_descriptor_c written = owned_by(alice_a);
  base_serial_data_c bytes;
  written.serialize(bytes, false);
  xml_item_c item("Sd");
  ASSERT_TRUE(written.to_xml(&item));

  switch_to("b");
  add_user("alice");
  const sid_c alice_b = sid_here("alice");
  ASSERT_NE(alice_a, alice_b);  // every host has its own machine SID

  bytes.rewind();
  security_descriptor_c from_bytes;
  ASSERT_TRUE(from_bytes.unserialize(bytes, true));
  ASSERT_FALSE(bytes.is_bad());
  ASSERT_EQ(from_bytes.local_sid_table.count(), 1u);
  EXPECT_STREQ(from_bytes.local_sid_table.at(0)->account_name(), "alice");
  const security_descriptor_c b = applied(from_bytes);
  EXPECT_EQ(*b.owner, alice_b);
  ASSERT_EQ(b.dacl->ace_count(), 2u);
  EXPECT_EQ(b.dacl->ace_at(0)->sid, alice_b);
  EXPECT_EQ(b.dacl->ace_at(1)->sid, local_system());  // the same on every host

  security_descriptor_c from_xml;
  ASSERT_TRUE(from_xml.from_xml(&item));
  ASSERT_TRUE(from_xml.has_local_sid_table);
  EXPECT_EQ(*applied(from_xml).owner, alice_b);
}

TEST_F(local_sid_account_test, a_missing_user_keeps_the_writers_sid) {
  switch_to("a");
  add_user("alice");
  local_sid_account_c::update();
  const sid_c alice_a = sid_here("alice");
  security_descriptor_c written = owned_by(alice_a);
  base_serial_data_c bytes;
  written.serialize(bytes, false);

  switch_to("c");
  add_user("bob");
  bytes.rewind();
  security_descriptor_c d;
  ASSERT_TRUE(d.unserialize(bytes, true));
  const security_descriptor_c c = applied(d);
  EXPECT_EQ(*c.owner, alice_a);
  EXPECT_EQ(c.dacl->ace_at(0)->sid, alice_a);
  // The misses refreshed this host's table.
  sid_c bob;
  EXPECT_TRUE(local_sid_account_c::find_sid_by_name(utl_stream_c("bob", 3), bob));
}

TEST_F(local_sid_account_test, rebinding_leaves_what_it_cannot_or_need_not_change) {
  switch_to("a");
  add_user("alice");
  local_sid_account_c::update();
  const sid_c alice = sid_here("alice");
  sid_c admins;
  ASSERT_TRUE(local_sid_account_c::find_sid_by_name(utl_stream_c("Administrators", 14), admins));
  sid_c foreign = alice;
  const uint32_t other[] = {21, 99, 98, 97, 1001};
  foreign.set_subauthorities(5, other);
  struct case_s {
    const char* what;
    sid_c sid;
    const char* table_name;  // the name the writer's table gives the SID
  };
  const case_s cases[] = {
      {"built-in group, same SID here", admins, "Administrators"},
      {"empty name in the table", foreign, ""},
      {"name differs in case only", foreign, "ALICE"},
      {"not in the table", foreign, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    array_ct<sid_c> table;
    if (c.table_name) {
      auto* entry = new sid_c(c.sid);
      entry->set_account_name(c.table_name);
      table.add(entry);
    }
    sid_c sid = c.sid;
    EXPECT_TRUE(sid.replace_SID(table));
    EXPECT_EQ(sid, c.sid);
    table.delete_all();
  }
  // A local account whose SID has another length cannot take its place.
  sid_c short_sid = foreign;
  const uint32_t three[] = {21, 99, 1001};
  short_sid.set_subauthorities(3, three);
  array_ct<sid_c> table;
  auto* entry = new sid_c(short_sid);
  entry->set_account_name("alice");
  table.add(entry);
  EXPECT_FALSE(short_sid.replace_SID(table));
  table.delete_all();
}

TEST_F(local_sid_account_test, sid_table_lists_each_local_account_once) {
  switch_to("a");
  add_user("alice");
  ASSERT_EQ(plat::net_local_group_add(nullptr, u"staff"), 0u);
  local_sid_account_c::update();
  const sid_c staff = sid_here("staff"), alice = sid_here("alice"), system = local_system();
  acl_c dacl;
  dacl.add_ace(&staff, 1);
  dacl.add_ace(&system, 1);
  acl_c sacl;
  sacl.add_ace(&staff, 2);
  array_ct<sid_c> table;
  security_descriptor_c::_get_sid_table(&dacl, &sacl, &staff, &alice, table);
  ASSERT_EQ(table.count(), 2u);
  EXPECT_EQ(*table.at(0), staff);
  EXPECT_STREQ(table.at(0)->account_name(), "staff");
  EXPECT_EQ(*table.at(1), alice);
  table.delete_all();
}

TEST_F(local_sid_account_test, local_name_form_digests_alike_on_two_hosts) {
  std::vector<std::vector<uint8_t>> digests;
  for (const char* host : {"a", "b"}) {
    switch_to(host);
    add_user("alice");
    local_sid_account_c::update();
    const security_descriptor_c d = owned_by(sid_here("alice"));
    base_serial_data_c named, plain;
    d.serialize_with_local_account_name(named);
    d.serialize(plain, true);
    digests.emplace_back(named.get_data(), named.get_data() + named.get_size());
    digests.emplace_back(plain.get_data(), plain.get_data() + plain.get_size());
  }
  EXPECT_EQ(digests[0], digests[2]);  // by name: the same
  EXPECT_NE(digests[1], digests[3]);  // by SID: differ
}
