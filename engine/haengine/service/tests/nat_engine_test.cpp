// The engine behind NAT and its NAT hosts, in one process: the inner engine
// is this process's connection and NAT managers, each outer engine a NAT
// manager of the transport behind a listening connection manager.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_children.h"
#include "executor/rep_comm_exec.h"
#include "host_root_fixture.h"
#include "service/rep_conn_man.h"
#include "service/rep_nat_man.h"
#include "service/settings_mng.h"
#include "tlog/zktr_api.h"
#include "transport/nat_manager.h"
#include "transport/transport_env.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/utl_n.h"
#include "listening.h"
#include "test_process.h"

using rep_conn_man_n::rep_nat_man_c;

namespace {

constexpr uint32_t localhost = 0x7F000001;

// An engine that others reach only through NAT connections it accepts.
class outer_engine_c : public z_connection_manager_c {
 public:
  // Accepting runs on its own thread. The listening_c object is local to this constructor, so the
  // thread keeps its own copy of the callback. The port is checked here before any test takes it
  // through port() and writes it into the settings.
  outer_engine_c() {
    ha_test::listening_c listening;
    _thread = std::thread([this, told = listening.callback()] { receiver_manager()->start_accept(0, told); });
    EXPECT_NE(listening.port(), 0);
  }
  // The order matters: the accept loop is interrupted, its thread joined, and only then are the
  // handshakes still under way waited for. Those handshakes can call _on_new_connection, which
  // uses nat, lock and the recorded greetings, and these members are destroyed as soon as this
  // body ends.
  ~outer_engine_c() override {
    receiver_manager()->_interrupt();
    _thread.join();
    receiver_manager()->wait_for_handshakes();
  }
  // Turns away whatever is not a NAT connection by returning null, so nothing can reach this
  // engine directly. Control connections are recorded first, then every NAT connection goes to the
  // NAT manager, which decides about it and about start.
  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c& cd, bool* start) override {
    if (cd.prod != z_connect_data_c::prod_nat) return nullptr;
    // Type 0 is a control connection, and only these are recorded. The counter goes up after the
    // greeting is stored, so a test that has seen controls reach 2 and then takes the lock reads
    // the second greeting, not the first.
    if (cd.nat_conn_type == 0) {
      std::lock_guard<std::mutex> l(lock);
      control_greetings.emplace_back();
      utl_stream_c text;
      cd.to_string(text, false);
      control_greetings.back() = text.c_str();
      control = cd;
      ++controls;
    }
    return nat.on_new_connection(cd, start);
  }
  uint16_t port() { return receiver_manager()->port(); }
  bool inner_connected(uint16_t inner_port) { return nat.if_use_nat_connection(localhost, inner_port); }

  nat_manager_c nat;
  std::mutex lock;
  std::vector<std::string> control_greetings;
  z_connect_data_c control;
  std::atomic<int> controls{0};

 private:
  std::thread _thread;
};

// Stands in for the inner engine's scenarios. It hands out the same receiver whatever is asked for
// and keeps each request, so a test can tell how many streams arrived and for which scenario and
// host.
class scenarios_c : public rep_conn_man_n::scenario_receivers_c {
 public:
  // A scenario's receiver that answers every command.
  class receiver_c : public z_receiver_c {
   public:
    receiver_c() : z_receiver_c(2, z_connect_data_c::prod_replication, 0, false) { set_logon_gate(false); }
    ~receiver_c() override { duplex()->disconnect(); }
    bool _on_receive_z_command(z_command_c& c, z_command_c** answer) override {
      *answer = c.create_answer(c.from_id());
      // The flag marks the answer as coming from this receiver, so the sending side can tell it
      // from an answer made elsewhere in the transport. When create_answer gives null there is
      // nothing to mark, and the command still counts as handled.
      if (*answer) (*answer)->data()->add_generic_value("Scenario", true);
      return true;
    }
  };
  z_receiver_c* get_receiver(uint32_t id, uint64_t host) override {
    std::lock_guard<std::mutex> l(lock);
    // One entry is added for each call, duplicates included: a connection of four streams for
    // scenario 5 and host 2 leaves the pair {5, 2} four times.
    asked.emplace_back(id, host);
    return &receiver;
  }
  bool on_runtime_update_command(z_command_c&, z_command_c**) override { return false; }
  std::mutex lock;
  std::vector<std::pair<uint32_t, uint64_t>> asked;
  receiver_c receiver;
};

