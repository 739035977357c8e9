// The machine's power, configuration and life cycle against the fake
// endpoint, on test time: free SCSI slots and added controllers, power
// changes with the faults that count as done, the guest shutdown's checks,
// reconfiguration and removal.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "held_clock.h"
#include "standing_clock.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vmware/virtual_machine.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
namespace vsphere_n = ha_test::vsphere_n;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The key goes into both the device key and the file name, so disk 2000 is backed by "[shared]
// m/d2000.vmdk". The controller lookup further down finds its disk by that name.
std::string disk_xml(int key, int controller, int unit) {
  return "<device xsi:type=\"VirtualDisk\"><key>" + std::to_string(key) + "</key><backing xsi:type=\""
         "VirtualDiskFlatVer2BackingInfo\"><fileName>[shared] m/d" + std::to_string(key) + ".vmdk</fileName>"
         "<diskMode>persistent</diskMode></backing><controllerKey>" + std::to_string(controller) +
         "</controllerKey><unitNumber>" + std::to_string(unit) + "</unitNumber><capacityInKB>1024</capacityInKB>"
         "</device>";
}

// Four controllers with 15 disks each (every unit but the controller's 7).
std::string full_controllers() {
  std::string d = vsphere_n::all_controllers_xml();
  int key = 2000;
  // The disks name their controllers by key, 1000 to 1003. Four controllers times 15 units gives
  // 60 disks, with keys 2000 to 2059.
  for (int c = 1000; c < 1004; ++c)
    for (int u = 0; u < 16; ++u)
      if (u != 7) d += disk_xml(key++, c, u);
  return d;
}

std::string machine(const std::string& id, const std::string& devices, const std::string& power,
                    const std::string& props = "", bool location = false) {
  std::string x = vsphere_n::vm_xml(id, id + "-name", devices, power, "host-55", props);
  if (location) {
    // 15 is the length of "</instanceUuid>", so the location lands directly behind that element.
    // The position is used as found, so the tag has to be in the text that vm_xml returns.
    const size_t at = x.find("</instanceUuid>") + 15;
    x.insert(at, "<locationId>564d-old</locationId>");
  }
  return x;
}

// Each machine stands for one case: vm-1 has one disk, vm-2 is off with no controller, vm-3 is
// full, vm-4 has two BusLogic controllers, vm-5 mixes two kinds, vm-6 has a disk beyond the unit
// range, vm-7 has a guest that never shuts down and vm-8 is off with a location to clear. All of
// them sit on host-55; host-41 is there for its older version.
std::string inventory() {
  using namespace vsphere_n;
  const std::string one = controller_xml("VirtualLsiLogicController", 1000);
  return inventory_head("pw") +
         " <object type=\"Folder\" id=\"ha-folder-root\" name=\"ha-folder-root\">\n"
         "  <object type=\"Datacenter\" id=\"ha-datacenter\" name=\"ha-datacenter\">\n"
         "   <object type=\"Folder\" id=\"ha-folder-vm\" name=\"vm\" role=\"vmFolder\">\n" +
         machine("vm-1", one + disk_xml(2000, 1000, 0), "poweredOn") + machine("vm-2", "", "poweredOff") +
         machine("vm-3", full_controllers(), "poweredOn") +
         machine("vm-4", controller_xml("VirtualBusLogicController", 1000) +
                             controller_xml("VirtualBusLogicController", 1001),
                 "poweredOn") +
         machine("vm-5", one + controller_xml("ParaVirtualSCSIController", 1001), "poweredOn") +
         machine("vm-6", one + disk_xml(2000, 1000, 16) + disk_xml(2001, 1000, 3), "poweredOn") +
         machine("vm-7", one, "poweredOn", "<prop name=\"guestShutdown\">never</prop>") +
         machine("vm-8", one, "poweredOff", "", true) +
         "   </object>\n"
         "   <object type=\"Folder\" id=\"ha-folder-host\" name=\"host\" role=\"hostFolder\">\n" +
         host_xml("host-55", "esx55.example", "5.5.0", "1331820", "", "") +
         host_xml("host-41", "esx41.example", "4.1.0", "260247", "", "") +
         "   </object>\n  </object>\n </object>\n</inventory>\n";
}

