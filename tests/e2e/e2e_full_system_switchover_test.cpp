// The replica's machine of a full-system scenario across two engine
// processes (haengine_doubles with the real synchronisation, capture and
// receiver) in the hosts of a switch-over (testing/ha_world.h), the replica's
// host the appliance on the simulated ESX server: an HA pair switched over by
// command or failed over (the program's HA core: the replica's disks leave
// the appliance, the last-state snapshot is taken, the machine is made, given
// its disks, powered on and found alive, the master's moved address taken by
// the replica's host), and an assured-recovery test of a replica (the
// program's replica tasks).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_full_system.h"
#include "ha_pair_fixture.h"
#include "platform/lock_file.h"
#include "regf_fixture.h"
#include "test_process.h"

// Engine processes and network namespaces: a process of its own.
HA_TEST_OWN_PROCESS(e2e_full_system_switchover);
HA_TEST_OWN_PROCESS(e2e_full_system_failover);
HA_TEST_OWN_PROCESS(e2e_full_system_ar);
HA_TEST_OWN_PROCESS(e2e_full_system_ar_mapped);

namespace {

using engine_test::engine_config_dir;
using engine_test::scenario_state;
using ha_test::wait_for;

using e2e_full_system_fixtures::e2e_full_system;
using ha_test::xml_data;

// The ids the trace filed, in order.
std::vector<std::string> fs_filed_ids(const std::string& trace) {
  std::vector<std::string> ids;
  for (const auto& f : ha_test::filed_notifications(trace)) ids.push_back(f.id);
  return ids;
}

// Whether expected appears in ids in its order (others may come between).
bool fs_filed_in_order(const std::vector<std::string>& ids, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& id : ids)
    if (at < expected.size() && id == expected[at]) ++at;
  return at == expected.size();
}

