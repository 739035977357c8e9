// The builder's log, its configuration file and its folder utilities.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>

#include "mediabuilder/inf_fields.h"
#include "mediabuilder/install_info.h"
#include "mediabuilder/settings.h"
#include "mediabuilder_fixture.h"
#include "platform/registry.h"
#include "platform/wall_clock.h"

namespace {

using namespace mediabuilder_test;
using mediabuilder::SPLogger;

// An environment variable set for a scope, then as it was.
struct env_c {
  std::string name, old;
  // Tells a variable that was unset from one that was empty, which old alone can't do; the
  // destructor needs it to choose between setting and unsetting.
  bool had;
  env_c(const char* n, const char* v) : name(n), had(std::getenv(n) != nullptr) {
    // Copied before set() runs, because the pointer from getenv may no longer hold once the
    // variable is changed.
    if (had) old = std::getenv(n);
    set(v);
  }
  // A null value removes the variable.
  void set(const char* v) {
    if (v)
      ::setenv(name.c_str(), v, 1);
    else
      ::unsetenv(name.c_str());
  }
  ~env_c() { set(had ? old.c_str() : nullptr); }
};

// Fixes the time zone and the clock, so that log lines have a known time stamp. The member tz is
// built before the constructor's body, so tzset() already sees UTC.
struct utc_clock_c {
  env_c tz{"TZ", "UTC"};
  utc_clock_c() {
    ::tzset();
    // 2024-01-02 03:04:05.006 UTC
    plat::set_wall_clock([] { return int64_t{1704164645006}; });
  }
  ~utc_clock_c() {
    plat::set_wall_clock(nullptr);
    // Restored by hand: the member's own destructor runs after this body, too late for the tzset()
    // that follows. It then sets the same value again, which does no harm.
    tz.set(tz.had ? tz.old.c_str() : nullptr);
    ::tzset();
  }
};

TEST(SPLogger, LineFormLevelsAndCut) {
  utc_clock_c clock;
  const std::string file = use_test_log();
  SPLogger& log = SPLogger::Instance();
  // Also creates the log file, whose raw bytes are compared next.
  EXPECT_EQ(log.LogInfo(u"%s", u"x"), 0u);
  const std::string bytes = file_bytes(file);
  // The file starts with the byte order mark FF FE and holds UTF-16 in little-endian order, so
  // each ASCII character is followed by a zero byte: "x" becomes 78 00.
  std::string want = "\xFF\xFE";
  for (char c : std::string("2024-01-02 03:04:05:006 [3] - x\r\n")) want += std::string{c, '\0'};
  EXPECT_EQ(bytes, want);
  // A message is cut at 1023 characters, as lines[1] shows.
  log.LogInfo(u"%s", std::u16string(2000, u'a'));
  log.LogError(u"e %d%%", 5);
  // Level 1 lets errors through and drops information; level 0 drops errors too.
  log.SetLevel(1);
  log.LogInfo(u"kept out");
  log.LogError(u"error at level 1");
  log.SetLevel(0);
  log.LogError(u"kept out");
  // Written at level 0 as well: the level doesn't hold back blank lines, so this is the fifth line
  // of the file.
  log.WriteBlankLine();
  // The logger is a single shared object, so its level has to be put back for the tests that
  // follow.
  log.SetLevel(3);
  // A null format returns 0 and adds no line, or the count below would be six.
  EXPECT_EQ(log.LogInfo(nullptr), 0u);
  const std::vector<std::string> lines = log_lines(file);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(message_of(lines[1]), std::string(1023, 'a'));
  EXPECT_EQ(lines[2], "2024-01-02 03:04:05:006 [1] - e 5%");
  EXPECT_EQ(message_of(lines[3]), "error at level 1");
  EXPECT_EQ(lines[4], "");
}

// The size is checked before a write and not after it: a file at the limit still takes a line and
// ends up past it, and the next write renames it and starts a new one.
TEST(SPLogger, RollOverPastTwentyMebibytes) {
  const std::string file = use_test_log();
  SPLogger::Instance().LogInfo(u"first");
  // Exactly the limit is appended to; one byte more is renamed first.
  ASSERT_EQ(::truncate(file.c_str(), off_t(SPLogger::roll_over_bytes)), 0);
  SPLogger::Instance().LogInfo(u"appended");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_GT(uint64_t(st.st_size), SPLogger::roll_over_bytes);
  SPLogger::Instance().LogInfo(u"new file");
  // The new file holds just the message that caused the roll-over, so nothing was copied over from
  // the old one.
  EXPECT_EQ(messages(file), std::vector<std::string>{"new file"});
  int renamed = 0;
  const std::regex name("mediabuilder_[0-9]{17}\\.log");
  for (const auto& e : std::filesystem::directory_iterator(host_c("logs")))
    if (std::regex_match(e.path().filename().string(), name)) {
      ++renamed;
      // The prefix with its time stamp has 30 characters, "appended" 8 and the line end 2, at two
      // bytes each: 80 bytes.
      EXPECT_EQ(uint64_t(e.file_size()), SPLogger::roll_over_bytes + 80);  // "appended": 40 characters
    }
  EXPECT_EQ(renamed, 1);
}

// A logger that was never given a file picks a name in the TEMP folder by itself.
TEST(SPLogger, DefaultFileInTheTemporaryFolder) {
  const std::string temp = plat::host_root() + "/temp";
  plat::make_dirs(temp);
  std::unique_ptr<SPLogger> made;
  {
    // TEMP is changed just while the logger is made. The message is logged after it has been put
    // back and still lands in this folder, so the path is fixed in the constructor.
    env_c t("TEMP", temp.c_str());
    made = std::make_unique<SPLogger>();
  }
  SPLogger& log = *made;
  log.LogInfo(u"before start-up");
  const std::string f = plat::utf16_to_utf8(log.LogFile());
  // LogFile joins the name with a backslash even after a host path; the loop below shows that the
  // file still lies inside the folder and not beside it.
  EXPECT_TRUE(std::regex_match(f, std::regex(temp + "\\\\SPLogger_[0-9]{17}\\.log"))) << f;
  int found = 0;
  for (const auto& e : std::filesystem::directory_iterator(temp))
    if (std::regex_match(e.path().filename().string(), std::regex("SPLogger_[0-9]{17}\\.log"))) {
      ++found;
      EXPECT_EQ(messages(e.path().string()), std::vector<std::string>{"before start-up"});
    }
  EXPECT_EQ(found, 1);
}

// First the product section of the configuration file, one file for each row, then the download
// and help links, whose choice depends on the system's language.
TEST(BuilderConfiguration, ProductInfoAndLinks) {
  const std::string log = use_test_log();
  const struct {
    const char* text;
    uint32_t rc;
    // 0 is Q5Q, matched without regard to case ("q5q" in the first row), and 1 is TDX. The rows
    // that fail leave 1.
    int product;
    const char* family;
    // A missing or refused label becomes BMRCD and the call still returns 0; it stays empty when
    // the analysis stops before it, with code 2.
    const char* label;
    const char* line;  // the log line it writes, or none
  } cases[] = {
      {"[ProductInfo]\nFamily=QV Keldrane\nName=q5q\nVersion=16.5\nBuild=1234\n", 0, 0, "QV Keldrane q5q", "BMRCD",
       "AnalyzeCfgIniFile -- Fail to find output BMR CD label in configuration file(C:\\cfg.ini), use default one.."},
      {"[ProductInfo]\nFamily=QV\nName=TDX\nVersion=1\nCDLabel=TDX_BMR_CD\n", 0, 1, "QV TDX", "TDX_BMR_CD", nullptr},
      {"[ProductInfo]\nFamily=QV\nName=TDX\nVersion=1\nCDLabel=a\" -o x\n", 0, 1, "QV TDX", "BMRCD",
       "AnalyzeCfgIniFile -- Output BMR CD label(a\" -o x) in configuration file(C:\\cfg.ini) is not allowed, use "
       "default one.."},
      {"[ProductInfo]\nFamily=QV\n", 2, 1, "QV ", "",
       "AnalyzeCfgIniFile -- Fail to find product name of in configuration file(C:\\cfg.ini), exit..."},
      {nullptr, 2, 1, "", "", "AnalyzeCfgIniFile -- Fail to find configuration file(C:\\cfg.ini), exit..."},
  };
  for (const auto& c : cases) {
    ::unlink(log.c_str());
    ::unlink(host_c("cfg.ini").c_str());
    // The row with null text runs without a file; the one left by the row before has been deleted
    // above.
    if (c.text) std::ofstream(host_c("cfg.ini")) << c.text;
    mediabuilder::ProductInfo info;
    EXPECT_EQ(mediabuilder::CInstallInfo().AnalyzeCfgIniFile(u"C:\\cfg.ini", &info), c.rc);
    EXPECT_EQ(info.Product, c.product);
    EXPECT_EQ(plat::utf16_to_utf8(info.strProductFamily), c.family);
    EXPECT_EQ(plat::utf16_to_utf8(info.strCDLabel), c.label);
    const std::vector<std::string> m = messages(log);
    if (c.line)
      EXPECT_EQ(m, std::vector<std::string>{c.line}) << (c.text ? c.text : "no file");
    else
      EXPECT_TRUE(m.empty());
  }
  // Holds help links in English and French, and three of the four kit links.
  std::ofstream(host_c("cfg.ini")) << "[Help]\nQ5QHelpLink_ENU=https://q5q/help\nQ5QHelpLink_FRN=https://q5q/fr\n"
                                    << "[WADKAIKINFO]\nADKDownloadLink=a\nADK81DownloadLink=b\nADKInstallLink=c\n";
  // LC_ALL has to be unset, as it would outrank the LANG that the test changes.
  env_c all("LC_ALL", nullptr), lang("LANG", "fr_FR.UTF-8");
  std::u16string link;
  mediabuilder::CInstallInfo ii;
  EXPECT_EQ(ii.GetHelpLink(u"C:\\cfg.ini", &link, 1), 0u);
  EXPECT_EQ(link, u"https://q5q/fr");
  // Korean has no link in the file and isn't among the local languages, whose bit is 0 here, so
  // the English link is the answer.
  lang.set("ko_KR.UTF-8");
  EXPECT_EQ(ii.GetHelpLink(u"C:\\cfg.ini", &link, 1), 0u);
  EXPECT_EQ(link, u"https://q5q/help");
  EXPECT_EQ(mediabuilder::local_language_bit(mediabuilder::system_default_langid()), 0u);
  lang.set(nullptr);
  // 999 means that the file was read but has no fitting link; 2 on the next line means that the
  // file itself isn't there.
  EXPECT_EQ(ii.GetHelpLink(u"C:\\cfg.ini", &link, 0), 999u);
  EXPECT_EQ(ii.GetHelpLink(u"C:\\none.ini", &link, 0), 2u);
  std::u16string a, b, c, d = u"kept";
  // One missing key makes the result 999, yet the links that were found are still filled in and
  // the output for the missing one isn't touched.
  EXPECT_EQ(mediabuilder::GetKitLinks(u"C:\\cfg.ini", &a, &b, &c, &d), 999u);
  EXPECT_EQ(c, u"c");
  EXPECT_EQ(d, u"kept");
}

// Writes one string value below HKEY_LOCAL_MACHINE, creating the key if needed. An ASSERT in here
// leaves just this helper; the calling test goes on.
void set_text(const char16_t* key, const char16_t* name, const std::u16string& v) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, key, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  // The size is in bytes and counts the closing null: "16" takes (2 + 1) * 2 = 6.
  ASSERT_EQ(plat::reg_set_value(k, name, plat::REG_SZ, v.c_str(), uint32_t((v.size() + 1) * 2)), 0u);
  plat::reg_close_key(k);
}

