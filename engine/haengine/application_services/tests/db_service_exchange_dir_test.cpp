// The Exchange 2000/2003 data steps against a private directory (slapd, read
// back with ldapsearch) and the management objects' stand-in: the mounts the
// tree selects, the start with data during an integrity test, the is-alive
// probe of the stores, and the replica's post steps.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "application_services/exchange_support.h"
#include "db_service_world.h"
#include "directory/directory.h"
#include "exch_org_ldif.h"
#include "ms_cluster/ms_cluster.h"
#include "pausing_clock.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "slapd_attribute.h"
#include "slapd_domain_member.h"
#include "slapd_spns.h"
#include "slapd_suite.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/message.h"

namespace {

using svm = db_service_mng_c;
typedef exch_org_ldif_c svxd_org_t;

class svxd_version_c : public exchange_support_i {
 public:
  uint32_t version_class() override { return 1; }
  bool read_directory(ex2k_ha_migration_c&, const std::string&, bool, std::string*) override { return false; }
  bool init_info(const std::string&, const std::string&, bool, std::string*, std::string*) override { return false; }
  void restart_helper_service() override {}
};

// The rows the post steps read.
class svxd_conf_c : public scenario_conf_c {
 public:
  explicit svxd_conf_c(uint32_t type) : scenario_conf_c(nullptr) { set_header(1, VKF_PRODUCT_HA, type, false); }
  vkf_value_c& get_scenario_data(uint32_t row, vkf_value_c& value) override {
    if (row == scenario_row::switchover_master_fq_name) value = master_fq.c_str();
    else if (row == scenario_row::switchover_replica_fq_name) value = replica_fq.c_str();
    else if (row == scenario_row::is_forward) value = forward ? "True" : "False";
    else value = vkf_value_c();
    return value;
  }
  vkf_value_c& get_host_data(uint32_t row, uint64_t host, vkf_value_c& value) override {
    if (row == host_row::host && host == 1 && !master_host.empty()) value = master_host.c_str();
    else value = vkf_value_c();
    return value;
  }
  std::string master_fq = "master1.corp.example", replica_fq = "exch1.corp.example", master_host = "master1";
  bool forward = true;
};

// A cluster node whose groups have no network name.
class svxd_nameless_cluster_c : public ms_cluster_c {
 public:
  bool is_cluster() override { return true; }
  bool get_network_name_by_ip(const char*, std::vector<std::string>*) override { return false; }
  bool get_first_network_name_by_ip(const char*, std::string*) override { return false; }
};

std::string svxd_tree_dn() { return "CN=Public Folders,CN=Folder Hierarchies," + svxd_org_t::admin_group(); }
std::string svxd_group_dn(const char* g) { return svxd_org_t::group_dn("EXCH1", g); }
std::string svxd_store_dn(const char* g, const char* s) { return std::string("CN=") + s + "," + svxd_group_dn(g); }

}  // namespace

