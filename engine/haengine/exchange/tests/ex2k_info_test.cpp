// An Exchange server read from a private directory (slapd) in both forms:
// a 2003 server with its storage groups and stores, a 2010 server with its
// databases, and the failures of each step.
#include "exchange/ex2k_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "directory/directory.h"
#include "exch_org_ldif.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/cluster.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "slapd_domain_member.h"
#include "slapd_member_suite.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

typedef exch_org_ldif_c org_t;

// Each test first gives the directory s_dir its own organisation as LDIF and then calls init on a
// new ex2k_ad_info_c. What is compared is the record init fills, the error stream it writes and
// the address it last opened. The directory content is the only input that differs from test to
// test, apart from the service, cluster and domain settings a few tests add.
class ex2k_info_test : public slapd_member_suite<host_root_fixture> {
 protected:
  static void put_host(const std::string& rel, const std::string& text) {
    const std::string path = plat::host_path(rel);
    // ofstream creates no directories, so the parent is made first. The cut is at the last slash:
    // "services/backend" makes the "services" directory below the host root. rel therefore has to
    // leave a slash in the full path.
    plat::make_dirs(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Returns void because ASSERT_TRUE leaves the function without a value. A refused LDIF ends only
  // this helper, with slapd's log in the failure; the calling test carries on.
  void load(const org_t& org) { ASSERT_TRUE(s_dir->reset(org.text())) << s_dir->log(); }

  // EXCH1 (2003): two storage groups and the recovery group; EXCH2's mailbox
  // store takes EXCH1's public store as its home.
  static org_t org_2003(const std::string& serial = "Version 6.5 (Build 7638.2)", bool computer = true) {
    org_t o;
    // The address prefix is written in capitals here and in small letters for the 2010 server, and
    // both must give the DNS host name. The netbios entry comes first, so the reader has to look
    // past it.
    o.server("EXCH1", serial, {"netbios:EXCH1", "NCACN_IP_TCP:exch1.corp.example"},
             {{"msExchHomeRoutingGroup", "CN=RG1,CN=Routing Groups," + org_t::admin_group()},
              {"msExchResponsibleMTAServer", "CN=Microsoft MTA," + org_t::server_dn("EXCH1")}});
    o.information_store("EXCH1");
    // The E01 group is entered before the E00 one, while the expected list starts with E00: the
    // result must not depend on the order of the LDIF.
    o.storage_group("EXCH1", "Second Storage Group", "E01", "D:\\SG2");
    o.storage_group("EXCH1", "First Storage Group", "E00", "D:\\SG1");
    o.store("EXCH1", "First Storage Group", "Public Folder Store (EXCH1)", false, "D:\\SG1\\pub1.edb",
            {{"msExchSLVFile", "D:\\SG1\\pub1.stm"}, {"msExchOwningPFTree", "CN=Public Folders"}});
    // This store names the public store of its own server as its home. The search for home mailbox
    // stores leaves the own server out, so it must not show up in home_mdbs_of_pdb beside EXCH2's
    // store.
    o.store("EXCH1", "First Storage Group", "Mailbox Store (EXCH1)", true, "D:\\SG1\\priv1.edb",
            {{"msExchSLVFile", "D:\\SG1\\priv1.stm"},
             {"msExchHomePublicMDB", "CN=Public Folder Store (EXCH1),CN=First Storage Group," +
                                         org_t::info_store("EXCH1")},
             {"msExchUseOAB", "CN=Default Offline Address List"}});
    // No streaming file, folder tree or address list is given, which exch_groups shows as two
    // blanks before the closing bracket.
    o.store("EXCH1", "Second Storage Group", "Store2", true, "D:\\SG2\\s2.edb");
    // The recovery group and its store are read from the same container as the other two groups
    // but must be dropped: the expected lists hold E00 and E01, with no R00.
    o.storage_group("EXCH1", "Recovery Storage Group", "R00", "D:\\RSG");
    o.store("EXCH1", "Recovery Storage Group", "Recovered", true, "D:\\RSG\\r.edb");
    o.server("EXCH2", "Version 6.5 (Build 7638.2)", {});
    o.information_store("EXCH2");
    o.storage_group("EXCH2", "First Storage Group", "E00", "F:\\SG1");
    o.store("EXCH2", "First Storage Group", "Mailbox Store (EXCH2)", true, "F:\\priv.edb",
            {{"msExchHomePublicMDB", "CN=Public Folder Store (EXCH1),CN=First Storage Group," +
                                         org_t::info_store("EXCH1")}});
    o.container("CN=Routing Groups," + org_t::admin_group());
    // The routing master is found in two steps: the server's msExchHomeRoutingGroup leads to this
    // entry, and its msExchRoutingMasterDN gives the value expected in routing_group_master.
    o.entry("CN=RG1,CN=Routing Groups," + org_t::admin_group(), "msExchRoutingGroup",
            {{"msExchRoutingMasterDN", org_t::server_dn("EXCH1")}});
    o.container("CN=Address Lists Container," + org_t::org());
    // Without a siteFolderServer the folder is reported as "Unavailable". The next entry has one
    // and is reported with its value.
    o.entry("CN=Default Offline Address List,CN=Address Lists Container," + org_t::org(), "msExchOAB",
            {{"offLineABServer", org_t::server_dn("EXCH1")}});
    o.entry("CN=Second OAB,CN=Address Lists Container," + org_t::org(), "msExchOAB",
            {{"offLineABServer", org_t::server_dn("EXCH1")}, {"siteFolderServer", "CN=Site Folder Store"}});
    // Served by EXCH2, so it must not be among the address lists found for EXCH1.
    o.entry("CN=Other OAB,CN=Address Lists Container," + org_t::org(), "msExchOAB",
            {{"offLineABServer", org_t::server_dn("EXCH2")}, {"siteFolderServer", "CN=Other"}});
    // The link names the server as "exch1" in small letters and still has to be found for EXCH1,
    // since distinguished names compare without case.
    o.entry("CN=Recipient Update Service (CORP),CN=Address Lists Container," + org_t::org(),
            "msExchAddressListService", {{"msExchAddressListServiceLink", org_t::server_dn("exch1")}});
    // Left out on request, so that the failing-step test can reach the computer account search
    // with the rest of the server in place.
    if (computer) o.computer("EXCH1", "Windows Server 2003");
    return o;
  }
};

// Distinguished names as the server writes them ("cn=" where the entry says
// "CN="): compared without case.
std::string exch_lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can be; hence the cast
  // to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns the groups into one text line each, so that a whole server can be compared in a single
// check and a difference is readable. The order is kept as init left it, which makes the sorting
// part of what is compared.
std::vector<std::string> exch_groups(const ex2k_ad_info_c& info) {
  std::vector<std::string> out;
  for (const auto& [prefix, g] : info.storage_groups) {
    std::string line = prefix + " " + g->cn_name + " " + g->log_file_path + " " + g->system_path + " " +
                       std::to_string(g->circular_log) + " " + std::to_string(g->log_file_size) + " " +
                       std::to_string(g->zero_database) + ":";
    // The folder tree and the address list are joined without a blank. In the data used here a
    // store has at most one of the two, so the last field is whichever is set.
    for (const auto& [name, s] : g->stores)
      line += " [" + name + (s->private_mdb ? " mailbox " : " public ") + s->edb_file + " " + s->slv_file + " " +
              s->owning_pf_tree + s->use_oab + "]";
    out.push_back(line);
  }
  return out;
}

}  // namespace

TEST_F(ex2k_info_test, a_2003_server_with_its_storage_groups) {
  load(org_2003());
  ex2k_ad_info_c info;
  info.owa_internal_url = "https://owa";  // kept by a second init
  utl_stream_c err;
  // The second round runs init on the record already filled. Lists that were added to instead of
  // rebuilt would show doubled groups, address lists and home stores here.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(info.init("EXCH1", false, err, nullptr)) << err.c_str();
    EXPECT_TRUE(info.initialized);
    EXPECT_EQ(info.cn_name, "EXCH1");
    EXPECT_EQ(exch_lower(info.distinguished_name), exch_lower(org_t::server_dn("EXCH1")));
    EXPECT_EQ(info.serial_number, "Version 6.5 (Build 7638.2)");
    EXPECT_EQ(info.get_exchange_version_class(), 1);
    EXPECT_EQ(info.data_path, "C:\\Exchsrvr\\mdbdata");
    EXPECT_EQ(info.install_path, "C:\\Exchsrvr");
    EXPECT_EQ(info.dns_domain_name, "corp.example");
    EXPECT_EQ(info.dns_host_name, "exch1.corp.example");
    EXPECT_EQ(info.routing_group_master, org_t::server_dn("EXCH1"));
    EXPECT_EQ(info.responsible_mta, "CN=Microsoft MTA," + org_t::server_dn("EXCH1"));
    EXPECT_EQ(info.info_store_name, "InformationStore");
    EXPECT_EQ(info.operating_system, "Windows Server 2003");
    // rfind with position 0 tests for a prefix. The domain part of the server's TCP address,
    // corp.example, is where the computer account is looked for; compare the server without such
    // an address below.
    EXPECT_EQ(plat::ads::test::last_open_path().rfind("LDAP://corp.example/", 0), 0u)
        << plat::ads::test::last_open_path();
    EXPECT_EQ(info.operating_system_sp, "Service Pack 2");
    // This is also the value _clear leaves, and it stays when the test does not run as the server
    // itself. The last lines of this test add the further bit.
    EXPECT_EQ(info.computer_type, 2u);
    EXPECT_EQ(info.org_dn, "");  // the database form's
    // Each address list is cut to its first name part, up to the first comma, and sorted, because
    // the order in which a search returns entries is the directory's choice.
    std::vector<std::string> oabs;
    for (const auto& [dn, folder] : info.oabs) oabs.push_back(exch_lower(dn.substr(0, dn.find(','))) + " " + folder);
    std::sort(oabs.begin(), oabs.end());
    EXPECT_EQ(oabs, (std::vector<std::string>{"cn=default offline address list Unavailable",
                                              "cn=second oab CN=Site Folder Store"}));
    EXPECT_EQ(info.rus.size(), 1u);
    EXPECT_EQ(exch_groups(info),
              (std::vector<std::string>{
                  "E00 First Storage Group D:\\SG1 D:\\SG1\\sys 0 5120 1: [Mailbox Store (EXCH1) mailbox "
                  "D:\\SG1\\priv1.edb D:\\SG1\\priv1.stm CN=Default Offline Address List] [Public Folder Store "
                  "(EXCH1) public D:\\SG1\\pub1.edb D:\\SG1\\pub1.stm CN=Public Folders]",
                  "E01 Second Storage Group D:\\SG2 D:\\SG2\\sys 0 5120 1: [Store2 mailbox D:\\SG2\\s2.edb  ]"}));
    // The public store's home mailbox stores are those of other servers.
    const e2k_mdb_c& pub = *info.storage_groups[0].second->stores[1].second;
    // One entry only: EXCH2's store. The index above picks the public store, which follows
    // "Mailbox Store (EXCH1)" in the first group, as the list just compared shows.
    ASSERT_EQ(pub.home_mdbs_of_pdb.size(), 1u);
    EXPECT_EQ(exch_lower(pub.home_mdbs_of_pdb[0]),
              exch_lower("CN=Mailbox Store (EXCH2),CN=First Storage Group," + org_t::info_store("EXCH2")));
    EXPECT_EQ(info.owa_internal_url, "https://owa");
  }
  // On the server itself, its server service running: the server-type bits
  // of the network server information (server and NT).
  ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir, "EXCH1")));
  put_host("services/backend", "standin\n");
  put_host("network/adapters.cfg", "[8]\nTcpipNetbiosOptions = 0\n");
  ASSERT_TRUE(plat::scm::create_service({"lanmanserver", "Server", "\"/bin/true\""}));
  ASSERT_TRUE(plat::scm::set_start_script("lanmanserver", {}));
  ASSERT_TRUE(plat::scm::start_service("lanmanserver", {}));
  ASSERT_TRUE(info.init("EXCH1", false, err, nullptr)) << err.c_str();
  // 0x1002 is 0x1000 together with the 2 seen before. It needs the host to be EXCH1 and
  // lanmanserver to be started, so the steps above must come before this init.
  EXPECT_EQ(info.computer_type, 0x1002u);
}