// The replica's machine started on the simulated ESX server: the master's
// changes are captured and go to the replica as journals, its system volume
// E: holds a Windows with the hives the offline fix-up edits. The master and
// the replica are the hosts of a switch-over at their roots: the engines run
// there, their scenario names the hosts' addresses, and the replica's host is
// the appliance's.
class e2e_full_system_machine : public e2e_full_system {
 protected:
  void SetUp() override {
    e2e_full_system::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(open_world());
    ASSERT_NO_FATAL_FAILURE(e2e_full_system_fixtures::put_windows_system_volume(m));
    capture.start(VAZED_PATH, m);
  }
  void TearDown() override {
    for (auto* e : {&master, &replica})
      if (e->running()) e->kill();
    capture.stop();
    world.reset();
    e2e_full_system::TearDown();
  }
  void open_world() {
    world = std::make_unique<ha_test::ha_world_c>(ha_test::ha_world_c::dns_e::none);
    ASSERT_TRUE(world->ready()) << world->failure();
    world->use_root(world->master, m);
    world->use_root(world->replica, r);
    std::ofstream(r + "/local_addresses.cfg") << ha_test::ha_world_c::replica_ip << "\n";
    const std::string server = _root + "/esx1/vplat/server.cfg";
    std::string text = ha_test::read_text(server);
    const std::string appliance = "appliance app-1 127.0.0.1";
    ASSERT_NE(text.find(appliance), std::string::npos) << text;
    text.replace(text.find(appliance), appliance.size(),
                 std::string("appliance app-1 ") + ha_test::ha_world_c::replica_ip);
    std::ofstream(server) << text;
  }
  // Host index of the scenario at its host's address and port, dir its root folder.
  std::string node(int index, uint16_t port, const std::string& dir, const std::string& props,
                   const std::string& below = "") const {
    return ha_test::pair_node(index, index == 1 ? ha_test::ha_world_c::master_ip : ha_test::ha_world_c::replica_ip,
                              port, dir, props, below);
  }
  // A management command to the engine at root, from inside its host.
  std::string ask(const std::string& root, uint16_t port, const std::string& command,
                  const std::vector<std::string>& values = {}) const {
    const bool on_master = root == m;
    return ha_test::send_from_host(kind().sender, on_master ? world->master : world->replica,
                                   on_master ? ha_test::ha_world_c::master_ip : ha_test::ha_world_c::replica_ip, root,
                                   port, command, 12, values);
  }
  // The replica's engine, then the master's, each with env.
  void start_pair(const std::vector<std::string>& env) {
    for (auto [process, host, port] : {std::tuple{&replica, &world->replica, replica_port},
                                       std::tuple{&master, &world->master, master_port}}) {
      ha_test::launch_s launch;
      launch.program = kind().program;
      launch.args = {"-p", std::to_string(port)};
      launch.env = env;
      *process = world->start_engine(*host, launch);
      ASSERT_TRUE(process->ready()) << process->failure();
    }
  }
  // The scenario 12 of the product, with the body's items and the replica's
  // machine on the server (one processor, 1024 MB) beside props.
  void write_scenario(const std::string& product, const std::string& body, const std::string& props,
                      const std::string& replica_items = "") {
    const std::string replica_props =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + props +
        xml_data("VirtualPlatformType", "Esx", "VirtualPlatformType") + xml_data("VirtualPlatform", "esx1.test", "String") +
        xml_data("VirtualPlatformPort", "443", "Number") + xml_data("storage_id", "[ds1]", "String") +
        xml_data("VirtualMachineName", "rep", "String") + xml_data("CPUInfo", "1", "String") +
        xml_data("MemoryInfo", "1024", "String") + "</object>";
    const std::string hosts = node(1, master_port, "E:/", xml_data("Role", "Master", "String"),
                                   node(2, replica_port, "C:/copy", xml_data("Role", "Replica", "String"),
                                        replica_props + replica_items));
    std::ofstream(config_dir(m, master_port) + "/12_1.vkf")
        << ha_test::scenario_file({.id = 12, .name = "S12", .application = "FullSystem", .product = product}, body,
                                  hosts);
  }
  // Run, then the first synchronisation: the replica's volume is the master's.
  void run_and_synchronise(const std::vector<std::string>& env, const std::vector<std::string>& run_args) {
    ASSERT_NO_FATAL_FAILURE(start_pair(env));
    const std::string run = ask(m, master_port, "Run", run_args);
    ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run << trace(m);
    ASSERT_TRUE(wait_running(r, replica_port, std::chrono::seconds(60))) << trace(r) << "\n----- master\n" << trace(m);
    const std::string synced = ask(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
    ASSERT_NE(synced.find("Result=\"True\""), std::string::npos) << synced;
    mounted = volume_folder(r, "P:/vm/12/E/");
    ASSERT_FALSE(mounted.empty()) << trace(r);
    ASSERT_TRUE(wait_for([&] { return tree(mounted) == tree(m + "/drives/E"); }, std::chrono::seconds(60)))
        << trace(r);
  }
  std::string journal() const { return ha_test::read_text(_root + "/esx1/vplat/journal"); }
  // The switched-over machine in the server's journal j: the disks left the
  // appliance before the power-on, a snapshot, the machine made or registered
  // with one processor and 1024 MB, asked whether alive after the power-on;
  // every machine but the appliance holds the one deployed disk (and runs, when
  // running is asked).
  void expect_machine_made(const std::string& j, bool running) {
    const size_t concealed = j.find("detach_disk app-1 ");
    const size_t on = j.find("power_on ");
    ASSERT_NE(concealed, std::string::npos) << j;
    ASSERT_NE(j.find("create_snapshot "), std::string::npos) << j;
    ASSERT_NE(on, std::string::npos) << j;
    EXPECT_LT(concealed, on) << j;
    EXPECT_TRUE(j.find("create_vm ") != std::string::npos || j.find("register_vm ") != std::string::npos) << j;
    EXPECT_NE(j.find("processors=1 memory=1024"), std::string::npos) << j;
    EXPECT_NE(j.find("is_alive ", on), std::string::npos) << j;
    for (const plat::vplat::vm_s& vm : plat::vplat::server_c(_root + "/esx1").vms()) {
      if (vm.uuid == "app-1") {
        EXPECT_TRUE(vm.disks.empty()) << "the appliance still holds a disk\n" << j;
        continue;
      }
      SCOPED_TRACE(vm.uuid);
      if (running) EXPECT_TRUE(vm.powered_on);
      ASSERT_EQ(vm.disks.size(), 1u) << j;
      EXPECT_NE(vm.disks[0].find("DISK00"), std::string::npos) << vm.disks[0];
    }
  }
  ha_test::capture_daemon_s capture;
  std::string mounted;
  std::unique_ptr<ha_test::ha_world_c> world;
};

// The pair 12 / 13, host 2 its failover replica, each side pinging the
// other; the master serves on an address of its own beside its host's, which
// moves with a switch-over.
class e2e_full_system_switchover : public e2e_full_system_machine {
 protected:
  static constexpr const char* moved_ip = "10.50.0.100";
  void SetUp() override {
    e2e_full_system_machine::SetUp();
    if (HasFatalFailure()) return;
    const std::string redirection =
        "<object label=\"TraficRedirection\" id=\"4600\" status=\"True\">"
        "<data label=\"MoveIP\" val=\"True\" type=\"Bool\">"
        "<data label=\"IPMask\" val=\"IPAdrMask\" type=\"MultiEntry\">" +
        xml_data("IPMask", std::string(moved_ip) + "/255.255.255.0", "IPAdrMask") + "</data></data></object>";
    const std::string pair =
        xml_data("DescendantID", "13", "Number") + xml_data("IsForward", "True", "Bool") +
        "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "h1", "String") +
        xml_data("FromMasterPingIP", ha_test::ha_world_c::replica_ip, "IPAddr") +
        xml_data("FromReplicaPingIP", ha_test::ha_world_c::master_ip, "IPAddr") + xml_data("Automatic", "True", "Bool") +
        xml_data("RunReverse", "False", "Bool") + redirection + "</object>";
    write_scenario("Ha", pair, xml_data("FailoverHost", "True", "Bool"));
    // A master without its resources is not allowed to run.
    ASSERT_EQ(world->run(world->master, std::string("ip addr add ") + moved_ip + "/24 dev eth0"), 0);
  }
  bool holds_moved(const ha_test::ha_world_c::host_t& h) const {
    const std::vector<std::string> held = world->addresses(h);
    return std::find(held.begin(), held.end(), std::string(moved_ip) + "/24") != held.end();
  }
  // The switch-over by the management's command of a running pair: the
  // master stops its direction, its HA mark travels in the journals to the
  // replica, which takes the resources and starts the machine; the new
  // active host then finds it answering.
  void switch_over() {
    const std::string over = ask(m, master_port, "StartSwitchover", {"run_reverse_scenario=False"});
    ASSERT_NE(over.find("Result=\"True\""), std::string::npos) << over << trace(m);
    const std::string esx = _root + "/esx1";
    const auto powered = [&] {
      for (const plat::vplat::vm_s& vm : plat::vplat::server_c(esx).vms())
        if (vm.uuid != "app-1" && vm.powered_on) return true;
      return false;
    };
    ASSERT_TRUE(wait_for(powered, std::chrono::seconds(120)))
        << journal() << "\n----- replica\n" << trace(r) << "\n----- master\n" << trace(m);
    // The new active host's look at the machine ends the switch-over.
    ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(r), "SR00318") == 1; }, std::chrono::seconds(60)))
        << ha_test::notification_lines(trace(r));
    // The disks left the appliance before the machine was made and started;
    // the machine holds the deployed disk, and its snapshot was made.
    ASSERT_NO_FATAL_FAILURE(expect_machine_made(journal(), false));
    const std::string replica_trace = trace(r), master_trace = trace(m);
    EXPECT_TRUE(fs_filed_in_order(fs_filed_ids(master_trace), {"SR00181", "SR00096"}))
        << ha_test::notification_lines(master_trace);
    // Resources, the machine switched over and powered on, its alive check,
    // started; then found answering on the server.
    EXPECT_TRUE(fs_filed_in_order(fs_filed_ids(replica_trace), {"SR00294", "IR00296", "SR00183", "IR03157", "IR00297",
                                                                "IR06021", "IR03169", "IR06020", "SR00316", "SR00318"}))
        << ha_test::notification_lines(replica_trace);
    for (const char* failed : {"ER00400", "WR00298", "WR03111", "ER06013", "ER00320"})
      EXPECT_EQ(ha_test::count_filed(replica_trace, failed), 0u) << failed << ha_test::notification_lines(replica_trace);
    // The old master's direction stopped; no reverse direction was asked for.
    EXPECT_NE(scenario_state(engine_config_dir(m, master_port), 12), "Running");
    EXPECT_NE(scenario_state(engine_config_dir(r, replica_port), 13), "Running");
  }
};

