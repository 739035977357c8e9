// The machine's network adapters against the fake endpoint: the adapter kind
// by its text, a manual MAC address checked before it is sent, a distributed
// port group's backing on a vCenter Server and a standard one elsewhere,
// removals by network and of all adapters, and the adapters listed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "system_wrappers/utf8.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vmware/virtual_machine.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
namespace vsphere_n = ha_test::vsphere_n;

// The last digit of the key becomes the last digit of the MAC address, so 4001 gives
// 00:50:56:01:02:01. Keys on one machine need different last digits to have different addresses.
std::string nic_xml(int key, const std::string& backing) {
  return "<device xsi:type=\"VirtualVmxnet3\"><key>" + std::to_string(key) + "</key>" + backing +
         "<controllerKey>100</controllerKey><unitNumber>7</unitNumber><addressType>assigned</addressType>"
         "<macAddress>00:50:56:01:02:0" + std::to_string(key % 10) + "</macAddress></device>";
}

// A standard backing refers to its network by name only, where a distributed one needs the
// switch's uuid and the port group's key.
std::string standard_backing(const std::string& network) {
  return "<backing xsi:type=\"VirtualEthernetCardNetworkBackingInfo\"><deviceName>" + network + "</deviceName></backing>";
}

// vm-1: two standard adapters and one of another backing; vm-2: none; vm-3:
// a standard adapter and a distributed one without its port-group key. The
// networks: a standard one, the distributed "dv-prod" of the switch dvs-70,
// its uplinks, "Backup"; on an ESXi host the distributed ones are not its own.
std::string nic_inventory() {
  using namespace vsphere_n;
  const std::string lsi = controller_xml("VirtualLsiLogicController", 1000);
  // This is where a distributed backing comes from: the key is taken from here, and the reference
  // to dvs-70 leads to the switch object that holds the uuid. Both values appear in the request
  // expected for dv-prod.
  const std::string dv_config = "<prop name=\"config\" type=\"DVPortgroupConfigInfo\"><key>dvportgroup-61</key>"
                                "<name>dv-prod</name><numPorts>8</numPorts><distributedVirtualSwitch type=\""
                                "VmwareDistributedVirtualSwitch\">dvs-70</distributedVirtualSwitch><type>earlyBinding"
                                "</type></prop>";
  return inventory_head("pw") +
         " <object type=\"Folder\" id=\"group-d1\" name=\"Datacenters\">\n"
         "  <object type=\"Datacenter\" id=\"datacenter-2\" name=\"DC1\"><prop name=\"network\" refs=\"Network:network-60 "
         "DistributedVirtualPortgroup:dvportgroup-61 DistributedVirtualPortgroup:dvportgroup-62 Network:network-63\"/>\n"
         "   <object type=\"Folder\" id=\"group-v3\" name=\"vm\" role=\"vmFolder\">\n" +
         vm_xml("vm-1", "three", lsi + nic_xml(4000, standard_backing("VM Network")) +
                                     nic_xml(4001, standard_backing("VM Network")) +
                                     nic_xml(4002, "<backing xsi:type=\"VirtualCdromIsoBackingInfo\"><fileName>[ds1] "
                                                   "x.iso</fileName></backing>"),
                "poweredOff", "", "") +
         vm_xml("vm-2", "none", lsi, "poweredOff", "", "") +
         vm_xml("vm-3", "listed", lsi + nic_xml(4000, standard_backing("Backup")) +
                                      nic_xml(4001, "<backing xsi:type=\"VirtualEthernetCardDistributedVirtualPortBackingInfo"
                                                    "\"><port><switchUuid>50 2a</switchUuid></port></backing>"),
                "poweredOff", "", "") +
         "   </object>\n"
         "   <object type=\"Folder\" id=\"group-n6\" name=\"network\" role=\"networkFolder\">\n"
         "    <object type=\"Network\" id=\"network-60\" name=\"VM Network\">" + tag_xml("") + "</object>\n"
         "    <object type=\"DistributedVirtualPortgroup\" id=\"dvportgroup-61\" name=\"dv-prod\">" + tag_xml("") +
         dv_config + "</object>\n"
         "    <object type=\"DistributedVirtualPortgroup\" id=\"dvportgroup-62\" name=\"dv-uplinks\">" +
         tag_xml("SYSTEM/DVS.UPLINKPG") + dv_config + "</object>\n"
         "    <object type=\"Network\" id=\"network-63\" name=\"Backup\">" + tag_xml("") + "</object>\n"
         "    <object type=\"VmwareDistributedVirtualSwitch\" id=\"dvs-70\" name=\"dvs\"><prop name=\"uuid\">"
         "50 2a 7b 1c d4 e5 f6 07-18 29 3a 4b 5c 6d 7e 8f</prop></object>\n"
         "   </object>\n  </object>\n </object>\n</inventory>\n";
}

