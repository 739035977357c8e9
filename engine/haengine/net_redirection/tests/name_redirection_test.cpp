// The name steps on a host root of their own: the computer name and its
// release name, NetBIOS aliases, and the aliases' service principal names in
// a private directory whose domain controller is the scenario's DNS server.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/directory.h"
#include "host_root_fixture.h"
#include "ms_cluster/ms_cluster.h"
#include "identity_conf.h"
#include "net_redirection/net_resources_man.h"
#include "platform/accounts.h"
#include "platform/cluster.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "slapd_domain_member.h"
#include "slapd_suite.h"
#include "sleep_recorder.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/message_store.h"
#include "utl/sys_info.h"

namespace {

namespace ads = plat::ads;
namespace row = scenario_row;

class NameRedirection : public slapd_suite<host_root_fixture> {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    ASSERT_TRUE(s_started) << s_dir->log();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    identity_service("lanmanserver");
    plat::make_dirs(_root + "/network");
    std::ofstream(_root + "/network/adapters.cfg") << "[7]\nIPAddress = 10.0.0.5\nIPSubnet = 255.0.0.0\n";
    // The domain controller answers to the scenario's DNS server address.
    ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir, "REPLICA")));
    ASSERT_TRUE(ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
    load_accounts({"host/web", "host/web.corp.example", "host/master"}, {"host/replica"});
  }
  static void load_accounts(const std::vector<std::string>& master, const std::vector<std::string>& replica) {
    std::string ldif = "dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n";
    for (const auto& [name, spns] : {std::pair{std::string("MASTER"), master}, std::pair{std::string("REPLICA"), replica}}) {
      if (spns.empty()) continue;
      ldif += "dn: CN=" + name + ",CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: " + name +
              "\nsAMAccountName: " + name + "$\n";
      for (const auto& s : spns) ldif += "servicePrincipalName: " + s + "\n";
      ldif += "\n";
    }
    ASSERT_TRUE(s_dir->reset(ldif)) << s_dir->log();
  }
  // The account's SPNs as the directory holds them, sorted.
  static std::vector<std::string> spns(const std::string& cn) {
    ads::object_t o;
    if (ads::open_object("LDAP://CN=" + cn + ",CN=Computers,DC=corp,DC=example", nullptr, nullptr, 1, &o) < 0) return {};
    ads::values_t v;
    o->get("servicePrincipalName", &v);
    std::vector<std::string> out(v.begin(), v.end());
    std::sort(out.begin(), out.end());
    return out;
  }
  static identity_conf_c scenario() {
    identity_conf_c c;
    c.flags = {{row::trafic_redirection_switch_alias, true}};
    c.texts[row::trafic_redirection_alias_info] = "aliases:web,end:NBA1";
    c.list(row::trafic_redirection_alias_name, {"web", "NBA1", "stray"});
    c.list(row::redirect_dns_dns_server_ips, {"127.0.0.1"});
    c.texts[row::switchover_master_fq_name] = "master.corp.example";
    c.texts[row::switchover_replica_fq_name] = "replica.corp.example";
    c.texts[row::switch_comp_name_master_comp_name] = "MASTER";
    c.texts[row::switch_comp_name_replica_comp_name] = "REPLICA";
    return c;
  }
  sleep_recorder_c _no_sleep{nullptr};
};

}  // namespace

// The release name, and computer names refused before anything changes.
TEST_F(NameRedirection, ReleaseNamesAndRefusedComputerNames) {
  identity_conf_c conf = scenario();
  char name[64];
  net_resources_man_c::_new_name_for_release(conf, name);
  EXPECT_STREQ(name, "MASTER-TDX");
  conf.numbers[row::config_mode] = 6;  // Backward: the replica's own name, no suffix
  net_resources_man_c::_new_name_for_release(conf, name);
  EXPECT_STREQ(name, "REPLICA");

  conf.numbers[row::config_mode] = 1;
  conf.flags = {{row::switch_comp_name_status, true}};
  for (const std::string& bad : {std::string(64, 'M'), std::string("MA*STER"), std::string(16, 'M')}) {
    SCOPED_TRACE(bad.size());
    conf.texts[row::switch_comp_name_master_comp_name] = bad;
    identity_notifier_c n;
    net_resources_man_c man(nullptr, 0, &n);
    EXPECT_FALSE(man.add_net_res(conf, 2, true, true));
    EXPECT_EQ(man.last_step(), NET_RES_COMP_NAME);
    EXPECT_FALSE(man.release_net_res(conf, 1, true, true, true));
    EXPECT_EQ(man.last_step(), NET_RES_COMP_NAME);
    EXPECT_EQ(n.filed, (std::vector<std::string>{"2 ER00411", "1 ER00411"}));
    plat::domain_config_s c;
    ASSERT_TRUE(plat::get_domain_config(&c));
    EXPECT_EQ(c.computer, "REPLICA");
  }
}

