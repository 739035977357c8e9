// What a newcomer meets first, across real processes: the README's "Replicate a
// directory" commands run exactly as written (only the ports and the places of the
// programs and hosts are this test's own), ./run.sh's short run with its status
// lines, and the message of each cause that keeps a Run from going on.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "host_root_fixture.h"
#include "netns.h"
#include "run_program.h"
#include "test_process.h"

// Engine processes and the capture daemon's mounts: a process of its own.
HA_TEST_OWN_PROCESS(readme_replicate);
HA_TEST_OWN_PROCESS(run_script_demo);
HA_TEST_OWN_PROCESS(run_refusals);
HA_TEST_OWN_PROCESS(status_watch);
HA_TEST_OWN_PROCESS(client_messages);
HA_TEST_OWN_PROCESS(run_script_second);
HA_TEST_OWN_PROCESS(readme_other_host);
HA_TEST_OWN_PROCESS(run_script_ha);
HA_TEST_OWN_PROCESS(run_script_stop);
HA_TEST_OWN_PROCESS(run_script_ha_stop);

using namespace engine_test;

namespace {

const std::string bin_dir = std::filesystem::path(HAENGINE_PATH).parent_path().string();
const std::string source_dir = std::filesystem::path(RUN_SH_PATH).parent_path().string();

std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [from, to] : pairs)
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
      text.replace(p, from.size(), to);
  return text;
}

// Processes a script left running below root (started in the background by
// it), by the host root in their environment; and the mounts below root.
void end_what_runs_below(const std::string& root) {
  const std::string mark = std::string("HA_HOST_ROOT=") + root;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0 || pid == ::getpid()) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
      std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
        if (env.compare(at, mark.size(), mark) == 0) {
          ::kill(pid, SIGKILL);
          break;
        }
        if (env.find('\0', at) == std::string::npos) break;
      }
    }
    ::closedir(proc);
  }
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest))
    if (point.rfind(root, 0) == 0) ::umount2(point.c_str(), MNT_DETACH);
}

class first_steps : public host_root_fixture {
 protected:
  void TearDown() override {
    end_what_runs_below(_root);
    host_root_fixture::TearDown();
  }
  // A copy of the project's files the README's commands read, the sample's ports
  // moved: the commands run in it as in the project.
  std::string project_copy(uint16_t master_port, uint16_t replica_port) {
    const std::string copy = _root + "/p";
    std::filesystem::create_directories(copy + "/samples");
    std::filesystem::create_directories(copy + "/common/common1/utl/data");
    write_file(copy + "/common/common1/utl/data/mess.txt", read_file(PROJECT_MESS_TXT));
    write_file(copy + "/samples/12_1.vkf", replaced(read_file(source_dir + "/samples/12_1.vkf"),
                                                    {{"\"25001\"", "\"" + std::to_string(master_port) + "\""},
                                                     {"\"25002\"", "\"" + std::to_string(replica_port) + "\""}}));
    return copy;
  }
  // Lines of text that are error traces and hold what.
  static bool traced_as_error(const std::string& text, const std::string& what) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.find("error->") != std::string::npos && line.find(what) != std::string::npos) return true;
    return false;
  }
};

class readme_replicate : public first_steps {};
class run_script_demo : public first_steps {};
class run_refusals : public first_steps {};
class status_watch : public capture_engines {};
class client_messages : public capture_engines {};
class run_script_second : public first_steps {};
class readme_other_host : public first_steps {};
class run_script_ha : public first_steps {};
class run_script_stop : public first_steps {};
class run_script_ha_stop : public first_steps {};

// A client's run as a user starts it: a shell command line (its own environment, no
// deployment secret given to it), its output, exit status and seconds taken.
struct client_run_s {
  std::string out;
  int status = -1;
  double seconds = 0;
};
client_run_s run_client(const std::string& out_dir, const std::string& command_line) {
  std::filesystem::create_directories(out_dir);
  const auto start = std::chrono::steady_clock::now();
  child_s c = spawn("/bin/sh", {"-c", command_line}, out_dir);
  client_run_s r;
  r.status = exit_status(c.wait(std::chrono::seconds(300)));
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.out = c.output();
  return r;
}

// Mistakes are told at once: well below the minute the clients used to wait.
constexpr double at_once_s = 15;

}  // namespace

// A newcomer reads the README in minutes: it stays within 12 KB, the rest is in docs/.
TEST(readme_size, TheReadmeStaysWithinTwelveKilobytes) {
  EXPECT_LE(read_file(source_dir + "/README.md").size(), 12u * 1024);
}

// The README's commands by hand, in order: two hosts, the capture daemon, the
// first synchronisation, a change, the state query, the stop; the replica ends
// equal to the master by content digest and nothing is left mounted.
TEST_F(readme_replicate, TheCommandsByHandReplicateAChangeAsWritten) {
  ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
  const std::string readme = read_file(source_dir + "/README.md");
  std::string script;
  for (size_t at = readme.find("<!-- by hand -->"); at != std::string::npos;
       at = readme.find("<!-- by hand -->", at + 1)) {
    const size_t open = readme.find("```sh\n", at);
    const size_t close = open == std::string::npos ? open : readme.find("```", open + 6);
    ASSERT_NE(close, std::string::npos);
    script += readme.substr(open + 6, close - open - 6);
  }
  ASSERT_NE(script.find("ha_status"), std::string::npos) << script;
  const uint16_t mport = free_port(), rport = free_port();
  script = replaced(script, {{"25001", std::to_string(mport)},
                             {"25002", std::to_string(rport)},
                             {"bin=build/release/bin", "bin=" + bin_dir}});
  const std::string project = project_copy(mport, rport);
  const std::string hosts = project + "/build/release/demo/by-hand";
  std::filesystem::create_directories(_root + "/client");
  child_s run = spawn("/bin/bash", {"-c", "set -e\ncd '" + project + "'\n" + script}, _root + "/client");
  const int status = run.wait(std::chrono::seconds(300));
  const std::string m = hosts + "/master", r = hosts + "/replica";
  const std::string both = "--- master\n" + read_file(m + "/log/haengine.log") + "--- replica\n" +
                           read_file(r + "/log/haengine.log");
  ASSERT_EQ(exit_status(status), 0) << run.output() << both;
  const std::string out = run.output();
  EXPECT_NE(out.find(", done"), std::string::npos) << out;
  EXPECT_NE(out.find(": in step;"), std::string::npos) << out;
  EXPECT_NE(out.find("Ind=\"2\""), std::string::npos) << out;  // the replica's own statistics
  EXPECT_EQ(replica_differences(m + "/drives/C/data", r + "/drives/C/copy"), std::vector<std::string>{});
  EXPECT_EQ(read_file(r + "/drives/C/copy/hello.txt"), "hello\n");
  EXPECT_EQ(read_file("/proc/self/mounts").find(m), std::string::npos);
  // A normal Run traces none of what used to look like errors on every Run.
  for (const char* quiet : {"Failed to find Monitor Service list", "Unable to find object IOThrottler",
                            "0.vkf", "Unexpected command ConnectionToKidRestored", "WR03001",
                            "Unable to read the services list", "Unable to read build_shares flag"})
    EXPECT_FALSE(traced_as_error(both, quiet)) << quiet;
  EXPECT_EQ(ha_test::notification_lines(read_file(m + "/log/haengine.log")).find("WR03001"), std::string::npos);
  // vazed said what it mounted and where the journals go.
  const std::string capture = read_file(m + "/log/vazed.txt");
  EXPECT_NE(capture.find("vazed: mounted " + m + "/drives/C (C:\\"), std::string::npos) << capture;
  EXPECT_NE(capture.find(": journals go to " + m + "/drives/C/spool/VAZE/collector"), std::string::npos) << capture;
}

