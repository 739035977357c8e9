// The Exchange record: its stores and storage groups as XML, the whole
// record's document both ways, the corrections, and the serial number.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "application_db/exch_db_tree.h"
#include "application_services/exchange_ha_info.h"
#include "application_services/ha_records.h"
#include "host_root_fixture.h"
#include "scenario_conf/db_conf.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// What a store writes, under a parent of its own.
std::string exr_store_xml(const ex2k_ha_mdb_c& store) {
  xml_tree_c tree;
  tree.add_child(new xml_item_c("p"), nullptr, true);
  EXPECT_NE(store.save_to_xml(tree.root()), nullptr);
  utl_stream_c out;
  tree.save_to_stream(out, false);
  return out.c_str() ? out.c_str() : "";
}

// The record's document under a "root" element.
std::string exr_document(ex2k_ha_info_c& record, xml_tree_c& tree) {
  tree.clear();
  tree.add_child(new xml_item_c("root"), nullptr, true);
  record.save_to_xml(tree.root());
  utl_stream_c out;
  tree.save_to_stream(out, false);
  return out.c_str() ? out.c_str() : "";
}

bool exr_load(xml_tree_c& tree, const std::string& text) { return tree.load_from_str(text.c_str(), false, true); }

ex2k_ha_mdb_c& exr_store(ex2k_storage_group_c& group, const std::string& name, bool mailbox, const std::string& edb) {
  auto store = group.new_store();
  auto* ha = static_cast<ex2k_ha_mdb_c*>(store.get());
  ha->cn_name = name;
  ha->distinguished_name = "CN=" + name + ",CN=SG";
  ha->private_mdb = mailbox;
  ha->edb_file = edb;
  group.stores.emplace_back(name, std::move(store));
  return *ha;
}

ex2k_ha_sg_c& exr_group(ex2k_ha_info_c& record, const std::string& name, const std::string& prefix) {
  auto group = record.new_storage_group();
  auto* ha = static_cast<ex2k_ha_sg_c*>(group.get());
  ha->cn_name = name;
  ha->base_name = prefix;
  record.storage_groups.emplace_back(prefix, std::move(group));
  return *ha;
}

// A 2003 or 2010 server with every field set.
void exr_fill(ex2k_ha_info_c& r, const char* serial) {
  r.cn_name = "EXCH1";
  r.distinguished_name = "CN=EXCH1,CN=Servers,CN=AG,CN=Org";
  r.data_path = "C:\\mdbdata";
  r.serial_number = serial;
  r.edition = "Enterprise";
  r.legacy_exchange_dn = "/o=Org/cn=EXCH1";
  r.install_path = "C:\\Exchsrvr";
  r.owa_internal_url = "https://in";
  r.owa_external_url = "https://out";
  r.exch_site_name = "Site";
  r.nlb_mode = 2;
  r.dns_domain_name = "corp.example";
  r.dns_host_name = "exch1.corp.example";
  r.operating_system = "Windows Server 2003";
  r.operating_system_sp = "Service Pack 2";
  r.operating_system_version = "5.2 (3790)";
  r.computer_type = 0x1008;
  r.oabs = {{"CN=OAB1", "CN=pub"}, {"CN=OAB2", ""}};
  r.rus = {"CN=RUS1"};
  r.routing_group = "CN=RG1";
  r.routing_group_master = "cn=exch1,cn=servers,cn=ag,cn=org";
  r.mta_database_path = "C:\\mtadata";
  r.mta_name = "Microsoft MTA";
  r.responsible_mta = "CN=Microsoft MTA,CN=EXCH1";
  r.info_store_name = "InformationStore";
  r.services = {{"MSExchangeIS", 0x10002}, {"SMTPSVC", 3}};
  r.additional_services = {{"W3SVC", 0x10002}, {"IISADMIN", 2}};
  r.foreign = true;
  r.local = false;
  r.ccr_cluster = true;
  r.is_hub_transport_server = r.is_mailbox_server = true;
  r.is_domain_admin = false;
  r.organizational_unit = "OU=Exchange";
  r.servers_data_path = "D:\\Data";
  r.disable_redirect_dns = true;
  ex2k_ha_sg_c& g = exr_group(r, "First Storage Group", "E00");
  g.log_file_path = "D:\\SG1";
  g.system_path = "D:\\SG1\\sys";
  g.circular_log = 1;
  g.log_file_size = 5120;
  g.zero_database = 1;
  g.foreign_in_replist = true;
  ex2k_ha_mdb_c& m = exr_store(g, "Mailbox Store", true, "D:\\SG1\\priv.edb");
  m.users_count = 7;
  m.is_mount = false;
  m.home_public_mdb = "CN=Public Store,CN=SG";
  m.use_oab = "CN=OAB1";
  ex2k_ha_mdb_c& p = exr_store(g, "Public Store", false, "D:\\SG1\\pub.edb");
  p.slv_file = "D:\\SG1\\pub.stm";
  p.owning_pf_tree = "CN=Public Folders";
  p.home_mdbs_of_pdb = {"CN=Mailbox Store,CN=First Storage Group,CN=InformationStore,CN=EXCH1,CN=Servers"};
  exr_group(r, "Second Storage Group", "E01");
}

