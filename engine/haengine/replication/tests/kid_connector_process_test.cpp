// The kid connector of a master against real kids: a replica process in each
// state decides what the connector does; an in-process listener answers with
// TLS or with a state that cannot be read.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"
#include "listening.h"
#include "replication/kid_connector.h"
#include "router_fixture.h"
#include "test_process.h"
#include "trace_capture_scope.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_socket.h"
#include "transport/ssl_cert_mng.h"
#include "replication/kid_command_sender.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_connection_manager.h"
#include "transport/z_receiver.h"
#include "transport/zknet_receiver_manager.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "wait_for.h"
#include "utl/mono_clock.h"

using namespace router_test;

namespace {

// Host 1 is the root, with hosts 2 and 3 nested in it as its kids. Only host 2 gets the given
// port; the others have 25000. So port 4711 gives h1:25000, h2:4711 and h3:25000, all on
// 127.0.0.1. Host 3 has no root directory, and kid_props lands in the SpecificReplicaProps of host
// 2 alone.
std::string process_kid_tree(uint16_t port, const std::string& kid_props = "") {
  // The nested nodes go in through inner, before the closing tag of their parent: the nesting
  // alone makes host 2 a kid of host 1.
  auto host = [port](int index, const std::string& inner, const std::string& extra) {
    return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">"
           "<data label=\"Host\" val=\"h" + std::to_string(index) + "\" type=\"String\"/>"
           "<data label=\"Index\" val=\"" + std::to_string(index) + "\" type=\"Number\"/>"
           "<data label=\"IP\" val=\"127.0.0.1\" type=\"IPAddr\"/>"
           "<data label=\"Port\" val=\"" + std::to_string(index == 2 ? port : 25000) + "\" type=\"Number\"/>"
           "<data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\">" +
           (index == 1 ? root_dir("C:/m1") : index == 2 ? root_dir("C:/r2") : "") +
           "</data></object>"
           "<object label=\"SpecificReplicaProps\" id=\"150\">" + extra + "</object>" + inner + "</object>";
  };
  // ScenarioID 12 must agree with the id start_master gives the router and with the 12_1.vkf and
  // 12_2.vkf file names.
  return "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
         "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/>"
         "<data label=\"VKF_VersionNumber\" val=\"170\" type=\"Number\"/>"
         "<title label=\"ReplicationTree\">" + host(1, host(2, "", kid_props) + host(3, "", ""), "") +
         "</title></object>";
}

// Makes the single connect step callable, so that the TLS test can check its result without going
// through the decision on the kid's state.
class process_connector_c : public kid_connector_c {
 public:
  using kid_connector_c::kid_connector_c;
  using kid_connector_c::_perform_connect;
};

class master_router_c : public test_router_c {
 public:
  using test_router_c::test_router_c;
  // Clearing here, not in a base destructor, means virtual calls made meanwhile still reach this
  // class.
  ~master_router_c() override { clear_router(false); }
  // start_master casts the kid's connector to process_connector_c without a check, so this must go
  // on returning that type.
  kid_connector_i* _new_kid_connector(rep_kid_connection_c* kid) override {
    return new process_connector_c(kid, kid->peer_index(), conf(), nullptr);
  }
};

// Answers "GetScenarioState" with something that is no scenario state.
class confused_kid_c : public z_receiver_c {
 public:
  confused_kid_c() : z_receiver_c(2, z_connect_data_c::prod_replication, 0, false) { set_logon_gate(false); }
  ~confused_kid_c() override {
    if (duplex()) duplex()->disconnect();
  }
  // Other commands, and calls without a place for an answer, are accepted but leave *answer
  // untouched. The answer is allocated here and not deleted here: it passes to the caller.
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    if (command.get_type() != z_cmd::get_scenario_state || !answer) return true;
    // Counted before the answer is handed back, so a test that has seen the connector react to the
    // answer also sees the count.
    ++asked;
    auto* a = new z_command_c(command);
    a->set_answer(true);
    a->data()->add_generic_value("Stats", "not a state");
    *answer = a;
    return true;
  }
  std::atomic<int> asked{0};
};

