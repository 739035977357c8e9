#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "builtin_scenario_support.h"
#include "platform/host_root.h"
#include "scenario_conf/vkf_enums.h"
#include "utl/array.h"
#include "utl/config.h"
#include "utl/program_dirs.h"
#include "utl/proxy_setting.h"
#include "utl/utl_n.h"

namespace {

using namespace builtin_scenario;

class typed_accessors_test : public fixture_c {};

std::vector<std::string> strings(const string_array_c& a) {
  std::vector<std::string> out;
  for (size_t i = 0; i < a.count(); ++i) out.push_back(a.at(i));
  return out;
}

TEST_F(typed_accessors_test, DataAddressIsUsedOnlyWhenDotted) {
  struct case_s {
    const char* props;  // Data_IP of replica 2, if any
    const char* expected;
  } cases[] = {
      {"<data label=\"Data_IP\" val=\"192.168.7.9\" type=\"IPAddr\"/>", "192.168.7.9"},
      {"<data label=\"Data_IP\" val=\"backup.invalid\" type=\"IPAddr\"/>", "10.0.0.2"},
      {"<data label=\"Data_IP\" val=\"\" type=\"IPAddr\"/>", "10.0.0.2"},
      {"", "10.0.0.2"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.props);
    load(scenario("", node(1, data("Port", "25000", "Number"), node(2, c.props))), 2);
    utl_stream_c out("stale", 5);
    EXPECT_STREQ(conf->get_host_data_ip(2, out), c.expected);
    EXPECT_EQ(conf->get_host_data_ip_address(2), utl_n::string_to_ip(c.expected));
  }
  uint32_t address = 0;
  uint16_t port = 0;
  conf->get_master_address(&address, &port);
  EXPECT_EQ(address, utl_n::string_to_ip("10.0.0.1"));
  EXPECT_EQ(port, 25000);
}

TEST_F(typed_accessors_test, RowTextIsEmptyWhereTheRowOrTheHostIsAbsent) {
  load(scenario(data("ScenarioName", "Alpha", "Text"),
                node(1, "", node(2, data("Data_IP", "192.168.7.9", "IPAddr")))),
       2);
  EXPECT_EQ(conf->scenario_text(scenario_row::scenario_name), "Alpha");
  struct case_s {
    uint64_t host;
    const char* expected;
  } cases[] = {{2, "192.168.7.9"}, {1, ""}, {7, ""}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(conf->host_text(host_row::data_ip, c.host), c.expected);
  }
}

TEST_F(typed_accessors_test, HostCredentialIsParsedAndSplit) {
  const std::string secret = protect("s3cret");
  struct case_s {
    std::string credential;
    bool ok;
    const char* domain;
    const char* user;
    const char* password;
  } cases[] = {
      {"DOM\\bob:" + secret, true, "DOM", "bob", "s3cret"},
      {"bob:" + secret, true, "", "bob", "s3cret"},
      // Nothing after the colon: the user is taken, the call fails.
      {"bob:", false, "d0", "bob", "p0"},
      // No colon: nothing is set.
      {"bob", false, "d0", "u0", "p0"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.credential);
    load(scenario("", node(1, "", node(2, data("UserCredential", c.credential, "Text")))), 2);
    utl_stream_c domain("d0", 2), user("u0", 2), password("p0", 2);
    EXPECT_EQ(conf->get_user_credential(2, domain, user, password), c.ok);
    EXPECT_EQ(str(domain), c.domain);
    EXPECT_EQ(str(user), c.user);
    EXPECT_EQ(str(password), c.password);
  }
}

TEST_F(typed_accessors_test, ReplicaWithoutCredentialUsesTheScenarios) {
  load(scenario(data("UserCredential", "CORP\\svc:" + protect("pw1"), "Text"),
                node(1, data("UserCredential", "own:" + protect("pw2"), "Text"), node(2, ""))),
       2);
  utl_stream_c domain, user, password;
  ASSERT_TRUE(conf->get_user_credential(2, domain, user, password));
  EXPECT_EQ(str(domain), "CORP");
  EXPECT_EQ(str(user), "svc");
  EXPECT_EQ(str(password), "pw1");
  ASSERT_TRUE(conf->get_user_credential(1, domain, user, password));
  EXPECT_EQ(str(user), "own");
  EXPECT_EQ(str(password), "pw2");

  // The scenario form does not split the domain.
  ASSERT_TRUE(conf->get_scenario_user_credential(user, password));
  EXPECT_EQ(str(user), "CORP\\svc");
}

TEST_F(typed_accessors_test, StoredCredentialsReadBackAndKeepThePasswordProtected) {
  load(scenario(data("UserCredential", "", "Text"),
                node(1, data("UserCredential", "", "Text"), node(2, data("UserCredential", "", "Text")))),
       2);
  ASSERT_TRUE(conf->set_host_user_credential(2, "DOM\\ann", "open sesame"));
  ASSERT_TRUE(conf->set_scenario_user_credential("root", "hunter2"));
  const std::string saved = text();
  EXPECT_EQ(saved.find("open sesame"), std::string::npos);
  EXPECT_EQ(saved.find("hunter2"), std::string::npos);
  EXPECT_NE(saved.find("DOM\\ann:"), std::string::npos);

  utl_stream_c domain, user, password;
  ASSERT_TRUE(conf->get_user_credential(2, domain, user, password));
  EXPECT_EQ(str(domain) + "|" + str(user) + "|" + str(password), "DOM|ann|open sesame");
  // The master's own credential is empty: the scenario's is used.
  ASSERT_TRUE(conf->get_user_credential(1, domain, user, password));
  EXPECT_EQ(str(domain) + "|" + str(user) + "|" + str(password), "|root|hunter2");
  ASSERT_TRUE(conf->get_host_credential(26, 2, user, password));
  EXPECT_EQ(str(user), "DOM\\ann");
}

// The master offers a proxy to its replica 2; replica 3 sits below 2.
std::string proxy_scenario(const char* proxy, const char* server, const char* enable, const std::string& credential,
                           const char* replica_proxy = "False") {
  const std::string master = data("Proxy", proxy, "Bool") + data("Server", server, "String") +
                             data("ProxyPort", "3128", "Number") + data("Credential", credential, "Text") +
                             data("EnableProxy", "False", "Bool");
  const std::string replica = data("Proxy", replica_proxy, "Bool") + data("Server", "replica.proxy", "String") +
                              data("ProxyPort", "8080", "Number") + data("Credential", credential, "Text") +
                              data("EnableProxy", enable, "Bool");
  const std::string second = data("EnableProxy", "True", "Bool");
  return scenario("", node(1, master, node(2, replica, node(3, second))));
}

TEST_F(typed_accessors_test, ProxyIsUsedOnlyByFirstLevelReplicasWithAUsableDescription) {
  const std::string credential = "pxuser:" + protect("pxpass");
  struct case_s {
    const char* name;
    const char* proxy;
    const char* server;
    const char* enable;
    std::string credential;
    uint64_t host;
    bool result;
    bool use;
  } cases[] = {
      {"master", "True", "proxy.local", "True", credential, 1, true, false},
      {"second level", "True", "proxy.local", "True", credential, 3, true, false},
      {"first level", "True", "proxy.local", "True", credential, 2, true, true},
      {"proxy off", "False", "proxy.local", "True", credential, 2, true, false},
      {"not enabled", "True", "proxy.local", "False", credential, 2, true, false},
      {"empty server", "True", "", "True", credential, 2, false, false},
      {"bad credential", "True", "proxy.local", "True", "pxuser", 2, false, false},
      // A proxy that asks for no log-on is used without one.
      {"no credential", "True", "proxy.local", "True", "", 2, true, true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    load(proxy_scenario(c.proxy, c.server, c.enable, c.credential), 3);
    bool use = true;
    proxy_description_s d;
    EXPECT_EQ(conf->if_use_proxy_server(c.host, &use, &d), c.result);
    EXPECT_EQ(use, c.use);
    if (c.use) {
      EXPECT_EQ(d.host, "proxy.local");
      EXPECT_EQ(d.port, 3128);
      EXPECT_EQ(d.user, c.credential.empty() ? "" : "pxuser");
      EXPECT_EQ(d.password, c.credential.empty() ? "" : "pxpass");
    }
  }
}

TEST_F(typed_accessors_test, RecoveryTakesTheProxyOfTheReplica) {
  const std::string credential = "pxuser:" + protect("pxpass");
  // The master's proxy is off and the master has not enabled one: in a
  // Recovery scenario the replica offers it and the master uses it.
  load(proxy_scenario("False", "proxy.local", "False", credential, "True"), 3);
  conf->set_header(5, conf->product(), conf->application(), false);
  bool use = false;
  proxy_description_s d;
  ASSERT_TRUE(conf->if_use_proxy_server(2, &use, &d));
  EXPECT_FALSE(use);  // the master's EnableProxy is off

  load(proxy_scenario("False", "proxy.local", "False", credential, "True"), 3);
  conf->set_header(5, conf->product(), conf->application(), false);
  ASSERT_TRUE(conf->set_host_data(15, 1, vkf_value_c("True")));
  ASSERT_TRUE(conf->if_use_proxy_server(2, &use, &d));
  EXPECT_TRUE(use);
  EXPECT_EQ(d.host, "replica.proxy");
  EXPECT_EQ(d.port, 8080);
}

TEST_F(typed_accessors_test, EngineSpoolDirectoryWinsOnEveryHost) {
  const std::string hosts = node(1, data("SpoolDirectory", "C:/master/spool/", "FullPath"),
                                 node(2, data("SpoolDirectory", "", "FullPath")));
  load(scenario("", hosts), 2);

  // Without the engine setting: the host's directory without its trailing
  // separator, else the temporary folder.
  utl_stream_c out;
  ASSERT_TRUE(conf->get_spool_directory(out, 1));
  EXPECT_EQ(str(out), "C:/master/spool");
  char tmp[4096] = {};
  utl_n::get_tmp_dir(tmp);
  std::string expected_tmp(tmp);
  if (!expected_tmp.empty() && (expected_tmp.back() == '/' || expected_tmp.back() == '\\')) expected_tmp.pop_back();
  out.truncate(0);
  ASSERT_TRUE(conf->get_spool_directory(out, 2));
  EXPECT_EQ(str(out), expected_tmp);

  std::ofstream(plat::host_path("haengine.cfg")) << "SpoolDirectory = D:/engine/spool/\n";
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this(plat::host_path("haengine.cfg").c_str(), nullptr, true));
  for (uint64_t h : {1, 2}) {
    out.truncate(0);
    ASSERT_TRUE(conf->get_spool_directory(out, h));
    EXPECT_EQ(str(out), "D:/engine/spool/") << h;
  }
}

TEST_F(typed_accessors_test, ModesAndApplicationTests) {
  struct case_s {
    const char* mode;
    bool scheduling;
    bool scheduled;
  } cases[] = {{"Scheduling", true, false}, {"Scheduled", false, true}, {"Online", false, false}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.mode);
    load(scenario(data("ReplicationMode", c.mode, "ReplicationMode") + data("StopScenario", "True", "Bool"),
                  node(1, "")),
         1);
    EXPECT_EQ(conf->is_scheduling_replication_mode(), c.scheduling);
    EXPECT_EQ(conf->is_scheduled_replication_mode(), c.scheduled);
    EXPECT_TRUE(conf->get_stop_scenario());
  }
  load(scenario("", node(1, "")), 1);
  EXPECT_FALSE(conf->get_stop_scenario());
  EXPECT_FALSE(conf->is_scheduling_replication_mode());

