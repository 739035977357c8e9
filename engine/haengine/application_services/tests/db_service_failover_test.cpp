// The application brought up after a fail-over: the dispatcher by type, the
// SQL Server names moved in a private directory (slapd, read back with
// ldapsearch), Oracle's oradim as a stub recording its arguments, the
// Hyper-V, CRM and IIS steps over the service manager's stand-in, SharePoint
// over its registry, the farm file and a recording stsadm.
#include <gtest/gtest.h>

#include "application_services/hyperv_switchover_impl.h"
#include "scenario_conf/vm_network_mapping.h"
#include "utl/xml_document.h"
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "application_services/ex2k7_stub.h"
#include "application_services/exchange_support.h"
#include "application_services/hyperv_switchover.h"
#include "db_service_world.h"
#include "directory/directory.h"
#include "env_scope.h"
#include "exch_org_ldif.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_item.h"
#include "run_program.h"
#include "sharepoint_iis/sql_client_alias.h"
#include "trace_capture_scope.h"
#include "slapd_domain_member.h"
#include "slapd_modify.h"
#include "slapd_spns.h"
#include "slapd_suite.h"
#include "spfarm/spfarm.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/message.h"
#include "utl/notify_sink.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"
#include "utl/xml_tree.h"
#include "sps_component.h"

namespace {

using svm = db_service_mng_c;

// Sleeps of a second or more are counted and skipped; shorter ones (the
// service manager's polls) are real.
class svfo_test_clock_c : public plat::clock_c {
 public:
  int64_t wall_ms() override { return plat::real_clock().wall_ms(); }
  int64_t mono_ms() override { return plat::real_clock().mono_ms(); }
  void sleep_for(int64_t ms) override {
    if (ms >= 1000)
      long_sleeps.push_back(ms);
    else
      plat::real_clock().sleep_for(ms);
  }
  std::vector<int64_t> long_sleeps;
};

class svfo_hyperv_c : public hyperv_switchover_i {
 public:
  bool adapters_to_xml(network_mapping_list_c&, std::string& adapters) override {
    adapters = "<Adapters/>";
    return true;
  }
  bool do_switchover(const std::string& uuid, scenario_conf_c&, const std::string&, std::string&, bool& result,
                     std::vector<std::string>& notices) override {
    asked.push_back(uuid);
    given.push_back(result);
    result = true;
    notices = {"IR00316"};
    return true;
  }
  std::vector<std::string> asked;
  std::vector<bool> given;  // the result as the caller set it
};

struct svfo_notes_c : notifier_i {
  void post(int64_t, uint64_t host, const char* id, const std::vector<std::string>&) override {
    filed.push_back(std::string(id) + "@" + std::to_string(host));
  }
  void post(int64_t, uint64_t host, const message_c& m) override { filed.push_back(std::string("?@") + std::to_string(host)); }
  std::vector<std::string> filed;
};

const char* const svfo_spn = "MSSQLSvc/master1.corp.example:1433";

// Exchange mailbox users whose home MTA no writer may change: the first
// stops her storage group's move, the second a move back.
const char* const svfo_refused_user = "CN=Rita Refused,CN=Staff,DC=corp,DC=example";
const char* const svfo_parked_user = "CN=Pete Parked,CN=Staff,DC=corp,DC=example";
const char* const svfo_engine_dn = "CN=engine,DC=corp,DC=example";
const char* const svfo_engine_password = "Engine-Secret-1";

// The directory's own rules hold for the plain engine account only (the
// directory's root passes them all); anonymous binds only read.
std::string svfo_access() {
  return std::string("access to dn.exact=\"") + svfo_refused_user + "\" attrs=homeMTA by * read\n" +
         "access to dn.exact=\"" + svfo_parked_user + "\" attrs=homeMTA by * read\n" +
         "access to * by users write by * read";
}

}  // namespace

class db_service_failover : public slapd_suite<db_service_world> {
 protected:
  static void SetUpTestSuite() {
    db_service_world::SetUpTestSuite();
    slapd_suite::start_suite(svfo_access());
  }
  void SetUp() override {
    db_service_world::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    ASSERT_TRUE(s_dir->reset(
        "dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
        "dn: CN=NODE1,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: NODE1\nsAMAccountName: NODE1$\n"
        "servicePrincipalName: HOST/node1\n\n"
        "dn: CN=MASTER1,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: MASTER1\n"
        "sAMAccountName: MASTER1$\nservicePrincipalName: HOST/master1\nservicePrincipalName: " +
        std::string(svfo_spn) + "\n\n"))
        << s_dir->log();
    ASSERT_TRUE(plat::ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
    ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir, "NODE1")));
    env.index_tables = &builtin_vkf_index_tables();
    scope = std::make_unique<scenario_conf_env_scope_c>(env);
    ha_test::place_sps_component();
  }
  void TearDown() override {
    sps_browse_manager_c::forget_process_state();
    mix_n::forget_exe_dir();
    scope.reset();
    db_service_world::TearDown();
  }

  // A scenario of the product and type, its database tree, rename flag and names.
  // Forward: this host (NODE1) is the scenario's master taking back over
  // from its replica MASTER1; else the replica taking over from the master.
  std::unique_ptr<scenario_conf_c> scenario(uint32_t product, uint32_t type, const std::string& db = "",
                                            bool rename = false, bool forward = false,
                                            const char* redirect_dns = nullptr) {
    const char* master = forward ? "node1.corp.example" : "master1.corp.example";
    const char* replica = forward ? "master1.corp.example" : "node1.corp.example";
    const std::string text =
        "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
        "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/>" +
        std::string(forward ? "<data label=\"IsForward\" val=\"True\" type=\"Bool\"/>" : "") +
        "<object label=\"Switchover\" id=\"4500\">"
        "<data label=\"MasterFQName\" val=\"" + master + "\" type=\"String\"/>"
        "<data label=\"ReplicaFQName\" val=\"" + replica + "\" type=\"String\"/>"
        "<object label=\"TraficRedirection\" id=\"4600\">" +
        (redirect_dns ? std::string("<object label=\"RedirectDNS\" id=\"4700\" status=\"") + redirect_dns + "\"/>"
                      : std::string()) +
        "<object label=\"SwitchCompName\" id=\"4770\" status=\"" + std::string(rename ? "True" : "False") +
        "\"><data label=\"MasterCompName\" val=\"MASTER1\" type=\"String\"/>"
        "<data label=\"ReplicaCompName\" val=\"NODE1\" type=\"String\"/></object></object></object></object>";
    auto* tree = new mixed_vkf_xml_tree_c();
    EXPECT_TRUE(tree->load_from_text(text.c_str())) << text;
    auto s = std::make_unique<scenario_conf_c>(tree);
    s->set_header(1, product, type, false);
    if (!db.empty()) {
      xml_tree_ct<xml_item_c> t;
      EXPECT_TRUE(t.load_from_str(db.c_str(), false, true)) << db;
      db_conf_c object;
      EXPECT_TRUE(object.load_from_item(t.root()));
      auto* external = new vkf_item_c("object");
      external->set_attribute("label", "External");
      external->set_attribute("id", "6000");
      external->set_attribute("external", "True");
      EXPECT_TRUE(s->tree()->add_child(external, s->tree()->root(), true));
      EXPECT_TRUE(s->set_generic_object(&object));
    }
    return s;
  }
  static std::string spns(const std::string& cn) { return ha_test::slapd_computer_spns(s_dir->port(), cn); }
  static std::vector<std::string> texts(ptr_string_list_c& l) { return names(l); }
  // The master's web name, as IIS on the master registers it.
  static bool add_http_spn() {
    return ha_test::slapd_modify(*s_dir,
                                 "dn: CN=MASTER1,CN=Computers,DC=corp,DC=example\nchangetype: modify\nadd: "
                                 "servicePrincipalName\nservicePrincipalName: http/master1.corp.example\n");
  }

  scenario_conf_env_s env;
  std::unique_ptr<scenario_conf_env_scope_c> scope;
};

