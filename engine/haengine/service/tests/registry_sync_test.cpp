// Registry synchronisation of a scenario: the master's schedule and cycles,
// the replica's restore, and what a cycle leaves behind. Master and replica
// run in this process; a link double carries archive and command between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <unistd.h>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "generic_conf_fixture.h"
#include "sched_test_support.h"
#include "platform/host_root.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "service/engine_env.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "subsystem_doubles.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "transport/zlib_zk.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/registry.h"
#include "utl/utl_n.h"
#include "scenario_file.h"
#include "pausing_clock.h"
#include "standing_clock.h"
#include "test_process.h"
#include "wait_for.h"

namespace fs = std::filesystem;

namespace {

// Top-key values of HKEY_LOCAL_MACHINE in the 32-bit and the 64-bit view.
constexpr uint32_t hklm32 = 3;
constexpr uint32_t hklm64 = 8;

std::string entries(const char* list, const std::vector<std::string>& paths) {
  std::string inner;
  for (const auto& p : paths) inner += ha_test::xml_data("RegistryPaths", p, "Text");
  return std::string("<object label=\"") + list + "\" id=\"250\"><data label=\"RegistryPaths\" val=\"Text\" " +
         "type=\"MultiEntry\">" + inner + "</data></object>";
}

uint32_t value_of(const char* key, uint32_t top, const char* name) {
  registry_key_c k(key, top);
  uint32_t v = 0;
  if (k._open(0) || k.get_value(name, &v)) return 0xFFFFFFFFu;
  return v;
}

void set_value(const char* key, uint32_t top, const char* name, uint32_t value) {
  ASSERT_EQ(registry_key_c::create_key(key, top, true), 0u) << key;
  registry_key_c k(key, top);
  ASSERT_EQ(k._open(1), 0u);
  ASSERT_EQ(k.set_value(name, value), 0u);
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    out.push_back(fs::relative(e.path(), dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// The master's children: replicas of this process, or scripted failures.
struct link_double_c : replicator_c::registry_link_i {
  std::map<uint64_t, replicator_c*> replicas;
  bool connected = true;
  int32_t state = scenario_stats_c::st_running;
  int32_t file_error = 0;
  bool replica_result_override = false;  // answer "Result" false whatever happens
  std::vector<std::string> sent;  // "file <id> [names]" / "command <id> <route>"
  std::vector<std::string> paths;  // of the files sent
  std::function<void()> before_command;
  int pauses = 0;
  uint32_t pause_ms = 0;

  std::vector<uint64_t> kids() override {
    std::vector<uint64_t> out;
    for (auto& [k, r] : replicas) out.push_back(k);
    return out;
  }
  bool is_connected(uint64_t) override {
    asked = this;
    return connected;
  }
  int32_t kid_state(uint64_t) override {
    asked = this;
    return state;
  }
  int32_t send_file(uint64_t kid, z_file_c& file, std::string* error) override {
    unsigned long long id = 0;
    EXPECT_TRUE(file.data()->get_generic_value("ID", id));
    EXPECT_EQ(file.type(), zft_registry_sync);
    // What the archive holds, as the transport would carry it.
    const std::string look = fs::temp_directory_path().string() + "/reg_look_" + std::to_string(::getpid());
    fs::remove_all(look);
    fs::create_directories(look);
    zlib_zk_c zk;
    EXPECT_TRUE(zk.uncompress_dir(file.name().c_str(), look.c_str()));
    std::string names;
    for (const auto& n : names_in(look)) names += " " + n;
    fs::remove_all(look);
    sent.push_back("file " + std::to_string(id) + names);
    paths.push_back(file.name().c_str());
    if (file_error) {
      *error = "refused";
      return file_error;
    }
    // Placed where the replica's connection puts a received registry archive.
    replicator_c* r = replicas[kid];
    const std::string to = r->_registry_dir() + "/compress/" + std::to_string(id) + ".zkgz";
    fs::copy_file(file.name().c_str(), to, fs::copy_options::overwrite_existing);
    return 0;
  }
  int32_t send_command(uint64_t kid, z_command_c& command, z_c* answer, std::string*) override {
    sent.push_back("command " + std::to_string(static_cast<uint32_t>(command.id())) + " " +
                   std::string(1, static_cast<char>(command.route())));
    if (before_command) before_command();
    z_command_c reply(command.get_type(), 'R', 1);
    reply.set_answer(true);
    replicas[kid]->_on_command_synch_registry(command, &reply);
    if (replica_result_override) {
      z_command_c refused(command.get_type(), 'R', 1);
      refused.set_answer(true);
      refused.data()->add_generic_value("Result", false);
      answer->copy(refused);
    } else {
      answer->copy(reply);
    }
    return 0;
  }
  // Back to a connected, running kid that answers as it did.
  void reset(uint64_t kid, replicator_c* r) {
    replicas = {{kid, r}};
    connected = true;
    state = scenario_stats_c::st_running;
    file_error = 0;
    replica_result_override = false;
    sent.clear();
    paths.clear();
    before_command = nullptr;
    pauses = 0;
    pause_ms = 0;
  }
  // The link last asked about a kid: the one whose attempts a pause is between.
  static inline link_double_c* asked = nullptr;
};

class registry_sync_fixture : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    standing.clock.on_pause = [this] {
      if (link_double_c* l = link_double_c::asked) {
        ++l->pauses;
        l->pause_ms = standing.clock.pauses.back();
      }
    };
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
    cfg.add_value("SpoolDirectory", "C:/spool");
    // Every trace level, for the tests that look at the trace.
    put("t.tlog", "DefaultLoggingRank all\n");
    zktr_init(host("t.tlog").c_str(), nullptr);
  }
  void TearDown() override {
    link_double_c::asked = nullptr;
    scenario_conf_env().periodic_tasks = nullptr;
    notifier_c::done();
    generic_conf_fixture_c::TearDown();
  }
  // Master h1 and replica h2 with their key lists; body: scenario items.
  std::unique_ptr<scenario_conf_c> load_conf(const std::string& body, const std::string& master_lists,
                                             const std::string& replica_lists, bool grandchild = false) {
    const std::string below =
        grandchild ? ha_test::repl_node(3, ha_test::root_dir("C:/copy3") + replica_lists) : std::string();
    const std::string hosts =
        ha_test::repl_node(1, ha_test::root_dir("C:/data") + master_lists,
                           ha_test::repl_node(2, ha_test::root_dir("C:/copy") + replica_lists, below));
    const std::string path = _root + "/scenario.vkf";
    std::ofstream(path) << ha_test::scenario_file({.id = 61}, body, hosts);
    bool translated = false;
    std::unique_ptr<scenario_conf_c> conf(scenario_conf_c::load_scenario_from_file(path.c_str(), &translated, false));
    EXPECT_NE(conf, nullptr);
    return conf;
  }
  static std::string sync_items(const char* on, int interval) {
    return ha_test::xml_data("RegistrySynchronization", on, "Bool") +
           ha_test::xml_data("Interval", std::to_string(interval), "Number");
  }
  replicator_c* running(uint32_t id, uint64_t host, scenario_conf_c& conf) {
    replicator_c* r = repository.create_replicator(id, host);
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->set_conf(new scenario_conf_c(conf));
    // As the object's load does: its entry files what it raises.
    ha_test::register_entries(id, {host});
    EXPECT_TRUE(r->init_router());
    r->stats.set_state(scenario_stats_c::st_running, false);
    r->registry_link = &link;
    return r;
  }
  // A pair of master and replica of one scenario with these lists.
  void pair(const std::string& master_lists, const std::string& replica_lists, const char* on = "True") {
    auto conf = load_conf(sync_items(on, 5), master_lists, replica_lists);
    ASSERT_NE(conf, nullptr);
    master = running(61, 1, *conf);
    replica = running(61, 2, *conf);
    link.replicas[2] = replica;
    // The replica has no children of its own.
    replica->registry_link = &leaf;
    // No runner of periodic tasks here: the test starts each cycle itself.
    ASSERT_TRUE(master->_run_registry_synch());
    ASSERT_TRUE(replica->_run_registry_synch());
  }
  // One cycle as the schedule starts it.
  void cycle() {
    z_command_c command(z_cmd::synch_registry, 'P', 1);
    command.set_id(utl_n::sequential_number());
    master->_on_command_synch_registry(command, nullptr);
  }
  static std::vector<ha_test::filed_notification_s> notes(const std::string& id) {
    std::vector<ha_test::filed_notification_s> out;
    for (auto& n : ha_test::listed())
      if (n.id == id) out.push_back(n);
    return out;
  }

  // The pauses between a cycle's attempts pass at once; each is counted on
  // the link whose kid was asked about last. First: the router's pool threads
  // may wait on it, and it outlives what they serve.
  ha_test::standing_clock_ct<pausing_clock_c> standing;
  cfg_file_c cfg;
  subsystem_doubles_c doubles;
  replicators_repository_c repository;
  link_double_c link, leaf;
  replicator_c* master = nullptr;
  replicator_c* replica = nullptr;
};

}  // namespace

TEST_F(registry_sync_fixture, TurnedOffTheMasterOnlyCleansItsWorkingDirectory) {
  week_scheduler_runner_c runner;
  scenario_conf_env().periodic_tasks = &runner;
  pair("", "", "False");
  const std::string dir = master->_registry_dir();
  fs::create_directories(dir + "/77");
  std::ofstream(dir + "/77/0_32.reg") << "old";
  std::ofstream(dir + "/compress/77.zkgz") << "old";
  trace_capture_c trace;
  ASSERT_TRUE(master->_run_registry_synch());
  EXPECT_TRUE(trace.holds("Registry synchronization is turned off"));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"compress"});
  EXPECT_TRUE(names_in(dir + "/compress").empty());
  EXPECT_EQ(master->_registry_scheduler_id, 0u);
}

