// The replica's paravirtual drivers: saved from the volume that holds a
// Windows folder, copied onto the replica's volume with the install script of
// its system, the logs set aside and the offline hives edited (read back
// with hivexget, a tool we did not write).
#include "ec2/ec2_inject.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "ec2/cloud_account.h"
#include "ec2/ec2_repository.h"
#include "host_root_fixture.h"
#include "network_services/gui_notifier.h"
#include "platform/wintoken.h"
#include "regf_fixture.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/message_store.h"

namespace ec2_inject_test {

namespace fs = std::filesystem;

class posts_c : public notif_destination_interface_c {
 public:
  bool send_notify_msg_directly(int64_t, uint64_t, const char*, const char*, const std::vector<std::string>&) override {
    return true;
  }
  bool notify(int64_t scenario, uint64_t, const char* id, const std::vector<std::string>&) override {
    std::lock_guard<std::mutex> g(lock);
    posted.push_back(std::to_string(scenario) + " " + id);
    return true;
  }
  std::mutex lock;
  std::vector<std::string> posted;
};

// No EC2 request is made by the injection: every call fails.
class silent_provider_c : public ec2_vm_provider_c {
 public:
  explicit silent_provider_c(cloud_account_mng_c& m) : ec2_vm_provider_c(m) {}
  void init(const cloud_provider_setup_s&) override {}
};

class Ec2Inject : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nE: = drives/E\nF: = drives/F\nY: = drives/Y\n";
    for (const char* d : {"C", "E", "F", "Y"}) plat::make_dirs(_root + "/drives/" + d);
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf")
        << "user S-1-5-21-1-2-3-1001\ngroup S-1-5-32-544 7\nprivilege SeBackupPrivilege 0\n"
        << "privilege SeRestorePrivilege 0\nprivilege SeSystemEnvironmentPrivilege 0\n";
    plat::reset_process_token();
    _previous = gui_notifier_holder().set(_posts);
  }
  void TearDown() override {
    gui_notifier_holder().set(_previous);
    plat::reset_process_token();
    host_root_fixture::TearDown();
  }
  std::string drive(const std::string& d, const std::string& rel) const { return _root + "/drives/" + d + "/" + rel; }
  void file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The saved packages in C:\w\DMPS\VM_INIT\ec2, as the saving leaves them.
  void saved_packages() {
    const std::string s = drive("C", "w/DMPS/VM_INIT/ec2/DRV_INJECT/");
    file(s + "install_PV_drivers.bat", "old script\r\n");
    file(s + "Amazon/XenTools/Drivers/Xenbus/x.inf", "xenbus");
    file(s + "XenPV/dpinst", "dpinst");
  }
  // The replica's SYSTEM hive: ControlSet002 current, ControlSet001 a decoy.
  void system_hive(const std::string& extra = "", bool w32time = true) {
    const std::string top = "HKEY_LOCAL_MACHINE\\SYSTEM";
    std::string reg = "[" + top + "\\Select]\n\"Current\"=dword:00000002\n\n";
    for (const char* cs : {"ControlSet001", "ControlSet002"}) {
      const std::string s = top + "\\" + cs;
      reg += "[" + s + "\\Control\\TimeZoneInformation]\n\"Bias\"=dword:00000000\n\n";
      if (w32time) reg += "[" + s + "\\Services\\W32Time]\n\"Start\"=dword:00000003\n\n";
    }
    const std::string hive = drive("Y", "Windows/system32/config/system");
    fs::create_directories(fs::path(hive).parent_path());
    ASSERT_TRUE(ha_test::write_empty_regf(hive, "SYSTEM"));
    ASSERT_TRUE(ha_test::hivex_merge(hive, top, ha_test::reg_with_parents(top, reg + extra)));
  }
  void software_hive() {
    const std::string top = "HKEY_LOCAL_MACHINE\\SOFTWARE";
    const std::string hive = drive("Y", "Windows/system32/config/software");
    fs::create_directories(fs::path(hive).parent_path());
    ASSERT_TRUE(ha_test::write_empty_regf(hive, "SOFTWARE"));
    const std::string notify = top + "\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify";
    const std::string reg = "[" + notify + "\\VMUpgradeAtShutdown]\n\"DllName\"=\"vmupgrade.dll\"\n\n[" + notify +
                            "\\Other]\n\"DllName\"=\"other.dll\"\n\n";
    ASSERT_TRUE(ha_test::hivex_merge(hive, top, ha_test::reg_with_parents(top, reg)));
  }
  // A RedHat network driver (subkey 0001 of the adapters' class) and a
  // Citrix one before it.
  static std::string redhat_driver(const std::string& inf) {
    const std::string cls =
        "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}";
    return "[" + cls + "\\0000]\n\"ProviderName\"=\"Citrix\"\n\"InfPath\"=\"oem1.inf\"\n\n[" + cls +
           "\\0001]\n\"ProviderName\"=\"RedHat\"\n\"InfPath\"=\"" + inf + "\"\n\n";
  }
  std::string hive_value(const std::string& key, const std::string& name) const {
    std::string out;
    if (!ha_test::hivexget(drive("Y", "Windows/system32/config/system"), key, name, &out)) return "<none>";
    return out;
  }
  std::unique_ptr<ec2_repository_c> repository(const std::u16string& scenario = u"1234") {
    virtual_platform_conn_s c;
    c.server = u"i-own";
    c.user = u"Acct";
    c.password = u"us-east-1";
    c.scenario_key = scenario;
    return std::make_unique<ec2_repository_c>(
        c, ec2_repository_env_s{_accounts, _book, std::make_unique<silent_provider_c>(_accounts)});
  }
  static virtualization::vm_update_request_s request(int32_t os, bool x86) {
    virtualization::vm_update_request_s r;
    r.driver_folder = u"C:\\w\\DMPS\\VM_INIT\\";
    r.windows_dir = u"Y:\\Windows\\";
    r.os = os;
    r.is_x86 = x86 ? 1 : 0;
    r.engine_dir = u"Y:\\Program Files\\Engine";
    return r;
  }
  std::vector<std::string> posted() {
    std::lock_guard<std::mutex> g(_posts->lock);
    std::vector<std::string> out;
    out.swap(_posts->posted);
    return out;
  }

  cloud_account_mng_c _accounts;
  ec2_instance_attachment_mng_c _book;
  std::shared_ptr<posts_c> _posts = std::make_shared<posts_c>();
  std::shared_ptr<notif_destination_interface_c> _previous;
};

}  // namespace ec2_inject_test
using namespace ec2_inject_test;

