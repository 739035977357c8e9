// The offline injection end to end over the fixture system: this machine's
// devices from the SetupAPI stand-in, the restored system's from its hives,
// drivers from INF folders, and what the hives and folders hold afterwards.
#include "devinject/inject_driver.h"

#include <map>
#include <sstream>

#include "devinject/inject_rpc.h"
#include "platform/process.h"
#include "platform/volumes.h"
#include "wait_for.h"

#include "cab_fixture.h"
#include "device_tree_fixture.h"
#include "target_sys_fixture.h"
#include "test_process.h"

// The driver search's OpenMP workers stay in the process after a search.
HA_TEST_OWN_PROCESS(devinject_inject_driver);

namespace inject_driver_test {

using devinject::DWORD;
using target_sys_test::multi;
using strings = std::vector<std::u16string>;

constexpr const char* ahci_ids = "HardwareIds = PCI\\VEN_8086&DEV_2922\nCompatibleIds = PCI\\CC_010601\n";
constexpr const char* reg_cs = "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\";

// A restored device key of the storage class below Enum\PCI.
std::string backup_device(const std::string& instance, const char* cls, const std::string& service,
                          const std::vector<std::string>& hw, const std::vector<std::string>& compatible) {
  return std::string(reg_cs) + "Enum\\PCI\\" + instance + "]\n\"ClassGUID\"=\"" + cls + "\"\n\"Service\"=\"" + service +
         "\"\n\"HardwareID\"=" + multi(hw) + "\n\"CompatibleIDs\"=" + multi(compatible) + "\n\n" + reg_cs +
         "Services\\" + service + "]\n\"Start\"=dword:00000000\n\n";
}

class devinject_inject_driver : public target_sys_test::devinject_target_sys {
 protected:
  void SetUp() override {
    devinject_target_sys::SetUp();
    devinject_test::normal_host();
    plat::make_dirs(devinject_test::host_c("Windows/System32/drivers"));
    plat::make_dirs(devinject_test::host_c("Windows/inf"));
    plat::make_dirs(devinject_test::host_c("Windows/temp"));
    const std::string dr = devinject_test::root() + "/drives/X/windows/system32/dr/";
    plat::make_dirs(dr + "x86");
    std::ofstream(dr + "firstbootfix.exe") << "installer";
    std::ofstream(dr + "x86/firstbootfix.exe") << "installer x86";
  }
  void TearDown() override {
    if (inject_) inject_->Release();
    devinject_target_sys::TearDown();
  }
  // SOFTWARE of a 64-bit system of that version with a Run key.
  static std::string software(const char* version) {
    return std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node]\n\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n\"CurrentVersion\"=\"") +
           version + "\"\n\"SystemRoot\"=\"C:\\\\Windows\"\n\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\n\n";
  }
  // An INF for that id with one driver file, below X:\<rel>.
  void driver_folder(const std::string& rel, const std::string& id) {
    const std::string dir = devinject_test::root() + "/drives/X/" + rel + "/";
    plat::make_dirs(dir);
    std::ofstream(dir + "stor.inf")
        << "[Version]\nSignature=\"$Windows NT$\"\nClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}\n"
           "DriverVer=01/02/2020,1.2.3.4\n[Manufacturer]\n%M%=Models,NTamd64.6.1\n[Models.NTamd64.6.1]\n%D%=Inst,"
        << id
        << "\n[Inst]\nCopyFiles=Files\n[Inst.Services]\nAddService=newstor,0x2,Svc_Inst\n"
           "[Svc_Inst]\nServiceBinary=%12%\\newstor.sys\n[Files]\nstor.dll\n[DestinationDirs]\nDefaultDestDir=12\n"
           "[Strings]\nM=\"Maker\"\nD=\"Device\"\n";
    std::ofstream(dir + "stor.dll") << "driver file";
  }
  void make(const std::string& system_reg, const std::string& software_reg) {
    restored(system_reg, software_reg);
    inject_ = new devinject::DRInjectDriver(new target_sys_test::lines_s(&lines_));
  }
  std::string software_value(const std::string& key, const std::string& value) {
    if (inject_) inject_->Release();
    inject_ = nullptr;
    std::string out;
    return ha_test::hivexget(software_, key, value, &out) ? out : std::string("<missing>");
  }
  std::string system_value(const std::string& key, const std::string& value) {
    if (inject_) inject_->Release();
    inject_ = nullptr;
    return after(key, value);
  }
  static void free_all(std::vector<devinject::_DR_DEVICE_INFO*>& v) {
    for (auto* d : v) delete d;
    v.clear();
  }

  devinject::DRInjectDriver* inject_ = nullptr;
};