// ./run.sh itself, with the programs of this build and a short run: it starts
// everything, synchronises, replicates one change, says so and stops it all.
TEST_F(run_script_demo, AShortRunSynchronisesReplicatesAChangeAndStopsItAll) {
  ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
  const std::string demo = _root + "/demo";
  const std::string mport = std::to_string(free_port()), rport = std::to_string(free_port());
  std::filesystem::create_directories(_root + "/out");
  child_s run = spawn("/bin/bash", {RUN_SH_PATH}, _root + "/out",
                      {"HA_BIN=" + bin_dir, "HA_DEMO_ROOT=" + demo, "HA_DEMO_MASTER_PORT=" + mport,
                       "HA_DEMO_REPLICA_PORT=" + rport, "HA_DEMO_ONCE=1", "HA_DEMO_WAIT_S=100"});
  const int status = run.wait(std::chrono::seconds(300));
  const std::string out = run.output();
  ASSERT_EQ(exit_status(status), 0) << out << read_file(demo + "/master/log/haengine.log");
  for (const std::string& line :
       {"Write into      " + demo + "/master/drives/C/data", "The copy is in  " + demo + "/replica/drives/C/copy",
        // The master's own notifications and the replica's, passed on by its master.
        std::string("SR00014 h1: Scenario Sample is started by User"), std::string("SR00120 h2: "),
        std::string("sync    h2: "),
        std::string(", done"), std::string("replica h2: in step; spool 0 files, 0 B; last change applied "),
        std::string("The change reached the replica."),
        "Stopped: both engines and vazed; " + demo + "/master/drives/C is unmounted."})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(read_file(demo + "/master/drives/C/data/run-sh-change.txt"),
            read_file(demo + "/replica/drives/C/copy/run-sh-change.txt"));
  // A run that works writes no error line into either engine's trace: what it meets on
  // the way (a file system without shadow copies, a peer that stops first) is no fault.
  for (const char* host : {"/master", "/replica"}) {
    std::istringstream trace(read_file(demo + host + "/log/haengine.log"));
    for (std::string line; std::getline(trace, line);)
      EXPECT_TRUE(line.find("error->") == std::string::npos && line.find("fatal->") == std::string::npos)
          << host << ": " << line;
  }
  // The replica shares the master's deployment secret, private as on the master.
  struct stat st{};
  ASSERT_EQ(::stat((demo + "/replica/secrets/deployment.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(demo + "/replica/secrets/deployment.key"), read_file(demo + "/master/secrets/deployment.key"));
}

// A script writes a change and then starts ha_status to see it applied: the
// replica may apply it before the watcher's first look. Counted from the
// watcher's own start it is never seen (the wait ends at --within and says
// so); counted from --since, taken before the write, it ends the wait.
TEST_F(status_watch, AChangeAppliedBeforeTheWatcherStartedCountsFromSince) {
  ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
  seed_pair();
  std::filesystem::create_directories(replica_root + "/drives/C/copy");
  write_scenario(master_root, master_port,
                 ha_test::local_node(1, master_port, "C:/data", "", ha_test::local_node(2, replica_port, "C:/copy")));
  child_s master, replica;
  ASSERT_NO_FATAL_FAILURE(run_engines({&master, master_root, master_port}, {{&replica, replica_root, replica_port}}, {},
                                      std::chrono::seconds(180), runs_12));
  std::filesystem::create_directories(master_root + "/client");
  auto watch = [&](std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), {"127.0.0.1", std::to_string(master_port)});
    child_s c = spawn(HA_STATUS_PATH, args, master_root + "/client");
    const int status = c.wait(std::chrono::seconds(300));
    *out = c.output();
    return exit_status(status);
  };
  std::string out;
  ASSERT_EQ(watch({"--sync", "--until", "synced", "--within", "120"}, &out), 0) << out;
  const std::time_t since = std::time(nullptr);
  write_file(master_root + "/drives/C/data/change.txt", "changed");
  ASSERT_TRUE(ha_test::wait_for([&] { return read_file(replica_root + "/drives/C/copy/change.txt") == "changed"; }));
  // The replica counts the change just after it writes it, so the file may show
  // it a second earlier on a busy machine: only its own count says when.
  ASSERT_EQ(watch({"--until", "changed", "--since", std::to_string(since), "--within", "120"}, &out), 0) << out;
  // Applied in an earlier second than any watcher started from here on.
  const std::time_t applied_by = std::time(nullptr);
  ASSERT_TRUE(ha_test::wait_for([&] { return std::time(nullptr) > applied_by; }));
  EXPECT_EQ(watch({"--until", "changed", "--within", "3"}, &out), 4) << out;
  EXPECT_NE(out.find("ha_status: no replica applied a change within 3 s"), std::string::npos) << out;
  EXPECT_EQ(watch({"--until", "changed", "--since", std::to_string(since), "--within", "120"}, &out), 0) << out;
  EXPECT_NE(out.find("replica h2: in step"), std::string::npos) << out;
}

namespace {

// One master engine's answers to the user: z_sender's output.
std::string ask(const std::string& root, uint16_t port, const std::string& command, uint32_t scenario,
                const std::vector<std::string>& values = {}) {
  std::vector<std::string> args = {"127.0.0.1", std::to_string(port), command, "prod=1",
                                   "cfg=" + std::to_string(scenario), "host=1"};
  args.insert(args.end(), values.begin(), values.end());
  child_s c = spawn(Z_SENDER_PATH, args, root + "/client");
  c.wait();
  return c.output();
}

std::string scenario_on(const std::string& root, uint32_t id, const std::string& dir, uint16_t port,
                        uint16_t replica_port, const std::string& replica_dir) {
  const std::string hosts =
      ha_test::local_node(1, port, dir, "", ha_test::local_node(2, replica_port, replica_dir));
  return ha_test::scenario_file({.id = id, .name = "S" + std::to_string(id)}, "", hosts);
}

}  // namespace

// Each cause that keeps a Run (or a Synchronize) from going on is named with what
// to change: in the answer's "Reason", in the notification, or on the console.
TEST_F(run_refusals, EachCauseIsNamedWithWhatToChange) {
  ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
  // Host a: a master without a spool setting, with a drive D that has no volume
  // name, and the replica of scenario 13, checking its master's logon.
  ha_test::engine_kind_s plain = program_kind();
  plain.settings = "ConfigDir = \"C:/cfg\"\nEnableMasterAuth = False\n";
  plain.volumes += "D: = drives/D\n";
  ha_test::engine_tree_c a_tree(plain), b_tree(program_kind());
  const std::string a = _root + "/a", b = _root + "/b";
  const uint16_t a_port = free_port(), b_port = free_port(), nobody = free_port();
  a_tree.seed(a, a_port);
  b_tree.seed(b, b_port);
  for (const std::string& d : {a + "/drives/C/data", a + "/drives/D/data", a + "/drives/C/copy13", b + "/drives/C/data",
                               a + "/client", b + "/client"})
    std::filesystem::create_directories(d);
  const std::string a_cfg = ha_test::engine_tree_c::config_dir(a, a_port);
  write_file(a_cfg + "/21_1.vkf", scenario_on(a, 21, "C:/data", a_port, nobody, "C:/copy"));
  write_file(a_cfg + "/22_1.vkf", scenario_on(a, 22, "D:/data", a_port, nobody, "C:/copy"));
  write_file(a_cfg + "/27_1.vkf",
             replaced(scenario_on(a, 27, "C:/data", a_port, nobody, "C:/copy"), {{"label=\"Path\"", "label=\"Pth\""}}));
  write_file(a_cfg + "/28_1.vkf", replaced(scenario_on(a, 28, "C:/data", a_port, nobody, "C:/copy"),
                                           {{"label=\"AssuredRecovery\"", "label=\"AsuredRecovery\""}}));
  write_file(a_cfg + "/25_1.vkf", "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\"><data label=");
  std::filesystem::create_directories(a_cfg + "/26_1.vkf");
  const std::string b_cfg = ha_test::engine_tree_c::config_dir(b, b_port);
  write_file(b_cfg + "/12_1.vkf", scenario_on(b, 12, "C:/data", b_port, nobody, "C:/copy"));
  write_file(b_cfg + "/13_1.vkf", scenario_on(b, 13, "C:/data", b_port, a_port, "C:/copy13"));
  // Scenario 14: its replica's "IP" misspelt; on line 2 a misspelt optional value of the
  // master's root directory, on line 3 an item of the replica's properties misspelt.
  std::string misspelt = scenario_on(b, 14, "C:/data", b_port, nobody, "C:/copy");
  const size_t replica_ip = misspelt.rfind("label=\"IP\"");
  ASSERT_NE(replica_ip, std::string::npos);
  misspelt.replace(replica_ip, 10, "label=\"IPx\"");
  misspelt.insert(misspelt.rfind("<data label=\"IPx\""), "\n<object label=\"Reprt\" id=\"3500\"></object>");
  const std::string first_root = "<object label=\"RootDir\" id=\"3010\">";
  misspelt.insert(misspelt.find(first_root) + first_root.size(),
                  "\n<data label=\"MatchAllKidVolume\" val=\"True\" type=\"Bool\"/>");
  write_file(b_cfg + "/14_1.vkf", misspelt);

  child_s a_engine = a_tree.start(a, a_port);
  ASSERT_TRUE(a_engine.ready()) << a_engine.failure();
  // One deployment: b takes the secret a made at its start.
  std::filesystem::create_directories(b + "/secrets");
  std::filesystem::copy_file(a + "/secrets/deployment.key", b + "/secrets/deployment.key");
  ::chmod((b + "/secrets").c_str(), 0700);
  ::chmod((b + "/secrets/deployment.key").c_str(), 0600);
  ha_test::capture_daemon_s a_capture, b_capture;
  const struct {
    const char* name;
    char host;         // the engine asked
    const char* command;
    uint32_t scenario;
    std::vector<std::string> values;
    std::vector<std::string> says;  // in the answer
    std::vector<std::string> not_says = {};
  } cases[] = {
      {"no capture daemon", 'a', "Run", 21, {},
       {"Result=\"False\"", "Reason=\"CR00020 ", "no capture daemon answers at " + a + "/fltports/FilterManager",
        "HA_HOST_ROOT=" + a}},
      {"a root's drive without a volume name", 'a', "Run", 22, {},
       {"Reason=\"CR00021 ", "drive D: of the root directory D:/data has no volume name in " + a + "/volumes.cfg",
        "= " + a + "/drives/D"}},
      {"a misspelt label of a root directory", 'a', "Run", 27, {},
       {"Result=\"False\"", "Reason=\"CR00091 ", "its RootDir item has no valid Path"}, {"CR00018", "CR00022"}},
      {"the spool on no captured volume", 'a', "Run", 21, {},
       {"Reason=\"CR00022 ", "the spool " + a + "/tmp is on no volume that capture covers", "SpoolDirectory"}},
      {"a missing scenario file", 'a', "Run", 24, {},
       {"Reason=\"ER00390 The scenario file C:/cfg/config_" + std::to_string(a_port) + "/24_1.vkf (" + a_cfg +
        "/24_1.vkf) cannot be used: it does not exist"}},
      {"a malformed scenario file", 'a', "Run", 25, {},
       {"Reason=\"ER00390 The scenario file C:/cfg/config_" + std::to_string(a_port) + "/25_1.vkf (" + a_cfg +
        "/25_1.vkf) cannot be used: it is not a scenario document"}},
      {"a misspelt value of the scenario's own item", 'a', "Run", 28, {},
       {"Reason=\"ER00390 ", "its Scenario item has no AssuredRecovery value (a misspelt label?)"}},
      {"a scenario file that is no file", 'a', "Run", 26, {},
       {"Reason=\"ER00390 The scenario file C:/cfg/config_" + std::to_string(a_port) + "/26_1.vkf (" + a_cfg +
        "/26_1.vkf) cannot be used: it is not a file"}},
      {"a running scenario", 'b', "Run", 12, {}, {"Result=\"True\""}},
      {"a Synchronize lacking two values", 'b', "Synchronize", 12, {"Type=0"},
       {"Result=\"False\"", "Reason=\"ER00091 ", "Synchronize", "MD5, IsSync"}},
      {"a user's Stop", 'b', "Stop", 12, {}, {"Result=\"True\""}},
      {"a replica that refuses its master's logon", 'b', "Run", 13, {}, {"Result=\"True\""}},
      {"a host's misspelt label", 'b', "Run", 14, {}, {"Result=\"True\""}},
  };
  child_s b_engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture daemons come when the first case needs one.
    if (c.host == 'a' && std::string(c.name) != "no capture daemon" && !a_capture.process.running()) {
      ASSERT_NO_FATAL_FAILURE(a_capture.start(VAZED_PATH, a));
    }
    if (c.host == 'b' && !b_engine.running()) {
      ASSERT_NO_FATAL_FAILURE(b_capture.start(VAZED_PATH, b));
      b_engine = b_tree.start(b, b_port);
      ASSERT_TRUE(b_engine.ready()) << b_engine.failure();
    }
    const std::string root = c.host == 'a' ? a : b;
    const std::string answer = ask(root, c.host == 'a' ? a_port : b_port, c.command, c.scenario, c.values);
    for (const std::string& s : c.says) EXPECT_NE(answer.find(s), std::string::npos) << s << "\n" << answer;
    for (const std::string& s : c.not_says) EXPECT_EQ(answer.find(s), std::string::npos) << s << "\n" << answer;
  }
  // What the notifications say of the user's stop and of the replica's refusal.
  auto noted = [&](const std::string& what) { return ha_test::notification_lines(read_file(b + "/log/haengine.log")).find(what) != std::string::npos; };
  EXPECT_TRUE(noted("SR00096 scenario 12 host 1: Scenario S12 is stopped by User")) << ha_test::notification_lines(read_file(b + "/log/haengine.log"));
  EXPECT_TRUE(ha_test::wait_for([&] { return noted("ER00391 scenario 13 host 1: Replica h2 stopped the scenario: ER09401"); },
                                std::chrono::seconds(120)))
      << ha_test::notification_lines(read_file(b + "/log/haengine.log")) << ha_test::notification_lines(read_file(a + "/log/haengine.log"));
  EXPECT_TRUE(ha_test::wait_for([&] { return noted("is stopped by Engine (replica h2 stopped)"); }));
  // Each misspelt label with its item, line and the spellings its item knows.
  for (const char* line :
       {"WR00366 scenario 14 host 1: Host h2 of the scenario has a value labelled IPx, which scenarios do not have: it "
        "is left out (misspelt? line 3 of the file; the nearest it knows: IP)",
        "WR00367 scenario 14 host 1: Item RootDir of host h1 of the scenario has a value labelled MatchAllKidVolume, "
        "which scenarios do not have there: misspelt, or in the wrong item? (line 2 of the file; the nearest it knows: "
        "MatchAllKidsVolume)",
        "WR00368 scenario 14 host 1: Item CommonHostProps of host h2 of the scenario holds an item labelled Reprt, "
        "which scenarios do not have: it is left out with all it holds (misspelt? line 3 of the file; the nearest it "
        "knows: Report)"})
    EXPECT_TRUE(noted(line)) << line << "\n" << ha_test::notification_lines(read_file(b + "/log/haengine.log"));
  a_engine.stop();
  b_engine.stop();
  a_capture.stop();
  b_capture.stop();

  // An engine whose host root cannot be made says so and does not start.
  write_file(_root + "/a_file", "x");
  std::filesystem::create_directories(_root + "/out");
  child_s lost = spawn("/bin/sh",
                       {"-c", "HA_HOST_ROOT='" + _root + "/a_file/root' exec '" + HAENGINE_PATH + "' -p " +
                                  std::to_string(free_port())},
                       _root + "/out");
  EXPECT_EQ(exit_status(lost.wait()), 2);
  EXPECT_NE(lost.output().find("haengine: cannot use the host root: " + _root + "/a_file/root cannot be created: " + _root +
                               "/a_file is not a directory"),
            std::string::npos)
      << lost.output();
}