class exchange_ha_record : public host_root_fixture {
 protected:
  void set_cfg(const std::string& text) {
    const std::string path = _root + "/haengine.cfg";
    std::ofstream(path) << text;
    ASSERT_TRUE(_cfg.read_this(path.c_str(), nullptr, true));
  }
  cfg_file_c _cfg;
};

}  // namespace

TEST_F(exchange_ha_record, StoresAndGroupsInTheirXmlForms) {
  // Stores read E, a, C come out a, C, E; defaults kept where attributes lack.
  xml_tree_c tree;
  ASSERT_TRUE(exr_load(tree,
                       "<storage_group cn_name=\"SG\" msExchESEParamBaseName=\"E00\"><mdbs_list>"
                       "<database_mdb cn_name=\"E\" users_count=\"3\" is_mount=\"0\" private_mdb=\"0\"/>"
                       "<database_mdb cn_name=\"a\"/><database_mdb cn_name=\"C\"><home_mdbs_of_pdb_list>"
                       "<home_mdbs_of_pdb_DN distinguishedName=\"CN=x\"/><home_mdbs_of_pdb_DN/>"
                       "</home_mdbs_of_pdb_list></database_mdb></mdbs_list></storage_group>"));
  ex2k_ha_sg_c group;
  ASSERT_TRUE(group.read_from_xml(tree.root()));
  std::vector<std::string> names;
  for (const auto& [name, store] : group.stores) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "C", "E"}));
  const auto& a = static_cast<const ex2k_ha_mdb_c&>(*group.stores[0].second);
  EXPECT_EQ(a.users_count, 0u);
  EXPECT_TRUE(a.is_mount);
  EXPECT_TRUE(a.private_mdb);
  const auto& c = static_cast<const ex2k_ha_mdb_c&>(*group.stores[1].second);
  EXPECT_EQ(c.home_mdbs_of_pdb, (std::vector<std::string>{"CN=x", ""}));
  const auto& e = static_cast<const ex2k_ha_mdb_c&>(*group.stores[2].second);
  EXPECT_EQ(e.users_count, 3u);
  EXPECT_FALSE(e.is_mount);
  EXPECT_FALSE(e.private_mdb);
  // A group without circular-log attribute keeps "not known" and writes it so.
  EXPECT_EQ(group.circular_log, 0xFFFFFFFFu);
  xml_item_c holder("holder");
  xml_item_c* written = group.save_to_xml(&holder);
  ASSERT_NE(written, nullptr);
  EXPECT_STREQ(written->attribute_text("msExchESEParamCircularLog"), "4294967295");
  EXPECT_STREQ(written->attribute_text("foreign_in_replist"), "0");
  // A store whose list is empty still writes the list.
  ex2k_ha_mdb_c lone;
  lone.cn_name = "lone";
  const std::string text = exr_store_xml(lone);
  EXPECT_NE(text.find("<home_mdbs_of_pdb_list"), std::string::npos) << text;
  EXPECT_NE(text.find("msExchESEParamCircularLog=\"0\""), std::string::npos) << text;
  EXPECT_NE(text.find("is_mount=\"1\""), std::string::npos) << text;
  EXPECT_EQ(lone.save_to_xml(nullptr), nullptr);
}

