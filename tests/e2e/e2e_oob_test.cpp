// Out-of-band synchronisation across real processes: the master (on an XFS
// image with reflinks, so its shadow-copy provider supports the volume, and
// beside the capture daemon) freezes its roots at the Run; what is written
// afterwards waits on the replica; a block synchronisation from the frozen
// copy makes the replica equal to the copy, not to the live tree; an
// identical verification ends the procedure, the replica applies what it
// held and ends equal to the live master.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e_xfs_engines.h"
#include "platform/vss.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes, the capture daemon's mount and a loop mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_oob);

using namespace engine_test;

namespace {

class e2e_oob : public xfs_capture_engines {
 protected:
  std::vector<engine_host_s*> engines() override { return {&master, &replica}; }
  std::string data() const { return master.drive() + "/data"; }
  std::string copy() const { return replica.drive() + "/copy"; }
  std::string traces() const {
    return "--- master\n" + master.trace() + "--- replica\n" + replica.trace() + "--- capture daemon\n" +
           capture.process.output();
  }
  size_t copies_left() const {
    return plat::vss::parse_copies(read_file(master.root + "/vss/copies.rec")).copies.size();
  }
  bool noted(const engine_host_s& e, const char* id, size_t times = 1) const {
    return count_of(e.notifications(), id) >= times;
  }
  // Whether a journal (kind 1) waiting in the replica's spool names the file
  // (its names are UTF-16 or UTF-8).
  bool held_journal_names(const std::string& name) const {
    std::string wide;
    for (char c : name) wide += std::string{c, '\0'};
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(replica.drive() + "/spool", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() != ".1") continue;
      const std::string bytes = read_file(it->path().string());
      if (bytes.find(name) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
    }
    return false;
  }
  std::string oob_finished(const std::vector<std::string>& values) {
    return send(master.root, master.port, "OOBSyncFinished", values);
  }

  engine_host_s master, replica;
};

}  // namespace

TEST_F(e2e_oob, TheReplicaIsSynchronisedFromTheFrozenCopyAndCatchesUpAfterAnIdenticalReport) {
  master.seed(_xfs);
  replica.seed(_root + "/r");
  std::filesystem::create_directories(replica.drive() + "/copy");
  for (int i = 0; i < 40; ++i)
    write_at(data() + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i), data_pattern(size_t(500 + i * 97), char(i)));
  ASSERT_NO_FATAL_FAILURE(start_capture(master.root));
  engine_tree_c::write_scenario(master.root, master.port,
                                ha_test::local_node(1, master.port, "C:/data", "",
                                                    ha_test::local_node(2, replica.port, "C:/copy")));
  ASSERT_NO_FATAL_FAILURE(start_engines({&master.process, master.root, master.port},
                                        {{&replica.process, replica.root, replica.port}}));
  const auto frozen = content_digests(data());
  const std::string run = send(master.root, master.port, "Run", {"out_of_band_sync=True"});
  ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run << traces();
  ASSERT_TRUE(noted(master, "SR04003")) << master.notifications();
  ASSERT_TRUE(ha_test::wait_for([&] { return runs_12({&replica.process, replica.root, replica.port}); },
                                std::chrono::seconds(60)))
      << traces();
  EXPECT_EQ(copies_left(), 1u);

  // Written after the freeze: the journal reaches the replica and waits there.
  write_at(data() + "/later.txt", "written after the freeze");
  write_at(data() + "/d0/f0", "changed after the freeze");
  ASSERT_TRUE(ha_test::wait_for([&] { return held_journal_names("later.txt"); }, std::chrono::seconds(60)))
      << traces();
  EXPECT_FALSE(std::filesystem::exists(copy() + "/later.txt"));

  // A block synchronisation from the copy: the replica equals the frozen tree.
  const std::string block = oob_finished({"Type=262", "MD5=True"});
  ASSERT_NE(block.find("Result=\"True\""), std::string::npos) << block << traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return content_digests(copy()) == frozen; }, std::chrono::seconds(120)))
      << "replica:\n" << describe_digests(content_digests(copy())) << traces();
  // Its end asks to close, but no report found the replica identical yet.
  ASSERT_TRUE(ha_test::wait_for([&] { return noted(master, "SR04001"); }, std::chrono::seconds(60))) << traces();
  EXPECT_FALSE(noted(master, "SR04002"));
  EXPECT_FALSE(std::filesystem::exists(copy() + "/later.txt"));

  // An identical verification from the copy ends it: the replica leaves its
  // mode, applies the held journal and equals the live master.
  const std::string verify = oob_finished({"Type=0", "MD5=True"});
  ASSERT_NE(verify.find("Result=\"True\""), std::string::npos) << verify << traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return noted(master, "SR04002"); }, std::chrono::seconds(120)))
      << master.notifications() << traces();
  EXPECT_TRUE(ha_test::wait_for([&] { return content_digests(copy()) == content_digests(data()); },
                                std::chrono::seconds(60)))
      << "master:\n" << describe_digests(content_digests(data())) << "replica:\n"
      << describe_digests(content_digests(copy())) << traces();
  EXPECT_EQ(copies_left(), 0u) << "the copy goes with the procedure";
  EXPECT_FALSE(std::filesystem::exists(master.drive() + "/OfflineSyncMountPoint/12"));
}
