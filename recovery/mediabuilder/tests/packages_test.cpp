// Steps 104 and 106 over the kit fixtures: the cab files dism is asked to add
// to C:\pe\Mount, in order, as the kit's dism stand-in logs them.
#include <algorithm>

#include "mediabuilder/generator.h"
#include "mediabuilder/install_info.h"
#include "mediabuilder/packages.h"
#include "mediabuilder_fixture.h"

namespace packages_tests {

using namespace mediabuilder_test;
using mediabuilder::CMediaBuilderGenerator;
using strings = std::vector<std::string>;

// The default text gives a non-empty file for the many callers that need only its presence.
// Writing an existing path again replaces its content, which the configuration tests rely on.
void put(const std::string& rel, const std::string& text = "cab") {
  const size_t s = rel.rfind('/');
  if (s != std::string::npos) plat::make_dirs(host_c(rel.substr(0, s)));
  std::ofstream(host_c(rel), std::ios::binary) << text;
}

// The packages dism added, in order; the log is emptied.
strings added() {
  // Each call returns just the packages added since the previous one, because the call log is
  // deleted after reading. A test that skips a call finds the older entries in its next result.
  strings out;
  for (const winpe::tool_call_t& c : winpe::read_argv_log()) {
    EXPECT_EQ(c.size(), 4u);
    // EXPECT_EQ does not stop the function, so a call of another length has to be skipped here
    // before c[3] is read.
    if (c.size() != 4 || c[0] != "dism.exe") continue;
    EXPECT_EQ(c[1], "/image:C:\\pe\\mount");
    EXPECT_EQ(c[2], "/add-package");
    // The prefix is cut by its length of 13 characters and is not itself compared:
    // /packagePath:C:\x.cab becomes C:\x.cab.
    out.push_back(c[3].substr(std::string("/packagePath:").size()));
  }
  ::unlink(plat::host_path(winpe::argv_log_rel).c_str());
  return out;
}

const std::string adk = "C:\\Program Files (x86)\\Windows Kits\\8.1\\Assessment and Deployment Kit\\"
                        "Windows Preinstallation Environment\\X86\\WinPE_OCs\\";
// The same folder as the constant above, written relative to the host's drive C. Tests put files
// through this one and expect dism arguments through the other, so the two must change together.
const std::string adk_rel = "Program Files (x86)/Windows Kits/8.1/Assessment and Deployment Kit/"
                            "Windows Preinstallation Environment/X86/WinPE_OCs/";

// Prepares a generator for one installed kit, by default the ADK whose paths the constants above
// spell out. The env member is set for the ADK in either case; the AIK test does not use it and
// passes its kit kind directly.
struct kit_c {
  std::string log;
  CMediaBuilderGenerator g;
  mediabuilder::BuildEnvInfo env;
  explicit kit_c(winpe::kit_fixture_s kit = {}) {
    log = use_test_log();
    // The assertion inside install only leaves that helper, so after a failed installation the
    // constructor still runs on and the later expectations may fail too.
    install(kit);
    g.SetEnv(u"Path", u"C:\\Windows\\System32");
    g.SetEnv(u"PROCESSOR_ARCHITECTURE", u"AMD64");
    const std::u16string root = plat::utf8_to_utf16(winpe::kit_root(kit));
    EXPECT_EQ(kit.kind == winpe::kit_fixture_s::aik ? g.SetWinAIKPreENV(root) : g.SetWinADKPreENV(root), 0u);
    env.CfgFile = u"C:\\cfg\\MBLDFileList.ini";
    env.UseADKAIKVersion = mediabuilder::KIT_ADK;
  }
  void cfg(const std::string& text) { put("cfg/MBLDFileList.ini", text); }
  // Searches the whole log of the test, which is not emptied between steps, so the text looked for
  // should be one that no earlier step could have logged.
  bool logged(const std::string& part) const {
    const strings m = messages(log);
    return std::any_of(m.begin(), m.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

TEST(Packages, LanguagePacksThenTheirFonts) {
  kit_c k;
  ASSERT_EQ(k.g.AddMulLanguagePackage(1, u"C:\\pe", 0x41, mediabuilder::KIT_ADK, 0, u""), 0u);
  // The mask 0x41 has bits 0 and 6 set, which select en-US and ja-JP. Both language packs come
  // before the font package, and en-US brings no font package of its own.
  EXPECT_EQ(added(), (strings{adk + "en-US\\lp.cab", adk + "ja-JP\\lp.cab", adk + "WinPE-FontSupport-JA-JP.cab"}));
  // Three refusals with 87: an architecture argument of 3, an empty language mask, and an AIK
  // whose DVD folder does not exist.
  EXPECT_EQ(k.g.AddMulLanguagePackage(3, u"C:\\pe", 1, mediabuilder::KIT_ADK, 0, u""), 87u);
  EXPECT_EQ(k.g.AddMulLanguagePackage(1, u"C:\\pe", 0, mediabuilder::KIT_ADK, 0, u""), 87u);
  EXPECT_EQ(k.g.AddMulLanguagePackage(1, u"C:\\pe", 1, mediabuilder::KIT_AIK, 0, u"C:\\no dvd"), 87u);
  // The first failing dism call ends the step with its code.
  write_tools_cfg("dism.exe exit = 50\n");
  EXPECT_EQ(k.g.AddMulLanguagePackage(1, u"C:\\pe\\", 0x41, mediabuilder::KIT_ADK, 0, u""), 50u);
  // One call where the same mask gave three above: the step stopped at the first failure. The
  // count also shows that the three refused calls never reached dism, since the log was last
  // emptied before them.
  EXPECT_EQ(added().size(), 1u);
}

TEST(Packages, AikDvdLanguagesWithTheInstalledAiksFonts) {
  winpe::kit_fixture_s aik;
  aik.kind = winpe::kit_fixture_s::aik;
  aik.major = 2;
  aik.minor = 0;
  kit_c k(aik);
  plat::make_dirs(host_c("dvd"));
  // Mask 2 is bit 1, zh-CN, and architecture argument 2 selects the AMD64 folders. The test has
  // made only the bare dvd folder, so the language pack is handed to dism without a check that the
  // file exists.
  ASSERT_EQ(k.g.AddMulLanguagePackage(2, u"C:\\pe", 2, mediabuilder::KIT_AIK, 0, u"C:\\dvd\\"), 0u);
  EXPECT_EQ(added(), (strings{"C:\\dvd\\WinPE_LangPacks\\AMD64\\zh-CN\\lp.cab",
                              "C:\\Program Files\\Windows AIK\\Tools\\PETools\\AMD64\\WinPE_FPs\\"
                              "winpe-fontsupport-zh-cn.cab"}));
  mediabuilder::CInstallInfo ii;
  for (const char* a : {"x86", "amd64"})
    for (const char* l : {"en-us", "ja-jp"}) put(std::string("dvd/WinPE_LangPacks/") + a + "/" + l + "/lp.cab");
  // Two languages for each of two architectures are not enough for a valid disc; the answer turns
  // to 1 only when startcd.exe is present as well.
  EXPECT_EQ(ii.IsValidAIKCD(u"C:\\dvd\\"), 0);
  put("dvd/startcd.exe");
  EXPECT_EQ(ii.IsValidAIKCD(u"C:\\dvd\\"), 1);
}

TEST(Packages, EntriesAndTheAppliedList) {
  // An entry needs two semicolons, so "one;99" is refused. The name loses only its last extension:
  // a.b.cab gives a.b. In the dependency field 99 is dropped, a leading blank is skipped, and text
  // that is no number reads as 0. An empty field therefore means a dependency on package 0, not
  // none. A number keeps its first seven digits.
  const struct {
    const char16_t* text;
    bool ok;
    const char16_t* name;
    std::vector<int> depends;
  } rows[] = {
      {u"WinPE-WMI.cab;99;x", true, u"WinPE-WMI", {}},
      {u"a.b.cab;2,99, 3,x;", true, u"a.b", {2, 3, 0}},
      {u"NoDot;;", true, u"NoDot", {0}},
      {u"one;99", false, u"", {}},
      {u"none", false, u"", {}},
      {u"big;12345678;", true, u"big", {1234567}},
  };
  for (const auto& r : rows) {
    mediabuilder::PackageEntry e;
    ASSERT_EQ(mediabuilder::parse_package_entry(r.text, 4, &e), r.ok) << plat::utf16_to_utf8(r.text);
    // For a refused text only the return value counts; the name and dependencies in those rows are
    // not compared.
    if (!r.ok) continue;
    EXPECT_EQ(e.strName, r.name);
    EXPECT_EQ(e.vDepends, r.depends);
    EXPECT_EQ(e.nIndex, 4);
  }
  // The order of the list is kept and 99 is left out wherever it stands, so a list of 99 alone is
  // empty.
  EXPECT_EQ(mediabuilder::parse_package_numbers(u"3,99,1"), (std::vector<int>{3, 1}));
  EXPECT_TRUE(mediabuilder::parse_package_numbers(u"99").empty());
}

TEST(Packages, DependenciesFirstEachWithItsLanguages) {
  kit_c k;
  for (const char* n : {"Base", "One", "Two", "Three"}) {
    put(adk_rel + n + ".cab");
    put(adk_rel + "en-US/" + n + "_en-US.cab");
  }
  // Applied is worked through in its order. Package 3 has an empty dependency field, which means
  // package 0, so Base precedes Three. Package 1 needs 2, so Two precedes One. Entry 4 does not
  // parse and entry 5 names a file that is not there; neither stops the others.
  k.cfg("[WinADKPackage]\n0=Base.cab;99;\n1=One.cab;2;\n2=Two.cab;99;x\n3=Three.cab;;r\n4=bad\n5=Gone.cab;99;\n"
        "[WinADKPackageApplied]\nApplied=3,99,1,4,5\n");
  ASSERT_EQ(k.g.IntegrateFunctionalityPackageIntoPESystem(1, u"C:\\pe", 1, k.env), 0u);
  strings want;
  for (const char* n : {"Base", "Three", "Two", "One"}) {
    want.push_back(adk + n + ".cab");
    want.push_back(adk + "en-US\\" + n + "_en-US.cab");
  }
  // Gone.cab is missing: that package alone fails.
  EXPECT_EQ(added(), want);
  EXPECT_TRUE(k.logged("but functionality package(" + adk + "Gone.cab) does not exist"));

  // Keys 0, 1 and 3: reading stops at the gap, entry 3 is never seen.
  k.cfg("[WinADKPackage]\n0=Base.cab;99;\n1=One.cab;99;\n3=Three.cab;99;\n[WinADKPackageApplied]\nApplied=3,1\n");
  ASSERT_EQ(k.g.IntegrateFunctionalityPackageIntoPESystem(1, u"C:\\pe", 1, k.env), 0u);
  // Base is a valid entry but is neither applied nor needed by One, so it is not added.
  EXPECT_EQ(added(), (strings{adk + "One.cab", adk + "en-US\\One_en-US.cab"}));
  EXPECT_TRUE(k.logged("NOT FIND [2] WinADK package entry"));

  // A cycle is refused before anything is added.
  k.cfg("[WinADKPackage]\n0=Base.cab;99;\n1=One.cab;2;\n2=Two.cab;1;\n[WinADKPackageApplied]\nApplied=0,1\n");
  // Package 0 has no dependencies and stands first in Applied, yet it is not added either: the
  // order is settled for the whole list before the first dism call. 1059 is the Windows code for a
  // circular dependency.
  EXPECT_EQ(k.g.IntegrateFunctionalityPackageIntoPESystem(1, u"C:\\pe", 1, k.env), 1059u);
  EXPECT_TRUE(added().empty());
  EXPECT_TRUE(k.logged("depend on each other in a cycle (1 -> 2 -> 1)"));

  // A name that is not one file name goes nowhere.
  k.cfg("[WinADKPackage]\n0=..\\..\\x.cab;99;\n[WinADKPackageApplied]\nApplied=0\n");
  // The bad name is skipped like a missing cab, so the step itself still succeeds.
  ASSERT_EQ(k.g.IntegrateFunctionalityPackageIntoPESystem(1, u"C:\\pe", 1, k.env), 0u);
  EXPECT_TRUE(added().empty());
  k.cfg("[WinADKPackage]\n0=Base.cab;99;\n[WinADKPackageApplied]\nApplied=99\n");
  // A list that is empty once 99 is dropped gives 2, the same code as a missing configuration file
  // below. A list whose packages are all skipped gave 0 above.
  EXPECT_EQ(k.g.IntegrateFunctionalityPackageIntoPESystem(1, u"C:\\pe", 1, k.env), 2u);
  k.env.CfgFile = u"C:\\cfg\\none.ini";
  EXPECT_EQ(k.g.IntegrateFunctionalityPackageIntoPESystem(1, u"C:\\pe", 1, k.env), 2u);
}

}  // namespace packages_tests