TEST_F(exchange_ha_record, AFullRecordReadBackByAFreshObjectIsEqual) {
  for (const char* serial : {"Version 6.5 (Build 7638.2)", "Version 14.1 (Build 218.15)"}) {
    SCOPED_TRACE(serial);
    ex2k_ha_info_c first;
    exr_fill(first, serial);
    xml_tree_c tree;
    const std::string written = exr_document(first, tree);
    ex2k_ha_info_c second;
    ASSERT_NE(second.read_from_xml(tree.root()), nullptr);
    EXPECT_TRUE(second.initialized);
    xml_tree_c again;
    EXPECT_EQ(exr_document(second, again), written);
    EXPECT_EQ(second.status_text(), first.status_text());
    EXPECT_EQ(second.service_start_type("smtpsvc"), 3u);
    EXPECT_EQ(second.service_start_type("MSExchangeSA"), 5u);
    EXPECT_TRUE(second.is_service_running("W3SVC"));
    EXPECT_FALSE(second.is_service_running("IISADMIN"));
  }
}

TEST_F(exchange_ha_record, TheDocumentFollowsTheVersionClass) {
  struct case_s {
    const char* serial;
    bool redirect, servers;
  } cases[] = {{"Version 6.5 (Build 7638.2)", false, false},
               {"Version 8.1 (Build 240.6)", false, false},
               {"Version 14.1 (Build 218.15)", true, true},
               {"Version 15.0 (Build 847.32)", false, true}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.serial);
    ex2k_ha_info_c record;
    exr_fill(record, c.serial);
    xml_tree_c tree;
    const std::string text = exr_document(record, tree);
    EXPECT_EQ(text.find("disable_redirect_dns=") != std::string::npos, c.redirect) << text;
    EXPECT_EQ(text.find("<exchange_servers_properties") != std::string::npos, c.servers) << text;
  }
  // Only the child naming this server exactly gives its data path and roles.
  xml_tree_c tree;
  ASSERT_TRUE(exr_load(
      tree,
      "<r><Exchange_server_information disable_redirect_dns=\"TRUE\"><exchange_computer_properties/>"
      "<exchange_server_properties cn_name=\"EXCH1\" serialNumber=\"Version 14.1 (Build 218.15)\"/>"
      "<MTA_properties/><security_attributes/><services_list/><additional_services_list/>"
      "<InformationStore name=\"IS\"><storage_group_list><storage_group msExchESEParamBaseName=\"E01\"/>"
      "<storage_group msExchESEParamBaseName=\"e00\"/></storage_group_list></InformationStore>"
      "<exchange_servers_properties><srv_name DataPath=\"nameless\"/>"
      "<srv_name srv_name=\"exch1\" DataPath=\"lower\"><exchange_server_properties IsDAGMember=\"1\"/></srv_name>"
      "<srv_name srv_name=\"EXCH1\" DataPath=\"D:\\own\"><exchange_server_properties IsMailboxServer=\"1\" "
      "OrganizationalUnit=\"OU=x\"/></srv_name></exchange_servers_properties></Exchange_server_information></r>"));
  ex2k_ha_info_c record;
  ASSERT_NE(record.read_from_xml(tree.root()), nullptr);
  EXPECT_EQ(record.get_data_path(), "D:\\own");
  EXPECT_TRUE(record.is_mailbox_server);
  EXPECT_FALSE(record.is_dag_member);
  EXPECT_EQ(record.organizational_unit, "OU=x");
  EXPECT_TRUE(record.get_disable_redirect_dns());
  ASSERT_EQ(record.storage_groups.size(), 2u);
  EXPECT_EQ(record.storage_groups[0].first, "e00");
  EXPECT_EQ(record.storage_groups[1].first, "E01");
}