// Which of this machine's devices need a driver, and which restored devices
// lose theirs, as a table of machines.
TEST_F(devinject_inject_driver, devices_of_this_machine_against_the_restored_ones) {
  using devinject_test::class_file;
  const std::string scsi = devinject_test::scsi_class, net = devinject_test::net_class;
  struct row_s {
    const char* name;
    std::string current;                 // this machine's storage devices
    std::string backup;                  // the restored system's Enum and Services keys
    strings need;                        // instance ids returned
    std::vector<std::string> disabled;   // restored services with Start 4
    std::vector<std::string> untouched;  // restored services still Start 0
    const char16_t* line;                // logged once, or null
  };
  const std::vector<row_s> rows = {
      {"the controller still present", std::string("[a]\nInstanceId = PCI\\VEN_8086&DEV_2922\\3&1\n") + ahci_ids,
       backup_device("VEN_8086&DEV_2922\\3&1", devinject_test::scsi_class, "msahci", {"PCI\\VEN_8086&DEV_2922"},
                     {"PCI\\CC_010601"}),
       {}, {}, {"msahci"}, nullptr},
      {"new ids, a compatible id of a backup device with the same instance id",
       "[a]\nInstanceId = PCI\\VEN_8086&DEV_2922\\3&1\nHardwareIds = PCI\\VEN_8086&DEV_2923\n"
       "CompatibleIds = PCI\\CC_010601\n",
       backup_device("VEN_8086&DEV_2922\\3&1", devinject_test::scsi_class, "msahci", {"PCI\\VEN_8086&DEV_2922"},
                     {"PCI\\CC_010601"}),
       {}, {}, {"msahci"}, nullptr},
      {"the same with another instance id",
       "[a]\nInstanceId = PCI\\VEN_8086&DEV_2923\\3&9\nHardwareIds = PCI\\VEN_8086&DEV_2923\n"
       "CompatibleIds = PCI\\CC_010601\n",
       backup_device("VEN_8086&DEV_2922\\3&1", devinject_test::scsi_class, "msahci", {"PCI\\VEN_8086&DEV_2922"},
                     {"PCI\\CC_010601"}),
       {u"PCI\\VEN_8086&DEV_2923\\3&9"}, {}, {"msahci"},
       u"target device[PCI\\VEN_8086&DEV_2922\\3&1] is different with current device[PCI\\VEN_8086&DEV_2923\\3&9], "
       u"though compatible id[PCI\\CC_010601] is same"},
      {"a compatible id that is only a backup hardware id counts as found",
       "[a]\nInstanceId = PCI\\VEN_1AF4&DEV_1001\\3&5\nHardwareIds = PCI\\VEN_1AF4&DEV_1042\n"
       "CompatibleIds = PCI\\VEN_1AF4&DEV_1001\n",
       backup_device("VEN_1AF4&DEV_1001\\3&2", devinject_test::scsi_class, "viostor", {"PCI\\VEN_1AF4&DEV_1001"},
                     {"PCI\\CC_0100"}),
       {}, {}, {"viostor"}, nullptr},
      {"a vanished controller disabled, a network adapter ignored both ways",
       std::string("[a]\nInstanceId = PCI\\VEN_8086&DEV_2922\\3&1\n") + ahci_ids,
       backup_device("VEN_8086&DEV_2922\\3&1", devinject_test::scsi_class, "msahci", {"PCI\\VEN_8086&DEV_2922"},
                     {"PCI\\CC_010601"}) +
           backup_device("VEN_1000&DEV_0030\\3&7", devinject_test::scsi_class, "lsi_scsi", {"PCI\\VEN_1000&DEV_0030"},
                         {"PCI\\CC_0100"}) +
           backup_device("VEN_8086&DEV_100E\\3&8", devinject_test::net_class, "E1G60", {"PCI\\VEN_8086&DEV_100E"},
                         {"PCI\\CC_0200"}),
       {}, {"lsi_scsi"}, {"msahci", "E1G60"}, u"device[PCI\\VEN_1000&DEV_0030\\3&7, lsi_scsi] is not used any more"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    lines_.clear();
    std::filesystem::remove_all(devinject_test::root() + "/devices");
    class_file(devinject_test::scsi_class, r.current);
    make(r.backup, software("6.1"));
    ASSERT_EQ(inject_->Init(u"C:\\Windows\\System32"), 0u);
    std::vector<devinject::_DR_DEVICE_INFO*> devices;
    target_sys_test::monitor_s monitor;
    AttachMonitor(&monitor);
    const DWORD got = inject_->GetDevices(devices);
    DetachMonitor(&monitor);
    ASSERT_EQ(got, 0u);
    // No folder added: the restored system's own drivers are searched.
    EXPECT_EQ(std::count(monitor.seen.begin(), monitor.seen.end(),
                         u"Searching C:\\Windows\\System32\\driverStore\\FileRepository"),
              1);
    strings ids;
    for (auto* d : devices) ids.push_back(d->InstanceId);
    EXPECT_EQ(ids, r.need);
    free_all(devices);
    if (r.line) EXPECT_EQ(logged(r.line), 1u) << plat::utf16_to_utf8(r.line);
    for (const auto& s : r.disabled) EXPECT_EQ(system_value("\\ControlSet002\\Services\\" + s, "Start"), "4") << s;
    for (const auto& s : r.untouched) EXPECT_EQ(system_value("\\ControlSet002\\Services\\" + s, "Start"), "0") << s;
  }
  (void)scsi;
  (void)net;
}

// A new controller with its driver in an added folder: its keys and files in
// the restored system, its post-install folder, the installer and Run value.
TEST_F(devinject_inject_driver, a_new_controller_injected_with_its_post_install_folder) {
  devinject_test::class_file(devinject_test::scsi_class,
                             "[a]\nDeviceDesc = New AHCI\nInstanceId = PCI\\VEN_8086&DEV_2923\\3&9\n"
                             "HardwareIds = PCI\\VEN_8086&DEV_2923\nCompatibleIds = PCI\\CC_010601\n");
  devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_8086&DEV_2923\\3&9", u"Service", u"storahci");
  devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Services\\storahci", u"ImagePath",
                           u"system32\\drivers\\storahci.sys");
  driver_folder("oem", "PCI\\VEN_8086&DEV_2923");
  make(backup_device("VEN_8086&DEV_2922\\3&1", devinject_test::scsi_class, "msahci", {"PCI\\VEN_8086&DEV_2922"},
                     {"PCI\\CC_010601"}),
       software("6.1"));
  ASSERT_EQ(inject_->Init(u"C:\\Windows\\System32"), 0u);
  EXPECT_EQ(inject_->AddDriverDir(u"X:\\oem\\"), 0u);
  std::vector<devinject::_DR_DEVICE_INFO*> devices;
  ASSERT_EQ(inject_->GetDevices(devices), 0u);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->Flag, 2u);
  ASSERT_EQ(inject_->InjectDriver(devices), 0u);
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(logged(u"Succeed to inject drivers"), 1u);
  const std::string post = devinject_test::host_c("Windows/temp/BMR/PostInstallDriver/");
  EXPECT_EQ(devinject_test::file_bytes(post + "Driver000/stor.dll"), "driver file");
  EXPECT_TRUE(devinject_test::exists(post + "Driver000/stor.inf"));
  EXPECT_EQ(devinject_test::file_bytes(post + "firstbootfix.exe"), "installer");
  EXPECT_EQ(devinject_test::file_bytes(devinject_test::host_c("Windows/System32/drivers/stor.dll")), "driver file");
  std::vector<devinject::_DEVXML_DEVICE> listed;
  ASSERT_EQ(devinject::DevXml(nullptr).ReadXml(u"C:\\Windows\\temp\\BMR\\PostInstallDriver\\DevicePostInstall.xml",
                                                listed), 0u);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].InstanceId, u"PCI\\VEN_8086&DEV_2923\\3&9");
  ASSERT_EQ(listed[0].Drivers.size(), 1u);
  EXPECT_EQ(listed[0].Drivers[0].Dir, u"Driver000");
  EXPECT_EQ(listed[0].Drivers[0].InfOri, u"stor.inf");
  const std::string dev = "\\ControlSet002\\Enum\\PCI\\VEN_8086&DEV_2923\\3&9";
  EXPECT_EQ(system_value(dev, "Service"), "newstor");
  EXPECT_EQ(after("\\ControlSet002\\Services\\newstor", "ImagePath"), "system32\\drivers\\newstor.sys");
  EXPECT_EQ(after("\\ControlSet002\\Services\\msahci", "Start"), "0");  // its compatible id is here still
  EXPECT_EQ(software_value("\\Microsoft\\Windows\\CurrentVersion\\Run", "QVPostBMR"),
            "cmd.exe /C start /min C:\\Windows\\temp\\bmr\\PostInstallDriver\\firstbootfix.exe");
}

