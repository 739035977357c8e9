// Real engine processes over a host with the capture daemon: the pieces the
// end-to-end tests of the program share (host settings, scenario state from
// the configuration list, the journal maps a master spools), on the engines
// of testing/engine_tree.h.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine_children.h"
#include "engine_tree.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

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

using ha_test::content_digests;
using ha_test::describe_digests;

// size bytes of a pattern that differs by seed.
inline std::string data_pattern(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7919 % 251));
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
  std::string notifications() const { return read_file(root + "/log/notifications.log"); }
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

}  // namespace engine_test
