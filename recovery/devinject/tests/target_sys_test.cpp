// The restored system through its hives, and the device keys and driver files
// the injection writes into it.
#include "target_sys_fixture.h"

namespace target_sys_test {

TEST_F(devinject_target_sys, pci_devices_read_with_one_line_per_missing_root) {
  restored(std::string(enum_key) + "PCI\\VEN_8086&DEV_2922\\3&11583659&0&FA]\n"
               "\"ClassGUID\"=\"{4D36E96A-E325-11CE-BFC1-08002BE10318}\"\n\"Service\"=\"msahci\"\n"
               "\"Mfg\"=\"Intel\"\n\"DeviceDesc\"=\"AHCI Controller\"\n"
               "\"HardwareID\"=" + multi({"PCI\\ven_8086&dev_2922&SUBSYS_11001AF4", "PCI\\VEN_8086&DEV_2922"}) + "\n"
               "\"CompatibleIDs\"=" + multi({"PCI\\cc_010601"}) + "\n\n" +
               enum_key + "PCI\\VEN_1AF4&DEV_1000\\3&22]\n"
               "\"ClassGUID\"=\"{4D36E972-E325-11CE-BFC1-08002BE10318}\"\n"
               "\"HardwareID\"=" + multi({"PCI\\VEN_1AF4&DEV_1000"}) + "\n\n" +
               enum_key + "PCI\\VEN_1234&DEV_0001\\3&33]\n"
               "\"HardwareID\"=" + multi({"PCI\\VEN_1234&DEV_0001"}) + "\n"
               "\"CompatibleIDs\"=" + multi({"PCI\\CC_0300"}) + "\n\n",
           "");
  ASSERT_EQ(init(), 0u);
  std::vector<devinject::_DR_DEVICE_INFO*> devices;
  monitor_s monitor;
  AttachMonitor(&monitor);
  EXPECT_EQ(sys_->GetDevices(devices), 0u);
  DetachMonitor(&monitor);
  EXPECT_EQ(monitor.seen, (strings{u"stage 2", u"PCI\\VEN_8086&DEV_2922\\3&11583659&0&FA"}));
  ASSERT_EQ(devices.size(), 1u);  // one without CompatibleIDs, one without a class
  const auto& d = *devices[0];
  EXPECT_EQ(d.InstanceId, u"PCI\\VEN_8086&DEV_2922\\3&11583659&0&FA");
  EXPECT_EQ(devinject::guid36(d.ClassGuid), u"4d36e96a-e325-11ce-bfc1-08002be10318");
  EXPECT_EQ(d.Manufacture, u"Intel");
  EXPECT_EQ(d.Desc, u"AHCI Controller");
  EXPECT_EQ(d.HardwareIds, (std::set<std::u16string>{u"PCI\\VEN_8086&DEV_2922&SUBSYS_11001AF4", u"PCI\\VEN_8086&DEV_2922"}));
  EXPECT_EQ(d.CompatibleIds, (std::set<std::u16string>{u"PCI\\CC_010601"}));
  ASSERT_EQ(d.Drivers.size(), 1u);
  EXPECT_EQ(d.Drivers.front().Flag, 0);
  EXPECT_EQ(d.Drivers.front().Service, u"msahci");
  EXPECT_EQ(logged(u"Cannot get compatible ids for[tempQVHive\\ControlSet002\\Enum\\PCI\\VEN_1AF4"), 1u);
  EXPECT_EQ(logged(u"Cannot get class guid for[tempQVHive\\ControlSet002\\Enum\\PCI\\VEN_1234"), 1u);
  EXPECT_EQ(logged(u"Fail to get device information from[tempQVHive\\ControlSet002\\Enum\\PCIIDE]"), 1u);
  EXPECT_EQ(logged(u"Fail to get device information from[tempQVHive\\ControlSet002\\Enum\\VMBus]"), 1u);
  sys_->ReleaseDevices(devices);
  EXPECT_TRUE(devices.empty());
}

TEST_F(devinject_target_sys, version_product_and_processor) {
  struct row_s {
    const char* version;
    const char* product;
    bool wow64;
    DWORD major, minor, product_type, processor;
  };
  // A field the hives do not tell keeps the caller's value (7).
  const row_s rows[] = {
      {"6.1", "WinNT", true, 6, 1, 1, 9},
      {"5.2", "ServerNT", false, 5, 2, 3, 0},
      {"5.1", "lanmannt", false, 5, 1, 2, 0},
      {"6", "Other", false, 7, 7, 7, 0},
      {"6.", nullptr, false, 6, 7, 7, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.version);
    lines_.clear();
    std::string system_reg, software_reg;
    if (r.product)
      system_reg = std::string("[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Control\\ProductOptions]\n\"ProductType\"=\"") +
                   r.product + "\"\n\n";
    software_reg = std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n\"CurrentVersion\"=\"") +
                   r.version + "\"\n\n";
    if (r.wow64) software_reg += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node]\n\n";
    restored(system_reg, software_reg);
    ASSERT_EQ(init(), 0u);
    devinject::_TARGET_SYSTEM_INFO info{7, 7, 7, 7};
    EXPECT_EQ(sys_->GetTargetSystemInfo(info), 0u);
    EXPECT_EQ(info.major, r.major);
    EXPECT_EQ(info.minor, r.minor);
    EXPECT_EQ(info.product_type, r.product_type);
    EXPECT_EQ(info.processor, r.processor);
    EXPECT_EQ(logged(u"Cannot open reg[tempQVHiveSoftware\\Wow6432Node]"), r.wow64 ? 0u : 1u);
    release();
  }
}

