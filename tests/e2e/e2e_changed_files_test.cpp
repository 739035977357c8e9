// A master engine killed (-9) while its replica had not acknowledged the last
// journals: after its restart the resynchronisation compares only the files its
// changed-files record names, and the replica ends equal; with the record
// overflowed it compares the whole tree, equal too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "journal/journal_event.h"
#include "journal/journal_writer.h"
#include "wait_for.h"

// Engine processes: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_changed_files);

using namespace engine_test;
using ha_test::wait_for;
namespace fs = std::filesystem;

namespace {

constexpr int tree_files = 1000, tree_dirs = 10, changed_files = 100;

std::string name_of(int i) {
  return "d" + std::to_string(i % tree_dirs) + "/f" + std::to_string(i) + ".txt";
}

class e2e_changed_files : public two_engines {
 protected:
  void TearDown() override {
    if (replica.running()) replica.signal(SIGCONT);
    two_engines::TearDown();
  }
  // A tree on the master, both engines running and a first (full) synchronisation.
  // faults: the engines follow the rules of "<host root>/faults".
  void start(const std::string& master_cfg, bool faults = false) {
    seed(m, master_port, master_cfg);
    seed(r, replica_port);
    write_scenario(m, master_port, replica_port);
    for (int i = 0; i < tree_files; ++i) write_at(data + "/" + name_of(i), "first " + std::to_string(i));
    std::vector<std::string> env = {"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_DATA_PATH=1"};
    if (faults) env.push_back("HA_DOUBLES_FAULTS=1");
    ASSERT_NO_FATAL_FAILURE(run_pair(env));
    const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(m);
    ASSERT_TRUE(wait_for([&] { return count_of(trace(m), "SR00193") >= 1; })) << trace(m);
    ASSERT_TRUE(replica_equal(data, copy));
  }
  // The master's record beside its spool.
  std::string record_path() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(m, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "12_1.changed") return it->path().string();
    return {};
  }
  // Changes files on the master and spools one journal naming them while the
  // replica is stopped: the journal stays unacknowledged.
  void change_unacknowledged() {
    replica.signal(SIGSTOP);
    const std::string outbox = m + "/outbox";
    fs::create_directories(outbox);
    journal_writer_c w;
    ASSERT_TRUE(w.open((outbox + "/tmp").c_str(), 1704067200, 0));
    for (int i = 0; i < changed_files; ++i) {
      const int n = i * (tree_files / changed_files);
      const std::string text = "second, longer " + std::to_string(n);
      write_at(data + "/" + name_of(n), text);
      write_event_c e;
      e.clear();
      e.type = jtype::write;
      e.event_id = uint64_t(i + 1);
      e.root_index = 0;
      const std::string name = name_of(n);
      e.set_name(name.c_str(), name.size());
      e.data = reinterpret_cast<const unsigned char*>(text.data());
      e.data_length = e.written_size = static_cast<uint32_t>(text.size());
      ASSERT_TRUE(w.append(&e));
    }
    ASSERT_TRUE(w.close());
    fs::rename(outbox + "/tmp", outbox + "/1.jnl");
    // Durable in the record before it could be sent: the record names the last file (or overflowed).
    const std::string last = name_of((changed_files - 1) * (tree_files / changed_files));
    ASSERT_TRUE(wait_for([&] {
      const std::string path = record_path();
      const std::string text = path.empty() ? std::string() : read_text(path);
      return !fs::exists(outbox + "/1.jnl") &&
             (text.find(last) != std::string::npos || text.find("\nO\n") != std::string::npos);
    })) << trace(m);
  }
  // kill -9 of the master, the replica continued, the master started again:
  // its scenario runs again by itself and resynchronises.
  void kill_and_restart_master() {
    master.kill();
    replica.signal(SIGCONT);
    ASSERT_TRUE(master.restart()) << master.failure();
    // The resynchronisation the restart began, then its end.
    ASSERT_TRUE(wait_for(
        [&] {
          const std::string t = trace(m);
          const size_t began = t.rfind("Resynchronisation of scenario 12 compares");
          return began != std::string::npos && t.find("SR00193", began) != std::string::npos;
        },
        std::chrono::seconds(120)))
        << trace(m) << "\n----- replica\n" << trace(r);
    std::vector<std::string> differences;
    EXPECT_TRUE(wait_for([&] {
      differences = ha_test::tree_differences(data, copy, {.time_unit_ns = replica_time_unit_ns});
      return differences.empty();
    })) << ::testing::PrintToString(differences);
  }
  // The replica started again after its kill: the resynchronisation its
  // return brings (the master's trace says what it compares), then the
  // replica's end of it and a copy equal to the master's tree.
  void restart_replica_and_wait() {
    const size_t ended = count_of(trace(m), "SR00202");
    const size_t began = count_of(trace(m), "Resynchronisation of scenario 12 compares");
    ASSERT_TRUE(replica.restart()) << replica.failure();
    ASSERT_TRUE(wait_for(
        [&] {
          const std::string t = trace(m);
          return count_of(t, "Resynchronisation of scenario 12 compares") > began && count_of(t, "SR00202") > ended;
        },
        std::chrono::seconds(120)))
        << trace(m) << "\n----- replica\n" << trace(r);
    std::vector<std::string> differences;
    EXPECT_TRUE(wait_for([&] {
      differences = ha_test::tree_differences(data, copy, {.time_unit_ns = replica_time_unit_ns});
      return differences.empty();
    })) << ::testing::PrintToString(differences);
  }
};