class nat_engine : public host_root_fixture {
 protected:
  // Everything the engine reads from the root has to be there before a test starts it: the seeded
  // root, the message texts and the address list. Tracing is set up last and sends all ranks to
  // the log folder that trace() reads.
  void SetUp() override {
    host_root_fixture::SetUp();
    engine_test::seed_root(_root);
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    // These two addresses, joined by a comma, are what the inner engine announces as its client
    // addresses. One test rewrites this file while the engine runs.
    engine_test::write_file(_root + "/local_addresses.cfg", "127.0.0.1\n127.0.0.3\n");
    engine_test::write_file(_root + "/t.tlog", "LogDirectoryName " + _root + "/log\nDefaultLoggingRank all\n");
    char reply[4096];
    size_t size = sizeof reply;
    zktr_reparse_file(reply, size, (_root + "/t.tlog").c_str());
  }
  // Covers a test that an ASSERT ended before its own stop(). The engine has to be stopped before
  // the base fixture takes down the root it works in.
  void TearDown() override {
    stop();
    host_root_fixture::TearDown();
  }
  // The parsed settings stay in the fixture, so they last for the whole test. Tests call this
  // before they start the inner engine or build a NAT manager.
  void configure(const std::string& text) {
    engine_test::write_file(_root + "/c.cfg", text);
    cfg = std::make_unique<cfg_file_c>();
    ASSERT_TRUE(cfg->read_this((_root + "/c.cfg").c_str(), nullptr, true));
  }
  // Writes the complete list of hosts, not an addition to it: a port left out of the call is a
  // host removed from the settings. A manager that is already running is told through
  // update_config or the settings tool's command.
  static void set_hosts(const std::vector<uint16_t>& ports) {
    nat_mng_c m;
    for (uint16_t p : ports) m.add_host({"127.0.0.1", p});
    ASSERT_TRUE(m.save_to_xml());
  }
  // Starts the inner engine's listening side (never accepting: only dial-backs reach it).
  void start_inner() {
    // The host settings have to be saved before this call, because init also brings up the NAT
    // manager that dials them. The port is picked here and kept, since the outer engine knows the
    // inner one by it.
    inner_port = engine_test::free_port();
    ASSERT_TRUE(rep_conn_man_n::init(inner_port, &scenarios));
    ASSERT_NE(rep_nat_man_c::get_instance(), nullptr);
  }
  // Tests call this at their end, while their outer engines still exist, as those are locals that
  // are gone by the time TearDown runs. The flag makes the second call from TearDown do nothing.
  void stop() {
    if (stopped) return;
    stopped = true;
    rep_conn_man_n::interrupt_accept();
  }
  // Joins all log files in the order the directory lists them, so the result suits searching and
  // counting but says nothing about the order of lines from different files. A missing folder
  // gives an empty string.
  std::string trace() const {
    std::string all;
    if (DIR* d = opendir((_root + "/log").c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') all += engine_test::read_file(_root + "/log/" + e->d_name);
      closedir(d);
    }
    return all;
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  scenarios_c scenarios;
  std::unique_ptr<cfg_file_c> cfg;
  uint16_t inner_port = 0;
  bool stopped = false;
};

}  // namespace

TEST_F(nat_engine, OuterEngineReachesTheInnerOneOnlyByDialBackWithFourStreams) {
  configure("Other = 1\n");
  outer_engine_c outer;
  set_hosts({outer.port()});
  start_inner();
  transport_env_s outer_env;  // the senders below are the outer engine's
  outer_env.nat_manager = &outer.nat;
  // Within this scope a sender's connect consults outer.nat, which holds the control connection
  // from the inner engine, and so asks for a dial-back instead of dialling the inner port.
  transport_env_scope_c as_outer(outer_env);
  ASSERT_TRUE(ha_test::wait_for([&] { return outer.inner_connected(inner_port); }));
  {
    std::lock_guard<std::mutex> l(outer.lock);
    const z_connect_data_c& g = outer.control;
    // Only greetings whose product is prod_nat get recorded, so this pins the number that constant
    // has in the greeting.
    EXPECT_EQ(g.prod, 9);
    EXPECT_FALSE(g.multi_streams);
    EXPECT_EQ(g.number_of_streams, 1u);
    EXPECT_EQ(g.nat_conn_type, 0u);
    EXPECT_STREQ(g.nat_client_ip.c_str(), "127.0.0.1,127.0.0.3");
    EXPECT_EQ(g.nat_client_port, inner_port);
    EXPECT_NE(outer.control_greetings.front().find("MultiStreams=\"False\""), std::string::npos)
        << outer.control_greetings.front();
  }
  ASSERT_TRUE(engine_test::port_is_free(inner_port));  // nobody could dial the inner engine

  z_sender_c sender(7, z_connect_data_c::prod_replication, 0);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  cd.cfg_id = 5;
  cd.host_id = 2;
  cd.multi_streams = true;
  cd.number_of_streams = 4;
  ASSERT_EQ(sender.connect(localhost, inner_port, cd, nullptr, nullptr, true, false), zknet_ok);
  // The sender's socket has the outer engine's listening port as its local port, which shows that
  // it was accepted there and not dialled. An outgoing connection would have a port of its own.
  EXPECT_EQ(sender.duplex()->socket().local_port, outer.port());
  EXPECT_TRUE(sender.duplex()->socket().multi_stream());
  EXPECT_EQ(sender.duplex()->socket().streams_number(), 4u);
  {
    std::lock_guard<std::mutex> l(scenarios.lock);
    // The inner engine asked for a receiver once for each of the four streams, each time with the
    // cfg_id and host_id of the connect data above.
    EXPECT_EQ(scenarios.asked, (std::vector<std::pair<uint32_t, uint64_t>>(4, {5, 2})));
  }
  z_command_c command(2, 'R', 2), answer;
  ASSERT_EQ(sender.send_command_sync(command, &answer), zknet_ok);
  bool by_scenario = false;
  EXPECT_TRUE(answer.data()->get_generic_value("Scenario", by_scenario));
  EXPECT_TRUE(by_scenario);
  // The sender has taken all four dialled-back connections, so none is left waiting in the pool.
  EXPECT_EQ(outer.nat.pool().dialled_back_count(), 0u);
  EXPECT_NE(trace().find("Multiple-Stream is enabled, and 4 sockets are required."), std::string::npos);
  sender.duplex()->disconnect();
  stop();
}

// The new-connection command's connect data comes from the NAT host: a
// count of streams past a connection's bound is not dialled back.
TEST_F(nat_engine, ANewConnectionCommandNeverDialsBackMoreStreamsThanAConnectionHas) {
  configure("Other = 1\n");
  outer_engine_c outer;
  set_hosts({outer.port()});
  start_inner();
  ASSERT_TRUE(ha_test::wait_for([&] { return outer.inner_connected(inner_port); }));
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  cd.cfg_id = 5;
  cd.host_id = 2;
  cd.multi_streams = true;
  // Four times what may be dialled back: the answer and the pool below both show 10, so the excess
  // is cut off and the command still succeeds.
  cd.number_of_streams = 40;
  utl_stream_c text;
  cd.to_string(text, true);
  z_command_c command(z_cmd::nat_create_new_connection, 'P', 0);
  command.data()->add_generic_value("nat_conn_data", text.c_str());
  command.data()->add_generic_value("nat_conn_sign", 77u);
  command.data()->add_generic_value("IP", localhost);
  z_command_c* answer = nullptr;
  // The command is handed straight to the inner engine's manager, as if it had come over the
  // control connection. The address list with the outer port says where to dial back to. No sender
  // waits for signature 77, so the connections stay in the pool, where they can be counted.
  EXPECT_TRUE(rep_nat_man_c::get_instance()->_on_nat_command(ip_list_c({localhost}, outer.port()), command, &answer));
  ASSERT_NE(answer, nullptr);
  unsigned int streams = 0;
  EXPECT_TRUE(answer->data()->get_generic_value("nat_multi_conn_num", streams));
  delete answer;
  EXPECT_EQ(streams, 10u);
  EXPECT_EQ(outer.nat.pool().dialled_back_count(), 10u);
  stop();
}

TEST_F(nat_engine, DialBackMeetsTheSameAdmissionAsADirectConnection) {
  configure("PermittedIP = 127.0.0.5\n");
  outer_engine_c outer;
  set_hosts({outer.port()});
  start_inner();
  transport_env_s outer_env;
  outer_env.nat_manager = &outer.nat;
  transport_env_scope_c as_outer(outer_env);
  ASSERT_TRUE(ha_test::wait_for([&] { return outer.inner_connected(inner_port); }));
  z_sender_c sender(7, z_connect_data_c::prod_management, 0);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_management;
  EXPECT_EQ(sender.connect(localhost, inner_port, cd, nullptr, nullptr, true, false), zknet_unexpected_error);
  EXPECT_TRUE(ha_test::wait_for([&] { return trace().find("Fail to create new NAT connection") != std::string::npos; }));
  stop();
}

TEST_F(nat_engine, UnreachableHostIsRetriedWhileTheOtherComesUp) {
  configure("Other = 1\n");
  outer_engine_c outer;
  const uint16_t dead = engine_test::free_port();
  set_hosts({dead, outer.port()});
  start_inner();
  ASSERT_TRUE(ha_test::wait_for([&] { return outer.inner_connected(inner_port); }));
  const std::string failed = "Fail to connect to NAT host 127.0.0.1:" + std::to_string(dead) + ", ";
  // Three or more failures for the dead port show that it is tried again and again. The live host,
  // listed after it, has connected in the meantime, so a failing host does not hold up the next
  // one.
  ASSERT_TRUE(ha_test::wait_for([&] { return count(trace(), failed) >= 3; })) << trace();
  auto entries = rep_nat_man_c::get_instance()->entries();
  // The entries follow the order of the settings, so the dead host is entry 0 and the live one
  // entry 1.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].connected);
  EXPECT_TRUE(entries[1].connected);
  EXPECT_EQ(outer.controls.load(), 1);  // the live one is not redialled
  // The dump shows each control connection as the transport's dump does.
  utl_stream_c state;
  rep_nat_man_c::get_instance()->print_state(state);
  const std::string s = state.c_str();
  const std::pair<uint16_t, std::string> shown[] = {{dead, "), Not connected."}, {outer.port(), "), Connected."}};
  for (const auto& [port, status] : shown) {
    const std::string head = "NAT connection: \r\nNAT Host(127.0.0.1:" + std::to_string(port) + "), Type(0), Signature(";
    const size_t at = s.find(head);
    ASSERT_NE(at, std::string::npos) << s;
    // Cuts out one host's line. The search for the line end starts behind the head, because the
    // head itself contains a line break. The signature differs from run to run, so only the text
    // before and after it is compared.
    const std::string line = s.substr(at, s.find("\r\n", at + head.size()) - at);
    EXPECT_TRUE(line.ends_with(status)) << line;
  }
  stop();
}

TEST_F(nat_engine, ChangedSettingsAddAndRemoveExactlyTheirControlConnections) {
  configure("Other = 1\n");
  outer_engine_c first, second;
  set_hosts({first.port()});
  start_inner();
  rep_nat_man_c* nat = rep_nat_man_c::get_instance();
  ASSERT_TRUE(ha_test::wait_for([&] { return first.inner_connected(inner_port); }));
  // The address of the connection object is kept to show later that an update left this very
  // connection in place and did not replace it with a new one to the same host.
  const nat_duplex_c* kept = nat->entries().at(0).connection;

  set_hosts({first.port(), second.port()});
  ASSERT_TRUE(nat->update_config());
  ASSERT_TRUE(ha_test::wait_for([&] { return second.inner_connected(inner_port); }));
  auto entries = nat->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].connection, kept);
  EXPECT_EQ(first.controls.load(), 1);
  EXPECT_EQ(second.controls.load(), 1);
  EXPECT_TRUE(nat->update_config());  // unchanged: nothing happens
  EXPECT_EQ(nat->entries().size(), 2u);

  set_hosts({second.port()});
  ASSERT_TRUE(nat->update_config());
  entries = nat->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].port, second.port());
  // The outer engine learns of the removal only when its end of the connection closes, so this is
  // waited for. The entry list of the inner engine is already up to date when update_config
  // returns.
  EXPECT_TRUE(ha_test::wait_for([&] { return !first.inner_connected(inner_port); }));
  EXPECT_TRUE(second.inner_connected(inner_port));
  EXPECT_EQ(second.controls.load(), 1);

  ::unlink((_root + "/settings/nat_setting.xml").c_str());
  EXPECT_FALSE(nat->update_config());  // unreadable: nothing changes
  EXPECT_EQ(nat->entries().size(), 1u);
  stop();
}

