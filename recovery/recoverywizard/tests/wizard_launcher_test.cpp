// Across real processes: the launcher starts recoverywizard in a terminal
// (tmux) on a Windows PE host root; the language dialog is driven by keys,
// its run sets the launcher's event, and the main run shows the
// initialisation and the wizard's first page full screen; a fixture restore
// is driven by keys through the driver-input dialog to the reboot page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "device_tree_fixture.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "recoverywizard/app.h"
#include "tmux_session.h"
#include "wait_for.h"
#include "winpe/kit.h"
#include "wizard_fixture.h"

namespace {

std::string launcher_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WizardUnderLauncher, KeysDriveTheLanguageRunAndTheMainRunStartsFullScreen) {
  const std::string root = plat::host_root();
  wizard_test::drives({{"X", "fixed"}});
  std::ofstream(root + "/host_facts.cfg") << "system_root = X:\\windows\nmemory_mib = 4096\n";
  const std::string sys = root + "/drives/X/windows/system32", dr = sys + "/DR";
  std::filesystem::create_directories(dr + "/Log");
  const auto over = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(WINPE_TOOL_PATH, sys + "/Wpeutil.exe", over);
  std::filesystem::copy_file(PELAUNCHER_PATH, sys + "/pelauncher.exe", over);
  std::filesystem::copy_file(RECOVERYWIZARD_PATH, dr + "/recoverywizard.exe", over);
  for (const char* r : {"recoverywizardRes.ENU.res", "recoverywizardRes.GRM.res"})
    std::filesystem::copy_file(std::string(WIZARD_RES_DIR) + "/" + r, dr + "/" + r, over);
  std::ofstream(dr + "/Language.BMR") << "[Languages]\nde-DE=Deutsch\n[Resources]\nde-DE=recoverywizardRes.GRM.dll\n"
                                         "[KeyboardLayout]\nde-DE=0407:00000407\n";
  for (const char16_t* k : {wizard::mini_nt_key, u"SYSTEM\\CurrentControlSet\\Control\\MUI\\UILanguages\\de-DE"}) {
    plat::hkey_t h = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, k, plat::KEY_ALL_ACCESS, &h, nullptr), 0u);
    plat::reg_close_key(h);
  }
  ha_test::tmux_c tmux("pe");
  ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "pe", "-x", "100", "-y", "30", "-e",
                        std::string(plat::host_root_env) + "=" + root, "-e", "SHELL=/bin/true",
                        sys + "/pelauncher.exe"}));
  // The language run: the list has the focus, Enter chooses its language.
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("Deutsch") != std::string::npos; })) << tmux.screen();
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "pe", "Enter"}));
  // The main run in the chosen language: the frame's status line.
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("Windows PE") != std::string::npos; }))
      << tmux.screen() << launcher_text(dr + "/Log/pelauncher.log") << launcher_text(dr + "/Language.BMR");
  char16_t buf[64] = {};
  const std::u16string f = plat::utf8_to_utf16(dr + "/Language.BMR");
  EXPECT_EQ(std::u16string(buf, plat::get_private_profile_string(u"Languages", u"Applied", u"", buf, 64, f.c_str())),
            u"de-DE");
  std::vector<winpe::tool_call_t> calls;
  for (const auto& c : winpe::read_argv_log())
    if (c.size() == 3 && c[0] == "wpeutil.exe") calls.push_back(c);
  const std::vector<winpe::tool_call_t> want{{"wpeutil.exe", "SetMuiLanguage", "de-DE"},
                                             {"wpeutil.exe", "SetUserLocale", "de-DE"},
                                             {"wpeutil.exe", "SetKeyboardLayout", "0407:00000407"}};
  EXPECT_EQ(calls, want);
  const std::string log = launcher_text(dr + "/Log/pelauncher.log");
  EXPECT_NE(log.find("recoverywizard.exe /SelLanguage has been finished, exit code is 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("recoverywizard exist with exception"), std::string::npos) << log;
}

}  // namespace

