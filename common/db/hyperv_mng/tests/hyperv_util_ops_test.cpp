// The first generation's host-side changes over the host root's stand-ins:
// the MAC range in the registry, icacls (the recording double) granting a
// machine's account, switch ports, adapters on a port and the media this
// host lacks in the CIM repository.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv_mng_util.h"
#include "pausing_clock.h"
#include "platform/registry.h"
#include "platform/volumes.h"

using namespace hv_test;

namespace {

constexpr const char* ops_vm = "6C7D8E9F-2B3C-4D5E-9F60-B1C2D3E4F506";

class hyperv_util_ops_test : public hyperv_fixture {
 protected:
  static void range(const std::vector<uint8_t>& low, const std::vector<uint8_t>& high) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, hyperv_mng_util_c::virtualization_key, plat::KEY_ALL_ACCESS,
                                   &k, nullptr),
              0u);
    ASSERT_EQ(plat::reg_set_value(k, u"MinimumMacAddress", plat::REG_BINARY, low.data(), uint32_t(low.size())), 0u);
    ASSERT_EQ(plat::reg_set_value(k, u"MaximumMacAddress", plat::REG_BINARY, high.data(), uint32_t(high.size())), 0u);
    plat::reg_close_key(k);
  }
  static std::vector<uint8_t> value(const char16_t* name) {
    plat::hkey_t k = nullptr;
    std::vector<uint8_t> out(64);
    uint32_t size = uint32_t(out.size()), type = 0;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, hyperv_mng_util_c::virtualization_key, plat::KEY_READ, &k) != 0)
      return {};
    if (plat::reg_query_value(k, name, &type, out.data(), &size) != 0) size = 0;
    plat::reg_close_key(k);
    out.resize(size);
    return out;
  }
};

