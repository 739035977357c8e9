// The scenario object's side of a maintenance reboot over the subsystem
// doubles: ReplicatorReboot by role, replication mode and synchronisation,
// and CancelHostMaintenance against the Server service of the stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "generic_conf_fixture.h"
#include "haengine_notifier/notifier.h"
#include "notification_trace.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/volumes.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "ms_cluster/ms_cluster.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "stats/sync_stats.h"
#include "subsystem_doubles.h"
#include "test_process.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_file.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

class maintenance_fixture : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    z_command_c::init(nullptr);
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    ASSERT_TRUE(plat::scm::create_service({"lanmanserver", "Server", "\"/opt/srv\" -k netsvcs"}));
    ASSERT_TRUE(plat::scm::set_start_script("lanmanserver", {0, 0}));
  }
  void TearDown() override {
    notifier_c::done();
    generic_conf_fixture_c::TearDown();
  }
  // Master "m" and replica "r2" of a file-server scenario in that replication mode.
  static std::unique_ptr<scenario_conf_c> make_conf(const char* mode) {
    // A new configuration already has its hosts, and the loop walks them until next_host_index
    // returns 0, naming host 1 "m" and any other "r2".
    auto conf = std::make_unique<scenario_conf_c>();
    for (uint64_t h = 1; h; h = conf->next_host_index(h))
      EXPECT_TRUE(conf->set_host_data(host_row::host, h, vkf_value_c(h == 1 ? "m" : "r2")));
    EXPECT_TRUE(conf->set_scenario_data(scenario_row::replication_mode, vkf_value_c(mode), true));
    return conf;
  }
  // Takes a copy of the configuration, so one conf can serve several replicators, as in the
  // cluster test. The configuration must be in place before init_router, and the running state is
  // set last, once the router is up.
  replicator_c* running(uint32_t id, uint64_t host, scenario_conf_c& conf) {
    replicator_c* r = repository.create_replicator(id, host);
    // Out of the pool, the replicator is driven by the test's direct calls.
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->set_conf(new scenario_conf_c(conf));
    ha_test::register_entries(id, {host});
    EXPECT_TRUE(r->init_router());
    r->stats.set_state(scenario_stats_c::st_running, false);
    return r;
  }
  // Notifications pile up over the whole test, so they are filtered by scenario id; this is why
  // ids must not be reused between rows.
  static std::vector<std::string> ids_of(uint32_t id) {
    std::vector<std::string> out;
    for (auto& n : ha_test::listed())
      if (n.scenario_id == id) out.push_back(n.id);
    return out;
  }
  static bool has(const std::vector<std::string>& ids, const char* id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // A failed query also counts as not running.
  bool server_runs() {
    plat::scm::service_status_s status;
    return plat::scm::query_service_status("lanmanserver", &status) &&
           status.current_state == plat::scm::SERVICE_RUNNING;
  }
  // 0 stands for a failed query.
  uint32_t server_start_type() {
    plat::scm::service_config_s config;
    return plat::scm::query_service_config("lanmanserver", &config) ? config.start_type : 0;
  }

  // Declared before the repository and so destroyed after it: the replicators go first, while the
  // doubles are still there.
  subsystem_doubles_c doubles;
  replicators_repository_c repository;
};

}  // namespace

