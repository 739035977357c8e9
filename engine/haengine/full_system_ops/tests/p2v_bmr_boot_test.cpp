// The restored system made bootable: bcdedit's runs recorded by its
// stand-in, the "rhelscsi" value read back with hivexget, the drivers
// through a scripted device-and-driver library, and the logs copied in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <vector>

#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "host_root_fixture.h"
#include "platform/host_facts.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/wintoken.h"
#include "regf_fixture.h"
#include "trace_capture_scope.h"
#include "wait_for.h"
#include "system_wrappers/reg_key.h"
#include "utl/message.h"
#include "utl/notify_sink.h"

namespace {

struct boot_ids_s : notifier_i {
  void post(int64_t, uint64_t, const char* id, const std::vector<std::string>&) override { ids.push_back(id); }
  void post(int64_t, uint64_t, const message_c& m) override { ids.push_back(m.id()); }
  size_t count(const std::string& id) const { return size_t(std::count(ids.begin(), ids.end(), id)); }
  std::vector<std::string> ids;
};

class boot_probe_c : public p2v_bmr_restore_controller {
 public:
  boot_probe_c(p2v_platform_info_s* settings, std::string program)
      : p2v_bmr_restore_controller("7", "7", "1", "C:/fs/7/", settings), _program(std::move(program)) {}
  using p2v_bmr_restore_controller::_clean_uefi_nvram;
  using p2v_bmr_restore_controller::_disable_pvscsi_disk_driver;
  using p2v_bmr_restore_controller::_is_hyperv_vm;

 protected:
  std::string _devinject_path() const override { return HA_FAKE_DEVINJECT; }
  std::string _program_folder() const override { return _program; }
  int32_t _system_disk_index() const override { return 0; }

 private:
  std::string _program;
};

std::string boot_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class p2v_bmr_boot : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf")
        << "user S-1-5-21-1-2-3-1001\ngroup S-1-5-32-544 7\nprivilege SeBackupPrivilege 0\n"
        << "privilege SeRestorePrivilege 0\nprivilege SeTakeOwnershipPrivilege 0\n";
    plat::reset_process_token();
    plat::make_dirs(host("fs/7"));
    plat::make_dirs(host("restored/Windows/system32/config"));
    ASSERT_TRUE(plat::map_engine_path(plat::system_directory() + "\\bcdedit.exe", &_bcdedit));
    plat::make_dirs(_bcdedit.substr(0, _bcdedit.rfind('/')));
    {
      std::ifstream tool(AUTOMOUNT_TOOL_DOUBLE_PATH, std::ios::binary);
      std::ofstream(_bcdedit, std::ios::binary | std::ios::trunc) << tool.rdbuf();
    }
    ASSERT_EQ(::chmod(_bcdedit.c_str(), 0755), 0);
    _log = _root + "/devinject.log";
    ::setenv("FAKE_DEVINJECT_LOG", _log.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FAKE_DEVINJECT");
    ::unsetenv("FAKE_DEVINJECT_LOG");
    plat::reset_process_token();
    host_root_fixture::TearDown();
  }
  std::unique_ptr<boot_probe_c> controller(int32_t os, int32_t boot_type, int32_t platform = 1) {
    _settings.platform_type = platform;
    auto c = std::make_unique<boot_probe_c>(&_settings, _root + "/program/bin");
    c->set_notifier(_ids);
    p2v::vsystem_info& sys = c->disks_info()._vsys_info;
    sys.install_dir = u"C:\\Windows";
    sys.sys_vol_path = u"C:\\Windows";
    sys.os = os;
    sys.os_boot_type = boot_type;
    p2v::vdisk_info d;
    p2v::vvolume_info v;
    v.is_protected = v.is_system = true;
    v.driver_letter = u'C';
    v.new_name = u"C:\\restored\\";
    d.volume_info.push_back(v);
    sys.disks.push_back(d);
    return c;
  }
  // Each run's arguments; the stand-in closes a line with the script it
  // names, none here.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::ifstream log(_bcdedit + ".log");
    for (std::string l; std::getline(log, l);) lines.push_back(l.substr(0, l.size() - 1));
    return lines;
  }
  void hyperv(bool on) {
    win32::registry::key k(u"System\\CurrentControlSet\\Control\\SystemInformation", plat::HKEY_LOCAL_MACHINE,
                           plat::KEY_ALL_ACCESS);
    win32::registry::key info = win32::registry::key(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS)
                                    .create_item(u"System\\CurrentControlSet\\Control\\SystemInformation");
    ASSERT_EQ(info.status(), 0);
    ASSERT_TRUE(info.set_value(u"SystemManufacturer", on ? u"microsoft corporation" : u"Dell Inc.", false));
    ASSERT_TRUE(info.set_value(u"SystemProductName", u"Virtual Machine", false));
  }
  std::string system_hive() const { return host("restored/Windows/system32/config/system"); }
  p2v_platform_info_s _settings;
  boot_ids_s _ids;
  std::string _bcdedit, _log;
};

