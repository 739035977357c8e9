// The replica's offline system fixed up before it starts: the SYSTEM hive's
// rows, services and device instance read back with hivexget, the files
// taken from cabinets made by gcab, ntdll's version from MinGW-made program
// files, the helper's binaries and disk file copied onto the system volume.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "cab_fixture.h"
#include "full_system_ops/p2v_ha_controller.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/file_security.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/wintoken.h"
#include "regf_fixture.h"
#include "sleep_recorder.h"
#include "system_wrappers/hive_loader.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vplat_world.h"

namespace {

// Runs the fix-up steps one at a time against a replica kept as plain files under the host root,
// then reads the hive and folders back to see what each step did. The probe opens the controller's
// inner steps to the tests, and the fixture builds the tree and the controller. A test first lays
// its input (hive, cabinets, ntdll.dll, installed files) in the replica's folders, then makes a
// controller and calls a step on it. The controllers of one test share the fixture's settings
// record, which controller() fills again on each call.
class fixup_probe_c : public p2v_ha_controller {
 public:
  fixup_probe_c(p2v_platform_info_s* settings) : p2v_ha_controller("1", 7, "C:/fs/7/", settings, false) {}
  using p2v_ha_controller::_apply_registry_patch;
  using p2v_ha_controller::_check_and_install_ide_drive;
  using p2v_ha_controller::_copy_disk_config_file;
  using p2v_ha_controller::_get_windows_dir_path;
  using p2v_ha_controller::_special_vm_update;
  using p2v_ha_controller::_update_hal;
  using p2v_ha_controller::_update_sys_driver;
};

// A file that does not exist reads as an empty string, because a stream that failed to open is at
// its end at once. The HAL rows use that to mean "nothing was put there"; where a missing file
// must not pass for a match, the test needs a check of its own.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class p2v_fixup : public host_root_fixture {
 protected:
  // The order matters: the base class comes first because everything below needs _root, and the
  // simulated world must exist before its server.cfg can be copied.
  void SetUp() override {
    host_root_fixture::SetUp();
    token(true);
    std::ofstream(_root + "/host_facts.cfg") << "version = 6.2\n";
    _world.emplace(_root);
    plat::make_dirs(host("fs/7"));
    // Hyper-V is this host: its server is the host root's.
    plat::make_dirs(_root + "/vplat");
    // copy_file throws when the target exists, so this counts on a host root that holds no
    // server.cfg yet.
    std::filesystem::copy_file(_world->esx_root + "/vplat/server.cfg", _root + "/vplat/server.cfg");
    plat::make_dirs(windows("system32/config"));
    plat::make_dirs(windows("system32/drivers"));
    char buf[512];
    size_t size = sizeof buf;
    // Debug tracing is turned on for the two fix-up sources because several tests look for their
    // trace lines. The buffer is printed if the command is refused, and the size is set afresh for
    // the second command.
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File p2v_fixup_files.cpp +debug")) << buf;
    size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File p2v_fixup_registry.cpp +debug")) << buf;
  }
  // Undone in the reverse order of SetUp. The token belongs to the process, not to the fixture, so
  // without the reset the next test could run with this one's privileges.
  void TearDown() override {
    _world.reset();
    plat::reset_process_token();
    host_root_fixture::TearDown();
  }
  // An administrator of this host, with the privileges the fix-up turns on.
  void token(bool may_take_ownership) {
    plat::make_dirs(_root + "/security");
    // The stream is a temporary that closes at the end of this statement, so the whole file is on
    // disk before the token is reset below. Opening it truncates the file, so a second call
    // replaces the first call's privileges instead of adding to them.
    std::ofstream(_root + "/security/process_token.conf")
        << "user S-1-5-21-1-2-3-1001\ngroup S-1-5-32-544 7\nprivilege SeBackupPrivilege 0\n"
        << "privilege SeRestorePrivilege 0\nprivilege SeSystemEnvironmentPrivilege 0\n"
        << (may_take_ownership ? "privilege SeTakeOwnershipPrivilege 0\n" : "");
    plat::reset_process_token();
  }
  // The replica's system volume is mounted at C:\replica\.
  std::string windows(const std::string& rel) const { return host("replica/Windows/" + rel); }
  std::string system_hive() const { return windows("system32/config/system"); }
  // Each call overwrites _settings, the same object whose address an earlier controller was given,
  // so use one controller at a time when the platforms differ.
  std::unique_ptr<fixup_probe_c> controller(int32_t platform, int32_t os, int32_t hal = 3) {
    _settings = vplat_world_c::esx();
    _settings.platform_type = platform;
    auto c = std::make_unique<fixup_probe_c>(&_settings);
    p2v::vsystem_info& sys = c->disks_info()._vsys_info;
    // These are the paths as the master knew them. Volume C's new_name turns C:\Windows into
    // C:\replica\Windows, the folder that windows() writes to and reads from.
    sys.install_dir = u"C:\\Windows";
    sys.sys_vol_path = u"C:\\Windows";
    sys.os = os;
    sys.hal = hal;
    sys.is_x86 = true;
    sys.engine_port = 25000;
    p2v::vdisk_info d;
    p2v::vvolume_info v;
    v.is_protected = v.is_system = true;
    v.driver_letter = u'C';
    v.fs_type = 4;
    v.new_name = u"C:\\replica\\";
    d.volume_info.push_back(v);
    // The same record is changed and pushed again, so D keeps C's is_protected and fs_type and
    // differs only in the fields set here.
    v.is_system = false;
    v.driver_letter = u'D';
    v.new_name = u"C:\\replicaD\\";
    d.volume_info.push_back(v);
    sys.disks.push_back(d);
    return c;
  }
  // ControlSet002 is the one "Select" names; ControlSet001 a decoy.
  void make_hive(const std::string& extra = "") {
    const std::string top = "HKEY_LOCAL_MACHINE\\SYSTEM";
    // An offline hive has no CurrentControlSet, which Windows makes at boot, so the set to patch
    // has to be found through this number: 2 gives ControlSet002.
    std::string reg = "[" + top + "\\Select]\n\"Current\"=dword:00000002\n\n";
    for (const char* cs : {"ControlSet001", "ControlSet002"}) {
      const std::string s = top + "\\" + cs + "\\Services\\";
      reg += "[" + top + "\\" + cs + "]\n\n[" + top + "\\" + cs + "\\Services]\n\n";
      // These values differ from what the patch should leave: Autorun 1 must become 0, and the
      // engine's Start 2 (automatic) must stay or become 4 (disabled).
      reg += "[" + s + "cdrom]\n\"Autorun\"=dword:00000001\n\n[" + s + "QVKeldraneTDXEngine]\n\"Start\"=dword:00000002\n\n";
    }
    ASSERT_TRUE(ha_test::write_empty_regf(system_hive(), "SYSTEM"));
    ASSERT_TRUE(ha_test::hivex_merge(system_hive(), top, reg + extra));
  }
  std::string value(const std::string& key, const std::string& name) const {
    std::string out;
    if (!ha_test::hivexget(system_hive(), "\\ControlSet002\\" + key, name, &out)) return "<none>";
    return out;
  }
  std::string cdd(const std::string& row, const std::string& name) const {
    return value("Control\\CriticalDeviceDatabase\\" + row, name);
  }
  // "<name>" holding its own name, in a cabinet of the replica's driver
  // cache written at the given time.
  void cabinet(const std::string& cab, const std::vector<std::string>& names, const std::string& tag,
               std::filesystem::file_time_type when) {
    const std::string dir = _root + "/cab_src_" + tag;
    plat::make_dirs(dir);
    for (const std::string& n : names) std::ofstream(dir + "/" + n) << n << " from " << tag;
    plat::make_dirs(windows("Driver Cache/i386"));
    ASSERT_TRUE(ha_test::make_cab(windows("Driver Cache/i386/" + cab), dir, names, false));
    // The time is set last, since writing the cabinet would stamp it with the present moment and
    // spoil the age order the tests depend on.
    std::filesystem::last_write_time(windows("Driver Cache/i386/" + cab), when);
  }
  void ntdll(const char* fixture) {
    // Overwriting is needed because the rows of one test put different ntdll versions at the same
    // path.
    std::filesystem::copy_file(std::string(HA_PE_FIXTURES) + "/" + fixture, windows("system32/ntdll.dll"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Optional because it needs _root, which is ready only after the base class's SetUp, and because
  // TearDown must end it before the base class cleans up.
  std::optional<vplat_world_c> _world;
  p2v_platform_info_s _settings;
  // Takes the controller's pauses for the whole life of the fixture with a handler that does
  // nothing; no test here checks them.
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

// The SCSI service depends on the system as well as the platform: platform 2 gets symmpi with os 3
// but LSI_SAS with os 7. Each row checks both that its own service is written and that the other
// one is not.
TEST_F(p2v_fixup, TheControllersRowsAndServicesByOperatingSystemAndPlatform) {
  struct row {
    int32_t os, platform;
    bool ide_rows;
    std::string scsi_service;  // "" none
  } rows[] = {
      {8, 1, false, ""},   {11, 0, false, ""},   {13, 4, false, ""},  // 2012 and later: nothing
      {2, 0, true, ""},    {5, 3, true, ""},                          // Hyper-V, Xen: the IDE rows only
      {2, 1, true, "symmpi"}, {3, 2, true, "symmpi"}, {5, 1, true, "LSI_SAS"}, {7, 2, true, "LSI_SAS"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("os " + std::to_string(r.os) + " platform " + std::to_string(r.platform));
    make_hive();
    ASSERT_TRUE(controller(r.platform, r.os)->_apply_registry_patch(false));
    EXPECT_EQ(cdd("primary_ide_channel", "Service"), r.ide_rows ? "atapi" : "<none>");
    if (r.ide_rows) {
      EXPECT_EQ(cdd("primary_ide_channel", "ClassGUID"), "{4D36E96A-E325-11CE-BFC1-08002BE10318}");
      EXPECT_EQ(cdd("gendisk", "Service"), "disk");
      EXPECT_EQ(cdd("pci#ven_8086&dev_7111", "Service"), "intelide");
      // The row exists, as the ClassGUID below shows, but it names no service: a device can be
      // given a class without a driver.
      EXPECT_EQ(cdd("*pnp0c0c", "Service"), "<none>");
      EXPECT_EQ(cdd("*pnp0c0c", "ClassGUID"), "{4D36E97D-E325-11CE-BFC1-08002BE10318}");
      EXPECT_EQ(cdd("pci#ven_8086&dev_24c0", "Service"), "isapnp");
      for (const auto& [name, tag, group] : {std::tuple{"atapi", "25", "SCSI miniport"},
                                             std::tuple{"IntelIde", "4", "System Bus Extender"},
                                             std::tuple{"PCIIde", "3", "System Bus Extender"}}) {
        EXPECT_EQ(value(std::string("Services\\") + name, "Tag"), tag);
        EXPECT_EQ(value(std::string("Services\\") + name, "Group"), group);
        // Start 0 is boot start: the boot loader itself loads the driver, which a disk driver
        // needs because nothing can be read from the system volume before it runs.
        EXPECT_EQ(value(std::string("Services\\") + name, "Start"), "0");
      }
      EXPECT_EQ(value("Services\\atapi", "ImagePath"), "System32\\DRIVERS\\atapi.sys");
    }
    const std::string instance = "Enum\\PCI\\VEN_1000&DEV_0030&SUBSYS_197615AD&REV_01\\";
    if (r.scsi_service == "symmpi") {
      EXPECT_EQ(cdd("pci#ven_1000&dev_0030", "Service"), "symmpi");
      EXPECT_EQ(value("Services\\symmpi", "Tag"), "33");
      // The location agrees with the end of the instance name: hex 80 is 128, or device 16 * 8 +
      // function 0.
      EXPECT_EQ(value(instance + "3&61aaa01&0&80", "LocationInformation"), "PCI bus 0, device 16, function 0");
      EXPECT_EQ(value(instance + "3&61aaa01&0&80", "Driver"), "{4D36E97B-E325-11CE-BFC1-08002BE10318}\\0000");
      EXPECT_EQ(value(instance + "3&61aaa01&0&80", "UINumber"), "2");
      EXPECT_EQ(value("Services\\LSI_SAS", "Tag"), "<none>");
    } else if (r.scsi_service == "LSI_SAS") {
      EXPECT_EQ(cdd("PCI#VEN_1000&DEV_0030&SUBSYS_018A1028", "Service"), "LSI_SAS");
      EXPECT_EQ(value("Services\\LSI_SAS", "Tag"), "34");
      EXPECT_EQ(value("Services\\LSI_SAS", "ImagePath"), "system32\\drivers\\lsi_sas.sys");
      EXPECT_EQ(value(instance + "3&18d45aa6&0&80", "Service"), "LSI_SAS");
      EXPECT_EQ(value(instance + "3&18d45aa6&0&80", "LocationInformation"), "<none>");
      // A multi-string value is read back with a newline after each entry, the last included. The
      // entries run from the most specific identifier to the most general, the order in which
      // Windows tries to match a driver.
      EXPECT_EQ(value(instance + "3&18d45aa6&0&80", "CompatibleIDs"),
                "PCI\\VEN_1000&DEV_0030&REV_01\nPCI\\VEN_1000&DEV_0030\nPCI\\VEN_1000&CC_010000\n"
                "PCI\\VEN_1000&CC_0100\nPCI\\VEN_1000\nPCI\\CC_010000\nPCI\\CC_0100\n");
      EXPECT_EQ(value("Services\\symmpi", "Tag"), "<none>");
    } else {
      EXPECT_EQ(value(instance + "3&61aaa01&0&80", "Service"), "<none>");
      EXPECT_EQ(value(instance + "3&18d45aa6&0&80", "Service"), "<none>");
    }
    // Every road: no autorun, the helper registered; the decoy untouched.
    EXPECT_EQ(value("Services\\cdrom", "Autorun"), "0");
    EXPECT_EQ(value("Services\\Keldrane Full System HA helper", "Start"), "2");
    EXPECT_EQ(value("Services\\QVKeldraneTDXEngine", "Start"), "2");
    // value() sees only ControlSet002, so the decoy is read directly. If the read failed the
    // string would stay empty and the comparison would fail too.
    std::string decoy;
    ha_test::hivexget(system_hive(), "\\ControlSet001\\Services\\cdrom", "Autorun", &decoy);
    EXPECT_EQ(decoy, "1");
  }
}

TEST_F(p2v_fixup, AnAssuredRecoveryTestKeepsTheEngineOffAndEc2ItsParavirtualDriver) {
  const std::string s = "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\";
  make_hive("[" + s + "rhelscsi]\n\"EnumerateDevices\"=dword:00000001\n\n");
  // The argument true marks the recovery test. It turns the engine's Start from 2 into 4, so
  // Windows will not start the service in the test machine.
  ASSERT_TRUE(controller(4, 5)->_apply_registry_patch(true));
  EXPECT_EQ(value("Services\\QVKeldraneTDXEngine", "Start"), "4");
  EXPECT_EQ(value("Services\\rhelscsi", "EnumerateDevices"), "0");
  std::string k;
  // No value is named, so what counts is the result: the key itself must exist. The text read into
  // k is not looked at.
  EXPECT_TRUE(ha_test::hivexget(system_hive(), "\\ControlSet002\\Control\\Network\\NewNetworkWindowOff", "", &k));

  // No hive: nothing to patch.
  std::filesystem::remove(system_hive());
  trace_capture_c trace;
  EXPECT_FALSE(controller(4, 5)->_apply_registry_patch(false));
  EXPECT_TRUE(trace.holds("Can't find file")) << trace.text();
}

// A change is expected only when the HAL and the processor count disagree: hal 3 with one
// processor gets halaacpi.dll, hal 4 with two gets halmacpi.dll and ntkrnlmp.exe, while hal 4 with
// one is left alone. The chosen files are stored under the fixed names hal.dll and ntoskrnl.exe,
// so their contents tell which source was taken.
TEST_F(p2v_fixup, TheHalAndKernelFollowTheProcessorsUnlessKb3045999KeepsThem) {
  struct row {
    int32_t os, hal;
    uint16_t processors;
    const char* ntdll;
    std::string hal_dll, ntoskrnl;  // "" none
  } rows[] = {
      {2, 3, 1, "ntdll_kb3045999.dll", "", ""},
      {2, 3, 1, "ntdll_sp2.dll", "halaacpi.dll from new", "ntoskrnl.exe from new"},
      {3, 4, 1, "ntdll_sp2.dll", "", ""},
      {3, 4, 2, "ntdll_sp2.dll", "halmacpi.dll from new", "ntkrnlmp.exe from new"},
      {2, 5, 4, "ntdll_sp2.dll", "", ""},
      {5, 3, 2, "ntdll_sp2.dll", "", ""},  // 2008: no HAL work
  };
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.ntdll) + " hal " + std::to_string(r.hal) + " cpus " + std::to_string(r.processors));
    std::filesystem::remove_all(windows("Driver Cache"));
    // Files from the row before would make a row that expects nothing fail. Removing a file that
    // is not there is no error, so the first row passes through as well.
    for (const char* f : {"hal.dll", "ntoskrnl.exe", "ntkrnlpa.exe"}) std::filesystem::remove(windows("system32/") + f);
    const std::vector<std::string> files{"halaacpi.dll", "halmacpi.dll", "ntoskrnl.exe",
                                         "ntkrnlpa.exe", "ntkrnlmp.exe", "ntkrpamp.exe"};
    cabinet("sp1.cab", files, "old", now - std::chrono::hours(48));
    cabinet("SP2.CAB", files, "new", now - std::chrono::hours(1));
    ntdll(r.ntdll);
    trace_capture_c trace;
    // The step succeeds in every row, also where it changes nothing; only the files show the
    // difference.
    EXPECT_TRUE(controller(0, r.os, r.hal)->_update_hal(r.processors));
    EXPECT_EQ(read_text(windows("system32/hal.dll")), r.hal_dll);
    EXPECT_EQ(read_text(windows("system32/ntoskrnl.exe")), r.ntoskrnl);
    if (!r.hal_dll.empty()) {
      // The newer cabinet holds them all: the older one is never opened.
      EXPECT_TRUE(trace.holds("SP2.CAB")) << trace.text();
      EXPECT_FALSE(trace.holds("sp1.cab")) << trace.text();
    }
  }
}

TEST_F(p2v_fixup, TheControllersDriverComesFromTheNewestCabinetThatHoldsIt) {
  const auto now = std::filesystem::file_time_type::clock::now();
  // The newest cabinet lacks it: the next one in age gives it.
  cabinet("a.cab", {"symmpi.sys"}, "oldest", now - std::chrono::hours(72));
  cabinet("b.cab", {"symmpi.sys"}, "middle", now - std::chrono::hours(24));
  cabinet("c.cab", {"other.sys"}, "newest", now - std::chrono::hours(1));
  // Written last, this is the newest file in the folder, so it also shows that a file which is no
  // cabinet does not stop the search.
  std::ofstream(windows("Driver Cache/i386/notes.txt")) << "not a cabinet";
  ASSERT_TRUE(controller(1, 2)->_check_and_install_ide_drive());
  EXPECT_EQ(read_text(windows("system32/drivers/symmpi.sys")), "symmpi.sys from middle");

  // A driver already there stays; ESX 2008 copies none; Hyper-V needs intelide.sys.
  std::ofstream(windows("system32/drivers/symmpi.sys")) << "own";
  EXPECT_TRUE(controller(1, 2)->_check_and_install_ide_drive());
  EXPECT_EQ(read_text(windows("system32/drivers/symmpi.sys")), "own");
  std::filesystem::remove(windows("system32/drivers/symmpi.sys"));
  EXPECT_TRUE(controller(1, 5)->_check_and_install_ide_drive());
  EXPECT_FALSE(std::filesystem::exists(windows("system32/drivers/symmpi.sys")));
  // Neither the drivers folder nor any of the three cabinets holds intelide.sys, so the step
  // fails.
  EXPECT_FALSE(controller(0, 5)->_check_and_install_ide_drive());

  // A link in the replica's folder is not followed out of it.
  std::filesystem::create_symlink(_root + "/outside", windows("system32/drivers/symmpi.sys"));
  controller(1, 2)->_update_sys_driver(u"symmpi.sys", u"C:\\replica\\Windows\\system32\\drivers\\");
  EXPECT_FALSE(std::filesystem::exists(_root + "/outside"));
}

class p2v_fixup_files : public p2v_fixup {
 protected:
  // The SOFTWARE hive naming the engine's installation folder.
  void software(const std::string& install_dir) {
    const std::string hive = windows("system32/config/SOFTWARE");
    ASSERT_TRUE(ha_test::write_empty_regf(hive, "SOFTWARE"));
    std::string escaped;
    // A .reg string uses the backslash as its escape sign, so each one is doubled: D:\Engine is
    // written as D:\\Engine and reads back with single ones.
    for (char c : install_dir) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    ASSERT_TRUE(ha_test::hivex_merge(hive, "HKEY_LOCAL_MACHINE\\SOFTWARE",
                                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QV]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\QV\\Keldrane "
                                     "TDX]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\QV\\Keldrane TDX\\Engine]\n\"Install_Dir\"=\"" +
                                         escaped + "\"\n\n"));
  }
  // Relative to a volume's root, so the same path serves for the source under replicaD and the
  // target under replica.
  const std::string engine = "Program Files/QV/Keldrane TDX/Engine/";
};

// The engine was installed on the master's D:, whose replica is mounted at C:\replicaD\, and its
// files must arrive under the same path on the system volume. Each file holds its own name, so a
// mixed-up copy would show.
TEST_F(p2v_fixup_files, TheHelpersBinariesComeOverFromTheEnginesVolume) {
  for (const char* f : {"vq_p2v.exe", "mtk.dll", "tlog.dll", "vq_p2v/vq_p2v.exe", "vq_p2v/msvcr100.dll"}) {
    plat::make_dirs(host("replicaD/" + engine + "vq_p2v"));
    std::ofstream(host("replicaD/" + engine + f)) << f;
  }
  software("D:\\Program Files\\QV\\Keldrane TDX\\Engine\\");
  trace_capture_c trace;
  ASSERT_TRUE(controller(1, 5)->_copy_vq_p2v_binaries());
  for (const char* f : {"vq_p2v.exe", "mtk.dll", "tlog.dll", "vq_p2v/vq_p2v.exe", "vq_p2v/msvcr100.dll"})
    EXPECT_EQ(read_text(host("replica/" + engine + f)), f) << f;
  // A missing one is traced and the others still come.
  EXPECT_TRUE(trace.holds("Can't copy file")) << trace.text();
  EXPECT_FALSE(std::filesystem::exists(host("replica/" + engine + "txnshim.dll")));

  // The result tells "nothing to do" from "refused": a folder already on C: succeeds, while a bare
  // volume root, a path climbing out of its volume and an unknown drive letter fail. None of them
  // may create anything.
  struct row {
    const char* install_dir;
    bool result;
  } rows[] = {{"C:\\Program Files\\QV\\Keldrane TDX\\Engine", true},  // on the system volume: nothing to copy
              {"D:\\", false},
              {"D:\\..\\..\\outside", false},
              {"E:\\Engine", false}};  // no volume holds it
  for (const row& r : rows) {
    SCOPED_TRACE(r.install_dir);
    // Clears what the first part of the test copied, so a folder found after the call can only
    // come from this row.
    std::filesystem::remove_all(host("replica/Program Files"));
    software(r.install_dir);
    EXPECT_EQ(controller(1, 5)->_copy_vq_p2v_binaries(), r.result);
    EXPECT_FALSE(std::filesystem::exists(host("replica/Program Files")));
  }
}

TEST_F(p2v_fixup_files, TheDisksInformationGoesWhereTheHelperAndTheEngineReadIt) {
  auto c = controller(1, 5);
  ASSERT_TRUE(c->_copy_disk_config_file_for_vq_p2v());
  const std::string saved = read_text(host("fs/7/1.dat"));
  // Without this check the comparisons below would also pass if neither file had been written,
  // since read_text gives an empty string for both.
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(read_text(host("replica/vq_p2v_disk_config.dat")), saved);
  // A switch-over's copy in the engine's folder: "<install dir>\vm\<key>\<key>.dat".
  ASSERT_TRUE(c->_copy_disk_config_file());
  EXPECT_EQ(read_text(host("replica/Windows/vm/1/1.dat")), saved);
  // An installation folder that leaves the volume: nothing is written.
  c->disks_info()._vsys_info.install_dir = u"C:\\..";
  std::filesystem::remove_all(host("replica/Windows/vm"));
  EXPECT_TRUE(c->_copy_disk_config_file());
  EXPECT_FALSE(std::filesystem::exists(host("replica/Windows/vm")));
  EXPECT_FALSE(std::filesystem::exists(host("vm")));
}

TEST_F(p2v_fixup_files, ThePlatformsUpdateGetsTheReplicasFolders) {
  EXPECT_TRUE(controller(4, 5)->_special_vm_update());
  EXPECT_NE(_world->journal().find("inject_drivers drivers=C:\\fs\\7\\DMPS\\VM_INIT\\ windows=C:\\replica\\Windows "
                                   "os=5 x86=1 engine=C:\\replica\\Windows"),
            std::string::npos)
      << _world->journal();
  // From here on the simulated server fails the driver injection, and the step must pass that
  // failure on to its caller.
  std::ofstream(_world->esx_root + "/vplat/faults.cfg") << "inject_drivers * 1\n";
  EXPECT_FALSE(controller(4, 5)->_special_vm_update());
}

}  // namespace

