// auth_peer: the engine of the two-process logon tests. It listens on a free
// port (written to standard output as "PORT <n>"), answers authentication
// (28) through the authentication manager as the management command
// executor does, and every other command with "Done" 1. Its accounts, key
// table and settings live under its own HA_HOST_ROOT; Kerberos settings come
// from the environment.
#include <cstdio>
#include <mutex>
#include <chrono>
#include <memory>
#include <vector>
#include <thread>

#include "transport/auth_manager.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_connection_manager.h"
#include "transport/z_receiver.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "listening.h"

namespace {

class engine_receiver_c : public z_receiver_c {
 public:
  engine_receiver_c() : z_receiver_c(1, z_connect_data_c::prod_management, 0, false) {}
  ~engine_receiver_c() override { duplex()->disconnect(); }

  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    z_command_c* a = command.create_answer(command.from_id());
    if (!a) return false;
    if (command.get_type() == 28) {
      unsigned long long auth_id = 0;
      command.data()->get_generic_value("auth_id", auth_id);
      a->data()->add_generic_value("auth_id", auth_id);
      int level = 0;
      auth_manager_n::authorize(auth_id, &level, command, *a, reinterpret_cast<uintptr_t>(this));
    } else {
      a->data()->add_generic_value("Done", 1);
    }
    *answer = a;
    return true;
  }
};

class peer_manager_c : public z_connection_manager_c {
 public:
  ~peer_manager_c() override { receiver_manager()->wait_for_handshakes(); }
  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c&, bool*) override {
    // One receiver per connection: each keeps its own level.
    std::lock_guard<std::mutex> l(_lock);
    _receivers.emplace_back(std::make_unique<engine_receiver_c>());
    return _receivers.back().get();
  }

 private:
  std::mutex _lock;
  std::vector<std::unique_ptr<engine_receiver_c>> _receivers;
};

}  // namespace

int main() {
  zknet_init_c init;
  peer_manager_c manager;
  ha_test::listening_c listening;
  std::thread accepting([&, told = listening.callback()] { manager.receiver_manager()->start_accept(0, told); });
  uint16_t port = listening.port();
  if (!port) {
    manager.receiver_manager()->_interrupt();
    accepting.join();
    return 2;
  }
  auth_manager_n::init(port);
  std::printf("PORT %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  // Serves until the test ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
