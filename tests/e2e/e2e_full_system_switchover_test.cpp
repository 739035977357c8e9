// A full-system HA pair across two engine processes (haengine_doubles with
// the real synchronisation and the program's HA core): switched over by
// command, the new master's HA core runs the full-system controller against
// the simulated ESX server: the replica's disks leave the appliance, the
// last-state snapshot is taken, the machine is made, given its disks,
// powered on and found alive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_full_system.h"

namespace {

using e2e_full_system_fixtures::e2e_full_system;
using ha_test::xml_data;

class e2e_full_system_switchover : public e2e_full_system {
 protected:
  void SetUp() override {
    e2e_full_system::SetUp();
    if (HasFatalFailure()) return;
    const std::string platform = "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                                 xml_data("FailoverHost", "True", "Bool") +
                                 xml_data("VirtualPlatformType", "Esx", "VirtualPlatformType") +
                                 xml_data("VirtualPlatform", "esx1.test", "String") +
                                 xml_data("VirtualPlatformPort", "443", "Number") +
                                 xml_data("storage_id", "[ds1]", "String") +
                                 xml_data("VirtualMachineName", "rep", "String") + "</object>";
    const std::string pair =
        xml_data("DescendantID", "13", "Number") + xml_data("IsForward", "True", "Bool") +
        "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "h1", "String") +
        xml_data("FromMasterPingIP", "127.0.0.1", "IPAddr") + xml_data("FromReplicaPingIP", "127.0.0.1", "IPAddr") +
        xml_data("Automatic", "False", "Bool") + xml_data("RunReverse", "False", "Bool") + "</object>";
    const std::string hosts =
        ha_test::local_node(1, master_port, "E:/", xml_data("Role", "Master", "String"),
                            ha_test::local_node(2, replica_port, "C:/copy", xml_data("Role", "Replica", "String"),
                                                platform));
    std::ofstream(config_dir(m, master_port) + "/12_1.vkf")
        << ha_test::scenario_file({.id = 12, .name = "S12", .application = "FullSystem", .product = "Ha"}, pair,
                                  hosts);
  }
  std::string journal() const { return ha_test::read_text(_root + "/esx1/vplat/journal"); }
};

}  // namespace

// Off until the master's switch-over task goes past the replica's answer to
// StopIsAlive: on loopback it ends there, and the new master's HA core never
// reaches the full-system step (nothing is detached, no machine is made).
TEST_F(e2e_full_system_switchover, DISABLED_TheReplicaMachineIsMadeGivenItsDisksAndPoweredOn) {
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, master_port}, {{&replica, r, replica_port}},
                                        {"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_REAL_HA=1"}));
  // An HA pair runs with the management's HA timestamp.
  const std::string run = send(m, master_port, "Run", {"CheckNetRes=True", "HATimestamp=5"});
  ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run << trace(m);
  ASSERT_TRUE(wait_running(r, replica_port, std::chrono::seconds(60))) << trace(r) << "\n----- master\n" << trace(m);
  const std::string synced = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(synced.find("Result=\"True\""), std::string::npos) << synced;
  const std::string mounted = volume_folder(r, "P:/vm/12/E/");
  ASSERT_FALSE(mounted.empty()) << trace(r);
  ASSERT_TRUE(wait_for([&] { return tree(mounted) == tree(m + "/drives/E"); }, std::chrono::seconds(60))) << trace(r);

  const std::string over = send(m, master_port, "StartSwitchover", {"run_reverse_scenario=False"});
  ASSERT_NE(over.find("Result=\"True\""), std::string::npos) << over << trace(m);
  const std::string esx = _root + "/esx1";
  const auto powered = [&] {
    for (const plat::vplat::vm_s& vm : plat::vplat::server_c(esx).vms())
      if (vm.uuid != "app-1" && vm.powered_on) return true;
    return false;
  };
  ASSERT_TRUE(wait_for(powered, std::chrono::seconds(120)))
      << journal() << "\n----- replica\n" << trace(r) << "\n----- master\n" << trace(m);
  const std::string j = journal();
  // The disks left the appliance before the machine was made and started.
  const size_t concealed = j.find("detach_disk app-1 ");
  const size_t snapshot = j.find("create_snapshot ");
  const size_t on = j.find("power_on ");
  ASSERT_NE(concealed, std::string::npos) << j;
  ASSERT_NE(snapshot, std::string::npos) << j;
  ASSERT_NE(on, std::string::npos) << j;
  EXPECT_LT(concealed, on) << j;
  EXPECT_TRUE(j.find("create_vm ") != std::string::npos || j.find("register_vm ") != std::string::npos) << j;
  EXPECT_NE(j.find("config_vm "), std::string::npos) << j;
  EXPECT_NE(j.find("is_alive ", on), std::string::npos) << j;
  // The machine holds the deployed disk, and its snapshot was made.
  for (const plat::vplat::vm_s& vm : plat::vplat::server_c(esx).vms()) {
    if (vm.uuid == "app-1") {
      EXPECT_TRUE(vm.disks.empty()) << "the appliance still holds a disk\n" << j;
      continue;
    }
    SCOPED_TRACE(vm.uuid);
    ASSERT_EQ(vm.disks.size(), 1u) << j;
    EXPECT_NE(vm.disks[0].find("DISK00"), std::string::npos) << vm.disks[0];
  }
  EXPECT_EQ(ha_test::count_filed(trace(r), "SR00183"), 1u) << ha_test::notification_lines(trace(r));
  EXPECT_EQ(ha_test::count_filed(trace(r), "ER00400"), 0u) << ha_test::notification_lines(trace(r));
}
