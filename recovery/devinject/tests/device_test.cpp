#include <dlfcn.h>

#include <algorithm>
#include <memory>

#include "devinject/dev_enum.h"
#include "devinject/device_info.h"
#include "devinject/device_tree.h"
#include "devinject/sys_utils.h"
#include "device_tree_fixture.h"
#include "platform/host_root.h"

using namespace devinject;
using namespace devinject_test;

namespace {

struct devs_c {
  std::vector<CDev*> v;
  ~devs_c() {
    for (CDev* d : v) d->Release();
  }
  const CDev* by_desc(const std::u16string& desc) const {
    for (const CDev* d : v)
      if (d->GetDeviceDesc() == desc) return d;
    return nullptr;
  }
};

GUID class_of(const char* text) { return StringToGuid(plat::utf8_to_utf16(text)); }

std::u16string instance_of(CDeviceEnumerator& e, SP_DEVINFO_DATA& d) {
  std::u16string id;
  EXPECT_EQ(e.GetDevInstanceId(&d, id), 0u);
  return id;
}

std::vector<std::u16string> hardware_ids(const SP_DRVINFO_DETAIL_DATA_W* r) {
  std::vector<std::u16string> out;
  const char16_t* p =
      reinterpret_cast<const char16_t*>(reinterpret_cast<const char*>(r) + plat::devices::drvinfo_detail_ids_offset);
  for (; *p; p += std::u16string(p).size() + 1) out.emplace_back(p);
  return out;
}

std::u16string inf_of(const _DRIVERINFO& r) { return r.Files.empty() ? u"<none>" : r.Files[0]->FilePath; }

}  // namespace

TEST(devinject_devices, EnumerationListsWhatDeviceManagerShows) {
  device_tree();
  devs_c devs;
  CDev* earlier = new CDev;
  devs.v.push_back(earlier);
  CDevEnumerator e;
  ASSERT_EQ(e.EnumDevices(devs.v), 0u);
  ASSERT_GE(devs.v.size(), 2u);
  EXPECT_EQ(devs.v[0], earlier);  // appended after what the vector held
  EXPECT_EQ(devs.by_desc(u"Hidden legacy"), nullptr);
  EXPECT_EQ(devs.by_desc(u"Gone"), nullptr);
  EXPECT_EQ(devs.by_desc(u"Broken"), nullptr);  // a malformed section is left out
  EXPECT_EQ(devs.v.size(), 1u + 1 + 1 + 1 + 3 + 1 + 4);  // earlier, root, nic, ide, usb, bare, storage

  const CDev* nic = devs.by_desc(u"Intel(R) PRO/1000 MT Network Connection");
  ASSERT_NE(nic, nullptr);
  EXPECT_EQ(nic->GetDeviceDriver(), u"{4D36E972-E325-11CE-BFC1-08002BE10318}\\0001");
  EXPECT_EQ(nic->GetDeviceCharacters(), 0x84u);
  EXPECT_EQ(nic->GetInfFile(), u"C:\\Windows\\Inf\\oem3.inf");
  EXPECT_EQ(nic->GetDriverFile(), u"C:\\Windows\\system32\\DRIVERS\\E1G6032E.sys");
  EXPECT_EQ(nic->GetDeviceService(), u"E1G60");
  EXPECT_EQ(nic->GetDriverMfg(), u"Intel");
  EXPECT_EQ(nic->GetEnumeratorName(), u"PCI");
  EXPECT_EQ(nic->GetDeviceClass(), u"Net");
  EXPECT_EQ(nic->GetClassDescription(), u"Network adapters");
  EXPECT_EQ(nic->GetClassGuid(), class_of(net_class));
  std::vector<std::u16string> ids{u"KEPT"};
  nic->GetHardwareIdList(ids);
  nic->GetCompatibleIdList(ids);
  EXPECT_EQ(ids, (std::vector<std::u16string>{u"KEPT", u"PCI\\VEN_8086&DEV_100E&SUBSYS_001E8086&REV_02",
                                              u"PCI\\VEN_8086&DEV_100E", u"PCI\\VEN_8086&CC_020000", u"PCI\\CC_0200"}));
  // The raw list: its size asked, then a buffer one byte short, then enough.
  DWORD size = 0;
  EXPECT_EQ(nic->GetHardwareIDs(nullptr, &size), FALSE);
  const std::u16string raw = u"pci\\ven_8086&dev_100e&subsys_001e8086&rev_02" + std::u16string(1, u'\0') +
                             u"PCI\\VEN_8086&DEV_100E" + std::u16string(2, u'\0');
  EXPECT_EQ(size, raw.size() * 2 + 1);
  std::vector<char16_t> buf(size, u'\0');
  DWORD short_size = size - 1;
  EXPECT_EQ(nic->GetHardwareIDs(buf.data(), &short_size), FALSE);
  EXPECT_EQ(short_size, size);
  EXPECT_EQ(nic->GetHardwareIDs(buf.data(), &size), TRUE);
  EXPECT_EQ(std::u16string(buf.data(), raw.size()), raw);

  const CDev* ide = devs.by_desc(u"Standard IDE controller");
  ASSERT_NE(ide, nullptr);
  EXPECT_EQ(ide->GetDeviceDriver(), u"");
  EXPECT_EQ(ide->GetDeviceCharacters(), 0u);
  EXPECT_EQ(ide->GetInfFile(), u"");

  const CDev* bare = devs.by_desc(u"Bare");
  ASSERT_NE(bare, nullptr);
  DWORD untouched = 77;
  EXPECT_EQ(bare->GetHardwareIDs(nullptr, &untouched), FALSE);
  EXPECT_EQ(untouched, 77u);
  std::vector<std::u16string> none{u"x"};
  bare->GetHardwareIdList(none);
  bare->GetCompatibleIdList(none);
  EXPECT_EQ(none, std::vector<std::u16string>{u"x"});
}

