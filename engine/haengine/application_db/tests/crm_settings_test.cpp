// The CRM server's registry settings, its connection strings, whether a
// server name is this host, its roles, and the readers of a CRM tree.
#include "application_db/crm_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application_db/crm_db_tree.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/registry.h"
#include "scenario_conf/db_conf.h"
#include "utl/stream.h"

namespace {

// The single key that the helpers below write and the readers under test look up.
const char16_t* const crm_test_key = u"SOFTWARE\\Microsoft\\MSCRM";

// Gives the host fixed names, so that tests can tell local servers from others, and offers helpers
// that write one registry value each.
class crm_settings_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // The configuration is read, changed in two fields and written back, so its other fields keep
    // their values.
    plat::domain_config_s c;
    ASSERT_TRUE(plat::get_domain_config(&c));
    c.computer = "CRMHOST";
    c.dns_host = "crmhost";
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  // Creates the key if it is missing and opens it otherwise, so calls can come in any order. A
  // failed ASSERT leaves only this helper; the test itself goes on.
  static void text(const char16_t* name, const std::u16string& v) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, crm_test_key, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    // The size is in bytes and includes the terminator: three characters give 8.
    ASSERT_EQ(plat::reg_set_value(k, name, plat::REG_SZ, v.c_str(), uint32_t((v.size() + 1) * 2)), 0u);
    plat::reg_close_key(k);
  }
  static void number(const char16_t* name, uint32_t v) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, crm_test_key, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    ASSERT_EQ(plat::reg_set_value(k, name, plat::REG_DWORD, &v, sizeof(v)), 0u);
    plat::reg_close_key(k);
  }
};

// Keywords match in any case, and spaces around names and values are trimmed. Of repeated entries
// the last counts, unless first_source asks for the first Data Source. A value ends at the next
// equals sign, so ==s=t gives s.
TEST(crm_connection_values, parts_values_and_doubles) {
  struct row {
    const char* text;
    bool first_source, ok;
    const char* server;
    const char* database;
  };
  for (const row& r : std::vector<row>{
           {"Data Source=SRV\\INST;Initial Catalog=MSCRM_CONFIG", false, true, "SRV\\INST", "MSCRM_CONFIG"},
           {"Provider=SQLOLEDB;Data Source = SRV\\INST ;Initial Catalog = MSCRM_CONFIG;Integrated Security=SSPI",
            false, true, "SRV\\INST", "MSCRM_CONFIG"},
           {"data source=a;INITIAL CATALOG=b", false, true, "a", "b"},
           {"Data Source=one;Data Source=two;Initial Catalog=c", false, true, "two", "c"},
           {"Data Source=one;Data Source=two;Initial Catalog=c", true, true, "one", "c"},
           {"Initial Catalog=x;Initial Catalog=y;Data Source=s", false, true, "s", "y"},
           {"Data Source==s=t;;Initial Catalog=d", false, true, "s", "d"},
           {"Data Source;Initial Catalog=d", false, false, "", "d"},
           {"Data Source=s", false, false, "s", ""},
           {"Initial Catalog=d;Password=secret", false, false, "", "d"},
           {"", false, false, "", ""},
       }) {
    std::string server, database;
    // The result is true only when both parts were found, yet a part found alone is still handed
    // over, as the row with just a Data Source shows.
    EXPECT_EQ(crm_connection_values(r.text, &server, &database, r.first_source), r.ok) << r.text;
    EXPECT_EQ(server, r.server) << r.text;
    EXPECT_EQ(database, r.database) << r.text;
  }
}

TEST(crm_roles, names_in_bit_order) {
  struct row {
    uint32_t roles;
    std::vector<std::string> names;
  };
  // 0x10010 has bits 4 and 16 set and gives two names, the lower bit first. 0xFF800000 covers bits
  // 23 to 31, which have no names and are skipped.
  for (const row& r : std::vector<row>{{0x3, {"AppServer", "AsyncService"}},
                                       {1u << 22, {"SrsSqlServer"}},
                                       {0x10010, {"EmailService", "ConfigSqlServer"}},
                                       {0xFF800000u, {}},
                                       {0, {}}}) {
    // The entry present beforehand must survive, because names are appended and the vector is not
    // cleared.
    std::vector<std::string> names{"kept"};
    crm_roles_to_names(r.roles, names);
    std::vector<std::string> want{"kept"};
    want.insert(want.end(), r.names.begin(), r.names.end());
    EXPECT_EQ(names, want) << r.roles;
  }
}

