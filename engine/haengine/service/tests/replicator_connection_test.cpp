#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host_root_fixture.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "platform/clock.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "transport/ack.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_connection_manager.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "listening.h"
#include "live_threads.h"
#include "test_process.h"
#include "wait_for.h"

namespace {

// The listening side as the engine's connection manager has it for scenario
// connections: the repository's receiver of the named scenario.
class scenario_manager_c : public z_connection_manager_c {
 public:
  explicit scenario_manager_c(replicators_repository_c& repository) : _repository(repository) {}
  ~scenario_manager_c() override { receiver_manager()->wait_for_handshakes(); }
  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c& cd, bool*) override {
    if (cd.prod != z_connect_data_c::prod_replication && cd.prod != z_connect_data_c::prod_additional_stream)
      return nullptr;
    if (!by_peer) return _repository.get_receiver(cd.cfg_id, cd.host_id);
    // Every client is at the loopback address: the host it names stands for its address.
    std::string refusal;
    z_receiver_c* r =
        _repository.get_receiver_for_peer(cd.cfg_id, cd.host_id, ("10.0.0." + std::to_string(cd.from_id)).c_str(), refusal);
    cd.response.truncate(0);
    cd.response << refusal.c_str();
    return r;
  }
  // As the engine's scenario connections: within the bounds on unconfigured objects.
  std::atomic<bool> by_peer{false};

 private:
  replicators_repository_c& _repository;
};

// The managing side: keeps the answers that come back (the master's own
// notifications come up on the same connection, and are left out).
class client_c : public z_sender_c {
 public:
  client_c() : z_sender_c(rep_router_c::papa_of_master, z_connect_data_c::prod_replication, 0) {}
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    if (answer) *answer = nullptr;
    if (!command.is_answer() && command.get_type() == z_cmd::notification) return true;
    {
      std::lock_guard<std::mutex> l(m);
      answers.push_back(std::make_unique<z_command_c>(command));
    }
    cv.notify_all();
    return true;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::unique_ptr<z_command_c>> answers;
};

class connection_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
  }
  void TearDown() override {
    // The scenarios the connections made (retired ones too) stay in the
    // process's table: released here, as the engine does at its end, so that
    // each connection's receiving thread is joined.
    replicators_repository_c().release();
    notifier_c::done();
    host_root_fixture::TearDown();
  }
};

}  // namespace

TEST_F(connection_fixture, AScenarioAnswersOnTheConnectionItWasReachedBy) {
  cfg_file_c cfg;
  cfg.add_value("CommandTimeout", 10);
  zknet_ack_processor_c::forget_settings();
  replicators_repository_c repository;
  scenario_manager_c manager(repository);
  ha_test::listening_c listening;
  std::thread accepting([&, told = listening.callback()] { manager.receiver_manager()->start_accept(0, told); });
  uint16_t port = listening.port();
  ASSERT_NE(port, 0);

  client_c client;
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  cd.cfg_id = 12;
  cd.host_id = 1;
  ASSERT_EQ(client.connect(0x7F000001, port, cd, nullptr, nullptr, true, false), zknet_ok);
  ASSERT_NE(repository.get_replicator(12, 1), nullptr);

  z_command_c run(1, 'P', 0);
  run.set_id(4711);
  uint32_t handle = 0;
  ASSERT_EQ(client.send_command_async(run, handle), zknet_ok);
  {
    std::unique_lock<std::mutex> l(client.m);
    ASSERT_TRUE(client.cv.wait_for(l, std::chrono::seconds(60), [&] { return !client.answers.empty(); }));
    z_command_c& answer = *client.answers.front();
    EXPECT_TRUE(answer.is_answer());
    EXPECT_EQ(answer.get_type(), 1);
    EXPECT_EQ(answer.id(), 4711u);
    bool result = true;
    EXPECT_TRUE(answer.data()->get_generic_value("Result", result));
    EXPECT_FALSE(result);
  }
  // The scenario has no configuration on this host: the Run is carried out, fails, and it stays stopped.
  EXPECT_EQ(repository.get_replicator(12, 1)->stats.get_state(), scenario_stats_c::st_stop);
  bool unavailable = false;
  for (auto& n : ha_test::listed()) unavailable |= n.id == replicator_c::unavailable_message;
  EXPECT_FALSE(unavailable);

  manager.receiver_manager()->_interrupt();
  accepting.join();
  client.duplex()->disconnect();
  zknet_ack_processor_c::forget_settings();
}

