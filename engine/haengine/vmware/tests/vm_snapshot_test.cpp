// The machine's snapshots against the fake endpoint, on test time: the tree
// with every root kept, lookups at any depth, creation with its one retry,
// rename, revert and removal, seen in the fake's log and its datastore files.
#include <gtest/gtest.h>

#include <filesystem>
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

size_t count_in(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A snapshot object with its id, its configuration with one flat disk, and
// the snapshots given inside it.
std::string snap(const std::string& ref, const std::string& name, int id, const std::string& inner = "") {
  // The reference and the number are separate: callers name a snapshot by its number, while the
  // requests carry the reference. The disk file is named after the snapshot, "[shared] m/B.vmdk"
  // for B, so a test can tell whose configuration was read.
  return "<object type=\"VirtualMachineSnapshot\" id=\"" + ref + "\" name=\"" + name + "\"><prop name=\"snapshotId\">" +
         std::to_string(id) + "</prop><prop name=\"description\">about " + name +
         "</prop><prop name=\"createTime\">1700000000</prop><prop name=\"config\" type=\"VirtualMachineConfigInfo\">"
         "<name>m</name><hardware><numCPU>1</numCPU><memoryMB>1</memoryMB><device xsi:type=\"VirtualDisk\"><key>2000"
         "</key><backing xsi:type=\"VirtualDiskFlatVer2BackingInfo\"><fileName>[shared] m/" + name +
         ".vmdk</fileName><diskMode>persistent</diskMode></backing><controllerKey>1000</controllerKey><unitNumber>0"
         "</unitNumber><capacityInKB>1</capacityInKB></device></hardware></prop>" + inner + "</object>";
}

// Three shapes of tree: vm-20 has none, vm-21 has the chain A, B, C, and vm-22 has two roots, R1
// alone and R2 with R3 beneath it.
std::string snapshot_inventory() {
  using namespace vsphere_n;
  const std::string one = controller_xml("VirtualLsiLogicController", 1000);
  auto vm = [&](const std::string& id, const std::string& snapshots) {
    return vm_xml(id, id + "-name", one, "poweredOn", "", snapshots);
  };
  return inventory_head("pw") +
         " <object type=\"Folder\" id=\"ha-folder-root\" name=\"ha-folder-root\">\n"
         "  <object type=\"Datacenter\" id=\"ha-datacenter\" name=\"ha-datacenter\">\n"
         "   <object type=\"Folder\" id=\"ha-folder-vm\" name=\"vm\" role=\"vmFolder\">\n" +
         vm("vm-20", "") + vm("vm-21", snap("snapshot-a", "A", 1, snap("snapshot-b", "B", 2, snap("snapshot-c", "C", 3)))) +
         vm("vm-22", snap("snapshot-r1", "R1", 11) + snap("snapshot-r2", "R2", 12, snap("snapshot-r3", "R3", 13))) +
         "   </object>\n  </object>\n </object>\n</inventory>\n";
}

class vmware_vm_snapshot : public testing::Test {
 protected:
  // The fake is started before the connection, which needs its port, and pauses are set to pass on
  // test time before any call could wait.
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File virtual_machine.cpp +note +debug")) << buf;
    standing.clock.pauses_pass = true;
    fake = std::make_unique<vsphere_fixture_c>(vsphere_fixture_c::options_s{.inventory = snapshot_inventory()});
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
    ASSERT_EQ(vim->error_holder().get_error_code(), 0);
  }
  size_t requests(const std::string& part) const { return count_in(fake->requests(), part); }
  // The folder carries the machine's name, which the inventory forms as the id plus "-name". The
  // path leads to the fake's real files, so the tests can check deltas on disk.
  std::string dir(const std::string& vm) const { return fake->root + "/vsphere/datastores/shared/" + vm + "-name/"; }

  // Destruction runs from the bottom up, so the connection is gone before the endpoint and the
  // clock are.
  ha_test::standing_clock_ct<held_clock_c> standing;
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<vim_c> vim;
};

TEST_F(vmware_vm_snapshot, no_snapshots_an_empty_tree_and_no_call) {
  virtual_machine_c vm(u"vm-20", vim.get());
  EXPECT_TRUE(vm.get_snapshot_tree().children.empty());
  EXPECT_FALSE(vm.has_snapshot());
  trace_capture_c trace;
  // The number is first looked up in the tree. With no match both calls fail there, so neither
  // request reaches the endpoint.
  EXPECT_FALSE(vm.revert_to_snapshot(u"1"));
  EXPECT_FALSE(vm.remove_snapshot(u"1"));
  EXPECT_TRUE(trace.holds("could not find the snapshot object ref."));
  EXPECT_EQ(requests("RevertToSnapshot_Task") + requests("RemoveSnapshot_Task"), 0u);
}

