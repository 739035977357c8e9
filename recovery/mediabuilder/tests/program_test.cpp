// The mediabuilder program in its own processes: one instance per host, an
// ISO built from the command line, its exit code, and the wizard in the
// terminal (line mode through a pipe, full screen under tmux).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "mediabuilder/mediabuilder_app.h"
#include "mediabuilder_fixture.h"
#include "platform/process.h"
#include "tmux_session.h"
#include "wait_for.h"

namespace program_tests {

using namespace mediabuilder_test;
using strings = std::vector<std::string>;

// The child programs get these instead of values from the machine that runs the tests. Temp names
// the folder that set_up_program creates, and the locale makes en-US the local language.
const strings tool_env = {"Temp=C:\\tmp", "Path=C:\\Windows\\System32", "PROCESSOR_ARCHITECTURE=AMD64",
                          "LC_ALL=en_US.UTF-8"};

// The program with its catalogue and configuration file in C:\mb, and the ADK fixture.
std::string set_up_program() {
  namespace fs = std::filesystem;
  // The program finds its catalogue, boot stores and configuration in its own folder and writes
  // its log there, so all of them go to C:\mb together with a copy of the program.
  plat::make_dirs(host_c("mb"));
  plat::make_dirs(host_c("tmp"));
  const fs::path built(MEDIABUILDER_PATH);
  for (const char* f : {"mediabuilderRes.ENU.res", "mediabuilderRes.ENU.TXT.2004"})
    fs::copy_file(fs::path(MEDIABUILDER_RES_DIR) / f, host_c(std::string("mb/") + f), fs::copy_options::overwrite_existing);
  // Overwriting lets a test set up the same tree again; without the option copy_file fails on a
  // file that exists.
  fs::copy_file(built, host_c("mb/mediabuilder"), fs::copy_options::overwrite_existing);
  // The boot stores its build wrote beside it.
  for (const char* n : {"2002", "2003", "2011"}) {
    const std::string f = std::string("mediabuilderRes.ENU.BootF.") + n;
    fs::copy_file(built.parent_path() / f, host_c("mb/" + f), fs::copy_options::overwrite_existing);
  }
  // Written as a temporary stream, so the file is closed before the program starts. The
  // two-platform test finds TDX again in the ISO's name and in the boot entries.
  std::ofstream(host_c("mb/MBLDFileList.ini"))
      << "[ProductInfo]\nFamily=QV Keldrane\nName=TDX\nVersion=16.5\nBuild=1234\nCDLabel=TDX_BMR_CD\n";
  // The ADK is the kit each test starts with. A test that needs the AIK installs it after this.
  install(winpe::kit_fixture_s{});
  return host_c("mb/mediabuilder");
}

// 999 stays in code when the process did not start or gave no exit code, so such a run cannot pass
// for a success.
struct run_s {
  uint32_t code = 999;
  std::string out, err;
};

// A run with its standard input from a file (no shell between).
run_s run(const strings& argv, const std::string& input = "/dev/null") {
  run_s r;
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  o.environment = tool_env;
  // The child takes over descriptor 0 of the test process. It is therefore pointed at the input
  // file just for the start and put back right after, so later code reads the old input again.
  const int saved = ::dup(0);
  const int fd = ::open(input.c_str(), O_RDONLY);
  // EXPECT and not ASSERT, because ASSERT returns without a value and works only in functions that
  // return void.
  EXPECT_GE(fd, 0);
  ::dup2(fd, 0);
  ::close(fd);
  // The result is kept and checked only after descriptor 0 is restored, so a failed start leaves
  // the test's own input in order.
  const bool started = p.start(argv, o);
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_TRUE(started);
  if (!started) return r;
  EXPECT_TRUE(p.wait(300'000));
  EXPECT_TRUE(p.exit_code(&r.code));
  // Taken after the process has ended, so the text is complete.
  p.take_output(&r.out, &r.err);
  return r;
}

// The program's log: its start-up's two blank lines come first, so a new
// file has no byte-order mark; UTF-16LE all the same.
std::vector<std::string> program_log() {
  // The file is read afresh on each call, so a test can poll it while the program is still
  // writing.
  std::string b = file_bytes(host_c("mb/mediabuilder.log"));
  if (b.size() >= 2 && b[0] == '\xFF' && b[1] == '\xFE') b.erase(0, 2);
  const std::string all = plat::utf16_to_utf8(plat::utf16le_units(b.data(), b.size()));
  std::vector<std::string> out;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find("\r\n", at);
    if (end == std::string::npos) end = all.size();
    // Empty lines are skipped, among them the two blank ones of the start-up. A last line without
    // a line end runs to the end of the text, and the step of two then ends the loop.
    if (end > at) out.push_back(message_of(all.substr(at, end - at)));
    at = end + 2;
  }
  return out;
}

// Compares the whole message, so an expected line must be complete, including its return value and
// full stop.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(MediaBuilderProgram, CommandLineBuildMakesTheIsoAndFailingBuildsTellTheirStep) {
  const std::string program = set_up_program();
  plat::make_dirs(host_c("iso"));
  const run_s ok = run({program, "/pf", "2", "/d", "C:\\iso\\pe.iso", "/l", "E"});
  EXPECT_EQ(ok.code, 0u) << ok.err;
  const std::string iso = host_c("iso/pe.iso");
  struct stat st {};
  // ASSERT, because listing the ISO below makes sense only if the file exists.
  ASSERT_EQ(::stat(iso.c_str(), &st), 0);
  plat::process_c x;
  plat::process_options_s o;
  o.capture = true;
  // The ISO is opened with an outside tool, so the check does not rest on the program's own idea
  // of what it wrote.
  ASSERT_TRUE(x.start({"/usr/bin/xorriso", "-indev", iso, "-find", "/", "-type", "f"}, o));
  ASSERT_TRUE(x.wait(plat::process_c::infinite));
  std::string files, err;
  x.take_output(&files, &err);
  EXPECT_NE(files.find("boot.wim"), std::string::npos) << files << err;
  const std::vector<std::string> log = program_log();
  EXPECT_TRUE(has(log, "-----------Begin working-----------"));
  EXPECT_TRUE(has(log, "APP Launched -- Found Windows ADK for Windows 8 is installed!"));
  EXPECT_TRUE(has(log, "CMediaBuilderApp Command Line is: /pf 2 /d C:\\iso\\pe.iso /l E"));
  EXPECT_TRUE(has(log,
                  "CMediaBuilderApp::GenWinPEImageFromCmdLine -- Create customize PEDR image finish by command line, "
                  "return value[0]."));

  // The kit's copype fails: the exit code is the step's.
  write_tools_cfg("copype.cmd exit = 1\n");
  const run_s failed = run({program, "/pf", "2", "/d", "C:\\iso\\two.iso"});
  write_tools_cfg("");
  // 101 is the copype step, the same number the working page gets for its status line. The failed
  // build must leave no ISO behind either.
  EXPECT_EQ(failed.code, 101u) << failed.err;
  EXPECT_NE(::stat(host_c("iso/two.iso").c_str(), &st), 0);

  // A rejected command line builds nothing and ends with its line.
  const run_s bad = run({program, "/pf", "3", "/d"});
  // A rejected line ends with 0 just like a finished build, so the log is what tells the two
  // apart.
  EXPECT_EQ(bad.code, 0u);
  EXPECT_TRUE(has(program_log(),
                  "CMediaBuilderApp input params has problem(/pf 3 /d), exit..."));
}

TEST(MediaBuilderProgram, HelpOnlyAndTheWizardsPageFlowInLineMode) {
  const std::string program = set_up_program();
  // TMPDIR must be set in the test's environment, since a std::string cannot be made from a null
  // pointer.
  const std::string script = std::string(std::getenv("TMPDIR")) + "/script";
  std::ofstream(script) << "press 1\n";
  // The help switch stands between valid build arguments and wins over them: the box is shown, the
  // scripted press of 1 closes it, and no ISO is made.
  const run_s help = run({program, "--plain", "/pf", "2", "/?", "/d", "C:\\iso\\h.iso"}, script);
  EXPECT_EQ(help.code, 0u);
  EXPECT_NE(help.out.find("== Command line =="), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("/?  this help"), std::string::npos) << help.out;
  struct stat st {};
  EXPECT_NE(::stat(host_c("iso/h.iso").c_str(), &st), 0);

  // 12324 is Next and 12323 is Back; 2003 is the AIK radio and 2002 the ADK. The script goes to
  // the entry page and back, chooses the AIK and lands on the welcome page, goes back, returns to
  // the ADK, and passes the entry page to the platform page, where 2 cancels.
  std::ofstream(script) << "press 12324\npress 12323\ncheck 2003 1\npress 12324\npress 12323\ncheck 2002 1\n"
                           "press 12324\npress 12324\npress 2\n";
  const run_s wizard = run({program, "--plain"}, script);
  EXPECT_EQ(wizard.code, 0u) << wizard.err;
  const std::string& out = wizard.out;
  // Each search starts at the previous hit, so the checks prove the order of the pages as well as
  // their presence. A page not found gives npos, and the searches after it then fail too.
  const size_t kit = out.find("== Boot Media Builder - Deployment kit ==");
  const size_t entry = out.find("== Boot Media Builder - ISO file or USB stick ==", kit);
  const size_t welcome = out.find("== Boot Media Builder - Welcome ==", entry);
  const size_t platform = out.find("== Boot Media Builder - Platform ==", welcome);
  EXPECT_NE(kit, std::string::npos) << out;
  EXPECT_NE(entry, std::string::npos) << "the installed ADK skips the welcome page\n" << out;
  EXPECT_NE(welcome, std::string::npos) << "the AIK is not installed\n" << out;
  EXPECT_NE(platform, std::string::npos) << out;
  EXPECT_EQ(out.find("12323 button"), out.find("12323 button", kit)) << "no Back on the kit page";
  const std::vector<std::string> log = program_log();
  EXPECT_TRUE(has(log, "CPageSelADKAIK -- Windows AIK option is selected, but AIK is not installed, show welcome page."));
  EXPECT_TRUE(has(log, "-----------End working-----------"));
}

TEST(MediaBuilderProgram, TheWizardUnderTmuxAndASecondInstance) {
  const std::string program = set_up_program();
  ha_test::tmux_c tmux("wizard");
  // The session is detached and has a fixed size, so what is on the screen does not depend on the
  // terminal the tests run in.
  strings start = {"new-session", "-d", "-s", "wizard", "-x", "100", "-y", "30"};
  // Each variable is handed to the session by its own -e, because the program is started by tmux
  // and not by this process.
  for (const std::string& e : tool_env) start.insert(start.end(), {"-e", e});
  start.push_back(program);
  ASSERT_TRUE(tmux.run(start));
  // Polls the screen, as the program draws in its own time. The checks for text that must be
  // absent come only after a wait for text that must be present.
  auto shows = [&](const char* text) {
    return ha_test::wait_for([&] { return tmux.screen().find(text) != std::string::npos; });
  };
  ASSERT_TRUE(shows("(*) Windows ADK for Windows 8")) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("< Back"), std::string::npos) << tmux.screen();

