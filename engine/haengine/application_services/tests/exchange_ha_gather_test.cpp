// The Exchange record gathered on a 2003 host: the server read from a private
// directory (slapd), the host's services on the service stand-in, the store
// manager a double that says which stores are mounted.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "application_services/exchange_ha_info.h"
#include "application_services/exchange_support.h"
#include "application_services/ha_info.h"
#include "application_services/ha_records.h"
#include "directory/directory.h"
#include "exch_org_ldif.h"
#include "ms_cluster/ms_cluster.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "slapd_domain_member.h"
#include "slapd_member_suite.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

typedef exch_org_ldif_c exg_org_t;

class exg_exchange_2003_c : public exchange_support_i {
 public:
  uint32_t version_class() override { return 1; }
  bool read_directory(ex2k_ha_migration_c&, const std::string&, bool, std::string*) override { return false; }
  bool init_info(const std::string&, const std::string&, bool, std::string*, std::string*) override { return false; }
  void restart_helper_service() override {}
};

// Every store of a group is listed with the mount state of the table
// (mounted when not named); the replica listing answers per group.
class exg_store_manager_c : public ex2k_store_manager_i {
 public:
  bool init(const char* server, utl_stream_c&) override {
    opened = server;
    return open_ok;
  }
  bool start_work_with_group(const char* group, utl_stream_c&) override {
    _group = group;
    groups.push_back(group);
    return true;
  }
  bool get_dbs_status_list(std::vector<status_s>& out, utl_stream_c&) override {
    for (const auto& [name, mounted] : stores.count(_group) ? stores[_group] : std::map<std::string, bool>{})
      out.push_back({name, name.find("Public") != std::string::npos, mounted});
    return true;
  }
  void cancel_work_with_group() override { ++cancelled; }
  void release() override { ++released; }
  bool list_pf_replicas_on_peer(const char* peer, const char* server, const char* group,
                                std::vector<std::string>& out, utl_stream_c&) override {
    pf_asked.push_back(std::string(peer) + "|" + server + "|" + group);
    if (std::string(group) == "First Storage Group") out.push_back("/Public Folders/Shared");
    return true;
  }
  bool get_proper_owning_pf_tree(std::string&, utl_stream_c&) override { return false; }

  bool open_ok = true;
  std::map<std::string, std::map<std::string, bool>> stores;  // group -> store -> mounted
  std::string opened;
  std::vector<std::string> groups, pf_asked;
  int cancelled = 0, released = 0;

 private:
  std::string _group;
};

// A node of a running cluster whose Exchange virtual server is online or not.
class exg_cluster_c : public ms_cluster_c {
 public:
  bool is_cluster() override { return true; }
  bool is_db_online_by_name(const char* name) override {
    asked = name;
    return online;
  }
  bool online = false;
  std::string asked;
};

class exchange_ha_gathering : public slapd_member_suite<host_root_fixture> {
 protected:
  void SetUp() override {
    slapd_member_suite::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    std::ofstream(_root + "/services/journal");
    ASSERT_TRUE(s_dir->reset(organisation().text())) << s_dir->log();
  }
  static void install(const char* name, bool running) {
    plat::scm::service_config_s c{name, name, std::string("\"/opt/") + name + "\" -s"};
    c.start_type = plat::scm::SERVICE_AUTO_START;
    ASSERT_TRUE(plat::scm::create_service(c)) << name;
    ASSERT_TRUE(plat::scm::set_start_script(name, {0, 0}));
    if (running) ASSERT_TRUE(plat::scm::start_service(name, {})) << name;
  }
  static std::string user(const std::string& name) { return "CN=" + name + ",CN=Users," + exg_org_t::base; }

