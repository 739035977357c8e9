// The Exchange configurators: two servers of one organisation in a private
// directory (slapd), each server's record gathered from it as the host HA
// information gathers it, become a migration plan in the relation document;
// the replica hands the document to the service manager's migration, here a
// double that records what it was given.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "application_services/auto_configuration.h"
#include "application_services/db_service_mng.h"
#include "application_services/exchange_ha_info.h"
#include "application_services/exchange_migration.h"
#include "application_services/exchange_migration_data.h"
#include "application_services/exchange_support.h"
#include "application_services/ha_info.h"
#include "application_services/ha_records.h"
#include "authentication/ad_util.h"
#include "exch_org_ldif.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "slapd_domain_member.h"
#include "slapd_member_suite.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

typedef exch_org_ldif_c autocfg_org_t;

constexpr const char* autocfg_ex2010 = "Version 14.1 (Build 218.15)";
constexpr const char* autocfg_ex2003 = "Version 6.5 (Build 7638.2: Service Pack 2)";
// 45 characters.
const std::string autocfg_long_name = "Mailbox Database Of The Accounting Department";

// The version the host's information store would say; nothing else is asked
// while the information store service is not installed (counts from the directory).
class autocfg_exchange_version_c : public exchange_support_i {
 public:
  explicit autocfg_exchange_version_c(uint32_t v) : _version(v) {}
  uint32_t version_class() override { return _version; }
  bool read_directory(ex2k_ha_migration_c&, const std::string&, bool, std::string*) override { return false; }
  bool init_info(const std::string&, const std::string&, bool, std::string*, std::string*) override { return false; }
  void restart_helper_service() override {}

 private:
  uint32_t _version;
};

class migration_double_c : public db_service_mng_c {
 public:
  bool config_migration_exchange(xml_tree_c& document, ptr_string_list_c& messages) override {
    ++calls;
    utl_stream_c text;
    document.save_to_stream(text, false);
    given = text.c_str();
    for (const std::string& line : failures) messages.append(line.c_str(), as_data(no_value));
    return failures.empty();
  }
  int calls = 0;
  std::string given;
  std::vector<std::string> failures;
};

class auto_configuration_exch_test : public slapd_member_suite<host_root_fixture> {
 protected:
  void SetUp() override {
    slapd_member_suite::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    std::ofstream(_root + "/services/journal");
    env.index_tables = &builtin_vkf_index_tables();
    scope = std::make_unique<scenario_conf_env_scope_c>(env);
    auto* tree = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(tree->load_from_text(
        "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
        "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/></object>"));
    conf = std::make_unique<scenario_conf_c>(tree);
    conf->set_header(1, VKF_PRODUCT_HA, 1, false);
  }

  static std::string user(const std::string& name) { return "CN=" + name + ",CN=Users," + autocfg_org_t::base; }

  // A server's record as the host HA information gathers it: the directory
  // read (the database form from 2010 on), the services and mailbox counts,
  // the records adopted, the public stores' tree facts; then the host's
  // drives. Mailbox-server is the helper's fact on later versions: given here.
  static void gather(ha_info_c& info, const char* server, const char* peer, uint32_t version) {
    info.server_type = 1;
    info.initialised = true;
    info.volumes = {{"C:\\", 3}, {"D:\\", 3}, {"E:\\", 3}};
    ex2k_ha_migration_c& record = info.exchange_record;
    utl_stream_c err;
    const bool read = version >= 3 ? record.init(ex2k_ad_info_c::databases_form, server, false, err, nullptr)
                                   : record.init(server, false, err, nullptr);
    ASSERT_TRUE(read) << server << ": " << (err.c_str() ? err.c_str() : "");
    autocfg_exchange_version_c exchange(version);
    ex2k_ha_host_s host;
    host.exchange = &exchange;
    record.init_ex(peer, host);
    record.adopt_records();
    ad_util_c ad;
    record.init_migration(&ad);
    record.is_mailbox_server = true;
  }

