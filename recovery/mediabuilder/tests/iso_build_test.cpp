// Whole builds over the ADK fixture: the ISO that the kit's oscdimg makes
// (with xorriso) read back by xorriso, the two-platform medium, the USB copy
// (into a drive's folder and onto a FAT32 image)
// and the cancel before the clean-up.
#include <algorithm>
#include <functional>
#include <sstream>

#include "mediabuilder/generator.h"
#include "mediabuilder/mediabuilder_app.h"
#include "mediabuilder_fixture.h"
#include "platform/process.h"

namespace iso_build_tests {

using namespace mediabuilder_test;
using mediabuilder::CMediaBuilderGenerator;
using mediabuilder::file_exists;
using strings = std::vector<std::string>;

// Runs the host's xorriso to its end and hands back its standard output; the error output is
// fetched and dropped. The exit code isn't looked at, so an ISO that can't be read shows up in the
// callers as missing lines.
std::string xorriso(const strings& args) {
  strings argv{"/usr/bin/xorriso"};
  argv.insert(argv.end(), args.begin(), args.end());
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  EXPECT_TRUE(p.start(argv, o));
  EXPECT_TRUE(p.wait(plat::process_c::infinite));
  std::string out, err;
  p.take_output(&out, &err);
  return out;
}

// The El Torito entries' platforms ("BIOS", "UEFI") of an ISO.
strings boot_platforms(const std::string& iso) {
  strings out;
  const std::string report = xorriso({"-indev", iso, "-report_el_torito", "plain"});
  // The search resumes one character past the last match, so every boot image line gives one
  // entry, in the report's order. An ISO without such lines gives an empty list.
  for (size_t at = report.find("El Torito boot img :"); at != std::string::npos;
       at = report.find("El Torito boot img :", at + 1)) {
    const std::string line = report.substr(at, report.find('\n', at) - at);
    // A line that names neither platform goes in whole, so a failed comparison prints what xorriso
    // said.
    out.push_back(line.find("UEFI") != std::string::npos ? "UEFI" : line.find("BIOS") != std::string::npos ? "BIOS" : line);
  }
  return out;
}

// The files of an ISO, as "/path".
strings iso_files(const std::string& iso) {
  strings files;
  // xorriso prints the found paths in single quotes, as '/sources/boot.wim'; the loop below relies
  // on those quotes to tell paths from other output.
  const std::string out = xorriso({"-indev", iso, "-find", "/", "-type", "f"});
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    // A last line without a line feed ends at the end of the text; at then becomes size + 1 and
    // the loop stops.
    if (end == std::string::npos) end = out.size();
    std::string l = out.substr(at, end - at);
    at = end + 1;
    // The size is tested first: front() and back() need a non-empty string, and a lone quote would
    // pass as both ends.
    if (l.size() < 2 || l.front() != '\'' || l.back() != '\'') continue;
    l = l.substr(1, l.size() - 2);
    // The boot files oscdimg's stand-in hands to xorriso, hidden from the ISO's own trees.
    if (l.rfind("/oscdimg.boot/", 0) != 0) files.push_back(l);
  }
  // Sorted by bytes, so upper case comes before lower: "/X86/..." stands before "/boot/...". The
  // expected lists in the tests have to be written in that order.
  std::sort(files.begin(), files.end());
  return files;
}

// The paths of image 1 of a WIM that wimlib's own tool reads.
strings wim_files(const std::string& wim) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  EXPECT_TRUE(p.start({"/usr/bin/wimlib-imagex", "dir", wim, "1"}, o));
  EXPECT_TRUE(p.wait(plat::process_c::infinite));
  std::string out, err;
  p.take_output(&out, &err);
  strings files;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    // Unlike iso_files this keeps every line as printed, in the tool's order, so callers look up
    // single paths with has() and don't compare the whole list.
    files.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return files;
}

// A tool's exit code, its output into *out.
uint32_t tool(const strings& argv, std::string* out = nullptr) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  // Keeps mtools from refusing an image over its own checks of the FAT geometry.
  o.environment = {"MTOOLS_SKIP_CHECK=1"};
  // Stays 999 if the tool can't be started or waited for, so a caller that expects 0 fails as
  // well.
  uint32_t code = 999;
  EXPECT_TRUE(p.start(argv, o));
  // The exit code is asked for only after the wait has succeeded.
  EXPECT_TRUE(p.wait(plat::process_c::infinite) && p.exit_code(&code));
  std::string text, err;
  p.take_output(&text, &err);
  if (out) *out = text;
  return code;
}