class vmware_vm_power : public testing::Test {
 protected:
  // The order matters: the clock is set to let pauses pass before anything can wait, and the fake
  // has to be running before the connection is made, because its port is needed. The trace filter
  // names virtual_machine.cpp, since the tests look for messages by their text.
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File virtual_machine.cpp +note +debug")) << buf;
    standing.clock.pauses_pass = true;
    fake = std::make_unique<vsphere_fixture_c>(vsphere_fixture_c::options_s{.inventory = inventory()});
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
    ASSERT_EQ(vim->error_holder().get_error_code(), 0);
  }
  size_t requests(const std::string& part) const {
    return occurrences(fake->requests(), part);
  }
  // Every call builds a new machine object, so a check made after a change does not lean on what
  // an earlier object held. The connection is borrowed from the fixture and must outlive the
  // object.
  virtual_machine_c vm(const char16_t* id) { return virtual_machine_c(id, vim.get()); }

  // Members are destroyed in reverse order: the connection goes first, while the endpoint and the
  // test clock it works with still exist.
  ha_test::standing_clock_ct<held_clock_c> standing;
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<vim_c> vim;
};

// The count covers controllers that could still be added, up to four with 15 usable units each, 60
// in all. One disk leaves 59, no controller at all still gives 60, and vm-4 has 30 on its two
// controllers plus 30 on two more to come.
TEST_F(vmware_vm_power, free_disk_slots) {
  struct {
    const char16_t* id;
    int32_t free;
  } cases[] = {{u"vm-1", 59}, {u"vm-2", 60}, {u"vm-3", 0}, {u"vm-4", 30 + 30}};
  for (const auto& c : cases) EXPECT_EQ(vm(c.id).get_free_disk_num(), c.free) << std::string(c.id, c.id + 4);
  // The controller's own unit 7 is never free; a disk at unit 16 takes nothing.
  std::multimap<int32_t, int32_t> ports;
  // Starting at -1 shows that the call itself writes the number of controllers.
  int32_t controllers = -1;
  ASSERT_TRUE(vm(u"vm-6").get_available_scsi_port(ports, controllers));
  EXPECT_EQ(controllers, 1);
  std::multimap<int32_t, int32_t> want;
  // Ports are pairs of controller key and unit. Of the units 0 to 15, 7 is reserved and 3 holds a
  // disk, so 14 pairs under key 1000 remain.
  for (int u = 0; u < 16; ++u)
    if (u != 7 && u != 3) want.emplace(1000, u);
  EXPECT_EQ(ports, want);
}

