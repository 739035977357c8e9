#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "devinject/file_list.h"
#include "env_scope.h"
#include "pelauncher/worker.h"
#include "platform/host_root.h"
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
