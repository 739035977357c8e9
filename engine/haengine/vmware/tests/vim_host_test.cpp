// Host information and inventory queries of the session against the fake
// endpoint's ESXi and vCenter inventories.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vmware/esx_basic.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;

// The fatal assertion returns from this helper only, so the calling test goes on after a failure.
// It also requires the helper to return void.
void trace_on() {
  char buf[256];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File esx_basic.cpp +note +debug")) << buf;
}

// One endpoint with a logged-in session for a test. The session is declared after the endpoint, so
// it is destroyed first, while the endpoint still exists.
struct endpoint_s {
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<vim_c> vim;
  endpoint_s(const std::string& inventory, const std::string& product) {
    trace_on();
    fake = std::make_unique<vsphere_fixture_c>(vsphere_fixture_c::options_s{.inventory = inventory, .product = product});
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
    // gtest's fatal assertions cannot be used in a constructor, so a failed login is recorded here
    // and the test still continues.
    EXPECT_EQ(vim->error_holder().get_error_code(), 0);
  }
};

// Keeps order and duplicates, which the tests below use to see that successive calls append to one
// list.
std::vector<std::u16string> ids(const std::vector<managed_object_s>& list) {
  std::vector<std::u16string> out;
  for (const managed_object_s& m : list) out.push_back(m.id);
  return out;
}

// Hosts of every version the table needs, beside each other in the root folder.
std::string versions_inventory() {
  using namespace ha_test::vsphere_n;
  // The port group keys of host-7 are joined by "|" and have 23 characters, 22 characters and a
  // full name. host-6 is the only host written with a last argument of false, and the system
  // information test finds no extended_features_edx on it.
  return inventory_head("pw") + " <object type=\"Folder\" id=\"ha-folder-root\" name=\"root\">\n" +
         host_xml("host-1", "a", "6.7.0", "42", "key-vim.host.PortGroup-VM Network", "") +
         host_xml("host-2", "b", "4.1.0", "260247", "", "") + host_xml("host-3", "c", "5.5", "1331820", "", "") +
         host_xml("host-4", "d", "6.08.0", "7", "", "") + host_xml("host-5", "e", "7.0.99999999999", "1", "", "") +
         host_xml("host-6", "f", "0x10.1.2", "99999999999", "", "", false) +
         host_xml("host-7", "g", "6.7.0", "42",
                  "key-vim.host.PortGroup-|key-vim.host.PortGroup|key-vim.host.PortGroup-Management Network", "") +
         " </object>\n</inventory>\n";
}