// Types without a step, an unknown type, a replication scenario, no scenario.
TEST_F(db_service_failover, dispatcher_by_type) {
  install({{"Alpha", demand}});
  const struct {
    uint32_t product, type;
    bool listed, build, ok;
    const char* message;
    const char* started;
  } cases[] = {
      {VKF_PRODUCT_HA, VKF_APP_FILE_SERVER, true, false, true, nullptr, ""},
      {VKF_PRODUCT_HA, VKF_APP_DB2, true, false, true, nullptr, ""},
      {VKF_PRODUCT_HA, VKF_APP_FULL_SYSTEM, true, false, true, nullptr, ""},
      {VKF_PRODUCT_HA, VKF_APP_CUSTOM, false, false, true, nullptr, ""},
      {VKF_PRODUCT_HA, VKF_APP_CUSTOM, true, false, true, nullptr, "start Alpha"},
      {VKF_PRODUCT_HA, 13, true, false, false, "[13]", ""},
      {VKF_PRODUCT_DR, VKF_APP_SQL, true, false, false, "SF00149", ""},
      {VKF_PRODUCT_DR, VKF_APP_CONTROL_SERVICE, true, false, false, "Scenario parameters are not consistent.", ""},
      // No directory here: the Exchange servers cannot be read, nothing starts.
      {VKF_PRODUCT_HA, VKF_APP_EXCHANGE, true, false, false, "Unable to bind to directory object", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.product) + "/" + std::to_string(c.type) + (c.listed ? " listed" : ""));
    auto s = scenario(c.product, c.type);
    svm m;
    ptr_string_list_c list, messages;
    if (c.listed) list.append("Alpha", svm::as_data(svm::svc_manual));
    bool reached = false;
    EXPECT_EQ(m.start_db_after_failover(nullptr, s.get(), list, messages, &reached, c.build, false), c.ok);
    // The Exchange step is reached only once the directory work is done.
    EXPECT_EQ(reached, c.type != VKF_APP_EXCHANGE);
    const std::vector<std::string> said = texts(messages);
    if (!c.message) {
      EXPECT_TRUE(said.empty()) << said.front();
    } else {
      std::string want = c.message;
      if (want == "SF00149") want = text_of(c.message);
      if (want == "[13]") want = text_of("SF00125") + "[13]";
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said.front().find(want), std::string::npos) << said.front();
    }
    const std::vector<std::string> j = journal();
    EXPECT_EQ(j.empty() ? "" : j.front(), c.started);
    if (state_of("Alpha") == plat::scm::SERVICE_RUNNING) { plat::scm::service_status_s st; ASSERT_TRUE(plat::scm::control_service("Alpha", plat::scm::SERVICE_CONTROL_STOP, &st)); };
    journal();
  }
  svm m;
  ptr_string_list_c list, messages;
  bool reached = true;
  EXPECT_FALSE(m.start_db_after_failover(nullptr, nullptr, list, messages, &reached, true, true));
  EXPECT_FALSE(reached);
}

// The engine's account decides whether the instance's names move; the
// rename redirection keeps them where they are.
TEST_F(db_service_failover, sql_server_names_move_only_for_a_local_system_engine) {
  reg("SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\SuperSocketNetLib\\TCP", "TcpPort", "1433");
  char rule[256];
  size_t rule_size = sizeof rule;
  ASSERT_TRUE(zktr_parse_buffer(rule, rule_size, "File db_service_failover.cpp +note")) << rule;
  const std::string on_master = std::string("HOST/master1,") + svfo_spn;
  const struct {
    const char* account;
    bool rename;
    const char* master_after;
    const char* replica_after;
  } cases[] = {
      {"CORP\\sqlsvc", false, on_master.c_str(), "HOST/node1"},
      {"", true, on_master.c_str(), "HOST/node1"},
      {"", false, "HOST/master1", "HOST/node1,MSSQLSvc/master1.corp.example:1433"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.account) + (c.rename ? " rename" : ""));
    plat::scm::service_config_s cfg{"MSSQLServer", "MSSQLServer", "\"/opt/sqlservr\" -s"};
    cfg.start_type = demand;
    cfg.account = c.account;
    ASSERT_TRUE(plat::scm::create_service(cfg));
    ASSERT_TRUE(plat::scm::set_start_script("MSSQLServer", {0, 0}));
    ASSERT_EQ(spns("MASTER1"), on_master);
    auto s = scenario(VKF_PRODUCT_HA, VKF_APP_SQL, "", c.rename);
    svm m;
    ptr_string_list_c list, messages;
    list.append("MSSQLServer", svm::as_data(svm::svc_manual));
    bool reached = false, ok = false;
    std::string traced;
    {
      trace_capture_c trace;
      ok = m.start_db_after_failover("NODE1", s.get(), list, messages, &reached, false, true);
      traced = trace.text();
    }
    EXPECT_TRUE(ok);
    EXPECT_TRUE(texts(messages).empty()) << texts(messages).front();
    EXPECT_EQ(journal().front(), "start MSSQLServer");
    EXPECT_EQ(spns("MASTER1"), c.master_after);
    EXPECT_EQ(spns("NODE1"), c.replica_after);
    const bool moved = std::string(c.master_after) == "HOST/master1";
    EXPECT_EQ(traced.find("Successfully updated MSSQL Serves properties for instance NODE1 .") != std::string::npos,
              moved)
        << traced;
    { plat::scm::service_status_s st; ASSERT_TRUE(plat::scm::control_service("MSSQLServer", plat::scm::SERVICE_CONTROL_STOP, &st)); };
    ASSERT_TRUE(plat::scm::delete_service("MSSQLServer"));
    journal();
  }
}

