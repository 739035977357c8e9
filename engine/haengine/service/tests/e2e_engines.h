// Real engine processes over a host with the capture daemon: the pieces the
// end-to-end tests of the program share (host settings, scenario state from
// the configuration list, the journal maps a master spools).
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "engine_children.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace engine_test {

inline constexpr const char* e2e_volume_guid = "Volume{01234567-89ab-cdef-0123-456789abcdef}";

// An engine's host root with drive C (and its volume name), its spool and
// configuration on C, no logon between engines, a full trace in <root>/log.
inline void seed_engine_host(const std::string& root) {
  std::filesystem::create_directories(root + "/drives/C");
  seed_root(root);
  write_file(root + "/volumes.cfg", std::string("C: = drives/C\n") + e2e_volume_guid + " = drives/C\n");
  write_file(root + "/haengine.cfg",
             "ConfigDir = \"C:/cfg\"\nSpoolDirectory = \"C:/spool\"\nEnableMasterAuth = False\nEnableAuth = False\n"
             "VazeRotateJournalTimeout = 1\n");
  write_file(root + "/haengine.tlog", "LogDirectoryName " + root + "/log\nDefaultLoggingRank all\n");
  // Loopback answers pings in about no time; state a round trip.
  write_file(root + "/ping.cfg", "127.0.0.1 = 1\n");
}

inline std::string engine_config_dir(const std::string& root, uint16_t port) {
  return root + "/drives/C/cfg/config_" + std::to_string(port);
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

}  // namespace engine_test
