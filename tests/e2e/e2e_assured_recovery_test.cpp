// Assured recovery across real engine processes: a master (the program over
// the capture daemon) and its replica (the program over the rewind-overlay
// daemon), each with its own host root and port. The replica's test writes
// below the overlay while the master keeps changing; when the test is over
// the replica shows none of the test's changes, applies the journals that
// waited and equals the master again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "e2e_engines.h"
#include "notification_trace.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "scenario_file.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes, the capture daemon's and the overlay daemon's mounts: a process of its own.
HA_TEST_OWN_PROCESS(e2e_assured_recovery);
HA_TEST_OWN_PROCESS(e2e_assured_recovery_backend);

using namespace engine_test;

namespace {

namespace fs = std::filesystem;

std::string ar_script_object(const char* label, const std::string& path) {
  return std::string("<object label=\"") + label + "\" id=\"300\" status=\"True\">" +
         ha_test::xml_data("Path", path, "FullPath") + ha_test::xml_data("Args", "", "String") + "</object>";
}

class e2e_assured_recovery : public capture_engines {
 protected:
  void SetUp() override {
    capture_engines::SetUp();
    seed_pair();
    fs::create_directories(copy());
    if (!backend().empty()) write_file(replica_root + "/zkrwd/settings.cfg", "backend = " + backend() + "\n");
    // The overlay daemon of the replica's host; it is there once its control socket is.
    ha_test::launch_s l;
    l.program = ZKRWD_PATH;
    l.root = replica_root;
    overlay = ha_test::spawn(l);
    ASSERT_TRUE(ha_test::wait_for([&] { return fs::exists(replica_root + "/fltports/FilterManager.zkrw"); }))
        << overlay.output();
  }
  void TearDown() override {
    for (ha_test::process_c* e : {&master, &replica})
      if (e->running()) e->kill();
    if (overlay.running()) overlay.stop();
    capture_engines::TearDown();
  }
  // The overlay daemon's backend; empty: its default (overlay, as root).
  virtual std::string backend() const { return ""; }
  std::string data() const { return master_root + "/drives/C/data"; }
  std::string copy() const { return replica_root + "/drives/C/copy"; }
  std::string traces() const { return "--- master\n" + trace(master_root) + "--- replica\n" + trace(replica_root); }
  std::string replica_state() const { return scenario_state(engine_config_dir(replica_root, replica_port), 12); }
  bool equal() const { return replica_equal(data(), copy()); }
  size_t filed(const char* id) const { return ha_test::count_filed(trace(replica_root), id); }
  // After a synchronisation equal trees can come before the replica (this run
  // of it) counts itself synchronised, and a test asked for before that is refused.
  bool synchronised() const { return filed("SR00202") > 0; }
  // The assured-recovery reports saved on the master for the replica.
  size_t saved_reports() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(master_root + "/reports/S12(12)/Assured Recovery/h2", ec))
      if (e.path().filename().string().rfind("Assured Recovery_2_", 0) == 0) ++n;
    return n;
  }
  // Whether an overlay is mounted over the replica's root.
  bool covered() const {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
      if (line.find(" " + copy() + " ") != std::string::npos) return true;
    return false;
  }
  bool no_overlay_left() const {
    std::error_code ec;
    return fs::is_empty(replica_root + "/drives/C/spool/ZKRW", ec) || !fs::exists(replica_root + "/drives/C/spool/ZKRW");
  }
  // The start script changes the replica's root below the overlay, records
  // whether it sees its own changes and waits for "go"; the test script ends
  // with the code in "test_exit".
  void start_pair(const std::string& start_tail = "") {
    const std::string log = replica_root + "/ar.log";
    const std::string start = replica_root + "/start.sh", test = replica_root + "/test.sh";
    write_file(start,
               "#!/bin/sh\nd='" + copy() + "'\n"
               "echo 'written by the test' > \"$d/ar_new.txt\"\n"
               "mv \"$d/first.txt\" \"$d/renamed.txt\"\n"
               "rm -f \"$d/second.txt\"\n"
               "if [ -f \"$d/ar_new.txt\" ] && [ -f \"$d/renamed.txt\" ] && [ ! -e \"$d/first.txt\" ] && "
               "[ ! -e \"$d/second.txt\" ]; then echo seen >> '" + log + "'; else echo blind >> '" + log + "'; fi\n"
               "n=0; while [ ! -e '" + replica_root + "/go' ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n" +
                   start_tail);
    write_file(test, "#!/bin/sh\nexit $(cat '" + replica_root + "/test_exit' 2>/dev/null || echo 0)\n");
    for (const std::string& s : {start, test}) ::chmod(s.c_str(), 0755);
    const std::string props =
        "<object label=\"SpecificReplicaProps\" id=\"150\"><object label=\"ReplicaScheduledTask\" id=\"4300\">"
        "<object label=\"AssuredRecoveryObj\" id=\"4310\" status=\"True\">" +
        ar_script_object("ARStartDBScript", start) + ar_script_object("ARTestDBScript", test) +
        "</object></object></object>";
    const std::string replica_report =
        "<object label=\"Report\" id=\"3500\" status=\"True\">" +
        ha_test::xml_data("AssuredRecoveryReportStatus", "True", "Bool") + ha_test::xml_data("Delegate", "True", "Bool") +
        "</object>";
    engine_tree_c::write_scenario(
        master_root, master_port,
        ha_test::local_node(1, master_port, "C:/data", report_store_props,
                            ha_test::local_node(2, replica_port, "C:/copy", replica_report, props)));
    install_report_companions(master_root);
    run_engines({&master, master_root, master_port}, {{&replica, replica_root, replica_port}}, {},
                std::chrono::seconds(60), [&](const ha_test::engine_ref_s&) { return replica_state() == "Running"; });
  }
  // The files the start script changes.
  void seed_files() {
    write_file(data() + "/first.txt", "first");
    write_file(data() + "/second.txt", "second");
  }
  std::string log() const { return read_file(replica_root + "/ar.log"); }

  ha_test::process_c master, replica, overlay;
};

