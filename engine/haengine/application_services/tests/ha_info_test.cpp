// The host HA information document "System_information_data".
#include "application_services/ha_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

void ha_oracle_instances(ha_info_c& info, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    auto inst = std::make_unique<oracle_ha_inst_c>();
    inst->name = n;
    info.oracle_record.instances.push_back(std::move(inst));
  }
}

std::vector<std::string> ha_oracle_names(const ha_info_c& info) {
  std::vector<std::string> names;
  for (const auto& i : info.oracle_record.instances) names.push_back(i->name);
  return names;
}

std::string ha_doc_text(ha_info_c& info) {
  xml_tree_c tree;
  info.save_to_xml(tree);
  utl_stream_c out;
  tree.save_to_stream(out, false);
  return std::string(out.c_str(), out.length());
}

std::vector<std::string> child_names(const xml_item_c* item) {
  std::vector<std::string> out;
  for (xml_item_c* c = item ? item->first_child_item() : nullptr; c; c = c->next_sibling_item())
    out.emplace_back(c->name());
  return out;
}

// The application section: what follows "volumes".
std::vector<std::string> application_section(const xml_item_c* root) {
  std::vector<std::string> names = child_names(root), out;
  bool after = false;
  for (const std::string& n : names) {
    if (after) out.push_back(n);
    if (n == "volumes") after = true;
  }
  return out;
}

std::string attr(const xml_item_c* item, const char* name) {
  const char* t = item ? item->attribute_text(name) : nullptr;
  return t ? t : "<none>";
}

bool load(xml_tree_c& tree, const std::string& text) { return tree.load_from_str(text.c_str(), false, true); }

class ha_info_document : public host_root_fixture {};

}  // namespace

TEST_F(ha_info_document, AFreshObjectWritesTheDefaultsAndNoApplicationSection) {
  ha_info_c info;
  xml_tree_c tree;
  info.save_to_xml(tree);
  xml_item_c* root = tree.root();
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->name(), "System_information_data");
  EXPECT_EQ(attr(root, "get_info_flags"), "15");
  EXPECT_EQ(attr(root, "selinux"), "0");
  xml_item_c* common = root->child_named("common");
  EXPECT_EQ(attr(common, "server_type"), "13");
  EXPECT_EQ(attr(common, "user_name"), "");
  EXPECT_EQ(attr(common, "is_alive"), "0");
  EXPECT_EQ(attr(root->child_named("can_ping"), "PingCheck"), "True");
  EXPECT_EQ(child_names(root),
            (std::vector<std::string>{"common", "customized_services", "failed_update_dns_servers", "can_ping",
                                      "volumes"}));
  for (const char* list : {"customized_services", "failed_update_dns_servers", "volumes"})
    EXPECT_EQ(xml_tree_count_children(root->child_named(list)), 0u) << list;
}

TEST_F(ha_info_document, TheIsAliveMessageTakesSingleQuotes) {
  ha_info_c info;
  info.set_is_alive_result(true, "a \"b\"");
  EXPECT_EQ(info.is_alive_message, "a 'b'");
  xml_tree_c tree;
  info.save_to_xml(tree);
  EXPECT_EQ(attr(tree.root()->child_named("common"), "is_alive_msg"), "a 'b'");
  EXPECT_EQ(attr(tree.root()->child_named("common"), "is_alive"), "1");
}