class vmware_vm_nic : public testing::Test {
 protected:
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File virtual_machine.cpp +note +debug")) << buf;
    start("vcenter");
  }
  // Replaces the endpoint in the middle of a test, which also starts a new request log and undoes
  // earlier changes to the machines. The client goes first, while its endpoint is still there. A
  // failed assertion here ends only this helper and not the test that called it.
  void start(const std::string& product) {
    vim.reset();
    fake = std::make_unique<vsphere_fixture_c>(
        vsphere_fixture_c::options_s{.inventory = nic_inventory(), .product = product});
    vim = std::make_unique<vim_c>(u"localhost", u"root", u"pw", fake->port, true);
    ASSERT_EQ(vim->error_holder().get_error_code(), 0);
  }
  virtual_machine_c vm(const char16_t* id) { return virtual_machine_c(id, vim.get()); }
  // The last reconfiguration of any machine, cut at the end of its line, or an empty string when
  // none was sent.
  std::string last_reconfig() const {
    const std::string log = fake->requests();
    const size_t at = log.rfind("ReconfigVM_Task ");
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  }
  // Lets a test show that a refusal took place before anything was sent, which the last request
  // alone cannot tell.
  size_t reconfigs() const {
    const std::string log = fake->requests();
    size_t n = 0;
    for (size_t at = log.find("ReconfigVM_Task "); at != std::string::npos; at = log.find("ReconfigVM_Task ", at + 1)) ++n;
    return n;
  }
  // The true argument asks for all adapters, and the empty network name is then ignored. An
  // adapter whose backing is not a network one is still not counted: vm-1 comes to 0 below while
  // its device 4002 remains.
  size_t nics(const char16_t* id) {
    std::vector<ns1__VirtualEthernetCard*> list;
    EXPECT_TRUE(vm(id)._get_nic_list(u"", list, true));
    return list.size();
  }
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<vim_c> vim;
};

TEST(vmware_nic_texts, adapter_kinds_and_mac_addresses) {
  // Text that matches no known kind is not an error. "VMXNET3" without its space, "E1000 " with a
  // trailing one and the empty text all give VirtualE1000, so a misspelt kind quietly yields
  // another adapter.
  struct {
    const char16_t* type;
    const char* kind;
  } kinds[] = {{u"vmxnet 3", "VirtualVmxnet3"}, {u"VMXNET3", "VirtualE1000"}, {u"PCNet32", "VirtualE1000"},
               {u"", "VirtualE1000"},           {u"e1000e", "VirtualE1000e"}, {u"E1000", "VirtualE1000"},
               {u"Vmxnet 2", "VirtualVmxnet2"}, {u"sriov", "VirtualSriovEthernetCard"}, {u"E1000 ", "VirtualE1000"}};
  for (const auto& k : kinds) EXPECT_STREQ(network_adapter_kind(k.type), k.kind) << wstring_to_utf8(k.type);
  // The digits may be in either case. The last text has 17 characters, like a good address, so
  // only a check of where the colons stand can refuse it; the one ending in "cg" has its colons
  // right and fails on the digit.
  struct {
    const char16_t* mac;
    bool ok;
  } macs[] = {{u"00:50:56:aa:BB:0c", true}, {u"00:50:56:aa:bb", false}, {u"00-50-56-aa-bb-cc", false},
              {u"00:50:56:aa:bb:cg", false}, {u"00:50:56:aa:bb:cc:", false}, {u"0:050:56:aa:bb:cc", false}};
  for (const auto& m : macs) EXPECT_EQ(is_mac_address(m.mac), m.ok) << wstring_to_utf8(m.mac);
}

