// The replica guest changed while it is off: the startup disks read from a
// first-generation definition, the offline SYSTEM hive under a mount point,
// and the helper's service written into that hive (built with hivexregedit,
// read back with hivexget).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "hyperv_mng/hyperv_guest.h"
#include "platform/host_root.h"
#include "platform/wintoken.h"
#include "regf_fixture.h"
#include "system_wrappers/utf8.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/stream.h"

namespace {

// A definition's text as Hyper-V writes it: UTF-16LE with its mark.
void put_definition(const std::string& path, const std::string& body) {
  const std::u16string text = utf8_to_wstring("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write("\xff\xfe", 2);
  for (char16_t c : text) {
    const char b[2] = {char(c & 0xff), char(c >> 8)};
    out.write(b, 2);
  }
}

std::string drive(const char* name, const char* type, const char* path) {
  return std::string("<") + name + "><pathname type=\"string\">" + path + "</pathname><type type=\"string\">" + type +
         "</type></" + name + ">";
}

class hyperv_guest_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf")
        << "user S-1-5-21-1-2-3-1001\ngroup S-1-5-32-544 7\nprivilege SeBackupPrivilege 0\n"
        << "privilege SeRestorePrivilege 0\nprivilege SeSystemEnvironmentPrivilege 0\n";
    plat::reset_process_token();
    plat::make_dirs(host("mnt/windows/system32/config"));
    plat::make_dirs(host("VMs"));
  }
  void TearDown() override {
    plat::reset_process_token();
    host_root_fixture::TearDown();
  }
  std::string hive() const { return host("mnt/windows/system32/config/system"); }
  std::string value(const std::string& key, const std::string& name) const {
    std::string out = "(none)";
    if (!ha_test::hivexget(hive(), key, name, &out)) return "(none)";
    return out;
  }
  // hivexget ends each text of a REG_MULTI_SZ with a newline.
  // A SYSTEM hive of the given .reg lines below "HKEY_LOCAL_MACHINE\SYSTEM".
  void make_hive(const std::string& reg) const {
    ASSERT_TRUE(ha_test::write_empty_regf(hive(), "SYSTEM"));
    ASSERT_TRUE(ha_test::hivex_merge(hive(), "HKEY_LOCAL_MACHINE\\SYSTEM", reg));
  }
  bool run(bool& is_32bit, bool backward) const {
    utl_stream_c path;
    path << "C:\\mnt\\windows/system32/config/system";
    return hyperv_mng_n::run_vq_p2v_as_service(path, is_32bit, backward);
  }
};

const std::string services = "\\ControlSet001\\Services\\Keldrane Full System HA helper";

// The keys of a guest's control set 001, parents first.
std::string guest(const std::string& select, const std::string& control, const std::string& extra,
                  bool dll32 = true) {
  const std::string top = "[HKEY_LOCAL_MACHINE\\SYSTEM";
  return top + "\\Select]\n" + select + "\n" + top + "\\ControlSet001]\n\n" + top + "\\ControlSet001\\Control]\n" +
         control + "\n" + top + "\\ControlSet001\\Control\\Session Manager]\n\n" + top +
         "\\ControlSet001\\Control\\Session Manager\\KnownDLLs]\n\"DllDirectory\"=hex(2):25,00,00,00\n" +
         (dll32 ? "\"DllDirectory32\"=hex(2):25,00,00,00\n" : "") + "\n" + top + "\\ControlSet001\\Services]\n\n" +
         extra;
}