bool has(const strings& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// One build's set-up, and at the same time the sink that the build reports its steps to, which is
// why the tests pass the object itself as the last argument. The log is the first member, so it's
// in place before the others are made. The generator gets pointers to state and stores; both are
// declared before it and so are destroyed after it.
struct iso_c : mediabuilder::BuildStepSink {
  std::string log = use_test_log();
  mediabuilder::BuildState state;
  // The boot stores the build wrote beside the program's catalogue.
  mediabuilder::catalogue_library_c stores{built_catalogue()};
  CMediaBuilderGenerator g;
  mediabuilder::ImageInfo image;
  mediabuilder::BuildEnvInfo env;
  std::vector<uint32_t> steps;
  // Optional: an empty function is skipped in OnBuildStep. It runs inside the build's own
  // callback, so a test can act at an exact step.
  std::function<void(uint32_t)> at_step;
  explicit iso_c(const winpe::kit_fixture_s& kit = {}) {
    install(kit);
    // The base environment has to be set before the kit's call below, which adds its folders to
    // this Path and picks them by the architecture.
    g.SetEnv(u"Path", u"C:\\Windows\\System32");
    g.SetEnv(u"PROCESSOR_ARCHITECTURE", u"AMD64");
    g.SetEnv(u"Temp", u"C:\\tmp");
    const std::u16string root = plat::utf8_to_utf16(winpe::kit_root(kit));
    // The kit's kind decides both the environment call and UseADKAIKVersion, 1 for the AIK and 2
    // for the ADK; the two must agree.
    EXPECT_EQ(kit.kind == winpe::kit_fixture_s::aik ? g.SetWinAIKPreENV(root) : g.SetWinADKPreENV(root), 0u);
    env.UseADKAIKVersion = kit.kind == winpe::kit_fixture_s::aik ? 1 : 2;
    g.SetBuildState(&state);
    g.SetStepPauses(0, 0);
    g.SetResourceLibrary(&stores);
    image.Language = 1;
    image.strCDLabel = u"BMR_CD";
    image.strImgDstPath = u"C:\\out\\";
    image.strImgName = u"rec.iso";
    // Nothing in this set-up writes that file; the builds are expected to end with 0 without it.
    env.CfgFile = u"C:\\cfg\\none.ini";
    plat::make_dirs(host_c("out"));
  }
  void OnBuildStep(uint32_t step, const int*) override {
    // Recorded before the hook runs, so a step whose hook cancels the build is still in the list.
    steps.push_back(step);
    if (at_step) at_step(step);
  }
};

// The arguments of the first oscdimg.exe call in the log, without the program's name. Later calls
// are not seen, so a test that looks at a second build deletes the log first. An empty list stands
// for no call.
strings oscdimg_call() {
  for (const winpe::tool_call_t& c : winpe::read_argv_log())
    if (c[0] == "oscdimg.exe") return strings(c.begin() + 1, c.end());
  return {};
}

// Builds an x86 and an x64 ISO and checks both the command line given to oscdimg and the ISO that
// came out. The x86 row passes one boot sector with -b and boots on BIOS alone; the x64 row passes
// two entries in -bootdata, one for BIOS and one for UEFI.
TEST(BootableIso, OnePlatformIsos) {
  const struct {
    int platform;
    strings args;
    strings boot;
  } rows[] = {
      {1,
       {"-lBMR_CD", "-n", "-maxsize:4096", "-bC:\\tmp\\mbld\\mbld.pedr.x86.0\\fwfiles\\etfsboot.com",
        "C:\\tmp\\mbld\\mbld.pedr.x86.0\\media", "C:\\tmp\\mbld\\mbld.pedr.x86.0\\peimgx86.iso"},
       {"BIOS"}},
      {2,
       {"-lBMR_CD", "-maxsize:4096", "-n", "-o",
        "-bootdata:2#p0,e,bC:\\tmp\\mbld\\mbld.pedr.x64.0\\fwfiles\\etfsboot.com#pEF,e,b"
        "C:\\tmp\\mbld\\mbld.pedr.x64.0\\fwfiles\\efisys.bin",
        "C:\\tmp\\mbld\\mbld.pedr.x64.0\\media", "C:\\tmp\\mbld\\mbld.pedr.x64.0\\peimgx64.iso"},
       {"BIOS", "UEFI"}},
  };
  // The argument log is deleted for each row, or oscdimg_call would return the first row's call
  // for the second one too.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.platform);
    ::unlink(plat::host_path(winpe::argv_log_rel).c_str());
    iso_c t;
    t.image.Platform = r.platform;
    ASSERT_EQ(t.g.CreateBootableISO(t.image, t.env, nullptr, &t), 0);
    // The sequence has no 105 and no 112; 112 turns up in the stick build of the two-platform
    // test, just before 113.
    EXPECT_EQ(t.steps, (std::vector<uint32_t>{100, 101, 102, 103, 104, 106, 107, 108, 109, 110, 111, 113}));
    EXPECT_EQ(oscdimg_call(), r.args);
    EXPECT_EQ(boot_platforms(host_c("out/rec.iso")), r.boot);
    // The boot sectors are given to oscdimg by their paths under fwfiles, outside the media
    // folder, so the medium's own tree holds just the image.
    EXPECT_EQ(iso_files(host_c("out/rec.iso")), (strings{"/sources/boot.wim"}));
    // The build's folder is gone.
    EXPECT_FALSE(mediabuilder::IsDirectoryExist(t.state.strTempPath));
  }
}