// Oradim runs only for a version 10 home on a 32-bit system, its SID as an
// argument of its own; exit 15 is "already running", others are retried.
TEST_F(db_service_failover, oracle_runs_oradim_only_for_a_version_10_home) {
  std::ifstream in(std::string(HA_ORA_FIXTURES) + "/oracle.exe", std::ios::binary);
  std::stringstream image_text;
  image_text << in.rdbuf();
  const std::string image = image_text.str();
  const size_t sig = image.find(std::string("\xBD\x04\xEF\xFE", 4));
  ASSERT_NE(sig, std::string::npos);
  svfo_test_clock_c clock;
  plat::clock_scope_c clock_scope(clock);
  const struct {
    int32_t os;
    int major;
    const char* exit_code;
    bool ok;
    size_t runs;
  } cases[] = {
      {sys_info_c::os_2003, 10, "0", true, 1},  {sys_info_c::os_2003, 10, "15", true, 1},
      {sys_info_c::os_2003, 10, "1", false, 10}, {sys_info_c::os_2003_x64, 10, "0", true, 0},
      {sys_info_c::os_2003, 9, "0", true, 0},    {sys_info_c::os_2003, 11, "0", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.os) + " v" + std::to_string(c.major) + " exit " + c.exit_code);
    sys_info_n::set_os_ver(c.os);
    std::string v = image;
    v[sig + 10] = char(c.major);
    v[sig + 11] = 0;
    plat::make_dirs(host("ora10/BIN"));
    put("ora10/BIN/oracle.exe", v);
    {
      std::ifstream stub(ORADIM_STUB_PATH, std::ios::binary);
      std::ofstream(host("ora10/BIN/Oradim.exe"), std::ios::binary | std::ios::trunc) << stub.rdbuf();
    }
    ASSERT_EQ(::chmod(host("ora10/BIN/Oradim.exe").c_str(), 0755), 0);
    std::remove(host("ora10/BIN/Oradim.exe.args").c_str());
    put("ora10/BIN/Oradim.exe.exit", c.exit_code);
    auto s = scenario(VKF_PRODUCT_HA, VKF_APP_ORACLE,
                      "<data type=\"ora_root\" name=\"r\"><data type=\"dbinstance\" name=\"ORCL\" "
                      "home_path=\"C:/ora10\" checked=\"True\"/></data>");
    svm m;
    ptr_string_list_c list, messages;
    clock.long_sleeps.clear();
    bool reached = false;
    EXPECT_EQ(m.start_db_after_failover("orcl", s.get(), list, messages, &reached, false, false), c.ok);
    std::vector<std::string> runs;
    std::ifstream args(host("ora10/BIN/Oradim.exe.args"));
    for (std::string l; std::getline(args, l);) runs.push_back(l);
    ASSERT_EQ(runs.size(), c.runs);
    for (const std::string& r : runs) EXPECT_EQ(r, "-startup|-sid|orcl");
    EXPECT_EQ(clock.long_sleeps.size(), c.runs ? c.runs - 1 : 0);
  }
  // A SID that could carry more than a name never reaches a command line.
  sys_info_n::set_os_ver(sys_info_c::os_2003);
  auto s = scenario(VKF_PRODUCT_HA, VKF_APP_ORACLE,
                    "<data type=\"ora_root\" name=\"r\"><data type=\"dbinstance\" name=\"OR CL;x\" "
                    "home_path=\"C:/ora10\" checked=\"True\"/></data>");
  std::string v = image;
  v[sig + 10] = 10;
  v[sig + 11] = 0;
  put("ora10/BIN/oracle.exe", v);
  std::remove(host("ora10/BIN/Oradim.exe.args").c_str());
  svm m;
  ptr_string_list_c list, messages;
  bool reached = false;
  EXPECT_FALSE(m.start_db_after_failover("OR CL;x", s.get(), list, messages, &reached, false, false));
  EXPECT_FALSE(exists(host("ora10/BIN/Oradim.exe.args")));
}

// The machine step without a Hyper-V host fails with its text and notifies
// nothing; with one, its notices go out for the master's host.
TEST_F(db_service_failover, hyperv_machine_registered_through_the_host_layer) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present);
    svfo_notes_c notes;
    svfo_hyperv_c hyperv;
    svm m(nullptr, &notes);
    if (present) m.set_hyperv_switchover(&hyperv);
    auto s = scenario(VKF_PRODUCT_HA, VKF_APP_HYPER_V,
                      "<data type=\"hyperv_root\" name=\"r\"><data type=\"VirtualMachine\" name=\"vm1\" checked=\"True\" "
                      "UUID=\"0E3B1A52-1111-2222-3333-444455556666\"/></data>");
    ptr_string_list_c list, messages;
    bool reached = false;
    EXPECT_EQ(m.start_db_after_failover("vm1", s.get(), list, messages, &reached, false, true), present);
    if (present) {
      EXPECT_TRUE(texts(messages).empty());
      EXPECT_EQ(notes.filed, std::vector<std::string>{"IR00316@1"});
      EXPECT_EQ(hyperv.asked, std::vector<std::string>{"0E3B1A52-1111-2222-3333-444455556666"});
      // The services started: the switch-over waits for the guest.
      EXPECT_EQ(hyperv.given, std::vector<bool>{true});
    } else {
      EXPECT_EQ(texts(messages), std::vector<std::string>{text_of("ER00314")});
      EXPECT_TRUE(notes.filed.empty());
    }
  }
}

// The program's switch-over over the Hyper-V management: a host that does not
// have the machine or its files fails the step; the adapters' text stays
// well-formed whatever the mappings hold, and a text that is not refuses.
TEST_F(db_service_failover, hyperv_machine_through_the_programs_switchover) {
  svfo_notes_c notes;
  hyperv_switchover_c hyperv;
  svm m(nullptr, &notes);
  m.set_hyperv_switchover(&hyperv);
  auto s = scenario(VKF_PRODUCT_HA, VKF_APP_HYPER_V,
                    "<data type=\"hyperv_root\" name=\"r\"><data type=\"VirtualMachine\" name=\"vm1\" checked=\"True\" "
                    "UUID=\"0E3B1A52-1111-2222-3333-444455556666\"/></data>");
  ptr_string_list_c list, messages;
  bool reached = false;
  EXPECT_FALSE(m.start_db_after_failover("vm1", s.get(), list, messages, &reached, false, true));
  EXPECT_EQ(texts(messages), std::vector<std::string>{text_of("ER00314")});

  network_mapping_list_c mappings;
  auto* one = new network_mapping_s;
  one->replica_network_name = "LAN \"<&>\"";
  one->ips = {"10.0.0.5</ip><x>"};
  mappings.append(one);
  std::string adapters;
  ASSERT_TRUE(hyperv.adapters_to_xml(mappings, adapters));
  xml_document_c doc;
  EXPECT_TRUE(doc.load_from_str(adapters.c_str(), false, false)) << adapters;
  mappings.remove_all();
  std::string error;
  bool result = true;
  std::vector<std::string> notices;
  EXPECT_FALSE(hyperv.do_switchover("0E3B1A52-1111-2222-3333-444455556666", *s, "<adapters><adapter", error, result,
                                    notices));
  EXPECT_EQ(error, "The adapters' settings cannot be read");
  EXPECT_TRUE(result);
}