TEST(devinject_devices, IdListsWithoutTheirTerminatorsReadWithinTheirSize) {
  normal_host();
  class_file(unknown_class, "[raw]\nDeviceDesc = Raw\nHardwareIds = A\\ONE; b\\two\nIdsUnterminated = yes\n");
  devs_c devs;
  CDevEnumerator e;
  ASSERT_EQ(e.EnumDevices(devs.v), 0u);
  ASSERT_EQ(devs.v.size(), 1u);
  std::vector<std::u16string> ids;
  devs.v[0]->GetHardwareIdList(ids);
  EXPECT_EQ(ids, (std::vector<std::u16string>{u"A\\ONE", u"B\\TWO"}));
  CDeviceEnumerator tree;
  const GUID cls = class_of(unknown_class);
  ASSERT_EQ(tree.OpenDevHandle(&cls, nullptr, plat::devices::DIGCF_PRESENT), 0u);
  std::vector<SP_DEVINFO_DATA> list;
  ASSERT_EQ(tree.GetDevList(list, FALSE), 0u);
  ASSERT_EQ(list.size(), 1u);
  std::vector<SP_DRVINFO_DETAIL_DATA_W*> records;
  ASSERT_EQ(tree.GetDevAttrList(&list[0], records, TRUE), 0u);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(hardware_ids(records[0]), (std::vector<std::u16string>{u"A\\ONE", u"b\\two"}));
  CDeviceEnumerator::ReleaseDevAttrList(records);
}