// A replica suspends itself and writes its queues; a master in Scheduling
// mode gets there at once, an online one waits for its replicas'
// confirmations of the reboot event, and one whose event is not queued is
// not ready; a synchronisation refuses the reboot and changes nothing.
TEST_F(maintenance_fixture, ReplicatorRebootByRoleModeAndSynchronisation) {
  // The two online master rows differ in event_queued alone. With the event queued the state is
  // SuspendOnReboot, still pending, and no Result is written; without it the master is not ready
  // to reboot, raises ER00213 and answers false.
  struct case_s {
    const char* what;
    uint32_t id;
    uint64_t host;
    const char* mode;
    bool event_queued, syncing;
    int32_t state;
    bool pending;
    std::vector<const char*> raised, not_raised;
    int result;  // -1: none written
  } cases[] = {
      {"a replica", 81, 2, "Online", true, false, scenario_stats_c::st_suspend_on_reboot, false,
       {"SR00393", "IR00556"}, {"ER00097"}, 1},
      {"a master in Scheduling mode", 82, 1, "Scheduling", true, false, scenario_stats_c::st_suspend_on_reboot, false,
       {"SR00393", "IR00308", "IR00572", "IR00556"}, {"ER00213"}, -1},
      {"an online master", 83, 1, "Online", true, false, scenario_stats_c::st_suspend_on_reboot, true,
       {"SR00393", "IR00308", "IR00572"}, {"IR00556"}, -1},
      {"an online master whose event is not queued", 84, 1, "Online", false, false,
       scenario_stats_c::st_not_ready_to_reboot, false, {"ER00213"}, {"IR00556"}, 0},
      {"a synchronising replica", 85, 2, "Online", true, true, scenario_stats_c::st_running, false, {"ER00114"},
       {"SR00393"}, 0},
  };
  for (const case_s& k : cases) {
    SCOPED_TRACE(k.what);
    // The doubles outlive a row, so the flag is set in both directions; otherwise the row that
    // turns it off would spoil the one after it.
    doubles.fsmon_user_event_ok = k.event_queued;
    auto conf = make_conf(k.mode);
    replicator_c* r = running(k.id, k.host, *conf);
    auto* sync = new sync_stats_c(conf.get(), k.host);
    sync->set_state(k.syncing ? sync_stats_c::st_sync_with_kids : 0);
    r->stats.set_sync_stats(sync);
    z_command_c reboot(z_cmd::replicator_reboot, 'R', k.host);
    reboot.data()->add_generic_value("cmd_user_name_ex", "admin");
    z_command_c answer(z_cmd::replicator_reboot, 'R', 0);
    r->_on_command_replicator_reboot(&reboot, &answer);
    // Starts as the opposite of the expected value, so the check passes only if get_state really
    // writes it.
    bool pending = !k.pending;
    EXPECT_EQ(r->stats.get_state(&pending), k.state);
    EXPECT_EQ(pending, k.pending);
    const auto ids = ids_of(k.id);
    for (const char* id : k.raised) EXPECT_TRUE(has(ids, id)) << id;
    for (const char* id : k.not_raised) EXPECT_FALSE(has(ids, id)) << id;
    bool result = false;
    // The return value tells whether the answer has a Result at all, which separates -1 from an
    // answer of false.
    EXPECT_EQ(answer.data()->get_generic_value("Result", result), k.result >= 0);
    if (k.result >= 0) EXPECT_EQ(result, k.result == 1);
    if (k.syncing) {
      utl_stream_c reason;
      ASSERT_TRUE(answer.data()->get_generic_value("Reason", reason));
      EXPECT_EQ(std::string(reason.c_str()),
                ha_test::message_text("ER00114", {"ReplicatorReboot", sync_stats_c::state_text(4)}));
    }
    // Only the replica that really suspended is checked for a state file; the synchronising one
    // was refused. The name comes back as an engine path and has to be mapped to the host root
    // before the file system can be asked.
    if (k.host == 2 && !k.syncing) {
      char path[4096] = "";
      ASSERT_TRUE(r->create_spool_file_name(zft_repl_state, k.id, k.host, path, 0));
      std::string host_path;
      ASSERT_TRUE(plat::map_engine_path(path, &host_path));
      EXPECT_TRUE(std::filesystem::exists(host_path)) << host_path;  // the suspended state, for the restart
    }
  }
}

