// Step 103's recovery files and step 105's drivers over a configuration file,
// a source tree and a mounted image folder C:\pe\mount, with the kit's tools.
#include <algorithm>

#include "mediabuilder/generator.h"
#include "mediabuilder/install_info.h"
#include "mediabuilder/recovery_files.h"
#include "mediabuilder_fixture.h"
#include "platform/registry.h"

namespace recovery_files_tests {

using namespace mediabuilder_test;
using mediabuilder::CMediaBuilderGenerator;

const char* const cfg_text =
    "[SourceFolder]\n1=C:\\src\\%PTF%\n2=%Q5QHome%\\bin\n3=\n"
    "[DstFolder]\n1=%PEMount%\\Windows\\System32\\DR\n2=%PEMount%\\Program Files\n"
    "[BMRFileList.X86]\n"
    "a=tool.exe;1;0;1;1\n"
    "b=short;1;0;1\n"
    "c=lib;2;2;1;2\n"
    "d=data.ex_ 1  0 ;1;1\n"
    "e=..\\escape.exe;1;0;1;1\n"
    "f=tool.exe;1;0;9;1\n"
    "g=nosuchdir;2;2;1;1\n"
    "h=tool.exe;1;0;3;2\n"
    "[VDDK]\nv=vddk;2;1;2;1\n"
    "[BMRAPP.X86]\nt=tdx.exe;1;0;1;1\n";

void put(const std::string& rel, const std::string& text) {
  const size_t s = rel.rfind('/');
  if (s != std::string::npos) plat::make_dirs(host_c(rel.substr(0, s)));
  std::ofstream(host_c(rel), std::ios::binary) << text;
}

bool there(const std::string& rel) {
  struct stat st {};
  return ::stat(host_c(rel).c_str(), &st) == 0;
}

void set_text(const char16_t* key, const char16_t* name, const std::u16string& v) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, key, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  ASSERT_EQ(plat::reg_set_value(k, name, plat::REG_SZ, v.c_str(), uint32_t((v.size() + 1) * 2)), 0u);
  plat::reg_close_key(k);
}

struct image_c {
  std::string log;
  CMediaBuilderGenerator g;
  mediabuilder::BuildEnvInfo env;
  image_c() {
    log = use_test_log();
    install(winpe::kit_fixture_s{});
    g.SetEnv(u"Path", u"C:\\Windows\\System32");
    g.SetEnv(u"PROCESSOR_ARCHITECTURE", u"AMD64");
    EXPECT_EQ(g.SetWinADKPreENV(plat::utf8_to_utf16(winpe::kit_root(winpe::kit_fixture_s{}))), 0u);
    put("cfg/MBLDFileList.ini", cfg_text);
    put("cfg/auto.xml", "<auto/>");
    for (const char* f : {"tool.exe", "data.ex_", "lib/x.dll", "lib/sub/y.dll", "tdx.exe"}) put(std::string("src/X86/") + f, f);
    put("q5q/bin/vddk/v.dll", "v");
    put("q5q/bin/vddk/deep/skip.dll", "s");
    plat::make_dirs(host_c("pe/mount/Windows/System32"));
    env.CfgFile = u"C:\\cfg\\MBLDFileList.ini";
    env.Q5QHomePath = u"C:\\q5q\\";
  }
  bool logged(const std::string& text) const {
    const std::vector<std::string> m = messages(log);
    return std::find(m.begin(), m.end(), text) != m.end();
  }
};