TEST_F(hyperv_guest_test, startup_disks_of_the_definition) {
  struct row {
    const char* what;
    std::string body;
    std::vector<std::string> disks;
  } rows[] = {
      {"a VHD on controller0/drive0 of the IDE element",
       "<configuration><_ide_><controller0>" + drive("drive0", "VHD", "D:\\VMs\\a.vhd") +
           "</controller0></_ide_></configuration>",
       {"D:\\VMs\\a.vhd"}},
      {"lower-case types only", "<configuration><_ide_><controller0>" + drive("drive0", "vhd", "D:\\VMs\\a.vhd") +
                                    drive("drive1", "vhdx", "D:\\VMs\\b.vhdx") + "</controller0></_ide_></configuration>",
       {}},
      {"the SCSI controller, a third drive, a third controller and an ISO are no startup disk",
       "<configuration><_scsi_><controller0 ElementName=\"scsi controller\">" + drive("drive0", "VHD", "D:\\s.vhd") +
           "</controller0></_scsi_><_ide_><controller1>" + drive("drive2", "VHD", "D:\\x.vhd") +
           drive("drive1", "ISO", "D:\\y.iso") + drive("drive0", "VHDX", "D:\\VMs\\c.vhdx") +
           "</controller1><controller2>" + drive("drive0", "VHD", "D:\\z.vhd") + "</controller2></_ide_></configuration>",
       {"D:\\VMs\\c.vhdx"}},
      {"the last pathname counts; an empty one is none",
       "<configuration><_ide_><controller0><drive0><PathName>D:\\old.vhd</PathName><type>VHD</type>"
       "<pathname>D:\\VMs\\new.vhd</pathname></drive0>" +
           drive("drive1", "VHD", "") + "</controller0></_ide_></configuration>",
       {"D:\\VMs\\new.vhd"}},
      {"paths that climb or have empty parts are refused",
       "<configuration><_ide_><controller0>" + drive("drive0", "VHD", "D:\\VMs\\..\\..\\etc\\a.vhd") +
           drive("drive1", "VHD", "D:\\VMs\\\\b.vhd") + "</controller0><controller1>" +
           drive("drive0", "VHD", "D:\\VMs\\ok.vhd") + "</controller1></_ide_></configuration>",
       {"D:\\VMs\\ok.vhd"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    put_definition(host("VMs/x.xml"), r.body);
    std::vector<std::u16string> disks;
    trace_capture_c trace;
    const bool found = hyperv_mng_n::get_startup_disk(u"C:\\VMs\\x.xml", disks);
    std::vector<std::string> got;
    for (const std::u16string& d : disks) got.push_back(wstring_to_utf8(d));
    EXPECT_EQ(got, r.disks);
    EXPECT_EQ(found, !r.disks.empty());
    if (r.disks.empty()) EXPECT_NE(trace.text().find("No boot disk path found."), std::string::npos) << trace.text();
  }
  // Appended to what the caller has.
  std::vector<std::u16string> kept{u"kept"};
  EXPECT_TRUE(hyperv_mng_n::get_startup_disk(u"C:\\VMs\\x.xml", kept));
  EXPECT_EQ(kept, (std::vector<std::u16string>{u"kept", u"D:\\VMs\\ok.vhd"}));
  std::vector<std::u16string> none;
  {
    trace_capture_c trace;
    EXPECT_FALSE(hyperv_mng_n::get_startup_disk(u"C:\\VMs\\missing.xml", none));
    EXPECT_NE(trace.text().find("not found on replica"), std::string::npos);
  }
  for (const char* body : {"<config><_ide_><controller0><drive0><pathname>D:\\a.vhd</pathname><type>VHD</type>"
                           "</drive0></controller0></_ide_></config>",
                           "<configuration><unclosed></configuration>"}) {
    SCOPED_TRACE(body);
    put_definition(host("VMs/x.xml"), body);
    EXPECT_FALSE(hyperv_mng_n::get_startup_disk(u"C:\\VMs\\x.xml", none));
    EXPECT_TRUE(none.empty());
  }
}

TEST_F(hyperv_guest_test, the_hive_under_a_mount_point) {
  utl_stream_c mount, path;
  mount << "C:\\mnt\\";
  path << "left ";
  EXPECT_FALSE(hyperv_mng_n::get_registry_file(mount, path));
  EXPECT_STREQ(path.c_str(), "left C:\\mnt\\windows/system32/config/system");
  ASSERT_TRUE(ha_test::write_empty_regf(hive(), "SYSTEM"));
  utl_stream_c again;
  EXPECT_TRUE(hyperv_mng_n::get_registry_file(mount, again));
  EXPECT_STREQ(again.c_str(), "C:\\mnt\\windows/system32/config/system");
  // A guest's volume as Windows writes it: found in any case, named as the
  // volume names it.
  plat::make_dirs(host("guest/Windows/System32/config"));
  ASSERT_TRUE(ha_test::write_empty_regf(host("guest/Windows/System32/config/SYSTEM"), "SYSTEM"));
  utl_stream_c guest, found;
  guest << "C:/guest/";
  EXPECT_TRUE(hyperv_mng_n::get_registry_file(guest, found));
  EXPECT_STREQ(found.c_str(), "C:/guest/Windows/System32/config/SYSTEM");
}

TEST_F(hyperv_guest_test, the_helper_service_in_the_offline_hive) {
  struct row {
    const char* what;
    std::string control;  // values of the control key
    std::string extra;    // more keys
    bool backward;
    const char* delayed;  // the engine's "DelayedAutoStart", or none
    std::string timeout, depends, delayed_value, other;
  } rows[] = {
      {"a short time-out raised, no Netman", "\"ServicesPipeTimeout\"=dword:00007530\n", "", true, nullptr, "120000",
       "Winmgmt\nPlugPlay\n", "(none)", "(none)"},
      {"a long time-out kept, Netman a dependency", "\"ServicesPipeTimeout\"=dword:0002bf20\n",
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Netman]\n\n", false, "0", "180000",
       "Winmgmt\nPlugPlay\nNetman\n", "(none)", "(none)"},
      {"no time-out; the old key gone, an existing key's other values kept", "",
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\QV Full System HA Helper]\n\"Start\"=dword:00000002\n\n"
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Keldrane Full System HA helper]\n"
       "\"Start\"=dword:00000004\n\"Other\"=dword:00000007\n\n",
       true, "3", "120000", "Winmgmt\nPlugPlay\n", "1", "7"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    make_hive(guest("\"Current\"=dword:00000001\n", r.control, r.extra));
    cfg_file_c cfg;
    if (r.delayed) cfg.add_value("DelayedAutoStart", r.delayed);
    bool is_32bit = true;
    ASSERT_TRUE(run(is_32bit, r.backward));
    EXPECT_FALSE(is_32bit);
    EXPECT_EQ(value("\\ControlSet001\\Control", "ServicesPipeTimeout"), r.timeout);
    EXPECT_EQ(value(services, "DependOnService"), r.depends);
    EXPECT_EQ(value(services, "DelayedAutoStart"), r.delayed_value);
    EXPECT_EQ(value(services, "Other"), r.other);
    EXPECT_EQ(value(services, "Start"), "2");
    EXPECT_EQ(value(services, "Type"), "16");
    EXPECT_EQ(value(services, "ErrorControl"), "1");
    EXPECT_EQ(value(services, "ObjectName"), "LocalSystem");
    EXPECT_EQ(value(services, "DisplayName"), "Keldrane Full System HA helper");
    EXPECT_EQ(value(services, "Description"),
              "Install virtual machine integration tools and setup network resource on virtual machine startup");
    EXPECT_EQ(value("\\ControlSet001\\Services\\QV Full System HA Helper", "Start"), "(none)");
    const std::string tools = "%SystemDrive%\\Program Files\\QV\\Keldrane TDX\\Engine\\tools\\";
    EXPECT_EQ(value(services, "ImagePath"),
              "\"" + tools + "vq_p2v.exe\" path \"" + tools +
                  (r.backward ? "hyperv_config_forward.dat\" true true" : "hyperv_config_backward.dat\" true false"));
  }
}

