// A replica that cannot apply what its master captured, across real engine
// processes (the master with the capture daemon): it says it is out of step,
// naming the file and the reason, tells its master, is not stopped, and is
// synchronised again by itself (on the next request of its retry) once the
// cause is gone, until its tree equals the master's.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "immutable_file.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes, the capture daemon's mount and a mount of the test's own.
HA_TEST_OWN_PROCESS(e2e_out_of_step);

using namespace engine_test;
using ha_test::count_of;

namespace {

// Requests again every 3 s; an event in use is tried twice, 100 ms apart.
constexpr const char* settings = "OutOfStepResyncInterval = 3\nStopScenarioOnErrors = 1450\n";
const std::string replica_props =
    "<object label=\"SpecificReplicaProps\" id=\"150\">" + ha_test::xml_data("NumUnsuccAttempts", "2", "Number") +
    ha_test::xml_data("UnsuccAttemptsTimeout", "100", "Number") + "</object>";

using ha_test::set_immutable;

class e2e_out_of_step : public capture_engines {
 protected:
  void SetUp() override {
    capture_engines::SetUp();
    seed_pair(settings);
  }
  void TearDown() override {
    for (child_s* e : {&master, &replica})
      if (e->running()) e->kill();
    if (!immutable.empty()) set_immutable(immutable, false);
    if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
    capture_engines::TearDown();
  }
  // Scenario 12 from C:/data to the replica's copy (below C:), run by the user;
  // the replica as another program (its settings and trace under its name,
  // that trace where the program's is read) in an environment of its own.
  void start_pair(const std::string& copy_rel, const std::vector<std::string>& replica_env = {},
                  const std::string& replica_program = {}) {
    copy = replica_root + "/drives/C/" + copy_rel;
    std::filesystem::create_directories(copy);
    if (!replica_program.empty()) {
      namespace fs = std::filesystem;
      const std::string name = fs::path(replica_program).filename().string();
      for (const char* ext : {".cfg", ".tlog"})
        fs::copy_file(replica_root + "/haengine" + ext, replica_root + "/" + name + ext,
                      fs::copy_options::overwrite_existing);
      fs::create_directories(replica_root + "/log");
      fs::remove(replica_root + "/log/haengine.log");
      fs::create_symlink(name + ".log", replica_root + "/log/haengine.log");
    }
    engine_tree_c::write_scenario(
        master_root, master_port,
        ha_test::local_node(1, master_port, "C:/data", "",
                            ha_test::local_node(2, replica_port, "C:/" + copy_rel, "", replica_props)));
    run_engines({&master, master_root, master_port},
                {{&replica, replica_root, replica_port, replica_env, replica_program}}, {}, std::chrono::seconds(60),
                [&](const ha_test::engine_ref_s&) { return replica_state() == "Running"; });
  }
  std::string data() const { return master_root + "/drives/C/data"; }
  std::string replica_state() const { return scenario_state(engine_config_dir(replica_root, replica_port), 12); }
  std::string notices(const std::string& root) const { return ha_test::notification_lines(trace(root)); }
  bool equal() const { return replica_equal(data(), copy); }
  std::string difference() const {
    return "differences:\n" + describe_differences(data(), copy) + "--- master\n" + trace(master_root) + "--- replica\n" +
           trace(replica_root);
  }
  // The first out-of-step notice of a host names the file and the reason.
  bool told_out_of_step(const std::string& root, const std::string& file) const {
    const std::string n = notices(root);
    const size_t at = n.find("WR00404");
    return at != std::string::npos && n.find(file, at) != std::string::npos;
  }
  // The out-of-step notices of a host that name the file, among all it filed.
  size_t told_out_of_step_of(const std::string& root, const std::string& file) const {
    std::istringstream lines(notices(root));
    size_t n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("WR00404", 0) == 0 && line.find(file) != std::string::npos) ++n;
    return n;
  }
  // Synchronisations the replica began (asked for by itself or by its master).
  size_t synchronisations() const { return count_of(trace(replica_root), "on host 2: 1 -> 2"); }
  // A write after the replica was mended carries its closing bookmark; the
  // replica then counts as in step again.
  void in_step_again() {
    write_file(data() + "/later.txt", "after the replica was made equal");
    EXPECT_TRUE(ha_test::wait_for([&] { return equal(); })) << difference();
    EXPECT_TRUE(ha_test::wait_for([&] { return count_of(trace(replica_root), "Host 2 is in step again") > 0; }))
        << trace(replica_root);
    EXPECT_EQ(replica_state(), "Running");
    EXPECT_EQ(master.stop(), 0) << master.output();
    EXPECT_EQ(replica.stop(), 0) << replica.output();
  }

  std::string copy, mounted, immutable;
  child_s master, replica;
};

}  // namespace

