// The HA command receiver, one command at a time: what it answers at once,
// what it refuses, and the commands whose task is not on this host.
#include "ha_core/ha_recv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ha_core/ha_task.h"
#include "ha_core_fixture.h"
#include "platform/netcfg.h"
#include "platform/reboot.h"
#include "pausing_clock.h"
#include "notification_trace.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/win_error.h"
#include "trace_capture_scope.h"
#include "stats/ha_stats.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "wait_for.h"

using namespace ha_core_test;

namespace {

class ha_recv : public fixture_c {
 protected:
  // The host's services on the stand-in.
  void stand_in_services() {
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
  }
  static void service(const char* name, bool running) {
    ASSERT_TRUE(plat::scm::create_service({name, name, std::string("\"/opt/") + name + "\" -s"}));
    ASSERT_TRUE(plat::scm::set_start_script(name, {0, 0}));
    if (running) ASSERT_TRUE(plat::scm::start_service(name, {}));
  }
  static std::string monitored(const char* name, bool critical) {
    return std::string("<object label=\"MonitorService\" id=\"5500\">") + data("ServiceName", name, "String") +
           data("IsCritical", critical ? "True" : "False", "Bool") + "</object>";
  }
  // Runs one command through a receiver of scenario id (host 2 sent it); the
  // receiver goes with its connection, as on the wire.
  bool receive(uint32_t id, z_command_c& command, std::unique_ptr<z_command_c>& answer) {
    auto* receiver = new ha_recv_c(the_core(), id, 2);
    z_command_c* made = nullptr;
    const bool handled = receiver->_on_receive_z_command(command, &made);
    answer.reset(made);
    delete receiver->duplex();
    return handled;
  }
};

// Held, unheld and blocked: the pair's two timestamps, zeros, and while a
// takeover is under way (or a block restored without a record) the blocked
// mark 0 / 4294967295; once the takeover's direction runs, the pair, still
// blocked, tells its timestamps again, so that an older master learns it is.
TEST_F(ha_recv, GetHATimestampReportsThePairsTimestamps) {
  recording_core_c& core = the_core();
  auto forward = pair_conf(false), backward = pair_conf(true);
  core.add_running_scenario(*forward, 1, 100);
  core.add_running_scenario(*backward, 1, 200);
  struct case_s {
    const char* what;
    uint32_t id;
    bool block, takeover_ended;
    uint32_t ha_timestamp;
    uint32_t timestamp;
  } cases[] = {{"held", 10, false, false, 100, 200},
               {"held backward", 11, false, false, 200, 100},
               {"unheld", 99, false, false, 0, 0},
               {"blocked", 10, true, false, 0, 4294967295u},
               {"blocked, the takeover ended", 11, true, true, 200, 100},
               {"a block restored without a record", 12, true, false, 0, 4294967295u}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.block) core.block_scenario(c.id);
    if (c.takeover_ended) core.end_takeover(c.id);
    if (c.block) EXPECT_TRUE(core.if_scenario_blocked(c.id));
    z_command_c command(z_cmd::get_ha_timestamp, 'P', 1);
    std::unique_ptr<z_command_c> answer;
    EXPECT_TRUE(receive(c.id, command, answer));
    ASSERT_NE(answer, nullptr);
    uint32_t ha = 1, other = 1;
    EXPECT_TRUE(answer->data()->get_generic_value("HATimestamp", ha));
    EXPECT_TRUE(answer->data()->get_generic_value("Timestamp", other));
    EXPECT_EQ(ha, c.ha_timestamp);
    EXPECT_EQ(other, c.timestamp);
  }
}

// A type outside the HA table: false, no answer, ER00177 with the type.
TEST_F(ha_recv, AnUnhandledTypeIsRefusedAndNotified) {
  ha_test::register_entries(10, {1, 2});
  for (const int32_t type : {31, z_cmd::run, 29}) {
    SCOPED_TRACE(type);
    z_command_c command(type, 'P', 1);
    std::unique_ptr<z_command_c> answer;
    const size_t before = ha_test::listed().size();
    EXPECT_FALSE(receive(10, command, answer));
    EXPECT_EQ(answer, nullptr);
    const auto filed = ha_test::listed();
    ASSERT_EQ(filed.size(), before + 1);
    EXPECT_EQ(filed.back().id, "ER00177");
    EXPECT_NE(filed.back().text.find(ha_test::message_text("ER00177", {std::to_string(type)})), std::string::npos)
        << filed.back().text;
  }
}

