// The server implementations' base against the fake endpoint, on test time:
// machines found by configuration path across datacenters, pools and
// datastore figures, disks attached and detached with free ports found and
// controllers added, disks made through a machine (checked with qemu-img),
// machines created and registered, and the retries that read the server's
// state before trying again.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "held_clock.h"
#include "platform/process.h"
#include "server_impl_double.h"
#include "standing_clock.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vmware/server_impl.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
namespace vsphere_n = ha_test::vsphere_n;

// The search goes on one character after each match, so overlapping matches count as well: "aa" is
// in "aaa" twice.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One disk as the fake's inventory describes it. The key has to be unique within the machine, and
// the controller has to be the key of a controller given in the same device list.
std::string attached_disk_xml(int key, int controller, int unit, const std::string& file) {
  return "<device xsi:type=\"VirtualDisk\"><key>" + std::to_string(key) + "</key><backing xsi:type=\""
         "VirtualDiskFlatVer2BackingInfo\"><fileName>" + file + "</fileName><diskMode>persistent</diskMode></backing>"
         "<controllerKey>" + std::to_string(controller) + "</controllerKey><unitNumber>" + std::to_string(unit) +
         "</unitNumber><capacityInKB>1024</capacityInKB></device>";
}

// Four controllers with every unit but their own taken.
std::string full_machine_devices() {
  std::string d = vsphere_n::all_controllers_xml();
  int key = 2000;
  // The key moves on for unit 7 too, although no disk is put there, because that unit belongs to
  // the controller. A disk's key is therefore 2000 + 16 * (c - 1000) + u: the first controller has
  // 2000 to 2015 without 2007. That makes 15 disks on each controller, 60 in all.
  for (int c = 1000; c < 1004; ++c)
    for (int u = 0; u < 16; ++u, ++key)
      if (u != 7) d += attached_disk_xml(key, c, u, "[shared] full/d" + std::to_string(key) + ".vmdk");
  return d;
}

// Takes the fixture's datastore and exchanges its figures; capacity is in bytes, and the free
// space becomes 5368709120 for each one made here.
std::string sized_datastore(const std::string& id, const std::string& name, const std::string& capacity) {
  std::string x = vsphere_n::datastore_xml(id, name, "VMFS", "", "");
  const std::string from = "<capacity>1099511627776</capacity><freeSpace>549755813888";
  // If the fixture's figures no longer read like this, find gives npos and replace throws, so a
  // changed template cannot go unnoticed. The closing freeSpace tag is not part of the match and
  // stays in place.
  x.replace(x.find(from), from.size(), "<capacity>" + capacity + "</capacity><freeSpace>5368709120");
  return x;
}

// DC1: the machines one (a controller with disks on units 0 and 1), bare (an
// empty controller), full (four full controllers), pair (one controller), the
// compute resource domain-s10 with its root pool resgroup-8 holding tier1,
// the datastores ds1, ten (10 GiB) and odd (a byte less); DC2 in "Region"
// with the machine far.
std::string impl_inventory() {
  using namespace vsphere_n;
  // The same controller, key 1000, serves every machine but full. Keys need only be unique within
  // a machine, so the expected requests can all name controller=1000.
  const std::string one = controller_xml("VirtualLsiLogicController", 1000);
  return inventory_head("pw") +
         " <object type=\"Folder\" id=\"group-d1\" name=\"Datacenters\">\n"
         "  <object type=\"Datacenter\" id=\"datacenter-2\" name=\"DC1\">\n"
         "   <object type=\"Folder\" id=\"group-v3\" name=\"vm\" role=\"vmFolder\">\n" +
         vm_xml("vm-1", "one", one + attached_disk_xml(2000, 1000, 0, "[shared] one/one.vmdk") +
                                  attached_disk_xml(2001, 1000, 1, "[shared] one/one_1.vmdk"),
                "poweredOff", "", "") +
         vm_xml("vm-2", "bare", one, "poweredOff", "", "") + vm_xml("vm-3", "full", full_machine_devices(), "poweredOff", "", "") +
         vm_xml("vm-4", "pair", one, "poweredOff", "", "") +
         "   </object>\n"
         "   <object type=\"Folder\" id=\"group-h4\" name=\"host\" role=\"hostFolder\">\n"
         "    <object type=\"ComputeResource\" id=\"domain-s10\" name=\"esx1.example\">\n"
         "     <object type=\"ResourcePool\" id=\"resgroup-8\" name=\"Resources\">\n"
         "      <object type=\"ResourcePool\" id=\"resgroup-40\" name=\"tier1\"/>\n"
         "     </object>\n    </object>\n   </object>\n"
         "   <object type=\"Folder\" id=\"group-s5\" name=\"datastore\" role=\"datastoreFolder\">\n" +
         datastore_xml("datastore-50", "ds1", "VMFS", "", "") + sized_datastore("datastore-51", "ten", "10737418240") +
         sized_datastore("datastore-52", "odd", "10737418239") +
         "   </object>\n  </object>\n"
         "  <object type=\"Folder\" id=\"group-f9\" name=\"Region\">\n"
         "   <object type=\"Datacenter\" id=\"datacenter-90\" name=\"DC2\">\n"
         "    <object type=\"Folder\" id=\"group-v91\" name=\"vm\" role=\"vmFolder\">\n" +
         vm_xml("vm-90", "far", one, "poweredOff", "", "") +
         "    </object>\n   </object>\n  </object>\n </object>\n</inventory>\n";
}

