// The automatic configuration of a replica: the relation document's flags and
// the configurator they choose, and the IIS configurator over two hosts'
// metabases (the master's settings text compared and applied to the
// replica's, read back through the stand-in's export).
#include "application_services/auto_configuration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "application_services/ha_info.h"
#include "host_root_fixture.h"
#include "iis/metabase.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "reg_value_fixture.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "sharepoint_iis/iis_support.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

std::string autocfg_message_text(const char* id) { return message_c(id).text(); }

// The flags a relation document's root carries, as the replica reads them.
struct autocfg_flags_s {
  bool needed = false, possible = true;
};
autocfg_flags_s autocfg_flags(const utl_stream_c& tree) {
  autocfg_flags_s f;
  int32_t application = 13;
  auto_configuration_c::_get_flags(tree.c_str(), application, f.needed, f.possible);
  return f;
}

struct flag_case_s {
  const char* tree;
  bool result;
};

// What the flags alone decide, before any configurator touches the host.
TEST(auto_configuration_flags, decide_before_any_configurator) {
  const flag_case_s cases[] = {
      {"<?xml version=\"1.0\"?><r is_autoconfig_needed=\"false\" application=\"IIS\"/>", true},
      {"<r is_autoconfig_needed=\"true\" is_autoconfig_possible=\"false\" application=\"IIS\"/>", false},
      {"<r is_autoconfig_needed=\"true\" is_autoconfig_possible=\"true\"/>", false},
      {"<r is_autoconfig_needed=\"true\" is_autoconfig_possible=\"true\" application=\"CRM\"/>", false},
      {"<r is_autoconfig_needed=\"true\" is_autoconfig_possible=\"true\" application=\"iis\"/>", false},
      {"this is not a document", true},
      {"", true},
      {"<r application=\"IIS\"/>", true},
      // IIS with nothing to apply.
      {"<r is_autoconfig_needed=\"true\" is_autoconfig_possible=\"true\" application=\"IIS\"/>", true},
  };
  for (const flag_case_s& c : cases) {
    utl_stream_c message;
    EXPECT_EQ(auto_configuration_c::autoconfig_replica(c.tree, message), c.result) << c.tree;
    EXPECT_EQ(message.length(), 0u) << c.tree << ": " << message.c_str();
  }
}

TEST(auto_configuration_flags, append_and_read_back) {
  utl_stream_c plain;
  plain << "no document here";
  auto_configuration_c::_append_flags(plain, 5, true, false);
  EXPECT_STREQ(plain.c_str(), "no document here");
  utl_stream_c empty;
  auto_configuration_c::_append_flags(empty, 5, true, false);
  EXPECT_EQ(empty.length(), 0u);

  // Flags already there are replaced, the rest of the document kept.
  utl_stream_c doc;
  doc << "<root is_autoconfig_needed=\"false\" keep=\"1\"><child a=\"b\"/></root>";
  auto_configuration_c::_append_flags(doc, 5, true, false);
  xml_tree_c tree;
  ASSERT_TRUE(auto_configuration_c::_parse_text(doc.c_str(), tree)) << doc.c_str();
  EXPECT_STREQ(tree.root()->attribute_text("keep"), "1");
  ASSERT_NE(tree.root()->first_child_item(), nullptr);
  EXPECT_STREQ(tree.root()->attribute_text("application"), "IIS");
  int32_t application = 13;
  bool needed = false, possible = true;
  auto_configuration_c::_get_flags(doc.c_str(), application, needed, possible);
  EXPECT_EQ(application, 5);
  EXPECT_TRUE(needed);
  EXPECT_FALSE(possible);

  // An application outside the list is written as "" and read as no change.
  auto_configuration_c::_append_flags(doc, 42, false, true);
  application = 9;
  auto_configuration_c::_get_flags(doc.c_str(), application, needed, possible);
  EXPECT_EQ(application, 9);
  EXPECT_FALSE(needed);
  EXPECT_TRUE(possible);
}

