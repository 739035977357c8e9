// Run-time configuration change over loopback: each host of a scenario is a
// scenario object of this process's repository behind a listening side of
// its own port, which takes management connections like the engine's
// connection manager does. The configuration directory is the process's, so
// the hosts' files differ by host index only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "executor/mng_receivers.h"
#include "generic_conf_fixture.h"
#include "platform/fault_fs.h"
#include "platform/host_root.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf_runtime/changed_sce_prop_utl.h"
#include "scenario_conf_runtime/sce_prop_runtime.h"
#include "service/engine_env.h"
#include "ha_core/ha_module.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "service/rep_conn_man.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/repository_receivers.h"
#include "transport/ack.h"
#include "transport/sys_info_xml.h"
#include "transport/transport_env.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_connection_manager.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "listening.h"
#include "test_process.h"

namespace {

// A missing file reads as an empty string, the same as an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One engine's listening side: a management connection reaches the general
// receiver, which stores the updated file and hands 103 and 104 to the repository.
class engine_c : public z_connection_manager_c {
 public:
  // Port 0 leaves the choice of a free port to the system, so several engines fit into one
  // process. The accept loop occupies its own thread; build() later asks port() for the number and
  // writes it into the scenario.
  engine_c() {
    ha_test::listening_c listening;
    _thread = std::thread([this, told = listening.callback()] { receiver_manager()->start_accept(0, told); });
    EXPECT_NE(listening.port(), 0);
  }
  // The accept loop has to be interrupted before join() can return. Handshakes still under way are
  // waited for while _lock and _prods exist, because _on_new_connection() uses both.
  ~engine_c() override {
    receiver_manager()->_interrupt();
    _thread.join();
    receiver_manager()->wait_for_handshakes();
  }
  // Connections are served off the test's thread, hence the lock. The product code is recorded
  // before the decision, so prods() also shows connections that get no receiver.
  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c& cd, bool*) override {
    std::lock_guard<std::mutex> l(_lock);
    _prods.push_back(cd.prod);
    return cd.prod == z_connect_data_c::prod_management
               ? new basic_receiver_c(&repository_receivers_n::instance())
               : nullptr;
  }
  uint16_t port() { return receiver_manager()->port(); }
  // Hands out a copy made under the lock, so a test can compare it while the engine goes on
  // accepting.
  std::vector<int32_t> prods() {
    std::lock_guard<std::mutex> l(_lock);
    return _prods;
  }

 private:
  std::thread _thread;
  std::mutex _lock;
  std::vector<int32_t> _prods;
};

// The HA module as the apply sees it; can also play a file going away.
class ha_double_c : public ha_scenario_updater_c {
 public:
  // Runs in the middle of an apply. It records the received comment first and then plays the fault
  // a test has set; with `remove` empty and `unload` null it only records.
  void update_ha_scenario(scenario_conf_c& received) override {
    vkf_value_c v;
    comments.push_back(received.get_scenario_data(scenario_row::scenario_comment, v).as_text());
    if (!remove.empty()) std::remove(remove.c_str());
    if (unload) unload->set_conf(nullptr);
  }
  std::vector<std::string> comments;
  std::string remove;
  // A scenario that stops while the HA module takes the change.
  replicator_c* unload = nullptr;
};

// Every host registers its notifications again on an apply.
class runtime_double_c : public sce_prop_runtime_c {
 public:
  // Replicas apply their part on the threads of their engines, so the list is guarded. Returning
  // true lets the apply go on as if the registration had worked.
  bool add_scenario_notifier(scenario_conf_c&, uint64_t host_index) override {
    std::lock_guard<std::mutex> l(lock);
    notifier_hosts.push_back(host_index);
    return true;
  }
  std::mutex lock;
  std::vector<uint64_t> notifier_hosts;
};

