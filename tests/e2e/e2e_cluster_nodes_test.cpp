// Two engines as the two nodes of one failover cluster, across real
// processes: the master host of testing/ha_world.h is node NODE1, the replica
// host NODE2, both listening on one port (the configuration directory on the
// clustered disk carries it). Their host roots link one cluster database and
// see one clustered disk F: (a directory bound below each root, so that each
// node's capture daemon mounts its own view of it). The group "SQL Group"
// holds the disk and the address 10.50.0.100, which the stand-in cluster
// holds in the namespace of the node that owns the group. The scenario's
// replica engine runs on the client host, outside the cluster.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "ha_world.h"
#include "platform/accounts.h"
#include "platform/cluster.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "scenario_file.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes, the capture daemons' mounts, the disk's bind mounts and
// network namespaces: a process of its own.
HA_TEST_OWN_PROCESS(e2e_cluster_nodes);

using namespace engine_test;
using ha_test::xml_data;

namespace {

namespace clus = plat::clus;

constexpr const char* cluster_nodes_group = "SQL Group";
constexpr const char* cluster_nodes_group_ip = "10.50.0.100";
// The clustered disk's volume name, the same on both nodes.
constexpr const char* cluster_nodes_disk_guid = "Volume{fedcba98-7654-3210-fedc-ba9876543210}";

// A host of the scenario at an address, with its port and one root.
std::string cluster_nodes_host(int index, const char* ip, uint16_t port, const std::string& dir,
                               const std::string& below = "") {
  const std::string n = std::to_string(index);
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         xml_data("Host", "h" + n, "String") + xml_data("IP", ip, "IPAddr") + xml_data("Index", n, "Number") +
         xml_data("Data_IP", ip, "IPAddr") + xml_data("Port", std::to_string(port), "Number") +
         ha_test::root_dir(dir) + "</object>" + below + "</object>";
}

class e2e_cluster_nodes : public ha_test::engine_tree_fixture {
 protected:
  e2e_cluster_nodes() : engine_tree_fixture(program_kind()) {}
  void SetUp() override {
    engine_tree_fixture::SetUp();
    world = std::make_unique<ha_test::ha_world_c>(ha_test::ha_world_c::dns_e::none);
    ASSERT_TRUE(world->ready()) << world->failure();
    node_roots = {world->root(world->master), world->root(world->replica)};
    replica_root = world->root(world->client);
    port = ha_test::free_port();
    replica_port = ha_test::free_port();
    disk = _root + "/disk_f";
    std::filesystem::create_directories(disk + "/data");
    write_text(disk + "/data/before.txt", "written on node 1's disk\n");
    // The group offline at first, owned by NODE1.
    write_text(_root + "/cluster.db",
               "cluster\tCLUS1\nnode\t19\n"
               "resource\tSQL IP\tIP Address\tSQL Group\t3\t0\n"
               "property\tAddress\t" + std::string(cluster_nodes_group_ip) + "\nproperty\tSubnetMask\t255.255.255.0\n"
               "resource\tDisk F\tPhysical Disk\tSQL Group\t3\t0\npartition\tF:\n"
               "member\tNODE1\t0\nmember\tNODE2\t0\n"
               "group\tSQL Group\tNODE1\t0\n");
    const std::string remote = "NODE1 " + node_roots[0] + "\nNODE2 " + node_roots[1] + "\n";
    for (size_t i = 0; i < node_roots.size(); ++i) {
      const std::string& root = node_roots[i];
      // The nodes reach the replica from the group's address, which the
      // replica knows as the master's; on the node without it the bind fails
      // and the socket goes unbound.
      seed(root, port,
           "EnableVSSForBookmark = False\nBindSourceIP = \"" + std::string(cluster_nodes_group_ip) + "\"\n");
      write_text(root + "/volumes.cfg", read_text(root + "/volumes.cfg") + "F: = drives/F\n" +
                                                   cluster_nodes_disk_guid + " = drives/F\n");
      std::filesystem::create_directories(root + "/drives/F");
      ASSERT_EQ(::mount(disk.c_str(), (root + "/drives/F").c_str(), nullptr, MS_BIND, nullptr), 0) << root;
      bound.push_back(root + "/drives/F");
      ASSERT_EQ(::symlink((_root + "/cluster.db").c_str(), (root + "/" + clus::state_file_name).c_str()), 0);
      write_text(root + "/remote_hosts.cfg", remote);
      ASSERT_NO_FATAL_FAILURE(make_node(root, "NODE" + std::to_string(i + 1)));
    }
    seed(replica_root, replica_port, "EnableVSSForBookmark = False\n");
    std::filesystem::create_directories(replica_root + "/drives/C/copy");
    // NODE1 brings the group online: its address comes up in the master host.
    ASSERT_EQ(as_node(0, group_online), 0u);
    ASSERT_TRUE(holds_group_address(world->master));
  }
  void TearDown() override {
    for (ha_test::process_c* e : {&nodes[0], &nodes[1], &replica})
      if (e->running()) e->kill();
    for (ha_test::capture_daemon_s& c : captures) c.stop();
    // The capture's mount of the disk, then the bind.
    for (const std::string& b : bound)
      for (int i = 0; i < 3; ++i)
        if (::umount2(b.c_str(), MNT_DETACH) != 0) break;
    world.reset();
    engine_tree_fixture::TearDown();
  }

