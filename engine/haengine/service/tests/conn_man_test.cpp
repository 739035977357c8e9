// Admission and dispatch of the engine's incoming connections, in process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "authentication/auth_client.h"
#include "authentication/auth_server.h"
#include "engine_children.h"
#include "engine_tree.h"
#include "executor/mng_receivers.h"
#include "fs_probe.h"
#include "generic_conf_fixture.h"
#include "group_file.h"
#include "ha_core/group_mng.h"
#include "ha_core/group_recv.h"
#include "ha_core/ha_recv.h"
#include "ha_core/zkha.h"
#include "host_root_fixture.h"
#include "loaded_conf.h"
#include "service/engine_env.h"
#include "ms_cluster/ms_cluster.h"
#include "service/rep_conn_man.h"
#include "platform/accounts.h"
#include "platform/sspi.h"
#include "platform/volumes.h"
#include "replication/rep_router.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_file.h"
#include "service/scenario_subsystems.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "test_kdc.h"
#include "trace_capture_scope.h"
#include "tlog/zktr_api.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/utl_n.h"
#include "listening.h"
#include "test_process.h"

using rep_conn_man_n::rep_conn_man_c;

namespace {

// The scenario repository as the connection manager sees it.
class fake_scenarios_c : public rep_conn_man_n::scenario_receivers_c {
 public:
  z_receiver_c* get_receiver(uint32_t id, uint64_t host) override {
    std::lock_guard<std::mutex> l(lock);
    asked.emplace_back(id, host);
    return receiver;
  }
  bool on_runtime_update_command(z_command_c&, z_command_c**) override { return false; }
  bool available() override { return present; }
  bool is_scenario_host(uint32_t id, const char* address) override {
    std::lock_guard<std::mutex> l(lock);
    for (const auto& [scenario, host] : hosts)
      if (scenario == id && host == address) return true;
    return false;
  }

  bool present = true;
  std::mutex lock;
  std::vector<std::pair<uint32_t, uint64_t>> asked;
  z_receiver_c* receiver = nullptr;
  // (scenario, address) of the scenario objects' configurations.
  std::vector<std::pair<uint32_t, std::string>> hosts;
};

// A scenario receiver whose connection can be held: it connects to a peer
// that accepts anything.
class scenario_receiver_c : public z_sender_c {
 public:
  scenario_receiver_c() : z_sender_c(1, z_connect_data_c::prod_replication, 0) { set_logon_gate(false); }
  ~scenario_receiver_c() override { duplex()->disconnect(); }
};

class accepting_peer_c : public z_connection_manager_c {
 public:
  accepting_peer_c() {
    ha_test::listening_c listening;
    _thread = std::thread([this, told = listening.callback()] { receiver_manager()->start_accept(0, told); });
    EXPECT_NE(listening.port(), 0);
  }
  ~accepting_peer_c() override {
    receiver_manager()->_interrupt();
    _thread.join();
    receiver_manager()->wait_for_handshakes();
    for (auto* r : _made) delete r;
  }
  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c&, bool*) override {
    std::lock_guard<std::mutex> l(_lock);
    auto* r = new scenario_receiver_c;
    _made.push_back(r);
    return r;
  }
  uint16_t port() { return receiver_manager()->port(); }

 private:
  std::thread _thread;
  std::mutex _lock;
  std::vector<z_receiver_c*> _made;
};

// A general-command receiver belongs to its connection.
void drop(z_receiver_c* r) {
  if (r) delete r->duplex();
}

class conn_man : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    engine_test::seed_root(_root);
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    env.management = &management;
    installed = std::make_unique<engine_env_scope_c>(env);
  }
  void TearDown() override {
    installed.reset();
    host_root_fixture::TearDown();
  }
  void configure(const std::string& text) {
    engine_test::write_file(_root + "/c.cfg", text);
    cfg.reset(new cfg_file_c);
    ASSERT_TRUE(cfg->read_this((_root + "/c.cfg").c_str(), nullptr, true));
  }
  // As the transport hands it on: the peer proved it belongs to the deployment.
  static z_connect_data_c data(int32_t prod, uint32_t cfg_id = 0, uint64_t host = 0) {
    z_connect_data_c cd;
    cd.prod = prod;
    cd.cfg_id = cfg_id;
    cd.host_id = host;
    cd.proven = true;
    return cd;
  }
  z_receiver_c* ask(rep_conn_man_c& m, z_connect_data_c& cd, const char* from = "127.0.0.1") {
    bool start = false;
    z_receiver_c* r = m._on_new_connection(utl_n::string_to_ip(from), 0x7F000001, 40000, cd, &start);
    EXPECT_TRUE(start);
    return r;
  }

  fake_scenarios_c scenarios;
  std::unique_ptr<cfg_file_c> cfg;
  // The program's management: general and loose connections.
  mng_executor_c management;
  engine_env_c env;
  std::unique_ptr<engine_env_scope_c> installed;
};

}  // namespace