// An HA pair whose master's engine dies: heartbeats every three seconds, the
// master lost after ten seconds without an answer. Automatic: the replica fails over by itself; otherwise the
// management asks it to (StartP2VFailover).
class e2e_full_system_failover : public e2e_full_system_machine, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    e2e_full_system_machine::SetUp();
    if (HasFatalFailure()) return;
    const std::string pair =
        xml_data("DescendantID", "13", "Number") + xml_data("IsForward", "True", "Bool") +
        "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "h1", "String") +
        xml_data("FromMasterPingIP", ha_test::ha_world_c::replica_ip, "IPAddr") +
        xml_data("FromReplicaPingIP", ha_test::ha_world_c::master_ip, "IPAddr") +
        xml_data("Automatic", "True", "Bool") + xml_data("HeartbeatTimeout", "3", "Number") +
        xml_data("IsAliveTimeout", "10", "Number") +
        xml_data("PerformAutomatically", GetParam() ? "True" : "False", "Bool") +
        xml_data("RunReverse", "False", "Bool") + "</object>";
    write_scenario("Ha", pair, xml_data("FailoverHost", "True", "Bool"));
  }
};

// The replica of a plain full-system scenario, its assured-recovery test on.
class e2e_full_system_ar : public e2e_full_system_machine {
 protected:
  void SetUp() override {
    e2e_full_system_machine::SetUp();
    if (HasFatalFailure()) return;
    write_ar_scenario("");
  }
  // replica_items: beside the replica's properties (its test's network mappings).
  void write_ar_scenario(const std::string& replica_items) {
    write_scenario("Dr", "",
                   "<object label=\"ReplicaScheduledTask\" id=\"4300\"><object label=\"AssuredRecoveryObj\" "
                   "id=\"4310\" status=\"True\">" +
                       xml_data("AutomaticStartDB", "False", "Bool") + xml_data("AutomaticStopDB", "False", "Bool") +
                       "</object></object>",
                   replica_items);
  }
  // Run, synchronised, the replica's changes taken: the test may start.
  void ready_for_a_test() {
    ASSERT_NO_FATAL_FAILURE(run_and_synchronise({"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_REAL_CAPTURE=1",
                                                 "HA_DOUBLES_REAL_RECEIVER=1", "HA_DOUBLES_REAL_TASKS=1"},
                                                {}));
    ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(r), "SR00202") == 1; }, std::chrono::seconds(60)))
        << ha_test::notification_lines(trace(r));
  }
  // The machines registered beside the appliance.
  size_t test_machines() const {
    size_t n = 0;
    for (const plat::vplat::vm_s& vm : plat::vplat::server_c(_root + "/esx1").vms())
      if (vm.uuid != "app-1" && vm.registered) ++n;
    return n;
  }
  // The test undone: the machine's snapshot reverted and deleted, the machine
  // unregistered, the disks the appliance's again.
  void expect_undone(const std::string& j) {
    const size_t on = j.find("power_on ");
    ASSERT_NE(on, std::string::npos) << j;
    EXPECT_NE(j.find("revert_to_snapshot ", on), std::string::npos) << j;
    EXPECT_NE(j.find("unregister", on), std::string::npos) << j;
    for (const plat::vplat::vm_s& vm : plat::vplat::server_c(_root + "/esx1").vms())
      if (vm.uuid == "app-1") EXPECT_EQ(vm.disks.size(), 1u) << j;
  }
};

