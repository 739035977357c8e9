// The HA core's application-service steps, the reboot decision after a
// switch-over and the rules of duplicated resources.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "application_services/ha_resource.h"
#include "ha_core/app_services.h"
#include "ha_core/zkha.h"
#include "ha_core_fixture.h"
#include "ha_family_double.h"
#include "network_services/net_info.h"
#include "notification_trace.h"
#include "pausing_clock.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/scm.h"
#include "switchover_core.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

using namespace ha_core_test;

namespace {

// A host's network information as GetNetInfo carries it: its name, its
// addresses (dotted), its optional names (none: the host keeps none).
std::unique_ptr<net_info_c> host_info(const std::string& name, const std::vector<std::string>& ips,
                                      const std::vector<std::string>& aliases, bool optional_names = true) {
  std::string xml = "<NetInfo Cluster=\"False\" Host=\"" + name + "\" Fqdn=\"" + name +
                    ".ha.test\" NetbiosNm=\"X\" VMIPInDNS=\"\" OpNmLstSup=\"" + (optional_names ? "True" : "False") +
                    "\" OsVr=\"6\"><OpNmLst>";
  for (const std::string& a : aliases) xml += "<n OpNmStr=\"" + a + "\"/>";
  xml += "</OpNmLst><AdLst><adapter name=\"a\" description=\"\" metric=\"-1\" gateway_ip=\"0\" dhcp_enabled=\"False\" "
         "index=\"1\"><ips>";
  for (const std::string& ip : ips) {
    unsigned a, b, c, d;
    std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    xml += "<ip_mask Ip=\"" + std::to_string((a << 24) | (b << 16) | (c << 8) | d) + "\" Mask=\"4294967040\"/>";
  }
  xml += "</ips></adapter></AdLst></NetInfo>";
  xml_tree_ct<xml_item_c> tree;
  EXPECT_TRUE(tree.load_from_str(xml.c_str(), false, true));
  auto info = std::make_unique<net_info_c>();
  EXPECT_TRUE(info->from_xml(tree.root()));
  return info;
}

std::string list_of(const std::string& label, const std::string& type, const std::vector<std::string>& entries) {
  std::string t = "<data label=\"" + label + "\" val=\"" + type + "\" type=\"MultiEntry\">";
  for (const std::string& e : entries) t += data(label, e, type);
  return t + "</data>";
}

// After a switch-over a host reboots when the computer name was switched
// with a reboot, forward or without alias; the master gives its resources up
// when the failover replica holds one of each kind too.
TEST(app_services_rules, TheRebootAndTheDuplicatedResources) {
  scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  struct case_s {
    const char* what;
    bool forward;
    std::string traffic;  // inside TraficRedirection
    std::vector<std::string> master_ips, replica_ips;
    std::string master_name, replica_name;
    std::vector<std::string> master_aliases, replica_aliases;
    bool replica_optional_names;
    bool reboot, duplicated;
  };
  auto comp_name = [](bool on, bool reboot, bool use_alias) {
    return std::string("<object label=\"SwitchCompName\" id=\"4770\" status=\"") + (on ? "True" : "False") + "\">" +
           data("MasterCompName", "Alpha", "String") + data("WithReboot", reboot ? "True" : "False", "Bool") +
           data("UseAlias", use_alias ? "True" : "False", "Bool") + "</object>";
  };
  const std::string move = "<data label=\"MoveIP\" val=\"True\" type=\"Bool\">" +
                           list_of("IPMask", "IPAdrMask", {"10.50.0.100", "10.50.0.101"}) + "</data>";
  const std::string alias = "<data label=\"SwitchAlias\" val=\"True\" type=\"Bool\">" +
                            list_of("AliasName", "String", {"files", "share"}) + "</data>";
  const case_s cases[] = {
      {"each holds one of the moved addresses", true, move, {"10.50.0.100"}, {"10.50.0.101"}, "m", "r", {}, {}, true,
       false, true},
      {"only the master holds them", true, move, {"10.50.0.100", "10.50.0.101"}, {"10.50.0.9"}, "m", "r", {}, {},
       true, false, false},
      {"both carry the master's name", true, comp_name(true, true, false), {}, {}, "ALPHA", "alpha", {}, {}, true,
       true, true},
      {"only the master carries it", true, comp_name(true, true, false), {}, {}, "alpha", "beta", {}, {}, true, true,
       false},
      {"a name switched without reboot", true, comp_name(true, false, false), {}, {}, "alpha", "beta", {}, {}, true,
       false, false},
      {"backward with alias: no reboot", false, comp_name(true, true, true), {}, {}, "m", "r", {}, {}, true, false,
       false},
      {"backward without alias", false, comp_name(true, true, false), {}, {}, "m", "r", {}, {}, true, true, false},
      {"each holds an alias", true, alias, {}, {}, "m", "r", {"share"}, {"files"}, true, false, true},
      {"the replica keeps no optional names", true, alias, {}, {}, "m", "r", {"share"}, {"files"}, false, false,
       false},
      {"nothing redirected", true, "", {"10.50.0.100"}, {"10.50.0.100"}, "alpha", "alpha", {}, {}, true, false,
       false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = switch_text("FileServer", true, "", c.traffic);
    if (!c.forward) {
      const std::string f = data("IsForward", "True", "Bool");
      text.replace(text.find(f), f.size(), data("IsForward", "False", "Bool"));
    }
    auto conf = load_conf(text);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(zkha_c::is_sw_reboot(*conf), c.reboot);
    auto master = host_info(c.master_name, c.master_ips, c.master_aliases);
    auto replica = host_info(c.replica_name, c.replica_ips, c.replica_aliases, c.replica_optional_names);
    EXPECT_EQ(zkha_c::resources_duplicated(*conf, *master, *replica), c.duplicated);
  }
  scenario_conf_env().index_tables = nullptr;
}

class app_services : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    ha_test::register_entries(10, {1, 2});
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    std::ofstream(_root + "/services/journal");
    for (const char* name : {"first", "second"}) {
      ASSERT_TRUE(plat::scm::create_service({name, name, std::string("\"/opt/") + name + "\" -s"}));
      ASSERT_TRUE(plat::scm::set_start_script(name, {0, 0}));
    }
  }
  std::vector<std::string> journal() {
    std::ifstream in(_root + "/services/journal");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::ofstream(_root + "/services/journal", std::ios::trunc);
    return lines;
  }
  static std::string monitored(const char* name, int order) {
    return std::string("<object label=\"MonitorService\" id=\"5500\">") + data("ServiceName", name, "String") +
           data("IsCritical", "True", "Bool") + data("StartOrder", std::to_string(order), "Number") + "</object>";
  }
  // The held scenario (host 1) of an application with the two services listed.
  void hold(const std::string& app) {
    std::string text = switch_text(app, true, "", "",
                                   "<data label=\"ListMonitorServices\" val=\"5500\" type=\"MultiEntry\">" +
                                       monitored("second", 2) + monitored("first", 1) + "</data>");
    auto conf = load_conf(text);
    ASSERT_NE(conf, nullptr);
    the_core().add_running_scenario(*conf, 1, 1);
  }
};

