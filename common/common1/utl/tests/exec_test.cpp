#include "utl/exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "remove_tree.h"

namespace {

using quoted_args_c = exec_c::quoted_args_c;

std::string line_of(const quoted_args_c& q) { return std::string(q.args()); }

// A time limit past what a wait counts in milliseconds stays a long wait,
// not the short one its wrapped product would be.
TEST(ExecWait, SecondsBecomeMillisecondsWithoutWrapping) {
  const struct {
    int seconds;
    uint32_t ms;
  } cases[] = {
      {-1, plat::process_c::infinite},
      {0, 0},
      {60, 60000},
      {4294967, 4294967000u},  // the last that fits
      {4294968, plat::process_c::infinite - 1},  // wrapped, this was 704 ms
      {2147483647, plat::process_c::infinite - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_c::wait_ms(c.seconds), c.ms) << c.seconds;
}

TEST(QuotedArgs, FirstElementOfTheCommandLine) {
  struct {
    const char* program;
    const char* line;
  } cases[] = {
      {"C:\\Program Files\\My Dir\\run.bat", "C:\\\"Program Files\"\\\"My Dir\"\\run.bat"},
      {"C:/tools/run.bat", "C:\\tools\\run.bat"},
      {"my run.bat", "m\"y run.bat\""},
      {"C:\\Program Files\\tool.exe", "\"C:\\Program Files\\tool.exe\""},
      {"C:/bin/tool.com", "C:\\bin\\tool.com"},
      // Anything else runs through the command processor, ".EXE" included.
      {"C:/scripts/after.cmd", "C:\\Windows\\system32\\cmd.exe /c C:\\scripts\\after.cmd"},
      {"C:/scripts/report.vbs", "C:\\Windows\\system32\\cmd.exe /c C:\\scripts\\report.vbs"},
      {"C:/My Tools/TOOL.EXE", "C:\\Windows\\system32\\cmd.exe /c \"C:\\My Tools\\TOOL.EXE\""},
  };
  for (const auto& c : cases) {
    quoted_args_c q(c.program);
    EXPECT_EQ(line_of(q), c.line) << c.program;
    EXPECT_EQ(q.length(), std::strlen(c.line) + 1) << c.program;
    ASSERT_EQ(q.argv().size(), 1u);
    EXPECT_EQ(q.argv()[0], c.program);
  }
  quoted_args_c cmd("C:/x.cmd");
  EXPECT_TRUE(cmd.uses_cmd());
  EXPECT_STREQ(cmd.cmd_path(), "C:\\Windows\\system32\\cmd.exe");
  quoted_args_c exe("C:/x.exe");
  EXPECT_FALSE(exe.uses_cmd());
}

TEST(QuotedArgs, AddingArguments) {
  quoted_args_c q("C:/t/run.exe");
  EXPECT_TRUE(q.add_argument("C:/data/scenario 1", true));
  EXPECT_TRUE(q.add_argument("/flag", false));
  EXPECT_TRUE(q.add_space_separated_arguments("-a  -b   -c"));
  EXPECT_TRUE(q.add_argument("last", true));
  EXPECT_TRUE(q.add_space_separated_arguments(nullptr));
  EXPECT_TRUE(q.add_space_separated_arguments(""));
  EXPECT_FALSE(q.add_argument(nullptr, true));
  const std::string line = "C:\\t\\run.exe \"C:\\data\\scenario 1\" /flag -a -b -c last";
  EXPECT_EQ(line_of(q), line);
  EXPECT_EQ(q.length(), line.size() + 1);
  // The program gets each argument as it was added.
  const std::vector<std::string> argv = {"C:/t/run.exe", "C:/data/scenario 1", "/flag", "-a", "-b", "-c", "last"};
  EXPECT_EQ(q.argv(), argv);

  // A secret reaches the program alone: the command line carries the mask.
  quoted_args_c secret("C:/t/run.exe");
  EXPECT_TRUE(secret.add_argument("--password", false));
  EXPECT_TRUE(secret.add_secret_argument("p w\"d", "****"));
  EXPECT_TRUE(secret.add_argument("next", false));
  EXPECT_EQ(line_of(secret), "C:\\t\\run.exe --password **** next");
  EXPECT_EQ(secret.argv(), (std::vector<std::string>{"C:/t/run.exe", "--password", "p w\"d", "next"}));
  EXPECT_FALSE(secret.add_secret_argument(nullptr, "****"));

  quoted_args_c empty(nullptr);
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_FALSE(empty.add_argument("x", false));
  EXPECT_FALSE(empty.add_secret_argument("x", "*"));
  EXPECT_FALSE(empty.add_space_separated_arguments("x"));
  EXPECT_STREQ(empty.args(), "");
}

TEST(QuotedArgs, FullTextRefusesWithoutChange) {
  quoted_args_c q("a.exe");
  const std::string chunk(1000, 'x');
  while (q.add_argument(chunk.c_str(), false)) {
  }
  const uint32_t len = q.length();
  const std::string before = line_of(q);
  EXPECT_LE(len, 4096u);
  EXPECT_EQ(before.size() + 1, len);
  EXPECT_FALSE(q.add_space_separated_arguments(chunk.c_str()));
  EXPECT_EQ(line_of(q), before);
  // What still fits goes in; a blank needs its quotes counted.
  const uint32_t room = 4095 - len;
  std::string fits(room, 'y');
  std::string spaced(room - 1, 'y');
  spaced[0] = ' ';
  EXPECT_FALSE(q.add_argument(spaced.c_str(), false));
  EXPECT_EQ(line_of(q), before);
  EXPECT_TRUE(q.add_argument(fits.c_str(), false));
  EXPECT_EQ(q.length(), 4096u);
  EXPECT_FALSE(q.add_argument("z", false));
}

class Exec : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/exec_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    plat::set_host_root(_dir);
  }
  void TearDown() override {
    plat::set_host_root("");
    ha_test::remove_tree(_dir);
  }
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = _dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  static std::vector<std::string> texts(ptr_list_ct<utl_stream_c>& list) {
    std::vector<std::string> r;
    for (utl_stream_c* s = list.first(); s; s = list.next()) r.emplace_back(s->c_str());
    return r;
  }
  std::string _dir;
};