TEST_F(conn_man, PermittedAddressesAdmitExactlyTheirPeers) {
  message_c refusal("WR00214");
  refusal << "127.0.0.1";
  struct row_s {
    const char* cfg;
    const char* from;
    bool admitted;
  } rows[] = {
      {"PermittedIP = 127.0.0.5\n", "127.0.0.5", true},
      {"PermittedIP = 127.0.0.5\n", "127.0.0.1", false},
      {"Other = 1\n", "127.0.0.1", true},
      {"PermittedIP = \"\"\n", "127.0.0.1", true},
      // Only unusable values: nobody, rather than everybody.
      {"PermittedIP = \"bad 10.0.0.300\"\n", "127.0.0.1", false},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(std::string(r.cfg) + r.from);
    configure(r.cfg);
    rep_conn_man_c m(&scenarios);
    z_connect_data_c cd = data(0);
    z_receiver_c* got = ask(m, cd, r.from);
    EXPECT_EQ(got != nullptr, r.admitted);
    drop(got);
    if (!r.admitted && std::string(r.from) == "127.0.0.1") {
      EXPECT_STREQ(cd.response.c_str(), refusal.text());
    }
  }
  EXPECT_NE(std::string(refusal.text()).find("127.0.0.1"), std::string::npos);

  // Every unusable value is named in the trace.
  configure("PermittedIP = \"bad 10.0.0.300\"\n");
  zktr_set_verbose(1);
  testing::internal::CaptureStdout();
  { rep_conn_man_c m; }
  const std::string trace = testing::internal::GetCapturedStdout();
  zktr_set_verbose(0);
  EXPECT_NE(trace.find("Unexpected value bad for PermittedIP"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Unexpected value 10.0.0.300 for PermittedIP"), std::string::npos) << trace;
}

TEST_F(conn_man, RefusalReachesAPeerOverTheWire) {
  configure("PermittedIP = 127.0.0.5\n");
  rep_conn_man_c m(&scenarios);
  ha_test::listening_c listening;
  std::thread accepting([&, told = listening.callback()] { m.receiver_manager()->start_accept(0, told); });
  EXPECT_NE(listening.port(), 0);
  z_sender_c client(5, 0, 0);
  z_connect_data_c cd = data(0);
  EXPECT_EQ(client.connect(0x7F000001, m.receiver_manager()->port(), cd, nullptr, nullptr, true, false),
            zknet_refused_by_remote);
  message_c refusal("WR00214");
  refusal << "127.0.0.1";
  EXPECT_STREQ(cd.response.c_str(), refusal.text());
  m.receiver_manager()->_interrupt();
  accepting.join();
}

TEST_F(conn_man, DispatchByKindOfPeer) {
  scenario_receiver_c scenario;
  scenarios.receiver = &scenario;
  configure("Other = 1\n");
  rep_conn_man_c m(&scenarios);
  struct row_s {
    int32_t prod;
    bool admitted;
    bool repository;
    const char* response;  // null: left as it came
  } rows[] = {
      {3, false, false, nullptr},
      {4, false, false, nullptr},
      {1, true, true, nullptr},
      {7, true, true, nullptr},
      {2, false, false, "This kind of connection is not available on this host"},
      {5, false, false, "This kind of connection is not available on this host"},
      {6, false, false, "This kind of connection is not available on this host"},
      {9, false, false, nullptr},  // no NAT manager in this process
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.prod);
    scenarios.asked.clear();
    z_connect_data_c cd = data(r.prod, 42, 3);
    z_receiver_c* got = ask(m, cd);
    EXPECT_EQ(got != nullptr, r.admitted);
    if (r.admitted) {
      EXPECT_EQ(got, &scenario);
    }
    if (r.repository) {
      EXPECT_EQ(scenarios.asked, (std::vector<std::pair<uint32_t, uint64_t>>{{42, 3}}));
    } else {
      EXPECT_TRUE(scenarios.asked.empty());
    }
    EXPECT_STREQ(cd.response.c_str(), r.response ? r.response : "");
  }
  z_connect_data_c cd = data(0);
  z_receiver_c* general = ask(m, cd);
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->kind(), 0);
  bool deleted = false;
  general->_on_reset_connection(deleted);
  EXPECT_TRUE(deleted);  // it goes with its connection
  drop(general);
  z_connect_data_c loose_cd = data(8, 42, 3);
  z_receiver_c* loose = ask(m, loose_cd);
  ASSERT_NE(loose, nullptr);
  EXPECT_EQ(loose->kind(), 8);
  EXPECT_TRUE(scenarios.asked.empty());  // the scenario is found per message, not per connection
  deleted = false;
  loose->_on_reset_connection(deleted);
  EXPECT_TRUE(deleted);
  drop(loose);
  {
    // Without the program's management both kinds are refused with a reason.
    engine_env_c bare;
    engine_env_scope_c bare_installed(bare);
    for (int32_t prod : {0, 8}) {
      z_connect_data_c none = data(prod);
      EXPECT_EQ(ask(m, none), nullptr);
      EXPECT_STREQ(none.response.c_str(), "This kind of connection is not available on this host");
    }
  }

  // Without scenarios, or while they are not available, a scenario peer learns why.
  rep_conn_man_c lone;
  scenarios.asked.clear();
  scenarios.present = false;
  for (rep_conn_man_c* manager : {&lone, &m}) {
    for (int32_t prod : {1, 7}) {
      z_connect_data_c s = data(prod, 42, 3);
      EXPECT_EQ(ask(*manager, s), nullptr);
      EXPECT_STREQ(s.response.c_str(), "Scenarios are not available on this host");
    }
  }
  EXPECT_TRUE(scenarios.asked.empty());
}