// Every common attribute, the lists and the records of each server type,
// written and read by a fresh object.
TEST_F(ha_info_document, AFilledObjectReadsBackTheSame) {
  struct row_s {
    int32_t type;
    std::function<void(ha_info_c&)> records;
    std::vector<std::string> section;
  } rows[] = {
      {0, {}, {}},
      {1, {}, {"Exchange_server_information"}},
      {2, [](ha_info_c& i) { ha_oracle_instances(i, {"ORCL", "TEST"}); }, {"Oracle", "Oracle"}},
      {4, {}, {"MSSQL_Server"}},
      {5, {}, {"iis_information"}},
      {6, {}, {"vq_man"}},
      {7, {}, {"HyperV"}},
      {8, {}, {"MSSP_Server"}},
      {8,
       [](ha_info_c& i) { i.sps_record.db_role = i.sps_record.wfe_role = true; },
       {"MSSP_Server", "MSSQL_Server", "iis_information"}},
      {9, [](ha_info_c& i) { i.vtc_record.db_type = 1; }, {"vCenter", "MSSQL_Server"}},
      {9,
       [](ha_info_c& i) {
         i.vtc_record.db_type = 2;
         ha_oracle_instances(i, {"VC"});
       },
       {"vCenter", "Oracle"}},
      {9,
       [](ha_info_c& i) {
         i.vtc_record.db_type = 1;
         i.vtc_record.db_distributed = true;
       },
       {"vCenter"}},
      {9,
       [](ha_info_c& i) {
         i.vtc_record.db_type = 2;
         i.vtc_record.db_distributed = true;
       },
       {"vCenter"}},
      {10, {}, {"crm", "ssrs", "MSSQL_Server"}},
      {11, {}, {"P2V_root"}},
      {12, {}, {}},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.type);
    ha_info_c info;
    info.get_info_flags = 14;  // no network elements: they need a gathered host
    info.version = "16.5.7.4795";
    info.selinux = true;
    info.server_type = r.type;
    info.user_name = "CORP\\engine";
    info.is_domain_admin = info.is_local_admin = info.is_domain_admins_member = true;
    info.is_local_account = false;
    info.is_enterprise_admin = true;
    info.root_domain_name = "corp.test";
    info.local_domain_name = "east.corp.test";
    info.set_is_alive_result(true, "alive & well");
    info.net_traffic_dir = true;
    info.net_traffic_dir_message = "<in>";
    info.join_status = 3;
    info.join_string = "CORP";
    for (uint32_t s = 0; s <= 7; ++s) info.customized_services.emplace_back("svc" + std::to_string(s), s);
    info.failed_dns_servers = {"10.0.0.53", "10.0.0.54"};
    info.can_ping = false;
    info.volumes = {{"C:", 3}, {"D:", 5}, {"Z:", 4}};
    if (r.records) r.records(info);
    const std::string text = ha_doc_text(info);

    xml_tree_c tree;
    ASSERT_TRUE(load(tree, text));
    EXPECT_EQ(application_section(tree.root()), r.section);
    ha_info_c back;
    ASSERT_TRUE(back.read_from_xml(tree.root()));
    EXPECT_TRUE(back.initialised);
    EXPECT_EQ(back.get_info_flags, 14u);
    EXPECT_EQ(back.version, info.version);
    EXPECT_TRUE(back.selinux);
    EXPECT_EQ(back.server_type, r.type);
    EXPECT_EQ(back.user_name, info.user_name);
    EXPECT_EQ(back.is_alive_message, "alive & well");
    EXPECT_EQ(back.net_traffic_dir_message, "<in>");
    EXPECT_EQ(back.customized_services, info.customized_services);
    EXPECT_EQ(back.failed_dns_servers, info.failed_dns_servers);
    EXPECT_EQ(back.volumes, info.volumes);
    EXPECT_FALSE(back.can_ping);
    EXPECT_EQ(back.join_status, 3u);
    EXPECT_EQ(back.sps_record.db_role, info.sps_record.db_role);
    EXPECT_EQ(back.vtc_record.db_type, info.vtc_record.db_type);
    EXPECT_EQ(ha_oracle_names(back), ha_oracle_names(info));
    // Everything else too: the fresh object writes the same document.
    EXPECT_EQ(ha_doc_text(back), text);
  }
}

// A cluster node's document carries the cluster description after the
// monitored services; another host's carries none.
TEST_F(ha_info_document, TheClusterDescriptionOfAClusterNode) {
  for (bool node : {false, true}) {
    SCOPED_TRACE(node);
    ha_info_c info;
    info.get_info_flags = 14;
    info.system_info._os_services = node ? static_cast<uint32_t>(sys_info_c::os_serv_cluster) : 0u;
    info.system_info._os_services_init = true;
    info.cluster_info.name = "CLU";
    const std::string text = ha_doc_text(info);
    xml_tree_c tree;
    ASSERT_TRUE(load(tree, text));
    const std::vector<std::string> names = child_names(tree.root());
    EXPECT_EQ(std::count(names.begin(), names.end(), "cluster_configuration"), node ? 1 : 0) << text;
    if (node) EXPECT_EQ(names[2], "cluster_configuration");
    ha_info_c back;
    ASSERT_TRUE(back.read_from_xml(tree.root()));
    EXPECT_EQ(back.cluster_info.name, node ? "CLU" : "");
    EXPECT_EQ(ha_doc_text(back), text);
  }
}

