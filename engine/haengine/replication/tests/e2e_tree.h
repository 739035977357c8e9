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

#include "e2e_engines.h"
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
    using namespace ha_test;
    auto props = [&](int h, const std::string& dir) {
      return xml_data("Data_IP", "127.0.0.1", "IPAddr") + xml_data("Port", std::to_string(ports[h]), "Number") +
             root_dir(dir);
    };
    const std::string h3 = repl_node(3, props(3, "C:/copy"));
    const std::string hosts = chain ? repl_node(1, props(1, "C:/data") + master_props,
                                                repl_node(2, props(2, "C:/copy"), h3))
                                    : repl_node(1, props(1, "C:/data") + master_props,
                                                repl_node(2, props(2, "C:/copy")) + h3);
    write_text(config_dir(roots[1], ports[1]) + "/12_1.vkf", scenario_file({.id = 12, .name = "S12"}, body, hosts));
  }
  // Starts the replicas, then the master, runs the scenario and waits until
  // both replicas run it.
  void run_tree(const std::vector<std::string>& env = {"HA_DOUBLES_REAL_SYNC=1"}) {
    third = start(roots[3], ports[3], env);
    ASSERT_TRUE(third.ready()) << third.failure();
    replica = start(roots[2], ports[2], env);
    ASSERT_TRUE(replica.ready()) << replica.failure();
    master = start(roots[1], ports[1], env);
    ASSERT_TRUE(master.ready()) << master.failure();
    const std::string answer = send(roots[1], ports[1], "Run");
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(roots[1]);
    for (int h = 2; h <= 3; ++h) {
      const std::string list = config_dir(roots[h], ports[h]) + "/cfg_list.xml";
      ASSERT_TRUE(ha_test::wait_for(
          [&] { return read_text(list).find("State=\"Running\"") != std::string::npos; }, std::chrono::seconds(60)))
          << "host " << h << ":\n" << read_text(list) << traces();
    }
  }
  std::string synchronize(const std::vector<std::string>& values = {"Type=0", "IsSync=True", "MD5=False"}) {
    return send(roots[1], ports[1], "Synchronize", values);
  }
  static size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  bool wait_in_trace(int host, const std::string& what, size_t n = 1, int seconds = 60) {
    return ha_test::wait_for([&] { return count_of(trace(roots[host]), what) >= n; }, std::chrono::seconds(seconds));
  }
  // The synchronisation states a host's driver went through, in order, from
  // its "Synchronization state of scenario 12 on host h: a -> b" lines.
  std::vector<int> states_of(int host) {
    std::vector<int> out;
    const std::string text = trace(roots[host]);
    const std::string key = "Synchronization state of scenario 12 on host " + std::to_string(host) + ": ";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      int from = -1, to = -1;
      if (std::sscanf(text.c_str() + at + key.size(), "%d -> %d", &from, &to) != 2) continue;
      if (out.empty()) out.push_back(from);
      out.push_back(to);
    }
    return out;
  }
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
  // Relative path -> content of every file beneath dir.
  static std::map<std::string, std::string> files_of(const std::string& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = read_text(it->path().string());
    return out;
  }
  static void write_at(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_text(path, text);
  }

  uint16_t ports[4] = {};
  std::string roots[4];
  ha_test::process_c third;
};

}  // namespace e2e_engines