TEST_F(hyperv_util_ops_test, MacRangeAroundAnAddress) {
  const std::vector<uint8_t> low{0x00, 0x15, 0x5D, 0x01, 0x02, 0x00}, high{0x00, 0x15, 0x5D, 0x01, 0x02, 0xFF};
  struct {
    const char* mac;
    std::vector<uint8_t> min, max;  // empty: unchanged
  } rows[] = {
      {"00155D0A0B0C", {0x00, 0x15, 0x5D, 0x0A, 0x0B, 0x00}, {0x00, 0x15, 0x5D, 0x0A, 0x0B, 0xFF}},
      {"00155d0a0b0c", {0x00, 0x15, 0x5D, 0x0A, 0x0B, 0x00}, {0x00, 0x15, 0x5D, 0x0A, 0x0B, 0xFF}},
      {"00155D0A0B0", {}, {}},
      {"G1155D0A0B0C", {}, {}},
      {"00155D0A0B0C0D", {}, {}},
      {"", {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mac);
    range(low, high);
    hyperv_mng_util_c::_update_macaddr_range(r.mac, std::strlen(r.mac));
    EXPECT_EQ(value(u"MinimumMacAddress"), r.min.empty() ? low : r.min);
    EXPECT_EQ(value(u"MaximumMacAddress"), r.max.empty() ? high : r.max);
  }
}

TEST_F(hyperv_util_ops_test, AccountGrantedByIcacls) {
  std::string icacls;
  ASSERT_TRUE(plat::map_engine_path("C:\\Windows\\system32\\icacls.exe", &icacls));
  plat::make_dirs(icacls.substr(0, icacls.rfind('/')));
  {
    std::ifstream tool(AUTOMOUNT_TOOL_DOUBLE_PATH, std::ios::binary);
    std::ofstream(icacls, std::ios::binary | std::ios::trunc) << tool.rdbuf();
  }
  ASSERT_EQ(::chmod(icacls.c_str(), 0755), 0);
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  struct {
    bool link;
    int exit;
    bool granted;
    size_t runs;
    const char* options;
  } rows[] = {
      {true, 0, true, 1, "|/L|/C|"}, {true, 5, false, 10, "|/L|/C|"},
      {false, 5, true, 1, "|/T|/C|"}, {false, 0, true, 1, "|/T|/C|"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.link ? "link " : "folder ") + std::to_string(r.exit));
    std::remove((icacls + ".log").c_str());
    std::ofstream(icacls + ".exit", std::ios::trunc) << r.exit;
    clock.pauses.clear();
    EXPECT_EQ(hyperv_mng_util_c::add_service_sid_full_access(ops_vm, "C:\\VMs\\Web", r.link), r.granted);
    std::vector<std::string> lines;
    std::ifstream log(icacls + ".log");
    for (std::string l; std::getline(log, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), r.runs);
    EXPECT_NE(lines[0].find(std::string("C:\\VMs\\Web|/grant|NT VIRTUAL MACHINE\\") + ops_vm + ":(F)" + r.options),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(clock.pauses.size(), r.granted ? 0u : 10u);
  }
  EXPECT_FALSE(hyperv_mng_util_c::add_service_sid_full_access("", "C:\\VMs\\Web", true));
}

TEST_F(hyperv_util_ops_test, PortsAdaptersAndMedia) {
  plat::make_dirs(host("iso"));
  put("iso/there.iso", "x");
  const std::string id = std::string("Microsoft:") + ops_vm;
  const std::string old_port = rel("Msvm_SwitchPort", "Name", "P-old");
  const std::string world =
            machine(ops_vm, "web") +
                instance("Msvm_ResourceAllocationSettingData",
                         {text("InstanceID", id + "\\DVD0"), text("ResourceSubType", "Microsoft Virtual CD/DVD Disk"),
                          array("Connection", "C:\\iso\\there.iso")}) +
                instance("Msvm_ResourceAllocationSettingData",
                         {text("InstanceID", id + "\\DVD1"), text("ResourceSubType", "Microsoft Virtual CD/DVD Disk"),
                          array("Connection", "D:\\gone\\missing.iso")}) +
                instance("Msvm_EmulatedEthernetPortSettingData",
                         {text("InstanceID", id + "\\E0"), array("Connection", "\\\\H\\root:" + old_port)}) +
                instance("Msvm_VirtualSwitch", {text("Name", "S1"), text("ElementName", "External")});
  instances(false, world);
  hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::v1_namespace), 7);
  EXPECT_FALSE(util.remove_physical_cd_dvd_disk_v1("6C7D8E9F-2B3C-4D5E-9F60-B1C2D3E4F507"));
  forget_calls(false);
  ASSERT_TRUE(util.remove_physical_cd_dvd_disk_v1(ops_vm));
  const std::string log = calls(false);
  EXPECT_EQ(log.find("DVD0"), std::string::npos) << log;
  EXPECT_NE(log.find("RemoveVirtualSystemResources"), std::string::npos) << log;
  EXPECT_NE(log.find("DVD1"), std::string::npos) << log;
  instances(false, world);
  methods(false, "RemoveVirtualSystemResources fail 32768\n");
  EXPECT_FALSE(util.remove_physical_cd_dvd_disk_v1(ops_vm));
  methods(false, "");

  win32::wmi::obj_handle nic;
  std::string connection;
  ASSERT_TRUE(util._find_nic_on_switch_port(nic, id, old_port, "Msvm_SwitchPort.Name=\"P-new\"", connection));
  EXPECT_EQ(connection, "\\\\H\\root:Msvm_SwitchPort.Name=\"P-new\"");
  EXPECT_FALSE(util._find_nic_on_switch_port(nic, id, "Msvm_SwitchPort.Name=\"P-other\"", "x", connection));

  _bstr_t port;
  forget_calls(false);
  EXPECT_TRUE(util._create_switch_port(_bstr_t(u"Msvm_VirtualSwitch.Name=\"S1\""), port));
  EXPECT_NE(calls(false).find("CreateSwitchPort"), std::string::npos) << calls(false);
  EXPECT_FALSE(port.str().empty());
}

}  // namespace