// Each mistake a user makes with the clients is named with its cause and the fix,
// at once: nothing listening, no deployment secret (and none made beside the
// program), a replica's port, a scenario that does not run, a port that takes the
// connection and never answers (--within bounds that first wait too); and a
// replica already in step ends `--until synced` without a synchronisation asked.
TEST_F(client_messages, EachMistakeNamesItsCauseAtOnce) {
  ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
  seed_pair();
  std::filesystem::create_directories(replica_root + "/drives/C/copy");
  write_file(master_root + "/drives/C/data/a.txt", "a");
  write_scenario(master_root, master_port,
                 ha_test::local_node(1, master_port, "C:/data", "", ha_test::local_node(2, replica_port, "C:/copy")));
  child_s master, replica;
  ASSERT_NO_FATAL_FAILURE(run_engines({&master, master_root, master_port}, {{&replica, replica_root, replica_port}}, {},
                                      std::chrono::seconds(180), runs_12));
  const std::string out = _root + "/out", empty = _root + "/empty", alone = _root + "/alone";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(alone);
  // A copy of the client by itself: without HA_HOST_ROOT its host root is its own folder.
  std::filesystem::copy_file(HA_STATUS_PATH, alone + "/ha_status");
  ::chmod((alone + "/ha_status").c_str(), 0755);
  const std::string m = std::to_string(master_port), r = std::to_string(replica_port);
  const uint16_t nobody = free_port();
  const std::string none = std::to_string(nobody);
  ha_test::held_port_s silent;  // listens, never answers
  const std::string over_master = "HA_HOST_ROOT='" + master_root + "' ";
  const std::string status = std::string(HA_STATUS_PATH) + " 127.0.0.1 ", sender = std::string(Z_SENDER_PATH) + " 127.0.0.1 ";
  const struct {
    const char* what;
    std::string command;
    int exit;
    std::vector<std::string> says;
  } cases[] = {
      {"nothing listens (ha_status)", over_master + status + none, 2,
       {"ha_status: nothing listens at 127.0.0.1:" + none + ": is the engine started with -p " + none + "?"}},
      {"nothing listens, a wait allowed", over_master + status + none + " --within 30", 2,
       {"ha_status: nothing listens at 127.0.0.1:" + none + ": is the engine started with -p " + none + "?"}},
      {"nothing listens (z_sender)", over_master + sender + none + " GetScenarioState prod=1 cfg=12 host=1", 2,
       {"Failed: nothing listens at 127.0.0.1:" + none + ": is the engine started with -p " + none + "?"}},
      {"no deployment secret (ha_status)", "HA_HOST_ROOT='" + empty + "' " + status + m, 2,
       {"ha_status: set HA_HOST_ROOT to the host root whose secrets/deployment.key",
        "there is none at " + empty + "/secrets/deployment.key"}},
      {"no deployment secret (z_sender)", "HA_HOST_ROOT='" + empty + "' " + sender + m + " Run prod=1 cfg=12 host=1", 2,
       {"Failed: set HA_HOST_ROOT to the host root whose secrets/deployment.key"}},
      {"no HA_HOST_ROOT", "unset HA_HOST_ROOT; '" + alone + "/ha_status' 127.0.0.1 " + m, 2,
       {"ha_status: set HA_HOST_ROOT to the host root whose secrets/deployment.key",
        alone + "/secrets/deployment.key; HA_HOST_ROOT is not set"}},
      {"a replica's port", over_master + status + r, 2,
       {"ha_status: this is a replica: 127.0.0.1:" + r + " runs scenario 12 as h2 (host 2); ask the master at 127.0.0.1:" +
        m + " (h1)"}},
      {"a replica's port (z_sender)", over_master + sender + r + " GetScenarioState prod=1 cfg=12 host=1", 0,
       {"z_sender: this record is empty: 127.0.0.1:" + r + " runs scenario 12 as host 2 (a replica), not host 1; ask "
        "its master"}},
      {"a scenario that is not there (z_sender)", over_master + sender + m + " GetScenarioState prod=1 cfg=99 host=1", 0,
       {"z_sender: this record is empty: scenario 99 does not run at 127.0.0.1:" + m}},
      {"a scenario given without its option", over_master + status + m + " 12", 3,
       {"ha_status: unexpected argument \"12\" after the address and port (a scenario is chosen with --scenario 12)"}},
      {"a port that is no number", over_master + status + "master 12", 3, {"ha_status: not a port: master"}},
      {"a scenario given without its key (z_sender)", over_master + sender + m + " GetScenarioState 12", 2,
       {"z_sender: expected Key=Value, got 12 (a scenario is chosen with cfg=12)"}},
      // A value read from standard input (a password kept off the command line) is used as
      // the same value on the command line would be; none there is said before anything is sent.
      {"a value on standard input (z_sender)",
       "printf '99\\n' | " + over_master + sender + m + " GetScenarioState prod=1 host=1 stdin=cfg", 0,
       {"z_sender: this record is empty: scenario 99 does not run at 127.0.0.1:" + m}},
      {"no line on standard input (z_sender)",
       over_master + sender + m + " p2v_Autodiscovery user_name=root stdin=db_password </dev/null", 2,
       {"z_sender: stdin=db_password: standard input has no line for it (at most 65536 bytes)"}},
      {"a scenario that does not run", over_master + status + m + " --scenario 99", 2,
       {"ha_status: scenario 99 does not run at 127.0.0.1:" + m + ": run it with --run"}},
      {"a scenario that is not there", over_master + status + m + " --scenario 99 --run --within 60", 1,
       {"ha_status: the scenario does not run: ER00390 The scenario file", "99_1.vkf) cannot be used: it does not exist"}},
      {"a port that never answers", over_master + status + std::to_string(silent.port) + " --within 2", 4,
       {"ha_status: no master answered at 127.0.0.1:" + std::to_string(silent.port) + " within 2 s"}},
      {"a synchronisation asked", over_master + status + m + " --sync --until synced --within 120", 0,
       {", done", "replica h2: in step;"}},
      {"in step, no synchronisation asked", over_master + status + m + " --until synced --within 60", 0,
       {"replica h2: in step;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const client_run_s run = run_client(out, c.command);
    EXPECT_EQ(run.status, c.exit) << run.out;
    for (const std::string& said : c.says) EXPECT_NE(run.out.find(said), std::string::npos) << said << "\n" << run.out;
    EXPECT_LT(run.seconds, at_once_s) << run.out;
  }
  // The last line after a finished synchronisation says in step.
  const client_run_s synced = run_client(out, over_master + status + m + " --sync --until synced --within 120");
  ASSERT_EQ(synced.status, 0) << synced.out;
  const std::string last = synced.out.substr(synced.out.rfind('\n', synced.out.size() - 2) + 1);
  EXPECT_EQ(last.rfind("replica h2: in step;", 0), 0u) << synced.out;
  // The replica's own state after the synchronisation, through its master: linked to its
  // master, its root directory received whole.
  const client_run_s own = run_client(out, over_master + sender + m + " GetScenarioState prod=1 cfg=12 host=1 to=2");
  EXPECT_EQ(own.status, 0) << own.out;
  for (const char* said : {"Ind=\"2\"", "<Rcv>\n\t\t\t<ZknetStats Connected=\"True\"", "IsSyncReplicated=\"True\"",
                          "<Master ID=\"1\">\n\t\t\t\t\t<RootDir ID=\"0\" FileName=\"C:/copy\" State=\"Finished\""})
    EXPECT_NE(own.out.find(said), std::string::npos) << said << "\n" << own.out;
  // No client made a secret of its own.
  EXPECT_FALSE(exists(empty + "/secrets"));
  EXPECT_FALSE(exists(alone + "/secrets"));
}

// A replica whose engine is not started: the watcher says so with its address and
// that nothing listens there, and --within ends the wait.
TEST_F(client_messages, AReplicaNotStartedIsNamedWithItsAddress) {
  ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
  seed_pair();
  write_scenario(master_root, master_port,
                 ha_test::local_node(1, master_port, "C:/data", "", ha_test::local_node(2, replica_port, "C:/copy")));
  child_s master;
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, master_root, master_port}, {}, {}));
  const std::string r = std::to_string(replica_port);
  const client_run_s run = run_client(_root + "/out", "HA_HOST_ROOT='" + master_root + "' " + HA_STATUS_PATH +
                                                          " 127.0.0.1 " + std::to_string(master_port) +
                                                          " --run --until synced --within 5");
  EXPECT_EQ(run.status, 4) << run.out;
  EXPECT_NE(run.out.find("ha_status: the master is not connected to replica h2 at 127.0.0.1:" + r +
                         ": nothing listens at 127.0.0.1:" + r + ": is the engine started with -p " + r + "?"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("ha_status: the replicas were not in step within 5 s"), std::string::npos) << run.out;
  EXPECT_LT(run.seconds, at_once_s + 5) << run.out;
}

