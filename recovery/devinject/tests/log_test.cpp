/*
 * Each test points the log at a host root, writes through a CDRLog and then reads the resulting
 * file back from disk, so what is checked is the bytes and not the logger's own account. The
 * threshold, the choice of file and the header are settled inside the CFileOutput behind the log;
 * the tests reach it through output() only for its path and threshold. A new file starts with nine
 * header lines, which is why the first line of a test is at index 9. The installed configuration
 * outlives a single log, so the test that sets one also clears it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "devinject/dr_log.h"
#include "devinject_fixture.h"
#include "platform/host_root.h"
#include "platform/process.h"

using namespace devinject;
using namespace devinject_test;

namespace {

// Relative to the C: drive of the host root, with forward slashes, because host_c turns it into a
// path of the real file system.
const std::string logs = "Product/Logs/";

// A configuration that counts its releases and answers a level set by the test.
struct counting_config_c final : IDRLogConfig {
  // Starts at one for the test's own reference. The objects live on the stack, so Release only
  // counts and never deletes.
  long refs = 1;
  int releases = 0;
  // Minus one means that the configuration has no opinion and the registry's threshold stands.
  int level = -1;
  long AddRef() override { return ++refs; }
  long Release() override {
    ++releases;
    return --refs;  // the test owns the object
  }
  int GetLogLevel() override { return level; }
  void SetLogLevel(int l) override { level = l; }
};

// Uninstalls whatever configuration is set at the end of the test, so that the following tests
// begin with the registry's threshold.
struct config_scope_c {
  ~config_scope_c() { SetLogConfiger(nullptr); }
};

// A file that begins with the mark and has grown to the size given.
void grown_file(const std::string& path, uint64_t size) {
  // The folder has to exist first, since O_CREAT makes only the file.
  plat::make_dirs(path.substr(0, path.rfind('/')));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "\xFF\xFE", 2), 2);
  // Growing by ftruncate fills the rest with zeros without writing them, so a file at the rotation
  // limit costs next to nothing. The size must be at least 2, or the mark itself would be cut.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The message parts of a log file without its blank lines. Header lines are included, so callers
// either count past them or filter them out.
std::vector<std::u16string> texts(const std::string& path) {
  std::vector<std::u16string> out;
  for (const auto& l : log_lines(path))
    if (!l.empty()) out.push_back(text_of(l));
  return out;
}

}  // namespace

// The extension is compared without regard to case: "setup.LOG" stays as it is, while "setup.txt"
// and "plain" get ".Log" appended.
TEST(devinject_log, FileNamesFollowTheLogFileName) {
  normal_host();
  const std::u16string long_name(259, u'a');
  struct case_s {
    std::u16string log_file;
    std::string file;  // below C:\Product\Logs
  } cases[] = {
      {u"setup.txt", "setup.txt.Log"},
      {u"setup.LOG", "setup.LOG"},
      {u"plain", "plain.Log"},
      {long_name, "devinject_tests.Log"},  // too long: as if empty, the program's own name
      {u"", "devinject_tests.Log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CDRLog log(u"", c.log_file.c_str());
    log.Write(2, 0, u"%s", u"line");
    EXPECT_TRUE(exists(host_c(logs + c.file)));
    // The path is reported in the host's Windows form even though the file was found through the
    // real one.
    EXPECT_EQ(static_cast<CFileOutput*>(log.output())->current_path(),
              plat::utf8_to_utf16("C:\\Product\\Logs\\" + c.file));
  }
}

TEST(devinject_log, NewFileHasMarkAndHeaderAndLongTextIsCut) {
  normal_host();
  {
    CDRLog log(u"", u"head.Log");
    log.Write(2, 0, u"%s", std::u16string(1500, u'y'));
  }
  // Set to the opposite of what is expected, so the check fails if log_lines leaves it untouched.
  bool unicode = false;
  const auto lines = log_lines(host_c(logs + "head.Log"), &unicode);
  EXPECT_TRUE(unicode);
  struct stat st {};
  ASSERT_EQ(::stat(host_c(logs + "head.Log").c_str(), &st), 0);
  // Only the permission bits are compared; st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(host_c(logs).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(lines.size(), 10u);  // nine header lines and the line
  EXPECT_EQ(lines[0], u"[Time    LogLvevl    PID    TID    ErrorCode] .......");
  EXPECT_EQ(text_of(lines[1]), u"=============== devinject_tests.exe SUMMARY LOG ===============");
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the line varies with the machine.
  EXPECT_EQ(text_of(lines[2]).rfind(u"Product Info: [QV Inc.] [Keldrane TDX] Ver[r16.5]", 0), 0u)
      << u8(lines[2]);
  EXPECT_EQ(text_of(lines[3]).rfind(u"devinject_tests.exe Info: Build[7.4795] Created Time[", 0), 0u)
      << u8(lines[3]);
  EXPECT_EQ(text_of(lines[4]).rfind(u"OS      Info: Version[", 0), 0u);
  EXPECT_EQ(text_of(lines[5]), u"Current Log Level is 2");
  EXPECT_EQ(text_of(lines[6]), u"Log level can be controlled by below registry value:");
  EXPECT_EQ(text_of(lines[7]), u"[SOFTWARE\\QV\\Keldrane TDX\\Debug\\:DWORD]");
  // The closing rule is as long as the title line: 15 + 1 + 19 + 1 + 11 + 1 + 15 = 63 signs.
  EXPECT_EQ(text_of(lines[8]), std::u16string(text_of(lines[1]).size(), u'='));
  // Of the 1500 letters 1023 remain; the rest is dropped and not carried over to a further line.
  EXPECT_EQ(text_of(lines[9]), std::u16string(1023, u'y'));
}

TEST(devinject_log, AnExistingAnsiFileContinuesInAnsiWithoutHeader) {
  normal_host();
  const std::string path = host_c(logs + "old.Log");
  plat::make_dirs(host_c(logs));
  // The temporary stream closes at the end of this statement, so the old line is on disk before
  // the log opens the file.
  std::ofstream(path, std::ios::binary) << "an older line\r\n";
  {
    CDRLog log(u"", u"old.Log");
    log.Write(2, 5, u"%s %d", u"next", 7);
  }
  bool unicode = true;
  const auto lines = log_lines(path, &unicode);
  EXPECT_FALSE(unicode);
  // The old line and the new one: continuing a file adds no header.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], u"an older line");
  EXPECT_EQ(text_of(lines[1]), u"next 7");
  EXPECT_NE(lines[1].find(u"   0X00000005] "), std::u16string::npos) << u8(lines[1]);
}

TEST(devinject_log, FullFilesMoveTheLineToTheNextNumberedFile) {
  normal_host();
  grown_file(host_c(logs + "X.Log"), log_rotate_size);
  // The first follow-up file is full as well, so the search has to go on to number 2 and not stop
  // at the first numbered name.
  grown_file(host_c(logs + "X00000001.log"), log_rotate_size);
  CDRLog log(u"", u"X.Log");
  log.Write(2, 0, u"%s", u"after");
  // Read while the log is still alive, so the line must have reached the file by the time Write
  // returned.
  const auto lines = log_lines(host_c(logs + "X00000002.log"));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_NE(lines[1].find(u"SUMMARY LOG"), std::u16string::npos);
  EXPECT_EQ(text_of(lines[9]), u"after");
  // An unchanged size shows that nothing was added to the full file before the switch.
  EXPECT_EQ(file_bytes(host_c(logs + "X.Log")).size(), log_rotate_size);
}

TEST(devinject_log, ThresholdComesFromTheRegistry) {
  normal_host();
  struct case_s {
    // 0xFFFFFFFF is -1 as a signed number and counts like an absent value, giving 2. Zero is a
    // real setting and must not be taken for absent.
    const char* name;
    bool set;
    uint32_t value;
    int threshold;
  } cases[] = {{"absent", false, 0, 2}, {"minus one", true, 0xFFFFFFFFu, 2}, {"four", true, 4, 4}, {"zero", true, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first letter of the case name gives each case its own value and file: moda, modm, modf
    // and modz.
    const std::u16string module = plat::utf8_to_utf16(std::string("mod") + c.name[0]);
    if (c.set) set_dword(u"SOFTWARE\\QV\\Keldrane TDX\\Debug", module.c_str(), c.value);
    const std::u16string file = module + u".Log";
    {
      CDRLog log(module.c_str(), file.c_str());
      for (int level = 0; level <= 4; ++level) log.Write(level, 0, u"level %d", level);
      EXPECT_EQ(static_cast<CFileOutput*>(log.output())->threshold(), c.threshold);
    }
    std::vector<std::u16string> written;
    // Keeps only the test's own lines; the header's "Current Log Level is" does not begin with
    // "level ".
    for (const auto& t : texts(host_c(logs + u8(file))))
      if (t.rfind(u"level ", 0) == 0) written.push_back(t);
    // The threshold is inclusive and levels start at 0, so threshold 2 lets through levels 0, 1
    // and 2, three lines.
    ASSERT_EQ(written.size(), static_cast<size_t>(c.threshold + 1));
    EXPECT_EQ(written.back(), plat::utf8_to_utf16("level " + std::to_string(c.threshold)));
  }
}

TEST(devinject_log, InstalledConfigurationDecidesFromTheNextLine) {
  normal_host();
  config_scope_c scope;
  counting_config_c first, second;
  SetLogConfiger(&first);
  CDRLog log(u"", u"cfg.Log");
  log.Write(3, 0, u"%s", u"a");  // -1: the registry's 2 stands
  second.level = 0;
  SetLogConfiger(&second);
  // Replacing a configuration releases the former one at once, exactly one time.
  EXPECT_EQ(first.releases, 1);
  log.Write(2, 0, u"%s", u"b");
  log.Write(0, 0, u"%s", u"c");
  // Changed without installing it again: the level is asked for on every line, so "d" at level 4
  // passes where "b" at level 2 did not.
  second.level = 4;
  log.Write(4, 0, u"%s", u"d");
  SetLogConfiger(nullptr);
  EXPECT_EQ(second.releases, 1);
  // Removing the second configuration must not release the first again.
  EXPECT_EQ(first.releases, 1);
  log.Write(3, 0, u"%s", u"e");  // no configuration: the registry's 2 again
  log.Write(2, 0, u"%s", u"f");
  const auto t = texts(host_c(logs + "cfg.Log"));
  std::vector<std::u16string> mine;
  for (const auto& x : t)
    if (x.size() == 1) mine.push_back(x);
  EXPECT_EQ(mine, (std::vector<std::u16string>{u"c", u"d", u"f"}));
}

TEST(devinject_log, PrefixShowsTheErrorCodeOrBlanks) {
  normal_host();
  {
    CDRLog log(u"", u"codes.Log");
    log.Write(1, 0, u"%s", u"none");
    log.Write(0, 5, u"%s", u"five");
  }
  const auto lines = log_lines(host_c(logs + "codes.Log"));
  ASSERT_EQ(lines.size(), 11u);
  const std::u16string none = lines[9], five = lines[10];
  // [yyyy/mm/dd hh:mm:ss:mmm   LL   PPPP   TTTT   code] text
  EXPECT_EQ(none.substr(24, 7), u"   01  ");
  // Without a code its column stays blank: the gap of 3 and the 10 places of "0X00000005" make 13
  // spaces.
  EXPECT_NE(none.find(u"             ] none"), std::u16string::npos) << u8(none);
  EXPECT_NE(five.find(u"   0X00000005] five"), std::u16string::npos) << u8(five);
  EXPECT_EQ(five[0], u'[');
  EXPECT_EQ(five[5], u'/');
}

TEST(devinject_log, RefusedFormatWritesTheExceptionLineAndTheFormat) {
  normal_host();
  {
    CDRLog log(u"", u"bad.Log");
    // The arguments do not fit their conversions. The format is then written as it stands, after
    // the exception line, instead of text built from wrong arguments.
    log.Write(2, 0, u"%d items of %s", u"not a number", 3);
    log.Write(2, 0, u"%s %n", u"x");
    // Here the code comes before the level, the reverse of Write.
    log.WriteCoded(7, 2, u"%s failed", u"Cls::Fn");
  }
  const auto t = texts(host_c(logs + "bad.Log"));
  ASSERT_EQ(t.size(), 14u);  // nine header lines first
  EXPECT_EQ(t[9], log_exception_line);
  EXPECT_EQ(t[10], u"%d items of %s");
  EXPECT_EQ(t[11], log_exception_line);
  EXPECT_EQ(t[12], u"%s %n");
  EXPECT_EQ(t[13], u"Cls::Fn failed   ERRORCODE : [7], LEVEL : [2]");
}

TEST(devinject_log, APathBeyondTheSystemsBufferIsRefusedNotCut) {
  normal_host();
  {
    // "C:\Product\Logs\" has 16 characters, so the path is already 266 long before the extension.
    const std::u16string name(250, u'n');
    CDRLog log(u"", name.c_str());  // the folder and the name pass 260 together
    log.Write(0, 0, u"%s", u"x");
    EXPECT_EQ(static_cast<CFileOutput*>(log.output())->current_path(), u"");
  }
  EXPECT_FALSE(exists(host_c("Product/Logs/" + std::string(250, 'n') + ".Log")));
}

TEST(devinject_log, MutexNameIsThePathUpperCasedAndCut) {
  // Backslashes of the path become slashes, while the one after "Global" stays because it
  // separates the namespace from the name.
  EXPECT_EQ(CFileOutput::mutex_name(u"C:\\Product\\Logs\\a.Log"), u"Global\\C:/PRODUCT/LOGS/A.LOG");
  const std::u16string long_path = u"C:\\" + std::u16string(300, u'd');
  // Prefix and path would be 7 + 303 = 310 characters; the limit of 260 covers both.
  EXPECT_EQ(CFileOutput::mutex_name(long_path).size(), 260u);
}

TEST(devinject_log, TwoProcessesWriteWholeLinesAndSwitchFilesOnce) {
  normal_host();
  // 200 KB remain, while 800 lines of at least 1000 bytes need about 800 KB, so the switch has to
  // happen while both processes write.
  const uint64_t start = log_rotate_size - 200 * 1024;
  grown_file(host_c(logs + "shared.Log"), start);
  const std::string writer = plat::program_file_dir() + "/devinject_log_writer";
  const int count = 400, length = 500;
  plat::process_c a, b;
  plat::process_options_s o;
  o.capture = true;
  // Both are started before either is waited for, so that their writes overlap.
  for (auto* p : {&a, &b}) {
    const std::string tag = p == &a ? "A" : "B";
    ASSERT_TRUE(p->start({writer, root(), "lines", "", "shared.Log", std::to_string(count), tag,
                          std::to_string(length)},
                         o));
  }
  for (auto* p : {&a, &b}) {
    ASSERT_TRUE(p->wait(plat::process_c::infinite));
    std::string out, err;
    p->take_output(&out, &err);
    EXPECT_EQ(out, "done\n") << err;
  }
  // The rest of the first file after what stood there, then the follow-up file.
  const std::string first = file_bytes(host_c(logs + "shared.Log")).substr(start);
  std::vector<std::u16string> lines;
  {
    const std::u16string all = plat::utf16le_units(first.data(), first.size());
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find(u"\r\n", at);
      // A piece without its line end would mean that a line was torn at the switch.
      ASSERT_NE(end, std::u16string::npos);
      lines.push_back(all.substr(at, end - at));
      at = end + 2;
    }
  }
  const auto second = log_lines(host_c(logs + "shared00000001.log"));
  // A second follow-up file would show that both writers had switched, each on its own.
  EXPECT_FALSE(exists(host_c(logs + "shared00000002.log")));
  int headers = 0;
  for (const auto& l : second) {
    if (l.find(u"SUMMARY LOG") != std::u16string::npos) ++headers;
    if (!l.empty()) lines.push_back(l);
  }
  EXPECT_EQ(headers, 1);
  // The number expected next from each writer. The two may interleave freely, but each one's lines
  // must stay in order, also across the two files.
  std::map<char16_t, int> next{{u'A', 0}, {u'B', 0}};
  const std::u16string body(length, u'x');
  for (const auto& l : lines) {
    const std::u16string t = text_of(l);
    // Passes over header lines, which do not begin with "A:" or "B:".
    if (t.size() < 2 || t[1] != u':' || (t[0] != u'A' && t[0] != u'B')) continue;
    const size_t colon = t.find(u':', 2);
    ASSERT_NE(colon, std::u16string::npos) << u8(t);
    EXPECT_EQ(t.substr(2, colon - 2), plat::utf8_to_utf16(std::to_string(next[t[0]]))) << u8(t.substr(0, 20));
    EXPECT_EQ(t.substr(colon + 1), body);
    ++next[t[0]];
  }
  EXPECT_EQ(next[u'A'], count);
  EXPECT_EQ(next[u'B'], count);
}