// SetHAState takes 0 to 2; 3 and a missing "State" leave the state.
TEST_F(ha_recv, SetHAStateTakesTheThreeStatesOnly) {
  ha_host_stats_c* stats = ha_host_stats_c::create_host_stats(10, 11);
  ASSERT_NE(stats, nullptr);
  struct case_s {
    bool has;
    int state;
    uint32_t after;
  } cases[] = {{true, 1, 1}, {true, 2, 2}, {true, 0, 0}, {true, 3, 0}, {true, -1, 0}, {false, 2, 0}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.state);
    z_command_c command(z_cmd::set_ha_state, 'P', 1);
    if (c.has) command.data()->add_generic_value("State", c.state);
    std::unique_ptr<z_command_c> answer;
    EXPECT_TRUE(receive(10, command, answer));
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(stats->get_state(), c.after);
  }
  stats->release();
}

// HAIsAlive without a usable "DBType" answers without a result; a type
// without database tree or service to check is alive.
TEST_F(ha_recv, HAIsAliveWithoutAUsableTypeHasNoResult) {
  struct case_s {
    bool has;
    int type;
    bool result;
  } cases[] = {{false, 0, false}, {true, 13, false}, {true, -1, false}, {true, 4, true}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.type);
    z_command_c command(z_cmd::ha_is_alive, 'P', 1);
    if (c.has) command.data()->add_generic_value("DBType", c.type);
    std::unique_ptr<z_command_c> answer;
    EXPECT_TRUE(receive(10, command, answer));
    ASSERT_NE(answer, nullptr);
    unsigned result = 0;
    EXPECT_EQ(answer->data()->get_generic_value("Result", result), c.result);
    if (c.result) EXPECT_EQ(result, 5u);
    EXPECT_FALSE(answer->data()->get_generic_value("Message"));
  }
}

// The services the peer names are checked on this host's service manager,
// exactly those: a stopped one makes the application down (3) and says
// which; a stopped service it does not name changes nothing; an unknown
// name is down too.
TEST_F(ha_recv, HAIsAliveChecksExactlyTheNamedServices) {
  stand_in_services();
  service("a", true);
  service("b", true);
  service("c", false);
  struct case_s {
    const char* what;
    const char* names;
    const char* stop;  // stopped first, or null
    unsigned result;
    const char* down;  // named in the message
  } cases[] = {
      {"both run", "a||b|", nullptr, 5, nullptr},
      {"b stopped", "a||b|", "b", 3, "b"},
      {"an unnamed one stopped", "|a|", nullptr, 5, nullptr},
      {"no names", "||", nullptr, 5, nullptr},
      {"no such service", "a|zz", nullptr, 3, "zz"},
      // A name with a path in it is refused before the service manager reads anything.
      {"a name with a path", "a|../services/a", nullptr, 3, "../services/a"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stop) {
      plat::scm::service_status_s st;
      ASSERT_TRUE(plat::scm::control_service(c.stop, plat::scm::SERVICE_CONTROL_STOP, &st));
    }
    z_command_c command(z_cmd::ha_is_alive, 'P', 1);
    command.data()->add_generic_value("DBType", 12);
    auto* item = new xml_item_c("customized_services");
    item->set_attribute("val", c.names);
    ASSERT_TRUE(xml_tree_attach(item, command.data()->_get_generic_node()));
    std::unique_ptr<z_command_c> answer;
    EXPECT_TRUE(receive(10, command, answer));
    ASSERT_NE(answer, nullptr);
    unsigned result = 0;
    EXPECT_TRUE(answer->data()->get_generic_value("Result", result));
    EXPECT_EQ(result, c.result);
    utl_stream_c message;
    EXPECT_EQ(answer->data()->get_generic_value("Message", message), c.down != nullptr);
    if (c.down) EXPECT_EQ(std::string(message.c_str()), ha_test::message_text("SF00151", {c.down}));
    if (c.stop) ASSERT_TRUE(plat::scm::start_service(c.stop, {}));
  }
}