TEST_F(vmware_vm_nic, an_adapter_of_the_asked_kind_with_its_address) {
  struct {
    const char16_t* type;
    // An empty address is allowed and leaves both the address type and the address out of the
    // request. Any other text has to be a full address; the one with a line feed at its end is
    // refused too.
    const char16_t* mac;
    const char* sent;  // empty: refused before any request
  } cases[] = {
      {u"vmxnet 3", u"", "deviceChange=add:VirtualVmxnet3:key=50:network=VM Network"},
      {u"VMXNET3", u"", "deviceChange=add:VirtualE1000:key=50:network=VM Network"},
      {u"e1000e", u"00:50:56:aa:BB:0c",
       "deviceChange=add:VirtualE1000e:key=50:network=VM Network:addressType=Manual:macAddress=00:50:56:aa:BB:0c"},
      {u"", u"00:50:56:aa:bb", ""},
      {u"E1000", u"00:50:56:aa:bb:cc\n", ""},
  };
  // The second argument is the port group, and that is the value the request carries as its
  // network. The first one, the name, may be empty.
  const virtual_network_s net(u"", u"VM Network");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const size_t before = reconfigs();
    trace_capture_c trace;
    const bool ok = vm(u"vm-2").add_network_adapter(net, {c.type, c.mac});
    // An empty expected request marks a case that must be refused, so one field gives both the
    // result and the text.
    EXPECT_EQ(ok, *c.sent != 0);
    if (*c.sent) {
      EXPECT_EQ(last_reconfig(), std::string("ReconfigVM_Task _this=VirtualMachine:vm-2 ") + c.sent);
    } else {
      // The count must not move, because the address is checked before any request is made.
      EXPECT_EQ(reconfigs(), before);
      EXPECT_TRUE(trace.holds("is not six hexadecimal pairs separated by \":\"; refused."));
    }
  }
  // vm-2 starts without adapters, and three of the five cases were accepted.
  EXPECT_EQ(nics(u"vm-2"), 3u);
  trace_capture_c trace;
  // A network built by default has no port group, so there is nothing to attach the adapter to.
  EXPECT_FALSE(vm(u"vm-2").add_network_adapter(virtual_network_s(), {u"", u""}));
  EXPECT_TRUE(trace.holds("_add_vs_remove_network_adapter: Input port group is NULL."));
}