// A replica that started without the deployment's secret made one of its own: the
// master's watcher names that cause, not only that the replica is not connected.
TEST_F(client_messages, AReplicaOfAnotherDeploymentIsNamed) {
  ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
  seed_pair();
  ha_test::give_own_deployment_secret(replica_root);
  write_scenario(master_root, master_port,
                 ha_test::local_node(1, master_port, "C:/data", "", ha_test::local_node(2, replica_port, "C:/copy")));
  child_s master, replica;
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, master_root, master_port}, {{&replica, replica_root, replica_port}}, {}));
  const std::string r = std::to_string(replica_port);
  const client_run_s run = run_client(_root + "/out", "HA_HOST_ROOT='" + master_root + "' " + HA_STATUS_PATH +
                                                          " 127.0.0.1 " + std::to_string(master_port) +
                                                          " --run --until synced --within 8");
  EXPECT_EQ(run.status, 4) << run.out;
  EXPECT_NE(run.out.find("ha_status: the master is not connected to replica h2 at 127.0.0.1:" + r +
                         ": it did not prove it belongs to this deployment"),
            std::string::npos)
      << run.out;
}

// A setting ./run.sh cannot use is named at once, with what to set, before anything
// starts or any folder is made.
TEST_F(first_steps, RunShNamesASettingItCannotUseAtOnce) {
  const std::string demo = _root + "/demo", empty_bin = _root + "/empty_bin";
  std::filesystem::create_directories(empty_bin);
  const std::string ok_bin = "HA_BIN=" + bin_dir;
  const struct {
    std::vector<std::string> env;
    std::string says;
  } cases[] = {
      {{"HA_BIN=" + _root + "/none"}, "run.sh: HA_BIN=" + _root + "/none is no directory"},
      {{"HA_BIN=" + empty_bin},
       "run.sh: HA_BIN=" + empty_bin + " lacks haengine vazed z_sender ha_status (./run.sh without HA_BIN"},
      {{ok_bin, "HA_DEMO_MASTER_PORT=abc"}, "run.sh: HA_DEMO_MASTER_PORT=abc is not a port (1 to 65535)"},
      {{ok_bin, "HA_DEMO_REPLICA_PORT=70000"}, "run.sh: HA_DEMO_REPLICA_PORT=70000 is not a port (1 to 65535)"},
      {{ok_bin, "HA_DEMO_MASTER_PORT=27000", "HA_DEMO_REPLICA_PORT=27000"},
       "run.sh: the master and the replica need a port each; both are 27000"},
      {{ok_bin, "HA_DEMO_WAIT_S=soon"}, "run.sh: HA_DEMO_WAIT_S=soon is not a number of seconds"},
  };
  std::filesystem::create_directories(_root + "/out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> env = c.env;
    env.push_back("HA_DEMO_ROOT=" + demo);
    child_s run = spawn("/bin/bash", {RUN_SH_PATH}, _root + "/out", env);
    EXPECT_EQ(exit_status(run.wait(std::chrono::seconds(30))), 2) << run.output();
    EXPECT_NE(run.output().find(c.says), std::string::npos) << run.output();
    EXPECT_FALSE(exists(demo));
  }
}

