#include "authentication/ad_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "authentication/ntdsapi.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "directory/directory.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "slapd_domain_member.h"
#include "slapd_suite.h"
#include "sleep_recorder.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"
#include "mtk/mix.h"
#include "tlog/zktr_api.h"
#include <algorithm>

namespace ads = plat::ads;

namespace {

std::string guid(int n) { return std::string(15, '\x11') + static_cast<char>(n); }

std::string ad_entry(const std::string& dn, const std::string& cls, int n, const std::string& extra) {
  return "dn: " + dn + "\nobjectClass: " + cls + "\ncn: " + dn.substr(3, dn.find(',') - 3) + "\n" +
         slapd_server_c::ldif_binary("objectGUID", guid(n)) + extra + "\n";
}

const char* const kUsers = "CN=Users,DC=corp,DC=example";

std::vector<int> g_waits;

// A private directory for the domain CORP (corp.example) with dc1 serving it,
// the engine running as CORP\bob. One server per suite; each test loads its
// entries into a freshly emptied naming context.
class ad_util_test : public slapd_suite<host_root_fixture> {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    write_config({});
    ASSERT_TRUE(plat::get_domain_sid(&_domain_sid));
    _bob_sid = plat::sid_append(_domain_sid, 1105);
    std::ofstream(_root + "/security/process_token.conf") << "user " << plat::sid_to_text(_bob_sid) << "\n"
                                                          << "group S-1-5-32-544 0xF\n";
    plat::reset_process_token();
    const std::string u = kUsers;
    std::string ldif;
    ldif += ad_entry("CN=bob," + u, "user", 1,
                  "sAMAccountName: bob\nprimaryGroupID: 512\nuserPrincipalName: bob@corp.example\n" +
                      slapd_server_c::ldif_binary("objectSid", _bob_sid));
    ldif += ad_entry("CN=carol," + u, "user", 2, "sAMAccountName: carol\nprimaryGroupID: 513\n");
    ldif += ad_entry("CN=Domain Admins," + u, "group", 3,
                  "groupType: -2147483646\n" +
                      slapd_server_c::ldif_binary("objectSid", plat::sid_append(_domain_sid, 512)));
    // BUILTIN Administrators holds L1, L1 holds L2, L2 holds bob and, closing a cycle, L1 again.
    ldif += ad_entry("CN=Administrators," + u, "group", 4,
                  "groupType: -2147483643\nmember: CN=L1," + u + "\n" +
                      slapd_server_c::ldif_binary("objectSid", plat::well_known_sid(plat::SID_ADMINISTRATORS)));
    ldif += ad_entry("CN=L1," + u, "group", 5, "groupType: -2147483646\nmember: CN=L2," + u + "\n");
    ldif += ad_entry("CN=L2," + u, "group", 6,
                  "groupType: -2147483646\nmember: CN=L1," + u + "\nmember: CN=carol," + u + "\n");
    ldif += ad_entry("CN=Empty," + u, "group", 7, "groupType: -2147483646\n");
    ldif += ad_entry("CN=Local," + u, "group", 8, "groupType: -2147483644\n");
    ldif += ad_entry("CN=srv1," + u, "computer", 9,
                  "sAMAccountName: srv1$\nuserAccountControl: 4096\nservicePrincipalName: HOST/Srv1.Dom\n" +
                      slapd_server_c::ldif_binary("objectSid", plat::sid_append(_domain_sid, 1201)));
    ldif += ad_entry("CN=srv2," + u, "computer", 10, "sAMAccountName: srv2$\nuserAccountControl: 4096\n");
    ASSERT_TRUE(s_started) << _dir.log();
    _ldif = ldif;
    ASSERT_TRUE(_dir.reset(_ldif)) << _dir.log();
    write_config(slapd_domain_member(_dir).dcs);
    ASSERT_TRUE(ads::set_host_identity(_dir.root_dn(), _dir.password()));
    ads::test::reset_counters();
    ads::test::clear_sync_requests();
    g_waits.clear();
  }
  void TearDown() override {
    ads::test::set_busy_commits(0);
    _cfg.clear();
    plat::reset_process_token();
    zktr_reset();  // a test may have opened the log below its host root
    host_root_fixture::TearDown();
  }
  void write_config(const std::vector<plat::domain_controller_s>& dcs, bool cluster = false, bool joined = true) {
    plat::domain_config_s c = slapd_domain_member(_dir);
    c.joined = joined;
    c.dcs = dcs;
    c.cluster_node = cluster;
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  void set_cfg(const std::string& text) {
    const std::string path = _root + "/haengine.cfg";
    std::ofstream(path) << text;
    ASSERT_TRUE(_cfg.read_this(path.c_str(), nullptr, true));
  }
  ad_util_c::object_t nc(ad_util_c& ad) {
    utl_stream_c err;
    ad_util_c::object_t o;
    EXPECT_GE(ad.attach_to_DomainNamingContext(&o, err, nullptr), 0) << err.c_str();
    return o;
  }
  ad_util_c::object_t bind(ad_util_c& ad, const std::string& dn) {
    utl_stream_c err;
    ad_util_c::object_t o;
    EXPECT_GE(ad.attach_to_object(dn.c_str(), &o, err, nullptr, true), 0) << err.c_str();
    return o;
  }
  std::string message(const char* id, std::vector<std::string> args) {
    message_c m(id);
    for (const auto& a : args) m << a.c_str();
    return m.text();
  }

  slapd_server_c& _dir = *s_dir;
  cfg_file_c _cfg;
  std::string _domain_sid, _bob_sid;
  std::string _ldif;  // this test's entries
};

// ---- binding, errors, commits -------------------------------------------------------------

TEST_F(ad_util_test, binds_go_under_the_prefix_of_init) {
  ad_util_c ad;
  ad_util_c::object_t o;
  utl_stream_c err;
  ASSERT_EQ(ad.attach_to_object("rootDSE", &o, err, nullptr, true), ads::S_OK);
  EXPECT_EQ(ads::test::last_open_path(), "LDAP://rootDSE");
  ad.init("dc1", "", "");
  EXPECT_FALSE(ad.has_credentials());
  string_list_c servers;
  ASSERT_EQ(ad.attach_to_object("rootDSE", &o, err, &servers, true), ads::S_OK);
  EXPECT_EQ(ads::test::last_open_path(), "LDAP://dc1/rootDSE");
  // A slash inside a DN stays one path element.
  ad.attach_to_object("CN=a/b,DC=corp,DC=example", &o, err, &servers, true);
  EXPECT_EQ(ads::test::last_open_path(), "LDAP://dc1/CN=a\\/b,DC=corp,DC=example");
  // DC1 and dc1 are one server.
  ad.init("DC1");
  ASSERT_EQ(ad.attach_to_object("rootDSE", &o, err, &servers, true), ads::S_OK);
  EXPECT_EQ(servers.num_strings(), 1u);
}

TEST_F(ad_util_test, a_failing_root_dse_bind_is_repeated_once_under_the_assured_domain) {
  set_cfg("AssuredDomainName = corp\n");
  ad_util_c ad;
  ad.init("dc9");  // not a domain controller of the configuration
  ad_util_c::object_t o;
  utl_stream_c err;
  ASSERT_EQ(ad.attach_to_object("rootDSE", &o, err, nullptr, true), ads::S_OK);
  EXPECT_EQ(ads::test::last_open_path(), "LDAP://corp/rootDSE");
  EXPECT_STREQ(ad.path(), "LDAP://corp/");
  // Other names never move the prefix.
  ad.init("dc9");
  EXPECT_LT(ad.attach_to_object("CN=x,DC=corp,DC=example", &o, err, nullptr, true), 0);
  EXPECT_STREQ(ad.path(), "LDAP://dc9/");
}

TEST_F(ad_util_test, a_repeated_bind_that_fails_reports_both_paths_and_keeps_the_new_prefix) {
  set_cfg("AssuredDomainName = other.example\n");
  ad_util_c ad;
  ad.init("dc9");
  ad_util_c::object_t o;
  utl_stream_c err;
  const ads::hresult_t hr = ad.attach_to_object("rootDSE", &o, err, nullptr, true);
  EXPECT_EQ(hr, ads::HR_DS_SERVER_DOWN);
  EXPECT_STREQ(ad.path(), "LDAP://other.example/");
  const std::string text = err.c_str();
  const size_t second = text.find("LDAP://other.example/rootDSE"), first = text.find("LDAP://dc9/rootDSE");
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(second, first);
}

TEST_F(ad_util_test, error_texts_by_kind_of_code) {
  utl_stream_c out;
  EXPECT_STREQ(ad_util_c::get_ADSI_error_message(1, out), "Success");
  EXPECT_EQ(std::string(ad_util_c::get_ADSI_error_message(ads::E_ADS_PROPERTY_NOT_FOUND, out)).rfind(
                "E_ADS_PROPERTY_NOT_FOUND", 0),
            0u);
  EXPECT_EQ(std::string(ad_util_c::get_ADSI_error_message(ads::E_FAIL, out)), message("SF00205", {"0x80004005"}));
  EXPECT_EQ(ad_util_c::_get_ADSI_error(ads::E_ADS_INVALID_FILTER), std::string("E_ADS_INVALID_FILTER"));
  EXPECT_EQ(ad_util_c::_get_ADSI_error(0x80005011), nullptr);
  // A server failure carries the server's own text.
  ad_util_c ad;
  ad_util_c::object_t o;
  utl_stream_c err;
  ASSERT_LT(ad.attach_to_object("CN=none,DC=corp,DC=example", &o, err, nullptr, true), 0);
  EXPECT_NE(std::string(ad_util_c::get_ADSI_error_message(ads::HR_DS_NO_SUCH_OBJECT, out)).find("Provider :LDAP Provider"),
            std::string::npos)
      << out.c_str();
}

TEST_F(ad_util_test, a_busy_server_gets_six_commits_and_five_waits) {
  sleep_recorder_c record([](uint32_t ms) { g_waits.push_back(int(ms)); });
  ad_util_c ad;
  ad_util_c::object_t srv = bind(ad, "CN=srv1,CN=Users,DC=corp,DC=example");
  ASSERT_TRUE(srv);
  ASSERT_EQ(srv->put("userAccountControl", {"4098"}), ads::S_OK);
  ads::test::set_busy_commits(100);
  EXPECT_EQ(ad_util_c::set_info_with_attempt(srv), ads::HR_DS_BUSY);
  EXPECT_EQ(ads::test::commit_calls(), 6u);
  EXPECT_EQ(g_waits, std::vector<int>(5, 5000));
  // Busy twice, then the commit goes through.
  ads::test::reset_counters();
  g_waits.clear();
  ads::test::set_busy_commits(2);
  EXPECT_EQ(ad_util_c::set_info_with_attempt(srv), ads::S_OK);
  EXPECT_EQ(ads::test::commit_calls(), 3u);
  EXPECT_EQ(g_waits.size(), 2u);
}

TEST_F(ad_util_test, global_catalog_names_its_server) {
  utl_stream_c name;
  EXPECT_TRUE(ad_util_c::get_GC_dc_name(name));
  EXPECT_STREQ(name.c_str(), "dc1");
}

// ---- searches -------------------------------------------------------------------------

TEST_F(ad_util_test, filter_values_are_escaped) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"a(b)*", "a\\28b\\29\\2a"}, {"dom\\user", "dom\\5cuser"}, {"plain", "plain"}, {"", ""}};
  for (const auto& c : cases) {
    utl_stream_c s;
    s << c.in;
    ad_util_c::replace_special_symb_in_ldapquery_vals(s);
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
  // A NUL inside the value (RFC 4515) cannot end the filter early.
  utl_stream_c nul;
  nul << "a" << char(0) << "*b";
  ad_util_c::replace_special_symb_in_ldapquery_vals(nul);
  EXPECT_STREQ(nul.c_str(), "a\\00\\2ab");
}