TEST_F(registry_sync_fixture, FirstCycleIsIntervalLessTenSecondsAfterTheStartAcrossTheWeek) {
  time_zone_keeper_c zone;
  pin_time_zone("UTC");
  // Saturday 2026-12-19 23:58:00.
  sched_clock_ct<pausing_clock_c> clock(local_time(2026, 12, 19, 23, 58, 0), "RepPeriodicTasksRunner");
  week_scheduler_runner_c runner("RepPeriodicTasksRunner");
  scenario_conf_env().periodic_tasks = &runner;
  auto conf = load_conf(sync_items("True", 5), "", "");
  master = running(62, 1, *conf);
  ASSERT_TRUE(master->_run_registry_synch());
  ASSERT_NE(master->_registry_scheduler_id, 0u);
  // Sunday 00:02:49: nothing yet.
  clock.await_idle();
  clock.advance(289);
  clock.await_idle();
  EXPECT_EQ(master->thread_provider()->queued_commands(), 0u);
  clock.advance(1);
  ASSERT_TRUE(ha_test::wait_for([&] { return master->thread_provider()->queued_commands() == 1; }));
  // The stop takes the schedule away and forgets the cycles.
  master->_registry_resend_all = true;
  master->_registry_keys_32 = {1};
  EXPECT_TRUE(master->_stop_registry_synch());
  EXPECT_EQ(master->_registry_scheduler_id, 0u);
  EXPECT_FALSE(master->_registry_resend_all);
  EXPECT_TRUE(master->_registry_keys_32.empty());
}