// `returned` is what the repository's call gives back, while `result` and `reason` come out of the
// answer. They start at the values opposite to a plain outcome: a false `result` has to come from
// the answer, a true `returned` from the call.
struct answer_s {
  bool returned = false;
  bool result = true;
  std::string reason;
};

class runtime_change : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
    cfg = std::make_unique<cfg_file_c>();
    cfg->add_value("ConfigDir", _root.c_str());
    cfg->add_value("CommandTimeout", 20);
    zknet_ack_processor_c::forget_settings();
    // These globals point at members of the fixture, which live for one test, so TearDown() has to
    // clear each of them again.
    engine_env().repository = &repository;
    engine_env().runtime_update = &changed_sce_prop_handler_c::instance();
    engine_env().ha_updater = &ha;
    sce_prop_runtime_c::install(&runtime);
    // Taken from the repository's own rule, so the files written by the tests lie where the engine
    // code looks for them.
    dir = replicators_repository_c::config_dir(rep_conn_man_n::port());
    ASSERT_TRUE(plat::make_dirs(dir));
  }
  // The scenario objects hold plain pointers into `running`, so they are detached before it is
  // cleared. The engines are stopped ahead of it as well, because a connection they still serve
  // could work on one of these configurations.
  void TearDown() override {
    for (auto& r : scenarios) r->set_conf(nullptr);
    engine_env().ha_updater = nullptr;
    sce_prop_runtime_c::install(nullptr);
    engine_env().runtime_update = nullptr;
    engine_env().repository = nullptr;
    engines.clear();
    running.clear();
    zknet_ack_processor_c::forget_settings();
    cfg.reset();
    notifier_c::done();
    generic_conf_fixture_c::TearDown();
  }

  // Host i + 2 is a replica of parents[i]; every host listens on an engine of its own.
  void build(const std::vector<uint64_t>& parents, uint32_t product = 0) {
    conf = std::make_unique<scenario_conf_c>();
    // A new scenario comes with replica 2 below the master.
    ASSERT_EQ(conf->first_child_host_index(1), 2u);
    if (parents.empty()) {
      ASSERT_TRUE(conf->rem_replica(2));
    }
    // Replica 2 exists already, so parents[0] is skipped. For {1, 2} the loop runs once, adds a
    // replica below host 2 and expects it to get index 3.
    for (size_t i = 1; i < parents.size(); ++i) ASSERT_EQ(conf->add_replica(parents[i]), i + 2);
    // One engine for the master and one for each replica. A port is known only once its engine
    // listens, so the addresses go into the scenario here, before run() saves it for the hosts.
    for (uint64_t h = 1; h <= parents.size() + 1; ++h) {
      engines.push_back(std::make_unique<engine_c>());
      ASSERT_NE(engines.back()->port(), 0);
      ASSERT_TRUE(conf->set_host_data(host_row::ip, h, vkf_value_c("127.0.0.1")));
      ASSERT_TRUE(conf->set_host_data(host_row::port, h, vkf_value_c(std::to_string(engines.back()->port()).c_str())));
    }
    // make_ha() replaces `conf` with a reloaded copy of its text, so it runs after the addresses
    // are set and before the id is read.
    if (product) make_ha();
    vkf_value_c id;
    scenario_id = conf->get_scenario_data(0, id).as_uint();
    // The double's objects register nothing: their entries, as the load gives them.
    std::vector<uint64_t> hosts;
    for (uint64_t h = 1; h <= parents.size() + 1; ++h) hosts.push_back(h);
    ha_test::register_entries(scenario_id, hosts);
  }
  // The same scenario as an HA one, whose backward scenario is 4242.
  void make_ha() {
    // Works on the saved text: the value between the quotes behind label="Product" val=" becomes
    // Ha, and a DescendantID item goes in right behind that element. The result must load again
    // and report product 1.
    utl_stream_c out;
    conf->save_to_stream(out);
    std::string text(out.c_str(), out.length());
    const std::string product = "label=\"Product\" val=\"";
    const size_t at = text.find(product);
    ASSERT_NE(at, std::string::npos);
    const size_t end = text.find('"', at + product.size());
    text.replace(at + product.size(), end - at - product.size(), "Ha");
    // `at` is still valid, since the text changed only behind it; `end` is not, so the end of the
    // element is searched for anew. The 2 steps over "/>".
    const size_t item_end = text.find("/>", at) + 2;
    text.insert(item_end, "<data label=\"DescendantID\" val=\"4242\" type=\"Number\"/>");
    conf.reset(scenario_conf_c::load_scenario_from_buffer(text.c_str(), nullptr, true));
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(conf->product(), 1u);
  }
  // Saves the scenario file of every host and runs the scenario objects on it.
  void run() {
    // build() must have run, as the number of engines gives the number of hosts. What a test
    // changes in `conf` between build() and run() reaches the files of all hosts; later changes
    // reach only what send_update() saves.
    for (uint64_t h = 1; h <= engines.size(); ++h) {
      ASSERT_TRUE(conf->save_signed(file(h).c_str()));
      // `running` owns the configuration and the scenario object gets a plain pointer. When the
      // vector grows it moves the owners, not the configurations, so the pointers given out
      // earlier stay valid.
      running.emplace_back(scenario_conf_c::load_scenario_from_file(file(h).c_str(), nullptr, true));
      ASSERT_NE(running.back(), nullptr);
      replicator_c* r = repository.create_replicator(scenario_id, h);
      r->set_conf(running.back().get());
      r->stats.set_state(scenario_stats_c::st_running, false);
      scenarios.push_back(r);
    }
  }
  std::string file(uint64_t host) { return dir + "/" + std::to_string(scenario_id) + "_" + std::to_string(host) + ".vkf"; }
  // Scenario 12 on host 2 has 12_2.vkf as its scenario file and 12_2_updated.vkf as the file
  // waiting to be applied.
  std::string updated(uint64_t host) {
    return dir + "/" + std::to_string(scenario_id) + "_" + std::to_string(host) + "_updated.vkf";
  }
  // The management side's updated file for the master, with a new comment.
  void send_update(const char* comment) {
    // `conf` is the management side's copy, separate from the configurations in `running`, so the
    // hosts keep their old comment until an apply.
    ASSERT_TRUE(conf->set_scenario_data(scenario_row::scenario_comment, vkf_value_c(comment), false));
    ASSERT_TRUE(conf->save_signed(updated(1).c_str()));
  }
  // Goes straight to the repository and not through the engine of host 1, so that engine sees no
  // connection from it. 103 verifies the updated file and 104 applies it; replicas get their
  // commands from their parent during the call.
  answer_s command(int32_t type, uint64_t host = 1) {
    z_command_c c(type, 'R', host);
    c.data()->add_generic_value("ScenarioID", scenario_id);
    c.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(host));
    std::unique_ptr<z_command_c> a(rep_conn_man_n::make_answer(c));
    answer_s out;
    out.returned = repository.execute_change_property_runtime_command(c, a.get());
    a->data()->get_generic_value("Result", out.result);
    utl_stream_c reason;
    // An answer without a reason leaves the string empty, which is what the tests expect of a
    // success.
    if (a->data()->get_generic_value("Reason", reason)) out.reason = reason.c_str();
    return out;
  }
  // Reads the configuration loaded by run(), which an apply changes in place. It stays readable
  // after set_conf(nullptr) on the scenario object, because `running` still owns it. Hosts count
  // from 1, the vector from 0.
  std::string comment(uint64_t host) {
    vkf_value_c v;
    return running[host - 1]->get_scenario_data(scenario_row::scenario_comment, v).as_text();
  }
  // Builds the expected item with the message store and the same kind of formatting as an answer,
  // so tests name an id and its parameters instead of text. In these tests the source is 8 for a
  // failed verification, 16 for a failed apply and 4 for a file that could not be sent to a
  // replica.
  static std::string item(int source, uint64_t host, const char* id, const std::vector<std::string>& params = {}) {
    message_c m(id);
    for (const auto& p : params) m << p.c_str();
    utl_stream_c out;
    format_error_message_xml(source, host, "", m.text(), out);
    return out.c_str();
  }
  // The search resumes one character after a match, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  static std::vector<ha_test::filed_notification_s> notified(const char* id) {
    std::vector<ha_test::filed_notification_s> out;
    for (auto& n : ha_test::listed())
      if (n.id == id) out.push_back(n);
    return out;
  }

  // The hosts' listening sides stop with the test (transport_env.h).
  transport_env_s transport;
  // Declared ahead of the members below, so it is destroyed after them: the repository and the
  // engines do not outlive the transport environment.
  transport_env_scope_c transport_scope{transport};
  std::unique_ptr<cfg_file_c> cfg;
  replicators_repository_c repository;
  ha_double_c ha;
  runtime_double_c runtime;
  std::string dir;
  // `conf` is the scenario as the management side edits it. `engines`, `running` and `scenarios`
  // hold one entry for each host, at index host - 1.
  std::unique_ptr<scenario_conf_c> conf;
  uint32_t scenario_id = 0;
  std::vector<std::unique_ptr<engine_c>> engines;
  std::vector<std::unique_ptr<scenario_conf_c>> running;
  std::vector<replicator_c*> scenarios;
};

}  // namespace

