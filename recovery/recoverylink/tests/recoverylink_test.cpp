// The connector as the wizard uses it: librecoverylink.so loaded by name,
// the firewall tool's stand-in and the exports the library shows.
#include "recoverylink_fixture.h"

#include <signal.h>

#include "transport_pool_release.h"

using recoverylink = recoverylink_test::recoverylink;

TEST_F(recoverylink, TheLibraryShowsExactlyItsNineExports) {
  plat::process_c nm;
  plat::process_options_s o;
  o.capture = true;
  ASSERT_TRUE(nm.start({"/usr/bin/nm", "-D", "--defined-only", RECOVERYLINK_SO}, o));
  ASSERT_TRUE(nm.wait(plat::process_c::infinite));
  std::string out, err;
  ASSERT_TRUE(nm.take_output(&out, &err));
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t blank = line.rfind(' ');
    const char kind = line.size() > 17 ? line[17] : ' ';
    // Text symbols only: the loader's own marks (_init, _fini, __bss_start...) are no exports.
    if (kind == 'T') names.insert(line.substr(blank + 1));
  }
  names.erase("_init");
  names.erase("_fini");
  const std::set<std::string> nine = {"initialize",       "uninitialize",         "disable_firewall",
                                      "launch_engine",    "terminate_engine",     "get_tdx_engine_version",
                                      "pull_progress_status", "pull_progress_status_ex", "destroy_scenario_stats"};
  EXPECT_EQ(names, nine) << out;
}

namespace {

// Live processes (not zombies) started as the program file path.
std::vector<pid_t> running_as(const std::string& program) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = ha_test::read_text(e.path().string() + "/cmdline");
    if (cmd.c_str() == program) out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

}  // namespace

TEST_F(recoverylink, TheFirewallToolRunsWithoutAWaitOrIsEndedAtOnce) {
  const std::string tool = place("windows/system32/wpeutil.exe", WINPE_TOOL_PATH);
  // 1: ended right after its start, though scripted to run for an hour.
  ha_test::write_at(plat::host_path(winpe::tools_cfg_rel), "wpeutil.exe sleep_ms = 3600000\n");
  EXPECT_EQ(x.disable_firewall(false, 1), 0u);
  EXPECT_TRUE(ha_test::wait_for([&] { return running_as(tool).empty(); }));
  // -1: started and left running; the call is back while the tool still runs its 5 s.
  ha_test::write_at(plat::host_path(winpe::tools_cfg_rel), "wpeutil.exe sleep_ms = 5000\n");
  ASSERT_EQ(x.disable_firewall(false, -1), 0u);
  EXPECT_TRUE(ha_test::wait_for([&] {
    const auto calls = winpe::read_argv_log();
    return !calls.empty() && calls.back() == winpe::tool_call_t{"wpeutil.exe", "disablefirewall"};
  }));
  EXPECT_EQ(running_as(tool).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(plat::host_path(winpe::ended_log_rel)));
  for (pid_t pid : running_as(tool)) ::kill(pid, SIGKILL);
  // Without the tool the start's error comes back.
  std::filesystem::remove(tool);
  EXPECT_NE(x.disable_firewall(false, -1), 0u);
}
