// The reboot task against the shutdown recorder and the service stand-in,
// its pauses passed on a test clock; the DNS-registration, TTL and
// resource-check tasks over a network-resources double.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ha_core/ha_task.h"
#include "ha_core/resource_tasks.h"
#include "ha_core_fixture.h"
#include "network_services/service_mng.h"
#include "notification_trace.h"
#include "pausing_clock.h"
#include "platform/deploy_secret.h"
#include "platform/reboot.h"
#include "platform/scm.h"
#include "platform/wintoken.h"
#include "trace_capture_scope.h"
#include "transport/z_command_types.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "wait_for.h"

using namespace ha_core_test;

namespace {

// A core that may be a cluster node, with its services' switch, its
// scavenging posts and its manager's calls recorded; the manager's TTL
// answers scripted by server.
class dns_task_core_c : public recording_core_c {
 public:
  // Its tasks record into the members below: the queues end before they go.
  ~dns_task_core_c() override { end_queues(); }
  class manager_double_c : public ha_net_resources_i {
   public:
    explicit manager_double_c(dns_task_core_c& core) : _core(core) {}
    bool add_net_res(scenario_conf_c&, uint64_t, bool, int32_t, const uint32_t*) override { return false; }
    bool release_net_res(scenario_conf_c&, uint64_t, bool, bool, bool) override { return false; }
    bool is_resource_present(scenario_conf_c&, uint64_t host, std::string& error, bool all,
                             uint32_t* reason) override {
      _core.record("present " + std::to_string(host) + (all ? " all" : " any"));
      error = _core.present_error;
      if (reason) *reason = _core.present_reason;
      return _core.present;
    }
    bool set_DNS_flag(uint32_t, uint64_t host, bool on, std::string& error, const char* address) override {
      _core.record(std::string(on ? "set" : "clear") + " flag " + std::to_string(host) + " " + address);
      if (!_core.flag_ok) error = "the adapters refused";
      return _core.flag_ok;
    }
    bool update_ttl(const char* server, const char* record, const char* key_file, std::string& error, uint32_t ttl,
                    const char* user, const char* password) override {
      _core.record(std::string("ttl ") + server + " " + record + " " + std::to_string(ttl) + " key " +
                   (key_file ? key_file : "-") + " user " + (user ? user : "-") + " password " +
                   (password ? password : "-"));
      const bool refused = _core.refusing == server;
      if (refused) error = "REFUSED";
      return !refused;
    }

   private:
    dns_task_core_c& _core;
  };
  std::unique_ptr<ha_net_resources_i> _net_resources(uint64_t) override {
    return std::make_unique<manager_double_c>(*this);
  }
  bool _is_cluster_node() override { return cluster; }
  void switch_to_manual(const app_check_s& app, const char* file) override {
    record("manual " + std::to_string(app.app_type) + " " + (file ? file : "-"));
  }
  void schedule_dns_scavenging_task(uint32_t id, uint64_t host, const char* server, const char* record_name) override {
    record("scavenging " + std::to_string(id) + " " + std::to_string(host) + " " + server + " " + record_name);
  }
  void record(const std::string& call) {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(call);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> l(m);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  bool cluster = false;
  bool flag_ok = true;
  bool present = true;
  uint32_t present_reason = 4;
  std::string present_error;
  std::string refusing;  // the server that refuses every TTL update
  std::vector<std::string> calls;
};

class reboot_dns_tasks : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    ha_test::register_entries(10, {1, 2});
    ha_test::register_entries(11, {1, 2});
    task_reboot_c::forget_process_state();
    plat::reset_process_token();
    plat::make_dirs(_root + "/services");
    plat::make_dirs(_root + "/reboot");
    std::ofstream(_root + "/services/backend") << "standin\n";
    std::ofstream(_root + "/services/journal");
    ASSERT_TRUE(plat::scm::create_service({"Dhcp", "DHCP Client", "\"/opt/dhcp\" -s"}));
    ASSERT_TRUE(plat::scm::set_start_script("Dhcp", {0, 0}));
    utl_stream_c why;
    ASSERT_TRUE(service_mng_c().start_service("Dhcp", why)) << why.c_str();
    std::ofstream(_root + "/services/journal", std::ios::trunc);
  }
  void TearDown() override {
    plat::reset_process_token();
    task_reboot_c::forget_process_state();
    fixture_c::TearDown();
  }
  dns_task_core_c& core() {
    if (!fixture_c::core) fixture_c::core = std::make_unique<dns_task_core_c>();
    return static_cast<dns_task_core_c&>(*fixture_c::core);
  }
  std::vector<std::string> lines(const std::string& file) {
    std::ifstream in(_root + "/" + file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool dhcp_stopped() {
    for (const auto& l : lines("services/journal"))
      if (l == "stop Dhcp") return true;
    return false;
  }
  static std::vector<std::string> ids_since(size_t from) {
    std::vector<std::string> out;
    const auto all = ha_test::listed();
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].id);
    return out;
  }
  // Each pause of the task: its length, whether "Dhcp" was stopped by then
  // and how many shutdown requests had been made.
  struct pause_s {
    uint32_t ms;
    bool dhcp_stopped;
    size_t requests;
    bool operator==(const pause_s&) const = default;
  };
  std::vector<pause_s> pauses;
  bool watch_pauses = true;  // off: only counted
  std::unique_ptr<waits_passing_clock_c> _clock = std::make_unique<waits_passing_clock_c>([this](uint32_t ms) {
    if (watch_pauses) pauses.push_back({ms, dhcp_stopped(), lines("reboot/shutdown_requests").size()});
    else pauses.push_back({ms, false, 0});
  });
  cfg_file_c cfg;
};

