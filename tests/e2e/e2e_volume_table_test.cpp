// A mistyped line of the master's volume table: the drive of its root names a
// directory that does not exist. Neither the capture daemon nor the engine
// makes it (an empty directory would pass for the volume, and its first
// synchronisation would empty the replica): the Run is refused, naming the
// line, and the replica keeps every file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e_engines.h"
#include "wait_for.h"

// Engine processes and the capture daemon's mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_volume_table);

using namespace engine_test;

namespace {

class e2e_volume_table : public capture_engines {
 protected:
  void TearDown() override {
    for (engine_host_s* h : {&master, &replica})
      if (h->process.running()) h->process.kill();
    capture_engines::TearDown();
  }
  engine_host_s master, replica;
};

}  // namespace

TEST_F(e2e_volume_table, ARootOnAMistypedVolumeIsRefusedAndTheReplicaKeepsItsFiles) {
  master.seed(_root + "/m");
  replica.seed(_root + "/r");
  const std::string table = master.root + "/volumes.cfg";
  // The directory meant is <root>/srv/data.
  const std::string typo = master.root + "/srv/dta";
  std::filesystem::create_directories(master.root + "/srv/data");
  write_file(table, read_file(table) + "E: = " + typo + "\nVolume{0badc0de-89ab-cdef-0123-456789abcdef} = " + typo + "\n");
  const std::string copy = replica.drive() + "/copy";
  for (int i = 0; i < 3; ++i) write_at(copy + "/kept" + std::to_string(i) + ".txt", "the replica's own " + std::to_string(i));
  const auto before = ha_test::files_of(copy);
  ASSERT_NO_FATAL_FAILURE(start_capture(master.root));
  engine_tree_c::write_scenario(master.root, master.port,
                                ha_test::local_node(1, master.port, "E:/", "", ha_test::local_node(2, replica.port, "C:/copy")));
  ASSERT_TRUE(replica.start()) << replica.process.failure();
  ASSERT_TRUE(master.start()) << master.process.failure();

  const std::string answer = send(master.root, master.port, "Run");
  EXPECT_NE(answer.find("Result=\"False\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("Reason=\"CR00015 The root directory E:/ (E: = " + typo + " in " + table +
                        ") does not exist"),
            std::string::npos)
      << answer;
  EXPECT_NE(master.state(12), "Running");
  EXPECT_FALSE(std::filesystem::exists(typo));
  EXPECT_EQ(ha_test::files_of(copy), before);
  EXPECT_EQ(ha_test::count_of(replica.trace(), "SR00193"), 0u);
  EXPECT_EQ(master.process.stop(), 0) << master.process.output();
  EXPECT_EQ(replica.process.stop(), 0) << replica.process.output();
}
