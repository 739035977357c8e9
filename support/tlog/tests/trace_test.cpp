/*
 * Drives the trace library through its macros, the zktr object and the exported functions, and
 * compares the text that reaches the log, standard output or the caller's buffer. The Trace tests
 * load configuration lines through the fixture, run traced code and look at the result; untimed()
 * and unbannered() first take out the parts that vary from run to run. The TraceFresh tests start
 * themselves again in a child process, one because it needs a trace that was never configured, the
 * other because it ends the process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "test_support.h"
#include "tlog/zktr.h"
#include "tlog/zktr_api.h"
#include "trace_fixture.h"

using tlog_test::trace_fixture_c;

namespace {

// Groups 1 to 3 are day, month and year; LineLayout reads the last two. The space after the
// bracket belongs to the match, so a replacement has to supply it again.
const std::regex stamp_re("\\((\\d\\d)/(\\d\\d)/(\\d{4}) \\d\\d:\\d\\d:\\d\\d\\) ");

// Replaces every time stamp by "(T) ".
std::string untimed(const std::string& text) { return std::regex_replace(text, stamp_re, "(T) "); }

// Drops thread banners, which depend on what wrote last.
std::string unbannered(const std::string& text) {
  // The banner goes together with its line end, so no empty line is left between the lines around
  // it.
  return std::regex_replace(text, std::regex("== Thread \\d+ \\([^)]*\\) ==\r\n"), "");
}

void emit_all_levels() {
  ZKTR_ENTRY("emit_all_levels");
  // Levels are single bits, so the shift visits 1, 2, 4 and so on up to and including TR_SNC,
  // which is 8192: fourteen levels.
  for (unsigned level = 1; level <= TR_SNC; level <<= 1) ZKTR_PRINT(level, "level %u\n", level);
}

// The entry and the three prints must stay on four consecutive source lines:
// PrefixOptionsAndIndentation expects their line numbers to be n, n + 1, n + 2 and n + 3.
void traced_function() {
  ZKTR_ENTRY("traced_function");
  ZKTR_PRINT(TR_DEBUG, "debug line\r\n");
  ZKTR_PRINT(TR_ERROR, "error %d\n", 7);
  ZKTR_PRINT_NL(TR_WARNING, "warned");
}

// Under the default ranks just the error line gets through, with no enter or leave line;
// LineLayout relies on this.
void untraced_function() {
  ZKTR_ENTRY("untraced_function");
  ZKTR_PRINT(TR_ERROR, "error %s\n", "text");
  ZKTR_PRINT(TR_DEBUG, "invisible\n");
  ZKTR_PRINT(TR_NOTE, "odd\n");
}

std::string trace_text_of(void (*fn)(char*, size_t&)) {
  char buf[8192];
  size_t size = sizeof(buf);
  fn(buf, size);
  return buf;
}

}  // namespace

// Runs alone in a new process: nothing may have loaded a configuration yet.
TEST(TraceFresh, OnlyFatalErrorWarningBeforeAnyLoad) {
  // The parent runs this same test by name in a child and judges it by exit status; the child
  // skips this block and does the real work.
  if (!tlog_test::in_fresh_child()) {
    EXPECT_EQ(tlog_test::run_fresh("TraceFresh.OnlyFatalErrorWarningBeforeAnyLoad"), 0);
    return;
  }
  EXPECT_EQ(trace_text_of(zktr_get_log_filename), "Current log file is not set");
  // No log file is set yet, so verbose output is the way to see the lines: they are caught on
  // standard output.
  zktr_set_verbose(1);
  testing::internal::CaptureStdout();
  emit_all_levels();
  std::string out = untimed(unbannered(testing::internal::GetCapturedStdout()));
  EXPECT_EQ(out,
            "(T) fatal->emit_all_levels:level 2\r\n"
            "(T) error->emit_all_levels:level 4\r\n"
            "(T) warning->emit_all_levels:level 8\r\n");

  // After the first load the same site follows the rules.
  std::string root = tlog_test::make_temp_dir();
  plat::set_host_root(root);
  tlog_test::write_file(root + "/t.tlog", "DefaultLoggingRank all\n");
  zktr_init((root + "/t.tlog").c_str(), nullptr);
  // The configuration names no log directory, so the log goes to /log under the host root and
  // takes the program's name.
  EXPECT_EQ(trace_text_of(zktr_get_log_filename), root + "/log/" + plat::program_file_name() + ".log");
  emit_all_levels();
  std::string log = tlog_test::read_file(root + "/log/" + plat::program_file_name() + ".log");
  // A sample of the ranks: levels 1 and 128 carry no level name, levels 256 and 8192 do. The enter
  // and leave lines show that "all" turns on entry tracing too.
  for (const char* line : {"emit_all_levels:enter->\r\n", ")    level 1\r\n", ")    level 128\r\n",
                           "development->   level 256\r\n", "snc->   level 8192\r\n",
                           "emit_all_levels:<-leave\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  zktr_reset();
  plat::set_host_root("");
  tlog_test::remove_tree(root);
}

class Trace : public trace_fixture_c {};

// A process that runs one job after another (a test program) starts each with
// the trace as the process began it.
TEST_F(Trace, ResetClosesTheLogAndForgetsTheConfiguration) {
  ASSERT_TRUE(load("Function traced_function +trace +debug\nVerbose On\n"));
  const std::string name = log_file_name();
  ASSERT_EQ(name.rfind(log_dir + "/", 0), 0u) << name;
  // Looks through the process's open descriptors for one that leads to the log. Comparing the
  // start of the path also catches a log that has gained a suffix.
  auto open_on_log = [&] {
    for (const std::string& fd : tlog_test::list_dir("/proc/self/fd")) {
      char target[4096];
      // readlink adds no terminator, so the string is built from the returned length. The
      // descriptor that list_dir itself used is closed by now, so its link fails and is skipped.
      const ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, size_t(n)).rfind(name, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(open_on_log());
  zktr_reset();
  EXPECT_FALSE(open_on_log());
  EXPECT_EQ(trace_text_of(zktr_get_log_filename), "Current log file is not set");
  // The defaults again: nothing on standard output, no debug lines.
  testing::internal::CaptureStdout();
  traced_function();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The file stays on disk after the reset; the same text before and after the call shows that the
  // trace no longer writes to it.
  const std::string before = tlog_test::read_file(name);
  traced_function();
  EXPECT_EQ(tlog_test::read_file(name), before);
  // The next load opens the log again, in the directory it names.
  ASSERT_TRUE(load("Function traced_function +trace +debug\n"));
  EXPECT_EQ(log_file_name(), name);
  traced_function();
  EXPECT_NE(since_mark().find("debug line"), std::string::npos);
}

TEST_F(Trace, LineLayout) {
  ASSERT_TRUE(load("Function traced_function +trace +debug\n"));
  traced_function();
  untraced_function();
  // With +trace the function name stands on the enter and leave lines and the prints between them
  // are indented. Without it there is no such frame, so the print itself carries the name. Debug
  // lines have no level name in either the stamp or the text.
  EXPECT_EQ(untimed(unbannered(since_mark())),
            "(T) traced_function:enter->\r\n"
            "(T)    debug line\r\n"
            "(T) error->   error 7\r\n"
            "(T) warning->   warned\r\n"
            "(T) traced_function:<-leave\r\n"
            "(T) error->untraced_function:error text\r\n");

  // The stamp is day, month, four-digit year.
  std::smatch m;
  std::string text = since_mark();
  ASSERT_TRUE(std::regex_search(text, m, stamp_re));
  time_t now = ::time(nullptr);
  struct tm t {};
  ::localtime_r(&now, &t);
  // struct tm counts months from 0 and years from 1900, hence the two corrections.
  EXPECT_EQ(std::stoi(m[2]), t.tm_mon + 1);
  EXPECT_EQ(std::stoi(m[3]), t.tm_year + 1900);
}

TEST_F(Trace, PrefixOptionsAndIndentation) {
  ASSERT_TRUE(load("PrintTime off\nPrintFile on\nPrintLine on\nKeepStack on\nDoIndentation on\n"
                   "Function traced_function +trace +debug\n"));
  // outer has no +trace, so it writes nothing itself, but its frame still counts: with
  // traced_function inside it, two entries are open and two dots are expected.
  struct local {
    static void outer() {
      ZKTR_ENTRY("outer");
      ZKTR_IS_SET(TR_ERROR);  // first use pushes the frame
      traced_function();
    }
  };
  local::outer();
  std::string text = unbannered(since_mark());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("^(\\d+): \\.  \\. trace_test\\.cpp:")))
      << text;
  // Taking the first number from the log keeps the test valid when traced_function moves within
  // the source. The leave line has no number to compare.
  int line = std::stoi(m[1]);
  // Line number, level name, one " . " per open entry, then the names.
  EXPECT_EQ(text,
            m[1].str() + ": .  . trace_test.cpp:traced_function:enter->\r\n" +
                std::to_string(line + 1) + ": .  .    debug line\r\n" +
                std::to_string(line + 2) + ":error-> .  .    error 7\r\n" +
                std::to_string(line + 3) + ":warning-> .  .    warned\r\n" +
                " .  . trace_test.cpp:traced_function:<-leave\r\n");
}

TEST_F(Trace, FormattedLineEnds) {
  ASSERT_TRUE(load("PrintTime off\nPrintFunction off\n"));
  ZKTR_ENTRY("FormattedLineEnds");
  mark();
  ZKTR_PRINT(TR_ERROR, "bare\n");
  ZKTR_PRINT(TR_ERROR, "pair\r\n");
  // print_nl adds its line end without looking at the format, so the "\n" already there stays and
  // "\r\n" follows it.
  ZKTR_PRINT_NL(TR_ERROR, "nl\n");
  ZKTR_PRINT(TR_ERROR, "no end");  // ends its line all the same
  // An empty result gets no line end, so the prefix stands alone and the next message continues on
  // the same line.
  ZKTR_PRINT(TR_ERROR, "%s", "");
  std::string big(3000, 'x');
  // The formatted text is over the limit, so an error takes its place; that error quotes the
  // format, "%s and more", not the text.
  ZKTR_PRINT(TR_ERROR, "%s and more", big.c_str());
  std::string long_format(2100, 'f');
  // Here the format itself is too long with its 2100 characters, and the error quotes just the
  // first 1948 of them.
  zktr.print(TR_ERROR, 0, long_format.c_str(), 0);
  // The long-string call is given a length and formats nothing: all 3000 characters are written,
  // with no line end added.
  zktr.print_long_string(TR_WARNING, 1, big.c_str(), big.size());
  // The added line end counts against the 2047 bytes as part of the format.
  const std::string fits(2045, 'y'), over(2046, 'z');
  zktr.print_nl(TR_ERROR, 0, "%s", fits.c_str());
  zktr.print_nl(TR_ERROR, 0, "%s", over.c_str());
  EXPECT_EQ(unbannered(since_mark()),
            "error->bare\r\n"
            "error->pair\r\n"
            "error->nl\n\r\n"
            "error->no end\r\n"
            "error->"
            "error->\r\nError!, Formatted string (%s and more) is too long!!!\r\n"
            "error->\r\nError!, Formatted string (" +
                long_format.substr(0, 1948) + ") is too long!!!\r\n" + "warning->" + big +
                "error->" + fits + "\r\n" + "error->\r\nError!, Formatted string (%s\r\n) is too long!!!\r\n");
}

TEST_F(Trace, RotatesAtEveryReloadFromTheFile) {
  ASSERT_TRUE(load(""));
  std::string first = log_file_name();
  EXPECT_EQ(first, log_dir + "/" + plat::program_file_name() + ".log");
  std::string header = log_text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(header, m, std::regex(" TLOG Log File #(\\d+), Version = 16\\.5\\.7\\.4795\r\n")));
  // Earlier loads in this process may have raised the log number, so it is read from the header
  // rather than taken to be 1.
  int n = std::stoi(m[1]);
  EXPECT_NE(header.find(" TLOG Trace config file \"" + config_path + "\" is tobe reparsed:\n(tls_index="),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("\nLogDirectoryName " + log_dir + "\n"), std::string::npos);

  ASSERT_TRUE(load(""));
  // The old file takes the number of the log that replaces it: when log #n + 1 starts, log #n is
  // renamed with the suffix n + 1.
  EXPECT_TRUE(tlog_test::file_exists(first + "." + std::to_string(n + 1)));
  EXPECT_NE(log_text().find(" TLOG Log File #" + std::to_string(n + 1) + ", Version = 16.5.7.4795\r\n"),
            std::string::npos);
}

TEST_F(Trace, ConfigurationErrorsThroughTheExports) {
  std::string reply;
  // A bad value makes the load return false, but the lines after it still count: the Function rule
  // is in force in the check below.
  EXPECT_FALSE(load("LogFileSize nothing\nFunction main debug\n", &reply));
  EXPECT_EQ(reply,
            "Error in config data line \"LogFileSize nothing\"\n\t no valid log_file_size is provided\n"
            "Incomplete result. 1 error is found during parsing of zktrace config file " +
                config_path + "\r\n");
  char buf[256];
  size_t size = sizeof(buf);
  zktr_print_log_rank(buf, size, "main", "x.cpp");
  // A rank without a sign replaces the default set, so just debug is left. The "+debug" further
  // down adds to fatal, error and warning instead.
  EXPECT_STREQ(buf, "debug ");

  // An unknown keyword is reported in the reply, yet the load still succeeds.
  EXPECT_TRUE(load("Frobnicate\n", &reply));
  EXPECT_EQ(reply, "Error in config data line \"Frobnicate\"\n bad keyword \"Frobnicate\" is provided\n");
  EXPECT_TRUE(load("", &reply));
  EXPECT_EQ(reply, "Parsing of config file has been succesfuly completed");

  // A missing file leaves the active configuration in force.
  ASSERT_TRUE(load("File *.cpp +debug\n"));
  // The export writes to size as well as reading it, so the buffer's capacity must be set again
  // before the next call.
  size = sizeof(buf);
  EXPECT_FALSE(zktr_reparse_file(buf, size, (root + "/none.tlog").c_str()));
  EXPECT_EQ(std::string(buf), "Unable to open zktrace configuration file " + root + "/none.tlog\r\n");
  size = sizeof(buf);
  zktr_print_log_rank(buf, size, "f", "x.cpp");
  EXPECT_STREQ(buf, "fatal +error +warning +debug ");

  size = sizeof(buf);
  EXPECT_FALSE(zktr_parse_buffer(buf, size, "ClenAll"));
  EXPECT_EQ(std::string(buf),
            "Error in config data line \"ClenAll\"\n"
            "Incomplete result. 1 error is found during parsing of output string \"ClenAll\"\r\n");
  size = sizeof(buf);
  // A buffer is applied on top of the active rules: "-debug" for util.cpp takes away what the
  // *.cpp rule from the file had given it.
  EXPECT_TRUE(zktr_parse_buffer(buf, size, "File util.cpp -debug"));
  EXPECT_STREQ(buf, "Parsing of config buffer has been succesfuly completed");
  size = sizeof(buf);
  zktr_print_log_rank(buf, size, "f", "util.cpp");
  EXPECT_STREQ(buf, "fatal +error +warning ");
}

TEST_F(Trace, TextProtocol) {
  ASSERT_TRUE(load(""));
  // A null buffer with size 0 asks how much room is needed: the answer is the length of the name
  // plus 1 for the terminator.
  size_t size = 0;
  zktr_get_log_filename(nullptr, size);
  std::string name = log_file_name();
  EXPECT_EQ(size, name.size() + 1);
  // A buffer that is too small gets an empty string, not a cut-off name, and size again reports
  // the need. Exactly that many bytes are then enough.
  std::string small(4, '?');
  size = small.size();
  zktr_get_log_filename(small.data(), size);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(size, name.size() + 1);
  std::string exact(size, '?');
  zktr_get_log_filename(exact.data(), size);
  EXPECT_EQ(std::string(exact.c_str()), name);
}

TEST_F(Trace, TracingKeepsTheLastError) {
  ASSERT_TRUE(load("Function keeper +trace\n"));
  mark();
  {
    // Tracing between a failed call and the check of its error must not change that error, so the
    // value has to survive the entry, the test of a level and a written line.
    plat::set_last_error(1234);
    ZKTR_ENTRY("keeper");
    EXPECT_TRUE(ZKTR_IS_SET(TR_ERROR));
    EXPECT_EQ(plat::last_error(), 1234u);
    ZKTR_PRINT(TR_ERROR, "fails on purpose\n");
    EXPECT_EQ(plat::last_error(), 1234u);
    // Set as the last step inside the scope, so that the check after it covers the leave line,
    // which is written when the entry is destroyed.
    plat::set_last_error(87);
  }
  EXPECT_EQ(plat::last_error(), 87u);
  EXPECT_NE(since_mark().find("keeper:<-leave\r\n"), std::string::npos);
}

TEST_F(Trace, ThreadSelectionAndNames) {
  ASSERT_TRUE(load("ThreadByName Nobody True\n"));
  {
    ZKTR_ENTRY("selected_out");
    EXPECT_TRUE(ZKTR_IS_SET(TR_ERROR));  // the site alone decides is_set
    ZKTR_PRINT(TR_ERROR, "must not appear\n");
  }
  EXPECT_EQ(since_mark(), "");
  char buf[1024];
  size_t size = sizeof(buf);
  zktr_print_threads(buf, size);
  // A minus before the ID marks a thread that the rules leave out, and a plus one that they
  // select.
  EXPECT_NE(std::string(buf).find("- ID="), std::string::npos) << buf;

  // A trace name takes part in the thread rules, banners and texts.
  static const char job[] = "job_7";
  zktr_reset_thread_trace_name(job);
  ASSERT_TRUE(load("ThreadByName job_* True\n"));
  {
    ZKTR_ENTRY("selected_in");
    ZKTR_PRINT(TR_ERROR, "visible\n");
  }
  EXPECT_NE(since_mark().find("selected_in:visible\r\n"), std::string::npos);
  size = sizeof(buf);
  zktr_print_threads(buf, size);
  EXPECT_NE(std::string(buf).find("+ ID="), std::string::npos) << buf;
  EXPECT_NE(std::string(buf).find(", name=job_7 : "), std::string::npos) << buf;

  // A thread switches its banner in.
  std::thread([] {
    static const char other[] = "other_thread";
    zktr_reset_thread_trace_name(other);
    ZKTR_ENTRY("other");
    ZKTR_PRINT(TR_ERROR, "from other\n");
    zktr_reset_thread_trace_name(nullptr);
  }).join();
  // The main thread lives on into later tests, so its trace name is taken off here.
  zktr_reset_thread_trace_name(nullptr);
}

// A reload or reset selects every thread again while those threads trace
// (a data race on a record's selection, seen by ThreadSanitizer).
TEST_F(Trace, ThreadsTraceWhileTheRulesChange) {
  ASSERT_TRUE(load("PrintTime off\n"));
  std::atomic<bool> stop{false};
  std::thread tracer([&] {
    while (!stop.load()) {
      // The entry is inside the loop, so each turn opens and closes it again while the rules
      // change around it.
      ZKTR_ENTRY("tracer");
      ZKTR_PRINT(TR_ERROR, "line\n");
    }
  });
  // Even turns load no thread rule and odd turns one that selects nobody, so the tracer's
  // selection keeps flipping, and each reset changes it once more. The log text is not checked;
  // what matters is that both sides run at the same time.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(load(i % 2 ? "ThreadByName Nobody True\n" : "PrintTime off\n"));
    zktr_reset();
  }
  stop = true;
  tracer.join();
}

TEST_F(Trace, StackAndThreadTexts) {
  ASSERT_TRUE(load("KeepStack on\n"));
  ZKTR_ENTRY("StackAndThreadTexts");
  ZKTR_IS_SET(TR_ERROR);  // first use pushes the frame
  char buf[2048];
  size_t size = sizeof(buf);
  // Id 0 asks for all recorded threads, so even a single one is numbered under a "Found 1
  // threads:" heading, unlike the "Single thread" wording of zktr_print_threads.
  zktr_print_stack(buf, size, 0);
  std::regex all("Found 1 threads:\r\n#1 \\+ ID=\\d+, name=[^,]+ : \\d+, depth=1; Stack Data:\r\n"
                 "\t#1 trace_test\\.cpp:StackAndThreadTexts");
  EXPECT_TRUE(std::regex_match(std::string(buf), all)) << buf;
  size = sizeof(buf);
  zktr_print_threads(buf, size);
  EXPECT_TRUE(std::regex_match(std::string(buf),
                               std::regex("Single thread is found: \\+ ID=\\d+, name=[^,]+ : \\d+, depth=1")))
      << buf;
  size = sizeof(buf);
  zktr_print_stack(buf, size, 4000000000ul);
  EXPECT_STREQ(buf, "Error, Appropriate thread (id=4000000000) is not found!");
  zktr_remove_trace(4000000000ul);  // no such record: nothing happens
  // Id 0 does not remove the record of the running main thread: it is still listed below.
  zktr_remove_trace(0);
  size = sizeof(buf);
  zktr_print_threads(buf, size);
  EXPECT_NE(std::string(buf).find("Single thread is found: "), std::string::npos);
}

namespace {

// Opens n nested entries and reads the stack at the innermost one. The entry of each level lives
// until the call inside it returns, so at that moment the depth equals n.
void recurse(int n, std::string* stack_text) {
  ZKTR_ENTRY("recurse");
  ZKTR_IS_SET(TR_ERROR);
  if (n > 1) return recurse(n - 1, stack_text);
  char buf[8192];
  size_t size = sizeof(buf);
  zktr_print_stack(buf, size, 0);
  *stack_text = buf;
}

}  // namespace

TEST_F(Trace, DeepStacksGrowAndUnwind) {
  ASSERT_TRUE(load("KeepStack on\n"));
  std::string text;
  // All 25 frames must be listed, #1 to #25 with no #26, and once the calls have returned the
  // depth must be 0 again.
  recurse(25, &text);
  EXPECT_NE(text.find(", depth=25; Stack Data:\r\n\t#1 trace_test.cpp:recurse\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\n\t#25 trace_test.cpp:recurse"), std::string::npos);
  EXPECT_EQ(text.find("#26"), std::string::npos);
  char buf[1024];
  size_t size = sizeof(buf);
  zktr_print_stack(buf, size, 0);
  EXPECT_NE(std::string(buf).find(", depth=0; No Stack Data is found"), std::string::npos) << buf;

  // Switching KeepStack on while entries are open leaves the depth sound.
  ASSERT_TRUE(load(""));
  {
    // This entry is first used while KeepStack is off, so it puts no frame on the stack. When it
    // ends, KeepStack is on, and it must not take off a frame that it never added.
    ZKTR_ENTRY("opened_without_stack");
    ZKTR_IS_SET(TR_ERROR);
    ASSERT_TRUE(load("KeepStack on\n"));
  }
  size = sizeof(buf);
  zktr_print_stack(buf, size, 0);
  EXPECT_NE(std::string(buf).find(", depth=0; No Stack Data is found"), std::string::npos) << buf;
}

TEST_F(Trace, LinesOfThreadsNeverInterleave) {
  ASSERT_TRUE(load("PrintTime off\n"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      ZKTR_ENTRY("writer");
      for (int i = 0; i < 200; ++i) ZKTR_PRINT(TR_ERROR, "thread %d line %03d %s\n", t, i, "payload");
    });
  for (auto& th : threads) th.join();
  // How many banners there are depends on how the threads are scheduled, so they go first; what is
  // left is 4 threads times 200 lines, 800 in all.
  std::vector<std::string> lines = tlog_test::crlf_lines(unbannered(since_mark()));
  ASSERT_EQ(lines.size(), 800u);
  std::regex line_re("error->writer:thread [0-3] line \\d{3} payload\r\n");
  // The whole line has to match, so a line broken up by text from another thread fails.
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line_re)) << l;
}

TEST_F(Trace, UserDefinedRanks) {
  ASSERT_TRUE(load("PrintTime off\nAditionalRanks alpha beta\nFunction user_site +beta\n"));
  {
    ZKTR_ENTRY("user_site");
    EXPECT_TRUE(zktr.is_set_user_defined("beta"));
    EXPECT_FALSE(zktr.is_set_user_defined("alpha"));
    // gamma was never declared as a rank; asking for it simply gives false.
    EXPECT_FALSE(zktr.is_set_user_defined("gamma"));
    zktr.print_user_defined("beta", "value %d\n", 5);
    zktr.print_user_defined_nl("beta", "nl");
    zktr.print_user_defined("alpha", "hidden\n");
    zktr.print_user_defined_long_string("beta", "long", 4);
  }
  // Lines for alpha are dropped because user_site has just beta added. The long-string form adds
  // no line end, so the text stops right after "long".
  EXPECT_EQ(unbannered(since_mark()),
            "beta->user_site:value 5\r\nbeta->user_site:nl\r\nbeta->user_site:long");
}

TEST_F(Trace, MixTraceSharesOneSite) {
  ASSERT_TRUE(load("PrintTime off\nFunction first_fn +debug\n"));
  // The calls share one site, and the first one after a load settles its ranks: first_fn has
  // debug, so the debug line of other_fn passes as well.
  mix_trace(TR_DEBUG, 10, u"first_fn", u"a.cpp", u"one");
  // UTF-16 text reaches the log as UTF-8: U+00E9 becomes the two bytes c3 a9.
  mix_trace(TR_DEBUG, 11, u"other_fn", u"b.cpp", u"two \u00e9");
  EXPECT_EQ(unbannered(since_mark()), "first_fn:one\r\nother_fn:two \xc3\xa9\r\n");

  ASSERT_TRUE(load("PrintTime off\nFunction first_fn +debug\n"));
  // After the new load the order is turned round. other_fn has no debug and comes first, so both
  // debug lines are dropped, even the one from first_fn; the error line still passes.
  mix_trace(TR_DEBUG, 11, u"other_fn", u"b.cpp", u"two");
  mix_trace(TR_DEBUG, 10, u"first_fn", u"a.cpp", u"one");
  mix_trace_long_str(TR_ERROR, 12, u"first_fn", u"a.cpp", u"long");
  EXPECT_EQ(unbannered(since_mark()), "error->first_fn:long");
}

TEST_F(Trace, LogDirectoryAndProcessId) {
  ASSERT_TRUE(load(""));
  char buf[1024];
  size_t size = sizeof(buf);
  EXPECT_FALSE(zktr_set_log_directory(buf, size, "relative/dir", nullptr, false));
  EXPECT_STREQ(buf, "Error! \"relative/dir\" is not full path");
  size = sizeof(buf);
  EXPECT_FALSE(zktr_set_log_directory(buf, size, nullptr, nullptr, false));
  EXPECT_STREQ(buf, "Error! No LogDirName string has been provided");

  // The ".." is resolved before use, so the log is expected under /a/c.
  std::string moved = root + "/a/b/../c";
  size = sizeof(buf);
  EXPECT_TRUE(zktr_set_log_directory(buf, size, moved.c_str(), "Base", false));
  EXPECT_STREQ(buf, "OK. Log directory has been set successfully");
  EXPECT_EQ(log_file_name(), root + "/a/c/Base.log");
  // The old directory must still hold a log after the move, whether under a numbered name or its
  // own.
  EXPECT_TRUE(tlog_test::file_exists(log_dir + "/" + plat::program_file_name() + ".log.1") ||
              !tlog_test::list_dir(log_dir).empty());

  size = sizeof(buf);
  // The process id goes between the base name and the extension: Base.log becomes Base_ followed
  // by the id and .log.
  zktr_add_PID_to_log_fn(buf, size, true);
  EXPECT_STREQ(buf, "OK. Log PID has been processed successfully");
  EXPECT_EQ(log_file_name(), root + "/a/c/Base_" + std::to_string(::getpid()) + ".log");
  zktr_change_pid(0);  // already in use: nothing changes
  EXPECT_EQ(log_file_name(), root + "/a/c/Base_" + std::to_string(::getpid()) + ".log");
  zktr_change_pid(31337);
  EXPECT_EQ(log_file_name(), root + "/a/c/Base_31337.log");
  // 0 stands for the process's real id, so this takes 31337 back out of use.
  zktr_change_pid(0);
  // The base name stays until changed: give the program's back to later tests.
  size = sizeof(buf);
  EXPECT_TRUE(zktr_set_log_directory(buf, size, log_dir.c_str(), plat::program_file_name().c_str(), false));
}

TEST_F(Trace, ConfigurationContent) {
  ASSERT_TRUE(load("AditionalRanks alpha\nVerbose Off\n"));
  char buf[4096];
  size_t size = sizeof(buf);
  zktr_config_content(buf, size);
  std::string dump = buf;
  // The dump has an order of its own: the ranks follow the file name directly, although load()
  // wrote the LogDirectoryName line first.
  EXPECT_EQ(dump.find("\n# Config filename \"" + config_path + "\"\n\nAditionalRanks alpha\n"), 0u)
      << dump;
  zktr_set_print_to_debug_vew(false);
  size = sizeof(buf);
  zktr_config_content(buf, size);
  // A setting changed through an export appears in the dump as a configuration line.
  EXPECT_NE(std::string(buf).find("\nPrintToDebugVew False\n"), std::string::npos);
  EXPECT_TRUE(zktr_is_console_application());
}

namespace {

// Never returns, so it can only run on a thread that nobody joins.
void trace_until_the_process_ends(int n) {
  ZKTR_ENTRY("trace_until_the_process_ends");
  for (;;) ZKTR_PRINT(TR_ERROR, "late line %d from a thread that outlives main\n", n);
}

}  // namespace

// Threads that still trace while the process exits: the exit neither crashes
// nor loses what was written before it.
TEST(TraceFresh, ThreadsTracingThroughProcessExit) {
  if (!tlog_test::in_fresh_child()) {
    std::string root = tlog_test::make_temp_dir();
    // run_fresh passes the environment on, so the child finds the directory in TLOG_EXIT_ROOT. The
    // parent keeps ownership: it reads the logs after the child has ended and then removes the
    // tree.
    ASSERT_FALSE(root.empty());
    ::setenv("TLOG_EXIT_ROOT", root.c_str(), 1);
    EXPECT_EQ(tlog_test::run_fresh("TraceFresh.ThreadsTracingThroughProcessExit"), 0);
    ::unsetenv("TLOG_EXIT_ROOT");
    std::string all;
    // Joins the text of each file in the directory, so the early line is found even if the log was
    // split while the threads kept writing.
    for (const std::string& name : tlog_test::list_dir(root + "/log"))
      all += tlog_test::read_file(root + "/log/" + name);
    EXPECT_NE(all.find("written before exit"), std::string::npos);
    tlog_test::remove_tree(root);
    return;
  }
  const char* root = std::getenv("TLOG_EXIT_ROOT");
  // Without the directory the child leaves at once, running no exit handlers; the status 3 makes
  // the parent's comparison with 0 fail.
  if (!root) std::_Exit(3);
  plat::set_host_root(root);
  tlog_test::write_file(std::string(root) + "/t.tlog", "LogDirectoryName " + std::string(root) + "/log\n");
  zktr_init((std::string(root) + "/t.tlog").c_str(), nullptr);
  {
    ZKTR_ENTRY("main");
    ZKTR_PRINT(TR_ERROR, "written before exit\n");
  }
  for (int i = 0; i < 4; ++i) std::thread(trace_until_the_process_ends, i).detach();
  // Gives the four threads time to start, so that they are busy tracing when the exit begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // std::exit destroys static objects while the detached threads are still printing, which is the
  // case under test. The parent sees status 0 only if that goes through without a crash.
  std::exit(0);
}