// A task run here, as its queue runs it.
bool run(task_queue_item_c& task) { return task._call(); }

std::string reboot_request(bool force) {
  return std::string("InitiateSystemShutdown machine=. timeout=0 force=") + (force ? "1" : "0") + " reboot=1 message=";
}

}  // namespace

// Nothing to do: on a cluster node, or when the switch-over's record says no
// reboot is due or its release failed; no notification, "Dhcp" left running.
TEST_F(reboot_dns_tasks, ARebootThatIsNotDueDoesNothing) {
  dns_task_core_c& c = core();
  plat::clock_scope_c installed(*_clock);
  struct case_s {
    const char* what;
    bool cluster;
    bool sw_reboot, result;
  } cases[] = {{"a cluster node", true, true, true}, {"no reboot due", false, false, true},
               {"the release failed", false, true, false}};
  for (const case_s& k : cases) {
    SCOPED_TRACE(k.what);
    c.cluster = k.cluster;
    auto data = std::make_shared<z_data_c>();
    data->add_generic_value("is_sw_reboot", k.sw_reboot);
    data->add_generic_value("Result", k.result);
    const size_t from = ha_test::listed().size();
    task_reboot_c task(c, 10, 1, "host1", 4);
    task.set_command_data(data);
    EXPECT_TRUE(run(task));
    EXPECT_TRUE(ids_since(from).empty());
    EXPECT_FALSE(dhcp_stopped());
    EXPECT_TRUE(lines("reboot/shutdown_requests").empty());
    EXPECT_TRUE(c.taken().empty());
    EXPECT_TRUE(pauses.empty());
  }
}

// With "RebootTimeout" 0 the first request comes 3 s after "Dhcp" stopped; a
// graceful request that leaves the host up for "SoftRebootTimeout" is
// followed by forceful ones; the host still up after a hundred gives ER00289.
TEST_F(reboot_dns_tasks, GracefulThenForcefulRequestsAfterTheDhcpClientStopped) {
  dns_task_core_c& c = core();
  cfg.add_value("RebootTimeout", "0");
  cfg.add_value("SoftRebootTimeout", "40");
  plat::clock_scope_c installed(*_clock);
  const size_t from = ha_test::listed().size();
  task_reboot_c task(c, 10, 1, "host1", 4, "/saved/10.xmc");
  EXPECT_FALSE(run(task));
  EXPECT_EQ(c.taken(), (std::vector<std::string>{"manual 4 /saved/10.xmc"}));
  const std::vector<std::string> requests = lines("reboot/shutdown_requests");
  ASSERT_EQ(requests.size(), 101u);
  EXPECT_EQ(requests[0], "SetProcessShutdownParameters level=0x200 flags=0x0");
  EXPECT_EQ(requests[1], reboot_request(false));
  for (size_t i = 2; i < requests.size(); ++i) ASSERT_EQ(requests[i], reboot_request(true)) << i;
  ASSERT_GE(pauses.size(), 5u);
  const std::vector<pause_s> first(pauses.begin(), pauses.begin() + 5);
  EXPECT_EQ(first, (std::vector<pause_s>{{1000, false, 0}, {3000, true, 1}, {40000, true, 2}, {3000, true, 2},
                                         {3000, true, 3}}));
  EXPECT_EQ(pauses.size(), 103u);  // two before, one soft wait, a hundred after the requests
  EXPECT_EQ(ids_since(from), (std::vector<std::string>{"IG00286", "ER00289"}));
  EXPECT_NE(ha_test::listed().at(from).text.find("host1"), std::string::npos);
}

