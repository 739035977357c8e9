// The engines of the end-to-end tests, on testing/engine_tree.h: each in its own
// process with its own host root and port. The program beside the capture
// daemon (capture_engines, engine_host_s); the program with the test doubles
// (haengine_doubles) as a master and its replica (two_engines), three of them as
// a chain or a master with two replicas (three_engines), and a pair whose link
// passes a relay that counts the bytes (block_engines).
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "counting_proxy.h"
#include "engine_children.h"
#include "engine_tree.h"
#include "notification_trace.h"
#include "platform/host_root.h"
#include "test_process.h"
#include "utl/digest.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "wait_for.h"

namespace engine_test {

inline constexpr const char* e2e_volume_guid = "Volume{01234567-89ab-cdef-0123-456789abcdef}";

// The program: drive C (and its volume name), its spool and configuration on
// C, no logon between engines, a full trace in <root>/log.
inline ha_test::engine_kind_s program_kind() {
  ha_test::engine_kind_s k;
  k.program = HAENGINE_PATH;
  k.name = "haengine";
  k.messages = PROJECT_MESS_TXT;
  k.settings =
      "ConfigDir = \"C:/cfg\"\nSpoolDirectory = \"C:/spool\"\nEnableMasterAuth = False\nEnableAuth = False\n"
      "VazeRotateJournalTimeout = 1\n";
  k.volumes = std::string("C: = drives/C\n") + e2e_volume_guid + " = drives/C\n";
  k.sender = Z_SENDER_PATH;
  k.sender_must_succeed = true;
  return k;
}

// An engine's host root for the program (no configuration folder yet).
inline void seed_engine_host(const std::string& root) { ha_test::engine_tree_c(program_kind()).seed(root, 0); }

inline std::string engine_config_dir(const std::string& root, uint16_t port) {
  return ha_test::engine_tree_c::config_dir(root, port);
}

// The "State" of scenario id in the engine's scenario list, empty when absent.
inline std::string scenario_state(const std::string& config_dir, uint32_t id) {
  xml_tree_c tree;
  if (!tree.load((config_dir + "/cfg_list.xml").c_str()) || !tree.root()) return {};
  for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
    std::string scenario, state;
    for (size_t i = 0; i < c->attribute_count(); ++i) {
      const std::string label = c->attribute_at(i)->get_label();
      if (label == "ScenarioID") scenario = c->attribute_at(i)->as_text();
      if (label == "State") state = c->attribute_at(i)->as_text();
    }
    if (scenario == std::to_string(id)) return state;
  }
  return {};
}

// Spooled journal maps (kind 2) anywhere below spool.
inline std::vector<std::string> spooled_journal_maps(const std::string& spool) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(spool, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".2") out.push_back(it->path().string());
  return out;
}

// What a user would see differ between a master's tree and a replica's: content,
// type, link target, mode, owner, hard-link grouping and modification time to the
// 100 ns of a journal's times (a synchronisation brings them to the nanosecond).
inline constexpr long replica_time_unit_ns = 100;
inline std::vector<std::string> replica_differences(const std::string& master, const std::string& replica) {
  return ha_test::tree_differences(master, replica, {.time_unit_ns = replica_time_unit_ns});
}
// A wait's repeated look reads no file's content until the walk of names,
// types, sizes, modes, owners and times finds both trees alike.
inline bool replica_equal(const std::string& master, const std::string& replica) {
  return ha_test::tree_differences(master, replica, {.time_unit_ns = replica_time_unit_ns, .contents = false}).empty() &&
         replica_differences(master, replica).empty();
}
// The same with the master's tree listed once (it no longer changes while the wait lasts).
inline bool replica_equal(const ha_test::tree_listing_c& master, const std::string& replica) {
  return ha_test::tree_differences(master, replica, {.time_unit_ns = replica_time_unit_ns, .contents = false}).empty() &&
         ha_test::tree_differences(master, replica, {.time_unit_ns = replica_time_unit_ns}).empty();
}
// Each difference, and for a file on both sides its size, time and first bytes there.
inline std::string describe_differences(const std::string& master, const std::string& replica) {
  std::string s;
  for (const std::string& d : replica_differences(master, replica)) {
    s += d + "\n";
    const size_t space = d.find(' ');
    if (space == std::string::npos) continue;
    const std::string rel = d.substr(space + 1);
    for (const auto& [side, root] : {std::pair{"master", master}, std::pair{"replica", replica}}) {
      struct stat st {};
      const std::string path = root + "/" + rel;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::string head = ha_test::read_text(path).substr(0, 64);
      for (char& c : head)
        if (c < 32 || c > 126) c = '.';
      s += "  " + std::string(side) + ": size " + std::to_string(st.st_size) + " mtime " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " \"" + head + "\"\n";
    }
  }
  return s;
}

