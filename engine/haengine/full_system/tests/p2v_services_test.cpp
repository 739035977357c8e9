// The replica's offline SYSTEM hive prepared for its platform: the guest
// services' start values by platform code, and the full-system helper's
// service key (read back with hivexget).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "full_system/p2v_controller.h"
#include "ha_core/vm_network_mapping.h"
#include "platform/utf.h"
#include "host_root_fixture.h"
#include "platform/registry.h"
#include "platform/wintoken.h"
#include "regf_fixture.h"
#include "sleep_recorder.h"
#include "system_wrappers/hive_loader.h"
#include "trace_capture_scope.h"

namespace {

class services_probe_c : public p2v_controller {
 public:
  services_probe_c() : p2v_controller("1", 7, nullptr, nullptr, true) {}
  using p2v_controller::_disable_services_except_platform;
  using p2v_controller::_set_fullsystem_helper_start_state;
};

class services_probe_extra_c : public services_probe_c {
 public:
  using p2v_controller::_remove_config_folder;
  using p2v_controller::_remove_useless_file;
  using p2v_controller::_save_network_mapping_to_file;
};

const char* const services[] = {"vmickvpexchange",
                                "vmicshutdown",
                                "vmicheartbeat",
                                "vmictimesync",
                                "vmicvss",
                                "storvsc",
                                "VMware Physical Disk Helper Service",
                                "vmvss",
                                "VMTools",
                                "VMUpgradeHelper",
                                "xensvc"};  // xenvbd has no key: skipped, never made

class p2v_services : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf")
        << "user S-1-5-21-1-2-3-1001\ngroup S-1-5-32-544 7\nprivilege SeBackupPrivilege 0\n"
        << "privilege SeRestorePrivilege 0\nprivilege SeSystemEnvironmentPrivilege 0\n";
    plat::reset_process_token();
    std::ofstream(_root + "/host_facts.cfg") << "version = 6.2\n";  // Windows Server 2012
    plat::make_dirs(host("Windows/system32/config"));
  }
  void TearDown() override {
    plat::reset_process_token();
    host_root_fixture::TearDown();
  }
  std::string hive() const { return host("Windows/system32/config/system"); }
  // Select names ControlSet002; every service starts at 1; ControlSet001 is a decoy.
  void make_hive(const std::string& extra = "") {
    const std::string top = "HKEY_LOCAL_MACHINE\\SYSTEM";
    std::string reg = "[" + top + "\\Select]\n\"Current\"=dword:00000002\n\n";
    for (const char* cs : {"ControlSet001", "ControlSet002"}) {
      reg += "[" + top + "\\" + cs + "]\n\n[" + top + "\\" + cs + "\\Services]\n\n";
      for (const char* s : services) reg += "[" + top + "\\" + cs + "\\Services\\" + s + "]\n\"Start\"=dword:00000001\n\n";
    }
    ASSERT_TRUE(ha_test::write_empty_regf(hive(), "SYSTEM"));
    ASSERT_TRUE(ha_test::hivex_merge(hive(), top, reg + extra));
  }
  std::string value(const std::string& key, const std::string& name) const {
    std::string out;
    if (!ha_test::hivexget(hive(), key, name, &out)) return "<none>";
    return out;
  }
  std::string start(const char* cs, const std::string& service) const {
    return value(std::string("\\") + cs + "\\Services\\" + service, "Start");
  }
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