TEST_F(devinject_target_sys, vanished_devices_and_intelppm_disabled_in_the_written_hive) {
  restored("[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\iaStor]\n\"Start\"=dword:00000000\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\vmbus]\n\"Start\"=dword:00000000\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\IntelPPM]\n\"Start\"=dword:00000001\n\n",
           "");
  ASSERT_EQ(init(), 0u);
  std::vector<devinject::_DR_DEVICE_INFO*> devices;
  for (const char16_t* service : {u"", u"iaStor", u"vmbus"}) {
    auto* d = new devinject::_DR_DEVICE_INFO;
    devinject::_DR_DRIVER_INFO chosen;
    chosen.Flag = 1;
    chosen.Service = u"notThis";
    d->Drivers.push_back(chosen);
    devinject::_DR_DRIVER_INFO own;
    own.Service = service;
    d->Drivers.push_back(own);
    devices.push_back(d);
  }
  EXPECT_EQ(sys_->DisableDriver(devices), 0u);
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(sys_->DisableIntelPPMDriver(), 0u);
  EXPECT_EQ(after("\\ControlSet002\\Services\\iaStor", "Start"), "4");
  EXPECT_EQ(after("\\ControlSet002\\Services\\vmbus", "Start"), "4");
  EXPECT_EQ(after("\\ControlSet002\\Services\\IntelPPM", "Start"), "4");
  EXPECT_EQ(after("\\ControlSet002\\Services\\notThis", ""), "<missing>");
}

TEST_F(devinject_target_sys, missing_service_stops_and_missing_intelppm_is_no_fault) {
  restored("[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\later]\n\"Start\"=dword:00000000\n\n", "");
  ASSERT_EQ(init(), 0u);
  std::vector<devinject::_DR_DEVICE_INFO*> devices;
  for (const char16_t* service : {u"gone", u"later"}) {
    auto* d = new devinject::_DR_DEVICE_INFO;
    d->Drivers.emplace_back();
    d->Drivers.back().Service = service;
    devices.push_back(d);
  }
  EXPECT_EQ(sys_->DisableDriver(devices), devinject::ERR_FILE_NOT_FOUND);
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(sys_->DisableIntelPPMDriver(), 0u);
  EXPECT_EQ(logged(u"There is no the intelPPm driver."), 1u);
  EXPECT_EQ(after("\\ControlSet002\\Services\\later", "Start"), "0");
}

