// A machine registered again from its definition file through a planned
// system, and the validation errors cleared on the way.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv_vm_reg_util.h"
#include "pausing_clock.h"

namespace {

using namespace hv_test;

constexpr const char* pl_vm = "7e1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";

class hyperv_register_planned_test : public hyperv_fixture {
 protected:
  void SetUp() override {
    hyperv_fixture::SetUp();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
    plat::make_dirs(_root + "/drives/D/Replica/VM1/Virtual Machines");
    std::ofstream(_root + "/drives/D/Replica/VM1/Virtual Machines/" + pl_vm + ".xml") << "<configuration/>";
  }
  std::u16string definition() const { return w(std::string("D:\\Replica\\VM1\\Virtual Machines\\") + pl_vm + ".xml"); }
  // A planned system already there, in that state, with its settings and an
  // Ethernet connection and a port.
  std::string planned(int state) const {
    return instance("Msvm_PlannedComputerSystem",
                    {text("Name", pl_vm), text("ElementName", "VM1"), number("EnabledState", "uint16", state)}) +
           instance("Msvm_VirtualSystemSettingData",
                    {text("InstanceID", std::string("Microsoft:Planned:") + pl_vm), text("ConfigurationID", pl_vm),
                     text("VirtualSystemType", "Microsoft:Hyper-V:System:Planned")}) +
           instance("Msvm_EthernetPortAllocationSettingData",
                    {text("InstanceID", "Eth1"), text("ResourceSubType", "Microsoft:Hyper-V:Ethernet Connection"),
                     number("EnabledState", "uint16", 2)}) +
           instance("Msvm_EthernetPortAllocationSettingData",
                    {text("InstanceID", "Port1"), text("ResourceSubType", "Microsoft:Hyper-V:Synthetic Ethernet Port"),
                     number("EnabledState", "uint16", 2)});
  }
  void errors(const std::vector<std::string>& sources) const {
    std::ofstream out(ns_dir(true) + "/validation_errors.txt");
    for (const std::string& s : sources)
      out << "<INSTANCE CLASSNAME=\"Msvm_Error\"><PROPERTY NAME=\"ErrorSource\" TYPE=\"string\"><VALUE>"
          << xml_escaped(s) << "</VALUE></PROPERTY><PROPERTY NAME=\"Message\"><VALUE>m</VALUE></PROPERTY></INSTANCE>\n";
  }
  static std::string prop(const std::string& path, const char16_t* name) {
    hyperv_server c = connect(true);
    const win32::wmi::obj_handle o = win32::wmi::get_object(c, w(path));
    win32::wmi::VARIANT v;
    if (o.empty() || !o.get(name, v)) return "(none)";
    if (v.vt == win32::wmi::VT_BSTR) return n(v.bstrVal);
    return std::to_string(v.llVal);
  }
};

}  // namespace

TEST_F(hyperv_register_planned_test, validation_errors_cleared) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  const std::string eth = rel("Msvm_EthernetPortAllocationSettingData", "InstanceID", "Eth1");
  const std::string port = rel("Msvm_EthernetPortAllocationSettingData", "InstanceID", "Port1");
  const std::string setting = rel("Msvm_VirtualSystemSettingData", "InstanceID", std::string("Microsoft:Planned:") + pl_vm);
  const std::string disk = rel("Msvm_StorageAllocationSettingData", "InstanceID", "none");
  const struct {
    const char* label;
    int state;
    bool error_file;
    std::vector<std::string> sources;
    std::string raw;  // an error text as it stands
    const char* script;
    bool ok;
    const char* eth_after;
    const char* port_after;
    bool state_change;
  } cases[] = {
      {"no errors", 2, false, {}, "", "", true, "2", "2", false},
      {"an Ethernet connection disabled", 2, true, {eth}, "", "", true, "3", "2", false},
      {"a port of another subtype left alone", 2, true, {port}, "", "", true, "2", "2", false},
      {"a planned machine saved", 6, true, {setting}, "", "", true, "2", "2", true},
      {"a planned machine off", 2, true, {setting}, "", "", true, "2", "2", false},
      {"a disk and an unknown source", 2, true, {disk, "Msvm_Other.Name=\"x\""}, "", "", true, "2", "2", false},
      {"an error that is no XML after one cleared", 2, true, {eth}, "<INSTANCE><PROPERTY", "", false, "3", "2", false},
      {"no job to ask", 2, true, {eth}, "", "ValidatePlannedSystem fail 0\n", false, "2", "2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    instances(true, planned(c.state));
    methods(true, c.script);
    std::remove((ns_dir(true) + "/validation_errors.txt").c_str());
    if (c.error_file) errors(c.sources);
    if (!c.raw.empty()) std::ofstream(ns_dir(true) + "/validation_errors.txt", std::ios::app) << c.raw << "\n";
    forget_calls(true);
    hyperv_vm_reg_util reg(connect(true));
    EXPECT_EQ(reg._validate_planned_vm(w(pl_vm)), c.ok);
    EXPECT_EQ(prop(eth, u"EnabledState"), c.eth_after);
    EXPECT_EQ(prop(port, u"EnabledState"), c.port_after);
    EXPECT_EQ(calls(true).find("RequestStateChange RequestedState=3") != std::string::npos, c.state_change) << calls(true);
  }
}

