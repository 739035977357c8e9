// The machine the restore runs on: its critical devices from the host's
// device files and registry, its ACPI tables (files with correct checksums)
// and processor facts.
#include "devinject/bmr_dev_enum.h"

#include <fstream>

#include "devinject/dev_enum.h"
#include "device_tree_fixture.h"
#include "host_root_fixture.h"
#include "platform/utf.h"
#include "devinject_fixture.h"
#include "remove_tree.h"

namespace bmr_dev_enum_test {

using devinject::DWORD;
using strings = std::vector<std::u16string>;
using namespace devinject_test;

using lines_s = devinject_test::log_lines_s;

class monitor_s final : public devinject::IMonitor {
 public:
  void Release() override {}
  int GetId() override { return 71; }
  void OnStage(int stage) override { events.push_back(u"stage " + plat::utf8_to_utf16(std::to_string(stage))); }
  void OnProgress(const std::u16string& text) override { events.push_back(text); }
  strings events;
};

class devinject_bmr_dev_enum : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    normal_host();
    e_.log = &log_;
  }
  void tables(const std::vector<std::pair<std::string, std::string>>& t) { firmware_tables(t); }
  void facts(const std::string& text) { std::ofstream(_root + "/host_facts.cfg") << text; }
  strings lines_;
  devinject::CDRLog log_{new lines_s(&lines_)};
  devinject::BMRDevEnum e_;
};

TEST_F(devinject_bmr_dev_enum, critical_devices_with_duplicates_folded) {
  class_file(hdc_class,
             "[a]\nDeviceDesc = IDE one\nInstanceId = PCI\\VEN_8086&DEV_7111\\3&1\nHardwareIds = pci\\ven_8086&dev_7111\n"
             "[b]\nDeviceDesc = IDE two\nInstanceId = PCI\\VEN_8086&DEV_7111\\3&2\nHardwareIds = pci\\ven_8086&dev_7111\n"
             "CompatibleIds = pci\\cc_0101\n");
  class_file(scsi_class,
             "[c]\nDeviceDesc = Whole\nInstanceId = NOSLASH\nHardwareIds = NOSLASH\n"
             "[d]\nDeviceDesc = Longer\nInstanceId = NOSLASH2\\0\nHardwareIds = NOSLASH2\n");
  set_text(u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_8086&DEV_7111\\3&2", u"Service", u"pciide");
  devinject::GUID hdc, scsi;
  ASSERT_TRUE(devinject::parse_guid36(u"4D36E96A-E325-11CE-BFC1-08002BE10318", &hdc));
  ASSERT_TRUE(devinject::parse_guid36(u"4D36E97B-E325-11CE-BFC1-08002BE10318", &scsi));
  e_.critical_classes = {scsi, hdc};
  monitor_s monitor;
  AttachMonitor(&monitor);
  std::vector<devinject::_DR_DEVICE_INFO*> found;
  const DWORD r = e_.GetCurrentDevs(found);
  DetachMonitor(&monitor);
  ASSERT_EQ(r, 0u);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0]->InstanceId, u"PCI\\VEN_8086&DEV_7111\\3&2");  // the later of the two, IDE first
  EXPECT_EQ(found[0]->Desc, u"IDE two");
  EXPECT_EQ(found[0]->Service, u"pciide");
  EXPECT_EQ(found[0]->HardwareIds, (std::set<std::u16string>{u"PCI\\VEN_8086&DEV_7111"}));
  EXPECT_EQ(found[0]->CompatibleIds, (std::set<std::u16string>{u"PCI\\CC_0101"}));
  EXPECT_EQ(found[1]->InstanceId, u"NOSLASH");
  EXPECT_EQ(found[1]->Service, u"");
  EXPECT_EQ(found[2]->InstanceId, u"NOSLASH2\\0");
  EXPECT_TRUE(e_.IsCriticalDevice(*found[1]));
  devinject::_DR_DEVICE_INFO other;
  EXPECT_FALSE(e_.IsCriticalDevice(other));
  EXPECT_EQ(monitor.events, (strings{u"stage 1", u"PCI\\VEN_8086&DEV_7111\\3&2", u"NOSLASH", u"NOSLASH2\\0"}));
  for (auto* d : found) delete d;

  devinject::BMRDevEnum none;
  found.clear();
  EXPECT_EQ(none.GetCurrentDevs(found), 259u);
}

TEST_F(devinject_bmr_dev_enum, firmware_tables_choose_the_hal) {
  struct row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> tables;
    const char* processors;
    uint32_t flags;
    strings hal;
  };
  const std::vector<row> rows = {
      {"no ACPI table", {}, "4", 0, {u"hal.dll"}},
      {"ACPI and APIC on one processor", {{"FACP", acpi_table("FACP", "VBOX", "VBOXFACP")}, {"APIC", acpi_table("APIC", "VBOX", "VBOXAPIC")}}, "1",
       0x11, {u"halaacpi.dll"}},
      {"ACPI and APIC on four", {{"FACP", acpi_table("FACP", "VBOX", "VBOXFACP")}, {"APIC", acpi_table("APIC", "VBOX", "VBOXAPIC")}}, "4",
       0x11, {u"halmacpi.dll", u"halaacpi.dll"}},
      {"a FACP with an empty OEM ID", {{"FACP", acpi_table("FACP", "", "VBOXFACP")}, {"BOOT", acpi_table("BOOT", "X", "Y")}}, "1",
       0x100, {u"hal.dll"}},
      {"APIC alone on two", {{"APIC", acpi_table("APIC", "A", "B")}}, "2", 0x10, {u"halmps.dll", u"halacpi.dll"}},
      // Read before the FACP: the FACP that is read after it sets the result back to 0.
      {"ACPI alone, a table cut short skipped", {{"FACP", acpi_table("FACP", "A", "B")}, {"AAAA", "AAAA\x40"}}, "2", 0x1,
       {u"halacpi.dll"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ha_test::remove_tree(_root + "/firmware");
    tables(r.tables);
    facts(std::string("number_of_processors = ") + r.processors + "\n");
    uint32_t flags = 99, count = 99;
    e_.GetFirmwareEnvironment(flags, count);
    EXPECT_EQ(flags, r.flags);
    // Without a table the count stays 1.
    EXPECT_EQ(count, r.tables.empty() ? 1u : uint32_t(std::stoul(r.processors)));
    strings hal{u"stale"};
    ASSERT_EQ(e_.GetFitableHalList(hal), 0u);
    EXPECT_EQ(hal, r.hal);
  }
}

TEST_F(devinject_bmr_dev_enum, intel_in_any_case) {
  for (const auto& [brand, intel] : std::vector<std::pair<std::string, bool>>{
           {"Genuine INTEL(R) Xeon(R)", true}, {"intel core", true}, {"AMD EPYC 7763", false}}) {
    facts("processor_brand = " + brand + "\n");
    EXPECT_EQ(e_.IsIntelCpu(), intel) << brand;
  }
}

}  // namespace bmr_dev_enum_test