// Gives every connection the receiver set last, and does not own it: the receiver must outlive the
// manager.
class one_receiver_manager_c : public z_connection_manager_c {
 public:
  explicit one_receiver_manager_c(z_receiver_c* receiver) : _receiver(receiver) {}
  // Runs before _receiver and the base are destroyed, so handshakes still in progress finish on a
  // whole object.
  ~one_receiver_manager_c() override { receiver_manager()->wait_for_handshakes(); }
  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c&, bool*) override {
    return _receiver;
  }
  // The next connection's.
  void set_receiver(z_receiver_c* receiver) { _receiver = receiver; }

 private:
  // Atomic because the test thread replaces it while the accepting side may be reading it.
  std::atomic<z_receiver_c*> _receiver;
};

// A listener of this process on a free port.
struct listener_s {
  // Declared before the thread, hence destroyed after it: the accept loop runs on this manager's
  // receiver_manager.
  one_receiver_manager_c manager;
  std::thread accepting;
  uint16_t port = 0;
  explicit listener_s(z_receiver_c* receiver) : manager(receiver) {
    ha_test::listening_c listening;
    // Port 0 lets the system choose. The port actually bound comes back through the callback,
    // which the thread holds as its own copy.
    accepting = std::thread([this, told = listening.callback()] { manager.receiver_manager()->start_accept(0, told); });
    port = listening.port();
  }
  ~listener_s() {
    // Ends start_accept; without it the join would wait forever. The join itself is needed because
    // destroying a joinable std::thread terminates the process.
    manager.receiver_manager()->_interrupt();
    accepting.join();
  }
};

class kid_connector_process : public router_fixture {
 protected:
  void SetUp() override {
    router_fixture::SetUp();
    cfg = std::make_unique<cfg_file_c>();
    cfg->add_value("CommandTimeout", 10ll);
    std::ofstream(_root + "/ping.cfg") << "127.0.0.1 = 1\n";
  }
  void TearDown() override {
    // The master goes first, while the kids it is connected to still run; then each remaining kid
    // must exit with 0. Tests that have already reset the master or cleared the list lose nothing
    // here.
    master.reset();
    for (auto& k : kids_running) EXPECT_EQ(k.stop(), 0) << k.output();
    kids_running.clear();
    cfg.reset();
    router_fixture::TearDown();
  }
  // A replica process as host 2 with those options; its port.
  uint16_t start_kid(const std::vector<std::string>& options) {
    // The same root is used by every start within a test, and the test of the sent configuration
    // looks for the kid's file under it.
    const std::string root = _root + "/h2";
    plat::make_dirs(root);
    ha_test::launch_s launch;
    launch.program = REP_REPLICA_PATH;
    // Chosen before the launch, because the same number goes to the process and, through the
    // return value, into the master's tree.
    const uint16_t port = ha_test::free_port();
    launch.args = {"-p", std::to_string(port), "-h", "2"};
    launch.args.insert(launch.args.end(), options.begin(), options.end());
    launch.root = root;
    kids_running.push_back(ha_test::start_engine(launch));
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which a function returning a
    // port cannot do.
    EXPECT_TRUE(kids_running.back().ready()) << kids_running.back().failure();
    return port;
  }
  void start_master(uint16_t port, const std::string& kid_props = "") {
    auto* t = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(t->load_from_text(process_kid_tree(port, kid_props).c_str()));
    conf = std::make_unique<scenario_conf_c>(t);
    conf->_build_host_tree(nullptr);
    master = std::make_unique<master_router_c>(12, 1);
    master->config_dir = _root + "/cfg";
    plat::make_dirs(master->config_dir);
    // From here the tests drive the work by hand: they call execute_task on the connector, and
    // own_commands runs the router's queued tasks.
    master->detach_from_pool();
    master->set_conf(conf.get());
    ASSERT_TRUE(master->init_router());
    master->stats.set_state(scenario_stats_c::st_running, false);
    // The session the kids' sessions are compared with: 77 in a case means the same session, 5
    // another one.
    master->stats.set_session_id(77);
    ASSERT_TRUE(conf->save_signed((master->config_dir + "/12_1.vkf").c_str()));
    // Both pointers are borrowed from the master. They dangle after master.reset() until the next
    // start_master sets them again.
    kid = master->kid(2).get();
    connector = static_cast<process_connector_c*>(kid->connector());
  }
  // Polls, because answers from the kid arrive on their own time and not within execute_task.
  bool state_becomes(int32_t state) {
    return ha_test::wait_for([&] { return connector->get_state() == state; });
  }
  // Empty when the peer is the in-process listener, which has no process output.
  std::string kid_output() { return kids_running.empty() ? "" : kids_running.back().output(); }
  // Not a plain getter: each call first runs whatever the router has queued, so polling it is what
  // moves the master forward. The result is a copy taken under the lock.
  std::vector<int32_t> own_commands() {
    uint32_t wait = 0;
    while (master->thread_provider()->has_waiting_tasks(&wait)) master->thread_provider()->execute_task();
    std::lock_guard<std::mutex> l(master->m);
    return master->executed;
  }

