// The maintenance reboot's prepare over scenario doubles, its polls passed
// on a test clock; the cloud instance's shutdown against the shutdown
// recorder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "ha_core/host_maintenance.h"
#include "ha_core_fixture.h"
#include "notification_trace.h"
#include "pausing_clock.h"
#include "standing_clock.h"
#include "wait_for.h"
#include "platform/reboot.h"
#include "platform/scm.h"
#include "platform/wintoken.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/vkf_enums.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/notify_sink.h"
#include "utl/stream.h"
#include "utl/string_list.h"

using namespace ha_core_test;

namespace {

// A scenario object as the prepare sees it; a ReplicatorReboot takes it to
// SuspendOnReboot unless it is told to stay.
class prepare_double_c : public maintenance_scenario_i {
 public:
  prepare_double_c(uint32_t id, uint64_t host, std::string address) : _id(id), _host(host), _address(address) {}
  int32_t state() override {
    std::lock_guard<std::mutex> l(m);
    return state_now;
  }
  uint64_t reboots_prepared() override {
    std::lock_guard<std::mutex> l(m);
    return ended;
  }
  uint64_t changes() override {
    std::lock_guard<std::mutex> l(m);
    return changed_count;
  }
  void wait_change(uint64_t seen, int64_t deadline_ms) override {
    std::unique_lock<std::mutex> l(m);
    ++waits;
    plat::wait_until(changed, l, deadline_ms, [&] { return changed_count != seen; });
  }
  // As the scenario's own command thread does: the state, then the end of its preparation.
  void set_state(int32_t state) {
    {
      std::lock_guard<std::mutex> l(m);
      state_now = state;
      ++changed_count;
    }
    changed.notify_all();
  }
  void end_preparation() {
    {
      std::lock_guard<std::mutex> l(m);
      ++ended;
      ++changed_count;
    }
    changed.notify_all();
  }
  bool facts(facts_s* out) override {
    if (!loaded) return false;
    out->scenario_id = _id;
    out->host_index = _host;
    out->assessment = assessment;
    out->syncing = syncing;
    out->address = _address;
    out->scenario_name = "scenario " + std::to_string(_id);
    out->host_name = "host" + std::to_string(_host);
    return true;
  }
  bool open_transactions() override { return open; }
  void send(z_command_c& command) override {
    sent.push_back(command.get_type());
    utl_stream_c user;
    command.data()->get_generic_value("cmd_user_name_ex", user);
    sent_user = user.c_str();
    if (stays) return;
    set_state(scenario_stats_c::st_suspend_on_reboot);
    end_preparation();
  }
  bool in_repository() override { return !left; }

  std::mutex m;
  std::condition_variable changed;
  int32_t state_now = scenario_stats_c::st_running;
  uint64_t ended = 0, changed_count = 0;
  int waits = 0;
  bool loaded = true, assessment = false, syncing = false, open = false, stays = false, left = false;
  std::vector<int32_t> sent;
  std::string sent_user;

 private:
  uint32_t _id;
  uint64_t _host;
  std::string _address;
};

using double_t = std::shared_ptr<prepare_double_c>;

class host_maintenance : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    ha_test::register_entries(10, {1, 2});
    ha_test::register_entries(11, {1, 2});
    host_maintenance_n::forget_shutdown_privilege();
    plat::reset_process_token();
    plat::make_dirs(_root + "/reboot");
  }
  void TearDown() override {
    plat::reset_process_token();
    host_maintenance_n::forget_shutdown_privilege();
    fixture_c::TearDown();
  }
  // HostPrepareToReboot with these values; the answer's values read back.
  struct outcome_s {
    bool result = false, txf = false;
    std::string reason;
    std::vector<std::string> ids;  // raised meanwhile
    int64_t waited_ms = 0;          // of the clock, which waits and sleeps move on at once
  };
  outcome_s prepare(const std::vector<double_t>& scenarios, const char* host_name,
                    const std::vector<std::string>& addresses, const long long* count) {
    z_command_c request(z_cmd::host_prepare_to_reboot, 'P', 0);
    if (host_name) request.data()->add_generic_value("HostName", host_name);
    if (!addresses.empty()) {
      ptr_string_list_c list;
      for (const auto& a : addresses) list.append(a.c_str(), string_list_c::marker);
      request.data()->add_generic_value("IpLst", list);
    }
    if (count) request.data()->add_generic_value("Cnt", static_cast<unsigned long long>(*count));
    request.data()->add_generic_value("cmd_user_name_ex", "admin");
    z_command_c answer(z_cmd::host_prepare_to_reboot, 'P', 0);
    const size_t from = ha_test::listed().size();
    waits_passing_clock_c clock(nullptr);
    plat::clock_scope_c installed(clock);
    const int64_t start = clock.mono_ms();
    {
      host_reboot_prepare_c p(request, answer);
      bool refused = false;
      for (const auto& s : scenarios)
        if (p.choose(s) == host_reboot_prepare_c::refused) {
          refused = true;
          break;
        }
      if (!refused) {
        p.send();
        p.poll();
      }
    }
    outcome_s out;
    answer.data()->get_generic_value("Result", out.result);
    answer.data()->get_generic_value("txf", out.txf);
    utl_stream_c reason;
    if (answer.data()->get_generic_value("Reason", reason)) out.reason = reason.c_str();
    const auto all = ha_test::listed();
    for (size_t i = from; i < all.size(); ++i) out.ids.push_back(all[i].id);
    out.waited_ms = clock.mono_ms() - start;
    return out;
  }
  cfg_file_c cfg;
};

