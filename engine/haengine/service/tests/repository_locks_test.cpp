// The scenario table's lock guards the table only: the list and the id file
// are written outside it, one saver at a time; objects the retention rule
// drops are freed by their last holder; a configuration reload swaps the new
// configuration in.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "generic_conf_fixture.h"
#include "mtk/sync.h"
#include "platform/wall_clock.h"
#include "scenario_conf/scenario_conf.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/engine_env.h"
#include "service/replicators_repository.h"
#include "service/scenario_subsystems.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "test_process.h"

namespace {

constexpr int64_t now_s = 1'700'000'000;
int64_t fixed_clock() { return now_s * 1000; }

class restoring_repository_c : public replicators_repository_c {
 public:
  bool restore(const std::string& dir) { return _run_from_file(dir.c_str(), 0); }

 protected:
  void _send_restore_command(replicator_c*, z_command_c&) override {}
};

// An application-service layer whose calls need the table from another
// thread: it waits for ever if its caller holds the table lock.
class table_reaching_layer_c : public rep_db_mng_n::service_layer_c {
 public:
  explicit table_reaching_layer_c(replicators_repository_c& repository) : _repository(repository) {}
  std::atomic<int> reached{0};
  std::vector<std::string> calls;  // the switches and starts, in order (the restoring thread's)

  bool set_services_in_cfg(const char*) override { return true; }
  void clear_service_objects() override {}
  bool switch_to_auto(scenario_conf_c&, uint64_t, bool is_ha) override {
    calls.push_back(is_ha ? "switch_to_auto ha" : "switch_to_auto");
    return _reach();
  }
  bool switch_to_manual(scenario_conf_c&, uint64_t, bool) override { return true; }
  bool start_service(scenario_conf_c&, uint64_t, const char*) override {
    calls.push_back("start_service");
    return _reach();
  }
  bool start_service_with_mount(scenario_conf_c&, uint64_t, const char*) override { return _reach(); }
  bool start_db_after_failover(scenario_conf_c&) override {
    calls.push_back("start_db_after_failover");
    return _reach();
  }
  bool stop_services(scenario_conf_c&, uint64_t, const char*) override { return true; }
  bool start_services() override { return true; }
  bool to_xml(xml_item_c*, const std::vector<service_entry_s>&) override { return _reach(); }
  bool from_xml(xml_item_c*) override { return _reach(); }
  void set_cfg_list_updater(rep_db_mng_n::cfg_list_updater_c*) override {}

 private:
  bool _reach() {
    std::thread([this] {
      (void)_repository.count();
      (void)_repository.hold_replicator(1, 2);
    }).join();
    ++reached;
    return true;
  }
  replicators_repository_c& _repository;
};

class layer_provider_c : public scenario_subsystems_c {
 public:
  explicit layer_provider_c(rep_db_mng_n::service_layer_c& layer) : _layer(layer) { engine_env().subsystems = this; }
  ~layer_provider_c() override { engine_env().subsystems = nullptr; }
  layer_provider_c(const layer_provider_c&) = delete;
  layer_provider_c& operator=(const layer_provider_c&) = delete;
  rep_db_mng_n::service_layer_c* db_services() override { return &_layer; }