TEST(BuilderConfiguration, Q5QProductVersionAndHome) {
  mediabuilder::CInstallInfo ii;
  std::u16string text, home = u"stale";
  // Nothing is registered yet. The version then reports an error, whereas the install path returns
  // 0 and empties its output, so "stale" must be gone.
  EXPECT_NE(ii.GetQ5QVersionText(&text), 0u);
  EXPECT_EQ(ii.GetQ5QInstallPath(&home), 0u);
  EXPECT_EQ(home, u"");
  set_text(u"SOFTWARE\\QV\\QV Keldrane Q5Q\\Version", u"Major", u"16");
  set_text(u"SOFTWARE\\QV\\QV Keldrane Q5Q\\Version", u"Minor", u"5");
  set_text(u"SOFTWARE\\QV\\QV Keldrane Q5Q\\Version", u"Build", u"1234");
  ASSERT_EQ(ii.GetQ5QVersionText(&text), 0u);
  EXPECT_EQ(text, u"r16.5 (Build 1234)");
  // Optional: without this value the text ends after the build number, as the check before shows.
  set_text(u"SOFTWARE\\QV\\QV Keldrane Q5Q\\Version", u"UpdateVersionNumber", u"2");
  ASSERT_EQ(ii.GetQ5QVersionText(&text), 0u);
  EXPECT_EQ(text, u"r16.5 (Build 1234) Update 2");
  set_text(u"SOFTWARE\\QV\\QV Keldrane Q5Q\\InstallPath", u"Path", u"C:\\Program Files\\Q5Q");
  mediabuilder::WizardSettings s;
  EXPECT_EQ(s.GetQ5QHomePath(), u"C:\\Program Files\\Q5Q");
  // Values out of range fall back to a default, the product to 0 and the kit version to 2, and
  // aren't stored as given.
  s.SetProduct(2);
  s.SetUseADKAIKVersion(3);
  EXPECT_EQ(s.GetProduct(), 0);
  EXPECT_TRUE(s.IsQ5QProduct());
  EXPECT_EQ(s.GetUseADKAIKVersion(), 2);
  s.SetProduct(1);
  s.SetUseADKAIKVersion(1);
  EXPECT_EQ(s.GetProduct(), 1);
  EXPECT_EQ(s.GetUseADKAIKVersion(), 1);
  // No kit: the roots stay empty and are asked again.
  EXPECT_EQ(s.GetADKRootPath(), u"");
  EXPECT_EQ(s.GetAIKRootPath(), u"");
}

