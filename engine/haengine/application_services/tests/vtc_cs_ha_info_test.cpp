// The vCenter and management-service records of the host HA information:
// gathered on a host of the test's own (registry, services, configuration
// files, vpxd.exe as a script), written, read back, printed and compared.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "application_services/app_record_services.h"
#include "application_services/cs_ha_info.h"
#include "application_services/vtc_ha_info.h"
#include "host_root_fixture.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "scenario_conf/db_conf.h"
#include "trace_capture_scope.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

void app_test_reg(const std::string& key, const std::string& name, const std::string& value) {
  const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
  ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t((v.size() + 1) * 2)))
      << key << " " << name;
}

template <class record_t>
std::string app_test_doc(const record_t& record) {
  xml_tree_c tree;
  tree.add_child(new xml_item_c("System_information_data"), nullptr, true);
  EXPECT_TRUE(record.save_to_xml(tree.root()));
  utl_stream_c text;
  tree.save_to_stream(text, false);
  return text.c_str();
}

xml_item_c* app_test_load(xml_tree_c& tree, const std::string& text) {
  EXPECT_TRUE(tree.load_from_str(text.c_str(), false, true)) << text;
  return tree.root();
}

constexpr const char* vtc_test_key = "SOFTWARE\\VMware, Inc.\\VMware VirtualCenter";
constexpr const char* vtc_test_secret = "stored-Secret-9";

class vtc_test_services_c : public app_record_services_i {
 public:
  bool mssql_services(const char*, std::vector<std::string>&) override { return false; }
  bool oracle_services(const char*, std::vector<std::string>&) override { return false; }
  bool vcenter_services(db_conf_c*, std::vector<std::string>& names) override {
    names = {"vpxd", "vctomcat"};
    return true;
  }
};

class app_records_host : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reg_set_64bit_system(true);
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
  }
  void TearDown() override {
    plat::reg_set_64bit_system(true);
    host_root_fixture::TearDown();
  }
  void place(const std::string& rel, const std::string& content) {
    plat::make_dirs(host(rel.substr(0, rel.rfind('/'))));
    put(rel, content);
  }
  // vCenter's key with a SQL Server data source on this host, vpxd.exe a script.
  void install_vcenter(const std::string& key) {
    app_test_reg(key, "InstalledVersion", "5.0.0");
    app_test_reg(key, "InstallPath", "C:\\Program Files\\VMware\\VirtualCenter Server\\");
    app_test_reg(key, "heartbeatPort", "902");
    app_test_reg(key, "HttpProxyPort", "80");
    app_test_reg(key, "HttpsProxyPort", "443");
    app_test_reg(key, "WebCenterPort", "8443");
    app_test_reg(key, "LicensePath", "27000@lic1");
    app_test_reg(key, "managedIP", "10.0.0.9");
    app_test_reg(key + "\\DB", "1", "VCDB");
    app_test_reg(key + "\\DB", "2", "vpxuser");
    app_test_reg(key + "\\DB", "3", vtc_test_secret);
    app_test_reg(key + "\\DB", "4", "SQL Native Client");
    const std::string odbc = "SOFTWARE\\ODBC\\ODBC.INI\\VCDB";
    app_test_reg(odbc, "Driver", "C:\\Windows\\system32\\sqlncli.dll");
    app_test_reg(odbc, "Server", "localhost\\VIM_SQLEXP");
    app_test_reg(odbc, "Database", "VIM_VCDB");
    app_test_reg(odbc, "Trusted_Connection", "yes");
    const std::string vpxd = "Program Files/VMware/VirtualCenter Server/vpxd.exe";
    place(vpxd, "#!/bin/sh\n[ \"$1\" = -v ] && echo 'VMware VirtualCenter 5.0.0 build-455964'\n");
    ::chmod(host(vpxd).c_str(), 0755);
  }
  void running_service(const std::string& name, uint32_t start) {
    plat::scm::service_config_s c{name, name, "\"C:/svc/" + name + ".exe\""};
    c.start_type = start;
    ASSERT_TRUE(plat::scm::create_service(c));
    ASSERT_TRUE(plat::scm::start_service(name, {}));
  }
};

}  // namespace

