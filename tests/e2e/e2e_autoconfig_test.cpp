// The automatic configuration of an IIS replica across real engines on the
// hosts of a switch-over (testing/ha_world.h), each with its own host root and
// metabase: a logged-on management client asks both for their host HA
// information, compares them into a relation document, and has the replica's
// engine carry it out ("AutoconfigReplicaDb"). Without the logon the command
// is refused; an engine killed in the apply comes back with its metabase
// whole, old or new.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application_services/auto_configuration.h"
#include "application_services/ha_info.h"
#include "builtin_scenario_support.h"
#include "e2e_engines.h"
#include "ha_world.h"
#include "iis/metabase.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/sspi.h"
#include "run_program.h"
#include "sharepoint_iis/iis_support.h"
#include "test_kdc.h"
#include "test_process.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "wait_for.h"

// Engine processes and network namespaces: a process of its own.
HA_TEST_OWN_PROCESS(e2e_autoconfig);

namespace {

// Drives a real master engine and a real replica engine through a separate client program, and
// judges the outcome by the replica's metabase on disk. The fixture prepares both host roots, the
// accounts and the tickets before any engine starts; the test body then launches the engines,
// gathers, compares and sends the resulting document to the replica. The host root is one setting
// for the whole test process, so code that touches a host's files or accounts first switches to
// that host's root for a scope.
constexpr const char* autocfg_admin_password = "Adm1n-of-the-config";
// The same text as the narrow constant: the KDC takes that one, the host accounts take this one,
// so the two must change together.
constexpr const char16_t* autocfg_admin_password16 = u"Adm1n-of-the-config";
// Enough keys that the apply takes a while.
constexpr int autocfg_filter_keys = 120;

// The metabase of another host root, for the length of one scope.
class autocfg_in_root {
 public:
  // The old root is read in the initialiser, before the body replaces it, so nested scopes unwind
  // to the right root.
  explicit autocfg_in_root(const std::string& root) : _back(plat::host_root()) { plat::set_host_root(root); }
  // Runs on an early return from a failed ASSERT as well, so a failure cannot leave later code on
  // the wrong host.
  ~autocfg_in_root() { plat::set_host_root(_back); }
  // A copy would put the old root back a second time, at the end of its own life.
  autocfg_in_root(const autocfg_in_root&) = delete;
  autocfg_in_root& operator=(const autocfg_in_root&) = delete;

