// The kid connector on a scripted link: round trip and tuning, the connect
// data of each secure level, loss reporting and its back-off, and the
// scenario file each engine level of the kid receives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kid_link.h"
#include "netns.h"
#include "platform/volumes.h"
#include "replication/kid_connector.h"
#include "router_fixture.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/xml_tree.h"
#include "wait_for.h"
#include "replication/scenario_stats.h"
#include "standing_clock.h"

using namespace router_test;

namespace {

// Scenario 12 seen from its master: 1 -> {2, 3}; kid 2 on 127.0.0.1:port.
std::string kid_tree(const std::string& kid_props = "", const std::string& scenario_props = "", uint16_t port = 1) {
  auto host = [port](int index, const std::string& inner, const std::string& extra) {
    return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">"
           "<data label=\"Host\" val=\"h" + std::to_string(index) + "\" type=\"String\"/>"
           "<data label=\"Index\" val=\"" + std::to_string(index) + "\" type=\"Number\"/>"
           "<data label=\"IP\" val=\"127.0.0.1\" type=\"IPAddr\"/>"
           "<data label=\"Port\" val=\"" + std::to_string(index == 2 ? port : 25000) + "\" type=\"Number\"/>"
           "<data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\">" +
           (index == 1 ? root_dir("C:/m1") : "") +
           "</data></object>"
           "<object label=\"SpecificReplicaProps\" id=\"150\">" + extra + "</object>" + inner + "</object>";
  };
  return "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
         "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/>"
         "<data label=\"GroupID\" val=\"77\" type=\"Number\"/>"
         "<data label=\"VKF_VersionNumber\" val=\"170\" type=\"Number\"/>" +
         scenario_props + "<title label=\"ReplicationTree\">" +
         host(1, host(2, "", kid_props) + host(3, "", ""), "") + "</title></object>";
}

std::string level(int n) {
  return "<data label=\"SecureCommLevel\" val=\"" + std::to_string(n) + "\" type=\"SecureCommunicationLevel\"/>";
}

struct connect_seen_s {
  z_connect_data_c data;
  bool chunk_given = false;
  uint64_t chunk = 0;
  uint32_t address = 0;
  uint16_t port = 0;
};

struct file_seen_s {
  std::string name;
  int32_t kind = 0;
  unsigned mode = 0;
  std::string text;
};

// A kid link whose connect attempts end with the codes the test lists (the
// last one repeats) and that keeps what each file held when it left.
class scripted_link_c : public kid_link_c {
 public:
  explicit scripted_link_c(rep_connection_base_c* owner) : kid_link_c(owner) { connected = false; }
  static rep_duplex_c* make(rep_connection_base_c* owner) { return new scripted_link_c(owner); }
  int32_t connect(uint32_t ip, uint16_t port, z_connect_data_c& cd, uint64_t* chunk, const zknet_proxy_setting_s* proxy,
                  bool start_receiving, bool with_timeout) override {
    if (real) return kid_link_c::connect(ip, port, cd, chunk, proxy, start_receiving, with_timeout);
    connect_seen_s s;
    utl_stream_c text;
    cd.to_string(text, true);
    s.data.from_string(text.c_str());
    s.chunk_given = chunk != nullptr;
    s.chunk = chunk ? *chunk : 0;
    s.address = ip;
    s.port = port;
    attempts.push_back(std::move(s));
    const int32_t rc = codes.empty() ? zknet_ok : codes[std::min(attempts.size(), codes.size()) - 1];
    connected = rc == zknet_ok;
    return rc;
  }
  int32_t send_file_sync(z_file_c& file, z_data_c* reply) override {
    file_seen_s s;
    s.name = file.file_name() ? file.file_name() : "";
    s.kind = file.type();
    std::string host = s.name;
    plat::map_engine_path(s.name, &host, false);
    struct stat st {};
    if (::stat(host.c_str(), &st) == 0) s.mode = st.st_mode & 0777;
    std::ifstream in(host);
    std::stringstream all;
    all << in.rdbuf();
    s.text = all.str();
    files.push_back(s);
    return kid_link_c::send_file_sync(file, reply);
  }
  std::atomic<bool> real{false};  // a real TCP connect, not the listed codes
  std::vector<int32_t> codes;
  std::vector<connect_seen_s> attempts;
  std::vector<file_seen_s> files;
};


// The connector's own steps, for the tests.
class open_connector_c : public kid_connector_c {
 public:
  using kid_connector_c::kid_connector_c;
  using kid_connector_c::_adjust_net_params;
  using kid_connector_c::_detect_kid_RTT;
  using kid_connector_c::_for_stop;
  using kid_connector_c::_perform_connect;
  using kid_connector_c::_run_replica;
  using kid_connector_c::_send_scenario_cfg;
  using kid_connector_c::_set_state;
  using kid_connector_c::net_params_s;
  // The test runs the steps the pool would.
  bool _in_pool() override { return true; }
};

class connector_router_c : public test_router_c {
 public:
  using test_router_c::test_router_c;
  ~connector_router_c() override { clear_router(false); }
  rep_kid_connection_c* _new_kid_connection(uint64_t kid) override {
    return new rep_kid_connection_c(this, kid, nullptr, &scripted_link_c::make);
  }
  kid_connector_i* _new_kid_connector(rep_kid_connection_c* kid) override {
    return new open_connector_c(kid, kid->peer_index(), conf(), nullptr);
  }
};

class kid_connector_fixture : public router_fixture {
 protected:
  void SetUp() override {
    router_fixture::SetUp();
    cfg = std::make_unique<cfg_file_c>();
  }
  void TearDown() override {
    kids.reset();
    cfg.reset();
    router_fixture::TearDown();
  }
  void start_master(const std::string& text = kid_tree()) {
    auto* t = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(t->load_from_text(text.c_str()));
    conf = std::make_unique<scenario_conf_c>(t);
    conf->_build_host_tree(nullptr);
    kids = std::make_unique<connector_router_c>(12, 1);
    kids->config_dir = _root + "/cfg";
    plat::make_dirs(kids->config_dir);
    kids->detach_from_pool();
    kids->set_conf(conf.get());
    ASSERT_TRUE(kids->init_router());
    kids->stats.set_state(scenario_stats_c::st_running, false);
    kid = kids->kid(2).get();
    ASSERT_NE(kid, nullptr);
    link = static_cast<scripted_link_c*>(kid->duplex());
    connector = static_cast<open_connector_c*>(kid->connector());
  }
  void ping_times(const std::string& list) { std::ofstream(_root + "/ping.cfg") << "127.0.0.1 = " << list << "\n"; }
  size_t notes(const std::string& id) { return kids->count_notes(id); }
  std::vector<std::string> params(const std::string& id) {
    std::lock_guard<std::mutex> l(kids->m);
    for (auto& n : kids->notes)
      if (n.id == id) return n.params;
    return {};
  }
  // Commands this host queued for itself (the router runs none by itself here).
  std::vector<int32_t> own_commands() {
    std::vector<int32_t> out;
    uint32_t wait = 0;
    while (kids->thread_provider()->has_waiting_tasks(&wait)) kids->thread_provider()->execute_task();
    std::lock_guard<std::mutex> l(kids->m);
    return kids->executed;
  }