 private:
  rep_db_mng_n::service_layer_c& _layer;
};

std::string data(const std::string& label, const std::string& val, const std::string& type) {
  return "<data label=\"" + label + "\" val=\"" + val + "\" type=\"" + type + "\"/>";
}

std::string node(int index, const std::string& root, const std::string& inner = "") {
  const std::string n = std::to_string(index);
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         data("Host", "h" + n, "String") + data("IP", "10.0.0." + n, "IPAddr") + data("Index", n, "Number") +
         "<object label=\"RootDir\" id=\"3010\">" + data("Path", root, "FullPath") + data("ID", "7", "Number") +
         "</object></object>" + inner + "</object>";
}

// A file-server scenario: master h1 protecting C:/data, replica h2.
std::string scenario(uint32_t id, const std::string& name) {
  return "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">" +
         data("Application", "FileServer", "Application") + data("Product", "Dr", "Product") +
         data("AssuredRecovery", "False", "Bool") + data("ConfigMode", "Regular", "ConfigMode") +
         data("ScenarioID", std::to_string(id), "Number") + data("VKF_VersionNumber", "169", "Number") +
         data("ScenarioName", name, "String") + data("Signature", "0", "Number") +
         "<title label=\"ReplicationTree\">" + node(1, "C:/data", node(2, "C:/copy")) + "</title></object>";
}

class repository_locks_fixture : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
    plat::set_wall_clock(&fixed_clock);
    settings.add_value("EnableMasterAuth", "False");
    settings.add_value("EnableAuth", "False");
    char dir[4096] = "";
    ASSERT_TRUE(replicators_repository_c::get_config_dir(dir, 0));
    config_dir = dir;
  }
  void TearDown() override {
    plat::set_wall_clock(nullptr);
    notifier_c::done();
    generic_conf_fixture_c::TearDown();
  }
  // A stopped scenario object that runs no queue of its own.
  replicator_c* stopped(replicators_repository_c& repository, uint32_t id, uint64_t host) {
    replicator_c* r = repository.create_replicator(id, host);
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->stats.set_state(scenario_stats_c::st_stop, false);
    r->stats.set_stop_reason(scenario_stats_c::sr_by_user);
    return r;
  }
  std::string list_path() const { return config_dir + "/cfg_list.xml"; }
  void write_list(const std::string& entries) {
    std::ofstream(list_path()) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Scenarios Version=\"16.5\">\n"
                               << entries << "</Scenarios>\n";
  }
  // The "StopTime" the list holds for the scenario; "" when none.
  std::string stop_time_in_list(uint32_t id) {
    xml_tree_c tree;
    if (!tree.load(list_path().c_str()) || !tree.root()) return "";
    for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
      const char* sid = c->attribute_text("ScenarioID");
      const char* time = c->attribute_text("StopTime");
      if (sid && std::to_string(id) == sid) return time ? time : "";
    }
    return "";
  }

  cfg_file_c settings;
  std::string config_dir;
};

}  // namespace

// Each of these calls of the layer came while the table lock was held: a
// layer that needs the table from another thread waited for ever.
TEST_F(repository_locks_fixture, LayerCallsOfTheListComeWithoutTheTableLock) {
  restoring_repository_c repository;
  table_reaching_layer_c layer(repository);
  layer_provider_c provider(layer);
  // The restart task of an SQL scenario switches its services and starts them.
  std::string sql = scenario(1, "sql");
  sql.replace(sql.find("FileServer"), 10, "SQL");
  std::ofstream(config_dir + "/1_2.vkf") << sql;
  write_list("<Services><Custom/></Services>\n"
             "<Scenario ScenarioID=\"1\" HostIndex=\"2\" State=\"Stop\" StopReason=\"ByCS\" StopTime=\"" +
             std::to_string(now_s) + "\" task_on_restart=\"True\"/>\n");
  ASSERT_TRUE(repository.restore(config_dir));
  EXPECT_NE(repository.get_replicator(1, 2), nullptr);
  // The services element, then the restart task's switch (the start types
  // back, not the HA form) and the start as after a fail-over.
  const int restored = layer.reached.load();
  EXPECT_EQ(restored, 3);
  EXPECT_EQ(layer.calls, (std::vector<std::string>{"switch_to_auto", "start_db_after_failover"}));
  ASSERT_TRUE(replicators_repository_c::save_state_to_file(0));
  EXPECT_EQ(layer.reached.load(), restored + 1);
}

