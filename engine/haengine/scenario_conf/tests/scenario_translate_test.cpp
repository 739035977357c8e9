// Scenarios and groups written by earlier versions, rebuilt in the current
// form when they load.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "generic_conf_fixture.h"
#include "host_root_fixture.h"
#include "scenario_conf/bandwidth_throttler.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/vm_network_mapping.h"
#include "scenario_load_test.h"
#include "trace_capture_scope.h"
#include "utl/digest.h"
#include "utl/root_dir.h"
#include "utl/stream.h"

using namespace scenario_load_test;

namespace {

std::string specific(const std::string& items) {
  return "<object label=\"SpecificReplicaProps\" id=\"150\">" + items + "</object>";
}

class scenario_translate_test_c : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_NE(generic_conf_test::shared_generic_conf(), nullptr);
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  }
  void TearDown() override {
    conf.reset();
    host_root_fixture::TearDown();
  }
  void load(const std::string& text, bool expect_translated = true) {
    bool translated = false;
    conf.reset(scenario_conf_c::load_scenario_from_buffer(text.c_str(), &translated, true));
    ASSERT_TRUE(conf);
    EXPECT_EQ(translated, expect_translated);
  }
  std::string host(uint32_t row, uint64_t h) {
    vkf_value_c v;
    conf->get_host_data(row, h, v);
    return v.lookup_failed() ? std::string("!") + v.error_text() : v.as_text();
  }
  std::string version() {
    vkf_item_c* item = conf->_find_object("VKF_VersionNumber", vkf_conf_c::FIND_DATA, nullptr, false);
    const char* val = item ? item->attribute_text("val") : nullptr;
    return val ? val : "<none>";
  }
  std::string scen(uint32_t row) {
    vkf_value_c v;
    conf->get_scenario_data(row, v);
    return v.lookup_failed() ? std::string("!") + v.error_text() : v.as_text();
  }

  std::unique_ptr<scenario_conf_c> conf;
};

TEST_F(scenario_translate_test_c, hosts_keep_their_indexes_names_and_nesting) {
  header_s h;
  h.version = "150";
  // 1 holds 2 and 3; 5 sits below 2 and comes before 3 in the walk.
  auto dirs = [](const std::string& path) {
    return "<data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\"><object label=\"RootDir\" id=\"3010\">" +
           data("Path", path, "FullPath") + data("ID", "7", "Number") + data("DBdir", "False", "Bool") +
           "</object></data>";
  };
  const std::string hosts =
      repl_node(1, "m", dirs("C:/m/a"),
                repl_node(2, "r2", dirs("C:/r2/a"), repl_node(5, "r5", dirs("C:/r5/a"), "")) +
                    repl_node(3, "r3", dirs("C:/r3/a"), ""));
  load(scenario(h, "", hosts));
  for (uint64_t i : {1, 2, 5, 3}) {
    ASSERT_EQ(conf->root_dir_count(i), 1u) << i;
    EXPECT_EQ(conf->get_root_dir(0, i)->id(), 7u) << i;
  }
  EXPECT_STREQ(conf->get_root_dir_path(0, 1), "C:/m/a");
  EXPECT_STREQ(conf->get_root_dir_path(0, 5), "C:/r5/a");
  host_index_tree_c* tree = conf->host_tree();
  struct case_s {
    uint64_t index, parent;
    const char* name;
  };
  for (const case_s& c : {case_s{1, 0, "m"}, case_s{2, 1, "r2"}, case_s{5, 2, "r5"}, case_s{3, 1, "r3"}}) {
    ASSERT_TRUE(conf->_host_item(c.index)) << c.index;
    EXPECT_EQ(tree->parent_index(c.index), c.parent) << c.index;
    EXPECT_EQ(host(host_row::host, c.index), c.name) << c.index;
    EXPECT_EQ(host(host_row::index, c.index), std::to_string(c.index));
  }
  EXPECT_EQ(version(), "169");
  EXPECT_EQ(conf->replica_count(), 3u);
}