// An empty list: nothing written but a 5.x system's HAL; versions, products
// and processors as a table for the intelPPM rule.
TEST_F(devinject_inject_driver, empty_list_hal_and_intelppm_by_version) {
  struct row_s {
    const char* version;
    const char* product;
    const char* brand;
    bool hal;
    bool ppm;
  };
  const row_s rows[] = {
      {"5.2", "ServerNT", "Intel(R) Xeon(R)", true, false}, {"5.1", "WinNT", "Intel(R) Core", true, true},
      {"5.1", "WinNT", "AMD EPYC", true, false},          {"5.2", "WinNT", "Intel(R) Core", true, true},
      {"6.1", "WinNT", "Intel(R) Core", false, false},
  };
  devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_8086&DEV_2922\\3&1", u"Mark", u"here");
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.version) + " " + r.product + " " + r.brand);
    lines_.clear();
    std::filesystem::remove_all(devinject_test::host_c("Windows/temp/BMR"));
    std::ofstream(devinject_test::root() + "/host_facts.cfg") << "processor_brand = " << r.brand << "\n";
    make(std::string(reg_cs) + "Control\\ProductOptions]\n\"ProductType\"=\"" + r.product + "\"\n\n" + reg_cs +
             "Services\\IntelPPM]\n\"Start\"=dword:00000001\n\n",
         software(r.version));
    ASSERT_EQ(inject_->Init(u"C:\\Windows\\System32"), 0u);
    std::vector<devinject::_DR_DEVICE_INFO*> none;
    EXPECT_EQ(inject_->InjectDriver(none), 0u);
    EXPECT_EQ(logged(u"There is no need to inject driver"), 1u);
    EXPECT_EQ(logged(u"Need to inject hal file"), r.hal ? 1u : 0u);
    EXPECT_FALSE(devinject_test::exists(devinject_test::host_c("Windows/temp/BMR/PostInstallDriver")));
    // One device whose driver the restored system holds already (Flag 1).
    auto* d = new devinject::_DR_DEVICE_INFO;
    d->Flag = 1;
    d->InstanceId = u"PCI\\VEN_8086&DEV_2922\\3&1";
    devinject::_DR_DRIVER_INFO chosen;
    chosen.Flag = 1;
    chosen.Service = u"msahci";
    d->Drivers.push_back(chosen);
    std::vector<devinject::_DR_DEVICE_INFO*> one{d};
    EXPECT_EQ(inject_->InjectDriver(one), 0u);
    EXPECT_TRUE(one.empty());
    EXPECT_EQ(system_value("\\ControlSet002\\Services\\IntelPPM", "Start"), r.ppm ? "4" : "1");
  }
}