// CRM: services failing twice with keep going still reach the sites and the
// key files, and the step fails; IIS sites that fail do not fail the dispatcher.
TEST_F(db_service_failover, failed_parts_of_crm_and_iis) {
  install({{"CRMAsyncService", demand}});
  ASSERT_TRUE(plat::scm::set_start_script("CRMAsyncService", {1, 1}));
  svfo_test_clock_c clock;
  plat::clock_scope_c clock_scope(clock);
  auto crm = scenario(VKF_PRODUCT_HA, VKF_APP_CRM, "<data type=\"crm_db_root\" name=\"r\"/>", true);
  svm m;
  ptr_string_list_c list, messages;
  list.append("CRMAsyncService", svm::as_data(svm::svc_manual));
  bool reached = false, ok = true;
  std::string traced;
  {
    trace_capture_c trace;
    ok = m.start_db_after_failover(nullptr, crm.get(), list, messages, &reached, false, true);
    traced = trace.text();
  }
  EXPECT_FALSE(ok);
  EXPECT_NE(traced.find("Failed to start CRM services"), std::string::npos) << traced;
  EXPECT_EQ(clock.long_sleeps, std::vector<int64_t>{5000});
  EXPECT_FALSE(texts(messages).empty());

  // Without the rename the web names move to this host's account.
  ASSERT_TRUE(add_http_spn());
  auto named = scenario(VKF_PRODUCT_HA, VKF_APP_CRM, "<data type=\"crm_db_root\" name=\"r\"/>", false);
  ptr_string_list_c named_messages;
  EXPECT_FALSE(m.start_db_after_failover(nullptr, named.get(), list, named_messages, &reached, false, true));
  EXPECT_EQ(spns("NODE1"), "HOST/node1,http/master1.corp.example");

  auto iis = scenario(VKF_PRODUCT_HA, VKF_APP_IIS,
                      "<data type=\"iis_root\" name=\"r\"><data type=\"dbinstance\" name=\"i\">"
                      "<data type=\"database\" name=\"7\" iis_site_id=\"7\" checked=\"True\"/></data></data>");
  ptr_string_list_c none, iis_messages;
  EXPECT_TRUE(m.start_db_after_failover(nullptr, iis.get(), none, iis_messages, &reached, false, false));
}

// SharePoint without SharePoint's own configuration on this host: the farm's
// SQL Server starts only when the tree names instances, the aliases are made
// (and fail here) only without the rename, and the web names move only
// without it.
TEST_F(db_service_failover, sharepoint_sql_first_aliases_and_names_by_the_rename) {
  install({{"MSSQLServer", demand}, {"IISADMIN", demand}, {"W3SVC", demand}, {"SPTimerV3", demand}, {"SPAdmin", demand}, {"SPTrace", demand}});
  const struct {
    const char* instances;
    bool rename, ok, sql_started, http_moved;
  } cases[] = {
      {nullptr, false, true, false, true},
      {"NODE1", false, false, true, true},
      {"NODE1", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.instances ? c.instances : "no instances") + (c.rename ? " rename" : ""));
    ASSERT_TRUE(s_dir->reset("dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
                             "dn: CN=NODE1,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: NODE1\n"
                             "sAMAccountName: NODE1$\n\n"
                             "dn: CN=MASTER1,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: MASTER1\n"
                             "sAMAccountName: MASTER1$\n\n"));
    ASSERT_TRUE(add_http_spn());
    const std::string root = c.instances ? std::string("<data type=\"sps_root\" name=\"r\" server_role=\"db_role\" "
                                                       "db_inst_list=\"") + c.instances + "\"/>"
                                         : std::string("<data type=\"sps_root\" name=\"r\"/>");
    auto s = scenario(VKF_PRODUCT_HA, VKF_APP_SHAREPOINT, root, c.rename);
    svm m;
    ptr_string_list_c list, messages;
    bool reached = false;
    EXPECT_EQ(m.start_db_after_failover(nullptr, s.get(), list, messages, &reached, false, true), c.ok)
        << testing::PrintToString(texts(messages));
    const std::vector<std::string> j = journal();
    EXPECT_EQ(std::find(j.begin(), j.end(), "start MSSQLServer") != j.end(), c.sql_started);
    EXPECT_EQ(spns("MASTER1"), c.http_moved ? "" : "http/master1.corp.example");
    EXPECT_EQ(spns("NODE1").find("http/master1.corp.example") != std::string::npos, c.http_moved) << spns("NODE1");
    for (const char* n : {"SPTrace", "SPAdmin", "SPTimerV3", "W3SVC", "IISADMIN", "MSSQLServer"})
      if (state_of(n) == plat::scm::SERVICE_RUNNING) {
        plat::scm::service_status_s st;
        ASSERT_TRUE(plat::scm::control_service(n, plat::scm::SERVICE_CONTROL_STOP, &st));
      }
    journal();
  }
}

