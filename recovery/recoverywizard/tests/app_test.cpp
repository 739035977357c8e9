// The program's start: its switches, the language run and the refusal
// outside Windows PE across a real process, the resource catalogue of a
// language, the language and layout applied through wpeutil (and refused
// when they are no locale or layout), the restore records' copies, the step
// factory and the crash dump.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "env_scope.h"
#include "named_event/named_event.h"
#include "platform/host_root.h"
#include "platform/netcfg.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "recoverywizard/app.h"
#include "recoverywizard/context.h"
#include "recoverywizard/frame.h"
#include "recoverywizard/init_step.h"
#include "wait_for.h"
#include "winpe/kit.h"
#include "wizard_fixture.h"

namespace {

using wizard_test::root;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces are the end iterator. A file that isn't there yet gives an empty string, so a
  // screen can be polled before the program has created it.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the "Applied" value of a section. The default is empty, so a missing value and an empty
// one look the same to the caller.
std::u16string applied(const std::string& file, const char16_t* section) {
  char16_t buf[260] = {};
  const std::u16string f = plat::utf8_to_utf16(file);
  // The call returns the number of characters it copied, which becomes the length of the string.
  return std::u16string(buf, plat::get_private_profile_string(section, u"Applied", u"", buf, 260, f.c_str()));
}

// Gives the recorded runs of the tool in order, as name, command and value. A run with any other
// number of parts is left out of the count.
std::vector<winpe::tool_call_t> wpeutil_calls() {
  std::vector<winpe::tool_call_t> out;
  for (const auto& c : winpe::read_argv_log())
    if (c.size() == 3 && c[0] == "wpeutil.exe") out.push_back(c);
  return out;
}

// A Windows PE host: X: with its system folder, Wpeutil there, the
// program's folder {system}\DR with the catalogues.
struct pe_host_s {
  std::string sys, dr;
  explicit pe_host_s(bool mini_nt = true) {
    wizard_test::drives({{"X", "fixed"}, {"E", "removable"}});
    // The temporary stream closes at the end of the statement, so the facts are on disk before the
    // next line.
    std::ofstream(root() + "/host_facts.cfg") << "system_root = X:\\windows\nmemory_mib = 4096\n";
    sys = root() + "/drives/X/windows/system32";
    dr = sys + "/DR";
    std::filesystem::create_directories(dr + "/Log");
    // Overwriting lets a test build this host more than once, as the unattended language cases do
    // in their loop.
    std::filesystem::copy_file(WINPE_TOOL_PATH, sys + "/Wpeutil.exe", std::filesystem::copy_options::overwrite_existing);
    for (const char* r : {"recoverywizardRes.ENU.res", "recoverywizardRes.GRM.res"})
      std::filesystem::copy_file(std::string(WIZARD_RES_DIR) + "/" + r, dr + "/" + r,
                                 std::filesystem::copy_options::overwrite_existing);
    // The key's existence is the whole mark of Windows PE; no value is put in it. Without it the
    // program shows its refusal and ends.
    if (mini_nt) {
      plat::hkey_t k = nullptr;
      EXPECT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, wizard::mini_nt_key, plat::KEY_ALL_ACCESS, &k, nullptr),
                0u);
      plat::reg_close_key(k);
    }
  }
  std::string language_file() const { return dr + "/Language.BMR"; }
};

// Both / and - mark a switch and case doesn't matter. Unknown switches, plain words and a mark
// with nothing after it change nothing, and auto_reboot keeps its 1 throughout.
TEST(StartUp, TheSwitchesAsTheLauncherGivesThem) {
  const struct {
    std::vector<std::u16string> args;
    int migonly, language;
  } cases[] = {
      {{u"/SelLanguage"}, 0, 1},
      {{u"-selLANGUAGE"}, 0, 1},
      {{u"SelLanguage"}, 0, 0},  // no flag mark: ignored
      {{u"/migonly", u"-SELLANGUAGE"}, 1, 1},
      {{u"/MigOnly", u"/other", u"plain"}, 1, 0},
      {{u"/", u"-"}, 0, 0},
  };
  for (const auto& c : cases) {
    wizard::CBMRCmdLine cmd;
    cmd.Parse(c.args);
    EXPECT_EQ(cmd.migonly, c.migonly) << plat::utf16_to_utf8(c.args[0]);
    EXPECT_EQ(cmd.sel_language, c.language) << plat::utf16_to_utf8(c.args[0]);
    EXPECT_EQ(cmd.auto_reboot, 1);
  }
}