// The replica's engine ends itself (kill -9) after its 200th write into its
// copy while its first synchronisation applies the master's tree, then starts
// again: nothing it holds stands for the tree, so the resynchronisation its
// return brings compares every file, and the replica ends equal.
TEST_F(e2e_changed_files, AReplicaKilledWhileApplyingItsFirstSynchronisationGetsEveryFileCompared) {
  seed(m, master_port);
  seed(r, replica_port);
  write_scenario(m, master_port, replica_port);
  for (int i = 0; i < tree_files; ++i) write_at(data + "/" + name_of(i), "first " + std::to_string(i));
  write_at(r + "/faults", "crash_write 200 */drives/C/copy/*\n");
  ASSERT_NO_FATAL_FAILURE(run_pair({"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_DATA_PATH=1", "HA_DOUBLES_FAULTS=1"}));
  const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(m);
  const int status = replica.wait(std::chrono::seconds(120));
  ASSERT_TRUE(WIFSIGNALED(status)) << status << trace(r);
  EXPECT_EQ(count_of(trace(m), "SR00193"), 0u);
  fs::remove(r + "/faults");
  ASSERT_NO_FATAL_FAILURE(restart_replica_and_wait());
  const std::string t = trace(m);
  EXPECT_NE(t.find("Resynchronisation of scenario 12 compares every file"), std::string::npos) << t;
  EXPECT_EQ(t.find("compares only the"), std::string::npos) << t;
}

// Killed once the whole tree reported its first synchronisation: what it
// acknowledged is in its copy, the master's record names nothing changed
// since, and the resynchronisation its return brings compares only that.
TEST_F(e2e_changed_files, AReplicaKilledAfterItsFirstSynchronisationKeepsWhatItAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  replica.kill();
  ASSERT_NO_FATAL_FAILURE(restart_replica_and_wait());
  EXPECT_NE(trace(m).find("compares only the 0 files its changed-files record names"), std::string::npos) << trace(m);
}