// Standard error is added behind the JSON, so a failed check prints what qemu-img had to say.
std::string image_info(const std::string& path) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  std::string out, err;
  EXPECT_TRUE(p.start({"/usr/bin/qemu-img", "info", "--output=json", path}, o));
  EXPECT_TRUE(p.wait(60'000));
  p.take_output(&out, &err);
  return out + err;
}

// The held clock, which can also run a step at its next pause: a test's way
// to change the fake between a failed attempt and the check after it.
class stepping_clock_c : public held_clock_c {
 public:
  // The step runs before the pause itself, so a change it makes is in force when the code under
  // test wakes up.
  void sleep_until(int64_t deadline_ms) override {
    std::function<void()> step;
    // Swapping empties the member before the step is called. The step thus runs for one pause
    // only, and it may set another one for the pause after.
    std::swap(step, at_next_pause);
    if (step) step();
    held_clock_c::sleep_until(deadline_ms);
  }
  // Empty means a plain pause.
  std::function<void()> at_next_pause;
};

// Each test has a fake vCenter, a session and the base implementation to itself. Three kinds of
// evidence are used together: the fake's request log shows what was asked and how often, test time
// shows the pauses between attempts, and the captured trace shows which branch was taken.
class vmware_server_impl : public testing::Test {
 protected:
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    // The captured lines of server_impl.cpp are compared word for word below, so both levels are
    // switched on for that file.
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File server_impl.cpp +note +debug")) << buf;
    // Pauses pass at once in real time but still move the clock, which is why a test can expect
    // exactly 9'000 ms.
    standing.clock.pauses_pass = true;
    fake = std::make_unique<vsphere_fixture_c>(
        vsphere_fixture_c::options_s{.inventory = impl_inventory(), .product = "vcenter"});
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
    ASSERT_EQ(vim->error_holder().get_error_code(), 0);
    impl = std::make_unique<server_impl_double_c>(vim.get());
  }
  // Counts over the whole log since the fake started. A test that makes several calls takes a
  // count beforehand and compares with that.
  size_t requests(const std::string& part) const { return count_of(fake->requests(), part); }
  // The request log's last line holding part.
  std::string last(const std::string& part) const {
    const std::string log = fake->requests();
    const size_t at = log.rfind(part);
    if (at == std::string::npos) return std::string();
    // The line starts after the nearest line end before the match, or at 0 when the match is on
    // the first line. Using rfind for the part makes this the newest request, so it must be read
    // before the next one of its kind is sent.
    const size_t from = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    return log.substr(from, log.find('\n', at) - from);
  }
  // Milliseconds of the held clock, so a difference between two readings is made of pauses alone.
  int64_t now() const { return plat::clock().mono_ms(); }
  // Reads the machine's disks by its id through a new object, so what the endpoint now holds is
  // compared and not what the implementation believes.
  std::vector<std::u16string> disks(const char16_t* id) {
    std::vector<std::u16string> files;
    EXPECT_TRUE(virtual_machine_c(id, vim.get()).get_disk_files(files));
    return files;
  }

  // Destroyed from the last to the first: the implementation, the session, the endpoint, then the
  // clock they all ran on.
  ha_test::standing_clock_ct<stepping_clock_c> standing;
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<vim_c> vim;
  std::unique_ptr<server_impl_double_c> impl;
};

