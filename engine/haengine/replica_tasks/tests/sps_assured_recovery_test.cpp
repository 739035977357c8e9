// The SharePoint check: the readers of the administration tool's output and
// the tool's run from an argument vector.
#include "replica_tasks/sps_assured_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "host_root_fixture.h"
#include "replica_tasks/ar_subsystems.h"
#include "trace_capture_scope.h"
#include "utl/message.h"
#include "utl/message_store.h"

namespace {

TEST(sps_assured_recovery, service_list_needs_one_online_service) {
  const struct {
    const char* xml;
    bool read;
    int online;
  } cases[] = {
      {"<services><Service><Status>Online</Status></Service></services>", true, 1},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><Services><Service><Status>Disabled</Status></Service>"
       "<Service><Status>Stopped</Status></Service><Service><Status>Offline</Status></Service></Services>",
       true, 0},
      {"<Services><Service><Name>a</Name><Status>ONLINE</Status></Service><Other><Status>Online</Status></Other>"
       "</Services>",
       true, 1},
      {"<ServiceList><Service><Status>Online</Status></Service></ServiceList>", false, 0},
      {"<!DOCTYPE Services [<!ENTITY on \"Online\">]><Services><Service><Status>&on;</Status></Service></Services>",
       false, 0},
      {"", false, 0},
      {"<Services><Service><Status>Online</Status></Service>", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    int online = -1;
    EXPECT_EQ(sps_assured_recovery_c::services_online(c.xml, &online), c.read);
    if (c.read) {
      EXPECT_EQ(online, c.online);
    }
  }
}

TEST(sps_assured_recovery, every_master_site_needs_a_replica_mapping) {
  const auto domain = [](const std::string& mapped, const std::string& incoming) {
    return "<AlternateDomain><MappedUrl>" + mapped + "</MappedUrl><IncomingUrl>" + incoming +
           "</IncomingUrl></AlternateDomain>";
  };
  const std::string site = domain("http://MASTER1/", "http://master1/"),
                    mapping = domain("http://master1/", "http://H2:80/"),
                    elsewhere = domain("http://other/", "http://other/");
  const struct {
    const char* name;
    std::string xml;
    std::string master;
    bool complete;
    int sites, mapped;
  } cases[] = {
      {"no collections", "<AlternateDomains/>", "master1", true, 0, 0},
      {"one site, one mapping", "<AlternateDomains><Collection>" + site + mapping + "</Collection></AlternateDomains>",
       "master1", true, 1, 1},
      {"two sites, one mapping",
       "<AlternateDomains><Collection>" + site + mapping + "</Collection><Collection>" + site +
           "</Collection></AlternateDomains>",
       "master1", false, 2, 1},
      {"another server's mapping is not counted",
       "<AlternateDomains><Collection>" + site + mapping + elsewhere + "</Collection></AlternateDomains>", "master1",
       true, 1, 1},
      {"no master name", "<AlternateDomains><Collection>" + site + "</Collection></AlternateDomains>", "", true, -1,
       -1},
      {"wrong root", "<Domains/>", "master1", false, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sites = -1, mapped = -1;
    EXPECT_EQ(sps_assured_recovery_c::mappings_complete(c.xml, c.master, "h2", &sites, &mapped), c.complete);
    EXPECT_EQ(sites, c.sites);
    EXPECT_EQ(mapped, c.mapped);
  }
}

// A stub tool prints its arguments' answer; the configuration decides init.
class sps_stub_c : public ar_subsystems_c {
 public:
  class config_c : public sps_config_i {
   public:
    explicit config_c(sps_stub_c& o) : _o(o) {}
    bool initialize() override { return _o.initializes; }
    bool is_farm_configured() override { return _o.in_farm; }
    std::string local_host() override { return "h2"; }
    std::string admin_tool() override { return _o.tool; }
    void print_error_info(const std::string&) override {}

   private:
    sps_stub_c& _o;
  };
  std::unique_ptr<sps_config_i> new_sps_config() override {
    return present ? std::make_unique<config_c>(*this) : nullptr;
  }
  bool present = true, initializes = true, in_farm = true;
  std::string tool;
};

class sps_tool_test : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void tool(const std::string& body) {
    stub.tool = _root + "/stsadm.sh";
    std::ofstream(stub.tool) << "#!/bin/sh\necho \"$@\" >> '" << _root << "/stsadm.log'\n" << body << "\n";
    ::chmod(stub.tool.c_str(), 0755);
  }
  sps_stub_c stub;
};

TEST_F(sps_tool_test, the_tool_runs_with_its_operation_and_its_output_decides) {
  const std::string services = "<Services><Service><Status>Online</Status></Service></Services>";
  const std::string aam =
      "<AlternateDomains><Collection><AlternateDomain><MappedUrl>http://h1/</MappedUrl>"
      "<IncomingUrl>http://h1/</IncomingUrl></AlternateDomain></Collection></AlternateDomains>";
  const struct {
    const char* name;
    std::string body;
    uint32_t tests;
    bool passed;
    const char* reason;  // message id; null: none
    const char* calls;
  } cases[] = {
      {"services online", "echo '" + services + "'", sps_test_params_s::service_state, true, nullptr,
       "-o enumservices\n"},
      {"tool fails", "echo '" + services + "'; exit 3", sps_test_params_s::service_state, false, "ER03011",
       "-o enumservices\n"},
      {"no output", "exit 0", sps_test_params_s::service_state, false, "ER03011", "-o enumservices\n"},
      {"a master site without a mapping",
       "case \"$2\" in enumservices) echo '" + services + "';; *) echo '" + aam + "';; esac",
       sps_test_params_s::service_state | sps_test_params_s::alternate_mappings | sps_test_params_s::search_state,
       false, "ER03012", "-o enumservices\n-o enumalternatedomains\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((_root + "/stsadm.log").c_str());
    tool(c.body);
    sps_assured_recovery_c test(&stub);
    ASSERT_TRUE(test.init({"h1", c.tests}));
    std::string reason;
    EXPECT_EQ(test.run_test(reason), c.passed);
    EXPECT_EQ(reason, c.reason ? message_c(c.reason).text() : "");
    std::ifstream in(_root + "/stsadm.log");
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), c.calls);
  }
}

TEST_F(sps_tool_test, init_needs_a_configured_farm) {
  const struct {
    bool present, initializes, in_farm;
    const char* trace;
  } cases[] = {
      {false, true, true, "Can't initialize the SharePoint admin object."},
      {true, false, true, "Can't initialize the SharePoint admin object."},
      {true, true, false, "This server doesn't join into any SharePoint farm."},
  };
  for (const auto& c : cases) {
    stub.present = c.present;
    stub.initializes = c.initializes;
    stub.in_farm = c.in_farm;
    trace_capture_c trace;
    sps_assured_recovery_c test(&stub);
    EXPECT_FALSE(test.init({"h1", sps_test_params_s::service_state}));
    std::string reason;
    EXPECT_FALSE(test.run_test(reason));
    const std::string text = trace.text();
    EXPECT_NE(text.find(c.trace), std::string::npos);
    EXPECT_NE(text.find("AR testing parameters not initialized."), std::string::npos);
    EXPECT_TRUE(reason.empty());
  }
}

}  // namespace