  // EXCH1 with two storage groups; EXCH2 of the same organisation with its own.
  static exg_org_t organisation() {
    exg_org_t o;
    o.server("EXCH1", "Version 6.5 (Build 7638.2: Service Pack 2)", {"NCACN_IP_TCP:exch1.corp.example"});
    o.information_store("EXCH1");
    o.storage_group("EXCH1", "Second Storage Group", "E01", "D:\\SG2");
    o.storage_group("EXCH1", "First Storage Group", "E00", "D:\\SG1");
    o.store("EXCH1", "First Storage Group", "Mailbox Store (EXCH1)", true, "D:\\SG1\\priv1.edb",
            {{"msExchSLVFile", "D:\\SG1\\priv1.stm"},
             {"homeMDBBL", user("Alice")},
             {"homeMDBBL", user("Bob\\, Jr")},
             {"homeMDBBL", user("SystemMailbox{1F05A927-3B2C-4E5D-9F6A-7B8C9D0E1F2A}")},
             {"homeMDBBL", user("Microsoft System Attendant")}});
    o.store("EXCH1", "First Storage Group", "Public Folder Store (EXCH1)", false, "D:\\SG1\\pub1.edb",
            {{"msExchOwningPFTree", "CN=Public Folders"}});
    o.store("EXCH1", "Second Storage Group", "Store2", true, "D:\\SG2\\s2.edb", {{"homeMDBBL", user("Carol")}});
    o.server("EXCH2", "Version 6.5 (Build 7638.2)", {});
    o.information_store("EXCH2");
    o.storage_group("EXCH2", "First Storage Group", "E00", "F:\\SG1");
    o.store("EXCH2", "First Storage Group", "Mailbox Store (EXCH2)", true, "F:\\priv.edb",
            {{"homeMDBBL", user("Dave")}});
    o.computer("EXCH1", "Windows Server 2003");
    return o;
  }
  // Group, store: mounted, users.
  static std::vector<std::string> stores_of(const ex2k_ha_info_c& r) {
    std::vector<std::string> out;
    for (const auto& [prefix, g] : r.storage_groups)
      for (const auto& [name, s] : g->stores) {
        const auto& ha = static_cast<const ex2k_ha_mdb_c&>(*s);
        out.push_back(prefix + " " + name + " " + s->edb_file + (ha.is_mount ? " mounted " : " dismounted ") +
                      std::to_string(ha.users_count));
      }
    return out;
  }
};

}  // namespace