 private:
  std::string _back;
};

class e2e_autoconfig : public ha_test::engine_tree_fixture {
 protected:
  e2e_autoconfig() : engine_tree_fixture(engine_test::program_kind()) {}
  // The order matters: the roots come from the world, and both the seeding and the service names
  // need the ports. A failed ASSERT here skips the test body, but TearDown still runs.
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
    // A fatal failure inside a helper only returns from that helper; the wrapper makes it end
    // SetUp too.
    ASSERT_NO_FATAL_FAILURE(enable_logons());
    // Different sites and settings on the two hosts.
    {
      autocfg_in_root here(master_root);
      // The hosts share no site (1 here, 4 on the replica) and differ in HttpRedirect. With the
      // filters the master has 2 + 120 = 122 nodes.
      std::vector<iis::node_s> nodes = {
          {"/LM/W3SVC", "IIsWebService", {{"HttpRedirect", "http://master.ha.test/"}}},
          {"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "Shop"}}}};
      for (int i = 0; i < autocfg_filter_keys; ++i)
        nodes.push_back({"/LM/W3SVC/Filters/F" + std::to_string(i), "IIsFilter",
                         {{"Path", "C:\\filters\\master\\" + std::to_string(i) + ".dll"}}});
      ASSERT_NO_FATAL_FAILURE(seed_metabase(nodes));
    }
    {
      autocfg_in_root here(replica_root);
      ASSERT_NO_FATAL_FAILURE(seed_metabase({{"/LM/W3SVC", "IIsWebService", {{"HttpRedirect", "http://replica/"}}},
                                             {"/LM/W3SVC/4", "IIsWebServer", {{"ServerComment", "Other"}}}}));
      // Two views of the same state, taken while the replica's root is current: the raw file, to
      // prove that nothing was written and to restore it later, and the exported text, to compare
      // with what an engine reports.
      replica_before = metabase_text();
      replica_export_before = exported();
    }
  }
  void TearDown() override {
    // The test leaves its engines running, so this is their normal end; they go before the world
    // they were started in.
    for (ha_test::process_c* e : {&master, &replica})
      if (e->running()) e->kill();
    world.reset();
    kdc.stop();
    // This environment outlives the fixture, so the pointer that scenario() set is cleared.
    scenario_conf_env().index_tables = nullptr;
    engine_tree_fixture::TearDown();
  }
  // Writes to whichever host root is current. It returns void because ASSERT needs that.
  static void seed_metabase(const std::vector<iis::node_s>& nodes) {
    iis::metabase_c mb;
    for (const iis::node_s& n : nodes) ASSERT_TRUE(mb.put(n)) << n.path;
    ASSERT_TRUE(mb.save());
  }
  static std::string metabase_text() { return ha_test::read_text(plat::host_path("iis/metabase.xml")); }
  // The settings text as a host's HA information gathers it.
  static std::string exported() {
    // When the reader cannot start, the marker text comes back, which equals no real export and
    // shows up in the failure message.
    iis_auto_config_c reader;
    if (!reader.init("localhost", nullptr)) return "<no IIS>";
    xml_tree_c tree(new xml_item_c("ROOTNODE"));
    reader.all_to_xml(tree.root());
    reader.release();
    utl_stream_c text;
    tree.save_to_stream(text, false);
    return text.c_str();
  }
  // Reads the files directly instead of asking the engine, so it does not depend on the engine's
  // answers.
  std::string replica_export() {
    autocfg_in_root here(replica_root);
    return exported();
  }
  // Gives each host the account, the group and the membership, registers its engine's service name
  // with the KDC, and finally fetches the tickets the clients will use.
  void enable_logons() {
    ASSERT_TRUE(kdc.start("HA.TEST"));
    ASSERT_TRUE(kdc.add_user("ha-admin", autocfg_admin_password));
    for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}}) {
      std::string spn, key_table;
      uint32_t user = 0, group = 0, member = 0;
      {
        // The account calls and the key table path belong to the current root, hence one scope for
        // each host.
        autocfg_in_root here(root);
        user = plat::net_user_add(nullptr, u"ha-admin", autocfg_admin_password16, plat::UF_NORMAL_ACCOUNT);
        group = plat::net_local_group_add(nullptr, u"Keldrane TDX Users");
        member = plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"ha-admin"});
        spn = plat::engine_spn(port);
        key_table = plat::engine_key_table_path();
      }
      ASSERT_EQ(user, 0u);
      ASSERT_EQ(group, 0u);
      ASSERT_EQ(member, 0u);
      ASSERT_TRUE(kdc.add_service(spn, key_table)) << spn;
      (root == master_root ? master_spn : replica_spn) = spn;
    }
    admin_ccache = "FILE:" + kdc.dir() + "/ha-admin.ccache";
    ASSERT_TRUE(kdc.kinit("ha-admin", autocfg_admin_password, admin_ccache));
    std::string out;
    // kvno puts a service ticket for each engine into the cache, so clients started later in their
    // own network namespace find it there.
    for (const std::string& spn : {master_spn, replica_spn})
      ASSERT_EQ(ha_test::run_with_input({"/usr/bin/kvno", "-q", spn}, "", &out, {"KRB5CCNAME=" + admin_ccache}), 0)
          << spn << ": " << out;
  }
  // The IIS scenario of the pair h1 and h2.
  std::unique_ptr<scenario_conf_c> scenario() {
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    using builtin_scenario::data;
    // The inner text is nested in the host's object; that is how h2 becomes the child of h1, and n
    // supplies both the name and the index.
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
    auto conf = std::make_unique<scenario_conf_c>(tree);
    // Two hosts: the master and the replica nested below it.
    EXPECT_EQ(conf->_build_host_tree(nullptr), 2u);
    conf->set_header(1, 1, 5, false);  // Regular, HA, IIS
    return conf;
  }
  std::string request_for(scenario_conf_c& conf, uint64_t host) {
    xml_tree_c request;
    ha_info_c::make_init_xml_for_host(conf, request, host, false, 14, "master.ha.test", "replica.ha.test");
    utl_stream_c out;
    request.save_to_stream(out, false);
    std::string xml(out.c_str(), out.length());
    // The text travels as a command argument, so a leading XML declaration is cut: "<?xml
    // version="1.0"?><A/>" becomes "<A/>".
    if (xml.rfind("<?xml", 0) == 0) xml = xml.substr(xml.find("?>") + 2);
    return xml;
  }
  // The argument order is address, port, command with its parameters, then the logon. The ticket
  // cache is passed in either case, so only the "logon=" argument separates a refused client from
  // an accepted one.
  ha_test::launch_s client_for(bool to_master, std::vector<std::string> args, bool logon = true) {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {to_master ? ha_test::ha_world_c::master_ip : ha_test::ha_world_c::replica_ip,
                   std::to_string(to_master ? master_port : replica_port)};
    client.args.insert(client.args.end(), args.begin(), args.end());
    if (logon) client.args.push_back("logon=" + (to_master ? master_spn : replica_spn));
    client.env = {"KRB5CCNAME=" + admin_ccache};
    client.root = (to_master ? master_root : replica_root) + "/log";
    client.netns = world->client.ns;
    return client;
  }
  // Cuts the information document out of the client's output, which may hold other text, and
  // parses it into info. False means that no complete document was found or that it did not parse.
  bool gather(scenario_conf_c& conf, bool to_master, ha_info_c& info) {
    ha_test::process_c c = ha_test::spawn(client_for(
        to_master, {"GetHAInfo", "prod=0", "cfg=12", to_master ? "host=1" : "host=2",
                    "xml=" + request_for(conf, to_master ? 1 : 2)}));
    const int status = c.wait();
    const std::string output = c.output();
    const size_t from = output.find("<System_information_data");
    const std::string end_tag = "</System_information_data>";
    // Without a start tag the search begins at 0, and the check below discards the result.
    const size_t end = output.find(end_tag, from == std::string::npos ? 0 : from);
    EXPECT_EQ(ha_test::exit_code(status), 0) << output;
    if (from == std::string::npos || end == std::string::npos) return false;
    xml_tree_c tree;
    // The length includes the end tag: with the start at 40 and the 26-character end tag at 90, 90
    // + 26 - 40 = 76 characters are taken.
    const std::string doc = output.substr(from, end + end_tag.size() - from);
    return tree.load_from_str(doc.c_str(), false, true) && info.read_from_xml(tree.root());
  }
  // The relation document from fresh answers of both engines.
  std::string relation(bool* needed, bool* possible) {
    auto conf = scenario();
    ha_info_c m, r;
    EXPECT_TRUE(gather(*conf, true, m));
    EXPECT_TRUE(gather(*conf, false, r));
    EXPECT_FALSE(m.iis_record.settings_text().empty());
    std::vector<message_c> messages;
    utl_stream_c out;
    EXPECT_TRUE(auto_configuration_c::compare_db_configs(conf.get(), m, r, out, messages));
    int32_t application = 13;
    *needed = false;
    *possible = true;
    auto_configuration_c::_get_flags(out.c_str(), application, *needed, *possible);
    // A side effect the test relies on: each call stores the master's settings as its engine
    // reported them, the yardstick for the replica's later exports.
    master_settings = m.iis_record.settings_text();
    return out.c_str();
  }
  // Addressed to the replica's engine in every case; the document loses its XML declaration as in
  // request_for.
  ha_test::launch_s configure(const std::string& tree, bool logon = true) {
    std::string flat = tree;
    if (flat.rfind("<?xml", 0) == 0) flat = flat.substr(flat.find("?>") + 2);
    return client_for(false, {"AutoconfigReplicaDb", "prod=0", "AutodiscoveryTree=" + flat}, logon);
  }
  // Success needs an empty message as well as a true result.
  static bool answered_true(const std::string& output) {
    return output.find("Result=\"True\" Message=\"\"") != std::string::npos;
  }

  std::unique_ptr<ha_test::ha_world_c> world;
  test_kdc_c kdc;
  ha_test::process_c master, replica;
  std::string master_root, replica_root, master_spn, replica_spn, admin_ccache;
  std::string replica_before, replica_export_before, master_settings;
  uint16_t master_port = 0, replica_port = 0;
};

}  // namespace