// The computer-name step: a host that is not the master hands out the release
// name without renaming; an alias instead of a rename on a backward run; an
// unreadable name fails both ways.
TEST_F(NameRedirection, TheComputerNameStep) {
  identity_conf_c conf = scenario();
  conf.flags = {{row::switch_comp_name_status, true}};
  identity_notifier_c n;
  net_resources_man_c man(nullptr, 0, &n);
  char release[64] = "";
  EXPECT_TRUE(man._release_comp_name(conf, 1, release));
  EXPECT_STREQ(release, "MASTER-TDX");
  plat::domain_config_s c;
  ASSERT_TRUE(plat::get_domain_config(&c));
  EXPECT_EQ(c.computer, "REPLICA");

  conf.flags[row::switch_comp_name_use_alias] = true;  // and IsForward off
  EXPECT_TRUE(man.add_net_res(conf, 2, true, false));
  EXPECT_EQ(identity_aliases(), std::vector<std::string>{"MASTER"});
  EXPECT_TRUE(man.release_net_res(conf, 2, true, true, false));
  EXPECT_TRUE(identity_aliases().empty());
  EXPECT_EQ(n.filed, (std::vector<std::string>{"2 IR04000", "2 IR04001"}));
  ASSERT_TRUE(plat::get_domain_config(&c));
  EXPECT_EQ(c.computer, "REPLICA");

  // A rename that fails without saying why is reported with the unknown reason.
  n.filed.clear();
  n.texts.clear();
  conf.flags[row::switch_comp_name_use_alias] = false;
  conf.texts[row::switch_comp_name_master_comp_name] = "";
  EXPECT_FALSE(man._add_comp_name(conf, 2));
  EXPECT_EQ(n.filed, std::vector<std::string>{"2 ER00411"});
  ASSERT_EQ(n.texts.size(), 1u);
  EXPECT_EQ(n.texts[0], "The computer name  could not be taken: The reason is unknown");
  conf.texts[row::switch_comp_name_master_comp_name] = "MASTER";
  conf.flags[row::switch_comp_name_use_alias] = true;

  n.filed.clear();
  std::ofstream(_root + "/security/domain.conf") << "no such key = x\n";
  EXPECT_FALSE(man._add_comp_name(conf, 2));
  EXPECT_FALSE(man._release_comp_name(conf, 2));
  EXPECT_EQ(n.filed, (std::vector<std::string>{"2 ER00261", "2 ER00261"}));
}

// The aliases' SPNs go from the giving account to the receiving one; what
// the receiver has already is not added again; a missing account or a name
// that is no host name changes nothing.
TEST_F(NameRedirection, AliasSpnsMoveBetweenTheAccounts) {
  const std::vector<std::string> master_before{"host/master", "host/web", "host/web.corp.example"};
  identity_conf_c conf = scenario();
  net_resources_man_c man(nullptr, 0);
  {
    net_res_undo_s undo;
    EXPECT_TRUE(man._switch_alias_spn(conf, 2, true, &undo));
    EXPECT_EQ(spns("MASTER"), std::vector<std::string>{"host/master"});
    EXPECT_EQ(spns("REPLICA"), (std::vector<std::string>{"host/replica", "host/web", "host/web.corp.example"}));
    ASSERT_EQ(undo.spns.size(), 2u);
    EXPECT_TRUE(undo.spns[0].appended);
    EXPECT_FALSE(undo.spns[1].appended);
  }
  {
    load_accounts(master_before, {"host/replica", "host/web", "host/web.corp.example"});
    net_res_undo_s undo;
    EXPECT_TRUE(man._switch_alias_spn(conf, 2, true, &undo));
    EXPECT_EQ(spns("MASTER"), std::vector<std::string>{"host/master"});
    ASSERT_EQ(undo.spns.size(), 1u);  // only the delete
    EXPECT_FALSE(undo.spns[0].appended);
  }
  load_accounts(master_before, {});
  for (const char* replica : {"replica.corp.example", "rep*.corp.example", "rep(l).corp.example", "rep\\5c.corp.example"}) {
    SCOPED_TRACE(replica);
    conf.texts[row::switchover_replica_fq_name] = replica;
    trace_capture_c trace;
    EXPECT_FALSE(man._switch_alias_spn(conf, 2, true));
    EXPECT_TRUE(trace.holds("Unable to get SPN for alias.")) << trace.text();
    EXPECT_EQ(spns("MASTER"), master_before);
  }
  EXPECT_TRUE(man._switch_alias_spn(conf, 2, false));  // removal leaves them
}