namespace {

// The repository behind a listening connection manager on loopback.
struct listener_s {
  explicit listener_s(replicators_repository_c& repository) : manager(repository) {
    accepting = std::thread([this, told = listening.callback()] { manager.receiver_manager()->start_accept(0, told); });
    port = listening.port();
  }
  ~listener_s() { stop(); }
  void stop() {
    if (!accepting.joinable()) return;
    manager.receiver_manager()->_interrupt();
    accepting.join();
  }
  scenario_manager_c manager;
  ha_test::listening_c listening;
  std::thread accepting;
  uint16_t port = 0;
};

int32_t connect_scenario(client_c& client, uint16_t port, uint32_t scenario_id, uint64_t host_index) {
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  cd.cfg_id = scenario_id;
  cd.host_id = host_index;
  return client.connect(0x7F000001, port, cd, nullptr, nullptr, true, false);
}

}  // namespace

// The release at the engine's end takes every scenario with it, and a
// scenario's connection that is still up ends with its thread.
TEST_F(connection_fixture, ReleaseEndsTheScenariosAndTheirLiveConnections) {
  zknet_ack_processor_c::forget_settings();
  const size_t threads_before = ha_test::live_threads();
  std::weak_ptr<replicator_c> watch;
  {
    replicators_repository_c repository;
    listener_s listener(repository);
    ASSERT_NE(listener.port, 0);
    client_c client;
    ASSERT_EQ(connect_scenario(client, listener.port, 12, 1), zknet_ok);
    watch = repository.hold_replicator(12, 1);
    ASSERT_FALSE(watch.expired());
    listener.stop();

    repository.release();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(repository.count(), 0u);
    EXPECT_TRUE(ha_test::wait_for([&] { return !client.duplex()->is_connected(); }));
    client.duplex()->disconnect();
  }
  // The pools go too, as at the engine's end: a thread left is the scenario's.
  EXPECT_TRUE(ha_test::wait_for([] { return rep_router_c::release_pools() && zknet_thread_pool_c::release(); }));
  EXPECT_TRUE(ha_test::wait_for([&] { return ha_test::live_threads() <= threads_before; }))
      << ha_test::live_threads() << " threads, " << threads_before << " before";
  zknet_ack_processor_c::forget_settings();
}

// A list save that a scenario's own Run makes holds every scenario for a
// moment; were that hold the last, the scenario would end under its running
// command. The release waits for such a holder and ends the scenario itself.
TEST_F(connection_fixture, ReleaseWaitsForABriefHolderAndEndsTheScenarioItself) {
  zknet_ack_processor_c::forget_settings();
  replicators_repository_c repository;
  listener_s listener(repository);
  ASSERT_NE(listener.port, 0);
  client_c client;
  ASSERT_EQ(connect_scenario(client, listener.port, 12, 1), zknet_ok);
  std::weak_ptr<replicator_c> watch = repository.hold_replicator(12, 1);
  std::atomic<bool> let_go{false};
  std::thread holder([held = repository.hold_replicator(12, 1), &let_go]() mutable {
    plat::sleep_for_ms(200);
    let_go = true;
    held.reset();
  });
  listener.stop();
  repository.release();
  EXPECT_TRUE(let_go);
  EXPECT_TRUE(watch.expired());
  holder.join();
  client.duplex()->disconnect();
  zknet_ack_processor_c::forget_settings();
}

