// The SharePoint record: gathered from a host that grows from no SharePoint
// to a farm member (registry, the farm link's farm file, the services'
// stand-in), its XML form read back, what documents from elsewhere give, and
// the same-farm test.
#include "application_services/sps_ha_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "scenario_conf/db_conf.h"
#include "sharepoint_iis/sps_support.h"
#include "spfarm/spfarm.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "sps_component.h"

namespace {

const char* const sps_test_ext = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0";
// The database password as the farm's DSN holds it.
const char* const sps_test_secret = "Zq9=secret";

class sps_ha_info_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    ha_test::place_sps_component();
    plat::domain_config_s c;
    c.computer = "SP1";
    c.dns_host = "sp1";
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  static void reg(const std::string& key, const char* name, const std::string& value) {
    const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
    ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))));
  }
  static void write(const std::string& rel, const std::string& text) {
    const std::string path = plat::host_path(rel);
    plat::make_dirs(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary) << text;
  }
  static void service(const char* name, uint32_t start_type, bool running, const char* account) {
    plat::scm::service_config_s c{name, name, std::string("\"/opt/") + name + "\" -s"};
    c.start_type = start_type;
    c.account = account;
    ASSERT_TRUE(plat::scm::create_service(c)) << name;
    ASSERT_TRUE(plat::scm::set_start_script(name, {0, 0}));
    if (running) ASSERT_TRUE(plat::scm::start_service(name, {})) << name;
  }
  static std::string document(const sps_ha_info_c& record) {
    xml_tree_c t;
    t.add_child(new xml_item_c("System_information_data"), nullptr, true);
    EXPECT_TRUE(record.save_to_xml(t.root()));
    utl_stream_c text;
    t.save_to_stream(text, false);
    return text.c_str();
  }
  static bool read(sps_ha_info_c& record, const std::string& text) {
    xml_tree_c t;
    EXPECT_TRUE(t.load_from_str(text.c_str(), false, true)) << text;
    return record.read_from_xml(t.root());
  }
  // The element's attributes "name=value" in order and its children's tags.
  static std::pair<std::vector<std::string>, std::vector<std::string>> element(const std::string& text) {
    xml_tree_c t;
    EXPECT_TRUE(t.load_from_str(text.c_str(), false, true)) << text;
    const xml_item_c* item = t.root() ? xml_tree_find(t.root(), "MSSP_Server", true) : nullptr;
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    if (!item) return out;
    for (size_t i = 0; i < item->attribute_count(); ++i) {
      const labeled_value_c* a = item->attribute_at(i);
      utl_stream_c v;
      item->read_attribute_text(a->get_label(), v);
      out.first.push_back(std::string(a->get_label()) + "=" + (v.c_str() ? v.c_str() : ""));
    }
    for (const xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) out.second.push_back(c->name());
    return out;
  }
};

std::vector<std::string> sps_test_basic(const char* installed, const char* type, const char* name,
                                        const char* configured, const char* version) {
  return {std::string("installed=") + installed, std::string("server_type=") + type,
          std::string("server_name=") + name,    std::string("configured=") + configured,
          "db_role=false",                        "wfe_role=false",
          "is_com_plus_init=true",                std::string("version=") + version};
}

}  // namespace