TEST(StartUp, LocaleAndLayoutForms) {
  // A language of two or three small letters, alone or followed by a hyphen and a region of two or
  // a script of four letters.
  for (const char16_t* good : {u"de-DE", u"en-US", u"fil-PH", u"zh-Hans", u"de", u"sr-Latn"})
    EXPECT_TRUE(wizard::locale_name_fits(good)) << plat::utf16_to_utf8(good);
  // The whole string has to fit: a good start such as "de-DE" doesn't save one with a space or
  // more text after it. "de-D" is one letter short and "de-DEUTS" has five where four is the most.
  for (const char16_t* bad : {u"", u"de-DE; reboot", u"DE-de", u"d", u"dddd", u"de-", u"de-D", u"de-DEUTS", u"de_DE",
                              u"de-DE ", u"-de"})
    EXPECT_FALSE(wizard::locale_name_fits(bad)) << plat::utf16_to_utf8(bad);
  // Four hexadecimal digits, a colon and eight more, in either case. "0409:000004090" fails below
  // by its ninth digit.
  for (const char16_t* good : {u"0409:00000409", u"0407:00000407", u"abcd:ABCDEF01"})
    EXPECT_TRUE(wizard::keyboard_layout_fits(good));
  for (const char16_t* bad : {u"", u"0407:zz", u"0407-00000407", u"0409:000004090", u"0409:0000040 ", u"409:00000409"})
    EXPECT_FALSE(wizard::keyboard_layout_fits(bad)) << plat::utf16_to_utf8(bad);
}

struct AppLanguage : ::testing::Test {
  // The order of the members matters: the host's drives and facts exist before the context and the
  // app are built, and the scope makes ctx the current context before app needs one.
  pe_host_s host;
  ui::message_queue_c q;
  wizard::CDRContextImp ctx{&q, nullptr};
  wizard::context_scope_c scope{ctx};
  wizard::CRecoverywizardApp app{q, ui::terminal_options_s{}, true};
  // Points the app at the folder that holds the catalogues and Language.BMR.
  void SetUp() override { app.program_folder = host.dr; }
};

TEST_F(AppLanguage, TheCatalogueOfTheDefaultLocaleOrTheEnglishOne) {
  // The entries name .dll files while the host holds .res files: the loader finds the one for the
  // other and still reports the .dll name. The entry for it-IT points out of the folder, at a
  // catalogue that isn't to be taken.
  std::ofstream(host.language_file()) << "[Resources]\nde-DE=recoverywizardRes.GRM.dll\nfr-FR=recoverywizardRes.FRA.dll\n"
                                         "it-IT=..\\recoverywizardRes.GRM.dll\n";
  const struct {
    const char* lang;
    const char16_t* language;
    const char* loaded;
  } cases[] = {
      {"de_DE.UTF-8", u"", "recoverywizardRes.GRM.dll"},  // empty "Applied": the system's locale
      {"C", u"de-DE", "recoverywizardRes.GRM.dll"},
      {"C", u"fr-FR", "recoverywizardRes.ENU.dll"},  // the named file is missing
      {"C", u"it-IT", "recoverywizardRes.ENU.dll"},  // no single name
      {"C", u"", "recoverywizardRes.ENU.dll"},
  };
  for (const auto& c : cases) {
    env_scope_c lang("LANG", c.lang);
    // LC_ALL and LC_MESSAGES outrank LANG, so both are emptied to keep the test machine's own
    // locale out.
    env_scope_c all("LC_ALL", "");
    env_scope_c messages("LC_MESSAGES", "");
    ASSERT_TRUE(app.LoadResourceModule(c.language)) << c.lang;
    ASSERT_NE(ui::current_resources(), nullptr);
    EXPECT_EQ(ui::current_resources()->name(), c.loaded) << c.lang << " " << plat::utf16_to_utf8(c.language);
  }
  // Without even the English catalogue the start stops with the program's own text.
  std::filesystem::remove(host.dr + "/recoverywizardRes.ENU.res");
  // Catches the box in memory, so the failing start doesn't wait for a user and its text can be
  // compared.
  ui::scripted_message_box_c boxes;
  ui::message_box_scope_c box_scope(boxes);
  env_scope_c lang("LANG", "C");
  // The German catalogue is still in the folder, but the fallback is the English one alone, so the
  // load fails.
  EXPECT_FALSE(app.LoadResourceModule(u"fr-FR"));
  ASSERT_EQ(boxes.shown().size(), 1u);
  // The text names the catalogue that was asked for, not the English one tried after it.
  EXPECT_EQ(boxes.shown()[0].text, u"Failed to load resource file recoverywizardRes.FRA.dll");
}