// The state alone does not decide: st_suspend is refused in the table, where its flag is set, and
// accepted in the last loop without the flag. The message id tells the two outcomes apart, ER09001
// for a refused state and ER00033 for a file that was read and rejected.
TEST_F(runtime_change, StatesThatTakeNoChangeRefuseBeforeTheFileIsRead) {
  build({});
  run();
  // Unreadable: a read would answer ER00033 instead.
  std::ofstream(updated(1)) << "not a scenario";
  struct row_s {
    int32_t state;
    bool flag;  // the flag get_state gives beside the state
    int32_t type;
    int source;
  } rows[] = {
      {scenario_stats_c::st_stop, false, 103, 8},
      {scenario_stats_c::st_ar, false, 103, 8},
      {scenario_stats_c::st_suspend_on_reboot, false, 103, 8},  // suspended for a maintenance reboot
      {scenario_stats_c::st_suspend, true, 103, 8},
      {scenario_stats_c::st_replica_stop, false, 103, 8},
      {scenario_stats_c::st_stop, false, 104, 16},
  };
  // One scenario object serves all rows, since a refused command leaves it as it was.
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.state << " " << r.flag << " " << r.type);
    scenarios[0]->stats.set_state(r.state, r.flag);
    const answer_s a = command(r.type);
    EXPECT_FALSE(a.returned);
    EXPECT_FALSE(a.result);
    EXPECT_EQ(a.reason, item(r.source, 1, "ER09001"));
  }
  // Running and Suspend do read it.
  for (int32_t state : {scenario_stats_c::st_running, scenario_stats_c::st_suspend}) {
    scenarios[0]->stats.set_state(state, false);
    const answer_s a = command(103);
    EXPECT_FALSE(a.result);
    EXPECT_EQ(a.reason, item(8, 1, "ER00033", {updated(1)}));
  }
}