// No SharePoint, then SharePoint outside a farm, then a farm member: what
// init answers and what each writes; the member's document read back.
TEST_F(sps_ha_info_test, a_host_from_no_sharepoint_to_a_farm_member) {
  db_conf_c conf;
  {
    sps_ha_info_c none;
    EXPECT_FALSE(none.init(&conf));
    EXPECT_FALSE(none.installed);
    const auto [attrs, children] = element(document(none));
    EXPECT_EQ(attrs, sps_test_basic("false", "", "", "false", "0.0.0.0"));
    EXPECT_TRUE(children.empty());
  }
  reg(sps_test_ext, "Location", "C:\\SP14\\");
  reg(std::string(sps_test_ext) + "\\WSS", "ServerRole", "WFE");
  write("drives/C/SP14/BIN/stsadm.exe", "x");
  reg("SOFTWARE\\Microsoft\\Office Server\\14.0", "BuildVersion", "14.0.4762.1000");
  {
    sps_ha_info_c outside;
    EXPECT_FALSE(outside.init(&conf));
    EXPECT_TRUE(outside.installed);
    EXPECT_FALSE(outside.configured);
    EXPECT_EQ(outside.server_type, "WFE");
    EXPECT_EQ(outside.server_name, "SP1");
    EXPECT_EQ(std::vector<uint32_t>(outside.version, outside.version + 4),
              (std::vector<uint32_t>{14, 0, 4762, 1000}));
    const auto [attrs, children] = element(document(outside));
    EXPECT_EQ(attrs, sps_test_basic("true", "WFE", "SP1", "false", "14.0.4762.1000"));
    EXPECT_TRUE(children.empty());
  }

  reg(std::string(sps_test_ext) + "\\Secure\\ConfigDB", "dsn",
      std::string("Data Source=SQL1\\FARM;Initial Catalog=SharePoint_Config;User ID=spdb;Password=") +
          sps_test_secret);
  reg(std::string(sps_test_ext) + "\\Secure\\ConfigDB", "id", "{6A1E-0001}");
  spfarm::farm_s farm;
  farm.id = "{6A1E-0001}";
  farm.version[0] = 14;
  farm.servers = {{"SP1", 3}, {"SQL1", 0}};
  farm.services = {{"SP1", 0x2}, {"SQL1", 0x1}};
  farm.root.type = 1;
  farm.root.name = "Farm";
  write("spfarm/farm.xml", spfarm::farm_text(farm));
  service("SPTimerV4", plat::scm::SERVICE_AUTO_START, true, "CORP\\spfarm");
  service("SPAdminV4", plat::scm::SERVICE_DEMAND_START, false, "");
  utl_stream_c tree_text;
  tree_text << "<?xml version=\"1.0\"?><data type=\"sharepoint_root\" name=\"Farm\" server_role=\"db_role|wfe_role\"/>";
  ASSERT_TRUE(conf.load_from_text(tree_text));

  sps_ha_info_c member;
  std::string text;
  {
    trace_capture_c trace;
    ASSERT_TRUE(member.init(&conf));
    text = document(member);
    const std::string printed = member.status_text();
    EXPECT_EQ(printed.find(sps_test_secret), std::string::npos) << printed;
    EXPECT_FALSE(trace.holds(sps_test_secret));
  }
  EXPECT_TRUE(member.configured);
  EXPECT_TRUE(member.db_role);
  EXPECT_TRUE(member.wfe_role);
  EXPECT_TRUE(member.is_com_plus_init);
  EXPECT_EQ(member.servers, (std::vector<std::string>{"SP1", "SQL1"}));
  ASSERT_NE(member.farm(), nullptr);
  EXPECT_EQ(member.farm()->db_inst, "SQL1\\FARM");
  EXPECT_EQ(member.farm()->config_db, "SharePoint_Config");
  EXPECT_EQ(member.farm()->farm_id, "{6A1E-0001}");
  EXPECT_EQ(member.farm()->sql_auth, 1);
  EXPECT_EQ(member.get_service_state("SPTimerV4"), 2u);
  EXPECT_TRUE(member.is_service_run("SPTimerV4"));
  EXPECT_EQ(member.get_service_state("SPAdminV4"), 3u);
  EXPECT_FALSE(member.is_service_run("SPAdminV4"));
  EXPECT_EQ(member.get_service_state("OSearch14"), 5u);
  bool farm_account = false;
  for (const auto& [name, account] : member.service_accounts) farm_account |= name == "SPTimerV4" && account == "CORP\\spfarm";
  EXPECT_TRUE(farm_account);

  // No files to protect: no path list. The password goes sealed under the
  // deployment's key, never in clear; the replica opens it.
  const auto [attrs, children] = element(text);
  EXPECT_EQ(children,
            (std::vector<std::string>{"MSSP_Service_list_win", "MSSP_Server_list", "MSSP_Service_Account_list"}));
  bool password = false;
  for (const std::string& a : attrs) password |= a.rfind("db_pwd=", 0) == 0 && a.size() > 7;
  EXPECT_TRUE(password);
  EXPECT_EQ(text.find(sps_test_secret), std::string::npos);
  sps_ha_info_c back;
  EXPECT_TRUE(read(back, text));
  EXPECT_TRUE(back.paths.empty());
  EXPECT_EQ(back.servers, member.servers);
  EXPECT_EQ(back.services, member.services);
  EXPECT_EQ(back.service_accounts, member.service_accounts);
  EXPECT_TRUE(sps_ha_info_c::is_same_sps_farm(back.farm(), member.farm()));
  EXPECT_EQ(back.farm()->db_pwd, sps_test_secret);
  EXPECT_EQ(document(back), text);
}

