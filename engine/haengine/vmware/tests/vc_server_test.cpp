// The vCenter Server's implementation against the fake endpoint: the
// inventory read one level down, the pools of clusters and compute
// resources, disks through the appliance machine and its cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "held_clock.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "standing_clock.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vmware/vc_server.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
namespace vsphere_n = ha_test::vsphere_n;

// The search resumes one character past each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". Callers pass a request name with its trailing space, so that a longer name
// starting the same way is not counted.
size_t vc_times_in(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A powered-on machine on an address whose guest is this computer.
std::string vc_appliance(const std::string& id, const std::string& name, const std::string& ip) {
  std::string x = vsphere_n::vm_xml(id, name, vsphere_n::all_controllers_xml() + vsphere_n::disks_xml(name),
                                    "poweredOn", "host-11", "");
  for (size_t at = x.find("10.0.0.5"); at != std::string::npos; at = x.find("10.0.0.5", at + ip.size()))
    x.replace(at, 8, ip);
  const std::string host = "<hostName>" + name + ".example</hostName>";
  // Both appliances get the guest name that SetUp configures for this computer, so the address
  // alone tells them apart. The text must hold the host name as built above: replace throws
  // std::out_of_range when find gives npos.
  x.replace(x.find(host), host.size(), "<hostName>app01.example</hostName>");
  return x;
}

// DC1's host folder: the folder "Rack/A" (a "/" in its name) beside the
// folder "Rack" holding "A", the cluster Cluster1 (two hosts, root pool
// resgroup-8 with tier1) and the standalone esx30.example (root pool
// resgroup-31 with low). Appliances app01 on 10.0.0.5 and app01b on 10.0.0.6.
std::string vc_inventory() {
  using namespace vsphere_n;
  // One reference list for the datacenter, the cluster and the three hosts. A datastore added to
  // the inventory has to be added here as well to be seen from them.
  const std::string ds = "<prop name=\"datastore\" refs=\"Datastore:datastore-50 Datastore:datastore-51 Datastore:datastore-52\"/>";
  // The two vSAN datastores differ in the letter case of their type and in their vsanFolder. The
  // vSAN test expects that folder value in place of the directory "vm1", so the values 6a1c and
  // 7b2d must match its table.
  return inventory_head("pw") +
         " <object type=\"Folder\" id=\"group-d1\" name=\"Datacenters\">\n"
         "  <object type=\"Datacenter\" id=\"datacenter-2\" name=\"DC1\">" + ds +
         "\n   <object type=\"Folder\" id=\"group-v3\" name=\"vm\" role=\"vmFolder\">\n" +
         vc_appliance("vm-2", "app01", "10.0.0.5") + vc_appliance("vm-3", "app01b", "10.0.0.6") +
         "   </object>\n"
         "   <object type=\"Folder\" id=\"group-h4\" name=\"host\" role=\"hostFolder\">\n"
         "    <object type=\"Folder\" id=\"group-h20\" name=\"Rack/A\"/>\n"
         "    <object type=\"Folder\" id=\"group-h21\" name=\"Rack\">\n"
         "     <object type=\"Folder\" id=\"group-h22\" name=\"A\"/>\n    </object>\n"
         "    <object type=\"ClusterComputeResource\" id=\"domain-c7\" name=\"Cluster1\">"
         "<prop name=\"host\" refs=\"HostSystem:host-11 HostSystem:host-12\"/>" + ds +
         "\n     <object type=\"ResourcePool\" id=\"resgroup-8\" name=\"Resources\">\n"
         "      <object type=\"ResourcePool\" id=\"resgroup-40\" name=\"tier1\"/>\n     </object>\n" +
         host_xml("host-11", "esx11.example", "6.7.0", "42", "", ds) +
         host_xml("host-12", "esx12.example", "6.7.0", "42", "", ds) +
         "    </object>\n"
         "    <object type=\"ComputeResource\" id=\"domain-s30\" name=\"esx30.example\">"
         "<prop name=\"host\" refs=\"HostSystem:host-30\"/>\n"
         "     <object type=\"ResourcePool\" id=\"resgroup-31\" name=\"Resources\">\n"
         "      <object type=\"ResourcePool\" id=\"resgroup-32\" name=\"low\"/>\n     </object>\n" +
         host_xml("host-30", "esx30.example", "6.7.0", "42", "", ds) +
         "    </object>\n   </object>\n"
         "   <object type=\"Folder\" id=\"group-s5\" name=\"datastore\" role=\"datastoreFolder\">\n" +
         datastore_xml("datastore-50", "shared", "VMFS", mount_xml("host-11", "readWrite", "true"), "") +
         datastore_xml("datastore-51", "vsanDatastore", "VSAN", mount_xml("host-11", "readWrite", "true"),
                       "<prop name=\"vsanFolder\">6a1c</prop>") +
         datastore_xml("datastore-52", "vsanB", "vsan", mount_xml("host-11", "readWrite", "true"),
                       "<prop name=\"vsanFolder\">7b2d</prop>") +
         "   </object>\n  </object>\n </object>\n</inventory>\n";
}

// Flattens the list to one "id:type:name:flag " entry per object, with the trailing space kept on
// the last one. Order and duplicates survive, so one string comparison checks both, and expected
// strings must end in a space.
std::string vc_shown(const std::vector<managed_object_s>& list) {
  std::string s;
  for (const managed_object_s& m : list)
    s += wstring_to_utf8(m.id) + ":" + wstring_to_utf8(m.type) + ":" + wstring_to_utf8(m.name) + ":" +
         (m.has_child ? "1" : "0") + " ";
  return s;
}

// The same form for pools, with id and name only: resgroup-40 named tier1 becomes
// "resgroup-40:tier1 ".
std::string vc_shown(const std::vector<esx_n::resource_pool_s>& list) {
  std::string s;
  for (const esx_n::resource_pool_s& p : list) s += wstring_to_utf8(p.id) + ":" + wstring_to_utf8(p.name) + " ";
  return s;
}

// Builds a fresh endpoint, session and implementation for each test. The appliance cache and the
// domain configuration live outside these objects, so they are set up and cleared by hand.
class vmware_vc_server : public testing::Test {
 protected:
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File vc_server.cpp +note +debug")) << buf;
    standing.clock.pauses_pass = true;
    // This computer, as its domain configuration names it.
    plat::domain_config_s c;
    c.computer = "APP01";
    c.dns_host = "app01.example";
    ASSERT_TRUE(plat::set_domain_config(c));
    esx_n::reset_appliance_cache();
    fake = std::make_unique<vsphere_fixture_c>(
        vsphere_fixture_c::options_s{.inventory = vc_inventory(), .product = "vcenter"});
    // The endpoint must be running before this line, because the session connects to the port it
    // chose.
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
    // A failed login ends SetUp here, and gtest then skips the test body, so no test meets an
    // unset impl.
    ASSERT_EQ(vim->error_holder().get_error_code(), 0);
    // The implementation gets a plain pointer; the fixture keeps ownership of the session and has
    // to outlive it.
    impl = std::make_unique<esx_n::vc_server_impl_c>(vim.get());
  }
  // gtest runs this even when SetUp stopped early, so it touches none of the pointers, which may
  // still be null. The error_code overload keeps a missing configuration file from throwing.
  void TearDown() override {
    esx_n::reset_appliance_cache();
    std::error_code ec;
    std::filesystem::remove(plat::host_path("security/domain.conf"), ec);
  }
  // The requests sent since the mark.
  std::string since(size_t mark) const { return fake->requests().substr(mark); }
  // A mark is the length of the request log at that moment, and since() returns what was appended
  // after it. This works as long as the log only grows during a test.
  size_t mark() const { return fake->requests().size(); }

  // Members are destroyed from the last to the first: the implementation, the session it points
  // to, the endpoint, then the clock. Keep this order when adding members.
  ha_test::standing_clock_ct<held_clock_c> standing;
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<vim_c> vim;
  std::unique_ptr<esx_n::vc_server_impl_c> impl;
};

