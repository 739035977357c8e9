// Three engine processes (haengine_doubles) running the real synchronisation
// driver: scenario 12 with C:/data on the master (h1) and C:/copy on hosts 2
// and 3, either as a chain 1 -> 2 -> 3 or with both replicas under the master.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "two_engines.h"
#include "wait_for.h"

namespace e2e_engines {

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
                 const std::string& master_props = "") {
    for (int h = 1; h <= 3; ++h) seed(roots[h], ports[h], extra_cfg);
    using ha_test::local_node;
    const std::string h3 = local_node(3, ports[3], "C:/copy");
    const std::string kids = chain ? local_node(2, ports[2], "C:/copy", "", h3) : local_node(2, ports[2], "C:/copy") + h3;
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

}  // namespace e2e_engines