  std::unique_ptr<cfg_file_c> cfg;
  // Stands still: the back-off's waits are exact.
  ha_test::standing_clock_c standing;
  plat::test_clock_c& test_clock = standing.clock;
  std::unique_ptr<connector_router_c> kids;
  rep_kid_connection_c* kid = nullptr;
  scripted_link_c* link = nullptr;
  open_connector_c* connector = nullptr;
};

}  // namespace

// The mean without the slowest valid reply; replies of 2 s or more are not
// valid; more than half of the attempts lost ends the measurement.
TEST_F(kid_connector_fixture, TheRoundTripIsTheMeanWithoutTheSlowestValidReply) {
  start_master();
  struct case_s {
    const char* replies;
    int32_t rtt;
    uint32_t valid;
  } cases[] = {
      {"10, 12, 40, lost", 11, 3},
      {"lost", -1, 0},
      {"lost, lost, lost, lost, lost, 5", -1, 0},
      {"lost, lost, lost, 7, 9", 8, 4},
      {"5, 2500", -1, 1},
      {"5, lost", -1, 0},
      {"2500, 10, 20", 18, 6},
      {"30", 30, 7},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.replies);
    ping_times(c.replies);
    open_connector_c fresh(kid, 2, conf.get());
    uint32_t count = kid_connector_c::rtt_attempts;
    EXPECT_EQ(fresh._detect_kid_RTT(0x7F000001, count), c.rtt);
    EXPECT_EQ(count, c.valid);
  }
}