// Each part is read with its base taken from its prefix, so 0x10.1.2 is version 16.1.2. The UEFI
// answer follows from the version: 4.1 gives no, 6.0 and later rows give yes, and a version that
// cannot be read counts as no.
TEST(vmware_host, versions_and_uefi_support) {
  endpoint_s e(versions_inventory(), "esxi");
  struct row_s {
    const char16_t* host;
    bool ok;
    int32_t major, minor, update;
    int64_t build;
    bool uefi;
  } rows[] = {
      {u"host-1", true, 6, 7, 0, 42, true},
      {u"host-2", true, 4, 1, 0, 260247, false},
      {u"host-3", false, 0, 0, 0, 0, false},
      // "08" is read as octal and stops at the 8.
      {u"host-4", true, 6, 0, 0, 7, true},
      // A part past 32 bits fails the whole version.
      {u"host-5", false, 0, 0, 0, 0, false},
      {u"host-6", true, 16, 1, 2, 99999999999, true},
  };
  for (const row_s& r : rows) {
    // Narrows the id for the failure message by copying six characters. Every id in the table is
    // exactly that long and plain ASCII; a row with another length needs a change here.
    SCOPED_TRACE(std::string(r.host, r.host + 6));
    // Starting at -1 shows that a part expected to be 0 was really written by the call.
    int32_t major = -1, minor = -1, update = -1;
    int64_t build = -1;
    {
      trace_capture_c trace;
      EXPECT_EQ(e.vim->get_host_version(r.host, major, minor, update, build), r.ok);
      if (!r.ok) EXPECT_TRUE(trace.holds("The version information is not correct. Version: ")) << trace.text();
    }
    if (r.ok) {
      EXPECT_EQ(major, r.major);
      EXPECT_EQ(minor, r.minor);
      EXPECT_EQ(update, r.update);
      EXPECT_EQ(build, r.build);
    }
    // A second capture, begun after the first has ended, so the line checked below comes from the
    // UEFI query and not from the version call.
    trace_capture_c trace;
    EXPECT_EQ(e.vim->is_uefi_supported(r.host), r.uefi);
    if (!r.ok) EXPECT_TRUE(trace.holds("Unable to get server version."));
  }
  {
    trace_capture_c trace;
    int32_t a, b, c;
    int64_t d;
    EXPECT_FALSE(e.vim->get_host_version(u"host-3", a, b, c, d));
    // A refused version is traced with the texts as the server gave them, both version and build.
    // Here 5.5 is refused because it has two parts where three are needed.
    EXPECT_TRUE(trace.holds("Version: 5.5, Build number: 1331820.")) << trace.text();
  }
  std::string text;
  ASSERT_TRUE(e.vim->get_host_version(u"host-1", text));
  // This overload joins version and build with a dot: "6.7.0" and "42".
  EXPECT_EQ(text, "6.7.0.42");
  trace_capture_c trace;
  EXPECT_FALSE(e.vim->get_host_version(u"host-404", text));
  // An unknown host gives another trace line than a version that cannot be parsed, so the two
  // failures can be told apart.
  EXPECT_TRUE(trace.holds("Unable to get server information."));
}

// Reads one host in full, then shows what a repeated call, a host without CPU features and an
// unknown host do to the result.
TEST(vmware_host, system_info_switches_hardware_and_cpu_features) {
  endpoint_s e(versions_inventory(), "esxi");
  host_system_info_s info;
  ASSERT_TRUE(e.vim->get_host_system_info(u"host-7", info));
  EXPECT_EQ(info.name, u"g");
  EXPECT_EQ(info.product.name, u"VMware ESXi");
  EXPECT_EQ(info.product.version, u"6.7.0");
  EXPECT_EQ(info.product.build, u"42");
  EXPECT_EQ(info.product.locale_version, u"INTL");
  EXPECT_EQ(info.product.api_type, u"HostAgent");
  ASSERT_EQ(info.virtual_switches.size(), 1u);
  EXPECT_EQ(info.virtual_switches[0].name, u"vSwitch0");
  // 23 characters: an empty name; 22: skipped.
  EXPECT_EQ(info.virtual_switches[0].port_groups, (std::vector<std::u16string>{u"", u"Management Network"}));
  // This is 128 GiB, or 2 to the power of 37, so the field must be wider than 32 bits.
  EXPECT_EQ(info.hardware.memory_size, 137438953472);
  EXPECT_EQ(info.hardware.cpu_package_count, 2);
  ASSERT_EQ(info.hardware.cpu_packages.size(), 2u);
  EXPECT_EQ(info.hardware.cpu_packages[1].description, u"Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz");
  EXPECT_EQ(info.hardware.cpu_packages[1].vendor, u"intel");
  EXPECT_EQ(info.hardware.system_model, u"PowerEdge R640");
  EXPECT_EQ(info.hardware.system_vendor, u"Dell Inc.");
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(info.hardware.extended_features_edx.has_value());
  EXPECT_EQ(*info.hardware.extended_features_edx, u"0010:1100:0001:0000:0000:1000:0000:0000");
  // Appended: a second call lists the switch twice.
  ASSERT_TRUE(e.vim->get_host_system_info(u"host-7", info));
  // The call adds to the lists it is given. A caller that reuses the record for another host has
  // to empty it first, or it mixes the switches of both.
  EXPECT_EQ(info.virtual_switches.size(), 2u);
  // A fresh record, so the value read from host-7 cannot pass for one of host-6.
  host_system_info_s other;
  ASSERT_TRUE(e.vim->get_host_system_info(u"host-6", other));
  EXPECT_FALSE(other.hardware.extended_features_edx.has_value());
  ns1__HostConfigManager* m = e.vim->get_host_config_manager(u"host-1");
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->networkSystem, nullptr);
  EXPECT_EQ(m->networkSystem->__item, "networkSystem-host-1");
  trace_capture_c trace;
  // An unknown host gives a null pointer here, so callers must check it before they reach for a
  // member such as networkSystem.
  EXPECT_EQ(e.vim->get_host_config_manager(u"host-404"), nullptr);
  EXPECT_FALSE(e.vim->get_host_system_info(u"host-404", other));
  EXPECT_TRUE(trace.holds("get host system info failed!"));
}

