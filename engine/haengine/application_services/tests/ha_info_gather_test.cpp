// Gathering the host HA information on a host of the test's own: its
// membership of a private directory's domain, its token, drives and services.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "application_services/exchange_support.h"
#include "application_services/ha_info.h"
#include "authentication/access_token.h"
#include "directory/directory.h"
#include "ms_cluster/ms_cluster.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/engine_version.h"
#include "platform/scm.h"
#include "platform/wintoken.h"
#include "slapd_domain_member.h"
#include "slapd_suite.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/file_system_info.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"
#include "remove_tree.h"

namespace ads = plat::ads;

namespace {

// Builds one LDIF entry. The cn is cut out of the DN, which must begin with "CN=" and contain a
// comma: in "CN=Administrator,CN=Users,..." the comma is at 16, so 13 characters from position 3
// give "Administrator". The objectGUID is fifteen equal bytes and then n, so n must differ between
// entries. extra must consist of whole lines, because the newline after it makes the blank line
// that ends the entry.
std::string gather_entry(const std::string& dn, const std::string& cls, int n, const std::string& extra) {
  return "dn: " + dn + "\nobjectClass: " + cls + "\ncn: " + dn.substr(3, dn.find(',') - 3) + "\n" +
         slapd_server_c::ldif_binary("objectGUID", std::string(15, '\x22') + static_cast<char>(n)) + extra + "\n";
}

// An Exchange layer that hands out a result file of the test's choice.
class exchange_double_c : public exchange_support_i {
 public:
  uint32_t version_class() override { return version; }
  // Fails on each call, so no Exchange data can come from the directory.
  bool read_directory(ex2k_ha_migration_c&, const std::string&, bool, std::string* error) override {
    *error = "no directory";
    return false;
  }
  // Notes the server asked and hands out the file name even when the answer is false, which lets a
  // test see whether the file of a failed call is removed too.
  bool init_info(const std::string& server, const std::string&, bool, std::string* file, std::string*) override {
    asked.push_back(server);
    *file = result_file;
    return answer;
  }
  // Counted only; nothing is restarted.
  void restart_helper_service() override { ++restarts; }