TEST_F(conn_man, HeldScenarioConnectionAndSplitBrainIndex) {
  configure("Other = 1\n");
  accepting_peer_c peer;
  ASSERT_NE(peer.port(), 0);
  scenario_receiver_c scenario;
  scenarios.receiver = &scenario;
  rep_conn_man_c m(&scenarios);

  // While the scenario's connection is down, any index is taken.
  struct row_s {
    bool connected;
    bool force;
    uint64_t sbp;
    bool admitted;
    uint64_t index_after;
    const char* response;  // prefix
  } rows[] = {
      {false, false, 7, true, 7, ""},
      {true, false, 9, false, 7, "Connection is held from 127.0.0.1:"},
      {true, true, 5, false, 7, "SBPReject"},
      {true, true, 7, true, 7, ""},
      {true, true, 9, true, 9, ""},
      {true, true, 0, true, 9, ""},
      {false, true, 5, true, 5, ""},
      {false, false, 0, true, 5, ""},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.connected << r.force << r.sbp);
    if (r.connected && !scenario.duplex()->is_connected()) {
      z_connect_data_c cd = data(1);
      ASSERT_EQ(scenario.connect(0x7F000001, peer.port(), cd, nullptr, nullptr, true, false), zknet_ok);
    } else if (!r.connected) {
      scenario.duplex()->disconnect();
    }
    z_connect_data_c cd = data(1, 1, 2);
    cd.force = r.force;
    cd.sbp_index = r.sbp;
    EXPECT_EQ(ask(m, cd) != nullptr, r.admitted);
    EXPECT_EQ(m.split_brain_index(), r.index_after);
    EXPECT_EQ(std::string(cd.response.c_str()).rfind(r.response, 0), 0u) << cd.response.c_str();
  }
}

// No thread-sanitizer build exists here: this stresses the index under the
// address sanitizer instead. Every forced peer carries its own index; the
// local index must end at the largest, and each refusal must have seen a
// larger local index at its time.
TEST_F(conn_man, SplitBrainIndexStaysConsistentUnderConcurrentForcedConnections) {
  configure("Other = 1\n");
  accepting_peer_c peer;
  scenario_receiver_c scenario;
  scenarios.receiver = &scenario;
  z_connect_data_c held = data(1);
  ASSERT_EQ(scenario.connect(0x7F000001, peer.port(), held, nullptr, nullptr, true, false), zknet_ok);
  rep_conn_man_c m(&scenarios);
  constexpr int threads = 8, per_thread = 200;
  std::atomic<int> refused{0}, broken{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 rnd(t);
      for (int i = 0; i < per_thread; ++i) {
        z_connect_data_c cd = data(1, 1, 2);
        cd.force = true;
        cd.sbp_index = 1 + rnd() % 1000;
        bool start = true;
        const uint64_t before = m.split_brain_index();
        z_receiver_c* r = m._on_new_connection(0x7F000001, 0x7F000001, 1, cd, &start);
        const uint64_t after = m.split_brain_index();
        if (!r) {
          ++refused;
          if (after <= cd.sbp_index) ++broken;  // refused though not behind
        } else if (after < cd.sbp_index || after < before) {
          ++broken;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  uint64_t largest = 0;
  for (int t = 0; t < threads; ++t) {
    std::mt19937_64 rnd(t);
    for (int i = 0; i < per_thread; ++i) largest = std::max<uint64_t>(largest, 1 + rnd() % 1000);
  }
  EXPECT_EQ(m.split_brain_index(), largest);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(refused.load(), 0);
}

namespace {

// The repository's side of run-time configuration changes.
class updating_scenarios_c : public fake_scenarios_c {
 public:
  bool on_runtime_update_command(z_command_c& c, z_command_c** answer) override {
    updates.push_back(c.get_type());
    auto* a = new z_command_c(c.get_type(), 'R', 0);
    a->set_answer(true);
    *answer = a;
    return true;
  }
  std::vector<int32_t> updates;
};

// A general receiver whose connection finished a logon exchange at a level.
class logged_on_receiver_c : public basic_receiver_c {
 public:
  logged_on_receiver_c(rep_conn_man_n::scenario_receivers_c* scenarios, int32_t level)
      : basic_receiver_c(scenarios) {
    _permission_level.store(level);
  }
};

}  // namespace

TEST_F(conn_man, GeneralCommandsAreAuthenticatedHandedOnOrAnsweredAsUnavailable) {
  updating_scenarios_c repository;
  auto* receiver = new logged_on_receiver_c(&repository, 3);
  struct row_s {
    int32_t type;
    bool result;
    const char* value;  // a value the answer carries; null: no answer
  } rows[] = {
      {28, true, "ID"},       // the target query of the logon exchange
      {54, false, "Reason"},  // a general command this engine does not carry out
      {103, true, ""},        // handed to the scenario repository
      {104, true, ""},
      {1, false, nullptr},    // a scenario command has no business here
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.type);
    z_command_c command(r.type, 'R', 0);
    command.set_from_id(5);  // the management side names itself, as its sender does
    if (r.type == 28) command.data()->add_generic_value("Type", 2);
    command.data()->add_generic_value("ScenarioID", 7u);
    command.data()->add_generic_value("HostIndex", 1u);  // the master's copy
    z_command_c* answer = nullptr;
    EXPECT_EQ(receiver->_on_receive_z_command(command, &answer), r.result);
    EXPECT_EQ(answer != nullptr, r.value != nullptr);
    if (answer && *r.value) {
      EXPECT_TRUE(answer->data()->get_generic_value(r.value));
    }
    if (answer && r.type == 54) {
      bool result = true;
      EXPECT_TRUE(answer->data()->get_generic_value("Result", result));
      EXPECT_FALSE(result);
    }
    delete answer;
  }
  EXPECT_EQ(repository.updates, (std::vector<int32_t>{103, 104}));
  repository.present = false;
  z_command_c verify(103, 'R', 0);
  verify.set_from_id(5);
  verify.data()->add_generic_value("ScenarioID", 7u);
  verify.data()->add_generic_value("HostIndex", 1u);
  z_command_c* answer = nullptr;
  EXPECT_FALSE(receiver->_on_receive_z_command(verify, &answer));  // no repository: not available
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(answer->data()->get_generic_value("Reason"));
  delete answer;
  delete receiver->duplex();
}

TEST_F(conn_man, RuntimeChangeNeedsFullRightsOnTheMasterAndTheParentOnAReplica) {
  updating_scenarios_c repository;
  struct row_s {
    int32_t level;
    unsigned host;  // whose copy is changed
    const char* reason;
  } rows[] = {
      {0, 1, "The command needs a logon with full rights"},
      {2, 1, "The command needs a logon with full rights"},
      // A replica's copy is its parent engine's to change, whatever the logon.
      {3, 2, "The command is accepted only from the scenario's parent host"},
      {0, 2, "The command is accepted only from the scenario's parent host"},
  };
  for (const row_s& r : rows) {
    for (int32_t type : {103, 104}) {
      SCOPED_TRACE(testing::Message() << type << " level " << r.level << " host " << r.host);
      auto* receiver = new logged_on_receiver_c(&repository, r.level);
      z_command_c command(type, 'R', 0);
      command.data()->add_generic_value("ScenarioID", 7u);
      command.data()->add_generic_value("HostIndex", r.host);
      z_command_c* answer = nullptr;
      EXPECT_FALSE(receiver->_on_receive_z_command(command, &answer));
      ASSERT_NE(answer, nullptr);
      utl_stream_c reason;
      EXPECT_TRUE(answer->data()->get_generic_value("Reason", reason));
      EXPECT_STREQ(reason.c_str(), r.reason);
      delete answer;
      delete receiver->duplex();
    }
  }
  EXPECT_TRUE(repository.updates.empty());
}

TEST_F(conn_man, UpdatedScenarioFileIsStoredInTheConfigurationDirectory) {
  const std::string dir = replicators_repository_c::config_dir(rep_conn_man_n::port());
  std::string host_dir;
  ASSERT_TRUE(plat::map_engine_path(dir, &host_dir, false));
  struct row_s {
    int32_t kind;
    bool with_host;
    int32_t level;  // of the sender's logon
    bool stored;
    unsigned scenario = 7;
    bool flush_fails = false;
  } rows[] = {{zft_updated_config, true, 3, true},
              {zft_updated_config, false, 3, false},
              {zft_misc, true, 3, false},
              // The master's copy is the management side's, logged on with full rights.
              {zft_updated_config, true, 2, false},
              {zft_updated_config, true, 0, false},
              // A scenario this host does not have.
              {zft_updated_config, true, 3, false, 8},
              // Not acknowledged unless it is on disk in its place.
              {zft_updated_config, true, 3, false, 7, true}};
  // What the receiver flushed, and whether flushing fails.
  fs_probe_c probe;
  plat::fs_scope_c probed(probe);
  replicators_repository_c repository;
  env.repository = &repository;
  replicator_c* seven = repository.create_replicator(7, 1);
  rep_router_c::remove_executor(rep_router_c::replicator_pool, seven->thread_provider());
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.kind << r.with_host << r.level << " " << r.scenario);
    auto* receiver = new logged_on_receiver_c(nullptr, r.level);
    const std::string received = _root + "/received.tmp";
    engine_test::write_file(received, "<scenario/>");
    z_file_c file(r.kind, received.c_str(), 'R', 0);
    file.data()->add_generic_value("ScenarioID", r.scenario);
    if (r.with_host) file.data()->add_generic_value("HostIndex", 1u);
    probe.forget();
    probe.clear();
    if (r.flush_fails) probe.add({plat::fs_step_e::sync, "*", EIO, 1, 0});
    EXPECT_EQ(receiver->_on_receive_z_file(file, nullptr), r.stored);
    EXPECT_FALSE(exists(received));  // never left behind
    const std::string target = dir + "/" + std::to_string(r.scenario) + "_1_updated.vkf";
    EXPECT_EQ(exists(target), r.stored);
    if (r.stored) {
      EXPECT_EQ(engine_test::read_file(target), "<scenario/>");
      const std::vector<std::string> flushed = probe.durable();
      EXPECT_NE(std::find(flushed.begin(), flushed.end(), "sync_dir " + host_dir), flushed.end())
          << "the directory that took the file is flushed";
    }
    ::unlink(target.c_str());
    delete receiver->duplex();
  }
  env.repository = nullptr;
}