class db_service_exchange_dir : public slapd_suite<db_service_world> {
 protected:
  static void SetUpTestSuite() {
    db_service_world::SetUpTestSuite();
    slapd_suite::start_suite("");
  }
  // SG1 (E00) holds Pub and Mail, SG2 (E01) Mail2; every store dismounted.
  void SetUp() override {
    db_service_world::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    svxd_org_t o;
    o.server("EXCH1", "Version 6.5 (Build 7638.2)", {"ncacn_ip_tcp:exch1.corp.example"});
    o.information_store("EXCH1");
    o.storage_group("EXCH1", "SG1", "E00", "C:\\SG1");
    o.store("EXCH1", "SG1", "Pub", false, "C:\\SG1\\pub.edb", {{"msExchOwningPFTree", svxd_tree_dn()}});
    o.store("EXCH1", "SG1", "Mail", true, "C:\\SG1\\mail.edb");
    o.storage_group("EXCH1", "SG2", "E01", "C:\\SG2");
    o.store("EXCH1", "SG2", "Mail2", true, "C:\\SG2\\mail2.edb");
    o.computer("EXCH1", "Windows Server 2003");
    ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
    ASSERT_TRUE(plat::ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
    ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir, "EXCH1")));
    for (const char* f : {"SG1/pub.edb", "SG1/mail.edb", "SG2/mail2.edb"}) write(std::string("drives/C/") + f, "db");
    dismount_all();
    ASSERT_TRUE(load(tree, "<data type=\"ex2k_info_store_root\" name=\"EX\">"
                           "<data type=\"ex2k_info_store\" name=\"SG1\" bs=\"0\"/>"
                           "<data type=\"ex2k_info_store\" name=\"SG2\" bs=\"1\" checked=\"False\"/></data>"));
  }
  void dismount_all() {
    std::string state = "directory_server dc1\n";
    for (const std::string& s : stores) state += "status " + s + " 1\n";
    write("exstore/state", state);
    write("exstore/calls.log", "");
  }
  void write(const std::string& rel, const std::string& text) {
    const std::string path = _root + "/" + rel;
    plat::make_dirs(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::trunc) << text;
  }
  // The stores mounted since the last look, by their first name.
  std::vector<std::string> mounted() {
    std::ifstream in(_root + "/exstore/calls.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (l.rfind("mount ", 0) == 0) {
        const size_t at = l.find('=') + 1;
        out.push_back(l.substr(at, l.find(',') - at));
      }
    write("exstore/calls.log", "");
    return out;
  }
  static std::string attribute(const std::string& dn, const char* name) {
    return ha_test::slapd_attribute(s_dir->port(), dn, name);
  }

  const std::vector<std::string> stores{svxd_store_dn("SG1", "Pub"), svxd_store_dn("SG1", "Mail"),
                                        svxd_store_dn("SG2", "Mail2")};
  // The stores' patch-flag waits pass at once.
  pausing_clock_c _clock;
  plat::clock_scope_c _clock_scope{_clock};
  svxd_version_c v2003;
  db_conf_c tree;
  cfg_file_c _cfg;
};

// The selected group alone, its public store left dismounted with the
// mailbox-only flag; an integrity test with the key set takes the public
// stores offline in the directory first and mounts only mailbox stores.
TEST_F(db_service_exchange_dir, mounts_of_the_selected_storage_groups) {
  svm m(&v2003);
  ptr_string_list_c messages;
  EXPECT_TRUE(m.mount_unmount_exch_dbs_by_dbtree(&tree, "", messages, true));
  EXPECT_EQ(mounted(), (std::vector<std::string>{"Mail"}));
  EXPECT_TRUE(names(messages).empty()) << names(messages).front();
  dismount_all();
  EXPECT_TRUE(m.mount_unmount_exch_dbs_by_dbtree(&tree, "", messages, false));
  EXPECT_EQ(mounted(), (std::vector<std::string>{"Pub", "Mail"}));

  // No tree root: every store of the server.
  db_conf_c none;
  dismount_all();
  EXPECT_TRUE(m.mount_unmount_exch_dbs_by_dbtree(&none, "", messages, false));
  EXPECT_EQ(mounted().size(), 3u);

  install({{"MSExchangeIS", auto_start}, {"MSExchangeHM", auto_start}});
  write("exstore/state", "directory_server dc1\nstatus " + stores[1] + " 1\n");
  ptr_string_list_c services, start_messages;
  EXPECT_TRUE(m.start_srv_mount_dbs(svm::app_exchange, &tree, *list_of(services, {{"MSExchangeIS", 2}}), "",
                                    start_messages, true));
  EXPECT_EQ(attribute(stores[0], "msExchEDBOffline"), "TRUE");
  EXPECT_EQ(attribute(stores[1], "msExchEDBOffline"), "");
  EXPECT_EQ(mounted(), (std::vector<std::string>{"Mail"}));
  EXPECT_EQ(state_of("MSExchangeIS"), plat::scm::SERVICE_RUNNING);
  // "MSExchangeHM" in the list is set to start on demand before the start.
  ptr_string_list_c hm;
  EXPECT_TRUE(m.start_srv_mount_dbs(svm::app_exchange, &tree, *list_of(hm, {{"MSExchangeHM", 2}}), "",
                                    start_messages, false));
  EXPECT_EQ(start_type_of("MSExchangeHM"), demand);
}