TEST_F(vmware_vm_nic, distributed_on_a_vcenter_standard_elsewhere) {
  struct {
    const char* product;
    const char16_t* network;
    bool ok;
    const char* sent;
  } cases[] = {
      {"vcenter", u"dv-prod", true,
       "key=50:switchUuid=50 2a 7b 1c d4 e5 f6 07-18 29 3a 4b 5c 6d 7e 8f:portgroupKey=dvportgroup-61"},
      {"vcenter", u"VM Network", true, "key=50:network=VM Network"},
      {"vcenter", u"nowhere", false, "key=50:network=nowhere"},  // sent; the server refuses
      {"esxi", u"dv-prod", true, "key=50:network=dv-prod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // Only a row for another product starts a new endpoint; the vCenter rows use the one from
    // SetUp. The ESXi row therefore has to stay last, as a vCenter row after it would run against
    // the ESXi endpoint. The std::string makes this a comparison of text and not of pointers.
    if (c.product != std::string("vcenter")) start(c.product);
    EXPECT_EQ(vm(u"vm-2").add_network_adapter(virtual_network_s(u"", c.network), {u"E1000", u""}), c.ok);
    // Checked for the refused network as well: a name that nobody knows is sent as a standard one,
    // and the server turns it down.
    EXPECT_EQ(last_reconfig(), std::string("ReconfigVM_Task _this=VirtualMachine:vm-2 deviceChange=add:VirtualE1000:") +
                                   c.sent);
  }
  // A distributed adapter goes by its port-group key.
  start("vcenter");
  ASSERT_TRUE(vm(u"vm-2").add_network_adapter(virtual_network_s(u"", u"dv-prod"), {u"", u""}));
  ASSERT_TRUE(vm(u"vm-2").add_network_adapter(virtual_network_s(u"", u"VM Network"), {u"", u""}));
  // The caller gives the name dv-prod, but the adapter's backing holds only a key, so the name has
  // to be resolved to dvportgroup-61 before the adapter can be found.
  ASSERT_TRUE(vm(u"vm-2").remove_network_adapter(virtual_network_s(u"", u"dv-prod")));
  // The removal carries the key that the server gave the adapter, which begins with 35, and not
  // the 50 of the request that added it.
  EXPECT_NE(last_reconfig().find("deviceChange=remove:VirtualE1000:key=35"), std::string::npos) << last_reconfig();
  std::vector<virtual_network_s> left;
  ASSERT_TRUE(vm(u"vm-2").get_network_adapters(left));
  ASSERT_EQ(left.size(), 1u);
  // The standard adapter is the one left, so the removal did not take its neighbour along.
  EXPECT_EQ(left[0].port_groups, std::vector<std::u16string>{u"VM Network"});
}

TEST_F(vmware_vm_nic, removals_by_network_and_of_all) {
  // A network no adapter uses: the change is sent empty and its task decides.
  ASSERT_TRUE(vm(u"vm-1").remove_network_adapter(virtual_network_s(u"", u"Backup")));
  // The exact comparison shows that nothing follows the machine's id, so no device change was
  // sent.
  EXPECT_EQ(last_reconfig(), "ReconfigVM_Task _this=VirtualMachine:vm-1");
  // The rule holds for one task, so the removal of all adapters further down is not affected by
  // it.
  fake->faults("ReconfigVM_Task task error busy 1\n");
  {
    trace_capture_c trace;
    EXPECT_FALSE(vm(u"vm-1").remove_network_adapter(virtual_network_s(u"", u"Backup")));
    EXPECT_TRUE(trace.holds("wait ReconfigVM_USCORETask remove network adapter failed!"));
  }
  // All: the two standard ones go, the one of another backing stays.
  ASSERT_TRUE(vm(u"vm-1").remove_all_network_adapters());
  const std::string all = last_reconfig();
  // Each as the configuration has it, its address included.
  const size_t first = all.find("deviceChange=remove:VirtualVmxnet3:key=4000:network=VM Network:addressType=assigned");
  const size_t second = all.find("deviceChange=remove:VirtualVmxnet3:key=4001:network=VM Network:addressType=assigned");
  // Both removals are in the same request, in the order in which the configuration lists the
  // adapters.
  EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << all;
  EXPECT_EQ(all.find("key=4002"), std::string::npos);
  EXPECT_EQ(nics(u"vm-1"), 0u);
  // The third adapter is looked up in the endpoint's inventory because the adapter list leaves it
  // out and could not show whether it is still there.
  EXPECT_NE(fake->inventory().find("<key>4002</key>"), std::string::npos);
  trace_capture_c trace;
  EXPECT_FALSE(virtual_machine_c().remove_all_network_adapters());
  // The first line is traced before the handle is checked, so it appears even when the call then
  // fails.
  EXPECT_TRUE(trace.holds("Remove all network adapters."));
  EXPECT_TRUE(trace.holds("remove_all_network_adapters: Virtual machine is not valid!"));
}

TEST_F(vmware_vm_nic, adapters_listed_by_their_network) {
  // A distributed adapter without its key is selected with all, not listed.
  EXPECT_EQ(nics(u"vm-3"), 2u);
  std::vector<virtual_network_s> listed;
  ASSERT_TRUE(vm(u"vm-3").get_network_adapters(listed));
  // The list is added to and not cleared, so two calls that each find the one Backup adapter leave
  // two entries.
  ASSERT_TRUE(vm(u"vm-3").get_network_adapters(listed));
  ASSERT_EQ(listed.size(), 2u);
  for (const virtual_network_s& n : listed) {
    // The network is given in the port groups only; the name stays empty, which is also how the
    // tests above fill in a network they ask for.
    EXPECT_EQ(n.name, u"");
    EXPECT_EQ(n.port_groups, std::vector<std::u16string>{u"Backup"});
  }
  std::vector<ns1__VirtualEthernetCard*> on_backup;
  // With false, the name selects: both adapters on VM Network match and the one with another
  // backing does not.
  ASSERT_TRUE(vm(u"vm-1")._get_nic_list(u"VM Network", on_backup, false));
  EXPECT_EQ(on_backup.size(), 2u);
  // A handle without a machine gives false, although the list passed in already has entries from
  // the calls above.
  EXPECT_FALSE(virtual_machine_c().get_network_adapters(listed));
}

}  // namespace
