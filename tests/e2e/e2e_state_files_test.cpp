// The state files of an integrated scenario across real engine processes: the
// replica marks its root directory with ".qv_zk_prefix/stats.xml" ("Running",
// "Stop") and holds the writer lock of "state.lock" for as long as its process
// lives. (A synchronisation of an integrated scenario first sends the
// product's backup configuration, which this engine does not make yet.)
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "e2e_engines.h"
#include "platform/host_root.h"
#include "stats/stats_saver.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "wait_for.h"

// Engine processes: a process of its own.
HA_TEST_OWN_PROCESS(e2e_state_files);

using namespace engine_test;

namespace {

class e2e_state_files : public two_engines {
 protected:
  void SetUp() override {
    two_engines::SetUp();
    seed(m, master_port);
    seed(r, replica_port);
    // VossmereIntegrated: the other integrated product's synchronisation first
    // sends a backup configuration this engine does not make.
    write_scenario(m, master_port, replica_port, ha_test::xml_data("VossmereIntegrated", "True", "Bool"));
  }
  // The scenario element of the replica's state file; empty while it does not parse.
  std::map<std::string, std::string> state_file() {
    std::ifstream in(copy + "/.qv_zk_prefix/stats.xml");
    std::stringstream s;
    s << in.rdbuf();
    xml_tree_ct<xml_item_c> tree;
    std::map<std::string, std::string> out;
    if (!tree.load_from_str(s.str().c_str(), false, true) || !tree.root() || !tree.root()->first_child_item())
      return out;
    xml_item_c* e = tree.root()->first_child_item();
    for (const char* name : {"ScenarioID", "HostIndex", "State", "IsSyncReplicated", "IsSyncReplicatedTime"})
      if (const char* v = e->attribute_text(name)) out[name] = v;
    return out;
  }
  bool state_is(const char* state) { return state_file()["State"] == state; }
  // The test as another product: its writer and reader of the replica's lock file.
  std::pair<bool, bool> outside_locks() {
    plat::set_host_root(r);
    stats_saver_lock_c outside(12, "C:/copy");
    const bool writer = outside.writer_lock();
    outside.unlock();
    const bool reader = outside.reader_lock();
    outside.unlock();
    plat::set_host_root(_root);
    return {writer, reader};
  }
};

}  // namespace

TEST_F(e2e_state_files, TheReplicaMarksItsRootAndHoldsTheLockUntilItsProcessDies) {
  run_pair({"HA_DOUBLES_REAL_SYNC=1"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ha_test::wait_for([&] { return state_is("Running"); })) << trace(r);
  EXPECT_EQ(state_file()["ScenarioID"], "12");
  EXPECT_EQ(state_file()["HostIndex"], "2");
  EXPECT_EQ(outside_locks(), std::make_pair(false, true));

  send(m, master_port, "Stop");
  ASSERT_TRUE(ha_test::wait_for([&] { return state_is("Stop"); })) << trace(r);
  EXPECT_EQ(outside_locks(), std::make_pair(false, true));  // a stop keeps the lock

  const std::string answer = send(m, master_port, "Run");
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(m);
  ASSERT_TRUE(ha_test::wait_for([&] { return state_is("Running"); })) << trace(r);

  replica.kill();
  EXPECT_EQ(outside_locks(), std::make_pair(true, true));
  EXPECT_EQ(state_file()["State"], "Running");  // the last state written, whole
}
