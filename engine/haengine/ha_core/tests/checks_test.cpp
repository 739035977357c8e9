// The checks of the master from the failover replica: the host check (an
// echo to a namespace host, or a connect through the NAT road) and the peer
// application check over HAIsAlive against a peer played in the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "ha_core_fixture.h"
#include "netns.h"
#include "one_peer.h"
#include "platform/clock.h"
#include "transport/nat_manager.h"
#include "transport/transport_env.h"
#include "transport/z_command_types.h"
#include "transport_pool_release.h"
#include "wait_for.h"
#include "utl/message.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"

using namespace ha_core_test;

namespace {

constexpr const char* replica_ip = "10.63.0.2";
constexpr const char* master_ip = "10.63.0.1";

// The pair with the switch-over's ping settings and host 1's port.
std::unique_ptr<scenario_conf_c> ping_conf(const char* send_ping, const char* ping_ip, uint16_t port = 25000) {
  std::string text = pair_text(false);
  const std::string ping = data("FromReplicaPingIP", "10.2.2.2", "IPAddr");
  text.replace(text.find(ping), ping.size(),
               data("FromReplicaPingIP", ping_ip, "IPAddr") + data("SendPing", send_ping, "Bool"));
  const std::string index = data("Index", "1", "Number");
  text.replace(text.find(index), index.size(), index + data("Port", std::to_string(port), "Number"));
  return load_conf(text);
}

class checks : public fixture_c {};

// The replica asks in its namespace: a master that answers echo is alive, one
// that drops it is not (one try of 2 s); without pings or a ping address
// the host counts as alive and nothing goes out.
TEST_F(checks, TheHostCheckIsOneEcho) {
  ha_test::netns_world_c world;
  const auto replica = world.add_host("replica", {std::string(replica_ip) + "/24"});
  const auto master = world.add_host("master", {std::string(master_ip) + "/24"});
  ha_test::netns_world_c::name_for(_root, replica);
  recording_core_c& core = the_core();
  struct case_s {
    const char* what;
    const char* send_ping;
    const char* ping_ip;
    bool answers;
    bool alive;
  } cases[] = {
      {"answers", "True", master_ip, true, true},
      {"drops echo", "True", master_ip, false, false},
      {"no ping address", "True", "", false, true},
      {"pings off", "False", master_ip, false, true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ha_test::netns_world_c::run(master, std::string("sysctl -qw net.ipv4.icmp_echo_ignore_all=") +
                                                      (c.answers ? "0" : "1")),
              0);
    auto conf = ping_conf(c.send_ping, c.ping_ip);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(core.host_is_alive(*conf, 2), c.alive);
  }
}

// The NAT manager says the master is reached through NAT: the check is a
// connect of kind 0, closed at once; no engine there, not alive.
class nat_for_all_c : public nat_manager_c {
 public:
  bool _if_involved_in_nat(uint32_t, uint16_t) override { return true; }
};

TEST_F(checks, TheNatRoadConnectsWithKindZero) {
  nat_for_all_c nat;
  transport_env().nat_manager = &nat;
  recording_core_c& core = the_core();
  {
    one_peer_c peer(true);
    auto conf = ping_conf("True", "127.0.0.1", peer.port());
    ASSERT_NE(conf, nullptr);
    EXPECT_TRUE(core.host_is_alive(*conf, 2));
    EXPECT_EQ(peer.prod.load(), 0);
    EXPECT_EQ(peer.got(), -1);  // nothing sent on it
  }
  uint16_t port = 0;
  {
    one_peer_c gone(true);
    port = gone.port();
  }
  auto conf = ping_conf("True", "127.0.0.1", port);
  EXPECT_FALSE(core.host_is_alive(*conf, 2));
  transport_env().nat_manager = nullptr;
}

// What the peer answers becomes the state; the command carries the type,
// the script and only the flagged services.
TEST_F(checks, ThePeersAnswerIsTheMastersState) {
  recording_core_c& core = the_core();
  auto conf = pair_conf(false);
  ASSERT_NE(conf, nullptr);
  struct case_s {
    const char* what;
    bool has_result;
    unsigned result;
    const char* message;  // null: none
    uint32_t state;
    std::string out;
  } cases[] = {
      {"alive", true, 5, nullptr, 5, "untouched"},
      {"down with why", true, 3, "db gone", 3, "db gone"},
      {"down without why", true, 3, nullptr, 3, message_c("EG00346").text()},
      {"script error, empty why", true, 2, "", 2, message_c("EG00346").text()},
      {"out of range", true, 6, nullptr, 0, "untouched"},
      {"no result", false, 0, nullptr, 0, "untouched"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    one_peer_c peer(true);
    std::string dbtype, services, script, args;
    peer.receiver().fill = [&](z_command_c& command, z_command_c& answer) {
      int type = -1;
      command.data()->get_generic_value("DBType", type);
      dbtype = std::to_string(type);
      utl_stream_c s, a;
      command.data()->get_generic_value("Script", s);
      command.data()->get_generic_value("Args", a);
      script = s.c_str();
      args = a.c_str();
      if (xml_item_c* item = command.data()->_find_generic_node()->child_named("customized_services"))
        services = item->attribute_text("val") ? item->attribute_text("val") : "";
      if (c.has_result) answer.data()->add_generic_value("Result", c.result);
      if (c.message) answer.data()->add_generic_value("Message", c.message);
    };
    zkha_c::app_check_s app;
    app.scenario_id = 10;
    app.host_index = 1;
    app.app_type = 12;
    app.address = utl_n::string_to_ip("127.0.0.1");
    app.services = {{"a", true, 0, false, "", 2}, {"b", false, 0, false, "", 2}, {"c", true, 0, false, "", 3}};
    std::string out = "untouched";
    EXPECT_EQ(core.is_peer_db_up(*conf, app, peer.port(), "/opt/check", "-q 1", false, false, &out), c.state);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(dbtype, "12");
    EXPECT_EQ(services, "a|c");
    EXPECT_EQ(script, "/opt/check");
    EXPECT_EQ(args, "-q 1");
  }
}

// A peer that never answers within the command's 60 s (on the clock), or
// within the wait the caller gives (the master's checks: its is-alive
// time-out, so that a link cut while the question is out holds them no
// longer): no connection (0), or up (5) when the caller counts a time-out as
// up; no engine at all is 0 either way.
TEST_F(checks, ATimeOutIsUpOnlyWhenAsked) {
  recording_core_c& core = the_core();
  auto conf = pair_conf(false);
  ASSERT_NE(conf, nullptr);
  zkha_c::app_check_s app;
  app.scenario_id = 10;
  app.host_index = 1;
  app.address = utl_n::string_to_ip("127.0.0.1");
  const struct {
    bool up;
    uint32_t answer_s;
  } cases[] = {{false, 0}, {true, 0}, {true, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.up << " " << c.answer_s);
    const bool up = c.up;
    const int64_t wait_ms = c.answer_s ? int64_t(c.answer_s) * 1000 : 60'000;
    plat::test_clock_c clock;
    one_peer_c peer(false);
    std::optional<plat::clock_scope_c> installed(std::in_place, clock);
    std::atomic<uint32_t> state{99};
    std::thread asker(
        [&] { state = core.is_peer_db_up(*conf, app, peer.port(), nullptr, nullptr, false, up, nullptr, c.answer_s); });
    ASSERT_TRUE(ha_test::wait_for([&] { return peer.got() == z_cmd::ha_is_alive; }));
    // Short of the wait nothing ends; past it the asker does.
    clock.advance(wait_ms - 1'000);
    EXPECT_EQ(state.load(), 99u);
    clock.advance(2'000);
    asker.join();
    EXPECT_EQ(state.load(), up ? 5u : 0u);
    // The transport's own threads that went to wait on this clock meanwhile
    // go back to the real one.
    installed.reset();
    for (int i = 0; i < 400 && clock.waiting() > 0; ++i) {
      clock.advance(60'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  uint16_t port = 0;
  {
    one_peer_c gone(true);
    port = gone.port();
  }
  EXPECT_EQ(core.is_peer_db_up(*conf, app, port, nullptr, nullptr, false, true, nullptr), 0u);

  // A master whose link is cut takes no connection and sends no reset: here a
  // listener whose queue is full drops the connect. That time-out is no
  // connection, and it ends within the connect's bound.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
  std::vector<int> queued;
  for (int i = 0; i < 2; ++i) {
    queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(queued.back(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(core.is_peer_db_up(*conf, app, ntohs(at.sin_port), nullptr, nullptr, false, true, nullptr), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  for (const int q : queued) ::close(q);
  ::close(listener);
}

}  // namespace