// Checks both the list returned and the queries sent for it. Results of the successive queries are
// joined without removing duplicates: for Cluster1 four queries each give host-11 and host-12,
// which makes eight entries.
TEST_F(vmware_vc_server, children_one_level_down_by_the_kind_of_parent) {
  struct {
    const char16_t* parent;
    const char* traverse;  // empty: no property query
    const char* types;     // the property specs' types, in order
    const char* found;
  } cases[] = {
      // The host folder itself is not its own child; "Rack/A" resolves as one
      // name, not as "A" inside "Rack"; the cluster is also a compute resource.
      {u"DC1/host", "Folder.childEntity", "Folder Datacenter ClusterComputeResource ComputeResource",
       "group-h20:Folder:Rack/A:0 group-h21:Folder:Rack:1 domain-c7:ClusterComputeResource:Cluster1:1 "
       "domain-c7:ClusterComputeResource:Cluster1:1 domain-s30:ComputeResource:esx30.example:0 "},
      {u"DC1", "Datacenter.hostFolder", "Folder Datacenter ClusterComputeResource ComputeResource",
       "group-h4:Folder:host:1 "},
      // A cluster's hosts, whatever the query's own type.
      {u"DC1/host/Cluster1", "ClusterComputeResource.host", "HostSystem HostSystem HostSystem HostSystem",
       "host-11:HostSystem:esx11.example:0 host-12:HostSystem:esx12.example:0 "
       "host-11:HostSystem:esx11.example:0 host-12:HostSystem:esx12.example:0 "
       "host-11:HostSystem:esx11.example:0 host-12:HostSystem:esx12.example:0 "
       "host-11:HostSystem:esx11.example:0 host-12:HostSystem:esx12.example:0 "},
      {u"DC1/host/esx30.example", "", "", ""},
  };
  for (const auto& c : cases) {
    const std::string parent = wstring_to_utf8(c.parent);
    const size_t from = mark();
    std::vector<managed_object_s> children;
    // The standalone compute resource also returns true: having no children to list is a success
    // with an empty list, not a failure.
    EXPECT_TRUE(impl->get_child_objects({.name = c.parent}, children)) << parent;
    EXPECT_EQ(vc_shown(children), c.found) << parent;
    const std::string sent = since(from);
    // Gathers the queried types in sending order, for comparison with the table. With an empty
    // traverse the expected string is empty too, so a single property query for such a parent
    // fails the comparison.
    std::string types;
    for (size_t at = sent.find("RetrieveProperties "); at != std::string::npos;
         at = sent.find("RetrieveProperties ", at + 1)) {
      const std::string line = sent.substr(at, sent.find('\n', at) - at);
      EXPECT_NE(line.find(std::string(" traverse=") + c.traverse + " "), std::string::npos) << line;
      // The 6 is the length of " type=", so the value starts right behind it and runs to the next
      // space: " type=Folder all=-" gives "Folder".
      const size_t t = line.find(" type=") + 6;
      types += (types.empty() ? "" : " ") + line.substr(t, line.find(' ', t) - t);
    }
    EXPECT_EQ(types, c.types) << parent;
  }
  // No parent in the table is Rack/A, so this look-up comes from reading the children of DC1/host.
  // The slash inside the name is sent as %2f, because a plain one would separate two path steps.
  EXPECT_NE(fake->requests().find("inventoryPath=DC1/host/Rack%2fA\n"), std::string::npos);
}

