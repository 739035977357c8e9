// Two engine processes with system-state protection: the master backs its
// system state up through the stand-in library on the management side's
// SaveSystemState, and the replica, which retains snapshots, keeps each as
// version 0 of its spool and shifts the older ones up; a RestoreSystemState
// restores on the replica once it is synchronised, the result reaches the
// master and the replica asks once for its restart.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_engines.h"
#include "notification_trace.h"
#include "wait_for.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_system_state);

using namespace engine_test;
using ha_test::wait_for;

class e2e_system_state : public two_engines {
 protected:
  // The replica's snapshots of scenario 12 in C:/ss by version, each with its content.
  std::vector<std::pair<std::string, std::string>> snapshots() {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(r + "/drives/C/ss", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("12_", 0) == 0) out.emplace_back(name, read_text(e.path().string()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A queued backup gets no answer from the master (the replica confirms it):
  // the client is not waited for, and ends with the test.
  ha_test::process_c save_system_state(uint32_t session) {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {"127.0.0.1", std::to_string(master_port), "SaveSystemState", "prod=1", "cfg=12", "host=1",
                   "SessionID=" + std::to_string(session), "HostIndex=2"};
    client.root = m + "/log";
    return ha_test::spawn(client);
  }
  // The same once the master took it: a client connects as the scenario's
  // parent, and while the master still holds a killed client's connection a
  // new one is refused ("Connection is held"): then it asks again.
  ha_test::process_c accepted_save(uint32_t session) {
    for (int attempt = 0;; ++attempt) {
      const size_t before = ha_test::count_of(trace(m), "Executing command SaveSystemState");
      ha_test::process_c c = save_system_state(session);
      bool refused = false;
      const bool decided = wait_for([&] {
        if (ha_test::count_of(trace(m), "Executing command SaveSystemState") > before) return true;
        refused = c.output().find("Connection is held") != std::string::npos;
        return refused;
      });
      if (!decided || !refused || attempt == 20) return c;
      c.wait(std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ha_test::process_c client(const std::vector<std::string>& args) {
    ha_test::launch_s c;
    c.program = Z_SENDER_PATH;
    c.args = {"127.0.0.1", std::to_string(master_port), "prod=1", "cfg=12", "host=1"};
    c.args.insert(c.args.begin() + 2, args.begin(), args.end());
    c.root = m + "/log";
    return ha_test::spawn(c);
  }
  // Both engines with the stand-in library, the replica retaining snapshots in C:/ss.
  void start_protected_pair(const std::vector<std::string>& env = {}) {
    const std::string library = std::string("SystemStateLibrary = \"") + SYS_STATE_STUB_PATH + "\"\n";
    seed(m, master_port, library);
    seed(r, replica_port, library + "SoftRebootTimeout = 0\n");
    const std::string retain =
        "<object label=\"SpecificReplicaProps\" id=\"150\"><data label=\"RetainSystemState\" val=\"True\" "
        "type=\"Bool\"><data label=\"SysStateSpoolDirectory\" val=\"C:/ss\" type=\"DefFullPath\"/></data></object>";
    engine_tree_c::write_scenario(m, master_port,
                                  ha_test::local_node(1, master_port, "C:/data", "",
                                                      ha_test::local_node(2, replica_port, "C:/copy", "", retain)));
    ASSERT_NO_FATAL_FAILURE(run_pair(env));
  }
  static std::string version_of(const std::string& name) {
    const size_t last = name.rfind('.'), before = name.rfind('.', last - 1);
    return name.substr(before + 1, last - before - 1);
  }
};

TEST_F(e2e_system_state, SnapshotsReachTheRetainingReplicaAsVersionZero) {
  seed(m, master_port, std::string("SystemStateLibrary = \"") + SYS_STATE_STUB_PATH + "\"\n");
  seed(r, replica_port);
  std::filesystem::create_directories(m + "/sysstate");
  write_text(m + "/sysstate/script.cfg", "1:bytes=first snapshot\n2:bytes=second snapshot\n");
  const std::string retain =
      "<object label=\"SpecificReplicaProps\" id=\"150\"><data label=\"RetainSystemState\" val=\"True\" "
      "type=\"Bool\"><data label=\"SysStateSpoolDirectory\" val=\"C:/ss\" type=\"DefFullPath\"/></data></object>";
  engine_tree_c::write_scenario(
      m, master_port,
      ha_test::local_node(1, master_port, "C:/data", "", ha_test::local_node(2, replica_port, "C:/copy", "", retain)));
  ASSERT_NO_FATAL_FAILURE(run_pair({}));

  // The first backup arrives as version 0 and is confirmed on the replica.
  ha_test::process_c first = save_system_state(5);
  ASSERT_TRUE(wait_for([&] { return snapshots().size() == 1 && ha_test::count_filed(trace(r), "IR00592") == 1; }))
      << trace(m) << "\n----- replica\n" << trace(r);
  EXPECT_EQ(version_of(snapshots()[0].first), "0");
  EXPECT_EQ(snapshots()[0].second, "first snapshot");

  // The second shifts it to version 1 (the first client, still waiting, goes).
  first.kill();
  ha_test::process_c second = save_system_state(6);
  ASSERT_TRUE(wait_for([&] { return snapshots().size() == 2 && ha_test::count_filed(trace(r), "IR00592") == 2; }))
      << trace(m) << "\n----- replica\n" << trace(r);
  for (const auto& [name, content] : snapshots())
    EXPECT_EQ(content, version_of(name) == "0" ? "second snapshot" : "first snapshot") << name;

  // A host index the scenario lacks: "State" 4.
  second.kill();
  const std::string refused = send(m, master_port, "SaveSystemState", {"SessionID=7", "HostIndex=9"});
  EXPECT_NE(refused.find("State=\"4\""), std::string::npos) << refused;
}

TEST_F(e2e_system_state, ARestoreOnTheReplicaReportsToTheMasterAndRestartsItOnce) {
  ASSERT_NO_FATAL_FAILURE(start_protected_pair());
  // The snapshot the management side chose, as a file of the master.
  std::filesystem::create_directories(m + "/drives/C/chosen");
  write_text(m + "/drives/C/chosen/12_260101000000.0.11", "state to restore");
  ha_test::process_c restore = client({"RestoreSystemState", "File=C:/chosen/12_260101000000.0.11", "HostIndex=2",
                                       "reboot_after_recvoery_system_state=True",
                                       "system_state_recovery_target_path= "});
  ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(m), "SR00496") == 1; }))
      << trace(m) << "\n----- replica\n" << trace(r);
  const std::string calls = read_text(r + "/sysstate/calls.log");
  EXPECT_EQ(ha_test::count_of(calls, "restore path="), 1u) << calls;
  EXPECT_NE(calls.find("location=(null)"), std::string::npos) << calls;
  EXPECT_EQ(ha_test::count_filed(trace(r), "IG00286"), 1u);
  // One restart, after the result went up: the soft request, then the forced one.
  const std::string forced = "InitiateSystemShutdown machine=. timeout=0 force=1 reboot=1";
  ASSERT_TRUE(wait_for([&] { return ha_test::count_of(read_text(r + "/reboot/shutdown_requests"), forced) == 1; }))
      << read_text(r + "/reboot/shutdown_requests") << trace(r);
  const std::string requests = read_text(r + "/reboot/shutdown_requests");
  EXPECT_EQ(ha_test::count_of(requests, "InitiateSystemShutdown machine=. timeout=0 force=0 reboot=1"), 1u)
      << requests;
}

// The replica ends itself (SIGKILL) while a snapshot arrives: its data on
// disk under the temporary name, not yet its own; again so right after the
// version shift that made room for the next one; and once the next one took
// its name but before it was acknowledged. After each restart the spool holds
// only whole snapshots of the backups under distinct versions and nothing
// partial, and the master's next backup is kept as version 0.
TEST_F(e2e_system_state, AReplicaKilledWhileASnapshotArrivesKeepsOnlyWholeSnapshots) {
  // Snapshots of 1 MiB that do not compress. Backup n copies "<m>/sysstate/<n>".
  std::filesystem::create_directories(m + "/sysstate");
  std::map<char, std::string> backups;
  std::string script;
  std::mt19937 random(7);
  for (char n : {'1', '2', '3', '4'}) {
    std::string& bytes = backups[n];
    bytes.resize(1 << 20);
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string source = m + "/sysstate/" + std::string(1, n);
    write_text(source, bytes);
    script += std::string(1, n) + ":copy=" + source + "\n";
  }
  write_text(m + "/sysstate/script.cfg", script);
  ASSERT_NO_FATAL_FAILURE(start_protected_pair({"HA_DOUBLES_FAULTS=1"}));
  const std::string rules = r + "/faults";
  const std::string spool = std::filesystem::weakly_canonical(r).string() + "/drives/C/ss/";
  // Every snapshot of the spool is a whole one of the backups, under a version
  // of its own; with partial_allowed, files that are not snapshots may be there too.
  auto only_whole_snapshots = [&](const std::string& made, bool partial_allowed = false) {
    std::set<std::string> versions;
    for (const auto& [name, bytes] : snapshots()) {
      if (name.size() < 3 || name.substr(name.size() - 3) != ".11") {
        if (partial_allowed) continue;
        return false;
      }
      const std::string& got = bytes;
      if (std::none_of(made.begin(), made.end(), [&](char n) { return backups[n] == got; })) return false;
      if (!versions.insert(version_of(name)).second) return false;
    }
    return true;
  };
  auto newest = [&] {
    for (const auto& [name, bytes] : snapshots())
      if (version_of(name) == "0" && name.find(".part") == std::string::npos) return bytes;
    return std::string();
  };
  struct round_s {
    const char* what;
    std::string rule;
  } rounds[] = {
      {"killed with the first snapshot's data synced, before it took its name", "crash 1 " + spool + "12_*.part"},
      {"killed right after the second's version shift, its data synced", "crash 1 " + spool + "12_*.part"},
      {"killed with the third under its name, before its acknowledgement", "crash 1 " + spool + "12_*.0.11"},
  };
  // A backup asked while a snapshot is still being sent is skipped: each is
  // asked once the master's spool holds none (a resent one acknowledged).
  auto master_sends_no_snapshot = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m + "/tmp/spool/12_1", ec))
      if (e.path().extension() == ".11") return false;
    return true;
  };
  std::string made;
  for (const round_s& round : rounds) {
    SCOPED_TRACE(round.what);
    const char backup = static_cast<char>('1' + made.size());
    made += backup;
    ASSERT_TRUE(wait_for(master_sends_no_snapshot)) << trace(m);
    write_text(rules, round.rule + "\n");
    ha_test::process_c client = accepted_save(static_cast<uint32_t>(4 + made.size()));
    const int status = replica.wait(std::chrono::seconds(60));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << replica.output();
    EXPECT_TRUE(only_whole_snapshots(made, true)) << trace(r);
    client.kill();
    std::filesystem::remove(rules);
    ASSERT_TRUE(replica.restart()) << replica.failure();
    // What was not acknowledged comes again and is kept whole as version 0.
    ASSERT_TRUE(wait_for([&] { return newest() == backups[backup] && only_whole_snapshots(made); }))
        << snapshots().size() << " files\n" << trace(r) << "\n----- master\n" << trace(m);
  }
  // The next backup lands as version 0.
  ASSERT_TRUE(wait_for(master_sends_no_snapshot)) << trace(m);
  ha_test::process_c client = accepted_save(9);
  ASSERT_TRUE(wait_for([&] { return newest() == backups['4']; })) << trace(m) << "\n----- replica\n" << trace(r);
  EXPECT_TRUE(only_whole_snapshots("1234"));
}