TEST_F(vmware_vm_snapshot, a_chain_found_at_every_depth_and_a_middle_removed) {
  virtual_machine_c vm(u"vm-21", vim.get());
  const csnapshot_tree tree = vm.get_snapshot_tree();
  ASSERT_EQ(tree.children.size(), 1u);
  const csnapshot_tree& a = tree.children[0];
  EXPECT_EQ(a.name, u"A");
  EXPECT_EQ(a.description, u"about A");
  ASSERT_EQ(a.children.size(), 1u);
  const csnapshot_tree& b = a.children[0];
  EXPECT_EQ(b.id, u"2");
  // The disk list comes from the snapshot's own configuration, so B must show B's file and not
  // that of A or of the machine.
  EXPECT_EQ(b.disks, std::vector<std::u16string>{u"[shared] m/B.vmdk"});
  EXPECT_FALSE(b.create_time.empty());
  ASSERT_EQ(b.children.size(), 1u);
  EXPECT_EQ(b.children[0].name, u"C");
  // The lookup is checked in both directions at depths one, two and three: from number to
  // reference, and from that reference back to the same number.
  for (auto [id, ref] : {std::pair{u"1", "snapshot-a"}, {u"2", "snapshot-b"}, {u"3", "snapshot-c"}}) {
    EXPECT_EQ(find_snapshot_reference(tree, id), ref);
    std::u16string back;
    EXPECT_TRUE(find_snapshot_id(tree, ref, back));
    EXPECT_EQ(back, id);
  }
  // Removing B without its children must keep C, which moves up to become A's child.
  ASSERT_TRUE(vm.remove_snapshot(u"2"));
  EXPECT_EQ(requests("RemoveSnapshot_Task _this=VirtualMachineSnapshot:snapshot-b removeChildren=false consolidate=-"),
            1u);
  const csnapshot_tree after = vm.get_snapshot_tree();
  ASSERT_EQ(after.children.size(), 1u);
  ASSERT_EQ(after.children[0].children.size(), 1u);
  EXPECT_EQ(after.children[0].children[0].name, u"C");
  EXPECT_TRUE(after.children[0].children[0].children.empty());
}