namespace {

class cluster_node_c : public ms_cluster_c {
 public:
  bool is_cluster() override { return true; }
  bool is_group_ready(const char* ip, std::string* group) override {
    asked = ip;
    *group += owner;
    return ready;
  }
  std::string owner, asked;
  bool ready = false;
};

}  // namespace

// On a cluster node a connection is taken only on the address of a group that
// is ready here; the DNS-flag peer passes the check.
TEST_F(conn_man, OnAClusterNodeOnlyAReadyGroupsAddressTakesConnections) {
  configure("Other = 1\n");
  cluster_node_c node;
  engine_env_c env;
  env.cluster = &node;
  engine_env_scope_c installed(env);
  rep_conn_man_c m(&scenarios);
  message_c no_group("ER00432");
  no_group << "127.0.0.1";
  message_c not_ready("IR00215");
  not_ready << "SQL Group";
  struct case_s {
    const char* owner;
    bool ready;
    std::string response;
  } cases[] = {{"", false, no_group.text()},
               {"SQL Group", false, not_ready.text()},
               // Past the check, it meets this environment's missing management receiver.
               {"SQL Group", true, "This kind of connection is not available on this host"}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.response);
    node.owner = c.owner;
    node.ready = c.ready;
    z_connect_data_c management = data(0);
    EXPECT_EQ(ask(m, management), nullptr);
    EXPECT_EQ(node.asked, "127.0.0.1");
    EXPECT_EQ(management.response.c_str(), c.response);
  }
  // "Prod" 5 passes the cluster check (and meets the missing HA receiver).
  node.ready = false;
  z_connect_data_c dns_flag = data(5);
  EXPECT_EQ(ask(m, dns_flag), nullptr);
  EXPECT_STREQ(dns_flag.response.c_str(), "This kind of connection is not available on this host");
}