// E: has no Windows folder, F: has: F:\DRV_INJECT (and, from 2008 R2 on, the
// XenTools folder) land in the driver folder's ec2\DRV_INJECT; XP fails after
// the old folder went. A link in the packages is never followed.
TEST_F(Ec2Inject, SavingFromTheSystemVolume) {
  file(drive("E", "DRV_INJECT/decoy.txt"), "E");
  file(drive("F", "Windows/notepad.exe"), "exe");
  file(drive("F", "DRV_INJECT/install_PV_drivers.bat"), "script");
  file(drive("F", "DRV_INJECT/XenPV/dpinst"), "dpinst");
  fs::create_directory_symlink("/etc", drive("F", "DRV_INJECT/outside"));
  file(drive("F", "Program Files/Amazon/XenTools/Drivers/Xenbus/x.inf"), "xenbus");
  struct case_s {
    int32_t os;
    bool saved, xentools;
  } cases[] = {{11, true, true}, {6, true, true},  {13, true, true},
               {2, true, false}, {5, true, false}, {1, false, false}};
  for (const case_s& c : cases) {
    const std::string ec2 = drive("C", "w/DMPS/VM_INIT/ec2/");
    file(ec2 + "stale.txt", "old");
    virtualization::vm_init_info_s info;
    info.init_dir = u"C:\\w\\DMPS\\VM_INIT\\";
    info.mount_points = {u"E:", u"F:"};
    info.os = c.os;
    EXPECT_EQ(repository()->save_driver_info(info), c.saved) << c.os;
    EXPECT_FALSE(exists(ec2 + "stale.txt")) << c.os;
    EXPECT_EQ(read(ec2 + "DRV_INJECT/install_PV_drivers.bat"), c.saved ? "script" : "") << c.os;
    EXPECT_EQ(exists(ec2 + "DRV_INJECT/XenPV/dpinst"), c.saved) << c.os;
    EXPECT_FALSE(exists(ec2 + "DRV_INJECT/decoy.txt")) << c.os;
    EXPECT_FALSE(fs::exists(fs::symlink_status(ec2 + "DRV_INJECT/outside"))) << c.os;
    EXPECT_EQ(read(ec2 + "DRV_INJECT/Amazon/XenTools/Drivers/Xenbus/x.inf"), c.xentools ? "xenbus" : "") << c.os;
  }
  virtualization::vm_init_info_s none;
  none.init_dir = u"C:\\w\\DMPS\\VM_INIT\\";
  none.mount_points = {u"E:"};
  none.os = 11;
  EXPECT_FALSE(repository()->save_driver_info(none));
}