TEST_F(p2v_bmr_boot, the_nvram_is_cleaned_through_bcdedit_by_firmware_system_and_platform) {
  const std::string bcd = "C:\\restored\\EFI\\Microsoft\\Boot\\BCD";
  struct row_s {
    const char* name;
    int32_t os, boot_type;
    bool hyperv;
    int exit;
    std::vector<std::string> runs;
    bool ok;
  } rows[] = {
      {"bios", 6, 0, false, 0, {}, true},
      {"uefi os 3", 3, 1, false, 0, {}, true},
      {"uefi", 6, 1, false, 0, {"/import|" + bcd + "|/clean"}, true},
      {"uefi on hyper-v, enumeration failing", 6, 1, true, 1, {"/enum|all", "/import|" + bcd}, false},
      {"uefi on hyper-v, enumeration answering", 6, 1, true, 0, {"/enum|all", "/import|" + bcd + "|/clean"}, true},
      {"uefi, import failing", 6, 1, false, 2, {"/import|" + bcd + "|/clean"}, false},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(_bcdedit + ".log");
    std::ofstream(_bcdedit + ".exit", std::ios::trunc) << r.exit;
    hyperv(r.hyperv);
    auto c = controller(r.os, r.boot_type);
    EXPECT_EQ(c->_is_hyperv_vm(), r.hyperv);
    EXPECT_EQ(c->_clean_uefi_nvram({}), r.ok);
    EXPECT_EQ(runs(), r.runs);
  }
}

TEST_F(p2v_bmr_boot, rhelscsi_devices_are_not_enumerated_in_the_restored_system) {
  const std::string top = "HKEY_LOCAL_MACHINE\\SYSTEM";
  const std::string reg = "[" + top + "\\Select]\n\"Current\"=dword:00000001\n\n[" + top + "\\ControlSet001]\n\n[" + top +
                          "\\ControlSet001\\Services]\n\n[" + top +
                          "\\ControlSet001\\Services\\rhelscsi]\n\"EnumerateDevices\"=dword:00000001\n\n";
  ASSERT_TRUE(ha_test::write_empty_regf(system_hive(), "SYSTEM"));
  ASSERT_TRUE(ha_test::hivex_merge(system_hive(), top, reg));
  auto c = controller(6, 0, 4);
  EXPECT_TRUE(c->_disable_pvscsi_disk_driver(u"C:\\restored\\Windows"));
  std::string out;
  ASSERT_TRUE(ha_test::hivexget(system_hive(), "\\ControlSet001\\Services\\rhelscsi", "EnumerateDevices", &out));
  EXPECT_EQ(out, "0");
  // Without a hive nothing is loaded: false.
  std::filesystem::remove(system_hive());
  EXPECT_FALSE(c->_disable_pvscsi_disk_driver(u"C:\\restored\\Windows"));
}

TEST_F(p2v_bmr_boot, drivers_are_injected_or_asked_for_by_device) {
  struct row_s {
    const char* name;
    const char* script;
    bool system32;
    bool ok;
    uint32_t code;
    size_t wr03004, wr03005, sr04501, wr03003;
  } rows[] = {
      {"no device", "0 0 0 0 0", true, true, 0, 0, 0, 1, 0},
      {"all found", "0 0 2 0 0", true, true, 0, 0, 0, 1, 0},
      {"two lacking", "0 0 3 2 0", true, false, 254, 2, 1, 1, 0},
      {"init refused", "5 0 0 0 0", true, false, 5, 0, 0, 0, 1},
      {"injection refused", "0 0 1 0 31", true, false, 31, 0, 0, 0, 1},
      {"no system32", "0 0 0 0 0", false, false, 241, 0, 0, 0, 1},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    _ids.ids.clear();
    std::filesystem::remove(_log);
    ::setenv("FAKE_DEVINJECT", r.script, 1);
    if (r.system32)
      plat::make_dirs(host("restored/Windows/system32/config"));
    else
      std::filesystem::remove_all(host("restored/Windows/system32"));
    auto c = controller(6, 0);
    EXPECT_EQ(c->inject_drivers({u"C:\\drivers"}, u"C:\\restored\\Windows"), r.ok);
    EXPECT_EQ(c->last_error_code(), r.code);
    EXPECT_EQ(_ids.count("IR03201"), 1u);
    EXPECT_EQ(_ids.count("WR03004"), r.wr03004);
    EXPECT_EQ(_ids.count("WR03005"), r.wr03005);
    EXPECT_EQ(_ids.count("SR04501"), r.sr04501);
    EXPECT_EQ(_ids.count("WR03003"), r.wr03003);
    const std::string log = boot_read(_log);
    // The object is always released once it was made.
    if (r.system32) EXPECT_NE(log.find("Release"), std::string::npos) << log;
  }
}

