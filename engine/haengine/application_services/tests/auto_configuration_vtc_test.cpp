// The vCenter configurator: the two hosts' vCenter records compared into a
// relation document, and documents applied to this host's vCenter key in
// the registry stand-in (read back), the hosts' reconnection run as the
// script beside the engine that records its argument vector.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "application_discovery/vtc_mng.h"
#include "application_services/auto_configuration.h"
#include "application_services/ha_info.h"
#include "host_root_fixture.h"
#include "mtk/mix.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/registry.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

class auto_configuration_vtc_test : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reg_set_64bit_system(true);
    env.index_tables = &builtin_vkf_index_tables();
    scope = std::make_unique<scenario_conf_env_scope_c>(env);
    auto* tree = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(tree->load_from_text(
        "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
        "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/></object>"));
    conf = std::make_unique<scenario_conf_c>(tree);
    conf->set_header(1, 1, 9, false);
    reg(vtc_mng_c::key_64, "InstalledVersion", "5.0.0");
    reg(vtc_mng_c::key_64, "managedIP", "10.0.0.9");
    reg(vtc_mng_c::key_64, "LicensePath", "27000@lic1");
    reg(vtc_mng_c::key_64, "WebCenterPort", "80");
    ASSERT_TRUE(mix_n::reset_exe_dir(plat::utf8_to_utf16(_root + "/haengine").c_str()));
  }
  void TearDown() override {
    mix_n::reset_exe_dir(plat::utf8_to_utf16(plat::host_root() + "/" + plat::program_file_name()).c_str());
    scope.reset();
    host_root_fixture::TearDown();
  }
  static void reg(const std::string& key, const std::string& name, const std::string& value) {
    const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name);
    const std::u16string v = plat::utf8_to_utf16(value);
    ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t((v.size() + 1) * 2)));
  }
  static std::string reg_text(const char* name) {
    registry_key_c k(vtc_mng_c::key_64, 8);
    utl_stream_c value;
    return k.get_value(name, value) == 0 ? value.c_str() : "(absent)";
  }
  static void vcenter(ha_info_c& info, int32_t type, bool distributed, const std::string& server,
                      const std::string& instance, const std::string& ip) {
    info.server_type = 9;
    info.initialised = true;
    vtc_ha_info_c& v = info.vtc_record;
    v.db_type = type;
    v.db_distributed = distributed;
    v.db_server_name = server;
    v.db_instance_name = instance;
    v.db_password = "stored-secret";
    v.lic_used = true;
    v.lic_distributed = false;
    v.lic_port = "27000";
    v.lic_server_name = server;
    v.managed_ip_in_registry = ip;
  }
  struct compared_s {
    bool result = false;
    std::vector<std::string> ids;
    std::string tree;
  };
  compared_s compare(ha_info_c& master, ha_info_c& replica) {
    compared_s c;
    std::vector<message_c> messages;
    utl_stream_c out;
    c.result = auto_configuration_c::compare_db_configs(conf.get(), master, replica, out, messages);
    for (const message_c& m : messages) c.ids.push_back(m.id());
    c.tree = out.length() ? out.c_str() : "";
    return c;
  }
  // The attributes of the document's item, "name=value" in order.
  static std::vector<std::string> attributes_of(const std::string& tree, const char* item) {
    xml_tree_c doc;
    std::vector<std::string> out;
    if (!auto_configuration_c::_parse_text(tree.c_str(), doc)) return {"(no document)"};
    xml_item_c* found = xml_tree_find(doc.root(), item, true);
    for (size_t i = 0; found && i < found->attribute_count(); ++i) {
      labeled_value_c* a = found->attribute_at(i);
      out.push_back(std::string(a->get_label()) + "=" + a->as_text());
    }
    return out;
  }
  static std::string tree_of(const std::string& body) {
    return "<migration_doc_root is_autoconfig_needed=\"true\" is_autoconfig_possible=\"true\" "
           "application=\"vCenter\">" +
           body + "</migration_doc_root>";
  }
  void reconnect_script() {
    reg("SOFTWARE\\Perl", "BinDir", "/usr/bin/perl");
    std::ofstream(_root + "/HostReconnect.pl") << "use File::Basename;\n"
                                                  "open(my $f, '>', dirname($0) . '/args.txt') or die;\n"
                                                  "print $f join(\"\\n\", @ARGV);\n"
                                                  "close($f);\n"
                                                  "exit 0;\n";
  }
  std::string script_args() {
    std::ifstream in(_root + "/args.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  scenario_conf_env_s env;
  std::unique_ptr<scenario_conf_env_scope_c> scope;
  std::unique_ptr<scenario_conf_c> conf;
};

TEST_F(auto_configuration_vtc_test, comparison) {
  {
    ha_info_c master, replica;
    vcenter(master, 1, false, "VC1", "", "10.0.0.9");
    vcenter(replica, 2, false, "VC2", "", "10.0.0.9");
    const compared_s c = compare(master, replica);
    EXPECT_FALSE(c.result);
    EXPECT_EQ(c.ids, std::vector<std::string>{"EM00590"});
    EXPECT_EQ(c.tree, "");
  }
  {
    // A local default instance on the master: the replica's database server is its own host.
    ha_info_c master, replica;
    vcenter(master, 1, false, "VC1", "", "FE80::1");
    vcenter(replica, 1, true, "SQL2", "", "fe80::1");
    replica.vtc_record.lic_used = false;
    const compared_s c = compare(master, replica);
    EXPECT_TRUE(c.result);
    EXPECT_TRUE(c.ids.empty());
    EXPECT_EQ(attributes_of(c.tree, "rep_config_info"),
              (std::vector<std::string>{"db_server_info=localhost", "license_server_info=27000@localhost"}));
    EXPECT_EQ(attributes_of(c.tree, "autoconfig_state_info"),
              (std::vector<std::string>{"db_server_info=3", "license_server_info=3"}));
    EXPECT_EQ(attributes_of(c.tree, "migration_source_root"),
              (std::vector<std::string>{"db_server_info=VC1", "license_server_info=27000@VC1", "managed_ip=FE80::1",
                                        "db_password=stored-secret"}));
    xml_tree_c doc;
    ASSERT_TRUE(auto_configuration_c::_parse_text(c.tree.c_str(), doc));
    EXPECT_STREQ(doc.root()->attribute_text("is_autoconfig_needed"), "True");
    EXPECT_STREQ(doc.root()->attribute_text("application"), "vCenter");
  }
  {
    // A named instance on a distributed master; nothing else differs.
    ha_info_c master, replica;
    vcenter(master, 1, true, "SQL9", "VIM", "10.0.0.9");
    vcenter(replica, 1, true, "sql9", "vim", "10.0.0.9");
    replica.vtc_record.lic_server_name = "localhost";
    master.vtc_record.lic_server_name = "VC1";
    const compared_s c = compare(master, replica);
    EXPECT_EQ(attributes_of(c.tree, "rep_config_info"), std::vector<std::string>{});
    int32_t application = 13;
    bool needed = true, possible = false;
    auto_configuration_c::_get_flags(c.tree.c_str(), application, needed, possible);
    EXPECT_FALSE(needed);
    EXPECT_TRUE(possible);
  }
  ha_info_c master, blank;
  vcenter(master, 1, false, "VC1", "", "10.0.0.9");
  auto_configuration_vtc_c vtc;
  std::vector<message_c> messages;
  utl_stream_c out;
  bool needed = true, possible = false;
  EXPECT_FALSE(vtc._compare_db_configs(nullptr, master, master, out, messages, needed, possible));
  EXPECT_FALSE(vtc._compare_db_configs(conf.get(), master, blank, out, messages, needed, possible));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_STREQ(messages[0].id(), "ER00603");
  EXPECT_STREQ(messages[1].id(), "ER00604");
}

TEST_F(auto_configuration_vtc_test, the_managed_address_first_and_the_hosts_reconnected) {
  reconnect_script();
  utl_stream_c message;
  const std::string password = "p w'\"$HOME;x";
  const std::string tree =
      tree_of("<a><managed_ip_node ip=\"10.9.9.9\" is_master=\"TRUE\" user=\"admin\" password=\"p w'&quot;$HOME;x\"/>"
              "</a><rep_config_info web_access_port=\"8080\" managed_ip=\"10.1.1.1\"/>");
  EXPECT_TRUE(auto_configuration_c::autoconfig_replica(tree.c_str(), message)) << message.c_str();
  EXPECT_EQ(reg_text("managedIP"), "10.9.9.9");
  EXPECT_EQ(reg_text("WebCenterPort"), "80");
  EXPECT_EQ(script_args(), "--service_url\nhttps://localhost/sdk/vimService\n--userid\nadmin\n--password\n" + password);
  EXPECT_EQ(message.length(), 0u);
}

TEST_F(auto_configuration_vtc_test, only_what_the_tree_names_is_written) {
  utl_stream_c message;
  EXPECT_TRUE(auto_configuration_c::autoconfig_replica(tree_of("<rep_config_info web_access_port=\"8443\"/>").c_str(),
                                                       message));
  EXPECT_EQ(reg_text("WebCenterPort"), "8443");
  EXPECT_EQ(reg_text("managedIP"), "10.0.0.9");
  EXPECT_EQ(reg_text("LicensePath"), "27000@lic1");

  // The first failing step ends the configuration: the database server
  // cannot be set without vCenter's data source, the port stays.
  EXPECT_FALSE(auto_configuration_c::autoconfig_replica(
      tree_of("<rep_config_info license_server_info=\"27001@lic2\" db_server_info=\"SQL2\" "
              "web_access_port=\"9443\" db_password=\"new-secret\"/>")
          .c_str(),
      message));
  EXPECT_EQ(reg_text("LicensePath"), "27000@lic1");
  EXPECT_EQ(reg_text("WebCenterPort"), "8443");
  const std::string text = message.c_str();
  EXPECT_NE(text.find(message_c("ER00605").text()), std::string::npos) << text;
  EXPECT_EQ(text.find("new-secret"), std::string::npos) << text;
}

}  // namespace