TEST_F(exchange_ha_gathering, StoresMailboxesAndServicesOfA2003Server) {
  const std::vector<std::string> all_mounted = {
      "E00 Mailbox Store (EXCH1) D:\\SG1\\priv1.edb mounted 2",
      "E00 Public Folder Store (EXCH1) D:\\SG1\\pub1.edb mounted 0",
      "E01 Store2 D:\\SG2\\s2.edb mounted 1"};
  struct case_s {
    const char* what;
    bool installed, running;
    int cluster;  // 0 none, 1 offline, 2 online
    const char* peer;
    std::vector<std::string> stores;
    std::vector<std::string> pf_asked;
  } cases[] = {
      {"no information store service: counts from the directory", false, false, 0, "exch2.corp.example", all_mounted,
       {}},
      {"the service stopped: counts from the directory", true, false, 0, "exch2.corp.example", all_mounted, {}},
      {"a cluster node, the server offline: counts from the directory", true, true, 1, "exch2", all_mounted, {}},
      {"the service running: mount states from the store manager",
       true,
       true,
       0,
       "exch2.corp.example",
       {"E00 Mailbox Store (EXCH1) D:\\SG1\\priv1.edb dismounted 2",
        "E00 Public Folder Store (EXCH1) D:\\SG1\\pub1.edb mounted 0", "E01 Store2 D:\\SG2\\s2.edb mounted 1"},
       {"exch2|EXCH1|First Storage Group", "exch2|EXCH1|Second Storage Group"}},
      {"a cluster node, the server online: mount states; a bare peer name: no public-folder check",
       false,
       false,
       2,
       "exch2",
       {"E00 Mailbox Store (EXCH1) D:\\SG1\\priv1.edb dismounted 2",
        "E00 Public Folder Store (EXCH1) D:\\SG1\\pub1.edb mounted 0", "E01 Store2 D:\\SG2\\s2.edb mounted 1"},
       {}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"MSExchangeIS", "W3SVC"}) plat::scm::delete_service(name);
    if (c.installed) install("MSExchangeIS", c.running);
    install("W3SVC", true);
    ex2k_ha_migration_c record;
    utl_stream_c err;
    ASSERT_TRUE(record.init("EXCH1", false, err, nullptr)) << err.c_str();
    exg_exchange_2003_c exchange;
    exg_store_manager_c manager;
    manager.stores["First Storage Group"] = {{"Mailbox Store (EXCH1)", false}, {"Public Folder Store (EXCH1)", true},
                                             {"Not A Store", false}};
    manager.stores["Second Storage Group"] = {{"store2", true}};
    exg_cluster_c cluster;
    cluster.online = c.cluster == 2;
    ex2k_ha_host_s host;
    host.exchange = &exchange;
    host.store_manager = &manager;
    if (c.cluster) host.cluster = &cluster;
    record.init_ex(c.peer, host);
    EXPECT_EQ(cluster.asked, c.cluster ? "EXCH1" : "");
    EXPECT_EQ(stores_of(record), c.stores);
    EXPECT_EQ(manager.pf_asked, c.pf_asked);
    const bool used = c.cluster ? c.cluster == 2 : c.installed && c.running;
    EXPECT_EQ(manager.opened, used ? "EXCH1" : "");
    EXPECT_EQ(manager.cancelled, used ? 2 : 0);
    EXPECT_EQ(manager.released, used ? 1 : 0);
    const auto& first = static_cast<const ex2k_ha_sg_c&>(*record.storage_groups[0].second);
    const auto& second = static_cast<const ex2k_ha_sg_c&>(*record.storage_groups[1].second);
    EXPECT_EQ(first.foreign_in_replist, !c.pf_asked.empty());
    EXPECT_FALSE(second.foreign_in_replist);
    EXPECT_EQ(record.is_service_running("MSExchangeIS"), c.installed && c.running);
    EXPECT_EQ(record.service_start_type("MSExchangeIS"), c.installed ? 2u : 4u);  // preset when unreadable
    ASSERT_EQ(record.additional_services.size(), 2u);
    EXPECT_EQ(record.additional_services[0].name, "W3SVC");
    EXPECT_TRUE(record.additional_services[0].running());
    EXPECT_EQ(record.additional_services[1].name, "IISADMIN");
    EXPECT_EQ(record.additional_services[1].start_type(), 4u) << "not installed";
    EXPECT_EQ(first.log_file_path + " " + first.system_path, "D:\\SG1 D:\\SG1\\sys");
  }
  // A server the store manager cannot open: counts only, the manager released.
  install("MSExchangeIS", true);
  ex2k_ha_migration_c record;
  utl_stream_c err;
  ASSERT_TRUE(record.init("EXCH1", false, err, nullptr)) << err.c_str();
  exg_exchange_2003_c exchange;
  exg_store_manager_c manager;
  manager.open_ok = false;
  ex2k_ha_host_s host;
  host.exchange = &exchange;
  host.store_manager = &manager;
  record.init_ex(nullptr, host);
  EXPECT_EQ(stores_of(record), all_mounted);
  EXPECT_TRUE(manager.groups.empty());
  EXPECT_EQ(manager.released, 1);
}

namespace {

// This host's Exchange layer on a host whose information store says 2003.
class exg_host_2003_c : public exchange_host_support_c {
 public:
  uint32_t version_class() override { return 1; }
};

}  // namespace

TEST_F(exchange_ha_gathering, TheHostHaInformationOfAnExchangeReplicaCarriesItsRecord) {
  exg_host_2003_c exchange;
  ha_info_params_s params;
  params.get_info_flags = 14;
  params.server_type = 1;
  params.master_fqdn = "exch2.corp.example";
  params.replica_fqdn = "exch1.corp.example";
  ha_info_c info;
  info.set_exchange(&exchange);
  ASSERT_TRUE(info.init(params));
  EXPECT_EQ(info.exchange_record.cn_name, "EXCH1");
  EXPECT_FALSE(info.exchange_record.get_disable_redirect_dns());
  xml_tree_c tree;
  info.save_to_xml(tree);
  xml_item_c* record = xml_tree_find(tree.root(), "Exchange_server_information", true);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->attribute_text("disable_redirect_dns"), nullptr);
  std::vector<std::string> stores;
  for (xml_item_c* g = xml_tree_find(record, "storage_group_list", true)->first_child_item(); g;
       g = g->next_sibling_item())
    for (xml_item_c* s = g->child_named("mdbs_list")->first_child_item(); s; s = s->next_sibling_item())
      stores.push_back(std::string(g->attribute_text("msExchESEParamBaseName")) + " " + s->attribute_text("cn_name") +
                       " " + s->attribute_text("users_count"));
  EXPECT_EQ(stores, (std::vector<std::string>{"E00 Mailbox Store (EXCH1) 2", "E00 Public Folder Store (EXCH1) 0",
                                              "E01 Store2 1"}));
}