TEST_F(ad_util_test, lookups_report_what_they_found) {
  ad_util_c ad;
  ad_util_c::object_t search = nc(ad), o;
  utl_stream_c err;
  err << "before";
  ad_util_c::search_handle_t h = nullptr;
  EXPECT_EQ(ad.execute_search(search, nullptr, nullptr, 0, &h, err, nullptr), ads::E_ADS_INVALID_FILTER);
  EXPECT_STREQ(err.c_str(), "before");

  err.truncate(0);
  bool found = true;
  EXPECT_FALSE(ad.find_computer_account("a(b)*", search, &o, err, &found, nullptr));
  EXPECT_FALSE(found);
  EXPECT_EQ(std::string(err.c_str()), message("SF00098", {"(&(objectClass=computer)(samAccountName=a\\28b\\29\\2a$))"}));

  err.truncate(0);
  EXPECT_TRUE(ad.find_computer_account("srv1", search, &o, err, &found, nullptr));
  EXPECT_TRUE(found);
  EXPECT_TRUE(ad.find_user_account("bob", search, &o, err, &found, nullptr));
  EXPECT_FALSE(ad.find_user_account("srv1$", search, &o, err, &found, nullptr));

  // Found, but the bind of the match fails.
  ad.init("dc9");
  EXPECT_FALSE(ad.find_computer_account("srv1", search, &o, err, &found, nullptr));
  EXPECT_TRUE(found);
}

