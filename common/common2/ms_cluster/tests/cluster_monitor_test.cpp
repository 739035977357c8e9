// The cluster monitor over two node roots that share one database: the group
// table it builds, the disk events it hands its handler, and its thread's
// reconnections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "ms_cluster/ms_cluster_monitor.h"
#include "platform/accounts.h"
#include "platform/cluster.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "remove_tree.h"
#include "sleep_recorder.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "wait_for.h"

namespace {

namespace clus = plat::clus;
namespace scm = plat::scm;

// The data group (NODE1) has one disk with two drive roots, offline; the
// plain group (NODE2) has no disk.
const char* const kMonitorDb =
    "cluster\tCLUS1\n"
    "node\t19\n"
    "resource\tDisk FG\tPhysical Disk\tData Group\t3\t0\n"
    "partition\tF:\n"
    "partition\tG:\n"
    "resource\tIP Data\tIP Address\tData Group\t2\t0\n"
    "property\tAddress\t10.0.0.5\n"
    "resource\tIP Plain\tIP Address\tPlain Group\t2\t0\n"
    "property\tAddress\t10.0.0.6\n"
    "member\tNODE1\t0\n"
    "member\tNODE2\t0\n"
    "group\tData Group\tNODE1\t0\n"
    "group\tPlain Group\tNODE2\t0\n";

struct handler_s : cluster_event_handler_c {
  void on_event(int kind, const char* value, bool up) override {
    std::lock_guard<std::mutex> l(lock);
    calls.push_back(std::to_string(kind) + " " + value + (up ? " up" : " down"));
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> l(lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  std::mutex lock;
  std::vector<std::string> calls;
};

class ClusterMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cluster_monitor_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    std::ofstream(_dir + "/cluster.db") << kMonitorDb;
    for (const char* n : {"NODE2", "NODE1"}) {
      const std::string root = _dir + "/" + n;
      plat::make_dirs(root + "/services");
      plat::make_dirs(root + "/drives/F");
      ASSERT_EQ(::symlink((_dir + "/cluster.db").c_str(), (root + "/" + clus::state_file_name).c_str()), 0);
      std::ofstream(root + "/services/backend") << "standin\n";
      std::ofstream(root + "/volumes.cfg") << "C: = drives/C\nF: = drives/F\n";
      plat::set_host_root(root);
      plat::domain_config_s d;
      d.computer = n;
      d.dns_host = n;
      ASSERT_TRUE(plat::set_domain_config(d));
      scm::service_config_s c{"ClusSvc", "Cluster Service", "\"/opt/clussvc\""};
      c.start_type = scm::SERVICE_AUTO_START;
      ASSERT_TRUE(scm::create_service(c));
      ASSERT_TRUE(scm::set_start_script("ClusSvc", {}));
      ASSERT_TRUE(scm::start_service("ClusSvc", {}));
    }
    _c = clus::OpenCluster(nullptr);
    ASSERT_NE(_c, nullptr);
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File ms_cluster_monitor.cpp +debug +note")) << buf;
  }
  void TearDown() override {
    clus::CloseCluster(_c);
    zktr_reset();
    plat::set_host_root("");
    ASSERT_TRUE(ha_test::remove_tree(_dir));
  }
  const ms_cluster_monitor_c::group_state_s* group(const ms_cluster_monitor_c& m, const std::string& name) {
    _groups = m.groups();
    for (const auto& g : _groups)
      if (g.name == name) return &g;
    return nullptr;
  }
  void resource_state(const char16_t* name, bool online) {
    clus::HRESOURCE r = clus::OpenClusterResource(_c, name);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(online ? clus::OnlineClusterResource(r) : clus::OfflineClusterResource(r), 0u);
    clus::CloseClusterResource(r);
  }
  void move(const char16_t* group, const char16_t* node) {
    clus::HGROUP g = clus::OpenClusterGroup(_c, group);
    clus::HNODE n = clus::OpenClusterNode(_c, node);
    ASSERT_TRUE(g && n);
    ASSERT_EQ(clus::MoveClusterGroup(g, n), 0u);
    clus::CloseClusterNode(n);
    clus::CloseClusterGroup(g);
  }
  std::string _dir;
  clus::HCLUSTER _c = nullptr;
  std::vector<ms_cluster_monitor_c::group_state_s> _groups;
};

}  // namespace