// The removal is recursive, so most of the test is about what it must not reach: the targets of
// links, and whole drives.
TEST(BuilderUtilities, FolderTreesAndRemovalWithoutLinks) {
  use_test_log();
  plat::make_dirs(host_c("x"));
  EXPECT_EQ(mediabuilder::CreateDirectoryTree(u"C:\\x\\y\\z"), 0u);
  EXPECT_EQ(mediabuilder::IsDirectoryExist(u"C:\\x\\y\\z\\"), 1);
  // 183 is ERROR_ALREADY_EXISTS: a tree that is already there is reported, not passed over as
  // success.
  EXPECT_EQ(mediabuilder::CreateDirectoryTree(u"C:\\x\\y\\z"), 183u);
  EXPECT_EQ(mediabuilder::CreateDirectoryTree(u""), 87u);
  // A path without a backslash is one folder (here a host path).
  const std::string one = plat::host_root() + "/one";
  EXPECT_EQ(mediabuilder::CreateDirectoryTree(plat::utf8_to_utf16(one)), 0u);
  EXPECT_EQ(mediabuilder::IsDirectoryExist(plat::utf8_to_utf16(one)), 1);
  // A link inside the tree is removed, what it leads to is not.
  plat::make_dirs(plat::host_root() + "/outside/keep");
  std::ofstream(plat::host_root() + "/outside/keep/file") << "kept";
  std::ofstream(host_c("x/y/z/file")) << "gone";
  // The link lies inside the tree that is about to be deleted and leads to a folder outside it. A
  // removal that followed it would delete outside/keep/file.
  ASSERT_EQ(::symlink((plat::host_root() + "/outside").c_str(), host_c("x/y/link").c_str()), 0);
  EXPECT_EQ(mediabuilder::DeleteAllDirectory(u"C:\\x"), 0u);
  EXPECT_EQ(mediabuilder::IsDirectoryExist(u"C:\\x"), 0);
  EXPECT_EQ(file_bytes(plat::host_root() + "/outside/keep/file"), "kept");
  // A link given as the folder is not a folder; roots are refused.
  ASSERT_EQ(::symlink((plat::host_root() + "/outside").c_str(), host_c("l").c_str()), 0);
  // Each of these must give 87 with nothing removed: a link in place of a folder, a drive with and
  // without its backslash, a missing folder, an empty path and the host's root.
  for (const char16_t* p : {u"C:\\l", u"C:", u"C:\\", u"C:\\missing", u"", u"/"})
    EXPECT_EQ(mediabuilder::DeleteAllDirectory(p), 87u) << plat::utf16_to_utf8(p);
  EXPECT_EQ(file_bytes(plat::host_root() + "/outside/keep/file"), "kept");
  EXPECT_EQ(mediabuilder::IsDirectoryExist(u"C:"), 1);
  // Two backslashes at the end, of which one call takes off one.
  std::u16string t = u"D:\\cd\\\\";
  mediabuilder::TrimTrailingBackslash(t);
  EXPECT_EQ(t, u"D:\\cd\\");
}

