// Two engine processes (haengine_doubles), each with its own host root and
// port, for the tests that run a master and its replica across processes
// (the engines of testing/engine_tree.h).
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_tree.h"
#include "platform/host_root.h"
#include "test_process.h"

namespace e2e_engines {

using ha_test::count_of;
using ha_test::files_of;
using ha_test::read_text;
using ha_test::write_at;
using ha_test::write_text;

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

// Host 1 writes detailed synchronisation reports.
inline const std::string report_props =
    "<object label=\"Report\" id=\"3500\" status=\"True\">"
    "<data label=\"SynchReportStatus\" val=\"True\" type=\"Bool\">"
    "<data label=\"SynchReportDetailed\" val=\"True\" type=\"Bool\"/></data></object>";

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

}  // namespace e2e_engines
