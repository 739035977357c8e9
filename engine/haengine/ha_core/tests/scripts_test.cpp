// The HA scripts' runner against stub scripts: each result, its message, the
// argument vector as written, and a script past its time-out killed with
// the child it started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "ha_core_fixture.h"
#include "notification_trace.h"
#include "test_process.h"
#include "utl/config.h"
#include "wait_for.h"

using namespace ha_core_test;

namespace {

class zkha_scripts : public fixture_c {
 protected:
  void SetUp() override {
    cfg.add_value("HAScriptExecutionTimeout", 2);
    fixture_c::SetUp();
    ASSERT_EQ(zkha_c::script_timeout_s(), 2);
  }
  // A script at the host root, by its host path.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = _root + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string read(const std::string& name) {
    std::ifstream f(_root + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  cfg_file_c cfg;
};

TEST_F(zkha_scripts, EachEndOfAScriptHasItsResultAndMessage) {
  recording_core_c& core = the_core();
  auto conf = pair_conf(false);
  ASSERT_NE(conf, nullptr);
  struct case_s {
    const char* what;
    std::string path;
    int32_t result;
    std::string out;  // what the output text holds ("" nothing)
  } cases[] = {
      {"exit 0", script("ok.sh", "exit 0\n"), zkha_c::script_ok, ""},
      {"cannot start", _root + "/none.sh", zkha_c::script_not_started,
       ha_test::message_text("ER00159", {_root + "/none.sh"})},
      {"exit 7", script("seven.sh", "exit 7\n"), zkha_c::script_failed,
       ha_test::message_text("ER00162", {_root + "/seven.sh", "7"})},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(core.execute_script(10, 1, c.path.c_str(), nullptr, false, &out, conf.get()), c.result);
    if (c.out.empty())
      EXPECT_EQ(out, "");
    else
      EXPECT_NE(out.find(c.out), std::string::npos) << out;
  }
  // No configuration and no running scenario: 4, nothing run.
  EXPECT_EQ(core.execute_script(99, 1, (_root + "/ok.sh").c_str(), nullptr, false, nullptr, nullptr), zkha_c::script_failed);
}

// The arguments arrive as written: blanks inside quotes kept, nothing a
// shell would read interpreted.
TEST_F(zkha_scripts, ArgumentsArriveAsAVector) {
  recording_core_c& core = the_core();
  auto conf = pair_conf(false);
  const std::string path =
      script("args.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n");
  EXPECT_EQ(core.execute_script(10, 1, path.c_str(), "one \"two  words\" it's $HOME;rm `x`", false, nullptr,
                                conf.get()),
            zkha_c::script_ok);
  EXPECT_EQ(read("args.txt"), "[one]\n[two  words]\n[it's]\n[$HOME;rm]\n[`x`]\n");
}

// Past the time-out: 3 and ER00160, and the script's own child is gone too.
TEST_F(zkha_scripts, AScriptPastItsTimeOutIsKilledWithItsChildren) {
  recording_core_c& core = the_core();
  auto conf = pair_conf(false);
  const std::string path = script("slow.sh", "sleep 60 &\necho $! > \"$(dirname \"$0\")/child.pid\"\nwait\n");
  std::string out;
  EXPECT_EQ(core.execute_script(10, 1, path.c_str(), nullptr, false, &out, conf.get()), zkha_c::script_timed_out);
  EXPECT_NE(out.find(ha_test::message_text("ER00160", {path, "2"})), std::string::npos) << out;
  const pid_t child = static_cast<pid_t>(std::stol("0" + read("child.pid")));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ha_test::wait_for([&] { return ::kill(child, 0) != 0 && errno == ESRCH; }));
}

}  // namespace