// A failed alias step with roll-back gives the SPNs and the NetBIOS alias
// back; without roll-back they stay moved. A NetBIOS failure leaves the
// CNAMEs and SPNs alone.
TEST_F(NameRedirection, TheAliasStepIsRolledBackWholly) {
  const std::vector<std::string> master_before{"host/master", "host/web", "host/web.corp.example"};
  identity_conf_c conf = scenario();  // no DNS server takes the CNAME: the alias step fails
  for (bool roll_back : {true, false}) {
    SCOPED_TRACE(roll_back);
    load_accounts(master_before, {"host/replica"});
    identity_notifier_c n;
    net_resources_man_c man(nullptr, 0, &n);
    EXPECT_FALSE(man.add_net_res(conf, 2, roll_back, false));
    EXPECT_EQ(man.last_step(), NET_RES_ALIAS);
    EXPECT_EQ(n.filed, std::vector<std::string>{"2 ER00901"});
    EXPECT_EQ(spns("MASTER"), roll_back ? master_before : std::vector<std::string>{"host/master"});
    EXPECT_EQ(identity_aliases(), roll_back ? std::vector<std::string>{} : std::vector<std::string>{"NBA1"});
    utl_stream_c err;
    comp_rename_c().release_alias_computer_name("NBA1", err);
  }
  load_accounts(master_before, {"host/replica"});
  conf.texts[row::trafic_redirection_alias_info] = "aliases:web,end:NBA1,BAD*";
  conf.list(row::trafic_redirection_alias_name, {"web", "BAD*"});
  identity_notifier_c n;
  net_resources_man_c man(nullptr, 0, &n);
  EXPECT_FALSE(man._update_alias(conf, 2, true));
  EXPECT_EQ(n.filed, std::vector<std::string>{"2 ER00901"});
  EXPECT_EQ(spns("MASTER"), master_before);
  EXPECT_TRUE(identity_aliases().empty());
}

namespace {

// A cluster node's facade: takeovers answer as scripted (then true) and are listed.
class cluster_double_c : public ms_cluster_c {
 public:
  bool is_cluster() override { return true; }
  bool takeover_network(bool* changed, const char* ip, bool second, const char* name) override {
    calls.push_back(std::string(ip) + "|" + (second ? "1" : "0") + "|" + (name ? name : ""));
    const bool ok = answers.empty() || answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    *changed = name_changes;
    if (!ok) _add_error("the group stays offline");
    return ok;
  }
  bool check_network_name_by_ip(const char*, const char*) override { return name_is_release_name; }
  std::vector<bool> answers;
  std::vector<std::string> calls;
  bool name_changes = false, name_is_release_name = false;
};

// The retry loop's pauses among the service waits.
size_t cluster_pauses(const std::vector<uint32_t>& pauses) { return std::count(pauses.begin(), pauses.end(), 5000u); }

std::string account_of(const std::string& cn) {
  ads::object_t o;
  return ads::open_object("LDAP://CN=" + cn + ",CN=Computers,DC=corp,DC=example", nullptr, nullptr, 1, &o) < 0 ? "" : cn;
}

}  // namespace

// The cluster road: the master's account removed, the network taken over
// under its name, the Server service restarted; a removal that fails stops it.
TEST_F(NameRedirection, TheClusterTakesTheNetworkOver) {
  ASSERT_TRUE(s_dir->reset("dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
                           "dn: CN=MASTER,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: MASTER\n"
                           "sAMAccountName: MASTER$\n\n"));
  identity_conf_c conf = scenario();
  conf.flags = {{row::switch_comp_name_status, true}, {row::trafic_redirection_move_ip, true}};
  conf.list(row::trafic_redirection_ip_mask, {"10.50.0.60/255.255.255.0"});
  cluster_double_c cluster;
  identity_notifier_c n;
  net_resources_man_c man(nullptr, 0, &n);
  man._set_cluster(&cluster);
  {
    trace_capture_c trace;
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File net_res_orchestration.cpp +debug")) << buf;
    EXPECT_TRUE(man.add_net_res(conf, 2, true, false));
    EXPECT_TRUE(trace.holds("_add_net_res(), restart service [lanmanserver] ")) << trace.text();
  }
  EXPECT_EQ(n.filed, (std::vector<std::string>{"2 IR00278", "2 IR00277"}));
  EXPECT_EQ(cluster.calls, std::vector<std::string>{"10.50.0.2|1|MASTER"});
  EXPECT_EQ(account_of("MASTER"), "");
  EXPECT_TRUE(cluster.take_errors().empty());

  plat::domain_config_s c = slapd_domain_member(*s_dir, "REPLICA");
  c.dcs[0].ldap_port = 1;  // nobody answers
  ASSERT_TRUE(plat::set_domain_config(c));
  n.filed.clear();
  cluster.calls.clear();
  EXPECT_FALSE(man.add_net_res(conf, 2, true, false));
  EXPECT_EQ(man.last_step(), NET_RES_COMP_NAME);
  EXPECT_EQ(n.filed, std::vector<std::string>{"2 ER00412"});
  EXPECT_TRUE(cluster.calls.empty());
}