TEST_F(p2v_services, EachPlatformCodeSwitchesOnItsOwnListAndOffTheOthers) {
  // hyper-v x5, storvsc, vmware x4, xensvc
  struct row {
    int32_t code;
    std::vector<std::string> starts;
  } rows[] = {
      {0, {"2", "2", "2", "2", "2", "0", "4", "4", "4", "4", "4"}},
      {1, {"4", "4", "4", "4", "4", "1", "2", "3", "2", "2", "4"}},
      {2, {"4", "4", "4", "4", "4", "1", "2", "3", "2", "2", "4"}},
      {3, {"4", "4", "4", "4", "4", "1", "4", "4", "4", "4", "2"}},
      {4, {"4", "4", "4", "4", "4", "1", "4", "4", "4", "4", "2"}},
      {5, {"4", "4", "4", "4", "4", "1", "4", "4", "4", "4", "4"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("platform " + std::to_string(r.code));
    make_hive();
    services_probe_c c;
    ASSERT_TRUE(c._disable_services_except_platform(r.code, u"C:\\Windows"));
    for (size_t i = 0; i < std::size(services); ++i) {
      EXPECT_EQ(start("ControlSet002", services[i]), r.starts[i]) << services[i];
      EXPECT_EQ(start("ControlSet001", services[i]), "1") << services[i];
    }
    std::string missing;
    EXPECT_FALSE(ha_test::hivexget(hive(), "\\ControlSet002\\Services\\xenvbd", "", &missing));
  }
}

TEST_F(p2v_services, AHiveThatCannotBeLoadedIsRepairedOrReportedUnwritten) {
  make_hive();
  {
    // Sequence numbers that differ: repaired on 2012, then edited.
    std::fstream f(hive(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    f.put(char(5));
  }
  EXPECT_TRUE(services_probe_c()._disable_services_except_platform(0, u"C:\\Windows"));
  EXPECT_EQ(start("ControlSet002", "vmicvss"), "2");

  make_hive();
  std::vector<unsigned char> bytes = ha_test::read_bytes(hive());
  bytes[8] = 5;
  ASSERT_TRUE(ha_test::write_bytes(hive(), bytes));
  std::ofstream(_root + "/host_facts.cfg") << "version = 6.0\n";  // 2008: no repair, no RegBack
  trace_capture_c trace;
  EXPECT_FALSE(services_probe_c()._disable_services_except_platform(0, u"C:\\Windows"));
  EXPECT_TRUE(trace.holds("error 1009.")) << trace.text();
  EXPECT_EQ(ha_test::read_bytes(hive()), bytes);

  EXPECT_FALSE(services_probe_c()._disable_services_except_platform(0, u"C:\\Nowhere"));
}

class p2v_helper_service : public p2v_services {
 protected:
  // Runs the registration on ControlSet002 of the hive.
  bool run(const std::u16string& install_dir, const std::u16string& sys_vol_path) {
    services_probe_c c;
    c.disks_info()._vsys_info.install_dir = install_dir;
    c.disks_info()._vsys_info.sys_vol_path = sys_vol_path;
    win32::hive_loader h(u"{helper-test}", u"C:\\Windows\\system32\\config\\system");
    if (h.status() != 0) return false;
    return c._set_fullsystem_helper_start_state(u"{helper-test}", u"ControlSet002");
  }
  // The key's value names in the order the hive holds them.
  std::vector<std::string> names(const std::string& key) const {
    std::string text;
    ha_test::hivexget(hive(), key, "", &text);
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] == '"') out.push_back(line.substr(1, line.find('"', 1) - 1));
    return out;
  }
  const std::string key = "\\ControlSet002\\Services\\Keldrane Full System HA helper";
};

TEST_F(p2v_helper_service, ANewKeyHoldsItsEightValuesInOrderAndTheOldKeyGoes) {
  for (bool netman : {false, true}) {
    SCOPED_TRACE(netman ? "with Netman" : "without Netman");
    const std::string top = "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\";
    make_hive("[" + top + "QV Full System HA helper]\n\"Start\"=dword:00000002\n\n[" + top +
              "QV Full System HA helper\\Enum]\n\"Count\"=dword:00000001\n\n" +
              (netman ? "[" + top + "Netman]\n\"Start\"=dword:00000003\n\n" : std::string()));
    ASSERT_TRUE(run(u"C:\\Program Files\\QV\\Keldrane TDX\\Engine", u"C:\\"));
    EXPECT_EQ(names(key), (std::vector<std::string>{"ErrorControl", "Start", "Type", "DisplayName", "DependOnService",
                                                    "Description", "ObjectName", "ImagePath"}));
    EXPECT_EQ(value(key, "ErrorControl"), "1");
    EXPECT_EQ(value(key, "Start"), "2");
    EXPECT_EQ(value(key, "Type"), "16");
    EXPECT_EQ(value(key, "DisplayName"), "Keldrane Full System HA helper");
    // hivexget ends each text of a list with a newline.
    EXPECT_EQ(value(key, "DependOnService"), netman ? "Winmgmt\nPlugPlay\nNetman\n" : "Winmgmt\nPlugPlay\n");
    EXPECT_EQ(value(key, "ObjectName"), "LocalSystem");
    EXPECT_EQ(value(key, "ImagePath"), "\"%SystemDrive%\\Program Files\\QV\\Keldrane TDX\\Engine\\vq_p2v.exe\" run");
    std::string old;
    EXPECT_FALSE(ha_test::hivexget(hive(), "\\ControlSet002\\Services\\QV Full System HA helper", "", &old));
  }
}

TEST_F(p2v_helper_service, AnExistingKeyIsEnabledAndItsImageMovesToTheSystemDrive) {
  struct row {
    const char16_t* install_dir;
    const char16_t* sys_vol_path;
    std::string image;
  } rows[] = {
      {u"D:\\Program Files\\QV\\Keldrane TDX\\Engine", u"C:\\",
       "\"C:\\Program Files\\QV\\Keldrane TDX\\Engine\\vq_p2v.exe\" run"},
      {u"C:\\Program Files\\QV\\Keldrane TDX\\Engine", u"C:\\", "kept"},
      // No letter to aim at: the path stays.
      {u"D:\\Engine", u"\\\\?\\Volume{1}\\", "kept"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.image);
    make_hive("[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\Keldrane Full System HA helper]\n"
              "\"Start\"=dword:00000004\n\"ImagePath\"=\"kept\"\n\n");
    ASSERT_TRUE(run(r.install_dir, r.sys_vol_path));
    EXPECT_EQ(value(key, "Start"), "2");
    EXPECT_EQ(value(key, "ImagePath"), r.image);
  }
}

}  // namespace

namespace {

// The replica's volumes C: and D: mounted at C:\mnt\C and C:\mnt\D, its
// SOFTWARE hive under C:\mnt\C\Windows naming where the engine was installed.
class p2v_config_folder : public p2v_services {
 protected:
  void SetUp() override {
    p2v_services::SetUp();
    p2v::vsystem_info& s = c.disks_info()._vsys_info;
    s.sys_vol_path = u"C:\\";
    s.install_dir = u"C:\\Program Files\\QV\\Keldrane TDX\\Engine";
    s.engine_port = 25000;
    s.disks.resize(1);
    for (char16_t letter : {u'C', u'D'}) {
      p2v::vvolume_info v;
      v.driver_letter = letter, v.is_protected = true;
      v.new_name = u"C:\\mnt\\" + std::u16string(1, letter) + u"\\";
      s.disks[0].volume_info.push_back(v);
    }
    fill();
  }
  // Both volumes' folders and files; no SOFTWARE hive.
  void fill() {
    std::remove(host("mnt/C/Windows/system32/config/SOFTWARE").c_str());
    for (const char* d : {"C", "D"}) {
      plat::make_dirs(host(std::string("mnt/") + d + "/Program Files/QV/Keldrane TDX/Engine/config_25000/sub"));
      put(std::string("mnt/") + d + "/Program Files/QV/Keldrane TDX/Engine/vq_p2v.xml", "x");
    }
  }
  void software(const std::string& install_dir) {
    const std::string hive = host("mnt/C/Windows/system32/config/SOFTWARE");
    plat::make_dirs(host("mnt/C/Windows/system32/config"));
    ASSERT_TRUE(ha_test::write_empty_regf(hive, "SOFTWARE"));
    std::string escaped;
    for (char ch : install_dir) escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    ASSERT_TRUE(ha_test::hivex_merge(hive, "HKEY_LOCAL_MACHINE\\SOFTWARE",
                                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QV]\n\n"
                                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QV\\Keldrane TDX]\n\n"
                                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QV\\Keldrane TDX\\Engine]\n"
                                     "\"Install_Dir\"=\"" + escaped + "\"\n"));
  }
  bool left(const char* drive) const {
    return exists(host(std::string("mnt/") + drive + "/Program Files/QV/Keldrane TDX/Engine/config_25000"));
  }
  services_probe_extra_c c;
};