TEST(RecoveryFiles, CopyItems) {
  const struct {
    const char16_t* value;
    bool ok;
    const char16_t* name;
    int kind, depth, source, destination;
  } rows[] = {
      {u"tool.exe;1;0;1;1", true, u"tool.exe", 1, 0, 1, 1},
      {u"  lib ;;2  2;1;2;extra", true, u"lib", 2, 2, 1, 2},
      {u"x;one;0;-3;07", true, u"x", 0, 0, -3, 7},
      {u"short;1;0;1", false, u"", 0, 0, 0, 0},
      {u";;;", false, u"", 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    mediabuilder::copy_item_s item;
    ASSERT_EQ(mediabuilder::parse_copy_item(r.value, &item), r.ok) << plat::utf16_to_utf8(r.value);
    if (!r.ok) continue;
    EXPECT_EQ(item.name, r.name);
    EXPECT_EQ((std::vector<int>{item.kind, item.depth, item.source, item.destination}),
              (std::vector<int>{r.kind, r.depth, r.source, r.destination}));
  }
  mediabuilder::folder_variables_s v;
  v.q5q_home = u"C:\\q5q\\";
  v.pe_mount = u"C:\\pe\\mount";
  v.platform = 1;
  v.program = u"D:\\cd\\bin\\tools\\mediabuilder.exe";
  EXPECT_EQ(mediabuilder::replace_folder_variables(u"%PEMount%\\x\\%PTF%;%Q5QHome%;%TDXCDHOME%\\BMR", v),
            u"C:\\pe\\mount\\x\\X86;C:\\q5q;D:\\cd\\BMR");
  for (const char16_t* n : {u"..", u"a\\b", u"a/b", u"C:x", u"", u"."}) EXPECT_FALSE(mediabuilder::one_component(n));
  EXPECT_TRUE(mediabuilder::one_component(u"data.ex_"));
}

TEST(RecoveryFiles, Q5QImageGetsItsFilesAndProductInfo) {
  image_c t;
  set_text(u"SOFTWARE\\QV\\QV Keldrane Q5Q\\Version", u"Major", u"16");
  set_text(u"SOFTWARE\\QV\\QV Keldrane Q5Q\\Version", u"Minor", u"5");
  set_text(u"SOFTWARE\\QV\\QV Keldrane Q5Q\\Version", u"Build", u"1234");
  t.env.Product = mediabuilder::PRODUCT_Q5Q;
  ASSERT_EQ(t.g.CopyBMRFilesToWinPE(1, u"C:\\pe", t.env, u"C:\\cfg\\auto.xml"), 0u);
  const std::string dr = "pe/mount/Windows/System32/DR/";
  for (const char* f : {"Drif", "Temp", "VDDK", "Log"}) EXPECT_TRUE(there(dr + f)) << f;
  EXPECT_EQ(file_bytes(host_c(dr + "tool.exe")), "tool.exe");
  // A folder's content lands in the destination itself, with its sub-folders.
  EXPECT_TRUE(there("pe/mount/Program Files/x.dll"));
  EXPECT_TRUE(there("pe/mount/Program Files/sub/y.dll"));
  EXPECT_FALSE(there("pe/mount/Program Files/lib"));
  // The compressed copy is expanded, then deleted.
  EXPECT_FALSE(there(dr + "data.ex_"));
  const std::vector<winpe::tool_call_t> calls = winpe::read_argv_log();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      winpe::tool_call_t{"expand.exe", "-r", "C:\\pe\\mount\\Windows\\System32\\DR\\data.ex_"}),
            calls.end());
  // Depth 1: the folder's files only.
  EXPECT_TRUE(there(dr + "v.dll"));
  EXPECT_FALSE(there(dr + "deep"));
  // A name that climbs and a folder number without a folder copy nothing.
  EXPECT_FALSE(there("pe/mount/Windows/System32/escape.exe"));
  EXPECT_FALSE(there("pe/mount/Program Files/tool.exe"));
  EXPECT_TRUE(t.logged("CopyBMRFilesToWinPE -- Copy BMR files Error[87]."));
  EXPECT_TRUE(t.logged("CopyBMRFilesToWinPE -- Copy VDDK folders/files to DR folder finish."));
  EXPECT_EQ(file_bytes(host_c(dr + "auto.xml")), "<auto/>");
  std::string want;
  for (char c : std::string("[BuildNumber]\nCurrentVer=16.5.1234")) want += std::string{c, '\0'};
  EXPECT_EQ(file_bytes(host_c(dr + "product.ini")), want);
  EXPECT_FALSE(there(dr + "tdx.exe"));
}