// At or above "ThresholdRTTofWAN" five streams and 4096-byte chunks, unless
// the keys or "NumberOfSockets" say otherwise; a proxy skips the measurement.
TEST_F(kid_connector_fixture, AWideAreaLinkGetsMoreStreamsAndSmallerChunksUnlessConfigured) {
  struct case_s {
    const char* name;
    const char* replies;
    std::map<std::string, long long> keys;
    const char* sockets;
    bool proxy;
    int32_t rtt;
    uint32_t streams;
    bool chunk_set;
    bool raised;
    bool changed;
  } cases[] = {
      {"exactly the threshold", "20", {}, "Default", false, 20, 5, true, true, true},
      {"below it", "19", {}, "Default", false, 19, 0, false, false, false},
      {"streams configured", "30", {{"NumberofStreams", 2}}, "Default", false, 30, 0, true, false, true},
      {"chunk configured", "30", {{"ChunkLength", 8192}}, "Default", false, 30, 5, false, true, false},
      {"everything configured", "30", {{"ChunkLength", 8192}}, "10", false, 0, 10, false, false, false},
      {"a higher threshold", "30", {{"ThresholdRTTofWAN", 50}}, "Default", false, 30, 0, false, false, false},
      {"through a proxy", "30", {}, "Default", true, 0, 0, true, false, false},
      {"no replies", "lost", {}, "Default", false, -1, 0, false, false, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    ping_times(c.replies);
    cfg = std::make_unique<cfg_file_c>();
    for (auto& [k, v] : c.keys) cfg->add_value(k.c_str(), v);
    start_master(kid_tree("", std::string("<data label=\"NumberOfSockets\" val=\"") + c.sockets +
                                  "\" type=\"NumberOfSocketsType\"/>"));
    open_connector_c fresh(kid, 2, conf.get());
    z_connect_data_c data;
    open_connector_c::net_params_s out;
    fresh._adjust_net_params(data, out, c.proxy);
    EXPECT_EQ(fresh.rtt(), c.rtt);
    EXPECT_EQ(data.number_of_streams, c.streams);
    EXPECT_EQ(out.chunk_set, c.chunk_set);
    if (c.chunk_set) {
      EXPECT_EQ(out.chunk_length, 4096u);
    }
    EXPECT_EQ(out.streams_raised, c.raised);
    EXPECT_EQ(out.chunk_changed, c.changed);
    kids.reset();
  }
}

// A measured round trip serves every later attempt; a failed one is measured
// again, and the connection then assumes a local network (WR03001).
TEST_F(kid_connector_fixture, AMeasuredRoundTripIsKeptAndAFailedOneAssumesALocalNetwork) {
  ping_times("lost");
  start_master();
  connector->start();
  EXPECT_TRUE(connector->_perform_connect());
  EXPECT_EQ(connector->rtt(), 0);
  EXPECT_EQ(notes("WR03001"), 1u);
  ping_times("25");  // kept: the measurement is not repeated
  EXPECT_TRUE(connector->_perform_connect());
  EXPECT_EQ(connector->rtt(), 0);
  EXPECT_EQ(notes("WR03001"), 1u);

  kids.reset();
  ping_times("25");
  start_master();
  connector->start();
  EXPECT_TRUE(connector->_perform_connect());
  EXPECT_EQ(connector->rtt(), 25);
  EXPECT_EQ(notes("IR05008"), 1u);
  EXPECT_EQ(params("IR05009"), (std::vector<std::string>{"h2", "4"}));
  ping_times("lost");
  EXPECT_TRUE(connector->_perform_connect());
  EXPECT_EQ(connector->rtt(), 25);
  EXPECT_EQ(notes("WR03001"), 0u);
  ASSERT_EQ(link->attempts.size(), 2u);
  EXPECT_EQ(link->attempts[1].data.number_of_streams, 5u);
  EXPECT_TRUE(link->attempts[1].chunk_given);
}

// A stop does not wait for the round-trip measurement of a kid that does not
// answer: the ping in flight ends, no further one leaves and no connection is
// tried; the next start measures again.
TEST_F(kid_connector_fixture, AStopEndsTheRoundTripMeasurementOfASilentKid) {
  ping_times("silent");
  start_master();
  connector->start();
  std::atomic<bool> connected{true};
  std::thread step([&] { connected = connector->_perform_connect(); });
  ASSERT_TRUE(ha_test::wait_for([&] { return connector->pings_sent() >= 1; }));
  kids->clear_kids_connections(scenario_stats_c::sr_unknown);
  step.join();
  EXPECT_FALSE(connected);
  EXPECT_LT(connector->pings_sent(), 4u);  // uninterrupted: five lost pings end it
  EXPECT_EQ(connector->rtt(), -1);
  EXPECT_TRUE(link->attempts.empty());

  ping_times("3");
  connector->start();
  EXPECT_TRUE(connector->_perform_connect());
  EXPECT_EQ(connector->rtt(), 3);
}

// A stop does not wait for the TCP connect to a kid that never answers (its
// packets go to an address nobody holds, in a network of the test's own):
// the connect ends at once instead of at the system's time-out.
TEST_F(kid_connector_fixture, AStopEndsTheConnectToAnUnreachableKid) {
  ha_test::netns_world_c net;
  const auto master = net.add_host("master", std::vector<std::string>{"10.62.0.1/24"});
  ASSERT_EQ(net.run(master, "ip neigh add 10.62.0.7 lladdr 02:00:00:00:00:07 dev eth0 nud permanent"), 0);
  std::ofstream(_root + "/ping.cfg") << "10.62.0.7 = 3\n";
  std::string text = kid_tree("", "", 25001);
  const std::string local = "val=\"127.0.0.1\"";
  const size_t second = text.find(local, text.find(local) + 1);
  ASSERT_NE(second, std::string::npos);
  text.replace(second, local.size(), "val=\"10.62.0.7\"");
  ha_test::netns_world_c::in(master, [&] {
    start_master(text);
    link->real = true;
    connector->start();
    std::atomic<bool> connected{true};
    std::thread step([&] { connected = connector->_perform_connect(); });
    // Its SYN is out and unanswered.
    EXPECT_TRUE(ha_test::wait_for([&] {
      return net.output(master, "ss -tn state syn-sent dst 10.62.0.7").find("10.62.0.7") != std::string::npos;
    }));
    const auto stopped = std::chrono::steady_clock::now();
    kids->clear_kids_connections(scenario_stats_c::sr_unknown);
    step.join();
    EXPECT_FALSE(connected);
    // The system gives up after about two minutes; a stop is far quicker.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(30));
    kids.reset();
  });
}

// A stop before the connector's first connect (an engine that resumed its
// scenario and stops it at once): the kid may still run from before, so the
// stop waits for that connect and goes over it, and the kid is neither asked
// its state nor started. A kid that cannot be reached, or whose first connect
// was made already, gets no Stop and holds the stop for no attempt.
TEST_F(kid_connector_fixture, AStopBeforeTheFirstConnectGoesOverIt) {
  ping_times("1");
  const struct {
    const char* what;
    bool tried_before;
    int32_t code;
    std::vector<int32_t> commands;
  } cases[] = {
      {"the kid answers", false, zknet_ok, {z_cmd::stop}},
      {"the kid cannot be reached", false, zknet_new_connection_failed, {}},
      {"its first connect was made", true, zknet_new_connection_failed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_master();
    link->codes = {c.code};
    connector->start();
    if (c.tried_before) EXPECT_FALSE(connector->_perform_connect());
    // The tree's other kids are not connected by anyone here.
    for (uint64_t other = 3; other < 10; ++other)
      if (auto k = kids->kid(other)) k->connector()->prohibit_reconnect();
    std::thread stop([&] { kids->clear_kids_connections(scenario_stats_c::sr_by_error); });
    if (!c.tried_before) {
      // The pool's part: the connector's step, once the stop waits for it.
      const bool waits = ha_test::wait_for([&] { return connector->_for_stop.load(); }, std::chrono::seconds(5));
      EXPECT_TRUE(waits) << "the stop did not wait for the connect";
      uint32_t wait = 0;
      if (waits) {
        EXPECT_TRUE(connector->has_waiting_tasks(&wait));
        connector->execute_task();
        EXPECT_FALSE(connector->has_waiting_tasks(&wait));
      }
    }
    stop.join();
    EXPECT_FALSE(connector->_for_stop.load() && c.tried_before);
    EXPECT_EQ(link->attempts.size(), 1u);
    std::lock_guard<std::mutex> g(link->m);
    EXPECT_EQ(link->commands, c.commands);
  }
}

// The greeting and the secure fields of each "SecureCommLevel".
TEST_F(kid_connector_fixture, ConnectDataFollowTheSecureLevelOfTheKid) {
  ping_times("1");
  struct case_s {
    int level;
    const char* cipher_list;  // "SSLCipherList", null: absent
    bool ssl;
    bool user;
    const char* ciphers;
  } cases[] = {
      {0, nullptr, false, false, ""},
      {1, nullptr, true, false, "AES128-SHA256"},
      {2, nullptr, true, false, "AES256-SHA256"},
      {3, "ECDHE-RSA-AES256-GCM-SHA384", true, true, "ECDHE-RSA-AES256-GCM-SHA384"},
      {3, nullptr, true, true, ""},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.level);
    cfg = std::make_unique<cfg_file_c>();
    if (c.cipher_list) cfg->add_value("SSLCipherList", c.cipher_list);
    start_master(kid_tree(level(c.level)));
    connector->start();
    EXPECT_TRUE(connector->_perform_connect());
    ASSERT_EQ(link->attempts.size(), 1u);
    const connect_seen_s& seen = link->attempts[0];
    EXPECT_EQ(seen.data.prod, z_connect_data_c::prod_replication);
    EXPECT_EQ(seen.data.cfg_id, 12u);
    EXPECT_EQ(seen.data.host_id, 2u);
    EXPECT_EQ(seen.data.from_id, 1u);
    EXPECT_TRUE(seen.data.force);
    EXPECT_EQ(seen.address, 0x7F000001u);
    EXPECT_EQ(seen.data.enable_ssl, c.ssl);
    EXPECT_EQ(seen.data.ssl_ciphers_user_config, c.user);
    EXPECT_STREQ(seen.data.ssl_ciphers.c_str() ? seen.data.ssl_ciphers.c_str() : "", c.ciphers);
    kids.reset();
  }
}

// A kid that is down: ER00069 at the first attempt of the connector, later
// losses only after the notification time-out, ER00068 and CR01521 once per
// round, IR00070 when it is back; the attempts are spaced by the back-off.
TEST_F(kid_connector_fixture, LossesAreReportedOncePerRoundAndAttemptsFollowTheBackOff) {
  ping_times("1");
  start_master();
  kids->now = 5000;
  link->codes = {zknet_new_connection_failed};
  connector->start();
  uint32_t wait = 0;
  ASSERT_TRUE(connector->has_waiting_tasks(&wait));
  connector->execute_task();  // state 0: connecting begins
  EXPECT_EQ(connector->get_state(), kid_connector_c::cs_connect);
  const int64_t before = test_clock.mono_ms();
  connector->execute_task();
  EXPECT_EQ(test_clock.mono_ms(), before);  // no wait on the pool thread
  EXPECT_EQ(notes("ER00069"), 1u);
  // The kid's name and where it was dialled.
  EXPECT_EQ(params("ER00069"), (std::vector<std::string>{"h2", "127.0.0.1", "1"}));
  EXPECT_EQ(own_commands(), std::vector<int32_t>{z_cmd::no_connection_to_kid});
  // The back-off: 0.5, 1, 2 s between attempts.
  for (uint32_t expected : {500u, 1000u, 2000u}) {
    ASSERT_TRUE(connector->has_waiting_tasks(&wait));
    EXPECT_EQ(wait, expected);
    test_clock.advance(expected);
    ASSERT_TRUE(connector->has_waiting_tasks(&wait));
    EXPECT_EQ(wait, 0u);
    connector->execute_task();
  }
  EXPECT_EQ(notes("ER00069"), 1u);
  EXPECT_EQ(notes("ER00067"), 0u);
  // Back: the loss had been reported.
  link->codes.push_back(zknet_ok);
  EXPECT_TRUE(connector->_perform_connect());
  EXPECT_EQ(notes("IR00070"), 1u);

  // A later loss: a new round, reported after two seconds without the kid.
  link->attempts.clear();
  link->codes = {zknet_new_connection_failed};
  connector->start();
  EXPECT_FALSE(connector->_perform_connect());
  kids->now += 1;
  EXPECT_FALSE(connector->_perform_connect());
  EXPECT_EQ(notes("ER00067"), 0u);
  kids->now += 1;
  EXPECT_FALSE(connector->_perform_connect());
  EXPECT_FALSE(connector->_perform_connect());
  EXPECT_EQ(notes("ER00067"), 1u);
  EXPECT_EQ(notes("ER00069"), 1u);
  EXPECT_EQ(own_commands(), (std::vector<int32_t>{z_cmd::no_connection_to_kid, z_cmd::no_connection_to_kid}));
  // Versions that do not match: once in the round.
  link->attempts.clear();
  link->codes = {zknet_versions_mismatch};
  EXPECT_FALSE(connector->_perform_connect());
  EXPECT_FALSE(connector->_perform_connect());
  EXPECT_EQ(notes("ER00068"), 1u);
  // A failed TLS handshake: once in the round, and the scenario runs on.
  link->attempts.clear();
  link->codes = {zknet_ssl_handshake_failed};
  EXPECT_FALSE(connector->_perform_connect());
  EXPECT_FALSE(connector->_perform_connect());
  EXPECT_EQ(notes("CR01521"), 1u);
  EXPECT_EQ(params("CR01521"), std::vector<std::string>{});
  const std::vector<int32_t> own = own_commands();
  EXPECT_EQ(std::count(own.begin(), own.end(), z_cmd::stop), 0);
  link->attempts.clear();
  link->codes = {zknet_ok};
  EXPECT_TRUE(connector->_perform_connect());
  EXPECT_EQ(notes("IR00070"), 2u);
}

// A proxy that fails at the connector's first attempt is named (ER00070);
// a round that begins on a version mismatch reports it only once the loss is handled.
TEST_F(kid_connector_fixture, AFailingProxyIsNamedAtTheFirstAttempt) {
  ping_times("1");
  start_master();
  link->codes = {zknet_proxy_unreachable};
  connector->start();
  EXPECT_FALSE(connector->_perform_connect());
  EXPECT_EQ(notes("ER00069"), 1u);
  EXPECT_EQ(notes("ER00070"), 1u);
  EXPECT_FALSE(connector->_perform_connect());
  EXPECT_EQ(notes("ER00070"), 1u);
}

// A connector whose reconnection is prohibited waits for nothing.
TEST_F(kid_connector_fixture, AProhibitedReconnectionMakesNoAttempt) {
  start_master();
  connector->start();
  connector->execute_task();
  connector->prohibit_reconnect();
  uint32_t wait = 0;
  EXPECT_FALSE(connector->has_waiting_tasks(&wait));
  connector->execute_task();
  EXPECT_TRUE(link->attempts.empty());
}

// The scenario file each engine level of the kid receives: as it is for the
// current engine, converted (level 3 from 16.5.6, else level 2) into a
// private ".old" file for an older one, gone afterwards, also when sending fails.
TEST_F(kid_connector_fixture, AnOlderKidGetsTheScenarioInItsFormAndTheOldFileIsGone) {
  ping_times("1");
  start_master();
  const std::string original = kids->config_dir + "/12_1.vkf";
  ASSERT_TRUE(conf->save_signed(original.c_str()));
  struct case_s {
    uint32_t version;
    int32_t code;
    bool old;
    const char* form;
  } cases[] = {
      {version_16_5_7, zknet_ok, false, "val=\"170\""},
      {version_16_5_7 | 4795, zknet_ok, false, "val=\"170\""},
      {(16u << 26) | (5u << 20) | (6u << 14) | 3, zknet_ok, true, "val=\"167\""},
      {(16u << 26) | (5u << 20) | (5u << 14), zknet_ok, true, "val=\"166\""},
      {version_15_0_0, zknet_ok, true, "val=\"166\""},
      {version_16_1_1, zknet_connection_broken, true, "val=\"166\""},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.version);
    link->files.clear();
    link->version = c.version;
    link->code = c.code;
    EXPECT_EQ(connector->_send_scenario_cfg(), c.code == zknet_ok);
    ASSERT_EQ(link->files.size(), 1u);
    const file_seen_s& sent = link->files[0];
    EXPECT_EQ(sent.kind, zft_config);
    EXPECT_EQ(sent.name, c.old ? original + ".old" : original);
    if (c.old) {
      EXPECT_EQ(sent.mode, 0600u);
    }
    EXPECT_NE(sent.text.find("\"VKF_VersionNumber\" " + std::string(c.form)), std::string::npos) << sent.text;
    EXPECT_FALSE(exists(original + ".old"));
    EXPECT_TRUE(exists(original));
    if (c.code != zknet_ok) {
      EXPECT_EQ(connector->get_state(), kid_connector_c::cs_connect);
    }
  }
}