// SharePoint 2007 installed on this host (its registry, stsadm and psconfig as
// the recording tool, the farm file naming the master): the rename renames
// the server only when it is a single server, and a single server whose
// content databases cannot be re-associated fails the configuration while
// the start goes on with the services and without the alias or name moves.
TEST_F(db_service_failover, sharepoint_rename_and_content_databases_on_an_installed_server) {
  install({{"MSSQLServer", demand}, {"IISADMIN", demand}, {"W3SVC", demand}, {"SPTimerV3", demand}, {"SPAdmin", demand}, {"SPTrace", demand}});
  const env_scope_c tools_root(plat::host_root_env, _root.c_str());
  const std::string sp = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\12.0";
  reg(sp, "Location", "C:\\SP");
  // The tools' folder as both of the configuration's readers spell it: the
  // volume table here tells the cases apart.
  for (const char* tool : {"Bin/psconfig.exe", "Bin/stsadm.exe", "BIN/stsadm.exe"}) {
    plat::make_dirs(std::filesystem::path(host(std::string("SP/") + tool)).parent_path().string());
    std::filesystem::copy_file(SP_TOOL_PATH, host(std::string("SP/") + tool),
                               std::filesystem::copy_options::overwrite_existing);
  }
  const auto farm_naming_master = [](bool reassociation_fails) {
    spfarm::farm_s f;
    f.id = "farm-1";
    f.version[0] = 12;
    f.servers = {{"MASTER1", 3, "id-m"}};
    f.services = {{"MASTER1", 0x2}};
    f.root.type = 1;
    f.root.name = "Farm";
    f.reassociate_fails = reassociation_fails;
    plat::make_dirs(plat::host_path("spfarm"));
    return spfarm::save_farm(f);
  };
  const auto farm_servers = [] {
    spfarm::farm_s f;
    std::string why;
    EXPECT_TRUE(spfarm::load_farm(&f, &why)) << why;
    std::string names;
    for (const auto& s : f.servers) names += (names.empty() ? "" : ",") + s.name;
    return names;
  };
  const struct {
    const char* role;
    bool rename, reassociation_fails;
    bool configured;
    const char* servers_after;
    bool started;
  } cases[] = {
      {"SINGLESERVER", true, false, true, "NODE1", true},
      {"SINGLESERVER", false, false, true, "MASTER1", false},
      {"APPLICATION", true, false, true, "MASTER1", true},
      {"SINGLESERVER", true, true, false, "NODE1", true},
      {"SINGLESERVER", false, true, false, "MASTER1", false},
  };
  const std::string not_reassociated = "SharePoint web application database cannot be reassociated.";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + (c.rename ? " rename" : "") + (c.reassociation_fails ? " no re-association" : ""));
    reg(sp + "\\WSS", "ServerRole", c.role);
    ASSERT_TRUE(s_dir->reset("dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
                             "dn: CN=NODE1,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: NODE1\n"
                             "sAMAccountName: NODE1$\n\n"
                             "dn: CN=MASTER1,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: MASTER1\n"
                             "sAMAccountName: MASTER1$\n\n"));
    ASSERT_TRUE(add_http_spn());
    const std::string root = std::string("<data type=\"sps_root\" name=\"r\" server_role=\"db_role\" server_type=\"") +
                             c.role + "\" db_inst_list=\"SQL01\"/>";
    auto s = scenario(VKF_PRODUCT_HA, VKF_APP_SHAREPOINT, root, c.rename);
    // The configuration step alone.
    ASSERT_TRUE(farm_naming_master(c.reassociation_fails));
    {
      svm m;
      ptr_string_list_c messages;
      EXPECT_EQ(m._configure_sharepoint_after_failover(*s, messages), c.configured);
      EXPECT_EQ(farm_servers(), c.servers_after);
    }
    // The whole start: it goes on past a failed configuration.
    ASSERT_TRUE(farm_naming_master(c.reassociation_fails));
    svm m;
    ptr_string_list_c list, messages;
    bool reached = false, ok = false;
    std::string traced;
    {
      trace_capture_c trace;
      ok = m.start_db_after_failover(nullptr, s.get(), list, messages, &reached, false, true);
      traced = trace.text();
    }
    EXPECT_TRUE(ok) << testing::PrintToString(texts(messages));
    // The farm's instance reaches this host through an alias only without the rename.
    std::vector<sql_client_alias_s> aliases;
    read_sql_client_aliases(aliases);
    ASSERT_EQ(aliases.size(), c.rename ? 0u : 1u);
    for (const sql_client_alias_s& a : aliases) {
      EXPECT_EQ(a.name, "SQL01");
      EXPECT_TRUE(update_sql_client_alias(false, a.name.c_str(), a.target.c_str(), a.port));
    }
    EXPECT_EQ(traced.find(not_reassociated) != std::string::npos, !c.configured);
    EXPECT_EQ(farm_servers(), c.servers_after);
    const std::vector<std::string> j = journal();
    for (const char* started : {"start MSSQLServer", "start SPTimerV3"})
      EXPECT_NE(std::find(j.begin(), j.end(), started), j.end()) << started;
    EXPECT_EQ(spns("MASTER1"), c.rename ? "http/master1.corp.example" : "");
    for (const char* n : {"SPTrace", "SPAdmin", "SPTimerV3", "W3SVC", "IISADMIN", "MSSQLServer"})
      if (state_of(n) == plat::scm::SERVICE_RUNNING) {
        plat::scm::service_status_s st;
        ASSERT_TRUE(plat::scm::control_service(n, plat::scm::SERVICE_CONTROL_STOP, &st));
      }
    journal();
  }
}

namespace {

class svfo_exchange_2010_c : public exchange_support_i {
 public:
  uint32_t version_class() override { return 3; }
  bool read_directory(ex2k_ha_migration_c&, const std::string&, bool, std::string*) override { return false; }
  bool init_info(const std::string&, const std::string&, bool, std::string*, std::string*) override { return false; }
  void restart_helper_service() override {}
};

// The helper program's double: each request a line.
struct svfo_helper_c : ex2k7_stub_i {
  bool is_switch_DNS(const char*, const char*) override { return false; }
  bool mount_unmount_dbs(const char* server, bool, const char* group, bool, utl_stream_c&) override {
    calls.push_back(std::string("mount ") + server + " " + (group ? group : "*"));
    return true;
  }
  bool is_ex2k7_dbs_mount(const char* server, const char* group, bool, utl_stream_c&, utl_stream_c&) override {
    calls.push_back(std::string("status ") + server + " " + (group ? group : "*"));
    return true;
  }
  bool adjust_db_name(const char* source, const char* source_name, const char* target, const char* target_name,
                      uint32_t operation, bool, utl_stream_c&) override {
    calls.push_back("rename " + std::to_string(operation) + " " + source + " " + source_name + " " + target + " " +
                    target_name);
    return true;
  }
  bool fix_PF_replicas_list(const char* source, const char* target, utl_stream_c&) override {
    calls.push_back(std::string("pf ") + source + " " + target);
    return true;
  }
  std::vector<std::string> calls;
};

}  // namespace

// Exchange 2010 from MASTER1 to this host (NODE1): the source's database
// renamed for the scenario and moved, the names read again, the Exchange
// names' move asked without being applied (the user turned DNS redirection
// off: not a failure), then "MSExchangeRepl" brought up for the mount
// alone, the database mounted and checked and the public folders fixed
// through the helper.
TEST_F(db_service_failover, exchange_2010_renames_then_mounts_through_the_helper) {
  exch_org_ldif_c o;
  o.databases_container();
  const struct {
    const char* server;
    char first_byte;
  } servers[] = {{"MASTER1", 1}, {"NODE1", 2}};
  for (const auto& sv : servers) {
    o.server(sv.server, "Version 14.2 (Build 247.5)", {});
    std::string guid(16, '\0');
    guid[0] = sv.first_byte;
    o.database(std::string("DB1 of ") + sv.server, true, "E00", exch_org_ldif_c::server_dn(sv.server),
               "E:\\DB1\\db1.edb", {exch_org_ldif_c::binary("objectGUID", guid)});
    o.computer(sv.server, "Windows Server 2008 R2");
  }
  ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
  install({{"MSExchangeIS", demand}, {"MSExchangeRepl", demand}});
  journal();
  auto s = scenario(VKF_PRODUCT_HA, VKF_APP_EXCHANGE,
                    "<data type=\"ex2k_info_store_root\" name=\"EX\" disable_redirect_dns=\"true\">"
                    "<data type=\"ex2k_info_store\" name=\"DB1\" bs=\"0\">"
                    "<data type=\"database\" name=\"DB1 of MASTER1\"/></data></data>");
  // The service manager's polls of a second pass at once.
  svfo_test_clock_c clock;
  plat::clock_scope_c installed(clock);
  svfo_exchange_2010_c v2010;
  svfo_helper_c helper;
  svm m(&v2010);
  m.set_exchange_helper(&helper);
  ptr_string_list_c list, messages;
  list.append("MSExchangeIS", svm::as_data(svm::svc_manual));
  bool reached = false, renamed = false;
  // The user's "disable_redirect_dns" (any case) runs the DNS adjustment
  // first, which finds nothing to switch here.
  {
    trace_capture_c trace;
    char rule_answer[512];
    size_t rule_size = sizeof rule_answer;
    ASSERT_TRUE(zktr_parse_buffer(rule_answer, rule_size, "File db_service_dns.cpp +debug")) << rule_answer;
    EXPECT_TRUE(m._start_ex2k_after_failover(list, *s, messages, &reached, false, &renamed));
    EXPECT_TRUE(trace.holds("db_service_mng_c::_auto_adjust_DNS:")) << trace.text();
    rule_size = sizeof rule_answer;
    EXPECT_TRUE(zktr_parse_buffer(rule_answer, rule_size, "File db_service_dns.cpp -debug")) << rule_answer;
  }
  EXPECT_TRUE(reached);
  EXPECT_TRUE(renamed);
  const std::string source_guid = "{00000001-0000-0000-0000-000000000000}";
  const std::string target_guid = "{00000002-0000-0000-0000-000000000000}";
  EXPECT_EQ(helper.calls, (std::vector<std::string>{
                              "rename 1 MASTER1 " + source_guid + " NODE1 " + target_guid,
                              "rename 2 MASTER1 " + source_guid + " NODE1 DB1_12",
                              "rename 3 MASTER1 " + target_guid + " NODE1 DB1",
                              "mount NODE1 " + target_guid.substr(1, 36),
                              "status NODE1 " + target_guid.substr(1, 36),
                              "pf MASTER1 NODE1",
                          }));
  const std::vector<std::string> said = texts(messages);
  EXPECT_EQ(std::find(said.begin(), said.end(), text_of("SF00085")), said.end()) << said.front();
  EXPECT_EQ(journal(), (std::vector<std::string>{"start MSExchangeIS", "start MSExchangeRepl", "stop MSExchangeRepl"}));
}

