// "GetHAInfo" across real engines on the hosts of a switch-over
// (testing/ha_world.h): a logged-on management client asks the master's and
// the replica's engine for their host HA information, each gathered on its
// own host; an engine killed while it gathers answers nothing, and once
// started again answers as before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application_services/ha_info.h"
#include "builtin_scenario_support.h"
#include "e2e_engines.h"
#include "ha_world.h"
#include "platform/accounts.h"
#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/sspi.h"
#include "run_program.h"
#include "test_kdc.h"
#include "test_process.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "wait_for.h"

// Engine processes and network namespaces: a process of its own.
HA_TEST_OWN_PROCESS(e2e_ha_info);

namespace {

// One password in two encodings: the narrow form goes to the KDC's user and to kinit, the UTF-16
// form to the account made on each host. Change both together.
constexpr const char* ha_info_admin_password = "Adm1n-of-the-info";
constexpr const char16_t* ha_info_admin_password16 = u"Adm1n-of-the-info";
// An address only the replica's namespace holds, and one no host holds.
constexpr const char* ha_info_replica_only_ip = "10.77.0.1";
// Pings to it get no reply, which keeps the replica gathering long enough to be killed in the
// middle.
constexpr const char* ha_info_silent_ip = "10.50.0.99";

// The facts of one answer that belong to the host that gathered them.
struct ha_info_facts_s {
  // Drive root and drive type. The types are those of GetDriveType: 3 is a fixed drive, 4 a remote
  // one.
  std::vector<std::pair<std::string, int32_t>> volumes;
  // Service name and state number, one entry for each name the request asks about, also where the
  // host has no such service.
  std::vector<std::pair<std::string, uint32_t>> services;
  std::string user;
  bool local_admin = false;
  uint32_t join_status = 0;
  // DNS servers for which the update test failed; empty when it passed for all.
  std::vector<std::string> failed_dns;
  bool can_ping = false;
  // Compares field by field, so a field added here also takes part in the check after the restart.
  bool operator==(const ha_info_facts_s&) const = default;
};

// Fixture with two hosts, each with a root directory, a port and a service name of its own, and a
// client in a third namespace. SetUp makes the hosts differ in drives, services, DNS key, join
// status and reachable addresses, so that an answer gathered on the wrong host shows in the
// comparison. The test starts the engines itself, once their files are in place.
class e2e_ha_info : public ha_test::engine_tree_fixture {
 protected:
  e2e_ha_info() : engine_tree_fixture(engine_test::program_kind()) {}
  void SetUp() override {
    engine_tree_fixture::SetUp();
    world = std::make_unique<ha_test::ha_world_c>();
    ASSERT_TRUE(world->ready()) << world->failure();
    master_root = world->root(world->master);
    replica_root = world->root(world->replica);
    master_port = ha_test::free_port();
    replica_port = ha_test::free_port();
    seed(master_root, master_port);
    seed(replica_root, replica_port);
    // The address sits on the replica's loopback, so one and the same ping target answers on the
    // replica and not on the master.
    ASSERT_EQ(ha_test::ha_world_c::run(world->replica, std::string("ip addr add ") + ha_info_replica_only_ip +
                                                          "/32 dev lo"),
              0);
    // The master: a remote drive, the monitored service, and the DNS
    // administrator's credentials naming the servers' key. The replica: no
    // such key, and a host that says it is joined nowhere.
    ha_test::write_text(master_root + "/volumes.cfg", ha_test::read_text(master_root + "/volumes.cfg") + "D: = drives/D\n");
    // Marks the drive just added as remote, which is why the master's answer lists D: with type 4
    // beside the fixed C: with type 3.
    ha_test::write_text(master_root + "/volume_facts.cfg", "D: type=remote\n");
    std::filesystem::create_directories(master_root + "/dns/keys");
    // The credentials line ends with the key's name, and the key file below must be named the
    // same, as that name is the link between the two.
    ha_test::write_text(master_root + "/dns/credentials", "CORP dnsadmin " + world->dns.key_name() + "\n");
    ha_test::write_text(master_root + "/dns/keys/" + world->dns.key_name(), world->dns.secret() + "\n");
    ::chmod((master_root + "/dns/keys/" + world->dns.key_name()).c_str(), 0600);
    // The master gets no such file and is expected to report 2, so the two join statuses differ.
    ha_test::write_text(replica_root + "/netjoin.cfg", "join_status 1\n");
    // Both hosts ask the same DNS server; only the master holds a key for it, so a failure on the
    // replica comes from the missing key and not from the resolver.
    for (const std::string& root : {master_root, replica_root}) {
      std::filesystem::create_directories(root + "/dns");
      ha_test::write_text(root + "/dns/resolver.cfg", std::string("nameserver ") + ha_test::ha_world_c::dns_ip + "\n");
    }
    // A fatal assertion returns only from the function it stands in; without this wrapper SetUp
    // would go on after a failed logon setup.
    ASSERT_NO_FATAL_FAILURE(enable_logons());
    {
      // The host root is a setting of this whole process. It is put back before the assertion,
      // since a failing ASSERT_TRUE leaves SetUp at once and would leave the test working on the
      // master's root.
      const std::string own = plat::host_root();
      plat::set_host_root(master_root);
      const bool made = plat::scm::create_service({"HaMonitored", "Monitored", "\"/bin/true\""});
      plat::set_host_root(own);
      ASSERT_TRUE(made);
    }
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed half way, so an engine may never have been
    // started. Those running are killed before the world with their namespaces goes.
    for (ha_test::process_c* e : {&master, &replica})
      if (e->running()) e->kill();
    world.reset();
    kdc.stop();
    // Drops the tables that request_for put into the shared scenario environment.
    scenario_conf_env().index_tables = nullptr;
    engine_tree_fixture::TearDown();
  }
  // As the failover tests do: the administrator is a local user with full
  // rights on both hosts, each engine has its service name's key table.
  void enable_logons() {
    ASSERT_TRUE(kdc.start("HA.TEST"));
    ASSERT_TRUE(kdc.add_user("ha-admin", ha_info_admin_password));
    for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}}) {
      // The account, group and key table path belong to whichever root is set, so the calls up to
      // the reset work on this one host. The results are kept and asserted only after the root is
      // back.
      const std::string own = plat::host_root();
      plat::set_host_root(root);
      const uint32_t user =
          plat::net_user_add(nullptr, u"ha-admin", ha_info_admin_password16, plat::UF_NORMAL_ACCOUNT);
      const uint32_t group = plat::net_local_group_add(nullptr, u"Keldrane TDX Users");
      const uint32_t member = plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"ha-admin"});
      const std::string spn = plat::engine_spn(port), key_table = plat::engine_key_table_path();
      plat::set_host_root(own);
      ASSERT_EQ(user, 0u);
      ASSERT_EQ(group, 0u);
      ASSERT_EQ(member, 0u);
      ASSERT_TRUE(kdc.add_service(spn, key_table)) << spn;
      (root == master_root ? master_spn : replica_spn) = spn;
    }
    // The cache file is handed on by name through KRB5CCNAME, to kvno here and to each client
    // later.
    admin_ccache = "FILE:" + kdc.dir() + "/ha-admin.ccache";
    ASSERT_TRUE(kdc.kinit("ha-admin", ha_info_admin_password, admin_ccache));
    std::string out;
    // Fetches a service ticket for each engine into the cache ahead of time, so that the clients
    // find it there and need not ask the KDC from their own namespace.
    for (const std::string& spn : {master_spn, replica_spn})
      ASSERT_EQ(ha_test::run_with_input({"/usr/bin/kvno", "-q", spn}, "", &out, {"KRB5CCNAME=" + admin_ccache}), 0)
          << spn << ": " << out;
  }
  // The request for one host of the pair, from the scenario, with the DNS
  // test (the credentials' way) and the ping check on.
  std::string request_for(uint64_t host, const char* ping_ip) {
    // Set before the scenario text is parsed and its host tree built.
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    using builtin_scenario::data;
    // One host's node; the inner text nests the nodes below it, so the replica passed as inner of
    // the master becomes its child.
    auto node = [](int n, const char* ip, const std::string& inner) {
      return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
             data("Host", "h" + std::to_string(n), "String") + data("IP", ip, "IPAddr") +
             data("Index", std::to_string(n), "Number") + "</object>" + inner + "</object>";
    };
    const std::string text = builtin_scenario::scenario(
        data("ScenarioID", "12", "Number"),
        node(1, ha_test::ha_world_c::master_ip, node(2, ha_test::ha_world_c::replica_ip, "")));
    auto* tree = new mixed_vkf_xml_tree_c();
    EXPECT_TRUE(tree->load_from_text(text.c_str()));
    scenario_conf_c conf(tree);
    // Both hosts of the nested scenario must be found, or the request for host 2 would have no
    // host behind it.
    EXPECT_EQ(conf._build_host_tree(nullptr), 2u);
    conf.set_header(1, 1, 0, false);  // Regular, HA, file server
    xml_tree_c request;
    ha_info_c::make_init_xml_for_host(conf, request, host, false, 14, "master.ha.test", "replica.ha.test");
    xml_item_c* root = request.root();
    // Finds the child or adds it, so an element that the initial request already holds is extended
    // and not doubled; the two calls for TryUpdateDNSRecord meet the same element.
    auto child = [](xml_item_c* parent, const char* name) {
      xml_item_c* c = xml_tree_find(parent, name, true);
      if (!c) {
        c = new xml_item_c(name);
        xml_tree_attach(c, parent);
      }
      return c;
    };
    xml_item_c* failover = child(root, "failover");
    child(failover, "TryUpdateDNSRecord")->set_attribute("DNSKeyFileName", "");
    child(failover, "TryUpdateDNSRecord")->set_attribute("PublicDnsList", (std::string(ha_test::ha_world_c::dns_ip) + ";").c_str());
    child(failover, "PingCheck")->set_attribute("PingIP", ping_ip);
    xml_item_c* reverse = child(root, "IsBMRReverseReplication");
    reverse->set_attribute("val", "True");
    reverse->set_attribute("domain_admin_name", "CORP\\dnsadmin");
    // The password is deliberately not the DNS key. The master's test is still expected to pass,
    // so the secret has to come from the key file on the host.
    reverse->set_attribute("domain_password", protect("not the key").c_str());
    child(root, "customized_services")->set_attribute("val", "HaMonitored|");
    utl_stream_c out;
    request.save_to_stream(out, false);
    std::string xml(out.c_str(), out.length());
    // Cuts off the XML declaration, as the request travels as the value of one argument: "<?xml
    // version="1.0"?><a/>" becomes "<a/>".
    if (xml.rfind("<?xml", 0) == 0) xml = xml.substr(xml.find("?>") + 2);
    return xml;
  }
  static std::string protect(const std::string& plain) {
    unsigned char key[plat::protected_value_key_size];
    utl_stream_c out;
    // Expectations, not assertions, because a fatal assertion needs a function returning void. A
    // failure is recorded and the function goes on.
    EXPECT_TRUE(plat::protected_value_first_key(key));
    EXPECT_TRUE(utl_stream_c(plain.c_str(), plain.size()).encrypt_to_base64(out, key));
    return out.c_str();
  }
  // Address, port, host number and service name must all belong to the same engine, so they are
  // chosen by the one flag. The client runs in the client's namespace and reaches the engine over
  // the network.
  ha_test::launch_s client_for(bool to_master, const std::string& request) {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {to_master ? ha_test::ha_world_c::master_ip : ha_test::ha_world_c::replica_ip,
                   std::to_string(to_master ? master_port : replica_port),
                   "GetHAInfo",
                   "prod=0",
                   "cfg=12",
                   to_master ? "host=1" : "host=2",
                   "logon=" + (to_master ? master_spn : replica_spn),
                   "xml=" + request};
    client.env = {"KRB5CCNAME=" + admin_ccache};
    client.root = (to_master ? master_root : replica_root) + "/log";
    client.netns = world->client.ns;
    return client;
  }
  // The answer's document read into a fresh object on this side.
  static bool read_answer(const std::string& output, ha_info_c& info) {
    const size_t from = output.find("<System_information_data");
    const std::string end_tag = "</System_information_data>";
    // Searches from 0 when the opening tag is missing, then the next line rejects the output
    // whichever tag is absent.
    const size_t end = output.find(end_tag, from == std::string::npos ? 0 : from);
    if (from == std::string::npos || end == std::string::npos) return false;
    xml_tree_c tree;
    // Keeps the closing tag: with the opening tag at 10, the closing one at 50 and 26 characters
    // long, 66 characters are taken, and the client's other output is left out.
    const std::string doc = output.substr(from, end + end_tag.size() - from);
    return tree.load_from_str(doc.c_str(), false, true) && info.read_from_xml(tree.root());
  }
  static ha_info_facts_s facts(const ha_info_c& info) {
    // Filled by position, so the order must stay that of the struct's fields.
    return {info.volumes, info.customized_services, info.user_name, info.is_local_admin, info.join_status,
            info.failed_dns_servers, info.can_ping};
  }

  std::unique_ptr<ha_test::ha_world_c> world;
  test_kdc_c kdc;
  ha_test::process_c master, replica;
  std::string master_root, replica_root, master_spn, replica_spn, admin_ccache;
  uint16_t master_port = 0, replica_port = 0;
};

}  // namespace