TEST_F(ex2k_info_test, server_names_with_filter_characters_find_only_their_own_server) {
  org_t o;
  // "axxb" first: an unescaped "a*b" would find it.
  for (const char* name : {"axxb", "a*b", "a(b)"}) {
    // Star and parentheses have a meaning of their own in an LDAP filter. With "a(b)" an unescaped
    // name would break the filter's nesting instead of finding a wrong server.
    o.server(name, "Version 8.0 (Build 685.24)", {});
    o.information_store(name);
  }
  // The doubled backslash leaves EX\,ONE in the LDIF, where the backslash keeps the comma inside
  // the name. The server is then asked for by its plain name, without the backslash.
  o.server("EX\\,ONE", "Version 8.0", {});  // "EX,ONE"
  load(o);
  // A new record for each name, so that cn_name cannot be left over from the server read before.
  for (const char* name : {"a*b", "axxb", "a(b)", "EX,ONE"}) {
    ex2k_ad_info_c info;
    utl_stream_c err;
    EXPECT_TRUE(info.init(name, true, err, nullptr)) << name << ": " << err.c_str();
    EXPECT_EQ(info.cn_name, name);
    EXPECT_FALSE(info.initialized) << name;  // 2007 without a computer account: true, not initialised
  }
}

TEST_F(ex2k_info_test, each_failing_step_says_why) {
  // No row; a 2003 server without its computer account; a 2000 one without.
  load(org_2003("Version 6.5 (Build 7638.2)", false));
  {
    // Each step has its own record and error stream; a message left by an earlier step could
    // otherwise satisfy the search for the text of a later one.
    ex2k_ad_info_c info;
    utl_stream_c err;
    EXPECT_FALSE(info.init("NOSUCH", false, err, nullptr));
    EXPECT_NE(std::string(err.c_str()).find("no Exchange server named NOSUCH"), std::string::npos) << err.c_str();
  }
  {
    ex2k_ad_info_c info;
    utl_stream_c err;
    EXPECT_FALSE(info.init("EXCH1", false, err, nullptr));
    EXPECT_NE(std::string(err.c_str()).find("computer account of the Exchange server EXCH1"), std::string::npos)
        << err.c_str();
    EXPECT_FALSE(info.initialized);
    // The storage groups are read before the computer account is looked for, so a failure there
    // leaves them in the record. A caller has to go by the return value and initialized, not by
    // whether lists are filled.
    EXPECT_EQ(info.storage_groups.size(), 2u);  // what was read stays
  }
  {
    ex2k_ad_info_c info;
    utl_stream_c err;
    EXPECT_FALSE(info.init(nullptr, false, err, nullptr));
  }
  // Without an organisation.
  org_t bare;
  load(bare);
  {
    // The organisation is there but no server: SF00076; then no organisation at all.
    ex2k_ad_info_c info;
    utl_stream_c err;
    EXPECT_FALSE(info.init("EXCH1", false, err, nullptr));
    EXPECT_NE(std::string(err.c_str()).find("no Exchange server named EXCH1"), std::string::npos) << err.c_str();
  }
  // Here the server entry exists but no organisation stands above it. The message must be about
  // the organisation, which shows that finding the server alone is not enough.
  ASSERT_TRUE(s_dir->reset("dn: CN=Configuration,DC=corp,DC=example\nobjectClass: container\ncn: Configuration\n\n"
                           "dn: CN=EXCH1,CN=Configuration,DC=corp,DC=example\nobjectClass: msExchExchangeServer\n"
                           "cn: EXCH1\nserialNumber: Version 6.0\n\n"))
      << s_dir->log();
  {
    ex2k_ad_info_c info;
    utl_stream_c err;
    EXPECT_FALSE(info.init("EXCH1", false, err, nullptr));
    EXPECT_NE(std::string(err.c_str()).find("Unable to find the Exchange organization"), std::string::npos)
        << err.c_str();
  }
  // The directory down: the configuration context cannot be bound.
  plat::domain_config_s c = slapd_domain_member(*s_dir);
  // Only the port of the first domain controller is changed, to one where the directory does not
  // listen. The rest of the configuration stays valid, so the bind is the step that fails.
  c.dcs[0].ldap_port = 1;
  ASSERT_TRUE(plat::set_domain_config(c));
  {
    ex2k_ad_info_c info;
    utl_stream_c err;
    EXPECT_FALSE(info.init("EXCH1", false, err, nullptr));
    // Only some text is required, because the wording comes from the failed bind.
    EXPECT_NE(std::string(err.c_str()), "");
  }
}