TEST(devinject_devices, TreeAccess) {
  device_tree();
  CDeviceEnumerator e;
  std::vector<SP_DEVINFO_DATA> list;
  EXPECT_EQ(e.GetDevList(list, FALSE), ERR_INVALID_HANDLE);
  const GUID unknown = class_of(unknown_class), usb = class_of(usb_class);
  ASSERT_EQ(e.OpenDevHandle(&unknown, nullptr, plat::devices::DIGCF_PRESENT), 0u);
  const HDEVINFO first = e.handle();
  EXPECT_EQ(e.OpenDevHandle(&usb, nullptr, plat::devices::DIGCF_PRESENT), 0u);  // the first set stays
  EXPECT_EQ(e.handle(), first);
  EXPECT_EQ(e.class_guid(), unknown);
  ASSERT_EQ(e.GetDevList(list, FALSE), 0u);
  ASSERT_EQ(list.size(), 1u);  // bare; hidden and gone left out
  EXPECT_EQ(instance_of(e, list[0]), u"ROOT\\BARE\\0000");
  list.clear();
  ASSERT_EQ(e.GetDevList(list, TRUE), 0u);
  EXPECT_EQ(list.size(), 2u);  // the hidden one too; never one whose node cannot be read
  e.CloseDevHandle();

  // Parent, child and sibling over the USB hub.
  CDeviceEnumerator u;
  ASSERT_EQ(u.OpenDevHandle(&usb, nullptr, plat::devices::DIGCF_PRESENT), 0u);
  list.clear();
  ASSERT_EQ(u.GetDevList(list, FALSE), 0u);
  ASSERT_EQ(list.size(), 3u);
  SP_DEVINFO_DATA hub = list[0], port1 = list[1], port2 = list[2];
  SP_DEVINFO_DATA parent, child, sibling;
  ASSERT_EQ(u.GetDevParent(port1.DevInst, parent), 0u);
  EXPECT_EQ(parent.DevInst, hub.DevInst);
  ASSERT_EQ(u.GetDevChild(hub.DevInst, child), 0u);
  EXPECT_EQ(child.DevInst, port1.DevInst);
  EXPECT_EQ(std::memcmp(child.ClassGuid, port1.ClassGuid, 16), 0);
  ASSERT_EQ(u.GetDevSibling(port1.DevInst, sibling), 0u);
  EXPECT_EQ(sibling.DevInst, port2.DevInst);
  EXPECT_EQ(sibling.ClassGuid[0], 0);  // only the instance is set
  EXPECT_EQ(u.GetDevSibling(port2.DevInst, sibling), plat::devices::CR_NO_SUCH_DEVINST);
  ASSERT_EQ(u.GetDevParent(hub.DevInst, parent), 0u);  // the PCI root, of another class
  HDEVINFO held = nullptr;
  ASSERT_EQ(u.GetDevParentEx(hub.DevInst, parent, held), 0u);
  std::u16string root_id;
  EXPECT_EQ(CDeviceEnumerator::GetDevInstanceIdEx(held, &parent, root_id), 0u);
  EXPECT_EQ(root_id, u"ACPI\\PNP0A03\\0");
  EXPECT_EQ(CDeviceEnumerator::CloseDevHandle(held), 0u);
  std::u16string id;
  EXPECT_EQ(CDeviceEnumerator::GetDeviceId(port2.DevInst, id), 0u);
  EXPECT_EQ(id, u"USB\\VID_046D&PID_C077\\2");
  EXPECT_EQ(CDeviceEnumerator::GetEnumorFromDevId(id), u"USB");
  EXPECT_EQ(CDeviceEnumerator::GetEnumorFromDevId(u"NOSEP"), u"");

  // From the registry: one record of the device's own ids.
  std::vector<SP_DRVINFO_DETAIL_DATA_W*> records;
  ASSERT_EQ(u.GetDevAttrList(&hub, records, TRUE), 0u);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(hardware_ids(records[0]), std::vector<std::u16string>{u"USB\\ROOT_HUB20"});
  EXPECT_EQ(records[0]->CompatIDsLength, 0u);
  CDeviceEnumerator::ReleaseDevAttrList(records);
  std::u16string desc;
  EXPECT_EQ(u.GetDevDesc(&hub, desc), 0u);
  EXPECT_EQ(desc, u"USB Root Hub");
  EXPECT_EQ(u.GetDevService(&hub, desc), ERR_INVALID_DATA);  // it has none

  // An interface path of the adapter's interface class.
  CDeviceEnumerator n;
  const GUID iface = class_of("{CAC88484-7515-4C03-82E6-71A87ABAC361}");
  ASSERT_EQ(n.OpenDevHandle(&iface, nullptr, plat::devices::DIGCF_ALLCLASSES), 0u);
  std::u16string path;
  ASSERT_EQ(n.GetInterFaceName(path, u"PCI\\VEN_8086&DEV_100E&SUBSYS_001E8086&REV_02\\3&267A616A&0&18", 0), 0u);
  EXPECT_EQ(path, u"\\\\?\\pci#ven_8086&dev_100e&subsys_001e8086&rev_02#3&267a616a&0&18#"
                  u"{cac88484-7515-4c03-82e6-71a87abac361}");
  EXPECT_NE(n.GetInterFaceName(path, u"PCI\\VEN_8086&DEV_100E&SUBSYS_001E8086&REV_02\\3&267A616A&0&18", 1), 0u);
}

