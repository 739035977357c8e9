// Virtual switches and ports of both generations, the first generation's
// internal network of assured recovery and the default data root.
#include <gtest/gtest.h>

#include <string>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv.h"
#include "platform/accounts.h"

using namespace hv_test;
using win32::wmi::obj_handle;

namespace {

class hyperv_switches_test : public hyperv_fixture {
 protected:
  // The second generation's host: its own computer system, the connection
  // template, and switch settings to spawn from.
  std::string v2_host(bool named_host, bool with_switch_setting) {
    std::string me;
    plat::get_computer_name_ex(plat::ComputerNamePhysicalNetBIOS, &me);
    return machine("HOST-ID", named_host ? me : "someone else") +
           instance("Msvm_ResourceAllocationSettingData", {text("InstanceID", "Microsoft:Definition\\Connection")}) +
           pool("Microsoft:Hyper-V:Ethernet Connection", "connection",
                rel("Msvm_ResourceAllocationSettingData", "InstanceID", "Microsoft:Definition\\Connection")) +
           (with_switch_setting ? instance("Msvm_VirtualEthernetSwitchSettingData", {text("InstanceID", "Microsoft:Any")})
                                : "");
  }
  static std::string sent(const std::string& log, const std::string& name) {
    const size_t at = log.find("NAME=\"" + name + "\"");
    if (at == std::string::npos) return "(absent)";
    const size_t end = log.find("</PROPERTY", at), v = log.find("<VALUE>", at);
    return v == std::string::npos || v > end ? "(none)" : log.substr(v + 7, log.find("</VALUE", v) - v - 7);
  }
};

}  // namespace

TEST_F(hyperv_switches_test, first_generation_switches_are_found_by_their_braced_guid) {
  instances(false, "");
  hyperv_host host(connect(false), os_of(false));
  GUID g = new_guid();
  const GUID asked = g;
  ASSERT_TRUE(host.impl->create_virtual_switch(u"Replica", &g));
  EXPECT_EQ(g, asked);
  EXPECT_NE(calls(false).find("CreateSwitch Name=" + n(guid_to_wstring(g)) + " FriendlyName=Replica NumLearnableAddresses=1024"),
            std::string::npos)
      << calls(false);
  const obj_handle sw = host.find_virtual_switch(guid_to_wstring(g));
  ASSERT_FALSE(sw.empty());
  EXPECT_TRUE(host.find_virtual_switch(guid_to_wstring(g, true)).empty());

  // A port deleted that does not exist: the method with an empty path, and its failure.
  forget_calls(false);
  EXPECT_FALSE(host.delete_switch_port(new_guid()));
  EXPECT_EQ(calls(false), "Msvm_VirtualSwitchManagementService.DeleteSwitchPort SwitchPort=\n");
  EXPECT_TRUE(host.delete_virtual_switch(sw));
  EXPECT_TRUE(host.find_virtual_switch(guid_to_wstring(g)).empty());
}

TEST_F(hyperv_switches_test, the_first_generations_internal_network_and_its_undoing) {
  instances(false, "");
  hyperv_host host(connect(false), os_of(false));
  GUID sw, internal_port, sw_port;
  ASSERT_TRUE(host.create_ar_internal_network(&sw, &internal_port, &sw_port)) << calls(false);
  EXPECT_NE(sw, GUID());
  EXPECT_FALSE(host.find_switch_port(sw_port).empty());
  EXPECT_EQ(text_of(host.find_switch_port(sw_port), u"ElementName"), n(ar_switch_port_name));
  EXPECT_EQ(text_of(host.find_internal_ethernet_port(internal_port), u"ElementName"), n(ar_internal_port_name));
  EXPECT_FALSE(host.find_lan_endpoint(internal_port).empty());

  // The connection refused: the port, the switch port and the switch go again.
  methods(false, "ConnectSwitchPort fail 32768\n");
  GUID sw2, internal2, port2;
  EXPECT_FALSE(host.create_ar_internal_network(&sw2, &internal2, &port2));
  EXPECT_TRUE(host.find_virtual_switch(guid_to_wstring(sw2)).empty());
  EXPECT_TRUE(host.find_switch_port(port2).empty());
  EXPECT_TRUE(host.find_internal_ethernet_port(internal2).empty());
  EXPECT_FALSE(host.find_virtual_switch(guid_to_wstring(sw)).empty());  // the first one stays

  EXPECT_TRUE(host.delete_internal_ethernet_port(internal_port));
  EXPECT_TRUE(host.delete_switch_port(sw_port));
  EXPECT_TRUE(host.find_lan_endpoint(internal_port).empty());
}

