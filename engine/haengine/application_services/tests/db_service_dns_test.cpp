// The master's DNS records adjusted after an Exchange fail-over, run as the
// replica of a world of network namespaces with a real named: when the
// records already name the replica, when the master answers, when it drops
// echo requests, and when the switch cannot be made.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "application_services/ex2k7_stub.h"
#include "ha_world.h"
#include "platform/host_root.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/notify_sink.h"

namespace {

using ha_test::ha_world_c;

// The rows the adjustment reads; every other row is absent.
class svdns_conf_c : public scenario_conf_c {
 public:
  svdns_conf_c() : scenario_conf_c(nullptr) {}
  vkf_value_c& get_scenario_data(uint32_t row, vkf_value_c& value) override {
    if (row == scenario_row::scenario_id) value = 41u;
    else if (row == scenario_row::switchover_master_fq_name) value = master.c_str();
    else if (row == scenario_row::switchover_replica_fq_name) value = "replica.ha.test";
    else if (row == scenario_row::is_forward) value = forward ? "True" : "False";
    else if (row == scenario_row::config_mode) value = forward ? 1u : 6u;
    else if (row == scenario_row::redirect_dns_dns_server_ips) value = servers;
    else if (row == scenario_row::redirect_dns_replica_ip_in_dns) value = replica_in_dns;
    else if (row == scenario_row::redirect_dns_master_ip_in_dns) value = master_in_dns;
    else if (row == scenario_row::redirect_dns_dns_key_filename) value = key_file.c_str();
    else if (row == scenario_row::redirect_dns_dns_ttl) value = 60u;
    else if (row == scenario_row::switchover_from_master_ping_ip && !ping_ip.empty()) value = ping_ip.c_str();
    else value = vkf_value_c();
    return value;
  }
  vkf_value_c& get_host_data(uint32_t, uint64_t, vkf_value_c& value) override { return value = vkf_value_c(); }
  static vkf_string_array_c list(const std::vector<std::string>& entries) {
    vkf_string_array_c l;
    for (const std::string& e : entries) l.add(e.c_str());
    return l;
  }
  std::string master = "master.ha.test", key_file, ping_ip;
  bool forward = true;
  vkf_string_array_c servers, replica_in_dns, master_in_dns;
};

struct svdns_helper_c : ex2k7_stub_i {
  bool is_switch_DNS(const char*, const char*) override {
    ++asked;
    return answer;
  }
  bool answer = false;
  int asked = 0;
};

struct svdns_notes_c : notifier_i {
  void post(int64_t, uint64_t, const char* id, const std::vector<std::string>&) override { ids.push_back(id); }
  void post(int64_t, uint64_t, const message_c&) override { ids.push_back("?"); }
  std::vector<std::string> ids;
};

// A UDP port 53 at address that records what reaches it; -1 when it cannot be made.
int svdns_udp_listener(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(db_service_dns_world, records_adjusted_only_when_the_replica_must_be_found) {
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  ha_world_c world;
  ASSERT_TRUE(world.ready()) << world.failure();
  plat::set_host_root(world.root(world.replica));
  struct root_back_s {
    ~root_back_s() { plat::set_host_root(""); }
  } root_back;
  const auto a_of = [&](const char* name) { return world.dns.dig(name, "A"); };
  const auto conf_for = [&](const std::string& name) {
    svdns_conf_c c;
    c.master = name;
    c.key_file = world.dns.key_file();
    c.servers = svdns_conf_c::list({ha_world_c::dns_ip});
    return c;
  };
  // Written first: a name whose records the switch below would change.
  ASSERT_EQ(ha_world_c::run(world.client, "printf \"server 10.50.0.53\\nupdate add mbx.ha.test 300 A 10.50.0.2\\n"
                                          "update add keep.ha.test 300 A 10.50.0.1\\nsend\\n\" | nsupdate -k \"" +
                                              world.dns.key_file() + "\""),
            0);
  svdns_helper_c helper;
  svdns_notes_c notes;
  db_service_mng_c m(nullptr, &notes);
  m.set_exchange_helper(&helper);
  {  // Forward, the first server names the replica already: switched without asking the master.
    SCOPED_TRACE("names the replica");
    svdns_conf_c c = conf_for("mbx.ha.test");
    c.replica_in_dns = svdns_conf_c::list({"10.50.0.2/24"});
    c.master_in_dns = svdns_conf_c::list({"10.50.0.7"});
    EXPECT_TRUE(m._auto_adjust_DNS(c));
    EXPECT_EQ(a_of("mbx.ha.test"), "10.50.0.7\n");
    EXPECT_EQ(helper.asked, 0);
  }
  {  // Records at the master and the master answering: nothing changes.
    SCOPED_TRACE("master alive");
    svdns_conf_c c = conf_for("keep.ha.test");
    c.replica_in_dns = svdns_conf_c::list({"10.50.0.2/24"});
    c.master_in_dns = svdns_conf_c::list({"10.50.0.7"});
    c.ping_ip = ha_world_c::master_ip;
    EXPECT_TRUE(m._auto_adjust_DNS(c));
    EXPECT_EQ(a_of("keep.ha.test"), "10.50.0.1\n");
    EXPECT_EQ(helper.asked, 0);
    // No address to ping, or no servers to ask: nothing to decide on.
    c.ping_ip.clear();
    EXPECT_TRUE(m._auto_adjust_DNS(c));
    c.servers = svdns_conf_c::list({});
    EXPECT_TRUE(m._auto_adjust_DNS(c));
    EXPECT_EQ(a_of("keep.ha.test"), "10.50.0.1\n");
    EXPECT_EQ(helper.asked, 0);
  }
  const std::string rules = world.root(world.master) + "/svdns.nft";
  std::ofstream(rules) << "table inet svdns {\n chain in {\n  type filter hook input priority 0;\n"
                          "  icmp type echo-request drop\n }\n}\n";
  ASSERT_EQ(ha_world_c::run(world.master, "nft -f " + rules), 0);
  {  // The master drops echo: the helper decides; a backward scenario never asks the servers.
    SCOPED_TRACE("master down");
    svdns_conf_c c = conf_for("keep.ha.test");
    c.forward = false;
    c.replica_in_dns = svdns_conf_c::list({"10.50.0.2/24"});
    c.ping_ip = ha_world_c::master_ip;
    // Its servers name a listener on the client: no lookup ever reaches it.
    int listener = -1;
    ha_test::netns_world_c::in(world.client, [&] { listener = svdns_udp_listener(ha_world_c::client_ip); });
    ASSERT_GE(listener, 0);
    c.servers = svdns_conf_c::list({ha_world_c::client_ip});
    EXPECT_TRUE(m._auto_adjust_DNS(c));
    EXPECT_EQ(helper.asked, 1);
    char datagram[512];
    EXPECT_EQ(::recv(listener, datagram, sizeof datagram, MSG_DONTWAIT), -1) << "a backward scenario queried DNS";
    // The listener does receive what is sent to that address from the client's network.
    ha_test::netns_world_c::in(world.client, [&] {
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      ::inet_pton(AF_INET, ha_world_c::client_ip, &a.sin_addr);
      ::sendto(s, "q", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::close(s);
    });
    EXPECT_EQ(::recv(listener, datagram, sizeof datagram, MSG_DONTWAIT), 1);
    ::close(listener);
    c.servers = svdns_conf_c::list({ha_world_c::dns_ip});
    EXPECT_EQ(a_of("keep.ha.test"), "10.50.0.1\n");
    helper.answer = true;
    const std::string flushed = world.root(world.replica) + "/dns/flushed";
    ::unlink(flushed.c_str());
    EXPECT_TRUE(m._auto_adjust_DNS(c));
    EXPECT_EQ(helper.asked, 2);
    EXPECT_EQ(a_of("keep.ha.test"), "10.50.0.2\n");
    EXPECT_EQ(::access(flushed.c_str(), F_OK), 0) << "the resolver cache was not flushed after the switch";
    // A switch that no server takes (nothing answers DNS on the client) is the one failure.
    c.servers = svdns_conf_c::list({ha_world_c::client_ip});
    c.master = "gone.ha.test";
    EXPECT_FALSE(m._auto_adjust_DNS(c));
    // Nor does a stopped server.
    world.dns.stop();
    c.servers = svdns_conf_c::list({ha_world_c::dns_ip});
    c.master = "keep.ha.test";
    EXPECT_FALSE(m._auto_adjust_DNS(c));
  }
  // Without the names nothing is decided.
  svdns_conf_c nameless = conf_for("");
  EXPECT_TRUE(m._auto_adjust_DNS(nameless));
}