// The kinds are asked one after the other, Folder first and Datacenter second. Failing the second
// shows that the results of the first stay in the caller's list although the call returns false.
TEST_F(vmware_vc_server, a_failed_query_stops_the_sequence_and_keeps_what_came_before) {
  fake->faults("RetrieveProperties.type=Datacenter fault RuntimeFault 1\n");
  const size_t from = mark();
  std::vector<managed_object_s> children;
  {
    trace_capture_c trace;
    EXPECT_FALSE(impl->get_child_objects({.name = u"DC1/host"}, children));
    EXPECT_TRUE(trace.holds("call API RetrieveProperties failed!"));
  }
  EXPECT_EQ(vc_shown(children), "group-h20:Folder:Rack/A:0 group-h21:Folder:Rack:1 ");
  // Two requests are the Folder query that worked and the Datacenter query that failed. The two
  // compute resource queries after them must not have been sent.
  EXPECT_EQ(vc_times_in(since(from), "RetrieveProperties "), 2u);
  // A parent that is not there: nothing asked beyond the path.
  children.clear();
  {
    trace_capture_c trace;
    EXPECT_FALSE(impl->get_child_objects({.name = u"DC1/host/none"}, children));
    EXPECT_TRUE(trace.holds("find_by_inventory_path failed!"));
  }
  // The list was cleared before the call, so this shows that a parent that cannot be resolved adds
  // nothing.
  EXPECT_TRUE(children.empty());
  // Without a session nothing is asked.
  esx_n::vc_server_impl_c without(nullptr);
  EXPECT_FALSE(without.get_child_objects({.name = u"DC1"}, children));
  // The host name has no separate failure result: without a session it is the empty string.
  EXPECT_EQ(without.get_host_name(), u"");
}

