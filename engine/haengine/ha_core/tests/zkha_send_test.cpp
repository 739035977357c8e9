// The HA command sender against a peer engine played in the test: what it
// greets with, what it answers for an unaddressable host, and a peer that
// never answers.
#include "ha_core/zkha_send.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "engine_accept.h"
#include "ha_core_fixture.h"
#include "loopback_listener.h"
#include "one_peer.h"
#include "transport_pool_release.h"
#include "transport/ack.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "wait_for.h"

using namespace ha_core_test;

namespace {

// The pair with host 1 (127.0.0.1) listening at the port.
std::unique_ptr<scenario_conf_c> conf_with_master_port(uint16_t port) {
  std::string text = pair_text(false);
  const std::string anchor = data("Index", "1", "Number");
  text.replace(text.find(anchor), anchor.size(),
               anchor + data("Port", std::to_string(port), "Number"));
  return load_conf(text);
}

class zkha_send : public fixture_c {};

// Every send greets as the HA receiver kind, but the DNS flag's as kind 5;
// through the host-index form the peer is host 1 and hears "HstId" 1.
TEST_F(zkha_send, ItGreetsAsTheHaKindWithTheScenarioAndHost) {
  struct case_s {
    int32_t type;
    int32_t prod;
  };
  for (const case_s c : {case_s{z_cmd::ha_is_alive, 2}, case_s{z_cmd::ha_change_dns_flag, 5}}) {
    SCOPED_TRACE(c.type);
    one_peer_c peer(true);
    auto conf = conf_with_master_port(peer.port());
    ASSERT_NE(conf, nullptr);
    zkha_send_c sender;
    z_command_c command(c.type, 'P', 1), answer;
    EXPECT_EQ(sender.send_command(*conf, 1, command, &answer), 0);
    EXPECT_EQ(peer.got(), c.type);
    EXPECT_EQ(peer.prod.load(), c.prod);
    EXPECT_EQ(peer.cfg_id.load(), 10u);
    EXPECT_EQ(peer.host_id.load(), 1u);
  }
}

// Host 0 of a scenario without "IsP2P" is nobody's peer: 5, and the
// listener never sees a connection.
TEST_F(zkha_send, HostZeroWithoutPeerToPeerIsRefusedWithoutAConnection) {
  uint16_t port = 0;
  const int listener = loopback_listener(&port);
  auto conf = conf_with_master_port(port);
  ASSERT_NE(conf, nullptr);
  zkha_send_c sender;
  z_command_c command(z_cmd::ha_is_alive, 'P', 1);
  EXPECT_EQ(sender.send_command(*conf, 0, command, nullptr), zkha_send_c::bad_parameters);
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(listener);
}

// A host without an address: 5 as well, rather than a connect to nowhere.
TEST_F(zkha_send, AHostWithoutAnAddressIsBadParameters) {
  auto conf = pair_conf(false);
  ASSERT_NE(conf, nullptr);
  zkha_send_c sender;
  z_command_c command(z_cmd::ha_is_alive, 'P', 1);
  EXPECT_EQ(sender.send_command(*conf, 1, command, nullptr), zkha_send_c::bad_parameters);
  EXPECT_EQ(sender.connect(*conf, 1), zkha_send_c::bad_parameters);
}

// A peer that takes the command and never answers: the transport's time-out, unchanged.
TEST_F(zkha_send, APeerThatNeverAnswersGivesTheTransportsTimeout) {
  cfg_file_c cfg;
  cfg.add_value("CommandTimeout", 1);
  zknet_ack_processor_c::forget_settings();
  one_peer_c peer(false);
  auto conf = conf_with_master_port(peer.port());
  ASSERT_NE(conf, nullptr);
  zkha_send_c sender;
  z_command_c command(z_cmd::ha_is_alive, 'P', 1), answer;
  command.set_timeout(1);
  EXPECT_EQ(sender.send_command(*conf, 1, command, &answer), zknet_timeout);
  EXPECT_EQ(peer.got(), z_cmd::ha_is_alive);
  zknet_ack_processor_c::forget_settings();
}

// No engine at the address: the connect's own code comes back.
TEST_F(zkha_send, NoEngineAtTheAddressGivesTheConnectsCode) {
  uint16_t port = 0;
  const int listener = loopback_listener(&port);
  ::close(listener);
  auto conf = conf_with_master_port(port);
  zkha_send_c sender;
  z_command_c command(z_cmd::ha_is_alive, 'P', 1);
  const int32_t rc = sender.send_command(*conf, 1, command, nullptr);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, zkha_send_c::bad_parameters);
}

}  // namespace