// A replica whose test has a network mapping: its machine's adapter joins
// the mapped network of the server instead of an internal one.
class e2e_full_system_ar_mapped : public e2e_full_system_ar {
 protected:
  void SetUp() override {
    e2e_full_system_ar::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(_root + "/esx1/vplat/server.cfg", std::ios::app) << "network testlan\n";
    const std::string mapping =
        "<object label=\"VirtualNetworkMapping\" id=\"4450\">" + xml_data("VirtualMachineUUID", "nic-1", "String") +
        xml_data("MasterVirtualNetworkName", "Production", "String") +
        xml_data("MasterVirtualNetworkUUID", "", "String") + xml_data("ReplicaVirtualNetworkName", "testlan", "String") +
        xml_data("ReplicaVirtualNetworkUUID", "", "String") + xml_data("ApplySourceAdapterSetting", "False", "Bool") +
        xml_data("UseDHCP", "True", "Bool") + "</object>";
    write_ar_scenario("<data label=\"ListVirtualNetworkMappings\" val=\"4450\" type=\"MultiEntry\">" + mapping +
                      "</data>");
  }
};

}  // namespace

// The switch-over by the management's command (switch_over); then the
// moved address has left the master and answers a client from the replica's
// host.
TEST_F(e2e_full_system_switchover, TheReplicaMachineIsMadeGivenItsDisksPoweredOnAndFoundAnswering) {
  // An HA pair runs with the management's HA timestamp.
  ASSERT_NO_FATAL_FAILURE(run_and_synchronise({"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_REAL_HA=1",
                                               "HA_DOUBLES_REAL_CAPTURE=1", "HA_DOUBLES_REAL_RECEIVER=1"},
                                              {"CheckNetRes=True", "HATimestamp=5"}));
  EXPECT_FALSE(holds_moved(world->replica));
  ASSERT_NO_FATAL_FAILURE(switch_over());
  EXPECT_TRUE(wait_for([&] { return holds_moved(world->replica) && !holds_moved(world->master); },
                       std::chrono::seconds(30)))
      << testing::PrintToString(world->addresses(world->master)) << testing::PrintToString(world->addresses(world->replica))
      << ha_test::notification_lines(trace(r));
  EXPECT_GE(ha_test::count_filed(trace(r), "IG00414"), 1u) << ha_test::notification_lines(trace(r));
  // A client finds the address at the replica's interface, and it answers.
  std::string arping = world->output(world->client, std::string("arping -c1 -w3 -I eth0 ") + moved_ip);
  std::transform(arping.begin(), arping.end(), arping.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  EXPECT_NE(arping.find(world->mac(world->replica)), std::string::npos) << arping << world->mac(world->replica);
  EXPECT_EQ(world->run(world->client, std::string("ping -c1 -W2 ") + moved_ip), 0);
}

// An automatic assured-recovery test asked of the master: the replica's
// machine is made, given a test snapshot, powered on on the internal network
// and found answering, then reverted, its snapshot deleted and unregistered;
// the disks come back to the appliance and replication goes on: what the
// master wrote while the test ran is in the replica's volume afterwards.
TEST_F(e2e_full_system_ar, AnAutomaticTestStartsTheMachineAndUndoesItAll) {
  ASSERT_NO_FATAL_FAILURE(run_and_synchronise({"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_REAL_CAPTURE=1",
                                               "HA_DOUBLES_REAL_RECEIVER=1", "HA_DOUBLES_REAL_TASKS=1"},
                                              {}));
  // A test runs on a replica that took the changes of its synchronisation.
  ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(r), "SR00202") == 1; }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(r));
  // The test's machine answers only once the master has written a file while the test runs.
  const std::string faults = _root + "/esx1/vplat/faults.cfg";
  std::ofstream(faults) << "is_alive * 1 100000\n";
  ask(m, master_port, "RunAr", {"to=2", "Auto=True"});
  ASSERT_TRUE(wait_for([&] { return journal().find("is_alive ") != std::string::npos; }, std::chrono::seconds(120)))
      << journal() << "\n----- replica\n" << ha_test::notification_lines(trace(r));
  std::ofstream(m + "/drives/E/during.txt") << "written during the test\n";
  EXPECT_EQ(ha_test::count_filed(trace(r), "IR00344"), 0u) << ha_test::notification_lines(trace(r));
  {
    plat::lock_file_c server(_root + "/esx1/vplat/lock");  // the server's own, held by every call
    ASSERT_TRUE(server.open());
    std::ofstream(faults, std::ios::trunc).close();
  }
  ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(r), "IR00344") == 1; }, std::chrono::seconds(120)))
      << journal() << "\n----- replica\n" << ha_test::notification_lines(trace(r));
  const std::string j = journal();
  const size_t snapshot = j.find("Integrity Testing");
  const size_t on = j.find("power_on ");
  ASSERT_NE(snapshot, std::string::npos) << j;
  ASSERT_NE(on, std::string::npos) << j;
  EXPECT_LT(snapshot, on) << j;
  EXPECT_NE(j.find("create_internal_network"), std::string::npos) << j;
  EXPECT_NE(j.find("is_alive ", on), std::string::npos) << j;
  EXPECT_NE(j.find("revert_to_snapshot ", on), std::string::npos) << j;
  EXPECT_NE(j.find("unregister", on), std::string::npos) << j;
  const std::string replica_trace = trace(r);
  // Made, its test snapshot, powered on, found answering, undone; the test passed.
  EXPECT_TRUE(fs_filed_in_order(fs_filed_ids(replica_trace), {"IR00343", "IR03156", "IR03150", "IR03157", "IR03169",
                                                              "IR03158", "IR03151", "IR03152", "SR00389", "IR00344"}))
      << ha_test::notification_lines(replica_trace);
  EXPECT_EQ(ha_test::count_filed(replica_trace, "ER00388"), 0u) << ha_test::notification_lines(replica_trace);
  // The disks are the appliance's again, and the master's next change arrives.
  for (const plat::vplat::vm_s& vm : plat::vplat::server_c(_root + "/esx1").vms())
    if (vm.uuid == "app-1") EXPECT_EQ(vm.disks.size(), 1u) << j;
  std::ofstream(m + "/drives/E/after.txt") << "written after the test\n";
  const std::string again = volume_folder(r, "P:/vm/12/E/");
  ASSERT_FALSE(again.empty()) << trace(r);
  EXPECT_TRUE(wait_for([&] { return ha_test::read_text(again + "/after.txt") == "written after the test\n"; },
                       std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(r));
  EXPECT_EQ(ha_test::read_text(again + "/during.txt"), "written during the test\n") << ha_test::notification_lines(trace(r));
}