TEST_F(conn_man, GeneralReceiverWhoseConnectionNeverCameIsDeleted) {
  configure("Other = 1\n");
  rep_conn_man_c m(&scenarios);
  z_connect_data_c cd = data(0);
  z_receiver_c* r = ask(m, cd);
  ASSERT_NE(r, nullptr);
  // The leak checker fails this test if the receiver and its connection stay.
  m.receiver_manager()->_on_not_attached(r->duplex());
  // A scenario's receiver belongs to its scenario and is left alone.
  scenario_receiver_c scenario;
  m.receiver_manager()->_on_not_attached(scenario.duplex());
}

// ---- a run-time change sent to a real engine ----------------------------------------

namespace {

constexpr const char16_t* alice_pw16 = u"Secret-Pass-Word-77";
constexpr const char* alice_pw = "Secret-Pass-Word-77";

// The private KDC points these at its folder; they are put back afterwards.
class kerberos_env_c {
 public:
  kerberos_env_c() {
    for (const char* name : names)
      if (const char* v = std::getenv(name)) _saved.emplace_back(name, v);
  }
  ~kerberos_env_c() {
    for (const char* name : names) unsetenv(name);
    for (const auto& [name, value] : _saved) setenv(name.c_str(), value.c_str(), 1);
  }
  kerberos_env_c(const kerberos_env_c&) = delete;
  kerberos_env_c& operator=(const kerberos_env_c&) = delete;

 private:
  static constexpr const char* names[] = {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5RCACHEDIR"};
  std::vector<std::pair<std::string, std::string>> _saved;
};

// The engine at port, on this process's host root, takes alice's tickets:
// its domain, alice in its users group, its service key.
void let_alice_log_on(test_kdc_c& kdc, uint16_t port) {
  ASSERT_TRUE(kdc.add_user("alice", alice_pw));
  plat::domain_config_s c;
  c.computer = "ENGINE";
  c.dns_host = "engine.test";
  ASSERT_TRUE(plat::set_domain_config(c));
  ASSERT_EQ(plat::net_user_add(nullptr, u"alice", alice_pw16, plat::UF_NORMAL_ACCOUNT), 0u);
  ASSERT_EQ(plat::net_local_group_add(nullptr, u"Keldrane TDX Users"), 0u);
  ASSERT_EQ(plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"alice"}), 0u);
  ASSERT_TRUE(kdc.add_service(plat::engine_spn(port), plat::engine_key_table_path()));
}

// alice, in the engine users group, logs on with her ticket over sender; the
// level the engine at port granted (-1 when the exchange broke off).
int log_on_as_alice(test_kdc_c& kdc, z_sender_c& sender, uint16_t port) {
  const std::string ccache = "FILE:" + kdc.dir() + "/alice.ccache";
  if (!kdc.kinit("alice", alice_pw, ccache)) return -1;
  setenv("KRB5CCNAME", ccache.c_str(), 1);
  authentication_client_c client;
  if (!client.set_credentials(0, nullptr, nullptr, nullptr)) return -1;
  z_command_c request(z_cmd::authentication, 'R', 1);
  request.data()->add_generic_value("auth_id", 1ull);
  if (!client.authorize_start(request.data(), plat::engine_spn(port).c_str())) return -1;
  for (int i = 0; i < 4; ++i) {
    z_command_c reply;
    if (sender.send_command_sync(request, &reply) != zknet_ok) return -1;
    authentication_server_c::response_s r;
    r.load_from_xml_tree(reply.data());
    bool more = false;
    char text[4096] = {};
    if (!client.authorize_continue(&r, request.data(), &more, text) || !more) break;
  }
  return client.granted_level();
}

std::string reason_of(z_c& answer) {
  utl_stream_c reason;
  return answer.data()->get_generic_value("Reason", reason) ? reason.c_str() : "";
}

}  // namespace

// Management connections still open, or just closed, when the engine stops:
// their receivers go with the engine (the sanitizers' leak check at its exit).
TEST_F(conn_man, ManagementConnectionsOpenAtTheStopGoWithTheEngine) {
  const uint16_t port = engine_test::free_port();
  engine_test::child_s engine = engine_test::start_engine({"-p", std::to_string(port)}, _root, {});
  ASSERT_TRUE(engine.ready()) << engine.failure();
  std::vector<std::unique_ptr<z_sender_c>> senders;
  for (int i = 0; i < 4; ++i) {
    auto sender = std::make_unique<z_sender_c>(9, z_connect_data_c::prod_management, 0);
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_management;
    ASSERT_EQ(sender->connect(0x7F000001, port, cd, nullptr, nullptr, true, false), zknet_ok);
    senders.push_back(std::move(sender));
  }
  // One is closed right before the stop, the others stay open across it.
  senders.front()->duplex()->disconnect();
  EXPECT_EQ(engine.stop(), 0) << engine.output();
  // Each link's receiving thread is done with its sender before the sender goes
  // (the reset it reported called the sender's own override).
  for (auto& s : senders) s->duplex()->disconnect();
}