// The same x64 build over the AIK, whose working folder is laid out differently: the boot sectors
// lie directly in it and the medium tree is called ISO, not media. Boot files that the kit's tree
// already has end up on the disc beside the image.
TEST(BootableIso, AikIsoFromItsCopypeLayout) {
  winpe::kit_fixture_s kit;
  kit.kind = winpe::kit_fixture_s::aik;
  // Version 2.0 is what the kit detection tests count as an installed AIK; 1.0 is not accepted
  // there.
  kit.major = 2;
  kit.minor = 0;
  iso_c t(kit);
  t.image.Platform = 2;
  // The language packs from the AIK's DVD.
  plat::make_dirs(host_c("dvd"));
  t.env.AIKCDPath = u"C:\\dvd\\";
  ASSERT_EQ(t.g.CreateBootableISO(t.image, t.env, nullptr, &t), 0);
  // The boot sectors beside the medium tree ISO, winpe.wim copied into it as boot.wim.
  EXPECT_EQ(oscdimg_call(), (strings{"-lBMR_CD", "-maxsize:4096", "-n", "-o",
                                     "-bootdata:2#p0,e,bC:\\tmp\\mbld\\mbld.pedr.x64.0\\etfsboot.com#pEF,e,b"
                                     "C:\\tmp\\mbld\\mbld.pedr.x64.0\\efisys.bin",
                                     "C:\\tmp\\mbld\\mbld.pedr.x64.0\\ISO",
                                     "C:\\tmp\\mbld\\mbld.pedr.x64.0\\peimgx64.iso"}));
  const std::string iso = host_c("out/rec.iso");
  EXPECT_EQ(boot_platforms(iso), (strings{"BIOS", "UEFI"}));
  EXPECT_EQ(iso_files(iso), (strings{"/boot/bcd", "/boot/boot.sdi", "/boot/bootfix.bin", "/bootmgr", "/bootmgr.efi",
                                     "/efi/boot/bootx64.efi", "/sources/boot.wim"}));
  // With -osirrox on, xorriso may write files from the ISO to the disk. The extracted copy is
  // opened because the file list above proves the name boot.wim but not its content.
  xorriso({"-indev", iso, "-osirrox", "on", "-extract", "/sources/boot.wim", host_c("aik.wim")});
  EXPECT_TRUE(has(wim_files(host_c("aik.wim")), "/Windows/servicing/stand-in.log"));
}

