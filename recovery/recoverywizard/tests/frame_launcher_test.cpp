// The launcher runs the wizard's start-up (the initialisation dialog, then
// the frame in line mode) as its recoverywizard.exe: the script walks to the
// last page and leaves it with Cancel and Yes, and the launcher sees exit 0
// with its finish event set; a cancel on the first page gives -1 without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host_root_fixture.h"
#include "pelauncher/worker.h"

namespace {

struct FrameUnderLauncher : host_root_fixture {
  std::string sys(const std::string& rel) const { return _root + "/drives/X/windows/system32/" + rel; }
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/drives/X/windows/system32");
    std::ofstream(_root + "/volumes.cfg") << "X: = drives/X\nC: = drives/C\n";
    std::ofstream(_root + "/host_facts.cfg") << "memory_mib = 4096\n";
  }
  std::string file(const std::string& path) const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(FrameUnderLauncher, LastPageExitAndFirstPageCancel) {
  const struct {
    const char* script;
    pelauncher::DWORD result;
    const char* code_line;
  } cases[] = {
      {"press 20112\npress 20113\n", 0, "recoverywizard.exe Exits with code[0]"},
      // -1 reaches the launcher as the low byte of the exit status.
      {"press 20113\n", 258, "recoverywizard.exe Exits with code[255]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    pelauncher::CDRWorker w(u"X:\\windows\\system32", 9);
    ASSERT_EQ(w.CreateDRFolders(), 0u);
    w.finish_wait_ms = 0;  // the wizard sets the event before it ends
    std::filesystem::copy_file(WIZARD_FRAME_PROGRAM_PATH, sys("DR/recoverywizard.exe"),
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(sys("DR/frame_script.txt")) << c.script;
    std::ofstream(sys("DR/frame_boxes.txt")) << "6\n";  // Yes
    EXPECT_EQ(w.StartRecoverywizardAndWait(u""), c.result);
    const std::string screen = file(sys("DR/frame_screen.txt"));
    EXPECT_NE(screen.find("\nended\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("status: Windows PE restarts by itself in "), std::string::npos) << screen;
    EXPECT_NE(file(sys("DR/Log/pelauncher.log")).find(c.code_line), std::string::npos)
        << file(sys("DR/Log/pelauncher.log"));
  }
}

}  // namespace