// The regular files beneath dir (as content_digests names them) by size, "-" for a name that is no file of its own.
inline std::map<std::string, std::string> file_sizes(const std::string& dir) {
  return ha_test::regular_files(dir, [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? std::to_string(st.st_size) : std::string("-");
  });
}
// Whether every tree's content_digests equal the first's. A wait's repeated
// look hashes nothing while names or sizes still differ: hashing tens of MiB
// at each look was most of what such a wait cost.
inline bool same_contents(const std::vector<std::string>& trees) {
  const auto sizes = file_sizes(trees.front());
  for (size_t i = 1; i < trees.size(); ++i)
    if (file_sizes(trees[i]) != sizes) return false;
  const auto digests = ha_test::content_digests(trees.front());
  for (size_t i = 1; i < trees.size(); ++i)
    if (ha_test::content_digests(trees[i]) != digests) return false;
  return true;
}

using ha_test::content_digests;
using ha_test::count_of;
using ha_test::describe_digests;
using ha_test::files_of;
using ha_test::read_text;
using ha_test::write_at;
using ha_test::write_text;

// size bytes of a pattern that differs by seed. It repeats every 251 bytes:
// one period made byte by byte, then copied (a loop a byte, unoptimised and
// instrumented, took a second for a 96 MiB file).
inline std::string data_pattern(size_t size, char seed) {
  constexpr size_t period = 251;
  char one[period];
  for (size_t i = 0; i < period; ++i) one[i] = static_cast<char>(seed + (i * 7919 % period));
  std::string s;
  s.reserve(size);
  while (size - s.size() >= period) s.append(one, period);
  s.append(one, size - s.size());
  return s;
}

// An engine of a replication tree in its own process: host root, port, process.
struct engine_host_s {
  std::string root;
  uint16_t port = 0;
  child_s process;

  std::string drive() const { return root + "/drives/C"; }
  std::string config_dir() const { return engine_config_dir(root, port); }
  std::string trace() const { return read_file(root + "/log/haengine.log"); }
  // What the engine filed for notification, one line each (notification_trace.h).
  std::string notifications() const { return ha_test::notification_lines(trace()); }
  std::string state(uint32_t scenario) const { return scenario_state(config_dir(), scenario); }
  // Seeds the host (extra settings appended) and its configuration folder; the
  // process is not started.
  void seed(const std::string& host_root, const std::string& extra_cfg = "") {
    root = host_root;
    port = free_port();
    ha_test::engine_tree_c(program_kind()).seed(root, port, extra_cfg);
  }
  bool start() {
    process = ha_test::engine_tree_c(program_kind()).start(root, port);
    return process.ready();
  }
};

// How many journals an engine's journal manager applied, by its trace.
inline size_t journals_applied(const engine_host_s& host) {
  const std::string log = host.trace();
  size_t n = 0;
  for (size_t at = log.find("Time to execute journals: "); at != std::string::npos;
       at = log.find("Time to execute journals: ", at + 1))
    ++n;
  return n;
}

