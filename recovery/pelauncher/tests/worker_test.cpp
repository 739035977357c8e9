#include <sys/stat.h>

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