TEST_F(nat_engine, TheSettingsToolsExecuteActionReloadsTheNatHosts) {
  configure("Other = 1\n");
  outer_engine_c first, second;
  set_hosts({first.port()});
  start_inner();
  rep_nat_man_c* nat = rep_nat_man_c::get_instance();
  ASSERT_TRUE(ha_test::wait_for([&] { return first.inner_connected(inner_port); }));
  // What the settings tool sends after writing the file; the name in any case.
  auto update_setting = [] {
    z_command_c action(z_cmd::execute_action, 'R', 0);
    action.set_from_id(3);
    action.data()->add_generic_value("action_name", "UPDATE_SETTING");
    z_command_c* answer = nullptr;
    const bool result = rep_comm_exec_n::execute(action, &answer);
    // Deleting is right in either case, as the answer stays null if the command produces none.
    delete answer;
    return result;
  };
  set_hosts({second.port()});
  ASSERT_TRUE(update_setting());
  auto entries = nat->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].port, second.port());
  EXPECT_TRUE(ha_test::wait_for([&] { return second.inner_connected(inner_port); }));
  const std::string text = trace();
  EXPECT_NE(text.find("Update NAT config, add NAT host 127.0.0.1:" + std::to_string(second.port()) + "."),
            std::string::npos);
  EXPECT_NE(text.find("Update NAT config, remove NAT host 127.0.0.1:" + std::to_string(first.port()) + "."),
            std::string::npos);
  ::unlink((_root + "/settings/nat_setting.xml").c_str());
  EXPECT_FALSE(update_setting());  // unreadable: the connections stay
  EXPECT_EQ(nat->entries().size(), 1u);
  stop();
}