TEST_F(ad_util_test, a_paged_search_tells_more_data_between_pages_and_loses_no_row) {
  ad_util_c ad;
  ad_util_c::object_t search = nc(ad);
  utl_stream_c err;
  const char* attrs[] = {"distinguishedName"};
  auto walk = [&](ad_util_c::search_handle_t h, size_t* pauses) {
    std::vector<std::string> dns;
    for (;;) {
      const ads::hresult_t hr = ad_util_c::get_next_row(h);
      if (hr == ads::S_ADS_NOMORE_ROWS) {
        uint32_t code = 1;
        if (ads::last_error(&code, nullptr, nullptr) && code == plat::ERROR_MORE_DATA) {
          ++*pauses;
          EXPECT_EQ(ad_util_c::get_row_dn(h), dns.back());  // the page's last row stays current
          continue;
        }
        EXPECT_EQ(code, plat::ERROR_SUCCESS);
        break;
      }
      EXPECT_EQ(hr, ads::S_OK);
      if (hr != ads::S_OK) break;
      dns.push_back(ad_util_c::get_row_dn(h));
    }
    std::sort(dns.begin(), dns.end());
    return dns;
  };
  ad_util_c::search_handle_t whole = nullptr, paged = nullptr;
  ASSERT_EQ(ad.execute_search(search, "(objectClass=*)", attrs, 1, &whole, err), ads::S_OK);
  ASSERT_EQ(ad.execute_paged_search(search, "(objectClass=*)", attrs, 1, 2, &paged, err), ads::S_OK) << err.c_str();
  size_t whole_pauses = 0, paged_pauses = 0;
  ads::set_last_error(plat::ERROR_SUCCESS);  // the whole search leaves it alone
  const std::vector<std::string> all = walk(whole, &whole_pauses), pages = walk(paged, &paged_pauses);
  EXPECT_EQ(whole_pauses, 0u);
  EXPECT_EQ(pages, all);
  EXPECT_EQ(paged_pauses, (all.size() - 1) / 2);
  EXPECT_EQ(ad_util_c::get_next_row(paged), ads::S_ADS_NOMORE_ROWS);  // the end stays the end
  ad_util_c::abandon_close_search_handle(search, whole);
  ad_util_c::abandon_close_search_handle(search, paged);

  // Closed after its first page: a new paged search on the same server starts afresh.
  ASSERT_EQ(ad.execute_paged_search(search, "(objectClass=*)", attrs, 1, 2, &paged, err), ads::S_OK);
  ASSERT_EQ(ad_util_c::get_next_row(paged), ads::S_OK);
  ad_util_c::abandon_close_search_handle(search, paged);
  ASSERT_EQ(ad.execute_paged_search(search, "(objectClass=*)", attrs, 1, 2, &paged, err), ads::S_OK);
  paged_pauses = 0;
  EXPECT_EQ(walk(paged, &paged_pauses), all);
  ad_util_c::abandon_close_search_handle(search, paged);
  EXPECT_EQ(ad.execute_paged_search(search, "(objectClass=*)", attrs, 1, 0, &paged, err), ads::E_INVALIDARG);
}