  // SRC: DB1 and a long-named database; TRG: DB1_3 on other paths and Old,
  // which the master lacks, with users or none.
  static void world_2010(ha_info_c& master, ha_info_c& replica, bool users_on_old) {
    autocfg_org_t o;
    o.server("SRC", autocfg_ex2010, {});
    o.server("TRG", autocfg_ex2010, {});
    o.computer("SRC", "Windows Server 2008 R2");
    o.computer("TRG", "Windows Server 2008 R2");
    o.databases_container();
    o.entry("CN=Database Availability Groups," + autocfg_org_t::admin_group(), "msExchMDBAvailabilityGroupContainer",
            {});
    o.database("DB1", true, "E00", autocfg_org_t::server_dn("SRC"), "D:\\db1\\DB1.edb",
               {{"homeMDBBL", user("Alice")}});
    o.database(autocfg_long_name, true, "E02", autocfg_org_t::server_dn("SRC"),
               "D:\\long\\" + autocfg_long_name + ".edb");
    o.database("DB1_3", true, "E00", autocfg_org_t::server_dn("TRG"), "C:\\old\\db1\\DB1_3.edb");
    autocfg_org_t::attrs_t users;
    // System mailboxes are not users: only Bob keeps Old.
    users.emplace_back("homeMDBBL", user("SystemMailbox{1F05A927-3B2C-4E5D-9F6A-7B8C9D0E1F2A}"));
    if (users_on_old) users.emplace_back("homeMDBBL", user("Bob"));
    o.database("Old", true, "E05", autocfg_org_t::server_dn("TRG"), "C:\\old\\olddb\\Old.edb", users);
    ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
    gather(master, "SRC", "trg.corp.example", 3);
    gather(replica, "TRG", "src.corp.example", 3);
  }

  // A database added to a gathered record: names the directory's text cannot carry.
  static void code_database(ha_info_c& info, const std::string& name, const std::string& prefix,
                            const std::string& dir) {
    auto g = std::make_unique<ex2k_migration_sg_info_c>();
    g->cn_name = name;
    g->base_name = prefix;
    g->log_file_path = g->system_path = dir;
    auto db = std::make_unique<ex2k_migration_mdb_info_c>();
    db->cn_name = name;
    db->edb_file = dir + "\\" + name + ".edb";
    db->base_name = prefix;
    db->system_path = db->log_file_path = dir;
    g->stores.emplace_back(name, std::move(db));
    info.exchange_record.storage_groups.emplace_back(prefix, std::move(g));
    info.exchange_record.adopt_records();
  }

  struct compared_s {
    bool result = false;
    std::vector<std::string> ids;
    std::vector<std::string> texts;
    bool needed = false, possible = true;
    std::string tree;
  };
  compared_s compare(ha_info_c& master, ha_info_c& replica) {
    compared_s c;
    std::vector<message_c> messages;
    utl_stream_c out;
    c.result = auto_configuration_c::compare_db_configs(conf.get(), master, replica, out, messages);
    for (const message_c& m : messages) {
      c.ids.push_back(m.id());
      c.texts.push_back(m.text());
    }
    int32_t application = 13;
    auto_configuration_c::_get_flags(out.c_str(), application, c.needed, c.possible);
    c.tree = out.length() ? out.c_str() : "";
    return c;
  }
  static bool plan_of(const std::string& tree, exch_migration_data_c& plan) {
    xml_tree_c doc;
    return auto_configuration_c::_parse_text(tree.c_str(), doc) && plan.read_from_xmldoc(doc);
  }
  static ex2k_migration_sg_info_c* target_group(exch_migration_data_c& plan, const std::string& prefix) {
    for (ex2k_migration_sg_info_c* g : plan.target.migration_groups())
      if (g->base_name == prefix) return g;
    return nullptr;
  }

  scenario_conf_env_s env;
  std::unique_ptr<scenario_conf_env_scope_c> scope;
  std::unique_ptr<scenario_conf_c> conf;
};