  // The second start ends at once with its line, the first one goes on.
  const run_s second = run({program, "/pf", "2", "/d", "C:\\iso\\second.iso"});
  EXPECT_EQ(second.code, 0u);
  EXPECT_NE(second.err.find(mediabuilder::second_instance_line), std::string::npos) << second.err;

  // Tab to Next past the AIK radio; the focus keeps its place, which on the
  // entry page (two radios and the note before the buttons) is Cancel: back to Next.
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "wizard", "Tab", "Tab", "Enter"}));
  ASSERT_TRUE(shows("ISO file or USB stick")) << tmux.screen();
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "wizard", "BTab", "Enter"}));
  ASSERT_TRUE(shows("Platform and target")) << tmux.screen();
}

}  // namespace program_tests

namespace program_tests {

TEST(MediaBuilderProgram, AikWithoutSp1BuildsOnlyTheLocalLanguage) {
  const std::string program = set_up_program();
  // This replaces the choice of kit for the run: an AIK 2.0 whose ssshim.dll is the one without
  // SP1.
  winpe::kit_fixture_s aik;
  aik.kind = winpe::kit_fixture_s::aik;
  aik.major = 2;
  aik.minor = 0;
  aik.ssshim_dll = std::string(HA_PE_FIXTURES) + "/ssshim_rtm.dll";
  install(aik);
  const run_s other = run({program, "/pf", "2", "/d", "C:\\iso\\j.iso", "/a", "I", "/l", "EJ"});
  EXPECT_EQ(other.code, 87u) << "stopped without a build, which is no success";
  const std::vector<std::string> log = program_log();
  EXPECT_TRUE(has(log, "APP Launched -- Found Windows AIK for Windows 7 is installed, no SP1!"));
  EXPECT_TRUE(has(log, "CMediaBuilderApp::GenWinPEImageFromCmdLine -- Local language is en-US"));
  EXPECT_TRUE(has(log, "CMediaBuilderApp::GenWinPEImageFromCmdLine -- You select AIK, but NO SP1 on the ENV."));
  EXPECT_TRUE(has(log, std::string(69, '*')));
  // This line would mean that the kit's environment had been set, so its absence shows that the
  // run stopped before the build began.
  EXPECT_FALSE(has(log, "CMediaBuilderApp::GenWinPEImageFromCmdLine -- Set WADK/AIK environment into Current system SUCCEED!"));
}

TEST(MediaBuilderProgram, TheSystemLanguagesCatalogueElseTheEnglishOne) {
  const std::string program = set_up_program();
  const std::string script = std::string(std::getenv("TMPDIR")) + "/cancel";
  std::ofstream(script) << "press 2\n";
  // Returns the first line of the output, which is the caption of the first page. The script's
  // press 2 cancels there, so the program ends by itself.
  auto caption = [&](const char* locale) {
    run_s r;
    plat::process_c p;
    plat::process_options_s o;
    o.capture = true;
    // The LC_ALL of tool_env is left out before the wanted one is added. With two entries of the
    // same name it would be open which one counts. This is also why run() is not used, as it
    // passes tool_env unchanged.
    for (const std::string& e : tool_env)
      if (e.rfind("LC_ALL=", 0) != 0) o.environment.push_back(e);
    o.environment.push_back(std::string("LC_ALL=") + locale);
    const int saved = ::dup(0);
    const int fd = ::open(script.c_str(), O_RDONLY);
    ::dup2(fd, 0);
    ::close(fd);
    const bool started = p.start({program, "--plain"}, o);
    ::dup2(saved, 0);
    ::close(saved);
    // The wait is skipped when the start failed, because there is then no process to wait for.
    EXPECT_TRUE(started && p.wait(60'000));
    p.take_output(&r.out, &r.err);
    return r.out.substr(0, r.out.find('\n'));
  };
  // Has to come before the Japanese catalogue is written, as it shows the fallback to English for
  // the same locale that finds its own file below.
  EXPECT_EQ(caption("ja_JP.UTF-8"), "== Boot Media Builder - Deployment kit ==") << "only the English one is there";
  std::string jpn = file_bytes(host_c("mb/mediabuilderRes.ENU.res"));
  // Old and new text are both 24 characters, the new one filled up with a blank, so the rest of
  // the file keeps its place. If the catalogue's title changes, find returns npos and replace
  // throws.
  jpn.replace(jpn.find("200 \"Boot Media Builder\""), 24, "200 \"JPN Media Builder\" ");
  std::ofstream(host_c("mb/mediabuilderRes.JPN.res")) << jpn;
  EXPECT_EQ(caption("ja_JP.UTF-8"), "== JPN Media Builder - Deployment kit ==");
  // The Japanese file must not serve other languages: French has no catalogue and still gets the
  // English one.
  EXPECT_EQ(caption("fr_FR.UTF-8"), "== Boot Media Builder - Deployment kit ==");
}

}  // namespace program_tests

namespace program_tests {

// The files of an ISO as xorriso lists them ("/path"), the stand-in's hidden boot files left out.
strings iso_listing(const std::string& iso) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  EXPECT_TRUE(p.start({"/usr/bin/xorriso", "-indev", iso, "-find", "/", "-type", "f"}, o));
  EXPECT_TRUE(p.wait(plat::process_c::infinite));
  std::string out, err;
  p.take_output(&out, &err);
  strings files;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string l = out.substr(at, end - at);
    at = end + 1;
    // xorriso puts each path in single quotes, and other lines of its output are passed over. The
    // length test keeps a lone quote from counting as both the first and the last character.
    if (l.size() < 2 || l.front() != '\'' || l.back() != '\'') continue;
    l = l.substr(1, l.size() - 2);
    if (l.rfind("/oscdimg.boot/", 0) != 0) files.push_back(l);
  }
  // Sorted by byte, so an expected list must have capitals before small letters, as /X86 before
  // /boot.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(MediaBuilderProgram, FromTheWelcomePageToATwoPlatformIso) {
  const std::string program = set_up_program();
  // The platform page refuses a target with less than 1 GiB free, so C: gets 10 GiB.
  std::ofstream(plat::host_root() + "/volume_facts.cfg") << "C: free=10737418240\n";
  plat::make_dirs(host_c("out"));
  ha_test::tmux_c tmux("wizard");
  // A taller window than in the other tmux test, since the checks see only what is on the screen
  // and line mode lists a page's controls below each other.
  strings start = {"new-session", "-d", "-s", "wizard", "-x", "120", "-y", "50"};
  for (const std::string& e : tool_env) start.insert(start.end(), {"-e", e});
  start.insert(start.end(), {program, "--plain"});
  ASSERT_TRUE(tmux.run(start));
  auto shows = [&](const char* text) {
    return ha_test::wait_for([&] { return tmux.screen().find(text) != std::string::npos; });
  };
  auto line = [&](const std::string& command, const char* then) {
    // With -l tmux types the text as it stands and does not look for key names in it. Enter
    // therefore has to be sent by a second command.
    EXPECT_TRUE(tmux.run({"send-keys", "-t", "wizard", "-l", command}));
    EXPECT_TRUE(tmux.run({"send-keys", "-t", "wizard", "Enter"}));
    return shows(then);
  };
  ASSERT_TRUE(shows("== Boot Media Builder - Deployment kit ==")) << tmux.screen();
  // The AIK is not installed: the welcome page; back, the ADK, and on to the entry page.
  ASSERT_TRUE(line("check 2003 1", "ok"));
  ASSERT_TRUE(line("press 12324", "== Boot Media Builder - Welcome ==")) << tmux.screen();
  ASSERT_TRUE(line("press 12323", "2003 radio")) << tmux.screen();
  ASSERT_TRUE(line("check 2002 1", "ok"));
  ASSERT_TRUE(line("press 12324", "== Boot Media Builder - ISO file or USB stick ==")) << tmux.screen();
  ASSERT_TRUE(line("press 12324", "== Boot Media Builder - Platform ==")) << tmux.screen();
  // C:\out exists already, so Next asks no question about creating it.
  ASSERT_TRUE(line("set 2007 C:\\out", "ok"));
  ASSERT_TRUE(line("press 12324", "== Boot Media Builder - Languages ==")) << tmux.screen();
  ASSERT_TRUE(line("press 12324", "== Boot Media Builder - Drivers ==")) << tmux.screen();
  ASSERT_TRUE(line("press 12324", "== Boot Media Builder - Building the medium ==")) << tmux.screen();
  // The worker starts a second later and ends with the result view.
  ASSERT_TRUE(ha_test::wait_for([] {
    return has(program_log(), "CPageWorking::ThreadWorking -- Create customize PEDR image finish, return value[0].");
  })) << tmux.screen();
  ASSERT_TRUE(ha_test::wait_for([] {
    return has(program_log(), "CPageWorking::ThreadWorking -- Show final result information...");
  }));
  // Line mode lists the controls only after a command: the result view once the window thread has shown it.
  ASSERT_TRUE(ha_test::wait_for([&] {
    tmux.run({"send-keys", "-t", "wizard", "-l", "show"});
    tmux.run({"send-keys", "-t", "wizard", "Enter"});
    return tmux.screen().find("The ISO file is ready.") != std::string::npos;
  })) << tmux.screen();
  std::string iso;
  // The folder was made by this test and the build puts one file in it, so the loop ends with the
  // ISO's path. An empty folder leaves the string empty and the next check fails.
  for (const auto& e : std::filesystem::directory_iterator(host_c("out"))) iso = e.path().string();
  EXPECT_NE(iso.find("TDX_BMR_x86x64_w8_"), std::string::npos) << iso;
  // Each platform has its own boot.wim, and there is one BCD for each way of booting, in /boot and
  // under /EFI.
  EXPECT_EQ(iso_listing(iso), (strings{"/AMD64/Sources/boot.wim", "/EFI/Microsoft/boot/BCD", "/X86/Sources/boot.wim",
                                       "/boot/BCD"}));
  plat::process_c x;
  plat::process_options_s quiet;
  quiet.capture = true;
  // The -osirrox on setting is what lets xorriso copy files out of the image to the disk.
  ASSERT_TRUE(x.start({"/usr/bin/xorriso", "-indev", iso, "-osirrox", "on", "-extract", "/boot/BCD", host_c("bcd")}, quiet));
  ASSERT_TRUE(x.wait(plat::process_c::infinite));
  // With both platforms on the medium, AMD64 is the default entry and X86 the other choice. The
  // paths must lead to the two images listed above; Windows ignores the difference between
  // Boot.wim and boot.wim.
  EXPECT_EQ(bcd_entries(host_c("bcd")), (strings{"default TDX Recovery (AMD64) \\AMD64\\Sources\\Boot.wim",
                                                 "other TDX Recovery (X86) \\X86\\Sources\\Boot.wim"}));
  // 12325 is Finish. The closing line in the log then shows that the program went through its
  // normal end.
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "wizard", "-l", "press 12325"}));
  ASSERT_TRUE(tmux.run({"send-keys", "-t", "wizard", "Enter"}));
  EXPECT_TRUE(ha_test::wait_for([] { return has(program_log(), "-----------End working-----------"); }));
}

}  // namespace program_tests