  std::unique_ptr<cfg_file_c> cfg;
  std::unique_ptr<master_router_c> master;
  std::vector<ha_test::process_c> kids_running;
  rep_kid_connection_c* kid = nullptr;
  process_connector_c* connector = nullptr;
};

}  // namespace

// What the kid's state decides: it continues without "Run", is stopped and
// started, is started at once, or keeps its replica stopped.
TEST_F(kid_connector_process, TheKidsStateDecidesWhetherItContinuesStopsOrStarts) {
  // The session matters only for some states. A running kid with session 77 is taken over without
  // a command, with 5 it gets "Stop" and then "Run". AR is taken over even with 5, and a kid not
  // ready to reboot is restarted even with 77.
  struct case_s {
    const char* name;
    int state;
    uint32_t session;
    bool stop;
    bool run;
    int32_t settled;
  } cases[] = {
      {"AR, other session", scenario_stats_c::st_ar, 5, false, false, kid_connector_c::cs_taken_over},
      {"running, same session", scenario_stats_c::st_running, 77, false, false, kid_connector_c::cs_taken_over},
      {"suspended, same session", scenario_stats_c::st_suspend, 77, false, false, kid_connector_c::cs_taken_over},
      {"running, other session", scenario_stats_c::st_running, 5, true, true, kid_connector_c::cs_taken_over},
      {"not ready to reboot", scenario_stats_c::st_not_ready_to_reboot, 77, true, true,
       kid_connector_c::cs_taken_over},
      {"stopped", scenario_stats_c::st_stop, 5, false, true, kid_connector_c::cs_taken_over},
      {"replica stopped, same session", scenario_stats_c::st_replica_stop, 77, false, false,
       kid_connector_c::cs_replica_stopped},
      {"replica stopped, other session", scenario_stats_c::st_replica_stop, 5, true, true,
       kid_connector_c::cs_taken_over},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port =
        start_kid({"--state", std::to_string(c.state), "--session", std::to_string(c.session)});
    start_master(port);
    connector->start();
    connector->execute_task();  // connecting begins
    connector->execute_task();  // connect and decide
    if (c.stop) {
      // The answer to "Stop" moves the connector on to starting the kid.
      ASSERT_TRUE(state_becomes(kid_connector_c::cs_start_kid)) << kid_output();
      // "Run" goes out in this further step, since the two steps above ended with "Stop".
      connector->execute_task();
    }
    ASSERT_TRUE(state_becomes(c.settled)) << kid_output();
    const std::string out = kid_output();
    // Compared with the flag rather than only searched for, so a command sent when none is due
    // fails the case too.
    EXPECT_EQ(out.find("COMMAND Stop Reason=AutoStop") != std::string::npos, c.stop) << out;
    EXPECT_EQ(out.find("COMMAND Run") != std::string::npos, c.run) << out;
    if (c.settled == kid_connector_c::cs_taken_over) {
      EXPECT_TRUE(rep_router_c::is_executor_inserted(rep_router_c::send_command_pool, kid->kid_command_sender()));
    }
    EXPECT_EQ(master->count_notes("ER00069"), 0u);
    master.reset();
    EXPECT_EQ(kids_running.back().stop(), 0);
    // The next case needs an empty list: kid_output reads the last entry, and TearDown would
    // otherwise stop this kid a second time.
    kids_running.clear();
  }
}

