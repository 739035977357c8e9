// IIS configuration replication across two engine processes, each with its
// own host root and so its own IIS metabase: the master dumps the protected
// sites into "meta.xml" of the scenario's installation-temporary root
// directory, the file travels like any other, and the replica copies it aside
// and applies it to its own metabase.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "engine_tree.h"
#include "host_root_fixture.h"
#include "iis/metabase.h"
#include "platform/host_root.h"
#include "scenario_file.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_iis);

namespace {

using ha_test::xml_data;

// The metabase of another host root, for the length of one call.
class in_iis_of {
 public:
  in_iis_of(const std::string& root, const std::string& back) : _back(back) { plat::set_host_root(root); }
  ~in_iis_of() { plat::set_host_root(_back); }
  in_iis_of(const in_iis_of&) = delete;
  in_iis_of& operator=(const in_iis_of&) = delete;

 private:
  std::string _back;
};

iis::node_s site(const std::string& n, const std::string& pool, const std::string& comment) {
  return {"/LM/W3SVC/" + n, "IIsWebServer",
          {{"AppPoolId", pool}, {"ServerComment", comment}, {"ServerState", iis::state_started}}};
}
iis::node_s pool(const std::string& n) { return {"/LM/W3SVC/AppPools/" + n, "IIsApplicationPool", {}}; }

void seed_iis(const std::vector<iis::node_s>& nodes) {
  iis::metabase_c mb;
  ASSERT_TRUE(mb.put({"/LM/W3SVC", "IIsWebService", {}}));
  ASSERT_TRUE(mb.put({"/LM/W3SVC/AppPools", "IIsApplicationPools", {}}));
  for (const iis::node_s& n : nodes) ASSERT_TRUE(mb.put(n));
  ASSERT_TRUE(mb.save());
}

// The program beside the capture daemon on the master, so that the monitor's
// writes into its root directory are captured like any program's.
class e2e_iis : public engine_test::capture_engines {
 protected:
  void SetUp() override {
    capture_engines::SetUp();
    seed_pair("IISConfigMonitorInterval = 1\n");
    for (const std::string& d : {master_root + "/drives/C/tmp", replica_root + "/drives/C/copy",
                                 replica_root + "/drives/C/tmp"})
      std::filesystem::create_directories(d);
  }
  void TearDown() override {
    for (auto* e : {&master, &replica})
      if (e->running()) e->kill();
    capture_engines::TearDown();
  }
  ha_test::process_c master, replica;
};

}  // namespace