TEST_F(p2v_bmr_boot, only_log_files_and_log_folders_reach_the_restored_system) {
  const std::string program = _root + "/program/bin";
  plat::make_dirs(program + "/Logs");
  plat::make_dirs(_root + "/program/Log");
  std::ofstream(program + "/engine.log") << "engine log";
  std::ofstream(program + "/Logs/old.txt") << "old trace";
  std::ofstream(_root + "/program/Log/wizard.log") << "wizard log";
  std::ofstream(program + "/ws_config.xml") << "<config secret-config-content/>";
  std::ofstream(program + "/server.pem") << "PRIVATE KEY secret-cert-content";
  std::ofstream(program + "/deploy.secret") << "secret-deploy-content";
  std::filesystem::create_symlink(_root + "/program/bin/server.pem", program + "/linked.log");
  auto c = controller(6, 0);
  EXPECT_TRUE(c->backup_logs(u"C:\\restored\\Windows\\temp\\tdx_logs_1\\"));
  const std::string target = host("restored/Windows/temp/tdx_logs_1");
  EXPECT_EQ(boot_read(target + "/tdx/engine.log"), "engine log");
  EXPECT_EQ(boot_read(target + "/tdx/Logs/old.txt"), "old trace");
  EXPECT_EQ(boot_read(target + "/bmr/wizard.log"), "wizard log");
  for (const auto& e : std::filesystem::recursive_directory_iterator(host("restored/Windows/temp"))) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name != "ws_config.xml" && name != "server.pem" && name != "deploy.secret" && name != "linked.log")
        << e.path();
    if (e.is_regular_file()) EXPECT_EQ(boot_read(e.path()).find("secret"), std::string::npos) << e.path();
  }
  // Without a target the folder is the restored system's temp with the local time.
  plat::make_dirs(host("restored/Windows/temp"));
  EXPECT_TRUE(c->backup_logs({}));
  size_t stamped = 0;
  for (const auto& e : std::filesystem::directory_iterator(host("restored/Windows/temp")))
    stamped += e.path().filename().string().rfind("tdx_logs_2", 0) == 0 ? 1 : 0;
  EXPECT_EQ(stamped, 1u);
}

}  // namespace

namespace {

// The controller as the program has it: the device-and-driver library from
// the program's own folder.
class shipped_library_probe_c : public p2v_bmr_restore_controller {
 public:
  explicit shipped_library_probe_c(p2v_platform_info_s* settings)
      : p2v_bmr_restore_controller("7", "7", "1", "C:/fs/7/", settings) {}

 protected:
  int32_t _system_disk_index() const override { return 0; }
};

}  // namespace

