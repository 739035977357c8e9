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
#include "wait_for.h"

namespace ha_test {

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
  // The kind's engine on the host, listening on port; check ready().
  process_c start_on(const ha_world_c::host_t& host, uint16_t port) const {
    launch_s launch;
    launch.program = kind().program;
    launch.args = {"-p", std::to_string(port)};
    return world->start_engine(host, launch);
  }
  // A management command from inside the host to its engine at address (a
  // command of a running scenario comes only from one of its hosts), to
  // scenario id on host 1; the client's output.
  std::string send_in(const ha_world_c::host_t& host, const char* address, const std::string& root, uint16_t port,
                      const std::string& command, uint32_t id, const std::vector<std::string>& values = {}) const {
    launch_s client;
    client.program = kind().sender;
    client.args = {address, std::to_string(port), command, "prod=1", "cfg=" + std::to_string(id), "host=1"};
    client.args.insert(client.args.end(), values.begin(), values.end());
    client.root = root + "/log";
    client.netns = host.ns;
    process_c c = spawn(client);
    c.wait();
    return c.output();
  }
  // wait_for whose condition (reading engines' traces and lists) is looked
  // at every 250 ms at the most.
  static bool wait_paced(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    auto next = std::chrono::steady_clock::now();
    return wait_for([&] {
      if (std::chrono::steady_clock::now() < next) return false;
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      return condition();
    }, limit);
  }
  std::string both_traces() const {
    return "--- master\n" + trace(master_root) + "--- replica\n" + trace(replica_root);
  }

  std::unique_ptr<ha_world_c> world;
  capture_daemon_s capture, replica_capture;
  process_c master, replica;
  std::string master_root, replica_root;
  uint16_t master_port = 0, replica_port = 0;
};

}  // namespace ha_test