// A compute resource takes one query more, to find its root pool, before the pools below are read.
// The root pool itself is not in the answer. The first and last rows agree because resgroup-8 is
// the root pool of domain-c7.
TEST_F(vmware_vc_server, pools_under_the_root_pool_of_a_compute_resource_or_the_pool_given) {
  struct {
    const char16_t* id;
    const char16_t* type;
    const char* pools;
    bool pool_query;
  } cases[] = {
      {u"domain-c7", u"ClusterComputeResource", "resgroup-40:tier1 ", true},
      {u"domain-s30", u"ComputeResource", "resgroup-32:low ", true},
      {u"resgroup-8", u"ResourcePool", "resgroup-40:tier1 ", false},
  };
  for (const auto& c : cases) {
    const size_t from = mark();
    EXPECT_EQ(vc_shown(impl->get_resource_pool(c.id, c.type)), c.pools) << wstring_to_utf8(c.id);
    const std::string sent = since(from);
    // Both spellings are needed: " obj=ComputeResource:" with its leading space does not occur
    // inside " obj=ClusterComputeResource:".
    EXPECT_EQ(sent.find(" obj=ClusterComputeResource:") != std::string::npos ||
                  sent.find(" obj=ComputeResource:") != std::string::npos,
              c.pool_query)
        << wstring_to_utf8(c.id);
  }
}

TEST_F(vmware_vc_server, the_appliance_answer_is_kept_per_address) {
  struct {
    const char16_t* ip;
    const char16_t* found;
    bool searched;
  } cases[] = {
      {u"10.0.0.5", u"[shared] app01/app01.vmx", true},
      {u"10.0.0.6", u"[shared] app01b/app01b.vmx", true},  // its own machine
      {u"10.0.0.5", u"[shared] app01/app01.vmx", false},
      {u"10.0.0.99", u"", true},
      {u"10.0.0.99", u"", true},  // nothing found is asked again
  };
  for (const auto& c : cases) {
    const size_t from = mark();
    EXPECT_EQ(impl->get_appliance_by_ip(c.ip, true), c.found) << wstring_to_utf8(c.ip);
    EXPECT_EQ(since(from).find("FindAllByIp ") != std::string::npos, c.searched) << wstring_to_utf8(c.ip);
  }
  // The id is kept apart from the path.
  EXPECT_EQ(impl->get_appliance_by_ip(u"10.0.0.5", false), u"vm-2");
}