// A 5.x system whose HAL does not fit this machine's firmware: the fitting
// row's files come out of the restored system's cabs into Windows PE's own
// folder and replace the restored ones, the old ones kept beside them.
TEST_F(devinject_inject_driver, a_5x_system_gets_the_hal_the_firmware_asks_for) {
  using devinject_test::acpi_table;
  using files = std::vector<std::string>;
  struct row_s {
    const char* what;
    std::vector<std::pair<std::string, std::string>> tables;
    const char* processors;
    std::vector<std::pair<std::string, files>> cabs;  // of the restored Driver Cache, each file "<cab>:<name>"
    const char* hal;       // the restored hal.dll afterwards; null: unchanged
    const char* ntkrnlpa;  // the same for ntkrnlpa.exe and ntoskrnl.exe
    const char* ntoskrnl;
    const char16_t* line;
  };
  const files acpi_row{"halacpi.dll", "ntkrnlpa.exe", "ntoskrnl.exe"};
  const std::vector<row_s> rows = {
      {"ACPI without APIC: the halacpi row of the newest service pack",
       {{"FACP", acpi_table("FACP", "VBOX", "VBOXFACP")}}, "2", {{"sp1.cab", acpi_row}, {"sp2.cab", acpi_row}},
       "sp2.cab:halacpi.dll", "sp2.cab:ntkrnlpa.exe", "sp2.cab:ntoskrnl.exe",
       u"Extract files from  C:\\Windows\\Driver Cache\\amd64\\sp2.cab success."},
      // halmps's row is cut short in sp2.cab: its two files are replaced by halacpi's.
      {"APIC on two processors: a row cut short, then a whole one",
       {{"APIC", acpi_table("APIC", "A", "B")}}, "2",
       {{"sp2.cab", {"halmps.dll", "ntkrpamp.exe", "halacpi.dll", "ntkrnlpa.exe", "ntoskrnl.exe"}}},
       "sp2.cab:halacpi.dll", "sp2.cab:ntkrnlpa.exe", "sp2.cab:ntoskrnl.exe", nullptr},
      {"ACPI and APIC on four: the restored halmacpi fits",
       {{"FACP", acpi_table("FACP", "VBOX", "VBOXFACP")}, {"APIC", acpi_table("APIC", "VBOX", "VBOXAPIC")}}, "4",
       {{"sp2.cab", acpi_row}}, nullptr, nullptr, nullptr, u"The hal.dll is fit for the targe machine"},
      {"no cab holds the row", {{"FACP", acpi_table("FACP", "VBOX", "VBOXFACP")}}, "1",
       {{"driver.cab", {"disk.sys"}}}, nullptr, nullptr, nullptr, u"Fail to find suitable hal files"},
  };
  const std::string sys32 = devinject_test::host_c("Windows/System32/");
  const std::string cache = devinject_test::host_c("Windows/Driver Cache/amd64/");
  const std::string pe = devinject_test::root() + "/drives/X/windows/";
  std::ifstream in(std::string(DEVINJECT_PE_FIXTURES) + "/hal_halmacpi.dll", std::ios::binary);
  std::stringstream hal_bytes;
  hal_bytes << in.rdbuf();
  const std::string old_hal = hal_bytes.str();
  // A file's text, the restored hal.dll by name.
  auto text = [&](const std::string& path) {
    const std::string b = devinject_test::file_bytes(path);
    return b == old_hal ? std::string("<old hal.dll>") : b;
  };
  std::ofstream(devinject_test::root() + "/host_facts.cfg") << "system_root = X:\\windows\n";
  devinject_test::expand_tool();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    lines_.clear();
    for (const auto& e : std::filesystem::directory_iterator(sys32))
      if (e.is_regular_file()) std::filesystem::remove(e.path());
    std::filesystem::remove_all(devinject_test::root() + "/firmware");
    std::filesystem::remove_all(devinject_test::host_c("Windows/Driver Cache"));
    for (const char* f : {"halacpi.dll", "halmps.dll", "ntkrpamp.exe", "ntkrnlpa.exe", "ntoskrnl.exe"})
      std::filesystem::remove(pe + f);
    std::ofstream(sys32 + "hal.dll", std::ios::binary) << old_hal;
    std::ofstream(sys32 + "ntkrnlpa.exe") << "old ntkrnlpa";
    std::ofstream(sys32 + "ntoskrnl.exe") << "old ntoskrnl";
    // Windows PE: its own Windows folder on X:, where the HAL files are extracted.
    std::ofstream(devinject_test::root() + "/host_facts.cfg")
        << "system_root = X:\\windows\nnumber_of_processors = " << r.processors << "\nprocessor_brand = AMD EPYC\n";
    devinject_test::firmware_tables(r.tables);
    for (const auto& [cab, names] : r.cabs) {
      const std::string src = devinject_test::root() + "/src/" + cab;
      plat::make_dirs(src);
      plat::make_dirs(cache);
      for (const auto& n : names) std::ofstream(src + "/" + n) << cab << ":" << n;
      ASSERT_TRUE(ha_test::make_cab(cache + cab, src, names));
    }
    make("", software("5.2"));
    ASSERT_EQ(inject_->Init(u"C:\\Windows\\System32"), 0u);
    std::vector<devinject::_DR_DEVICE_INFO*> none;
    EXPECT_EQ(inject_->InjectDriver(none), 0u);  // no HAL outcome stops the injection
    EXPECT_EQ(logged(u"Need to inject hal file"), 1u);
    if (r.line) EXPECT_EQ(logged(r.line), 1u) << devinject_test::u8(r.line);
    inject_->Release();
    inject_ = nullptr;
    EXPECT_EQ(text(sys32 + "hal.dll"), r.hal ? r.hal : "<old hal.dll>");
    EXPECT_EQ(text(sys32 + "ntkrnlpa.exe"), r.ntkrnlpa ? r.ntkrnlpa : "old ntkrnlpa");
    EXPECT_EQ(text(sys32 + "ntoskrnl.exe"), r.ntoskrnl ? r.ntoskrnl : "old ntoskrnl");
    // Each replaced file once, the old one under its backup name.
    std::map<std::string, std::string> backups;
    for (const auto& e : std::filesystem::directory_iterator(sys32)) {
      const std::string name = e.path().filename().string();
      const size_t at = name.find("_BMR_");
      if (at != std::string::npos) backups[name.substr(0, at)] += text(e.path().string());
    }
    if (r.hal) {
      EXPECT_EQ(backups, (std::map<std::string, std::string>{
                             {"hal.dll", "<old hal.dll>"}, {"ntkrnlpa.exe", "old ntkrnlpa"}, {"ntoskrnl.exe", "old ntoskrnl"}}));
      EXPECT_EQ(devinject_test::file_bytes(pe + "halacpi.dll"), r.hal);  // extracted into Windows PE's folder
    } else {
      EXPECT_TRUE(backups.empty());
    }
  }
}