// Engines of the program beside the capture daemon, which a test starts over
// one host (the master's); the daemon's mount goes with the test.
class capture_engines : public ha_test::engine_tree_fixture {
 protected:
  explicit capture_engines(ha_test::engine_kind_s kind = program_kind()) : engine_tree_fixture(std::move(kind)) {}
  // Until the engine's scenario list says scenario 12 runs.
  static bool runs_12(const ha_test::engine_ref_s& e) {
    return scenario_state(engine_config_dir(e.root, e.port), 12) == "Running";
  }
  void TearDown() override {
    capture.stop();
    engine_tree_fixture::TearDown();
  }
  void start_capture(const std::string& host_root) { capture.start(VAZED_PATH, host_root); }
  // A master and its replica below the test's root ("m" and "r"), each on a
  // port of its own, seeded with the extra settings; the capture daemon over
  // the master, whose root C:/data is made.
  void seed_pair(const std::string& extra_cfg = "") {
    master_root = _root + "/m";
    replica_root = _root + "/r";
    master_port = free_port();
    replica_port = free_port();
    seed(master_root, master_port, extra_cfg);
    seed(replica_root, replica_port, extra_cfg);
    std::filesystem::create_directories(master_root + "/drives/C/data");
    start_capture(master_root);
  }

  ha_test::capture_daemon_s capture;
  std::string master_root, replica_root;
  uint16_t master_port = 0, replica_port = 0;
};

// haengine_doubles with no logon between engines and C:/data and C:/copy on every host.
inline ha_test::engine_kind_s doubles_kind(const std::string& settings = "") {
  ha_test::engine_kind_s k;
  k.program = HAENGINE_DOUBLES_PATH;
  k.name = "haengine_doubles";
  k.messages = PROJECT_MESS_TXT;
  k.settings = "ConfigDir = \"C:/cfg\"\n" + settings + "EnableMasterAuth = False\nEnableAuth = False\n";
  k.dirs = {"data", "copy"};
  k.sender = Z_SENDER_PATH;
  return k;
}

// A host that saves the reports filed on it under "<root>/reports/" (notification_trace.h reads them back).
inline const std::string saved_reports_title =
    "<title label=\"ReportsHandling\"><data label=\"StoreReportOnThisHost\" val=\"True\" type=\"Bool\"/></title>";
inline const std::string report_store_props =
    "<object label=\"Report\" id=\"3500\" status=\"True\">" + saved_reports_title + "</object>";

// Host 1 writes detailed synchronisation reports, and saves those filed on it.
inline const std::string report_props =
    "<object label=\"Report\" id=\"3500\" status=\"True\">"
    "<data label=\"SynchReportStatus\" val=\"True\" type=\"Bool\">"
    "<data label=\"SynchReportDetailed\" val=\"True\" type=\"Bool\"/></data>" + saved_reports_title + "</object>";

// A ReportNotifyEmail object (inside a host's Report object): each report mailed
// to ops@example.org from h1@example.org through the SMTP server on the port.
inline std::string report_mail_props(uint16_t port) {
  return "<object label=\"ReportNotifyEmail\" id=\"3620\" status=\"True\">"
         "<data label=\"MailServer\" val=\"localhost\" type=\"String\"/>"
         "<data label=\"MailServerPort\" val=\"" + std::to_string(port) + "\" type=\"Number\"/>"
         "<data label=\"EmailAddressTo\" val=\"String\" type=\"MultiEntry\">"
         "<data label=\"EmailAddressTo\" val=\"ops@example.org\" type=\"String\"/></data>"
         "<data label=\"EmailAddressFrom\" val=\"h1@example.org\" type=\"String\"/>"
         "<data label=\"MailAdvancedSettings\" val=\"\" type=\"Text\"/></object>";
}