  // A cluster node: its computer name, and its cluster service started automatically.
  static void make_node(const std::string& root, const std::string& name) {
    plat::set_host_root(root);
    plat::domain_config_s d;
    d.computer = name;
    d.dns_host = name;
    ASSERT_TRUE(plat::set_domain_config(d));
    plat::scm::service_config_s svc{"ClusSvc", "Cluster Service", "\"/opt/clussvc\""};
    svc.start_type = plat::scm::SERVICE_AUTO_START;
    ASSERT_TRUE(plat::scm::create_service(svc));
    ASSERT_TRUE(plat::scm::set_start_script("ClusSvc", {}));
    ASSERT_TRUE(plat::scm::start_service("ClusSvc", {}));
  }
  // What an administrator does on node index (0 or 1), in this process.
  uint32_t as_node(size_t index, const std::function<uint32_t()>& fn) {
    plat::set_host_root(node_roots[index]);
    const uint32_t result = fn();
    plat::set_host_root(_root);
    return result;
  }
  // The group online on this node: its owner becomes this node.
  static uint32_t group_online() {
    clus::HCLUSTER c = clus::OpenCluster(nullptr);
    clus::HGROUP g = c ? clus::OpenClusterGroup(c, plat::utf8_to_utf16(cluster_nodes_group).c_str()) : nullptr;
    const uint32_t e = g ? clus::OnlineClusterGroup(g, nullptr) : 0xFFFFFFFFu;
    if (g) clus::CloseClusterGroup(g);
    if (c) clus::CloseCluster(c);
    return e;
  }
  static uint32_t disk_offline() {
    clus::HCLUSTER c = clus::OpenCluster(nullptr);
    clus::HRESOURCE r = c ? clus::OpenClusterResource(c, u"Disk F") : nullptr;
    const uint32_t e = r ? clus::OfflineClusterResource(r) : 0xFFFFFFFFu;
    if (r) clus::CloseClusterResource(r);
    if (c) clus::CloseCluster(c);
    return e;
  }
  bool holds_group_address(const ha_test::ha_world_c::host_t& h) const {
    for (const std::string& a : world->addresses(h))
      if (a == std::string(cluster_nodes_group_ip) + "/24") return true;
    return false;
  }