TEST_F(devinject_target_sys, init_refuses_an_empty_folder_and_a_missing_hive) {
  sys_ = new devinject::CTargetSysCtrl(&log_);
  EXPECT_EQ(sys_->Init(u""), devinject::ERR_INVALID_PARAMETER);
  restored("", "");
  std::remove(software_.c_str());
  EXPECT_EQ(sys_->Init(u"C:\\Windows\\System32"), devinject::ERR_FILE_NOT_FOUND);
  EXPECT_EQ(logged(u"Fail to load software hive file"), 1u);
  EXPECT_EQ(logged(u"Fail to load[C:\\Windows\\System32\\config\\software]"), 1u);
  // The SYSTEM hive it loaded is unloaded again by Release.
  release();
  devinject::CRegistry reg;
  EXPECT_NE(reg.Open(plat::HKEY_LOCAL_MACHINE, u"tempQVHive\\Select", plat::KEY_READ), 0u);
}

}  // namespace target_sys_test

namespace target_sys_test {

// hal.dll of the restored System32 replaced from X:, the old one kept under a dated name.
TEST_F(devinject_target_sys, safe_copy_keeps_the_old_file_and_puts_it_back) {
  restored("", "");
  ASSERT_EQ(init(), 0u);
  const std::string sys32 = devinject_test::host_c("Windows/System32/");
  std::ofstream(devinject_test::root() + "/drives/X/halmacpi.dll") << "new";
  std::ofstream(sys32 + "hal.dll") << "old";
  std::ofstream(sys32 + "ntoskrnl.exe") << "kernel";
  std::ofstream(sys32 + "evil.dll") << "x";
  // The backup names of kernel32.dll for the next seconds are taken (a second
  // call within the same second meets its own backup so).
  std::ofstream(sys32 + "kernel32.dll") << "k32";
  for (std::time_t t = std::time(nullptr), end = t + 30; t < end; ++t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "_BMR_%Y%m%d-%H%M%S", &tm);
    std::ofstream(sys32 + "kernel32.dll" + stamp) << "taken";
  }
  struct row_s {
    const char16_t* source;
    const char16_t* name;
    DWORD code;
    const char* file;      // the target file afterwards
    const char* contents;  // "" when absent
  };
  const row_s rows[] = {
      {u"X:\\halmacpi.dll", u"missing.dll", devinject::ERR_FILE_NOT_FOUND, "missing.dll", ""},
      {u"X:\\halmacpi.dll", u"hal.dll", 0, "hal.dll", "new"},
      {u"X:\\halmacpi.dll", u"kernel32.dll", 183, "kernel32.dll", "k32"},  // backup name taken
      {u"X:\\absent.dll", u"ntoskrnl.exe", devinject::ERR_FILE_NOT_FOUND, "ntoskrnl.exe", "kernel"},
      {u"X:\\halmacpi.dll", u"..\\evil.dll", devinject::ERR_INVALID_PARAMETER, "evil.dll", "x"},
      {u"X:\\halmacpi.dll", u"sub/evil.dll", devinject::ERR_INVALID_PARAMETER, "evil.dll", "x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(plat::utf16_to_utf8(r.name));
    EXPECT_EQ(sys_->SafeCopy(r.source, u"C:\\Windows\\System32\\", r.name), r.code);
    EXPECT_EQ(devinject_test::file_bytes(sys32 + r.file), r.contents);
  }
  // One dated backup of hal.dll with the old bytes; none of the others.
  size_t backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(sys32)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("hal.dll_BMR_", 0) == 0) {
      ++backups;
      EXPECT_EQ(n.size(), std::string("hal.dll_BMR_20270103-133700").size());
      EXPECT_EQ(devinject_test::file_bytes(e.path().string()), "old");
    } else if (n.rfind("kernel32.dll_BMR_", 0) == 0) {
      EXPECT_EQ(devinject_test::file_bytes(e.path().string()), "taken");
    } else {
      EXPECT_EQ(n.find("_BMR_"), std::string::npos) << n;
    }
  }
  EXPECT_EQ(backups, 1u);
  // AdjustHal logs a failed pair and goes on.
  EXPECT_EQ(sys_->AdjustHal({{u"X:\\halmacpi.dll", u"nothere.dll"}}), 0u);
  EXPECT_EQ(logged(u"Fail to copy [X:\\halmacpi.dll] to [C:\\Windows\\System32\\, nothere.dll]"), 1u);
}

