// The farm record's XML form, the SharePoint build version and the help
// search's settings read from the registry.
#include <gtest/gtest.h>

#include <string>

#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "sharepoint_iis/sps_support.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

void spr_reg(const std::string& key, const std::string& name, const std::string& value) {
  const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
  ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))));
}

sps_farm_config_s spr_farm(int32_t sql_auth) {
  sps_farm_config_s f;
  f.server = "SP1";
  f.db_inst = "SQL1\\INST";
  f.config_db = "Cfg";
  f.farm_id = "{F}";
  f.admin_db = "Admin";
  f.admin_port = 8080;
  f.use_kerberos = 1;
  f.sql_auth = sql_auth;
  f.db_user = "sa";
  f.db_pwd = "db-secret";
  f.server_id = "{S}";
  f.farm_user = "corp\\farm";
  f.farm_pwd = "farm-secret";
  return f;
}

TEST(sps_records, farm_record_round_trip_and_defaults) {
  const struct {
    int32_t sql_auth;
    const char* user;
    const char* pwd;
  } cases[] = {{1, "sa", "db-secret"}, {0, "", ""}};
  for (const auto& c : cases) {
    xml_item_c root("r");
    xml_item_c* e = spr_farm(c.sql_auth).to_xml(&root, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name(), "configuration");
    EXPECT_STREQ(e->attribute_text("sql_auth"), c.sql_auth ? "True" : "False");
    EXPECT_STREQ(e->attribute_text("use_ntlm"), "False");
    EXPECT_STREQ(e->attribute_text("admin_port"), "8080");
    EXPECT_STREQ(e->attribute_text("db_user"), "sa");  // written either way
    // Sealed, never in clear; the user's account is not part of the record.
    EXPECT_STRNE(e->attribute_text("db_pwd"), "db-secret");
    EXPECT_EQ(e->attribute_text("username"), nullptr);
    sps_farm_config_s back;
    back.farm_user = "stale";
    ASSERT_TRUE(back.from_xml(e));
    EXPECT_EQ(back.db_inst, "SQL1\\INST");
    EXPECT_EQ(back.admin_port, 8080);
    EXPECT_EQ(back.use_kerberos, 1);
    EXPECT_EQ(back.sql_auth, c.sql_auth);
    EXPECT_EQ(back.db_user, c.user);
    EXPECT_EQ(back.db_pwd, c.pwd);
    EXPECT_TRUE(back.farm_user.empty());
  }
  xml_item_c bare("MSSP_Server");
  bare.set_attribute("server", "SP2");
  bare.set_attribute("db_user", "u");
  sps_farm_config_s f;
  ASSERT_TRUE(f.from_xml(&bare));
  EXPECT_EQ(f.sql_auth, 1);  // no "sql_auth": SQL Server logins
  EXPECT_EQ(f.use_kerberos, 0);  // no "use_ntlm": NTLM
  EXPECT_EQ(f.db_user, "u");
  bare.set_attribute("use_ntlm", "true");
  bare.set_attribute("db_pwd", "not sealed");
  EXPECT_FALSE(f.from_xml(&bare));
  EXPECT_TRUE(f.server.empty());
  EXPECT_FALSE(f.from_xml(nullptr));
  xml_item_c root("r");
  xml_item_c* named = spr_farm(1).to_xml(&root, "MSSP_Server");
  ASSERT_NE(named, nullptr);
  EXPECT_STREQ(named->name(), "MSSP_Server");
}

TEST(sps_records, version_text_and_minimum) {
  const struct {
    const char* text;
    bool meets;
  } cases[] = {{"12.0.6219.999", false}, {"12.0.6219.1000", true}, {"12.0.6300.0", true},
               {"12.1.0.0", true},       {"11.9.9999.9999", false}, {"14.0.0.0", true}};
  for (const auto& c : cases) {
    sps_version_s v;
    v.from_text(c.text);
    EXPECT_EQ(v.to_text(), c.text);
    EXPECT_EQ(v.meets_minimum(), c.meets) << c.text;
  }
  sps_version_s v{1, 2, 3, 4};
  v.from_text("9.8");
  EXPECT_EQ(v.to_text(), "9.8.3.4");
  v.from_text("");
  EXPECT_EQ(v.to_text(), "9.8.3.4");
}