TEST(BuilderUtilities, InfLists) {
  use_test_log();
  // Puts the awkward parts of the INF syntax in one file: a comment after a value, a comma inside
  // quotes, a line continued with a backslash, a key in two spellings and a section without lines.
  std::ofstream(host_c("d.inf")) << "[Version]\nSignature=\"$Windows NT$\"\n"
                                   "[SourceDisksFiles]\na.sys = 1,, ; the driver\nb.dll=1\n"
                                   "[Copy]\n\"x, y.sys\"\n"
                                   "[Reg]\nHKR,,\"Path\",0,\"C:\\p\"\nAddService = svc, 2, \\\n  svc_install\n"
                                   "addservice = two\n[Empty]\n";
  const struct {
    const char16_t* section;
    // Field 0 is the key, or the line's first value where there is no key; the values count from
    // 1.
    uint32_t field;
    const char16_t* want;
  } fields[] = {
      {u"SourceDisksFiles", 0, u"a.sys, b.dll"},
      {u"sourcedisksfiles", 1, u"1, 1"},
      {u"SourceDisksFiles", 2, u""},  // the first line has it empty, the second none
      {u"Copy", 0, u"x, y.sys"},
      {u"Missing", 0, u"untouched"},
      {u"Empty", 0, u"untouched"},
  };
  for (const auto& f : fields) {
    // Filled beforehand to tell the two empty cases apart: a missing or empty section leaves it
    // alone, while lines whose field is empty or absent set it to an empty text. The call returns
    // 0 in both.
    std::u16string out = u"untouched";
    EXPECT_EQ(mediabuilder::GetInfSectionFieldList(u"C:\\d.inf", f.section, &out, f.field), 0u);
    EXPECT_EQ(out, f.want) << plat::utf16_to_utf8(f.section) << " " << f.field;
  }
  std::u16string out;
  EXPECT_EQ(mediabuilder::GetInfKeyValueList(u"C:\\d.inf", u"Reg", u"ADDSERVICE", &out), 0u);
  // Both lines with the key add their values, in the file's order and joined by ", ". The
  // continued line counts as one, and the lower-case key matches too.
  EXPECT_EQ(out, u"svc, 2, svc_install, two");
  EXPECT_EQ(mediabuilder::GetInfSectionFieldList(u"C:\\none.inf", u"Copy", &out, 0), 2u);
  // Windows 4 style only: without the Signature the open fails.
  std::ofstream(host_c("old.inf")) << "[Copy]\na.sys\n";
  out = u"untouched";
  // 0xE0000100 is ERROR_WRONG_INF_STYLE of the setup API.
  EXPECT_EQ(mediabuilder::GetInfSectionFieldList(u"C:\\old.inf", u"Copy", &out, 0), 0xE0000100u);
  EXPECT_EQ(out, u"untouched");
}