TEST_F(devinject_inject_driver, refusals_and_init_twice) {
  make("", software("6.1"));
  std::vector<devinject::_DR_DEVICE_INFO*> devices;
  EXPECT_EQ(inject_->GetDevices(devices), devinject::ERR_GEN_FAILURE);
  EXPECT_EQ(inject_->InjectDriver(devices), devinject::ERR_GEN_FAILURE);
  EXPECT_EQ(inject_->SearchDriverDir(u"X:\\oem", devices), devinject::ERR_GEN_FAILURE);
  ASSERT_EQ(inject_->Init(u"C:\\Windows\\System32"), 0u);
  ASSERT_EQ(inject_->Init(u"C:\\Windows\\System32"), 0u);
  ASSERT_NE(inject_->device_enum(), nullptr);
  EXPECT_EQ(inject_->device_enum()->critical_classes.size(), 2u);
  EXPECT_EQ(inject_->SearchDriverDir(u"", devices), devinject::ERR_INVALID_PARAMETER);
  auto* bare = new devinject::_DR_DEVICE_INFO;
  bare->InstanceId = u"PCI\\X";
  std::vector<devinject::_DR_DEVICE_INFO*> one{bare};
  EXPECT_EQ(inject_->InjectDriver(one), devinject::ERR_NOT_FOUND);  // Flag 0: nothing written
  free_all(one);
  EXPECT_EQ(inject_->PreparePostInstallDriver(u"", one), devinject::ERR_INVALID_PARAMETER);
  // A volume GUID path that does not mount stops Init.
  devinject::DRInjectDriver* other = new devinject::DRInjectDriver(new target_sys_test::lines_s(&lines_));
  EXPECT_NE(other->Init(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\Windows\\System32"), 0u);
  lines_.clear();
  other->Release();  // before a successful Init: no log copy
  EXPECT_EQ(logged(u"the logs are not copied"), 1u);
}

// The post-install folder as a table of device lists.
TEST_F(devinject_inject_driver, post_install_folders_xml_installer_and_run_value) {
  const std::string x = devinject_test::root() + "/drives/X/";
  plat::make_dirs(x + "a");
  for (const char* f : {"a/one.inf", "a/one.sys", "a/two.sys"}) std::ofstream(x + f) << f;
  auto device = [](DWORD flag, const char16_t* id, const char16_t* dir) {
    auto* d = new devinject::_DR_DEVICE_INFO;
    d->Flag = flag;
    d->InstanceId = id;
    d->Desc = u"desc";
    d->HardwareIds = {u"PCI\\B", u"PCI\\A"};
    devinject::_DR_DRIVER_INFO drv;
    drv.Flag = 1;
    drv.Dir = dir;
    drv.InfOri = u"X:\\a\\one.inf";
    drv.InfTar = u"C:\\Windows\\inf\\oem1.inf";
    drv.Files = {{u"one.sys", u"one.sys"}, {u"two.sys", u"..\\..\\two.sys"}};
    d->Drivers.push_back(drv);
    return d;
  };
  make("", software("6.1"));
  ASSERT_EQ(inject_->Init(u"C:\\Windows\\System32"), 0u);
  const std::string post = devinject_test::host_c("Windows/temp/post/");
  plat::make_dirs(post);
  std::vector<devinject::_DR_DEVICE_INFO*> devices{device(2, u"PCI\\1", u"X:\\a/"), device(1, u"PCI\\2", u"X:\\a"),
                                                   device(2, u"PCI\\3", u"X:\\a\\")};
  ASSERT_EQ(inject_->PreparePostInstallDriver(u"C:\\Windows\\temp\\post\\", devices), 0u);
  for (const char* d : {"Driver000", "Driver001"}) {
    EXPECT_EQ(devinject_test::file_bytes(post + d + "/oem1.inf"), "a/one.inf") << d;
    EXPECT_EQ(devinject_test::file_bytes(post + d + "/one.sys"), "a/one.sys") << d;
  }
  EXPECT_FALSE(devinject_test::exists(post + "Driver002"));
  EXPECT_FALSE(devinject_test::exists(devinject_test::host_c("Windows/temp/two.sys")));
  EXPECT_EQ(logged(u"Skip the driver file[X:\\a\\two.sys]"), 2u);  // both Dir forms give one source
  std::vector<devinject::_DEVXML_DEVICE> listed;
  ASSERT_EQ(devinject::DevXml(nullptr).ReadXml(u"C:\\Windows\\temp\\post\\DevicePostInstall.xml", listed), 0u);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].InstanceId, u"PCI\\3");
  EXPECT_EQ(listed[1].HardwareIds, (strings{u"PCI\\A", u"PCI\\B"}));
  ASSERT_EQ(listed[1].Drivers.size(), 1u);
  EXPECT_EQ(listed[1].Drivers[0].Dir, u"Driver001");
  ASSERT_EQ(listed[1].Drivers[0].Files.size(), 1u);
  EXPECT_EQ(listed[1].Drivers[0].Files[0].first, u"one.sys");
  EXPECT_EQ(devinject_test::file_bytes(post + "firstbootfix.exe"), "installer");
  for (auto* d : devices) delete d;
  EXPECT_EQ(software_value("\\Microsoft\\Windows\\CurrentVersion\\Run", "QVPostBMR"),
            "cmd.exe /C start /min C:\\Windows\\temp\\bmr\\PostInstallDriver\\firstbootfix.exe");

  // No folder-found device: nothing written. A failed XML save (a folder in
  // its place) still copies the installer and sets the Run value.
  std::filesystem::remove_all(post);
  plat::make_dirs(post + "DevicePostInstall.xml");
  make("", software("6.1"));
  ASSERT_EQ(inject_->Init(u"C:\\Windows\\System32"), 0u);
  std::vector<devinject::_DR_DEVICE_INFO*> target_only{device(1, u"PCI\\2", u"X:\\a")};
  ASSERT_EQ(inject_->PreparePostInstallDriver(u"C:\\Windows\\temp\\post", target_only), 0u);
  EXPECT_FALSE(devinject_test::exists(post + "firstbootfix.exe"));
  EXPECT_FALSE(devinject_test::exists(post + "Driver000"));
  std::vector<devinject::_DR_DEVICE_INFO*> oem{device(2, u"PCI\\1", u"X:\\a")};
  lines_.clear();
  ASSERT_EQ(inject_->PreparePostInstallDriver(u"C:\\Windows\\temp\\post", oem), 0u);
  EXPECT_EQ(logged(u"Fail to save[C:\\Windows\\temp\\post\\DevicePostInstall.xml]"), 1u);
  EXPECT_EQ(devinject_test::file_bytes(post + "firstbootfix.exe"), "installer");
  for (auto* d : target_only) delete d;
  for (auto* d : oem) delete d;
  EXPECT_NE(software_value("\\Microsoft\\Windows\\CurrentVersion\\Run", "QVPostBMR"), "<missing>");
}