  struct app_s {
    uint32_t mode;
    uint32_t application;
    bool full_system;
    bool hyper_v;
  } apps[] = {{1, 11, true, false}, {6, 11, false, false}, {1, 7, false, true}, {5, 7, false, false}};
  for (const app_s& a : apps) {
    conf->set_header(a.mode, 0, a.application, false);
    EXPECT_EQ(conf->is_regular_full_system(), a.full_system);
    EXPECT_EQ(conf->is_regular_hyper_v(), a.hyper_v);
    EXPECT_EQ(conf->is_not_full_system(), a.application != 11);
  }
}

TEST_F(typed_accessors_test, OracleIntegrationIsCleared) {
  for (uint32_t application : {2u, 4u}) {
    load(scenario(data("KeldraneIntegrated", "True", "Bool"), node(1, "")), 1);
    conf->set_header(1, 0, application, false);
    EXPECT_TRUE(conf->clear_integration_for_oracle());
    vkf_value_c v;
    EXPECT_STREQ(conf->get_scenario_data(10, v).as_text(), application == 2 ? "False" : "True");
  }
  // An Oracle scenario without the property reports the failed store.
  load(scenario("", node(1, "")), 1);
  conf->set_header(1, 0, 2, false);
  EXPECT_FALSE(conf->clear_integration_for_oracle());
}