// A new controller copies the kind already present, and the LSI kind is used where there is none.
// With LSI and ParaVirtual side by side, as on vm-5, the LSI kind is chosen. The bus is the next
// number: two controllers take 0 and 1, so the third gets 2, and the first on vm-2 gets 0.
TEST_F(vmware_vm_power, a_controller_of_the_kind_there_is) {
  struct {
    const char16_t* id;
    const char* request;  // what the reconfiguration asks for
  } cases[] = {
      {u"vm-4", "deviceChange=add:VirtualBusLogicController:key=-1:bus=2:sharedBus=noSharing"},
      {u"vm-5", "deviceChange=add:VirtualLsiLogicController:key=-1:bus=2:sharedBus=noSharing"},
      {u"vm-2", "deviceChange=add:VirtualLsiLogicController:key=-1:bus=0:sharedBus=noSharing"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(vm(c.id).add_scsi_controller());
    // The log is searched from its beginning, but the three expected requests differ in kind or
    // bus, so each can be counted once without taking the others away.
    EXPECT_EQ(requests(c.request), 1u) << c.request;
  }
  // The fake now lists three BusLogic controllers.
  EXPECT_EQ(vm(u"vm-4").get_free_disk_num(), 45 + 15);
  {
    trace_capture_c trace;
    // The rows above have already logged reconfigurations, so the count is compared with this one
    // to show that a full machine is refused without a request.
    const size_t before = requests("ReconfigVM_Task");
    EXPECT_FALSE(vm(u"vm-3").add_scsi_controller());
    EXPECT_TRUE(trace.holds("SCSI controller already reach the max number, cannot add new controller."));
    EXPECT_EQ(requests("ReconfigVM_Task"), before);
  }
  // The disk's controller by the disk's exact name.
  ns1__VirtualSCSIController controller;
  ns1__VirtualDisk disk;
  virtual_machine_c one = vm(u"vm-1");
  ASSERT_TRUE(one.get_disk_controller(u"[shared] m/d2000.vmdk", controller, disk));
  EXPECT_EQ(controller.key, 1000);
  EXPECT_EQ(disk.key, 2000);
  trace_capture_c trace;
  // The name differs from the disk's only in the case of one letter, and the lookup must still
  // fail.
  EXPECT_FALSE(one.get_disk_controller(u"[shared] m/D2000.vmdk", controller, disk));
  EXPECT_TRUE(trace.holds("Disk controller is not found!"));
}

TEST_F(vmware_vm_power, power_off_and_the_faults_that_count_as_off) {
  EXPECT_TRUE(vm(u"vm-2").power_off());
  EXPECT_EQ(requests("PowerOffVM_Task"), 0u);
  struct {
    const char* faults;
    bool ok;
  } cases[] = {{"PowerOffVM_Task fault InvalidPowerState 1\n", true}, {"PowerOffVM_Task fault NoPermission 1\n", false}};
  // The faulted calls leave vm-1 running, even the one whose InvalidPowerState is reported as
  // success. That is why the plain power-off below still has work to do, and why the final count
  // is three: two faulted requests and one real one.
  for (const auto& c : cases) {
    fake->faults(c.faults);
    EXPECT_EQ(vm(u"vm-1").power_off(), c.ok) << c.faults;
  }
  fake->faults("");
  EXPECT_TRUE(vm(u"vm-1").power_off());
  // State 1 is off; the tests below expect 0 for a running machine and 2 for a suspended one.
  EXPECT_EQ(vm(u"vm-1").get_power_state(), 1);
  // Off already: no second call, which a real endpoint would refuse.
  EXPECT_TRUE(vm(u"vm-1").power_off());
  EXPECT_EQ(requests("PowerOffVM_Task"), 3u);
}

TEST_F(vmware_vm_power, shutdown_waits_sixty_checks_on_a_guest_that_stays_up) {
  trace_capture_c trace;
  const int64_t start = plat::clock().mono_ms();
  EXPECT_FALSE(vm(u"vm-7").shutdown());
  // Sixty checks with five seconds between them make exactly 300,000 ms. The equality holds
  // because the pauses run on test time; a real clock would add the time taken by the requests.
  EXPECT_EQ(plat::clock().mono_ms() - start, 300'000);
  EXPECT_EQ(occurrences(trace.text(), "Waiting for the virtual machine shutdown. Remaining checking times"), 60u);
  // Despite its wording the message counts seconds, not checks: it starts at 300, drops by 5 each
  // time and ends at 5, so 0 is never printed.
  EXPECT_TRUE(trace.holds("Remaining checking times 300 every 5 seconds."));
  EXPECT_TRUE(trace.holds("Remaining checking times 5 every 5 seconds."));
  EXPECT_FALSE(trace.holds("Remaining checking times 0 every"));
}

TEST_F(vmware_vm_power, shutdown_already_in_progress_and_without_an_answer) {
  virtual_machine_c one = vm(u"vm-1");
  // This sends the request without waiting for the guest, so that the shutdown below meets one
  // already in progress.
  ASSERT_TRUE(one._shutdown());
  {
    // The fake answers the second request TaskInProgress; the guest is off at the first check.
    trace_capture_c trace;
    EXPECT_TRUE(one.shutdown());
    EXPECT_TRUE(trace.holds("The operation is not allowed in the current state."));
    EXPECT_TRUE(trace.holds("Shutdown virtual machine successfully."));
    EXPECT_FALSE(trace.holds("Remaining checking times"));
  }
  // Off: InvalidPowerState counts as done as well.
  EXPECT_TRUE(one.shutdown());
  // NoPermission is not among the faults that count as done, so the call fails at once instead of
  // waiting for the guest.
  fake->faults("ShutdownGuest fault NoPermission 1\n");
  EXPECT_FALSE(vm(u"vm-5").shutdown());
  // With the endpoint stopped there is no fault to read, hence the "Unknown error" text. This has
  // to come last, as nothing after it can reach the fake.
  fake->stop();
  trace_capture_c trace;
  EXPECT_FALSE(vm(u"vm-5").shutdown());
  EXPECT_TRUE(trace.holds("ShutdownGuest failed. Unknown error"));
}

TEST_F(vmware_vm_power, power_on_clears_the_location_first) {
  EXPECT_TRUE(vm(u"vm-2").power_on());
  EXPECT_EQ(requests("ReconfigVM_Task"), 0u);
  EXPECT_EQ(vm(u"vm-2").get_power_state(), 0);
  // The reconfiguration is accepted but its task fails. Power-on must then stop, which the count
  // of zero PowerOnVM_Task requests shows.
  fake->faults("ReconfigVM_Task task error busy 1\n");
  EXPECT_FALSE(vm(u"vm-8").power_on());
  // The line break in the searched text pins the value as empty: any location left in the request
  // would stand before it.
  EXPECT_EQ(requests("ReconfigVM_Task _this=VirtualMachine:vm-8 locationId=\n"), 1u);
  EXPECT_EQ(requests("PowerOnVM_Task _this=VirtualMachine:vm-8"), 0u);
  EXPECT_TRUE(vm(u"vm-8").power_on());
  EXPECT_EQ(requests("PowerOnVM_Task _this=VirtualMachine:vm-8"), 1u);
  EXPECT_EQ(vm(u"vm-8").get_power_state(), 0);
  // The location is gone: the next power-on after a power-off sends one task.
  ASSERT_TRUE(vm(u"vm-8").power_off());
  EXPECT_TRUE(vm(u"vm-8").power_on());
  // Two in all: the failed attempt and the one that cleared the location. The last power-on added
  // none.
  EXPECT_EQ(requests("ReconfigVM_Task _this=VirtualMachine:vm-8"), 2u);
}

TEST_F(vmware_vm_power, suspend_reset_and_their_power_states) {
  EXPECT_TRUE(vm(u"vm-1").reset());
  EXPECT_TRUE(vm(u"vm-1").suspend());
  EXPECT_EQ(vm(u"vm-1").get_power_state(), 2);
  {
    trace_capture_c trace;
    EXPECT_FALSE(vm(u"vm-1").reset());
    // A reset of a suspended machine is refused by the call itself, while the suspend below is
    // accepted and fails in its task; the two leave different messages. "_USCORE" is how gSOAP
    // writes an underscore in a generated name.
    EXPECT_TRUE(trace.holds("call API ResetVM_USCORETask failed!"));
  }
  fake->faults("SuspendVM_Task task error stuck 1\n");
  trace_capture_c trace;
  EXPECT_FALSE(vm(u"vm-4").suspend());
  EXPECT_TRUE(trace.holds("wait SuspendVM_USCORETask task failed!"));
  EXPECT_EQ(vm(u"vm-4").get_power_state(), 0);
}

// The firmware setting is dropped for the 4.1.0 host and the configuration still succeeds. The
// machine sits on host-55 in both rows, so the choice follows the host_id in the settings, not the
// host the machine is on.
TEST_F(vmware_vm_power, configuration_as_the_host_allows) {
  struct {
    const char16_t* host;
    bool efi;
  } cases[] = {{u"host-55", true}, {u"host-41", false}};
  for (const auto& c : cases) {
    virtualization::vm_settings_s s;
    s.host_id = c.host;
    s.processors = 2;
    s.memory_mb = 4096;
    s.firmware = 1;
    ASSERT_TRUE(vm(u"vm-2").config_vm(s));
    const std::string log = fake->requests();
    // The log keeps growing, so only its last reconfiguration is examined; otherwise the first
    // row's efi would also be found in the second.
    const std::string last = log.substr(log.rfind("ReconfigVM_Task"));
    EXPECT_NE(last.find("numCPUs=2 memoryMB=4096"), std::string::npos) << last;
    EXPECT_EQ(last.find("firmware=efi") != std::string::npos, c.efi) << last;
  }
  EXPECT_TRUE(vm(u"vm-2").set_cpu_core(6));
  EXPECT_TRUE(vm(u"vm-2").set_memory_size(1024));
  vm_hardware_s hw;
  ASSERT_TRUE(vm(u"vm-2").get_hardware(hw));
  // The memory was set after the processors, so reading 6 here also shows that the second change
  // left the first alone.
  EXPECT_EQ(hw.cpu_count, 6);
  EXPECT_EQ(hw.memory_mb, 1024);
  // The accented letter takes the name through UTF-16 and UTF-8: it must read back unchanged and
  // stand correctly in the fake's inventory.
  EXPECT_TRUE(vm(u"vm-2").rename(u"replica-é"));
  EXPECT_EQ(vm(u"vm-2").get_name(), u"replica-é");
  EXPECT_NE(fake->inventory().find("name=\"replica-é\""), std::string::npos);
}

TEST_F(vmware_vm_power, destroy_and_unregister_leave_the_inventory) {
  EXPECT_TRUE(vm(u"vm-4").unregister());
  EXPECT_TRUE(vm(u"vm-5").destroy());
  const std::string inv = fake->inventory();
  EXPECT_EQ(inv.find("id=\"vm-4\""), std::string::npos);
  EXPECT_EQ(inv.find("id=\"vm-5\""), std::string::npos);
  EXPECT_FALSE(vm(u"vm-4").unregister());
  // A machine built without id or connection has no reference, and destroy must refuse it with a
  // message.
  virtual_machine_c none;
  trace_capture_c trace;
  EXPECT_FALSE(none.destroy());
  EXPECT_TRUE(trace.holds("destroy: vm reference is not valid!"));
}

}  // namespace