TEST_F(ad_util_test, primary_group_members_and_domain_local_groups) {
  ad_util_c ad;
  ad.init("dc1", _dir.root_dn().c_str(), _dir.password().c_str());
  string_list_c visited;
  int member = 5;
  ad_util_c::object_t local = bind(ad, "CN=Local,CN=Users,DC=corp,DC=example");
  ASSERT_TRUE(local);
  const uint64_t ops = ads::test::operation_count();
  EXPECT_EQ(ad._recursive_is_member(visited, &member, local, "{x}", false), ads::S_OK);
  EXPECT_EQ(member, 0);
  EXPECT_EQ(ads::test::operation_count(), ops);  // no search

  ad.init("dc1");
  ad_util_c::object_t admins = bind(ad, "CN=Domain Admins,CN=Users,DC=corp,DC=example");
  ASSERT_TRUE(admins);
  utl_stream_c g;
  g << "{11111111-1111-1111-1111-111111111101}";  // bob
  EXPECT_EQ(ad._recursive_is_member(visited, &member, admins, g.c_str(), false), ads::S_OK);
  EXPECT_EQ(member, 1);
  // The search resets the object to its default binding.
  EXPECT_STREQ(ad.path(), "LDAP://");
  EXPECT_FALSE(ad.has_credentials());
}

// ---- attributes and accounts ------------------------------------------------------------

TEST_F(ad_util_test, missing_multi_value_is_empty_with_a_message) {
  ad_util_c ad;
  ad_util_c::object_t srv2 = bind(ad, "CN=srv2,CN=Users,DC=corp,DC=example");
  string_list_c list;
  list.add_string("kept");
  utl_stream_c err;
  EXPECT_TRUE(ad.get_str_multi_value(srv2, "servicePrincipalName", list, err));
  EXPECT_EQ(list.num_strings(), 1u);
  EXPECT_NE(std::string(err.c_str()).find(message("SF00112", {"servicePrincipalName"}).substr(0, 10)),
            std::string::npos);
  EXPECT_FALSE(std::string(err.c_str()).empty());
}

TEST_F(ad_util_test, service_principal_names_move_between_accounts) {
  ad_util_c ad;
  ad_util_c::object_t srv1 = bind(ad, "CN=srv1,CN=Users,DC=corp,DC=example");
  ad_util_c::object_t srv2 = bind(ad, "CN=srv2,CN=Users,DC=corp,DC=example");
  string_list_c spns;
  utl_stream_c err;
  ASSERT_TRUE(ad.get_str_multi_value(srv1, "servicePrincipalName", spns, err));
  ASSERT_EQ(spns.num_strings(), 1u);
  ASSERT_TRUE(ad.put_str_multi_value(ads::ADS_PROPERTY_DELETE, srv1, "servicePrincipalName", spns, err)) << err.c_str();
  ASSERT_TRUE(ad.put_str_multi_value(ads::ADS_PROPERTY_APPEND, srv2, "servicePrincipalName", spns, err)) << err.c_str();
  string_list_c now;
  ASSERT_TRUE(ad.get_str_multi_value(srv2, "servicePrincipalName", now, err));
  EXPECT_STREQ(now.first_string(), "HOST/Srv1.Dom");
}

TEST_F(ad_util_test, text_replacement_ignores_case_of_the_match_only) {
  const struct {
    const char* value;
    const char* old_text;
    const char* expected;  // null: nothing replaced
  } cases[] = {
      {"HOST/Srv1.Dom", "srv1", "HOST/srv2.Dom"},
      {"srv1/SRV1", "srv1", "srv2/srv2"},
      {"HOST/other", "srv1", nullptr},
      {"HOST/Srv1", "", nullptr},
  };
  for (const auto& c : cases) {
    char* r = ad_util_c::_replace_subt_in_prop(c.value, c.old_text, "srv2");
    if (c.expected) {
      ASSERT_NE(r, nullptr) << c.value;
      EXPECT_STREQ(r, c.expected);
    } else {
      EXPECT_EQ(r, nullptr) << c.value;
    }
    delete[] r;
  }
}