TEST_F(nat_engine, ChangedLocalAddressesResetTheControlConnectionsOnce) {
  configure("Other = 1\n");
  outer_engine_c outer;
  set_hosts({outer.port()});
  start_inner();
  ASSERT_TRUE(ha_test::wait_for([&] { return outer.inner_connected(inner_port); }));
  ASSERT_EQ(outer.controls.load(), 1);
  // Same count, one address replaced.
  engine_test::write_file(_root + "/local_addresses.cfg", "127.0.0.1\n127.0.0.4\n");
  // Nothing tells the engine about the rewritten file, so it has to notice the change itself. The
  // count goes from 1 to 2 when the reset control connection is dialled again.
  ASSERT_TRUE(ha_test::wait_for([&] { return outer.controls.load() == 2; })) << trace();
  {
    std::lock_guard<std::mutex> l(outer.lock);
    EXPECT_STREQ(outer.control.nat_client_ip.c_str(), "127.0.0.1,127.0.0.4");
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return outer.inner_connected(inner_port); }));
  const std::string t = trace();
  EXPECT_EQ(count(t, "Local IPs changed from 127.0.0.1,127.0.0.3 to 127.0.0.1,127.0.0.4, will reset all NAT connections."),
            1u)
      << t;
  // The shorter text would also count a message about some other change, such as a half-read list,
  // so together with the count above it proves that there was a single reset.
  EXPECT_EQ(count(t, "Local IPs changed"), 1u);
  EXPECT_EQ(outer.controls.load(), 2);
  stop();
}

