// Two engines of a switch-over in the hosts of ha_world.h: the world, each
// host's root and port, the captures and the engines, and what every such
// test does with them: the kind's engine started on a host, a management
// command from inside a host, a wait that looks at most every 250 ms, and
// both traces for a failure's message. The test opens the world in its
// SetUp (the name service it needs) and ends what it started in TearDown.
//
//   class e2e_pair : public ha_test::ha_pair_fixture {
//    protected:
//     e2e_pair() : ha_pair_fixture(program_kind()) {}
//     void SetUp() override {
//       ha_pair_fixture::SetUp();
//       ASSERT_NO_FATAL_FAILURE(open_world(ha_test::ha_world_c::dns_e::none));
//     }
//   };
//   replica = start_on(world->replica, replica_port);
//   ASSERT_TRUE(replica.ready()) << replica.failure();
//   send_in(world->master, ha_test::ha_world_c::master_ip, master_root, master_port, "StartSwitchover", 12);
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_process.h"
#include "engine_tree.h"
#include "ha_world.h"
#include "scenario_file.h"
#include "wait_for.h"

namespace ha_test {

// A host of the scenario at its namespace's address, with the engine's port and
// its root directory; below follows its props (its replicas, other objects).
inline std::string pair_node(int index, const char* ip, uint16_t port, const std::string& dir, const std::string& props,
                             const std::string& below = "") {
  const std::string n = std::to_string(index);
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         xml_data("Host", "h" + n, "String") + xml_data("IP", ip, "IPAddr") + xml_data("Index", n, "Number") +
         xml_data("Data_IP", ip, "IPAddr") + xml_data("Port", std::to_string(port), "Number") + root_dir(dir) + props +
         "</object>" + below + "</object>";
}

// The switch-over object of a pair in the world, host h1 the master: pings
// both ways, is-alive every 3 s with a time-out of 10 s; more follows inside.
inline std::string pair_switchover(bool automatic, bool perform, const std::string& more) {
  return "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "h1", "String") +
         xml_data("SendPing", "True", "Bool") + xml_data("FromMasterPingIP", ha_world_c::replica_ip, "IPAddr") +
         xml_data("FromReplicaPingIP", ha_world_c::master_ip, "IPAddr") +
         xml_data("Automatic", automatic ? "True" : "False", "Bool") + xml_data("HeartbeatTimeout", "3", "Number") +
         xml_data("IsAliveTimeout", "10", "Number") +
         xml_data("PerformAutomatically", perform ? "True" : "False", "Bool") + more + "</object>";
}

// A management command by the client program sender from inside the host to
// the engine at address and port (a command of a running scenario comes only
// from one of its hosts), to scenario id on host 1, the client's files below
// root; the client's output.
inline std::string send_from_host(const std::string& sender, const ha_world_c::host_t& host, const char* address,
                                  const std::string& root, uint16_t port, const std::string& command, uint32_t id,
                                  const std::vector<std::string>& values = {}) {
  launch_s client;
  client.program = sender;
  client.args = {address, std::to_string(port), command, "prod=1", "cfg=" + std::to_string(id), "host=1"};
  client.args.insert(client.args.end(), values.begin(), values.end());
  client.root = root + "/log";
  client.netns = host.ns;
  process_c c = spawn(client);
  c.wait();
  return c.output();
}

class ha_pair_fixture : public engine_tree_fixture {
 protected:
  explicit ha_pair_fixture(engine_kind_s kind) : engine_tree_fixture(std::move(kind)) {}

  // The world (its name servers as asked), each host's root and a free port
  // for each engine.
  void open_world(ha_world_c::dns_e servers = ha_world_c::dns_e::started) {
    world = std::make_unique<ha_world_c>(servers);
    ASSERT_TRUE(world->ready()) << world->failure();
    master_root = world->root(world->master);
    replica_root = world->root(world->replica);
    master_port = free_port();
    replica_port = free_port();
  }
  // The kind's engine on the host, listening on port, with engine_env; check ready().
  process_c start_on(const ha_world_c::host_t& host, uint16_t port) const {
    launch_s launch;
    launch.program = kind().program;
    launch.args = {"-p", std::to_string(port)};
    launch.env = engine_env;
    return world->start_engine(host, launch);
  }
  // Scenario header.id of the pair on the master, body its text: the master
  // h1 at dir, h2 its failover replica at copy.
  void write_pair_scenario(const scenario_header_s& header, const std::string& body, const std::string& dir = "C:/data",
                           const std::string& copy = "C:/copy") const {
    const std::string failover =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("FailoverHost", "True", "Bool") + "</object>";
    write_text(engine_tree_c::config_dir(master_root, master_port) + "/" + std::to_string(header.id) + "_1.vkf",
               scenario_file(header, body,
                             pair_node(1, ha_world_c::master_ip, master_port, dir, xml_data("Role", "Master", "String"),
                                       pair_node(2, ha_world_c::replica_ip, replica_port, copy,
                                                 xml_data("Role", "Replica", "String"), failover))));
  }
  // A management command from inside the host to its engine at address (a
  // command of a running scenario comes only from one of its hosts), to
  // scenario id on host 1; the client's output.
  std::string send_in(const ha_world_c::host_t& host, const char* address, const std::string& root, uint16_t port,
                      const std::string& command, uint32_t id, const std::vector<std::string>& values = {}) const {
    return send_from_host(kind().sender, host, address, root, port, command, id, values);
  }
  // wait_for whose condition (reading engines' traces and lists) is looked
  // at once a period at the most.
  static bool wait_paced(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(120),
                         std::chrono::milliseconds period = std::chrono::milliseconds(250)) {
    auto next = std::chrono::steady_clock::now();
    return wait_for([&] {
      if (std::chrono::steady_clock::now() < next) return false;
      next = std::chrono::steady_clock::now() + period;
      return condition();
    }, limit);
  }
  // Both engines killed and both captures stopped: the first steps of a
  // TearDown, before what else the test removes and world.reset().
  void end_engines() {
    for (process_c* e : {&master, &replica})
      if (e->running()) e->kill();
    capture.stop();
    replica_capture.stop();
  }
  std::string both_traces() const {
    return "--- master\n" + trace(master_root) + "--- replica\n" + trace(replica_root);
  }

  std::unique_ptr<ha_world_c> world;
  std::vector<std::string> engine_env;  // of each engine start_on starts
  capture_daemon_s capture, replica_capture;
  process_c master, replica;
  std::string master_root, replica_root;
  uint16_t master_port = 0, replica_port = 0;
};

}  // namespace ha_test