TEST_F(AppLanguage, ADialogClosedWithoutAChoice) {
  env_scope_c all("LC_ALL", "");
  env_scope_c messages("LC_MESSAGES", "");
  app.run_modal = [](ui::presenter_i&) {};  // closed, nothing confirmed
  {
    // Confined to this block so that the second half of the test can set LANG anew.
    env_scope_c lang("LANG", "de_DE.UTF-8");
    app.SelectAndApplyLanguage();
  }
  // With nothing confirmed the system's locale is applied, while the layout is the default one and
  // not one derived from German.
  EXPECT_EQ(applied(host.language_file(), u"Languages"), u"de-DE");
  EXPECT_EQ(applied(host.language_file(), u"KeyboardLayout"), u"0409:00000409");
  const std::vector<winpe::tool_call_t> want{{"wpeutil.exe", "SetMuiLanguage", "de-DE"},
                                             {"wpeutil.exe", "SetUserLocale", "de-DE"},
                                             {"wpeutil.exe", "SetKeyboardLayout", "0409:00000409"}};
  EXPECT_EQ(wpeutil_calls(), want);
  // What the tool recorded for the running system.
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_CURRENT_USER, u"Control Panel\\International", plat::KEY_READ, &k), 0u);
  char16_t v[64] = {};
  // The size goes in as the buffer's length in bytes, not characters.
  uint32_t type = 0, size = sizeof v;
  EXPECT_EQ(plat::reg_query_value(k, u"LocaleName", &type, v, &size), 0u);
  plat::reg_close_key(k);
  EXPECT_EQ(std::u16string(v), u"de-DE");

  // No locale at all: both still written, the language empty, nothing run.
  env_scope_c lang("LANG", "C");
  app.SelectAndApplyLanguage();
  EXPECT_EQ(applied(host.language_file(), u"Languages"), u"");
  // The layout is written although nothing is run for it.
  EXPECT_EQ(applied(host.language_file(), u"KeyboardLayout"), u"0409:00000409");
  // The log of calls adds up over the test, so these are the three of the first run.
  EXPECT_EQ(wpeutil_calls().size(), 3u);
}