// Each program's help names its arguments, exits 0 and starts nothing: no host
// root is made, no port taken, no secret written.
TEST_F(first_steps, EveryProgramsHelpNamesItsArgumentsAndStartsNothing) {
  const std::string root = _root + "/untouched";
  const struct {
    const char* program;
    std::vector<std::string> names;
  } programs[] = {
      {HAENGINE_PATH, {"-p port", "-c cfg", "-t tlog", "-s install", "HA_HOST_ROOT", "SpoolDirectory", "EnableAuth"}},
      {VAZED_PATH, {"--approval-timeout-ms", "--ready-fd", "--unit", "install", "HA_HOST_ROOT", "Exit status"}},
      {HA_STATUS_PATH, {"<ip> <port>", "--scenario", "--run", "--sync", "--until synced", "--until changed", "--since",
                        "--within", "--interval-ms", "HA_HOST_ROOT", "Exit status"}},
      {Z_SENDER_PATH, {"<ip> <port>", "<command>", "prod=N", "cfg=N", "host=N", "to=N", "from=N", "Key=Value",
                       "HA_HOST_ROOT", "Exit status"}},
  };
  for (const auto& p : programs)
    for (const char* flag : {"-h", "--help"}) {
      SCOPED_TRACE(std::string(p.program) + " " + flag);
      const client_run_s run =
          run_client(_root + "/out", "HA_HOST_ROOT='" + root + "' '" + p.program + "' " + flag + " </dev/null");
      EXPECT_EQ(run.status, 0) << run.out;
      for (const std::string& name : p.names) EXPECT_NE(run.out.find(name), std::string::npos) << name << "\n" << run.out;
      EXPECT_FALSE(exists(root)) << run.out;
    }
}

// An engine that starts without a deployment secret makes one of its own; its console
// says so and where, at that start alone (a host meant to join a deployment would
// otherwise be refused by every peer without a word where its user looks).
TEST_F(first_steps, AnEngineThatMakesItsOwnSecretSaysSoAndWhere) {
  ha_test::engine_tree_c tree(program_kind());
  const std::string root = _root + "/alone";
  const uint16_t port = free_port();
  tree.seed(root, port);
  const std::string said = "deployment secret  made a new one: " + root + "/secrets/deployment.key";
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first start" : "a start with the secret there");
    // Started as a user starts it: the fixture's engines share the tests' secret.
    const std::string out = _root + "/out" + (first ? "1" : "2");
    std::filesystem::create_directories(out);
    child_s engine = spawn("/bin/sh",
                           {"-c", "HA_HOST_ROOT='" + root + "' exec '" + HAENGINE_PATH + "' -p " + std::to_string(port)},
                           out);
    ASSERT_TRUE(ha_test::wait_for([&] { return !port_is_free(port) || !engine.running(); }, std::chrono::seconds(60)))
        << engine.output();
    engine.signal(SIGTERM);
    EXPECT_EQ(exit_status(engine.wait(std::chrono::seconds(60))), 0) << engine.output();
    EXPECT_EQ(engine.output().find(said) != std::string::npos, first) << engine.output();
  }
  EXPECT_TRUE(exists(root + "/secrets/deployment.key"));
}