TEST_F(Exec, CapturesOutputLargerThanThePipe) {
  // 3000 lines of 100 bytes, far beyond a 4096-byte pipe, plus CR LF and empty lines.
  const std::string path = script("big.sh",
                                  "i=0; while [ $i -lt 3000 ]; do echo "
                                  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa$i; "
                                  "i=$((i+1)); done\nprintf 'x\\r\\n\\n\\ny\\n' >&2\nexit 3\n");
  exec_c run(path.c_str());
  run.set_pipe_size(4096);
  quoted_args_c args(path.c_str());
  ASSERT_TRUE(run.execute_script(&args, true, true, false, true));
  uint32_t code = 0;
  bool terminated = true;
  ASSERT_TRUE(run.wait(60, &code, &terminated));
  EXPECT_EQ(code, 3u);
  EXPECT_FALSE(terminated);
  ptr_list_ct<utl_stream_c> out, err;
  ASSERT_TRUE(run.get_output(&out, &err));
  ASSERT_EQ(out.num(), 3000u);
  EXPECT_EQ(std::string(out.last()->c_str()).substr(95), "2999");
  EXPECT_EQ(texts(err), (std::vector<std::string>{"x", "y"}));
  out.remove_all();
  err.remove_all();
  // The output is read once.
  EXPECT_FALSE(run.get_output(&out, &err));
}

TEST_F(Exec, TimeOutAndTermination) {
  const std::string path = script("slow.sh", "echo started\nsleep 100\n");
  exec_c run(path.c_str());
  ASSERT_TRUE(run.execute_script(nullptr, true, true, false, true));
  uint32_t code = 0;
  bool terminated = false;
  EXPECT_FALSE(run.wait(0, &code, &terminated));  // still running: false at once
  EXPECT_FALSE(run.wait(1, &code, &terminated));
  EXPECT_TRUE(run.terminate_now());
  ASSERT_TRUE(run.wait(-1, &code, &terminated));
  EXPECT_TRUE(terminated);
  EXPECT_EQ(code, exec_c::terminated_exit_code);
  ptr_list_ct<utl_stream_c> out, err;
  EXPECT_FALSE(run.get_output(&out, &err));  // a killed program's output is not offered
  EXPECT_TRUE(run.terminate_now());           // once set, at once

  // Terminating a program that already ended keeps its exit code.
  const std::string quick = script("quick.sh", "exit 5\n");
  exec_c done(quick.c_str());
  ASSERT_TRUE(done.execute_script(nullptr, false, false, false, true));
  ASSERT_TRUE(done.wait(-1, &code, &terminated));
  EXPECT_TRUE(done.terminate_now());
  ASSERT_TRUE(done.wait(0, &code, &terminated));
  EXPECT_EQ(code, 5u);
  EXPECT_FALSE(terminated);
}

TEST_F(Exec, WaitAndTerminateFromTwoThreads) {
  const std::string path = script("slow.sh", "sleep 100\n");
  exec_c run(path.c_str());
  ASSERT_TRUE(run.execute_script(nullptr, true, false, false, true));
  uint32_t code = 0;
  bool terminated = false;
  bool waited = false;
  std::thread waiter([&] { waited = run.wait(-1, &code, &terminated); });
  EXPECT_FALSE(run.wait(0, nullptr, nullptr));
  EXPECT_TRUE(run.terminate_now());
  waiter.join();
  EXPECT_TRUE(waited);
  uint32_t code2 = 0;
  ASSERT_TRUE(run.wait(0, &code2, &terminated));
  EXPECT_TRUE(terminated);
  EXPECT_EQ(code2, exec_c::terminated_exit_code);
}