TEST_F(exchange_ha_record, AMissingRequiredPartGivesNull) {
  const char* const parts[] = {"<exchange_computer_properties/>", "<exchange_server_properties cn_name=\"EX\"/>",
                               "<MTA_properties/>", "<security_attributes/>", "<services_list/>",
                               "<additional_services_list/>", "<InformationStore/>"};
  for (size_t left_out = 0; left_out <= std::size(parts); ++left_out) {
    std::string text = "<Exchange_server_information>";
    for (size_t i = 0; i < std::size(parts); ++i)
      if (i != left_out) text += parts[i];
    text += "</Exchange_server_information>";
    xml_tree_c tree;
    ASSERT_TRUE(exr_load(tree, text));
    ex2k_ha_info_c record;
    const bool read = record.read_from_xml(tree.root()) != nullptr;
    EXPECT_EQ(read, left_out == std::size(parts)) << text;
    EXPECT_EQ(record.initialized, read);
    if (left_out > 1) EXPECT_EQ(record.cn_name, "EX") << "what was read before stays";
  }
  xml_tree_c other;
  ASSERT_TRUE(exr_load(other, "<other/>"));
  ex2k_ha_info_c record;
  EXPECT_EQ(record.read_from_xml(other.root()), nullptr);
  EXPECT_EQ(record.read_from_xml(nullptr), nullptr);
}

namespace {

class exr_tree_manager_c : public ex2k_store_manager_i {
 public:
  bool init(const char*, utl_stream_c&) override { return true; }
  bool start_work_with_group(const char*, utl_stream_c&) override { return true; }
  bool get_dbs_status_list(std::vector<status_s>&, utl_stream_c&) override { return true; }
  void cancel_work_with_group() override {}
  void release() override {}
  bool list_pf_replicas_on_peer(const char*, const char*, const char*, std::vector<std::string>&,
                                utl_stream_c&) override {
    return true;
  }
  bool get_proper_owning_pf_tree(std::string& dn, utl_stream_c&) override {
    ++asked;
    dn = tree;
    return !tree.empty();
  }
  std::string tree = "CN=Proper Tree";
  int asked = 0;
};

}  // namespace

TEST_F(exchange_ha_record, OwningTreesAreRedressedWhenTheEngineSaysSo) {
  struct case_s {
    const char* setting;
    const char* proper;
    const char* empty_store_after;
    int lines;
  } cases[] = {{"IsUpdateRoutingTable = TRUE\n", "CN=Proper Tree", "CN=Proper Tree", 1},
               {"IsUpdateRoutingTable = False\n", "CN=Proper Tree", "", 0},
               {"IsUpdateRoutingTable = yes\n", "CN=Proper Tree", "", 0},
               {"Other = 1\n", "CN=Proper Tree", "", 0},
               {"IsUpdateRoutingTable = true\n", "", "", 0}};
  char buf[512];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File exchange_ha_gather.cpp +debug")) << buf;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.setting);
    set_cfg(c.setting);
    ex2k_ha_info_c record;
    ex2k_ha_sg_c& g = exr_group(record, "SG", "E00");
    exr_store(g, "mailbox", true, "m.edb");
    exr_store(g, "empty", false, "e.edb");
    exr_store(g, "set", false, "s.edb").owning_pf_tree = "CN=Own Tree";
    exr_tree_manager_c manager;
    manager.tree = c.proper;
    trace_capture_c trace;
    EXPECT_TRUE(record.redress_msExchOwningPFTree(&manager));
    const std::string text = trace.text();
    EXPECT_EQ(g.stores[0].second->owning_pf_tree, "");
    EXPECT_EQ(g.stores[1].second->owning_pf_tree, c.empty_store_after);
    EXPECT_EQ(g.stores[2].second->owning_pf_tree, "CN=Own Tree");
    int lines = 0;
    for (size_t at = text.find("save:redress IsUpdateRoutingTable to"); at != std::string::npos;
         at = text.find("save:redress IsUpdateRoutingTable to", at + 1))
      ++lines;
    EXPECT_EQ(lines, c.lines) << text;
    if (!*c.proper) EXPECT_NE(text.find("save:fail IsUpdateRoutingTable"), std::string::npos) << text;
  }
}

