// The snapshot, disk and network objects of the unified interface against
// the fake endpoint: a snapshot found at any depth with its subtree, its disk
// files in the callers' order, what it keeps after the server changed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "held_clock.h"
#include "standing_clock.h"
#include "vmware/esx_impl.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
namespace vsphere_n = ha_test::vsphere_n;

// The unit number is the key less 2000, so keys must start at 2000 and differ: key 2003 gives unit
// 3. Controller key 1000 has to match the one controller that objects_inventory puts into the
// machine.
std::string objects_disk(int key, const std::string& file) {
  return "<device xsi:type=\"VirtualDisk\"><key>" + std::to_string(key) +
         "</key><backing xsi:type=\"VirtualDiskFlatVer2BackingInfo\"><fileName>" + file +
         "</fileName><diskMode>persistent</diskMode></backing><controllerKey>1000</controllerKey><unitNumber>" +
         std::to_string(key - 2000) + "</unitNumber><capacityInKB>1</capacityInKB></device>";
}

// A snapshot with its id and the disk files of its configuration, the
// snapshots given inside it.
std::string objects_snap(const std::string& ref, const std::string& name, int id, const std::vector<std::string>& files,
                 const std::string& inner = "") {
  std::string devices;
  // Keys follow the argument's order, so the devices stand in the configuration just as the test
  // lists them, and a sorted answer cannot come from this XML.
  for (size_t i = 0; i < files.size(); ++i) devices += objects_disk(2000 + static_cast<int>(i), files[i]);
  return "<object type=\"VirtualMachineSnapshot\" id=\"" + ref + "\" name=\"" + name + "\"><prop name=\"snapshotId\">" +
         std::to_string(id) + "</prop><prop name=\"description\">about " + name +
         "</prop><prop name=\"createTime\">1700000000</prop><prop name=\"config\" type=\"VirtualMachineConfigInfo\">"
         "<name>m</name><hardware><numCPU>1</numCPU><memoryMB>1</memoryMB>" + devices + "</hardware></prop>" + inner +
         "</object>";
}

std::string objects_inventory() {
  using namespace vsphere_n;
  const std::string one = controller_xml("VirtualLsiLogicController", 1000);
  // Four names that part the possible orders: by code unit 'D' (0x44) comes before 'd' (0x64), so
  // [DS2] leads, which an order blind to case would put last; a.vmdk is a prefix of a.vmdk.bak and
  // so precedes it.
  const std::string c = objects_snap("snapshot-c", "C", 3, {"[ds1] x.vmdk", "[ds1] a.vmdk.bak", "[DS2] x.vmdk", "[ds1] a.vmdk"},
                             objects_snap("snapshot-d", "D", 4, {"[ds1] d.vmdk"}));
  // A holds B, B holds C, C holds D, and E is a second root beside A. That puts C at the third
  // level and gives B and E no disks at all.
  const std::string tree = objects_snap("snapshot-a", "A", 1, {"[ds1] a.vmdk"}, objects_snap("snapshot-b", "B", 2, {}, c)) +
                           objects_snap("snapshot-e", "E", 5, {});
  return inventory_head("pw") +
         " <object type=\"Folder\" id=\"ha-folder-root\" name=\"ha-folder-root\">\n"
         "  <object type=\"Datacenter\" id=\"ha-datacenter\" name=\"ha-datacenter\">\n"
         "   <object type=\"Folder\" id=\"ha-folder-vm\" name=\"vm\" role=\"vmFolder\">\n" +
         vm_xml("vm-21", "vm-21-name", one, "poweredOn", "", tree) +
         "   </object>\n  </object>\n </object>\n</inventory>\n";
}

class vmware_esx_objects : public testing::Test {
 protected:
  // The order counts: the connection needs the port of a running fake and the password given to
  // inventory_head. A failed ASSERT here keeps the test body from running, so no test works on a
  // refused log-in.
  void SetUp() override {
    standing.clock.pauses_pass = true;
    fake = std::make_unique<vsphere_fixture_c>(vsphere_fixture_c::options_s{.inventory = objects_inventory()});
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
    ASSERT_EQ(vim->error_holder().get_error_code(), 0);
  }
  ha_test::standing_clock_ct<held_clock_c> standing;
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<vim_c> vim;
};