TEST_F(auto_configuration_exch_test, exchange_2010_plan) {
  for (bool users : {false, true}) {
    SCOPED_TRACE(users);
    ha_info_c master, replica;
    world_2010(master, replica, users);
    const compared_s c = compare(master, replica);
    EXPECT_TRUE(c.needed) << c.tree;
    exch_migration_data_c plan;
    ASSERT_TRUE(plan_of(c.tree, plan)) << c.tree;

    // DB1 and DB1_3: paired, the target's files and paths those of the source.
    ex2k_migration_sg_info_c* kept = target_group(plan, "E00");
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->dbs().size(), 1u);
    const ex2k_migration_mdb_info_c* db = kept->dbs().front();
    EXPECT_EQ(db->cn_name, "DB1_3");
    EXPECT_EQ(db->get_state(), EX2K_MIGR_GENERATE);
    EXPECT_EQ(db->edb_file, "D:\\db1\\DB1.edb");
    EXPECT_EQ(db->system_path, "E:\\DB1");
    EXPECT_EQ(db->log_file_path, "E:\\DB1\\Logs");
    ASSERT_NE(db->get_pair(), nullptr);
    EXPECT_EQ(db->get_pair()->cn_name, "DB1");

    // What only the replica has goes.
    ex2k_migration_sg_info_c* old = target_group(plan, "E05");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->get_state(), EX2K_MIGR_REMOVE);
    EXPECT_EQ(old->dbs().front()->get_state(), EX2K_MIGR_REMOVE);

    // What only the master has is made, named after it and the scenario.
    ex2k_migration_sg_info_c* made = target_group(plan, "E02");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->get_state(), EX2K_MIGR_MOVE);
    const std::string expected = autocfg_long_name.substr(0, 40) + "_12";
    EXPECT_EQ(made->cn_name, expected);
    ASSERT_EQ(made->dbs().size(), 1u);
    EXPECT_EQ(made->dbs().front()->cn_name, expected);
    EXPECT_EQ(made->dbs().front()->edb_file, "D:\\long\\" + autocfg_long_name + ".edb");

    if (!users) {
      EXPECT_TRUE(c.result);
      EXPECT_TRUE(c.possible);
      EXPECT_TRUE(c.ids.empty()) << c.ids.front();
    } else {
      // A store that still holds mailboxes cannot go: the plan is written, not possible.
      EXPECT_FALSE(c.result);
      EXPECT_FALSE(c.possible);
      ASSERT_EQ(c.ids, std::vector<std::string>{"EM00461"});
      EXPECT_NE(c.texts.front().find("still holds mailboxes"), std::string::npos) << c.texts.front();
      EXPECT_NE(c.texts.front().find("Old"), std::string::npos) << c.texts.front();
    }
  }
}

TEST_F(auto_configuration_exch_test, exchange_2010_findings) {
  const struct {
    const char* name;
    void (*change)(ha_info_c& master, ha_info_c& replica);
    std::vector<std::string> ids;
    bool result, possible, plan;
  } cases[] = {
      // No document at all: nothing for the replica to read, flags at their defaults.
      {"no master server", [](ha_info_c& m, ha_info_c&) { m.exchange_record.cn_name.clear(); },
       {"EM03225"}, false, true, false},
      {"no replica server", [](ha_info_c&, ha_info_c& r) { r.exchange_record.cn_name.clear(); },
       {"EM03225"}, false, true, false},
      {"not a mailbox server", [](ha_info_c&, ha_info_c& r) { r.exchange_record.is_mailbox_server = false; },
       {"ER01490"}, false, false, true},
      {"helper rights and availability groups",
       [](ha_info_c& m, ha_info_c& r) {
         r.exchange_record.is_domain_admin = false;
         m.exchange_record.is_dag_member = true;
       },
       {"WM00475", "WM03013"}, true, true, true},
      {"a master path on no replica drive",
       [](ha_info_c&, ha_info_c& r) { r.volumes = {{"C:\\", 3}}; },
       {"EM00583", "EM00584", "EM00585", "EM00583", "EM00584", "EM00585"}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ha_info_c master, replica;
    world_2010(master, replica, false);
    c.change(master, replica);
    const compared_s got = compare(master, replica);
    EXPECT_EQ(got.ids, c.ids);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.possible, c.possible);
    exch_migration_data_c plan;
    EXPECT_EQ(plan_of(got.tree, plan), c.plan) << got.tree;
    if (!c.plan) EXPECT_EQ(got.tree, "");
  }
}