TEST_F(conn_man, AnEngineTakesARuntimeChangeOfItsMasterCopyOnlyAfterALogonWithFullRights) {
  engine_test::write_file(_root + "/haengine.cfg", "ConfigDir = \"C:/cfg\"\n");
  kerberos_env_c restored;
  test_kdc_c kdc;
  ASSERT_TRUE(kdc.start("HA.TEST"));
  const uint16_t port = engine_test::free_port();
  ASSERT_NO_FATAL_FAILURE(let_alice_log_on(kdc, port));
  engine_test::child_s engine = engine_test::start_engine(
      {"-p", std::to_string(port)}, _root, {"KRB5CCNAME=FILE:" + kdc.dir() + "/engine.ccache"});
  ASSERT_TRUE(engine.ready()) << engine.failure();
  const std::string target = host("cfg/config_" + std::to_string(port) + "/7_1_updated.vkf");

  z_sender_c sender(9, z_connect_data_c::prod_management, 0);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_management;
  ASSERT_EQ(sender.connect(0x7F000001, port, cd, nullptr, nullptr, true, false), zknet_ok);
  // What the management side sends: the updated file, then 103 and 104.
  // Before a logon the file is refused before any of it is written (33).
  auto send_file = [&](int32_t expected = zknet_ok) {
    const std::string name = _root + "/updated.vkf";
    engine_test::write_file(name, "<scenario/>");
    z_file_c file(zft_updated_config, name.c_str(), 'R', 1);
    file.data()->add_generic_value("ScenarioID", 7u);
    file.data()->add_generic_value("HostIndex", 1u);
    z_data_c reply;
    EXPECT_EQ(sender.send_file_sync(file, &reply), expected);
    bool kept = false;
    EXPECT_EQ(reply.get_generic_value("Result", kept), expected == zknet_ok);
    return kept;
  };
  auto send_command = [&](int32_t type) {
    z_command_c command(type, 'R', 1);
    command.data()->add_generic_value("ScenarioID", 7u);
    command.data()->add_generic_value("HostIndex", 1u);
    z_command_c answer;
    EXPECT_EQ(sender.send_command_sync(command, &answer), zknet_ok);
    return reason_of(answer);
  };

  // Without a logon nothing is taken.
  EXPECT_FALSE(send_file(zknet_permission_denied));
  EXPECT_FALSE(exists(target));
  for (int32_t type : {103, 104}) EXPECT_EQ(send_command(type), "The command needs a logon with full rights");
  // A replica's copy is only its parent's to change.
  {
    z_command_c command(103, 'R', 1);
    command.data()->add_generic_value("ScenarioID", 7u);
    command.data()->add_generic_value("HostIndex", 2u);
    z_command_c answer;
    EXPECT_EQ(sender.send_command_sync(command, &answer), zknet_ok);
    EXPECT_EQ(reason_of(answer), "The command is accepted only from the scenario's parent host");
  }

  ASSERT_EQ(log_on_as_alice(kdc, sender, port), 3);

  // Now the commands reach the scenarios (which have none here); the file
  // names a scenario this engine does not have, so it is not stored.
  EXPECT_FALSE(send_file());
  EXPECT_FALSE(exists(target));
  for (int32_t type : {103, 104}) {
    const std::string reason = send_command(type);
    EXPECT_EQ(reason.find("logon"), std::string::npos) << reason;
  }
  sender.duplex()->disconnect();
  EXPECT_EQ(engine.stop(), 0) << engine.output();
  kdc.stop();
}

