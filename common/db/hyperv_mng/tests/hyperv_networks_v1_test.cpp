// A first-generation machine's adapters in the CIM repository stand-in: the
// switches they reach, moved to a new port of another switch, removed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv_mng_util.h"

using namespace hv_test;

namespace {

constexpr const char* net_vm = "7D8E9FA0-3C4D-4E5F-A061-C2D3E4F50617";

std::string connections(std::initializer_list<std::string> ports) {
  std::string out = "<PROPERTY.ARRAY NAME=\"Connection\" TYPE=\"string\"><VALUE.ARRAY>";
  for (const std::string& p : ports) out += "<VALUE>" + xml_escaped(p) + "</VALUE>";
  return out + "</VALUE.ARRAY></PROPERTY.ARRAY>";
}

std::string port(const char* name, const char* sw) {
  return instance("Msvm_SwitchPort", {text("Name", name), text("SystemName", sw)});
}

class hyperv_networks_v1_test : public hyperv_fixture {
 protected:
  static std::string id(const char* at) { return std::string("Microsoft:") + net_vm + "\\" + at; }
  static std::string adapter(const char* cls, const char* at, const char* address, const std::string& conn) {
    return instance(cls, {text("InstanceID", id(at)), address ? text("Address", address) : std::string(), conn});
  }
  void world(const std::string& adapters) const {
    instances(false, machine(net_vm, "web") +
                         instance("Msvm_VirtualSystemSettingData",
                                  {text("InstanceID", std::string("Microsoft:") + net_vm), text("SystemName", net_vm)}) +
                         port("P1", "S1") + port("P2", "S2") +
                         instance("Msvm_VirtualSwitch", {text("Name", "S1"), text("ElementName", "External")}) +
                         instance("Msvm_VirtualSwitch", {text("Name", "S2"), text("ElementName", "Internal")}) +
                         adapters);
  }
  const std::string p1 = rel("Msvm_SwitchPort", "Name", "P1"), p2 = rel("Msvm_SwitchPort", "Name", "P2");
};

TEST_F(hyperv_networks_v1_test, SwitchesOfEveryAdapter) {
  const char* synthetic = "Msvm_SyntheticEthernetPortSettingData";
  world(adapter(synthetic, "A1", "00155d010203", connections({p1})) +
        adapter(synthetic, "A2", "000000000000", connections({p1, p2})) +
        adapter(synthetic, "A3", "AA155D010203", "") + adapter(synthetic, "A4", "AA155D010203", connections({p2})) +
        adapter("Msvm_EmulatedEthernetPortSettingData", "E1", nullptr, connections({p2})));
  std::vector<hyperv_vm_network_s> out;
  hyperv_mng_util_c::getNetworks_v1(utf8_to_wstring(net_vm), win32::wmi::connect_local(hyperv::v1_namespace), out);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"S2", "Internal"},
      {"S2@@" + id("A4"), "Internal"},
      {"S2@@" + id("A2"), "Internal"},
      {"S1@@" + id("A2"), "External"},
      {"S1@@" + id("A1") + "@@00155D010203", "External"},
  };
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(out[i].id, want[i].first) << i;
    EXPECT_EQ(out[i].name, want[i].second) << i;
  }
  for (auto [mapping, name] : {std::pair<const char*, const char*>{"S1@@Microsoft:x@@00155D010203", "S1"},
                               {"@@S2@@x", "S2"},
                               {"", ""}})
    EXPECT_EQ(hyperv_mng_util_c::switch_of_mapping(mapping), name);
}

TEST_F(hyperv_networks_v1_test, AdaptersMovedAndRemoved) {
  const char* synthetic = "Msvm_SyntheticEthernetPortSettingData";
  // A port's path names its switch, as the host writes it.
  world(adapter(synthetic, "A1", "00155D010203",
                connections({"\\\\H\\root\\virtualization:Msvm_SwitchPort.CreationClassName=\"Msvm_SwitchPort\","
                             "Name=\"P1\",SystemCreationClassName=\"Msvm_VirtualSwitch\",SystemName=\"S1\""})));
  hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::v1_namespace), 7);
  // A switch no one has: no port is made.
  forget_calls(false);
  EXPECT_FALSE(util.modify_VM_NIC_v1(net_vm, "S1@@x", "S9@@x"));
  EXPECT_EQ(calls(false).find("CreateSwitchPort"), std::string::npos);
  EXPECT_FALSE(util.modify_VM_NIC_v1("", "S1", "S2"));
  ASSERT_TRUE(util.modify_VM_NIC_v1(net_vm, "S1@@x", "S2@@y"));
  const std::string moved = calls(false);
  EXPECT_NE(moved.find("CreateSwitchPort"), std::string::npos) << moved;
  EXPECT_NE(moved.find("ModifyVirtualSystemResources"), std::string::npos) << moved;

  std::vector<std::string> macs{"kept"};
  forget_calls(false);
  ASSERT_TRUE(util.remove_VM_NIC_v1(net_vm, macs));
  EXPECT_EQ(macs, (std::vector<std::string>{"kept", "00155D010203"}));
  EXPECT_NE(calls(false).find("RemoveVirtualSystemResources"), std::string::npos);
  // A removal refused is a failure; none to remove is not.
  world(adapter(synthetic, "A1", "00155D010203", connections({p1})));
  methods(false, "RemoveVirtualSystemResources fail 32768\n");
  EXPECT_FALSE(util.remove_VM_NIC_v1(net_vm, macs));
  methods(false, "");
  world("");
  macs.clear();
  EXPECT_TRUE(util.remove_VM_NIC_v1(net_vm, macs));
  EXPECT_TRUE(macs.empty());
  EXPECT_FALSE(util.remove_VM_NIC_v1("7D8E9FA0-3C4D-4E5F-A061-C2D3E4F50618", macs));
}

}  // namespace