// The replica's root lies on a small file system that fills during a stream:
// the replica is out of step (not stopped), its master is told, and once room
// is made the replica's own requests have it synchronised until it is equal.
TEST_F(e2e_out_of_step, AReplicaWhoseDiskFillsIsMadeEqualOnceThereIsRoom) {
  mounted = replica_root + "/drives/C/small";
  std::filesystem::create_directories(mounted);
  ASSERT_EQ(::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=8m"), 0) << strerror(errno);
  // What fills the file system besides the copy, removed to make room.
  write_file(mounted + "/ballast", std::string(5 << 20, 'b'));
  ASSERT_NO_FATAL_FAILURE(start_pair("small/copy"));
  write_file(data() + "/first.txt", "fits");
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << difference();

  // Four MiB more than the three the copy has left.
  for (int i = 0; i < 4; ++i) write_file(data() + "/stream" + std::to_string(i) + ".bin", data_pattern(1 << 20, char('a' + i)));
  ASSERT_TRUE(ha_test::wait_for([&] { return told_out_of_step(replica_root, "stream"); }, std::chrono::seconds(120)))
      << notices(replica_root) << difference();
  EXPECT_TRUE(ha_test::wait_for([&] { return told_out_of_step(master_root, "stream"); }))
      << notices(master_root);
  // While the disk is full a synchronisation cannot mend it: another follows.
  ASSERT_TRUE(ha_test::wait_for([&] { return synchronisations() >= 2; }, std::chrono::seconds(120)))
      << trace(replica_root);
  EXPECT_EQ(count_of(notices(replica_root), "CR01488"), 0u) << notices(replica_root);
  EXPECT_EQ(replica_state(), "Running");
  EXPECT_FALSE(equal());

  std::filesystem::remove(mounted + "/ballast");
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); }, std::chrono::seconds(180))) << difference();
  in_step_again();
}

// An event the replica's executor cannot apply (its copy of the file is
// immutable: EPERM, an error not in "StopScenarioOnErrors"): out of step with
// the file named, no stop, synchronisations asked again and again while they
// cannot mend it; once the file can be written the replica ends equal.
TEST_F(e2e_out_of_step, AnEventTheReplicaCannotApplyIsMendedBySynchronisationsItAsksFor) {
  ASSERT_NO_FATAL_FAILURE(start_pair("copy"));
  write_file(data() + "/locked.txt", "before");
  write_file(data() + "/other.txt", "other");
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << difference();
  immutable = copy + "/locked.txt";
  ASSERT_TRUE(set_immutable(immutable, true)) << strerror(errno);

  {
    std::ofstream out(data() + "/locked.txt", std::ios::binary | std::ios::app);
    out << " and after";
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return told_out_of_step(replica_root, "locked.txt"); }))
      << notices(replica_root) << difference();
  EXPECT_TRUE(ha_test::wait_for([&] { return told_out_of_step(master_root, "locked.txt"); }))
      << notices(master_root);
  // A synchronisation cannot write the file either: the replica asks again.
  ASSERT_TRUE(ha_test::wait_for([&] { return synchronisations() >= 2; }, std::chrono::seconds(120)))
      << trace(replica_root);
  EXPECT_GE(count_of(trace(replica_root), "Asking for a synchronisation of host 2"), 2u);
  EXPECT_EQ(replica_state(), "Running");
  EXPECT_EQ(read_file(copy + "/locked.txt"), "before");

  ASSERT_TRUE(set_immutable(immutable, false));
  immutable.clear();
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); }, std::chrono::seconds(180))) << difference();
  in_step_again();
}

// The first synchronisation cannot write one file on the replica (its copy
// there is immutable): the replica is out of step when it finishes, asks
// again until a synchronisation can write the file, and ends equal.
TEST_F(e2e_out_of_step, AFileTheFirstSynchronisationCannotWriteIsMendedByTheNext) {
  write_file(data() + "/locked.txt", "the master's");
  write_file(data() + "/other.txt", "other");
  std::filesystem::create_directories(replica_root + "/drives/C/copy");
  write_file(replica_root + "/drives/C/copy/locked.txt", "the replica's own");
  immutable = replica_root + "/drives/C/copy/locked.txt";
  ASSERT_TRUE(set_immutable(immutable, true)) << strerror(errno);
  ASSERT_NO_FATAL_FAILURE(start_pair("copy"));
  const std::string answer = send(master_root, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;

  ASSERT_TRUE(
      ha_test::wait_for([&] { return told_out_of_step(replica_root, "locked.txt"); }, std::chrono::seconds(120)))
      << notices(replica_root) << difference();
  EXPECT_TRUE(ha_test::wait_for([&] { return told_out_of_step(master_root, "locked.txt"); })) << notices(master_root);
  ASSERT_TRUE(ha_test::wait_for([&] { return synchronisations() >= 2; }, std::chrono::seconds(120)))
      << trace(replica_root);
  EXPECT_EQ(read_file(copy + "/other.txt"), "other");
  EXPECT_EQ(read_file(copy + "/locked.txt"), "the replica's own");

  ASSERT_TRUE(set_immutable(immutable, false));
  immutable.clear();
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); }, std::chrono::seconds(180))) << difference();
  in_step_again();
}