TEST_F(ex2k_info_test, a_server_without_a_tcp_address_asks_a_domain_controller) {
  org_t o;
  // With a netbios address alone there is no DNS name to take a domain from, so both DNS fields
  // stay empty and the account has to be found another way.
  o.server("EXCH7", "Version 8.1 (Build 240.6)", {"netbios:EXCH7"});
  o.information_store("EXCH7");
  o.computer("EXCH7", "Windows Server 2008");
  load(o);
  ex2k_ad_info_c info;
  utl_stream_c err;
  ASSERT_TRUE(info.init("EXCH7", false, err, nullptr)) << err.c_str();
  EXPECT_TRUE(info.initialized);
  EXPECT_EQ(info.dns_domain_name, "");
  EXPECT_EQ(info.dns_host_name, "");
  EXPECT_EQ(info.operating_system, "Windows Server 2008");
  // An information store without groups is a valid server: the list is empty and init succeeds.
  EXPECT_TRUE(info.storage_groups.empty());
  // The computer account was asked of the domain controller's address.
  EXPECT_EQ(plat::ads::test::last_open_path().rfind("LDAP://127.0.0.1/", 0), 0u) << plat::ads::test::last_open_path();
}

TEST_F(ex2k_info_test, a_2010_server_with_its_databases_and_availability_group) {
  org_t o;
  o.server("EXCH10", "Version 14.2 (Build 247.5)", {"ncacn_ip_tcp:exch10.corp.example"});
  o.databases_container();
  const std::string dag = "CN=DAG1,CN=Database Availability Groups," + org_t::admin_group();
  o.entry("CN=Database Availability Groups," + org_t::admin_group(), "msExchMDBAvailabilityGroupContainer", {});
  o.entry(dag, "msExchMDBAvailabilityGroup", {});
  std::string guid;
  // Sixteen different bytes, 1 to 16, make the byte order visible. The first three parts of the
  // GUID text are read lowest byte first, so 01 02 03 04 becomes 04030201, while the last eight
  // bytes keep their order.
  for (int i = 0; i < 16; ++i) guid += char(i + 1);
  o.database("Mailbox Database 1", true, "E00", org_t::server_dn("EXCH10"), "E:\\DB1\\db1.edb",
             {{"msExchMasterServerOrAvailabilityGroup", dag}, org_t::binary("objectGUID", guid)});
  // Owned by EXCH11, so it is passed over and the walk goes on to the next database.
  o.database("Other Server's", true, "E01", org_t::server_dn("EXCH11"), "E:\\X\\x.edb");
  o.database("Public Folder Database", false, "E02", org_t::server_dn("EXCH10"), "E:\\PF\\pf.edb",
             {{"msExchOwningPFTree", "CN=Public Folders"}});
  // Owned by EXCH10 but a recovery database, which is dropped like the recovery group of a 2003
  // server.
  o.database("Recovery", true, "R00", org_t::server_dn("EXCH10"), "E:\\R\\r.edb");
  // The owner is the bare text EXCH10 and not a distinguished name. It must not count as a match,
  // nor may CN=EXCH10X in the next entry, which merely begins with the name.
  o.database("No RDN", true, "E03", "EXCH10", "E:\\N\\n.edb");
  o.database("Prefix only", true, "E04", "CN=EXCH10X,CN=Servers", "E:\\P\\p.edb");
  // An entry of the database class with hardly any values; it must neither be listed nor end the
  // walk, since the databases expected below are still found.
  o.entry("CN=SERVER,CN=Databases," + org_t::admin_group(), "msExchPrivateMDB", {{"legacyExchangeDN", "SERVER"}});
  // slapd hands a container's children out shorter names first: these two
  // come last.
  o.database("Unreadable database of another server", true, "E05", org_t::server_dn("EXCH12"), "E:\\U\\u.edb");
  o.computer("EXCH10", "Windows Server 2008 R2");
  load(o);
  // The walk stops at another server's database without its zero-database
  // value: a database after it is not read.
  std::string ldif = o.text();
  const std::string marker = "msExchESEParamZeroDatabaseDuringBackup: 0\nmsExchEDBFile: E:\\U\\u.edb";
  // Has to stop the test when the text is missing: replace at npos would throw.
  ASSERT_NE(ldif.find(marker), std::string::npos);
  ldif.replace(ldif.find(marker), marker.size(), "msExchEDBFile: E:\\U\\u.edb");
  org_t after;
  // Owned by EXCH10, so it would be listed if it were read. Its absence from the groups below is
  // the proof that the walk stopped, and init still returns true.
  after.database("After the unreadable database of another server", true, "E06", org_t::server_dn("EXCH10"),
                 "E:\\A\\a.edb");
  // A second organisation is built just to have this entry written out; from its text only the
  // part starting at the entry is taken, as the first LDIF already holds the rest.
  ldif += after.text().substr(after.text().find("dn: CN=After"));
  ASSERT_TRUE(s_dir->reset(ldif)) << s_dir->log();

  ex2k_ad_info_c info;
  utl_stream_c err;
  ASSERT_TRUE(info.init(ex2k_ad_info_c::databases_form, "EXCH10", false, err, nullptr)) << err.c_str();
  EXPECT_TRUE(info.initialized);
  EXPECT_EQ(info.get_exchange_version_class(), 3);
  EXPECT_FALSE(info.is_storage_group_version());
  EXPECT_EQ(exch_lower(info.org_dn), exch_lower(org_t::org()));
  EXPECT_EQ(info.org_cn, "First Organization");
  EXPECT_EQ(info.info_store_name, "Databases");
  ASSERT_EQ(info.dags.size(), 1u);
  EXPECT_EQ(exch_lower(info.dags[0]), exch_lower(dag));
  // In this form each database becomes a storage group of its own with a single store in it, so
  // code that walks groups and stores works for both forms. Log and system path belong to that one
  // database.
  ASSERT_EQ(exch_groups(info),
            (std::vector<std::string>{
                "E00 Mailbox Database 1 E:\\Mailbox Database 1\\Logs E:\\Mailbox Database 1 0 1024 0: [Mailbox "
                "Database 1 mailbox E:\\DB1\\db1.edb  ]",
                "E02 Public Folder Database E:\\Public Folder Database\\Logs E:\\Public Folder Database 0 1024 0: "
                "[Public Folder Database public E:\\PF\\pf.edb  CN=Public Folders]"}));
  const ex2k_storage_group_c& g = *info.storage_groups[0].second;
  EXPECT_EQ(g.guid, "{04030201-0605-0807-090A-0B0C0D0E0F10}");
  const e2k_mdb_c& db = *g.stores[0].second;
  EXPECT_EQ(db.guid, g.guid);
  EXPECT_EQ(db.holding_server, dag);
  EXPECT_EQ(db.base_name, "E00");
  // This database names no master, so the owning server's name takes the place the availability
  // group has for the first database.
  EXPECT_EQ(info.storage_groups[1].second->stores[0].second->holding_server, org_t::server_dn("EXCH10"));
}