TEST(sps_records, build_version_from_the_registry_only) {
  // Read in the 32-bit view of a 64-bit system: a value in the 64-bit view
  // alone is not found (and without the administration service nothing is).
  const std::string key = "SOFTWARE\\WOW6432Node\\Microsoft\\Office Server\\12.0";
  spr_reg("SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\12.0", "Location", "C:\\SP");
  sps_config_c config;
  sps_version_s v;
  spr_reg("SOFTWARE\\Microsoft\\Office Server\\12.0", "BuildVersion", "12.0.6219.1000");
  EXPECT_FALSE(config.get_office_server_build_version(v));
  spr_reg(key, "BuildVersion", "12.0.6219");
  EXPECT_FALSE(config.get_office_server_build_version(v));  // three numbers, no fallback
  spr_reg(key, "BuildVersion", "12..0.6219.1000x");
  ASSERT_TRUE(config.get_office_server_build_version(v));
  EXPECT_EQ(v.to_text(), "12.0.6219.1000");
  EXPECT_TRUE(v.meets_minimum());
}

TEST(sps_records, help_search_from_the_registry) {
  // The applications are found in the 64-bit view, their data read in the 32-bit one.
  const std::string base = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0";
  const std::string base32 = "SOFTWARE\\WOW6432Node\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0";
  spr_reg(base, "Location", "C:\\SP");
  spr_reg(base + "\\Search\\Applications\\A1\\ResourceManager", "Data", "Server=X;Database=Y");
  spr_reg(base + "\\Search\\Applications\\A2\\Gathering Manager", "x", "1");
  spr_reg(base32 + "\\Search\\Applications\\A2\\ResourceManager", "Data", "Server=A=C;;Database=B;Timeout=5");
  sps_config_c config;
  sps_spsearch_config_s s;
  EXPECT_TRUE(config._query_spsearch_from_registry(s));
  EXPECT_EQ(s.db_server, "C");
  EXPECT_EQ(s.search_db, "B");
  EXPECT_EQ(s.cnt_db_user, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(s.service_user, "NT AUTHORITY\\LocalService");
  EXPECT_TRUE(s.service_pwd.empty());
  spr_reg(base32 + "\\Search\\Global\\Gathering Manager", "DefaultAccount", "corp\\crawl");
  spr_reg("SYSTEM\\CurrentControlSet\\Services\\SPSearch", "ObjectName", "corp\\search");
  sps_spsearch_config_s t;
  EXPECT_TRUE(config._query_spsearch_from_registry(t));
  EXPECT_EQ(t.cnt_db_user, "corp\\crawl");
  EXPECT_EQ(t.service_user, "corp\\search");
}

}  // namespace

