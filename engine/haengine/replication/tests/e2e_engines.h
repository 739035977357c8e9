// Two engine processes (haengine_doubles), each with its own host root and
// port, for the tests that run a master and its replica across processes.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_process.h"
#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "scenario_file.h"
#include "test_process.h"

namespace e2e_engines {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class two_engines : public host_root_fixture {
 protected:
  void TearDown() override {
    for (auto* e : {&master, &replica})
      if (e->running()) e->kill();
    host_root_fixture::TearDown();
  }
  // An engine's host root: messages, its settings (extra lines appended) and
  // trace, the stand-in service manager, its configuration folder and the
  // root directories.
  void seed(const std::string& root, uint16_t port, const std::string& extra_cfg = "") {
    plat::make_dirs(root + "/services");
    write_text(root + "/services/backend", "standin\n");
    write_text(root + "/mess.txt", read_text(PROJECT_MESS_TXT));
    write_text(root + "/haengine_doubles.cfg",
               "ConfigDir = \"C:/cfg\"\nEnableMasterAuth = False\nEnableAuth = False\n" + extra_cfg);
    write_text(root + "/haengine_doubles.tlog", "LogDirectoryName " + root + "/log\nDefaultLoggingRank all\n");
    write_text(root + "/ping.cfg", "127.0.0.1 = 1\n");
    plat::make_dirs(config_dir(root, port));
    plat::make_dirs(root + "/drives/C/data");
    plat::make_dirs(root + "/drives/C/copy");
  }
  static std::string config_dir(const std::string& root, uint16_t port) {
    return root + "/drives/C/cfg/config_" + std::to_string(port);
  }
  // Scenario 12 on the master: C:/data at h1 replicated to C:/copy at h2.
  void write_scenario(const std::string& root, uint16_t master_port, uint16_t replica_port,
                      const std::string& body = "") {
    using namespace ha_test;
    const std::string local = xml_data("Data_IP", "127.0.0.1", "IPAddr");
    const std::string hosts = repl_node(
        1, local + xml_data("Port", std::to_string(master_port), "Number") + root_dir("C:/data"),
        repl_node(2, local + xml_data("Port", std::to_string(replica_port), "Number") + root_dir("C:/copy")));
    write_text(config_dir(root, master_port) + "/12_1.vkf", scenario_file({.id = 12, .name = "S12"}, body, hosts));
  }
  ha_test::process_c start(const std::string& root, uint16_t port, const std::vector<std::string>& env = {}) {
    ha_test::launch_s l;
    l.env = env;
    l.program = HAENGINE_DOUBLES_PATH;
    l.args = {"-p", std::to_string(port)};
    l.root = root;
    return ha_test::start_engine(l);
  }
  // z_sender: one management command to scenario 12 on host 1 of the engine at port.
  std::string send(const std::string& root, uint16_t port, const std::string& command,
                   const std::vector<std::string>& values = {}) {
    ha_test::launch_s client;
    client.program = Z_SENDER_PATH;
    client.args = {"127.0.0.1", std::to_string(port), command, "prod=1", "cfg=12", "host=1"};
    client.args.insert(client.args.end(), values.begin(), values.end());
    client.root = root + "/log";
    ha_test::process_c c = ha_test::spawn(client);
    c.wait();
    return c.output();
  }
  static std::string trace(const std::string& root) { return read_text(root + "/log/haengine_doubles.log"); }

  ha_test::process_c master, replica;
};

}  // namespace e2e_engines