std::vector<int32_t> reboot_sent() { return {z_cmd::replicator_reboot}; }

}  // namespace

// By host name every running, loaded, non-Assessment scenario is prepared
// and waited for; by address list only those whose address is listed; the
// answer is true once all of them reached SuspendOnReboot.
TEST_F(host_maintenance, TheConcernedScenariosAreSentTheRebootAndWaitedFor) {
  auto master = std::make_shared<prepare_double_c>(10, 1, "10.0.0.1");
  auto replica = std::make_shared<prepare_double_c>(11, 2, "10.0.0.2");
  auto assessment = std::make_shared<prepare_double_c>(12, 1, "10.0.0.1");
  assessment->assessment = true;
  auto stopped = std::make_shared<prepare_double_c>(13, 1, "10.0.0.1");
  stopped->state_now = scenario_stats_c::st_stop;
  auto unloaded = std::make_shared<prepare_double_c>(14, 1, "10.0.0.1");
  unloaded->loaded = false;
  const outcome_s by_name = prepare({master, assessment, stopped, unloaded, replica}, "host1", {"10.0.0.9"}, nullptr);
  EXPECT_TRUE(by_name.result);
  EXPECT_TRUE(by_name.reason.empty());
  EXPECT_EQ(master->sent, reboot_sent());
  EXPECT_EQ(replica->sent, reboot_sent());  // "IpLst" is not read beside a host name
  EXPECT_EQ(master->sent_user, "admin");
  for (const auto& s : {assessment, stopped, unloaded}) EXPECT_TRUE(s->sent.empty());
  EXPECT_EQ(by_name.waited_ms, 0) << "ready at once: no wait";
  EXPECT_TRUE(by_name.ids.empty());  // no "Cnt": no IR03121

  auto first = std::make_shared<prepare_double_c>(10, 1, "10.0.0.1");
  auto second = std::make_shared<prepare_double_c>(11, 2, "10.0.0.2");
  const long long one = 1;
  const outcome_s by_address = prepare({first, second}, "", {"10.0.0.2"}, &one);
  EXPECT_TRUE(by_address.result);
  EXPECT_TRUE(first->sent.empty());
  EXPECT_EQ(second->sent, reboot_sent());
  EXPECT_EQ(by_address.ids, (std::vector<std::string>{"IR03121"}));
}

// Refusals come before anything is sent: a synchronising scenario (even
// after one that would be prepared) answers ER00800's text; a replica with
// open transactions answers "txf", warning the user on the first attempt only.
TEST_F(host_maintenance, ARefusalSendsNothing) {
  struct case_s {
    const char* what;
    bool syncing, open;
    const long long* count;
    std::vector<std::string> ids;
    bool txf;
  };
  const long long zero = 0, one = 1;
  const case_s cases[] = {
      {"a synchronisation", true, false, nullptr, {}, false},
      {"open transactions, first attempt", false, true, &zero, {"IR03121", "WR02031"}, true},
      {"open transactions, second attempt", false, true, &one, {"IR03121"}, true},
      {"open transactions, no count", false, true, nullptr, {}, true},
  };
  for (const case_s& k : cases) {
    SCOPED_TRACE(k.what);
    auto ready = std::make_shared<prepare_double_c>(10, 1, "10.0.0.1");
    auto refusing = std::make_shared<prepare_double_c>(11, 2, "10.0.0.2");
    refusing->syncing = k.syncing;
    refusing->open = k.open;
    const outcome_s out = prepare({ready, refusing}, "host", {}, k.count);
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.txf, k.txf);
    EXPECT_TRUE(ready->sent.empty());
    EXPECT_TRUE(refusing->sent.empty());
    EXPECT_EQ(out.ids, k.ids);  // the IR03121 of the scenario chosen before
    EXPECT_EQ(out.waited_ms, 0);
    if (k.syncing)
      EXPECT_EQ(out.reason, ha_test::message_text("ER00800", {"ReplicatorReboot", "scenario 11"}));
    else
      EXPECT_TRUE(out.reason.empty());
  }
}