// Matches the names set in SetUp in any case. An instance suffix, with or without leading
// backslashes, is accepted only when strip is true; a lone dot and an empty name are not local.
TEST_F(crm_settings_test, local_server_names) {
  struct row {
    const char* name;
    bool strip, local;
  };
  for (const row& r : std::vector<row>{{"(local)", false, true},
                                       {"(LOCAL)", false, true},
                                       {"LOCALHOST", false, true},
                                       {"crmhost", false, true},
                                       {"CrmHost", false, true},
                                       {"127.0.0.1", false, true},
                                       {"crmhost\\INST", true, true},
                                       {"\\\\crmhost\\INST", true, true},
                                       {"crmhost\\INST", false, false},
                                       {".", false, false},
                                       {"", false, false},
                                       {"SQL01", false, false},
                                       {"crmhostx", false, false},
                                       {"10.255.255.254", false, false}})
    EXPECT_EQ(is_local_server_name(r.name, r.strip), r.local) << r.name << " " << r.strip;
  // A name longer than any of this host's is never compared cut.
  EXPECT_FALSE(is_local_server_name("crmhost" + std::string(200, ' '), false));
}

// The steps build on each other: first the readers with no values written, then with a full set,
// then with single values replaced.
TEST_F(crm_settings_test, registry_readers) {
  std::string server, database;
  uint32_t roles = 7;
  std::vector<crm_org_info_s> orgs;
  std::vector<std::string> local{"x"};
  EXPECT_FALSE(crm_get_config_db(server, database));
  EXPECT_FALSE(crm_get_roles(roles));
  // A failed read must leave the caller's variable as it was.
  EXPECT_EQ(roles, 7u);
  EXPECT_FALSE(crm_has_app_server_role());
  EXPECT_FALSE(crm_get_local_config_db_server(local));

  // Two sources in one string tell the readers apart: crm_get_config_db takes the last, SQL01\B,
  // and the local reader the first, crmhost\A.
  text(u"configdb", u"Data Source=crmhost\\A;Data Source = SQL01\\B ;Initial Catalog=MSCRM_CONFIG;Password=pw");
  text(u"database", u"Data Source=SQL01;Initial Catalog=Orders_MSCRM");
  text(u"SQLRSServerURL", u" http://srv/ReportServer ");
  // Only bit 1 is set, so the async service role is present and the app server role is not.
  number(u"roles", 0x2);
  ASSERT_TRUE(crm_get_config_db(server, database));
  EXPECT_EQ(server, "SQL01\\B");
  EXPECT_EQ(database, "MSCRM_CONFIG");
  // The first "Data Source" decides the local server.
  ASSERT_TRUE(crm_get_local_config_db_server(local));
  // The earlier entry x is gone: this reader replaces the list.
  EXPECT_EQ(local, std::vector<std::string>{"crmhost\\A"});
  ASSERT_TRUE(crm_get_roles(roles));
  EXPECT_EQ(roles, 2u);
  EXPECT_FALSE(crm_has_app_server_role());
  EXPECT_TRUE(crm_has_async_service_role());
  ASSERT_TRUE(crm_get_org_infos(orgs));
  ASSERT_EQ(orgs.size(), 1u);
  // The organisation is the part of the catalog before the underscore, and the report server
  // address loses its outer spaces.
  EXPECT_EQ(orgs[0].org_name, "Orders");
  EXPECT_EQ(orgs[0].server, "SQL01");
  EXPECT_EQ(orgs[0].database, "Orders_MSCRM");
  EXPECT_EQ(orgs[0].rs_url, "http://srv/ReportServer");

  struct row {
    const char16_t* catalog;
    const char* org;
  };
  // These rows fit one rule: the name is the first non-empty part between underscores, provided
  // another non-empty part follows. __A__B gives A, while Orders and A_ give nothing.
  for (const row& r : std::vector<row>{{u"Orders", ""}, {u"_Orders", ""}, {u"__A__B", "A"}, {u"A_", ""}}) {
    text(u"database", std::u16string(u"Data Source=s;Initial Catalog=") + r.catalog);
    // Emptied each round, so the count of one below refers to this round alone.
    orgs.clear();
    ASSERT_TRUE(crm_get_org_infos(orgs));
    ASSERT_EQ(orgs.size(), 1u);
    EXPECT_EQ(orgs[0].org_name, r.org);
  }
  text(u"configdb", u"Data Source=SQL01;Initial Catalog=C");
  ASSERT_TRUE(crm_get_local_config_db_server(local));
  // A server on another host is no failure: the call returns true and empties the list that held
  // crmhost\A.
  EXPECT_TRUE(local.empty());
}

// Asserted by its callers, so a mistake in a test's own XML shows up at once and not as a wrong
// reader result.
bool crm_settings_tree(db_conf_c& tree, const std::string& text) {
  utl_stream_c t;
  t << text.c_str();
  return tree.load_from_text(t);
}