TEST_F(e2e_autoconfig, TheReplicasIisTakesTheMastersSettingsOnlyForAFullLogonAndWhole) {
  ha_test::launch_s l;
  l.program = kind().program;
  l.args = {"-p", std::to_string(master_port)};
  master = world->start_engine(world->master, l);
  ASSERT_TRUE(master.ready()) << master.failure();
  // Kept apart from l because the restart after the kill needs the same arguments and port.
  ha_test::launch_s lr = l;
  lr.args = {"-p", std::to_string(replica_port)};
  replica = world->start_engine(world->replica, lr);
  ASSERT_TRUE(replica.ready()) << replica.failure();

  bool needed = false, possible = false;
  const std::string tree = relation(&needed, &possible);
  EXPECT_TRUE(needed) << tree;
  EXPECT_TRUE(possible) << tree;
  // If both hosts began with equal settings, the later comparisons would prove nothing.
  ASSERT_NE(replica_export_before, master_settings);

  // Without the logon the gate refuses the command before it runs.
  {
    ha_test::process_c c = ha_test::spawn(configure(tree, false));
    c.wait();
    EXPECT_NE(c.output().find("ret_code=\"5\""), std::string::npos) << c.output();
    autocfg_in_root here(replica_root);
    // Compares the raw file, so even a rewrite with the same meaning would show.
    EXPECT_EQ(metabase_text(), replica_before);
  }

  {
    ha_test::process_c c = ha_test::spawn(configure(tree));
    EXPECT_EQ(ha_test::exit_code(c.wait()), 0) << c.output();
    EXPECT_TRUE(answered_true(c.output())) << c.output() << trace(replica_root);
  }
  EXPECT_EQ(replica_export(), master_settings);
  // Asks both engines afresh; only the flag counts here, and the returned document is dropped.
  relation(&needed, &possible);
  EXPECT_FALSE(needed);

  // Back to the replica's own settings, then killed while it applies the
  // master's: started again, its metabase is one or the other.
  {
    autocfg_in_root here(replica_root);
    ha_test::write_text(plat::host_path("iis/metabase.xml"), replica_before);
  }
  // Not waited for, so that the kill can land while the engine is still working.
  ha_test::process_c slow = ha_test::spawn(configure(tree));
  const std::string kept = replica_root + "/iis/metabase.autocfg";
  // The kept file shows that the apply is under way. If the client finishes first, the wait ends
  // as well; the kill then follows a finished apply, and the check below accepts the new settings.
  ha_test::wait_for([&] { return std::filesystem::exists(kept) || !slow.running(); }, std::chrono::seconds(60));
  replica.kill();
  // The exit code is not checked, since the engine may have died before it answered.
  slow.wait(std::chrono::seconds(60));
  replica = world->start_engine(world->replica, lr);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  const std::string after = replica_export();
  EXPECT_TRUE(after == replica_export_before || after == master_settings) << after;
  // Once the engine has started again, the kept file must be gone, whichever settings survived.
  EXPECT_FALSE(std::filesystem::exists(kept));

  {
    // The same document must still apply after the interruption, from either of the two possible
    // states.
    ha_test::process_c c = ha_test::spawn(configure(tree));
    EXPECT_EQ(ha_test::exit_code(c.wait()), 0) << c.output();
    EXPECT_TRUE(answered_true(c.output())) << c.output();
  }
  EXPECT_EQ(replica_export(), master_settings);
}