TEST_F(typed_accessors_test, AliasInfoFields) {
  struct case_s {
    const char* alias;
    bool ok;
    std::vector<std::string> first;
    std::vector<std::string> second;
  } cases[] = {
      {"x:a,b,c:d,,e", true, {"a", "b"}, {"d", "e"}},
      {"x:a", true, {}, {}},
      {"x::a,b,:", true, {"a", "b"}, {}},
      {"x:,a", true, {}, {}},
      {"x", false, {"kept"}, {"kept"}},
      {"w:x:y:z", false, {"kept"}, {"kept"}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.alias);
    const std::string props = "<object label=\"Switchover\" id=\"4500\"><object label=\"TraficRedirection\" "
                              "id=\"4600\">" + data("AliasInfo", c.alias, "Text") + "</object></object>";
    load(scenario(props, node(1, "")), 1);
    string_array_c first, second;
    if (!c.ok) {
      first.add("kept");
      second.add("kept");
    }
    EXPECT_EQ(conf->parse_alias_info(first, second), c.ok);
    EXPECT_EQ(strings(first), c.first);
    EXPECT_EQ(strings(second), c.second);
  }
}

TEST_F(typed_accessors_test, VirtualPlatformValueNamesKnownPlatforms) {
  load(scenario("", node(1, "")), 1);
  utl_stream_c out("stale", 5), expected;
  vkf_value_c known("Esx");
  EXPECT_STREQ(conf->format_virtual_platform_value(known, out), format_virtual_platform_type(1, expected));
  vkf_value_c unknown("Nimbus");
  EXPECT_STREQ(conf->format_virtual_platform_value(unknown, out), "Nimbus");
}

}  // namespace