// The road of the program: libdevinject.so as the build leaves it beside the
// program, its client across the channel to the injection server (the
// wizard's side), which opens the restored system's hives. This machine's disk
// controller finds its driver in the folder given: it is injected into the
// restored system.
TEST_F(p2v_bmr_boot, the_shipped_library_injects_through_the_injection_server) {
  EXPECT_EQ(std::string(DEVINJECT_SHARED_PATH), plat::program_file_dir() + "/libdevinject.so");
  std::ofstream(_root + "/volumes.cfg", std::ios::app) << "C: = drives/C\nX: = drives/X\n";
  plat::make_dirs(_root + "/drives/X/windows/system32/dr/log");
  const std::string config = host("restored/Windows/system32/config/");
  ASSERT_TRUE(ha_test::write_empty_regf(config + "system"));
  ASSERT_TRUE(ha_test::hivex_merge(
      config + "system", "HKEY_LOCAL_MACHINE\\SYSTEM",
      ha_test::reg_with_parents("HKEY_LOCAL_MACHINE\\SYSTEM",
                                "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000002\n\n"
                                "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services]\n\n")));
  ASSERT_TRUE(ha_test::write_empty_regf(config + "software"));
  ASSERT_TRUE(ha_test::hivex_merge(
      config + "software", "HKEY_LOCAL_MACHINE\\SOFTWARE",
      ha_test::reg_with_parents("HKEY_LOCAL_MACHINE\\SOFTWARE",
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node]\n\n"
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n"
                                "\"CurrentVersion\"=\"6.1\"\n\"SystemRoot\"=\"C:\\\\restored\\\\Windows\"\n\n"
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\n\n")));
  plat::make_dirs(host("restored/Windows/temp"));
  plat::make_dirs(host("restored/Windows/system32/drivers"));
  plat::make_dirs(host("restored/Windows/inf"));
  const std::string dr = _root + "/drives/X/windows/system32/dr/";
  plat::make_dirs(dr + "x86");
  std::ofstream(dr + "firstbootfix.exe") << "installer";
  std::ofstream(dr + "x86/firstbootfix.exe") << "installer x86";
  // This machine's disk controller, which the restored system has no driver
  // for, and the driver the user gave for it.
  plat::make_dirs(_root + "/devices");
  std::ofstream(_root + "/devices/{4D36E97B-E325-11CE-BFC1-08002BE10318}.cfg")
      << "[a]\nDeviceDesc = New AHCI\nInstanceId = PCI\\VEN_8086&DEV_2923\\3&9\n"
         "HardwareIds = PCI\\VEN_8086&DEV_2923\nCompatibleIds = PCI\\CC_010601\n";
  for (const auto& [key, name, text] : std::vector<std::tuple<std::u16string, std::u16string, std::u16string>>{
           {u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_8086&DEV_2923\\3&9", u"Service", u"storahci"},
           {u"SYSTEM\\CurrentControlSet\\Services\\storahci", u"ImagePath", u"system32\\drivers\\storahci.sys"}}) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    ASSERT_EQ(plat::reg_set_value(k, name.c_str(), plat::REG_SZ, text.c_str(), uint32_t((text.size() + 1) * 2)), 0u);
    plat::reg_close_key(k);
  }
  const std::string oem = _root + "/drives/X/oem/";
  plat::make_dirs(oem);
  std::ofstream(oem + "stor.inf")
      << "[Version]\nSignature=\"$Windows NT$\"\nClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}\n"
         "DriverVer=01/02/2020,1.2.3.4\n[Manufacturer]\n%M%=Models,NTamd64.6.1\n[Models.NTamd64.6.1]\n"
         "%D%=Inst,PCI\\VEN_8086&DEV_2923\n[Inst]\nCopyFiles=Files\n[Inst.Services]\n"
         "AddService=newstor,0x2,Svc_Inst\n[Svc_Inst]\nServiceBinary=%12%\\newstor.sys\n[Files]\nstor.dll\n"
         "[DestinationDirs]\nDefaultDestDir=12\n[Strings]\nM=\"Maker\"\nD=\"Device\"\n";
  std::ofstream(oem + "stor.dll") << "driver file";
  plat::process_c server;
  struct end_s {
    plat::process_c& p;
    ~end_s() {
      if (p.started() && !p.wait(0)) {
        p.terminate(1);
        p.wait(plat::process_c::infinite);
      }
    }
  } end{server};
  ASSERT_TRUE(server.start({DEVINJECT_INJECT_SERVER_PATH, _root}, plat::process_options_s{}));
  ASSERT_TRUE(ha_test::wait_for([&] { return std::filesystem::exists(_root + "/inject_server.ready"); },
                                std::chrono::seconds(30)));
  _settings.platform_type = 1;
  shipped_library_probe_c c(&_settings);
  c.set_notifier(_ids);
  p2v::vsystem_info& sys = c.disks_info()._vsys_info;
  sys.install_dir = u"C:\\Windows";
  sys.os = 6;
  p2v::vdisk_info d;
  p2v::vvolume_info v;
  v.is_protected = v.is_system = true;
  v.driver_letter = u'C';
  v.new_name = u"C:\\restored\\";
  d.volume_info.push_back(v);
  sys.disks.push_back(d);
  {
    trace_capture_c trace;
    EXPECT_TRUE(c.inject_drivers({u"X:\\oem"}, u"C:\\restored\\Windows")) << c.last_error_code() << trace.text();
  }
  EXPECT_EQ(c.last_error_code(), 0u);
  EXPECT_EQ(_ids.count("SR04501"), 1u);
  EXPECT_EQ(_ids.count("WR03003"), 0u);
  // Released by the server after the injection: the restored system starts
  // the controller with the new driver.
  std::string service;
  EXPECT_TRUE(ha_test::hivexget(config + "system", "\\ControlSet002\\Enum\\PCI\\VEN_8086&DEV_2923\\3&9", "Service",
                                &service));
  EXPECT_EQ(service, "newstor");
}