TEST_F(runtime_change, AnUpdatedFileOutsideTheLoadersLimitsIsRefused) {
  build({});
  run();
  // The lambda limits the life of the second scenario to the moment its text is taken.
  const std::string foreign = [&] {
    scenario_conf_c other;  // a scenario of another id
    utl_stream_c text;
    other.save_to_stream(text);
    return std::string(text.c_str(), text.length());
  }();
  struct row_s {
    const char* what;
    std::string content;
  } rows[] = {
      {"missing", ""},
      {"malformed", "<object label=\"Scenario\"><data"},
      {"too big", "<!--" + std::string(scenario_conf_c::max_vkf_text, ' ') + "-->"},
      {"another scenario", foreign},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    std::remove(updated(1).c_str());
    // An empty content stands for no file at all: the one from the previous row has just been
    // removed and none is written. The row that is too big passes the limit by 7 characters, the
    // marks around max_vkf_text spaces.
    if (!r.content.empty()) std::ofstream(updated(1), std::ios::binary) << r.content;
    const answer_s a = command(104);
    EXPECT_FALSE(a.result);
    EXPECT_EQ(a.reason, item(16, 1, "ER00033", {updated(1)}));
    // The refused file has left the running values alone.
    EXPECT_EQ(comment(1), "");
  }
}