// The configuration folder is an engine path ("C:/cfg") in the program: the
// private ".old" file is made, sent and removed through its host path.
TEST_F(kid_connector_fixture, AnOlderKidGetsTheOldScenarioFileFromAnEngineConfigFolder) {
  ping_times("1");
  start_master();
  kids->config_dir = "C:/cfg";
  const std::string host_dir = _root + "/drives/C/cfg";
  plat::make_dirs(host_dir);
  ASSERT_TRUE(conf->save_signed("C:/cfg/12_1.vkf"));
  for (const uint32_t version : {version_15_0_0, version_16_1_1}) {
    SCOPED_TRACE(version);
    link->files.clear();
    link->version = version;
    link->code = zknet_ok;
    EXPECT_TRUE(connector->_send_scenario_cfg());
    ASSERT_EQ(link->files.size(), 1u);
    EXPECT_EQ(link->files[0].name, "C:/cfg/12_1.vkf.old");
    EXPECT_EQ(link->files[0].mode, 0600u);
    EXPECT_NE(link->files[0].text.find("\"VKF_VersionNumber\" val=\"166\""), std::string::npos);
    EXPECT_FALSE(exists(host_dir + "/12_1.vkf.old"));
    EXPECT_TRUE(exists(host_dir + "/12_1.vkf"));
  }
  // Nothing of the private folders is left beside the file.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(host_dir)) entries += e.path().filename() != "12_1.vkf";
  EXPECT_EQ(entries, 0u);
}

