// The VMware platform of the unified interface against the fake endpoints:
// the maker table's answers by type, the guest identifier a host's version
// allows, the machine's folder on vSAN, the machine object's disk order and
// placement update, the inventory levels, and an object that outlives its
// platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "application_services/p2v_util.h"
#include "held_clock.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "standing_clock.h"
#include "system_wrappers/utf8.h"
#include "trace_capture_scope.h"
#include "vmware/appliance_cache.h"
#include "vmware/esx_impl.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
namespace vsphere_n = ha_test::vsphere_n;
using virtualization::object_property_tree;

constexpr const char* password = "s3cr3t-Pass";

// Replaces the first occurrence only and hands the text back unchanged when from is not in it, so
// a fixture text that no longer holds the marker shows up first in the tests' expectations.
std::string swapped(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

size_t platform_times_in(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string flat_disk(int key, const std::string& file) {
  return "<device xsi:type=\"VirtualDisk\"><key>" + std::to_string(key) +
         "</key><backing xsi:type=\"VirtualDiskFlatVer2BackingInfo\"><fileName>" + file +
         "</fileName><diskMode>persistent</diskMode></backing><controllerKey>1000</controllerKey><unitNumber>" +
         std::to_string(key - 2000) + "</unitNumber><capacityInKB>1</capacityInKB></device>";
}

// The host with the machine "disks" (vm-5), whose disk files come in no order.
std::string esxi_inventory() {
  const std::string devices = vsphere_n::controller_xml("VirtualLsiLogicController", 1000) +
                              flat_disk(2000, "[ds1] x.vmdk") + flat_disk(2001, "[ds1] a.vmdk.bak") +
                              flat_disk(2002, "[DS2] x.vmdk") + flat_disk(2003, "[ds1] a.vmdk");
  return swapped(ha_test::vsphere_esxi_inventory(password),
                 "<object type=\"Folder\" id=\"ha-folder-vm\" name=\"vm\" role=\"vmFolder\">\n",
                 "<object type=\"Folder\" id=\"ha-folder-vm\" name=\"vm\" role=\"vmFolder\">\n" +
                     vsphere_n::vm_xml("vm-5", "disks", devices, "poweredOff", "ha-host", ""));
}

// The vCenter whose web02 (vm-30, on host-11 of domain-c7) is this computer,
// its vSAN datastore named as vSphere names it and reachable from host-11.
std::string vcenter_inventory() {
  std::string x = ha_test::vsphere_vcenter_inventory(password);
  // web01.example is the dns_host that SetUp configures; the shared name is what lets the platform
  // take web02 for the appliance it runs on.
  x = swapped(x, "<hostName>web02.example</hostName>", "<hostName>web01.example</hostName>");
  x = swapped(x, "<powerState>poweredOff</powerState>", "<powerState>poweredOn</powerState>");
  // Two passes because swapped changes one occurrence: after the first pass that one reads
  // vsanDatastore and no longer matches, so the second pass reaches the next.
  for (int i = 0; i < 2; ++i) x = swapped(x, "<name>vsan</name>", "<name>vsanDatastore</name>");
  // host-11 reaches its vSAN mount.
  x = swapped(x, "<mounted>true</mounted></mountInfo>", "<mounted>true</mounted><accessible>true</accessible></mountInfo>");
  return swapped(x, "name=\"vsan\"", "name=\"vsanDatastore\"");
}

class vmware_esx_platform : public testing::Test {
 protected:
  void SetUp() override {
    standing.clock.pauses_pass = true;
    plat::domain_config_s c;
    c.computer = "WEB01";
    c.dns_host = "web01.example";
    ASSERT_TRUE(plat::set_domain_config(c));
    // An appliance found in one test would otherwise be remembered into the next, whose fakes are
    // new; TearDown clears it again for tests outside this fixture.
    esx_n::reset_appliance_cache();
    esxi = std::make_unique<vsphere_fixture_c>(vsphere_fixture_c::options_s{.inventory = esxi_inventory()});
    vc = std::make_unique<vsphere_fixture_c>(
        vsphere_fixture_c::options_s{.inventory = vcenter_inventory(), .product = "vcenter"});
  }
  void TearDown() override {
    esx_n::reset_appliance_cache();
    std::error_code ec;
    // With the error_code a missing file is no exception, so the clean-up also works when SetUp
    // stopped before the file was written.
    std::filesystem::remove(plat::host_path("security/domain.conf"), ec);
  }
  std::unique_ptr<esx_platform_impl_c> platform(const vsphere_fixture_c& fake) {
    return std::make_unique<esx_platform_impl_c>(u"localhost", u"root", utf8_to_wstring(password), fake.port, true);
  }
  ha_test::standing_clock_ct<held_clock_c> standing;
  std::unique_ptr<vsphere_fixture_c> esxi, vc;
};

TEST_F(vmware_esx_platform, the_maker_table_by_type_the_endpoint_deciding) {
  virtual_platform_makers_c makers;
  add_vmware_platform(makers);
  virtual_platform_env_s env;
  env.makers = &makers;
  // env points at makers and the scope installs env, so the three are declared in this order: the
  // scope ends first, while both still exist.
  virtual_platform_env_scope_c installed(env);
  const auto conn = [](const vsphere_fixture_c& fake, const char* pw) {
    virtual_platform_conn_s c;
    c.server = u"localhost";
    c.user = u"root";
    c.password = utf8_to_wstring(pw);
    c.port = fake.port;
    c.ssl = true;
    return c;
  };
  // The type asked for does not decide: 1 and 2 both reach the VMware maker, and the endpoint that
  // answers sets the platform type, so asking the vCenter for 1 gives 2. A refused log-in still
  // gives an object, of type 5 with error code 2.
  struct {
    int32_t type;
    const vsphere_fixture_c* fake;
    const char* pw;
    int32_t platform, status;
  } rows[] = {{1, esxi.get(), password, 1, 0}, {2, esxi.get(), password, 1, 0}, {1, vc.get(), password, 2, 0},
              {2, vc.get(), password, 2, 0},   {1, esxi.get(), "wrong", 5, 2},   {2, vc.get(), "wrong", 5, 2}};
  for (const auto& r : rows) {
    trace_capture_c trace;
    std::unique_ptr<virtualization::virtual_platform_impl_c> made(CreateVirtualPlatform(r.type, conn(*r.fake, r.pw)));
    ASSERT_NE(made, nullptr) << r.type;
    EXPECT_EQ(made->get_platform_type(), r.platform) << r.type << " " << r.pw;
    EXPECT_EQ(made->get_error_code(), r.status) << r.type << " " << r.pw;
    // Destroyed while the capture still runs, so the password check also covers what the object
    // traces on its way out.
    made.reset();
    EXPECT_FALSE(trace.holds(password));
  }
  for (const int32_t type : {5, 42, -1}) {
    trace_capture_c trace;
    EXPECT_EQ(CreateVirtualPlatform(type, conn(*esxi, password)), nullptr);
    EXPECT_EQ(platform_times_in(trace.text(), "invalid platform type"), 1u) << trace.text();
    // The number is traced as unsigned, so -1 must appear as 4294967295.
    EXPECT_TRUE(trace.holds("invalid platform type " + std::to_string(static_cast<unsigned>(type)) +
                            ", will return NULL"));
  }
  // The other platforms' libraries are not linked here.
  for (const int32_t type : {0, 3, 4}) {
    // These types are valid but have no maker in the table, hence null with a different message
    // from the invalid ones above.
    trace_capture_c trace;
    EXPECT_EQ(CreateVirtualPlatform(type, conn(*esxi, password)), nullptr);
    EXPECT_TRUE(trace.holds("Virtual platform type " + std::to_string(type) + " is not available on this host."));
  }
}

TEST(vmware_esx_guests, the_guest_identifier_a_host_allows) {
  // The host version lowers the identifier. For os 13, a 5.5 host gives windows9Server64Guest only
  // from build 3116895 on, one build less gives windows8Server64Guest, and 5.0 gives
  // windows7Server64Guest; at 6.0 even build 0 gives the newest.
  struct {
    uint32_t os;
    bool x86;
    int32_t major, minor;
    int64_t build;
    const char* guest;
  } rows[] = {
      {13, false, 5, 5, 3116894, "windows8Server64Guest"}, {13, false, 5, 5, 3116895, "windows9Server64Guest"},
      {13, false, 5, 0, 0, "windows7Server64Guest"},       {13, false, 6, 0, 0, "windows9Server64Guest"},
      {12, true, 4, 1, 0, "windows7Server64Guest"},        {12, false, 5, 1, 0, "windows8_64Guest"},
      {9, false, 5, 4, 0, "windows8_64Guest"},             {11, false, 4, 0, 0, "windows7Server64Guest"},
      {10, false, 6, 7, 0, "winNetEnterpriseGuest"},       {0, false, 6, 7, 0, "winNetEnterpriseGuest"},
      {0, true, 6, 7, 0, "win2000ProGuest"},               {101, false, 5, 0, 0, "rhel6_64Guest"},
      {7, false, 4, 0, 0, "windows7_64Guest"},
  };
  for (const auto& r : rows) {
    // Two steps: the os type and the x86 flag choose an index, then the host's version and build
    // may replace it by an older one. guest_id_of turns the result into the text vSphere expects.
    const int32_t index = esx_guest_index_for_host(esx_guest_index(r.os, r.x86), r.major, r.minor, r.build);
    EXPECT_STREQ(esx_n::guest_id_of(index), r.guest) << r.os << " " << r.x86 << " " << r.major << "." << r.minor;
  }
  // os 10 without x86 has no entry of its own: its index is the table's count, and its row above
  // shows that it still ends in winNetEnterpriseGuest.
  EXPECT_EQ(esx_guest_index(10, false), esx_n::guest_os_count);
}

TEST(vmware_esx_guests, sizes_and_disk_paths_as_the_lists_show_them) {
  // The unit changes at 1024: 204800 MB / 1024 is 200GB and 1572864 / 1048576 is 1.5TB. The last
  // row shows cutting, not rounding: 1048575 MB is 1023.999 GB and reads 1023GB, where rounding
  // would give 1024GB.
  struct {
    int64_t mb;
    const char16_t* text;
  } sizes[] = {{512, u"512MB"},     {204800, u"200GB"}, {1572864, u"1.5TB"},
               {2097152, u"2TB"},   {1048576, u"1TB"},  {1048575, u"1023GB"}};
  for (const auto& s : sizes) EXPECT_EQ(format_size_mb(s.mb), s.text) << s.mb;
  std::u16string ds, folder, file;
  parse_vmdk_file_path(u"[vsanDatastore] 5f1b-uuid/disk1.vmdk", ds, folder, file);
  EXPECT_EQ(ds, u"vsanDatastore");
  EXPECT_EQ(folder, u"5f1b-uuid");
  EXPECT_EQ(file, u"disk1.vmdk");
}

TEST_F(vmware_esx_platform, a_machine_on_vsan_goes_into_its_first_disk_folder) {
  auto p = platform(*vc);
  ASSERT_EQ(p->get_platform_type(), 2);
  // Only the first row reuses the disk's folder: datastore-51 is the vSAN datastore and the first
  // disk lies on it, so rep.vmx goes into abc-123. In rep2 the disk is on another datastore; in
  // rep3 the disk is on the chosen datastore, but that one is not vSAN. Both get a folder with the
  // machine's own name.
  struct {
    const char16_t *name, *storage, *first_disk, *path;
  } rows[] = {
      {u"rep", u"datastore-51", u"[vsanDatastore] abc-123/d1.vmdk", u"[vsanDatastore] abc-123/rep.vmx"},
      {u"rep2", u"datastore-51", u"[other] abc-123/d1.vmdk", u"[vsanDatastore] rep2/rep2.vmx"},
      {u"rep3", u"datastore-52", u"[local11] abc-123/d1.vmdk", u"[local11] rep3/rep3.vmx"},
  };
  for (const auto& r : rows) {
    virtualization::vm_create_params_s params;
    params.name = r.name;
    params.data_center = u"datacenter-2";
    params.compute_resource = u"domain-c7";
    params.host_system = u"host-11";
    params.resource_pool = u"resgroup-8";
    params.storage = r.storage;
    params.folder = r.name;
    params.os_type = 13;
    params.uefi = 1;
    params.first_disk = r.first_disk;
    std::unique_ptr<virtualization::virtual_machine_impl_c> vm(p->create_vm(params));
    ASSERT_NE(vm, nullptr) << wstring_to_utf8(r.name);
    EXPECT_EQ(vm->get_id(), r.path);
  }
  // A 6.7 host keeps the newest identifier.
  EXPECT_NE(vc->requests().find("guestId=windows9Server64Guest"), std::string::npos);
}

TEST_F(vmware_esx_platform, disk_images_in_code_unit_order_and_the_fixed_answers) {
  auto p = platform(*esxi);
  std::unique_ptr<virtualization::virtual_machine_impl_c> vm(p->get_vm(u"[shared] disks/disks.vmx"));
  ASSERT_NE(vm, nullptr);
  // The leftover must vanish, and the files come sorted by code unit, unlike their order in
  // esxi_inventory: 'D' before 'd', a.vmdk before a.vmdk.bak.
  std::vector<std::u16string> images{u"left over"};
  vm->disk_images(images);
  EXPECT_EQ(images, (std::vector<std::u16string>{u"[DS2] x.vmdk", u"[ds1] a.vmdk", u"[ds1] a.vmdk.bak",
                                                 u"[ds1] x.vmdk"}));
  EXPECT_EQ(vm->get_cpu_core(), 0);
  EXPECT_EQ(vm->get_memory_size(), 0);
  EXPECT_EQ(vm->get_name(), u"disks");
  // Another platform's network is refused before anything is asked.
  {
    trace_capture_c trace;
    // This is a plain base object and not the ESX kind, so the call refuses it; the trace calls it
    // NULL although the pointer is not.
    virtualization::virtual_network_impl_c other(u"VM Network", u"VM Network");
    EXPECT_FALSE(vm->connect_to_virtual_network(&other, {}));
    EXPECT_TRUE(trace.holds("the input virtual network object for ESX platform is NULL."));
  }
  // Not found: no object.
  trace_capture_c trace;
  EXPECT_EQ(p->get_vm(u"[shared] none/none.vmx"), nullptr);
  EXPECT_TRUE(trace.holds("Get VM: VM is not valid!"));
  // The property map keeps what was asked for.
  EXPECT_EQ(p->get_property(u"never set"), u"");
  p->set_property(u"k", u"v");
  EXPECT_EQ(p->get_property(u"k"), u"v");
}

TEST_F(vmware_esx_platform, the_placement_follows_the_appliance) {
  auto p = platform(*vc);
  std::unique_ptr<virtualization::virtual_machine_impl_c> vm(p->get_vm(u"[shared] web02/web02.vmx"));
  ASSERT_NE(vm, nullptr);
  // The appliance web02 runs on host-11, and the info is brought to where it is. placement tells
  // that the host was changed, storage_flag that the datastore id was replaced. datastore-99 is
  // not known, so the name has to find the datastore: local11, with or without brackets, gives
  // datastore-52. When the name leads to no usable datastore either, the call fails and the old id
  // stays.
  struct {
    const char16_t *host, *storage, *storage_name;
    bool result, placement, storage_flag;
    const char16_t* storage_after;
  } rows[] = {
      // Moved from host-12 to host-11 of the same cluster; its datastore still reachable.
      {u"host-12", u"datastore-52", u"[local11]", true, true, false, u"datastore-52"},
      {u"host-11", u"datastore-99", u"[local11]", true, false, true, u"datastore-52"},
      {u"host-11", u"datastore-99", u"local11", true, false, true, u"datastore-52"},
      // Read-only on host-11: not where the replica can go.
      {u"host-11", u"datastore-99", u"[shared]", false, false, false, u"datastore-99"},
      {u"host-11", u"datastore-99", u"", false, false, false, u"datastore-99"},
  };
  for (const auto& r : rows) {
    p2v_platform_info_s info;
    info.data_center = u"datacenter-2";
    info.compute_resource = u"domain-c7";
    info.host_system = r.host;
    info.storage = r.storage;
    info.storage_name = r.storage_name;
    // Both start as true, so a false in a row can only have been written by the call.
    bool placement = true, storage = true;
    EXPECT_EQ(vm->migrate_platforminfo(info, placement, storage), r.result) << wstring_to_utf8(r.storage_name);
    EXPECT_EQ(placement, r.placement) << wstring_to_utf8(r.host);
    EXPECT_EQ(storage, r.storage_flag) << wstring_to_utf8(r.storage_name);
    EXPECT_EQ(info.host_system, u"host-11");
    EXPECT_EQ(info.compute_resource, u"domain-c7");
    EXPECT_EQ(info.data_center, u"datacenter-2");
    EXPECT_EQ(info.storage, r.storage_after);
  }
}

TEST_F(vmware_esx_platform, a_refused_log_in_leaves_an_object_of_neutral_answers) {
  esx_platform_impl_c p(u"localhost", u"root", u"wrong", esxi->port, true);
  EXPECT_EQ(p.get_error_code(), 2);
  EXPECT_EQ(p.get_platform_type(), 5);
  // Starts after the log-in, so the lines checked at the end come from the calls below.
  trace_capture_c trace;
  // The isolated network: an object, with no id.
  std::unique_ptr<virtualization::virtual_object_impl_c> net(p.create_internal_virtual_network(u"AR", u""));
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->get_id(), u"");
  EXPECT_FALSE(p.delete_internal_virtual_network(net.get()));
  // Name and storage are enough here: the call gives up when the storage cannot be looked up, as
  // the trace line about datastore-50 shows.
  virtualization::vm_create_params_s params;
  params.name = u"rep";
  params.storage = u"datastore-50";
  EXPECT_EQ(p.create_vm(params), nullptr);
  EXPECT_EQ(p.register_vm(u"[datastore1] rep/rep.vmx", {}), nullptr);
  EXPECT_EQ(p.get_vm(u"[shared] web01/web01.vmx"), nullptr);
  EXPECT_FALSE(p.is_vm_registered(u"[shared] web01/web01.vmx"));
  EXPECT_EQ(p.create_disk({}), nullptr);
  // A disk object is built from the path alone, without the endpoint, so it exists even here;
  // destroying it needs the log-in and fails.
  std::unique_ptr<virtualization::virtual_object_impl_c> disk(p.get_disk(u"[datastore1] rep/d0.vmdk"));
  EXPECT_EQ(disk->get_id(), u"[datastore1] rep/d0.vmdk");
  EXPECT_FALSE(p.destroy_disk(disk.get(), {}));
  EXPECT_FALSE(p.unregister_vm(nullptr));
  EXPECT_EQ(p.get_host_system_id(u"10.0.0.5"), u"");
  std::vector<virtualization::virtual_object_impl_c*> networks;
  p.get_virtual_networks(u"ha-host", networks);
  EXPECT_TRUE(networks.empty());
  object_property_tree tree;
  EXPECT_FALSE(p.get_obj_list(1, u"", tree, u""));
  EXPECT_FALSE(p.get_obj_list(2, u"resgroup-8", tree, u""));
  // Level 3 differs from 1 and 2: it reports success with nothing in the tree, so a caller cannot
  // read a failed log-in from this result alone.
  EXPECT_TRUE(p.get_obj_list(3, u"ha-compute-res", tree, u""));
  EXPECT_TRUE(tree.empty());
  for (const char* line : {"Failed to get storage datastore-50.", "fail to register vm", "Get VM: VM is not valid!",
                           "fail to create virtual disk", "fail to destroy virtual disk",
                           "the input virtual machine object for ESX platform is NULL.",
                           "cannot get host system id for ip 10.0.0.5"})
    EXPECT_TRUE(trace.holds(line)) << line;
  EXPECT_FALSE(trace.holds("wrong"));
}

// Keeps the tree's own order, so the comparisons below check the order as well as the names.
std::vector<std::u16string> keys_of(const object_property_tree& tree) {
  std::vector<std::u16string> keys;
  for (const auto& [key, unused] : tree) keys.push_back(key);
  return keys;
}

TEST_F(vmware_esx_platform, inventory_levels_on_a_host) {
  auto p = platform(*esxi);
  object_property_tree tree;
  // On a host, level 1 takes no notice of the parent id and gives the host itself, keyed and
  // identified by its name rather than by ha-host.
  ASSERT_TRUE(p->get_obj_list(1, u"ignored", tree, u""));
  ASSERT_EQ(keys_of(tree), std::vector<std::u16string>{u"esx1.example"});
  const auto& host = tree[u"esx1.example"];
  EXPECT_EQ(host.size(), 3u);
  EXPECT_EQ(host.at(u"type").wide, u"Host");
  EXPECT_EQ(host.at(u"id").wide, u"esx1.example");
  // Levels run from 1 to 3; the numbers next to that range are refused.
  for (const int32_t level : {0, 4, -1}) EXPECT_FALSE(p->get_obj_list(level, u"", tree, u"")) << level;
  object_property_tree storages;
  ASSERT_TRUE(p->get_obj_list(3, u"ha-compute-res", storages, u""));
  ASSERT_EQ(keys_of(storages), (std::vector<std::u16string>{u"datastore1", u"nfs1"}));
  const auto& ds = storages[u"datastore1"];
  EXPECT_EQ(ds.at(u"Name").wide, u"[datastore1]");
  EXPECT_EQ(ds.at(u"Type").wide, u"VMFS");
  EXPECT_EQ(ds.at(u"Capacity").wide, u"1TB");
  EXPECT_EQ(ds.at(u"Free").wide, u"512GB");
  EXPECT_EQ(ds.at(u"id").wide, u"datastore-50");
  EXPECT_EQ(ds.at(u"host_system_id").wide, u"ha-host");
}

TEST_F(vmware_esx_platform, inventory_levels_on_a_vcenter) {
  auto p = platform(*vc);
  object_property_tree pools;
  ASSERT_TRUE(p->get_obj_list(2, u"domain-c7", pools, u""));
  ASSERT_FALSE(pools.empty());
  for (const auto& [id, props] : pools) {
    EXPECT_EQ(props.at(u"type").wide, u"ResourcePool") << wstring_to_utf8(id);
    EXPECT_EQ(props.at(u"id").wide, id);
    EXPECT_TRUE(props.count(u"has_child"));
  }
  // The kind read from the id without regard to case.
  ASSERT_TRUE(p->get_obj_list(2, u"DOMAIN-C7", pools, u""));
  // Only the kind is worked out from the id; the id itself goes to the server in the caller's
  // spelling.
  EXPECT_NE(vc->requests().find("ClusterComputeResource:DOMAIN-C7"), std::string::npos);
  // The length of the request log is compared, so an unchanged size means that an id of the wrong
  // kind is turned down before anything is sent.
  const size_t before = vc->requests().size();
  EXPECT_FALSE(p->get_obj_list(2, u"host-12", pools, u""));
  EXPECT_EQ(vc->requests().size(), before);
  // The appliance's host writes two of the three datastores ("shared" is
  // read-only there).
  object_property_tree storages;
  // The address is the appliance's; its host, host-11, filters the list and is given as
  // host_system_id. With an empty address, as further down, the filter is off and shared appears
  // too.
  ASSERT_TRUE(p->get_obj_list(3, u"domain-c7", storages, u"10.0.0.5"));
  EXPECT_EQ(keys_of(storages), (std::vector<std::u16string>{u"local11", u"vsanDatastore"}));
  EXPECT_EQ(storages[u"vsanDatastore"].at(u"Name").wide, u"[vsanDatastore]");
  EXPECT_EQ(storages[u"vsanDatastore"].at(u"host_system_id").wide, u"host-11");
  object_property_tree all;
  ASSERT_TRUE(p->get_obj_list(3, u"domain-c7", all, u""));
  EXPECT_EQ(keys_of(all), (std::vector<std::u16string>{u"local11", u"shared", u"vsanDatastore"}));
  // Compute resources: only the appliance's; none for an appliance not found.
  object_property_tree top;
  ASSERT_TRUE(p->get_obj_list(1, u"DC1/host", top, u"10.0.0.5"));
  ASSERT_EQ(keys_of(top), std::vector<std::u16string>{u"Cluster1"});
  EXPECT_EQ(top[u"Cluster1"].at(u"type").wide, u"ClusterComputeResource");
  EXPECT_EQ(top[u"Cluster1"].at(u"id").wide, u"domain-c7");
  EXPECT_TRUE(top[u"Cluster1"].count(u"has_child"));
  object_property_tree none;
  // An unknown appliance is not a failure: the call succeeds and leaves the tree empty.
  ASSERT_TRUE(p->get_obj_list(1, u"DC1/host", none, u"10.0.0.99"));
  EXPECT_TRUE(none.empty());
}

TEST_F(vmware_esx_platform, an_object_outliving_its_platform_answers_its_failure) {
  auto p = platform(*esxi);
  std::unique_ptr<virtualization::virtual_machine_impl_c> vm(p->get_vm(u"[shared] web01/web01.vmx"));
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(vm->is_running());
  // The platform goes while the machine object is still held; its end logs out exactly once.
  p.reset();
  EXPECT_EQ(platform_times_in(esxi->requests(), "Logout "), 1u);
  // Taken after the log-out, so that request does not count; the equal size at the end shows that
  // none of the calls on the orphaned machine reached the server.
  const size_t before = esxi->requests().size();
  trace_capture_c trace;
  EXPECT_FALSE(vm->is_running());
  EXPECT_FALSE(vm->power_off(true, false));
  EXPECT_EQ(vm->get_id(), u"");
  std::vector<std::u16string> images;
  vm->disk_images(images);
  EXPECT_TRUE(images.empty());
  EXPECT_EQ(vm->get_snapshot(u"1"), nullptr);
  EXPECT_TRUE(trace.holds("The platform of this virtual machine is gone."));
  EXPECT_EQ(esxi->requests().size(), before);
}

}  // namespace