// The master's engine killed: the replica finds it lost and fails over by
// itself (ER00341), or tells of the loss (SR00340) and fails over when the
// management asks; the replica machine is made, given its disks, powered on
// and found answering.
TEST_P(e2e_full_system_failover, TheMastersLossBringsTheReplicaMachineUp) {
  ASSERT_NO_FATAL_FAILURE(run_and_synchronise({"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_REAL_HA=1",
                                               "HA_DOUBLES_REAL_CAPTURE=1", "HA_DOUBLES_REAL_RECEIVER=1"},
                                              {"CheckNetRes=True", "HATimestamp=5"}));
  const std::string esx = _root + "/esx1";
  const auto powered = [&] {
    for (const plat::vplat::vm_s& vm : plat::vplat::server_c(esx).vms())
      if (vm.uuid != "app-1" && vm.powered_on) return true;
    return false;
  };
  EXPECT_FALSE(powered());
  if (!GetParam()) {
    // While the scenario runs on the replica, the management's bootability
    // test of its machine is refused there: told, not answered, nothing touched.
    const std::string refused =
        ask(r, replica_port, "AssureVMBootableStop",
            {"ScenarioID=12", "HostIndex=2", "HostName=h2",
             "IpString=<?xml version=\"1.0\"?><cs><list><h IP=\"2130706433\" Port=\"1\" object_type=\"False\"/></list></cs>"});
    EXPECT_EQ(refused.find("Result="), std::string::npos) << refused;
    EXPECT_NE(trace(r).find("sending message: The scenario runs on this host"), std::string::npos) << refused;
    EXPECT_EQ(journal().find("power_off"), std::string::npos) << journal();
  }
  // The replica's is-alive checks, stopped while it synchronised, are back.
  ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(r), "SR00401") == 2; }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(r)) << "\n-----\n" << trace(r);
  master.kill();
  const char* lost = GetParam() ? "ER00341" : "SR00340";
  ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(r), lost) >= 1; }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(r));
  if (!GetParam()) {
    // Nothing is started before the management asks.
    EXPECT_FALSE(powered()) << journal();
    EXPECT_EQ(ha_test::count_filed(trace(r), "ER00341"), 0u) << ha_test::notification_lines(trace(r));
    // Asked by the management's connection to the replica, the master gone.
    const std::string asked =
        ask(r, replica_port, "StartP2VFailover",
            {"ScenarioID=12", "HostIndex=2", "run_reverse_scenario=False", "IpString="});
    ASSERT_NE(asked.find("Result=\"True\""), std::string::npos) << asked << trace(r);
  }
  ASSERT_TRUE(wait_for(powered, std::chrono::seconds(120))) << journal() << "\n----- replica\n" << trace(r);
  ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(r), "SR00318") == 1; }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(r));
  ASSERT_NO_FATAL_FAILURE(expect_machine_made(journal(), true));
  const std::string replica_trace = trace(r);
  EXPECT_TRUE(fs_filed_in_order(fs_filed_ids(replica_trace),
                                {lost, "SR00183", "IR03157", "IR06021", "IR03169", "IR06020", "SR00316", "SR00318"}))
      << ha_test::notification_lines(replica_trace);
  for (const char* failed : {"ER00400", "WR00298", "WR03111", "ER06013", "ER00320"})
    EXPECT_EQ(ha_test::count_filed(replica_trace, failed), 0u) << failed << ha_test::notification_lines(replica_trace);
  // One failover: the machine made once.
  EXPECT_EQ(ha_test::count_filed(replica_trace, "SR00183"), 1u) << ha_test::notification_lines(replica_trace);
}