// "GetHostEngineInformation" versions that stop a kid stopped by the cluster:
// 12.5.2 and later; anything that is not dotted numbers counts as older.
TEST(KidConnectorVersions, OnlyDottedVersionsFrom12_5_2StopTheScenario) {
  const std::pair<const char*, bool> cases[] = {
      {"16.5.7.4795", true}, {"13.0.0", true},  {"12.5.2", true},   {"12.5.1.9", false}, {"12.6.0", false},
      {"11.9.9", false},     {"16.5", false},   {"garbage", false}, {"a.b.c", false},    {"", false},
      {"16..5", false},      {"-1.2.3", false},
  };
  for (auto& [text, stops] : cases) EXPECT_EQ(kid_connector_c::version_stops_on_cs(text), stops) << text;
}

// A state answer as the kid's parent connection builds it reads back with
// the kid's state, session, time-zone bias and clock.
TEST_F(kid_connector_fixture, AStateAnswerOfTheParentConnectionReadsBack) {
  start();  // host 2, whose parent connection answers its parent
  router->stats.set_state(scenario_stats_c::st_replica_stop, false);
  router->stats.set_session_id(31);
  z_command_c ask(z_cmd::get_scenario_state, 'P', 0);
  z_command_c* answer = nullptr;
  ASSERT_TRUE(router->papa()->_build_state_answer(ask, &answer));
  std::unique_ptr<z_command_c> own(answer);
  scenario_stats_c read(12, 2);
  int32_t bias = 0x7FFF;
  int64_t clock = 0;
  ASSERT_TRUE(kid_connector_c::read_state_answer(*own, read, &bias, &clock));
  EXPECT_EQ(read.get_state(), scenario_stats_c::st_replica_stop);
  EXPECT_EQ(read.get_session_id(), 31u);
  EXPECT_NE(bias, 0x7FFF);
  EXPECT_GT(clock, 0);
  scenario_stats_c other_kid(12, 4);
  EXPECT_FALSE(kid_connector_c::read_state_answer(*own, other_kid, nullptr, nullptr));
  z_command_c empty(z_cmd::get_scenario_state, 'P', 0);
  EXPECT_FALSE(kid_connector_c::read_state_answer(empty, read, nullptr, nullptr));
}