// The recorder's answers: "not ready" retries gracefully, "in progress"
// counts as started (ER00288 while never forced), another error turns to
// forceful requests, never started at all gives ER00290 with 300.
TEST_F(reboot_dns_tasks, TheRecordersAnswersDecideTheEnd) {
  struct case_s {
    const char* what;
    std::vector<std::string> script;  // after the shutdown-order line
    const char* ends;
    size_t forceful;  // requests asked with force
  } cases[] = {{"in progress", std::vector<std::string>(100, "1115"), "ER00288", 0},
               {"not ready", std::vector<std::string>(100, "21"), "ER00290", 0},
               {"refused, then taken", {"5"}, "ER00289", 99}};
  cfg.add_value("RebootTimeout", "0");
  watch_pauses = false;
  for (const case_s& k : cases) {
    SCOPED_TRACE(k.what);
    task_reboot_c::forget_process_state();
    std::ofstream(_root + "/reboot/shutdown_requests", std::ios::trunc);
    {
      std::ofstream script(_root + "/reboot/shutdown_script", std::ios::trunc);
      script << "0\n";
      for (const auto& l : k.script) script << l << "\n";  // then every request succeeds
    }
    plat::clock_scope_c installed(*_clock);
    const size_t from = ha_test::listed().size();
    task_reboot_c task(core(), 10, 1, "host1", 13);
    EXPECT_FALSE(run(task));
    const auto requests = lines("reboot/shutdown_requests");
    ASSERT_EQ(requests.size(), 101u);
    size_t forceful = 0;
    for (const auto& r : requests) forceful += r == reboot_request(true);
    EXPECT_EQ(forceful, k.forceful);
    const auto ids = ids_since(from);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), k.ends);
    if (std::string(k.ends) == "ER00290")
      EXPECT_EQ(ha_test::listed().back().text, ha_test::message_text("ER00290", {"300"}));
    EXPECT_TRUE(core().taken().empty());  // no application: no services switched
  }
}

// Without the shutdown privilege: WS00287 and no request; the outcome is
// kept, so a later task of the process does not try again.
TEST_F(reboot_dns_tasks, WithoutTheShutdownPrivilegeNothingIsRequested) {
  plat::make_dirs(_root + "/security");
  std::ofstream(_root + "/security/process_token.conf") << "user S-1-5-18\nprivilege SeBackupPrivilege 0\n";
  plat::reset_process_token();
  plat::clock_scope_c installed(*_clock);
  const size_t from = ha_test::listed().size();
  for (int attempt = 0; attempt < 2; ++attempt) {
    task_reboot_c task(core(), 10, 1, "host1", 13);
    EXPECT_FALSE(run(task));
  }
  EXPECT_EQ(ids_since(from), (std::vector<std::string>{"IG00286", "WS00287", "IG00286", "WS00287"}));
  EXPECT_TRUE(lines("reboot/shutdown_requests").empty());
  EXPECT_FALSE(dhcp_stopped());
}

