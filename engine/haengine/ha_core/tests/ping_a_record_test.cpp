// The is-alive task's care of the master's A record, against a named of the
// test's own that takes unsigned updates from loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ha_core/ha_task.h"
#include "ha_core_fixture.h"
#include "named_suite.h"
#include "notification_trace.h"
#include "platform/host_root.h"

using namespace ha_core_test;

namespace {

// The core with the scavenging tasks it is asked for recorded, not queued.
class scavenging_core_c : public recording_core_c {
 public:
  // Its tasks record into the members below: the queues end before they go.
  ~scavenging_core_c() override { end_queues(); }
  void schedule_dns_scavenging_task(uint32_t scenario_id, uint64_t host_index, const char* dns_server,
                                    const char* record_name) override {
    scheduled.push_back(std::to_string(scenario_id) + " " + std::to_string(host_index) + " " + dns_server + " " +
                        record_name);
  }
  std::vector<std::string> scheduled;
};

std::string address_list(const std::string& label, const std::vector<std::string>& entries) {
  std::string text = "<data label=\"" + label + "\" val=\"IPAddr\" type=\"MultiEntry\">";
  for (const std::string& e : entries) text += data(label, e, "IPAddr");
  return text + "</data>";
}

// A suite's named and the pair's configuration that redirects DNS through it.
template <class Suite>
class a_record_suite_ct : public named_suite_ct<Suite, fixture_c> {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    ha_test::register_entries(10, {1, 2});
    ha_test::register_entries(11, {1, 2});
    plat::make_dirs(this->_root + "/dns");
    std::ofstream(this->_root + "/dns/resolver.cfg")
        << "nameserver " << this->_dns->address() << ":" << this->_dns->port() << "\n";
  }
  // The pair redirecting DNS for name to the expected addresses on the servers.
  static std::unique_ptr<scenario_conf_c> dns_conf(bool on, const std::string& name,
                                                   const std::vector<std::string>& servers,
                                                   const std::vector<std::string>& expected,
                                                   const std::string& key_file = "") {
    std::string text = pair_text(false);
    const std::string anchor = data("Automatic", "False", "Bool");
    text.replace(text.find(anchor), anchor.size(),
                 anchor + data("MasterFQName", name, "String") +
                     "<object label=\"TraficRedirection\" id=\"4600\"><object label=\"RedirectDNS\" id=\"4700\" "
                     "status=\"" +
                     (on ? "True" : "False") + "\">" + address_list("DNS_ServerIPs", servers) +
                     data("DNS_TTL", "60", "Number") + data("DNS_KeyFilename", key_file, "String") +
                     address_list("MasterIPinDNS", expected) + "</object></object>");
    return load_conf(text);
  }
};

class ping_a_record : public a_record_suite_ct<ping_a_record> {
 protected:
  static void SetUpTestSuite() {
    named_server_c::options_s o;
    o.records = "master 300 IN A 10.0.0.1\nmoved 300 IN A 10.0.0.8\n";
    start_named(o);
  }
};

// Present: nothing changes; lost: added with the TTL and its scavenging
// scheduled; no DNS server or redirection off: nothing asked of any server.
TEST_F(ping_a_record, TheMastersRecordIsKeptOnTheFirstServer) {
  scavenging_core_c core;
  const std::string server = _dns->address();
  struct case_s {
    const char* what;
    bool on;
    std::string name;
    std::vector<std::string> servers;
    std::string after;  // the name's TTL and addresses afterwards
    std::vector<std::string> scheduled;
  } cases[] = {
      {"present", true, "master.ha.test", {server, "10.9.9.9"}, "300 10.0.0.1\n", {}},
      {"lost", true, "moved.ha.test", {server}, "60 10.0.0.1\n60 10.0.0.8\n", {"10 2 " + server + " moved.ha.test"}},
      {"absent", true, "new.ha.test", {server}, "60 10.0.0.1\n", {"10 2 " + server + " new.ha.test"}},
      {"no server", true, "none.ha.test", {}, "", {}},
      {"redirection off", false, "off.ha.test", {server}, "", {}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    core.scheduled.clear();
    auto conf = dns_conf(c.on, c.name, c.servers, {"10.0.0.1", "10.0.0.2"});
    ASSERT_NE(conf, nullptr);
    const size_t from = ha_test::listed().size();
    task_ping_master_c task(core, *conf, 2, nullptr);
    task.check_master_a_record();
    EXPECT_EQ(_dns->dig_ttl(c.name, "A"), c.after);
    EXPECT_EQ(core.scheduled, c.scheduled);
    EXPECT_EQ(ha_test::listed().size(), from);
  }
}

// A server that does not answer: the query fails, nothing is added or reported.
TEST_F(ping_a_record, AServerThatDoesNotAnswerChangesNothing) {
  scavenging_core_c core;
  std::ofstream(_root + "/dns/resolver.cfg") << "nameserver 127.0.0.1:9\n";
  auto conf = dns_conf(true, "quiet.ha.test", {"127.0.0.1"}, {"10.0.0.1"});
  ASSERT_NE(conf, nullptr);
  const size_t from = ha_test::listed().size();
  task_ping_master_c task(core, *conf, 2, nullptr);
  task.check_master_a_record();
  EXPECT_EQ(_dns->dig("quiet.ha.test", "A"), "");
  EXPECT_TRUE(core.scheduled.empty());
  EXPECT_EQ(ha_test::listed().size(), from);
}

// A server that takes signed updates only.
class ping_a_record_signed : public a_record_suite_ct<ping_a_record_signed> {
 protected:
  static void SetUpTestSuite() {
    named_server_c::options_s o;
    o.unsigned_update = "none";
    start_named(o);
  }
};

// The lost record added with the server's key; without it the server refuses
// the add: ER04001 names the record, its address and the server, and no
// scavenging is scheduled.
TEST_F(ping_a_record_signed, AnAddTheServerRefusesIsReported) {
  scavenging_core_c core;
  const std::string server = _dns->address();
  struct case_s {
    const char* what;
    std::string name, key_file;
    bool added;
  } cases[] = {
      {"no key", "refused.ha.test", "", false},
      {"the server's key", "signed.ha.test", _dns->key_file(), true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    core.scheduled.clear();
    auto conf = dns_conf(true, c.name, {server}, {"10.0.0.3"}, c.key_file);
    ASSERT_NE(conf, nullptr);
    const size_t from = ha_test::listed().size();
    task_ping_master_c task(core, *conf, 2, nullptr);
    task.check_master_a_record();
    EXPECT_EQ(_dns->dig(c.name, "A"), c.added ? "10.0.0.3\n" : "");
    const auto filed = ha_test::listed();
    if (c.added) {
      EXPECT_EQ(core.scheduled, std::vector<std::string>{"10 2 " + server + " " + c.name});
      EXPECT_EQ(filed.size(), from);
      continue;
    }
    EXPECT_TRUE(core.scheduled.empty());
    ASSERT_EQ(filed.size(), from + 1);
    EXPECT_EQ(filed.back().id, "ER04001");
    EXPECT_NE(filed.back().text.find(ha_test::message_text("ER04001", {c.name, "10.0.0.3", server})),
              std::string::npos)
        << filed.back().text;
  }
}

}  // namespace