TEST_F(ad_util_test, copy_of_a_computer_account) {
  utl_stream_c err;
  err << "earlier text";
  EXPECT_TRUE(ad_util_c::copy_account_in_ad("srv1", "srv2", err, "dc1", nullptr, nullptr, nullptr));
  EXPECT_STREQ(err.c_str(), "");
  ASSERT_TRUE(ad_util_c::copy_account_in_ad("srv1", "srv3", err, "dc1", nullptr, nullptr, nullptr)) << err.c_str();
  ad_util_c ad;
  ad_util_c::object_t srv3 = bind(ad, "CN=srv3,CN=Users,DC=corp,DC=example");
  ASSERT_TRUE(srv3);
  ads::values_t v;
  ASSERT_EQ(srv3->get("userAccountControl", &v), ads::S_OK);
  EXPECT_EQ(v.front(), "4096");
  ASSERT_EQ(srv3->get("objectGUID", &v), ads::S_OK);
  EXPECT_EQ(v.front().size(), 16u);
  EXPECT_FALSE(ad_util_c::copy_account_in_ad("nosuch", "srv4", err, "dc1", nullptr, nullptr, nullptr));
}

// The suite shares one server: what a test changes (a removed value, a copied
// account) is gone when the next test's entries are loaded.
TEST_F(ad_util_test, the_next_test_finds_only_the_entries_of_its_set_up) {
  const std::string srv1_dn = "CN=srv1,CN=Users,DC=corp,DC=example";
  utl_stream_c err;
  ASSERT_TRUE(ad_util_c::copy_account_in_ad("srv1", "srv3", err, "dc1", nullptr, nullptr, nullptr)) << err.c_str();
  {
    ad_util_c ad;
    ad_util_c::object_t srv1 = bind(ad, srv1_dn);
    string_list_c spns;
    ASSERT_TRUE(ad.get_str_multi_value(srv1, "servicePrincipalName", spns, err));
    ASSERT_TRUE(ad.put_str_multi_value(ads::ADS_PROPERTY_DELETE, srv1, "servicePrincipalName", spns, err))
        << err.c_str();
  }
  ASSERT_TRUE(_dir.reset(_ldif)) << _dir.log();
  ad_util_c ad;
  ad_util_c::object_t srv1 = bind(ad, srv1_dn);
  string_list_c spns;
  ASSERT_TRUE(ad.get_str_multi_value(srv1, "servicePrincipalName", spns, err)) << err.c_str();
  ASSERT_EQ(spns.num_strings(), 1u);
  EXPECT_STREQ(spns.first_string(), "HOST/Srv1.Dom");
  ad_util_c::object_t srv3;
  EXPECT_LT(ad.attach_to_object("CN=srv3,CN=Users,DC=corp,DC=example", &srv3, err, nullptr, true), 0);
}

// ---- rights on directory objects ----------------------------------------------------------

class ad_rights_test : public ad_util_test {
 protected:
  // Owner Administrators, a DACL of the given entries.
  std::string descriptor(const std::vector<ads_security_n::ace_s>& aces) {
    ads_security_n::descriptor_s sd;
    sd.owner = plat::well_known_sid(plat::SID_ADMINISTRATORS);
    sd.group = plat::well_known_sid(plat::SID_LOCAL_SYSTEM);
    sd.has_dacl = true;
    sd.aces = aces;
    return ads_security_n::build(sd);
  }
  ad_util_c::object_t object_with(const std::vector<ads_security_n::ace_s>& aces) {
    ad_util_c::object_t o = bind(_ad, "CN=srv2,CN=Users,DC=corp,DC=example");
    EXPECT_EQ(o->put("nTSecurityDescriptor", {descriptor(aces)}), ads::S_OK);
    EXPECT_EQ(o->set_info(), ads::S_OK);
    ads::test::reset_counters();
    return bind(_ad, "CN=srv2,CN=Users,DC=corp,DC=example");
  }
  ads_security_n::descriptor_s stored() {
    ad_util_c::object_t o = bind(_ad, "CN=srv2,CN=Users,DC=corp,DC=example");
    ads::values_t v;
    EXPECT_EQ(o->get("nTSecurityDescriptor", &v), ads::S_OK);
    ads_security_n::descriptor_s sd;
    EXPECT_TRUE(ads_security_n::parse(v.front(), &sd));
    return sd;
  }
  static ads_security_n::ace_s ace(const char* trustee, uint32_t mask, uint8_t flags) {
    ads_security_n::ace_s a;
    a.trustee = trustee;
    a.mask = mask;
    a.flags = flags;
    return a;
  }
  ad_util_c _ad;
};

TEST_F(ad_rights_test, full_control_already_there_changes_nothing) {
  ad_util_c::object_t o = object_with({ace("S-1-5-21-9-9-9-1000", 0x000F01FF, 0)});
  utl_stream_c err;
  EXPECT_EQ(_ad.set_right(o, "S-1-5-21-9-9-9-1000", err), ads::S_FALSE);
  EXPECT_EQ(ads::test::commit_calls(), 0u);
  EXPECT_EQ(stored().aces.size(), 1u);
}

