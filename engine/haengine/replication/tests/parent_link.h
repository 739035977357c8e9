// The parent host's end of a router's parent connection over loopback: the
// router's receiver accepts, the parent connects and sends.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "listening.h"
#include "transport/ack.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_connection_manager.h"
#include "transport/z_receiver.h"
#include "transport/zknet_receiver_manager.h"
#include "transport/zknet_status.h"

namespace router_test {

class parent_manager_c : public z_connection_manager_c {
 public:
  explicit parent_manager_c(z_receiver_c* receiver) : _receiver(receiver) {}
  ~parent_manager_c() override { receiver_manager()->wait_for_handshakes(); }
  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c&, bool*) override {
    return _receiver;
  }

 private:
  z_receiver_c* _receiver;
};

class parent_c : public z_sender_c {
 public:
  parent_c() : z_sender_c(1, z_connect_data_c::prod_replication, 0) {}
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    if (answer) *answer = nullptr;
    {
      std::lock_guard<std::mutex> l(m);
      received.push_back(command.get_type());
    }
    cv.notify_all();
    return true;
  }
  // Runs as a file is offered, before it is taken (a slow parent: the test waits there).
  bool _on_to_be_received_file(int32_t kind, z_file_c& file, tobe_received_file_data_c& record) override {
    if (on_file_offered) on_file_offered();
    return z_sender_c::_on_to_be_received_file(kind, file, record);
  }
  std::function<void()> on_file_offered;
  std::mutex m;
  std::condition_variable cv;
  std::vector<int32_t> received;
};

// Accepts on an ephemeral port for the receiver and connects the parent.
class parent_link_c {
 public:
  // Call zknet_ack_processor_c::forget_settings() before the receiver is made.
  explicit parent_link_c(z_receiver_c* receiver, uint32_t scenario_id, uint64_t host_id) : manager(receiver) {
    accepting = std::thread([this, told = listening.callback()] { manager.receiver_manager()->start_accept(0, told); });
    port = listening.port();
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_replication;
    cd.cfg_id = scenario_id;
    cd.host_id = host_id;
    connected = port != 0 && parent.connect(0x7F000001, port, cd, nullptr, nullptr, true, false) == zknet_ok;
  }
  ~parent_link_c() {
    manager.receiver_manager()->_interrupt();
    accepting.join();
    parent.duplex()->disconnect();
    zknet_ack_processor_c::forget_settings();
  }

  parent_manager_c manager;
  ha_test::listening_c listening;
  std::thread accepting;
  uint16_t port = 0;
  parent_c parent;
  bool connected = false;
};

}  // namespace router_test