TEST_F(vmware_vm_snapshot, creation_retried_once_after_ten_seconds) {
  // Each failed attempt is followed by a ten-second pause, the last one too. One failure gives
  // 10,000 ms and then success; two give 20,000 ms, the "Retried 2." message and a failed call.
  // There is no third attempt, so the two rows together send four requests.
  struct {
    const char* faults;
    bool ok;
    int64_t paused_ms;
    size_t retried_1, retried_2;
  } cases[] = {{"CreateSnapshot_Task task error busy 1\n", true, 10'000, 1, 0},
               {"CreateSnapshot_Task task error busy 2\n", false, 20'000, 1, 1}};
  for (const auto& c : cases) {
    fake->faults(c.faults);
    virtual_machine_c vm(u"vm-20", vim.get());
    trace_capture_c trace;
    const int64_t start = plat::clock().mono_ms();
    std::u16string id;
    EXPECT_EQ(vm.create_snapshot(u"daily", id, u"the daily one", false, true), c.ok) << c.faults;
    EXPECT_EQ(plat::clock().mono_ms() - start, c.paused_ms) << c.faults;
    const std::string text = trace.text();
    EXPECT_EQ(count_in(text, "Create snapshot failed. Retried 1."), c.retried_1) << c.faults;
    EXPECT_EQ(count_in(text, "Create snapshot failed. Retried 2."), c.retried_2) << c.faults;
    if (c.ok) {
      EXPECT_FALSE(id.empty());
      // The id handed back must already be found in the tree that the same object gives, with no
      // get_snapshot_tree call in between.
      EXPECT_NE(find_snapshot_reference(vm.snapshot_tree(), id), "");
    }
  }
  // The attempts that failed left nothing; the one made has its delta on disk.
  EXPECT_EQ(requests("CreateSnapshot_Task _this=VirtualMachine:vm-20 name=daily description=the daily one "
                     "memory=false quiesce=true"),
            4u);
  // A new object reads the tree afresh: four attempts were made, and one snapshot is there.
  virtual_machine_c vm(u"vm-20", vim.get());
  EXPECT_EQ(vm.get_snapshot_tree().children.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir("vm-20") + "vm-20-name-000001.vmdk"));
  // Removing all snapshots must also take the delta file away, not just empty the tree.
  ASSERT_TRUE(vm.remove_all_snapshots());
  EXPECT_FALSE(std::filesystem::exists(dir("vm-20") + "vm-20-name-000001.vmdk"));
  EXPECT_TRUE(vm.get_snapshot_tree().children.empty());
}

TEST_F(vmware_vm_snapshot, a_new_snapshot_under_the_current_and_its_delta_merged_away) {
  virtual_machine_c vm(u"vm-21", vim.get());
  std::u16string id;
  // The revert makes A the current snapshot, which decides where the next one goes: D becomes A's
  // second child, beside B, rather than a child of C.
  ASSERT_TRUE(vm.revert_to_snapshot(u"1"));
  EXPECT_EQ(requests("RevertToSnapshot_Task _this=VirtualMachineSnapshot:snapshot-a\n"), 1u);
  ASSERT_TRUE(vm.create_snapshot(u"D", id, u"", false, false));
  const csnapshot_tree tree = vm.get_snapshot_tree();
  ASSERT_EQ(tree.children.size(), 1u);
  ASSERT_EQ(tree.children[0].children.size(), 2u);
  EXPECT_EQ(tree.children[0].children[1].name, u"D");
  // This is the first delta made for the machine, so it is numbered 000001.
  const std::string delta = dir("vm-21") + "vm-21-name-000001.vmdk";
  EXPECT_TRUE(std::filesystem::exists(delta));
  // D is now the current snapshot, so this revert goes back to D and leaves it in the tree for the
  // removal that follows.
  EXPECT_TRUE(vm.revert_to_current_snapshot());
  ASSERT_TRUE(vm.remove_snapshot(id));
  EXPECT_FALSE(std::filesystem::exists(delta));
}

TEST_F(vmware_vm_snapshot, rename_sends_an_empty_description_empty) {
  virtual_machine_c vm(u"vm-21", vim.get());
  ASSERT_TRUE(vm.rename_snapshot(u"3", u"C-renamed", u""));
  // Snapshot C began with the description "about C". The brackets in the log show that an empty
  // value was sent, and the tree read back confirms that the old text is gone.
  EXPECT_EQ(requests("RenameSnapshot _this=VirtualMachineSnapshot:snapshot-c name=C-renamed description=[]"), 1u);
  const csnapshot_tree tree = vm.get_snapshot_tree();
  const csnapshot_tree& c = tree.children[0].children[0].children[0];
  EXPECT_EQ(c.name, u"C-renamed");
  EXPECT_EQ(c.description, u"");
}

TEST_F(vmware_vm_snapshot, every_root_is_kept) {
  virtual_machine_c vm(u"vm-22", vim.get());
  const csnapshot_tree tree = vm.get_snapshot_tree();
  ASSERT_EQ(tree.children.size(), 2u);
  EXPECT_EQ(tree.children[0].name, u"R1");
  EXPECT_EQ(tree.children[1].name, u"R2");
  // The top node stands for no snapshot itself and so has no reference; it just holds the roots as
  // its children. Code that walks the tree has to begin with the children.
  EXPECT_TRUE(tree.snapshot_ref.empty());
  for (const char16_t* id : {u"11", u"12", u"13"}) EXPECT_NE(find_snapshot_reference(tree, id), "");
  // The first root, which a tree of the last root only could not reach.
  ASSERT_TRUE(vm.revert_to_snapshot(u"11"));
  EXPECT_EQ(requests("RevertToSnapshot_Task _this=VirtualMachineSnapshot:snapshot-r1\n"), 1u);
  ASSERT_TRUE(vm.remove_snapshot(u"11"));
  // R2 is removed after R1, and its child R3 takes its place as the single root left.
  ASSERT_TRUE(vm.remove_snapshot(u"12"));
  const csnapshot_tree after = vm.get_snapshot_tree();
  ASSERT_EQ(after.children.size(), 1u);
  EXPECT_EQ(after.children[0].name, u"R3");
}

// A snapshot task still running after its 40-minute wait is waited for once
// more: a merge done within it succeeds, one that never ends is given up.
TEST_F(vmware_vm_snapshot, a_long_task_waited_for_twice_at_most) {
  // 2450 polls outlast the first wait but end within the second, so the removal succeeds. The
  // endless task uses up both waits and is given up.
  struct {
    const char* faults;
    bool ok;
    size_t given_up;
  } cases[] = {{"RemoveSnapshot_Task task polls 2450 1\n", true, 0}, {"RemoveSnapshot_Task task endless 1\n", false, 1}};
  // The first row really removes snapshot 3, so the second row needs another that still exists.
  const char16_t* ids[] = {u"3", u"2"};
  for (size_t i = 0; i < 2; ++i) {
    fake->faults(cases[i].faults);
    virtual_machine_c vm(u"vm-21", vim.get());
    trace_capture_c trace;
    EXPECT_EQ(vm.remove_snapshot(ids[i]), cases[i].ok) << cases[i].faults;
    const std::string text = trace.text();
    // Both rows go into the second wait exactly once; the messages about giving up and failing
    // belong to the endless task alone.
    EXPECT_EQ(count_in(text, "RemoveSnapshot_USCORETask is still in running state, waiting again."), 1u);
    EXPECT_EQ(count_in(text, "after the waits allowed; given up."), cases[i].given_up);
    EXPECT_EQ(count_in(text, "wait RemoveSnapshot_USCORETask task failed!"), cases[i].given_up);
  }
}

// Trees from a server: deeper than the bound refused, a wide one kept whole.
TEST(vmware_snapshot_tree, bounds_on_the_server_tree) {
  soap* ctx = soap_new();
  // The id is an optional field held by pointer, so it needs its own allocation. The nodes, ids
  // and references all belong to the soap context and are released with it at the end.
  auto node = [&](int id) {
    auto* n = soap_new_ns1__VirtualMachineSnapshotTree(ctx);
    n->id = soap_new_int(ctx);
    *n->id = id;
    n->snapshot = soap_new_ns1__ManagedObjectReference(ctx);
    n->snapshot->__item = "snapshot-" + std::to_string(id);
    return n;
  };
  // The root counts as the first level. A chain of 256 nodes, ids 0 to 255, is accepted and its
  // deepest node can be found; one more level is refused.
  struct {
    int depth;
    bool ok;
  } cases[] = {{max_snapshot_depth, true}, {max_snapshot_depth + 1, false}};
  for (const auto& c : cases) {
    std::vector<ns1__VirtualMachineSnapshotTree*> roots{node(0)};
    ns1__VirtualMachineSnapshotTree* at = roots[0];
    for (int i = 1; i < c.depth; ++i) {
      at->childSnapshotList.push_back(node(i));
      // Descending into the node just added makes a chain, so the number of nodes equals the
      // depth.
      at = at->childSnapshotList[0];
    }
    csnapshot_tree top;
    trace_capture_c trace;
    EXPECT_EQ(snapshot_tree_from(roots, top), c.ok) << c.depth;
    // A refused tree leaves the result empty; no part of the chain down to the bound is kept.
    EXPECT_EQ(top.children.empty(), !c.ok);
    EXPECT_EQ(trace.holds("deeper than 256 levels"), !c.ok);
    if (c.ok) EXPECT_EQ(find_snapshot_reference(top, std::u16string(u"255")), "snapshot-255");
  }
  std::vector<ns1__VirtualMachineSnapshotTree*> wide;
  for (int i = 0; i < 300; ++i) wide.push_back(node(i % 7));  // ids repeat: the last of them, 297, is found
  csnapshot_tree top;
  ASSERT_TRUE(snapshot_tree_from(wide, top));
  EXPECT_EQ(top.children.size(), 300u);
  // Every node with id 3 has the reference "snapshot-3" until now. Changing the one at index 297,
  // where 297 = 42 * 7 + 3, lets the lookup show which of the repeated ids it returns.
  wide[297]->snapshot->__item = "the-last-3";
  ASSERT_TRUE(snapshot_tree_from(wide, top));
  EXPECT_EQ(find_snapshot_reference(top, u"3"), "the-last-3");
  // The order is gSOAP's own: class instances first, then the other data the context manages, and
  // the context itself last.
  soap_destroy(ctx);
  soap_end(ctx);
  soap_free(ctx);
}

}  // namespace
