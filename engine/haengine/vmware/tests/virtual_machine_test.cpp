// The virtual-machine handle against the fake endpoint: its readers, hardware
// and disk lists, and where a machine lives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vmware/virtual_machine.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;

// One class serves both suites through the aliases below. gtest names a suite by the word given to
// TEST_P, so each alias is instantiated with its own product and its tests run against that
// product alone.
class vmware_vm_handle : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    // The tests look for note and debug lines of virtual_machine.cpp, so these levels have to be
    // switched on before a handle is used.
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File virtual_machine.cpp +note +debug")) << buf;
    // A parameter other than "vcenter" selects the ESXi inventory.
    const bool vcenter = std::string(GetParam()) == "vcenter";
    fake = std::make_unique<vsphere_fixture_c>(vsphere_fixture_c::options_s{
        .inventory = vcenter ? ha_test::vsphere_vcenter_inventory("pw") : ha_test::vsphere_esxi_inventory("pw"),
        .product = GetParam()});
    // The fixture picks the port, so the endpoint has to exist before the client. The password is
    // the one the inventory was built with.
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
    ASSERT_EQ(vim->error_holder().get_error_code(), 0);
  }
  // Declared before the client so that it is destroyed after it, and the client never outlives its
  // endpoint.
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<vim_c> vim;
};

TEST(vmware_vm_default, not_valid_unknown_power_and_empty_name) {
  char buf[256];
  size_t size = sizeof buf;
  // This test does not use the fixture, so it has to switch on the trace levels itself.
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File virtual_machine.cpp +note +debug")) << buf;
  virtual_machine_c vm;
  {
    trace_capture_c trace;
    EXPECT_FALSE(vm.is_valid());
    EXPECT_TRUE(trace.holds("The virtual machine is not initialized."));
  }
  // 3 stands for a state that could not be read. The known states seen in these tests are 0 for
  // vm-1, 2 for vm-2 and 1 for vm-30.
  EXPECT_EQ(vm.get_power_state(), 3);
  EXPECT_EQ(vm.get_name(), u"");
  EXPECT_EQ(vm.get_storage(), u"");
  std::vector<std::u16string> files;
  // Readers that fill a list report failure by their result, while those that return text can only
  // give an empty string.
  EXPECT_FALSE(vm.get_disk_files(files));
  EXPECT_FALSE(vm.get_accessible_hosts(files));
}

using vmware_vm_esxi = vmware_vm_handle;