TEST(auto_configuration_flags, report_lines_become_messages) {
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  const struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\n\ntwo\nrest", {"one", "", "two", "rest"}},
  };
  for (const auto& c : cases) {
    std::vector<message_c> messages;
    auto_configuration_c::report_lines_to_messages(c.text, messages);
    ASSERT_EQ(messages.size(), c.lines.size()) << c.text;
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_STREQ(messages[i].id(), "EM00461");
      EXPECT_EQ(std::string(messages[i].text()), c.lines[i]) << c.text;
    }
  }
}

// ---- IIS over two host roots: the master's and the replica's metabases.
// A replica's IIS 7 configuration file: site One's FTP settings its own.
const std::string autocfg_target_apphost =
    "<?xml version=\"1.0\"?>\n<configuration><system.applicationHost><sites><site name=\"One\" id=\"1\"><bindings>"
    "<binding protocol=\"http\" bindingInformation=\"*:80:\"/><binding protocol=\"ftp\" bindingInformation=\"*:21:\"/>"
    "</bindings><ftpServer serverAutoStart=\"false\"><security><ssl controlChannelPolicy=\"SslRequire\"/></security>"
    "</ftpServer></site></sites></system.applicationHost></configuration>\n";

class auto_configuration_iis_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    env.index_tables = &builtin_vkf_index_tables();
    scope = std::make_unique<scenario_conf_env_scope_c>(env);
    _master_root = _root + "/master";
    _replica_root = _root + "/replica";
    plat::make_dirs(_master_root + "/iis");
    plat::make_dirs(_replica_root + "/iis");
  }
  void TearDown() override {
    scope.reset();
    host_root_fixture::TearDown();
  }
  void on(const std::string& root) { plat::set_host_root(root); }
  static void metabase(const std::vector<iis::node_s>& nodes) {
    iis::metabase_c mb;
    for (const iis::node_s& n : nodes) ASSERT_TRUE(mb.put(n)) << n.path;
    ASSERT_TRUE(mb.save());
  }
  static std::string metabase_file() {
    std::ifstream in(plat::host_path("iis/metabase.xml"));
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The settings text as the host's HA information gathers it.
  static std::string exported() {
    iis_auto_config_c reader;
    if (!reader.init("localhost", nullptr)) return "<no IIS>";
    xml_tree_c tree(new xml_item_c("ROOTNODE"));
    reader.all_to_xml(tree.root());
    reader.release();
    utl_stream_c text;
    tree.save_to_stream(text, false);
    return text.c_str();
  }
  static void with_settings(ha_info_c& info, const std::string& settings) {
    xml_tree_c tree(new xml_item_c("r"));
    auto* record = new xml_item_c("iis_information");
    xml_tree_attach(record, tree.root());
    xml_tree_attach(new xml_item_c("iis_services_list"), record);
    auto* setting = new xml_item_c("iis_setting");
    xml_tree_attach(setting, record);
    setting->set_attribute("iis_setting_str", settings.c_str());
    ASSERT_TRUE(info.iis_record.read_from_xml(tree.root()));
    ASSERT_EQ(info.iis_record.settings_text(), settings);
    info.server_type = 5;
    info.initialised = true;
  }
  std::unique_ptr<scenario_conf_c> scenario() {
    auto* tree = new mixed_vkf_xml_tree_c();
    EXPECT_TRUE(tree->load_from_text(
        "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
        "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/></object>"));
    auto s = std::make_unique<scenario_conf_c>(tree);
    s->set_header(1, 1, 5, false);
    return s;
  }
  static std::string tree_of(const std::string& rep_config) {
    return "<?xml version=\"1.0\"?><migration_doc_root is_autoconfig_needed=\"true\" "
           "is_autoconfig_possible=\"true\" application=\"IIS\">" +
           rep_config + "</migration_doc_root>";
  }
  static void iis_version(uint32_t major, uint32_t minor) {
    ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MajorVersion", plat::REG_DWORD, &major, 4));
    ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MinorVersion", plat::REG_DWORD, &minor, 4));
  }
  // A file below the host root, or "<absent>".
  static std::string read_file(const std::string& rel) {
    std::ifstream in(plat::host_path(rel), std::ios::binary);
    if (!in) return "<absent>";
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  static void write_file(const std::string& rel, const std::string& text) {
    std::ofstream(plat::host_path(rel), std::ios::binary | std::ios::trunc) << text;
  }
  static std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '"') out += "&quot;";
      else if (c == '&') out += "&amp;";
      else out += c;
    }
    return out;
  }

  scenario_conf_env_s env;
  std::unique_ptr<scenario_conf_env_scope_c> scope;
  std::string _master_root, _replica_root;
};