  // One management command to scenario 12 at the group's address, from the client host.
  std::string send_group(const std::string& command, const std::vector<std::string>& values = {}) {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {cluster_nodes_group_ip, std::to_string(port), command, "prod=1", "cfg=12", "host=1"};
    client.args.insert(client.args.end(), values.begin(), values.end());
    client.root = replica_root + "/log";
    client.netns = world->client.ns;
    ha_test::process_c c = ha_test::spawn(client);
    c.wait();
    return c.output();
  }
  // The scenario list in the disk's configuration directory for the port.
  std::string disk_list() const { return read_text(disk + "/cfg/config_" + std::to_string(port) + "/cfg_list.xml"); }
  std::string node_trace(size_t i) const { return trace(node_roots[i]); }
  size_t filed(size_t node, const std::string& id) const {
    size_t n = 0;
    for (const auto& f : ha_test::filed_notifications(node_trace(node))) n += f.scenario_id == 12 && f.id == id;
    return n;
  }
  std::string all_traces() const {
    return "--- NODE1\n" + node_trace(0) + "--- NODE2\n" + node_trace(1) + "--- replica\n" + trace(replica_root);
  }
  // wait_for, the condition looked at four times a second (it reads whole traces).
  static bool wait_paced(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto next = std::chrono::steady_clock::now();
    return ha_test::wait_for([&] {
      if (std::chrono::steady_clock::now() < next) return false;
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      return condition();
    }, limit);
  }

  std::unique_ptr<ha_test::ha_world_c> world;
  std::vector<std::string> node_roots, bound;
  std::string replica_root, disk;
  uint16_t port = 0, replica_port = 0;
  ha_test::capture_daemon_s captures[2];
  ha_test::process_c nodes[2], replica;
};

}  // namespace

