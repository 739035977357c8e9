// Pairs and trees of engine processes for the tests across processes: each
// engine with its own host root and port, scenario 12 written on the master and
// run by the user through z_sender, replicas waited for until they run it,
// trees compared by content. What differs between the tests (the program, its
// settings, the capture daemon) is an engine_kind_s.
//
//   ha_test::engine_tree_c tree(kind);          // a fixture derives from engine_tree_fixture
//   tree.seed(root, port);                      // host root, settings, trace, folders
//   tree.write_scenario(root, port, ha_test::local_node(1, port, "C:/data", "", ha_test::local_node(2, ...)));
//   ha_test::process_c p = tree.start(root, port, {"HA_DOUBLES_REAL_SYNC=1"});
//   std::string answer = tree.send(root, port, "Run");
//   tree.wait_running(replica_root, replica_port, std::chrono::seconds(60));
//   run_engines({&master, m, mport}, {{&replica, r, rport}}, env, timeout);  // all of it, in a fixture
#pragma once
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_process.h"
#include "host_root_fixture.h"
#include "scenario_file.h"
#include "text_files.h"
#include "wait_for.h"

namespace ha_test {

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The error notifications ("ER0" and four digits) an engine's trace holds. A
// bare "ER0" is no proof of one: the trace names the host root, whose random
// suffix may hold it.
inline std::vector<std::string> error_notices(const std::string& trace) {
  std::vector<std::string> out;
  for (size_t at = trace.find("ER0"); at != std::string::npos; at = trace.find("ER0", at + 1)) {
    size_t digits = 0;
    const auto digit = [&](size_t i) { return i < trace.size() && std::isdigit(static_cast<unsigned char>(trace[i])); };
    while (digits < 4 && digit(at + 3 + digits)) ++digits;
    if (digits == 4) out.push_back(trace.substr(at, 7));
  }
  return out;
}

// Regular files below dir by relative path, with what value gives for each.
template <typename F>
std::map<std::string, std::string> regular_files(const std::string& dir, F value) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out[std::filesystem::relative(it->path(), dir).string()] = value(it->path().string());
  return out;
}

// Relative path -> content of every regular file beneath dir.
inline std::map<std::string, std::string> files_of(const std::string& dir) { return regular_files(dir, read_text); }

// Relative path -> SHA-256 of every regular file beneath dir.
inline std::map<std::string, std::string> content_digests(const std::string& dir) {
  return regular_files(dir, file_sha256);
}

inline std::string describe_digests(const std::map<std::string, std::string>& tree) {
  std::string s;
  for (const auto& [name, digest] : tree) s += name + " " + digest.substr(0, 16) + "\n";
  return s;
}

// A host of the replication tree on this machine: loopback data address, its
// port and root directory, then props; below follows them (its replicas, other objects).
inline std::string local_node(int index, uint16_t port, const std::string& dir, const std::string& props = "",
                              const std::string& below = "") {
  return repl_node(index,
                   xml_data("Data_IP", "127.0.0.1", "IPAddr") + xml_data("Port", std::to_string(port), "Number") +
                       root_dir(dir) + props,
                   below);
}

// What differs between the engines of the tests.
struct engine_kind_s {
  std::string program;   // the engine
  std::string name;      // of its settings (<name>.cfg), trace settings (<name>.tlog) and trace (log/<name>.log)
  std::string messages;  // the message file every host gets
  std::string settings;  // the settings every host starts with
  std::string volumes;   // volumes.cfg; empty: none
  std::vector<std::string> dirs;  // folders below drive C on every host
  std::string sender;    // the test client (z_sender)
  bool sender_must_succeed = false;  // a client that did not exit with 0 fails the test
};