TEST_F(e2e_ha_info, EachEngineAnswersWithItsOwnHostAndNothingWhenKilledWhileGathering) {
  ha_test::launch_s l;
  l.args = {"-p", std::to_string(master_port)};
  l.program = kind().program;
  master = world->start_engine(world->master, l);
  ASSERT_TRUE(master.ready()) << master.failure();
  // The launch settings keep the replica's port from here on and serve again for its restart.
  l.args = {"-p", std::to_string(replica_port)};
  replica = world->start_engine(world->replica, l);
  ASSERT_TRUE(replica.ready()) << replica.failure();

  ha_info_facts_s got[2];
  for (int i = 0; i < 2; ++i) {
    const bool to_master = i == 0;
    SCOPED_TRACE(to_master ? "master" : "replica");
    // Both requests name the same ping address, so the differing ping results come from the hosts
    // alone.
    ha_test::process_c c = ha_test::spawn(client_for(to_master, request_for(to_master ? 1 : 2, ha_info_replica_only_ip)));
    EXPECT_EQ(ha_test::exit_code(c.wait()), 0) << c.output();
    // A fresh object for each host, so nothing of the master's answer can pass for the replica's.
    ha_info_c info;
    ASSERT_TRUE(read_answer(c.output(), info)) << c.output() << trace(to_master ? master_root : replica_root);
    got[i] = facts(info);
    // The is-alive test of the engine's own HA core: a file server without a script is alive.
    EXPECT_TRUE(info.is_alive) << info.is_alive_message;
  }
  // Without the logon the command is refused before it runs: no document.
  {
    ha_test::launch_s bare = client_for(true, request_for(1, ha_info_replica_only_ip));
    // Removes only the argument that begins with "logon="; the request and all else stay, so the
    // refusal can only be due to the missing logon.
    bare.args.erase(std::remove_if(bare.args.begin(), bare.args.end(),
                                   [](const std::string& a) { return a.rfind("logon=", 0) == 0; }),
                    bare.args.end());
    ha_test::process_c c = ha_test::spawn(bare);
    c.wait();
    EXPECT_EQ(c.output().find("System_information_data"), std::string::npos) << c.output();
    EXPECT_NE(c.output().find("ret_code=\"5\""), std::string::npos) << c.output();
  }
  const ha_info_facts_s& m = got[0];
  const ha_info_facts_s& r = got[1];
  EXPECT_EQ(m.volumes, (std::vector<std::pair<std::string, int32_t>>{{"C:\\", 3}, {"D:\\", 4}}));
  EXPECT_EQ(r.volumes, (std::vector<std::pair<std::string, int32_t>>{{"C:\\", 3}}));
  EXPECT_EQ(m.services, (std::vector<std::pair<std::string, uint32_t>>{{"HaMonitored", 2}}));
  // The service was made on the master alone; the replica still lists the asked name, with state
  // 7.
  EXPECT_EQ(r.services, (std::vector<std::pair<std::string, uint32_t>>{{"HaMonitored", 7}}));
  EXPECT_FALSE(m.user.empty());
  EXPECT_EQ(m.join_status, 2u);  // a workgroup host
  EXPECT_EQ(r.join_status, 1u);
  EXPECT_TRUE(m.failed_dns.empty());
  EXPECT_EQ(r.failed_dns, std::vector<std::string>{ha_test::ha_world_c::dns_ip});
  EXPECT_FALSE(m.can_ping);
  EXPECT_TRUE(r.can_ping);
  // The master's test left its record as it was.
  EXPECT_EQ(world->dns.dig_ttl("master.ha.test", "A"), "300 10.50.0.1\n");

  // The replica killed while it waits for pings that no host answers: the
  // client gets a failed command, no document.
  ha_test::process_c slow = ha_test::spawn(client_for(false, request_for(2, ha_info_silent_ip)));
  // The kill must hit the gathering itself, not a command still on its way. The trace line is a
  // sure sign, since the replica's earlier request pinged another address and cannot have left
  // this text.
  ASSERT_TRUE(ha_test::wait_for(
      [&] { return trace(replica_root).find(std::string("Ping check of ") + ha_info_silent_ip) != std::string::npos; },
      std::chrono::seconds(30)))
      << trace(replica_root);
  replica.kill();
  // A bounded wait: the client has to notice the lost engine by itself.
  const int status = slow.wait(std::chrono::seconds(60));
  EXPECT_NE(ha_test::exit_code(status), 0) << slow.output();
  EXPECT_EQ(slow.output().find("System_information_data"), std::string::npos) << slow.output();

  // Started again, the same answer.
  replica = world->start_engine(world->replica, l);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  ha_test::process_c again = ha_test::spawn(client_for(false, request_for(2, ha_info_replica_only_ip)));
  EXPECT_EQ(ha_test::exit_code(again.wait()), 0) << again.output();
  ha_info_c info;
  ASSERT_TRUE(read_answer(again.output(), info)) << again.output();
  // Compares the whole set with the first answer, including the user and the administrator flag,
  // which have no literal check for the replica.
  EXPECT_EQ(facts(info), r);
}
