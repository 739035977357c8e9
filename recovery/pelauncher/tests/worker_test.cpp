#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "devinject/file_list.h"
#include "env_scope.h"
#include "pelauncher/worker.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf.h"

using namespace pelauncher;

namespace {

void pe_drive() {
  plat::make_dirs(plat::host_root() + "/drives/X/windows/system32");
  std::ofstream(plat::host_root() + "/volumes.cfg") << "X: = drives/X\n";
}

std::string sys_host(const std::string& rel) { return plat::host_root() + "/drives/X/windows/system32/" + rel; }

std::string whole_log() {
  std::ifstream in(sys_host("DR/Log/pelauncher.log"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(pelauncher_worker, DefaultLanguageSwitchIsAWholePiece) {
  pe_drive();
  struct case_s {
    const char16_t* line;
    bool set;
  } cases[] = {{u"", false},
               {u"-DEFLANGUAGE", true},
               {u"x  \\deflanguage", true},
               {u"/DefLanguage", true},
               {u"/DefLanguage=1", false},
               {u"/DefLanguageX", false},
               {u"a/DefLanguage", false},
               {u"+DefLanguage", false}};
  for (const auto& c : cases) {
    CDRWorker w(u"X:\\windows\\system32", 9);
    EXPECT_FALSE(w.default_language());
    w.ParseDefLanguage(c.line);
    EXPECT_EQ(w.default_language(), c.set) << plat::utf16_to_utf8(c.line);
  }
}

TEST(pelauncher_worker, FoldersAndTheLogOfTheRamDisk) {
  pe_drive();
  CDRWorker w(u"X:\\windows\\system32", 9);
  EXPECT_TRUE(w.is_open());
  EXPECT_TRUE(w.dr_folder().empty());
  ASSERT_EQ(w.CreateDRFolders(), 0u);
  EXPECT_EQ(w.dr_folder(), u"X:\\windows\\system32\\DR");
  EXPECT_TRUE(is_dir(sys_host("DR/DRIF")));
  EXPECT_TRUE(is_dir(sys_host("DR/VDDK")));

  // A file where VDDK belongs fails the step with its line.
  ::rmdir(sys_host("DR/VDDK").c_str());
  std::ofstream(sys_host("DR/VDDK")) << "";
  EXPECT_NE(w.CreateDRFolders(), 0u);
  EXPECT_NE(whole_log().find("CDRWorker::CreateDRFolders: Fail to CreateDirectoryW[X:\\windows\\system32\\DR\\VDDK]"),
            std::string::npos);

  // The module list logs through the worker.
  devinject::DRFileList list(&w);
  EXPECT_EQ(list.Open(u"X:\\nowhere"), 2u);
  EXPECT_NE(whole_log().find("      00000002] Cannot open[X:\\nowhere\\ModuleFiles.dr] to read"), std::string::npos);
}

TEST(pelauncher_worker, JavaFoldersFollowThePathByProcessor) {
  pe_drive();
  struct case_s {
    uint16_t arch;
    const char* path;
  } cases[] = {{9, "/bin;X:\\Program Files\\Java\\jre6\\bin\\server;X:\\Program Files\\Java\\jre6\\bin"},
               {0, "/bin;X:\\Program Files\\Java\\jre6\\bin\\client;X:\\Program Files\\Java\\jre6\\bin"}};
  for (const auto& c : cases) {
    env_scope_c path("PATH", "/bin");
    CDRWorker w(u"X:\\windows\\system32", c.arch);
    w.AppendJavaPath();
    EXPECT_STREQ(std::getenv("PATH"), c.path);
    EXPECT_NE(whole_log().find(std::string("Set PATH=") + c.path), std::string::npos);
    EXPECT_NE(whole_log().find("Set PATH returned 1"), std::string::npos);
  }
}

namespace {

// The test wizard as {DR}\recoverywizard.exe with its script.
void install_wizard(const std::string& script) {
  std::filesystem::copy_file(plat::program_file_dir() + "/pelauncher_test_wizard", sys_host("DR/recoverywizard.exe"),
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(sys_host("DR/wizard_script.txt")) << script;
}

std::string wizard_runs() {
  std::ifstream in(sys_host("DR/wizard_argv.log"));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(pelauncher_worker, WizardRunsCountByTheirFinishEvent) {
  struct case_s {
    const char* script;
    const char16_t* args;
    DWORD result;
    const char* line;
  } cases[] = {
      {"0 1\n", u"/SelLanguage", 0, "recoverywizard.exe Exits with code[0]"},
      {"7 1\n", u"", 0, "      00000007] CDRWorker::StartRecoverywizardAndWait: recoverywizard.exe Exits with code[7]"},
      {"0 0\n", u"", 258, "      00000258] CDRWorker::StartRecoverywizardAndWait: recoverywizard exist with exception"},
      {"-1000 0\n", u"", DWORD(-1000), "      -0001000] CDRWorker::StartRecoverywizardAndWait: recoverywizard.exe Exits"},
  };
  for (const auto& c : cases) {
    pe_drive();
    CDRWorker w(u"X:\\windows\\system32", 9);
    w.finish_wait_ms = 0;  // the wizard sets the event before it ends
    ASSERT_EQ(w.CreateDRFolders(), 0u);
    install_wizard(c.script);
    ::unlink(sys_host("DR/wizard_argv.log").c_str());
    EXPECT_EQ(w.StartRecoverywizardAndWait(c.args), c.result) << c.script;
    EXPECT_EQ(wizard_runs(), std::string("run") + (*c.args ? " " + plat::utf16_to_utf8(c.args) : "") + "\n");
    EXPECT_NE(whole_log().find(c.line), std::string::npos) << c.script;
  }
}

TEST(pelauncher_worker, MissingWizardCommandsAndTheShell) {
  pe_drive();
  CDRWorker w(u"X:\\windows\\system32", 9);
  EXPECT_NE(w.StartRecoverywizardAndWait(u""), 0u);  // no DR folder yet
  ASSERT_EQ(w.CreateDRFolders(), 0u);
  EXPECT_EQ(w.StartRecoverywizardAndWait(u""), 2u);
  EXPECT_NE(whole_log().find("recoverywizard.exe doesn't exist"), std::string::npos);

  install_wizard("5 0\n");
  EXPECT_EQ(w._ExeCmd(u"X:\\windows\\system32\\DR\\recoverywizard.exe a \"b c\""), 5u);
  EXPECT_EQ(wizard_runs(), "run a b c\n");
  EXPECT_NE(whole_log().find("      00000005] CDRWorker::_ExeCmd: This application returned [5]"), std::string::npos);
  EXPECT_EQ(w._ExeCmd(u"X:\\none.exe"), 2u);
  EXPECT_NE(whole_log().find("CDRWorker::_ExeCmd: Failed to start this application"), std::string::npos);

  // The command prompt is the terminal's shell, recorded through the test wizard.
  install_wizard("3 0\n");
  env_scope_c shell("SHELL", sys_host("DR/recoverywizard.exe").c_str());
  EXPECT_EQ(w.ErrorHandler(), 3u);
  EXPECT_EQ(wizard_runs(), "run a b c\nrun\n");
}

namespace {

void stage(const std::string& name, const std::string& text) {
  plat::make_dirs(sys_host("DR/Patch"));
  std::ofstream(sys_host("DR/Patch/" + name)) << text;
}

std::string file_text(const std::string& rel) {
  std::ifstream in(sys_host(rel));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct patched_s {
  std::unique_ptr<CDRWorker> w;
};

CDRWorker& ready_worker(patched_s& p, const std::string& script) {
  pe_drive();
  p.w = std::make_unique<CDRWorker>(u"X:\\windows\\system32", 9);
  p.w->finish_wait_ms = 0;
  EXPECT_EQ(p.w->CreateDRFolders(), 0u);
  install_wizard(script);
  return *p.w;
}

}  // namespace

TEST(pelauncher_patches, StagedFilesReplaceTheRecoveryFilesAndTheLauncher) {
  patched_s p;
  CDRWorker& w = ready_worker(p, "0 1\n");
  std::ofstream(sys_host("DR/pelauncher.exe")) << "old";
  std::ofstream(sys_host("DR/pelauncher1.exe")) << "older";
  std::ofstream(sys_host("DR/ro.dll")) << "before";
  ::chmod(sys_host("DR/ro.dll").c_str(), 0444);
  stage("PELAUNCHER.EXE", "new");
  stage("ro.dll", "after");
  stage("patch.bmr", "[Patch.X86]");
  stage("appliedpatch.BMR", "[Patches]");
  plat::make_dirs(sys_host("DR/Patch/sub"));
  std::ofstream(sys_host("DR/Patch/sub/deep.dll")) << "x";
  std::ofstream(plat::host_root() + "/secret") << "secret";
  ::symlink((plat::host_root() + "/secret").c_str(), sys_host("DR/Patch/link.dll").c_str());

  EXPECT_EQ(w.ApplyPatches(), 0u);
  EXPECT_EQ(file_text("DR/pelauncher2.exe"), "old");
  EXPECT_EQ(file_text("DR/pelauncher1.exe"), "older");
  EXPECT_EQ(file_text("DR/pelauncher.exe"), "new");
  EXPECT_EQ(file_text("DR/ro.dll"), "after");
  struct stat st {};
  for (const char* gone : {"DR/patch.bmr", "DR/appliedpatch.BMR", "DR/sub", "DR/link.dll", "DR/Patch"})
    EXPECT_NE(::lstat(sys_host(gone).c_str(), &st), 0) << gone;
  EXPECT_EQ(file_text("../../../../secret"), "secret");
  EXPECT_EQ(wizard_runs(), "run\n");  // restarted without the language selection
  EXPECT_NE(whole_log().find("Rename file from[X:\\windows\\system32\\DR\\pelauncher.exe] to "
                             "[X:\\windows\\system32\\DR\\pelauncher2.exe]"),
            std::string::npos);
}

TEST(pelauncher_patches, CommandsOfPelauncherIniRunInsteadOfTheWizard) {
  struct case_s {
    const char* ini;
    const char* runs;
    DWORD result;
  } cases[] = {
      {"[AppPaths]\nApp1=X:\\windows\\system32\\DR\\recoverywizard.exe one\n"
       "App2=X:\\windows\\system32\\DR\\recoverywizard.exe two\nApp4=X:\\windows\\system32\\DR\\recoverywizard.exe four\n",
       "run one\nrun two\n", 9},
      {"[AppPaths]\nApp1=\nApp2=X:\\windows\\system32\\DR\\recoverywizard.exe two\n", "run\n", 0},
      {"[AppPaths]\nApp1=X:\\none.exe\n", "", 2},
  };
  for (const auto& c : cases) {
    patched_s p;
    CDRWorker& w = ready_worker(p, "4 1\n9 1\n");
    if (c.result == 0) install_wizard("0 1\n");
    ::unlink(sys_host("DR/wizard_argv.log").c_str());
    stage("pelauncher.ini", c.ini);
    EXPECT_EQ(w.ApplyPatches(), c.result) << c.ini;
    EXPECT_EQ(wizard_runs(), c.runs) << c.ini;
    struct stat st {};
    EXPECT_NE(::lstat(sys_host("DR/pelauncher.ini").c_str(), &st), 0);
  }
}

TEST(pelauncher_patches, APatchThatStagesItselfEndsAfterSixteenPasses) {
  patched_s p;
  std::string script;
  for (int i = 0; i < 20; ++i) script += "-1000 1\n";
  CDRWorker& w = ready_worker(p, script);
  std::ofstream(sys_host("DR/restage")) << "";
  ::unlink(sys_host("DR/wizard_argv.log").c_str());
  stage("first.dll", "1");
  EXPECT_EQ(w.ApplyPatches(), pelauncher::wizard_patches_staged);
  std::string runs;
  for (int i = 0; i < pelauncher::patch_passes_max; ++i) runs += "run\n";
  EXPECT_EQ(wizard_runs(), runs);
  EXPECT_EQ(file_text("DR/again.dll"), "again");
  EXPECT_NE(whole_log().find("Patches staged again after 16 passes, stop"), std::string::npos);
}

namespace {

void mini_nt() {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\MiniNT",
                                 plat::KEY_ALL_ACCESS, &k, nullptr),
            0u);
  plat::reg_close_key(k);
}

// The launcher program with the shell recorded through the test wizard.
int run_launcher(const std::vector<std::string>& args) {
  // Started from the image: the program's own file on X:.
  std::filesystem::copy_file(plat::program_file_dir() + "/pelauncher", sys_host("pelauncher.exe"),
                             std::filesystem::copy_options::overwrite_existing);
  std::vector<std::string> argv{sys_host("pelauncher.exe")};
  argv.insert(argv.end(), args.begin(), args.end());
  plat::process_options_s o;
  o.environment = {std::string(plat::host_root_env) + "=" + plat::host_root(),
                   "SHELL=" + sys_host("DR/recoverywizard.exe")};
  plat::process_c p;
  if (!p.start(argv, o)) return -2;
  p.wait(plat::process_c::infinite);
  uint32_t code = 0;
  p.exit_code(&code);
  return int(int8_t(code));
}

}  // namespace

TEST(pelauncher_program, NoMiniNtKeyEndsAtOnceWithoutALog) {
  pe_drive();
  EXPECT_EQ(run_launcher({}), -1);
  struct stat st {};
  EXPECT_NE(::lstat(sys_host("DR").c_str(), &st), 0);
}

TEST(pelauncher_program, WizardBehavioursDecideTheRuns) {
  struct case_s {
    std::vector<std::string> args;
    const char* script;
    const char* runs;  // the wizard's runs, then the prompt's ("run" of the shell)
    const char* line;
  } cases[] = {
      {{}, "0 1\n0 1\n", "run /SelLanguage\nrun\n", "pelauncher is running from WINPE Image!"},
      {{"-DEFLANGUAGE"}, "0 1\n", "run\n", "Run pelauncher.exe with command line [-DEFLANGUAGE]"},
      {{"/DefLanguage=1"}, "0 1\n0 1\n", "run /SelLanguage\nrun\n", "command line [/DefLanguage=1]"},
      {{"-deflanguage"}, "0 0\n0 1\n", "run\nrun\n",
       "      00000258] CDRWorker::StartRecoverywizardAndWait: recoverywizard exist with exception"},
      {{"-deflanguage"}, "-1000 1\n0 1\n", "run\nrun\n", "Applying BMR patches..."},
      {{}, "3 0\n0 1\n", "run /SelLanguage\nrun\n", "CDRWorker::ErrorHandler: Try to start"},
  };
  for (const auto& c : cases) {
    pe_drive();
    mini_nt();
    plat::make_dirs(sys_host("DR"));
    install_wizard(c.script);
    ::unlink(sys_host("DR/wizard_argv.log").c_str());
    ::unlink(sys_host("DR/Log/pelauncher.log").c_str());
    EXPECT_EQ(run_launcher(c.args), 0) << c.script;
    EXPECT_EQ(wizard_runs(), c.runs) << c.script;
    EXPECT_NE(whole_log().find(c.line), std::string::npos) << c.script;
    // In the image only the Java folders join the search path.
    EXPECT_NE(whole_log().find(";X:\\Program Files\\Java\\jre6\\bin\r\n"), std::string::npos);
    EXPECT_EQ(whole_log().find("Set Path["), std::string::npos);
  }
}

TEST(pelauncher_worker, FromAMediumTheListedFilesComeIntoTheRamDisk) {
  pe_drive();
  plat::make_dirs(plat::host_root() + "/drives/D/Media/DrProgram/bin");
  std::ofstream(plat::host_root() + "/volumes.cfg") << "X: = drives/X\nD: = drives/D\n";
  const std::string med = plat::host_root() + "/drives/D/Media/DrProgram/";
  std::filesystem::copy_file(plat::program_file_dir() + "/pelauncher_test_wizard", med + "bin/recoverywizard.exe");
  std::string list = "\xFF\xFE";
  plat::append_utf16le(list, u"H=;bin=recoverywizard.exe;");
  std::ofstream(med + "ModuleFiles.dr", std::ios::binary) << list;

  env_scope_c path("PATH", "/bin");
  CDRWorker w(u"X:\\windows\\system32", 0);
  w.program_path = u"D:\\Media\\pelauncher.exe";
  w.finish_wait_ms = 0;
  int boxes = 0;
  w.ask_for_medium = [&] { return ++boxes, true; };
  EXPECT_EQ(w.StartDr(u"/deflanguage"), 0u);
  EXPECT_EQ(boxes, 0);
  EXPECT_EQ(wizard_runs(), "run\n");
  EXPECT_STREQ(std::getenv("PATH"),
               "X:\\windows\\system32;X:\\windows;X:\\windows\\system32\\wbem;D:\\Media\\DrProgram;"
               "D:\\Media\\DrProgram\\jre6\\bin\\client;D:\\Media\\DrProgram\\jre6\\bin");
  EXPECT_NE(whole_log().find("Copy D:\\Media\\DrProgram\\bin\\recoverywizard.exe to "
                             "X:\\windows\\system32\\DR\\recoverywizard.exe"),
            std::string::npos);
}

TEST(pelauncher_worker, NoMediumAsksThreeTimesOrUntilCancel) {
  struct case_s {
    bool ok;
    int boxes;
  } cases[] = {{true, 3}, {false, 1}};
  for (const auto& c : cases) {
    pe_drive();
    plat::make_dirs(sys_host("DR"));
    install_wizard("0 1\n");  // the prompt's shell
    env_scope_c shell("SHELL", sys_host("DR/recoverywizard.exe").c_str());
    CDRWorker w(u"X:\\windows\\system32", 9);
    w.program_path = u"D:\\Media\\pelauncher.exe";
    int boxes = 0;
    w.ask_for_medium = [&] { return ++boxes, c.ok; };
    EXPECT_NE(w.StartDr(u""), 0u);
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_NE(whole_log().find("CDRWorker::StartDr: Fail to CopyFiles[, X:\\windows\\system32\\DR]"), std::string::npos);
  }
}