TEST(RecoveryFiles, TdxImageGetsItsAppFilesOnly) {
  image_c t;
  t.env.Product = mediabuilder::PRODUCT_TDX;
  ASSERT_EQ(t.g.CopyBMRFilesToWinPE(1, u"C:\\pe\\", t.env, u"C:\\cfg\\auto.xml"), 0u);
  const std::string dr = "pe/mount/Windows/System32/DR/";
  EXPECT_TRUE(there(dr + "tdx.exe"));
  for (const char* f : {"tool.exe", "v.dll", "auto.xml", "product.ini"}) EXPECT_FALSE(there(dr + f)) << f;
  EXPECT_EQ(t.g.CopyBMRFilesToWinPE(1, u"", t.env, u""), 87u);
  // Without the image's System32 the DR tree cannot be made: the step fails.
  EXPECT_EQ(t.g.CopyBMRFilesToWinPE(1, u"C:\\nope", t.env, u""), 2u);
}

TEST(RecoveryFiles, DriversOnlyIntoImagesOfTheirPlatform) {
  image_c t;
  const std::string sig = "[Version]\nSignature=\"$Windows NT$\"\nClass=Net\nDriverVer=01/02/2014,1.2.3.4\n";
  put("drv/x64.inf", sig + "[Manufacturer]\nV = Models, NTamd64\n");
  put("drv/x86.inf", sig + "[Manufacturer]\nV = Models, NTx86\n");
  put("drv/plain.inf", sig + "[Manufacturer]\nV = Models\n");
  const struct {
    const char16_t* inf;
    int platform;
    bool installed;
  } rows[] = {
      {u"C:\\drv\\x64.inf", 1, false}, {u"C:\\drv\\x64.inf", 2, true},    {u"C:\\drv\\x86.inf", 2, false},
      {u"C:\\drv\\x86.inf", 1, true},  {u"C:\\drv\\plain.inf", 2, false}, {u"C:\\drv\\plain.inf", 1, true},
  };
  for (const auto& r : rows) {
    ::unlink(plat::host_path(winpe::argv_log_rel).c_str());
    EXPECT_EQ(t.g.InstallDrivers(r.platform, u"C:\\pe\\", r.inf), 0u);
    const std::vector<winpe::tool_call_t> calls = winpe::read_argv_log();
    if (!r.installed) {
      EXPECT_TRUE(calls.empty()) << plat::utf16_to_utf8(r.inf) << " " << r.platform;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (winpe::tool_call_t{"dism.exe", "/Image:C:\\pe\\mount", "/Add-Driver",
                                            "/Driver:" + plat::utf16_to_utf8(r.inf), "/ForceUnsigned"}));
  }
  EXPECT_TRUE(t.logged("InstallDrivers -- Image Platform(X86) is not capability with driver platform(NTamd64)"
                       "(C:\\drv\\x64.inf), NOT inject!"));
  mediabuilder::DriverInfSummary s;
  ASSERT_EQ(mediabuilder::CInstallInfo().ReadInfSummary(u"C:\\drv\\x64.inf", &s), 0u);
  EXPECT_EQ(s.strClass, u"Net");
  EXPECT_EQ(s.strManufacturer, u"Models");
  EXPECT_EQ(s.strDriverVer, u"01/02/2014, 1.2.3.4");
  EXPECT_EQ(s.strInfName, u"x64.inf");
  EXPECT_EQ(s.nInfSize, int64_t(file_bytes(host_c("drv/x64.inf")).size()));
  write_tools_cfg("dism.exe exit = 50\n");
  EXPECT_EQ(t.g.InstallDrivers(2, u"C:\\pe", u"C:\\drv\\x64.inf"), 50u);
  EXPECT_EQ(t.g.InstallDrivers(2, u"", u"C:\\drv\\x64.inf"), 87u);
}

}  // namespace recovery_files_tests