// A second ./run.sh while one runs ends at once with the reasons of both programs
// that could not start, and leaves the first run's engines and mount as they were.
// One after it resumes: the replica listens before the master resumes its scenario
// (no "Cannot connect"), and one synchronisation runs, not two.
TEST_F(run_script_second, ASecondRunEndsAtOnceWithBothReasonsAndALaterOneResumes) {
  ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
  const std::string demo = _root + "/demo";
  const std::string mport = std::to_string(free_port()), rport = std::to_string(free_port());
  const std::vector<std::string> env = {"HA_BIN=" + bin_dir, "HA_DEMO_ROOT=" + demo, "HA_DEMO_MASTER_PORT=" + mport,
                                        "HA_DEMO_REPLICA_PORT=" + rport};
  std::filesystem::create_directories(_root + "/first");
  child_s first = spawn("/bin/bash", {RUN_SH_PATH}, _root + "/first", env);
  ASSERT_TRUE(ha_test::wait_for([&] { return first.output().find("replica h2: in step") != std::string::npos; },
                                std::chrono::seconds(180)))
      << first.output();
  std::filesystem::create_directories(_root + "/second");
  const auto start = std::chrono::steady_clock::now();
  child_s second = spawn("/bin/bash", {RUN_SH_PATH}, _root + "/second", env);
  const int status = second.wait(std::chrono::seconds(60));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string out = second.output();
  EXPECT_EQ(exit_status(status), 1) << out;
  EXPECT_LT(seconds, 5.0) << out;
  EXPECT_NE(out.find("port " + mport + " is already bound"), std::string::npos) << out;
  EXPECT_NE(out.find("port " + rport + " is already bound"), std::string::npos) << out;
  EXPECT_NE(out.find("vazed: refusing to start: another capture daemon runs on the host root " + demo + "/master"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Stopped:"), std::string::npos) << out;
  // The first run's drive is still mounted and its engines still answer.
  EXPECT_NE(read_file("/proc/self/mounts").find(demo + "/master/drives/C"), std::string::npos);
  EXPECT_FALSE(port_is_free(static_cast<uint16_t>(std::stoi(mport))));
  first.signal(SIGTERM);
  EXPECT_EQ(exit_status(first.wait(std::chrono::seconds(120))), 143) << first.output();
  EXPECT_NE(first.output().find("Stopped: both engines and vazed; " + demo + "/master/drives/C is unmounted."),
            std::string::npos)
      << first.output();

  std::filesystem::create_directories(_root + "/resumed");
  std::vector<std::string> once = env;
  once.insert(once.end(), {"HA_DEMO_ONCE=1", "HA_DEMO_WAIT_S=100"});
  child_s resumed = spawn("/bin/bash", {RUN_SH_PATH}, _root + "/resumed", once);
  ASSERT_EQ(exit_status(resumed.wait(std::chrono::seconds(300))), 0) << resumed.output();
  const std::string again = resumed.output();
  EXPECT_NE(again.find("The change reached the replica."), std::string::npos) << again;
  EXPECT_EQ(again.find("ER00069"), std::string::npos) << again;
  // The master resumes its scenario as it starts, so the watcher may connect
  // after that synchronisation's notifications went out; a second one, which
  // the run would ask for after connecting, would show.
  for (const char* said : {": File synchronization ", "Synchronization is complete"}) {
    size_t syncs = 0;
    for (size_t at = again.find(said); at != std::string::npos; at = again.find(said, at + 1)) ++syncs;
    EXPECT_LE(syncs, 1u) << said << "\n" << again;
  }
}

namespace {

// The blocks of a README section marked "<!-- on <host> -->", in order.
std::vector<std::pair<std::string, std::string>> host_blocks(const std::string& readme, const std::string& section) {
  std::vector<std::pair<std::string, std::string>> blocks;
  const size_t begin = readme.find("\n## " + section + "\n");
  const size_t end = begin == std::string::npos ? begin : readme.find("\n## ", begin + 1);
  const std::string text = begin == std::string::npos ? "" : readme.substr(begin, end - begin);
  const std::string mark = "<!-- on ";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const size_t close = text.find(" -->", at);
    const size_t open = text.find("```sh\n", close);
    const size_t stop = open == std::string::npos ? open : text.find("```", open + 6);
    if (close == std::string::npos || stop == std::string::npos) break;
    blocks.emplace_back(text.substr(at + mark.size(), close - at - mark.size()), text.substr(open + 6, stop - open - 6));
  }
  return blocks;
}

}  // namespace

// "Your own directory, on another host" (docs/other-host.md, which the README points to)
// as written: its blocks for this machine make the two hosts (network namespaces joined
// by a veth pair) and remove them, each host's blocks run in one shell of "ip netns exec"
// in its namespace, in the document's order (a block waits for the one before it, whichever host ran it). Only the places (the
// checkout, the programs, /srv), the namespaces' names and the copy of the secret between
// the hosts (scp, a cp here) are this test's own. The replica ends equal to the master.
TEST_F(readme_other_host, TheCommandsReplicateADirectoryToAnotherHost) {
  ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
  const auto blocks = host_blocks(read_file(source_dir + "/docs/other-host.md"), "Your own directory, on another host");
  ASSERT_GE(blocks.size(), 7u);
  const std::string tag = std::to_string(::getpid());
  const std::string ns_m = "hm" + tag, ns_r = "hr" + tag;
  // The namespaces go on every road, by their names (a step that failed may leave them).
  struct namespaces_s {
    std::string root;
    std::vector<std::string> names;
    ~namespaces_s() {
      for (const auto& n : names)
        if (std::filesystem::exists("/run/netns/" + n)) spawn("/usr/bin/ip", {"netns", "del", n}, root).wait();
    }
  } made{_root, {ns_m, ns_r}};
  const std::string project = project_copy(25001, 25002);
  const std::string srv = _root + "/srv", sync = _root + "/steps";
  std::filesystem::create_directories(srv + "/data/sub");
  std::filesystem::create_directories(srv + "/copy");
  std::filesystem::create_directories(sync);
  write_file(srv + "/data/a.txt", "a\n");
  write_file(srv + "/data/sub/b.txt", std::string(100000, 'b'));
  ::symlink("a.txt", (srv + "/data/link").c_str());
  const std::vector<std::pair<std::string, std::string>> places = {
      {"$HOME/haengine/build/release/bin", bin_dir},
      {"$HOME/haengine", project},
      {"ha-m", ns_m},
      {"ha-r", ns_r},
      {"scp \"root@$master_ip:", "cp \""},
      {"/srv/", srv + "/"}};
  std::vector<std::string> before_hosts, after_hosts;  // this machine's blocks
  std::map<std::string, std::string> scripts = {{"both hosts", ""}, {"the master", ""}, {"the replica", ""}};
  // A host whose shell failed leaves a mark: the other's waits end with it.
  const std::string failed = sync + "/failed";
  for (auto& [who, s] : scripts) s = "trap '[ $? = 0 ] || touch \"" + failed + "\"' EXIT\n";
  std::string before;  // the marker the next block waits for
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& [who, text] = blocks[i];
    const std::string body = replaced(text, places);
    if (who == "this machine") {
      (before.empty() ? before_hosts : after_hosts).push_back(body);
      continue;
    }
    ASSERT_TRUE(scripts.count(who)) << who;
    if (who == "both hosts") {
      scripts["the master"] += body;
      scripts["the replica"] += body;
      continue;
    }
    std::string& s = scripts[who];
    if (!before.empty())
      s += "for _ in $(seq 3000); do [ -e '" + before + "' ] || [ -e '" + failed + "' ] && break; sleep 0.1; done; [ -e '" +
           before + "' ]\n";
    s += body;
    before = sync + "/block" + std::to_string(i);
    s += "touch '" + before + "'\n";
  }
  ASSERT_EQ(before_hosts.size(), 1u);
  ASSERT_EQ(after_hosts.size(), 1u);
  ASSERT_NE(scripts["the master"].find("ha_status"), std::string::npos) << scripts["the master"];
  ASSERT_NE(scripts["the replica"].find("haengine -p 26002"), std::string::npos) << scripts["the replica"];
  auto on_this_machine = [&](const std::string& script) {
    const client_run_s run = run_client(_root + "/machine", "set -e\n" + script);
    return run.status == 0 ? std::string() : run.out;
  };
  ASSERT_EQ(on_this_machine(before_hosts[0]), "");
  auto start_host = [&](const std::string& ns, const std::string& name) {
    std::filesystem::create_directories(_root + "/" + name);
    return spawn("/usr/bin/ip", {"netns", "exec", ns, "/bin/bash", "-c", "set -e\n" + scripts["the " + name]},
                 _root + "/" + name);
  };
  child_s master = start_host(ns_m, "master");
  child_s replica = start_host(ns_r, "replica");
  const int master_status = master.wait(std::chrono::seconds(300));
  const int replica_status = replica.wait(std::chrono::seconds(120));
  const std::string m = srv + "/ha/master", r = srv + "/ha/replica";
  const std::string traces = "--- master\n" + read_file(m + "/log/haengine.log") + "--- replica\n" +
                             read_file(r + "/log/haengine.log") + "--- vazed\n" + read_file(m + "/log/vazed.txt");
  ASSERT_EQ(exit_status(master_status), 0) << master.output() << traces;
  ASSERT_EQ(exit_status(replica_status), 0) << replica.output() << traces;
  const std::string out = master.output();
  EXPECT_NE(out.find(", done"), std::string::npos) << out;
  EXPECT_NE(out.find("replica h2: in step;"), std::string::npos) << out;
  EXPECT_NE(out.find("Ind=\"2\""), std::string::npos) << out;  // the replica's own statistics
  EXPECT_NE(out.find("IsSyncReplicated=\"True\""), std::string::npos) << out;
  EXPECT_NE(out.find("FileName=\"D:/\" State=\"Finished\""), std::string::npos) << out;
  EXPECT_EQ(replica_differences(srv + "/data", srv + "/copy"), std::vector<std::string>{});
  EXPECT_EQ(read_file(srv + "/copy/hello.txt"), "hello\n");
  EXPECT_EQ(read_file("/proc/self/mounts").find(srv), std::string::npos);
  // The replica took the master's secret: one deployment.
  EXPECT_EQ(read_file(r + "/secrets/deployment.key"), read_file(m + "/secrets/deployment.key"));
  EXPECT_EQ(on_this_machine(after_hosts[0]), "");
  for (const std::string& n : {ns_m, ns_r}) EXPECT_FALSE(exists("/run/netns/" + n)) << n;
}