TEST_F(vmware_vc_server, disks_made_and_deleted_through_the_appliance) {
  // The fake endpoint keeps datastore files on the local disk, so the test can check a disk file
  // directly instead of trusting the returned name.
  const std::string dir = fake->root + "/vsphere/datastores/shared/";
  const std::u16string made = impl->create_vmdk(u"datacenter-2", u"10.0.0.5", u"datastore-50", u"vm1/disk0.vmdk", 1, true);
  EXPECT_EQ(made, u"[shared] vm1/disk0.vmdk");
  EXPECT_TRUE(std::filesystem::exists(dir + "vm1/disk0.vmdk"));
  // The virtual-disk manager deletes it: no appliance look-up.
  const size_t from = mark();
  EXPECT_TRUE(impl->remove_vmdk(u"datacenter-2", u"10.0.0.5", made));
  EXPECT_EQ(since(from).find("FindAllByIp "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "vm1/disk0.vmdk"));
  // The virtual-disk manager refuses: the appliance deletes it.
  ASSERT_EQ(impl->create_vmdk(u"datacenter-2", u"10.0.0.5", u"datastore-50", u"vm1/disk2.vmdk", 1, true),
            u"[shared] vm1/disk2.vmdk");
  // The trailing 1 limits the rule to one refusal, which is enough for the single delete attempt
  // that follows.
  fake->faults("DeleteVirtualDisk_Task fault RuntimeFault 1\n");
  const size_t refused = mark();
  EXPECT_TRUE(impl->remove_vmdk(u"datacenter-2", u"10.0.0.5", u"[shared] vm1/disk2.vmdk"));
  // The fallback goes through the appliance's own devices: the request asks for the disk device to
  // be removed and its backing file destroyed with it.
  EXPECT_NE(since(refused).find("fileOperation=destroy"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "vm1/disk2.vmdk"));
  // Neither way: false.
  fake->faults("DeleteVirtualDisk_Task fault RuntimeFault 1\n");
  EXPECT_FALSE(impl->remove_vmdk(u"datacenter-2", u"10.0.0.99", u"[shared] vm1/disk2.vmdk"));
  // No appliance on the address: nothing made.
  EXPECT_EQ(impl->create_vmdk(u"datacenter-2", u"10.0.0.99", u"datastore-50", u"vm1/disk1.vmdk", 1, true), u"");
  // Here the appliance exists but the datastore id does not. Creation reports both kinds of
  // failure in the same way, by an empty path.
  EXPECT_EQ(impl->create_vmdk(u"datacenter-2", u"10.0.0.5", u"datastore-404", u"vm1/disk1.vmdk", 1, true), u"");
}

// On a vSAN datastore the path asked for and the path the disk ends up with differ, so the disk is
// attached once to read its real name. Callers must use the returned name: vm1/disk0.vmdk on
// datastore-51 becomes 6a1c/disk0.vmdk.
TEST_F(vmware_vc_server, a_vsan_disk_takes_the_name_its_datastore_gives_it) {
  struct {
    const char16_t* datastore;
    const char* made;   // what the appliance's creation gives
    const char* found;  // the name the datastore gives the attached disk
  } cases[] = {
      {u"datastore-51", "[vsanDatastore] vm1/disk0.vmdk", "[vsanDatastore] 6a1c/disk0.vmdk"},  // "VSAN"
      {u"datastore-52", "[vsanB] vm1/disk0.vmdk", "[vsanB] 7b2d/disk0.vmdk"},                  // "vsan"
  };
  for (const auto& c : cases) {
    const size_t from = mark();
    std::string made;
    bool traced = false;
    {
      trace_capture_c trace;
      made = wstring_to_utf8(impl->create_vmdk(u"datacenter-2", u"10.0.0.5", c.datastore, u"vm1/disk0.vmdk", 1, true));
      // The answer is copied out because the capture ends with this block, while the checks stand
      // after it.
      traced = trace.holds(std::string("Find the new disk file ") + c.found + ".");
    }
    EXPECT_EQ(made, c.found);
    EXPECT_TRUE(traced);
    std::vector<std::string> changes;
    const std::string sent = since(from);
    for (size_t at = sent.find("ReconfigVM_Task "); at != std::string::npos; at = sent.find("ReconfigVM_Task ", at + 1))
      changes.push_back(sent.substr(at, sent.find('\n', at) - at));
    // Made and left detached, attached by its name, detached by the name found.
    ASSERT_EQ(changes.size(), 3u) << sent;
    EXPECT_NE(changes[0].find(std::string(":file=") + c.made + ":fileOperation=create"), std::string::npos) << changes[0];
    EXPECT_NE(changes[1].find(std::string("deviceChange=add:VirtualDisk:")), std::string::npos) << changes[1];
    EXPECT_NE(changes[1].find(std::string(":file=") + c.made), std::string::npos) << changes[1];
    EXPECT_NE(changes[2].find(std::string("deviceChange=remove:VirtualDisk:")), std::string::npos) << changes[2];
    // Once attached, the disk is known by the name the datastore gave it, so the removal has to
    // carry that name and not the one used for adding.
    EXPECT_NE(changes[2].find(std::string(":file=") + c.found), std::string::npos) << changes[2];
  }
}

}  // namespace
