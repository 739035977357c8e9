// The command-line client's wait for a scenario's answer, against a scenario
// peer played in the test: a peer that takes the command and goes away.
#include "engine_accept.h"
#include "service/z_sender_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "host_root_fixture.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"
#include "wait_for.h"

namespace {

// Takes every command and answers none of them.
class silent_scenario_c : public z_receiver_c {
 public:
  silent_scenario_c() : z_receiver_c(1, z_connect_data_c::prod_replication, 0, false) { set_logon_gate(false); }
  ~silent_scenario_c() override { shutdown(); }
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    if (answer) *answer = nullptr;
    if (!command.is_answer()) got = true;
    return true;
  }
  std::atomic<bool> got{false};
};

}  // namespace

using z_sender_client = host_root_fixture;

// An engine killed while its scenario's answer is awaited: the client ends its
// wait when the connection goes, and says the connection broke (it waited out
// its minute for an answer that could no longer come, and called it a time-out).
TEST_F(z_sender_client, AConnectionThatEndsBeforeTheScenariosAnswerEndsTheWait) {
  zknet_server_c listener;
  ASSERT_EQ(listener.init(0), zknet_ok);
  silent_scenario_c peer;
  std::thread engine([&] {
    std::unique_ptr<zknet_socket_c> conn(listener.zk_accept());
    if (!conn) return;
    int32_t code = 0;
    if (listener._external_connection(conn.get(), &code) || code != zknet_ok) return;
    utl_stream_c greeting;
    if (conn->accept_handshake(greeting) != zknet_ok) return;
    if (ha_test::accept_connection(*conn, greeting.c_str(), "Welcome") != zknet_ok) return;
    peer.duplex()->attach_accepted_socket(conn.get(), false, false, 1, true);
    if (ha_test::wait_for([&] { return peer.got.load(); })) peer.duplex()->disconnect();
  });
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  cd.host_id = 1;
  std::string out;
  EXPECT_EQ(z_sender_n::send_named_command("127.0.0.1", listener.port(), cd, "Run", {}, out), z_sender_n::failed);
  engine.join();
  EXPECT_TRUE(peer.got);
  EXPECT_EQ(out, std::string("Failed: ") + zknet_n::status_text(zknet_connection_broken) + " (" +
                     std::to_string(zknet_connection_broken) + ")");
}

namespace {

// A management peer that refuses every logon step and records the rest.
class refusing_manager_c : public z_receiver_c {
 public:
  refusing_manager_c() : z_receiver_c(1, z_connect_data_c::prod_loose_management, 0, false) {
    set_logon_gate(false);
  }
  ~refusing_manager_c() override { shutdown(); }
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    if (answer) *answer = nullptr;
    if (command.is_answer()) return true;
    if (command.get_type() != z_cmd::authentication) {
      other = true;
      return true;
    }
    if (answer && (*answer = command.create_answer(command.from_id()))) {
      (*answer)->data()->add_generic_value("ret_code", 5u);
      (*answer)->data()->add_generic_value("permissions", 0);
    }
    return true;
  }
  std::atomic<bool> other{false};
};

}  // namespace

// A logon that does not end with full rights: the client says so and never
// sends the command, so nothing runs under a connection without its rights.
TEST_F(z_sender_client, ALogonWithoutFullRightsSendsNoCommand) {
  zknet_server_c listener;
  ASSERT_EQ(listener.init(0), zknet_ok);
  refusing_manager_c peer;
  std::atomic<bool> done{false};
  std::thread engine([&] {
    std::unique_ptr<zknet_socket_c> conn(listener.zk_accept());
    if (!conn) return;
    int32_t code = 0;
    if (listener._external_connection(conn.get(), &code) || code != zknet_ok) return;
    utl_stream_c greeting;
    if (conn->accept_handshake(greeting) != zknet_ok) return;
    if (ha_test::accept_connection(*conn, greeting.c_str(), "Welcome") != zknet_ok) return;
    peer.duplex()->attach_accepted_socket(conn.get(), false, false, 1, true);
    ha_test::wait_for([&] { return done.load(); });
    peer.duplex()->disconnect();
  });
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_loose_management;
  std::string out;
  const z_sender_n::logon_s logon{"QVKeldraneTDXEngine/nowhere.test:1"};
  EXPECT_EQ(z_sender_n::send_named_command("127.0.0.1", listener.port(), cd, "StartFailover",
                                           {{"ScenarioID", "12"}, {"HostIndex", "2"}}, out, 0, &logon),
            z_sender_n::refused);
  done = true;
  engine.join();
  EXPECT_EQ(out.rfind("Refused: logon to QVKeldraneTDXEngine/nowhere.test:1: ", 0), 0u) << out;
  EXPECT_FALSE(peer.other);
}