TEST_F(p2v_config_folder, TheFolderGoesOnTheVolumeTheEngineWasInstalledOn) {
  struct row {
    const char* what;
    std::string install_dir;  // in the SOFTWARE hive; empty: no hive
    bool c_left, d_left;
  } rows[] = {
      {"on D:", "D:\\Program Files\\QV\\Keldrane TDX\\Engine", true, false},
      {"on C:", "C:\\Program Files\\QV\\Keldrane TDX\\Engine", false, true},
      {"on a drive the record lacks", "E:\\Engine", false, true},
      {"no hive", "", false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fill();
    if (!r.install_dir.empty()) software(r.install_dir);
    EXPECT_TRUE(c._remove_config_folder(u"C:\\mnt\\C\\Windows"));
    EXPECT_EQ(left("C"), r.c_left);
    EXPECT_EQ(left("D"), r.d_left);
    EXPECT_TRUE(exists(host("mnt/C/Program Files/QV/Keldrane TDX/Engine")));
  }
}

TEST_F(p2v_config_folder, AnInstallationPathThatIsNoFolderOfADriveRemovesNothing) {
  for (const char16_t* dir : {u"C:", u"C:\\..\\..\\..", u"C:\\Program Files\\..\\..", u"C:\\a\\\\b", u"Engine",
                              u"C:\\a\\D:\\b"}) {
    SCOPED_TRACE(plat::utf16_to_utf8(dir));
    c.disks_info()._vsys_info.install_dir = dir;
    EXPECT_FALSE(c._remove_config_folder(u"C:\\mnt\\C\\Windows"));
    EXPECT_FALSE(c._remove_useless_file());
    EXPECT_TRUE(left("C"));
    EXPECT_TRUE(exists(host("mnt/C/Program Files/QV/Keldrane TDX/Engine/vq_p2v.xml")));
  }
  EXPECT_TRUE(exists(_root + "/drives/C/mnt"));
}

TEST_F(p2v_config_folder, TheHelpersFileGoesFromTheSystemDriveOnly) {
  EXPECT_TRUE(c._remove_useless_file());
  EXPECT_FALSE(exists(host("mnt/C/Program Files/QV/Keldrane TDX/Engine/vq_p2v.xml")));
  EXPECT_TRUE(exists(host("mnt/D/Program Files/QV/Keldrane TDX/Engine/vq_p2v.xml")));
  EXPECT_TRUE(c._remove_useless_file()) << "absent: nothing to do";
}

}  // namespace

namespace {

TEST_F(p2v_config_folder, TheNetworkMappingGoesToTheRootOfTheSystemDrive) {
  std::vector<vm_network_mapping_s> mappings(2);
  ASSERT_TRUE(c._save_network_mapping_to_file(mappings, 3));
  const std::string bytes = content("mnt/C/p2v_config.dat");
  p2v::p2v_config_info read;
  size_t pos = 0;
  ASSERT_TRUE(read.deserialize(bytes, pos));
  EXPECT_EQ(read.platform_type, 3);
  EXPECT_EQ(read.adapters.adapters.size(), 2u);
}

}  // namespace