TEST(vmware_host, hostile_texts_are_bounded) {
  using namespace ha_test::vsphere_n;
  // A name past the bound, a version that is not UTF-8.
  const std::string inv = inventory_head("pw") + " <object type=\"Folder\" id=\"r\" name=\"root\">\n" +
                          host_xml("host-1", "a", "6.7.0", "42",
                                   "key-vim.host.PortGroup-" + std::string(2000, 'x') + "|key-vim.host.PortGroup-ok",
                                   "") +
                          "  <object type=\"Datacenter\" id=\"dc-1\" name=\"" + std::string(1025, 'n') + "\"/>\n"
                          " </object>\n</inventory>\n";
  // The datacenter's name has 1025 bytes, one more than the bound, and the long port group key has
  // 2023. Neither is cut to fit; the text is refused as a whole.
  endpoint_s e(inv, "esxi");
  {
    trace_capture_c trace;
    std::vector<managed_object_s> dcs;
    ASSERT_TRUE(e.vim->get_datacenters(dcs));
    ASSERT_EQ(dcs.size(), 1u);
    // The object stays in the list with an empty name, so it can still be addressed by its id.
    EXPECT_EQ(dcs[0].name, u"");
    EXPECT_TRUE(trace.holds("The object name from the server is longer than 1024 bytes (1025); refused."));
  }
  trace_capture_c trace;
  host_system_info_s info;
  ASSERT_TRUE(e.vim->get_host_system_info(u"host-1", info));
  ASSERT_EQ(info.virtual_switches.size(), 1u);
  // A port group has nothing but its name, so here the oversized entry is left out and the one
  // after it is still read.
  EXPECT_EQ(info.virtual_switches[0].port_groups, (std::vector<std::u16string>{u"ok"}));
  EXPECT_TRUE(trace.holds("is longer than 1024 bytes")) << trace.text();
}

TEST(vmware_host, version_and_port_group_parsers) {
  int32_t a = 0, b = 0, c = 0;
  int64_t d = 0;
  // A fourth part of the version is ignored, and the build takes the leading digits: "12abc" gives
  // 12.
  EXPECT_TRUE(parse_host_version("1.2.3.4", "12abc", a, b, c, d));
  EXPECT_EQ(d, 12);
  // An empty middle part and a build without digits both read as 0. The variables still held 2 and
  // 12 from the call before, so the zeros were really written.
  EXPECT_TRUE(parse_host_version("1..3", "x", a, b, c, d));
  EXPECT_EQ(b, 0);
  EXPECT_EQ(d, 0);
  // Unlike an empty middle part, an empty last part fails the version.
  EXPECT_FALSE(parse_host_version("1.2.", "1", a, b, c, d));
  EXPECT_FALSE(parse_host_version("", "1", a, b, c, d));
  // Twenty digits do not fit a signed 64-bit build number. The call fails instead of clamping, and
  // the next line shows the same for a part below the 32-bit minimum.
  EXPECT_FALSE(parse_host_version("1.2.3", "99999999999999999999", a, b, c, d));
  EXPECT_FALSE(parse_host_version("-9999999999.2.3", "1", a, b, c, d));
  EXPECT_EQ(port_group_name(u"key-vim.host.PortGroup-x"), std::optional<std::u16string>(u"x"));
  // The text has no dash and no known prefix; with 22 characters it is one short of the 23 that
  // stand before a name.
  EXPECT_EQ(port_group_name(std::u16string(22, u'k')), std::nullopt);
}