TEST_F(ad_rights_test, smaller_or_inherited_entries_are_widened_in_place) {
  ad_util_c::object_t o = object_with({ace("S-1-5-21-9-9-9-1000", 0x10, 0x10), ace("S-1-1-0", 0x10, 0)});
  utl_stream_c err;
  EXPECT_EQ(_ad.set_right(o, "S-1-5-21-9-9-9-1000", err), ads::S_OK) << err.c_str();
  const auto sd = stored();
  ASSERT_EQ(sd.aces.size(), 2u);
  EXPECT_EQ(sd.aces[0].mask, 0x000F01FFu);
  EXPECT_EQ(sd.aces[0].flags, 0);
  EXPECT_EQ(sd.aces[1].mask, 0x10u);
  EXPECT_EQ(ads::test::last_descriptor_write_mask(), 4u);
}

TEST_F(ad_rights_test, a_new_trustee_gets_exactly_one_entry_and_only_the_dacl_is_written) {
  ad_util_c::object_t o = object_with({ace("S-1-1-0", 0x10, 0)});
  utl_stream_c err;
  EXPECT_EQ(_ad.set_right(o, "S-1-5-21-9-9-9-1000", err), ads::S_OK) << err.c_str();
  const auto sd = stored();
  ASSERT_EQ(sd.aces.size(), 2u);
  EXPECT_EQ(sd.aces[1].trustee, "S-1-5-21-9-9-9-1000");
  EXPECT_EQ(sd.aces[1].mask, 0x000F01FFu);
  EXPECT_EQ(sd.owner, plat::well_known_sid(plat::SID_ADMINISTRATORS));
  EXPECT_EQ(ads::test::last_descriptor_write_mask(), 4u);
  EXPECT_EQ(ads::test::commit_calls(), 1u);
  bool found = false;
  EXPECT_EQ(ad_util_c::is_account_trustee_by_sid(o, "S-1-5-21-9-9-9-1000", &found), ads::S_FALSE);  // not an account
}

TEST_F(ad_rights_test, a_trustee_without_a_sid_is_a_failure_not_a_success) {
  ad_util_c::object_t o = object_with({});
  utl_stream_c err;
  const ads::hresult_t hr = _ad.set_right(o, "no such account", err);
  EXPECT_EQ(hr, ads::E_INVALIDARG);
  EXPECT_LT(hr, 0);
  EXPECT_EQ(std::string(err.c_str()), message("SF00103", {}));
}