// The reports' style sheets and pictures in "<host root>/xml/", as an installation holds them.
inline void install_report_companions(const std::string& root) {
  const std::string here = __FILE__;
  const std::string from = here.substr(0, here.rfind("/tests/e2e/")) + "/engine/haengine/haengine_notifier/xml/";
  std::filesystem::create_directories(root + "/xml");
  for (const char* name : {"report.xsl", "success.gif", "failure.gif", "ar_report.xsl", "ar_style.css"})
    std::filesystem::copy_file(from + name, root + "/xml/" + name, std::filesystem::copy_options::overwrite_existing);
}

// A master (h1, C:/data) and its replica (h2, C:/copy) of haengine_doubles.
class two_engines : public ha_test::engine_tree_fixture {
 protected:
  two_engines() : engine_tree_fixture(doubles_kind()) {}
  void SetUp() override {
    engine_tree_fixture::SetUp();
    master_port = ha_test::free_port();
    replica_port = ha_test::free_port();
    m = _root + "/m";
    r = _root + "/r";
    data = m + "/drives/C/data";
    copy = r + "/drives/C/copy";
  }
  void TearDown() override {
    for (auto* e : {&master, &replica})
      if (e->running()) e->kill();
    engine_tree_fixture::TearDown();
  }
  // Scenario 12 on the master: C:/data at h1 replicated to C:/copy at h2.
  void write_scenario(const std::string& root, uint16_t master_port_, uint16_t replica_port_,
                      const std::string& body = "") {
    engine_tree_c::write_scenario(
        root, master_port_,
        ha_test::local_node(1, master_port_, "C:/data", "", ha_test::local_node(2, replica_port_, "C:/copy")), body);
  }
  // Starts the replica, then the master, runs the scenario and waits until the replica runs.
  void run_pair(const std::vector<std::string>& env, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    run_engines({&master, m, master_port}, {{&replica, r, replica_port}}, env, timeout);
  }

  ha_test::process_c master, replica;
  uint16_t master_port = 0, replica_port = 0;
  std::string m, r, data, copy;  // the hosts' roots, the master's C:/data and the replica's C:/copy
};

// Three of them running the real synchronisation driver, scenario 12 with C:/data
// on h1 and C:/copy on h2 and h3, as a chain 1 -> 2 -> 3 or with both replicas
// under the master.
class three_engines : public two_engines {
 protected:
  void SetUp() override {
    two_engines::SetUp();
    for (int h = 1; h <= 3; ++h) {
      ports[h] = ha_test::free_port();
      roots[h] = _root + "/h" + std::to_string(h);
    }
  }
  void TearDown() override {
    if (third.running()) third.kill();
    two_engines::TearDown();
  }
  // Seeds the three hosts (extra settings on every host) and writes the scenario.
  void seed_tree(bool chain, const std::string& extra_cfg = "", const std::string& body = "",
                 const std::string& master_props = "", const std::string& h2_props = "") {
    for (int h = 1; h <= 3; ++h) seed(roots[h], ports[h], extra_cfg);
    using ha_test::local_node;
    const std::string h3 = local_node(3, ports[3], "C:/copy");
    const std::string kids =
        chain ? local_node(2, ports[2], "C:/copy", h2_props, h3) : local_node(2, ports[2], "C:/copy", h2_props) + h3;
    engine_tree_c::write_scenario(roots[1], ports[1], local_node(1, ports[1], "C:/data", master_props, kids), body);
  }
  // Starts the replicas, then the master, runs the scenario and waits until
  // both replicas run it.
  void run_tree(const std::vector<std::string>& env = {"HA_DOUBLES_REAL_SYNC=1"}) {
    run_engines({&master, roots[1], ports[1]}, {{&third, roots[3], ports[3]}, {&replica, roots[2], ports[2]}}, env,
                std::chrono::seconds(60));
  }
  std::string synchronize(const std::vector<std::string>& values = {"Type=0", "IsSync=True", "MD5=False"}) {
    return send(roots[1], ports[1], "Synchronize", values);
  }
  bool wait_in_trace(int host, const std::string& what, size_t n = 1, int seconds = 60) {
    return ha_test::wait_for([&] { return count_of(trace(roots[host]), what) >= n; }, std::chrono::seconds(seconds));
  }
  // The synchronisation states a host's driver went through, in order.
  std::vector<int> states_of(int host) { return ha_test::sync_states(trace(roots[host]), host); }
  // The hosts a command reached this host from ("Executing command NAME ID n from h").
  std::vector<int> senders_of(int host, const std::string& command) {
    std::vector<int> out;
    const std::string text = trace(roots[host]);
    const std::string key = "Executing command " + command + " ID ";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      unsigned id = 0;
      int from = -1;
      if (std::sscanf(text.c_str() + at + key.size(), "%u from %d", &id, &from) == 2) out.push_back(from);
    }
    return out;
  }
  std::string traces() {
    std::string s;
    for (int h = 1; h <= 3; ++h) s += "\n----- host " + std::to_string(h) + "\n" + trace(roots[h]);
    return s;
  }
  std::string data() { return roots[1] + "/drives/C/data"; }
  std::string copy(int host) { return roots[host] + "/drives/C/copy"; }

  uint16_t ports[4] = {};
  std::string roots[4];
  ha_test::process_c third;
};