// A record name without a domain: ER00291 and no query of any server.
TEST_F(reboot_dns_tasks, ARecordNameWithoutADotIsRefused) {
  const size_t from = ha_test::listed().size();
  task_dns_scavenging_c task(core(), 10, 1, "10.0.0.53", "master");
  task.set_working_directory((_root + "/dns_tmp").c_str());
  EXPECT_FALSE(run(task));
  EXPECT_EQ(ids_since(from), (std::vector<std::string>{"ER00291"}));
  EXPECT_EQ(ha_test::listed().back().text, ha_test::message_text("ER00291", {"master"}));
  EXPECT_FALSE(std::filesystem::exists(_root + "/dns_tmp"));  // no script written, no query made
}

namespace {

// The pair with its redirection: RedirectDNS with its servers, SwitchCompName
// and MoveIP; IsP2P with the stored admin password when given.
std::string dns_flag_pair(bool backward, bool redirect, bool switch_name, bool move_ip,
                          const std::vector<std::string>& servers = {}, const std::string& stored_password = "") {
  std::string text = pair_text(backward);
  const std::string anchor = data("Automatic", "False", "Bool");
  std::string list = "<data label=\"DNS_ServerIPs\" val=\"IPAddr\" type=\"MultiEntry\">";
  for (const auto& s : servers) list += data("DNS_ServerIPs", s, "IPAddr");
  list += "</data>";
  const auto on = [](bool b) { return std::string(b ? "True" : "False"); };
  text.replace(text.find(anchor), anchor.size(),
               anchor + data("MasterFQName", "web.ha.test", "String") +
                   "<object label=\"TraficRedirection\" id=\"4600\">" + data("MoveIP", on(move_ip), "Bool") +
                   "<object label=\"RedirectDNS\" id=\"4700\" status=\"" + on(redirect) + "\">" + list +
                   data("DNS_TTL", "90", "Number") + data("DNS_KeyFilename", "/keys/ha.key", "String") +
                   data("DomainAdminName", "admin", "String") +
                   data("DomainAdminPassword", stored_password, "String") + "</object>" +
                   "<object label=\"SwitchCompName\" id=\"4770\" status=\"" + on(switch_name) + "\"></object>" +
                   "</object>");
  if (!stored_password.empty()) {
    const std::string id_anchor = data("Signature", "0", "Number");
    text.replace(text.find(id_anchor), id_anchor.size(), id_anchor + data("IsP2P", "True", "Bool"));
  }
  return text;
}

}  // namespace

// The registration's action by RedirectDNS, SwitchCompName, MoveIP, the host
// and the direction; the servers are the forward master's only.
TEST_F(reboot_dns_tasks, TheRegistrationActionByTheRedirectionAndTheHost) {
  constexpr int32_t clear = task_modify_DNS_flag_c::clear_flag, set = task_modify_DNS_flag_c::set_flag,
                    leave = task_modify_DNS_flag_c::leave_flag;
  struct case_s {
    bool redirect, switch_name, move_ip;
    uint64_t host;
    bool backward;
    int32_t action;
    bool servers;
  } cases[] = {
      {true, false, false, 1, false, clear, true},  {true, true, true, 1, false, clear, true},
      {true, false, false, 2, false, leave, false}, {true, true, false, 2, true, set, true},
      {true, false, true, 2, true, clear, true},    {true, true, false, 1, true, leave, false},
      {false, true, false, 1, false, set, false},   {false, true, false, 2, false, set, false},
      {false, true, false, 1, true, set, false},    {false, true, true, 2, false, clear, false},
      {false, false, true, 1, false, clear, false}, {false, false, true, 2, false, leave, false},
      {false, false, true, 2, true, clear, false},  {false, false, false, 1, false, leave, false},
  };
  for (const case_s& k : cases) {
    SCOPED_TRACE(std::string("redirect ") + (k.redirect ? "on" : "off") + ", switch " + (k.switch_name ? "on" : "off") +
                 ", move " + (k.move_ip ? "on" : "off") + ", host " + std::to_string(k.host) +
                 (k.backward ? " backward" : " forward"));
    auto conf = load_conf(dns_flag_pair(k.backward, k.redirect, k.switch_name, k.move_ip, {"10.0.0.53"}));
    ASSERT_NE(conf, nullptr);
    task_modify_DNS_flag_c task(core(), *conf, k.host);
    EXPECT_EQ(task.action(), k.action);
    EXPECT_EQ(task.dns_servers().size(), k.servers ? 1u : 0u);
  }
}