// Two engines of scenario 12, each in its own process: the master (with the
// doubles of the subsystems a run needs) and its replica (the program). A
// change of the running scenario comes from the management side to the
// master, which passes it on to the replica; the replica takes it only from
// its parent.
TEST_F(conn_man, ARunTimeChangeOfTheMasterReachesItsReplicaAndOnlyThroughIt) {
  kerberos_env_c restored;
  test_kdc_c kdc;
  ASSERT_TRUE(kdc.start("HA.TEST"));
  const uint16_t master_port = engine_test::free_port(), replica_port = engine_test::free_port();
  ASSERT_NO_FATAL_FAILURE(let_alice_log_on(kdc, master_port));
  // No logon between the engines; spool and configuration on drive C.
  auto kind = [](const char* program, const char* name, const char* root) {
    ha_test::engine_kind_s k;
    k.program = program;
    k.name = name;
    k.messages = PROJECT_MESS_TXT;
    k.settings = "ConfigDir = \"C:/cfg\"\nSpoolDirectory = \"C:/spool\"\nEnableMasterAuth = False\nEnableAuth = False\n";
    k.volumes = "C: = drives/C\n";
    k.dirs = {root, "spool"};
    k.sender = Z_SENDER_PATH;
    return k;
  };
  const ha_test::engine_tree_c master_tree(kind(HAENGINE_DOUBLES_PATH, "haengine_doubles", "data"));
  const ha_test::engine_tree_c replica_tree(kind(HAENGINE_PATH, "haengine", "copy"));
  const std::string r = _root + "/r";
  master_tree.seed(_root, master_port);
  replica_tree.seed(r, replica_port);
  // Both hosts' notification settings: the action that registers them again.
  auto scenario = [&](const std::string& notify) {
    const std::string props = "<object label=\"EventNotification\" id=\"1120\" status=\"" + notify + "\"/>";
    return ha_test::scenario_file(
        {.id = 12, .name = "S12"}, "",
        ha_test::local_node(1, master_port, "C:/data", props, ha_test::local_node(2, replica_port, "C:/copy", props)));
  };
  engine_test::write_file(ha_test::engine_tree_c::config_dir(_root, master_port) + "/12_1.vkf", scenario("False"));
  ha_test::process_c replica = replica_tree.start(r, replica_port);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  ha_test::process_c master =
      master_tree.start(_root, master_port, {"KRB5CCNAME=FILE:" + kdc.dir() + "/engine.ccache"});
  ASSERT_TRUE(master.ready()) << master.failure();
  const std::string run = master_tree.send(_root, master_port, "Run");
  ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run;
  ASSERT_TRUE(ha_test::engine_tree_c::wait_running(r, replica_port, std::chrono::seconds(120)))
      << replica_tree.trace(r) << "\n----- master\n" << master_tree.trace(_root);

  const std::string updated = _root + "/updated.vkf";
  engine_test::write_file(updated, scenario("True"));
  struct sent_s {
    bool file_kept = false;
    std::vector<std::string> results;  // of 103 and 104: "True", or the reason
  };
  // A peer without a logon that has not proved itself an engine of the
  // deployment has its file refused before any of it is written (33).
  auto send_change = [&](z_sender_c& sender, uint64_t host, int32_t file_status = zknet_ok) {
    sent_s sent;
    z_file_c file(zft_updated_config, updated.c_str(), 'R', 1);
    file.data()->add_generic_value("ScenarioID", 12u);
    file.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(host));
    z_data_c reply;
    EXPECT_EQ(sender.send_file_sync(file, &reply), file_status);
    reply.get_generic_value("Result", sent.file_kept);
    for (int32_t type : {z_cmd::verify_runtime_updated_conf, z_cmd::apply_runtime_updated_conf}) {
      z_command_c command(type, 'R', 1);
      command.data()->add_generic_value("ScenarioID", 12u);
      command.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(host));
      z_command_c answer;
      EXPECT_EQ(sender.send_command_sync(command, &answer), zknet_ok);
      bool result = false;
      answer.data()->get_generic_value("Result", result);
      sent.results.push_back(result ? "True" : reason_of(answer));
    }
    sender.duplex()->disconnect();
    return sent;
  };
  // engine: the peer proves it belongs to the deployment, as an engine does.
  auto connect = [](z_sender_c& sender, uint16_t port, bool engine = false) {
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_management;
    cd.engine_auth = engine;
    return sender.connect(0x7F000001, port, cd, nullptr, nullptr, true, false);
  };
  const std::string replica_file = ha_test::engine_tree_c::config_dir(r, replica_port) + "/12_2.vkf";
  const std::string replica_before = engine_test::read_file(replica_file);
  ASSERT_NE(replica_before.find("status=\"False\""), std::string::npos) << replica_before;

  // An engine of the deployment that is not the replica's parent changes
  // nothing there, and neither does a peer at the parent's address that has
  // not proved itself an engine of the deployment.
  const std::string refusal = "The command is accepted only from the scenario's parent host";
  {
    configure("BindSourceIP = \"127.0.0.3\"\n");
    z_sender_c stranger(9, z_connect_data_c::prod_management, 0);
    ASSERT_EQ(connect(stranger, replica_port, true), zknet_ok);
    const sent_s sent = send_change(stranger, 2);
    EXPECT_FALSE(sent.file_kept);
    EXPECT_EQ(sent.results, (std::vector<std::string>{refusal, refusal}));
    cfg.reset();
  }
  {
    z_sender_c unproven(9, z_connect_data_c::prod_management, 0);
    ASSERT_EQ(connect(unproven, replica_port), zknet_ok);
    const sent_s sent = send_change(unproven, 2, zknet_permission_denied);
    EXPECT_FALSE(sent.file_kept);
    EXPECT_EQ(sent.results, (std::vector<std::string>{refusal, refusal}));
  }
  EXPECT_EQ(engine_test::read_file(replica_file), replica_before);
  EXPECT_NE(replica_tree.trace(r).find("Configuration change of scenario 12 host 2 refused from 127.0.0.3"),
            std::string::npos);

  // The logged-on super user changes the master; the master changes its replica.
  z_sender_c management(9, z_connect_data_c::prod_management, 0);
  ASSERT_EQ(connect(management, master_port), zknet_ok);
  ASSERT_EQ(log_on_as_alice(kdc, management, master_port), 3);
  const sent_s sent = send_change(management, 1);
  EXPECT_TRUE(sent.file_kept);
  EXPECT_EQ(sent.results, (std::vector<std::string>{"True", "True"}))
      << master_tree.trace(_root) << "\n----- replica\n" << replica_tree.trace(r);
  const std::string master_file =
      engine_test::read_file(ha_test::engine_tree_c::config_dir(_root, master_port) + "/12_1.vkf");
  EXPECT_EQ(master_file.find("status=\"False\""), std::string::npos) << master_file;
  const std::string replica_after = engine_test::read_file(replica_file);
  EXPECT_NE(replica_after.find("EventNotification\" id=\"1120\" status=\"True\""), std::string::npos) << replica_after;
  EXPECT_EQ(replica_after.find("status=\"False\""), std::string::npos) << replica_after;
  for (const std::string& t : {master_tree.trace(_root), replica_tree.trace(r)}) {
    EXPECT_EQ(t.find("ER09004"), std::string::npos);
    EXPECT_EQ(t.find("ER09005"), std::string::npos);
  }
  EXPECT_EQ(master.stop(), 0);
  EXPECT_EQ(replica.stop(), 0);
  kdc.stop();
}

namespace {

// The HA core as the connection manager reads it: the record of scenario 42.
class held_core_c : public zkha_c {
 public:
  ~held_core_c() override { end_queues(); }
  void _save_state_on_disk(const std::vector<service_entry_s>*) override {}
  void set_task_on_restart(uint32_t, uint64_t, bool) override {}
  bool mark_replication_end(uint32_t) override { return false; }
  bool prepare_switchover(uint32_t, uint64_t) override { return false; }
  bool stop_scenario(uint32_t, uint64_t, bool) override { return false; }
  bool start_scenario(uint32_t, uint32_t, bool) override { return false; }
  bool send_command(uint32_t, z_command_c&, uint64_t) override { return false; }
  bool clear_txf(uint32_t, uint64_t) override { return false; }
};

class ha_subsystems_c : public scenario_subsystems_c {
 public:
  explicit ha_subsystems_c(zkha_c& core) : _core(core) {}
  zkha_c* zkha() override { return &_core; }