namespace {

typedef exch_org_ldif_c svfo_org_t;

class svfo_exchange_version_c : public exchange_support_i {
 public:
  explicit svfo_exchange_version_c(uint32_t cls) : _cls(cls) {}
  uint32_t version_class() override { return _cls; }
  bool read_directory(ex2k_ha_migration_c&, const std::string&, bool, std::string*) override { return false; }
  bool init_info(const std::string&, const std::string&, bool, std::string*, std::string*) override { return false; }
  void restart_helper_service() override {}

 private:
  uint32_t _cls;
};

const char* const svfo_staff = "CN=Staff,DC=corp,DC=example";
std::string svfo_user_dn(const std::string& cn) { return "CN=" + cn + "," + svfo_staff; }
std::string svfo_store_dn(const std::string& server, const std::string& group, const std::string& store) {
  return "CN=" + store + "," + svfo_org_t::group_dn(server, group);
}
std::string svfo_mta_dn(const std::string& server) { return "CN=Microsoft MTA," + svfo_org_t::server_dn(server); }
std::string svfo_legacy_dn(const std::string& server) {
  return "/o=First Organization/ou=First Administrative Group/cn=Configuration/cn=Servers/cn=" + server;
}
std::string svfo_lists() { return "CN=Address Lists Container," + svfo_org_t::org(); }
std::string svfo_rus_dn() { return "CN=Domain RUS,CN=Recipient Update Services," + svfo_lists(); }
std::string svfo_routing_dn() { return "CN=First Routing Group,CN=Routing Groups," + svfo_org_t::admin_group(); }
std::string svfo_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct svfo_mailbox_s {
  std::string cn;
  const char* server;
  const char* group;  // SG1 holds the store Mail, SG2 Mail2
};
const char* svfo_mailbox_store(const char* group) { return std::string(group) == "SG1" ? "Mail" : "Mail2"; }

// MASTER1 and NODE1 of one Exchange version, each with SG1 (E00: the public
// store Pub and the mailbox store Mail, both homed on MASTER1's Pub) and SG2
// (E01: Mail2);
// the mailbox users given; MASTER1's account with the Exchange names; the
// update service and the routing group with MASTER1 as their server. The
// source's stores link their users back; the target's also those that will
// move there, as the domain directory keeps the links (slapd keeps none).
std::string svfo_exchange_world(const char* serial, const std::vector<svfo_mailbox_s>& users) {
  svfo_org_t o;
  o.entry(svfo_engine_dn, "user", {{"userPassword", svfo_engine_password}});
  o.container(svfo_staff);
  for (const std::string s : {"MASTER1", "NODE1"}) {
    o.server(s, serial, {"ncacn_ip_tcp:" + svfo_lower(s) + ".corp.example"},
             {{"msExchResponsibleMTAServer", svfo_mta_dn(s)}, {"msExchHomeRoutingGroup", svfo_routing_dn()}});
    o.information_store(s);
    o.storage_group(s, "SG1", "E00", "C:\\SG1");
    o.storage_group(s, "SG2", "E01", "C:\\SG2");
    o.store(s, "SG1", "Pub", false, "C:\\SG1\\pub.edb");
    for (const char* group : {"SG1", "SG2"}) {
      svfo_org_t::attrs_t a;
      // NODE1's mailbox store is homed on MASTER1's public store.
      if (std::string(group) == "SG1") a.emplace_back("msExchHomePublicMDB", svfo_store_dn("MASTER1", "SG1", "Pub"));
      for (const svfo_mailbox_s& u : users)
        if (u.group == std::string(group) && (s == "NODE1" || u.server == s))
          a.emplace_back("homeMDBBL", svfo_user_dn(u.cn));
      o.store(s, group, svfo_mailbox_store(group), true, std::string("C:\\") + group + "\\m.edb", a);
    }
    svfo_org_t::attrs_t account = {{"sAMAccountName", s + "$"}, {"servicePrincipalName", "HOST/" + svfo_lower(s)}};
    if (s == "MASTER1")
      for (const char* n : {"exchangeMDB/master1.corp.example", "SMTPSVC/MASTER1", "HTTP/master1.corp.example"})
        account.emplace_back("servicePrincipalName", n);
    o.entry(svfo_org_t::computer_dn(s), "computer", account);
  }
  o.container(svfo_lists());
  o.container("CN=Recipient Update Services," + svfo_lists());
  o.entry(svfo_rus_dn(), "msExchAddressListService", {{"msExchAddressListServiceLink", svfo_org_t::server_dn("MASTER1")}});
  o.container("CN=Routing Groups," + svfo_org_t::admin_group());
  o.entry(svfo_routing_dn(), "msExchRoutingGroup", {{"msExchRoutingMasterDN", svfo_org_t::server_dn("MASTER1")}});
  for (const svfo_mailbox_s& u : users) {
    const std::string nick = u.cn.substr(0, u.cn.find(' '));
    o.entry(svfo_user_dn(u.cn), {"user", "msExchMailStorage"},
            {{"homeMDB", svfo_store_dn(u.server, u.group, svfo_mailbox_store(u.group))},
             {"homeMTA", svfo_mta_dn(u.server)},
             {"msExchHomeServerName", svfo_legacy_dn(u.server)},
             {"mailNickname", nick},
             {"displayName", u.cn},
             {"mail", nick + "@corp.example"},
             {"sAMAccountName", nick}});
  }
  return o.text();
}

// The directory's values that a take-over moves, lower case: dn -> "attribute: value".
typedef std::map<std::string, std::set<std::string>> svfo_dir_t;

svfo_dir_t svfo_directory(int port) {
  std::string raw;
  ha_test::run_output({"/usr/bin/ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H",
                       "ldap://127.0.0.1:" + std::to_string(port), "-b", "DC=corp,DC=example", "(objectClass=*)",
                       "homeMDB", "homeMTA", "msExchHomeServerName", "servicePrincipalName", "msExchHomePublicMDB",
                       "msExchAddressListServiceLink", "msExchRoutingMasterDN"},
                      &raw);
  svfo_dir_t out;
  std::istringstream in(raw);
  std::string dn;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("dn: ", 0) == 0)
      dn = svfo_lower(line.substr(4));
    else if (!line.empty() && !dn.empty())
      out[dn].insert(svfo_lower(line));
  }
  return out;
}