TEST_F(devinject_inject_driver, installer_source_by_both_architectures) {
  const std::pair<std::pair<uint32_t, uint32_t>, const char16_t*> rows[] = {
      {{0, 0}, u"x:\\windows\\system32\\dr\\firstbootfix.exe"},
      {{0, 9}, u"x:\\windows\\system32\\dr\\x86\\firstbootfix.exe"},
      {{9, 0}, u"x:\\windows\\system32\\dr\\x64\\firstbootfix.exe"},
      {{9, 9}, u"x:\\windows\\system32\\dr\\firstbootfix.exe"},
      {{6, 9}, u"x:\\windows\\system32\\dr\\"},
  };
  for (const auto& [arch, source] : rows)
    EXPECT_EQ(devinject::installer_source(arch.first, arch.second), source) << arch.first << " " << arch.second;
}

// Release copies the recovery logs into the restored system's temp folder.
TEST_F(devinject_inject_driver, release_copies_the_recovery_logs) {
  const std::string dr = devinject_test::root() + "/drives/X/windows/system32/dr/";
  plat::make_dirs(dr + "log/sub");
  plat::make_dirs(dr + "drif");
  plat::make_dirs(dr + "tdx/log");
  std::ofstream(dr + "log/a.log") << "a";
  std::ofstream(dr + "drif/system_bak") << "hive";
  std::ofstream(dr + "tdx/log/t.log") << "t";
  make("", software("6.1"));
  ASSERT_EQ(inject_->Init(u"C:\\Windows\\System32"), 0u);
  inject_->UninitInjectDriver();
  inject_->Release();
  inject_ = nullptr;
  const std::string bmr = devinject_test::host_c("Windows/temp/bmr/");
  EXPECT_EQ(devinject_test::file_bytes(bmr + "a.log"), "a");
  EXPECT_EQ(devinject_test::file_bytes(bmr + "drif/system_bak"), "hive");
  EXPECT_EQ(devinject_test::file_bytes(bmr + "tdx/t.log"), "t");
  EXPECT_FALSE(devinject_test::exists(bmr + "sub"));
}