// Items without a checked attribute count as checked. The item type must match exactly, so the one
// with a trailing space is passed over.
TEST(crm_tree_readers, checked_items_in_tree_order) {
  db_conf_c tree;
  ASSERT_TRUE(crm_settings_tree(
      tree,
      "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"CRM\">"
      "<data type=\"crm_rs_instances\" name=\"RS\">"
      "<data type=\"crm_rs_instance\" rs_instance_name=\" B \" using_local_db=\"1\" rs_server_site_id=\"w3svc/1\" "
      "rs_manager_site_id=\"W3SVC/2\"/>"
      "<data type=\"crm_rs_instance\" rs_instance_name=\"A\" using_local_db=\"true\" checked=\"True\" "
      "rs_server_site_id=\"W3SVC/1\"/>"
      "<data type=\"crm_rs_instance\" rs_instance_name=\"OFF\" checked=\"False\" rs_server_site_id=\"W3SVC/9\"/>"
      "<data type=\"crm_rs_instance \" rs_instance_name=\"TYPO\"/></data>"
      "<data type=\"crm_web_sites\" name=\"Web\"><data type=\"crm_web_site\" name=\"CrmSite\"/>"
      "<data type=\"crm_web_site\" name=\"crmsite\"/><data type=\"crm_web_site\" name=\"w3svc/2\"/>"
      "<data type=\"crm_web_site\"/></data>"
      "<data type=\"crm_db_instances\" name=\"DB\"><data type=\"dbinstance\" name=\"SRV\"/>"
      "<data type=\"dbinstance\" name=\"SRV\\X\" checked=\"False\"/></data></data>"));
  std::vector<std::string> v{"old"};
  ASSERT_TRUE(crm_get_checked_rs_instances(&tree, v, false));
  // The old entry is replaced, the spaces around B are trimmed, and the order is that of the tree,
  // not of the alphabet.
  EXPECT_EQ(v, (std::vector<std::string>{"B", "A"}));
  ASSERT_TRUE(crm_get_checked_rs_instances(&tree, v, true));
  // With the flag set only using_local_db="1" passes; the text true on A does not.
  EXPECT_EQ(v, std::vector<std::string>{"B"});
  ASSERT_TRUE(crm_get_rs_site_ids(&tree, v));
  // Ids are put in upper case before duplicates are dropped, so w3svc/1 and W3SVC/1 become one.
  // The unchecked item's W3SVC/9 is missing.
  EXPECT_EQ(v, (std::vector<std::string>{"W3SVC/1", "W3SVC/2"}));
  ASSERT_TRUE(crm_get_web_site_names(&tree, v));
  EXPECT_EQ(v, (std::vector<std::string>{"CRMSITE", "W3SVC/2"}));
  ASSERT_TRUE(crm_get_iis_sites(&tree, v));
  // Web sites come first, then the ids of the report servers. W3SVC/2 appears in both and keeps
  // its earlier place, leaving W3SVC/1 last.
  EXPECT_EQ(v, (std::vector<std::string>{"CRMSITE", "W3SVC/2", "W3SVC/1"}));
  ASSERT_TRUE(crm_get_checked_names(&tree, v));
  EXPECT_EQ(v, std::vector<std::string>{"SRV"});
  EXPECT_FALSE(crm_get_checked_rs_instances(nullptr, v, false));
  EXPECT_FALSE(crm_get_iis_sites(nullptr, v));
}

// The unchecked branch comes first in the tree and must be passed over for the checked one, which
// sits a level deeper.
TEST(crm_tree_readers, sql_tree_from_the_database_branch) {
  db_conf_c tree, none;
  ASSERT_TRUE(crm_settings_tree(
      tree, "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"CRM\">"
            "<data type=\"crm_db_instances\" name=\"off\" checked=\"False\"><data type=\"dbinstance\" name=\"NO\"/></data>"
            "<data type=\"x\"><data type=\"crm_db_instances\" name=\"DB\" checked=\"True\">"
            "<data type=\"dbinstance\" name=\"SRV\"><data type=\"database\" name=\"MSCRM_CONFIG\"/></data>"
            "<data type=\"dbinstance\" name=\"SRV\\X\" checked=\"False\"/></data></data></data>"));
  ASSERT_TRUE(crm_settings_tree(none, "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"CRM\"/>"));
  db_conf_c sql;
  // Neither a tree without a database branch nor a null tree gives a result.
  EXPECT_FALSE(crm_make_sql_tree(&none, sql));
  EXPECT_FALSE(crm_make_sql_tree(nullptr, sql));
  ASSERT_TRUE(crm_make_sql_tree(&tree, sql));
  const xml_item_c* root = sql.tree().root();
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->attribute_text("type"), "db_root");
  EXPECT_STREQ(root->attribute_text("name"), "SQL Server Instances");
  EXPECT_STREQ(root->attribute_text("checked"), "True");
  std::vector<std::string> names;
  for (const xml_item_c* c = root->first_child_item(); c; c = c->next_sibling_item()) names.push_back(c->attribute_text("name"));
  // Instances are copied whatever their checked state, so SRV\X is there although it is switched
  // off.
  EXPECT_EQ(names, (std::vector<std::string>{"SRV", "SRV\\X"}));
  // Guards the chained calls on the next line, which would otherwise go through a null item if the
  // copy left out the databases.
  ASSERT_NE(root->first_child_item()->first_child_item(), nullptr);
  EXPECT_STREQ(root->first_child_item()->first_child_item()->attribute_text("name"), "MSCRM_CONFIG");
}

}  // namespace