// The running scenario's task: the flag by the engine's settings, then the
// TTL on each server (three tries for one that refuses, WR03115) and one
// scavenging task a server; a password that does not decrypt sends no
// credentials, one that does reaches the manager only.
TEST_F(reboot_dns_tasks, TheRunningScenariosTaskSetsTheFlagAndTheTtlOnEveryServer) {
  dns_task_core_c& c = core();
  run_log_c log;
  const auto drained = [&](uint32_t id) {
    const size_t before = log.size();
    c.post_task(id, new probe_task_c(c, id, log, "drained"));
    ASSERT_TRUE(ha_test::wait_for([&] { return log.size() == before + 1; }));
  };
  unsigned char key[plat::protected_value_key_size];
  ASSERT_TRUE(plat::protected_value_first_key(key));
  utl_stream_c stored;
  ASSERT_TRUE(utl_stream_c("Pa55-word", 9).encrypt_to_base64(stored, key));
  const std::string ttl1 = "ttl 10.0.0.53 web.ha.test 90 key /keys/ha.key user - password -";
  const std::string ttl2 = "ttl 10.0.0.54 web.ha.test 90 key /keys/ha.key user - password -";
  const std::string scav1 = "scavenging 10 1 10.0.0.53 web.ha.test", scav2 = "scavenging 10 1 10.0.0.54 web.ha.test";
  struct case_s {
    const char* what;
    bool redirect, switch_name;
    const char* setting;  // true in haengine.cfg
    std::string password;
    bool result;
    std::vector<std::string> calls;
    std::vector<std::string> messages;
  } cases[] = {
      {"kept always", true, false, "AlwaysKeepDDNSFlag", "", true, {}, {}},
      {"kept, so not cleared", true, false, "KeepDDNSFlag", "", true, {}, {}},
      {"kept, still set", false, true, "KeepDDNSFlag", "", true, {"set flag 1 127.0.0.1"}, {}},
      {"the first server refuses", true, false, nullptr, "", false,
       {"clear flag 1 127.0.0.1", ttl1, ttl1, ttl1, scav1, ttl2, scav2}, {"WR03115"}},
      {"a password that does not decrypt", true, false, nullptr, "bm90IGEgYmxvY2s=", false,
       {"clear flag 1 127.0.0.1", ttl1, ttl1, ttl1, scav1, ttl2, scav2}, {"WR03115"}},
      {"the decrypted password", true, false, nullptr, stored.c_str(), false,
       {"clear flag 1 127.0.0.1", ttl1, ttl1, ttl1, scav1, ttl2, scav2}, {"WR03115"}},
  };
  // The last case's TTL calls carry the credentials.
  for (auto* call : {&cases[5].calls[1], &cases[5].calls[2], &cases[5].calls[3], &cases[5].calls[5]})
    call->replace(call->find("user - password -"), 17, "user admin password Pa55-word");
  c.refusing = "10.0.0.53";
  for (const case_s& k : cases) {
    SCOPED_TRACE(k.what);
    cfg_file_c settings;
    if (k.setting) settings.add_value(k.setting, "True");
    auto conf = load_conf(dns_flag_pair(false, k.redirect, k.switch_name, false, {"10.0.0.53", "10.0.0.54"}, k.password));
    ASSERT_NE(conf, nullptr);
    // Its start posts the task; what that did is what a run here does.
    c.add_running_scenario(*conf, 1, 1);
    drained(10);
    const std::vector<std::string> posted = c.taken();
    const size_t from = ha_test::listed().size();
    trace_capture_c trace;
    task_modify_DNS_flag_c task(c, *conf, 1);
    EXPECT_EQ(run(task), k.result);
    const std::vector<std::string> ran = c.taken();
    EXPECT_EQ(posted, ran);
    EXPECT_EQ(ran, k.calls);
    EXPECT_EQ(ids_since(from), k.messages);
    if (!k.messages.empty())
      EXPECT_EQ(ha_test::listed().back().text, ha_test::message_text("WR03115", {"web.ha.test", "10.0.0.53"}));
    EXPECT_FALSE(trace.holds("Pa55-word")) << trace.text();
    c.remove_running_scenario(10, nullptr);
  }
}