TEST_F(hyperv_switches_test, second_generation_switches_are_read_back_by_display_name) {
  const GUID first{0x11111111, 0x2222, 0x4333, {0x84, 0x44, 0, 0, 0, 0, 0, 1}};
  const std::string first_text = n(guid_to_wstring(first, true));
  const struct {
    const char* label;
    bool named_host;
    bool switch_setting;
    std::string existing;  // switches already of that display name
    bool result;
    const char* guid_after;  // "asked", "first" or "other"
    bool host_resource;
  } cases[] = {
      {"read back", true, true, "", true, "asked", true},
      {"two of the name: the first", true, true,
       instance("Msvm_VirtualEthernetSwitch", {text("Name", first_text), text("ElementName", "AR")}) +
           instance("Msvm_VirtualEthernetSwitch", {text("Name", "99999999-0000-4000-8000-000000000000"), text("ElementName", "AR")}),
       true, "first", true},
      {"unreadable read-back", true, true, instance("Msvm_VirtualEthernetSwitch", {text("ElementName", "AR")}), true,
       "asked", true},
      {"no computer system named as the host", false, true, "", true, "asked", false},
      {"nothing to spawn from", true, false, "", false, "asked", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    instances(true, v2_host(c.named_host, c.switch_setting) + c.existing);
    forget_calls(true);
    hyperv_host host(connect(true), os_of(true));
    GUID g = new_guid();
    const GUID asked = g;
    EXPECT_EQ(host.impl->create_virtual_switch(u"AR", &g), c.result);
    if (std::string(c.guid_after) == "asked") EXPECT_EQ(g, asked);
    if (std::string(c.guid_after) == "first") EXPECT_EQ(g, first);
    if (!c.result) continue;
    const std::string log = calls(true);
    EXPECT_NE(log.find("ConfigurationID=" + n(guid_to_wstring(asked, true)) + ";"), std::string::npos) << log;
    const size_t hr = log.find("NAME=\"HostResource\"");
    ASSERT_NE(hr, std::string::npos);
    const std::string host_resource = log.substr(hr, log.find("</PROPERTY.ARRAY>", hr) - hr);
    EXPECT_EQ(host_resource.find("HOST-ID") != std::string::npos, c.host_resource) << host_resource;
  }
  // Its deletion's error goes to the host.
  hyperv_host host(connect(true), os_of(true));
  methods(true, "DestroySystem fail 32775\n");
  EXPECT_FALSE(host.delete_virtual_switch(host.find_virtual_switch(w(first_text))));
  EXPECT_EQ(host.get_last_error(), u"Error code is 32775");
}

TEST_F(hyperv_switches_test, the_default_data_root) {
  plat::make_dirs(host("VMs"));
  instances(true, instance("Msvm_VirtualSystemManagementServiceSettingData",
                           {text("InstanceID", "Microsoft:vmms"), text("DefaultExternalDataRoot", "C:/VMs")}));
  hyperv_host host(connect(true), os_of(true));
  EXPECT_EQ(host.get_default_external_data_root(), u"C:\\VMs\\");
  instances(true, "");
  EXPECT_EQ(host.get_default_external_data_root(), u"");
}
