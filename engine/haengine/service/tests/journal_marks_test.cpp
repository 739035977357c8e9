// Marks in the master's captured journals reaching the scenario object: an
// internal "sync start" mark trims the listed replicas' queues (kid 0: all
// of them) up to that journal; anything else changes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "generic_conf_fixture.h"
#include "platform/byte_order.h"
#include "replication/kid_file_sender.h"
#include "replication/rep_connections.h"
#include "scenario_conf/protected_values.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "subsystem_doubles.h"
#include "transport/z_command.h"
#include "utl/message_store.h"
#include "test_process.h"

namespace {

// The synchronisation's mark: the text with its NUL, then the replicas.
std::string sync_mark(const std::string& text, const std::vector<uint32_t>& hosts) {
  // Length field, text, NUL, then four bytes per replica. "sync start" with two replicas takes 4 +
  // 10 + 1 + 8 = 23 bytes: the length field says 11, since it counts the NUL, and the replicas sit
  // at offsets 15 and 19. The vector starts zeroed, which supplies the NUL that the copy leaves
  // out.
  std::vector<unsigned char> bytes(4 + text.size() + 1 + 4 * hosts.size());
  be_n::put32(bytes.data(), static_cast<uint32_t>(text.size() + 1));
  std::copy(text.begin(), text.end(), bytes.begin() + 4);
  for (size_t i = 0; i < hosts.size(); ++i) be_n::put32(bytes.data() + 4 + text.size() + 1 + 4 * i, hosts[i]);
  utl_stream_c out;
  return make_internal_value(bytes.data(), bytes.size(), out);
}

class journal_marks_fixture : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
  }
  void TearDown() override {
    // The callback returns false so that find_if never stops early and works as a loop over the
    // replicators. Their executors leave the pool before the repository, a fixture member, is
    // destroyed.
    repository.find_if(
        [](replicator_c* r, void*) {
          rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
          return false;
        },
        nullptr);
    notifier_c::done();
    generic_conf_fixture_c::TearDown();
  }
  // A running master of replicas 2 and 3, synchronising them.
  replicator_c* master(uint32_t id) {
    scenario_conf_c conf;
    EXPECT_NE(conf.add_replica(1), 0u);
    replicator_c* r = repository.create_replicator(id, 1);
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    // The local configuration ends with this function, so the replicator gets a heap copy.
    r->set_conf(new scenario_conf_c(conf));
    EXPECT_TRUE(r->init_router());
    r->stats.set_state(scenario_stats_c::st_running, false);
    // Kid 0 stands for all replicas here as it does in a mark, so both 2 and 3 are switched.
    r->move_kid_to_sync_mode(0);
    return r;
  }
  // Gives ~0 when the replica has no connection or no file sender, which keeps that apart from 0,
  // a queue that no mark has trimmed yet.
  static uint64_t sync_start(replicator_c* r, uint64_t kid) {
    rep_kid_connection_c* k = r->kid(kid).get();
    return k && k->kid_file_sender() ? k->kid_file_sender()->sync_start_time() : ~0ull;
  }

  replicators_repository_c repository;
};

TEST_F(journal_marks_fixture, OnlyASyncStartMarkTrimsTheListedReplicasQueues) {
  subsystem_doubles_c doubles;
  // kid2 and kid3 are the start times expected after a mark at journal 42: 42 where the queue was
  // trimmed, 0 where it was left alone. With the replicas {7, 2}, the unknown 7 is passed over, 2
  // gets 42 and the unlisted 3 stays at 0.
  const struct {
    const char* what;
    std::string name;
    bool with_sync_manager;
    uint64_t kid2, kid3;
  } cases[] = {
      {"sync start of both", sync_mark("sync start", {2, 3}), true, 42, 42},
      {"sync start of one", sync_mark("sync start", {3}), true, 0, 42},
      {"a user's bookmark", "nightly", true, 0, 0},
      {"another internal record", sync_mark("sync stop", {2, 3}), true, 0, 0},
      {"a cut record", sync_mark("sync start", {}).substr(0, 16), true, 0, 0},
      {"not Base64", std::string(internal_value_marker) + "!!!", true, 0, 0},
      {"no synchronisation", sync_mark("sync start", {2, 3}), false, 0, 0},
      {"an unknown replica beside one", sync_mark("sync start", {7, 2}), true, 42, 0},
      // What the synchronisation writes when every replica synchronises.
      {"kid 0, every replica", sync_mark("sync start", {0}), true, 42, 42},
  };
  uint32_t id = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new id per row, 61 to 69, gives a fresh replicator whose start times no earlier mark has
    // moved.
    replicator_c* r = master(++id);
    // The row without a manager uses the same mark as the first row, so the missing
    // synchronisation alone accounts for its zeros.
    if (c.with_sync_manager) r->_sync_manager.reset(doubles.new_sync_manager(*r, nullptr, *r->conf(), nullptr));
    ASSERT_EQ(sync_start(r, 2), 0u);
    r->on_fsmon_bookmark(c.name.c_str(), 42);
    EXPECT_EQ(sync_start(r, 2), c.kid2);
    EXPECT_EQ(sync_start(r, 3), c.kid3);
    // The manager was built on this replicator and its configuration, so it is dropped while both
    // still exist.
    r->_sync_manager.reset();
  }
}

}  // namespace