TEST_F(hyperv_register_planned_test, registered_from_its_files) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  const std::string setting = rel("Msvm_VirtualSystemSettingData", "InstanceID", std::string("Microsoft:Planned:") + pl_vm);
  const std::string machine_path = rel("Msvm_ComputerSystem", "Name", pl_vm);
  const std::string planned_path = rel("Msvm_PlannedComputerSystem", "Name", pl_vm);
  const struct {
    const char* label;
    bool planned_there;
    const char* script;
    bool ok;
    bool imported;
    size_t realize_pauses;
  } cases[] = {
      {"imported, moved and realized", false, "", true, true, 0},
      {"a planned system there already", true, "", true, false, 0},
      {"the import refused", false, "ImportSystemDefinition fail 32768\n", false, true, 0},
      {"realization failing every time", false, "RealizePlannedSystem fail 32768\n", false, true, 5},
  };
  const uint32_t job_poll = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    instances(true, c.planned_there ? planned(3) : std::string());
    methods(true, c.script);
    forget_calls(true);
    clock.pauses.clear();
    hyperv_vm_reg_util reg(connect(true));
    EXPECT_EQ(reg.register_vm(w(pl_vm).c_str(), definition().c_str(), u"D:\\Replica\\VM1", {}), c.ok);
    const std::string log = calls(true);
    EXPECT_EQ(log.find("ImportSystemDefinition") != std::string::npos, c.imported) << log;
    // The validation's job read once a second, then a pause after each failed realization but the last.
    std::vector<uint32_t> pauses(c.realize_pauses, uint32_t(hyperv_vm_reg_util::realize_pause_ms));
    if (c.ok || c.realize_pauses) pauses.insert(pauses.begin(), job_poll);
    EXPECT_EQ(clock.pauses, pauses);
    // Every failure takes the planned system away.
    EXPECT_EQ(prop(planned_path, u"Name"), "(none)");
    EXPECT_EQ(prop(machine_path, u"Name"), c.ok ? pl_vm : "(none)");
    if (c.ok) {
      if (c.imported) EXPECT_NE(log.find("SnapshotFolder=D:\\Replica\\VM1\\Snapshots"), std::string::npos) << log;
      EXPECT_EQ(prop(setting, u"ConfigurationDataRoot"), "D:\\REPLICA\\VM1\\");
      EXPECT_EQ(prop(setting, u"SnapshotDataRoot"), "D:\\REPLICA\\VM1");
      EXPECT_EQ(prop(setting, u"SwapFileDataRoot"), "D:\\REPLICA\\VM1\\");
    }
  }
  forget_calls(true);
  hyperv_vm_reg_util reg(connect(true));
  EXPECT_FALSE(reg.register_vm(nullptr, definition().c_str(), u"D:\\Replica\\VM1", {}));
  EXPECT_FALSE(reg.register_vm(w(pl_vm).c_str(), nullptr, u"D:\\Replica\\VM1", {}));
  EXPECT_FALSE(reg.register_vm(w(pl_vm).c_str(), definition().c_str(), nullptr, {}));
  const std::u16string long_path = u"D:\\" + std::u16string(4096, u'A');
  EXPECT_FALSE(reg.register_vm(w(pl_vm).c_str(), long_path.c_str(), u"D:\\Replica\\VM1", {}));
  EXPECT_EQ(calls(true), "");
}