namespace {

TEST_F(p2v_fixup, ADeviceKeyThatRefusesAccessIsTakenOverBeforeItIsWritten) {
  const std::string device = "Enum\\PCI\\VEN_1000&DEV_0030&SUBSYS_197615AD&REV_01";
  for (bool may_take_ownership : {true, false}) {
    SCOPED_TRACE(may_take_ownership ? "may take ownership" : "may not");
    // Both rounds prepare the hive with full privileges; only the token set just before the
    // controller runs differs.
    token(true);
    make_hive();
    {
      // The device key left by the master's system, open to nobody here.
      win32::hive_loader hive(u"{fixup-acl}", u"C:\\replica\\Windows\\system32\\config\\system");
      ASSERT_EQ(hive.status(), 0);
      plat::hkey_t k = nullptr;
      const std::u16string path = u"{fixup-acl}\\ControlSet002\\" + plat::utf8_to_utf16(device);
      ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, path.c_str(), plat::KEY_ALL_ACCESS, &k, nullptr),
                0u);
      plat::sd_parts_s parts;
      const std::string system = plat::well_known_sid("S-1-5-18");
      parts.owner.assign(system.begin(), system.end());
      parts.dacl_present = true;
      // Only LocalSystem has full access. Everyone may read the security descriptor but not write
      // to the key, so an administrator must first become its owner, which brings the right to
      // change the access list.
      parts.dacl = plat::allowed_acl({{"S-1-5-18", plat::KEY_ALL_ACCESS}, {"S-1-1-0", plat::READ_CONTROL}});
      const std::vector<uint8_t> sd = plat::make_self_relative_sd(parts);
      ASSERT_EQ(plat::reg_set_key_security(k, plat::OWNER_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION,
                                           sd.data(), uint32_t(sd.size())),
                0u);
      // The handle is closed before the loader ends, because Windows does not unload a hive while
      // one of its keys is open.
      plat::reg_close_key(k);
    }
    token(may_take_ownership);
    trace_capture_c trace;
    EXPECT_EQ(controller(1, 5)->_apply_registry_patch(false), may_take_ownership) << trace.text();
    // Expected in both rounds: the first opening is refused either way, and the privilege decides
    // only whether the controller can recover from it.
    EXPECT_TRUE(trace.holds("Access denied when opening registry")) << trace.text();
    EXPECT_EQ(value(device + "\\3&18d45aa6&0&80", "Service"), may_take_ownership ? "LSI_SAS" : "<none>");
  }
}