// A peer may ask for any scenario id: one that nothing configured on the
// connection it came by leaves nothing behind once the connection ends.
TEST_F(connection_fixture, ConnectionsForScenariosNobodyConfiguredLeaveNothing) {
  zknet_ack_processor_c::forget_settings();
  replicators_repository_c repository;
  listener_s listener(repository);
  ASSERT_NE(listener.port, 0);
  constexpr uint32_t connections = 100;
  std::vector<std::weak_ptr<replicator_c>> made;
  made.reserve(connections);
  for (uint32_t i = 0; i < connections; ++i) {
    client_c client;
    ASSERT_EQ(connect_scenario(client, listener.port, 5000 + i, 2), zknet_ok) << i;
    made.push_back(repository.hold_replicator(5000 + i, 2));
    ASSERT_FALSE(made.back().expired()) << i;
    client.duplex()->disconnect();
  }
  EXPECT_TRUE(ha_test::wait_for([&] { return repository.count() == 0; })) << repository.count() << " left";
  // A later connection lets go only of what has been out of the table for
  // two minutes: nothing yet.
  {
    client_c client;
    ASSERT_EQ(connect_scenario(client, listener.port, 4999, 2), zknet_ok);
    client.duplex()->disconnect();
  }
  size_t kept = 0;
  for (const auto& w : made) kept += !w.expired();
  EXPECT_EQ(kept, connections);
  // Two minutes on, they go.
  struct repository_t : replicators_repository_c {
    using replicators_repository_c::_let_go_of_retired;
  };
  repository_t::_let_go_of_retired(plat::clock().mono_ms() + 120'000);
  size_t alive = 0;
  for (const auto& w : made) alive += !w.expired();
  EXPECT_EQ(alive, 0u);
  listener.stop();
  repository.release();
  zknet_ack_processor_c::forget_settings();
}

// A peer address holds at most its share of the scenario objects that
// connections made and nothing configured; beyond, its connection is refused
// with the reason, while another address is served and an id it holds is
// served again. Once they have been out of the table for the grace they are
// gone, and the peer is served again.
TEST_F(connection_fixture, APeerHoldsAtMostItsShareOfUnconfiguredScenarios) {
  zknet_ack_processor_c::forget_settings();
  replicators_repository_c repository;
  listener_s listener(repository);
  ASSERT_NE(listener.port, 0);
  listener.manager.by_peer = true;
  std::string response;
  auto connect = [&](uint32_t id, uint64_t from) {
    client_c client;
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_replication;
    cd.cfg_id = id;
    cd.host_id = 2;
    cd.from_id = from;
    const int32_t rc = client.connect(0x7F000001, listener.port, cd, nullptr, nullptr, true, false);
    response = cd.response.c_str();
    if (client.duplex()) client.duplex()->disconnect();
    return rc;
  };
  auto all_retired = [&] { return ha_test::wait_for([&] { return repository.count() == 0; }); };
  constexpr uint32_t share = replicators_repository_c::max_unconfigured_per_peer;
  for (uint32_t i = 0; i < share; ++i) ASSERT_EQ(connect(5000 + i, 1), zknet_ok) << i << " " << response;
  ASSERT_TRUE(all_retired()) << repository.count();
  EXPECT_EQ(connect(6000, 1), zknet_refused_by_remote);
  EXPECT_EQ(response, "Too many scenarios not configured yet from this address");
  EXPECT_EQ(connect(6000, 3), zknet_ok) << response;
  EXPECT_EQ(connect(5000, 1), zknet_ok) << response;
  ASSERT_TRUE(all_retired()) << repository.count();
  struct repository_t : replicators_repository_c {
    using replicators_repository_c::_let_go_of_retired;
  };
  repository_t::_let_go_of_retired(plat::clock().mono_ms() + 120'000);
  EXPECT_EQ(connect(6001, 1), zknet_ok) << response;
  listener.stop();
  repository.release();
  zknet_ack_processor_c::forget_settings();
}