TEST_F(runtime_change, AHostWithoutReplicasVerifiesLocallyAndSendsNothing) {
  build({});
  run();
  send_update("new");
  const answer_s a = command(103);
  EXPECT_TRUE(a.returned);
  EXPECT_TRUE(a.result);
  EXPECT_EQ(a.reason, "");
  // Anything sent over the network would show up as a connection to the single engine there is.
  EXPECT_TRUE(engines[0]->prods().empty());
  // Verification changes nothing.
  EXPECT_EQ(comment(1), "");
  // The updated file has to outlast the verification, because the apply reads it again.
  EXPECT_TRUE(read_file(updated(1)).size() > 0);
}

TEST_F(runtime_change, TheFirstReplicaRefusingTheFileStopsTheRest) {
  build({1, 1});
  run();
  // Replica 2 knows its parent under another address: it refuses what the master sends.
  ASSERT_TRUE(running[1]->set_host_data(host_row::ip, 1, vkf_value_c("127.0.0.9")));
  send_update("new");
  const answer_s a = command(103);
  EXPECT_FALSE(a.returned);
  EXPECT_FALSE(a.result);
  // One item: the file, the replica's name, then the transfer's error.
  EXPECT_EQ(count(a.reason, "<error "), 1u);
  vkf_value_c host_name;
  running[0]->get_host_data(0, 2, host_name);
  // The text of the transfer's error is not fixed by the test, so "@@" marks its place and only
  // the part in front of it is compared.
  const std::string expected = item(4, 2, "ER00105", {updated(1), host_name.as_text(), "@@"});
  const std::string prefix = expected.substr(0, expected.find("@@"));
  EXPECT_EQ(a.reason.substr(0, prefix.size()), prefix);
  EXPECT_FALSE(std::ifstream(updated(2)).good());
  EXPECT_FALSE(std::ifstream(updated(3)).good());
  // One connection to replica 2 and none to replica 3 show that the master went through its
  // replicas in order and ended at the first refusal. Neither of them has stored an updated file.
  EXPECT_EQ(engines[1]->prods(), std::vector<int32_t>{z_connect_data_c::prod_management});
  EXPECT_TRUE(engines[2]->prods().empty());
}