TEST(devinject_devices, SystemInfsClassesAndEnumerators) {
  struct inf_s {
    const char16_t* file;
    BOOL system;
  } infs[] = {{u"C:\\Windows\\INF\\oem3.inf", FALSE}, {u"C:\\Windows\\INF\\machine.inf", TRUE},
              {u"machine", FALSE},                    {u"C:\\Windows\\INF\\OEM12.INF", FALSE},
              {u"C:\\drv\\oem3.txt", TRUE},           {u"C:\\Windows\\INF\\", FALSE},
              {u"", FALSE}};
  for (const auto& c : infs) EXPECT_EQ(CDeviceEnumerator::IsSystemInf(c.file), c.system) << u8(c.file);
  struct enum_s {
    const char16_t* name;
    BOOL supported;
  } enums[] = {{u"pci", FALSE}, {u"PCI", TRUE}, {u"PCIIDE", TRUE}, {u"ISAPNP", TRUE}, {u"USB", FALSE}, {u"", FALSE}};
  for (const auto& c : enums) EXPECT_EQ(CDeviceEnumerator::IsSystemSupported(c.name), c.supported) << u8(c.name);
  EXPECT_EQ(CDeviceEnumerator::IsSystemClass(system_class_guid), TRUE);
  EXPECT_EQ(CDeviceEnumerator::IsSystemClass(class_of(net_class)), FALSE);
  std::u16string name;
  const GUID net = class_of(net_class);
  EXPECT_EQ(CDeviceEnumerator::GetClassNameFromGuid(&net, name), TRUE);
  EXPECT_EQ(name, u"Net");
}

TEST(devinject_devices, ClassGuidsOfTheDeviceClasses) {
  normal_host();
  CDeviceInfo info(static_cast<CDRLog*>(nullptr));
  struct case_s {
    int cls;
    const char* guid;
  } cases[] = {{0, unknown_class}, {1, net_class}, {2, scsi_class}, {3, usb_class},
               {4, hdc_class},     {5, "{4D36E967-E325-11CE-BFC1-08002BE10318}"}, {6, unknown_class}};
  for (const auto& c : cases) EXPECT_EQ(info.GetDevClassGuid(c.cls), class_of(c.guid)) << c.cls;
}