#include "devinject_fixture.h"
#include "target_sys_fixture.h"

namespace {

// Whether a UTF-16LE log holds the text.
bool utf16_has(const std::string& bytes, const std::string& text) {
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  return bytes.find(wide) != std::string::npos;
}
// Its ASCII, for a failure's message.
std::string utf16_ascii(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    if (bytes[i + 1] == 0 && bytes[i] != 0) out += bytes[i];
  return out;
}

// The fixture restore: the launcher's wizard over a restored system on C:,
// the engine's client in a process of its own asking for a driver.
class WizardRestoreUnderLauncher : public target_sys_test::devinject_target_sys {
 protected:
  void SetUp() override {
    devinject_target_sys::SetUp();
    devinject_test::normal_host();
    for (const char* d : {"Windows/System32/drivers", "Windows/inf", "Windows/temp"})
      plat::make_dirs(devinject_test::host_c(d));
    const std::string x = devinject_test::root() + "/drives/X/";
    sys = x + "windows/system32";
    dr = sys + "/DR";
    for (const char* d : {"DR/DRIF", "DR/Log", "dr/x86"}) plat::make_dirs(sys + "/" + d);
    std::ofstream(sys + "/dr/firstbootfix.exe") << "installer";
    std::ofstream(sys + "/dr/x86/firstbootfix.exe") << "installer x86";
    std::ofstream(devinject_test::root() + "/host_facts.cfg") << "system_root = X:\\windows\nmemory_mib = 4096\n";
    devinject_test::set_dword(u"SOFTWARE\\QV\\Keldrane TDX", u"InjectChannelTimeout", 1);
    plat::hkey_t h = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, wizard::mini_nt_key, plat::KEY_ALL_ACCESS, &h, nullptr), 0u);
    plat::reg_close_key(h);
    const auto over = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(WINPE_TOOL_PATH, sys + "/Wpeutil.exe", over);
    std::filesystem::copy_file(PELAUNCHER_PATH, sys + "/pelauncher.exe", over);
    std::filesystem::copy_file(RECOVERYWIZARD_PATH, dr + "/recoverywizard.exe", over);
    std::filesystem::copy_file(DEVINJECT_SHARED_PATH, dr + "/libdevinject.so", over);
    std::filesystem::copy_file(std::string(WIZARD_RES_DIR) + "/recoverywizardRes.ENU.res",
                               dr + "/recoverywizardRes.ENU.res", over);
    std::ofstream(dr + "/Language.BMR") << "[Languages]\nen-US=English\n";
    // The restored system: one controller without a driver, its driver in X:\oem.
    devinject_test::class_file(devinject_test::scsi_class,
                               "[a]\nDeviceDesc = New AHCI\nInstanceId = PCI\\VEN_8086&DEV_2923\\3&9\n"
                               "HardwareIds = PCI\\VEN_8086&DEV_2923\nCompatibleIds = PCI\\CC_010601\n");
    devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_8086&DEV_2923\\3&9", u"Service", u"storahci");
    devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Services\\storahci", u"ImagePath",
                             u"system32\\drivers\\storahci.sys");
    const std::string oem = x + "oem/";
    plat::make_dirs(oem);
    std::ofstream(oem + "stor.inf")
        << "[Version]\nSignature=\"$Windows NT$\"\nClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}\n"
           "DriverVer=01/02/2020,1.2.3.4\n[Manufacturer]\n%M%=Models,NTamd64.6.1\n[Models.NTamd64.6.1]\n"
           "%D%=Inst,PCI\\VEN_8086&DEV_2923\n[Inst]\nCopyFiles=Files\n[Inst.Services]\nAddService=newstor,0x2,Svc_Inst\n"
           "[Svc_Inst]\nServiceBinary=%12%\\newstor.sys\n[Files]\nstor.dll\n[DestinationDirs]\nDefaultDestDir=12\n"
           "[Strings]\nM=\"Maker\"\nD=\"Device\"\n";
    std::ofstream(oem + "stor.dll") << "driver file";
    const std::string cs = "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\";
    restored(cs + "Enum\\PCI\\VEN_8086&DEV_1C02\\3&1]\n\"ClassGUID\"=\"" + devinject_test::scsi_class +
                 "\"\n\"Service\"=\"oldstor\"\n\"HardwareID\"=" + target_sys_test::multi({"PCI\\VEN_8086&DEV_1C02"}) +
                 "\n\n" + cs + "Services\\oldstor]\n\"Start\"=dword:00000000\n\n",
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node]\n\n"
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n\"CurrentVersion\"=\"6.1\"\n"
                 "\"SystemRoot\"=\"C:\\\\Windows\"\n\n"
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\n\n");
  }
  std::string sys, dr;
};