TEST_P(vmware_vm_esxi, readers_power_states_hardware_and_disks) {
  virtual_machine_c vm(u"vm-1", vim.get());
  ASSERT_TRUE(vm.is_valid());
  EXPECT_EQ(vm.get_name(), u"web01");
  EXPECT_EQ(vm.get_power_state(), 0);
  EXPECT_EQ(vm.get_vm_path_name(), u"[shared] web01/web01.vmx");
  // Both directories keep the datastore prefix and end in a slash, so a file name can be appended
  // as it is.
  EXPECT_EQ(vm.get_log_directory(), u"[shared] web01/");
  EXPECT_EQ(vm.get_snapshot_directory(), u"[shared] web01/");
  EXPECT_EQ(vm.get_uuid(), u"4201-vm-1");
  EXPECT_EQ(vm.get_guest_full_name(), u"Microsoft Windows Server 2016 (64-bit)");
  EXPECT_EQ(vm.get_guest_host_name(), u"web01.example");
  EXPECT_EQ(vm.get_guest_ip_address(), u"10.0.0.5");
  EXPECT_EQ(vm.get_host_id(), u"ha-host");
  ns1__VirtualMachineSnapshotInfo* snap = vm._get_vm_snapshot_info();
  ASSERT_NE(snap, nullptr);
  ASSERT_NE(snap->currentSnapshot, nullptr);
  EXPECT_EQ(snap->currentSnapshot->__item, "snapshot-vm-1");
  std::vector<std::u16string> config;
  ASSERT_TRUE(vm.get_config_files(config));
  // These are bare file names without datastore or folder, unlike the path of the vmx file above.
  EXPECT_EQ(config, (std::vector<std::u16string>{u"web01.nvram", u"web01.vmsd"}));
  // The LSI Logic controller only, of the four kinds.
  vm_hardware_s hw;
  ASSERT_TRUE(vm.get_hardware(hw));
  EXPECT_EQ(hw.cpu_count, 4);
  EXPECT_EQ(hw.memory_mb, 8192);
  ASSERT_EQ(hw.controllers.size(), 1u);
  EXPECT_EQ(hw.controllers[0].key, 1000);
  EXPECT_EQ(hw.controllers[0].controller_key, 100);
  EXPECT_EQ(hw.controllers[0].unit_number, 3);
  // The flat disk, not the raw-mapped one; appended on each call.
  std::vector<std::u16string> disks;
  ASSERT_TRUE(vm.get_disk_files(disks));
  ASSERT_TRUE(vm.get_disk_files(disks));
  EXPECT_EQ(disks, (std::vector<std::u16string>{u"[shared] web01/web01.vmdk", u"[shared] web01/web01.vmdk"}));
  // Re-targeted: every reader reads the other machine, the tree stays.
  vm.snapshot_tree().name = u"kept";
  // The same object now points at another machine. A name or power state remembered from vm-1
  // would show up in the checks that follow.
  vm.set_proxy_obj_ref(u"vm-2", vim.get());
  EXPECT_EQ(vm.get_name(), u"db01");
  EXPECT_EQ(vm.get_power_state(), 2);
  EXPECT_EQ(vm.snapshot_tree().name, u"kept");
  vm_hardware_s pv;
  ASSERT_TRUE(vm.get_hardware(pv));
  // This machine's controller is a paravirtual one, which the list does not take; processors and
  // memory are read all the same.
  EXPECT_TRUE(pv.controllers.empty());
  EXPECT_EQ(pv.cpu_count, 4);
  EXPECT_EQ(pv.memory_mb, 8192);
  // A copy takes both the reference to the machine and the snapshot tree with it.
  virtual_machine_c copy = vm;
  EXPECT_EQ(copy.get_name(), u"db01");
  EXPECT_EQ(copy.snapshot_tree().name, u"kept");
  // A runtime the endpoint refuses is unknown, not powered off.
  fake->faults("RetrieveProperties:vm-2 fault NoPermission\n");
  trace_capture_c trace;
  EXPECT_EQ(vm.get_power_state(), 3);
  EXPECT_TRUE(trace.holds("_get_vm_runtime_info: unable to get object content."));
}

TEST_P(vmware_vm_esxi, a_controller_without_its_place_is_left_out) {
  using namespace ha_test::vsphere_n;
  std::string inv = ha_test::vsphere_esxi_inventory("pw");
  // vm-2's controller loses its unitNumber.
  const std::string unit = "<unitNumber>3</unitNumber><busNumber>0</busNumber>";
  // The inner search moves to vm-2 first, so the controller of an earlier machine is not edited by
  // mistake. If the id is absent, the outer search starts at npos, finds nothing, and the
  // assertion below stops the test.
  const size_t at = inv.find(unit, inv.find("id=\"vm-2\""));
  ASSERT_NE(at, std::string::npos);
  inv.replace(at, unit.size(), "<busNumber>0</busNumber>");
  // The 25 characters are exactly the type name "ParaVirtualSCSIController"; the key in the search
  // text only picks the right device and stays in place. As an LSI Logic controller the device
  // would be listed, so the lack of a unit number is the only reason left to drop it.
  inv.replace(inv.find("ParaVirtualSCSIController\"><key>1000"), 25, "VirtualLsiLogicController");
  // The inventory is read when the endpoint starts, so the edited text needs a new endpoint, and a
  // new client for its port.
  fake.reset();
  fake = std::make_unique<vsphere_fixture_c>(vsphere_fixture_c::options_s{.inventory = inv});
  vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
  virtual_machine_c vm(u"vm-2", vim.get());
  trace_capture_c trace;
  vm_hardware_s hw;
  // Leaving out a controller is not a failure: the call still succeeds and the reason goes to the
  // trace.
  ASSERT_TRUE(vm.get_hardware(hw));
  EXPECT_TRUE(hw.controllers.empty());
  EXPECT_TRUE(trace.holds("has no controller key or unit number; left out.")) << trace.text();
}