constexpr uint64_t block = 16384;

// Deterministic content of the given size.
inline std::string random_bytes(uint64_t size, uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 gen(seed);
  for (uint64_t at = 0; at + 8 <= size; at += 8) {
    const uint64_t v = gen();
    std::memcpy(&out[at], &v, 8);
  }
  for (uint64_t at = size & ~uint64_t(7); at < size; ++at) out[at] = char(gen());
  return out;
}

// The copy is an hour older than the master's file.
inline void age(const std::string& path) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[0].tv_sec -= 3600;
  times[1].tv_sec -= 3600;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// MD5 of the content and its size.
inline std::string digest_of(const std::string& path) {
  const std::string content = read_text(path);
  char text[33];
  md5_digest_text(content.data(), content.size(), text);
  return std::string(text) + "/" + std::to_string(content.size());
}

// A pair with the real synchronisation whose master reaches its replica through
// a relay that counts the bytes; files are compared by digest.
class block_engines : public two_engines {
 protected:
  void SetUp() override {
    two_engines::SetUp();
    seed(m, master_port);
    seed(r, replica_port);
    proxy = std::make_unique<ha_test::counting_proxy_c>(replica_port);
    ASSERT_TRUE(proxy->start());
    write_scenario_file();
  }
  void TearDown() override {
    for (auto* e : {&master, &replica})
      if (e->running()) e->kill();
    if (proxy) proxy->stop();
    two_engines::TearDown();
  }
  // Scenario 12: C:/data on the master to C:/copy on the replica, through the relay.
  virtual void write_scenario_file() { write_scenario(m, master_port, proxy->port()); }
  // vss: the hosts' shadow copies are their live volumes (a volume
  // synchronisation needs shadow copies).
  void run(bool vss = false) {
    std::vector<std::string> env = {"HA_DOUBLES_REAL_SYNC=1"};
    if (vss) env.push_back("HA_DOUBLES_VSS=1");
    run_pair(env);
  }
  // One synchronisation of the given type; waits for the master's n-th
  // "SR00193". The bytes that went to the replica meanwhile.
  uint64_t synchronize(size_t n, const std::string& type = "1", bool is_sync = true) {
    const uint64_t before = proxy->to_target();
    const std::string answer =
        send(m, master_port, "Synchronize", {"Type=" + type, is_sync ? "IsSync=True" : "IsSync=False", "MD5=False"});
    EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(m);
    EXPECT_TRUE(ha_test::wait_for([&] { return count_of(trace(m), "SR00193") >= n; }, std::chrono::seconds(180)))
        << trace(m) << "\n----- replica\n" << trace(r);
    return proxy->to_target() - before;
  }

  std::unique_ptr<ha_test::counting_proxy_c> proxy;
};

}  // namespace engine_test