TEST_F(WizardRestoreUnderLauncher, KeysDriveAFixtureRestoreToTheRebootPage) {
  const std::string root = plat::host_root();
  ha_test::tmux_c tmux("pe");
  ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "pe", "-x", "100", "-y", "40", "-e",
                        std::string(plat::host_root_env) + "=" + root, "-e", "SHELL=/bin/true",
                        sys + "/pelauncher.exe"}));
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("English") != std::string::npos; })) << tmux.screen();
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "pe", "Enter"}));
  // The first start collects the machine information under its waiting
  // dialog (its disk look alone takes seconds), then the page is back.
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("Recovery wizard text 9052") != std::string::npos; }))
      << tmux.screen();
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("< Machine information >") != std::string::npos; }))
      << tmux.screen();
  // The injection server runs once the page's start has ended.
  const std::string wizard_log = devinject_test::host_c("Product/Logs/recoverywizard.Log");
  ASSERT_TRUE(ha_test::wait_for([&] { return utf16_has(launcher_text(wizard_log), "Succeed to start inject driver thread"); }))
      << tmux.screen();
  plat::process_c client;
  const std::string out = root + "/client.out";
  ASSERT_TRUE(client.start({WIZARD_ENGINE_CLIENT_PATH, out, "init:C:\\Windows\\System32", "add:X:\\oem", "raw:3",
                            "raw:6", "raw:4"},
                           plat::process_options_s{}));
  ASSERT_TRUE(ha_test::wait_for([&] { return tmux.screen().find("New AHCI") != std::string::npos; }))
      << tmux.screen() << launcher_text(out) << utf16_ascii(launcher_text(wizard_log));
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "pe", "Enter"}));
  // The driver injected into the restored system, the page goes on to the
  // reboot page: the restored system's disk and the reboot button.
  ASSERT_TRUE(ha_test::wait_for([&] {
    const std::string sc = tmux.screen();
    return sc.find("< Machine information >") == std::string::npos &&
           sc.find("The system disk of the restored machine is disk 3.") != std::string::npos;
  })) << tmux.screen() << launcher_text(dr + "/Log/pelauncher.log") << utf16_ascii(launcher_text(wizard_log));
  EXPECT_NE(tmux.screen().find("< Next >"), std::string::npos) << tmux.screen();
  EXPECT_TRUE(utf16_has(launcher_text(wizard_log), "Succeed to init [C:\\Windows\\System32]"));
  EXPECT_EQ(launcher_text(devinject_test::host_c("Windows/System32/drivers/stor.dll")), "driver file");
  ASSERT_TRUE(client.wait(120000));
  EXPECT_EQ(launcher_text(out), "init:C:\\Windows\\System32 0\nadd:X:\\oem 0\n"
                                "raw:3 0 77 X:\\windows\\system32\\DR\\DRIF\\Device.xml\nraw:6 0 0 \nraw:4 0 0 \n");
}

}  // namespace