// A step of the replica's apply that its disk refuses (its engine's file seam
// fails it while the rules say so), on each road of the apply and on the
// received journal's way into the spool: the replica is out of step with the
// change (or the spooled journal) named, tells its master, is not stopped, the
// change is not there, and once the disk takes it again the synchronisations
// the replica asks for make it equal; the next road's fault then comes.
TEST_F(e2e_out_of_step, AStepTheReplicasDiskRefusesLeavesItOutOfStepUntilASynchronisationMendsIt) {
  ASSERT_NO_FATAL_FAILURE(
      start_pair("copy", {"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_FAULTS=1"}, HAENGINE_DOUBLES_PATH));
  const std::string rules = replica_root + "/faults";
  const std::string on = std::filesystem::weakly_canonical(copy).string();
  write_file(data() + "/from.txt", "renamed later");
  write_file(data() + "/gone.txt", "removed later");
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << difference();
  struct case_s {
    const char* name;
    std::string rule;
    const char* named;  // in the out-of-step notice
    std::function<void()> change;  // on the master
    std::function<void()> not_there;  // on the replica while the disk refuses
  };
  const std::string spool = std::filesystem::weakly_canonical(replica_root + "/drives/C/spool").string();
  const case_s cases[] = {
      {"a received journal on a full disk", "fail write ENOSPC 1 0 " + spool + "/*", "C:/spool/spool/",
       [&] { write_file(data() + "/received.txt", "spooled at last"); },
       [&] { EXPECT_NE(read_file(copy + "/received.txt"), "spooled at last"); }},
      {"a received journal written short, then the disk full",
       "fail write SHORT 1 1 " + spool + "/*\nfail write ENOSPC 2 0 " + spool + "/*", "C:/spool/spool/",
       [&] { write_file(data() + "/short.txt", "spooled at last"); },
       [&] { EXPECT_NE(read_file(copy + "/short.txt"), "spooled at last"); }},
      {"a folder made", "fail change EROFS 1 0 " + on + "/made", "made",
       [&] { std::filesystem::create_directories(data() + "/made"); },
       [&] { EXPECT_FALSE(std::filesystem::exists(copy + "/made")); }},
      {"a file renamed", "fail change EROFS 1 0 " + on + "/to.txt", "from.txt",
       [&] { std::filesystem::rename(data() + "/from.txt", data() + "/to.txt"); },
       [&] { EXPECT_FALSE(std::filesystem::exists(copy + "/to.txt")); }},
      {"a file removed", "fail change EROFS 1 0 " + on + "/gone.txt", "gone.txt",
       [&] { std::filesystem::remove(data() + "/gone.txt"); },
       [&] { EXPECT_TRUE(std::filesystem::exists(copy + "/gone.txt")); }},
      {"data on a full disk", "fail write ENOSPC 1 0 " + on + "/full.txt", "full.txt",
       [&] { write_file(data() + "/full.txt", "no room at first"); },
       [&] { EXPECT_NE(read_file(copy + "/full.txt"), "no room at first"); }},
  };
  int row = 0;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    // A notice this row gave (an earlier one may name the same spool).
    const size_t replica_told = told_out_of_step_of(replica_root, c.named);
    const size_t master_told = told_out_of_step_of(master_root, c.named);
    // The row's spell closes once: by the synchronisation's own closing bookmark
    // (which may come before the tree is seen equal) or by the journal after it.
    const size_t again = count_of(trace(replica_root), "Host 2 is in step again");
    write_file(rules, c.rule + "\n");
    c.change();
    ASSERT_TRUE(ha_test::wait_for([&] { return told_out_of_step_of(replica_root, c.named) > replica_told; },
                                  std::chrono::seconds(120)))
        << notices(replica_root) << difference();
    EXPECT_TRUE(ha_test::wait_for([&] { return told_out_of_step_of(master_root, c.named) > master_told; }))
        << notices(master_root);
    EXPECT_NE(read_file(rules + ".hits"), "");
    c.not_there();
    EXPECT_EQ(replica_state(), "Running");
    std::filesystem::remove(rules);
    std::filesystem::remove(rules + ".hits");
    ASSERT_TRUE(ha_test::wait_for([&] { return equal(); }, std::chrono::seconds(180))) << difference();
    // In step again before the next row (its own notice opens a spell): a
    // journal after the mending carries the closing bookmark, and a refused
    // received journal never would.
    write_file(data() + "/between" + std::to_string(++row) + ".txt", c.name);
    ASSERT_TRUE(ha_test::wait_for([&] { return count_of(trace(replica_root), "Host 2 is in step again") > again; }))
        << trace(replica_root);
  }
  EXPECT_EQ(count_of(notices(replica_root), "CR01488"), 0u) << notices(replica_root);
  in_step_again();
}