TEST_F(ad_rights_test, trustee_test_by_account_name) {
  ad_util_c::object_t o = object_with({ace("S-1-5-32-544", 0x10, 0)});
  bool found = false;
  EXPECT_EQ(ad_util_c::is_account_trustee_by_sid(o, "BUILTIN\\Administrators", &found), ads::S_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(ad_util_c::is_account_trustee_by_sid(o, "nobody at all", &found), ads::S_FALSE);
  EXPECT_FALSE(found);
}

TEST_F(ad_util_test, text_replacement_in_attributes_and_account_removal) {
  ad_util_c ad;
  string_list_c names;
  names.add_string("servicePrincipalName");
  utl_stream_c err;
  ASSERT_TRUE(ad.change_obj_prop("CN=srv1,CN=Users,DC=corp,DC=example", names, "srv1", "srv9", err, nullptr, false))
      << err.c_str();
  ad_util_c::object_t srv1 = bind(ad, "CN=srv1,CN=Users,DC=corp,DC=example");
  ads::values_t v;
  ASSERT_EQ(srv1->get("servicePrincipalName", &v), ads::S_OK);
  EXPECT_EQ(v, ads::values_t{"HOST/srv9.Dom"});
  EXPECT_TRUE(ad.remove_account_by_interface(srv1, err));
  ad_util_c::object_t gone;
  EXPECT_EQ(ad.attach_to_object("CN=srv1,CN=Users,DC=corp,DC=example", &gone, err, nullptr, true),
            ads::HR_DS_NO_SUCH_OBJECT);
}

TEST_F(ad_rights_test, computer_accounts_get_rights_on_each_other) {
  object_with({});
  utl_stream_c err;
  EXPECT_EQ(ad_util_c::set_perm_right("srv2", "srv1", err, "dc1", nullptr, nullptr, nullptr), ads::S_OK) << err.c_str();
  // A dotted name is looked up in the domain after the dot.
  EXPECT_EQ(ad_util_c::set_perm_right("srv2", "srv1.corp.example", err, "dc1", nullptr, nullptr, nullptr), ads::S_FALSE)
      << err.c_str();
  const auto sd = stored();
  ASSERT_EQ(sd.aces.size(), 1u);
  EXPECT_EQ(sd.aces[0].trustee, plat::sid_to_text(plat::sid_append(_domain_sid, 1201)));
  EXPECT_EQ(ad_util_c::set_perm_right(nullptr, "srv1", err, "dc1", nullptr, nullptr, nullptr), ads::E_INVALIDARG);
  EXPECT_EQ(ad_util_c::set_perm_right("srv2", "nosuch", err, "dc1", nullptr, nullptr, nullptr),
            static_cast<ads::hresult_t>(0x8007001Fu));
}

// ---- current-user checks ----------------------------------------------------------------

TEST_F(ad_util_test, turned_off_checks_touch_no_directory) {
  set_cfg("DisableUserCheckInAD = True\n");
  bool member = true;
  utl_stream_c root;
  EXPECT_FALSE(ad_util_c::is_current_user_domain_administrator(&member));
  EXPECT_FALSE(member);
  member = true;
  EXPECT_FALSE(ad_util_c::is_current_user_member_of_enterprise_adminis(&member, root));
  EXPECT_FALSE(member);
  member = true;
  EXPECT_FALSE(ad_util_c::is_current_user_member_of_domain_adminis(&member));
  EXPECT_FALSE(member);
  EXPECT_EQ(ads::test::operation_count(), 0u);
}

TEST_F(ad_util_test, nested_membership_is_found_and_cycles_end) {
  // bob is in L2 only by L2 -> L1 -> L2; put him there and check from Administrators.
  ad_util_c ad;
  ad_util_c::object_t l2 = bind(ad, "CN=L2,CN=Users,DC=corp,DC=example");
  ASSERT_EQ(l2->put_ex(ads::ADS_PROPERTY_APPEND, "member", {"CN=bob,CN=Users,DC=corp,DC=example"}), ads::S_OK);
  ASSERT_EQ(l2->set_info(), ads::S_OK);
  bool member = false;
  EXPECT_TRUE(ad_util_c::is_current_user_domain_administrator(&member));
  EXPECT_TRUE(member);
  // Without bob in L2 the walk ends in spite of the cycle and finds nothing.
  ASSERT_EQ(l2->put_ex(ads::ADS_PROPERTY_DELETE, "member", {"CN=bob,CN=Users,DC=corp,DC=example"}), ads::S_OK);
  ASSERT_EQ(l2->set_info(), ads::S_OK);
  EXPECT_TRUE(ad_util_c::is_current_user_domain_administrator(&member));
  EXPECT_FALSE(member);
}

TEST_F(ad_util_test, primary_group_counts_for_domain_admins) {
  bool member = false;
  EXPECT_TRUE(ad_util_c::is_current_user_member_of_domain_adminis(&member));
  EXPECT_TRUE(member);
}

TEST_F(ad_util_test, an_empty_group_is_a_made_check_without_membership) {
  ad_util_c ad;
  ad_util_c::object_t empty = bind(ad, "CN=Empty,CN=Users,DC=corp,DC=example");
  string_list_c visited;
  int member = 1;
  EXPECT_EQ(ad._recursive_is_member(visited, &member, empty, "{11111111-1111-1111-1111-111111111101}", "bob", false),
            ads::S_FALSE);
  EXPECT_EQ(member, 0);
}

TEST_F(ad_util_test, ldap_server_check_probes_ipv4_and_trusts_ipv6) {
  EXPECT_TRUE(ad_util_c::is_ldap_server_available());
  plat::domain_controller_s dc;
  dc.name = "dc6";
  dc.dns_domain = "corp.example";
  dc.address = "fd00::1";  // unreachable: a probe would fail
  write_config({dc});
  EXPECT_TRUE(ad_util_c::is_ldap_server_available());
  write_config({});
  EXPECT_FALSE(ad_util_c::is_ldap_server_available());
}

TEST_F(ad_util_test, local_administrator_needs_an_enabled_administrators_group) {
  const struct {
    const char* attributes;
    bool expected;
  } cases[] = {{"0xF", true}, {"0x10", false}};
  for (const auto& c : cases) {
    std::ofstream(_root + "/security/process_token.conf") << "user " << plat::sid_to_text(_bob_sid) << "\n"
                                                          << "group S-1-5-32-544 " << c.attributes << "\n";
    plat::reset_process_token();
    EXPECT_EQ(ad_util_c::is_current_user_local_administrator(), c.expected) << c.attributes;
  }
  EXPECT_FALSE(ad_util_c::is_iam_local_system());
}

TEST_F(ad_util_test, group_members_are_listed_escaped) {
  ad_util_c ad;
  ad_util_c::object_t grp;
  utl_stream_c err;
  ad_util_c::object_t users = bind(ad, "CN=Users,DC=corp,DC=example");
  ASSERT_EQ(users->create("group", "CN=Ops", &grp), ads::S_OK);
  ASSERT_EQ(grp->put("member", {"CN=bob,CN=Users,DC=corp,DC=example"}), ads::S_OK);
  ASSERT_EQ(grp->set_info(), ads::S_OK);
  ad_util_c::object_t bob = bind(ad, "CN=bob,CN=Users,DC=corp,DC=example");
  ASSERT_EQ(bob->put("sAMAccountName", {"bo\"b<"}), ads::S_OK);
  ASSERT_EQ(bob->set_info(), ads::S_OK);
  utl_stream_c out;
  EXPECT_TRUE(ad_util_c::get_domain_group_members("Ops", out));
  EXPECT_STREQ(out.c_str(), "<zk_users>\n<zk_user user=\"corp.example\\bo&quot;b&lt;\"/>\n</zk_users>");
}

// ---- domain-controller services ---------------------------------------------------------

TEST_F(ad_util_test, replication_options_follow_the_site_rule) {
  const struct {
    const char* cfg;
    uint32_t options;
  } cases[] = {{"", 0x64}, {"SynchronizesAcrossSiteBoundaries = True\n", 0x64},
               {"SynchronizesAcrossSiteBoundaries = False\n", 0x24}};
  for (const auto& c : cases) {
    set_cfg(c.cfg);
    ads::test::clear_sync_requests();
    utl_stream_c err;
    ASSERT_TRUE(ntdsapi_c::sync_dc_context(err, "defaultNamingContext", "dc1", false, false)) << err.c_str();
    const auto req = ads::test::sync_requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0], "\\\\dc1.corp.example|DC=corp,DC=example|" + std::to_string(c.options)) << c.cfg;
  }
}