TEST_F(runtime_change, VerificationAndApplyRunDownTheTree) {
  build({1, 2});  // master 1, replica 2, its replica 3
  run();
  send_update("new");
  // The command is given to host 1 alone. Replica 3 can get the file only through replica 2, so
  // its file below proves that the change was passed on at each level.
  const answer_s verified = command(103);
  EXPECT_TRUE(verified.returned);
  EXPECT_TRUE(verified.result) << verified.reason;
  EXPECT_EQ(verified.reason, "");
  // Every host got the file under its own index, over management connections only.
  for (uint64_t h : {2, 3}) EXPECT_TRUE(std::ifstream(updated(h)).good()) << h;
  for (size_t e : {1, 2})
    for (int32_t prod : engines[e]->prods()) EXPECT_EQ(prod, z_connect_data_c::prod_management);
  // Even the last host of the chain has only stored the file so far and runs on the old comment.
  EXPECT_EQ(comment(3), "");

  const answer_s applied = command(104);
  EXPECT_TRUE(applied.returned);
  EXPECT_TRUE(applied.result) << applied.reason;
  // Three places have to agree on each host: the running configuration has the new comment, the
  // updated file is gone, and the scenario file on disk loads with the new comment.
  for (uint64_t h : {1, 2, 3}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(comment(h), "new");
    EXPECT_FALSE(std::ifstream(updated(h)).good());
    std::unique_ptr<scenario_conf_c> on_disk(scenario_conf_c::load_scenario_from_file(file(h).c_str(), nullptr, true));
    ASSERT_NE(on_disk, nullptr);
    vkf_value_c v;
    EXPECT_STREQ(on_disk->get_scenario_data(scenario_row::scenario_comment, v).as_text(), "new");
  }
  EXPECT_TRUE(notified("ER09005").empty());
  // Unchanged notification settings are registered again on every host.
  std::vector<uint64_t> hosts = runtime.notifier_hosts;
  // The order in which the hosts register is not under test, so the list is sorted. Comparing
  // whole vectors also catches a host that registered twice.
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(runtime_change, ReplicaFindingsReachTheMasterAndOnlyTheMasterNotifies) {
  build({1});
  run();
  send_update("new");
  // This step is needed for more than its result: the verification is what puts the updated file
  // on replica 2.
  ASSERT_TRUE(command(103).result);
  // The replica stopped between the two commands.
  scenarios[1]->stats.set_state(scenario_stats_c::st_stop, false);
  const answer_s a = command(104);
  EXPECT_FALSE(a.returned);
  EXPECT_FALSE(a.result);
  // The replica's own item, with host index 2, arrives in the master's answer unchanged.
  EXPECT_EQ(a.reason, item(16, 2, "ER09001"));
  // The master applied its own part, but keeps its file and its updated file.
  EXPECT_EQ(comment(1), "new");
  EXPECT_TRUE(std::ifstream(updated(1)).good());
  // Both hosts live in this process and file into the same list, so a single ER09005 with host
  // index 1 shows that the replica filed none.
  const auto notes = notified("ER09005");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].host_index, 1u);
  EXPECT_EQ(notes[0].scenario_id, scenario_id);
}

TEST_F(runtime_change, AnApplyWithoutVerificationFailsOnTheReplica) {
  build({1});
  run();
  send_update("new");
  // The updated file reaches a replica during command 103, which is left out here. The master
  // finds its own file, so the ER00033 names host 2 and the path of host 2.
  const answer_s a = command(104);
  EXPECT_FALSE(a.result);
  EXPECT_EQ(a.reason, item(16, 2, "ER00033", {updated(2)}));
  EXPECT_EQ(comment(2), "");
}

TEST_F(runtime_change, AFailedRenameKeepsTheNewValuesRunningAndTheOldFile) {
  build({});
  run();
  const std::string before = read_file(file(1));
  send_update("new");
  // The HA double deletes the file while the apply is under way, so the content is already loaded
  // but there is nothing left to rename over the scenario file.
  ha.remove = updated(1);  // gone after it was read
  const answer_s a = command(104);
  EXPECT_FALSE(a.returned);
  EXPECT_FALSE(a.result);
  EXPECT_EQ(a.reason, item(16, 1, "ER00350", {file(1)}));
  EXPECT_EQ(comment(1), "new");
  // The running values and the file now differ: the change is in force, but a reload from disk
  // would bring back the old comment.
  EXPECT_EQ(read_file(file(1)), before);
  const auto notes = notified("ER00350");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, ha_test::message_text(notes[0].id, {file(1)}));
  // The failed file has its own notification, and the failed apply as a whole is notified once
  // besides.
  EXPECT_EQ(notified("ER09005").size(), 1u);
  // The HA module was told once although build() made no HA scenario here; that call is what
  // removed the file.
  EXPECT_EQ(ha.comments, std::vector<std::string>{"new"});
}