TEST_F(hyperv_guest_test, the_guest_kind_and_the_refusals) {
  bool is_32bit = false;
  make_hive(guest("\"Current\"=dword:00000001\n", "", "", false));
  ASSERT_TRUE(run(is_32bit, true));
  EXPECT_TRUE(is_32bit);

  // No "Current": control set 000, where nothing is; the KnownDLLs test fails.
  make_hive(guest("", "", ""));
  {
    trace_capture_c trace;
    is_32bit = true;
    EXPECT_FALSE(run(is_32bit, true));
    EXPECT_TRUE(is_32bit);
    EXPECT_NE(trace.text().find("ControlSet000\\Control\\Session Manager\\KnownDLLs does not exist"),
              std::string::npos)
        << trace.text();
  }
  EXPECT_EQ(value(services, "Start"), "(none)");

  // KnownDLLs without "DllDirectory": false, the service written.
  make_hive("[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000001\n\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services]\n\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control]\n\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Session Manager]\n\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Session Manager\\KnownDLLs]\n\n");
  EXPECT_FALSE(run(is_32bit, true));
  EXPECT_EQ(value(services, "Start"), "2");

  // A directory at the path, then no file at all.
  std::remove(hive().c_str());
  plat::make_dirs(hive());
  {
    trace_capture_c trace;
    EXPECT_FALSE(run(is_32bit, true));
    EXPECT_NE(trace.text().find("Can't find file"), std::string::npos);
  }
  ::rmdir(hive().c_str());
  EXPECT_FALSE(run(is_32bit, true));
  // A file that is no hive does not load.
  std::ofstream(hive()) << "not a hive";
  EXPECT_FALSE(run(is_32bit, true));
}

}  // namespace
