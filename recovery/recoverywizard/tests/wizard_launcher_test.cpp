// Across real processes: the launcher starts recoverywizard in a terminal
// (tmux) on a Windows PE host root; the language dialog is driven by keys,
// its run sets the launcher's event, and the main run shows the
// initialisation and the wizard's first page full screen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "recoverywizard/app.h"
#include "wait_for.h"
#include "winpe/kit.h"
#include "wizard_fixture.h"

namespace {

// A tmux server of the test's own on a socket in its directory; the server
// and its session go with the object, whatever the test's road.
class pe_tmux_c {
 public:
  pe_tmux_c() : _socket(std::string(std::getenv("TMPDIR")) + "/tmux.sock") {}
  ~pe_tmux_c() { run({"kill-server"}); }
  bool run(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {TMUX_PROGRAM, "-f", "/dev/null", "-S", _socket};
    argv.insert(argv.end(), args.begin(), args.end());
    plat::process_c p;
    plat::process_options_s o;
    o.capture = true;
    if (!p.start(argv, o) || !p.wait(60'000)) return false;
    uint32_t code = 1;
    std::string err, text;
    p.take_output(&text, &err);
    if (out) *out = text;
    return p.exit_code(&code) && code == 0;
  }
  std::string screen() {
    std::string s;
    run({"capture-pane", "-p", "-t", "pe"}, &s);
    return s;
  }

 private:
  std::string _socket;
};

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
  pe_tmux_c tmux;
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
