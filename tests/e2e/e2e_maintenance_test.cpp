// A host's maintenance reboot across real engine processes: a master and its
// replica of scenario 12 and of scenario 13, which runs in Assessment mode.
// HostPrepareToReboot brings the host's running scenarios but the Assessment
// one into SuspendOnReboot, and is refused while a synchronisation runs; one that concerns nothing answers IG03023's text
// after the time-out, while other management commands are served; the
// master's CancelHostMaintenance starts the Server service of its stand-in,
// a replica's does nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_engines.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "wait_for.h"

// Engine processes: a process of its own.
HA_TEST_OWN_PROCESS(e2e_maintenance);

using namespace engine_test;

namespace {

class e2e_maintenance : public two_engines {
 protected:
  void SetUp() override {
    two_engines::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    // Polls long enough for another client to start and be answered meanwhile, on a loaded machine too.
    for (const std::string& root : {m, r}) {
      seed(root, root == m ? master_port : replica_port, "HostMaintenanceTimeout = 10\n");
      // The Server service of each host's stand-in: installed, stopped.
      const std::string own_root = plat::host_root();
      plat::set_host_root(root);
      const bool made = plat::scm::create_service({"lanmanserver", "Server", "\"/opt/srv\" -k netsvcs"}) &&
                        plat::scm::set_start_script("lanmanserver", {0, 0});
      plat::set_host_root(own_root);
      ASSERT_TRUE(made);
    }
    write_scenario(m, master_port, replica_port);
    ha_test::write_text(
        config_dir(m, master_port) + "/13_1.vkf",
        ha_test::scenario_file({.id = 13, .name = "S13", .mode = "Assessment"}, "",
                               ha_test::local_node(1, master_port, "C:/data", "",
                                                   ha_test::local_node(2, replica_port, "C:/copy"))));
  }
  // One command over a connection of that kind for (scenario, host) of the engine; its output.
  // Its output goes to a folder of the host's own, side (a client beside another).
  std::string send_as(const std::string& root, uint16_t port, const std::string& command, const char* product,
                      int host, const std::vector<std::string>& values = {}, uint32_t scenario = 12,
                      const std::string& side = "log") {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {"127.0.0.1", std::to_string(port), command, product, "cfg=" + std::to_string(scenario),
                   "host=" + std::to_string(host)};
    client.args.insert(client.args.end(), values.begin(), values.end());
    client.root = root + "/" + side;
    std::filesystem::create_directories(client.root);
    ha_test::process_c c = ha_test::spawn(client);
    c.wait();
    return c.output();
  }
  std::string prepare(const std::string& root, uint16_t port, const std::vector<std::string>& values) {
    return send_as(root, port, "HostPrepareToReboot", "prod=1", 1, values);
  }
  bool server_runs(const std::string& root) {
    const std::string own_root = plat::host_root();
    plat::set_host_root(root);
    plat::scm::service_status_s status;
    const bool running = plat::scm::query_service_status("lanmanserver", &status) &&
                         status.current_state == plat::scm::SERVICE_RUNNING;
    plat::set_host_root(own_root);
    return running;
  }
  static std::string state_in(const std::string& list, uint32_t id) {
    const std::string key = "ScenarioID=\"" + std::to_string(id) + "\"";
    const size_t at = list.find(key);
    if (at == std::string::npos) return {};
    const size_t s = list.find("State=\"", list.rfind('<', at));
    return s == std::string::npos ? std::string() : list.substr(s + 7, list.find('"', s + 7) - s - 7);
  }
};

const std::string address_list_elsewhere = "xml=<StrLst StLstNme=\"IpLst\"><StrTg Str=\"10.9.9.9\"/></StrLst>";

}  // namespace