TEST_F(runtime_change, AnApplyWhoseScenarioFileDoesNotReachTheDiskIsNotAnsweredDone) {
  build({});
  run();
  send_update("new");
  ASSERT_TRUE(command(103).result);
  plat::fault_fs_c faults;
  // The fault hits the sync of the scenario file of host 1, picked by name, so writes to other
  // files go through.
  faults.add({plat::fs_step_e::sync, "*/" + std::to_string(scenario_id) + "_1.vkf", EIO, 1, 0});
  answer_s a;
  {
    // The scope covers the apply alone; the files saved before it and the verification are not
    // disturbed.
    plat::fs_scope_c installed(faults);
    a = command(104);
  }
  // Shows that the injected fault was really met and the error below does not come from somewhere
  // else.
  EXPECT_GE(faults.failures(), 1u);
  EXPECT_FALSE(a.returned);
  EXPECT_FALSE(a.result);
  EXPECT_EQ(a.reason, item(16, 1, "ER00350", {file(1)}));
  EXPECT_EQ(notified("ER00350").size(), 1u);
  EXPECT_EQ(notified("ER09005").size(), 1u);
}

TEST_F(runtime_change, TheFailoverReplicaOfAnHaScenarioRewritesTheBackwardFile) {
  build({1}, 1);
  // Has to happen before run(), so that the files of both hosts already name replica 2 as the
  // failover replica.
  ASSERT_TRUE(conf->set_host_data(host_row::failover_host, 2, vkf_value_c("True")));
  ASSERT_EQ(conf->get_failover_replica_index(), 2u);
  run();
  send_update("new");
  ASSERT_TRUE(command(103).result);
  const answer_s a = command(104);
  EXPECT_TRUE(a.result) << a.reason;
  // 4242 is the DescendantID that make_ha() put into the scenario, and the backward file is saved
  // for host index 1.
  const std::string backward = dir + "/4242_1.vkf";
  std::unique_ptr<scenario_conf_c> saved(scenario_conf_c::load_scenario_from_file(backward.c_str(), nullptr, true));
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->config_mode(), 6u);  // Backward
  vkf_value_c v;
  EXPECT_STREQ(saved->get_scenario_data(scenario_row::scenario_comment, v).as_text(), "new");
  // Both hosts told the HA module.
  EXPECT_EQ(ha.comments.size(), 2u);
}

TEST_F(runtime_change, AnHaScenarioIsNotAppliedWithoutTheHaModule) {
  build({}, 1);
  run();
  send_update("new");
  // SetUp() installed the double; it is taken away only here, so everything up to the apply runs
  // as usual.
  engine_env().ha_updater = nullptr;
  const answer_s a = command(104);
  EXPECT_FALSE(a.result);
  EXPECT_EQ(a.reason, item(16, 1, replicator_c::unavailable_message, {"ApplyRuntimeUpdatedConf"}));
  // The refusal comes before the change takes effect: the old comment is still running and the
  // updated file is still there for another try.
  EXPECT_EQ(comment(1), "");
  EXPECT_TRUE(std::ifstream(updated(1)).good());
}

TEST_F(runtime_change, AScenarioStoppedDuringTheApplyIsNotAnsweredDone) {
  build({}, 1);
  run();
  send_update("new");
  ASSERT_TRUE(command(103).result);
  // The configuration is taken from the scenario object inside update_ha_scenario(), after the
  // state check at the start has passed. The apply therefore has to notice the stop a second time,
  // and it answers ER09001 as it does for a stopped scenario.
  ha.unload = scenarios[0];
  const answer_s a = command(104);
  EXPECT_FALSE(a.returned);
  EXPECT_FALSE(a.result);
  EXPECT_EQ(a.reason, item(16, 1, "ER09001"));
  EXPECT_EQ(comment(1), "");
  EXPECT_TRUE(std::ifstream(updated(1)).good());
}