// One value of an entry changed (from empty: added; to empty: removed).
void svfo_change(svfo_dir_t& d, const std::string& dn, const std::string& attribute, const std::string& from,
                 const std::string& to) {
  std::set<std::string>& e = d[svfo_lower(dn)];
  if (!from.empty()) EXPECT_EQ(e.erase(svfo_lower(attribute + ": " + from)), 1u) << dn << " " << from;
  if (!to.empty()) e.insert(svfo_lower(attribute + ": " + to));
}

// A user's three home values moved to the server.
void svfo_user_moved(svfo_dir_t& d, const svfo_mailbox_s& u, const std::string& to) {
  const std::string dn = svfo_user_dn(u.cn);
  svfo_change(d, dn, "homeMDB", svfo_store_dn(u.server, u.group, svfo_mailbox_store(u.group)),
              svfo_store_dn(to, u.group, svfo_mailbox_store(u.group)));
  svfo_change(d, dn, "homeMTA", svfo_mta_dn(u.server), svfo_mta_dn(to));
  svfo_change(d, dn, "msExchHomeServerName", svfo_legacy_dn(u.server), svfo_legacy_dn(to));
}

// MASTER1's Exchange names on NODE1's account.
void svfo_names_moved(svfo_dir_t& d) {
  for (const char* n : {"exchangeMDB/master1.corp.example", "SMTPSVC/MASTER1", "HTTP/master1.corp.example"}) {
    svfo_change(d, svfo_org_t::computer_dn("MASTER1"), "servicePrincipalName", n, "");
    svfo_change(d, svfo_org_t::computer_dn("NODE1"), "servicePrincipalName", "", n);
  }
}

// What differs from the expected values: "+" only in actual, "-" missing there.
std::string svfo_difference(const svfo_dir_t& actual, const svfo_dir_t& expected) {
  std::string out;
  std::set<std::string> dns;
  for (const auto& [dn, v] : actual) dns.insert(dn);
  for (const auto& [dn, v] : expected) dns.insert(dn);
  for (const std::string& dn : dns) {
    const auto a = actual.find(dn);
    const auto e = expected.find(dn);
    const std::set<std::string> none;
    const std::set<std::string>& av = a == actual.end() ? none : a->second;
    const std::set<std::string>& ev = e == expected.end() ? none : e->second;
    for (const std::string& v : av)
      if (!ev.count(v)) out += "+ " + dn.substr(0, dn.find(',')) + " " + v.substr(0, v.find(',')) + "\n";
    for (const std::string& v : ev)
      if (!av.count(v)) out += "- " + dn.substr(0, dn.find(',')) + " " + v.substr(0, v.find(',')) + "\n";
  }
  return out;
}

}  // namespace

// Exchange 2007 and 2003 storage groups taken over by this host (NODE1) from
// MASTER1, forward and backward: the users of both groups, MASTER1's
// Exchange names (once, with the first group), the home public store of
// NODE1's mailbox store and, up to 2003, the update service and the routing
// group move, and nothing else of those values changes. A group whose users
// cannot be moved puts the groups moved before it back, the names with them,
// and fails before any start; a put-back that fails too is named.
TEST_F(db_service_failover, exchange_groups_move_to_the_server_taking_over) {
  const svfo_mailbox_s ann{"Ann One", "MASTER1", "SG1"}, ben{"Ben Two", "MASTER1", "SG2"},
      rita{"Rita Refused", "MASTER1", "SG2"}, pete{"Pete Parked", "NODE1", "SG1"};
  const struct {
    const char* name;
    const char* serial;
    uint32_t version_class;
    bool forward;
    std::vector<svfo_mailbox_s> users;
    bool ok;
    bool left_on_target;  // the put-back failed: the first group and the names stay
  } cases[] = {
      {"2007 forward", "Version 8.1 (Build 240.6)", 2, true, {ann, ben}, true, false},
      {"2007 backward", "Version 8.1 (Build 240.6)", 2, false, {ann, ben}, true, false},
      {"2003 backward", "Version 6.5 (Build 7638.2)", 1, false, {ann, ben}, true, false},
      {"second group refused", "Version 8.1 (Build 240.6)", 2, false, {ann, ben, rita}, false, false},
      {"put-back refused", "Version 8.1 (Build 240.6)", 2, false, {ann, ben, rita, pete}, false, true},
  };
  // The 2003 stores' files and state, all dismounted.
  for (const char* f : {"drives/C/SG1/pub.edb", "drives/C/SG1/m.edb", "drives/C/SG2/m.edb"}) {
    plat::make_dirs(_root + "/" + std::string(f).substr(0, std::string(f).rfind('/')));
    std::ofstream(_root + "/" + f) << "db";
  }
  install({{"MSExchangeIS", demand}});
  svfo_test_clock_c clock;
  plat::clock_scope_c installed(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s_dir->reset(svfo_exchange_world(c.serial, c.users))) << s_dir->log();
    plat::make_dirs(_root + "/exstore");
    std::ofstream(_root + "/exstore/state", std::ios::trunc) << "directory_server dc1\n";
    ASSERT_TRUE(plat::ads::set_host_identity(svfo_engine_dn, svfo_engine_password));
    auto s = scenario(VKF_PRODUCT_HA, VKF_APP_EXCHANGE,
                      "<data type=\"ex2k_info_store_root\" name=\"EX\">"
                      "<data type=\"ex2k_info_store\" name=\"SG1\" bs=\"0\"><data type=\"database\" name=\"Pub\"/>"
                      "<data type=\"database\" name=\"Mail\"/></data>"
                      "<data type=\"ex2k_info_store\" name=\"SG2\" bs=\"1\"><data type=\"database\" name=\"Mail2\"/>"
                      "</data></data>",
                      false, c.forward);
    const svfo_dir_t before = svfo_directory(s_dir->port());
    svfo_helper_c helper;
    svfo_exchange_version_c version(c.version_class);
    svm m(&version);
    m.set_exchange_helper(&helper);
    ptr_string_list_c list, messages;
    list.append("MSExchangeIS", svm::as_data(svm::svc_manual));
    bool reached = false, renamed = false;
    EXPECT_EQ(m._start_ex2k_after_failover(list, *s, messages, &reached, false, &renamed), c.ok);
    EXPECT_EQ(reached, c.ok);
    svfo_dir_t expected = before;
    if (c.ok) {
      for (const svfo_mailbox_s& u : c.users) svfo_user_moved(expected, u, "NODE1");
      svfo_names_moved(expected);
      svfo_change(expected, svfo_store_dn("NODE1", "SG1", "Mail"), "msExchHomePublicMDB",
                  svfo_store_dn("MASTER1", "SG1", "Pub"), svfo_store_dn("NODE1", "SG1", "Pub"));
      if (c.version_class < 2) {
        // The update service and the routing group exist up to 2003.
        svfo_change(expected, svfo_rus_dn(), "msExchAddressListServiceLink", svfo_org_t::server_dn("MASTER1"),
                    svfo_org_t::server_dn("NODE1"));
        svfo_change(expected, svfo_routing_dn(), "msExchRoutingMasterDN", svfo_org_t::server_dn("MASTER1"),
                    svfo_org_t::server_dn("NODE1"));
        EXPECT_TRUE(helper.calls.empty());
      } else {
        EXPECT_EQ(helper.calls, (std::vector<std::string>{"mount NODE1 SG1", "mount NODE1 SG2", "status NODE1 SG1",
                                                          "status NODE1 SG2", "pf MASTER1 NODE1"}));
      }
    } else if (c.left_on_target) {
      svfo_user_moved(expected, ann, "NODE1");
      svfo_names_moved(expected);
    }
    EXPECT_EQ(svfo_difference(svfo_directory(s_dir->port()), expected), "");
    const std::vector<std::string> said = texts(messages);
    const std::string left = "The mailbox users of storage group SG1 were not all moved back to MASTER1: some stay on NODE1.";
    const bool named = std::any_of(said.begin(), said.end(), [&](const std::string& t) { return t.rfind(left, 0) == 0; });
    EXPECT_EQ(named, c.left_on_target);
    if (!c.ok) {
      ASSERT_FALSE(said.empty());
      EXPECT_NE(said.front().find("Rita"), std::string::npos) << said.front();
      EXPECT_EQ(state_of("MSExchangeIS"), plat::scm::SERVICE_STOPPED) << "nothing starts";
    }
    if (state_of("MSExchangeIS") == plat::scm::SERVICE_RUNNING) {
      plat::scm::service_status_s st;
      ASSERT_TRUE(plat::scm::control_service("MSExchangeIS", plat::scm::SERVICE_CONTROL_STOP, &st));
    }
  }
}