// A dismounted selected store fails the check with its name and group; the
// unselected group is not looked at; "MSExchangeES" is never read.
TEST_F(db_service_exchange_dir, is_alive_probes_the_selected_stores) {
  install({{"MSExchangeIS", auto_start, true}});
  svm m(&v2003);
  write("exstore/state", "directory_server dc1\nstatus " + stores[0] + " 1\nstatus " + stores[2] + " 1\n");
  ptr_string_list_c services;
  list_of(services, {{"MSExchangeIS", 2}, {"MSExchangeES", 2}});
  utl_stream_c err;
  EXPECT_FALSE(m.is_alive(svm::app_exchange, services, "", &tree, "", err, false));
  message_c down("SF00154");
  down << "\"Pub\" " << "SG1";
  EXPECT_STREQ(err.c_str(), down.text());
  // During an assured-recovery test with the key set public stores do not count.
  utl_stream_c ar;
  EXPECT_TRUE(m.is_alive(svm::app_exchange, services, "", &tree, "", ar, true)) << ar.c_str();
  write("exstore/state", "directory_server dc1\nstatus " + stores[2] + " 1\n");
  utl_stream_c up;
  EXPECT_TRUE(m.is_alive(svm::app_exchange, services, "", &tree, "", up, false)) << up.c_str();
}

// What a call traces, with its result.
template <class F>
std::string svxd_traced(F&& call, bool* result) {
  trace_capture_c trace;
  *result = call();
  return trace.text();
}