  uint32_t version = 2;
  bool answer = true;
  std::string result_file;
  std::vector<std::string> asked;
  int restarts = 0;
};

// The engine runs as CORP\Administrator on a member of CORP (corp.example) whose one
// domain controller is the suite's slapd; the engine's account is a domain and an enterprise
// administrator.
class ha_info_gathering : public slapd_suite<host_root_fixture> {
 protected:
  // The steps build on each other: the domain must be configured before its SID can be read, and
  // the token and the directory entries are made from that SID. The directory is shared by the
  // suite, so it is loaded afresh for each test.
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    plat::make_dirs(_root + "/security");
    member_of_domain(true);
    ASSERT_TRUE(plat::get_domain_sid(&_domain_sid));
    // 500, 512 and 519 are the well-known relative ids of the built-in Administrator, Domain
    // Admins and Enterprise Admins.
    const std::string admin = plat::sid_to_text(plat::sid_append(_domain_sid, 500));
    // S-1-5-32-544 is the local Administrators group. Its attributes 0xF are mandatory, enabled by
    // default, enabled and owner.
    token("user " + admin + "\ngroup S-1-5-32-544 0xF\n");
    const std::string u = "CN=Users,DC=corp,DC=example";
    // primaryGroupID 512 is the account's only link to Domain Admins, as that group's entry below
    // lists no member. Active Directory likewise keeps a primary group out of the member
    // attribute.
    std::string ldif = gather_entry("CN=Administrator," + u, "user", 1,
                                    "sAMAccountName: Administrator\nprimaryGroupID: 512\n" +
                                        slapd_server_c::ldif_binary("objectSid", plat::sid_append(_domain_sid, 500)));
    // The group types are the signed form of 32-bit flags with the top bit marking a security
    // group: -2147483646 is 0x80000002, a global group.
    ldif += gather_entry("CN=Domain Admins," + u, "group", 2,
                         "groupType: -2147483646\n" +
                             slapd_server_c::ldif_binary("objectSid", plat::sid_append(_domain_sid, 512)));
    // -2147483640 is 0x80000008, a universal group. Here the membership is by the member
    // attribute.
    ldif += gather_entry("CN=Enterprise Admins," + u, "group", 3,
                         "groupType: -2147483640\nmember: CN=Administrator," + u + "\n" +
                             slapd_server_c::ldif_binary("objectSid", plat::sid_append(_domain_sid, 519)));
    // -2147483643 is 0x80000005, a built-in domain local group.
    ldif += gather_entry("CN=Administrators," + u, "group", 4,
                         "groupType: -2147483643\nmember: CN=Administrator," + u + "\n" +
                             slapd_server_c::ldif_binary("objectSid", plat::well_known_sid(plat::SID_ADMINISTRATORS)));
    ASSERT_TRUE(s_dir->reset(ldif)) << s_dir->log();
    ASSERT_TRUE(ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
    // Drives C: fixed, D: remote, E: of a type the system does not know.
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\nE: = drives/E\n";
    std::ofstream(_root + "/volume_facts.cfg") << "D: type=remote\nE: type=tape\n";
    // Comes after the two files that describe the drives.
    file_system_info_n::init_drives(true);
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    std::ofstream(_root + "/t.tlog") << "DefaultLoggingRank all\n";
    zktr_init((_root + "/t.tlog").c_str(), nullptr);
  }
  // Token, drives and trace are state of the process and not of the fixture object, so they are
  // reset here, before the root is taken down; otherwise the next test would start with them.
  void TearDown() override {
    _cfg.clear();
    plat::reset_process_token();
    current_process_access_token_n::close_token();
    file_system_info_n::release_drives();
    zktr_reset();
    host_root_fixture::TearDown();
  }
  // Can be called again within a test to open or close the directory. The assertion ends only this
  // helper, not the test that called it.
  void member_of_domain(bool ldap_open) {
    plat::domain_config_s c = slapd_domain_member(*s_dir);
    // Both the LDAP and the global catalog port are moved, so neither way to the domain controller
    // is left.
    if (!ldap_open) c.dcs[0].ldap_port = c.dcs[0].gc_port = 1;  // nothing listens there
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  void set_cfg(const std::string& text) {
    // The temporary stream below is closed at the end of its statement, so the text is on disk
    // before it is read back.
    const std::string path = _root + "/haengine.cfg";
    std::ofstream(path) << text;
    ASSERT_TRUE(_cfg.read_this(path.c_str(), nullptr, true));
  }
  // The engine's token, read anew by the token object too.
  void token(const std::string& text) {
    // Two places hold on to the token, the platform layer and the token object. Both are dropped
    // once the new text is written, or a later read could still give the old account.
    std::ofstream(_root + "/security/process_token.conf") << text;
    plat::reset_process_token();
    current_process_access_token_n::close_token();
  }

  cfg_file_c _cfg;
  // Kept so that tests can build SIDs of the domain, as when the Administrator's token is put
  // back.
  std::string _domain_sid;
};

// What one gathering gave. The trace is copied out so that it can be checked after the capture has
// ended.
struct gathered_s {
  bool result = false;
  std::string trace;
};

}  // namespace

// Each case fills the params in setup, runs one init() on a fresh ha_info_c and looks at the
// result in check. The services and the script for them are made once, ahead of the loop, and
// serve all the cases.
TEST_F(ha_info_gathering, EdgeCasesOfTheHostsFacts) {
  using info_check = std::function<void(ha_info_c&, const gathered_s&)>;
  struct {
    const char* what;
    std::function<void(ha_info_params_s&)> setup;
    info_check check;
  } cases[] = {
      {"flags 14: no network information, the SQL peer the master",
       [](ha_info_params_s& p) {
         // 14 is 2 + 4 + 8, without the bit 1 that asks for network information, and that is why
         // filled() is false afterwards.
         p.get_info_flags = 14;
         p.server_type = 4;
         p.master_fqdn = "node1.corp.example";
         p.replica_fqdn = "node2.corp.example";
       },
       [](ha_info_c& info, const gathered_s& g) {
         EXPECT_TRUE(g.result);
         EXPECT_FALSE(info.filled());
         // Master and replica are both given, and the SQL record takes the master.
         EXPECT_EQ(info.sql_record.peer_fqdn, "node1.corp.example");
         EXPECT_NE(g.trace.find("MSSQL Server status"), std::string::npos);
       }},
      {"server type 6: the management service's record, this engine's version in it",
       [](ha_info_params_s& p) {
         p.get_info_flags = 14;
         p.server_type = 6;
       },
       [](ha_info_c& info, const gathered_s& g) {
         EXPECT_TRUE(g.result);
         // One init() must set the record up exactly once.
         EXPECT_EQ(info.cs_record.imp().init_count, 1);
         EXPECT_EQ(info.cs_record.imp().rep_version, plat::engine_version());
         // The missing configuration is traced, yet the gathering as a whole still succeeds.
         EXPECT_NE(g.trace.find("Illegal configuration of Control Service"), std::string::npos);
       }},
      {"server type 9 without vCenter: no database record follows",
       [](ha_info_params_s& p) {
         p.get_info_flags = 14;
         p.server_type = 9;
       },
       [](ha_info_c& info, const gathered_s& g) {
         EXPECT_TRUE(g.result);
         EXPECT_NE(g.trace.find("Unable to detect vCenter information. "), std::string::npos);
         // Neither database record may have been started when vCenter was not detected.
         EXPECT_TRUE(info.oracle_record.instances.empty());
         EXPECT_TRUE(info.sql_record.instances.empty());
       }},
      {"server type 2 with no instance selected: one instance for every Oracle service",
       [](ha_info_params_s& p) {
         p.get_info_flags = 14;
         p.server_type = 2;
       },
       [](ha_info_c& info, const gathered_s& g) {
         // Asserted, not expected, because the next line uses the first element.
         ASSERT_EQ(info.oracle_record.instances.size(), 1u);
         EXPECT_EQ(info.oracle_record.instances[0]->name, "");
       }},
      {"server type 8 without SharePoint: neither the SQL Server nor the IIS record of its roles",
       [](ha_info_params_s& p) {
         p.get_info_flags = 14;
         p.server_type = 8;
         // The selected farm asks for a database role and a web front end role, which would call
         // for the SQL Server and the IIS record. As SharePoint is not installed on this host, the
         // roles are not taken over and neither record follows.
         utl_stream_c tree;
         tree << "<?xml version=\"1.0\"?><data type=\"sharepoint_root\" name=\"Farm\" "
                 "server_role=\"db_role|wfe_role\" config_db_inst=\"SQL1\" db_inst_list=\"SQL1\"/>";
         // An assertion in a lambda leaves only the lambda: the case still runs, with the failure
         // recorded.
         ASSERT_TRUE(p.db_conf.load_from_text(tree));
       },
       [](ha_info_c& info, const gathered_s& g) {
         EXPECT_TRUE(g.result);
         EXPECT_FALSE(info.sps_record.installed);
         EXPECT_FALSE(info.sps_record.db_role);
         EXPECT_TRUE(info.sql_record.instances.empty());
         EXPECT_FALSE(info.iis_record.initialised());
         EXPECT_EQ(g.trace.find("MSSQL Server status"), std::string::npos);
       }},
      {"server type 5: the IIS record, its printed form traced",
       [](ha_info_params_s& p) {
         p.get_info_flags = 14;
         p.server_type = 5;
       },
       [](ha_info_c& info, const gathered_s& g) {
         EXPECT_TRUE(info.iis_record.initialised());
         EXPECT_NE(g.trace.find("IIS Server status : "), std::string::npos);
       }},
      {"server type 13: no record, traced, gathered",
       [](ha_info_params_s& p) { p.get_info_flags = 14; },
       [](ha_info_c& info, const gathered_s& g) {
         // setup leaves server_type alone, so 13 is the value that fresh params carry. A type
         // without a record is no failure.
         EXPECT_TRUE(g.result);
         EXPECT_TRUE(info.initialised);
         EXPECT_NE(g.trace.find("Unable to process apllication type 13"), std::string::npos);
       }},
      {"a domain account that is an enterprise admin",
       [](ha_info_params_s& p) { p.get_info_flags = 14; },
       [](ha_info_c& info, const gathered_s& g) {
         // The token holds only a SID; the name comes from resolving it.
         EXPECT_EQ(info.user_name, "CORP\\Administrator");
         EXPECT_FALSE(info.is_local_account);
         EXPECT_TRUE(info.is_local_admin);
         EXPECT_TRUE(info.is_domain_admin);
         EXPECT_TRUE(info.is_enterprise_admin);
         // Rests on primaryGroupID 512 alone, whereas the enterprise flag above has a member
         // attribute to go by.
         EXPECT_TRUE(info.is_domain_admins_member);
         EXPECT_EQ(info.root_domain_name, "corp.example");
         EXPECT_EQ(info.local_domain_name, "corp.example");
         EXPECT_NE(g.trace.find("Root Domain : corp.example."), std::string::npos);
       }},
      {"a password of the request that is never traced",
       [](ha_info_params_s& p) {
         // The trace rank is set to all in SetUp, so a password traced at any level would be
         // found.
         p.get_info_flags = 14;
         p.domain_admin_name = "CORP\\dnsadmin";
         p.domain_password = "c2PttAFnCUHmF6XduP==";
       },
       [](ha_info_c&, const gathered_s& g) { EXPECT_EQ(g.trace.find("c2PttAFnCUHmF6XduP=="), std::string::npos); }},
      {"volumes: a drive of no known type is left out",
       [](ha_info_params_s& p) { p.get_info_flags = 14; },
       [](ha_info_c& info, const gathered_s&) {
         // 3 is a fixed and 4 a remote drive, as in the Windows drive types. C: has no line in the
         // facts file and counts as fixed; E:, of type "tape", does not appear.
         const std::vector<std::pair<std::string, int32_t>> expected = {{"C:\\", 3}, {"D:\\", 4}};
         EXPECT_EQ(info.volumes, expected);
       }},
      {"services: exactly the named ones, missing 7, denied 6, disabled its start type",
       [](ha_info_params_s& p) {
         p.get_info_flags = 14;
         // Split at the bars, with empty names skipped: the double bar and the one at the end add
         // nothing, so four services remain.
         p.customized_services = "Running||Denied|Gone|Off|";
       },
       [](ha_info_c& info, const gathered_s&) {
         // Reported in the order of the request. 2 and 4 are the Windows start types automatic and
         // disabled; 6 and 7 lie beyond the start types and stand for denied and not found.
         const std::vector<std::pair<std::string, uint32_t>> expected = {
             {"Running", 2}, {"Denied", 6}, {"Gone", 7}, {"Off", 4}};
         EXPECT_EQ(info.customized_services, expected);
       }},
  };
  ASSERT_TRUE(plat::scm::create_service({"Running", "Running", "\"/bin/true\""}));
  plat::scm::service_config_s denied{"Denied", "Denied", "\"/bin/true\""}, off{"Off", "Off", "\"/bin/true\""};
  off.start_type = plat::scm::SERVICE_DISABLED;
  ASSERT_TRUE(plat::scm::create_service(denied));
  ASSERT_TRUE(plat::scm::create_service(off));
  // Makes both opening Denied and reading its configuration fail with 5, the Windows error for
  // access denied.
  std::ofstream(_root + "/services/script") << "config:Denied 5 1000\nopen:Denied 5 1000\n";
  for (const auto& c : cases) {
    ha_info_params_s params;
    c.setup(params);
    ha_info_c info;
    gathered_s g;
    {
      // The capture lives only in this block, so its text is copied before the checks run.
      trace_capture_c trace;
      g.result = info.init(params);
      g.trace = trace.text();
    }
    SCOPED_TRACE(c.what);
    c.check(info, g);
    // HasFailure looks at the whole test, so after a first failure the trace of each later case is
    // printed as well.
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s\n", g.trace.c_str());
  }
}

// The directory is asked only for a domain account, with the check not turned off and the LDAP
// port answering. Each of the first three cases breaks one of these conditions, and the fourth
// meets them all. The user's name and the local administrator flag have to be right in all four.
TEST_F(ha_info_gathering, TheAccountChecksAskTheDirectoryOnlyWhenTheyMay) {
  struct {
    const char* what;
    std::string token, cfg;
    bool ldap_open;
    std::string user;
    // domain_flags is the one expected value for the three flags domain admin, enterprise admin
    // and Domain Admins member.
    bool local_account, local_admin, domain_flags;
    const char* trace_line;
    bool directory_asked;
  } cases[] = {
      {"the local system account", "user S-1-5-18\n", "", true, "NT AUTHORITY\\SYSTEM", true, true, false, nullptr,
       false},
      {"user checks turned off", "", "DisableUserCheckInAD = True\n", true, "CORP\\Administrator", false, true, false,
       "User check in AD was disabled", false},
      {"the LDAP port closed", "", "", false, "CORP\\Administrator", false, true, false, nullptr, false},
      {"the checks made", "", "", true, "CORP\\Administrator", false, true, true, "Is Domain admins group member : True.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty token text keeps the Administrator's token from SetUp or from the end of the
    // previous case.
    if (!c.token.empty()) token(c.token);
    // Called for empty text too, so that the setting which turns the user checks off does not last
    // into the next case.
    set_cfg(c.cfg);
    member_of_domain(c.ldap_open);
    // Set to zero after the configuration steps, so only what init() asks of the directory is
    // counted.
    ads::test::reset_counters();
    ha_info_params_s params;
    params.get_info_flags = 14;
    ha_info_c info;
    gathered_s g;
    {
      trace_capture_c trace;
      g.result = info.init(params);
      g.trace = trace.text();
    }
    EXPECT_TRUE(g.result);
    EXPECT_EQ(info.user_name, c.user) << g.trace.substr(0, 3000);
    EXPECT_EQ(info.is_local_account, c.local_account);
    EXPECT_EQ(info.is_local_admin, c.local_admin);
    EXPECT_EQ(info.is_domain_admin, c.domain_flags);
    EXPECT_EQ(info.is_enterprise_admin, c.domain_flags);
    EXPECT_EQ(info.is_domain_admins_member, c.domain_flags);
    if (c.trace_line) EXPECT_NE(g.trace.find(c.trace_line), std::string::npos);
    // Checks that are not made must not be traced as if they had been, not even with a negative
    // result.
    if (!c.domain_flags) EXPECT_EQ(g.trace.find("Is Domain administrator"), std::string::npos);
    EXPECT_EQ(ads::test::operation_count() != 0, c.directory_asked);
    if (c.local_account) EXPECT_EQ(info.local_domain_name, "");
    // Puts the Administrator back, as the first case has switched the process to S-1-5-18, the
    // local system account.
    token("user " + plat::sid_to_text(plat::sid_append(_domain_sid, 500)) + "\ngroup S-1-5-32-544 0xF\n");
  }
}

// The numbers are those of the Windows join status: 0 unknown, 1 unjoined, 2 workgroup, 3 domain.
// An empty file overrides nothing, so the membership set up by the fixture shows through as 3. A
// failing query gives 0 and an empty name, with the error traced in hex: 1355 is 0x54b.
TEST_F(ha_info_gathering, TheJoinStateAsTheSystemGivesIt) {
  const struct {
    const char* line;
    uint32_t status;
    const char* name;
    const char* trace_line;
  } cases[] = {
      {"join_status 0\n", 0, "", "Join Status : Unknown."},
      {"join_status 1\n", 1, "", "Join Status : Unjoined."},
      {"join_status 2\n", 2, "CORP", "Join Status : Joined to CORP Workgroup."},
      {"", 3, "CORP", "Join Status : Joined to CORP Domain."},
      {"fail NetGetJoinInformation 1355\n", 0, "", "Unable to determine join status. Error 0x54b."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Opening the file truncates it, so the line of the previous case is gone even when the new
    // one is empty.
    std::ofstream(_root + "/netjoin.cfg") << c.line;
    ha_info_params_s params;
    params.get_info_flags = 14;
    ha_info_c info;
    gathered_s g;
    {
      trace_capture_c trace;
      g.result = info.init(params);
      g.trace = trace.text();
    }
    // Holds for the failing query too: an unknown join state does not end the gathering.
    EXPECT_TRUE(g.result);
    EXPECT_EQ(info.join_status, c.status);
    EXPECT_EQ(info.join_string, c.name);
    EXPECT_NE(g.trace.find(c.trace_line), std::string::npos) << g.trace.substr(0, 4000);
  }
}

TEST_F(ha_info_gathering, NetworkInformationAskedAndNotHadEndsTheGathering) {
  // A domain configuration that does not read: the host has no names.
  std::ofstream(_root + "/security/domain.conf") << "this is no setting\n";
  ha_info_params_s params;
  // 14 plus the bit 1 for network information, which cannot be had without the host's names.
  params.get_info_flags = 15;
  params.customized_services = "Gone";
  ha_info_c info;
  EXPECT_FALSE(info.init(params));
  EXPECT_FALSE(info.initialised);
  // The empty list and the empty user name show that init() stopped before these steps and did not
  // just return false at its end.
  EXPECT_TRUE(info.customized_services.empty());
  EXPECT_TRUE(info.user_name.empty());
}

// A result is used only if the helper succeeded and the file really lies below the host root.
// Anything else leads to a restart of the helper and a second try, and after the second failure to
// another restart, hence 2 and 2.
TEST_F(ha_info_gathering, TheExchangeHelpersFileIsReadBelowTheHostRootAndRemoved) {
  const std::string inside = _root + "/exchange_result.xml";
  // A sibling whose path begins with the same characters as the root, so comparing the paths as
  // plain text without the separator would wrongly take it to be inside.
  const std::string outside_dir = _root + "_outside";
  plat::make_dirs(outside_dir);
  const std::string outside = outside_dir + "/result.xml";
  struct {
    const char* what;
    std::string file;
    bool answer;
    size_t asked;
    int restarts;
  } cases[] = {
      {"a result below the root: read once, removed", inside, true, 1, 0},
      {"a failing helper: asked twice, restarted twice, removed", inside, false, 2, 2},
      {"a result outside the root: neither read nor removed", outside, true, 2, 2},
      {"a link below the root: not followed", _root + "/link.xml", true, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written again for each case, since the case before may have removed it.
    std::ofstream(inside) << "<Exchange_server_information/>";
    std::ofstream(outside) << "<Exchange_server_information/>";
    ::unlink((_root + "/link.xml").c_str());
    // symlink fails on an existing name, so the link of the previous case is removed first.
    ASSERT_EQ(::symlink(outside.c_str(), (_root + "/link.xml").c_str()), 0);
    // Declared before info and so destroyed after it; info is given only its address.
    exchange_double_c exchange;
    exchange.result_file = c.file;
    exchange.answer = c.answer;
    ha_info_params_s params;
    params.get_info_flags = 14;
    params.server_type = 1;
    params.master_fqdn = "node1.corp.example";
    params.replica_fqdn = "node2.corp.example";
    ha_info_c info;
    info.set_exchange(&exchange);
    // Exchange information that could not be had does not fail the gathering.
    EXPECT_TRUE(info.init(params));
    EXPECT_EQ(exchange.asked.size(), c.asked);
    EXPECT_EQ(exchange.restarts, c.restarts);
    // The file inside is removed whether the helper reported success or failure.
    if (c.file == inside) EXPECT_FALSE(exists(inside));
    // In the case of the link this shows that the link's target was left alone as well.
    EXPECT_TRUE(exists(outside));
  }
  // This directory stands beside the root, not in it, so the test removes it itself.
  ha_test::remove_tree(outside_dir);
}

namespace {

// A running cluster whose one group owns 10.0.0.50 under the network name EXVS.
class one_group_cluster_c : public ms_cluster_c {
 public:
  // Both questions give the same answer, so with running set to false the host is not a cluster at
  // all.
  bool is_cluster() override { return running; }
  bool is_cluster_running() override { return running; }
  // Knows one address and adds to the caller's list only when it matches; for others the list
  // stays as it is.
  bool get_network_name_by_ip(const char* ip, std::vector<std::string>* names) override {
    if (std::string(ip) != "10.0.0.50") return false;
    names->push_back("EXVS");
    return true;
  }
  bool get_first_network_name_by_ip(const char*, std::string*) override { return false; }
  bool running = true;
};

}  // namespace

// On a running cluster the group's network name is joined to the domain suffix of the node: EXVS
// and node1.corp.example give EXVS.corp.example. Without a running cluster the node's own
// qualified name is the answer, whatever the address.
TEST_F(ha_info_gathering, TheQualifiedNameOfAGroupAddressTakesTheNodesSuffix) {
  const struct {
    const char* what;
    bool running;
    const char* ip;
    bool found;
    const char* name;
  } cases[] = {
      {"a group's address on a running cluster", true, "10.0.0.50", true, "EXVS.corp.example"},
      {"an address no group owns", true, "10.0.0.51", false, ""},
      {"a host whose cluster does not run", false, "10.0.0.50", true, "node1.corp.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    one_group_cluster_c cluster;
    cluster.running = c.running;
    ha_info_c info;
    info.set_cluster(&cluster);
    utl_stream_c out;
    gathered_s g;
    {
      trace_capture_c trace;
      g.result = info.get_fully_qualified_name(c.ip, out);
      g.trace = trace.text();
    }
    EXPECT_EQ(g.result, c.found);
    // The name is compared only when one was found; for a failure the traced message is checked in
    // its place.
    if (c.found) EXPECT_STREQ(out.c_str(), c.name);
    if (!c.found) EXPECT_NE(g.trace.find("Unable to find cluster network name for ip 10.0.0.51"), std::string::npos);
  }
}