// Walks the inventory from the datacenter downwards. Several calls share one list on purpose,
// because the queries append and leave duplicates in place.
TEST(vmware_inventory, datacenters_folders_and_machines_on_a_vcenter) {
  endpoint_s e(ha_test::vsphere_vcenter_inventory("pw"), "vcenter");
  std::vector<managed_object_s> dcs;
  ASSERT_TRUE(e.vim->get_datacenters(dcs));
  EXPECT_EQ(ids(dcs), (std::vector<std::u16string>{u"datacenter-2", u"datacenter-90"}));
  EXPECT_EQ(dcs[0].name, u"DC1");
  managed_object_s folder;
  ASSERT_TRUE(e.vim->_get_dc_folder(u"datacenter-2", u"datastoreFolder", folder));
  EXPECT_EQ(folder.id, u"group-s5");
  std::vector<managed_object_s> vms;
  ASSERT_TRUE(e.vim->get_dc_vms(u"datacenter-2", vms));
  EXPECT_EQ(ids(vms), (std::vector<std::u16string>{u"vm-30"}));
  std::vector<managed_object_s> hosts;
  ASSERT_TRUE(e.vim->get_dc_hosts(u"datacenter-2", hosts));
  EXPECT_EQ(ids(hosts), (std::vector<std::u16string>{u"host-11", u"host-12"}));
  std::vector<managed_object_s> pools;
  ASSERT_TRUE(e.vim->get_computer_rs_resource_pools(u"domain-c7", true, pools));
  ASSERT_EQ(ids(pools), (std::vector<std::u16string>{u"resgroup-8"}));
  EXPECT_TRUE(pools[0].has_child);
  // The list still holds resgroup-8 from the query before, so the new pool is looked for at the
  // end.
  ASSERT_TRUE(e.vim->get_rs_pools(u"resgroup-40", pools));
  EXPECT_EQ(pools.back().id, u"resgroup-41");
  EXPECT_FALSE(pools.back().has_child);
  std::vector<managed_object_s> stores;
  ASSERT_TRUE(e.vim->get_dc_storages(u"datacenter-2", stores));
  ASSERT_TRUE(e.vim->get_host_storages(u"host-12", stores));
  // Three datastores come from the datacenter and one from host-12. datastore-50 is reachable both
  // ways and is listed twice.
  EXPECT_EQ(ids(stores), (std::vector<std::u16string>{u"datastore-50", u"datastore-51", u"datastore-52",
                                                      u"datastore-50"}));
  std::vector<managed_object_s> on_store;
  ASSERT_TRUE(e.vim->get_storage_vms(u"datastore-50", on_store));
  ASSERT_TRUE(e.vim->get_host_vms(u"host-11", on_store));
  EXPECT_EQ(ids(on_store), (std::vector<std::u16string>{u"vm-30", u"vm-30"}));
  {
    trace_capture_c trace;
    EXPECT_FALSE(e.vim->get_dc_vms(u"datacenter-404", vms));
    EXPECT_TRUE(trace.holds("Get vm folder in DC failed!"));
  }
  trace_capture_c trace;
  EXPECT_FALSE(e.vim->get_dc_hosts(u"datacenter-404", hosts));
  // The hosts are reached through the host folder and then its compute resources. A missing
  // datacenter fails at the first step, and the step above it adds its own line.
  EXPECT_TRUE(trace.holds("Get host folder failed!"));
  EXPECT_TRUE(trace.holds("Get computer resource failed!"));
}