TEST_F(registry_sync_fixture, AnIntervalBelowOneSchedulesNothing) {
  week_scheduler_runner_c runner;
  scenario_conf_env().periodic_tasks = &runner;
  auto conf = load_conf(sync_items("True", 0), "", "");
  master = running(63, 1, *conf);
  EXPECT_TRUE(master->_run_registry_synch());
  EXPECT_EQ(master->_registry_scheduler_id, 0u);
}

TEST_F(registry_sync_fixture, ChangedKeysTravelAndUnchangedOnesStayHome) {
  set_value("SOFTWARE\\App", hklm64, "v", 1);
  set_value("SOFTWARE\\App32", hklm32, "w", 7);
  const std::string lists32 = entries("ListRegistryPaths_32", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\App32"});
  const std::string lists64 = entries("ListRegistryPaths_64", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\App"});
  pair(lists32 + lists64, lists32 + lists64);
  // What the replica had before: other values. The views travel one after
  // the other, each after the master saved it (one registry serves both here).
  int commands = 0;
  link.before_command = [&commands] {
    if (commands++ == 0)
      set_value("SOFTWARE\\App32", hklm32, "w", 99);
    else
      set_value("SOFTWARE\\App", hklm64, "v", 99);
  };
  cycle();
  ASSERT_EQ(link.sent.size(), 4u);
  // One archive and one command per view, the file first.
  EXPECT_EQ(link.sent[0].substr(link.sent[0].find(' ', 5)), " 0_32.reg");
  EXPECT_EQ(link.sent[1].substr(0, 8), "command ");
  EXPECT_EQ(link.sent[1].substr(link.sent[1].size() - 2), " P");
  EXPECT_EQ(link.sent[0].substr(5, link.sent[0].find(' ', 5) - 5), link.sent[1].substr(8, link.sent[1].size() - 10));
  EXPECT_EQ(link.sent[2].substr(link.sent[2].find(' ', 5)), " 0_64.reg");
  // The archive of a cycle lies in the spool's "reg/compress" under the cycle's id.
  ASSERT_EQ(link.paths.size(), 2u);
  EXPECT_EQ(link.paths[0], master->_registry_dir() + "/compress/" +
                               link.sent[0].substr(5, link.sent[0].find(' ', 5) - 5) + ".zkgz");
  EXPECT_NE(link.paths[0].find("/drives/C/spool/"), std::string::npos);
  EXPECT_EQ(value_of("SOFTWARE\\App", hklm64, "v"), 1u);
  EXPECT_EQ(value_of("SOFTWARE\\App32", hklm32, "w"), 7u);
  // Nothing is left on either side.
  EXPECT_EQ(names_in(master->_registry_dir()), std::vector<std::string>{"compress"});
  EXPECT_EQ(names_in(replica->_registry_dir()), std::vector<std::string>{"compress"});

  // Nothing changed: nothing sent, nothing left.
  link.before_command = nullptr;
  link.sent.clear();
  cycle();
  EXPECT_TRUE(link.sent.empty());
  EXPECT_EQ(names_in(master->_registry_dir()), std::vector<std::string>{"compress"});

  // One key changed: only its view travels.
  set_value("SOFTWARE\\App", hklm64, "v", 2);
  cycle();
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[0].substr(link.sent[0].find(' ', 5)), " 0_64.reg");
  EXPECT_TRUE(notes("ER01484").empty());
  EXPECT_TRUE(notes("ER01485").empty());
}

TEST_F(registry_sync_fixture, EveryFailureTowardsAReplicaMakesTheNextCycleSendEveryKey) {
  set_value("SOFTWARE\\App", hklm64, "v", 1);
  const std::string lists = entries("ListRegistryPaths_64", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\App"});
  pair(lists, lists);
  const struct {
    const char* what;
    std::function<void()> fail;
  } cases[] = {
      {"negative answer", [this] { link.replica_result_override = true; }},
      {"failed send", [this] { link.file_error = 5; }},
      {"replica stopped", [this] { link.state = scenario_stats_c::st_stop; }},
      {"not connected", [this] { link.connected = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A first cycle that sends the key, failing.
    master->_registry_keys_64.clear();
    link.reset(2, replica);
    c.fail();
    cycle();
    EXPECT_TRUE(master->_registry_resend_all);
    if (std::string(c.what) == "replica stopped" || std::string(c.what) == "not connected") {
      // Ten attempts two seconds apart.
      EXPECT_EQ(link.pauses, 9);
      EXPECT_EQ(link.pause_ms, 2000u);
    }
    // The next one sends the unchanged key again, and succeeds.
    link.reset(2, replica);
    cycle();
    ASSERT_EQ(link.sent.size(), 2u);
    EXPECT_FALSE(master->_registry_resend_all);
    EXPECT_EQ(names_in(master->_registry_dir()), std::vector<std::string>{"compress"});
  }
}

TEST_F(registry_sync_fixture, AMissingKeyStopsTheMasterByError) {
  const std::string lists = entries("ListRegistryPaths_32", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere"});
  pair(lists, lists);
  cycle();
  ASSERT_EQ(notes("ER01484").size(), 1u);
  EXPECT_TRUE(link.sent.empty());
  // The stop is queued for this scenario, by error.
  ASSERT_EQ(master->thread_provider()->queued_commands(), 1u);
  master->thread_provider()->execute_task();
  EXPECT_EQ(master->stats.get_state(), scenario_stats_c::st_stop);
  EXPECT_EQ(master->stats.get_stop_reason(), scenario_stats_c::sr_by_error);
}

TEST_F(registry_sync_fixture, ReplicaRestoresWow6432NodeInThe32BitViewAndAnswersTrueWithoutKeys) {
  set_value("SOFTWARE\\Wow6432Node\\Old", hklm64, "x", 5);
  const std::string master_lists =
      entries("ListRegistryPaths_64", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Old"});
  pair(master_lists, master_lists);
  link.before_command = [] { set_value("SOFTWARE\\Old", hklm32, "x", 0); };
  trace_capture_c trace;
  cycle();
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_TRUE(trace.holds("Wow6432Node in registry path, top_key change from 12 to 11")) << trace.text();
  EXPECT_EQ(value_of("SOFTWARE\\Old", hklm32, "x"), 5u);
  EXPECT_FALSE(master->_registry_resend_all);

  // A replica without keys of either view answers true and touches nothing.
  auto conf = load_conf(sync_items("True", 5), "", "");
  replicator_c* bare = running(64, 2, *conf);
  bare->registry_link = &leaf;
  ASSERT_TRUE(bare->_run_registry_synch());
  z_command_c command(z_cmd::synch_registry, 'P', 2);
  command.set_id(4242);
  z_command_c answer(z_cmd::synch_registry, 'R', 1);
  bare->_on_command_synch_registry(command, &answer);
  bool result = false;
  EXPECT_TRUE(answer.data()->get_generic_value("Result", result));
  EXPECT_TRUE(result);
  EXPECT_EQ(answer.route(), 'R');
  EXPECT_EQ(answer.recipient_id(), 1u);
}

TEST_F(registry_sync_fixture, BadArchivesAndKeyFilesLeaveTheKeyAsItWas) {
  set_value("SOFTWARE\\Kept", hklm64, "k", 3);
  const std::string lists = entries("ListRegistryPaths_64", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept"});
  pair(lists, lists);
  const std::string dir = replica->_registry_dir();
  // A good archive of a key file the registry cannot load.
  const std::string src = _root + "/bad_cycle";
  fs::create_directories(src);
  std::ofstream(src + "/0_64.reg") << "not a saved key\n";
  zlib_zk_c zk;
  const std::string good_archive = _root + "/bad_key.zkgz";
  ASSERT_TRUE(zk.compress_dir(src.c_str(), good_archive.c_str()));
  std::string archive_bytes;
  {
    std::ifstream in(good_archive, std::ios::binary);
    archive_bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"unloadable key file", archive_bytes},
      {"truncated archive", archive_bytes.substr(0, archive_bytes.size() / 2)},
      {"foreign archive", std::string("PK\3\4 this is some other archive")},
      {"missing archive", ""},
  };
  uint32_t id = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    if (*c.what != 'm') std::ofstream(dir + "/compress/" + std::to_string(id) + ".zkgz", std::ios::binary) << c.bytes;
    z_command_c command(z_cmd::synch_registry, 'P', 2);
    command.set_id(id);
    z_command_c answer(z_cmd::synch_registry, 'R', 1);
    replica->_on_command_synch_registry(command, &answer);
    bool result = true;
    EXPECT_TRUE(answer.data()->get_generic_value("Result", result));
    EXPECT_FALSE(result);
    EXPECT_EQ(value_of("SOFTWARE\\Kept", hklm64, "k"), 3u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"compress"});
  }
  EXPECT_EQ(notes("ER01485").size(), 4u);
}

TEST_F(registry_sync_fixture, ConfiguredPathsGoThroughTheNameChecks) {
  const std::string lists =
      entries("ListRegistryPaths_64", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\..\\SYSTEM"});
  pair(lists, lists);
  cycle();
  EXPECT_EQ(notes("ER01484").size(), 1u);
  EXPECT_TRUE(link.sent.empty());
}

TEST_F(registry_sync_fixture, AReplicaPassesArchiveAndCommandToItsChildren) {
  set_value("SOFTWARE\\Chain", hklm64, "c", 1);
  const std::string lists = entries("ListRegistryPaths_64", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Chain"});
  auto conf = load_conf(sync_items("True", 5), lists, lists, true);
  ASSERT_NE(conf, nullptr);
  master = running(65, 1, *conf);
  replica = running(65, 2, *conf);
  replicator_c* grandchild = running(65, 3, *conf);
  link_double_c below, bottom;
  link.replicas[2] = replica;
  below.replicas[3] = grandchild;
  replica->registry_link = &below;
  grandchild->registry_link = &bottom;
  for (replicator_c* r : {master, replica, grandchild}) ASSERT_TRUE(r->_run_registry_synch());
  link.before_command = [] { set_value("SOFTWARE\\Chain", hklm64, "c", 50); };
  below.before_command = [] { set_value("SOFTWARE\\Chain", hklm64, "c", 60); };
  cycle();
  ASSERT_EQ(link.sent.size(), 2u);
  // The same archive and command, with the master's id, went one level down.
  ASSERT_EQ(below.sent.size(), 2u);
  EXPECT_EQ(below.sent[0], link.sent[0]);
  EXPECT_EQ(below.sent[1], link.sent[1]);
  EXPECT_EQ(value_of("SOFTWARE\\Chain", hklm64, "c"), 1u);
  EXPECT_FALSE(master->_registry_resend_all);
  for (replicator_c* r : {master, replica, grandchild})
    EXPECT_EQ(names_in(r->_registry_dir()), std::vector<std::string>{"compress"});

  // A grandchild that never gets ready makes the replica answer false: the
  // master sends every key next time.
  below.connected = false;
  set_value("SOFTWARE\\Chain", hklm64, "c", 2);
  cycle();
  EXPECT_EQ(below.pauses, 9);
  EXPECT_TRUE(master->_registry_resend_all);
}