TEST_F(ha_info_document, ReadingEdgeCases) {
  const std::string common = "<common user_name=\"u\" server_type=\"0\"/>";
  struct row_s {
    const char* name;
    std::string text;
    bool result;
    std::function<void(const ha_info_c&)> check;
  } rows[] = {
      {"flags 14 need no network elements", "<System_information_data get_info_flags=\"14\">" + common +
                                                "</System_information_data>",
       true, [](const ha_info_c& i) { EXPECT_TRUE(i.can_ping); }},
      {"flags 15 need them", "<System_information_data get_info_flags=\"15\">" + common + "</System_information_data>",
       false, [](const ha_info_c& i) { EXPECT_EQ(i.user_name, "u"); }},
      {"absent flags are 15", "<System_information_data>" + common + "</System_information_data>", false, {}},
      {"no common", "<System_information_data get_info_flags=\"14\"/>", false, {}},
      {"no document", "<other/>", false, {}},
      {"selinux 0", "<System_information_data get_info_flags=\"14\" selinux=\"0\">" + common +
                        "</System_information_data>",
       true, [](const ha_info_c& i) { EXPECT_FALSE(i.selinux); }},
      {"selinux yes", "<System_information_data get_info_flags=\"14\" selinux=\"yes\">" + common +
                          "</System_information_data>",
       true, [](const ha_info_c& i) { EXPECT_TRUE(i.selinux); }},
      {"selinux empty", "<System_information_data get_info_flags=\"14\" selinux=\"\">" + common +
                            "</System_information_data>",
       true, [](const ha_info_c& i) { EXPECT_TRUE(i.selinux); }},
      {"a long user name", "<System_information_data get_info_flags=\"14\"><common user_name=\"" +
                               std::string(1100, 'n') + "\"/></System_information_data>",
       true, [](const ha_info_c& i) { EXPECT_EQ(i.user_name, std::string(1023, 'n')); }},
      {"a missing ping attribute reads false",
       "<System_information_data get_info_flags=\"14\">" + common + "<can_ping/></System_information_data>", true,
       [](const ha_info_c& i) { EXPECT_FALSE(i.can_ping); }},
      {"unreadable states and types", "<System_information_data get_info_flags=\"14\">" + common +
                                          "<customized_services><customized_service name=\"a\" status=\"x\"/>"
                                          "</customized_services><volumes><drive name=\"C:\"/></volumes>"
                                          "</System_information_data>",
       true,
       [](const ha_info_c& i) {
         EXPECT_EQ(i.customized_services, (std::vector<std::pair<std::string, uint32_t>>{{"a", 5}}));
         EXPECT_EQ(i.volumes, (std::vector<std::pair<std::string, int32_t>>{{"C:", 0}}));
       }},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    xml_tree_c tree;
    ASSERT_TRUE(load(tree, r.text));
    ha_info_c info;
    EXPECT_EQ(info.read_from_xml(tree.root()), r.result);
    EXPECT_EQ(info.initialised, r.result);
    if (r.check) r.check(info);
  }
}

TEST_F(ha_info_document, AnUnknownServerTypeHasNoApplicationSection) {
  for (int32_t type : {3, 13}) {
    SCOPED_TRACE(type);
    ha_info_c info;
    info.get_info_flags = 14;
    info.server_type = type;
    std::string text;
    {
      trace_capture_c trace;
      text = ha_doc_text(info);
      EXPECT_TRUE(trace.holds("Unable to process application type " + std::to_string(type))) << trace.text();
    }
    xml_tree_c tree;
    ASSERT_TRUE(load(tree, text));
    EXPECT_TRUE(application_section(tree.root()).empty());
    ha_info_c back;
    trace_capture_c trace;
    EXPECT_TRUE(back.read_from_xml(tree.root()));
    EXPECT_EQ(back.server_type, type);
    EXPECT_TRUE(trace.holds("Unable to process apllication type " + std::to_string(type))) << trace.text();
  }
}