INSTANTIATE_TEST_SUITE_P(, e2e_full_system_failover, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ByItself" : "Asked"; });

// The test's mapping: the machine's adapter on the mapped network, no
// internal network made; the test passes and is undone.
TEST_F(e2e_full_system_ar_mapped, TheTestsMachineJoinsTheMappedNetwork) {
  ASSERT_NO_FATAL_FAILURE(ready_for_a_test());
  ask(m, master_port, "RunAr", {"to=2", "Auto=True"});
  ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(r), "IR00344") == 1; }, std::chrono::seconds(120)))
      << journal() << "\n----- replica\n" << ha_test::notification_lines(trace(r));
  const std::string j = journal();
  EXPECT_NE(j.find("connect_network "), std::string::npos) << j;
  EXPECT_NE(j.find(" testlan mac="), std::string::npos) << j;
  EXPECT_EQ(j.find("create_internal_network"), std::string::npos) << j;
  EXPECT_LT(j.find("connect_network "), j.find("power_on ")) << j;
  ASSERT_NO_FATAL_FAILURE(expect_undone(j));
  EXPECT_EQ(ha_test::count_filed(trace(r), "SR00389"), 1u) << ha_test::notification_lines(trace(r));
  EXPECT_EQ(test_machines(), 0u) << j;
}

