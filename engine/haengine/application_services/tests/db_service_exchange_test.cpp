// The Exchange data steps of the application service manager: the storage
// groups a tree selects, their mounts (the 2000/2003 manager over the store
// stand-in and a private directory, the helper's double for later
// versions with "MSExchangeRepl" on the service stand-in), the start with
// data, and the is-alive check with its service, cluster and probe rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "application_services/ex2k7_stub.h"
#include "application_services/exchange_support.h"
#include "db_service_world.h"
#include "exch_org_ldif.h"
#include "exchange/ex2k_info.h"
#include "hyperv_machines.h"
#include "ms_cluster/ms_cluster.h"
#include "pausing_clock.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "slapd_domain_member.h"
#include "slapd_suite.h"
#include "trace_capture_scope.h"
#include "utl/config.h"

namespace {

using svm = db_service_mng_c;
typedef exch_org_ldif_c svx_org_t;

class svx_version_c : public exchange_support_i {
 public:
  explicit svx_version_c(uint32_t v) : v(v) {}
  uint32_t version_class() override { return v; }
  bool read_directory(ex2k_ha_migration_c&, const std::string&, bool, std::string*) override { return false; }
  bool init_info(const std::string&, const std::string&, bool, std::string*, std::string*) override { return false; }
  void restart_helper_service() override {}
  uint32_t v;
};

// The helper program's double: each request recorded as a line.
struct svx_helper_c : ex2k7_stub_i {
  bool is_switch_DNS(const char*, const char*) override { return false; }
  bool mount_unmount_dbs(const char* server, bool mount, const char* group, bool exclude_public,
                         utl_stream_c&) override {
    calls.push_back(std::string(mount ? "mount " : "unmount ") + server + " " + (group ? group : "*") +
                    (exclude_public ? " mailbox" : ""));
    return true;
  }
  bool is_ex2k7_dbs_mount(const char* server, const char* group, bool exclude_public, utl_stream_c& names,
                          utl_stream_c& detail) override {
    calls.push_back(std::string("status ") + server + " " + (group ? group : "*") + (exclude_public ? " mailbox" : ""));
    if (down.empty()) return true;
    names << down.c_str();
    detail << why.c_str();
    return false;
  }
  bool adjust_db_name(const char* source, const char* source_name, const char* target, const char* target_name,
                      uint32_t operation, bool is_public, utl_stream_c&) override {
    calls.push_back("rename " + std::to_string(operation) + (is_public ? " pub " : " mail ") + source + " " +
                    source_name + " " + target + " " + target_name);
    return true;
  }
  bool fix_PF_replicas_list(const char* source, const char* target, utl_stream_c&) override {
    calls.push_back(std::string("pf ") + source + " " + target);
    return true;
  }
  std::vector<std::string> calls;
  std::string down, why;
};

class svx_cluster_c : public ms_cluster_c {
 public:
  bool is_cluster() override { return true; }
  bool get_group_name_by_ip(const char* ip, std::string* group) override {
    if (std::string(ip) != "10.0.0.5") return false;
    *group = "EXG";
    return true;
  }
  bool is_group_online(const char*) override { return online; }
  bool get_offline_resources(const char*, std::vector<std::string>* names) override {
    *names = offline;
    return true;
  }
  bool is_resource_ip(const char* r) override { return std::string(r).rfind("IP ", 0) == 0; }
  bool online = false;
  std::vector<std::string> offline;
};

std::string svx_text(const char* id, std::initializer_list<const char*> params) {
  message_c m(id);
  for (const char* p : params) m << p;
  return m.text();
}

constexpr const char* svx_vm_a = "1f0e8a33-5c1d-4b8e-9f2a-0a1b2c3d4e5f";
constexpr const char* svx_vm_b = "2a6b7c8d-0000-4111-8222-933344455566";

// A storage group record as the directory read gives it.
void svx_group(ex2k_ad_info_c& info, const char* prefix, const char* name, const char* guid, bool mailbox = true) {
  auto g = std::make_unique<ex2k_storage_group_c>();
  g->cn_name = name;
  g->base_name = prefix;
  g->guid = guid;
  auto db = std::make_unique<e2k_mdb_c>();
  db->cn_name = name;
  db->private_mdb = mailbox;
  g->stores.emplace_back(name, std::move(db));
  info.storage_groups.emplace_back(prefix, std::move(g));
}

class db_service_exchange : public db_service_world {
 protected:
  void SetUp() override {
    db_service_world::SetUp();
    _clock_installed = std::make_unique<plat::clock_scope_c>(_clock);
    plat::domain_config_s c;
    c.computer = "EXCH10";
    c.dns_host = "exch10";
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  void TearDown() override {
    _clock_installed.reset();
    db_service_world::TearDown();
  }
  pausing_clock_c _clock;
  std::unique_ptr<plat::clock_scope_c> _clock_installed;
  cfg_file_c _cfg;
};

}  // namespace

TEST_F(db_service_exchange, storage_groups_are_matched_by_their_log_prefix_number) {
  db_conf_c tree;
  ASSERT_TRUE(load(tree,
                   "<data type=\"ex2k_info_store_root\" name=\"EX\">"
                   "<data type=\"ex2k_info_store\" name=\"One\" bs=\"0\"/>"
                   "<data type=\"ex2k_info_store\" name=\"Ten\" bs=\"a\"/>"
                   "<data type=\"ex2k_info_store\" name=\"Off\" bs=\"1\" checked=\"False\"/>"
                   "<data type=\"ex2k_info_store\" name=\"No bs\"/>"
                   "<data type=\"ex2k_info_store\" name=\"Junk\" bs=\"0x\"/>"
                   "</data>"));
  const struct {
    const char* serial;
    std::vector<std::string> names;
  } cases[] = {
      {"Version 14.2 (Build 247.5)", {"11111111-0000-0000-0000-000000000001", "AAAA"}},
      {"Version 6.5 (Build 7638.2)", {"First", "Tenth"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    ex2k_ad_info_c info;
    info.cn_name = "EXCH10";
    info.serial_number = c.serial;
    svx_group(info, "E00", "First", "{11111111-0000-0000-0000-000000000001}");
    svx_group(info, "E01", "Second", "{22222222-0000-0000-0000-000000000002}");
    svx_group(info, "E0A", "Tenth", "{AAAA}");
    svx_group(info, "E", "No number", "{33333333-0000-0000-0000-000000000003}");
    std::vector<std::string> out;
    EXPECT_TRUE(svm::_make_ex2k_sg_names_list_by_dbtree(out, info, &tree));
    EXPECT_EQ(out, c.names);
  }
  // Nothing selected: empty and false; no tree: false.
  db_conf_c none;
  ASSERT_TRUE(load(none, "<data type=\"ex2k_info_store_root\" name=\"EX\">"
                         "<data type=\"ex2k_info_store\" name=\"Off\" bs=\"0\" checked=\"False\"/></data>"));
  ex2k_ad_info_c info;
  svx_group(info, "E00", "First", "{1}");
  std::vector<std::string> out;
  trace_capture_c trace;
  EXPECT_FALSE(svm::_make_ex2k_sg_names_list_by_dbtree(out, info, &none));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(trace.holds("Unable to find SG by autodiscovery"));
  EXPECT_FALSE(svm::_make_ex2k_sg_names_list_by_dbtree(out, info, nullptr));
}

// 2010: "MSExchangeRepl" started for the mounts and stopped again only when
// it was stopped; a name that would break the helper's line is passed over.
TEST_F(db_service_exchange, later_versions_mount_through_the_helper) {
  install({{"MSExchangeRepl", auto_start}});
  journal();
  svx_version_c v2010(3);
  svx_helper_c helper;
  svm m(&v2010);
  m.set_exchange_helper(&helper);
  utl_stream_c err;
  EXPECT_TRUE(m._mount_ex2k_by_sglist(err, "EXCH10", {"DB1", "-x", "DB\"2"}, true));
  EXPECT_EQ(helper.calls, (std::vector<std::string>{"mount EXCH10 DB1 mailbox"}));
  EXPECT_EQ(journal(), (std::vector<std::string>{"start MSExchangeRepl", "stop MSExchangeRepl"}));
  EXPECT_EQ(state_of("MSExchangeRepl"), plat::scm::SERVICE_STOPPED);

  ASSERT_TRUE(plat::scm::start_service("MSExchangeRepl", {}));
  journal();
  helper.calls.clear();
  EXPECT_TRUE(m._mount_ex2k_by_sglist(err, "EXCH10", {}, false));
  EXPECT_EQ(helper.calls, (std::vector<std::string>{"mount EXCH10 *"}));
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(state_of("MSExchangeRepl"), plat::scm::SERVICE_RUNNING);

  // 2007 leaves the service alone; a server name with a blank is refused.
  svx_version_c v2007(2);
  svm m7(&v2007);
  m7.set_exchange_helper(&helper);
  helper.calls.clear();
  EXPECT_TRUE(m7._mount_ex2k_by_sglist(err, "EX 1", {}, false));
  EXPECT_TRUE(helper.calls.empty());

  // The service that will not start: "ER00632", false, nothing mounted.
  utl_stream_c stop_err;
  ASSERT_TRUE(m.stop_service("MSExchangeRepl", stop_err, false, 1000)) << stop_err.c_str();
  std::ofstream(_root + "/services/script") << "start:MSExchangeRepl 1053 1\n";
  utl_stream_c failed;
  EXPECT_FALSE(m._mount_ex2k_by_sglist(failed, "EXCH10", {"DB1"}, false));
  EXPECT_NE(std::string(failed.c_str()).find(svx_text("ER00632", {"MSExchangeRepl"})), std::string::npos) << failed.c_str();
  EXPECT_TRUE(helper.calls.empty());
}

// Start with data: a machine whose guest never names its host is waited for
// twelve times ten seconds, "ER00313", and the step goes on; a type past the
// last gives "SF00125[13]".
TEST_F(db_service_exchange, the_start_with_data_of_machines_and_unknown_types) {
  install({{"vmms", auto_start}});
  ha_test::write_hyperv_machines(_root, {{svx_vm_a, "Web", 3}, {svx_vm_b, "Db", 3, "db.corp.example"}});
  db_conf_c tree;
  ASSERT_TRUE(load(tree, (std::string("<HYPERV name=\"Hyper-V\"><data type=\"dbinstance\" name=\"Hyper-V\">"
                                      "<data type=\"VirtualMachine\" name=\"Web\" UUID=\"") +
                          svx_vm_a + "\"/><data type=\"VirtualMachine\" name=\"Db\" UUID=\"" + svx_vm_b +
                          "\"/><data type=\"VirtualMachine\" name=\"Lost\"/></data></HYPERV>")
                             .c_str()));
  svm m;
  ptr_string_list_c services, messages;
  trace_capture_c trace;
  EXPECT_TRUE(m.start_srv_mount_dbs(svm::app_hyperv, &tree, *list_of(services, {{"vmms", 2}}), "", messages, false));
  EXPECT_EQ(names(messages), (std::vector<std::string>{text_of("ER00313")}));
  uint32_t waited = 0;
  for (uint32_t p : _clock.pauses) waited += p == svm::vm_host_pause_ms ? 1 : 0;
  EXPECT_EQ(waited, 12u);
  EXPECT_TRUE(trace.holds("Unable to get VM GUID."));
  EXPECT_EQ(ha_test::hyperv_vm_state(svx_vm_a), 2);

  ptr_string_list_c none, unknown;
  EXPECT_FALSE(m.start_srv_mount_dbs(13, nullptr, none, "", unknown, false));
  EXPECT_EQ(names(unknown), (std::vector<std::string>{text_of("SF00125") + "[13]"}));
}

// A start-pending service answers alive although another is stopped; a
// disabled entry is never read, nor "MSExchangeES" for Exchange; Oracle
// without services fails before any probe; of two machines the first is probed.
TEST_F(db_service_exchange, is_alive_reads_the_services_then_probes) {
  install({{"Up", auto_start, true}, {"Down", auto_start}});
  plat::scm::service_config_s c{"Starting", "Starting", "\"/opt/Starting\" -s"};
  ASSERT_TRUE(plat::scm::create_service(c));
  ASSERT_TRUE(plat::scm::set_start_script("Starting", {100, 0}));
  ASSERT_TRUE(plat::scm::start_service("Starting", {}));
  svm m;
  {
    ptr_string_list_c l;
    utl_stream_c err;
    EXPECT_TRUE(m.is_alive(svm::app_custom, *list_of(l, {{"Down", 2}, {"Starting", 2}}), "", nullptr, "", err, false));
  }
  {
    ptr_string_list_c l;
    utl_stream_c err;
    EXPECT_FALSE(m.is_alive(svm::app_custom, *list_of(l, {{"Up", 2}, {"Down", 2}}), "", nullptr, "", err, false));
    EXPECT_EQ(err.c_str(), svx_text("SF00151", {"Down"}));
  }
  {
    // "Missing" is not installed: read, it would fail the check.
    ptr_string_list_c l;
    utl_stream_c err;
    EXPECT_TRUE(m.is_alive(svm::app_custom, *list_of(l, {{"Missing", 4}, {"Up", 2}}), "", nullptr, "", err, false))
        << err.c_str();
    EXPECT_FALSE(m.is_alive(svm::app_custom, *list_of(l, {{"Missing", 2}}), "", nullptr, "", err, false));
  }
  {
    ptr_string_list_c l;
    utl_stream_c err;
    EXPECT_FALSE(m.is_alive(svm::app_oracle, l, "ORCL", nullptr, "", err, false));
    EXPECT_STREQ(err.c_str(), text_of("SF00152").c_str());
  }
  ha_test::write_hyperv_machines(_root, {{svx_vm_a, "Web", 2}, {svx_vm_b, "Db", 2, "db.corp.example"}});
  for (const bool first_named : {false, true}) {
    const char* named = first_named ? svx_vm_b : svx_vm_a;
    const char* other = first_named ? svx_vm_a : svx_vm_b;
    db_conf_c tree;
    ASSERT_TRUE(load(tree, (std::string("<HYPERV name=\"Hyper-V\"><data type=\"dbinstance\" name=\"Hyper-V\">"
                                        "<data type=\"VirtualMachine\" name=\"A\" UUID=\"") +
                            named + "\"/><data type=\"VirtualMachine\" name=\"B\" UUID=\"" + other +
                            "\"/></data></HYPERV>")
                               .c_str()));
    ptr_string_list_c l;
    utl_stream_c err;
    trace_capture_c trace;
    EXPECT_EQ(m.is_alive(svm::app_hyperv, *list_of(l, {{"Up", 2}}), "", &tree, "", err, false), first_named);
    EXPECT_TRUE(trace.holds("Unexpected more than 1 VMs"));
  }
}

// On a cluster node the group's offline resources fail the check; during an
// assured-recovery test an offline address alone does not.
TEST_F(db_service_exchange, is_alive_on_a_cluster_node) {
  svx_cluster_c cluster;
  svm m;
  m.set_cluster(&cluster);
  ptr_string_list_c l;
  const struct {
    std::vector<std::string> offline;
    bool assured, online, alive;
    const char* text;
  } cases[] = {
      {{"IP 10.0.0.5"}, true, false, true, ""},
      {{"IP 10.0.0.5"}, false, false, false, "(IP 10.0.0.5)"},
      {{"IP 10.0.0.5", "Disk S:", "Name"}, true, false, false, "(Disk S:, Name)"},
      {{"Disk S:"}, false, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cluster.offline = c.offline;
    cluster.online = c.online;
    utl_stream_c err;
    EXPECT_EQ(m.is_alive(svm::app_file_server, l, "", nullptr, "10.0.0.5", err, c.assured), c.alive);
    if (*c.text) {
      EXPECT_EQ(err.c_str(), svx_text("WR00565", {c.text}));
    }
  }
  utl_stream_c err;
  trace_capture_c trace;
  EXPECT_FALSE(m.is_alive(svm::app_file_server, l, "", nullptr, "10.0.0.9", err, false));
  EXPECT_TRUE(trace.holds("Failed to get group by ip 10.0.0.9"));
}

// 2007 and later: the helper asked per selected database (or once for the
// server), its unmounted names and detail in the text.
TEST_F(db_service_exchange, later_versions_ask_the_helper_whether_databases_mount) {
  svx_version_c v2007(2);
  svx_helper_c helper;
  svm m(&v2007);
  m.set_exchange_helper(&helper);
  utl_stream_c err;
  EXPECT_TRUE(m._is_ex2k_dbs_mount(std::vector<std::string>{}, "EXCH7", err, true));
  EXPECT_EQ(helper.calls, (std::vector<std::string>{"status EXCH7 * mailbox"}));
  helper.calls.clear();
  helper.down = "\"SG2\\DB2\"";
  helper.why = "dismounted by hand";
  EXPECT_FALSE(m._is_ex2k_dbs_mount(std::vector<std::string>{"SG1", "SG2"}, "EXCH7", err, false));
  EXPECT_EQ(helper.calls, (std::vector<std::string>{"status EXCH7 SG1", "status EXCH7 SG2"}));
  EXPECT_NE(std::string(err.c_str()).find(text_of("SF00153") + " \"SG2\\DB2\" (dismounted by hand)"),
            std::string::npos)
      << err.c_str();
}

// The helper's renames between the two servers' databases: 2010 moves the
// mailbox database, gives the source's the scenario's name and the
// target's the tree's; 2013 runs the four operations and the server rename;
// storage-group versions rename nothing; a name with a quote is passed over.
TEST_F(db_service_exchange, databases_renamed_between_the_servers) {
  db_conf_c tree;
  ASSERT_TRUE(load(tree, "<data type=\"ex2k_info_store_root\" name=\"EX\">"
                         "<data type=\"ex2k_info_store\" name=\"DB1\" bs=\"0\"/>"
                         "<data type=\"ex2k_info_store\" name=\"PF\" bs=\"1\"/>"
                         "<data type=\"ex2k_info_store\" name=\"Bad&quot;\" bs=\"2\"/></data>"));
  const auto infos = [](const char* serial, ex2k_ad_info_c& s, ex2k_ad_info_c& t) {
    s.cn_name = "EX1";
    t.cn_name = "EX2";
    s.serial_number = t.serial_number = serial;
    svx_group(s, "E00", "DB1", "{S1}");
    svx_group(s, "E01", "PF", "{S2}", false);
    svx_group(s, "E02", "X", "{S3}");
    svx_group(t, "E00", "DB1", "{T1}");
    svx_group(t, "E01", "Old", "{T2}", false);
    svx_group(t, "E02", "Y", "{T3}");
  };
  const struct {
    const char* serial;
    std::vector<std::string> calls;
  } cases[] = {
      {"Version 14.2 (Build 247.5)",
       {"rename 1 mail EX1 {S1} EX2 {T1}", "rename 4 mail EX1 {S1} EX2 DB1_7", "rename 4 pub EX1 {S2} EX2 PF_7",
        "rename 5 pub EX1 {T2} EX2 PF"}},
      {"Version 15.0 (Build 1130.7)",
       {"rename 1 mail EX1 {S1} EX2 {T1}", "rename 2 mail EX1 {S1} EX2 {T1}", "rename 3 mail EX1 {S1} EX2 {T1}",
        "rename 4 mail EX1 {S1} EX2 {T1}", "rename 1 mail EX1 {S2} EX2 {T2}", "rename 2 mail EX1 {S2} EX2 {T2}",
        "rename 3 mail EX1 {S2} EX2 {T2}", "rename 4 mail EX1 {S2} EX2 {T2}", "rename 5 mail EX1 EX1 EX2 EX2"}},
      {"Version 8.1 (Build 240.6)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    ex2k_ad_info_c source, target;
    infos(c.serial, source, target);
    svx_helper_c helper;
    svm m;
    m.set_exchange_helper(&helper);
    utl_stream_c err;
    EXPECT_TRUE(m._adjust_ex_db_info_by_dbtree(err, source, target, &tree, 7));
    EXPECT_EQ(helper.calls, c.calls);
  }
}