// The child's exit code; -1 when it did not exit.
inline int exit_code(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// The engines of one test: seeding their hosts, scenario 12, starting them and
// the user's commands to the master.
class engine_tree_c {
 public:
  explicit engine_tree_c(engine_kind_s kind) : _kind(std::move(kind)) {}
  const engine_kind_s& kind() const { return _kind; }

  static std::string config_dir(const std::string& root, uint16_t port) {
    return root + "/drives/C/cfg/config_" + std::to_string(port);
  }
  // An engine's host root: the stand-in service manager, messages, settings
  // (extra lines appended), a full trace in <root>/log, a round trip for
  // loopback, the volume table, the configuration folder and the kind's folders.
  void seed(const std::string& root, uint16_t port, const std::string& extra_cfg = "") const {
    std::filesystem::create_directories(root + "/services");
    write_text(root + "/services/backend", "standin\n");
    write_text(root + "/mess.txt", read_text(_kind.messages));
    write_text(root + "/" + _kind.name + ".cfg", _kind.settings + extra_cfg);
    // One trace file for the whole run: tests count its lines, and a rotation
    // would start the count afresh.
    write_text(root + "/" + _kind.name + ".tlog",
               "LogDirectoryName " + root + "/log\nDefaultLoggingRank all\nLogFileSize 1000000000\n");
    // Loopback answers pings in about no time; state a round trip.
    write_text(root + "/ping.cfg", "127.0.0.1 = 1\n");
    std::filesystem::create_directories(root + "/drives/C");
    if (!_kind.volumes.empty()) write_text(root + "/volumes.cfg", _kind.volumes);
    if (port) std::filesystem::create_directories(config_dir(root, port));
    for (const std::string& d : _kind.dirs) std::filesystem::create_directories(root + "/drives/C/" + d);
  }
  // Scenario 12 ("S12") on the master with the given replication tree (local_node).
  void write_scenario(const std::string& root, uint16_t port, const std::string& hosts,
                      const std::string& body = "") const {
    write_text(config_dir(root, port) + "/12_1.vkf", scenario_file({.id = 12, .name = "S12"}, body, hosts));
  }
  // Starts the engine on its host root and waits until it listens; check ready().
  process_c start(const std::string& root, uint16_t port, const std::vector<std::string>& env = {},
                  const std::string& program = {}) const {
    launch_s l;
    l.env = env;
    l.program = program.empty() ? _kind.program : program;
    l.args = {"-p", std::to_string(port)};
    l.root = root;
    if (std::find(_started.begin(), _started.end(), root) == _started.end()) _started.push_back(root);
    return start_engine(l);
  }
  // The test client: one management command to a scenario (12) on host 1 of the engine at port; its output.
  std::string send(const std::string& root, uint16_t port, const std::string& command,
                   const std::vector<std::string>& values = {}, uint32_t scenario = 12) const {
    launch_s client;
    client.program = _kind.sender;
    client.args = {"127.0.0.1", std::to_string(port), command, "prod=1", "cfg=" + std::to_string(scenario), "host=1"};
    client.args.insert(client.args.end(), values.begin(), values.end());
    client.root = root + "/log";
    process_c c = spawn(client);
    const int status = c.wait();
    if (_kind.sender_must_succeed) {
      EXPECT_EQ(exit_code(status), 0) << c.output();
    }
    return c.output();
  }
  std::string trace(const std::string& root) const { return read_text(root + "/log/" + _kind.name + ".log"); }
  // Until the engine's scenario list says a scenario runs.
  static bool wait_running(const std::string& root, uint16_t port, std::chrono::milliseconds timeout) {
    const std::string list = config_dir(root, port) + "/cfg_list.xml";
    return wait_for([&] { return read_text(list).find("State=\"Running\"") != std::string::npos; }, timeout);
  }
  static std::string scenario_list(const std::string& root, uint16_t port) {
    return read_text(config_dir(root, port) + "/cfg_list.xml");
  }
  // The reports of faults the started engines wrote on their consoles (a
  // sanitizer's, a failed check), each once: an engine that died of one says
  // why only there, and its trace just ends.
  std::string console_faults() const {
    std::string out;
    for (const std::string& root : _started) {
      const std::string text = read_text(root + "/child_out.txt");
      for (const char* mark : {"==ERROR: ", "runtime error: ", "terminate called", "Assertion `"}) {
        const size_t at = text.find(mark);
        if (at == std::string::npos || _told.count(root)) continue;
        _told.insert(root);
        out += "--- the console of " + root + "\n" + text.substr(at < 2000 ? 0 : at - 2000, 12000) + "\n";
      }
    }
    return out;
  }

 private:
  engine_kind_s _kind;
  mutable std::vector<std::string> _started;
  mutable std::set<std::string> _told;
};

// One engine of a test: where its process lives, its host root and port.
struct engine_ref_s {
  process_c* process = nullptr;
  std::string root;
  uint16_t port = 0;
  std::vector<std::string> env = {};  // its own, after the tree's
  std::string program = {};           // another engine program than the tree's (same host root layout)
};

// A test's own host root with engines of one kind below it.
class engine_tree_fixture : public host_root_fixture, public engine_tree_c {
 protected:
  explicit engine_tree_fixture(engine_kind_s kind) : engine_tree_c(std::move(kind)) {}
  void TearDown() override {
    if (HasFailure()) std::fputs(console_faults().c_str(), stderr);
    host_root_fixture::TearDown();
  }
  using running_f = std::function<bool(const engine_ref_s&)>;
  // Starts the replicas in order, then the master, each with the tree's env
  // and its own; every one must say it is ready.
  void start_engines(const engine_ref_s& master, const std::vector<engine_ref_s>& replicas,
                     const std::vector<std::string>& env = {}) {
    auto env_of = [&](const engine_ref_s& e) {
      std::vector<std::string> all = env;
      all.insert(all.end(), e.env.begin(), e.env.end());
      return all;
    };
    for (const engine_ref_s& r : replicas) {
      *r.process = start(r.root, r.port, env_of(r), r.program);
      ASSERT_TRUE(r.process->ready()) << r.process->failure();
    }
    *master.process = start(master.root, master.port, env_of(master), master.program);
    ASSERT_TRUE(master.process->ready()) << master.process->failure();
  }
  // Starts the engines; the user runs scenario 12 on the master; waits until
  // every replica runs it (by its scenario list unless running says otherwise).
  void run_engines(const engine_ref_s& master, const std::vector<engine_ref_s>& replicas,
                   const std::vector<std::string>& env, std::chrono::milliseconds timeout,
                   const running_f& running = {}) {
    ASSERT_NO_FATAL_FAILURE(start_engines(master, replicas, env));
    const std::string answer = send(master.root, master.port, "Run");
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(master.root);
    for (const engine_ref_s& r : replicas) {
      const bool runs = running ? wait_for([&] { return running(r); }, timeout) : wait_running(r.root, r.port, timeout);
      ASSERT_TRUE(runs) << scenario_list(r.root, r.port) << trace(r.root) << "\n----- master\n" << trace(master.root);
    }
  }
};

// The synchronisation states a host's driver went through, in order, from its
// "Synchronization state of scenario 12 on host h: a -> b" lines.
inline std::vector<int> sync_states(const std::string& trace_text, int host) {
  std::vector<int> out;
  const std::string key = "Synchronization state of scenario 12 on host " + std::to_string(host) + ": ";
  for (size_t at = trace_text.find(key); at != std::string::npos; at = trace_text.find(key, at + 1)) {
    int from = -1, to = -1;
    if (std::sscanf(trace_text.c_str() + at + key.size(), "%d -> %d", &from, &to) != 2) continue;
    if (out.empty()) out.push_back(from);
    out.push_back(to);
  }
  return out;
}

// The capture daemon (vazed) over a master's host: it mounts the host's drive C.
struct capture_daemon_s {
  process_c process;
  std::string root;
  // Needs root and /dev/fuse: fails the test otherwise.
  void start(const std::string& program, const std::string& host_root) {
    ASSERT_EQ(::geteuid(), 0u) << "the capture daemon needs root";
    ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0) << "the capture daemon needs /dev/fuse";
    root = host_root;
    launch_s l;
    l.program = program;
    // Requests over the device whatever the machine's fuse module offers: the
    // ring tests ask for the rings themselves.
    l.args = {"--approval-timeout-ms", "500", "--no-io-uring"};
    l.root = host_root;
    process = start_engine(l);
    ASSERT_TRUE(process.ready()) << process.failure();
  }
  void stop() {
    process.stop();
    if (!root.empty()) ::umount2((root + "/drives/C").c_str(), MNT_DETACH);
  }
};

}  // namespace ha_test