TEST_F(e2e_iis, TheMastersProtectedSitesReachTheReplicasMetabaseAndStayStopped) {
  const std::string m = master_root, r = replica_root;
  {
    in_iis_of here(m, _root);
    seed_iis({site("1", "A", "shop"), site("2", "B", "blog"), pool("A"), pool("B")});
  }
  {
    // The replica's own site 3 is no scenario's.
    in_iis_of there(r, _root);
    seed_iis({site("1", "A", "old shop"), site("2", "B", "old blog"), site("3", "C", "own"), pool("A"), pool("B"),
              pool("C"), {"/LM/W3SVC/1/ROOT", "IIsWebVirtualDir", {{"Path", "/srv/old"}}}});
  }
  // The sites the scenario protects, and the installation's temporary directory as its second root directory.
  const std::string db =
      "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
      "<data type=\"db_root\" name=\"r\"><data type=\"db_include_new_sql_dbs\" checked=\"False\"/>"
      "<data type=\"dbinstance\" name=\"W3SVC\">"
      "<data type=\"database\" name=\"shop\" iis_site_id=\"/LM/W3SVC/1\" checked=\"True\"/>"
      "<data type=\"database\" name=\"blog\" iis_site_id=\"/LM/W3SVC/2\" checked=\"True\"/>"
      "</data></data></object></object>";
  const std::string meta = ha_test::root_dir("C:/tmp/iis12", "8");
  const std::string hosts = ha_test::local_node(1, master_port, "C:/data", meta,
                                                ha_test::local_node(2, replica_port, "C:/copy", meta));
  ha_test::write_text(config_dir(m, master_port) + "/12_1.vkf",
             ha_test::scenario_file({.id = 12, .name = "S12", .application = "IIS", .assured_recovery = "True"}, db,
                                    hosts));
  // The installation's temporary directory of each engine on its drive C.
  ASSERT_NO_FATAL_FAILURE(run_engines({&master, m, master_port}, {{&replica, r, replica_port}}, {"ZKTMPDIR=C:/tmp"},
                                      std::chrono::seconds(60), runs_12));

  auto present = [&](const std::string& path) {
    in_iis_of there(r, _root);
    iis::metabase_c mb;
    return !mb.load(nullptr) || mb.find(path) != nullptr;
  };
  auto on_replica = [&](const std::string& path, const std::string& key) -> std::string {
    in_iis_of there(r, _root);
    iis::metabase_c mb;
    if (!mb.load(nullptr)) return "<unreadable>";
    const iis::node_s* n = mb.find(path);
    if (!n) return "<none>";
    auto k = n->keys.find(key);
    return k == n->keys.end() ? "<none>" : k->second;
  };
  ASSERT_TRUE(ha_test::wait_for([&] {
    return on_replica("/LM/W3SVC/1", "ServerComment") == "shop" && on_replica("/LM/W3SVC/2", "ServerComment") == "blog";
  })) << trace(m) << "\n----- replica\n" << trace(r);
  // Through the replicated folder and its copy aside.
  EXPECT_TRUE(std::filesystem::exists(r + "/drives/C/tmp/iis12/meta.xml"));
  EXPECT_TRUE(std::filesystem::exists(r + "/drives/C/tmp/iis12_last/meta.xml"));
  // Protected sites run on the replica only after a switch-over; its own site runs on.
  EXPECT_TRUE(ha_test::wait_for([&] { return on_replica("/LM/W3SVC/1", "ServerState") == iis::state_stopped; }));
  EXPECT_EQ(on_replica("/LM/W3SVC/2", "ServerState"), iis::state_stopped);
  EXPECT_EQ(on_replica("/LM/W3SVC/3", "ServerState"), iis::state_started);
  // The configuration document travelled: the replica's site is the
  // master's whole (its own keys of the site gone), stopped.
  {
    std::ifstream in(r + "/drives/C/tmp/iis12/meta.xml");
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(doc.find("MDPath=\"/LM/W3SVC/1/\""), std::string::npos) << doc.substr(0, 2000);
    in_iis_of there(r, _root);
    iis::metabase_c mb;
    ASSERT_TRUE(mb.load(nullptr));
    const iis::node_s* one = mb.find("/LM/W3SVC/1");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->cls, "IIsWebServer");
    EXPECT_EQ(one->keys, (std::map<std::string, std::string>{
                             {"AppPoolId", "A"}, {"ServerComment", "shop"}, {"ServerState", iis::state_stopped}}));
    EXPECT_EQ(mb.find("/LM/W3SVC/1/ROOT"), nullptr);
  }

  // The master drops site 2 with its pool and renames site 1.
  {
    in_iis_of here(m, _root);
    seed_iis({site("1", "A", "shop, renamed"), pool("A")});
  }
  EXPECT_TRUE(ha_test::wait_for([&] {
    return on_replica("/LM/W3SVC/1", "ServerComment") == "shop, renamed" && !present("/LM/W3SVC/2") &&
           !present("/LM/W3SVC/AppPools/B");
  })) << trace(m) << "\n----- replica\n" << trace(r);
  EXPECT_EQ(on_replica("/LM/W3SVC/3", "ServerComment"), "own");
  EXPECT_EQ(on_replica("/LM/W3SVC/1", "ServerState"), iis::state_stopped);
  const std::string tm = trace(m), tr = trace(r);
  EXPECT_EQ(tm.find("ER01500"), std::string::npos);
  EXPECT_EQ(tr.find("ER01502"), std::string::npos);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