// Without the full-system controller a full-system scenario cannot prepare
// its package: ER05028 and a stop by error that the master executes; an HA
// scenario without the HA core is told not available and stops the same way.
TEST_F(kid_connector_fixture, AScenarioThisHostCannotServeStopsByErrorWhenConnectingBegins) {
  struct case_s {
    const char* name;
    uint32_t product, application;
    const char* id;
    std::vector<std::string> params;
  } cases[] = {
      {"full system", 4, 11, "ER05028", {}},
      {"HA", 1, 13, "ER09901", {"Run"}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    start_master();
    kids->now = 100;
    conf->set_header(1, c.product, c.application, false);
    connector->start();
    connector->execute_task();
    EXPECT_EQ(notes(c.id), 1u);
    EXPECT_EQ(params(c.id), c.params);
    EXPECT_EQ(connector->get_state(), kid_connector_c::cs_wait_stop);
    EXPECT_EQ(connector->next_attempt_time(), 100 + 360);
    EXPECT_EQ(own_commands(), std::vector<int32_t>{z_cmd::stop});
    EXPECT_EQ(kids->stats.get_stop_reason(), scenario_stats_c::sr_by_error);
    EXPECT_TRUE(link->attempts.empty());
    kids.reset();
  }
}

// A scenario of no group has no group file: none is tried (no error trace of
// a file that cannot exist on every start).
TEST_F(kid_connector_fixture, AScenarioOfNoGroupSendsOnlyItsScenarioFile) {
  ping_times("1");
  std::string tree = kid_tree();
  const std::string group = "<data label=\"GroupID\" val=\"77\" type=\"Number\"/>";
  tree.erase(tree.find(group), group.size());
  start_master(tree);
  ASSERT_TRUE(conf->save_signed((kids->config_dir + "/12_1.vkf").c_str()));
  link->connected = true;
  connector->start();
  ASSERT_TRUE(connector->_run_replica());
  ASSERT_EQ(link->files.size(), 1u);
  EXPECT_EQ(link->files[0].kind, zft_config);
}

// Starting the kid: the group configuration is best effort, the scenario
// configuration is not; "Run" waits for its answer for the command's time-out.
TEST_F(kid_connector_fixture, StartingTheKidSendsItsFilesThenRun) {
  ping_times("1");
  start_master();
  kids->now = 50;
  ASSERT_TRUE(conf->save_signed((kids->config_dir + "/12_1.vkf").c_str()));
  link->connected = true;
  connector->start();
  ASSERT_TRUE(connector->_run_replica());
  ASSERT_EQ(link->files.size(), 2u);  // the group's file is missing: tried, and the start goes on
  EXPECT_EQ(link->files[0].kind, zft_group_config);
  EXPECT_EQ(link->files[1].kind, zft_config);
  EXPECT_EQ(link->commands, std::vector<int32_t>{z_cmd::run});
  EXPECT_EQ(connector->get_state(), kid_connector_c::cs_wait_run);
  EXPECT_NE(connector->awaited_command_id(), 0u);
  EXPECT_EQ(connector->next_attempt_time(), 50 + 1800);
  // An answer to "Run" without a result: connect again, after the back-off.
  z_command_c answer(z_cmd::run, 'P', 0);
  answer.set_id(connector->awaited_command_id());
  answer.set_answer(true);
  EXPECT_TRUE(connector->received_command_answer(answer));
  EXPECT_EQ(connector->get_state(), kid_connector_c::cs_connect);
  EXPECT_EQ(connector->next_attempt_time(), 0);

  // "Run" that cannot be sent: back to connecting.
  link->commands.clear();
  link->command_code = zknet_connection_broken;
  EXPECT_FALSE(connector->_run_replica());
  EXPECT_EQ(connector->get_state(), kid_connector_c::cs_connect);
  EXPECT_EQ(connector->awaited_command_id(), 0u);
  // The scenario file that cannot be sent stops the start before "Run".
  link->commands.clear();
  link->command_code = zknet_ok;
  link->code = zknet_connection_broken;
  EXPECT_FALSE(connector->_run_replica());
  EXPECT_TRUE(link->commands.empty());
}

// A kid that refuses "Run" in any way is started again after a back-off that
// grows to its bound; a link reset in between keeps it, the kid taken over ends it.
TEST_F(kid_connector_fixture, RefusedRunsAreRetriedAfterAGrowingBackOff) {
  ping_times("1");
  start_master();
  kids->now = 50;
  ASSERT_TRUE(conf->save_signed((kids->config_dir + "/12_1.vkf").c_str()));
  link->connected = true;
  connector->start();
  auto answer_run = [&](bool with_result, bool result) {
    z_command_c answer(z_cmd::run, 'P', 0);
    answer.set_id(connector->awaited_command_id());
    answer.set_answer(true);
    if (with_result) answer.data()->add_generic_value("Result", result);
    return connector->received_command_answer(answer);
  };
  const struct {
    const char* how;
    std::function<void()> refuse;
  } kinds[] = {
      {"answered without a result",
       [&] {
         ASSERT_TRUE(connector->_run_replica());
         EXPECT_TRUE(answer_run(false, false));
       }},
      {"not answered within its time-out",
       [&] {
         ASSERT_TRUE(connector->_run_replica());
         kids->now += 1800;
         connector->execute_task();
       }},
      {"its files refused",
       [&] {
         link->code = zknet_connection_broken;
         connector->_set_state(kid_connector_c::cs_start_kid);
         connector->execute_task();
         link->code = zknet_ok;
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.how);
    for (uint32_t expected : {500u, 1000u, 2000u, 4000u, 8000u, 8000u}) {
      kind.refuse();
      ASSERT_EQ(connector->get_state(), kid_connector_c::cs_connect);
      uint32_t wait = 0;
      ASSERT_TRUE(connector->has_waiting_tasks(&wait));
      EXPECT_EQ(wait, expected);
      // The link's reset starts a new round of connecting: the back-off stays.
      connector->start();
      connector->execute_task();
      ASSERT_TRUE(connector->has_waiting_tasks(&wait));
      EXPECT_EQ(wait, expected);
      test_clock.advance(expected);
      ASSERT_TRUE(connector->has_waiting_tasks(&wait));
      EXPECT_EQ(wait, 0u);
    }
    // The kid runs at last and is taken over: the next refusal waits the least.
    ASSERT_TRUE(connector->_run_replica());
    EXPECT_TRUE(answer_run(true, true));
    EXPECT_EQ(connector->get_state(), kid_connector_c::cs_taken_over);
    connector->start();
  }
  kinds[0].refuse();
  uint32_t wait = 0;
  ASSERT_TRUE(connector->has_waiting_tasks(&wait));
  EXPECT_EQ(wait, 500u);
}