// Three builds for platform 3, each with a set-up of its own: an ISO with a driver, a stick played
// by a plain folder, and a stick played by a FAT32 image. All three must give the same four files.
TEST(BootableIso, TwoPlatformsJoinedOnIsoAndStick) {
  iso_c t;
  t.image.Platform = 3;
  // The product decides the names in the boot stores: "Q5Q Recovery" here, "TDX Recovery" in the
  // two stick builds.
  t.env.Product = mediabuilder::PRODUCT_Q5Q;
  plat::make_dirs(host_c("drv/net"));
  // The NTamd64 decoration makes this driver one for 64-bit Windows, which is why it's expected in
  // the AMD64 image and must be absent from the X86 one.
  std::ofstream(host_c("drv/net/net.inf")) << "[Version]\nSignature=\"$Windows NT$\"\n[Manufacturer]\nV = M, NTamd64\n";
  const std::vector<std::u16string> drivers{u"C:\\drv\\net\\net.inf"};
  ASSERT_EQ(t.g.CreateBootableISO(t.image, t.env, &drivers, &t), 0);
  // 2 + 20 + 1 = 23 reports, against 12 for a single platform.
  EXPECT_EQ(t.steps.size(), 2u + 2 * 10 + 1);
  const std::string iso = host_c("out/rec.iso");
  // Each image has a folder named after its platform, so the two boot.wim files can't collide; the
  // single platform's /sources folder isn't used.
  EXPECT_EQ(iso_files(iso), (strings{"/AMD64/Sources/boot.wim", "/EFI/Microsoft/boot/BCD", "/X86/Sources/boot.wim",
                                     "/boot/BCD"}));
  EXPECT_EQ(boot_platforms(iso), (strings{"BIOS", "UEFI"}));
  xorriso({"-indev", iso, "-osirrox", "on", "-extract", "/boot/BCD", host_c("bcd")});
  // The BIOS store of the Q5Q family offers both images, AMD64 first.
  EXPECT_EQ(bcd_entries(host_c("bcd")), (strings{"default Q5Q Recovery (AMD64) \\AMD64\\Sources\\Boot.wim",
                                                 "other Q5Q Recovery (X86) \\X86\\Sources\\Boot.wim"}));
  // The images on the medium, read by wimlib: the AMD64 driver only in the AMD64 one.
  xorriso({"-indev", iso, "-osirrox", "on", "-extract", "/AMD64/Sources/boot.wim", host_c("amd64.wim"), "-extract",
           "/X86/Sources/boot.wim", host_c("x86.wim")});
  const strings amd64 = wim_files(host_c("amd64.wim")), x86 = wim_files(host_c("x86.wim"));
  // oem0.inf is the name that Windows gives the first third-party driver added to an image; the
  // next line looks for the source copy under its own name.
  EXPECT_TRUE(has(amd64, "/Windows/INF/oem0.inf"));
  EXPECT_TRUE(has(amd64, "/QVOEMDrivers/Driver000/net.inf"));
  EXPECT_FALSE(has(x86, "/Windows/INF/oem0.inf"));
  // Shows that the X86 image was really read: with an empty listing the check above would pass for
  // nothing.
  EXPECT_TRUE(has(x86, "/Windows/servicing/stand-in.log"));
  // The stick gets the same tree.
  iso_c u;
  u.image.Platform = 3;
  // With this set the result goes to strUSBDrive, although the set-up has also named an ISO. The
  // drive is given here without a trailing backslash, and as "R:\" in the FAT32 build; both forms
  // must work.
  u.image.bUSBStick = 1;
  u.image.strUSBDrive = u"C:\\usb";
  u.env.Product = mediabuilder::PRODUCT_TDX;
  ASSERT_EQ(u.g.CreateBootableISO(u.image, u.env, nullptr, &u), 0);
  EXPECT_EQ(u.steps.back(), 113u);
  // 112 comes right before the final 113, and it's missing from the ISO builds' sequence.
  EXPECT_EQ(u.steps[u.steps.size() - 2], 112u);
  EXPECT_TRUE(file_exists(u"C:\\usb\\AMD64\\Sources\\boot.wim"));
  EXPECT_TRUE(file_exists(u"C:\\usb\\X86\\Sources\\boot.wim"));
  // Two platforms must not leave the single-platform folder on the stick.
  EXPECT_FALSE(mediabuilder::IsDirectoryExist(u"C:\\usb\\sources"));
  EXPECT_EQ(bcd_entries(host_c("usb/boot/BCD")), (strings{"default TDX Recovery (AMD64) \\AMD64\\Sources\\Boot.wim",
                                                          "other TDX Recovery (X86) \\X86\\Sources\\Boot.wim"}));
  // The UEFI store offers the AMD64 image alone; the X86 image is reached through the BIOS store.
  EXPECT_EQ(bcd_entries(host_c("usb/EFI/Microsoft/boot/BCD")),
            (strings{"default TDX Recovery (AMD64) \\AMD64\\Sources\\Boot.wim"}));
  // A stick whose medium is a FAT32 image: the tree written into it, read back by mtools and fsck.fat.
  plat::make_dirs(plat::host_path("storage"));
  const std::string stick = plat::host_path("storage/stick0.img");
  // Creates the image file and formats it in one go: 65536 blocks of 1 KiB make 64 MiB, and -F 32
  // forces FAT32 whatever the size suggests.
  ASSERT_EQ(tool({"/usr/sbin/mkfs.fat", "-C", "-F", "32", "-n", "BMRSTICK", stick, "65536"}), 0u);
  // The two files describe R: as a removable drive whose medium is the image just made. C: stays
  // in the list because the build's own folders lie on it.
  std::ofstream(plat::host_root() + "/volumes.cfg") << "C: = drives/C\nR: = drives/R\n";
  std::ofstream(plat::host_root() + "/volume_facts.cfg") << "R: type=removable media=yes image=stick0.img\n";
  iso_c f;
  f.image.Platform = 3;
  f.image.bUSBStick = 1;
  f.image.strUSBDrive = u"R:\\";
  f.env.Product = mediabuilder::PRODUCT_TDX;
  // An EXPECT and not an ASSERT: a failed build must not leave the test before the drive files and
  // the image are removed at the end.
  EXPECT_EQ(f.g.CreateBootableISO(f.image, f.env, nullptr, &f), 0);
  std::string listing;
  // Lists the whole image recursively, one full path to a line. Folders end in a slash, by which
  // the loop below drops them.
  EXPECT_EQ(tool({"/usr/bin/mdir", "-/", "-b", "-i", stick, "::/"}, &listing), 0u);
  std::istringstream lines(listing);
  strings on_stick;
  for (std::string l; std::getline(lines, l);)
    if (!l.empty() && l.back() != '/') on_stick.push_back(l);
  std::sort(on_stick.begin(), on_stick.end());
  EXPECT_EQ(on_stick, (strings{"::/AMD64/Sources/boot.wim", "::/EFI/Microsoft/boot/BCD", "::/X86/Sources/boot.wim",
                               "::/boot/BCD"}));
  // The store is copied out of the image before it's parsed, so its bytes have gone through the
  // FAT32 file system once each way.
  EXPECT_EQ(tool({"/usr/bin/mcopy", "-n", "-i", stick, "::/boot/BCD", host_c("stick_bcd")}), 0u);
  EXPECT_EQ(bcd_entries(host_c("stick_bcd")), (strings{"default TDX Recovery (AMD64) \\AMD64\\Sources\\Boot.wim",
                                                        "other TDX Recovery (X86) \\X86\\Sources\\Boot.wim"}));
  // With -n fsck.fat changes nothing; 0 means it found no errors in what the build wrote.
  EXPECT_EQ(tool({"/usr/sbin/fsck.fat", "-n", stick}), 0u);
  // Takes R: away again, so that the drive map doesn't outlive the test.
  EXPECT_TRUE(::unlink((plat::host_root() + "/volumes.cfg").c_str()) == 0 &&
              ::unlink((plat::host_root() + "/volume_facts.cfg").c_str()) == 0 && ::unlink(stick.c_str()) == 0);
}