// The scenario runs on NODE1 from the disk; the disk going down there stops it
// ("ClusterDiskDown", SR00207) and a connection to the group's address, still
// held by NODE1, is refused (IR00215); the group moved to NODE2 brings the
// scenario up there from the disk's list, and what was written to the disk
// meanwhile reaches the replica. NODE2's engine started again while it holds
// the group restores the scenario at once.
TEST_F(e2e_cluster_nodes, TheScenarioFollowsItsClusteredDiskToTheOtherNode) {
  write_text(engine_config_dir(node_roots[0], port) + "/12_1.vkf",
             ha_test::scenario_file({.id = 12, .name = "S12"}, "",
                                    cluster_nodes_host(1, cluster_nodes_group_ip, port, "F:/data",
                                                       cluster_nodes_host(2, ha_test::ha_world_c::client_ip,
                                                                          replica_port, "C:/copy"))));
  for (size_t i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(captures[i].start(VAZED_PATH, node_roots[i]));
  ha_test::launch_s launch;
  launch.program = HAENGINE_PATH;
  launch.args = {"-p", std::to_string(replica_port)};
  replica = world->start_engine(world->client, launch);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  launch.args = {"-p", std::to_string(port)};
  nodes[0] = world->start_engine(world->master, launch);
  ASSERT_TRUE(nodes[0].ready()) << nodes[0].failure();
  nodes[1] = world->start_engine(world->replica, launch);
  ASSERT_TRUE(nodes[1].ready()) << nodes[1].failure();
  // At start only the owner of the group looks at the disk (its list not written yet).
  const std::string held = "Clustered disk F:/ of group SQL Group is held here";
  EXPECT_NE(node_trace(0).find(held), std::string::npos);
  EXPECT_EQ(node_trace(1).find(held), std::string::npos);

  const std::string run = send_group("Run");
  ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run << all_traces();
  const auto replica_runs = [&] {
    return scenario_state(engine_config_dir(replica_root, replica_port), 12) == "Running";
  };
  ASSERT_TRUE(wait_paced([&] { return disk_list().find("State=\"Running\"") != std::string::npos && replica_runs(); }))
      << disk_list() << all_traces();
  // The scenario's file went to the disk's configuration directory.
  EXPECT_TRUE(std::filesystem::exists(disk + "/cfg/config_" + std::to_string(port) + "/12_1.vkf"));

  // The disk goes down on NODE1: the scenario stops there, its list kept as it was.
  ASSERT_EQ(as_node(0, disk_offline), 0u);
  ASSERT_TRUE(wait_paced([&] { return filed(0, "SR00207") == 1; })) << all_traces();
  for (const auto& f : ha_test::filed_notifications(node_trace(0)))
    if (f.id == "SR00207") EXPECT_NE(f.text.find("is going down"), std::string::npos) << f.text;
  // Stopped for the disk ("ClusterDiskDown"), as its stop message says.
  ASSERT_TRUE(wait_paced([&] { return filed(0, "SR00096") == 1; })) << ha_test::notification_lines(node_trace(0));
  for (const auto& f : ha_test::filed_notifications(node_trace(0)))
    if (f.id == "SR00096") EXPECT_NE(f.text.find("(a cluster disk went down)"), std::string::npos) << f.text;
  EXPECT_NE(disk_list().find("State=\"Running\""), std::string::npos) << disk_list();
  // The group's address is still NODE1's, its group not ready there.
  ASSERT_TRUE(holds_group_address(world->master));
  const std::string refused = send_group("GetAllStates");
  EXPECT_NE(refused.find("Cluster group SQL Group is not online on this node"), std::string::npos) << refused;
  EXPECT_NE(node_trace(0).find("Group SQL Group is not ready"), std::string::npos);

  // Written to the disk while no node runs the scenario; then NODE2 takes the group.
  write_text(disk + "/data/moved.txt", "written while the group moved\n");
  ASSERT_EQ(as_node(1, group_online), 0u);
  ASSERT_TRUE(holds_group_address(world->replica));
  EXPECT_FALSE(holds_group_address(world->master));
  // NODE2 runs scenario 12 (state 0), asked at the group's address once its
  // restored run reached the replica (a command that comes in while the run
  // starts is not taken and its client waits out its time-out).
  const auto node2_reached_replica = [&] {  // in the trace of NODE2's engine as last started
    const std::string t = node_trace(1);
    const size_t session = t.rfind("TLOG Log File #");
    return ha_test::count_of(session == std::string::npos ? t : t.substr(session), "Connected to h2");
  };
  ASSERT_TRUE(wait_paced([&] { return node2_reached_replica() > 0; })) << all_traces();
  const auto node2_runs = [&] {
    const std::string states = send_group("GetAllStates");
    const size_t at = states.find("<Scen ");
    const std::string scen = at == std::string::npos ? "" : states.substr(at, states.find('>', at) - at);
    return scen.find(" ScId=\"12\"") != std::string::npos && scen.find(" State=\"0\"") != std::string::npos;
  };
  ASSERT_TRUE(wait_paced(node2_runs)) << send_group("GetAllStates") << all_traces();
  EXPECT_NE(node_trace(1).find("cfg/config_" + std::to_string(port) + "/cfg_list.xml"), std::string::npos);
  // Its restore resynchronises: the disk's files reach the replica.
  EXPECT_TRUE(wait_paced([&] {
    return read_text(replica_root + "/drives/C/copy/before.txt") != "" &&
           read_text(replica_root + "/drives/C/copy/moved.txt") != "";
  })) << all_traces();
  // NODE1 stopped it once.
  EXPECT_EQ(filed(0, "SR00207"), 1u) << ha_test::notification_lines(node_trace(0));

  // NODE2's engine ends while it holds the group: started again, it restores
  // the scenario from the disk at once, no disk event coming.
  nodes[1].kill();
  launch.append_output = true;
  nodes[1] = world->start_engine(world->replica, launch);
  ASSERT_TRUE(nodes[1].ready()) << nodes[1].failure();
  ASSERT_TRUE(wait_paced([&] { return node2_reached_replica() > 0; })) << node_trace(1);
  EXPECT_TRUE(wait_paced(node2_runs)) << send_group("GetAllStates") << node_trace(1);
  EXPECT_NE(node_trace(1).find(held), std::string::npos);
}