// Nothing installed: the element with every attribute empty or 0 and an
// empty service list, the first failure traced.
TEST_F(app_records_host, VCenterAbsentLeavesTheElementEmpty) {
  vtc_ha_info_c record;
  trace_capture_c trace;
  vtc_test_services_c services;
  record.init(nullptr, &services);
  EXPECT_TRUE(trace.holds("Unable to detect vCenter information. "));
  EXPECT_TRUE(record.services.empty());
  xml_tree_c tree;
  xml_item_c* vc = app_test_load(tree, app_test_doc(record))->first_child_item();
  ASSERT_TRUE(vc && vc->name_equals("vCenter"));
  const char* zero[] = {"vtc_is_trusted_connection_for_sql", "vtc_is_db_distributed", "vtc_db_type", "vtc_is_lic_used",
                        "vtc_is_lic_distributed"};
  ASSERT_EQ(vc->attribute_count(), 22u);
  for (size_t i = 0; i < vc->attribute_count(); ++i) {
    const char* name = vc->attribute_at(i)->get_label();
    bool number = false;
    for (const char* z : zero) number = number || std::string(name) == z;
    EXPECT_STREQ(vc->attribute_text(name), number ? "0" : "") << name;
  }
  ASSERT_TRUE(vc->first_child_item());
  EXPECT_TRUE(vc->first_child_item()->name_equals("vtc_services_root"));
  EXPECT_FALSE(vc->first_child_item()->first_child_item());
}