// A stopped kid receives its configuration, then "Run" with this host's
// values: the session, the synchronisation type, who started it, the host
// and the file-system type of each root directory.
TEST_F(kid_connector_process, AStoppedKidGetsItsConfigurationAndRunWithTheMastersValues) {
  const uint16_t port = start_kid({"--state", "1"});
  start_master(port);
  // Set before the connector starts, because "Run" carries it as started_by.
  master->stats.set_started_by("tester");
  connector->start();
  connector->execute_task();
  connector->execute_task();
  ASSERT_TRUE(state_becomes(kid_connector_c::cs_taken_over)) << kid_output();
  const std::string out = kid_output();
  // Traced from start_master: h1 is the name of host 1, ID=77 the master's session, and the single
  // ntfs stands for the one root directory of host 1.
  EXPECT_NE(out.find("COMMAND Run started_by=tester host=h1 unique_id= disk_topology= ID=77 sync_type=3 StatCache=0 "
                     "out_of_band_sync=0 system_type_list=ntfs"),
            std::string::npos)
      << out;
  std::ifstream in(_root + "/h2/cfg/12_2.vkf");
  std::stringstream text;
  text << in.rdbuf();
  // 170 is the version written by process_kid_tree, so finding it shows that the master's tree
  // reached the kid.
  EXPECT_NE(text.str().find("\"VKF_VersionNumber\" val=\"170\""), std::string::npos) << text.str();
  // Sending the configuration must not have saved the master's own file anew with a backup of the
  // old one.
  EXPECT_FALSE(exists(master->config_dir + "/12_1.vkf.old"));
}

// "Run" answered false stops this scenario on error; a "Run" never answered
// drops the kid after the command's time-out.
TEST_F(kid_connector_process, AFailedOrUnansweredRunEndsTheAttempt) {
  {
    const uint16_t port = start_kid({"--state", "1", "--run-answer", "no"});
    start_master(port);
    connector->start();
    connector->execute_task();
    connector->execute_task();
    // The "Stop" here is one the master executes itself, not a command to the kid. Exactly one is
    // expected, and the connector meanwhile stays in cs_wait_run.
    ASSERT_TRUE(ha_test::wait_for([&] {
      const std::vector<int32_t> own = own_commands();
      return std::count(own.begin(), own.end(), z_cmd::stop) == 1;
    })) << kid_output();
    EXPECT_EQ(connector->get_state(), kid_connector_c::cs_wait_run);
    master.reset();
    EXPECT_EQ(kids_running.back().stop(), 0);
    kids_running.clear();
  }
  const uint16_t port = start_kid({"--state", "1", "--run-answer", "none"});
  start_master(port);
  // The time-out runs on this settable clock, so the test moves it instead of waiting. It is set
  // before the connector starts so that the start of the wait is known.
  master->now = 10'000;
  connector->start();
  connector->execute_task();
  connector->execute_task();
  ASSERT_EQ(connector->get_state(), kid_connector_c::cs_wait_run);
  // The state changes as soon as "Run" is sent, but the kid prints it in its own process, so the
  // output has to be polled.
  ASSERT_TRUE(ha_test::wait_for([&] { return kid_output().find("COMMAND Run") != std::string::npos; }));
  uint32_t wait = 0;
  ASSERT_TRUE(connector->has_waiting_tasks(&wait));
  // The clock counts seconds and wait milliseconds: 1800 s give 1,800,000 ms, so a "Run" sent at
  // 10,000 expires at 11,800.
  EXPECT_EQ(wait, 1800u * 1000u);
  connector->execute_task();  // not yet
  EXPECT_EQ(connector->get_state(), kid_connector_c::cs_wait_run);
  master->now += 1800;
  connector->execute_task();
  EXPECT_EQ(connector->get_state(), kid_connector_c::cs_connect);
  EXPECT_FALSE(kid->duplex()->is_connected());
}