// The road across real components: the engine's client in this process,
// the injection behind the channel in the server program.
TEST_F(devinject_inject_driver, the_engines_client_drives_the_injection_across_the_channel) {
  devinject_test::class_file(devinject_test::scsi_class,
                             "[a]\nDeviceDesc = New AHCI\nInstanceId = PCI\\VEN_8086&DEV_2923\\3&9\n"
                             "HardwareIds = PCI\\VEN_8086&DEV_2923\nCompatibleIds = PCI\\CC_010601\n");
  devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_8086&DEV_2923\\3&9", u"Service", u"storahci");
  devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Services\\storahci", u"ImagePath",
                           u"system32\\drivers\\storahci.sys");
  driver_folder("oem", "PCI\\VEN_8086&DEV_2923");
  restored(backup_device("VEN_8086&DEV_1C02\\3&1", devinject_test::scsi_class, "oldstor", {"PCI\\VEN_8086&DEV_1C02"},
                         {"PCI\\CC_0104"}),
           software("6.1"));
  const std::string root = devinject_test::root();
  // The real first-boot installer where Windows PE keeps the recovery tools.
  const std::string installer = plat::program_file_dir() + "/firstbootfix";
  std::filesystem::copy_file(installer, root + "/drives/X/windows/system32/dr/firstbootfix.exe",
                             std::filesystem::copy_options::overwrite_existing);
  plat::process_c server;
  // Ended here on a road that does not reach its uninit.
  struct end_s {
    plat::process_c& p;
    ~end_s() {
      if (p.started() && !p.wait(0)) {
        p.terminate(1);
        p.wait(plat::process_c::infinite);
      }
    }
  } end{server};
  ASSERT_TRUE(server.start({plat::program_file_dir() + "/devinject_inject_server", root}, plat::process_options_s{}));
  ASSERT_TRUE(ha_test::wait_for([&] { return devinject_test::exists(root + "/inject_server.ready"); },
                                std::chrono::seconds(30)));
  devinject::IDRInjectDriverRpc* client = nullptr;
  ASSERT_EQ(CreateIDRInjectDriverRpc(&client), 0u);
  EXPECT_EQ(client->Init(u"C:\\Windows\\System32"), 0u);
  EXPECT_EQ(client->AddDriverDir(u"X:\\oem"), 0u);
  devinject::_RPC_DEVICE_NODE* list = nullptr;
  EXPECT_EQ(client->GetDevices(&list), 0u);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::u16string(list->Device.InstanceId), u"PCI\\VEN_8086&DEV_2923\\3&9");
  EXPECT_EQ(list->Device.Flag, 2u);
  EXPECT_EQ(list->Next, nullptr);
  EXPECT_EQ(client->CheckNeedInputDriver(list, 1), 0);  // one driver found: no dialog
  EXPECT_EQ(client->InjectDriver(list), 0u);
  client->FreeDevices(list);
  EXPECT_EQ(client->UninitInjectDriver(), 0u);
  EXPECT_TRUE(server.wait(plat::process_c::infinite));
  client->Release();
  EXPECT_EQ(after("\\ControlSet002\\Enum\\PCI\\VEN_8086&DEV_2923\\3&9", "Service"), "newstor");
  EXPECT_EQ(after("\\ControlSet002\\Services\\newstor", "ImagePath"), "system32\\drivers\\newstor.sys");
  EXPECT_EQ(after("\\ControlSet002\\Services\\oldstor", "Start"), "4");  // vanished
  const std::string post = devinject_test::host_c("Windows/temp/BMR/PostInstallDriver/");
  EXPECT_EQ(devinject_test::file_bytes(post + "Driver000/stor.dll"), "driver file");
  EXPECT_TRUE(devinject_test::exists(post + "DevicePostInstall.xml"));
  EXPECT_EQ(devinject_test::file_bytes(post + "firstbootfix.exe"), devinject_test::file_bytes(installer));
  EXPECT_EQ(software_value("\\Microsoft\\Windows\\CurrentVersion\\Run", "QVPostBMR"),
            "cmd.exe /C start /min C:\\Windows\\temp\\bmr\\PostInstallDriver\\firstbootfix.exe");
}