// The same road over the cluster itself: this node's copy of the cluster's
// database, a group owning the replica's address with a network name on it.
TEST_F(NameRedirection, TheClusterRoadRenamesTheGroupsNetworkName) {
  ASSERT_TRUE(s_dir->reset("dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
                           "dn: CN=MASTER,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: MASTER\n"
                           "sAMAccountName: MASTER$\n\n"));
  plat::scm::service_config_s clussvc{"ClusSvc", "Cluster Service", "\"/opt/clussvc\""};
  clussvc.start_type = plat::scm::SERVICE_AUTO_START;
  ASSERT_TRUE(plat::scm::create_service(clussvc));
  ASSERT_TRUE(plat::scm::set_start_script("ClusSvc", {}));
  ASSERT_TRUE(plat::scm::start_service("ClusSvc", {}));
  std::ofstream(_root + "/" + plat::clus::state_file_name)
      << "cluster\tCLUS1\nnode\t19\n"
         "resource\tIP App\tIP Address\tApp Group\t3\t0\nproperty\tAddress\t10.50.0.2\n"
         "resource\tName App\tNetwork Name\tApp Group\t3\t0\nproperty\tName\tAPP\ndepends\tIP App\n"
         "member\tREPLICA\t0\ngroup\tApp Group\tREPLICA\t0\n";
  identity_conf_c conf = scenario();
  conf.flags = {{row::switch_comp_name_status, true}, {row::trafic_redirection_move_ip, true}};
  conf.list(row::trafic_redirection_ip_mask, {"10.50.0.2/255.255.255.0"});
  ms_cluster_c cluster;
  identity_notifier_c n;
  net_resources_man_c man(nullptr, 0, &n);
  man._set_cluster(&cluster);
  EXPECT_TRUE(man.add_net_res(conf, 2, true, false)) << testing::PrintToString(cluster.take_errors());
  EXPECT_EQ(n.filed, (std::vector<std::string>{"2 IR00278", "2 IR00277"}));
  EXPECT_EQ(account_of("MASTER"), "");
  plat::clus::cluster_s db;
  ASSERT_TRUE(plat::clus::read_cluster_state(&db));
  for (const auto& r : db.resources) {
    EXPECT_EQ(r.state, plat::clus::resource_online) << r.name;
    if (r.name == "Name App") EXPECT_EQ(r.properties[0].second, "MASTER");
  }
  EXPECT_TRUE(cluster.check_network_name_by_ip("10.50.0.2", "master"));
  EXPECT_TRUE(cluster.name_changed());
}