TEST(AppUnattendedLanguage, OnlyALocaleAndALayoutReachWpeutil) {
  // One bad value is enough to stop all three calls: in the second case the language is fine and
  // still isn't set. The last case shows that the same file with two good values does get through.
  const struct {
    const char* language;
    const char* layout;
    size_t calls;
  } cases[] = {
      {"de-DE; reboot", "0407:00000407", 0},
      {"de-DE", "0407:zz", 0},
      {"de-DE\" /x", "0407:00000407", 0},
      {"de-DE", "0407:00000407", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    pe_host_s host;
    std::ofstream(root() + "/drives/E/Unattended.BMR")
        << "[LanguageSettings]\nAutoLanguageSel=1\nLanguage=" << c.language << "\nKeyboardLayout=" << c.layout << "\n";
    // The counts below are per case, so calls left from an earlier one must not be seen.
    std::filesystem::remove(root() + "/" + winpe::argv_log_rel);
    ui::message_queue_c q;
    wizard::CDRContextImp ctx{&q, nullptr};
    wizard::context_scope_c scope{ctx};
    wizard::CRecoverywizardApp app{q, ui::terminal_options_s{}, true};
    app.program_folder = host.dr;
    bool shown = false;
    // Records a dialog instead of showing it; none may appear when the settings file chooses.
    app.run_modal = [&](ui::presenter_i&) { shown = true; };
    app.SelectAndApplyLanguage();
    EXPECT_FALSE(shown);  // the unattended settings choose
    EXPECT_EQ(wpeutil_calls().size(), c.calls);
    // The layout is the last of the three calls, after the two for the language.
    if (c.calls) EXPECT_EQ(wpeutil_calls()[2], (winpe::tool_call_t{"wpeutil.exe", "SetKeyboardLayout", c.layout}));
  }
}

TEST(Records, CopiesAreDeepAndAssignmentKeepsTheSourcesEntries) {
  wizard::disk_entry_s e;
  e.texts[0] = u"disk";
  e.head[7] = 7;
  wizard::disk_mapping_s five;
  // Five entries, so that the assignment has to shrink the list to one and not just overwrite its
  // beginning.
  for (int i = 0; i < 5; ++i) five.first_entries.push_back(e);
  wizard::disk_mapping_s one;
  one.source = 2;
  one.first_size = 1 << 20;
  one.first_entries.push_back(e);
  five = one;
  EXPECT_EQ(five.first_entries.size(), 1u);
  EXPECT_EQ(five.source, 2);
  EXPECT_EQ(five.first_size, 1u << 20);
  // Changed after the assignment: a shared entry would show the new text in five as well. The copy
  // made next comes after the change and so does carry it.
  one.first_entries[0].texts[0] = u"changed";
  EXPECT_EQ(five.first_entries[0].texts[0], u"disk");
  const wizard::disk_mapping_s copy = one;
  EXPECT_EQ(copy.first_entries[0].texts[0], u"changed");
  EXPECT_TRUE(copy.second_entries.empty());
  // The store hands out copies too.
  wizard::CRestoreSettingsImpl store;
  store.AddDiskMapping(copy);
  std::vector<wizard::disk_mapping_s> out;
  store.GetDiskMappings(out);
  out[0].first_entries.clear();
  // The second call must replace what is in out. Had it appended, out[0] would still be the
  // cleared mapping, and had the store shared its entries, they would be gone there too.
  store.GetDiskMappings(out);
  EXPECT_EQ(out[0].first_entries.size(), 1u);
  wizard::UnattendedSettings s;
  EXPECT_EQ(s.BootSysMustRestore, 1);
  EXPECT_EQ(s.RealRestore, 1);
}

TEST(Records, OnlyStepZeroIsMade) {
  // Other numbers give a null pointer, on either side of the one step that is made.
  EXPECT_EQ(wizard::CreateDRStep(1, nullptr), nullptr);
  EXPECT_EQ(wizard::CreateDRStep(-1, nullptr), nullptr);
  wizard::IDRStep* s = wizard::CreateDRStep(wizard::DR_STEP_INIT, nullptr);
  ASSERT_NE(s, nullptr);
  // The caller owns the step it was given and hands it back with Release.
  s->Release();
}

// The program in line mode: standard input from a pipe the test writes,
// standard output to a file.
struct program_c {
  pid_t pid = -1;
  int in = -1;
  std::string out;
  program_c(const std::string& exe, const std::vector<std::string>& args, const std::string& out_file) : out(out_file) {
    int p[2];
    // Close on exec keeps the child from holding the write end itself, which would stop it from
    // ever meeting the end of its input. The copies dup2 puts on 0 and 1 don't carry the flag. If
    // the pipe fails, pid stays -1 and the destructor has nothing to kill.
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(p[0], 0);
      ::dup2(o, 1);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(p[0]);
    in = p[1];
  }
  // Ends a program that a failed assertion left running. After wait() the process is already
  // reaped and its number may belong to another, so ended keeps the signal from being sent.
  ~program_c() {
    if (in >= 0) ::close(in);
    if (pid > 0 && !ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void send(const std::string& text) { ASSERT_EQ(::write(in, text.data(), text.size()), ssize_t(text.size())); }
  // The wait status once it ended.
  int wait() {
    ::close(in);
    in = -1;
    // The write end is closed by now, so a program still reading meets the end of its input.
    int st = 0;
    ::waitpid(pid, &st, 0);
    ended = true;
    // The raw status, to be taken apart with WIFEXITED or WIFSIGNALED.
    return st;
  }
  // Reads the whole file again on each call, so a condition that polls it sees what was added
  // since.
  std::string screen() const { return read_text(out); }
  bool ended = false;
};

TEST(StartUp, TheLanguageRunSetsTheFinishEvent) {
  {
    pe_host_s host;
    // Run from the DR folder, where the catalogues and Language.BMR lie.
    std::filesystem::copy_file(RECOVERYWIZARD_PATH, host.dr + "/recoverywizard.exe");
    std::ofstream(host.language_file()) << "[Languages]\nen-US=English\n";
    plat::named_event_c ev;  // the launcher's
    ASSERT_TRUE(ev.open(wizard::finish_event_name, plat::event_reset_e::automatic));
    // The event is opened and cleared before the program starts, so a set left from earlier can't
    // pass for this run's.
    ev.reset();
    program_c p(host.dr + "/recoverywizard.exe", {"--plain", "-selLANGUAGE"}, root() + "/screen.txt");
    // The button's line shows that the dialog is up; only then are commands sent.
    ASSERT_TRUE(ha_test::wait_for([&] { return p.screen().find("20090 button") != std::string::npos; })) << p.screen();
    // Takes the first row of the list, the single language en-US, and presses the button.
    p.send("select 30058 0\npress 20090\n");
    const int st = p.wait();
    ASSERT_TRUE(WIFEXITED(st)) << p.screen();
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // A wait of zero doesn't block: 0 means the event was already set when the program ended.
    EXPECT_EQ(ev.wait(0), 0u);
    EXPECT_EQ(applied(host.language_file(), u"Languages"), u"en-US");
    EXPECT_EQ(wpeutil_calls().size(), 3u);
  }
}

TEST(StartUp, OutsideWindowsPeTheRefusalWithExitZero) {
  {
    pe_host_s host(/*mini_nt=*/false);
    std::filesystem::copy_file(RECOVERYWIZARD_PATH, host.dr + "/recoverywizard.exe", std::filesystem::copy_options::overwrite_existing);
    program_c p(host.dr + "/recoverywizard.exe", {"--plain", "-selLANGUAGE"}, root() + "/screen.txt");
    // The refusal is a message box and waits for its OK, so the test has to press it before the
    // program ends.
    ASSERT_TRUE(ha_test::wait_for([&] { return p.screen().find("1 button \"OK\"") != std::string::npos; })) << p.screen();
    EXPECT_NE(p.screen().find("runs only in the recovery environment"), std::string::npos) << p.screen();
    p.send("press 1\n");
    const int st = p.wait();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // The refusal comes first: the language dialog must not have appeared although the switch
    // asked for it.
    EXPECT_EQ(p.screen().find("Choose the language"), std::string::npos);
  }
}

TEST(StartUp, AFaultWritesTheDumpAndEndsByTheSignal) {
  pe_host_s host;
  std::filesystem::copy_file(RECOVERYWIZARD_PATH, host.dr + "/recoverywizard.exe");
  program_c p(host.dr + "/recoverywizard.exe", {"--plain", "/SelLanguage"}, root() + "/screen.txt");
  // The signal is sent once the dialog is up, when the start is over and the dump can be expected.
  ASSERT_TRUE(ha_test::wait_for([&] { return p.screen().find("20090 button") != std::string::npos; })) << p.screen();
  ASSERT_EQ(::kill(p.pid, SIGSEGV), 0);
  const int st = p.wait();
  ASSERT_TRUE(WIFSIGNALED(st));
  // The dump must not turn the fault into a normal exit: the parent still sees the signal as the
  // cause.
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  const std::string dump = read_text(host.dr + "/Log/BMRDump.dmp");
  // rfind from position 0 tests for a prefix. The 11 is SIGSEGV on Linux.
  EXPECT_EQ(dump.rfind("recoverywizard crash dump\nsignal 11\n", 0), 0u) << dump;
  EXPECT_NE(dump.find("\nprocess " + std::to_string(p.pid) + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nstack\n0x"), std::string::npos) << dump;
}

}  // namespace

namespace {

// The normal run in line mode: the initialisation dialog's listing, then the
// frame with the first page's own controls beside the frame's buttons.
TEST(StartUp, TheNormalRunShowsTheFrameWithItsPagesControls) {
  pe_host_s host;
  std::filesystem::copy_file(RECOVERYWIZARD_PATH, host.dr + "/recoverywizard.exe");
  program_c p(host.dr + "/recoverywizard.exe", {"--plain"}, root() + "/screen.txt");
  ASSERT_TRUE(ha_test::wait_for([&] { return p.screen().find("20183 button") != std::string::npos; })) << p.screen();
  // One snapshot for all the searches, as the positions compared below have to come from the same
  // text.
  const std::string s = p.screen();
  const size_t init = s.find("== Preparing the recovery =="), frame = s.find("== Recovery Wizard ==");
  ASSERT_NE(init, std::string::npos) << s;
  ASSERT_NE(frame, std::string::npos) << s;
  // The initialisation dialog has to be listed and ended before the frame's heading appears.
  EXPECT_LT(init, s.find("ended\n"));
  EXPECT_LT(s.find("ended\n"), frame);
  // Searched from the frame's heading on, so a control of the earlier dialog can't satisfy it. The
  // program isn't told to end; p's destructor kills it.
  EXPECT_NE(s.find("20112 button", frame), std::string::npos) << s;
  EXPECT_NE(s.find("status: Windows PE restarts by itself in "), std::string::npos) << s;
}

}  // namespace

namespace {

TEST(StartUp, TheLogLevelOfTheUnattendedSettingsElseThree) {
  pe_host_s host;
  {
    ui::message_queue_c q;
    wizard::CDRContextImp ctx{&q, nullptr};
    wizard::context_scope_c scope{ctx};
    auto* c = new wizard::CDRLogConfig();
    EXPECT_EQ(c->GetLogLevel(), 3);
    // The object starts with one reference, so this makes two and the releases below return 1 and
    // then 0. The second one destroys it, and c must not be used after that.
    c->AddRef();
    c->SetLogLevel(4);
    EXPECT_EQ(c->GetLogLevel(), 4);
    EXPECT_EQ(c->Release(), 1);
    EXPECT_EQ(c->Release(), 0);  // gone
  }
  // Written between two contexts: the new one finds the settings, and the level is taken when the
  // configuration object is made.
  std::ofstream(root() + "/drives/E/Unattended.BMR") << "[Log]\nLogLevel=1\n";
  ui::message_queue_c q;
  wizard::CDRContextImp ctx{&q, nullptr};
  wizard::context_scope_c scope{ctx};
  auto* c = new wizard::CDRLogConfig();
  EXPECT_EQ(c->GetLogLevel(), 1);
  c->Release();
}

}  // namespace

namespace {

// The static address of the unattended settings through netsh (the stand-in
// over the host's adapter table, found on the search path as Windows PE finds it).
TEST(StartUp, TheStaticAddressOfTheUnattendedSettings) {
  pe_host_s host;
  const std::string bin = root() + "/bin";
  plat::make_dirs(bin);
  // One tool stands behind both names, reached through links in a folder of its own.
  for (const char* tool : {"netsh", "ipconfig"})
    ASSERT_EQ(::symlink(NETSH_TOOL_PATH, (bin + "/" + tool).c_str()), 0);
  // This folder goes in front of the existing search path, so its tools win over those of the test
  // machine.
  env_scope_c path("PATH", (bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")).c_str());
  plat::make_dirs(root() + "/network");
  std::ofstream(root() + "/network/adapters.cfg")
      << "[1]\nGUID = {A1}\nNetConnectionID = LAN\nIPAddress = 10.9.0.2\nIPSubnet = 255.255.0.0\n";
  // Reads the adapter table anew on each call; no adapter or no address gives an empty string.
  auto address = [] {
    const auto a = plat::netcfg::read_adapters();
    return a.empty() || a[0].addresses.empty() ? std::string() : a[0].addresses[0];
  };
  // The order matters, since the cases share one adapter table and one settings file. The first
  // two must leave the address as it began, the second because DHCP is on, and the third replaces
  // it.
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {nullptr, "10.9.0.2"},  // no unattended settings: nothing
      {"[NetworkConnectionSettings]\nDHCP=1\nIPAddress=10.9.0.8\n", "10.9.0.2"},
      {"[NetworkConnectionSettings]\nDHCP=0\nConnectionName=LAN\nIPAddress=10.9.0.7\nPreferredDNS=10.9.0.53\n",
       "10.9.0.7"},
  };
  for (const auto& c : cases) {
    if (c.file) std::ofstream(root() + "/drives/E/Unattended.BMR") << c.file;
    ui::message_queue_c q;
    wizard::CDRContextImp ctx{&q, nullptr};
    wizard::context_scope_c scope{ctx};
    wizard::ConfigureStaticIp();
    EXPECT_EQ(address(), c.want) << (c.file ? c.file : "none");
  }
  const auto a = plat::netcfg::read_adapters();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_FALSE(a[0].masks.empty());
  EXPECT_EQ(a[0].masks[0], "255.255.255.0");  // the reader's default mask
  // One server was given and no alternate, so the list holds just that one.
  EXPECT_EQ(a[0].dns_servers, std::vector<std::string>{"10.9.0.53"});
}

}  // namespace

namespace {

// Windows PE's wpeutil of the host checks the forms on its side too.
TEST(StartUp, WpeutilRefusesAValueOfAnotherForm) {
  pe_host_s host;
  // 87 is the refusal and 0 the success. The last case uses a command that was refused before, so
  // it is the value that decides.
  const struct {
    const char* command;
    const char* value;
    uint32_t code;
  } cases[] = {
      {"SetUserLocale", "de-DE;reboot", 87}, {"SetKeyboardLayout", "0407:zz", 87},
      {"SetMuiLanguage", "../x", 87},        {"SetKeyboardLayout", "0407:00000407", 0},
  };
  for (const auto& c : cases) {
    plat::process_c p;
    plat::process_options_s o;
    o.capture = true;
    // The value is passed as one argument, so its semicolon reaches the tool as it stands.
    ASSERT_TRUE(p.start({host.sys + "/Wpeutil.exe", c.command, c.value}, o));
    ASSERT_TRUE(p.wait(plat::process_c::infinite));
    uint32_t code = 1;
    ASSERT_TRUE(p.exit_code(&code));
    EXPECT_EQ(code, c.code) << c.command << " " << c.value;
  }
  plat::hkey_t k = nullptr;
  // The refused locale calls left nothing behind, not even the key.
  EXPECT_NE(plat::reg_open_key(plat::HKEY_CURRENT_USER, u"Control Panel\\International", plat::KEY_READ, &k), 0u);
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_CURRENT_USER, u"Keyboard Layout\\Preload", plat::KEY_READ, &k), 0u);
  char16_t v[32] = {};
  uint32_t type = 0, size = sizeof v;
  EXPECT_EQ(plat::reg_query_value(k, u"1", &type, v, &size), 0u);
  plat::reg_close_key(k);
  // Just the part after the colon of "0407:00000407" is recorded.
  EXPECT_EQ(std::u16string(v), u"00000407");
}

}  // namespace
