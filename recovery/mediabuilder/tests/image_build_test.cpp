// The build's folder and one platform's image over the ADK fixture and its
// tools: the gates, the cancel and the commit bound, each failing step.
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "platform/process.h"

#include "mediabuilder/generator.h"
#include "mediabuilder_fixture.h"

namespace image_build_tests {

using namespace mediabuilder_test;
using mediabuilder::CMediaBuilderGenerator;
using mediabuilder::file_exists;

// The paths in image 1 of a WIM file, as wimlib's own tool lists them.
std::vector<std::string> wim_files(const std::string& wim) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  EXPECT_TRUE(p.start({"/usr/bin/wimlib-imagex", "dir", wim, "1"}, o));
  EXPECT_TRUE(p.wait(plat::process_c::infinite));
  uint32_t code = 1;
  EXPECT_TRUE(p.exit_code(&code));
  EXPECT_EQ(code, 0u);
  std::string out, err;
  p.take_output(&out, &err);
  std::vector<std::string> files;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    files.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return files;
}

bool listed(const std::vector<std::string>& files, const std::string& path) {
  return std::find(files.begin(), files.end(), path) != files.end();
}

struct build_c : mediabuilder::BuildStepSink {
  std::string log = use_test_log();
  mediabuilder::BuildState state;
  CMediaBuilderGenerator g;
  mediabuilder::ImageInfo image;
  mediabuilder::BuildEnvInfo env;
  std::vector<uint32_t> steps;
  std::function<void(uint32_t)> at_step;
  std::u16string pe = u"C:\\work\\pe";
  build_c() {
    install(winpe::kit_fixture_s{});
    g.SetEnv(u"Path", u"C:\\Windows\\System32");
    g.SetEnv(u"PROCESSOR_ARCHITECTURE", u"AMD64");
    g.SetEnv(u"Temp", u"C:\\tmp");
    EXPECT_EQ(g.SetWinADKPreENV(plat::utf8_to_utf16(winpe::kit_root(winpe::kit_fixture_s{}))), 0u);
    g.SetBuildState(&state);
    g.SetStepPauses(0, 0);
    image.Platform = 2;
    image.Language = 1;
    env.CfgFile = u"C:\\cfg\\none.ini";
  }
  void OnBuildStep(uint32_t step, const int* platform) override {
    EXPECT_TRUE(platform && *platform == image.Platform);
    steps.push_back(step);
    if (at_step) at_step(step);
  }
  int build(const std::vector<std::u16string>* drivers = nullptr) {
    return g.CreateSingleWinPEImage(image, pe, env, drivers, this);
  }
};