// Keeps the identifiers from both kinds of post in one list, in the order they were sent, so a
// test can check the exact sequence.
struct said_s : notifier_i {
  void post(int64_t, uint64_t, const char* id, const std::vector<std::string>&) override { ids.push_back(id); }
  void post(int64_t, uint64_t, const message_c& m) override { ids.push_back(m.id()); }
  std::vector<std::string> ids;
};

TEST_F(p2v_fixup, TheFirstFailingStepEndsThePreparationBeforeTheHiveIsTouched) {
  // No volume of the replica can be found on this host: its drive letters,
  // and so its boot information, cannot be updated.
  make_hive("[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\n\n");
  // Declared before the controller so that it is destroyed after it and can still take any message
  // sent until then.
  said_s said;
  auto c = controller(0, 5);
  c->set_notifier(said);
  trace_capture_c trace;
  EXPECT_FALSE(c->_uni_do_operation_prepare(true, 2));
  EXPECT_TRUE(trace.holds("Update boot information failure")) << trace.text();
  // The boot step's own start, then its failure.
  EXPECT_EQ(said.ids, (std::vector<std::string>{"IR03200", "ER06050"}));
  // These are the values make_hive wrote, and the IDE row is absent, so the registry patch did not
  // run after the boot step failed.
  EXPECT_EQ(value("Services\\QVKeldraneTDXEngine", "Start"), "2");
  EXPECT_EQ(value("Services\\cdrom", "Autorun"), "1");
  EXPECT_EQ(cdd("primary_ide_channel", "Service"), "<none>");
}

}  // namespace