TEST_P(vmware_vm_esxi, placement_on_a_host) {
  virtual_machine_c vm(u"vm-2", vim.get());
  // Two folders deep under the machine folder.
  EXPECT_EQ(vm.get_datacenter(u"", u""), u"ha-datacenter");
  EXPECT_EQ(vm.get_storage(), u"datastore-51");
  // A machine without a resource pool gives an empty id, not an error.
  EXPECT_EQ(vm.get_pool(), u"");
  vm.set_proxy_obj_ref(u"vm-1", vim.get());
  EXPECT_EQ(vm.get_pool(), u"ha-root-pool");
  // Empty arguments start the climb at the machine itself; an id with its type starts it at that
  // object, as the last check here does.
  EXPECT_EQ(vm.get_computer_resource(u"", u""), u"ha-compute-res");
  std::vector<std::u16string> stores;
  ASSERT_TRUE(vm.get_accessible_storages(stores));
  EXPECT_EQ(stores, (std::vector<std::u16string>{u"datastore-50", u"datastore-51"}));
  // A start whose parent is not a folder has no datacenter.
  EXPECT_EQ(vm.get_datacenter(u"ha-root-pool", u"ResourcePool"), u"");
}

// Without an instantiation gtest has no parameter to run the suite with and reports it as a
// failure.
INSTANTIATE_TEST_SUITE_P(esxi, vmware_vm_esxi, testing::Values("esxi"));

using vmware_vm_vcenter = vmware_vm_handle;

TEST_P(vmware_vm_vcenter, placement_in_a_cluster) {
  virtual_machine_c vm(u"vm-30", vim.get());
  EXPECT_EQ(vm.get_power_state(), 1);
  // This is the innermost pool, the one the machine sits in directly. The compute resource below
  // is found only by climbing through the parent pools until the owner is no longer a pool.
  EXPECT_EQ(vm.get_pool(), u"resgroup-41");
  // tier2 in tier1 in the cluster's root pool.
  EXPECT_EQ(vm.get_computer_resource(u"", u""), u"domain-c7");
  EXPECT_EQ(vm.get_datacenter(u"", u""), u"datacenter-2");
  // shared: read-only on host-11, read-write on host-12.
  std::vector<std::u16string> hosts;
  ASSERT_TRUE(vm.get_accessible_hosts(hosts));
  EXPECT_EQ(hosts, (std::vector<std::u16string>{u"host-12"}));
  // host-11 writes local11; vsan's mount lacks the accessible flag.
  std::vector<std::u16string> stores;
  ASSERT_TRUE(vm.get_accessible_storages(stores));
  EXPECT_EQ(stores, (std::vector<std::u16string>{u"datastore-52"}));
}

TEST_P(vmware_vm_vcenter, a_machine_without_datastores) {
  std::string inv = ha_test::vsphere_vcenter_inventory("pw");
  // The text runs into the next property so that it matches only where a datastore list stands
  // right before a resource pool. The replacement puts that second part back.
  const std::string refs = "<prop name=\"datastore\" refs=\"Datastore:datastore-50\"/><prop name=\"resourcePool\"";
  ASSERT_NE(inv.find(refs), std::string::npos);
  inv.replace(inv.find(refs), refs.size(), "<prop name=\"resourcePool\"");
  fake.reset();
  // The product is named again because a new endpoint does not take it from the test's parameter.
  fake = std::make_unique<vsphere_fixture_c>(vsphere_fixture_c::options_s{.inventory = inv, .product = "vcenter"});
  vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
  virtual_machine_c vm(u"vm-30", vim.get());
  EXPECT_EQ(vm.get_storage(), u"");
  std::vector<std::u16string> hosts;
  // No datastores counts as a failure here, not as a success with an empty list.
  EXPECT_FALSE(vm.get_accessible_hosts(hosts));
  EXPECT_TRUE(hosts.empty());
}