// A stopped scenario past the retention time leaves the table; a thread that
// holds it keeps using it, and the last holder frees it.
TEST_F(repository_locks_fixture, RetiredScenarioLivesUntilItsLastHolderLetsGo) {
  restoring_repository_c repository;
  stopped(repository, 2, 3);
  const size_t before = repository.count();
  std::shared_ptr<replicator_c> held = repository.hold_replicator(2, 3);
  ASSERT_NE(held, nullptr);
  std::weak_ptr<replicator_c> watch = held;
  write_list("<Scenario ScenarioID=\"2\" HostIndex=\"3\" State=\"Stop\" StopReason=\"ByUser\" StopTime=\"" +
             std::to_string(now_s - 31 * 86400) + "\"/>\n");

  std::atomic<bool> restored{false};
  std::atomic<uint64_t> reads{0};
  std::thread user([held = std::move(held), &restored, &reads]() mutable {
    while (!restored.load()) {
      EXPECT_EQ(held->scenario_id(), 2u);
      (void)held->stats.get_state();
      ++reads;
    }
    // Let go here: the object goes with this thread's hold.
    held.reset();
  });
  ASSERT_TRUE(repository.restore(config_dir));
  EXPECT_EQ(repository.get_replicator(2, 3), nullptr);
  EXPECT_FALSE(repository.find_if([](replicator_c* r, void*) { return r->scenario_id() == 2; }, nullptr));
  restored = true;
  user.join();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(repository.count(), before - 1);
}

// Savers run outside the table lock and one at a time: the file ends with the
// last state, never with an earlier one a slower saver took.
TEST_F(repository_locks_fixture, ConcurrentSavesEndWithTheLastState) {
  replicators_repository_c repository;
  replicator_c* r = stopped(repository, 5, 2);
  constexpr int64_t rounds = 60;
  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i)
    others.emplace_back([&] {
      while (!done.load()) EXPECT_TRUE(replicators_repository_c::save_state_to_file(0));
    });
  std::thread changer([&] {
    for (int64_t t = 1; t <= rounds; ++t) {
      r->stats.set_timestamp(t);
      EXPECT_TRUE(replicators_repository_c::save_state_to_file(0));
      // Lookups never wait for a write.
      EXPECT_EQ(repository.get_replicator(5, 2), r);
    }
  });
  changer.join();
  done = true;
  for (auto& t : others) t.join();
  EXPECT_EQ(stop_time_in_list(5), std::to_string(rounds));
}

// The id file: every name any saver stored is in the file at the end.
TEST_F(repository_locks_fixture, ConcurrentIdSavesKeepEveryName) {
  std::vector<std::thread> savers;
  for (int i = 0; i < 4; ++i)
    savers.emplace_back([i] {
      for (int k = 0; k < 10; ++k) {
        const std::string name = "m" + std::to_string(i) + "_" + std::to_string(k);
        EXPECT_TRUE(replicators_repository_c::save_uuid_to_file(name.c_str(), "id"));
      }
    });
  for (auto& t : savers) t.join();
  std::ifstream in(config_dir + "/uuids.xml");
  std::stringstream text;
  text << in.rdbuf();
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 10; ++k)
      EXPECT_NE(text.str().find("\"m" + std::to_string(i) + "_" + std::to_string(k) + "\""), std::string::npos);
}

// A reload loads the file first and swaps the result in: readers under the
// configuration lock always find a configuration, and the old one goes only
// after the swap.
TEST_F(repository_locks_fixture, ReloadKeepsTheOldConfigurationUntilTheNewIsIn) {
  plat::make_dirs(host("data"));
  replicators_repository_c repository;
  replicator_c* r = repository.create_replicator(31, 1);
  rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
  char file[4096] = "";
  ASSERT_TRUE(r->create_spool_file_name(0, 31, 1, file, 0));
  std::ofstream(file) << scenario(31, "reloaded");
  std::string path;
  ASSERT_TRUE(r->_load_conf(path));
  ASSERT_NE(r->conf(), nullptr);

  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (!done.load()) {
      mtk_lock_c l(&r->conf_lock());
      scenario_conf_c* c = r->conf();
      if (!c)
        ++missing;
      else
        EXPECT_STREQ(c->get_scenario_name(), "reloaded");
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(r->_load_conf(path));
  done = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  // A file that no longer loads takes the configuration away, as before.
  std::ofstream(file) << "<object";
  EXPECT_FALSE(r->_load_conf(path));
  EXPECT_EQ(r->conf(), nullptr);
}