TEST_F(nat_engine, CommandsOnANatConnectionOtherThanAWellFormedNewConnectionFail) {
  configure("Other = 1\n");
  rep_nat_man_c nat;  // no settings file: no hosts, no monitor
  struct row_s {
    int32_t type;
    const char* data;  // null: not sent
    bool with_sign;
    const char* traced;
  } rows[] = {
      {114, "<ConnDt/>", false, "Unexpected parameters for the command NATCreateNewConnection."},
      {114, nullptr, true, "Unexpected parameters for the command NATCreateNewConnection."},
      {114, "not xml", true, "Unable to parse conn_data string not xml."},
      {2, "<ConnDt/>", true, "is passed over in NAT executor"},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.traced);
    z_command_c command(r.type, 'P', 0);
    if (r.data) command.data()->add_generic_value("nat_conn_data", r.data);
    if (r.with_sign) command.data()->add_generic_value("nat_conn_sign", 5u);
    command.data()->add_generic_value("IP", localhost);
    z_command_c* answer = nullptr;
    EXPECT_FALSE(nat._on_nat_command(ip_list_c({localhost}, 1), command, &answer));
    ASSERT_NE(answer, nullptr);
    // Starts as true, so an answer that carried no result could not pass for a refusal. Each
    // refused command must still be answered, with the result false.
    bool result = true;
    EXPECT_TRUE(answer->data()->get_generic_value("Result", result));
    EXPECT_FALSE(result);
    delete answer;
    EXPECT_NE(trace().find(r.traced), std::string::npos);
  }
}

