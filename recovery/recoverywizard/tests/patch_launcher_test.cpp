// The patch road across processes: the launcher runs the wizard, whose
// console posts "!Patch"; the wizard stages the chosen folder's patch and
// ends with -1000; the launcher moves the staged files into the program
// folder and starts the wizard again, which now runs the patched script.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host_root_fixture.h"
#include "pelauncher/worker.h"

namespace {

struct PatchUnderLauncher : host_root_fixture {
  std::string sys(const std::string& rel) const { return _root + "/drives/X/windows/system32/" + rel; }
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/drives/X/windows/system32");
    plat::make_dirs(_root + "/drives/X/patchsrc/kb1");
    std::ofstream(_root + "/volumes.cfg") << "X: = drives/X\nC: = drives/C\n";
    std::ofstream(_root + "/host_facts.cfg") << "memory_mib = 4096\nsystem_root = X:\\windows\n";
  }
  std::string file(const std::string& path) const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(PatchUnderLauncher, WizardStagesLauncherAppliesAndStartsItAgain) {
  pelauncher::CDRWorker w(u"X:\\windows\\system32", 9);
  ASSERT_EQ(w.CreateDRFolders(), 0u);
  w.finish_wait_ms = 0;
  std::filesystem::copy_file(WIZARD_PATCH_FRAME_PROGRAM_PATH, sys("DR/recoverywizard.exe"),
                             std::filesystem::copy_options::overwrite_existing);
  // The Utilities menu opens the console; its line posts the patch event.
  std::ofstream(sys("DR/frame_script.txt")) << "press 20110\n";
  std::ofstream(sys("DR/frame_console.txt")) << "!Patch\n";
  std::ofstream(sys("DR/frame_patch_folder.txt")) << "X:\\patchsrc\\\n";
  std::ofstream(sys("DR/frame_boxes.txt")) << "6\n6\n";  // restart: Yes; then the cancel: Yes
  // The patch replaces the script: the second run cancels on its first page.
  std::ofstream(_root + "/drives/X/patchsrc/Patch.BMR") << "[Patch.AMD64]\nKB1=\\kb1\n[Patch.X86]\nKB1=\\kb1\n";
  std::ofstream(_root + "/drives/X/patchsrc/kb1/frame_script.txt") << "press 20113\n";
  std::ofstream(_root + "/drives/X/patchsrc/kb1/fix.dll") << "fixed";

  ASSERT_EQ(w.StartRecoverywizardAndWait(u""), pelauncher::wizard_patches_staged);
  EXPECT_EQ(file(sys("DR/Patch/fix.dll")), "fixed");
  EXPECT_NE(file(sys("DR/Patch/AppliedPatch.BMR")).find("Patch_0=KB1"), std::string::npos);
  // The second run ends with the first page's cancel (-1 as its low byte).
  EXPECT_EQ(w.ApplyPatches(), 258u);
  EXPECT_EQ(file(sys("DR/fix.dll")), "fixed");
  EXPECT_EQ(file(sys("DR/frame_script.txt")), "press 20113\n");
  EXPECT_FALSE(std::filesystem::exists(sys("DR/Patch")));
  const std::string log = file(sys("DR/Log/pelauncher.log"));
  EXPECT_NE(log.find("recoverywizard.exe Exits with code[-1000]"), std::string::npos) << log;
  EXPECT_NE(log.find("recoverywizard.exe Exits with code[255]"), std::string::npos) << log;
  EXPECT_NE(file(sys("DR/frame_screen.txt")).find("\nended\n"), std::string::npos);
}

}  // namespace