// The table's records and the disk events, one step at a time on this thread.
TEST_F(ClusterMonitor, DisksComingAndGoingReachTheHandlerOnce) {
  handler_s h;
  ms_cluster_monitor_c m(&h);
  m._enum_cluster_groups();
  const auto* plain = group(m, "Plain Group");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->ready);  // no disk
  const auto* data = group(m, "Data Group");
  ASSERT_NE(data, nullptr);
  EXPECT_FALSE(data->ready);
  EXPECT_EQ(data->value_count, 2);
  EXPECT_EQ(data->online_count, 0);

  // Online here: one call per drive root, in order; only F: is looked for (G: has no drive).
  resource_state(u"Disk FG", true);
  m._on_change_resource_state(_c, "Disk FG");
  EXPECT_EQ(h.taken(), (std::vector<std::string>{"0 F:/ up", "0 G:/ up"}));
  EXPECT_TRUE(group(m, "Data Group")->ready);
  std::string name;
  EXPECT_TRUE(m.is_group_ready("10.0.0.5", &name));
  EXPECT_EQ(name, "Data Group");
  {
    trace_capture_c trace;
    m._on_change_resource_state(_c, "Disk FG");
    EXPECT_TRUE(trace.holds("Disk F:/ already notified as coming up")) << trace.text();
  }
  EXPECT_TRUE(h.taken().empty());

  // Offline here: both down; again: no call.
  resource_state(u"Disk FG", false);
  m._on_change_resource_state(_c, "Disk FG");
  EXPECT_EQ(h.taken(), (std::vector<std::string>{"0 F:/ down", "0 G:/ down"}));
  EXPECT_FALSE(m.is_group_ready("10.0.0.5", &name));
  m._on_change_resource_state(_c, "Disk FG");
  EXPECT_TRUE(h.taken().empty());

  // The group moved to the other node: online there is down here; offline there is not ours.
  move(u"Data Group", u"NODE2");
  resource_state(u"Disk FG", true);
  m._on_change_resource_state(_c, "Disk FG");
  EXPECT_EQ(h.taken(), (std::vector<std::string>{"0 F:/ down", "0 G:/ down"}));
  resource_state(u"Disk FG", false);
  {
    trace_capture_c trace;
    m._on_change_resource_state(_c, "Disk FG");
    EXPECT_TRUE(trace.holds("Not our node; not calling event handler in ClusterResourceOffline case")) << trace.text();
  }
  EXPECT_TRUE(h.taken().empty());

  // An address of no group, and one whose group the table lacks.
  EXPECT_FALSE(m.is_group_ready("10.9.9.9", &name));
  ms_cluster_monitor_c fresh(&h);
  EXPECT_FALSE(fresh.is_group_ready("10.0.0.6", &name));
}

// A group renamed in the cluster comes in under its new name and the old one goes.
TEST_F(ClusterMonitor, ARenamedGroupReplacesItsOldName) {
  handler_s h;
  ms_cluster_monitor_c m(&h);
  ASSERT_TRUE(m.start());
  ASSERT_TRUE(ha_test::wait_for([&] { return group(m, "Plain Group") != nullptr; }));
  std::string db;
  {
    std::ifstream in(_dir + "/cluster.db");
    db.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (size_t at; (at = db.find("Plain Group")) != std::string::npos;) db.replace(at, 11, "Web Group");
  std::ofstream(_dir + "/cluster.db.new") << db;
  ASSERT_EQ(::rename((_dir + "/cluster.db.new").c_str(), (_dir + "/cluster.db").c_str()), 0);
  ASSERT_TRUE(clus::post_notification(clus::CLUSTER_CHANGE_GROUP_PROPERTY, "Web Group"));
  EXPECT_TRUE(ha_test::wait_for([&] { return group(m, "Web Group") && !group(m, "Plain Group"); }));
  m.stop();
  EXPECT_FALSE(m.running());
}

// The port answering "invalid handle" again and again: the thread reconnects
// every 2 seconds instead of spinning; a port that cannot be made ends it, and
// stop returns at once.
TEST_F(ClusterMonitor, ALostPortIsReopenedAtItsPace) {
  handler_s h;
  std::vector<uint32_t> pauses;
  std::mutex pauses_lock;
  sleep_recorder_c quick(
      [&](uint32_t ms) {
        std::lock_guard<std::mutex> l(pauses_lock);
        pauses.push_back(ms);
      },
      true);
  std::ofstream(_dir + "/NODE1/" + clus::script_file_name) << "GetClusterNotify\t6\t5\n";
  ms_cluster_monitor_c m(&h);
  ASSERT_TRUE(m.start());
  EXPECT_TRUE(ha_test::wait_for([&] {
    std::lock_guard<std::mutex> l(pauses_lock);
    return pauses.size() >= 5;
  }));
  m.stop();
  {
    std::lock_guard<std::mutex> l(pauses_lock);
    EXPECT_EQ(pauses, std::vector<uint32_t>(5, ms_cluster_monitor_c::reconnect_pause_ms));
  }
  EXPECT_EQ(m.errors().size(), 5u);

  std::ofstream(_dir + "/NODE1/" + clus::script_file_name) << "CreateClusterNotifyPort\t5\t1\n";
  ms_cluster_monitor_c ended(&h);
  ASSERT_TRUE(ended.start());
  EXPECT_TRUE(ha_test::wait_for([&] { return !ended.running(); }));
  ended.stop();
  ASSERT_FALSE(ended.errors().empty());
  EXPECT_NE(ended.errors().back().find("Cannot create notify port"), std::string::npos);
}