TEST(devinject_devices, RecordsOfAClass) {
  device_tree();
  CDRLog log(u"", u"records.Log");
  CDeviceInfo info(&log);
  std::vector<_DRIVERINFO> drivers;
  const GUID display = class_of("{4D36E968-E325-11CE-BFC1-08002BE10318}"), scsi = class_of(scsi_class);
  EXPECT_EQ(info.GetDeviceInfo(drivers, &display, nullptr, plat::devices::DIGCF_PRESENT, FALSE, FALSE), 0u);
  EXPECT_TRUE(drivers.empty());
  EXPECT_EQ(info.GetDeviceInfo(drivers, nullptr, nullptr, plat::devices::DIGCF_PRESENT, FALSE, FALSE),
            ERR_INVALID_PARAMETER);

  // The driver lists: Storage Spaces and iSCSI never; with in-box drivers skipped,
  // the first card (an in-box INF only) gives nothing, the second its outside INF.
  ASSERT_EQ(info.GetDeviceInfo(drivers, &scsi, nullptr, plat::devices::DIGCF_PRESENT, TRUE, FALSE), 0u);
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].InstanceId, u"PCI\\VEN_1000&DEV_0060\\4&2");
  EXPECT_EQ(inf_of(drivers[0]), u"C:\\Windows\\INF\\oem7.inf");
  EXPECT_EQ(drivers[0].Section, u"lsi_oem");
  EXPECT_EQ(drivers[0].Desc, u"LSI RAID 2");  // the device's description over the model's
  EXPECT_EQ(drivers[0].Manufacture, u"LSI");
  EXPECT_EQ(drivers[0].HardwareIds, std::vector<std::u16string>{u"PCI\\VEN_1000&DEV_0060"});
  EXPECT_EQ(drivers[0].ClassGuid, scsi);
  info.ClearDriverInfo(drivers);
  EXPECT_TRUE(drivers.empty());

  // Without skipping: every candidate, in the order of the INF folders.
  ASSERT_EQ(info.GetDeviceInfo(drivers, &scsi, nullptr, plat::devices::DIGCF_PRESENT, FALSE, FALSE), 0u);
  std::vector<std::u16string> seen;
  for (const auto& d : drivers) seen.push_back(d.InstanceId + u" " + inf_of(d));
  EXPECT_EQ(seen, (std::vector<std::u16string>{
                      u"PCI\\VEN_1000&DEV_0054\\4&1 C:\\Windows\\INF\\machine.inf",
                      u"PCI\\VEN_1000&DEV_0060\\4&2 C:\\Windows\\INF\\machine.inf",
                      u"PCI\\VEN_1000&DEV_0060\\4&2 C:\\Windows\\INF\\oem7.inf",
                      u"PCI\\VEN_1000&DEV_0060\\4&2 C:\\Windows\\System32\\DriverStore\\FileRepository\\"
                      u"lsi.inf_amd64_1\\lsi.inf"}));
  // A candidate's ids: the model's hardware id and then its compatible ids, which are also apart.
  EXPECT_EQ(drivers[1].HardwareIds, (std::vector<std::u16string>{u"PCI\\VEN_1000&DEV_0054", u"PCI\\CC_0104"}));
  EXPECT_EQ(drivers[1].CompatibleIds, std::vector<std::u16string>{u"PCI\\CC_0104"});
  info.ClearDriverInfo(drivers);

  // From the registry: one candidate per device, its own ids upper-cased, no section nor INF.
  const GUID net = class_of(net_class);
  ASSERT_EQ(info.GetDeviceInfo(drivers, &net, nullptr, plat::devices::DIGCF_PRESENT, FALSE, TRUE), 0u);
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].HardwareIds, (std::vector<std::u16string>{u"PCI\\VEN_8086&DEV_100E&SUBSYS_001E8086&REV_02",
                                                                   u"PCI\\VEN_8086&DEV_100E"}));
  EXPECT_EQ(drivers[0].CompatibleIds, (std::vector<std::u16string>{u"PCI\\ven_8086&cc_020000", u"PCI\\CC_0200"}));
  EXPECT_EQ(drivers[0].Section, u"");
  EXPECT_EQ(inf_of(drivers[0]), u"");
  info.ClearDriverInfo(drivers);
}