TEST_F(vmware_esx_objects, a_snapshot_at_any_depth_its_subtree_and_its_disks_in_order) {
  const virtual_machine_c vm(u"vm-21", vim.get());
  struct row_s {
    std::u16string id, name;
    size_t children;
    std::vector<std::u16string> disks;
  };
  // The children column counts direct children only: A answers 1 although B, C and D all lie
  // beneath it.
  const row_s rows[] = {
      {u"1", u"A", 1, {u"[ds1] a.vmdk"}},
      {u"3", u"C", 1, {u"[DS2] x.vmdk", u"[ds1] a.vmdk", u"[ds1] a.vmdk.bak", u"[ds1] x.vmdk"}},
      {u"4", u"D", 0, {u"[ds1] d.vmdk"}},
      {u"5", u"E", 0, {}},
  };
  for (const row_s& row : rows) {
    SCOPED_TRACE(std::string(row.id.begin(), row.id.end()));
    esx_snapshot_object_impl_c object(row.id, vm);
    EXPECT_EQ(object.get_id(), row.id);
    EXPECT_EQ(object.get_name(), row.name);
    EXPECT_EQ(object.get_object_type(), virtualization::object_snapshot);
    EXPECT_FALSE(object.get_creation_time().empty());
    EXPECT_EQ(object.details().description, u"about " + row.name);
    EXPECT_EQ(object.details().children.size(), row.children);
    // The leftover entry shows that disk_images replaces the list; for E, without disks, it must
    // come back empty.
    std::vector<std::u16string> disks{u"left over"};
    object.disk_images(disks);
    EXPECT_EQ(disks, row.disks);
  }
  esx_snapshot_object_impl_c c(u"3", vm);
  ASSERT_EQ(c.details().children.size(), 1u);
  EXPECT_EQ(c.details().children[0].name, u"D");
}

TEST_F(vmware_esx_objects, an_unknown_or_empty_id_an_empty_snapshot) {
  const virtual_machine_c vm(u"vm-21", vim.get());
  // Near misses for snapshots that do exist: "03" would match if ids were compared as numbers,
  // "snapshot-a" is the reference and "A" the name. Only the exact text of snapshotId finds a
  // snapshot.
  for (const std::u16string id : {u"9", u"", u"03", u"snapshot-a", u"A"}) {
    esx_snapshot_object_impl_c object(id, vm);
    EXPECT_EQ(object.get_id(), u"");
    EXPECT_EQ(object.get_name(), u"");
    EXPECT_EQ(object.get_creation_time(), u"");
    EXPECT_TRUE(object.details().children.empty());
    std::vector<std::u16string> disks{u"left over"};
    object.disk_images(disks);
    EXPECT_TRUE(disks.empty());
  }
}

TEST_F(vmware_esx_objects, a_snapshot_keeps_what_it_read) {
  virtual_machine_c vm(u"vm-21", vim.get());
  // Read before the rename and never refreshed: this object must go on answering B with its one
  // child C, while a new object for the same id sees the new name and, after the removal, nothing.
  esx_snapshot_object_impl_c before(u"2", vm);
  ASSERT_TRUE(vm.rename_snapshot(u"2", u"renamed", u""));
  esx_snapshot_object_impl_c after(u"2", vm);
  EXPECT_EQ(before.get_name(), u"B");
  EXPECT_EQ(after.get_name(), u"renamed");
  ASSERT_TRUE(vm.remove_snapshot(u"2"));
  EXPECT_EQ(before.get_name(), u"B");
  EXPECT_EQ(before.details().children.size(), 1u);
  EXPECT_EQ(esx_snapshot_object_impl_c(u"2", vm).get_id(), u"");
}

}  // namespace

TEST(vmware_esx_value_objects, disks_named_by_path_networks_by_first_port_group) {
  esx_disk_object_impl_c disk(u"[ds1] rep/d1.vmdk");
  EXPECT_EQ(disk.get_id(), u"[ds1] rep/d1.vmdk");
  EXPECT_EQ(disk.get_name(), disk.get_id());
  EXPECT_EQ(disk.get_object_type(), virtualization::object_disk);
  auto net = [](std::u16string name, std::vector<std::u16string> groups) {
    virtual_network_s n;
    n.name = std::move(name);
    n.port_groups = std::move(groups);
    return n;
  };
  // The id and the name are the first port group, not the switch: vSwitch2 with pg2 and pg3
  // answers pg2, and vSwitch1 with an empty group answers an empty id. The switch name stays
  // readable through network().
  struct row_s {
    virtual_network_s network;
    std::u16string id;
  } rows[] = {
      {virtual_network_s(u"vSwitch1", u""), u""},
      {virtual_network_s(u"vSwitch1", u"pg1"), u"pg1"},
      {net(u"vSwitch2", {u"pg2", u"pg3"}), u"pg2"},
      {net(u"", {u"VM Network"}), u"VM Network"},
  };
  for (row_s& row : rows) {
    esx_vn_object_impl_c network(row.network);
    EXPECT_EQ(network.get_id(), row.id);
    EXPECT_EQ(network.get_name(), row.id);
    EXPECT_EQ(network.get_object_type(), virtualization::object_network);
    EXPECT_EQ(network.network().name, row.network.name);
  }
}