// A machine that never answers, the test stopped by the management while the
// replica waits for it: the wait ends there, the test is undone, and the
// replica resumes.
TEST_F(e2e_full_system_ar, AStopWhileTheMachineIsAwaitedEndsTheTestWithItsCleanUp) {
  std::ofstream(_root + "/esx1/vplat/faults.cfg") << "is_alive * 1 100000\n";
  ASSERT_NO_FATAL_FAILURE(ready_for_a_test());
  ask(m, master_port, "RunAr", {"to=2", "Auto=True"});
  // The alive checks under way.
  ASSERT_TRUE(wait_for([&] { return journal().find("is_alive ") != std::string::npos; }, std::chrono::seconds(120)))
      << journal() << "\n----- replica\n" << ha_test::notification_lines(trace(r));
  EXPECT_EQ(ha_test::count_filed(trace(r), "IR03151"), 0u) << ha_test::notification_lines(trace(r));
  const std::string stopped = ask(r, replica_port, "StopARFromControlService", {"ScenarioID=12", "HostIndex=2"});
  EXPECT_NE(stopped.find("Result=\"True\""), std::string::npos) << stopped;
  ASSERT_TRUE(wait_for([&] { return ha_test::count_filed(trace(r), "IR00344") == 1; }, std::chrono::seconds(120)))
      << journal() << "\n----- replica\n" << ha_test::notification_lines(trace(r));
  const std::string j = journal(), replica_trace = trace(r);
  ASSERT_NO_FATAL_FAILURE(expect_undone(j));
  EXPECT_EQ(test_machines(), 0u) << j;
  // Stopped, not timed out: the machine was not reported dead.
  EXPECT_EQ(ha_test::count_filed(replica_trace, "ER06013"), 0u) << ha_test::notification_lines(replica_trace);
  EXPECT_TRUE(fs_filed_in_order(fs_filed_ids(replica_trace), {"IR03157", "IR03169", "IR03151", "IR03152", "IR00344"}))
      << ha_test::notification_lines(replica_trace);
}