// A kid that is down: ER00069 at once; once it runs, the connection is
// restored (IR00070).
TEST_F(kid_connector_process, AKidThatIsDownIsReportedAndRestoredWhenItComes) {
  const uint16_t port = ha_test::free_port();
  start_master(port);
  connector->start();
  // Taken before the attempt, so the time since then is never less than the time since the
  // failure. If 20 ms have passed, wait must lie between 480 and 500.
  const int64_t began = mono_clock_n::now_ms();
  connector->execute_task();
  connector->execute_task();
  EXPECT_EQ(master->count_notes("ER00069"), 1u);
  EXPECT_NE(connector->last_connect_code(), zknet_ok);
  uint32_t wait = 0;
  ASSERT_TRUE(connector->has_waiting_tasks(&wait));
  // The first back-off, 500 ms from the failure, less what has passed since.
  EXPECT_LE(wait, 500u);
  EXPECT_GE(int64_t(wait), 500 - (mono_clock_n::now_ms() - began));
  // The kid comes up on that port.
  const std::string root = _root + "/h2";
  plat::make_dirs(root);
  ha_test::launch_s launch;
  launch.program = REP_REPLICA_PATH;
  launch.args = {"-p", std::to_string(port), "-h", "2"};
  launch.root = root;
  kids_running.push_back(ha_test::start_engine(launch));
  ASSERT_TRUE(kids_running.back().ready()) << kids_running.back().failure();
  master->stats.set_session_id(0);
  connector->execute_task();
  ASSERT_TRUE(state_becomes(kid_connector_c::cs_taken_over)) << kid_output();
  EXPECT_EQ(master->count_notes("IR00070"), 1u);
}

// A state answer that does not read gives ER00072 and a new attempt after the back-off.
TEST_F(kid_connector_process, AnUnreadableStateAnswerIsReportedAndTriedAgain) {
  // Declared before the listener and so destroyed after it: the accept thread has ended before its
  // receiver goes.
  confused_kid_c confused;
  listener_s listener(&confused);
  ASSERT_NE(listener.port, 0);
  start_master(listener.port);
  connector->start();
  connector->execute_task();
  connector->execute_task();
  EXPECT_EQ(confused.asked, 1);
  EXPECT_EQ(master->count_notes("ER00072"), 1u);
  EXPECT_EQ(connector->get_state(), kid_connector_c::cs_connect);
  uint32_t wait = 0;
  ASSERT_TRUE(connector->has_waiting_tasks(&wait));
  EXPECT_GT(wait, 0u);
  // Called without sitting out the back-off: the wait only tells a scheduler when to come back,
  // and the second attempt is made at once.
  connector->execute_task();
  EXPECT_EQ(confused.asked, 2);
  EXPECT_EQ(master->count_notes("ER00072"), 2u);
  // The receiver and the listener are locals and go before TearDown, so the connected master has
  // to be released here.
  master.reset();
}

// Secure levels 1 and 2 offer only their suite, level 3 the user's list: a
// real TLS listener agrees on it, or refuses a list it cannot serve.
TEST_F(kid_connector_process, SecureLevelsNegotiateTheirSuitesWithARealListener) {
  // The listener needs its certificate before the first handshake.
  ASSERT_TRUE(ssl_cert_mng::instance().init());
  struct case_s {
    int level;
    const char* list;
    bool connects;
  } cases[] = {
      {1, nullptr, true},
      {2, nullptr, true},
      {3, "AES256-SHA256", true},
      {3, nullptr, true},
      {3, "NULL-MD5", false},
  };
  // One listener for all: each connection gets a receiver of its own.
  std::vector<std::unique_ptr<confused_kid_c>> peers;
  peers.push_back(std::make_unique<confused_kid_c>());
  listener_s listener(peers.back().get());
  ASSERT_NE(listener.port, 0);
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.level);
    if (c.list) cfg->add_value("SSLCipherList", c.list);
    peers.push_back(std::make_unique<confused_kid_c>());
    // Must come before the connect below, or the connection would get the receiver of the case
    // before.
    listener.manager.set_receiver(peers.back().get());
    start_master(listener.port, "<data label=\"SecureCommLevel\" val=\"" + std::to_string(c.level) +
                                    "\" type=\"SecureCommunicationLevel\"/>");
    connector->start();
    {
      // Captures only this connect, so a failure prints the trace of this handshake alone.
      trace_capture_c trace;
      EXPECT_EQ(connector->_perform_connect(), c.connects) << connector->last_connect_code() << trace.text();
    }
    if (c.connects) {
      zknet_duplex_c* d = kid->duplex()->duplex();
      ASSERT_NE(d, nullptr);
      ASSERT_NE(d->socket().single_stream(), nullptr);
      EXPECT_TRUE(d->socket().single_stream()->has_tls());
    }
    master.reset();
    // A fresh configuration drops the cipher list: without it the level 3 case with no list would
    // still run with AES256-SHA256 from the case before.
    cfg = std::make_unique<cfg_file_c>();
    cfg->add_value("CommandTimeout", 10ll);
  }
}