// Off a cluster the retry loop succeeds at once; on one it tries up to 24
// times 5000 ms apart, rolls back only after the last, and once the cluster
// changed the name it leaves the master's account alone.
TEST_F(NameRedirection, TheClusterRetryLoop) {
  identity_conf_c conf = scenario();
  conf.flags = {{row::switch_comp_name_status, true}, {row::redirect_dns_status, true}};
  std::vector<uint32_t> pauses;
  sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
  utl_stream_c error;
  EXPECT_TRUE(net_resources_man_c(nullptr, 0).cluster_add_comp_name(conf, error));

  // The cluster renames at the first, failed, attempt; the account comes back meanwhile.
  ASSERT_TRUE(s_dir->reset("dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"));
  conf.flags.erase(row::redirect_dns_status);
  cluster_double_c cluster;
  cluster.answers = {false, false, true};
  cluster.name_changes = true;
  identity_notifier_c n;
  net_resources_man_c man(nullptr, 0, &n);
  man._set_cluster(&cluster);
  ASSERT_TRUE(s_dir->reset("dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
                           "dn: CN=MASTER,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: MASTER\n"
                           "sAMAccountName: MASTER$\n\n"));
  EXPECT_TRUE(man.cluster_add_comp_name(conf, error));
  EXPECT_TRUE(man.cluster_name_changed());
  EXPECT_EQ(cluster.calls.size(), 3u);
  EXPECT_EQ(cluster_pauses(pauses), 2u);
  EXPECT_EQ(account_of("MASTER"), "");  // removed by the first attempt only
  ASSERT_TRUE(s_dir->reset("dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
                           "dn: CN=MASTER,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: MASTER\n"
                           "sAMAccountName: MASTER$\n\n"));
  cluster.answers = {false, true};
  EXPECT_TRUE(man.cluster_add_comp_name(conf, error));
  EXPECT_EQ(account_of("MASTER"), "MASTER");

  // DNS failing every time: 24 attempts, the network given back after the last only.
  conf.flags[row::redirect_dns_status] = true;
  cluster_double_c failing;
  net_resources_man_c loop(nullptr, 0, &n);
  loop._set_cluster(&failing);
  pauses.clear();
  EXPECT_FALSE(loop.cluster_add_comp_name(conf, error));
  ASSERT_EQ(failing.calls.size(), 25u);
  EXPECT_EQ(failing.calls[23], "10.50.0.1|1|MASTER");
  EXPECT_EQ(failing.calls[24], "10.50.0.1|0|MASTER-TDX");
  EXPECT_EQ(cluster_pauses(pauses), 23u);
  EXPECT_STREQ(error.c_str(), "");
}

// The release road: the release name's account removed unless the cluster
// carries it already, the network name resource recreated from Windows
// Server 2008 on, the takeover under the release name and, notified, the
// two directory replications.
TEST_F(NameRedirection, TheClusterGivesTheNetworkBack) {
  identity_conf_c conf = scenario();
  conf.flags = {{row::switch_comp_name_status, true}, {row::trafic_redirection_move_ip, true}};
  conf.list(row::trafic_redirection_ip_mask, {"10.50.0.60/255.255.255.0"});
  std::ofstream(_root + "/host_facts.cfg") << "version = 6.0.6002\narchitecture = 9\nproduct_type = server\n";
  sys_info_n::set_os_ver(sys_info_data_c::os_undefined);
  ads::test::clear_sync_requests();
  cluster_double_c cluster;
  identity_notifier_c n;
  net_resources_man_c man(nullptr, 0, &n);
  man._set_cluster(&cluster);
  {
    trace_capture_c trace;
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File net_res_orchestration.cpp +debug")) << buf;
    EXPECT_TRUE(man.release_net_res(conf, 1, true, true, false));
    EXPECT_TRUE(trace.holds("cluster recreate network  name resource ")) << trace.text();
  }
  EXPECT_EQ(n.filed, (std::vector<std::string>{"1 IR00278", "1 IR00277"}));
  EXPECT_EQ(cluster.calls, std::vector<std::string>{"10.50.0.1|0|MASTER-TDX"});
  EXPECT_EQ(ads::test::sync_requests().size(), 2u);

  // Without the notify flag: neither messages nor replications.
  n.filed.clear();
  ads::test::clear_sync_requests();
  EXPECT_TRUE(man.release_net_res(conf, 1, true, false, false));
  EXPECT_TRUE(n.filed.empty());
  EXPECT_TRUE(ads::test::sync_requests().empty());

  plat::domain_config_s c = slapd_domain_member(*s_dir, "REPLICA");
  c.dcs[0].ldap_port = 1;
  ASSERT_TRUE(plat::set_domain_config(c));
  for (bool going_on : {false, true}) {
    SCOPED_TRACE(going_on);
    n.filed.clear();
    cluster.calls.clear();
    EXPECT_FALSE(man.release_net_res(conf, 1, true, true, going_on));
    EXPECT_EQ(man.last_step(), NET_RES_COMP_NAME);
    // The account's own message, not the replica's "not synchronised".
    EXPECT_EQ(n.filed, std::vector<std::string>{going_on ? "1 ER00283" : "1 ER00412"});
    EXPECT_EQ(cluster.calls.size(), going_on ? 1u : 0u);
  }
  // The cluster refusing the release name: reported, the name step still done
  // and the release name handed out; the cluster's errors emptied.
  conf.flags[row::switch_comp_name_use_alias] = true;
  cluster.answers = {false};
  n.filed.clear();
  char release[64] = "";
  EXPECT_TRUE(man._release_comp_name(conf, 1, release));
  EXPECT_STREQ(release, "MASTER-TDX");
  EXPECT_EQ(n.filed, std::vector<std::string>{"1 ER00410"});
  EXPECT_TRUE(cluster.take_errors().empty());
  sys_info_n::set_os_ver(sys_info_data_c::os_undefined);
}