TEST_F(scenario_translate_test_c, a_master_only_scenario_loses_the_default_replica) {
  header_s h;
  h.version = nullptr;  // before versioning: every repair applies
  load(scenario(h, "", repl_node(1, "", "", "")));
  EXPECT_EQ(conf->replica_count(), 0u);
  EXPECT_TRUE(conf->_host_item(1));
  EXPECT_EQ(host(host_row::host, 1), "10.0.0.1") << "a very old host without a name takes its address";
}

TEST_F(scenario_translate_test_c, an_old_bandwidth_becomes_a_weekly_throttler) {
  header_s h;
  h.version = "150";
  load(scenario(h, "", repl_node(1, "m", "", repl_node(2, "r", "", specific(data("BandWidth", "512", "Number"))))));
  bandwidth_throttler_c limits;
  ASSERT_TRUE(conf->get_bandwidth_throttler(limits, 2));
  for (uint32_t day = 0; day < 7; ++day)
    for (uint32_t hour = 0; hour < 24; ++hour) ASSERT_EQ(limits.get_bandwidth_for_hour(day, hour), 512) << day << " " << hour;
}

TEST_F(scenario_translate_test_c, version_repairs_of_a_full_system_scenario) {
  header_s h;
  h.version = "150";
  h.application = "FullSystem";
  const std::string hosts =
      repl_node(1, "m", "",
                repl_node(2, "r2", "", specific(data("SecureCommunication", "True", "Bool"))) +
                    repl_node(3, "r3", "", specific(data("SecureCommunication", "False", "Bool"))));
  load(scenario(h, "", hosts));
  EXPECT_EQ(host(host_row::ebs_volume_type, 2), "standard");
  EXPECT_EQ(host(host_row::ebs_volume_type, 3), "standard");
  EXPECT_EQ(host(host_row::secure_comm_level, 2), "1");
  EXPECT_EQ(host(host_row::secure_comm_level, 3), "0");
}

TEST_F(scenario_translate_test_c, a_full_system_replica_keeps_its_network_mappings) {
  const auto list = [](const char* label, const char* vm) {
    return std::string("<data label=\"") + label + "\" val=\"4450\" type=\"MultiEntry\">" +
           "<object label=\"VirtualNetworkMapping\" id=\"4450\">" + data("VirtualMachineUUID", vm, "String") +
           data("ReplicaVirtualNetworkName", "rnet", "String") + "</object></data>";
  };
  header_s h;
  h.version = "160";
  h.application = "FullSystem";
  h.product = "Ha";
  const std::string replica = specific(list("ListVirtualNetworkMappings", "VM-R") +
                                       list("ListVirtualNetworkMappingsSwitchover", "VM-S"));
  load(scenario(h, "", repl_node(1, "m", "", repl_node(2, "r2", "", replica))));
  for (bool switchover : {false, true}) {
    network_mapping_list_c mappings;
    ASSERT_TRUE(conf->get_hyper_v_vm_network_mapping_list(mappings, switchover, 2)) << switchover;
    ASSERT_EQ(mappings.num(), 1u) << switchover;
    EXPECT_EQ(mappings.first()->vm_uuid, switchover ? "VM-S" : "VM-R");
    EXPECT_EQ(mappings.first()->replica_network_name, "rnet");
  }
}

TEST_F(scenario_translate_test_c, old_secrets_come_under_the_scenario_key) {
  utl_stream_c plain("pw", 2);
  utl_stream_c old_form;
  ASSERT_TRUE(encrypt_rc4_base64(plain, old_form));
  header_s h;
  h.version = "166";
  load(scenario(h, data("UserCredential", std::string("bob:") + old_form.c_str(), "String"), two_hosts()));
  const std::string credential = scen(scenario_row::user_credential);
  ASSERT_EQ(credential.rfind("bob:", 0), 0u) << credential;
  utl_stream_c stored(credential.c_str() + 4, credential.size() - 4);
  utl_stream_c back;
  ASSERT_TRUE(stored.decrypt_from_base64(back, conf->key()));
  EXPECT_STREQ(back.c_str(), "pw");
}