// A full-system scenario's critical services: a stopped one is started, up
// to three times five seconds apart (on the clock); one that never comes up
// answers 4 with its display name, and the other checks are not made.
TEST_F(ha_recv, AFullSystemScenarioStartsItsStoppedCriticalServices) {
  stand_in_services();
  recording_core_c& core = the_core();
  std::string text = pair_text(false);
  const std::string app = data("Application", "FileServer", "Application");
  text.replace(text.find(app), app.size(),
               data("Application", "FullSystem", "Application") +
                   "<data label=\"ListMonitorServices\" val=\"5500\" type=\"MultiEntry\">" +
                   monitored("crit", true) + monitored("other", false) + "</data>");
  auto conf = load_conf(text);
  ASSERT_NE(conf, nullptr);
  core.add_running_scenario(*conf, 1, 5);
  service("other", false);
  struct case_s {
    const char* what;
    uint32_t start_error;  // the stand-in refuses every start with it (0: starts)
    size_t tries;          // starts tried
    unsigned result;
  } cases[] = {{"starts at once", 0, 1, 5}, {"never starts", plat::ERROR_SERVICE_DISABLED, 3, 4}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    plat::scm::service_config_s config{"crit", "Critical One", "\"/opt/crit\" -s"};
    ASSERT_TRUE(plat::scm::create_service(config));
    ASSERT_TRUE(plat::scm::set_start_script("crit", {0, c.start_error}));
    plat::test_clock_c clock;
    plat::clock_scope_c installed(clock);
    const int64_t began = clock.mono_ms();
    trace_capture_c trace;
    z_command_c command(z_cmd::ha_is_alive, 'P', 1);
    command.data()->add_generic_value("DBType", 11);
    std::unique_ptr<z_command_c> answer;
    std::atomic<bool> done{false};
    std::thread receiver([&] {
      receive(10, command, answer);
      done = true;
    });
    // Time moves on until the answer is made (other threads may wait on the
    // clock too).
    for (int i = 0; i < 20'000 && !done; ++i) {
      clock.advance(1'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    receiver.join();
    // Each try waited its five seconds; a refused one is traced.
    EXPECT_GE(clock.mono_ms() - began, static_cast<int64_t>(5'000 * c.tries));
    size_t refused = 0;
    for (size_t at = 0; (at = trace.text().find("Unable to start the critical service crit", at)) != std::string::npos;
         ++at)
      ++refused;
    EXPECT_EQ(refused, c.start_error ? c.tries : 0u);
    ASSERT_NE(answer, nullptr);
    unsigned result = 0;
    EXPECT_TRUE(answer->data()->get_generic_value("Result", result));
    EXPECT_EQ(result, c.result);
    utl_stream_c message;
    if (c.result == 4) {
      EXPECT_TRUE(answer->data()->get_generic_value("Message", message));
      EXPECT_EQ(std::string(message.c_str()), ha_test::message_text("SF00151", {"Critical One"}));
    }
    ASSERT_TRUE(plat::scm::delete_service("crit"));
  }
}

// The master runs its own OnActive script, never the one the peer names; a
// script that fails makes the answer 2 with its message.
TEST_F(ha_recv, HAIsAliveRunsOnlyThisHostsOwnScript) {
  recording_core_c& core = the_core();
  const std::string own = _root + "/own.sh", peer = _root + "/peer.sh";
  std::ofstream(own) << "#!/bin/sh\necho \"$1\" > " << _root << "/own.ran\nexit $2\n";
  std::ofstream(peer) << "#!/bin/sh\ntouch " << _root << "/peer.ran\n";
  ::chmod(own.c_str(), 0755);
  ::chmod(peer.c_str(), 0755);
  struct case_s {
    const char* what;
    const char* status;  // of OnActive ("" none)
    const char* own_args;
    unsigned result;
    const char* ran;  // the first argument the own script wrote
  } cases[] = {{"ends 0", "", "x 0", 5, "x"}, {"ends 3", " status=\"True\"", "y 3", 2, "y"},
               {"switched off", " status=\"False\"", "z 3", 5, "y"}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = pair_text(false);
    const std::string anchor = data("Automatic", "False", "Bool");
    text.replace(text.find(anchor), anchor.size(),
                 anchor + "<object label=\"OnActive\" id=\"300\"" + c.status + ">" + data("Path", own, "String") +
                     data("Args", c.own_args, "String") + "</object>");
    auto conf = load_conf(text);
    ASSERT_NE(conf, nullptr);
    core.add_running_scenario(*conf, 1, 5);
    z_command_c command(z_cmd::ha_is_alive, 'P', 1);
    command.data()->add_generic_value("DBType", 0);
    command.data()->add_generic_value("Script", peer.c_str());
    command.data()->add_generic_value("Args", "anything");
    trace_capture_c trace;
    std::unique_ptr<z_command_c> answer;
    EXPECT_TRUE(receive(10, command, answer));
    ASSERT_NE(answer, nullptr);
    unsigned result = 0;
    EXPECT_TRUE(answer->data()->get_generic_value("Result", result));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(answer->data()->get_generic_value("Message"), c.result != 5);
    std::ifstream ran(_root + "/own.ran");
    std::string first;
    ran >> first;
    EXPECT_EQ(first, c.ran);
    EXPECT_FALSE(std::filesystem::exists(_root + "/peer.ran"));
    EXPECT_TRUE(trace.holds("is not this host's")) << trace.text();
  }
}

// HAReboot answers nothing and posts the reboot task, which runs to its
// end on the pair's queue: its requests reach the recorder alone.
TEST_F(ha_recv, HARebootPostsTheRebootTask) {
  task_reboot_c::forget_process_state();
  plat::make_dirs(_root + "/reboot");
  waits_passing_clock_c clock(nullptr);
  plat::clock_scope_c installed(clock);
  z_command_c command(z_cmd::ha_reboot, 'P', 1);
  command.data()->add_generic_value("HostName", "h2");
  command.data()->add_generic_value("Type", 13);
  std::unique_ptr<z_command_c> answer;
  EXPECT_TRUE(receive(10, command, answer));
  EXPECT_EQ(answer, nullptr);
  const auto requests = [&] {
    std::ifstream in(plat::shutdown_requests_file());
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };
  EXPECT_TRUE(ha_test::wait_for([&] { return requests() == 101u; })) << requests();
  the_core().end_queues();
  task_reboot_c::forget_process_state();
}

// HAChangeDNSFlag switches this host's static adapters' registration and
// answers the switch's result; an adapter that refuses gives its reason.
TEST_F(ha_recv, TheDnsFlagIsSwitchedOnTheStaticAdapters) {
  plat::make_dirs(_root + "/network");
  const auto adapters = [&](const std::string& text) { std::ofstream(plat::netcfg::adapters_path()) << text; };
  const auto ask = [&](bool add, bool& result, std::string& message) {
    z_command_c command(z_cmd::ha_change_dns_flag, 'P', 1);
    command.data()->add_generic_value("Add_v_remove", add);
    std::unique_ptr<z_command_c> answer;
    EXPECT_TRUE(receive(10, command, answer));
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->data()->get_generic_value("Result", result));
    utl_stream_c text;
    EXPECT_TRUE(answer->data()->get_generic_value("Message", text));
    message = text.is_not_empty() ? text.c_str() : "";
  };
  adapters("[7]\nIPAddress = 10.0.0.5\nIPSubnet = 255.255.255.0\nFullDNSRegistrationEnabled = no\n");
  for (const bool add : {true, false}) {
    SCOPED_TRACE(add ? "add" : "remove");
    bool result = false;
    std::string message = "x";
    ask(add, result, message);
    EXPECT_TRUE(result);
    EXPECT_EQ(message, "");
    const auto listed = plat::netcfg::read_adapters();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].full_dns_registration, add);
  }
  adapters("[7]\nIPAddress = 10.0.0.5\nFullDNSRegistrationEnabled = no\nReturnValue = 66\n");
  bool result = true;
  std::string message;
  ask(true, result, message);
  EXPECT_FALSE(result);
  EXPECT_NE(message.find("(script code 66)"), std::string::npos) << message;
}

// HAChangeDNSFlag without "Add_v_remove": false and EG00345's text.
TEST_F(ha_recv, TheDnsFlagWithoutItsValueIsRefused) {
  z_command_c command(z_cmd::ha_change_dns_flag, 'P', 1);
  std::unique_ptr<z_command_c> answer;
  EXPECT_TRUE(receive(10, command, answer));
  ASSERT_NE(answer, nullptr);
  bool result = true;
  EXPECT_TRUE(answer->data()->get_generic_value("Result", result));
  EXPECT_FALSE(result);
  utl_stream_c message;
  EXPECT_TRUE(answer->data()->get_generic_value("Message", message));
  EXPECT_EQ(std::string(message.c_str()), ha_test::message_text("EG00345", {}));
}

// HAReboot: "Type" above 12, negative or missing is 13; a backward scenario
// that moves the computer name as an alias has no reboot to do, every
// other one is due.
TEST_F(ha_recv, HARebootReadsItsTypeAndWhetherItIsDue) {
  recording_core_c& core = the_core();
  std::string text = pair_text(true);
  const std::string anchor = data("Automatic", "False", "Bool");
  text.replace(text.find(anchor), anchor.size(),
               anchor + "<object label=\"TraficRedirection\" id=\"4600\"><object label=\"SwitchCompName\" "
                        "id=\"4770\" status=\"True\">" + data("UseAlias", "True", "Bool") +
                   "</object></object>");
  auto backward_alias = load_conf(text);
  ASSERT_NE(backward_alias, nullptr);
  core.add_running_scenario(*backward_alias, 2, 5);
  struct case_s {
    uint32_t scenario;
    bool has_type;
    int type;
    int32_t read;
    bool post;
  } cases[] = {{10, true, 5, 5, true},  {10, true, 17, 13, true}, {10, true, -1, 13, true},
               {10, false, 0, 13, true}, {99, true, 12, 12, true}, {11, true, 4, 4, false}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::to_string(c.scenario) + " type " + std::to_string(c.type));
    z_command_c command(z_cmd::ha_reboot, 'P', 1);
    command.data()->add_generic_value("HostName", "h2");
    if (c.has_type) command.data()->add_generic_value("Type", c.type);
    auto* receiver = new ha_recv_c(core, c.scenario, 2);
    const ha_recv_c::reboot_s r = receiver->read_reboot(command);
    EXPECT_EQ(r.type, c.read);
    EXPECT_EQ(r.host_name, "h2");
    EXPECT_EQ(r.post, c.post);
    EXPECT_EQ(r.db_tree, nullptr);
    delete receiver->duplex();
  }
}

