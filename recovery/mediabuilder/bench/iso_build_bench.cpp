// What the generator costs over the tools it drives: a two-platform ISO built
// by CreateBootableISO from the fixture kit (copype, mount, recovery folders,
// a language pack, one driver, the servicing calls, commit, join, oscdimg),
// against the same image and ISO work done directly with wimlib-imagex
// (capture, apply, capture) and xorriso, ISO_BENCH_RUNS times each (3) in the
// same run. Prints both times, their ratio and the machine's load; the
// scratch host root goes under $TMPDIR.
//
//   iso_build_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mediabuilder/generator.h"
#include "mediabuilder/mediabuilder_app.h"
#include "mediabuilder/sp_logger.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "winpe/kit.h"

namespace {

bool run(const std::vector<std::string>& argv) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  uint32_t code = 1;
  const bool ok = p.start(argv, o) && p.wait(plat::process_c::infinite) && p.exit_code(&code) && code == 0;
  std::string out, err;
  p.take_output(&out, &err);
  if (!ok) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), err.c_str());
  return ok;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The image and ISO work of one two-platform medium, with the tools alone.
bool direct(const std::string& dir, const std::string& inf) {
  namespace fs = std::filesystem;
  const std::string wim = "/usr/bin/wimlib-imagex";
  const std::string media = dir + "/media";
  for (const char* arch : {"X86", "AMD64"}) {
    const std::string pe = dir + "/" + arch, tree = pe + "/tree", mount = pe + "/mount", image = pe + "/boot.wim";
    fs::create_directories(tree + "/Windows/System32");
    fs::create_directories(mount);
    std::ofstream(tree + "/Windows/System32/winpeshl.ini") << "[LaunchApps]\n";
    if (!run({wim, "capture", tree, image, "Microsoft Windows PE", "--compress=none"})) return false;
    if (!run({wim, "apply", image, "1", mount})) return false;
    fs::create_directories(mount + "/QVOEMDrivers/Driver000");
    fs::create_directories(mount + "/Windows/INF");
    fs::copy_file(inf, mount + "/QVOEMDrivers/Driver000/net.inf");
    fs::copy_file(inf, mount + "/Windows/INF/oem0.inf");
    if (!run({wim, "capture", mount, image + ".new", "Microsoft Windows PE", "--compress=none"})) return false;
    fs::rename(image + ".new", image);
    fs::create_directories(media + "/" + arch + "/Sources");
    fs::copy_file(image, media + "/" + arch + "/Sources/boot.wim");
  }
  fs::create_directories(media + "/boot");
  fs::create_directories(dir + "/boot_files");
  std::ofstream(media + "/boot/BCD") << "store";
  std::ofstream(dir + "/boot_files/etfsboot.com") << "boot";
  std::ofstream(dir + "/boot_files/efisys.bin") << "efi";
  return run({"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-joliet-long", "-V", "BMR", "-o",
              dir + "/direct.iso", "-graft-points", "-b", "b/etfsboot.com", "-no-emul-boot", "-boot-load-size", "4",
              "-eltorito-alt-boot", "-e", "b/efisys.bin", "-no-emul-boot", "/=" + media,
              "b/etfsboot.com=" + dir + "/boot_files/etfsboot.com", "b/efisys.bin=" + dir + "/boot_files/efisys.bin"});
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/iso_build_bench_XXXXXX";
  if (!::mkdtemp(root.data())) return 1;
  plat::set_host_root(root);
  // The kit's tools find the host root in the environment.
  ::setenv(plat::host_root_env, root.c_str(), 1);
  const long runs = std::getenv("ISO_BENCH_RUNS") ? std::strtol(std::getenv("ISO_BENCH_RUNS"), nullptr, 10) : 3;
  std::string why;
  if (!winpe::install_kit(winpe::kit_fixture_s{}, WINPE_TOOL_PATH, &why)) {
    std::fprintf(stderr, "kit: %s\n", why.c_str());
    return 1;
  }
  const std::string c = root + "/drives/C";
  std::filesystem::create_directories(c + "/logs");
  std::filesystem::create_directories(c + "/out");
  std::filesystem::create_directories(c + "/drv");
  std::ofstream(c + "/drv/net.inf") << "[Version]\nSignature=\"$Windows NT$\"\n[Manufacturer]\nV = M, NTamd64\n";
  mediabuilder::SPLogger::Instance().SetFolder(u"C:\\logs");
  const std::vector<std::u16string> drivers{u"C:\\drv\\net.inf"};
  // The boot stores the program's build wrote beside its catalogue.
  mediabuilder::catalogue_library_c stores{std::string(MEDIABUILDER_DIR) + "/mediabuilderRes.ENU.res"};

  double builder = 0, tools = 0;
  for (long i = 0; i < runs; ++i) {
    mediabuilder::CMediaBuilderGenerator g;
    g.SetEnv(u"Path", u"C:\\Windows\\System32");
    g.SetEnv(u"PROCESSOR_ARCHITECTURE", u"AMD64");
    g.SetEnv(u"Temp", u"C:\\tmp");
    g.SetWinADKPreENV(plat::utf8_to_utf16(winpe::kit_root(winpe::kit_fixture_s{})));
    g.SetStepPauses(0, 0);
    g.SetResourceLibrary(&stores);
    mediabuilder::ImageInfo image;
    image.Platform = mediabuilder::PLATFORM_BOTH;
    image.Language = 1;
    image.strCDLabel = u"BMR";
    image.strImgDstPath = u"C:\\out";
    image.strImgName = u"run" + plat::utf8_to_utf16(std::to_string(i)) + u".iso";
    mediabuilder::BuildEnvInfo env;
    env.CfgFile = u"C:\\none.ini";
    auto t = std::chrono::steady_clock::now();
    if (const int rc = g.CreateBootableISO(image, env, &drivers, nullptr)) {
      std::fprintf(stderr, "CreateBootableISO: %d\n", rc);
      return 1;
    }
    builder += seconds_since(t);
    const std::string dir = root + "/direct" + std::to_string(i);
    t = std::chrono::steady_clock::now();
    if (!direct(dir, c + "/drv/net.inf")) return 1;
    tools += seconds_since(t);
  }
  std::ifstream load("/proc/loadavg");
  std::string avg;
  std::getline(load, avg);
  std::printf("two-platform ISO, %ld runs: builder %.3f s, tools directly %.3f s, ratio %.2f (load %s)\n", runs,
              builder / double(runs), tools / double(runs), tools > 0 ? builder / tools : 0.0, avg.c_str());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