TEST_F(devinject_target_sys, run_value_names_the_installer_as_the_restored_system_sees_it) {
  struct row_s {
    const char* system_root;
    const char16_t* folder;
    const char* command;
  };
  const row_s rows[] = {
      {"C:\\\\Windows", u"C:\\Windows\\temp\\bmr\\PostInstallDriver",
       "cmd.exe /C start /min C:\\Windows\\temp\\bmr\\PostInstallDriver\\firstbootfix.exe"},
      {"C:\\\\Windows", u"C:\\Windows\\temp\\bmr\\PostInstallDriver\\",
       "cmd.exe /C start /min C:\\Windows\\temp\\bmr\\PostInstallDriver\\firstbootfix.exe"},
      {"E:\\\\WINNT", u"C:\\Windows\\temp\\bmr\\PostInstallDriver\\",
       "cmd.exe /C start /min E:\\WINNT\\temp\\bmr\\PostInstallDriver\\firstbootfix.exe"},
      {"E:\\\\WINNT", u"X:\\elsewhere\\", "cmd.exe /C start /min X:\\elsewhere\\firstbootfix.exe"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    restored("", std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n\"SystemRoot\"=\"") +
                     r.system_root + "\"\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\n\n");
    ASSERT_EQ(init(), 0u);
    EXPECT_EQ(sys_->EnablePostInstallDriver(r.folder), 0u);
    release();
    std::string out;
    EXPECT_TRUE(ha_test::hivexget(software_, "\\Microsoft\\Windows\\CurrentVersion\\Run", "QVPostBMR", &out));
    EXPECT_EQ(out, r.command);
  }
  // Without a Run key: the open's code.
  restored("", "");
  ASSERT_EQ(init(), 0u);
  EXPECT_EQ(sys_->EnablePostInstallDriver(u"C:\\x"), devinject::ERR_FILE_NOT_FOUND);
}

}  // namespace target_sys_test

namespace target_sys_test {

// The running system's IDE channel entries copied as trees; a key only the
// restored system has, below a key with subkeys there, survives.
TEST_F(devinject_target_sys, ide_channel_entries_and_boot_start_written_into_the_hive) {
  restored("[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Control\\CriticalDeviceDatabase\\primary_ide_channel\\Old]\n"
           "\"Keep\"=\"yes\"\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\atapi]\n\"Start\"=dword:00000003\n\n",
           "");
  devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\primary_ide_channel",
                           u"Service", u"atapi");
  devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\primary_ide_channel\\Sub",
                           u"Deep", u"x");
  ASSERT_EQ(init(), 0u);
  EXPECT_EQ(sys_->SetIDEChannelDB(u"primary_ide_channel"), 0u);
  EXPECT_EQ(sys_->SetIDEChannelDB(u"Secondary_IDE_Channel"), devinject::ERR_FILE_NOT_FOUND);
  EXPECT_EQ(logged(u"current system has pciide service but cannot open key"), 1u);
  EXPECT_EQ(sys_->SetServiceStartType(u"atapi"), 0u);
  EXPECT_EQ(sys_->SetServiceStartType(u"none"), devinject::ERR_FILE_NOT_FOUND);
  EXPECT_EQ(sys_->CopyKeyValues(u"", u"x"), devinject::ERR_INVALID_PARAMETER);
  const std::string cdb = "\\ControlSet002\\Control\\CriticalDeviceDatabase\\";
  EXPECT_EQ(after(cdb + "primary_ide_channel", "Service"), "atapi");
  EXPECT_EQ(after(cdb + "primary_ide_channel\\Sub", "Deep"), "x");
  EXPECT_EQ(after(cdb + "primary_ide_channel\\Old", "Keep"), "yes");
  EXPECT_EQ(after(cdb + "Secondary_IDE_Channel", ""), "<missing>");
  EXPECT_EQ(after("\\ControlSet002\\Services\\atapi", "Start"), "0");
}

}  // namespace target_sys_test