TEST_F(e2e_maintenance, TheHostsScenariosArePreparedForTheRebootAndTheMaintenanceCancelled) {
  run_pair({"HA_DOUBLES_REAL_SYNC=1"});
  if (HasFatalFailure()) return;
  const std::string run13 = send(m, master_port, "Run", {}, 13);
  ASSERT_NE(run13.find("Result=\"True\""), std::string::npos) << run13 << trace(m);
  // An assessment runs on the master alone.
  ASSERT_TRUE(ha_test::wait_for([&] { return state_in(scenario_list(m, master_port), 13) == "Running"; }))
      << scenario_list(m, master_port) << trace(m);

  // A synchronisation under way, held there by a replica that reads nothing:
  // the master's prepare answers ER00800's text and sends no scenario anything.
  const auto syncs_begun = [&] {
    const std::vector<int> states = ha_test::sync_states(trace(m), 1);
    return std::count(states.begin(), states.end(), 4);
  };
  // A file the replica lacks, and the replica stopped before the
  // synchronisation is asked for: the master's copy cannot end meanwhile.
  ha_test::write_text(data + "/large.bin", data_pattern(32u << 20, 's'));
  const auto started = syncs_begun();
  replica.signal(SIGSTOP);
  const std::string sync = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(sync.find("Result=\"True\""), std::string::npos) << sync << trace(m);
  ASSERT_TRUE(ha_test::wait_for([&] { return syncs_begun() > started; })) << trace(m);
  const std::vector<int> begun = ha_test::sync_states(trace(m), 1);
  ASSERT_TRUE(!begun.empty() && begun.back() == 4) << trace(m);
  const std::string syncing = prepare(m, master_port, {"HostName=h1", "Cnt=1"});
  const std::string notified = ha_test::notification_lines(trace(m));
  replica.signal(SIGCONT);
  EXPECT_NE(syncing.find("Result=\"False\""), std::string::npos) << syncing;
  EXPECT_NE(syncing.find((message_c("ER00800") << "ReplicatorReboot" << "S12").text()), std::string::npos) << syncing;
  for (const char* id : {"IR03121", "SR00393"}) EXPECT_EQ(notified.find(id), std::string::npos) << id << "\n" << notified;
  ASSERT_TRUE(ha_test::wait_for([&] { return ha_test::sync_states(trace(m), 1).back() != 4; })) << trace(m);

  // No scenario of the replica has an address in the list: false with
  // IG03023 after the time-out, and the engine answers meanwhile.
  std::string none;
  std::atomic<bool> done{false};
  std::thread polling([&] {
    none = prepare(r, replica_port, {address_list_elsewhere});
    done = true;
  });
  ASSERT_TRUE(ha_test::wait_for([&] { return trace(r).find("Received command HostPrepareToReboot") != std::string::npos; }))
      << trace(r);
  // Beside the prepare's connection, as another scenario's host.
  const std::string states = send_as(r, replica_port, "GetAllStates", "prod=1", 1, {}, 13, "side");
  const bool answered_meanwhile = !done && states.find("Answer 0") != std::string::npos;
  polling.join();
  EXPECT_TRUE(answered_meanwhile) << states;
  EXPECT_NE(none.find("Result=\"False\""), std::string::npos) << none;
  EXPECT_NE(none.find(message_c("IG03023").text()), std::string::npos) << none;

  // By host name the address list is not read: scenario 12 of the replica
  // suspends for the reboot.
  const std::string replica_ready = prepare(r, replica_port, {"HostName=h2", address_list_elsewhere});
  EXPECT_NE(replica_ready.find("Result=\"True\""), std::string::npos) << replica_ready << trace(r);
  EXPECT_EQ(state_in(scenario_list(r, replica_port), 12), "SuspendOnReboot") << scenario_list(r, replica_port);
  for (const char* id : {"SR00393", "IR00556"})
    EXPECT_NE(ha_test::notification_lines(trace(r)).find(id), std::string::npos) << id << "\n" << trace(r);

  // The master's scenario 12 follows; the Assessment one runs on.
  const std::string master_ready = prepare(m, master_port, {"HostName=h1", "Cnt=1"});
  EXPECT_NE(master_ready.find("Result=\"True\""), std::string::npos) << master_ready << trace(m);
  for (const char* id : {"IR03121", "SR00393", "IR00308", "IR00572"})
    EXPECT_NE(ha_test::notification_lines(trace(m)).find(id), std::string::npos) << id << "\n" << trace(m);
  EXPECT_EQ(state_in(scenario_list(m, master_port), 13), "Running");
  EXPECT_EQ(trace(m).find("Notifying scenario 13, host 1; message id: SR00393"), std::string::npos);

  // The cancel of the maintenance: the replica's does nothing, the master's
  // starts its Server service.
  // Both through the master, as the management side sends them.
  for (const char* to : {"to=2", "to=1"}) {
    const std::string cancelled = send_as(m, master_port, "CancelHostMaintenance", "prod=1", 1, {to});
    EXPECT_NE(cancelled.find("Answer 0"), std::string::npos) << to << "\n" << cancelled;
  }
  EXPECT_TRUE(server_runs(m)) << trace(m);
  EXPECT_FALSE(server_runs(r));
}