namespace {

// A scenario object whose configuration directory is not known.
class homeless_replicator_c : public replicator_c {
 public:
  homeless_replicator_c() : replicator_c(77, 1) {}
  // Writes the terminator alone, so the caller finds an empty directory name in its buffer.
  void _get_config_dir(char* buffer) override { *buffer = 0; }
};

}  // namespace

TEST_F(runtime_change, AScenarioFileWithoutANameIsNotReplaced) {
  homeless_replicator_c r;
  ha_test::register_entries(77, {1});
  scenario_conf_c received;
  z_data_c answer;
  // The answer starts out as a success, so the false read back below must have been set by
  // update_scenario_file().
  answer.add_generic_value("Result", true);
  EXPECT_FALSE(changed_sce_prop_utl_c::update_scenario_file(r, received, answer));
  bool result = true;
  answer.get_generic_value("Result", result);
  EXPECT_FALSE(result);
  utl_stream_c reason;
  answer.get_generic_value("Reason", reason);
  // The parameter of the message is the file's name, which is empty here.
  EXPECT_EQ(std::string(reason.c_str()), item(16, 1, "ER00350", {""}));
  EXPECT_EQ(notified("ER00350").size(), 1u);
}

TEST_F(runtime_change, OnlyTheParentHostMaySendAReplicaItsChange) {
  build({1, 2});
  run();
  ASSERT_TRUE(running[2]->set_host_data(2, 2, vkf_value_c("127.0.0.5")));  // replica 2's data address
  struct row_s {
    uint32_t scenario;
    uint64_t host;
    const char* peer;
    bool taken;
  } rows[] = {
      {scenario_id, 1, "192.0.2.7", true},   // the master's parent is whoever manages it
      {scenario_id, 2, "127.0.0.1", true},   // the master's address
      {scenario_id, 2, "127.0.0.2", false},
      {scenario_id, 3, "127.0.0.5", true},   // its parent's data address
      {scenario_id, 3, "127.0.0.1", true},   // or its address
      {scenario_id, 3, "127.0.0.3", false},
      {scenario_id, 3, "", false},
      {scenario_id + 1, 2, "127.0.0.1", false},  // not a scenario of this host
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.host << " " << r.peer);
    // A peer is held against the addresses of the host's parent, not of the host itself. An empty
    // peer matches no parent, and an unknown scenario is refused even from an address that would
    // otherwise do.
    EXPECT_EQ(repository.is_runtime_update_peer(r.scenario, r.host, r.peer), r.taken);
  }
  // A receiver with no peer at all stores nothing and passes no command on.
  auto* receiver = new basic_receiver_c;
  const std::string received = _root + "/received.tmp";
  std::ofstream(received) << "<x/>";
  z_file_c f(zft_updated_config, received.c_str(), 'R', 0);
  f.data()->add_generic_value("ScenarioID", scenario_id);
  f.data()->add_generic_value("HostIndex", 2u);
  // Had the file been taken, it would lie under the updated name of replica 2, so the absence
  // checked next shows that nothing was stored.
  EXPECT_FALSE(receiver->_on_receive_z_file(f, nullptr));
  EXPECT_FALSE(std::ifstream(updated(2)).good());
  z_command_c verify(103, 'R', 0);
  verify.data()->add_generic_value("ScenarioID", scenario_id);
  verify.data()->add_generic_value("HostIndex", 2u);
  z_command_c* answer = nullptr;
  // A refused command still gets an answer: the call returns false, but the answer object exists
  // and carries a false Result. The test owns it from here and deletes it.
  EXPECT_FALSE(receiver->_on_receive_z_command(verify, &answer));
  ASSERT_NE(answer, nullptr);
  bool result = true;
  answer->data()->get_generic_value("Result", result);
  EXPECT_FALSE(result);
  delete answer;
  delete receiver->duplex();
}