// A library with a single entry, type "BCD" and number 7. Its six bytes include a zero, so a copy
// that treated them as a C string would stop after "regf".
struct one_resource_c : mediabuilder::ResourceLibrary {
  bool Find(const std::u16string& type, uint32_t number, std::string* bytes) const override {
    if (type != u"BCD" || number != 7) return false;
    *bytes = std::string("regf\0\x01", 6);
    return true;
  }
};

TEST(BuilderUtilities, ResourcesAndForcedCopies) {
  use_test_log();
  one_resource_c lib;
  EXPECT_EQ(mediabuilder::ExtractResourceToFile(&lib, u"BCD", 7, u"C:\\bcd"), 0u);
  EXPECT_EQ(file_bytes(host_c("bcd")), std::string("regf\0\x01", 6));
  // 1813 is ERROR_RESOURCE_TYPE_NOT_FOUND; it's returned for a number the library doesn't have and
  // for a null library alike.
  EXPECT_EQ(mediabuilder::ExtractResourceToFile(&lib, u"BCD", 8, u"C:\\bcd"), 1813u);
  EXPECT_EQ(mediabuilder::ExtractResourceToFile(nullptr, u"BCD", 7, u"C:\\bcd"), 1813u);
  EXPECT_EQ(mediabuilder::ExtractResourceToFile(&lib, u"", 7, u"C:\\bcd"), 87u);
  std::ofstream(host_c("target")) << "old";
  // Without write permission, so the copy below succeeds just if it deals with the read-only
  // target first.
  ASSERT_EQ(::chmod(host_c("target").c_str(), 0444), 0);
  // The result follows CopyFile: non-zero is success. The last argument set to true forbids
  // replacing a file, which makes the next copy onto the same target fail.
  EXPECT_NE(mediabuilder::CopyFileForce(u"C:\\bcd", u"C:\\target", false), 0);
  EXPECT_EQ(file_bytes(host_c("target")), std::string("regf\0\x01", 6));
  EXPECT_EQ(mediabuilder::CopyFileForce(u"C:\\bcd", u"C:\\target", true), 0);
  EXPECT_EQ(mediabuilder::CopyFileForce(u"C:\\missing", u"C:\\target", false), 0);
}

}  // namespace
