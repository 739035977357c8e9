#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "pelauncher/launcher_log.h"
#include "platform/host_root.h"

using pelauncher::CLauncherLog;
using pelauncher::DWORD;

namespace {

std::string log_host() { return plat::host_root() + "/drives/X/windows/system32/DR/Log/pelauncher.log"; }
constexpr char16_t log_win[] = u"X:\\windows\\system32\\DR\\Log\\pelauncher.log";

void x_drive() {
  plat::make_dirs(plat::host_root() + "/drives/X/windows/system32/DR/Log");
  std::ofstream(plat::host_root() + "/volumes.cfg") << "X: = drives/X\n";
}

std::vector<std::string> launcher_log_lines() {
  std::ifstream in(log_host(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string all = s.str();
  std::vector<std::string> out;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find("\r\n", at);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

}  // namespace

TEST(pelauncher_log, CodesArePaddedSignedDecimals) {
  struct case_s {
    DWORD code;
    int level;
    const char* shown;
  } cases[] = {{0, 1, "      001      "}, {1168, 0, "      00001168] "}, {DWORD(-1000), 0, "      -0001000] "},
               {258, 0, "      00000258] "}};
  for (const auto& c : cases) {
    const std::string p = CLauncherLog::prefix(c.code, c.level);
    EXPECT_NE(p.find(c.shown), std::string::npos) << p;
    EXPECT_EQ(p.front(), '[');
    EXPECT_EQ(p.substr(p.size() - 2), "] ");
  }
  const std::string p = CLauncherLog::prefix(0, 1);
  EXPECT_EQ(p[5], '/');
  EXPECT_EQ(p.substr(24, 9), "      001");
}

TEST(pelauncher_log, BannerLinesAppendedAndCut) {
  x_drive();
  std::ofstream(log_host()) << "older run\r\n";
  {
    CLauncherLog log;
    log.Open(log_win);
    ASSERT_TRUE(log.is_open());
    log.Print(1168, 0, u"%s: Fail to CopyFiles[%s, %s]", u"CDRWorker::StartDr", u"D:\\DrProgram", u"X:\\DR");
    log.Print(0, 1, u"%s", std::u16string(2000, u'a'));
    log.Print(0, 1, u"wide \u4e2d");
  }
  const auto lines = launcher_log_lines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "older run");
  EXPECT_EQ(lines[1], std::string(51, '*'));
  EXPECT_EQ(lines[3], "QV Disaster Recovery: pelauncher Log");
  EXPECT_EQ(lines[5].rfind("Entered pelauncher.exe (", 0), 0u);
  EXPECT_NE(lines[5].find(") with pid : (" + std::to_string(::getpid()) + "), threadid : ("), std::string::npos);
  EXPECT_EQ(lines[6], "[Time                         LogLvevl PID       TID       ErrorCode] .......");
  EXPECT_NE(lines[7].find("      000      "), std::string::npos);
  EXPECT_NE(lines[7].find("      00001168] CDRWorker::StartDr: Fail to CopyFiles[D:\\DrProgram, X:\\DR]"),
            std::string::npos);
  EXPECT_EQ(lines[8].substr(lines[8].find("] ") + 2), std::string(1023, 'a'));
  EXPECT_EQ(lines[9].substr(lines[9].find("] ") + 2), "wide ?");
}

TEST(pelauncher_log, NoPathOrNoFileWritesNothing) {
  x_drive();
  CLauncherLog log;
  log.Open(u"");
  EXPECT_FALSE(log.is_open());
  log.Print(0, 1, u"dropped");
  log.Open(u"X:\\missing\\pelauncher.log");
  EXPECT_FALSE(log.is_open());
  log.Print(0, 1, u"dropped");
  // A link in the log's place is not followed.
  ::symlink((plat::host_root() + "/elsewhere").c_str(), log_host().c_str());
  log.Open(log_win);
  EXPECT_FALSE(log.is_open());
  log.Print(0, 1, u"dropped");
  struct stat st {};
  EXPECT_NE(::stat((plat::host_root() + "/elsewhere").c_str(), &st), 0);
}