TEST_F(Ec2Inject, OsTypesAndDriverSets) {
  struct case_s {
    int32_t os;
    bool x86;
    int32_t adjusted, code;
  } cases[] = {{7, false, 6, 15}, {7, true, 5, 12},  {4, false, 5, 13},     {4, true, 5, 12},      {3, false, 3, 8},
               {3, true, 3, 7},   {2, false, 2, 8},  {11, false, 11, 1000}, {10, false, 11, 1000}, {10, true, 5, 12},
               {5, true, 5, 12},  {8, false, 8, 16}, {9, true, 5, 12},      {12, false, 13, 1001}, {13, true, 5, 12},
               {1, false, 1, 0},  {0, true, 0, 0},   {14, false, 14, 0}};
  for (const case_s& c : cases) {
    const int32_t adjusted = ec2_repository_c::_adjust_os_type(c.os, c.x86);
    EXPECT_EQ(adjusted, c.adjusted) << c.os << " " << c.x86;
    EXPECT_EQ(ec2_inject_c::driver_set_code(adjusted, c.x86), c.code) << c.os << " " << c.x86;
  }
  for (int32_t code : {7, 8}) EXPECT_TRUE(ec2_inject_c::is_2003_family(code) && ec2_inject_c::is_citrix_family(code));
  for (int32_t code : {12, 13})
    EXPECT_TRUE(!ec2_inject_c::is_2003_family(code) && ec2_inject_c::is_citrix_family(code));
  for (int32_t code : {15, 16, 1000, 1001}) EXPECT_FALSE(ec2_inject_c::is_citrix_family(code));
}

// The script byte for byte by system and the RedHat driver's InfPath.
TEST_F(Ec2Inject, InstallScripts) {
  const std::string header = "@echo off\r\nset run_path=%~dp0\r\n";
  const std::string citrix = "%run_path%\\XenPV\\Citrix_xensetup.exe /S /norestart\r\n";
  std::string amazon;
  for (const char* d : {"Xenbus", "Xeniface", "Xennet", "Xenvbd", "Xenvif"})
    amazon += std::string("PnPutil -i -a \"%run_path%\\Amazon\\XenTools\\Drivers\\") + d + "\\*.inf\"\r\n";
  struct case_s {
    const char* name;
    int32_t os;
    bool x86;
    std::string inf;     // the RedHat driver's InfPath; empty: none
    bool inf_present;    // in the replica's inf folder
    std::string script;  // after the injection
  } cases[] = {
      {"2012", 8, false, "oem5.inf", true, header + amazon},
      {"2008 x64", 5, false, "oem5.inf", true, header + "pnputil -f -d oem5.inf\r\n" + citrix},
      {"2003", 2, false, "oem5.inf", true,
       header + "%run_path%\\XenPV\\dpinst /SA /SW /LM /C /U c:\\Windows\\inf\\oem5.inf\r\n" + citrix},
      {"inf absent", 5, false, "oem5.inf", false, header + citrix},
      {"space", 5, false, "oem 5.inf", true, header + citrix},
      {"ampersand", 5, false, "oem&5.inf", true, header + citrix},
      {"climbing", 5, false, "..", true, header + citrix},
      {"no RedHat", 5, true, "", false, header + citrix},
  };
  for (const case_s& c : cases) {
    fs::remove_all(drive("Y", ""));
    saved_packages();
    system_hive(c.inf.empty() ? "" : redhat_driver(c.inf));
    if (c.inf_present) file(drive("Y", "Windows/inf/" + c.inf), "inf");
    EXPECT_TRUE(repository()->ec2_driver_inject(request(c.os, c.x86))) << c.name;
    EXPECT_EQ(read(drive("Y", "DRV_INJECT/install_PV_drivers.bat")), c.script) << c.name;
    EXPECT_EQ(read(drive("Y", "DRV_INJECT/Amazon/XenTools/Drivers/Xenbus/x.inf")), "xenbus") << c.name;
  }
}

// A missing script fails after the copy; a missing SYSTEM hive keeps the old
// script and succeeds.
TEST_F(Ec2Inject, ScriptFailures) {
  saved_packages();
  fs::remove(drive("C", "w/DMPS/VM_INIT/ec2/DRV_INJECT/install_PV_drivers.bat"));
  {
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File ec2_inject.cpp +error")) << buf;
    trace_capture_c trace;
    EXPECT_FALSE(repository()->ec2_driver_inject(request(5, false)));
    EXPECT_TRUE(trace.holds("inject_drivers:Update install_PV_drivers.bat failure.")) << trace.text();
  }
  EXPECT_EQ(read(drive("Y", "DRV_INJECT/XenPV/dpinst")), "dpinst");
  EXPECT_TRUE(posted().empty());
  saved_packages();
  EXPECT_TRUE(repository()->ec2_driver_inject(request(5, false)));
  EXPECT_EQ(read(drive("Y", "DRV_INJECT/install_PV_drivers.bat")), "old script\r\n");
  // Unsupported: nothing copied.
  fs::remove_all(drive("Y", "DRV_INJECT"));
  EXPECT_FALSE(repository()->ec2_driver_inject(request(1, false)));
  EXPECT_FALSE(exists(drive("Y", "DRV_INJECT")));
}