TEST(devinject_devices, AFailedCandidateReadLeavesNothingForTheNextDevice) {
  normal_host();
  class_file(unknown_class, "[noids]\nDeviceDesc = No ids\n[ids]\nDeviceDesc = Ids\nHardwareIds = ROOT\\X\n");
  CDeviceInfo info(static_cast<CDRLog*>(nullptr));
  std::vector<_DEVICEINFO> devices;
  const GUID cls = class_of(unknown_class);
  ASSERT_EQ(info.GetDeviceInfoEx(devices, &cls, nullptr, plat::devices::DIGCF_PRESENT, FALSE, TRUE), 0u);
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(devices[0].Drivers.size(), 1u);
  EXPECT_EQ(devices[0].Drivers[0].HardwareIds, std::vector<std::u16string>{u"ROOT\\X"});
  EXPECT_EQ(devices[0].InstanceId, u"ROOT\\UNKNOWN\\ids");
  info.ClearDeviceInfo(devices);
  // Copies share the log and the set and free each once.
  CDeviceInfo owner;
  CDeviceInfo copy = owner;
  std::vector<_DRIVERINFO> drivers;
  EXPECT_EQ(copy.GetDeviceInfo(drivers, &cls, nullptr, plat::devices::DIGCF_PRESENT, FALSE, TRUE), 0u);
  copy.ClearDriverInfo(drivers);
}

namespace {

struct library_config_c final : IDRLogConfig {
  long refs = 1;
  int releases = 0;
  long AddRef() override { return ++refs; }
  long Release() override {
    ++releases;
    return --refs;
  }
  int GetLogLevel() override { return 3; }
  void SetLogLevel(int) override {}
};

struct counting_monitor_c final : IMonitor {
  int id;
  explicit counting_monitor_c(int i) : id(i) {}
  void Release() override {}
  int GetId() override { return id; }
  void OnStage(int) override {}
  void OnProgress(const std::u16string&) override {}
};

}  // namespace

TEST(devinject_devices, TheSharedLibraryShowsItsExportsAndReleasesTheConfigurationAtUnload) {
  const std::string so = plat::program_file_dir() + "/libdevinject.so";
  void* lib = ::dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  using set_fn = void (*)(IDRLogConfig*);
  auto set = reinterpret_cast<set_fn>(::dlsym(lib, "SetLogConfiger"));
  ASSERT_NE(set, nullptr);
  for (const char* name : {"CreateIDevXml", "XmlNode2DeviceInfo", "DeviceInfo2XmlNode", "AttachMonitor",
                           "DetachMonitor"})
    EXPECT_NE(::dlsym(lib, name), nullptr) << name;
  // What the library does not mark stays inside it.
  EXPECT_EQ(::dlsym(lib, "_ZN9devinject13property_textERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"),
            nullptr);
  EXPECT_EQ(::dlsym(lib, "_ZN4plat13named_mutex_c7releaseEv"), nullptr);
  library_config_c first, second;
  set(&first);
  set(&second);
  EXPECT_EQ(first.releases, 1);
  EXPECT_EQ(second.releases, 0);
  ::dlclose(lib);
  EXPECT_EQ(second.releases, 1);  // released when the library went
  EXPECT_EQ(first.releases, 1);
}

TEST(devinject_devices, MonitorsAttachOncePerId) {
  counting_monitor_c a(1), b(1), c(2);
  AttachMonitor(&a);
  AttachMonitor(&b);
  AttachMonitor(&c);
  EXPECT_EQ(attached_monitors(), (std::vector<IMonitor*>{&a, &c}));
  DetachMonitor(&b);
  DetachMonitor(&a);
  EXPECT_EQ(attached_monitors(), std::vector<IMonitor*>{&c});
  DetachMonitor(&c);
  EXPECT_TRUE(attached_monitors().empty());
}

TEST(devinject_devices, TextHelpers) {
  EXPECT_TRUE(GuidFromText(u"{bad}").is_zero());
  EXPECT_EQ(GuidFromText(u"x{4D36E972-E325-11CE-BFC1-08002BE10318}y"), class_of(net_class));
  std::u16string s = u"C:\\dir\\";
  RemoveTrailingSeparator(s);
  EXPECT_EQ(s, u"C:\\dir");
}