// A file server's own services start in their order and stop in the reverse
// one on the host's service manager; another application type has no layer
// here and fails with its message; a file server named for another host is
// not served here.
TEST_F(app_services, AFileServersServicesStartInOrderAndStopInReverse) {
  // The service manager's status polls pass without waiting.
  pausing_clock_c clock;
  plat::clock_scope_c installed{clock};
  hold("FileServer");
  zkha_c& core = the_core();
  zkha_c::app_check_s app;
  app.scenario_id = 10;
  app.host_index = 1;
  app.app_type = 0;
  app.address = (10u << 24) | 1;
  journal();
  EXPECT_TRUE(core.start_services(app, false));
  EXPECT_EQ(journal(), (std::vector<std::string>{"start first", "start second"}));
  zkha_c::app_check_s own = app;
  ptr_list_ct<service_entry_s> listed;
  core.get_scenario(10)->get_monitor_service_list(listed);
  for (service_entry_s* e = listed.first(); e; e = listed.next(e)) own.services.push_back(*e);
  listed.remove_all();
  journal();
  EXPECT_TRUE(core.stop_services(own, false));
  EXPECT_EQ(journal(), (std::vector<std::string>{"stop second", "stop first"}));
  own.name = "not-this-host";
  EXPECT_TRUE(core.stop_services(own, false));
  EXPECT_TRUE(journal().empty());

  const size_t from = ha_test::listed().size();
  own.app_type = 4;  // SQL
  own.name.clear();
  EXPECT_FALSE(core._app_services().start_service(own, "10.0.0.1", false));
  const auto filed = ha_test::listed();
  ASSERT_EQ(filed.size(), from + 1);
  EXPECT_EQ(filed.back().id, "ER09901");
  EXPECT_TRUE(journal().empty());
}