TEST_F(scenario_translate_test_c, lists_copy_whole_entries_and_refuse_mismatched_kinds) {
  header_s h;
  h.version = "150";
  const std::string services =
      "<data label=\"ListMonitorServices\" val=\"5500\" type=\"MultiEntry\">"
      "<object label=\"MonitorService\" id=\"5500\">" + data("ServiceName", "spooler", "String") + "</object>"
      "<object label=\"MonitorService\" id=\"5500\">" + data("ServiceName", "w3svc", "String") + "</object></data>";
  // A list where the definition has a single value.
  const std::string comment = "<data label=\"ScenarioComment\" val=\"String\" type=\"MultiEntry\">" +
                              data("ScenarioComment", "x", "String") + "</data>";
  trace_capture_c trace;
  load(scenario(h, services + comment, two_hosts()));
  EXPECT_TRUE(trace.holds("Found inconsistent MultiEntry Items")) << trace.text();
  utl_stream_c text;
  conf->save_to_stream(text);
  const std::string saved = text.c_str();
  const size_t first = saved.find("spooler");
  ASSERT_NE(first, std::string::npos) << saved;
  EXPECT_NE(saved.find("w3svc", first), std::string::npos);
  EXPECT_EQ(saved.find("label=\"ScenarioComment\" val=\"String\""), std::string::npos);
}

TEST_F(scenario_translate_test_c, external_objects_move_when_an_object_can_be_made) {
  header_s h;
  h.version = "150";
  h.application = "SQL";
  const std::string external =
      "<object label=\"External\" id=\"6000\" external=\"True\">"
      "<object label=\"db\" id=\"6799\"><data type=\"db_root\" name=\"inst\"/></object>"
      "<object label=\"odd\" id=\"4242\"/></object>";
  trace_capture_c trace;
  load(scenario(h, external, two_hosts()));
  EXPECT_TRUE(trace.holds("Unable to create external object for node <object label=\"odd\" id=\"4242\">"))
      << trace.text();
  utl_stream_c text;
  conf->save_to_stream(text);
  const std::string saved = text.c_str();
  EXPECT_NE(saved.find("name=\"inst\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("id=\"4242\""), std::string::npos);
}

TEST_F(scenario_translate_test_c, old_groups_are_rebuilt) {
  const std::string old_group =
      "<?xml version=\"1.0\"?><object label=\"Group\" id=\"8000\">" + data("GroupID", "5", "Number") +
      data("Group_VersionNumber", "2", "Number") + data("GroupName", "Old", "String") +
      "<data label=\"ScenarioList\" val=\"8010\" type=\"MultiEntry\"><object label=\"ScenarioInfo\" id=\"8010\">" +
      data("ScenarioID", "77", "Number") + "</object></data></object>";
  bool translated = false;
  conf.reset(scenario_conf_c::load_group_from_buffer(old_group.c_str(), &translated));
  ASSERT_TRUE(conf);
  EXPECT_TRUE(translated);
  EXPECT_TRUE(conf->is_group());
  vkf_value_c v;
  conf->get_group_data(4, v);  // GroupName
  EXPECT_STREQ(v.as_text(), "Old");
  conf->get_group_data(2, v);
  EXPECT_STREQ(v.as_text(), "3");
  conf->get_group_data(1, v);
  EXPECT_STREQ(v.as_text(), "Ha");
  utl_stream_c text;
  conf->save_to_stream(text);
  EXPECT_NE(std::string(text.c_str()).find("val=\"77\""), std::string::npos) << text.c_str();
}

}  // namespace