// The SYSTEM hive's clock and time service, the 2003 SOFTWARE hive, the logs
// set aside, the reboot flag, IR00608 only for a scenario.
TEST_F(Ec2Inject, HivesLogsAndNotice) {
  for (int32_t os : {11, 2}) {
    fs::remove_all(drive("Y", ""));
    saved_packages();
    system_hive();
    software_hive();
    file(drive("Y", "Windows/setupapi.log"), "a");
    file(drive("Y", "Windows/inf/setupapi.dev.log"), "b");
    file(drive("Y", "Windows/ntbtlog.txt"), "c");
    file(drive("Y", "Program Files/Engine/log/reboot_flag.ec2"), "");
    const std::string software = drive("Y", "Windows/system32/config/software");
    const std::vector<unsigned char> software_before = ha_test::read_bytes(software);
    EXPECT_TRUE(repository()->ec2_driver_inject(request(os, false))) << os;
    EXPECT_EQ(hive_value("\\ControlSet002\\Control\\TimeZoneInformation", "RealTimeIsUniversal"), "1") << os;
    EXPECT_EQ(hive_value("\\ControlSet001\\Control\\TimeZoneInformation", "RealTimeIsUniversal"), "<none>") << os;
    EXPECT_EQ(hive_value("\\ControlSet002\\Services\\W32Time", "Start"), "2") << os;
    EXPECT_EQ(hive_value("\\ControlSet002\\Services\\W32Time", "DelayedAutostart"), "1") << os;
    std::string out;
    const bool notify_kept = ha_test::hivexget(
        software, "\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\VMUpgradeAtShutdown", "DllName", &out);
    EXPECT_TRUE(ha_test::hivexget(software, "\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\Other",
                                  "DllName", &out))
        << os;
    if (os == 2) {
      EXPECT_FALSE(notify_kept);
    } else {
      EXPECT_TRUE(notify_kept);
      EXPECT_EQ(ha_test::read_bytes(software), software_before);
    }
    // The logs of the system's family get the suffix; the other stays.
    const std::string set_aside = os == 2 ? "Windows/setupapi.log" : "Windows/inf/setupapi.dev.log";
    const std::string left = os == 2 ? "Windows/inf/setupapi.dev.log" : "Windows/setupapi.log";
    EXPECT_TRUE(exists(drive("Y", left))) << os;
    for (const std::string& log : {set_aside, std::string("Windows/ntbtlog.txt")}) {
      EXPECT_FALSE(exists(drive("Y", log))) << log;
      int renamed = 0;
      for (const auto& e : fs::directory_iterator(fs::path(drive("Y", log)).parent_path())) {
        const std::string name = e.path().filename().string(), base = fs::path(log).filename().string();
        if (name.size() == base.size() + 15 && name.rfind(base + ".", 0) == 0 &&
            name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos)
          ++renamed;
      }
      EXPECT_EQ(renamed, 1) << log;
    }
    EXPECT_FALSE(exists(drive("Y", "Program Files/Engine/log/reboot_flag.ec2"))) << os;
    EXPECT_EQ(posted(), std::vector<std::string>{"1234 IR00608"}) << os;
  }
  saved_packages();
  EXPECT_TRUE(repository(u"0")->ec2_driver_inject(request(11, false)));
  EXPECT_TRUE(posted().empty());
}

// An edit that cannot be made (no time service key) leaves the replica's
// hive byte for byte as it was.
TEST_F(Ec2Inject, FailedEditLeavesTheHive) {
  saved_packages();
  system_hive("", false);
  const std::string hive = drive("Y", "Windows/system32/config/system");
  const std::vector<unsigned char> before = ha_test::read_bytes(hive);
  EXPECT_TRUE(repository()->ec2_driver_inject(request(11, false)));
  EXPECT_EQ(ha_test::read_bytes(hive), before);
  EXPECT_FALSE(exists(hive + ".ec2edit"));
}

// A folder of the replica's volume that is a link (its content came from the
// master) is not followed: the hive it leads to stays as it was.
TEST_F(Ec2Inject, ALinkedFolderLeadsNoEditOffTheVolume) {
  saved_packages();
  system_hive();
  const std::string config = drive("Y", "Windows/system32/config"), outside = _root + "/outside";
  fs::rename(config, outside);
  fs::create_directory_symlink(outside, config);
  const std::vector<unsigned char> before = ha_test::read_bytes(outside + "/system");
  repository()->ec2_driver_inject(request(11, false));
  EXPECT_EQ(ha_test::read_bytes(outside + "/system"), before);
  EXPECT_FALSE(exists(outside + "/system.ec2edit"));
}