// A family registered for an application type carries out the core's steps
// for that type, the core knowing nothing of it: the starts, stops, manual
// start type, start after a failover and is-alive check of a SQL scenario go
// to the family with the scenario's services in order; the file server's
// family is the core's own from the start.
class recording_family_c : public ha_family_double_c {
 public:
  bool start(const ha_app_s& app, const char* address, bool with_mount) override {
    return note("start", app, address) && !with_mount;
  }
  bool stop(const ha_app_s& app, const char* address, bool) override { return note("stop", app, address); }
  bool switch_to_manual(const ha_app_s& app, const char* address) override { return note("manual", app, address); }
  bool start_after_failover(scenario_conf_c& conf, bool& out, bool, bool, bool) override {
    calls.push_back("after failover " + std::to_string(conf.application()));
    out = true;
    return true;
  }
  bool is_alive(const ha_app_s& app, const char* address, bool, std::string* out) override {
    if (out) *out = "asked";
    return note("alive", app, address);
  }
  bool note(const std::string& what, const ha_app_s& app, const char* address) {
    std::string line = what + " " + std::to_string(app.app_type) + " " + address;
    for (const service_entry_s& e : app.services) line += " " + e.name;
    calls.push_back(line);
    return true;
  }
  std::vector<std::string> calls;
};

TEST_F(app_services, AFamilyRegisteredForATypeCarriesOutTheCoresSteps) {
  zkha_c& core = the_core();
  EXPECT_TRUE(core.ha_resources().find(0)->carries_steps());
  const std::shared_ptr<ha_resource_i> sql = core.ha_resources().find(4);
  EXPECT_FALSE(sql->carries_steps());
  hold("SQL");
  auto family = std::make_shared<recording_family_c>();
  core.ha_resources().add(4, family);
  zkha_c::app_check_s app;
  app.scenario_id = 10;
  app.host_index = 1;
  app.app_type = 4;
  app.address = (10u << 24) | 1;
  const size_t filed = ha_test::listed().size();
  EXPECT_TRUE(core.start_services(app, false));
  core.switch_to_manual(app, nullptr);
  app.services = {service_entry_s("only", true, 1, false, "", 3)};
  EXPECT_TRUE(core.stop_services(app, false));
  std::string out;
  EXPECT_TRUE(core.is_alive(app, false, &out));
  EXPECT_EQ(out, "asked");
  bool started = false;
  EXPECT_TRUE(core.start_services_after_fail(*core.get_scenario(10), started, false, app.address, false, false,
                                             nullptr, 0));
  EXPECT_TRUE(started);
  EXPECT_EQ(family->calls, (std::vector<std::string>{"start 4 10.0.0.1 first second", "manual 4 10.0.0.1 first second",
                                                     "stop 4 10.0.0.1 only", "alive 4 10.0.0.1 only",
                                                     "after failover 4"}));
  EXPECT_EQ(ha_test::listed().size(), filed);
  EXPECT_TRUE(journal().empty());
  core.ha_resources().add(4, sql);
}

// The layer the program installs answers whether an application is alive,
// with the checked host's address as text and the flag as given; types
// without application services never reach it. Without that layer an
// application's own check is not on this host: never alive.
class app_alive_layer_c : public ha_app_services_c {
 public:
  using ha_app_services_c::ha_app_services_c;
  bool is_alive(const zkha_c::app_check_s& app, const char* address, bool flag, std::string* out) override {
    asked.push_back(std::to_string(app.app_type) + " " + address + " " + (flag ? "1" : "0"));
    if (out) *out = "down for the test";
    return false;
  }
  std::vector<std::string> asked;
};

TEST_F(app_services, IsAliveGoesToTheInstalledLayer) {
  zkha_c& core = the_core();
  zkha_c::app_check_s app;
  app.scenario_id = 10;
  app.host_index = 1;
  app.address = (10u << 24) | (50u << 8) | 7;
  std::string out;
  for (const int32_t type : {4, 12}) {
    app.app_type = type;
    app.db_tree = nullptr;
    out.clear();
    const bool alive = core.is_alive(app, false, &out);
    EXPECT_EQ(alive, type == 12) << type << " " << out;
    EXPECT_EQ(out.find("application type 4 is not available") != std::string::npos, type == 4) << out;
  }
  auto layer = std::make_unique<app_alive_layer_c>(core);
  app_alive_layer_c* seen = layer.get();
  core.set_app_services(std::move(layer));
  for (const int32_t type : {0, 1, 4, 11, 12, 13}) {
    app.app_type = type;
    out.clear();
    EXPECT_EQ(core.is_alive(app, type == 4, &out), type == 0 || type == 11 || type == 13) << type;
  }
  EXPECT_EQ(seen->asked, (std::vector<std::string>{"1 10.0.50.7 0", "4 10.0.50.7 1", "12 10.0.50.7 0"}));
  EXPECT_EQ(out, "");
  core.set_app_services(nullptr);
}
}  // namespace