// What documents from elsewhere give.
TEST_F(sps_ha_info_test, documents_from_elsewhere) {
  std::string sealed;
  ASSERT_TRUE(sps_seal_secret("p", sealed));
  const std::string member =
      "<r><MSSP_Server installed=\"TRUE\" configured=\"true\" db_role=\"yes\" wfe_role=\"True\" server_type=\"WFE\" "
      "version=\"14.0.6\" db_inst=\"SQL1\" config_db=\"Cfg\" farm_id=\"F\" db_pwd=\"" + sealed + "\">"
      "<MSSP_Service_list_win><MSSP_Service_win service_name=\"SPTimerV4\" sps_service_int=\"65538\"/>"
      "<x service_name=\"SPAdminV4\"/></MSSP_Service_list_win>"
      "<MSSP_Path_list><path value=\"C:\\a\"/><path/><other value=\"C:\\b\"/></MSSP_Path_list>"
      "<MSSP_Server_list><mssp_server name=\"SP1\"/><MSSP_Server/><Other name=\"SP2\"/>"
      "<MSSP_Server name=\"SP3\"/></MSSP_Server_list>"
      "<MSSP_Service_Account_list><MSSP_Service_win service_name=\"SPTimerV4\" sps_service_account=\"CORP\\f\"/>"
      "<MSSP_Service_win service_name=\"half\"/><other service_name=\"x\" sps_service_account=\"y\"/>"
      "<MSSP_Service_win service_name=\"late\" sps_service_account=\"z\"/></MSSP_Service_Account_list>"
      "<mssp_service role_mark=\"6\" search_pwd=\"q\"><osearch role=\"1\"/></mssp_service>"
      "</MSSP_Server></r>";
  sps_ha_info_c record;
  ASSERT_TRUE(read(record, member));
  EXPECT_TRUE(record.installed);
  EXPECT_FALSE(record.db_role);
  EXPECT_TRUE(record.wfe_role);
  EXPECT_FALSE(record.is_com_plus_init);
  EXPECT_EQ(std::vector<uint32_t>(record.version, record.version + 4), (std::vector<uint32_t>{14, 0, 6, 0}));
  EXPECT_EQ(record.services,
            (std::vector<std::pair<std::string, uint32_t>>{{"SPTimerV4", 65538}, {"SPAdminV4", 0}}));
  EXPECT_EQ(record.paths, (std::vector<std::string>{"C:\\a", "C:\\b"}));
  // The server list stops at the first child of another tag.
  EXPECT_EQ(record.servers, (std::vector<std::string>{"SP1"}));
  EXPECT_EQ(record.service_accounts, (std::vector<std::pair<std::string, std::string>>{{"SPTimerV4", "CORP\\f"}}));
  ASSERT_NE(record.services_record(), nullptr);
  EXPECT_EQ(record.services_record()->role_mark, 6u);
  ASSERT_NE(record.farm(), nullptr);
  EXPECT_EQ(record.farm()->db_inst, "SQL1");
  EXPECT_EQ(record.farm()->db_pwd, "p");
  // Written back: the services' settings kept as they came, nothing of them printed.
  const std::string text = document(record);
  EXPECT_NE(text.find("search_pwd=\"q\""), std::string::npos) << text;
  EXPECT_NE(text.find("<osearch role=\"1\"/>"), std::string::npos) << text;
  EXPECT_EQ(record.status_text().find("search_pwd"), std::string::npos);
  sps_ha_info_c back;
  EXPECT_TRUE(read(back, text));
  EXPECT_EQ(document(back), text);

  // Not configured: the basic attributes only, the lists left alone.
  EXPECT_TRUE(read(record, "<MSSP_Server installed=\"true\" configured=\"false\" version=\"x\"><MSSP_Server_list>"
                           "<MSSP_Server name=\"other\"/></MSSP_Server_list></MSSP_Server>"));
  EXPECT_FALSE(record.configured);
  EXPECT_EQ(record.servers, (std::vector<std::string>{"SP1"}));
  EXPECT_EQ(record.version[2], 6u);
  EXPECT_FALSE(read(record, "<r><MSSP_Service/></r>"));
}

TEST(sps_ha_info, farms_are_the_same_by_instance_database_and_id_without_case) {
  sps_farm_config_s a;
  a.db_inst = "SQL1\\FARM";
  a.config_db = "SharePoint_Config";
  a.farm_id = "{6a1e-00ab}";
  a.server = "SP1";
  const struct {
    const char* db_inst;
    const char* config_db;
    const char* farm_id;
    bool same;
  } cases[] = {
      {"SQL1\\FARM", "SharePoint_Config", "{6A1E-00AB}", true},
      {"sql1\\farm", "SHAREPOINT_CONFIG", "{6a1e-00ab}", true},
      {"SQL2\\FARM", "SharePoint_Config", "{6a1e-00ab}", false},
      {"SQL1\\FARM", "Other", "{6a1e-00ab}", false},
      {"SQL1\\FARM", "SharePoint_Config", "{6a1e-00ac}", false},
  };
  for (const auto& c : cases) {
    sps_farm_config_s b;
    b.db_inst = c.db_inst;
    b.config_db = c.config_db;
    b.farm_id = c.farm_id;
    b.server = "SP2";
    EXPECT_EQ(sps_ha_info_c::is_same_sps_farm(&a, &b), c.same) << c.db_inst << " " << c.config_db << " " << c.farm_id;
  }
  EXPECT_FALSE(sps_ha_info_c::is_same_sps_farm(&a, nullptr));
  EXPECT_FALSE(sps_ha_info_c::is_same_sps_farm(nullptr, &a));
  EXPECT_FALSE(sps_ha_info_c::is_same_sps_farm(nullptr, nullptr));
}
