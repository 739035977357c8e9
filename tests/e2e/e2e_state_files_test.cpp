// The state files of an integrated scenario across real engine processes: the
// replica marks its root directory with ".qv_zk_prefix/stats.xml" ("Running",
// "Stop") and holds the writer lock of "state.lock" for as long as its process
// lives; a synchronisation marks it "Sync" and its finishing bookmark
// "Running" and synchronised.
#include <gtest/gtest.h>

#include <ctime>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "counting_proxy.h"
#include "e2e_engines.h"
#include "platform/host_root.h"
#include "stats/stats_saver.h"
#include "utl/xml_document.h"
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
    write_scenario(m, master_port, replica_port, ha_test::xml_data("KeldraneQ5QIntegrated", "True", "Bool"));
  }
  // The scenario element of the replica's state file; empty while it does not parse.
  std::map<std::string, std::string> state_file() {
    std::ifstream in(copy + "/.qv_zk_prefix/stats.xml");
    std::stringstream s;
    s << in.rdbuf();
    xml_tree_ct<xml_item_c> tree;
    std::map<std::string, std::string> out;
    if (!tree.load_from_str(s.str().c_str(), xml_declared(s.str().c_str()), true) || !tree.root() || !tree.root()->first_child_item())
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

// The master reaches its replica through a relay that holds the data back, so
// the synchronisation is seen under way; the product's backup-information file
// of the master's root directory travels first.
TEST_F(e2e_state_files, ASynchronisationMarksTheRootSyncAndItsBookmarkRunningAndSynchronised) {
  ha_test::counting_proxy_c relay(replica_port);
  ASSERT_TRUE(relay.start());
  write_scenario(m, master_port, relay.port(), ha_test::xml_data("KeldraneQ5QIntegrated", "True", "Bool"));
  write_at(data + "/BackupInfoDB.xml", "<BackupInfo/>");
  // A file the replica holds otherwise: the synchronisation must send it.
  const std::string content = random_bytes(8u << 20, 71);
  write_at(data + "/big.bin", content);
  write_at(copy + "/big.bin", random_bytes(8u << 20, 72));
  age(copy + "/big.bin");
  run_pair({"HA_DOUBLES_REAL_SYNC=1"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ha_test::wait_for([&] { return state_is("Running"); })) << trace(r);

  const size_t finished = count_of(trace(m), "SR00193");
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  relay.hold_after(relay.to_target() + (1u << 20));
  const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(m);
  ASSERT_TRUE(ha_test::wait_for([&] { return state_is("Sync"); })) << trace(r);
  EXPECT_EQ(state_file()["IsSyncReplicated"], "False");
  EXPECT_EQ(outside_locks(), std::make_pair(false, true));

  relay.hold_after(~uint64_t(0));
  ASSERT_TRUE(ha_test::wait_for([&] { return count_of(trace(m), "SR00193") > finished; }, std::chrono::seconds(120)))
      << trace(m) << "\n----- replica\n" << trace(r);
  ASSERT_TRUE(ha_test::wait_for([&] { return state_is("Running"); })) << trace(r);
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  std::map<std::string, std::string> state = state_file();
  EXPECT_EQ(state["IsSyncReplicated"], "True");
  const int64_t when = std::stoll(state["IsSyncReplicatedTime"]);
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);
  EXPECT_EQ(read_text(copy + "/big.bin"), content);
  EXPECT_NE(trace(m).find("Ok to send the Q5Q backup info file"), std::string::npos) << trace(m);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
  relay.stop();
}
