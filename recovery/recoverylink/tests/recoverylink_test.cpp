// The connector as the wizard uses it: librecoverylink.so loaded by name,
// the firewall tool's stand-in and the exports the library shows.
#include "recoverylink_fixture.h"

#include <poll.h>
#include <signal.h>

#include "engine_tree.h"
#include "netns.h"
#include "platform/host_facts.h"
#include "platform/utf.h"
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

namespace {

// Two engines of the test build with the real synchronisation: the master
// keeps the files, the machine being restored runs the recovery scenario.
ha_test::engine_kind_s restore_kind() {
  ha_test::engine_kind_s k;
  k.program = HAENGINE_DOUBLES_PATH;
  k.name = "haengine_doubles";
  k.messages = PROJECT_MESS_TXT;
  k.settings = "ConfigDir = \"C:/cfg\"\nEnableMasterAuth = False\nEnableAuth = False\n";
  k.dirs = {"data", "copy"};
  k.sender = Z_SENDER_PATH;
  return k;
}

}  // namespace

// The wizard's poll against real engines: the restored machine's engine asks
// the master of its recovery scenario; the connector's record shows the
// restore running, and once the synchronisation is complete (the recovery
// then ends by itself) no restore in progress, the restored tree equal to the
// master's file by file.
TEST_F(recoverylink, ARealReplicaEnginesRestoreSynchronisesToCompletion) {
  ha_test::engine_tree_c tree(restore_kind());
  const uint16_t master_port = ha_test::free_port(), replica_port = ha_test::free_port();
  const std::string m = plat::host_root() + "/m", r = plat::host_root() + "/r";
  tree.seed(m, master_port);
  tree.seed(r, replica_port);
  const std::string data = m + "/drives/C/data", copy = r + "/drives/C/copy";
  for (int i = 0; i < 12; ++i)
    ha_test::write_at(data + "/f" + std::to_string(i) + ".bin", std::string(5000 + i * 9973, char('a' + i)));
  ha_test::write_at(data + "/deep/er/inside.txt", "restored from the replica");
  ha_test::write_at(data + "/empty", "");
  ha_test::write_text(ha_test::engine_tree_c::config_dir(m, master_port) + "/12_1.vkf",
                      ha_test::scenario_file({.id = 12, .name = "S12", .mode = "Recovery"}, "",
                                             ha_test::local_node(1, master_port, "C:/data", "",
                                                                 ha_test::local_node(2, replica_port, "C:/copy"))));
  const std::vector<std::string> env = {"HA_DOUBLES_REAL_SYNC=1"};
  ha_test::process_c replica = tree.start(r, replica_port, env);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  ha_test::process_c master = tree.start(m, master_port, env);
  ASSERT_TRUE(master.ready()) << master.failure();
  const std::string answer = tree.send(m, master_port, "Run");
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << tree.trace(m);
  ASSERT_TRUE(tree.wait_running(r, replica_port, std::chrono::seconds(60))) << tree.trace(r);
  engine_port(replica_port);
  // One poll as the wizard makes it: the restored machine's engine asks the
  // master of its recovery scenario for its statistics.
  struct poll_s {
    int32_t status = 0;
    uint32_t scenario = 0;
    std::string master;
  };
  auto poll = [&] {
    poll_s out;
    bmr_scenario_stats_s* s = x.pull_progress_status();
    if (!s) return out;
    out.status = s->status;
    out.scenario = s->scenario_id;
    if (s->master_host_name) out.master = plat::utf16_to_utf8(s->master_host_name);
    x.destroy_scenario_stats(&s);
    return out;
  };
  // Running, nothing synchronised yet.
  poll_s running;
  ASSERT_TRUE(ha_test::wait_for([&] {
    running = poll();
    return running.status == 1;
  })) << running.status << tree.trace(r);
  EXPECT_EQ(running.scenario, 12u);
  EXPECT_FALSE(running.master.empty());
  // The data back onto the restored machine: a file-level synchronisation;
  // the recovery scenario ends by itself once it is complete, and the poll
  // then finds no restore in progress.
  const std::string sync = tree.send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(sync.find("Result=\"True\""), std::string::npos) << sync << tree.trace(m);
  ASSERT_TRUE(ha_test::wait_for([&] { return ha_test::count_of(tree.trace(m), "SR00193") >= 1; }))
      << tree.trace(m) << "\n----- restored\n" << tree.trace(r);
  poll_s after;
  EXPECT_TRUE(ha_test::wait_for([&] {
    after = poll();
    return after.status == 3;
  })) << after.status;
  EXPECT_EQ(ha_test::content_digests(copy), ha_test::content_digests(data));
  x.uninitialize();
  master.kill();
  replica.kill();
}