class e2e_assured_recovery_backend : public e2e_assured_recovery, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string backend() const override { return GetParam(); }
};

}  // namespace

// An automatic test whose start script changes the replica below the overlay
// while the master keeps changing; then one whose test script fails; then a
// manual one that the user ends with "Resume". Each leaves the replica equal to
// the master, running again, with its report saved on the master. The same
// with the daemon's copy backend, which restores the root from its copy.
TEST_P(e2e_assured_recovery_backend, TestsUnderTheOverlayLeaveTheReplicaEqualToTheMaster) {
  ASSERT_NO_FATAL_FAILURE(start_pair());
  seed_files();
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << traces();

  // Automatic, the test passes.
  const std::string answer = send(master_root, master_port, "RunAr", {"to=2", "Auto=True"});
  ASSERT_TRUE(ha_test::wait_for([&] { return log() == "seen\n"; })) << log() << traces();
  EXPECT_EQ(filed("IR00343"), 1u);
  write_file(data() + "/during.txt", "changed while the replica is tested");
  write_file(data() + "/first.txt", "first, changed on the master");
  // The replica's journals wait: none of this is there yet.
  ASSERT_TRUE(ha_test::wait_for([&] { return fs::exists(replica_root + "/drives/C/spool"); }));
  EXPECT_FALSE(fs::exists(copy() + "/during.txt"));
  write_file(replica_root + "/go", "");
  ASSERT_TRUE(ha_test::wait_for([&] { return filed("IR00344") == 1 && replica_state() == "Running"; }))
      << replica_state() << ha_test::notification_lines(trace(replica_root));
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << describe_differences(data(), copy()) << traces();
  EXPECT_FALSE(fs::exists(copy() + "/ar_new.txt"));
  EXPECT_FALSE(fs::exists(copy() + "/renamed.txt"));
  EXPECT_EQ(ha_test::content_digests(copy()), ha_test::content_digests(data()));
  EXPECT_EQ(filed("SR00392"), 1u);
  EXPECT_EQ(filed("ER00388"), 0u);
  ASSERT_TRUE(ha_test::wait_for([&] { return saved_reports() == 1; })) << traces();
  EXPECT_TRUE(no_overlay_left());

  // Automatic, the test script fails: answered "Result" 8 through the master.
  write_file(replica_root + "/test_exit", "3");
  const std::string failed = send(master_root, master_port, "RunAr", {"to=2", "Auto=True", "ID=6"});
  EXPECT_NE(failed.find("ID=\"6\""), std::string::npos) << failed << traces();
  EXPECT_NE(failed.find("Result=\"8\""), std::string::npos) << failed;
  ASSERT_TRUE(ha_test::wait_for([&] { return filed("IR00344") == 2 && replica_state() == "Running"; })) << traces();
  EXPECT_EQ(filed("ER00388"), 1u);
  write_file(data() + "/after_failure.txt", "after the failed test");
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << describe_differences(data(), copy()) << traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return saved_reports() == 2; })) << traces();

  // Manual: ready for the user until "Resume".
  fs::remove(replica_root + "/test_exit");
  send(master_root, master_port, "RunAr", {"to=2"});
  ASSERT_TRUE(ha_test::wait_for([&] { return filed("SR03024") == 1; })) << traces();
  write_file(data() + "/during_manual.txt", "while the user tests");
  send(master_root, master_port, "Resume", {"to=2"});
  ASSERT_TRUE(ha_test::wait_for([&] { return filed("IR00344") == 3 && replica_state() == "Running"; })) << traces();
  EXPECT_EQ(filed("IR00276"), 1u);
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << describe_differences(data(), copy()) << traces();
  EXPECT_FALSE(fs::exists(copy() + "/ar_new.txt"));
  ASSERT_TRUE(ha_test::wait_for([&] { return saved_reports() == 3; })) << traces();
  EXPECT_TRUE(no_overlay_left());
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