TEST_F(ad_util_test, a_short_time_out_leaves_the_replication_running) {
  std::ofstream(_root + "/t.tlog") << "DefaultLoggingRank all\n";
  zktr_init((_root + "/t.tlog").c_str(), nullptr);
  ads::test::hold_replication(true);
  {
    trace_capture_c trace;
    EXPECT_TRUE(ntdsapi_c::async_sync_dc_context(20, "configurationNamingContext", "dc1"));
    EXPECT_TRUE(trace.holds("Leave thread Synchronization DC dc1 ,context configurationNamingContext; "));
    EXPECT_TRUE(trace.holds(", after 20 milliseconds"));
  }
  EXPECT_TRUE(ads::test::sync_requests().empty());
  ads::test::hold_replication(false);
  // The thread finishes on its own; wait for its record without a fixed sleep.
  for (int i = 0; i < 2000 && ads::test::sync_requests().empty(); ++i) mix_n::sleep(5);
  ASSERT_EQ(ads::test::sync_requests().size(), 1u);
  EXPECT_NE(ads::test::sync_requests()[0].find("CN=Configuration,DC=corp,DC=example"), std::string::npos);
}

TEST_F(ad_util_test, dns_replication_without_dns_partitions_covers_the_default_context) {
  EXPECT_TRUE(ntdsapi_c::async_sync_dns_context("dc1"));
  for (int i = 0; i < 2000 && ads::test::sync_requests().empty(); ++i) mix_n::sleep(5);
  const auto req = ads::test::sync_requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_NE(req[0].find("|DC=corp,DC=example|"), std::string::npos);
}

TEST_F(ad_util_test, user_names_become_sam_compatible) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{".\\bob", "NODE1\\bob"}, {"bob", "NODE1\\bob"}, {"dom\\bob", "dom\\bob"}, {"", ""},
               {"bob@corp.example", "CORP\\bob"}};
  for (const auto& c : cases) {
    utl_stream_c out;
    EXPECT_TRUE(ntdsapi_c::convert_username_2_SamCompatible(c.in, out)) << c.in;
    EXPECT_STREQ(out.c_str(), c.out);
  }
  utl_stream_c out;
  EXPECT_FALSE(ntdsapi_c::convert_username_2_SamCompatible("nobody@corp.example", out));
}

TEST_F(ad_util_test, join_state_and_cluster_nodes) {
  EXPECT_TRUE(ntdsapi_c::is_comp_joined_to_domain());
  write_config({}, false, false);
  EXPECT_FALSE(ntdsapi_c::is_comp_joined_to_domain());
  write_config({}, true, false);
  EXPECT_TRUE(ntdsapi_c::is_comp_joined_to_domain());
}

TEST_F(ad_util_test, account_rights_go_to_the_account_database) {
  ASSERT_TRUE(ntdsapi_c::set_privilege_on_account("BUILTIN\\Administrators", "SeServiceLogonRight", true));
  std::vector<std::u16string> rights;
  ASSERT_EQ(plat::lsa_enumerate_account_rights(plat::well_known_sid(plat::SID_ADMINISTRATORS), &rights), 0u);
  EXPECT_NE(std::find(rights.begin(), rights.end(), u"SeServiceLogonRight"), rights.end());
  ASSERT_TRUE(ntdsapi_c::set_privilege_on_account("BUILTIN\\Administrators", "SeServiceLogonRight", false));
  EXPECT_FALSE(ntdsapi_c::set_privilege_on_account("no such account", "SeServiceLogonRight", true));
}

TEST_F(ad_util_test, dc_lookups_answer_from_the_configuration) {
  utl_stream_c name, ip;
  EXPECT_TRUE(ntdsapi_c::get_dc_name_4_bind(name, false, nullptr));
  EXPECT_STREQ(name.c_str(), "\\\\dc1");
  EXPECT_TRUE(ntdsapi_c::get_dc_ip(ip, false));
  EXPECT_STREQ(ip.c_str(), "127.0.0.1");
  EXPECT_FALSE(ntdsapi_c::get_dc_name_4_bind(name, false, "other.example"));
}

}  // namespace
