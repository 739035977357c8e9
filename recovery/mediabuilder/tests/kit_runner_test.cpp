// Kit detection over the kits' registry fixtures, the tools' environment and
// the command runner over the kit's tools.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "mediabuilder/generator.h"
#include "mediabuilder/install_info.h"
#include "mediabuilder/settings.h"
#include "mediabuilder_fixture.h"
#include "platform/registry.h"

namespace {

using namespace mediabuilder_test;
using mediabuilder::CInstallInfo;
using mediabuilder::CMediaBuilderGenerator;
using winpe::kit_fixture_s;

// Describes a kit for install() to lay out; fields not named here keep the fixture's defaults. An
// empty dll stands for a kit without ssshim.dll.
kit_fixture_s kit(kit_fixture_s::kind_e kind, uint32_t major, uint32_t minor, bool tools = true, bool lower = false,
                  std::string dll = "") {
  kit_fixture_s k;
  k.kind = kind;
  k.major = major;
  k.minor = minor;
  k.deployment_tools = tools;
  k.lower_case_folders = lower;
  k.ssshim_dll = std::move(dll);
  return k;
}

// Runs every row through all the detection calls, so an ADK row also proves that no AIK is
// reported, and the other way round.
TEST(KitDetection, RegistryFixtures) {
  // The service pack is told from the version of this DLL: the first file must give 0, the second
  // 1.
  const std::string rtm = std::string(HA_PE_FIXTURES) + "/ssshim_rtm.dll";
  const std::string sp1 = std::string(HA_PE_FIXTURES) + "/ssshim_sp1.dll";
  const struct {
    const char* name;
    kit_fixture_s kit;
    // The generation is 2 for 8.1, 1 for 8.0 and 0 for a version that isn't supported, such as 10.
    // It doesn't depend on the Deployment Tools: without them the kit counts as not installed but
    // still has generation 2.
    int adk_installed, generation;
    const char16_t* kits_root;
    int aik_installed;
    const char16_t* aik_root;
    // Compared in the AIK rows alone; for an ADK the loop expects 2 whatever stands here.
    uint32_t sp1_rc;
    // -1 is the value that sp starts with, so it means that CheckAIKSP1 left its result untouched.
    int sp1;
  } cases[] = {
      {"ADK 8.1", kit(kit_fixture_s::adk, 8, 100), 1, 2, u"C:\\Program Files (x86)\\Windows Kits\\8.1", 0, u"", 2, -1},
      {"ADK 8.0", kit(kit_fixture_s::adk, 8, 0), 1, 1, u"C:\\Program Files (x86)\\Windows Kits\\8.0", 0, u"", 2, -1},
      {"ADK 10", kit(kit_fixture_s::adk, 10, 0), 1, 0, u"", 0, u"", 2, -1},
      {"ADK without Deployment Tools", kit(kit_fixture_s::adk, 8, 100, false), 0, 2,
       u"C:\\Program Files (x86)\\Windows Kits\\8.1", 0, u"", 2, -1},
      {"AIK 7", kit(kit_fixture_s::aik, 2, 0, true, false, rtm), 0, 0, u"", 1, u"C:\\Program Files\\Windows AIK", 0, 0},
      {"AIK 7 SP1", kit(kit_fixture_s::aik, 2, 0, true, false, sp1), 0, 0, u"", 1,
       u"C:\\Program Files\\Windows AIK", 0, 1},
      {"AIK 7, folders in lower case", kit(kit_fixture_s::aik, 2, 0, true, true), 0, 0, u"", 1,
       u"c:\\program files\\windows aik", 2, -1},
      {"AIK 1", kit(kit_fixture_s::aik, 1, 0, true, false, rtm), 0, 0, u"", 0, u"C:\\Program Files\\Windows AIK", 0, 0},
      {"AIK without ssshim.dll", kit(kit_fixture_s::aik, 2, 0), 0, 0, u"", 1, u"C:\\Program Files\\Windows AIK", 2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a registry of its own.
    plat::set_host_root(plat::host_root() + "/" + std::to_string(&c - cases));
    install(c.kit);
    CInstallInfo ii;
    EXPECT_EQ(ii.IsADKInstalled(), c.adk_installed);
    EXPECT_EQ(ii.GetADKGeneration(), c.generation);
    // Zeroed, so a call that fails and writes nothing compares equal to the empty root in the
    // table.
    char16_t root[520] = {};
    // The AIK installs no Windows Kits key.
    EXPECT_EQ(ii.GetKitsRoot(root, 520), c.kit.kind == kit_fixture_s::adk ? 0u : 2u);
    EXPECT_EQ(std::u16string(root), c.kits_root);
    // AIK 1 is the row where the two AIK answers differ: not installed, although GetAIKRootPath
    // still gives its folder.
    EXPECT_EQ(ii.IsAIKInstalled(), c.aik_installed);
    char16_t aik[520] = {};
    EXPECT_EQ(ii.GetAIKRootPath(aik, 520), c.kit.kind == kit_fixture_s::aik ? 0u : 2u);
    EXPECT_EQ(std::u16string(aik), c.aik_root);
    int sp = -1;
    // The row with lower-case folders gets 2, just as the one without the DLL does.
    EXPECT_EQ(ii.CheckAIKSP1(&sp), c.kit.kind == kit_fixture_s::aik ? c.sp1_rc : 2u);
    EXPECT_EQ(sp, c.sp1);
    // Generation 0 leaves no root whose files could be checked. The second loop likewise skips the
    // lower-case kit, for which CheckAIKSP1 finds no file either.
    if (c.generation)
      for (int p : {mediabuilder::PLATFORM_X86, mediabuilder::PLATFORM_AMD64}) EXPECT_EQ(ii.CheckADKFiles(p, root), 1);
    if (c.kit.kind == kit_fixture_s::aik && !c.kit.lower_case_folders)
      for (int p : {mediabuilder::PLATFORM_X86, mediabuilder::PLATFORM_AMD64}) EXPECT_EQ(ii.CheckAIKFiles(p, aik), 1);
    mediabuilder::WizardSettings s;
    // The wizard's settings must agree with the direct query, including the empty root in the AIK
    // rows.
    EXPECT_EQ(s.GetADKRootPath(), c.kits_root);
    // Leaves the row's own root, or the next row's folder would be made inside this one.
    plat::set_host_root("");
  }
}

// Three checks, two of which fail on the same missing AMD64 file, and one message in the log: a
// missing file is reported once and not on every check.
TEST(KitDetection, MissingKitFileLoggedOnce) {
  const std::string log = use_test_log();
  kit_fixture_s kit;
  // Lays out the X86 files alone, so AMD64 fails, and BOTH fails with it because it needs the two
  // sets.
  kit.platforms = {"X86"};
  install(kit);
  CInstallInfo ii;
  const std::u16string root = u"C:\\Program Files (x86)\\Windows Kits\\8.1";
  EXPECT_EQ(ii.CheckADKFiles(mediabuilder::PLATFORM_X86, root), 1);
  EXPECT_EQ(ii.CheckADKFiles(mediabuilder::PLATFORM_AMD64, root), 0);
  EXPECT_EQ(ii.CheckADKFiles(mediabuilder::PLATFORM_BOTH, root), 0);
  EXPECT_EQ(messages(log), std::vector<std::string>{
                               "!!ADKAIK File(C:\\Program Files (x86)\\Windows Kits\\8.1\\Assessment and Deployment "
                               "Kit\\Windows Preinstallation Environment\\AMD64\\Media\\bootmgr) does not exist, "
                               "operation block."});
}

// Counts the separators and adds one: "a;b" gives 2. An empty Path also gives 1, so this suits
// Paths known to have an entry.
size_t folders(const std::u16string& path) {
  size_t n = 1;
  for (char16_t c : path) n += c == u';';
  return n;
}

TEST(ToolEnvironment, KitFoldersOnThePath) {
  use_test_log();
  // The number of folders the AIK adds depends on the architecture: with the two already there,
  // X86 ends with 5 and AMD64 with 7.
  for (const auto& [arch, added] : {std::pair{u"X86", 3u}, std::pair{u"AMD64", 5u}}) {
    CMediaBuilderGenerator g;
    g.SetEnv(u"Path", u"C:\\Windows\\System32;C:\\Windows");
    g.SetEnv(u"PROCESSOR_ARCHITECTURE", arch);
    ASSERT_EQ(g.SetWinAIKPreENV(u"C:\\Program Files\\Windows AIK\\"), 0u);
    // Set as "Path" and read as "PATH": names of variables are matched without regard to case, as
    // on Windows.
    const std::u16string path = g.GetEnv(u"PATH");
    EXPECT_EQ(folders(path), 2 + added) << plat::utf16_to_utf8(path);
    // The old entries stay in front and the kit's folders follow. The root was given with a
    // trailing backslash, which must not be doubled before Tools.
    EXPECT_EQ(path.rfind(u"C:\\Windows\\System32;C:\\Windows;C:\\Program Files\\Windows AIK\\Tools\\PETools;", 0), 0u);
  }
  // Two generators that differ just in the trailing backslash of the kit's root must end with the
  // same Path.
  CMediaBuilderGenerator a, b;
  for (CMediaBuilderGenerator* g : {&a, &b}) {
    g->SetEnv(u"Path", u"C:\\Windows");
    g->SetEnv(u"PROCESSOR_ARCHITECTURE", u"AMD64");
  }
  ASSERT_EQ(a.SetWinADKPreENV(u"C:\\Kits\\8.1"), 0u);
  ASSERT_EQ(b.SetWinADKPreENV(u"C:\\Kits\\8.1\\"), 0u);
  EXPECT_EQ(a.GetEnv(u"Path"), b.GetEnv(u"Path"));
  // One folder was there before, so the ADK adds eight.
  EXPECT_EQ(folders(a.GetEnv(u"Path")), 9u);
  EXPECT_EQ(a.GetEnv(u"DISMRoot"), u"C:\\Kits\\8.1\\Assessment and Deployment Kit\\Deployment Tools\\AMD64\\Dism");
  // 87 is ERROR_INVALID_PARAMETER: an empty root is refused, not taken as the current folder.
  EXPECT_EQ(a.SetWinADKPreENV(u""), 87u);
  EXPECT_EQ(a.SetWinAIKPreENV(u""), 87u);
  // A Path that would not fit is refused, the old one kept.
  CMediaBuilderGenerator c;
  // A Path of 4090 characters leaves no room for the kit's folders. 206 is
  // ERROR_FILENAME_EXCED_RANGE; the last check shows that nothing was cut or half added.
  c.SetEnv(u"Path", std::u16string(4090, u'p'));
  c.SetEnv(u"PROCESSOR_ARCHITECTURE", u"AMD64");
  EXPECT_EQ(c.SetWinADKPreENV(u"C:\\Kits\\8.1"), 206u);
  EXPECT_EQ(c.SetWinAIKPreENV(u"C:\\AIK"), 206u);
  EXPECT_EQ(c.GetEnv(u"Path"), std::u16string(4090, u'p'));
}

// A generator whose environment points at an installed ADK fixture. The constructor ends by
// deleting the log, so the tests can count messages by index from the first command on.
struct runner_c {
  std::string log;
  CMediaBuilderGenerator g;
  runner_c() {
    log = use_test_log();
    install(kit_fixture_s{});
    g.SetEnv(u"Path", u"C:\\Windows\\System32");
    g.SetEnv(u"PROCESSOR_ARCHITECTURE", u"AMD64");
    EXPECT_EQ(g.SetWinADKPreENV(plat::utf8_to_utf16(winpe::kit_root(kit_fixture_s{}))), 0u);
    ::unlink(log.c_str());
  }
};

TEST(CommandRunner, ArgumentsOutputAndExitCodes) {
  runner_c r;
  write_tools_cfg("oscdimg.exe exit = 5\noscdimg.exe stdout = 100% complete\noscdimg.exe stdout = \n"
                  "oscdimg.exe stdout = done\n");
  // A path with blanks, quotes and a shell's marks stays one argument.
  const std::u16string iso = u"C:\\out dir\\a\" & del x; $(y).iso";
  // On a normal run the return value is the tool's own exit code.
  EXPECT_EQ(r.g.ExecuteCommand({u"oscdimg.exe", u"-lQ5Q_BMR", u"C:\\w\\ISO", iso}), 5u);
  EXPECT_EQ(r.g.ExecuteCommand({u"copype.cmd", u"amd64", u"C:\\w"}), 0u);
  EXPECT_EQ(r.g.ExecuteCommand({u"expand.exe", u"only"}), 1u);
  // Failures to start come back as Win32 codes: 2 is a file that isn't found, 87 an empty command,
  // 206 a command line that is too long.
  EXPECT_EQ(r.g.ExecuteCommand({u"bcdedit.exe"}), 2u);
  EXPECT_EQ(r.g.ExecuteCommand({}), 87u);
  EXPECT_EQ(r.g.ExecuteCommand({u"dism.exe", std::u16string(1100, u'a')}), 206u);
  const std::vector<winpe::tool_call_t> calls = winpe::read_argv_log();
  // Three of the six commands reached a tool; the others ended before anything ran.
  ASSERT_EQ(calls.size(), 3u);
  // The file name comes back whole, quote, ampersand and dollar sign included: no shell has split
  // or expanded it.
  EXPECT_EQ(calls[0], (winpe::tool_call_t{"oscdimg.exe", "-lQ5Q_BMR", "C:\\w\\ISO", plat::utf16_to_utf8(iso)}));
  EXPECT_EQ(calls[1], (winpe::tool_call_t{"copype.cmd", "amd64", "C:\\w"}));
  // A line of 71 underscores stands before and after each command's output in the log.
  const std::string rule(71, '_');
  const std::vector<std::string> m = messages(r.log);
  // Five messages of the first command and two of the second: needed before m[5] and m[6] are
  // read.
  ASSERT_GE(m.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 5),
            (std::vector<std::string>{rule, "100% complete", "", "done", rule}));
  // A command without output: the two rules with nothing between.
  EXPECT_EQ(m[5], rule);
  EXPECT_EQ(m[6], rule);
  EXPECT_EQ(m.back().rfind("ExecuteCommand -- command line(", 0), 0u);
}

TEST(CommandRunner, ToolPastTheTimeLimit) {
  runner_c r;
  write_tools_cfg("dism.exe stdout = Mounting image\ndism.exe sleep_ms = 600000\n");
  r.g.SetToolTimeLimit(300);
  // 259 is STILL_ACTIVE, the code Windows gives for a process that hasn't ended; here it reports
  // the time limit.
  EXPECT_EQ(r.g.ExecuteCommand({u"dism.exe", u"/mount-wim", u"/wimfile:C:\\w\\winpe.wim"}), 259u);
  const std::vector<std::string> m = messages(r.log);
  ASSERT_EQ(m.size(), 4u);
  std::smatch group;
  // An ASSERT, because the group's number is taken from the match further down.
  ASSERT_TRUE(std::regex_search(m[0], group, std::regex("still ran after 300 ms, its process group ([0-9]+) ended")))
      << m[0];
  errno = 0;
  // Signal 0 sends nothing and only asks whether the target exists; the minus sign addresses the
  // whole process group. ESRCH then means that no process of the group is left, children of the
  // tool included. errno is cleared first so that no older value is read.
  EXPECT_EQ(::kill(-pid_t(std::stol(group[1])), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // What the tool wrote before it was ended is logged.
  EXPECT_EQ(m[2], "Mounting image");
}

TEST(CommandRunner, DiscardMountImage) {
  runner_c r;
  // A work folder that is missing or has an empty name gives 87 before any tool is run, as the
  // empty argument log shows.
  EXPECT_EQ(r.g.DiscardMountImage(true, true, u"C:\\nowork"), 87u);
  EXPECT_EQ(r.g.DiscardMountImage(true, true, u""), 87u);
  EXPECT_TRUE(winpe::read_argv_log().empty());
  plat::make_dirs(host_c("work/mount/Windows"));  // an image mounted there
  write_tools_cfg("dism.exe exit = 50\n");
  // With both flags false the call succeeds and does nothing: no dism.exe call is logged for it
  // and the folder stays.
  EXPECT_EQ(r.g.DiscardMountImage(false, false, u"C:\\work"), 0u);
  // When dism.exe fails its code is passed on and the work folder is kept, since an image may
  // still be mounted below it.
  EXPECT_EQ(r.g.DiscardMountImage(true, true, u"C:\\work"), 50u);
  EXPECT_EQ(mediabuilder::IsDirectoryExist(u"C:\\work"), 1);
  write_tools_cfg("");
  EXPECT_EQ(r.g.DiscardMountImage(true, true, u"C:\\work"), 0u);
  EXPECT_EQ(mediabuilder::IsDirectoryExist(u"C:\\work"), 0);
  const std::vector<winpe::tool_call_t> calls = winpe::read_argv_log();
  // The failed unmount and the repeated one; the calls with 87 and the one with false flags added
  // none.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (winpe::tool_call_t{"dism.exe", "/unmount-wim", "/mountdir:C:\\work\\mount", "/discard"}));
}

}  // namespace