// The master ends (SIGKILL) while its worker waits for the library's
// completion: the waiting client gets no answer at all, nothing of that
// backup reaches the replica, and once restarted the master's next backup
// is answered and kept as version 0.
TEST_F(e2e_system_state, AMasterKilledWhileItsBackupWaitsForTheLibraryAnswersNothingAndBacksUpAgain) {
  std::filesystem::create_directories(m + "/sysstate");
  write_text(m + "/sysstate/script.cfg", "1:callback=never\n1:bytes=never completed\n");
  ASSERT_NO_FATAL_FAILURE(start_protected_pair());
  ha_test::process_c waiting = save_system_state(5);
  ASSERT_TRUE(wait_for([&] { return ha_test::count_of(read_text(m + "/sysstate/calls.log"), "backup path=") == 1; }))
      << trace(m);
  master.kill();

  // Restarted, the master runs its scenario again (its trace begins anew) and
  // reaches its replica; the library completes this time.
  write_text(m + "/sysstate/script.cfg", "bytes=after the restart\n");
  ASSERT_TRUE(master.restart()) << master.failure();
  ASSERT_TRUE(wait_for([&] { return ha_test::count_of(trace(m), "Executing command ConnectionToKidRestored") >= 1; }))
      << trace(m);
  ha_test::process_c next = save_system_state(6);
  ASSERT_TRUE(wait_for([&] { return snapshots().size() == 1 && ha_test::count_filed(trace(r), "IR00592") >= 1; }))
      << trace(m) << "\n----- replica\n" << trace(r);
  EXPECT_EQ(version_of(snapshots()[0].first), "0");
  EXPECT_EQ(snapshots()[0].second, "after the restart");
  EXPECT_EQ(ha_test::count_of(read_text(m + "/sysstate/calls.log"), "backup path="), 2u);
  // The client of the killed master's backup never got an answer, not even a refusal.
  waiting.kill();
  EXPECT_EQ(waiting.output().find("State="), std::string::npos) << waiting.output();
  EXPECT_EQ(waiting.output().find("Result="), std::string::npos) << waiting.output();
}