TEST_F(exchange_ha_record, TheRedirectionFlagOfExchange2010) {
  struct case_s {
    const char* setting;
    int version;
    bool disabled;
  } cases[] = {{"ExDisableRedirectDNS = false\n", 3, false}, {"ExDisableRedirectDNS = FALSE\n", 3, false},
               {"ExDisableRedirectDNS = No\n", 3, true},     {"Other = 1\n", 3, true},
               {"ExDisableRedirectDNS = False\n", 2, false}, {"ExDisableRedirectDNS = No\n", 4, false}};
  for (const case_s& c : cases) {
    set_cfg(c.setting);
    ex2k_ha_info_c record;
    record.set_redirect_dns_param(c.version);
    EXPECT_EQ(record.get_disable_redirect_dns(), c.disabled) << c.setting << " " << c.version;
  }
}

TEST_F(exchange_ha_record, Exchange2010StoresAreKeptByTheirCheckedDatabaseFiles) {
  auto tree_of = [](const std::string& text) {
    auto tree = std::make_unique<db_conf_c>();
    utl_stream_c t;
    t << text.c_str();
    EXPECT_TRUE(tree->load_from_text(t));
    return tree;
  };
  auto db = [](const char* name, const char* checked, const char* path, const char* file_checked = "True") {
    return std::string("<data type=\"title\" name=\"") + name + "\" checked=\"" + checked +
           "\"><data type=\"node\"><data type=\"arch\" name=\"EDB\" checked=\"" + file_checked + "\" path=\"" +
           path + "\"/></data></data>";
  };
  const std::string head = "<?xml version=\"1.0\"?><data type=\"dbinstance\" name=\"Exchange\">";
  struct case_s {
    const char* what;
    std::string tree;
    std::vector<std::string> kept;
  } cases[] = {
      {"no checked information-store root: every store goes",
       head + "<data type=\"ex2k_info_store_root\" checked=\"False\">" + db("DB1", "True", "E:\\db1.edb") +
           "</data></data>",
       {}},
      {"by the database file of each checked item, in prefix order",
       head + "<data type=\"ex2k_info_store_root\">" + db("DB1", "True", "e:\\DB1.EDB") +
           db("DB2", "False", "E:\\db2.edb") + db("DB3", "True", "E:\\db3.edb", "False") +
           db("DB4", "True", "E:\\db4.edb") + "</data></data>",
       {"DB4", "DB1"}},
      {"the first checked root only",
       head + "<data type=\"ex2k_info_store_root\">" + db("DB2", "True", "E:\\db2.edb") +
           "</data><data type=\"ex2k_info_store_root\">" + db("DB1", "True", "E:\\db1.edb") + "</data></data>",
       {"DB2"}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    ex2k_ha_info_c record;
    ex2k_ha_sg_c& g = exr_group(record, "DBs", "E00");
    const char* const names[] = {"DB1", "DB2", "DB3", "DB4"};
    const char* const prefixes[] = {"E03", "E01", "E02", "E00"};
    const char* const files[] = {"E:\\db1.edb", "E:\\db2.edb", "E:\\db3.edb", "E:\\db4.edb"};
    for (int i = 0; i < 4; ++i) exr_store(g, names[i], true, files[i]).base_name = prefixes[i];
    auto tree = tree_of(c.tree);
    ex2k_ha_info_c::uncheck_unchecked_items_by_db3(&record, tree.get());
    std::vector<std::string> kept;
    for (const auto& [name, store] : g.stores) kept.push_back(name);
    EXPECT_EQ(kept, c.kept);
  }
  ex2k_ha_info_c empty;
  auto tree = tree_of(head + "</data>");
  trace_capture_c trace;
  ex2k_ha_info_c::uncheck_unchecked_items_by_db3(&empty, tree.get());
  ex2k_ha_info_c::uncheck_unchecked_items_by_db3(nullptr, tree.get());
  ex2k_ha_info_c::uncheck_unchecked_items_by_db3(&empty, nullptr);
  EXPECT_TRUE(trace.holds("Running under incorrect state.")) << trace.text();
}

TEST_F(exchange_ha_record, StorageGroupsAreKeptByTheirCheckedPrefixNumber) {
  struct case_s {
    const char* bs;
    const char* checked;
    bool groups_only;
    std::vector<std::string> stores;  // of E02; none: the group is gone
  } cases[] = {{"2", "True", false, {"kept"}},           {"02", "True", false, {"kept"}},
               {"20", "True", false, {}},                {"2", "False", false, {}},
               {"02", "True", true, {"dropped", "kept"}}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.bs) + " " + c.checked + (c.groups_only ? " groups only" : ""));
    ex2k_ha_info_c record;
    ex2k_ha_sg_c& g = exr_group(record, "SG2", "E02");
    exr_store(g, "dropped", true, "d.edb");
    exr_store(g, "kept", true, "k.edb");
    db_conf_c tree;
    utl_stream_c t;
    t << (std::string("<?xml version=\"1.0\"?><data type=\"ex2k_info_store_root\"><data type=\"ex2k_info_store\" "
                      "bs=\"") +
          c.bs + "\" checked=\"" + c.checked +
          "\"><data type=\"title\" name=\"KEPT\"/><data type=\"title\" name=\"dropped\" checked=\"false\"/>"
          "</data></data>")
             .c_str();
    ASSERT_TRUE(tree.load_from_text(t));
    ex2k_uncheck_items_by_db_tree(&record, &tree, c.groups_only);
    std::vector<std::string> stores;
    for (const auto& [prefix, group] : record.storage_groups)
      for (const auto& [name, store] : group->stores) stores.push_back(name);
    EXPECT_EQ(record.storage_groups.empty(), c.stores.empty());
    EXPECT_EQ(stores, c.stores);
  }
}