TEST_F(auto_configuration_iis_test, compare_by_settings_text_without_case) {
  auto conf = scenario();
  ha_info_c master, replica;
  with_settings(master, "<ROOTNODE><MDKey Path=\"/LM/W3SVC\"/></ROOTNODE>");
  with_settings(replica, "<rootnode><mdkey path=\"/lm/w3svc\"/></rootnode>");
  std::vector<message_c> messages;
  utl_stream_c out;
  EXPECT_TRUE(auto_configuration_c::compare_db_configs(conf.get(), master, replica, out, messages));
  EXPECT_TRUE(messages.empty());
  xml_tree_c tree;
  ASSERT_TRUE(auto_configuration_c::_parse_text(out.c_str(), tree)) << out.c_str();
  EXPECT_STREQ(tree.root()->name(), "migration_doc_root");
  EXPECT_FALSE(autocfg_flags(out).needed) << out.c_str();
  EXPECT_STREQ(tree.root()->attribute_text("application"), "IIS");
  xml_item_c* config = xml_tree_find(tree.root(), "rep_config_info", true);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->find_attribute("iis_setting"), nullptr);

  with_settings(replica, "<ROOTNODE><MDKey Path=\"/LM/W3SVC/Other\"/></ROOTNODE>");
  EXPECT_TRUE(auto_configuration_c::compare_db_configs(conf.get(), master, replica, out, messages));
  tree.clear();
  ASSERT_TRUE(auto_configuration_c::_parse_text(out.c_str(), tree));
  EXPECT_TRUE(autocfg_flags(out).needed);
  EXPECT_TRUE(autocfg_flags(out).possible);
  EXPECT_STREQ(xml_tree_find(tree.root(), "rep_config_info", true)->attribute_text("iis_setting"),
               master.iis_record.settings_text().c_str());
  xml_item_c* state = xml_tree_find(tree.root(), "autoconfig_state_info", true);
  ASSERT_NE(state, nullptr);
  EXPECT_STREQ(state->parent_item()->name(), "migration_target_root");
  EXPECT_STREQ(state->attribute_text("iis_setting"), "3");

  // Neither a scenario nor gathered information: no comparison, flags as started.
  auto_configuration_iis_c iis;
  bool needed = true, possible = false;
  EXPECT_FALSE(iis._compare_db_configs(nullptr, master, replica, out, messages, needed, possible));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_STREQ(messages.back().id(), "ER00642");
  ha_info_c blank;
  EXPECT_FALSE(iis._compare_db_configs(conf.get(), master, blank, out, messages, needed, possible));
  EXPECT_STREQ(messages.back().id(), "ER00643");
  EXPECT_TRUE(needed);
  EXPECT_FALSE(possible);
}

