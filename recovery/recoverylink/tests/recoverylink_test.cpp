// The connector as the wizard uses it: librecoverylink.so loaded by name,
// the firewall tool's stand-in and the exports the library shows.
#include "recoverylink_fixture.h"

#include <poll.h>
#include <signal.h>

#include "netns.h"
#include "platform/host_facts.h"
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

// The real engine, placed at the default path of Windows PE's drive and
// started by the library in a namespace of its own (its default port is then
// its alone), is reached, and the handle ends it. A path with no program gives
// the start's error and no handle.
TEST_F(recoverylink, TheEngineItLaunchesIsReachedAndEndedByItsHandle) {
  recoverylink_process_t none = 77;
  EXPECT_NE(x.launch_engine(false, u"X:\\windows\\system32\\dr\\TDX\\haengine.exe", &none), 0u);
  EXPECT_EQ(none, 0);
  place("Program Files/QV/Keldrane TDX/Engine/haengine.exe", HAENGINE_PATH);
  // The host is Windows PE, where the connector runs the engine.
  ha_test::write_at(plat::host_path(plat::host_facts_file_name), "winpe_version = 4.0\n");
  ha_test::netns_world_c net;
  const auto host = net.add_host("pe", {"10.62.0.1/24"});
  uint32_t launched = 1, ended = 1;
  bool version = false, gone = false;
  int32_t v[4] = {-1, -1, -1, -1};
  char16_t full[128] = {};
  ha_test::netns_world_c::in(host, [&] {
    recoverylink_process_t engine = 0;
    launched = x.launch_engine(false, nullptr, &engine);
    if (launched != 0 || engine <= 0) return;
    version = x.get_tdx_engine_version(&v[0], &v[1], &v[2], &v[3], full);
    x.uninitialize();
    ended = x.terminate_engine(engine);
    pollfd p{int(engine), POLLIN, 0};
    gone = ::poll(&p, 1, 120'000) == 1;
    ::close(int(engine));
  });
  EXPECT_EQ(launched, 0u);
  EXPECT_EQ(ended, 0u);
  EXPECT_TRUE(gone);
  // Reached at once (not after 300 attempts); in Windows PE the engine answers 79
  // without the logon the connector does not make.
  EXPECT_TRUE(version);
  EXPECT_GE(v[0], 0);
  EXPECT_NE(full[0], u'\0');
}

// Disabled until the engine answers 120 itself (its bare-metal restore status of
// the local restore scenarios, gathered from their masters): then a replica
// engine running a recovery scenario of two engines shows the scenario's files
// synchronising to completion through pull_progress_status. Until then the
// test peer above answers 120.
TEST_F(recoverylink, DISABLED_ARealReplicaEnginesRestoreSynchronisesToCompletion) {
  GTEST_SKIP() << "the engine does not answer BmrGetStatus yet";
}