// On a node of a failover cluster the rest of the address's group is brought
// online here first; when the cluster cannot, the reboot is refused with the
// facade's reason and the scenario is left as it was.
TEST_F(maintenance_fixture, AClusterNodeTakesTheRestOfItsGroupBeforeTheReboot) {
  // Records a takeover as the address followed by its flags, such as "<ip> up" or "<ip> up ar". On
  // failure it leaves an error text, which the test later expects to find in the Reason of the
  // answer.
  struct node_c : ms_cluster_c {
    bool is_cluster() override { return true; }
    bool takeover_rest(const char* ip, bool up, bool assured_recovery) override {
      calls.push_back(std::string(ip) + (up ? " up" : " down") + (assured_recovery ? " ar" : ""));
      if (!ok) _add_error("Cluster Error 5023: the group stays offline");
      return ok;
    }
    bool ok = false;
    std::vector<std::string> calls;
  } node;
  engine_env().cluster = &node;
  auto conf = make_conf("Online");
  // The refusal runs first, as scenario 95, and the success second, as 96, so the notifications of
  // the two cannot mix.
  for (const bool ok : {false, true}) {
    SCOPED_TRACE(ok);
    node.ok = ok;
    node.calls.clear();
    const uint32_t id = ok ? 96 : 95;
    replicator_c* master = running(id, 1, *conf);
    z_command_c reboot(z_cmd::replicator_reboot, 'R', 1);
    z_command_c answer(z_cmd::replicator_reboot, 'R', 0);
    master->_on_command_replicator_reboot(&reboot, &answer);
    ASSERT_EQ(node.calls.size(), 1u);
    // Cuts off the address and compares the rest whole, so this also requires that
    // assured_recovery was false: with it the text would be " up ar".
    EXPECT_EQ(node.calls[0].substr(node.calls[0].find(' ')), " up");
    const auto ids = ids_of(id);
    EXPECT_EQ(has(ids, "SR00393"), ok);
    if (ok) continue;
    // pending, and result below, start as the opposite of what is expected, so a value that was
    // never written fails the check.
    bool pending = true;
    EXPECT_EQ(master->stats.get_state(&pending), scenario_stats_c::st_running);
    EXPECT_FALSE(pending);
    bool result = true;
    EXPECT_TRUE(answer.data()->get_generic_value("Result", result));
    EXPECT_FALSE(result);
    utl_stream_c reason;
    EXPECT_TRUE(answer.data()->get_generic_value("Reason", reason));
    EXPECT_NE(std::string(reason.c_str()).find("the group stays offline"), std::string::npos) << reason.c_str();
  }
  // The node is a local object, so its address must not stay in the environment after the test.
  engine_env().cluster = nullptr;
}

// CancelHostMaintenance: a replica does nothing, a master in another state
// only traces; a file-server master in SuspendOnReboot gets its Server
// service back, automatic and running.
TEST_F(maintenance_fixture, CancelHostMaintenanceStartsTheServerServiceOfASuspendedMaster) {
  auto conf = make_conf("Online");
  // The service has to be down at the start, or the final check would not prove that the handler
  // started it.
  ASSERT_FALSE(server_runs());
  replicator_c* replica = running(91, 2, *conf);
  // The replica is put in the very state in which a master acts, so only its role can be what
  // holds it back.
  replica->stats.set_state(scenario_stats_c::st_suspend_on_reboot, false);
  replica->_on_cancel_hm();
  replicator_c* master = running(92, 1, *conf);
  // This master is still running, so the call must leave the service alone; the check below covers
  // both this call and the replica's.
  master->_on_cancel_hm();
  EXPECT_FALSE(server_runs());
  // The same master with only its state changed, which shows that the state is what triggers the
  // start.
  master->stats.set_state(scenario_stats_c::st_suspend_on_reboot, false);
  master->_on_cancel_hm();
  EXPECT_TRUE(server_runs());
  EXPECT_EQ(server_start_type(), plat::scm::SERVICE_AUTO_START);
  EXPECT_FALSE(has(ids_of(92), "ER00355"));
  EXPECT_FALSE(has(ids_of(92), "ER00359"));
}