// StopIsAlive answers empty; HAAnnounceNetRes has no answer.
TEST_F(ha_recv, StopIsAliveAnswersAndAnnounceHasNoAnswer) {
  z_command_c stop(z_cmd::stop_is_alive, 'P', 1);
  std::unique_ptr<z_command_c> answer;
  EXPECT_TRUE(receive(10, stop, answer));
  EXPECT_NE(answer, nullptr);
  z_command_c announce(z_cmd::ha_announce_net_res, 'P', 1);
  EXPECT_TRUE(receive(10, announce, answer));
  EXPECT_EQ(answer, nullptr);
}

// HAAnnounceNetRes reaches the network-resources manager with the held
// scenario's configuration: its moved addresses are read (the one entry is
// no address, so nothing goes out on this host's adapters); a scenario the
// core does not hold announces nothing.
TEST_F(ha_recv, AnnounceReachesTheNetworkResourcesManager) {
  recording_core_c& core = the_core();
  std::string text = pair_text(false);
  const std::string anchor = data("Automatic", "False", "Bool");
  text.replace(text.find(anchor), anchor.size(),
               anchor + "<object label=\"TraficRedirection\" id=\"4600\" status=\"True\">"
                        "<data label=\"MoveIP\" val=\"True\" type=\"Bool\">"
                        "<data label=\"IPMask\" val=\"IPAdrMask\" type=\"MultiEntry\">"
                        "<data label=\"IPMask\" val=\"no-address\" type=\"IPAdrMask\"/></data></data></object>");
  auto conf = load_conf(text);
  ASSERT_NE(conf, nullptr);
  core.add_running_scenario(*conf, 1, 5);
  for (const uint32_t id : {10u, 99u}) {
    SCOPED_TRACE(id);
    z_command_c announce(z_cmd::ha_announce_net_res, 'P', 1);
    std::unique_ptr<z_command_c> answer;
    trace_capture_c trace;
    EXPECT_TRUE(receive(id, announce, answer));
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(trace.holds("Unexpected ip no-address"), id == 10) << trace.text();
  }
}

}  // namespace