TEST(vmware_datastore_path, parts_and_refusals) {
  struct {
    const char16_t* path;
    // A null here also means that inside is not compared, since a refused path has no parts to
    // expect.
    const char16_t* datastore;  // null: refused
    const char16_t* inside;
  } cases[] = {
      {u"[ds1] vm1/vm1.vmx", u"ds1", u"vm1/vm1.vmx"},
      {u"[my store] a b/c.vmdk", u"my store", u"a b/c.vmdk"},
      {u"[ds1] vm1.vmx", u"ds1", u"vm1.vmx"},
      {u"[ds1] ../etc/passwd", nullptr, nullptr},
      {u"[ds1] vm1/../../x.vmx", nullptr, nullptr},
      {u"[ds1] vm1/./x.vmx", nullptr, nullptr},
      {u"[ds1] /etc/passwd", nullptr, nullptr},
      {u"[ds1]  vm1/vm1.vmx", nullptr, nullptr},
      {u"[ds1]vm1/vm1.vmx", nullptr, nullptr},
      {u"[ds1] vm1\\vm1.vmx", nullptr, nullptr},
      {u"[ds1] vm1//vm1.vmx", nullptr, nullptr},
      {u"[ds1] vm1/", nullptr, nullptr},
      {u"[d/s] vm1/vm1.vmx", nullptr, nullptr},
      {u"[] vm1/vm1.vmx", nullptr, nullptr},
      {u"[ds1 vm1/vm1.vmx", nullptr, nullptr},
      {u"ds1 vm1/vm1.vmx", nullptr, nullptr},
      {u"[ds1] ", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::u16string ds, inside;
    const std::string shown = wstring_to_utf8(c.path);
    // The comparison with nullptr turns the table's expectation into the bool the parser should
    // return; each message carries the path, because all rows share these lines.
    ASSERT_EQ(parse_datastore_path(c.path, ds, inside), c.datastore != nullptr) << shown;
    if (c.datastore) {
      EXPECT_EQ(ds, c.datastore) << shown;
      EXPECT_EQ(inside, c.inside) << shown;
    }
  }
  std::u16string ds, inside;
  // The length is given because a string built from the bare literal would end at the zero
  // character and test the plain path "[ds1] a". The 13 units are the six of "[ds1] ", then a, the
  // zero, b and ".vmx".
  EXPECT_FALSE(parse_datastore_path(std::u16string(u"[ds1] a\0b.vmx", 13), ds, inside));
  // The same rule for the part inside a datastore on its own, without the bracketed name. An empty
  // part is refused as well.
  EXPECT_TRUE(is_datastore_relative_path(u"vm1/vm1.vmx"));
  EXPECT_FALSE(is_datastore_relative_path(u"../vm1.vmx"));
  EXPECT_FALSE(is_datastore_relative_path(u""));
}

// The rows sit on both sides of the edges. The newer Windows range takes in 67 and 77 but not 66
// and 78. Index 92 still has its own name, while 93, 200 and -1 are outside the table and get
// winNetEnterpriseGuest.
TEST(vmware_guest_os, table_and_its_ends) {
  struct {
    int32_t index;
    const char* guest;
    bool newer;
  } cases[] = {{0, "asianux3_64Guest", false}, {66, "win98Guest", false}, {67, "windows7_64Guest", true},
               {72, "windows8Server64Guest", true}, {77, "winLonghornGuest", true}, {78, "winMeGuest", false},
               {83, "winNetEnterpriseGuest", false}, {92, "winXPProGuest", false}, {93, "winNetEnterpriseGuest", false},
               {200, "winNetEnterpriseGuest", false}, {-1, "winNetEnterpriseGuest", false}};
  for (const auto& c : cases) {
    EXPECT_STREQ(esx_n::guest_id_of(c.index), c.guest) << c.index;
    EXPECT_EQ(esx_n::is_newer_windows(c.index), c.newer) << c.index;
  }
}

TEST_F(vmware_server_impl, the_all_zero_guid_waits_without_asking) {
  const size_t before = fake->requests().size();
  const int64_t start = now();
  trace_capture_c trace;
  EXPECT_FALSE(impl->get_virtual_machine(u"{00000000-0000-0000-0000-000000000000}", 10).is_valid());
  // The log keeps its length, so not even the datacenters were listed.
  EXPECT_EQ(fake->requests().size(), before);
  // Ten attempts have nine pauses of a second between them; after the last one there is no wait.
  EXPECT_EQ(now() - start, 9'000);
  EXPECT_EQ(standing.clock.sleeps.load(), 9);
  // Written once per attempt, so all ten ran even though none of them sent a request.
  EXPECT_EQ(count_of(trace.text(), "vm_cfg_path is {00000000-0000-0000-0000-000000000000}. "), 10u);
  EXPECT_TRUE(trace.holds("Fail to get virtual machine object id after 10 times!"));
}

TEST_F(vmware_server_impl, a_missing_machine_is_looked_up_ten_times) {
  const int64_t start = now();
  trace_capture_c trace;
  EXPECT_FALSE(impl->get_virtual_machine(u"[shared] none/none.vmx", 10).is_valid());
  // Each look-up searches both datacenters.
  EXPECT_EQ(requests("FindByDatastorePath "), 20u);
  // The look-ups themselves take no test time; the nine pauses make up the whole.
  EXPECT_EQ(now() - start, 9'000);
  // The tenth failure writes the closing line instead, which is why this one is seen nine times
  // and not ten.
  EXPECT_EQ(count_of(trace.text(), "Fail to get virtual machine object id, try again!"), 9u);
  EXPECT_EQ(count_of(trace.text(), "Fail to get virtual machine object id after 10 times!"), 1u);
  EXPECT_EQ(count_of(trace.text(), "Virtual machine [shared] none/none.vmx does not exist."), 10u);
}

TEST_F(vmware_server_impl, a_machine_of_the_second_datacenter) {
  // In the second row the search of the first datacenter fails with a fault, once. That must not
  // end the look-up: the second datacenter is still searched within the same attempt.
  struct {
    const char* faults;
  } cases[] = {{""}, {"FindByDatastorePath fault RuntimeFault 1\n"}};
  for (const auto& c : cases) {
    fake->faults(c.faults);
    const size_t before = requests("FindByDatastorePath ");
    trace_capture_c trace;
    virtual_machine_c vm = impl->get_virtual_machine(u"[shared] far/far.vmx", 10);
    EXPECT_EQ(vm.id(), u"vm-90") << c.faults;
    // One search for each datacenter, with the fault or without it.
    EXPECT_EQ(requests("FindByDatastorePath "), before + 2) << c.faults;
    // Each look-up so far sent two searches, one of them to datacenter-90. With before at 0 the
    // first row expects 1, and with before at 2 the second expects 2.
    EXPECT_EQ(requests("datacenter=Datacenter:datacenter-90 path=[shared] far/far.vmx"), before / 2 + 1);
    // No second attempt was needed, and the fault is not traced as a failed call either.
    EXPECT_FALSE(trace.holds("try again")) << c.faults;
    EXPECT_FALSE(trace.holds("call API")) << c.faults;
  }
  // One attempt is enough for a machine that is there.
  EXPECT_EQ(impl->get_virtual_machine(u"[shared] one/one.vmx", 1).id(), u"vm-1");
  EXPECT_EQ(impl->get_virtual_machine_by_id(u"vm-4").get_name(), u"pair");
}

TEST_F(vmware_server_impl, registered_or_not_with_one_look_up) {
  {
    // A capture of its own, so that the lines of this call are not mixed with those of the next.
    trace_capture_c trace;
    EXPECT_FALSE(impl->is_vm_registered(u"[shared] none/none.vmx"));
    EXPECT_TRUE(trace.holds("Virtual machine [shared] none/none.vmx is not registered."));
    // Being unregistered is an ordinary answer to this question, so the failure lines of the
    // repeated look-up must not appear.
    EXPECT_FALSE(trace.holds("Fail to get"));
  }
  // Two datacenters searched once each: a single attempt and no retry.
  EXPECT_EQ(requests("FindByDatastorePath "), 2u);
  trace_capture_c trace;
  EXPECT_TRUE(impl->is_vm_registered(u"[shared] pair/pair.vmx"));
  EXPECT_TRUE(trace.holds("Virtual machine [shared] pair/pair.vmx is registered."));
}

TEST_F(vmware_server_impl, paths_that_could_leave_their_datastore_are_refused_unasked) {
  const size_t before = fake->requests().size();
  const int64_t start = now();
  trace_capture_c trace;
  EXPECT_FALSE(impl->get_virtual_machine(u"[shared] ../../etc/x.vmx", 10).is_valid());
  // The first path of the list is a good one. One bad path refuses the whole list before anything
  // is sent.
  EXPECT_FALSE(impl->_add_vs_remove_multi_vmdks(u"[shared] one/one.vmx", {u"[shared] a/b.vmdk", u"[shared] /x"}, true));
  // Backslashes are refused too, not just the slash form of a step upwards.
  EXPECT_EQ(impl->_create_vs_delete_vmdk_for_vc(u"[shared] one/one.vmx", u"[ds1] a\\..\\b.vmdk", true, 1, true), u"");
  EXPECT_FALSE(impl->register_vm(u"x", u"datacenter-2", u"domain-s10", u"[ds1] vm1/../../x.vmx", u""));
  // Here the path is given without its datastore, so this refusal has its own trace line and is
  // not among the four counted below.
  EXPECT_EQ(impl->create_vm(u"x", u"datacenter-2", u"domain-s10", u"", u"datastore-50", u"/etc/x.vmx", 72), u"");
  EXPECT_EQ(fake->requests().size(), before);
  // No time has passed, so the refusals come before the retry loops and are not attempted ten
  // times.
  EXPECT_EQ(now(), start);
  EXPECT_EQ(count_of(trace.text(), "is not a datastore path"), 4u);
  EXPECT_TRUE(trace.holds("The configuration path \"/etc/x.vmx\" is not a path inside a datastore; refused."));
}

TEST_F(vmware_server_impl, storage_figures_and_child_pools) {
  // Bytes are divided by 1048576 and rounded down: 10737418240 gives 10240, one byte less gives
  // 10239, and the fixture's own 1099511627776 gives 1048576.
  struct {
    const char* id;
    int64_t capacity_mb;
    const char16_t* name;
  } cases[] = {{"datastore-51", 10240, u"ten"}, {"datastore-52", 10239, u"odd"}, {"datastore-50", 1048576, u"ds1"}};
  for (const auto& c : cases) {
    std::string type = "Datastore";
    ns1__ManagedObjectReference ref;
    ref.__item = c.id;
    // The reference holds a pointer to the type's text, so the string must live as long as the
    // reference is used.
    ref.type = &type;
    esx_n::storage_s s;
    ASSERT_TRUE(impl->_get_storage(ref, s)) << c.id;
    EXPECT_EQ(s.capacity_mb, c.capacity_mb) << c.id;
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.type, u"VMFS");
    EXPECT_EQ(s.id, utf8_to_wstring(c.id));
    // 64 GiB in bytes; unlike the capacity, this figure is not turned into MB.
    EXPECT_EQ(s.max_file_size, 68719476736);
  }
  std::string type = "Datastore";
  ns1__ManagedObjectReference gone;
  gone.__item = "datastore-99";
  gone.type = &type;
  esx_n::storage_s s;
  {
    trace_capture_c trace;
    // An object the endpoint does not know fails the call, and the trace names its id.
    EXPECT_FALSE(impl->_get_storage(gone, s));
    EXPECT_TRUE(trace.holds("Get the storage object content failed. Storage ID datastore-99"));
  }
  // Filled with one entry beforehand to show that the call adds to the list rather than replacing
  // it.
  std::vector<esx_n::resource_pool_s> pools{{u"kept", u"resgroup-1", false}};
  // A pool without children is a success with nothing added; false is not used to say "none".
  EXPECT_TRUE(impl->_get_resource_pools(u"resgroup-40", pools));
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_TRUE(impl->_get_resource_pools(u"resgroup-8", pools));
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[1].name, u"tier1");
  EXPECT_EQ(pools[1].id, u"resgroup-40");
  // tier1 is itself empty, so it is reported without children.
  EXPECT_FALSE(pools[1].has_child);
}

// Distinct names numbered from 0: paths("a", 3) gives d0, d1 and d2 in folder a of ds1. They stand
// only for names to attach and create no files.
std::vector<std::u16string> paths(const std::string& folder, int n) {
  std::vector<std::u16string> out;
  for (int i = 0; i < n; ++i) out.push_back(utf8_to_wstring("[ds1] " + folder + "/d" + std::to_string(i) + ".vmdk"));
  return out;
}

TEST_F(vmware_server_impl, attaching_finds_ports_in_order_and_adds_controllers) {
  // Three disks onto controller 1000 (own unit 7, units 0 and 1 taken).
  ASSERT_TRUE(impl->_add_vs_remove_multi_vmdks(u"[shared] one/one.vmx", paths("a", 3), true));
  // All three disks travel in one request, so one task decides over them together.
  EXPECT_EQ(requests("ReconfigVM_Task "), 1u);
  const std::string three = last("ReconfigVM_Task _this=VirtualMachine:vm-1");
  const size_t a0 = three.find("add:VirtualDisk:key=-1:controller=1000:unit=2:capacityInKB=0:mode=persistent:file=[ds1] a/d0.vmdk");
  const size_t a1 = three.find("controller=1000:unit=3:capacityInKB=0:mode=persistent:file=[ds1] a/d1.vmdk");
  const size_t a2 = three.find("controller=1000:unit=4:capacityInKB=0:mode=persistent:file=[ds1] a/d2.vmdk");
  // The order within the request follows the order of the list. npos is the largest value, so a
  // missing last part would pass as "behind" the others; hence the extra test for a2.
  EXPECT_TRUE(a0 != std::string::npos && a0 < a1 && a1 < a2 && a2 != std::string::npos) << three;
  // A file operation would ask the server to create or destroy the file; attaching must leave it
  // alone.
  EXPECT_EQ(three.find("fileOperation"), std::string::npos);
  // The two disks the machine had and the three new ones.
  EXPECT_EQ(disks(u"vm-1").size(), 5u);

  // Twenty onto one empty controller: one controller added, the lower key's 15 first.
  ASSERT_TRUE(impl->_add_vs_remove_multi_vmdks(u"[shared] bare/bare.vmx", paths("b", 20), true));
  // The controller goes in a request of its own before the disks, because they have to name the
  // key the server gives it.
  EXPECT_EQ(requests("ReconfigVM_Task _this=VirtualMachine:vm-2 deviceChange=add:VirtualLsiLogicController:key=-1"), 1u);
  const std::string twenty = last("ReconfigVM_Task _this=VirtualMachine:vm-2 deviceChange=add:VirtualDisk");
  // Units 0 to 15 without the controller's own 7 make 15 ports, so 5 of the 20 disks are left for
  // the new controller.
  EXPECT_EQ(count_of(twenty, "controller=1000:"), 15u) << twenty;
  EXPECT_EQ(twenty.find("controller=1000:unit=7:"), std::string::npos);
  // Unit 15, the last port of the old controller, stands ahead of anything on the new one: a
  // controller is filled up before the next is used.
  EXPECT_LT(twenty.find("controller=1000:unit=15:"), twenty.find("controller=11"));
  EXPECT_NE(twenty.find("controller=11"), std::string::npos);
  EXPECT_EQ(disks(u"vm-2").size(), 20u);

  // Four controllers without a free port: refused, nothing added.
  const size_t before = requests("ReconfigVM_Task ");
  trace_capture_c trace;
  // The core call makes a single attempt, so the refusal shows at once without the pauses of the
  // retrying caller.
  EXPECT_FALSE(impl->_add_vs_remove_vmdks_core(u"[shared] full/full.vmx", paths("c", 1), true));
  EXPECT_TRUE(trace.holds("The disk port is not enough to add the protected disk(s) for this scenario.!"));
  EXPECT_EQ(requests("ReconfigVM_Task "), before);
}

TEST_F(vmware_server_impl, counts_of_paths) {
  {
    trace_capture_c trace;
    const int64_t start = now();
    // One more than the limit is refused before the machine is looked up and without a pause, so
    // the limit lies outside the retries.
    EXPECT_FALSE(impl->_add_vs_remove_multi_vmdks(u"[shared] full/full.vmx", paths("c", 513), true));
    EXPECT_TRUE(trace.holds("The number(513) of disks is more than the number(512) supported."));
    EXPECT_EQ(requests("FindByDatastorePath "), 0u);
    EXPECT_EQ(now(), start);
  }
  {
    // 512 pass the count: the machine is looked up and its ports counted.
    trace_capture_c trace;
    EXPECT_FALSE(impl->_add_vs_remove_vmdks_core(u"[shared] full/full.vmx", paths("c", 512), true));
    EXPECT_FALSE(trace.holds("more than the number"));
    EXPECT_TRUE(trace.holds("The disk port is not enough"));
    // The machine is in the first datacenter, so one search finds it and the second is not
    // searched.
    EXPECT_EQ(requests("FindByDatastorePath "), 1u);
  }
  const size_t before = fake->requests().size();
  // An empty list is a success both ways and sends nothing, not even the look-up of the machine.
  EXPECT_TRUE(impl->_add_vs_remove_multi_vmdks(u"[shared] full/full.vmx", {}, true));
  EXPECT_TRUE(impl->_add_vs_remove_multi_vmdks(u"[shared] full/full.vmx", {}, false));
  EXPECT_EQ(fake->requests().size(), before);
}

TEST_F(vmware_server_impl, a_retry_carries_only_the_disks_not_yet_attached) {
  // The fake carries out one device change of the request and then reports the task as failed,
  // once. A is attached at that point and B is not.
  fake->faults("ReconfigVM_Task task error-after 1 busy 1\n");
  const int64_t start = now();
  trace_capture_c trace;
  ASSERT_TRUE(impl->_add_vs_remove_multi_vmdks(u"[shared] pair/pair.vmx", {u"[ds1] p/A.vmdk", u"[ds1] p/B.vmdk"}, true));
  EXPECT_EQ(requests("ReconfigVM_Task "), 2u);
  const std::string retry = last("ReconfigVM_Task _this=VirtualMachine:vm-4");
  EXPECT_EQ(retry.find("A.vmdk"), std::string::npos) << retry;
  // B now goes to unit 1, because A took unit 0 in the failed attempt: the ports are worked out
  // afresh from the machine as it stands.
  EXPECT_NE(retry.find("controller=1000:unit=1:capacityInKB=0:mode=persistent:file=[ds1] p/B.vmdk"), std::string::npos)
      << retry;
  // The check after the failure finds one of the two disks, so the line appears once. The second
  // attempt succeeds and needs no check.
  EXPECT_EQ(count_of(trace.text(), "Check status done: The virtual disk has been attached. Return."), 1u);
  EXPECT_EQ(now() - start, 1'000);
  EXPECT_EQ(disks(u"vm-4"), (std::vector<std::u16string>{u"[ds1] p/A.vmdk", u"[ds1] p/B.vmdk"}));

  // Detached: operation remove with the disk's own key and place, no file operation.
  ASSERT_TRUE(impl->_add_vs_remove_multi_vmdks(u"[shared] pair/pair.vmx", {u"[ds1] p/A.vmdk"}, false));
  const std::string removed = last("ReconfigVM_Task _this=VirtualMachine:vm-4");
  // The server chose the key when it attached the disk, so only its beginning is compared; what
  // matters is that it is not the -1 of a new device.
  EXPECT_NE(removed.find("deviceChange=remove:VirtualDisk:key=9"), std::string::npos) << removed;
  EXPECT_NE(removed.find(":controller=1000:unit=0:capacityInKB=0:mode=persistent:file=[ds1] p/A.vmdk"),
            std::string::npos);
  // Detaching must keep the disk's file.
  EXPECT_EQ(removed.find("fileOperation"), std::string::npos);
  EXPECT_EQ(disks(u"vm-4"), (std::vector<std::u16string>{u"[ds1] p/B.vmdk"}));
  // A disk the machine does not have: nothing sent for any of the list.
  const size_t before = requests("ReconfigVM_Task ");
  // B is attached and C is not. The list is checked as a whole before sending, so B is not
  // detached on the way.
  EXPECT_FALSE(impl->_add_vs_remove_vmdks_core(u"[shared] pair/pair.vmx", {u"[ds1] p/B.vmdk", u"[ds1] p/C.vmdk"}, false));
  EXPECT_EQ(requests("ReconfigVM_Task "), before);
}

TEST_F(vmware_server_impl, a_check_that_fails_is_no_answer) {
  // Attached but reported failed; the first check cannot read the disks.
  fake->faults("ReconfigVM_Task task error-done busy 1\n");
  // Set at the pause so that the fault meets the check and not the reads made for the attach
  // before it. The lambda holds the fixture by reference and is used up within this test.
  standing.clock.at_next_pause = [&] { fake->faults("RetrieveProperties:vm-4 fault RuntimeFault 1\n"); };
  const int64_t start = now();
  trace_capture_c trace;
  // The first pause passes and the check cannot read the disks. That says nothing about whether
  // the disk is there, so the attempt is spent without sending anything, and after a second pause
  // the next check finds it.
  ASSERT_TRUE(impl->_add_vs_remove_vmdk(u"[shared] pair/pair.vmx", u"[ds1] p/A.vmdk", true));
  EXPECT_TRUE(trace.holds("The disks of the virtual machine cannot be read; the try counts as failed."));
  EXPECT_EQ(count_of(trace.text(), "Check status done: The virtual disk has been attached. Return."), 1u);
  // No second attach: the second check found the disk.
  EXPECT_EQ(requests("ReconfigVM_Task "), 1u);
  // Two pauses for one request: one before the check that failed and one before the check that
  // answered.
  EXPECT_EQ(now() - start, 2'000);
  EXPECT_EQ(disks(u"vm-4"), std::vector<std::u16string>{u"[ds1] p/A.vmdk"});
}

TEST_F(vmware_server_impl, a_change_that_keeps_failing_ends_after_ten_attempts) {
  // Without a number at its end the rule holds for every call, so no attempt can succeed.
  fake->faults("ReconfigVM_Task fault RuntimeFault\n");
  const int64_t start = now();
  trace_capture_c trace;
  EXPECT_FALSE(impl->_add_vs_remove_vmdk(u"[shared] pair/pair.vmx", u"[ds1] p/A.vmdk", true));
  EXPECT_EQ(requests("ReconfigVM_Task "), 10u);
  EXPECT_EQ(now() - start, 9'000);
  // A check follows each failure except the last, and each finds the disk missing, which is what
  // allows the next attempt.
  EXPECT_EQ(count_of(trace.text(), "Fail to execute _add_vs_remove_vmdk, check status ... !"), 9u);
  EXPECT_TRUE(trace.holds("Fail to add or remove virtual disk after 10 times!"));
}

TEST_F(vmware_server_impl, disks_made_and_destroyed_through_a_machine) {
  // Each row makes a disk and destroys it again, so the next row finds the machine as it was.
  struct {
    bool thin;
    const char* file;
    const char* create_type;  // qemu-img's
    const char* extent;       // a flat disk's data beside it
  } cases[] = {{true, "made/thin.vmdk", "monolithicSparse", nullptr},
               {false, "made/flat.vmdk", "monolithicFlat", "made/flat-flat.vmdk"}};
  const std::string dir = fake->root + "/vsphere/datastores/ds1/";
  for (const auto& c : cases) {
    const std::u16string path = utf8_to_wstring(std::string("[ds1] ") + c.file);
    // On success the path comes back as it was given, and an empty string means failure. 2048 MB
    // go out as 2097152 KB, and qemu-img then shows 2147483648 bytes.
    ASSERT_EQ(impl->_create_vs_delete_vmdk_for_vc(u"[shared] one/one.vmx", path, true, 2048, c.thin), path);
    const std::string sent = last("ReconfigVM_Task _this=VirtualMachine:vm-1");
    // Unit 2, because the machine's own disks hold units 0 and 1. The device operation stays unset
    // ("-") with the file operation set to create.
    EXPECT_NE(sent.find(std::string("deviceChange=-:VirtualDisk:key=-1:controller=1000:unit=2:capacityInKB=2097152:"
                                    "mode=persistent:thin=") + (c.thin ? "true" : "false") + ":file=[ds1] " + c.file +
                        ":fileOperation=create"),
              std::string::npos)
        << sent;
    const std::string info = image_info(dir + c.file);
    EXPECT_NE(info.find("\"format\": \"vmdk\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"virtual-size\": 2147483648"), std::string::npos) << info;
    EXPECT_NE(info.find(std::string("\"create-type\": \"") + c.create_type + "\""), std::string::npos) << info;
    // The flat kind is two files, a small description and the data. Both are checked here and both
    // have to be gone after the destroy.
    if (c.extent) EXPECT_EQ(::access((dir + c.extent).c_str(), F_OK), 0);
    // The disk is made, not left on the machine.
    EXPECT_EQ(disks(u"vm-1").size(), 2u);

    // The size plays no part when destroying and is sent as 0. No port is looked for either, so
    // controller and unit stay unset in the request.
    ASSERT_EQ(impl->_create_vs_delete_vmdk_for_vc(u"[shared] one/one.vmx", path, false, 0, c.thin), path);
    const std::string destroyed = last("ReconfigVM_Task _this=VirtualMachine:vm-1");
    EXPECT_NE(destroyed.find(std::string("deviceChange=-:VirtualDisk:key=0:controller=-:unit=-:capacityInKB=0:"
                                         "mode=persistent:thin=") + (c.thin ? "true" : "false") +
                             ":file=[ds1] " + c.file + ":fileOperation=destroy"),
              std::string::npos)
        << destroyed;
    EXPECT_NE(::access((dir + c.file).c_str(), F_OK), 0);
    if (c.extent) EXPECT_NE(::access((dir + c.extent).c_str(), F_OK), 0);
  }
  // A file that is there already: the server refuses and the path is not returned.
  ASSERT_EQ(impl->_create_vs_delete_vmdk_for_vc(u"[shared] one/one.vmx", u"[ds1] made/x.vmdk", true, 1, true),
            u"[ds1] made/x.vmdk");
  trace_capture_c trace;
  // The same call as the one just made, now with the file in the way.
  EXPECT_EQ(impl->_create_vs_delete_vmdk_for_vc(u"[shared] one/one.vmx", u"[ds1] made/x.vmdk", true, 1, true), u"");
  // gSOAP writes an underscore of an XML name as _USCORE in C++ identifiers, hence this spelling
  // of ReconfigVM_Task.
  EXPECT_TRUE(trace.holds("call API ReconfigVM_USCORETask failed!"));
}

// Reads the configuration file the fake wrote into ds1, the datastore that create_vm is given as
// datastore-50.
std::string vmx_of(const vsphere_fixture_c& fake, const std::string& inside) {
  return vsphere_n::read_text(fake.root + "/vsphere/datastores/ds1/" + inside);
}

TEST_F(vmware_server_impl, machines_created_with_their_guest_controller_and_video) {
  // Index 72 lies in the newer Windows range and gets the SAS controller and a video card. The
  // rest get the parallel controller and no card, whether the index is in the table or outside it.
  struct {
    int32_t index;
    const char* guest;
    const char* controller;  // the request's
    const char* vmx_controller;
    bool video;
  } cases[] = {
      {72, "windows8Server64Guest", "VirtualLsiLogicSASController", "lsisas1068", true},
      {83, "winNetEnterpriseGuest", "VirtualLsiLogicController", "lsilogic", false},
      {93, "winNetEnterpriseGuest", "VirtualLsiLogicController", "lsilogic", false},
      {200, "winNetEnterpriseGuest", "VirtualLsiLogicController", "lsilogic", false},
      {-1, "winNetEnterpriseGuest", "VirtualLsiLogicController", "lsilogic", false},
  };
  for (const auto& c : cases) {
    // For index -1 this gives the name vm-1, which is also the id of the machine one. Names and
    // ids are separate, so they do not clash.
    const std::string name = "vm" + std::to_string(c.index);
    const std::string inside = name + "/" + name + ".vmx";
    SCOPED_TRACE(name);
    // The path goes in without its datastore and comes back with it: vm72/vm72.vmx becomes "[ds1]
    // vm72/vm72.vmx".
    ASSERT_EQ(impl->create_vm(utf8_to_wstring(name), u"datacenter-2", u"domain-s10", u"resgroup-40", u"datastore-50",
                              utf8_to_wstring(inside), c.index),
              utf8_to_wstring("[ds1] " + inside));
    const std::string sent = last("CreateVM_Task ");
    EXPECT_NE(sent.find("_this=Folder:group-v3 pool=ResourcePool:resgroup-40 name=" + name + " guestId=" + c.guest +
                        " vmPathName=[[ds1] " + inside + "] deviceChange=add:" + c.controller +
                        ":key=-1:bus=0:sharedBus=noSharing"),
              std::string::npos)
        << sent;
    // Compares "found" with the expected bool, so a card that should not be there fails the row
    // just as a missing one does.
    EXPECT_EQ(sent.find("VirtualMachineVideoCard:key=0:videoRamSizeInKB=65536:numDisplays=-") != std::string::npos,
              c.video)
        << sent;
    // No host is named; the pool alone is given as the place to run.
    EXPECT_EQ(sent.find("host="), std::string::npos);
    const std::string vmx = vmx_of(*fake, inside);
    EXPECT_NE(vmx.find(std::string("guestOS = \"") + c.guest + "\""), std::string::npos) << vmx;
    EXPECT_NE(vmx.find(std::string("scsi0.virtualDev = \"") + c.vmx_controller + "\""), std::string::npos) << vmx;
    // The request has the video memory in KB and the file in bytes: 65536 * 1024 = 67108864.
    EXPECT_EQ(vmx.find("svga.vramSize = \"67108864\"") != std::string::npos, c.video) << vmx;
  }
  // The given pool is looked up once for each of the five machines, before it is used.
  EXPECT_EQ(requests("RetrieveProperties _this=PropertyCollector:propertyCollector obj=ResourcePool:resgroup-40"), 5u);
}

TEST_F(vmware_server_impl, a_missing_or_empty_pool_falls_back_to_the_root_pool) {
  struct {
    const char16_t* pool;
    // An empty id is known not to exist and costs no request, while a named pool has to be asked
    // for once.
    size_t existence_queries;
    // The empty id leaves two spaces in the first row's line; they belong to the expected text.
    const char* line;
  } cases[] = {{u"", 0, "Resource pool  does not exist in datacenter datacenter-2."},
               {u"resgroup-999", 1, "Resource pool resgroup-999 does not exist in datacenter datacenter-2."}};
  int n = 0;
  for (const auto& c : cases) {
    // Numbered so that the second machine does not meet the files of the first.
    const std::string name = "fallback" + std::to_string(n++);
    const size_t before = requests("obj=ResourcePool:");
    trace_capture_c trace;
    ASSERT_EQ(impl->create_vm(utf8_to_wstring(name), u"datacenter-2", u"domain-s10", c.pool, u"datastore-50",
                              utf8_to_wstring(name + "/" + name + ".vmx"), 10),
              utf8_to_wstring("[ds1] " + name + "/" + name + ".vmx"));
    EXPECT_EQ(requests("obj=ResourcePool:"), before + c.existence_queries);
    EXPECT_TRUE(trace.holds(c.line));
    EXPECT_TRUE(trace.holds("Use default resource pool resgroup-8."));
    // resgroup-8 is the root pool of domain-s10, the compute resource given to the call.
    EXPECT_NE(last("CreateVM_Task ").find("pool=ResourcePool:resgroup-8 "), std::string::npos);
  }
  trace_capture_c trace;
  // The root pool is found through the compute resource. With that unknown there is nothing to
  // fall back to, and the call ends before a creation is sent.
  EXPECT_EQ(impl->create_vm(u"x", u"datacenter-2", u"domain-none", u"", u"datastore-50", u"x/x.vmx", 10), u"");
  EXPECT_TRUE(trace.holds("Create VM: Get computer resource pool failed!"));
  // One for each row above and none for the failed call.
  EXPECT_EQ(requests("CreateVM_Task "), 2u);
}

TEST_F(vmware_server_impl, registration_and_the_checks_that_keep_it_from_being_done_twice) {
  // Registered already: the task's AlreadyExists is success, after one attempt.
  {
    trace_capture_c trace;
    EXPECT_TRUE(impl->register_vm(u"one", u"datacenter-2", u"domain-s10", u"[shared] one/one.vmx", u"resgroup-8"));
    EXPECT_TRUE(trace.holds("the vm one already exists!"));
    // The machine is already where the caller wants it, so this counts as done and no retry
    // follows.
    EXPECT_EQ(requests("RegisterVM_Task "), 1u);
  }
  // A machine made, taken out of the inventory and registered from its file.
  ASSERT_EQ(impl->create_vm(u"back", u"datacenter-2", u"domain-s10", u"", u"datastore-50", u"back/back.vmx", 72),
            u"[ds1] back/back.vmx");
  // Taking a machine out of the inventory leaves its files in the datastore, which is what the
  // registration that follows reads.
  ASSERT_TRUE(impl->get_virtual_machine(u"[ds1] back/back.vmx", 1).unregister());
  ASSERT_FALSE(impl->is_vm_registered(u"[ds1] back/back.vmx"));
  // With the pool left empty, registration falls back to the root pool just as creation does.
  EXPECT_TRUE(impl->register_vm(u"back", u"datacenter-2", u"domain-s10", u"[ds1] back/back.vmx", u""));
  EXPECT_NE(last("RegisterVM_Task ").find("_this=Folder:group-v3 path=[ds1] back/back.vmx name=back asTemplate=false "
                                          "pool=ResourcePool:resgroup-8"),
            std::string::npos);
  virtual_machine_c back = impl->get_virtual_machine(u"[ds1] back/back.vmx", 1);
  ASSERT_TRUE(back.is_valid());
  vm_hardware_s hw;
  // Reading the hardware shows that the machine came back from its file with devices, and not just
  // as an entry in the inventory.
  ASSERT_TRUE(back.get_hardware(hw));
  // Taken out again so that the next registration really has something to do; otherwise it would
  // end in the already-exists case from the top of this test.
  ASSERT_TRUE(back.unregister());

  // Done but reported failed: the check between attempts finds it registered.
  fake->faults("RegisterVM_Task task error-done busy 1\n");
  {
    const size_t before = requests("RegisterVM_Task ");
    trace_capture_c trace;
    EXPECT_TRUE(impl->register_vm(u"back", u"datacenter-2", u"domain-s10", u"[ds1] back/back.vmx", u""));
    EXPECT_TRUE(trace.holds("Check status done: The vm has been registered. Return."));
    // Without the check, a second request would have gone out for a machine already registered.
    EXPECT_EQ(requests("RegisterVM_Task "), before + 1);
  }

  // Failing every time: 10 attempts, 9 checks 1 second apart.
  fake->faults("RegisterVM_Task fault RuntimeFault\n");
  // Taken here because the registrations above are in the same log.
  const size_t before = requests("RegisterVM_Task ");
  const int64_t start = now();
  trace_capture_c trace;
  EXPECT_FALSE(impl->register_vm(u"lost", u"datacenter-2", u"domain-s10", u"[ds1] lost/lost.vmx", u""));
  EXPECT_EQ(requests("RegisterVM_Task "), before + 10);
  EXPECT_EQ(now() - start, 9'000);
  EXPECT_EQ(count_of(trace.text(), "Fail to execute _register_vm_core, check status ... !"), 9u);
  // Each check between attempts asks whether the machine is registered now and writes this line
  // when it is not. The tenth failure ends the loop without another check, so the count is nine.
  EXPECT_EQ(count_of(trace.text(), "Virtual machine [ds1] lost/lost.vmx is not registered."), 9u);
  EXPECT_TRUE(trace.holds("Fail to register vm after 10 times!"));
}

}  // namespace