namespace target_sys_test {

// A link planted in the restored system at any level of the folder is not
// followed: the file it leads to stays as it was and gets no backup.
TEST_F(devinject_target_sys, safe_copy_refuses_a_folder_reached_through_a_link) {
  restored("", "");
  ASSERT_EQ(init(), 0u);
  const std::string x = devinject_test::root() + "/drives/X/";
  plat::make_dirs(x + "outside");
  std::ofstream(x + "halmacpi.dll") << "new";
  std::ofstream(x + "outside/hal.dll") << "theirs";
  std::filesystem::create_directory_symlink(x + "outside", devinject_test::host_c("Windows/System32/linked"));
  std::filesystem::create_directory_symlink(x + "outside", devinject_test::host_c("Windows/System32/linked2"));
  for (const char16_t* folder : {u"C:\\Windows\\System32\\linked", u"C:\\Windows\\System32\\linked2\\"}) {
    SCOPED_TRACE(plat::utf16_to_utf8(folder));
    EXPECT_EQ(sys_->SafeCopy(u"X:\\halmacpi.dll", folder, u"hal.dll"), devinject::ERR_PATH_NOT_FOUND);
  }
  EXPECT_EQ(devinject_test::file_bytes(x + "outside/hal.dll"), "theirs");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(x + "outside"), {}), 1);
}