// A recorded reply with fields and subtypes the description lacks: the named
// fields decode, the rest is passed over.
TEST_P(vmware_vm_vcenter, recorded_replies_with_unknown_fields_and_types) {
  // The reply mixes what must be taken with what must be passed over: an NVMe controller beside an
  // LSI Logic one with an extra field, and a sparse-backed disk beside a flat one whose backing
  // has an unknown keyId. One controller and one disk should remain.
  const std::string body =
      "<returnval xmlns=\"urn:vim25\"><obj type=\"VirtualMachine\">vm-30</obj><propSet><name>config</name>"
      "<val xsi:type=\"VirtualMachineConfigInfo\"><changeVersion>x</changeVersion><name>rec</name><guestId>g"
      "</guestId><version>vmx-19</version><uuid>u</uuid><npivTemporaryDisabled>true</npivTemporaryDisabled>"
      "<template>false</template><guestFullName>Recorded</guestFullName><hardware><numCPU>2</numCPU><memoryMB>"
      "1024</memoryMB><device xsi:type=\"VirtualNVMEController\"><key>31000</key><busNumber>0</busNumber></device>"
      "<device xsi:type=\"VirtualLsiLogicController\"><key>1000</key><controllerKey>100</controllerKey><unitNumber>"
      "3</unitNumber><busNumber>0</busNumber><sharedBus>noSharing</sharedBus><futureField>1</futureField></device>"
      "<device xsi:type=\"VirtualDisk\"><key>2000</key><backing xsi:type=\"VirtualDiskSeSparseBackingInfo\">"
      "<fileName>[ds] se.vmdk</fileName></backing><capacityInKB>1</capacityInKB></device>"
      "<device xsi:type=\"VirtualDisk\"><key>2001</key><backing xsi:type=\"VirtualDiskFlatVer2BackingInfo\">"
      "<fileName>[ds] rec.vmdk</fileName><diskMode>persistent</diskMode><keyId><keyId>k</keyId></keyId></backing>"
      "<vDiskId><id>1</id></vDiskId><capacityInKB>1</capacityInKB></device></hardware><files><vmPathName>"
      "[ds] rec.vmx</vmPathName><ftMetadataDirectory>x</ftMetadataDirectory></files></val></propSet></returnval>";
  // The file goes into the endpoint's own vsphere folder, where the rule below finds it by its
  // bare name.
  ha_test::vsphere_n::write_text(fake->root + "/vsphere/recorded.xml", body);
  // The count of 3 covers get_hardware, get_disk_files and get_vm_path_name, one property request
  // each. The fourth request, from get_name, then reaches the inventory and gives web02 and not
  // the recorded "rec". A reader that starts to send a second request would upset this count.
  fake->faults("RetrieveProperties verbatim recorded.xml 3\n");
  virtual_machine_c vm(u"vm-30", vim.get());
  vm_hardware_s hw;
  ASSERT_TRUE(vm.get_hardware(hw));
  EXPECT_EQ(hw.cpu_count, 2);
  ASSERT_EQ(hw.controllers.size(), 1u);
  EXPECT_EQ(hw.controllers[0].unit_number, 3);
  std::vector<std::u16string> disks;
  ASSERT_TRUE(vm.get_disk_files(disks));
  EXPECT_EQ(disks, (std::vector<std::u16string>{u"[ds] rec.vmdk"}));
  EXPECT_EQ(vm.get_vm_path_name(), u"[ds] rec.vmx");
  // Past the recorded replies, the inventory's own again.
  EXPECT_EQ(vm.get_name(), u"web02");
}

INSTANTIATE_TEST_SUITE_P(vcenter, vmware_vm_vcenter, testing::Values("vcenter"));

}  // namespace