// A user's whole-tree synchronisation asked while the replica is stopped
// (SIGSTOP), its copy damaged by hand where the master's record cannot know,
// then the replica killed and started again: the resynchronisation its return
// brings takes the user's synchronisation over and compares every file too,
// so the whole tree's end is reported only once the damage is mended.
TEST_F(e2e_changed_files, AResynchronisationTakingOverAUsersWholeTreeSynchronisationComparesEveryFile) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  ASSERT_TRUE(fs::remove(copy + "/" + name_of(7)));
  replica.signal(SIGSTOP);
  const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(m);
  replica.kill();
  ASSERT_NO_FATAL_FAILURE(restart_replica_and_wait());
  EXPECT_TRUE(wait_for([&] { return count_of(trace(m), "SR00193") == 2; })) << trace(m);
  EXPECT_TRUE(fs::exists(copy + "/" + name_of(7)));
  EXPECT_NE(trace(m).find("compares every file: it takes over the whole-tree synchronisation"), std::string::npos)
      << trace(m);
  EXPECT_EQ(trace(m).find("compares only the"), std::string::npos) << trace(m);
}

TEST_F(e2e_changed_files, AfterAMasterKillOnlyTheRecordedFilesAreComparedAndTheReplicaEndsEqual) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  ASSERT_NO_FATAL_FAILURE(change_unacknowledged());
  ASSERT_NO_FATAL_FAILURE(kill_and_restart_master());
  const std::string t = trace(m);
  EXPECT_NE(t.find("compares only the " + std::to_string(changed_files) + " files its changed-files record names"),
            std::string::npos)
      << t;
  EXPECT_NE(trace(r).find("walks only the " + std::to_string(changed_files) + " changed files it named"),
            std::string::npos);
  // Every host holds the tree now: the record is empty again.
  EXPECT_TRUE(wait_for([&] { return read_text(record_path()).find(name_of(0)) == std::string::npos; }));
}

// The files the master's restart rewrites on the replica cannot be made
// durable (every sync of a file beneath the copy fails): the replica reports
// its root unflushed (ER00386) and never the whole tree, and keeps the record
// of what it wrote over in place; killed (-9) then, the disk well again, the
// resynchronisation its return brings ends equal.
TEST_F(e2e_changed_files, FilesWrittenOverThatCannotBeMadeDurableAreNeverReportedSynchronised) {
  ASSERT_NO_FATAL_FAILURE(start("", true));
  ASSERT_NO_FATAL_FAILURE(change_unacknowledged());
  write_at(r + "/faults", "fail sync EIO 1 0 */drives/C/copy/*\n");
  master.kill();
  replica.signal(SIGCONT);
  ASSERT_TRUE(master.restart()) << master.failure();
  ASSERT_TRUE(wait_for([&] { return count_of(trace(r), "ER00386") > 0; }, std::chrono::seconds(120)))
      << trace(m) << "\n----- replica\n" << trace(r);
  ASSERT_TRUE(wait_for([&] { return count_of(trace(r), "Synchronization steps of scenario 12") >= 2; }))
      << trace(r);
  const std::string t = trace(m);
  const size_t began = t.rfind("Resynchronisation of scenario 12 compares");
  ASSERT_NE(began, std::string::npos) << t;
  EXPECT_EQ(t.find("SR00193", began), std::string::npos) << t;
  EXPECT_TRUE(fs::exists(r + "/sync_flush/unflushed_12"));
  fs::remove(r + "/faults");
  replica.kill();
  ASSERT_NO_FATAL_FAILURE(restart_replica_and_wait());
}

TEST_F(e2e_changed_files, WithTheRecordOverflowedTheWholeTreeIsComparedAndTheReplicaEndsEqual) {
  ASSERT_NO_FATAL_FAILURE(start("ChangedFilesRecordLimit = " + std::to_string(changed_files / 2) + "\n"));
  ASSERT_NO_FATAL_FAILURE(change_unacknowledged());
  ASSERT_NO_FATAL_FAILURE(kill_and_restart_master());
  const std::string t = trace(m);
  EXPECT_NE(t.find("compares every file: its changed-files record overflowed"), std::string::npos) << t;
  EXPECT_EQ(t.find("compares only the"), std::string::npos);
}

}  // namespace