namespace {

size_t spr_children(const xml_item_c* e, const char* name) {
  size_t n = 0;
  for (auto* c = static_cast<const xml_item_c*>(e->first_child()); c; c = static_cast<const xml_item_c*>(c->next_sibling()))
    n += std::string(c->name()) == name;
  return n;
}

TEST(sps_records, services_element_children_by_mask) {
  const struct {
    int32_t mask;
    size_t osearch, spsearch;
  } cases[] = {{0x30, 1, 0}, {0x10, 1, 0}, {0x8, 0, 1}, {0x38, 1, 1}, {0, 0, 0}};
  for (const auto& c : cases) {
    sps_services_config_s s;
    s.role_mark = c.mask;
    s.osearch.service_pwd = "o-secret";
    s.spsearch.cnt_db_pwd = "c-secret";
    xml_item_c root("r");
    xml_item_c* e = s.to_xml(&root, "MSSP_Service");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(spr_children(e, "osearch"), c.osearch) << c.mask;
    EXPECT_EQ(spr_children(e, "spsearch"), c.spsearch) << c.mask;
    for (auto* child = static_cast<const xml_item_c*>(e->first_child()); child;
         child = static_cast<const xml_item_c*>(child->next_sibling())) {
      for (const char* a : {"service_pwd", "cnt_db_pwd"})
        if (const char* v = child->attribute_text(a)) EXPECT_EQ(std::string(v).find("secret"), std::string::npos);
    }
    sps_services_config_s back;
    ASSERT_TRUE(back.from_xml(e));
    EXPECT_EQ(back.role_mark, c.mask);
    EXPECT_EQ(back.osearch.service_pwd, c.osearch ? "o-secret" : "");
    EXPECT_EQ(back.spsearch.cnt_db_pwd, c.spsearch ? "c-secret" : "");
  }
}

TEST(sps_records, osearch_element_names_and_ssps) {
  xml_tree_c t;
  ASSERT_TRUE(t.load_from_str("<osearch role=\"query\" perf_level=\"2\" contact_mail=\"m@x\">"
                              "<querycomponent name=\"Q\" index_location=\"C:\\q\"/><QueryComponent name=\"no\"/>"
                              "<SSPs><SSP name=\"A\"/><ssp name=\"B\"/><SSP name=\"C\"/></SSPs></osearch>",
                              false, true));
  sps_osearch_config_s o;
  o.perf_level = 5;
  ASSERT_TRUE(o.from_xml(t.root()));
  EXPECT_EQ(o.role, 1);
  EXPECT_EQ(o.perf_level, 5);  // 2 has no name: unchanged
  EXPECT_EQ(o.contact_mail, "m@x");
  ASSERT_EQ(o.query_components.size(), 1u);
  EXPECT_EQ(o.query_components[0].index_location, "C:\\q");
  EXPECT_EQ(o.ssps, std::vector<std::string>{"A"});  // the lower-case one stops the walk
  // A second read keeps one copy of each name; what the element lacks stays.
  ASSERT_TRUE(o.from_xml(t.root()));
  xml_tree_c bare;
  ASSERT_TRUE(bare.load_from_str("<osearch><SSPs><SSP name=\"D\"/><SSP name=\"A\"/></SSPs></osearch>", false, true));
  ASSERT_TRUE(o.from_xml(bare.root()));
  EXPECT_EQ(o.ssps, (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(o.role, 1);
  EXPECT_EQ(o.perf_level, 5);
  EXPECT_TRUE(o.contact_mail.empty());
  EXPECT_TRUE(o.query_components.empty());
  xml_tree_c clear_pwd;
  ASSERT_TRUE(clear_pwd.load_from_str("<osearch service_pwd=\"in-clear\"/>", false, true));
  EXPECT_FALSE(o.from_xml(clear_pwd.root()));
}

}  // namespace

namespace {

// The search services' accounts filled in only where one is missing, and the
// search database's name made unique.
TEST(sps_records, search_accounts_filled_where_missing_and_a_unique_search_db) {
  const struct {
    const char *user, *pwd;
    const char *want_user, *want_pwd;
  } office[] = {
      {"", "", "corp\\svc", "new-secret"},
      {"corp\\old", "", "corp\\svc", "new-secret"},
      {"", "old-secret", "corp\\svc", "new-secret"},
      {"corp\\old", "old-secret", "corp\\old", "old-secret"},
  };
  for (const auto& c : office) {
    sps_osearch_config_s o;
    o.service_user = c.user;
    o.service_pwd = c.pwd;
    o.fill_service_account("corp\\svc", "new-secret");
    EXPECT_EQ(o.service_user + "/" + o.service_pwd, std::string(c.want_user) + "/" + c.want_pwd) << c.user << c.pwd;
  }
  // Help search: the service's pair and the content access's pair each on its own.
  const struct {
    const char *service_user, *service_pwd, *cnt_user, *cnt_pwd;
    const char* want;  // service_user/service_pwd cnt_db_user/cnt_db_pwd
  } help[] = {
      {"", "", "", "", "u/p u/p"},
      {"a", "x", "", "", "a/x u/p"},
      {"", "", "b", "y", "u/p b/y"},
      {"a", "", "b", "y", "u/p b/y"},
      {"a", "x", "b", "", "a/x u/p"},
      {"a", "x", "b", "y", "a/x b/y"},
  };
  for (const auto& c : help) {
    sps_spsearch_config_s s;
    s.service_user = c.service_user;
    s.service_pwd = c.service_pwd;
    s.cnt_db_user = c.cnt_user;
    s.cnt_db_pwd = c.cnt_pwd;
    s.fill_accounts("u", "p");
    EXPECT_EQ(s.service_user + "/" + s.service_pwd + " " + s.cnt_db_user + "/" + s.cnt_db_pwd, c.want) << c.want;
  }
  // "_" and an unsigned decimal number, fresh each time.
  sps_spsearch_config_s a, b;
  a.search_db = b.search_db = "WSS_Search";
  a.make_unique_search_db();
  b.make_unique_search_db();
  ASSERT_EQ(a.search_db.rfind("WSS_Search_", 0), 0u) << a.search_db;
  const std::string number = a.search_db.substr(11);
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << a.search_db;
  EXPECT_LE(std::stoull(number), 4294967295ull);
  EXPECT_NE(a.search_db, b.search_db);
}

}  // namespace