TEST(exchange_serial_number, ItsParts) {
  struct case_s {
    const char* text;
    double version;
    unsigned build, revision, sp;
  } cases[] = {{"Version 6.5 (Build 7638.2: Service Pack 2)", 6.5, 7638, 2, 2},
               {"Version 8.3 (Build 83.6)", 8.3, 83, 6, 0},
               {"Version 14.1 (Build 218.15: Service Pack 1)", 14.1, 218, 15, 1},
               {"", 6.0, 0, 0, 0},
               {"Version", 6.0, 0, 0, 0},
               {"Version x (Build 1.2)", 6.0, 0, 0, 0},
               {"Version 6.0 (Build 99999999999999.2: Service Pack 3)", 6.0, 0xFFFFFFFFu, 2, 3}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.text);
    const ex2k_serial_s s = ex2k_parse_serial_number(c.text);
    EXPECT_DOUBLE_EQ(s.version, c.version);
    EXPECT_EQ(s.build, c.build);
    EXPECT_EQ(s.build_revision, c.revision);
    EXPECT_EQ(s.service_pack, c.sp);
  }
  ex2k_ha_migration_c record;
  record.serial_number = "Version 6.5 (Build 7638.2: Service Pack 2)";
  EXPECT_EQ(record.get_build(), 7638u);
  EXPECT_EQ(record.get_build_revision(), 2u);
  EXPECT_EQ(record.get_service_pack(), 2u);
  record.serial_number = "Version 6.5 (Build 6944.4)";
  EXPECT_EQ(record.get_build(), 6944u);
  EXPECT_EQ(record.get_service_pack(), 0u);
}