TEST_F(nat_engine, StateAndTracesNeverShowTheProxyPassword) {
  // Nothing listens on these ports, the proxy's included.
  const uint16_t a = engine_test::free_port(), b = engine_test::free_port(), c = engine_test::free_port();
  {
    // The settings are saved before the manager below is built, since it takes its hosts and proxy
    // from the file.
    nat_mng_c m;
    m.set_proxy({"127.0.0.1", c, "carol", "Pa55-word"});
    m.add_host({"127.0.0.1", a});
    m.add_host({"127.0.0.1", b});
    ASSERT_TRUE(m.save_to_xml());
  }
  rep_nat_man_c nat;
  // The monitor has tried both hosts through the proxy.
  for (const uint16_t port : {a, b})
    ASSERT_TRUE(ha_test::wait_for([&] {
      return trace().find("Fail to connect to NAT host 127.0.0.1:" + std::to_string(port)) != std::string::npos;
    })) << trace();
  EXPECT_TRUE(nat._if_involved_in_nat(localhost, a));
  EXPECT_FALSE(nat._if_involved_in_nat(localhost + 1, a));
  utl_stream_c state;
  nat.print_state(state);
  const std::string s = state.c_str();
  EXPECT_NE(s.find("NAT hosts (2): \r\n\tNAT Host (127.0.0.1:" + std::to_string(a) + ") \r\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Porxy server 127.0.0.1:" + std::to_string(c) + ", Username carol\r\n"), std::string::npos) << s;
  // Only the beginning of the password is looked for, so a shortened or partly masked one would be
  // found as well.
  EXPECT_EQ(s.find("Pa55"), std::string::npos);
  // The manager is shut down before the last look at the trace, so the messages of its shutdown
  // are searched too.
  nat._destroy();
  EXPECT_EQ(trace().find("Pa55"), std::string::npos);
}