// An Exchange 2000 server of a running failover cluster has no computer
// account of its own: it is read without one. Off the cluster the same
// server reads true but not initialised.
TEST_F(ex2k_info_test, a_clustered_2000_server_needs_no_computer_account) {
  org_t o;
  o.server("EVS1", "Version 6.0 (Build 6249.4)", {"ncacn_ip_tcp:evs1.corp.example"});
  o.information_store("EVS1");
  o.storage_group("EVS1", "First Storage Group", "E00", "S:\\SG1");
  // No computer account is added for EVS1, so both rounds below meet the same directory and differ
  // in the cluster state alone.
  load(o);
  // The round without a cluster must come first: the state written in the second round is not
  // taken back inside the loop.
  for (bool cluster : {false, true}) {
    if (cluster) {
      plat::clus::cluster_s c;
      c.name = "CLUS1";
      c.members = {{"NODE1"}, {"NODE2"}};
      ASSERT_TRUE(plat::clus::write_cluster_state(c));
    }
    ex2k_ad_info_c info;
    utl_stream_c err;
    EXPECT_TRUE(info.init("EVS1", false, err, nullptr)) << err.c_str();
    // The return value is true in both rounds; only initialized tells the clustered server from
    // the one whose account is simply absent.
    EXPECT_EQ(info.initialized, cluster);
    EXPECT_EQ(info.storage_groups.size(), 1u);
    EXPECT_EQ(info.operating_system, "");
  }
}