namespace {

// What a demonstration folder left running or mounted: processes with a host root
// below it, mounts below it; and the demonstrations' namespaces ("hd...").
std::string left_below(const std::string& root) {
  std::string left;
  const std::string mark = "HA_HOST_ROOT=" + root + "/";
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      if (std::atoi(e->d_name) <= 0) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
      const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (env.find(std::string(1, '\0') + mark) != std::string::npos || env.rfind(mark, 0) == 0)
        left += std::string("process ") + e->d_name + "\n";
    }
    ::closedir(proc);
  }
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest))
    if (point.rfind(root, 0) == 0) left += "mount " + point + "\n";
  return left;
}
// The first control character of a screen's output but its line ends, with what precedes
// it on its line; "" if none.
std::string first_control(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == '\n' || (c >= 0x20 && c != 0x7f)) continue;
    const size_t line = out.rfind('\n', i);
    return "character " + std::to_string(c) + " after \"" +
           out.substr(line == std::string::npos ? 0 : line + 1, i - (line == std::string::npos ? 0 : line + 1)) + "\"";
  }
  return "";
}
// The pid of a program (by its name) running over that host root; 0 if none.
pid_t running_over(const std::string& root, const std::string& program) {
  const std::string mark = "HA_HOST_ROOT=" + root;
  pid_t found = 0;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      const std::string dir = std::string("/proc/") + e->d_name;
      std::string comm = read_file(dir + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm != program) continue;
      std::ifstream in(dir + "/environ", std::ios::binary);
      const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
        const size_t end = env.find('\0', at);
        if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, mark) == 0) found = pid;
        if (end == std::string::npos) break;
      }
    }
    ::closedir(proc);
  }
  return found;
}
// Ended and reaped: the script that started it has seen it end.
bool reaped(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The namespaces of the demonstration on that folder ("hd", the folder's
// cksum and a host's name, as the script names them); another
// demonstration's are not these, though its cksum may begin with this one's.
std::set<std::string> demo_namespaces(const std::string& demo) {
  std::string tag = "hd";
  std::string sum;
  if (ha_test::run_with_input({"/usr/bin/cksum"}, demo, &sum) == 0) tag += sum.substr(0, sum.find(' '));
  std::set<std::string> names;
  if (DIR* d = ::opendir("/run/netns")) {
    while (dirent* e = ::readdir(d))
      if (const std::string n = e->d_name; n.rfind(tag, 0) == 0 && n.size() > tag.size() &&
                                              std::islower(static_cast<unsigned char>(n[tag.size()])))
        names.insert(n);
    ::closedir(d);
  }
  return names;
}

}  // namespace

// ./run.sh ha with the programs of this build. A run that watches: a second one on its
// folder refuses at once with the reason, "./run.sh ha kill-master" reaches it, and
// Ctrl+C in the middle of the failover leaves no process, mount or namespace. Then the
// short run: the master's engine killed, the replica takes the address (as the client's
// ARP sees it) and the DNS record, runs as the new master, and holds the file written
// through the master's mount; the old master restarted refuses its older direction and
// becomes the replica of the reverse one, which brings it a file written since; the
// switch-back restores the first state; it exits 0 and leaves nothing behind. After the
// kill the screen's heartbeat keeps the time of the last good check.
TEST_F(run_script_ha, AFailoverIsShownCheckedAndCleanedUp) {
  ASSERT_EQ(::geteuid(), 0u) << "namespaces, named and the capture daemon need root";
  const std::string watched = _root + "/watched";
  const std::vector<std::string> env = {"HA_BIN=" + bin_dir, "HA_DEMO_ROOT=" + watched, "HA_DEMO_WAIT_S=100"};
  std::filesystem::create_directories(_root + "/first");
  child_s first = spawn("/bin/bash", {RUN_SH_PATH, "ha"}, _root + "/first", env);
  ASSERT_TRUE(ha_test::wait_for([&] { return first.output().find("replica        scenario 12") != std::string::npos; },
                                std::chrono::seconds(180)))
      << first.output();
  EXPECT_NE(first.output().find("active host: master (scenario 12, master -> replica)"), std::string::npos)
      << first.output();
  EXPECT_NE(first.output().find("master.ha.test 10.50.0.1 (dig at 10.50.0.53)"), std::string::npos) << first.output();
  EXPECT_NE(first.output().find("10.50.0.100   answered by the master"), std::string::npos) << first.output();
  // The witness beside named holds the master's lease.
  EXPECT_TRUE(ha_test::wait_for([&] {
    return first.output().find("  witness        10.50.0.53:25100 pair 12: lease held by 10.50.0.1") != std::string::npos;
  }, std::chrono::seconds(30))) << first.output();
  EXPECT_FALSE(demo_namespaces(watched).empty());  // the check below sees this run's

  std::filesystem::create_directories(_root + "/second");
  const client_run_s second = run_client(_root + "/second", "HA_BIN='" + bin_dir + "' HA_DEMO_ROOT='" + watched +
                                                                "' /bin/bash '" + RUN_SH_PATH + "' ha");
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_LT(second.seconds, 5.0) << second.out;
  EXPECT_NE(second.out.find("run.sh: another ./run.sh ha runs on " + watched + " (pid "), std::string::npos)
      << second.out;
  const client_run_s asked =
      run_client(_root + "/second", "HA_DEMO_ROOT='" + watched + "' /bin/bash '" + RUN_SH_PATH + "' ha kill-master");
  EXPECT_EQ(asked.status, 0) << asked.out;
  EXPECT_TRUE(ha_test::wait_for([&] { return first.output().find("Killed the master's engine (SIGKILL") != std::string::npos; },
                                std::chrono::seconds(30)))
      << first.output();
  first.signal(SIGINT);
  EXPECT_EQ(exit_status(first.wait(std::chrono::seconds(120))), 130) << first.output();
  EXPECT_NE(first.output().find("Stopped: both engines, both capture daemons, the witness and named; the drives are unmounted and "
                                "the namespaces removed."),
            std::string::npos)
      << first.output();
  EXPECT_EQ(left_below(watched), "");
  EXPECT_EQ(demo_namespaces(watched), std::set<std::string>{});
  const std::string watched_out = first.output();

  const std::string once = _root + "/once";
  std::filesystem::create_directories(_root + "/out");
  child_s run = spawn("/bin/bash", {RUN_SH_PATH, "ha"}, _root + "/out",
                      {"HA_BIN=" + bin_dir, "HA_DEMO_ROOT=" + once, "HA_DEMO_ONCE=1", "HA_DEMO_WAIT_S=100"});
  const int status = run.wait(std::chrono::seconds(480));
  const std::string out = run.output();
  ASSERT_EQ(exit_status(status), 0) << out << read_file(once + "/replica/log/haengine.log");
  for (const std::string& line :
       {std::string("replica: ER00341 The master is not alive: The master cannot be reached; failover starts"),
        std::string("Done: the replica took over 10.50.0.100, "), std::string("Done: master.ha.test points at the replica, "),
        std::string("Done: the replica runs as the new master (scenario 13), "),
        "before-failover.txt, written through the master's mount before the kill, reads back the same from the new "
        "master's " + once + "/replica/drives/C/copy.",
        std::string("Done: the old master refused its older scenario 12 (ER00262), "),
        std::string("Done: the old master is the replica of scenario 13, "),
        std::string("Done: after-failover.txt, written on the new master, reached the old master, "),
        std::string("Done: the master took 10.50.0.100 back, "), std::string("Done: master.ha.test points at the master again, "),
        std::string("Done: scenario 12 runs from the master again, "), std::string("Switched back: the first state again."),
        std::string("Stopped: both engines"),
        std::string("  heartbeat      no answer from the master's engine; its last good answer ")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(left_below(once), "");
  EXPECT_EQ(demo_namespaces(once), std::set<std::string>{});
  for (const std::string* screen : {&out, &watched_out}) EXPECT_EQ(first_control(*screen), "") << *screen;
  // After the restart the replica stays the active host until the old master gives way,
  // and the screen says why the old master's scenario 12 does not run.
  const size_t restarted = out.find("Restarted the old master's engine");
  const size_t joined = out.find("Done: the old master is the replica of scenario 13");
  ASSERT_LT(restarted, joined) << out;
  const std::string rejoin = out.substr(restarted, joined - restarted);
  EXPECT_EQ(rejoin.find("active host: master"), std::string::npos) << rejoin;
  EXPECT_EQ(rejoin.find("no answer from the master's engine"), std::string::npos) << rejoin;
  EXPECT_NE(rejoin.find("its last error: ER00262 The scenario is older than its reverse scenario"), std::string::npos)
      << rejoin;
  // Every "asked by" names who asked, and a start files no error of a DHCP client this
  // host has not got.
  for (size_t at = out.find("asked by "); at != std::string::npos; at = out.find("asked by ", at + 1))
    EXPECT_TRUE(at + 9 < out.size() && std::isalpha(static_cast<unsigned char>(out[at + 9]))) << out.substr(at, 40);
  EXPECT_EQ(out.find("ER00330"), std::string::npos) << out;
  // The switch-over's answer in words, and the lines after it count from it.
  const size_t asked_back = out.find("Switch-over asked: accepted.");
  ASSERT_NE(asked_back, std::string::npos) << out;
  EXPECT_EQ(out.find("Result="), std::string::npos) << out;
  const std::string back = out.substr(asked_back);
  EXPECT_EQ(back.find("after the kill"), std::string::npos) << back;
  EXPECT_NE(back.find("s after the switch-over was asked"), std::string::npos) << back;
  // The screen's lines say their values in words: the checks on and good, a scenario an
  // engine does not list, the switch-over as the reason no pair runs while it goes on.
  EXPECT_NE(out.find("  heartbeat      checks on, last check good, last good answer "), std::string::npos) << out;
  for (const char* raw : {"on True", "good True", "good False", "scenario 13 ;", "scenario 12 ;"})
    EXPECT_EQ(out.find(raw), std::string::npos) << raw << "\n" << out;
  std::istringstream screen_lines(out);
  for (std::string line; std::getline(screen_lines, line);)
    for (const std::string end : {"scenario 12 ", "scenario 13 "})
      EXPECT_FALSE(line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) << line;
  EXPECT_EQ(back.find("runs no scenario with the replica yet"), std::string::npos) << back;
}

// Every road out of ./run.sh stops what it started: whichever of its processes ended
// first (killed here with SIGKILL), its stop still stops the others and unmounts, and a
// closed terminal (SIGHUP) stops it all too.
TEST_F(run_script_stop, EachProcessEndedFirstLeavesNothingBehind) {
  ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
  const struct {
    const char* what;
    const char* root;     // below the demonstration's folder
    const char* program;  // killed first
    int then;             // to ./run.sh after it
  } cases[] = {
      {"the status watcher", "client", "ha_status", SIGTERM},
      {"the master engine", "master", "haengine", SIGTERM},
      {"the replica engine", "replica", "haengine", SIGTERM},
      {"vazed", "master", "vazed", SIGTERM},
      {"the terminal closed", nullptr, nullptr, SIGHUP},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string demo = _root + "/demo" + std::to_string(++n), out_dir = _root + "/out" + std::to_string(n);
    std::filesystem::create_directories(out_dir);
    child_s run = spawn("/bin/bash", {RUN_SH_PATH}, out_dir,
                        {"HA_BIN=" + bin_dir, "HA_DEMO_ROOT=" + demo, "HA_DEMO_MASTER_PORT=" + std::to_string(free_port()),
                         "HA_DEMO_REPLICA_PORT=" + std::to_string(free_port())});
    ASSERT_TRUE(ha_test::wait_for([&] { return run.output().find("replica h2: in step") != std::string::npos; },
                                  std::chrono::seconds(180)))
        << run.output();
    if (c.program) {
      const pid_t pid = running_over(demo + "/" + c.root, c.program);
      ASSERT_GT(pid, 0) << left_below(demo);
      ::kill(pid, SIGKILL);
      ASSERT_TRUE(ha_test::wait_for([&] { return reaped(pid); }));
    }
    run.signal(c.then);
    run.wait(std::chrono::seconds(120));
    const std::string out = run.output();
    EXPECT_NE(out.find("Stopped: both engines and vazed; " + demo + "/master/drives/C is unmounted."), std::string::npos)
        << out;
    EXPECT_EQ(left_below(demo), "") << out;
    end_what_runs_below(demo);
  }
}

// The same of ./run.sh ha: named, a capture daemon and the master's engine ended
// first, then the terminal closed; no process, mount or namespace is left.
TEST_F(run_script_ha_stop, ProcessesEndedFirstAndAClosedTerminalLeaveNothingBehind) {
  ASSERT_EQ(::geteuid(), 0u) << "namespaces, named and the capture daemon need root";
  const std::string demo = _root + "/demo";
  std::filesystem::create_directories(_root + "/out");
  child_s run = spawn("/bin/bash", {RUN_SH_PATH, "ha"}, _root + "/out",
                      {"HA_BIN=" + bin_dir, "HA_DEMO_ROOT=" + demo, "HA_DEMO_WAIT_S=100"});
  ASSERT_TRUE(ha_test::wait_for([&] { return run.output().find("replica        scenario 12") != std::string::npos; },
                                std::chrono::seconds(180)))
      << run.output();
  ASSERT_FALSE(demo_namespaces(demo).empty());
  // On the master's host, at an address the scenario does not name: the refusal at once,
  // the same each time, even with a wait allowed.
  std::string master_ns;
  for (const std::string& n : demo_namespaces(demo))
    if (n.size() > 6 && n.compare(n.size() - 6, 6, "master") == 0) master_ns = n;
  ASSERT_FALSE(master_ns.empty());
  std::string first_refusal;
  for (int i = 0; i < 2; ++i) {
    const client_run_s refused =
        run_client(_root + "/client", "HA_HOST_ROOT='" + demo + "/client' ip netns exec " + master_ns + " " +
                                          HA_STATUS_PATH + " 127.0.0.1 25001 --within 30");
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_LT(refused.seconds, at_once_s) << refused.out;
    EXPECT_NE(refused.out.find("ha_status: 127.0.0.1:25001 refused the connection: The peer is no host of this "
                               "scenario: ha_status connects as one of the scenario's hosts"),
              std::string::npos)
        << refused.out;
    if (i == 0) first_refusal = refused.out;
    else EXPECT_EQ(refused.out, first_refusal);
  }
  for (const auto& [root, program] : std::vector<std::pair<std::string, std::string>>{
           {"dns", "named"}, {"replica", "vazed"}, {"master", "haengine"}}) {
    const pid_t pid = running_over(demo + "/" + root, program);
    ASSERT_GT(pid, 0) << program << "\n" << left_below(demo);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(ha_test::wait_for([&] { return reaped(pid); })) << program;
  }
  run.signal(SIGHUP);
  run.wait(std::chrono::seconds(120));
  EXPECT_NE(run.output().find("Stopped: both engines, both capture daemons, the witness and named; the drives are unmounted and "
                              "the namespaces removed."),
            std::string::npos)
      << run.output();
  EXPECT_EQ(left_below(demo), "");
  EXPECT_EQ(demo_namespaces(demo), std::set<std::string>{});
  EXPECT_EQ(first_control(run.output()), "") << run.output();
}
