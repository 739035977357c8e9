// The test main's check of what a test leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"

namespace {

// A descriptor the process had before its tests, as ctest hands each test its log.
class inherited_descriptor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/inherited_fd_XXXXXX";
    _fd = ::mkstemp(tmpl);
    _path = tmpl;
  }
  static void TearDownTestSuite() {
    ::close(_fd);
    ::unlink(_path.c_str());
  }
  static inline int _fd = -1;
  static inline std::string _path;
};

// A second ctest in the same build tree replaces the log file under running tests:
// the descriptor's name then ends in " (deleted)", and that is no leak of the test.
TEST_F(inherited_descriptor, ThatAnotherProcessRemovesOrRenamesIsNotLeftByTheTest) {
  ASSERT_GE(_fd, 0);
  const std::string moved = _path + ".old";
  ASSERT_EQ(std::rename(_path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::unlink(moved.c_str()), 0);
  // The same name made again, as ctest's next log file.
  const int again = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(again, 0);
  ::close(again);
}

// A process started with SIGINT and SIGQUIT ignored (a background job of a shell):
// the kernel's action has no SA_RESTORER, and system() puts it back with one.
class ignored_interrupt : public ::testing::Test {
 protected:
  // The kernel's form of an action, set without the C library.
  struct kernel_action {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  };
  static void SetUpTestSuite() {
    const kernel_action ignore{reinterpret_cast<void*>(SIG_IGN), 0, nullptr, 0};
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(::syscall(SYS_rt_sigaction, _signals[i], &ignore, &_before[i], sizeof(unsigned long)), 0);
  }
  static void TearDownTestSuite() {
    for (int i = 0; i < 2; ++i)
      ::syscall(SYS_rt_sigaction, _signals[i], &_before[i], nullptr, sizeof(unsigned long));
  }
  static inline const int _signals[2] = {SIGINT, SIGQUIT};
  static inline kernel_action _before[2] = {};
};

TEST_F(ignored_interrupt, ASystemCallLeavesTheSignalsAsTheyWere) {
  ASSERT_EQ(std::system("true"), 0);
  struct sigaction now{};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

}  // namespace

namespace {

// This program run again with arguments of its own; its output and exit status.
struct self_run_s {
  int status = -1;
  std::string output;
};

self_run_s run_self(const std::vector<std::string>& args) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  self_run_s r;
  if (n <= 0) return r;
  std::vector<std::string> argv{std::string(exe, size_t(n))};
  argv.insert(argv.end(), args.begin(), args.end());
  r.status = ha_test::run_with_input(argv, "", &r.output, {"ASAN_OPTIONS=detect_leaks=0"});
  return r;
}

// Suites of one program share a process: what a suite's own tear-down leaves fails
// that suite. Disabled, it runs only when the test below asks for it.
class DISABLED_suite_leak : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { ::setenv("HA_SUITE_LEAK_LEFT", "1", 1); }
};

TEST_F(DISABLED_suite_leak, ItsTestLeavesNothing) {}

TEST(suite_check, WhatASuitesTearDownLeavesFailsTheSuite) {
  const self_run_s r = run_self({"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_suite_leak.*"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("The suite DISABLED_suite_leak leaves process-wide state behind"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("environment variable HA_SUITE_LEAK_LEFT set"), std::string::npos) << r.output;
}

// The CTest cases of this program: a suite named in the cost record alone, the
// others a few to an entry, every test of every suite in exactly one entry; an
// entry named among the waiting ones takes one CTest slot, every other two.
TEST(ctest_list, EveryTestRunsInExactlyOneEntryAndANamedSuiteAlone) {
  const std::string dir = std::getenv("TMPDIR");
  const std::string costs = dir + "/costs.txt", waiting = dir + "/waiting.txt", list = dir + "/cases.cmake";
  { FILE* f = std::fopen(costs.c_str(), "w"); ASSERT_NE(f, nullptr);
    std::fputs("ignored_interrupt 1 4.5\nsome_other_program_suite 1 3.0\n", f);
    std::fclose(f); }
  { FILE* f = std::fopen(waiting.c_str(), "w"); ASSERT_NE(f, nullptr);
    std::fputs("# entries that wait\nignored_interrupt\nsome_other_program_suite\n", f);
    std::fclose(f); }
  const self_run_s r = run_self({"--ha_ctest_list=" + list, "--ha_ctest_dir=" + dir, "--ha_ctest_costs=" + costs,
                                 "--ha_ctest_waiting=" + waiting});
  ASSERT_EQ(r.status, 0) << r.output;
  std::string text;
  { FILE* f = std::fopen(list.c_str(), "r"); ASSERT_NE(f, nullptr);
    char buf[4096]; size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    std::fclose(f); }
  const auto& unit = *::testing::UnitTest::GetInstance();
  auto test_count = [&](const std::string& suite) {
    for (int i = 0; i < unit.total_test_suite_count(); ++i)
      if (suite == unit.GetTestSuite(i)->name()) return unit.GetTestSuite(i)->total_test_count();
    return 0;
  };
  // add_test([==[<name>]==] [==[<exe>]==] [==[--gtest_filter=<filter>]==]): how many
  // times each suite's tests run in all.
  std::map<std::string, int> runs;
  std::vector<std::string> names;
  size_t entries = 0;
  for (size_t at = text.find("add_test([==["); at != std::string::npos; at = text.find("add_test([==[", at + 1)) {
    ++entries;
    const size_t name_end = text.find("]==]", at);
    names.push_back(text.substr(at + 13, name_end - at - 13));
    // set_tests_properties(... PROCESSORS <n>) follows each add_test.
    const size_t props = text.find("set_tests_properties([==[" + names.back() + "]==]", name_end);
    const size_t slots = text.find(" PROCESSORS ", props);
    ASSERT_NE(slots, std::string::npos) << names.back();
    EXPECT_EQ(text.substr(slots + 12, 2), names.back() == "ignored_interrupt" ? "1)" : "2)") << names.back();
    const size_t f = text.find("--gtest_filter=", name_end) + 15;
    const std::string filter = text.substr(f, text.find("]==]", f) - f);
    size_t from = 0;
    while (from <= filter.size()) {
      size_t to = filter.find(':', from);
      if (to == std::string::npos) to = filter.size();
      // "<suite>.*", or "<suite>.<test>" for a suite of a process per test
      const std::string one = filter.substr(from, to - from);
      const std::string suite = one.substr(0, one.find('.'));
      runs[suite] += one.substr(suite.size()) == ".*" ? test_count(suite) : 1;
      from = to + 1;
    }
  }
  size_t suites = 0;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const std::string s = unit.GetTestSuite(i)->name();
    if (s.rfind("DISABLED_", 0) == 0) {
      EXPECT_EQ(runs.count(s), 0u) << s;
      continue;
    }
    ++suites;
    EXPECT_EQ(runs[s], test_count(s)) << s << "\n" << text;
  }
  EXPECT_LT(entries, suites) << text;
  EXPECT_NE(std::find(names.begin(), names.end(), "ignored_interrupt"), names.end()) << text;
  for (const auto& n : names) {
    EXPECT_LE(n.size(), 120u) << n;
    if (n.find('+') != std::string::npos) {
      EXPECT_EQ(n.find("ignored_interrupt"), std::string::npos) << n;
    }
  }
}

}  // namespace