TEST_F(auto_configuration_iis_test, master_settings_applied_to_the_replica) {
  on(_master_root);
  metabase({{"/LM/W3SVC", "IIsWebService", {{"HttpRedirect", "http://master.corp.example/"}}},
            {"/LM/W3SVC/Filters", "IIsFilters", {{"Path", "C:\\filters\\master"}}},
            {"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "Shop"}}}});
  const std::string master_settings = exported();
  on(_replica_root);
  metabase({{"/LM/W3SVC", "IIsWebService", {{"HttpRedirect", "http://replica.corp.example/"}}},
            {"/LM/W3SVC/Filters", "IIsFilters", {{"Path", "C:\\filters\\replica"}}},
            {"/LM/W3SVC/4", "IIsWebServer", {{"ServerComment", "Other"}}}});
  ASSERT_NE(exported(), master_settings);

  auto conf = scenario();
  ha_info_c master, replica;
  with_settings(master, master_settings);
  with_settings(replica, exported());
  std::vector<message_c> messages;
  utl_stream_c tree;
  ASSERT_TRUE(auto_configuration_c::compare_db_configs(conf.get(), master, replica, tree, messages));

  utl_stream_c message;
  EXPECT_TRUE(auto_configuration_c::autoconfig_replica(tree.c_str(), message)) << message.c_str();
  EXPECT_EQ(message.length(), 0u);
  EXPECT_EQ(exported(), master_settings);
  // The replica's own site stays; nothing of the apply is left behind.
  EXPECT_NE(metabase_file().find("/LM/W3SVC/4"), std::string::npos);
  EXPECT_FALSE(std::ifstream(plat::host_path("iis/metabase.autocfg")).good());

  // A fresh comparison finds nothing to do.
  with_settings(replica, exported());
  ASSERT_TRUE(auto_configuration_c::compare_db_configs(conf.get(), master, replica, tree, messages));
  EXPECT_FALSE(autocfg_flags(tree).needed);
}

TEST_F(auto_configuration_iis_test, trees_that_leave_the_metabase_alone) {
  on(_replica_root);
  metabase({{"/LM/W3SVC", "IIsWebService", {{"HttpRedirect", "http://replica.corp.example/"}}}});
  const std::string before = metabase_file();
  const std::string setting =
      escaped("<ROOTNODE><MDKey Path=\"/LM/W3SVC\"><Data ID=\"6011\" Type=\"1\" UserType=\"1\" Attributes=\"0\" "
              "Value=\"not closed\"></ROOTNODE>");
  const struct {
    std::string tree;
    bool result;
  } cases[] = {
      {tree_of("<rep_config_info/>"), true},
      {tree_of("<rep_config_info iis_setting=\"" + setting + "\"/>"), false},
      {tree_of("<rep_config_info iis_setting=\"\"/>"), false},
      // Found below another item, before a later one.
      {tree_of("<a><b/><c><REP_CONFIG_INFO iis_setting=\"&lt;ROOTNODE\"/></c></a><rep_config_info/>"), false},
  };
  for (const auto& c : cases) {
    utl_stream_c message;
    EXPECT_EQ(auto_configuration_c::autoconfig_replica(c.tree.c_str(), message), c.result) << c.tree;
    EXPECT_EQ(std::string(message.length() ? message.c_str() : ""),
              c.result ? std::string() : autocfg_message_text("ER00644"))
        << c.tree;
    EXPECT_EQ(metabase_file(), before) << c.tree;
  }
}

// An apply the engine never finished: the metabase and the configuration
// file it started from come back (no file when there was none).
TEST_F(auto_configuration_iis_test, interrupted_apply_is_put_back) {
  on(_replica_root);
  const struct {
    const char* name;
    bool had_apphost;
  } cases[] = {{"configuration file kept", true}, {"no configuration file before", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metabase({{"/LM/W3SVC", "IIsWebService", {{"HttpRedirect", "http://old.corp.example/"}}}});
    const std::string before = metabase_file();
    write_file("iis/metabase.autocfg", before);
    ::unlink(plat::host_path("iis/applicationHost.autocfg").c_str());
    if (c.had_apphost) write_file("iis/applicationHost.autocfg", autocfg_target_apphost);
    metabase({{"/LM/W3SVC", "IIsWebService", {{"HttpRedirect", "http://half.corp.example/"}}}});
    write_file("iis/applicationHost.config", "<configuration><half/></configuration>");
    EXPECT_TRUE(auto_configuration_iis_c::restore_interrupted_apply());
    EXPECT_EQ(metabase_file(), before);
    EXPECT_EQ(read_file("iis/applicationHost.config"), c.had_apphost ? autocfg_target_apphost : "<absent>");
    for (const char* copy : {"iis/metabase.autocfg", "iis/applicationHost.autocfg"})
      EXPECT_EQ(read_file(copy), "<absent>") << copy;
    // Nothing left to put back: a later change stays.
    write_file("iis/applicationHost.config", "<configuration><later/></configuration>");
    EXPECT_TRUE(auto_configuration_iis_c::restore_interrupted_apply());
    EXPECT_EQ(metabase_file(), before);
    EXPECT_EQ(read_file("iis/applicationHost.config"), "<configuration><later/></configuration>");
  }
}

// An IIS 7 apply writes the FTP data of the document's "Extend" part into
// the configuration file; one that fails afterwards (a key that is no
// metabase key, after it) leaves that file, like the metabase, as it was.
TEST_F(auto_configuration_iis_test, failing_apply_puts_the_configuration_file_back) {
  const std::string sites = "<site name=\"One\" id=\"1\"><bindings><binding protocol=\"http\" bindingInformation=\"*:80:\"/>"
                            "<binding protocol=\"ftp\" bindingInformation=\"*:21:\"/></bindings>";
  on(_master_root);
  iis_version(7, 5);
  metabase({{"/LM", "IIS_ROOT"},
            {"/LM/W3SVC", "IIsWebService"},
            {"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "One"}}},
            {"/LM/W3SVC/1/ROOT", "IIsWebVirtualDir", {{"Path", "/srv/one"}}}});
  write_file("iis/applicationHost.config",
             "<?xml version=\"1.0\"?>\n<configuration><configSections><sectionGroup name=\"system.applicationHost\">"
             "<section name=\"sites\"/></sectionGroup></configSections><system.applicationHost><sites>" + sites +
                 "<ftpServer serverAutoStart=\"true\"><security><ssl controlChannelPolicy=\"SslAllow\"/></security>"
                 "</ftpServer></site></sites></system.applicationHost></configuration>\n");
  std::string settings;
  {
    iis_auto_config_c reader;
    ASSERT_TRUE(reader.init("localhost", nullptr));
    xml_tree_c tree(new xml_item_c("ROOTNODE"));
    ASSERT_TRUE(reader.to_xml(tree.root(), {"/LM/W3SVC/1"}, nullptr));
    reader.release();
    utl_stream_c text;
    tree.save_to_stream(text, false);
    settings = text.c_str();
  }
  ASSERT_NE(settings.find("<Extend"), std::string::npos) << settings;
  on(_replica_root);
  iis_version(7, 5);
  const struct {
    const char* name;
    std::string settings;
    bool result;
  } cases[] = {
      {"a key that is no metabase key after the FTP data",
       settings.substr(0, settings.rfind("</ROOTNODE>")) + "<MDKey MDPath=\"/XX/Bad\"><Data MDIdentifier=\"1002\" MDAttributes=\"0\" MDUserType=\"1\" "
                      "MDDataType=\"2\" MDDataLen=\"2\" MDData=\"AAA=\"/></MDKey></ROOTNODE>", false},
      {"the same document whole", settings, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metabase({{"/LM", "IIS_ROOT"},
              {"/LM/W3SVC", "IIsWebService"},
              {"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "Old"}}}});
    write_file("iis/applicationHost.config", autocfg_target_apphost);
    const std::string before = metabase_file();
    utl_stream_c message;
    EXPECT_EQ(auto_configuration_c::autoconfig_replica(
                  tree_of("<rep_config_info iis_setting=\"" + escaped(c.settings) + "\"/>").c_str(), message),
              c.result);
    const std::string apphost = read_file("iis/applicationHost.config");
    if (c.result) {
      // The apply did write the file: what the failing case must undo.
      EXPECT_NE(apphost.find("SslAllow"), std::string::npos) << apphost;
      EXPECT_NE(metabase_file(), before);
    } else {
      EXPECT_EQ(std::string(message.length() ? message.c_str() : ""), autocfg_message_text("ER00644"));
      EXPECT_EQ(apphost, autocfg_target_apphost);
      EXPECT_EQ(metabase_file(), before);
    }
    for (const char* copy : {"iis/metabase.autocfg", "iis/applicationHost.autocfg"})
      EXPECT_EQ(read_file(copy), "<absent>") << copy;
  }
}

}  // namespace
