// The collection over device trees of the SetupAPI stand-in: the steps and
// their codes, duplicates, parent chains, the driver files' paths, and the
// shared object as the builder loads it.
#include "devcollect/collect.h"

#include <gtest/gtest.h>

#include "devcollect_fixture.h"
#include "platform/dynlib.h"
#include "platform/host_facts.h"

using namespace devcollect;
using namespace devcollect_test;

namespace {

class devcollect_collect : public machine_fixture {
 protected:
  // Two network adapters of one model and one of another, under the PCI root.
  void nics() {
    device(system_class, "root", "ACPI\\PNP0A03\\0", "", "ACPI\\PNP0A03", "PCI bus");
    device(net_class, "nic1", "PCI\\VEN_1111&DEV_0001\\1", "ACPI\\PNP0A03\\0", "PCI\\VEN_1111&DEV_0001");
    device(net_class, "nic2", "PCI\\VEN_1111&DEV_0001\\2", "ACPI\\PNP0A03\\0", "PCI\\VEN_1111&DEV_0001");
    oem_inf("oem1.inf", net_class, "PCI\\VEN_1111&DEV_0001", "acmenic");
  }
  static std::u16string sys32() { return plat::utf8_to_utf16(plat::system_directory()); }
};

TEST_F(devcollect_collect, StepsLeaveTheCodeOfTheLastThatFailed) {
  struct row {
    const char* name;
    std::vector<const char*> classes;  // the classes given a device with an OEM driver
    DWORD code;
    int result;
  };
  const row rows[] = {
      {"every class found", {net_class, hdc_class, scsi_class, usb_class, disk_class}, 0, 0},
      {"disks all in-box", {net_class, hdc_class, scsi_class, usb_class}, 8, 0},
      {"HDC and SCSI failing, USB last", {net_class, disk_class}, 7, 0},
      {"only disks: SCSI's 5 before USB's 7", {disk_class, usb_class}, 5, 0},
      {"an empty machine", {}, 8, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    int n = 0;
    for (const char* cls : r.classes) {
      const std::string id = "PCI\\VEN_2222&DEV_000" + std::to_string(++n);
      device(cls, "d", id + "\\1", "", id);
      oem_inf("oem" + std::to_string(n) + ".inf", cls, id, "drv" + std::to_string(n));
    }
    // A device of a class with Windows's own driver only counts for nothing.
    device(disk_class, "inbox", "IDE\\DISKINBOX\\1", "", "IDE\\DISKINBOX");
    put("Windows/INF/disk.inf", "[Version]\nSignature=\"$Windows NT$\"\nClassGuid=" + std::string(disk_class) +
                                    "\n[Manufacturer]\nMS=MS,NTamd64\n[MS.NTamd64]\n\"Disk\" = disk_install, "
                                    "IDE\\DISKINBOX\n");
    std::vector<CriticalDevice> devices;
    DWORD code = 99;
    CollectInfo collect(&log_);
    EXPECT_EQ(collect.CollectDRInfo(devices, code), r.result);
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(devices.size(), r.classes.size());
    FreeCriticalDevices(devices);
  }
  EXPECT_TRUE(logged(u"Collect disk drive inforamtion failed."));
}

TEST_F(devcollect_collect, OneRecordForAdaptersOfOneModel) {
  nics();
  std::vector<CriticalDevice> devices(1);
  devices[0].Parent = new CriticalDevice;  // what the list held goes, chain and all
  DWORD code = 0;
  CollectInfo collect(&log_);
  EXPECT_EQ(collect.CollectDeviceInfo(code, devices), 0);
  EXPECT_EQ(code, 8u);
  ASSERT_EQ(devices.size(), 1u);
  const CriticalDevice& d = devices[0];
  EXPECT_EQ(d.ClassName, u"Net");
  EXPECT_EQ(d.HardwareId, u"PCI\\VEN_1111&DEV_0001");
  EXPECT_EQ(d.InstanceId, u"PCI\\VEN_1111&DEV_0001\\1");
  EXPECT_EQ(d.Parent, nullptr);  // the PCI root is a system device
  EXPECT_TRUE(logged(u"Skipping device already collected: [class]Net : [hardwareid]PCI\\VEN_1111&DEV_0001"));
  strings paths;
  for (const auto& f : d.Files) paths.push_back(f.Path);
  const std::u16string cat = sys32() + u"\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\acmenic.cat";
  for (const std::u16string& want : {plat::utf8_to_utf16(plat::system_root()) + u"\\INF\\oem1.inf", cat,
                                     sys32() + u"\\drivers\\acmenic.sys", sys32() + u"\\acmenic.dll"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << plat::utf16_to_utf8(want);
  FreeCriticalDevices(devices);
}

TEST_F(devcollect_collect, ParentsByInstanceUpToASystemDevice) {
  // A disk channel under a RAID controller under a PCI bridge under the PCI
  // root; another controller of the controller's class is listed first.
  device(system_class, "root", "ACPI\\PNP0A03\\0", "", "ACPI\\PNP0A03", "PCI bus");
  device(other_class, "bridge", "PCI\\VEN_3333&DEV_0B00\\1", "ACPI\\PNP0A03\\0", "PCI\\VEN_3333&DEV_0B00");
  device(scsi_class, "decoy", "PCI\\VEN_4444&DEV_0D00\\1", "ACPI\\PNP0A03\\0", "PCI\\VEN_4444&DEV_0D00");
  device(scsi_class, "raid", "PCI\\VEN_5555&DEV_0500\\1", "PCI\\VEN_3333&DEV_0B00\\1", "PCI\\VEN_5555&DEV_0500");
  device(hdc_class, "channel", "SCSI\\CHANNEL\\1", "PCI\\VEN_5555&DEV_0500\\1", "SCSI\\CHANNEL");
  oem_inf("oem1.inf", other_class, "PCI\\VEN_3333&DEV_0B00", "bridge");
  oem_inf("oem2.inf", scsi_class, "PCI\\VEN_4444&DEV_0D00", "decoy");
  oem_inf("oem3.inf", scsi_class, "PCI\\VEN_5555&DEV_0500", "raid");
  oem_inf("oem4.inf", hdc_class, "SCSI\\CHANNEL", "channel");
  std::vector<CriticalDevice> devices;
  EXPECT_EQ(CCollectDeviceInfo::CollectDeviceInfo(&log_, DEV_HDC, devices, true), 0u);
  ASSERT_EQ(devices.size(), 1u);
  strings chain;
  for (const CriticalDevice* d = &devices[0]; d; d = d->Parent) chain.push_back(d->ClassName + u" " + d->InstanceId);
  EXPECT_EQ(chain, (strings{u"hdc SCSI\\CHANNEL\\1", u"SCSIAdapter PCI\\VEN_5555&DEV_0500\\1",
                            u"Unknown PCI\\VEN_3333&DEV_0B00\\1"}));
  // Without parents asked for, the same device comes alone.
  std::vector<CriticalDevice> alone;
  EXPECT_EQ(CCollectDeviceInfo::CollectDeviceInfo(&log_, DEV_HDC, alone, false), 0u);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].Parent, nullptr);
  FreeCriticalDevices(devices);
  FreeCriticalDevices(alone);
}

TEST_F(devcollect_collect, ParentLoopEndsTheChain) {
  // Two controllers each naming the other as parent: the chain stops at its bound.
  device(scsi_class, "a", "PCI\\VEN_6666&DEV_0001\\1", "PCI\\VEN_7777&DEV_0001\\1", "PCI\\VEN_6666&DEV_0001");
  device(other_class, "b", "PCI\\VEN_7777&DEV_0001\\1", "PCI\\VEN_6666&DEV_0001\\1", "PCI\\VEN_7777&DEV_0001");
  device(net_class, "nic", "PCI\\VEN_1111&DEV_0001\\1", "PCI\\VEN_6666&DEV_0001\\1", "PCI\\VEN_1111&DEV_0001");
  oem_inf("oem1.inf", scsi_class, "PCI\\VEN_6666&DEV_0001", "a");
  oem_inf("oem2.inf", other_class, "PCI\\VEN_7777&DEV_0001", "b");
  oem_inf("oem3.inf", net_class, "PCI\\VEN_1111&DEV_0001", "nic");
  std::vector<CriticalDevice> devices;
  EXPECT_EQ(CCollectDeviceInfo::CollectDeviceInfo(&log_, DEV_NIC, devices, true), 0u);
  ASSERT_EQ(devices.size(), 1u);
  int depth = 0;
  for (const CriticalDevice* d = devices[0].Parent; d; d = d->Parent) ++depth;
  EXPECT_LE(depth, CCollectDeviceInfo::max_parent_depth);
  EXPECT_GT(depth, 1);
  FreeCriticalDevices(devices);
}

TEST_F(devcollect_collect, DriverFilesMapIntoTheSystemFolders) {
  const std::u16string cat = sys32() + u"\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\";
  struct row {
    const char16_t* in;
    const char16_t* out;  // null: left out
  };
  const row rows[] = {
      {u"C:\\pkg\\x.inf", u"C:\\pkg\\x.inf"},
      {u"x.CAT", nullptr},
      {u"a.sys", nullptr},
      {u"noext", nullptr},
      {u"..\\..\\evil.sys", nullptr},
      {u"..", nullptr},
  };
  std::vector<devinject::_DRIVERFILE*> files;
  for (const row& r : rows) files.push_back(new devinject::_DRIVERFILE{r.in, u"", u""});
  CCollectDeviceInfo::SetDrvPath(&log_, files);
  strings got;
  for (auto* f : files) got.push_back(f->FilePath);
  devinject::CDevice::ClearDriverFileList(files);
  // "..\..\evil.sys" keeps only its last component; ".." is no file at all.
  EXPECT_EQ(got, (strings{u"C:\\pkg\\x.inf", cat + u"x.CAT", sys32() + u"\\drivers\\a.sys", sys32() + u"\\noext",
                          sys32() + u"\\drivers\\evil.sys"}));
  EXPECT_TRUE(logged(u"Skipped driver file[..]"));
}

TEST_F(devcollect_collect, SharedObjectFillsTheCallersList) {
  nics();
  void* lib = plat::load_library_file(DEVCOLLECT_SO);
  ASSERT_NE(lib, nullptr);
  auto* collect = reinterpret_cast<ZrvCollectDeviceInfoW_t*>(plat::get_proc_address(lib, "ZrvCollectDeviceInfoW"));
  ASSERT_NE(collect, nullptr);
  EXPECT_EQ(plat::get_proc_address(lib, "FreeCriticalDevices"), nullptr);  // the one export
  std::vector<CriticalDevice> devices(2);
  devices[1].Parent = new CriticalDevice;
  devices[1].Parent->Parent = new CriticalDevice;
  EXPECT_EQ(collect(devices), 8u);
  plat::free_library(lib);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].ClassName, u"Net");
  EXPECT_FALSE(devices[0].Files.empty());
  FreeCriticalDevices(devices);
}

}  // namespace