 private:
  zkha_c& _core;
};

std::unique_ptr<scenario_conf_c> ha_conf() {
  using ha_test::xml_data;
  const std::string text = ha_test::scenario_file(
      {.id = 42, .name = "H", .product = "Ha"}, "",
      ha_test::repl_node(1, xml_data("Data_IP", "10.1.1.1", "IPAddr"), ha_test::repl_node(2, "")));
  return ha_test::loaded_conf(text);
}

}  // namespace

// HA connections ("Prod" 2 and 5) are taken only from a proven peer at an
// address of a host of the scenario they name ("IP" or "Data_IP" of any
// host); every refusal says why and is traced.
TEST_F(conn_man, HaConnectionsComeOnlyFromTheScenariosHosts) {
  scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  held_core_c core;
  auto conf = ha_conf();
  ASSERT_NE(conf, nullptr);
  core.add_running_scenario(*conf, 1, 5);
  ha_subsystems_c subsystems(core);
  env.subsystems = &subsystems;
  rep_conn_man_c m(&scenarios);
  scenarios.hosts = {{44, "10.0.0.5"}};
  struct row_s {
    int32_t prod;
    uint32_t cfg_id;
    const char* from;
    bool proven;
    bool admitted;
    const char* response;
  } rows[] = {
      {2, 42, "10.0.0.1", true, true, ""},
      {5, 42, "10.1.1.1", true, true, ""},
      {2, 42, "10.0.0.2", true, true, ""},
      {2, 42, "10.0.0.9", true, false, "HA connection refused: 10.0.0.9 is no host of scenario 42"},
      {2, 43, "10.0.0.1", true, false, "HA connection refused: scenario 43 is no HA scenario of this host"},
      // Not in the HA core's record, but a host in the scenario's configuration.
      {2, 44, "10.0.0.5", true, true, ""},
      {5, 44, "10.0.0.5", true, true, ""},
      {2, 44, "10.0.0.6", true, false, "HA connection refused: scenario 44 is no HA scenario of this host"},
      {2, 44, "10.0.0.5", false, false, "The peer has not proved it belongs to this deployment"},
      {2, 42, "10.0.0.1", false, false, "The peer has not proved it belongs to this deployment"},
      {5, 42, "10.0.0.1", false, false, "The peer has not proved it belongs to this deployment"},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(std::string(r.from) + " kind " + std::to_string(r.prod) + " scenario " + std::to_string(r.cfg_id));
    z_connect_data_c cd = data(r.prod, r.cfg_id, 2);
    cd.proven = r.proven;
    trace_capture_c trace;
    z_receiver_c* got = ask(m, cd, r.from);
    EXPECT_EQ(got != nullptr, r.admitted);
    EXPECT_STREQ(cd.response.c_str(), r.response);
    if (got) {
      auto* receiver = dynamic_cast<ha_recv_c*>(got);
      ASSERT_NE(receiver, nullptr);
      EXPECT_EQ(receiver->scenario_id(), r.cfg_id);
      EXPECT_EQ(receiver->own_id(), 2u);
      bool deleted = false;
      got->_on_reset_connection(deleted);
      EXPECT_TRUE(deleted);  // it goes with its connection
      drop(got);
    } else if (r.proven) {
      EXPECT_TRUE(trace.holds("refused")) << trace.text();
    }
  }
  EXPECT_TRUE(scenarios.asked.empty());
  env.subsystems = nullptr;
  scenario_conf_env().index_tables = nullptr;
}

// Group connections ("Prod" 6) are taken only from a proven engine at an
// address of a host of a scenario of the group they name, started here; a
// whole-group switch-over ("FrmId" 4294967294) never on such a connection.
TEST_F(conn_man, GroupConnectionsComeOnlyFromProvenHostsOfTheGroup) {
  ASSERT_NE(generic_conf_test::shared_generic_conf(), nullptr);
  scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  held_core_c core;
  ha_subsystems_c subsystems(core);
  env.subsystems = &subsystems;
  group_test::group_s g;
  g.members = {{1, 101, "10.0.0.1", "10.0.0.9", {}, true}, {2, 102, "10.0.0.2", "10.0.0.9", {}, true}};
  plat::make_dirs(_root + "/drives/C/cfg");
  put("cfg/7.vkf", group_test::group_text(g));
  core.groups().init("C:/cfg", nullptr);
  ASSERT_TRUE(core.groups().start_group(7));
  rep_conn_man_c m(&scenarios);
  struct row_s {
    uint32_t group;
    uint64_t from_index;
    const char* from;
    bool proven;
    bool admitted;
    const char* response;
  } rows[] = {
      {7, 0, "10.0.0.2", true, true, ""},
      {7, 1, "10.0.0.9", true, true, ""},
      {7, 0, "10.0.0.9", false, false, "The peer has not proved it belongs to this deployment"},
      {7, 0, "10.0.0.5", true, false, "Group connection refused: the address is no host of a scenario of group 7 here"},
      {8, 0, "10.0.0.2", true, false, "Group connection refused: the address is no host of a scenario of group 8 here"},
      {7, 4294967294ull, "10.0.0.2", true, false,
       "Group connection refused: a whole-group switch-over comes only from a logged-on management connection"},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(std::string(r.from) + " group " + std::to_string(r.group));
    z_connect_data_c cd = data(z_connect_data_c::prod_group, r.group);
    cd.from_id = r.from_index;
    cd.proven = r.proven;
    z_receiver_c* got = ask(m, cd, r.from);
    EXPECT_EQ(got != nullptr, r.admitted);
    EXPECT_STREQ(cd.response.c_str(), r.response);
    if (got) {
      EXPECT_NE(dynamic_cast<group_recv_c*>(got), nullptr);
      bool deleted = false;
      got->_on_reset_connection(deleted);
      EXPECT_TRUE(deleted);
      drop(got);
    }
  }
  env.subsystems = nullptr;
  scenario_conf_env().index_tables = nullptr;
}