TEST(vmware_inventory, networks_filtered_on_a_vcenter_and_unfiltered_per_resource) {
  endpoint_s e(ha_test::vsphere_vcenter_inventory("pw"), "vcenter");
  // The tag read of one network fails; that network only is dropped.
  e.fake->faults("RetrieveProperties:network-63 fault RuntimeFault\n");
  trace_capture_c trace;
  std::vector<managed_object_s> nets;
  // The call succeeds although networks are left out: one that cannot be examined is traced and
  // dropped without failing the whole list.
  ASSERT_TRUE(e.vim->get_dc_networks(u"datacenter-2", nets));
  EXPECT_EQ(ids(nets), (std::vector<std::u16string>{u"network-60", u"dvportgroup-61", u"network-64"}));
  // The spelling in the expected text is that of the trace line itself, so correcting it here
  // alone would break the check.
  EXPECT_TRUE(trace.holds("Skip the DistributedVritualPortgroup: dv-uplinks due to its tag is "
                          "\"SYSTEM/DVS.UPLINKPG\"."))
      << trace.text();
  EXPECT_TRUE(trace.holds("Failed get the config content for network broken."));
  EXPECT_TRUE(trace.holds("Unable to get the tags for network untagged."));
  std::vector<managed_object_s> all;
  ASSERT_TRUE(e.vim->get_computer_rs_networks(u"domain-c7", true, all));
  // Five entries, where the datacenter's filtered list had three: this query returns the networks
  // as they are, without looking at tags.
  EXPECT_EQ(all.size(), 5u);
}

// A server whose folders list each other: the walks end.
TEST(vmware_inventory, folder_loops_end) {
  endpoint_s e(ha_test::vsphere_vcenter_inventory("pw"), "vcenter");
  // The same two folders are the answer to every property read, whatever object is asked about. So
  // group-x1 seems to hold itself and group-x2, and the nesting has no end.
  ha_test::vsphere_n::write_text(
      e.fake->root + "/vsphere/loop.xml",
      "<returnval xmlns=\"urn:vim25\"><obj type=\"Folder\">group-x1</obj><propSet><name>name</name><val "
      "xsi:type=\"xsd:string\">x1</val></propSet></returnval><returnval xmlns=\"urn:vim25\"><obj type=\"Folder\">"
      "group-x2</obj><propSet><name>name</name><val xsi:type=\"xsd:string\">x2</val></propSet></returnval>");
  e.fake->faults("RetrieveProperties verbatim loop.xml\n");
  std::vector<managed_object_s> vms;
  // The machine walk ends with success and an empty list, whereas the datacenter walk below
  // reports the loop as a failure at its depth limit.
  EXPECT_TRUE(e.vim->get_folder_vms(u"group-v3", vms));
  EXPECT_TRUE(vms.empty());
  trace_capture_c trace;
  std::vector<managed_object_s> dcs;
  EXPECT_FALSE(e.vim->get_datacenters(dcs));
  EXPECT_TRUE(trace.holds("Folders nested deeper than 64; the walk stops."));
}

TEST(vmware_inventory, an_esx_host_drops_distributed_port_groups_without_a_tag_read) {
  endpoint_s e(ha_test::vsphere_esxi_inventory("pw"), "esxi");
  trace_capture_c trace;
  std::vector<managed_object_s> nets;
  ASSERT_TRUE(e.vim->get_host_networks(u"ha-host", nets));
  EXPECT_EQ(ids(nets), (std::vector<std::u16string>{u"network-60"}));
  EXPECT_TRUE(trace.holds("Skip the DistributedVritualPortgroup: dv-prod.")) << trace.text();
  // No request starts at the port group, so on a host it is dropped by its type alone. On a
  // vCenter the group dvportgroup-61 is kept after its tag has been read.
  EXPECT_EQ(e.fake->requests().find("obj=DistributedVirtualPortgroup:dvportgroup-61"), std::string::npos);
  std::vector<managed_object_s> vms;
  ASSERT_TRUE(e.vim->get_dc_vms(u"ha-datacenter", vms));
  // Nested folders give their machines, no folder record.
  EXPECT_EQ(ids(vms), (std::vector<std::u16string>{u"vm-1", u"vm-2"}));
  std::vector<managed_object_s> resources;
  ASSERT_TRUE(e.vim->get_dc_computer_resources(u"ha-datacenter", resources));
  EXPECT_EQ(ids(resources), (std::vector<std::u16string>{u"ha-compute-res"}));
  std::vector<managed_object_s> stores;
  ASSERT_TRUE(e.vim->get_computer_rs_storages(u"ha-compute-res", false, stores));
  EXPECT_EQ(stores.size(), 2u);
}

}  // namespace