TEST_F(Exec, ArgumentsReachTheProgramUninterpreted) {
  const std::string path = script("args.sh", "for a in \"$@\"; do echo \"[$a]\"; done\n");
  exec_c run(path.c_str());
  quoted_args_c args(path.c_str());
  ASSERT_TRUE(args.add_argument("two words", false));
  ASSERT_TRUE(args.add_argument("$(touch injected); `id`", false));
  ASSERT_TRUE(args.add_space_separated_arguments("-x  \"quoted arg\" -y"));
  ASSERT_TRUE(run.execute_script(&args, true, true, false, true));
  ASSERT_TRUE(run.wait(60, nullptr, nullptr));
  ptr_list_ct<utl_stream_c> out;
  ASSERT_TRUE(run.get_output(&out, nullptr));
  EXPECT_EQ(texts(out), (std::vector<std::string>{"[two words]", "[$(touch injected); `id`]", "[-x]",
                                                   "[quoted arg]", "[-y]"}));
  out.remove_all();
  EXPECT_NE(::access((_dir + "/injected").c_str(), F_OK), 0);
}

TEST_F(Exec, DrivePathsMapThroughTheDriveTable) {
  ASSERT_TRUE(plat::make_dirs(_dir + "/drives/C/scripts"));
  std::ofstream(_dir + "/drives/C/scripts/hello.bat") << "echo hello from C\n";  // no "#!": runs through sh
  ::chmod((_dir + "/drives/C/scripts/hello.bat").c_str(), 0755);
  exec_c run("C:\\scripts\\hello.bat");
  quoted_args_c args("C:\\scripts\\hello.bat");
  ASSERT_TRUE(run.execute_script(&args, true, true, false, true));
  ASSERT_TRUE(run.wait(60, nullptr, nullptr));
  ptr_list_ct<utl_stream_c> out;
  ASSERT_TRUE(run.get_output(&out, nullptr));
  EXPECT_EQ(texts(out), std::vector<std::string>{"hello from C"});
  out.remove_all();
}

TEST_F(Exec, FailuresStartNothing) {
  exec_c none("");
  EXPECT_FALSE(none.execute_script(nullptr, true, false, false, true));
  exec_c missing((_dir + "/missing.sh").c_str());
  EXPECT_FALSE(missing.execute_script(nullptr, true, false, false, true));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  // Without the existence check the start itself fails.
  EXPECT_FALSE(missing.execute_script(nullptr, true, true, false, false));

  // Windows script-host files have no runner here.
  std::ofstream(_dir + "/report.vbs") << "WScript.Echo 1\n";
  exec_c vbs((_dir + "/report.vbs").c_str());
  EXPECT_FALSE(vbs.execute_script(nullptr, true, true, false, true));
  EXPECT_EQ(plat::last_error(), plat::ERROR_NOT_SUPPORTED);
  // The console script host runs only the engine's address scripts: another
  // one ends with exit code 1 and a line saying so.
  ptr_list_ct<utl_stream_c> out, err;
  uint32_t code = 0;
  EXPECT_TRUE(vbs.execute_vbs_script_with_cscript((_dir + "/report.vbs").c_str(), 10, &code, &out, &err));
  EXPECT_EQ(code, 1u);
  ASSERT_EQ(out.num(), 1u);
  EXPECT_NE(std::string(out.first()->c_str()).find("not a line of the address scripts"), std::string::npos)
      << out.first()->c_str();
  out.remove_all();
  err.remove_all();

  // Another account: a wrong password (or no root) starts nothing.
  const std::string flag = _dir + "/ran";
  const std::string path = script("mark.sh", "touch " + flag + "\n");
  exec_c as_user(path.c_str());
  EXPECT_FALSE(as_user.execute_script("", "root", "certainly wrong", nullptr, true));
  EXPECT_NE(::access(flag.c_str(), F_OK), 0);
}

TEST(ExecPipe, LinesAsTheLineReaderGivesThem) {
  ptr_list_ct<utl_stream_c> list;
  const std::string long_line(5000, 'L');
  exec_c::read_from_pipe("one\r\n\r\n\ntwo\rthree\n" + long_line + "\nlast", &list);
  std::vector<std::string> got;
  for (utl_stream_c* s = list.first(); s; s = list.next()) got.emplace_back(s->c_str());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1], "two\rthree");
  EXPECT_EQ(got[2], std::string(4095, 'L'));
  EXPECT_EQ(got[3], std::string(905, 'L'));
  EXPECT_EQ(got[4], "last");
  list.remove_all();
  exec_c::read_from_pipe("x", nullptr);
}

}  // namespace