TEST(ImageBuild, TempFolderLeftoversAndHeldNames) {
  build_c t;
  // A leftover with a mounted image: unmounted without saving, deleted, reused.
  plat::make_dirs(host_c("tmp/mbld/mbld.pedr.x86.0/mount/Windows"));
  std::u16string name;
  ASSERT_EQ(t.g.GetTempDstPath(1, &name), 0u);
  EXPECT_EQ(name, u"C:\\tmp\\mbld\\mbld.pedr.x86.0");
  EXPECT_FALSE(file_exists(name) || mediabuilder::IsDirectoryExist(name));
  const std::vector<winpe::tool_call_t> calls = winpe::read_argv_log();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], (winpe::tool_call_t{"dism.exe", "/unmount-wim", "/mountdir:C:\\tmp\\mbld\\mbld.pedr.x86.0\\mount",
                                          "/discard"}));
  struct stat st {};
  ASSERT_EQ(::stat(host_c("tmp/mbld").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The name this generator holds is passed over by another build.
  CMediaBuilderGenerator other;
  other.SetEnv(u"Temp", u"C:\\tmp\\");
  ASSERT_EQ(other.GetTempDstPath(1, &name), 0u);
  EXPECT_EQ(name, u"C:\\tmp\\mbld\\mbld.pedr.x86.1");
  // Nine leftovers that cannot go (links are not followed, so not deleted): 3.
  for (int n = 0; n < 9; ++n)
    ASSERT_EQ(::symlink("/", host_c("tmp/mbld/mbld.pedr.x64." + std::to_string(n)).c_str()), 0);
  EXPECT_EQ(t.g.GetTempDstPath(2, &name), 3u);
  EXPECT_EQ(t.g.GetTempDstPath(7, &name), 0u);
  EXPECT_TRUE(name.empty());
}

TEST(ImageBuild, OneImageThroughItsSteps) {
  build_c t;
  ASSERT_EQ(t.build(), 0);
  EXPECT_EQ(t.steps, (std::vector<uint32_t>{101, 102, 103, 104, 106, 107, 108, 109, 110}));
  EXPECT_EQ(t.state.nStep, 110u);
  // The committed image holds what the steps put into the mounted one.
  const std::vector<std::string> files = wim_files(host_c("work/pe/media/sources/boot.wim"));
  for (const char* f : {"/Windows/System32/DR/Log", "/Windows/System32/winpeshl.ini", "/Windows/servicing/stand-in.log"})
    EXPECT_TRUE(listed(files, f)) << f;
  EXPECT_TRUE(mediabuilder::IsDirectoryExist(u"C:\\work\\pe\\mount"));
  EXPECT_FALSE(mediabuilder::IsDirectoryExist(u"C:\\work\\pe\\mount\\Windows"));
  std::vector<std::string> dism;
  for (const winpe::tool_call_t& c : winpe::read_argv_log())
    if (c[0] == "dism.exe" && c.size() > 2) dism.push_back(c[1] + " " + c[2]);
  EXPECT_EQ(dism, (std::vector<std::string>{
                      "/mount-wim /wimfile:C:\\work\\pe\\media\\sources\\boot.wim",
                      "/image:C:\\work\\pe\\mount /add-package",
                      "/image:C:\\work\\pe\\mount /Set-AllIntl:en-US",
                      "/image:C:\\work\\pe\\mount /Set-LayeredDriver:6",
                      "/image:C:\\work\\pe\\mount /set-ScratchSpace:128",
                      "/unmount-wim /mountdir:C:\\work\\pe\\mount",
                  }));
  // A driver list brings step 105; a driver dism refuses does not stop the image.
  build_c d;
  d.pe = u"C:\\work\\pe2";
  plat::make_dirs(host_c("drv/net"));
  std::ofstream(host_c("drv/net/net.inf")) << "[Version]\nSignature=\"$Windows NT$\"\n[Manufacturer]\nV = M, NTamd64\n";
  d.at_step = [](uint32_t step) {
    if (step == 105) write_tools_cfg("dism.exe exit = 5\n");
    if (step == 106) write_tools_cfg("");
  };
  const std::vector<std::u16string> drivers{u"C:\\drv\\net\\net.inf"};
  ASSERT_EQ(d.build(&drivers), 0);
  EXPECT_EQ(d.steps, (std::vector<uint32_t>{101, 102, 103, 104, 105, 106, 107, 108, 109, 110}));
  EXPECT_TRUE(listed(wim_files(host_c("work/pe2/media/sources/boot.wim")), "/QVOEMDrivers/Driver000/net.inf"));
}

TEST(ImageBuild, CancelAndTheCommitBound) {
  build_c t;
  // Cancel pressed while dism mounts: the mount ends, gate 103 stops the build.
  t.at_step = [&](uint32_t step) {
    if (step != 103) return;
    std::lock_guard<std::mutex> g(t.state.csLock);
    t.state.bCancel = 1;
  };
  EXPECT_EQ(t.build(), 9999);
  EXPECT_EQ(t.state.nStep, 102u);
  // A commit still running at the bound: 9998 and the page's hint.
  build_c c;
  c.pe = u"C:\\work\\pe2";
  c.g.SetToolTimeLimit(300);
  c.at_step = [](uint32_t step) {
    if (step == 110) write_tools_cfg("dism.exe sleep_ms = 600000\n");
  };
  EXPECT_EQ(c.build(), 9998);
  EXPECT_EQ(c.state.nUnmountTimeout, 101);
  EXPECT_EQ(c.state.nStep, 110u);
}

TEST(ImageBuild, EachFailingStepGivesItsCode) {
  const struct {
    uint32_t step;
    std::function<void()> fault;
  } rows[] = {
      {101, [] { write_tools_cfg("copype.cmd exit = 1\n"); }},
      {102, [] { write_tools_cfg("dism.exe exit = 5\n"); }},
      // The image's Windows folder is a file: no DR tree.
      {103,
       [] {
         ASSERT_EQ(mediabuilder::DeleteAllDirectory(u"C:\\work\\pe\\mount\\Windows"), 0u);
         std::ofstream(host_c("work/pe/mount/Windows")) << "x";
       }},
      {104, [] { write_tools_cfg("dism.exe exit = 5\n"); }},
      {107, [] { write_tools_cfg("dism.exe exit = 5\n"); }},
      {108, [] { write_tools_cfg("dism.exe exit = 5\n"); }},
      {109, [] { write_tools_cfg("dism.exe exit = 5\n"); }},
      {110, [] { write_tools_cfg("dism.exe exit = 5\n"); }},
      // The commit answers 0 but saves no image.
      {110, [] { write_tools_cfg("dism.exe commit_loses_image = yes\n"); }},
      // Packages that depend on each other in a cycle.
      {106,
       [] {
         plat::make_dirs(host_c("cfg"));
         std::ofstream(host_c("cfg/none.ini"))
             << "[WinADKPackage]\n0=A.cab;1;\n1=B.cab;0;\n[WinADKPackageApplied]\nApplied=0\n";
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    mediabuilder::DeleteAllDirectory(u"C:\\work");
    ::unlink(host_c("cfg/none.ini").c_str());
    write_tools_cfg("");
    build_c t;
    t.at_step = [&](uint32_t step) {
      if (step == r.step) r.fault();
    };
    EXPECT_EQ(t.build(), int(r.step));
    EXPECT_EQ(t.state.nStep, r.step);
  }
}

}  // namespace image_build_tests