// Two ways for a build to end early, told apart by the return value: a cancel gives 9999, a
// refused label gives the number of the step that failed.
TEST(BootableIso, CancelDuringTheIsoAndABadLabel) {
  iso_c t;
  t.image.Platform = 1;
  // Step 113 is the last one reported, after the ISO is in its place, so the flag raised here can
  // stop nothing but the clean-up.
  t.at_step = [&](uint32_t step) {
    if (step != 113) return;
    // bCancel is shared state and is written under the state's lock.
    std::lock_guard<std::mutex> g(t.state.csLock);
    t.state.bCancel = 1;
  };
  EXPECT_EQ(t.g.CreateBootableISO(t.image, t.env, nullptr, &t), 9999);
  // The sink was told of 113, yet the state still holds 111, the step before it.
  EXPECT_EQ(t.state.nStep, 111u);
  // The finished ISO survives the cancel, and so does the temporary folder, which a full build
  // removes.
  EXPECT_TRUE(file_exists(u"C:\\out\\rec.iso"));
  EXPECT_TRUE(mediabuilder::IsDirectoryExist(t.state.strTempPath));
  ::unlink(plat::host_path(winpe::argv_log_rel).c_str());
  iso_c b;
  b.image.Platform = 1;
  // The quote would end the quoted label and turn the rest into options of oscdimg. The build must
  // return 111 without starting the tool; the log was deleted before, since it held the first
  // build's call.
  b.image.strCDLabel = u"BMR CD\" -o x";
  EXPECT_EQ(b.g.CreateBootableISO(b.image, b.env, nullptr, &b), 111);
  EXPECT_TRUE(oscdimg_call().empty());
}

}  // namespace iso_build_tests
