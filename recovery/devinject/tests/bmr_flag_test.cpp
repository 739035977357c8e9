#include <sys/stat.h>

#include <fstream>

#include "devinject/bmr_flag.h"
#include "devinject_fixture.h"
#include "env_scope.h"

using namespace devinject;
using namespace devinject_test;

namespace {

struct logged_s {
  int level;
  std::u16string text;
};
class capture_c final : public ILogOutput {
 public:
  explicit capture_c(std::vector<logged_s>* lines) : _lines(lines) {}
  void Release() override { delete this; }
  void OutputA(int level, DWORD, const char* text) override { _lines->push_back({level, plat::utf8_to_utf16(text)}); }
  void OutputW(int level, DWORD, const char16_t* text) override { _lines->push_back({level, text}); }

 private:
  std::vector<logged_s>* _lines;
};
struct log_capture_s {
  std::vector<logged_s> lines;
  CDRLog log{new capture_c(&lines)};
};

bool host_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The running system is C:\Windows (the host facts' default).
void windows_on_c() {
  two_drives();
  plat::make_dirs(host_c("Windows/temp"));
  plat::make_dirs(host_c("Windows/System32"));
}

}  // namespace

TEST(devinject_bmr_flag, MarkerOfTheInstallationOfASystemFolder) {
  windows_on_c();
  plat::make_dirs(root() + "/drives/C/Single/temp");
  struct {
    const char16_t* folder;
    const char16_t* marker;
  } cases[] = {{u"C:\\Windows\\System32\\", u"C:\\Windows\\temp\\BMRFlag"},
               {u"C:\\Windows\\System32", u"C:\\Windows\\temp\\BMRFlag"},
               {u"C:\\Windows\\System32\\", u"C:\\Windows\\temp\\BMRFlag"},  // already there: still 0
               {u"C:\\Single", u"C:\\temp\\BMRFlag"}};
  plat::make_dirs(host_c("temp"));
  for (const auto& c : cases) {
    log_capture_s cap;
    CBMRFlag flag(&cap.log);
    std::u16string out;
    EXPECT_EQ(flag.CreateFlag(c.folder, out), 0u);
    EXPECT_EQ(out, c.marker);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].text, u"Create BMR flag file " + std::u16string(c.marker) + u" success");
  }
  EXPECT_TRUE(host_exists(host_c("Windows/temp/BMRFlag")));
  CBMRFlag flag;
  EXPECT_EQ(flag.IsOsRestore(), 1);
  EXPECT_EQ(flag.IsV2pRestore(), 0);
  std::u16string v2p;
  EXPECT_EQ(flag.CreateV2pFlag(u"C:\\Windows\\System32", v2p), 0u);
  EXPECT_EQ(v2p, u"C:\\Windows\\temp\\V2PFlag");
  EXPECT_EQ(flag.IsV2pRestore(), 1);
  std::u16string path;
  EXPECT_EQ(flag.GetFlagFile(nullptr, path), 0u);
  EXPECT_EQ(path, u"C:\\Windows\\temp\\BMRFlag");
  EXPECT_EQ(flag.GetV2pFlagFile(u"D:\\W\\", path), 0u);
  EXPECT_EQ(path, u"D:\\W\\temp\\V2PFlag");
}

TEST(devinject_bmr_flag, CreateAndCleanFailures) {
  windows_on_c();
  log_capture_s cap;
  CBMRFlag flag(&cap.log);
  // No marker yet: the missing file's error, logged.
  EXPECT_EQ(flag.CleanFlag(), ERR_FILE_NOT_FOUND);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].level, 0);
  EXPECT_EQ(cap.lines[0].text, u"Delete C:\\Windows\\temp\\BMRFlag failed.");
  std::u16string out;
  ASSERT_EQ(flag.CreateFlag(u"C:\\Windows\\System32", out), 0u);
  ::chmod(host_c("Windows/temp/BMRFlag").c_str(), 0444);
  EXPECT_EQ(flag.CleanFlag(), 0u);
  EXPECT_EQ(flag.IsOsRestore(), 0);
  EXPECT_EQ(flag.CleanV2pFlag(), ERR_FILE_NOT_FOUND);
  EXPECT_EQ(cap.lines.back().text, u"Delete C:\\Windows\\temp\\V2PFlag failed");
  // An installation without a temp folder: the creation's error, no path.
  out.clear();
  EXPECT_EQ(flag.CreateFlag(u"C:\\Other\\System32", out), ERR_PATH_NOT_FOUND);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(cap.lines.back().text, u"Create BMR flag file C:\\Other\\temp\\BMRFlag failed.");
}

TEST(devinject_bmr_flag, InstallPathFromTheVariableTheRegistryAVolumeOrNone) {
  two_drives();
  // A second volume that holds the product under the recorded folder.
  plat::make_dirs(root() + "/drives/V/Product/bin");
  std::ofstream(root() + "/volumes.cfg") << "C: = drives/C\nX: = drives/X\n"
                                         << "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\ = drives/V\n";
  std::ofstream(root() + "/drives/V/Product/bin/devinject.dll");
  plat::make_dirs(host_c("Env/bin"));
  std::ofstream(host_c("Env/bin/devinject.dll"));
  plat::make_dirs(host_c("Reg/bin"));
  std::ofstream(host_c("Reg/bin/devinject.dll"));
  log_capture_s cap;
  CVorelCom com(&cap.log);
  std::u16string out;
  // No record, no variable: the registry's error, logged twice.
  EXPECT_NE(com.GetMorvaneInstallPath(u"SOFTWARE", out), 0u);
  EXPECT_EQ(cap.lines.back().text, u"CVorelCom::GetMorvaneInstallPath:QueryMorvaneInstallPath failed.");
  EXPECT_EQ(com.QueryMorvaneInstallPath(nullptr, out), ERR_INVALID_PARAMETER);
  {
    env_scope_c env("TessunInstallPath", "C:\\Env\\");
    ASSERT_EQ(com.GetMorvaneInstallPath(u"SOFTWARE", out), 0u);
    EXPECT_EQ(out, u"C:\\Env\\");
  }
  set_text(u"SOFTWARE\\QV\\Keldrane TDX\\InstallPath", u"Path", u"C:\\Reg");
  {
    env_scope_c env("TessunInstallPath", "C:\\NotThere");  // no install folder: the record counts
    ASSERT_EQ(com.GetMorvaneInstallPath(u"SOFTWARE", out), 0u);
    EXPECT_EQ(out, u"C:\\Reg");
  }
  // Recorded on D:, now on another volume: its GUID path.
  set_text(u"SOFTWARE\\QV\\Keldrane TDX\\InstallPath", u"Path", u"D:\\Product");
  ASSERT_EQ(com.GetMorvaneInstallPath(u"SOFTWARE", out), 0u);
  EXPECT_EQ(out, u"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\Product");
  // Nowhere: no more files, the output no install folder.
  set_text(u"SOFTWARE\\QV\\Keldrane TDX\\InstallPath", u"Path", u"D:\\Gone");
  EXPECT_EQ(com.GetMorvaneInstallPath(u"SOFTWARE", out), 18u);
}