TEST_F(db_service_exchange_dir, post_steps_of_the_replica) {
  svm m(&v2003);
  bool ok = true;
  {
    svxd_conf_c s(VKF_APP_EXCHANGE);
    ptr_string_list_c messages;
    std::string t = svxd_traced([&] { return m.post_db_stop_on_repl(s, 0, messages); }, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(t.find("No replica to perform post stop step."), std::string::npos);
    t = svxd_traced([&] { return m.post_db_start_on_repl(s, 0, messages); }, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(t.find("No replica to perform post start step."), std::string::npos);
    EXPECT_TRUE(names(messages).empty());
  }
  {
    // The key set (the default): the patch flag only; no offline mark, no
    // public-folder fix; the SPN part reads both servers (the master's is
    // not in this directory).
    svxd_conf_c s(VKF_APP_EXCHANGE);
    ptr_string_list_c messages;
    std::string t = svxd_traced([&] { return m.post_db_stop_on_repl(s, 2, messages); }, &ok);
    EXPECT_TRUE(ok);
    for (const std::string& dn : stores) EXPECT_EQ(attribute(dn, "msExchPatchMDB"), "TRUE") << dn;
    EXPECT_EQ(attribute(stores[0], "msExchEDBOffline"), "");
    EXPECT_TRUE(names(messages).empty()) << names(messages).front();
    EXPECT_NE(t.find("Unable to init target exchange server(master1)."), std::string::npos) << t;
    // A master name without a dot ends the SPN part.
    s.master_fq = "master1";
    t = svxd_traced([&] { return m.post_db_stop_on_repl(s, 2, messages); }, &ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(t.find("Unable to detect exchange server name."), std::string::npos) << t;
  }
  {
    // The key clear and no name for the replica's address (a cluster node
    // whose group has none): "SF00166", false.
    _cfg.add_value("AvoidPFReplicationDuringIntegrityTesting", "false");
    svxd_nameless_cluster_c cluster;
    svm nameless(&v2003);
    nameless.set_cluster(&cluster);
    svxd_conf_c s(VKF_APP_EXCHANGE);
    ptr_string_list_c messages;
    EXPECT_FALSE(nameless.post_db_stop_on_repl(s, 2, messages));
    EXPECT_EQ(names(messages), (std::vector<std::string>{text_of("SF00166")}));
    s.master_host.clear();
    ptr_string_list_c both;
    EXPECT_FALSE(nameless.post_db_start_on_repl(s, 2, both));
    EXPECT_EQ(names(both), (std::vector<std::string>{text_of("SF00166"), text_of("SF00167")}));
  }
  {
    // CRM without key files to restore: "SF00206", still true.
    svxd_conf_c s(VKF_APP_CRM);
    ptr_string_list_c messages;
    EXPECT_TRUE(m.post_db_start_on_repl(s, 2, messages));
    EXPECT_EQ(names(messages), (std::vector<std::string>{text_of("SF00206")}));
  }
  // Without "IsUpdateRoutingTable" the owning tree stays as it is; with it
  // the public store's is cleared.
  EXPECT_TRUE(m.clear_set_exch_msExchOwningPFTree("EXCH1", true));
  EXPECT_EQ(attribute(stores[0], "msExchOwningPFTree"), svxd_tree_dn());
  _cfg.add_value("IsUpdateRoutingTable", "true");
  EXPECT_TRUE(m.clear_set_exch_msExchOwningPFTree("EXCH1", true));
  EXPECT_EQ(attribute(stores[0], "msExchOwningPFTree"), "");
}

// A fail-over from EXCH1 to this host (EXCH2) without a tree: the users in
// one call; when they do not move the operation ends before any start, or,
// with keep going, goes on: a disabled "MSExchangeHM" set to demand before
// the services start, the target's stores mounted, the patch flags moved to
// the source and the source's stores kept from mounting.
TEST_F(db_service_exchange_dir, exchange_after_a_fail_over_without_a_tree) {
  svxd_org_t o;
  for (const char* server : {"EXCH1", "EXCH2"}) {
    const std::string n = server;
    o.server(n, "Version 6.5 (Build 7638.2)", {"ncacn_ip_tcp:" + n + ".corp.example"});
    o.information_store(n);
    o.storage_group(n, "SG1", "E00", "C:\\" + n);
    o.store(n, "SG1", "Pub" + n, false, "C:\\" + n + "\\pub.edb");
    o.store(n, "SG1", "Mail" + n, true, "C:\\" + n + "\\mail.edb");
    o.computer(n, "Windows Server 2003");
  }
  ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
  ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir, "EXCH2")));
  const auto store = [](const char* server, const char* kind) {
    return "CN=" + std::string(kind) + server + "," + svxd_org_t::group_dn(server, "SG1");
  };
  for (const char* f : {"EXCH2/pub.edb", "EXCH2/mail.edb"}) write(std::string("drives/C/") + f, "db");
  write("exstore/state", "directory_server dc1\nstatus " + store("EXCH2", "Pub") + " 1\nstatus " +
                             store("EXCH2", "Mail") + " 1\n");
  install({{"MSExchangeIS", auto_start}, {"MSExchangeHM", disabled}});
  svxd_conf_c s(VKF_APP_EXCHANGE);
  s.forward = false;
  s.master_fq = "exch1.corp.example";
  s.replica_fq = "exch2.corp.example";
  svm m(&v2003);
  for (const bool keep_going : {false, true}) {
    SCOPED_TRACE(keep_going ? "keep going" : "stop");
    ptr_string_list_c list, messages;
    list_of(list, {{"MSExchangeIS", 2}, {"MSExchangeHM", 3}});
    bool reached = !keep_going, renamed = false;
    EXPECT_FALSE(m._start_ex2k_after_failover(list, s, messages, &reached, keep_going, &renamed));
    EXPECT_EQ(reached, keep_going);
    EXPECT_FALSE(renamed);
    ASSERT_FALSE(names(messages).empty());
    EXPECT_EQ(names(messages).front(), text_of("SF00084"));
    EXPECT_EQ(state_of("MSExchangeIS"), keep_going ? plat::scm::SERVICE_RUNNING : plat::scm::SERVICE_STOPPED);
    EXPECT_EQ(start_type_of("MSExchangeHM"), keep_going ? demand : disabled);
    const std::vector<std::string> expected_mounts =
        keep_going ? std::vector<std::string>{"PubEXCH2", "MailEXCH2"} : std::vector<std::string>{};
    EXPECT_EQ(mounted(), expected_mounts);
    for (const char* kind : {"Pub", "Mail"}) {
      EXPECT_EQ(attribute(store("EXCH1", kind), "msExchPatchMDB"), keep_going ? "TRUE" : "") << kind;
      EXPECT_EQ(attribute(store("EXCH1", kind), "msExchEDBOffline"), keep_going ? "TRUE" : "") << kind;
      EXPECT_NE(attribute(store("EXCH2", kind), "msExchEDBOffline"), "TRUE") << kind;
    }
  }
}