// No scenario concerned, one that never gets there, or one the repository
// let go of meanwhile: false with IG03023's text after "HostMaintenanceTimeout"
// seconds, not at once.
TEST_F(host_maintenance, NotReadyInTimeAnswersFalseAfterTheTimeOut) {
  cfg.add_value("HostMaintenanceTimeout", "3");
  struct case_s {
    const char* what;
    bool listed, stays, left;
  } cases[] = {{"none concerned", false, false, false},
               {"one stays running", true, true, false},
               {"one left the repository", true, false, true}};
  for (const case_s& k : cases) {
    SCOPED_TRACE(k.what);
    auto s = std::make_shared<prepare_double_c>(10, 1, "10.0.0.1");
    s->stays = k.stays;
    s->left = k.left;
    const outcome_s out = prepare({s}, nullptr, {k.listed ? "10.0.0.1" : "10.0.0.7"}, nullptr);
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.reason, message_c("IG03023").text());
    EXPECT_EQ(out.waited_ms, 3000);
    EXPECT_TRUE(out.ids.empty());
  }
}

// A scenario whose preparation runs on its own command thread: it says
// SuspendOnReboot as the work begins. The answer waits for the end of the
// work, and comes on that change with the clock standing still (the prepare
// looked every second of the clock, and took the state set at the start for
// a scenario ready).
TEST_F(host_maintenance, TheAnswerComesWhenTheLastScenarioEndsItsPreparation) {
  cfg.add_value("HostMaintenanceTimeout", "600");
  ha_test::standing_clock_c standing;
  const int64_t start = standing.clock.mono_ms();
  auto first = std::make_shared<prepare_double_c>(10, 1, "10.0.0.1");
  auto second = std::make_shared<prepare_double_c>(11, 2, "10.0.0.2");
  second->stays = true;
  z_command_c request(z_cmd::host_prepare_to_reboot, 'P', 0);
  request.data()->add_generic_value("HostName", "host");
  z_command_c answer(z_cmd::host_prepare_to_reboot, 'P', 0);
  host_reboot_prepare_c p(request, answer);
  ASSERT_EQ(p.choose(first), host_reboot_prepare_c::prepared);
  ASSERT_EQ(p.choose(second), host_reboot_prepare_c::prepared);
  p.send();
  second->set_state(scenario_stats_c::st_suspend_on_reboot);  // its work begins
  std::atomic<bool> done{false};
  std::thread polling([&] {
    p.poll();
    done = true;
  });
  // It waits on the one whose work goes on.
  EXPECT_TRUE(ha_test::wait_for([&] {
    std::lock_guard<std::mutex> l(second->m);
    return second->waits >= 1;
  }));
  EXPECT_FALSE(done.load());
  second->end_preparation();
  EXPECT_TRUE(ha_test::wait_for([&] { return done.load(); }));
  if (!done.load()) standing.clock.advance(600'000);  // a poll's sleep ends
  polling.join();
  EXPECT_EQ(standing.clock.mono_ms(), start);
  bool result = false;
  answer.data()->get_generic_value("Result", result);
  EXPECT_TRUE(result);
}

namespace {

std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string shutdown_request(bool force) {
  return std::string("InitiateSystemShutdown machine=. timeout=0 force=") + (force ? "1" : "0") + " reboot=0 message=";
}

}  // namespace

// Not ready, then accepted, then still up 30 s later: forceful requests
// from then on, each accepted and the instance still up; ER00287 at the end.
// The traces and messages come in the order of the attempts.
TEST_F(host_maintenance, TheCloudInstanceIsAskedGracefullyThenForcefully) {
  {
    std::ofstream script(_root + "/reboot/shutdown_script");
    script << "0\n21\n0\n";  // the priority, then not ready, then accepted
  }
  recording_core_c& core = the_core();
  std::vector<uint32_t> pauses;
  waits_passing_clock_c clock([&](uint32_t ms) { pauses.push_back(ms); });
  plat::clock_scope_c installed(clock);
  const size_t from = ha_test::listed().size();
  char buf[512];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File host_maintenance.cpp +debug")) << buf;
  std::string trace;
  {
    trace_capture_c capture;
    host_maintenance_n::shutdown_cloud_instance(core, 10, 1, "aws.i-0abc");
    trace = capture.text();
  }
  size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File host_maintenance.cpp -debug")) << buf;
  const auto requests = file_lines(_root + "/reboot/shutdown_requests");
  ASSERT_EQ(requests.size(), 101u);
  EXPECT_EQ(requests[0], "SetProcessShutdownParameters level=0x200 flags=0x0");
  EXPECT_EQ(requests[1], shutdown_request(false));
  EXPECT_EQ(requests[2], shutdown_request(false));
  for (size_t i = 3; i < requests.size(); ++i) ASSERT_EQ(requests[i], shutdown_request(true)) << i;
  ASSERT_GE(pauses.size(), 5u);
  EXPECT_EQ(std::vector<uint32_t>(pauses.begin(), pauses.begin() + 5),
            (std::vector<uint32_t>{30000, 3000, 30000, 3000, 3000}));
  EXPECT_EQ(pauses.size(), 102u);  // the first wait, one soft wait, a hundred after the requests
  const auto all = ha_test::listed();
  std::vector<std::string> ids;
  for (size_t i = from; i < all.size(); ++i) ids.push_back(all[i].id);
  EXPECT_EQ(ids, (std::vector<std::string>{"IG00288", "ER00287"}));
  EXPECT_EQ(all.back().text, ha_test::message_text("ER00287", {"aws.i-0abc"}));
  const char* order[] = {"System is not ready for shutdown, wait for a while and try again.",
                         "Graceful shutdown  successfully.",
                         "System still not shutdown after waiting for 30 seconds.",
                         "Try forceful shutdown.",
                         "Forceful shutdown  successfully.",
                         "Some fatal error occurred during the forceful shutdown.",
                         "Unable to shutdown the cloud instance aws.i-0abc forcefully."};
  size_t at = 0;
  for (const char* line : order) {
    const size_t found = trace.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found + 1;
  }
}

// Without the shutdown privilege: WS00287 and no request at all, and the
// process does not ask for it again.
TEST_F(host_maintenance, WithoutTheShutdownPrivilegeTheInstanceIsNotAsked) {
  plat::make_dirs(_root + "/security");
  std::ofstream(_root + "/security/process_token.conf") << "user S-1-5-18\nprivilege SeBackupPrivilege 0\n";
  plat::reset_process_token();
  recording_core_c& core = the_core();
  pausing_clock_c clock;
  plat::clock_scope_c installed(clock);
  const size_t from = ha_test::listed().size();
  for (int attempt = 0; attempt < 2; ++attempt) host_maintenance_n::shutdown_cloud_instance(core, 10, 1, "aws.i-1");
  const auto all = ha_test::listed();
  std::vector<std::string> ids;
  for (size_t i = from; i < all.size(); ++i) ids.push_back(all[i].id);
  EXPECT_EQ(ids, (std::vector<std::string>{"IG00288", "WS00287", "IG00288", "WS00287"}));
  EXPECT_TRUE(file_lines(_root + "/reboot/shutdown_requests").empty());
  EXPECT_TRUE(clock.pauses.empty());
}

namespace {

class maintenance_sink_c : public notify_sink_i {
 public:
  void notify(const char* id, const std::vector<std::string>& params) override {
    ids.push_back(id);
    texts.push_back(params.empty() ? "" : params[0]);
  }
  std::vector<std::string> ids, texts;
};

}  // namespace

// A master's application before the reboot, as the type's family says: the
// notice names the scenario (a virtual machine's its own, a whole machine's
// none); an application with its own services leaves the Server service
// alone, a file server and a whole machine take it to manual start.
TEST_F(host_maintenance, AMastersApplicationGoesDownAsItsFamilySays) {
  const struct {
    const char* what;
    uint32_t application;
    std::vector<std::string> ids;
    bool server_manual;
  } cases[] = {
      {"SQL Server", VKF_APP_SQL, {"IR00308"}, false},
      {"Hyper-V", VKF_APP_HYPER_V, {"IR00314"}, false},
      {"a custom application", VKF_APP_CUSTOM, {"IR00308"}, false},
      {"a file server", VKF_APP_FILE_SERVER, {"IR00308"}, true},
      {"a whole machine", VKF_APP_FULL_SYSTEM, {}, true},
      {"no application", VKF_APP_NONE, {"IR00308"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plat::scm::delete_service("lanmanserver");
    ASSERT_TRUE(plat::scm::create_service({"lanmanserver", "Server", "\"/opt/srv\""}));
    maintenance_sink_c sink;
    EXPECT_TRUE(host_maintenance_n::master_services_down(sink, the_core(), nullptr, c.application, 10, 1, "S10"));
    EXPECT_EQ(sink.ids, c.ids);
    for (const std::string& text : sink.texts) EXPECT_EQ(text, "S10");
    plat::scm::service_config_s server;
    ASSERT_TRUE(plat::scm::query_service_config("lanmanserver", &server));
    EXPECT_EQ(server.start_type, c.server_manual ? plat::scm::SERVICE_DEMAND_START : plat::scm::SERVICE_AUTO_START);
    EXPECT_EQ(host_maintenance_n::serves_file_shares(the_core(), c.application), c.application == VKF_APP_FILE_SERVER);
  }
}