// An installation with its SQL Server database on this host: every setting,
// the services, the password as stored in the document only.
TEST_F(app_records_host, VCenterInstalledCarriesItsSettingsAndKeepsThePasswordOutOfTraces) {
  install_vcenter(vtc_test_key);
  running_service("vpxd", plat::scm::SERVICE_AUTO_START);

  vtc_ha_info_c record;
  vtc_test_services_c services;
  trace_capture_c trace;
  record.init(nullptr, &services);
  const std::string printed = record.status_text();
  const std::string traced = trace.text();
  EXPECT_EQ(record.version, "VMware VirtualCenter 5.0.0 build-455964");
  EXPECT_EQ(record.install_path, "C:\\Program Files\\VMware\\VirtualCenter Server\\");
  EXPECT_EQ(record.odbc_dsn, "VCDB");
  EXPECT_TRUE(record.trusted_connection);
  EXPECT_FALSE(record.db_distributed);
  EXPECT_EQ(record.db_type, 1);
  EXPECT_EQ(record.db_name, "VIM_VCDB");
  EXPECT_EQ(record.db_instance_name, "VIM_SQLEXP");
  EXPECT_EQ(record.db_user_name, "vpxuser");
  EXPECT_EQ(record.db_password, vtc_test_secret);
  EXPECT_EQ(record.web_center_port, "8443");
  EXPECT_EQ(record.heart_beat_port, "902");
  EXPECT_EQ(record.https_proxy_port, "443");
  EXPECT_TRUE(record.lic_used);
  EXPECT_TRUE(record.lic_distributed);
  EXPECT_EQ(record.lic_port, "27000");
  EXPECT_EQ(record.lic_server_name, "lic1");
  EXPECT_EQ(record.managed_ip_in_registry, "10.0.0.9");
  ASSERT_EQ(record.services.size(), 2u);
  EXPECT_TRUE(record.services[0]->running);
  EXPECT_EQ(record.services[0]->start_type, 2);
  EXPECT_FALSE(record.services[1]->running);

  const std::string doc = app_test_doc(record);
  EXPECT_NE(doc.find(std::string("vtc_db_password=\"") + vtc_test_secret + "\""), std::string::npos) << doc;
  EXPECT_EQ(printed.find(vtc_test_secret), std::string::npos) << printed;
  EXPECT_EQ(traced.find(vtc_test_secret), std::string::npos) << traced;
  EXPECT_NE(printed.find("vtc_db_type 1\nvtc_db_name VIM_VCDB\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("vtc_is_lic_used True\n"), std::string::npos);
  EXPECT_EQ(printed.find("vtc_db_password"), std::string::npos);
  xml_tree_c tree;
  vtc_ha_info_c back;
  EXPECT_TRUE(back.read_from_xml(app_test_load(tree, doc)));
  EXPECT_EQ(app_test_doc(back), doc);
}

// Installed in the 32-bit view only: read from there.
TEST_F(app_records_host, VCenterInTheThirtyTwoBitViewIsReadThere) {
  install_vcenter("SOFTWARE\\Wow6432Node\\VMware, Inc.\\VMware VirtualCenter");
  vtc_ha_info_c record;
  record.init(nullptr, nullptr);
  EXPECT_EQ(record.version, "VMware VirtualCenter 5.0.0 build-455964");
  EXPECT_EQ(record.db_name, "VIM_VCDB");
  EXPECT_EQ(record.web_center_port, "8443");
  EXPECT_EQ(record.managed_ip_in_registry, "10.0.0.9");
  // Without the application-service manager no vCenter service is listed.
  EXPECT_TRUE(record.services.empty());
}

TEST(vtc_ha_document, ReadingAndTheDatabaseTree) {
  // A distributed Oracle database.
  vtc_ha_info_c record;
  record.db_type = 2;
  record.db_distributed = true;
  record.db_name = "VCORA";
  const std::string doc = app_test_doc(record);
  EXPECT_NE(doc.find("vtc_is_db_distributed=\"1\" vtc_db_type=\"2\""), std::string::npos) << doc;

  // No "vtc_services_root": false, the attributes kept, the services untouched.
  xml_tree_c tree;
  vtc_ha_info_c back;
  back.services.push_back(std::make_unique<vtc_ha_info_c::service_c>());
  EXPECT_FALSE(back.read_from_xml(
      app_test_load(tree, "<r><vCenter vtc_db_type=\"2\" vtc_db_name=\"VCORA\" vtc_is_lic_used=\"7\"/></r>")));
  EXPECT_EQ(back.db_type, 2);
  EXPECT_EQ(back.db_name, "VCORA");
  EXPECT_TRUE(back.lic_used);
  EXPECT_EQ(back.services.size(), 1u);
  xml_tree_c other;
  EXPECT_FALSE(back.read_from_xml(app_test_load(other, "<r><vcenter/></r>")));

  // The SQL Server tree of vCenter's database.
  const struct {
    const char* what;
    const char* tree;
    bool made;
    const char* instance;  // null: only the root
  } trees[] = {
      {"db_name", "<data type=\"x\"><data type=\"t\"><data type=\"vc_db_root\" db_name=\"VC\\SQLEXP\"/></data></data>",
       true, "VC\\SQLEXP"},
      {"no db_name", "<data type=\"x\"><data type=\"vc_db_root\"/></data>", true, nullptr},
      {"another case", "<data type=\"x\"><data type=\"VC_DB_ROOT\" db_name=\"a\"/></data>", false, nullptr},
  };
  for (const auto& t : trees) {
    SCOPED_TRACE(t.what);
    db_conf_c conf, out;
    utl_stream_c text;
    text << "<?xml version=\"1.0\"?>" << t.tree;
    ASSERT_TRUE(conf.load_from_text(text));
    EXPECT_EQ(vtc_ha_info_c::create_sql_db_tree(&conf, &out), t.made);
    xml_item_c* root = out.tree().root();
    EXPECT_EQ(root != nullptr, t.made);
    if (!root) continue;
    EXPECT_STREQ(root->attribute_text("type"), "db_root");
    EXPECT_STREQ(root->attribute_text("name"), "SQL Server Instances");
    xml_item_c* inst = root->first_child_item();
    EXPECT_EQ(inst != nullptr, t.instance != nullptr);
    if (inst) {
      EXPECT_STREQ(inst->attribute_text("type"), "dbinstance");
      EXPECT_STREQ(inst->attribute_text("name"), t.instance);
    }
  }
}

// ----- the management service

TEST(cs_ha_document, DefaultsVersionsAndReading) {
  cs_ha_info_c record;
  EXPECT_NE(app_test_doc(record).find("<vq_man service=\"\" path=\"\" rep_version=\"\" man_version=\"\" is_run=\"0\" "
                                      "prefix=\"\" start_type=\"4\" port=\"0\"/>"),
            std::string::npos)
      << app_test_doc(record);
  const struct {
    const char* version;
    int result;
  } versions[] = {{"12.5", -2},    {"12.5.0", 0},  {"13.0.1", 0},          {"12.4.9", -1},          {"", -2},
                  {"12.10.0", 0},  {"11.9.9", -1}, {"x.5.0", -2},          {"12..0", -2},           {"2147483647.0.0", 0},
                  {"2147483648.0.0", -2}, {"-13.0.1", -2}};
  for (const auto& v : versions) EXPECT_EQ(cs_ha_info_imp_c::check_version(v.version), v.result) << v.version;

  // A document without "vq_man" keeps the fields.
  record.imp().prefix = "QV";
  record.imp().port = 8080;
  xml_tree_c none;
  EXPECT_FALSE(record.read_from_xml(app_test_load(none, "<r><vq_mgr prefix=\"x\"/></r>")));
  EXPECT_EQ(record.imp().prefix, "QV");
  EXPECT_EQ(record.imp().port, 8080);
  xml_tree_c some;
  EXPECT_TRUE(record.read_from_xml(
      app_test_load(some, "<r><x><vq_man service=\"S\" is_run=\"2\" start_type=\"3\" port=\"65537\"/></x></r>")));
  EXPECT_EQ(record.imp().service, "S");
  EXPECT_TRUE(record.imp().running);
  EXPECT_EQ(record.imp().start_type, 3);
  EXPECT_EQ(record.imp().port, 1);
  EXPECT_EQ(record.imp().prefix, "");
  std::string name;
  int32_t start = 0;
  bool running = false;
  record.imp().service = std::string(300, 's');
  record.get_service_info(name, &start, &running);
  EXPECT_EQ(name.size(), 255u);
  EXPECT_EQ(start, 3);
  EXPECT_TRUE(running);
}

TEST(cs_ha_document, TwoHostsCompared) {
  message_store_c::load(PROJECT_MESS_TXT);
  auto make = [](cs_ha_info_c& r, const char* host, const char* path, const char* prefix, uint16_t port,
                 const char* rep, const char* man) {
    r.set_host(host);
    r.imp().path = path;
    r.imp().prefix = prefix;
    r.imp().port = port;
    r.imp().rep_version = rep;
    r.imp().man_version = man;
  };
  auto ids = [](const std::vector<message_c>& m) {
    std::vector<std::string> out;
    for (const message_c& x : m) out.emplace_back(x.id());
    return out;
  };
  {
    // Equal prefixes and ports, the replica without an installation path.
    cs_ha_info_c a, b;
    make(a, "h1", "C:\\QV\\", "QV", 8080, "16.5.7.4795", "12.5.1");
    make(b, "h2", "", "QV", 8080, "16.5.7.4795", "12.5.1");
    std::vector<message_c> m;
    EXPECT_EQ(a.imp().verify_path(b.imp(), m), -1);
    EXPECT_EQ(a.imp().verify_conf(b.imp(), m), -1);
    EXPECT_EQ(ids(m), (std::vector<std::string>{"EM02004"}));
    EXPECT_NE(std::string(m[0].text()).find("h2"), std::string::npos) << m[0].text();
    m.clear();
    EXPECT_EQ(a.verify(b, m), -3);
  }
  {
    // Everything present and equal; the paths differ only in case.
    cs_ha_info_c a, b;
    make(a, "h1", "C:\\QV\\", "QV", 8080, "16.5.7.4795", "12.5.1");
    make(b, "h2", "c:\\qv\\", "QV", 8080, "16.5.7.4795", "12.5.1");
    std::vector<message_c> m;
    EXPECT_EQ(a.verify(b, m), 0);
    EXPECT_TRUE(m.empty());
  }
  {
    // Older, differing and missing versions; differing prefixes and ports.
    cs_ha_info_c a, b;
    make(a, "h1", "C:\\QV\\", "QV", 8080, "12.4.9", "12.6.0");
    make(b, "h2", "D:\\QV\\", "XX", 9090, "16.5.7.4795", "");
    std::vector<message_c> m;
    EXPECT_EQ(a.verify(b, m), -3);
    EXPECT_EQ(ids(m), (std::vector<std::string>{"EM02003", "EM02001", "EM02009", "EM02013", "EM02014"}));
    m.clear();
    make(b, "h2", "C:\\QV\\", "QV", 8080, "16.5.8.1", "13.0.0");
    a.imp().rep_version = "16.5.7.4795";
    EXPECT_EQ(a.verify(b, m), 0);
    EXPECT_EQ(ids(m), (std::vector<std::string>{"WM02002", "WM02006"}));
    m.clear();
    make(b, "h2", "C:\\QV\\", "", 0, "", "13.0.0");
    EXPECT_EQ(a.verify(b, m), -2);
    EXPECT_EQ(ids(m), (std::vector<std::string>{"EM02007", "WM02006", "EM02011", "EM02012"}));
  }
}

TEST(cs_ha_document, TheConfigurationFile) {
  const struct {
    const char* what;
    const char* text;
    bool loads;
    const char *prefix, *version;
    uint16_t port;
    const char* traced;
  } files[] = {
      {"the three keys", "<?xml version=\"1.0\"?><configuration><appSettings>"
                         "<add key=\"vq_prefix\" value=\"QV\"/><add key=\"vq_port\" value=\"8080\"/>"
                         "<add key=\"man_version\" value=\"12.5.3\"/><add key=\"other\" value=\"x\"/>"
                         "</appSettings></configuration>",
       true, "QV", "12.5.3", 8080, nullptr},
      {"unknown tags and an add without key",
       "<?xml version=\"1.0\"?><configuration><appSettings><remove key=\"vq_prefix\"/>"
       "<add value=\"QV\"/><add key=\"vq_port\" value=\"8081\"/></appSettings></configuration>",
       true, "", "", 8081, "has unknown tag remove"},
      {"an add without key", "<?xml version=\"1.0\"?><c><s><add value=\"QV\"/></s></c>", true, "", "", 0,
       "node 'add' doesn't have 'key' attribute"},
      {"a key without value", "<?xml version=\"1.0\"?><c><s><add key=\"vq_prefix\"/></s></c>", true, "", "", 0,
       "doesn't have 'value' attribute"},
      {"a port that is no port", "<?xml version=\"1.0\"?><c><s><add key=\"vq_port\" value=\"70000\"/></s></c>", true,
       "", "", 0, "a port that is no port"},
      {"no declaration", "<c><s><add key=\"vq_prefix\" value=\"QV\"/></s></c>", false, "", "", 0, nullptr},
      {"not XML", "<?xml version=\"1.0\"?><c><s>", false, "", "", 0, nullptr},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    cs_ha_info_imp_c::config_s config;
    trace_capture_c trace;
    EXPECT_EQ(cs_ha_info_imp_c::read_config(f.text, "C:\\QV\\vq_man.exe.config", &config), f.loads);
    EXPECT_EQ(config.prefix, f.prefix);
    EXPECT_EQ(config.man_version, f.version);
    EXPECT_EQ(config.port, f.port);
    if (f.traced) EXPECT_TRUE(trace.holds(f.traced)) << trace.text();
  }
}

// Gathered from the service manager, the registry and the configuration
// file; a second gathering starts from the defaults.
TEST_F(app_records_host, TheManagementServiceGatheredTwice) {
  const struct {
    const char* what;
    std::vector<std::string> services;
    bool listed;
  } lists[] = {{"none", {}, false}, {"two", {"QVKeldraneTDXManager", "qvkeldranetdxmanager"}, false}};
  for (const auto& l : lists) {
    SCOPED_TRACE(l.what);
    for (const std::string& s : l.services) running_service(s, plat::scm::SERVICE_AUTO_START);
    cs_ha_info_c record;
    trace_capture_c trace;
    record.init();
    EXPECT_TRUE(trace.holds("Illegal configuration of Control Service")) << trace.text();
    std::string name;
    record.get_service_info(name, nullptr, nullptr);
    EXPECT_EQ(name, "");
    for (const std::string& s : l.services) plat::scm::delete_service(s);
  }

  running_service("QVKeldraneTDXManager", plat::scm::SERVICE_DEMAND_START);
  app_test_reg("SOFTWARE\\QV\\Keldrane TDX\\Manager", "Install_Dir", "C:\\Program Files\\QV\\Manager\\");
  place("Program Files/QV/Manager/vq_man.exe.config",
        "<?xml version=\"1.0\"?><configuration><appSettings><add key=\"vq_prefix\" value=\"QV\"/>"
        "<add key=\"vq_port\" value=\"8080\"/><add key=\"man_version\" value=\"12.5.3\"/></appSettings></configuration>");
  cs_ha_info_c record;
  record.init();
  const cs_ha_info_imp_c& r = record.imp();
  EXPECT_EQ(r.service, "QVKeldraneTDXManager");
  EXPECT_TRUE(r.running);
  EXPECT_EQ(r.start_type, 3);
  EXPECT_EQ(r.path, "C:\\Program Files\\QV\\Manager\\");
  EXPECT_EQ(r.prefix, "QV");
  EXPECT_EQ(r.port, 8080);
  EXPECT_EQ(r.man_version, "12.5.3");
  EXPECT_FALSE(r.rep_version.empty());
  EXPECT_EQ(r.init_count, 1);

  ASSERT_TRUE(plat::scm::delete_service("QVKeldraneTDXManager"));
  std::remove(host("Program Files/QV/Manager/vq_man.exe.config").c_str());
  trace_capture_c trace;
  record.init();
  EXPECT_TRUE(trace.holds("Unable to load configuration file")) << trace.text();
  EXPECT_EQ(r.init_count, 2);
  EXPECT_EQ(r.service, "");
  EXPECT_FALSE(r.running);
  EXPECT_EQ(r.start_type, 4);
  EXPECT_EQ(r.prefix, "");
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(r.man_version, "");
}