// A restored volume known only by its volume GUID path: mounted at the first
// free letter for the injection, its hives read through the mount, the logs
// copied in and the volume dismounted at the release.
TEST_F(devinject_inject_driver, a_volume_guid_path_is_mounted_for_the_injection) {
  const std::string guid = "5a5a5a5a-0000-4000-8000-000000000001";
  std::ofstream(devinject_test::root() + "/volumes.cfg", std::ios::app) << "Volume{" << guid << "} = vols/V\n";
  const std::string sys32 = devinject_test::root() + "/vols/V/Windows/System32/";
  plat::make_dirs(sys32 + "config");
  system_ = sys32 + "config/system";
  software_ = sys32 + "config/software";
  const std::string dr = devinject_test::root() + "/drives/X/windows/system32/dr/";
  plat::make_dirs(dr + "log");
  std::ofstream(dr + "log/a.log") << "a";
  plat::make_dirs(devinject_test::root() + "/vols/V/Windows/temp");
  make("", software("5.2"));
  ASSERT_EQ(inject_->Init(u"\\\\?\\Volume{" + plat::utf8_to_utf16(guid) + u"}\\Windows\\System32"), 0u);
  EXPECT_EQ(inject_->target_info().major, 5u);
  EXPECT_EQ(inject_->target_info().minor, 2u);
  EXPECT_EQ(plat::volume_mount_paths("Volume{" + guid + "}").size(), 1u);
  inject_->Release();
  inject_ = nullptr;
  EXPECT_TRUE(plat::volume_mount_paths("Volume{" + guid + "}").empty());
  EXPECT_EQ(devinject_test::file_bytes(devinject_test::root() + "/vols/V/Windows/temp/bmr/a.log"), "a");
}

}  // namespace inject_driver_test