namespace {

// MASTER1 and NODE1 of Exchange 2010 or later, one database each, MASTER1's
// account with the Exchange names.
std::string svfo_databases_world(const char* serial) {
  svfo_org_t o;
  o.databases_container();
  char first_byte = 1;
  for (const std::string s : {"MASTER1", "NODE1"}) {
    o.server(s, serial, {"ncacn_ip_tcp:" + svfo_lower(s) + ".corp.example"});
    std::string guid(16, '\0');
    guid[0] = first_byte++;
    o.database("DB1 of " + s, true, "E00", svfo_org_t::server_dn(s), "E:\\DB1\\db1.edb",
               {svfo_org_t::binary("objectGUID", guid)});
    svfo_org_t::attrs_t account = {{"sAMAccountName", s + "$"}, {"servicePrincipalName", "HOST/" + svfo_lower(s)},
                                   {"dNSHostName", svfo_lower(s) + ".corp.example"}};
    if (s == "MASTER1")
      for (const char* n : {"exchangeMDB/master1.corp.example", "SMTPSVC/MASTER1", "HTTP/master1.corp.example"})
        account.emplace_back("servicePrincipalName", n);
    o.entry(svfo_org_t::computer_dn(s), "computer", account);
  }
  return o.text();
}

}  // namespace

// Exchange 2010 and 2013 databases taken over by this host, forward and
// backward: MASTER1's Exchange names move to NODE1's account unless DNS
// redirection is off on 2013, where the move is only asked without being
// applied; nothing else of the moved values changes.
TEST_F(db_service_failover, exchange_databases_take_over_moves_the_names_unless_dns_redirection_is_off) {
  const struct {
    const char* name;
    const char* serial;
    uint32_t version_class;
    bool forward;
    const char* redirect_dns;
    bool names_move;
  } cases[] = {
      {"2010 forward", "Version 14.2 (Build 247.5)", 3, true, nullptr, true},
      {"2010 backward", "Version 14.2 (Build 247.5)", 3, false, nullptr, true},
      {"2013 forward, redirection on", "Version 15.0 (Build 1130.7)", 4, true, "True", true},
      {"2013 backward, redirection off", "Version 15.0 (Build 1130.7)", 4, false, "False", false},
  };
  install({{"MSExchangeIS", demand}, {"MSExchangeRepl", demand}});
  svfo_test_clock_c clock;
  plat::clock_scope_c installed(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s_dir->reset(svfo_databases_world(c.serial))) << s_dir->log();
    auto s = scenario(VKF_PRODUCT_HA, VKF_APP_EXCHANGE,
                      "<data type=\"ex2k_info_store_root\" name=\"EX\">"
                      "<data type=\"ex2k_info_store\" name=\"DB1\" bs=\"0\">"
                      "<data type=\"database\" name=\"DB1 of MASTER1\"/></data></data>",
                      false, c.forward, c.redirect_dns);
    const svfo_dir_t before = svfo_directory(s_dir->port());
    svfo_helper_c helper;
    svfo_exchange_version_c version(c.version_class);
    svm m(&version);
    m.set_exchange_helper(&helper);
    ptr_string_list_c list, messages;
    list.append("MSExchangeIS", svm::as_data(svm::svc_manual));
    bool reached = false, renamed = false;
    EXPECT_TRUE(m._start_ex2k_after_failover(list, *s, messages, &reached, false, &renamed))
        << (names(messages).empty() ? "" : names(messages).front());
    EXPECT_TRUE(reached);
    svfo_dir_t expected = before;
    if (c.names_move) svfo_names_moved(expected);
    EXPECT_EQ(svfo_difference(svfo_directory(s_dir->port()), expected), "");
    const std::vector<std::string> said = texts(messages);
    EXPECT_EQ(std::find(said.begin(), said.end(), text_of("SF00085")), said.end()) << said.front();
    plat::scm::service_status_s st;
    if (state_of("MSExchangeIS") == plat::scm::SERVICE_RUNNING)
      ASSERT_TRUE(plat::scm::control_service("MSExchangeIS", plat::scm::SERVICE_CONTROL_STOP, &st));
  }
}