TEST_F(auto_configuration_exch_test, exchange_2003_store_named_for_the_target) {
  autocfg_org_t o;
  for (const char* server : {"SRC", "TRG"}) {
    o.server(server, autocfg_ex2003, {});
    o.computer(server, "Windows Server 2003");
    o.information_store(server);
    o.storage_group(server, "First Storage Group", "E00", "C:\\mdbdata");
  }
  o.store("SRC", "First Storage Group", "Mailbox Store (SRC)", true, "C:\\mdbdata\\priv1.edb",
          {{"msExchSLVFile", "C:\\mdbdata\\priv1.stm"}});
  o.store("SRC", "First Storage Group", "Second Store (SRC)", true, "C:\\mdbdata\\priv2.edb",
          {{"msExchSLVFile", "C:\\mdbdata\\priv2.stm"}});
  o.store("TRG", "First Storage Group", "Mailbox Store (TRG)", true, "C:\\mdbdata\\priv1.edb",
          {{"msExchSLVFile", "C:\\mdbdata\\priv1.stm"}});
  ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
  ha_info_c master, replica;
  gather(master, "SRC", "trg.corp.example", 1);
  gather(replica, "TRG", "src.corp.example", 1);
  // A 2003 replica that is no mailbox server: the 2010 rule does not apply.
  replica.exchange_record.is_mailbox_server = false;

  const compared_s c = compare(master, replica);
  EXPECT_TRUE(c.result);
  EXPECT_TRUE(c.possible);
  EXPECT_TRUE(c.ids.empty());
  exch_migration_data_c plan;
  ASSERT_TRUE(plan_of(c.tree, plan)) << c.tree;
  ex2k_migration_sg_info_c* paired = target_group(plan, "E00");
  ASSERT_NE(paired, nullptr);
  std::vector<std::string> names;
  for (const ex2k_migration_mdb_info_c* db : paired->dbs())
    names.push_back(db->cn_name + "/" + ex2k_migr_state_name(db->get_state()));
  EXPECT_EQ(names, (std::vector<std::string>{"Mailbox Store (TRG)/Keep", "Second Store (TRG)/Move"}));
}

// Compared by the 2010 configurator, configured by the one the tree's
// application gives: both hand the same document to the migration.
TEST_F(auto_configuration_exch_test, configuration_hands_the_plan_over) {
  ha_info_c master, replica;
  world_2010(master, replica, false);
  const compared_s c = compare(master, replica);
  ASSERT_TRUE(c.needed && c.possible);

  migration_double_c services;
  auto_configuration_env_s with_double;
  with_double.services = &services;
  utl_stream_c message;
  EXPECT_TRUE(auto_configuration_c::autoconfig_replica(c.tree.c_str(), message, with_double));
  EXPECT_EQ(message.length(), 0u);
  ASSERT_EQ(services.calls, 1);
  const std::string first = services.given;
  EXPECT_NE(first.find("migration_doc_root"), std::string::npos);

  auto_configuration_exch14_c newer;
  newer.set_env(with_double);
  const utl_stream_c tree(c.tree.c_str(), c.tree.size());
  EXPECT_TRUE(newer._autoconfig_replica(tree, message));
  EXPECT_EQ(services.given, first);

  services.failures = {"first reason", "second reason"};
  EXPECT_FALSE(auto_configuration_c::autoconfig_replica(c.tree.c_str(), message, with_double));
  EXPECT_STREQ(message.c_str(), "first reason\nsecond reason\n");
}

// Names from the tree become directory objects: damaged ones stop the
// migration before the service manager sees the plan.
TEST_F(auto_configuration_exch_test, hostile_names_refused) {
  for (const std::string& bad : {std::string("Bad\nName"), std::string(65, 'x'), std::string("Tab\tName")}) {
    ha_info_c master, replica;
    world_2010(master, replica, false);
    code_database(replica, bad, "E07", "C:\\bad");
    const compared_s c = compare(master, replica);
    migration_double_c services;
    auto_configuration_env_s with_double;
    with_double.services = &services;
    utl_stream_c message;
    EXPECT_FALSE(auto_configuration_c::autoconfig_replica(c.tree.c_str(), message, with_double));
    EXPECT_EQ(services.calls, 0);
    EXPECT_NE(std::string(message.c_str()).find(message_c("ER06450").text()), std::string::npos);
  }
}

}  // namespace