INSTANTIATE_TEST_SUITE_P(backends, e2e_assured_recovery_backend, ::testing::Values("overlay", "copy"),
                         [](const auto& info) { return std::string(info.param); });

// kill -9 of the replica while its start script runs: the overlay daemon
// undoes the closed connection's overlay, the restarted replica shows none of
// the test's changes and is resynchronised. Then an overlay that a stub keeps
// busy cannot be removed: the master resynchronises the replica.
TEST_F(e2e_assured_recovery, AKilledOrBusyOverlayEndsInAResynchronisation) {
  // The stub holds a file below the root open until "release" (or 60 s).
  const std::string holder = "(exec 3<\"" + copy() + "/renamed.txt\"; n=0; while [ ! -e '" + replica_root +
                             "/release' ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done) &\n";
  ASSERT_NO_FATAL_FAILURE(start_pair("[ -e '" + replica_root + "/hold' ] && " + holder + "exit 0\n"));
  seed_files();
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << traces();

  send(master_root, master_port, "RunAr", {"to=2", "Auto=True"});
  ASSERT_TRUE(ha_test::wait_for([&] { return log() == "seen\n"; })) << log() << traces();
  EXPECT_TRUE(covered());
  replica.kill();
  write_file(replica_root + "/go", "");  // the script ends by itself
  ASSERT_TRUE(ha_test::wait_for([&] { return !covered(); })) << overlay.output();
  EXPECT_FALSE(fs::exists(copy() + "/ar_new.txt"));
  EXPECT_TRUE(fs::exists(copy() + "/first.txt"));
  write_file(data() + "/while_down.txt", "written while the replica was down");
  ASSERT_TRUE(replica.restart()) << replica.failure();
  ASSERT_TRUE(ha_test::wait_for([&] { return replica_state() == "Running" && equal(); }, std::chrono::seconds(180)))
      << replica_state() << describe_differences(data(), copy()) << traces();
  EXPECT_EQ(ha_test::content_digests(copy()), ha_test::content_digests(data()));
  EXPECT_TRUE(no_overlay_left());
  // Replicating again: a journal after the synchronisation.
  write_file(data() + "/replicated.txt", "after the synchronisation");
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << traces();

  // Busy: the stub keeps the overlay; the master resynchronises the replica.
  ASSERT_TRUE(ha_test::wait_for([&] { return synchronised(); })) << traces();
  fs::remove(replica_root + "/ar.log");
  write_file(replica_root + "/hold", "");
  const size_t synchronised = filed("IR00119");
  send(master_root, master_port, "RunAr", {"to=2", "Auto=True"});
  ASSERT_TRUE(ha_test::wait_for([&] { return filed("SR00159") == 1; })) << traces();
  write_file(data() + "/after_busy.txt", "after the busy overlay");
  ASSERT_TRUE(ha_test::wait_for([&] { return filed("IR00119") > synchronised; }, std::chrono::seconds(120)))
      << traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return replica_state() == "Running" && equal(); }, std::chrono::seconds(180)))
      << replica_state() << describe_differences(data(), copy()) << traces();
  write_file(replica_root + "/release", "");
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// A custom application's scenario: its service (a real process of the service
// manager's stand-in, manual and stopped on the replica) is started for the
// test under the overlay, found alive and running by the test script, stopped
// again, and the replica goes back to replication.
TEST_F(e2e_assured_recovery, AnApplicationsServiceRunsForTheTestAndStopsAfterIt) {
  namespace scm = plat::scm;
  const std::string service = "ZkArApp", pid = replica_root + "/app.pid", log_path = replica_root + "/ar.log";
  const auto on_replica = [&](const std::function<bool()>& act) {
    const std::string own = plat::host_root();
    plat::set_host_root(replica_root);
    const bool ok = act();
    plat::set_host_root(own);
    return ok;
  };
  scm::service_config_s c{service, "AR application",
                          "\"" DB_SERVICE_PATH "\" " + service + " " + std::to_string(ha_test::free_port()) + " \"" +
                              pid + "\""};
  c.run_process = true;
  c.start_type = scm::SERVICE_DEMAND_START;
  ASSERT_TRUE(on_replica([&] { return scm::create_service(c); }));
  const auto state = [&] {
    scm::service_status_s st{};
    return on_replica([&] { return scm::query_service_status(service, &st); }) ? st.current_state : 0u;
  };
  // The test script: the service's process is there while the overlay covers the replica.
  const std::string test = replica_root + "/test.sh";
  write_file(test, "#!/bin/sh\nif [ -f '" + pid + "' ] && kill -0 \"$(cat '" + pid + "')\"; then echo up >> '" +
                       log_path + "'; exit 0; fi\necho down >> '" + log_path + "'; exit 4\n");
  ::chmod(test.c_str(), 0755);
  const std::string props =
      "<object label=\"SpecificReplicaProps\" id=\"150\"><object label=\"ReplicaScheduledTask\" id=\"4300\">"
      "<object label=\"AssuredRecoveryObj\" id=\"4310\" status=\"True\">" +
      ha_test::xml_data("AutomaticStartDB", "True", "Bool") + ha_test::xml_data("AutomaticDbTest", "True", "Bool") +
      ha_test::xml_data("AutomaticStopDB", "True", "Bool") + ar_script_object("ARTestDBScript", test) +
      "</object></object></object>";
  const std::string services = "<data label=\"ListMonitorServices\" val=\"5500\" type=\"MultiEntry\">"
                               "<object label=\"MonitorService\" id=\"5500\">" +
                               ha_test::xml_data("ServiceName", service, "String") +
                               ha_test::xml_data("IsCritical", "True", "Bool") + "</object></data>";
  write_file(engine_config_dir(master_root, master_port) + "/12_1.vkf",
             ha_test::scenario_file({.id = 12, .name = "S12", .application = "CustomApp"}, services,
                                    ha_test::local_node(1, master_port, "C:/data", "",
                                                        ha_test::local_node(2, replica_port, "C:/copy", "", props))));
  run_engines({&master, master_root, master_port}, {{&replica, replica_root, replica_port}}, {},
              std::chrono::seconds(60), [&](const ha_test::engine_ref_s&) { return replica_state() == "Running"; });
  write_file(data() + "/first.txt", "first");
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << traces();
  EXPECT_EQ(state(), scm::SERVICE_STOPPED);

  send(master_root, master_port, "RunAr", {"to=2", "Auto=True"});
  ASSERT_TRUE(ha_test::wait_for([&] { return filed("IR00344") == 1 && replica_state() == "Running"; }))
      << replica_state() << ha_test::notification_lines(trace(replica_root));
  EXPECT_EQ(log(), "up\n") << ha_test::notification_lines(trace(replica_root));
  EXPECT_EQ(filed("IR00304"), 1u);  // started
  EXPECT_EQ(filed("IR00312"), 1u);  // stopped
  EXPECT_EQ(filed("ER00303"), 0u);
  EXPECT_EQ(filed("ER00372"), 0u);
  EXPECT_EQ(filed("ER00388"), 0u);
  EXPECT_TRUE(ha_test::wait_for([&] { return state() == scm::SERVICE_STOPPED; }));
  EXPECT_TRUE(no_overlay_left());
  // Replicating again.
  write_file(data() + "/after.txt", "after the test");
  ASSERT_TRUE(ha_test::wait_for([&] { return equal(); })) << describe_differences(data(), copy()) << traces();
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