// One device per row injected into a fresh restored system: which keys the
// restored hive holds afterwards, which files its folders hold.
TEST_F(devinject_target_sys, keys_and_files_as_a_table_of_devices) {
  const std::u16string enum_here = u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_8086&DEV_2922\\3&1";
  const std::u16string klass = u"{4D36E97B-E325-11CE-BFC1-08002BE10318}\\0001";
  devinject_test::set_text(enum_here.c_str(), u"Driver", klass);
  devinject_test::set_text(enum_here.c_str(), u"Mark", u"here");
  devinject_test::set_text((u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + klass).c_str(), u"DriverDesc", u"AHCI");
  devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Services\\msahci", u"ImagePath", u"system32\\DRIVERS\\msahci.sys");
  devinject_test::set_dword(u"SYSTEM\\CurrentControlSet\\Services\\msahci", u"Start", 0);
  devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\PCI#VEN_8086&DEV_2922",
                           u"Service", u"msahci");
  const std::string drv = devinject_test::root() + "/drives/X/drv/";
  plat::make_dirs(drv);
  plat::make_dirs(devinject_test::host_c("Windows/System32/drivers"));
  plat::make_dirs(devinject_test::host_c("Windows/inf"));
  for (const char* f : {"iaStor.sys", "ATAPI.SYS", "iastor.inf"}) std::ofstream(drv + f) << f;
  std::ofstream(devinject_test::root() + "/drives/X/evil.sys") << "evil";
  const std::string cdb = "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Control\\CriticalDeviceDatabase\\";
  const std::string base = cdb + "PCI#VEN_8086&DEV_2922&SUBSYS_1]\n\"Service\"=\"IASTOR\"\n\n" + cdb +
                           "PCI#VEN_1AF4&DEV_1001]\n\"Service\"=\"viostor\"\n\n"
                           "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\atapi]\n\"Start\"=dword:00000003\n\n";

  struct check_s {
    const char* key;  // below ControlSet002
    const char* value;
    const char* expected;  // "<missing>": no such key or value
  };
  struct row_s {
    const char* name;
    DWORD flag;
    const char16_t* service;  // the device's service here
    const char16_t* sys;
    std::vector<devinject::file_pair_t> files;
    const char16_t* inf_tar;
    std::vector<check_s> checks;
    std::vector<std::pair<const char*, const char*>> files_after;  // host file below C:, bytes or ""
    const char16_t* line;  // logged once
  };
  const char* dev = "\\Enum\\PCI\\VEN_8086&DEV_2922\\3&1";
  const char* img = "\\Services\\iaStor";
  const std::vector<row_s> rows = {
      {"flag 1: keys, no files; image equal apart from case; atapi.sys starts atapi",
       1, u"msahci", u"MSAHCI.SYS", {{u"atapi.sys", u"atapi.sys"}}, u"C:\\Windows\\inf\\oem0.inf",
       {{dev, "Service", "iaStor"}, {dev, "Mark", "here"},
        {"\\Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318}\\0001", "DriverDesc", "AHCI"},
        {img, "ImagePath", "system32\\DRIVERS\\msahci.sys"}, {img, "Start", "0"},
        {"\\Control\\CriticalDeviceDatabase\\PCI#VEN_8086&DEV_2922", "Service", "iaStor"},
        {"\\Control\\CriticalDeviceDatabase\\PCI#VEN_8086&DEV_2922&SUBSYS_1", "Service", "IASTOR"},
        {"\\Control\\CriticalDeviceDatabase\\PCI#VEN_1AF4&DEV_1001", "", "<missing>"},
        {"\\Services\\atapi", "Start", "0"}},
       {{"Windows/System32/drivers/atapi.sys", ""}, {"Windows/inf/oem0.inf", ""}},
       u"Succeed to enable service[atapi]"},
      {"flag 2: files too; only the image's last component replaced; ATAPI.SYS no change",
       2, u"msahci", u"iaStor.sys", {{u"iaStor.sys", u"iaStor.sys"}, {u"ATAPI.SYS", u"atapi.sys"}},
       u"C:\\Windows\\inf\\oem0.inf",
       {{img, "ImagePath", "system32\\DRIVERS\\iaStor.sys"}, {"\\Services\\atapi", "Start", "3"}},
       {{"Windows/System32/drivers/iaStor.sys", "iaStor.sys"}, {"Windows/System32/drivers/atapi.sys", "ATAPI.SYS"},
        {"Windows/inf/oem0.inf", "iastor.inf"}},
       u"old image[msahci.sys]"},
      {"another flag: the line only", 0, u"msahci", u"iaStor.sys", {{u"iaStor.sys", u"iaStor.sys"}},
       u"C:\\Windows\\inf\\oem0.inf", {{dev, "Service", "<missing>"}, {img, "ImagePath", "<missing>"}},
       {{"Windows/System32/drivers/iaStor.sys", ""}}, u"Succeed to inject driver for [PCI\\VEN_8086&DEV_2922\\3&1]"},
      {"no service here: Services untouched", 1, u"", u"iaStor.sys", {}, u"", 
       {{dev, "Service", "iaStor"}, {img, "ImagePath", "<missing>"}, {"\\Services\\msahci", "Start", "<missing>"}},
       {}, u"has no service in this system"},
      {"names out of the texts that would leave the restored folder are skipped", 2, u"msahci", u"iaStor.sys",
       {{u"..\\evil.sys", u"x.sys"}, {u"iaStor.sys", u"..\\..\\..\\evil2.sys"}, {u"iaStor.sys", u"ok.sys"}},
       u"C:\\Windows\\..\\evil.inf", {{img, "ImagePath", "system32\\DRIVERS\\iaStor.sys"}},
       {{"Windows/System32/drivers/x.sys", ""}, {"Windows/System32/drivers/ok.sys", "iaStor.sys"}, {"evil.inf", ""},
        {"Windows/System32/evil2.sys", ""}},
       u"Skip the INF target[C:\\Windows\\..\\evil.inf]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    lines_.clear();
    for (const char* f : {"Windows/System32/drivers/iaStor.sys", "Windows/System32/drivers/atapi.sys",
                          "Windows/System32/drivers/ok.sys", "Windows/inf/oem0.inf"})
      std::filesystem::remove(devinject_test::host_c(f));
    restored(base, "");
    ASSERT_EQ(init(), 0u);
    devinject::_DR_DEVICE_INFO device;
    device.Flag = r.flag;
    device.InstanceId = u"PCI\\VEN_8086&DEV_2922\\3&1";
    device.Service = r.service;
    device.HardwareIds = {u"PCI\\VEN_8086&DEV_2922", u"PCI\\VEN_8086&DEV_2922&SUBSYS_1", u"PCI\\VEN_1AF4&DEV_1001"};
    devinject::_DR_DRIVER_INFO chosen;
    chosen.Flag = 1;
    chosen.Service = u"iaStor";
    chosen.Sys = r.sys;
    chosen.Dir = u"X:\\drv\\";
    chosen.InfOri = u"X:\\drv\\iastor.inf";
    chosen.InfTar = r.inf_tar;
    chosen.Files = r.files;
    device.Drivers = {devinject::_DR_DRIVER_INFO{}, chosen};
    std::vector<devinject::_DR_DEVICE_INFO*> devices{&device};
    EXPECT_EQ(sys_->InjectDriver(devices), 0u);
    EXPECT_EQ(logged(r.line), 1u);
    for (const auto& c : r.checks) EXPECT_EQ(after(std::string("\\ControlSet002") + c.key, c.value), c.expected) << c.key;
    for (const auto& [file, bytes] : r.files_after)
      EXPECT_EQ(devinject_test::file_bytes(devinject_test::host_c(file)), bytes) << file;
  }
  EXPECT_EQ(devinject_test::file_bytes(devinject_test::root() + "/drives/X/evil.sys"), "evil");

  // A drivers folder that is a link in the restored system is not written through.
  {
    const std::string outside = devinject_test::root() + "/drives/X/outside";
    plat::make_dirs(outside);
    std::filesystem::remove_all(devinject_test::host_c("Windows/System32/drivers"));
    std::filesystem::create_directory_symlink(outside, devinject_test::host_c("Windows/System32/drivers"));
    restored(base, "");
    ASSERT_EQ(init(), 0u);
    devinject::_DR_DEVICE_INFO device;
    device.Flag = 2;
    device.InstanceId = u"PCI\\VEN_8086&DEV_2922\\3&1";
    device.Service = u"msahci";
    devinject::_DR_DRIVER_INFO chosen;
    chosen.Flag = 1;
    chosen.Service = u"iaStor";
    chosen.Sys = u"iaStor.sys";
    chosen.Dir = u"X:\\drv";
    chosen.InfOri = u"X:\\drv\\iastor.inf";
    chosen.InfTar = u"C:\\Windows\\inf\\oem0.inf";
    chosen.Files = {{u"iaStor.sys", u"iaStor.sys"}};
    device.Drivers = {chosen};
    std::vector<devinject::_DR_DEVICE_INFO*> devices{&device};
    EXPECT_EQ(sys_->InjectDriver(devices), devinject::ERR_PATH_NOT_FOUND);
    EXPECT_FALSE(devinject_test::exists(outside + "/iaStor.sys"));
    release();
    std::filesystem::remove(devinject_test::host_c("Windows/System32/drivers"));
    plat::make_dirs(devinject_test::host_c("Windows/System32/drivers"));
  }

  // A device without a chosen driver stops the injection with 1168; an empty
  // vector tries both IDE entries and returns 0.
  restored(base, "");
  ASSERT_EQ(init(), 0u);
  lines_.clear();
  std::vector<devinject::_DR_DEVICE_INFO*> none;
  EXPECT_EQ(sys_->InjectDriver(none), 0u);
  EXPECT_EQ(logged(u"current system has pciide service but cannot open key"), 2u);
  devinject::_DR_DEVICE_INFO bare;
  bare.Flag = 2;
  std::vector<devinject::_DR_DEVICE_INFO*> one{&bare};
  EXPECT_EQ(sys_->InjectDriver(one), devinject::ERR_NOT_FOUND);
}

}  // namespace target_sys_test