// After the integrity test's stop on the replica (this host, EXCH1) its
// Exchange names go back to the master's account only in a backward
// scenario and only for 2003 and 2007 servers.
TEST_F(db_service_exchange_dir, post_stop_step_moves_the_names_back_only_backward_on_2003_and_2007) {
  const struct {
    const char* name;
    const char* serial;
    bool forward;
    bool moved;
  } cases[] = {
      {"2003 backward", "Version 6.5 (Build 7638.2)", false, true},
      {"2007 backward", "Version 8.1 (Build 240.6)", false, true},
      {"2003 forward", "Version 6.5 (Build 7638.2)", true, false},
      {"2007 forward", "Version 8.1 (Build 240.6)", true, false},
      {"2010 backward", "Version 14.2 (Build 247.5)", false, false},
  };
  const std::string own = "HOST/exch1,HTTP/exch1.corp.example,SMTPSVC/EXCH1,exchangeMDB/exch1.corp.example";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svxd_org_t o;
    for (const std::string n : {"EXCH1", "MASTER1"}) {
      std::string lower = n;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      o.server(n, c.serial, {"ncacn_ip_tcp:" + lower + ".corp.example"});
      o.information_store(n);
      o.storage_group(n, "SG1", "E00", "C:\\SG1");
      o.store(n, "SG1", "Mail", true, "C:\\SG1\\mail.edb");
      svxd_org_t::attrs_t account = {{"sAMAccountName", n + "$"}, {"servicePrincipalName", "HOST/" + lower}};
      if (n == "EXCH1")
        for (const char* spn : {"exchangeMDB/exch1.corp.example", "SMTPSVC/EXCH1", "HTTP/exch1.corp.example"})
          account.emplace_back("servicePrincipalName", spn);
      o.entry(svxd_org_t::computer_dn(n), "computer", account);
    }
    ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
    svxd_conf_c s(VKF_APP_EXCHANGE);
    s.forward = c.forward;
    // The master's name where the direction looks for it.
    s.master_fq = c.forward ? "master1.corp.example" : "exch1.corp.example";
    s.replica_fq = c.forward ? "exch1.corp.example" : "master1.corp.example";
    svm m(&v2003);
    ptr_string_list_c messages;
    EXPECT_TRUE(m.post_db_stop_on_repl(s, 2, messages));
    const std::string exch1 = ha_test::slapd_computer_spns(s_dir->port(), "EXCH1");
    const std::string master1 = ha_test::slapd_computer_spns(s_dir->port(), "MASTER1");
    EXPECT_EQ(exch1, c.moved ? "HOST/exch1" : own);
    EXPECT_EQ(master1, c.moved ? "HOST/master1,HTTP/exch1.corp.example,SMTPSVC/EXCH1,exchangeMDB/exch1.corp.example"
                               : "HOST/master1");
  }
}
