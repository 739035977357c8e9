#include "scenario_conf/gui_api_scenario_conf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "generic_conf_fixture.h"
#include "host_root_fixture.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/xml_tree.h"

namespace {

std::string gui_data(const char* label, const std::string& val, const char* type) {
  return "<data label=\"" + std::string(label) + "\" val=\"" + val + "\" type=\"" + type + "\"/>";
}

struct hosts_s {
  const char* master_compress = "True";
  const char* rewind2 = "False";
  const char* rewind3 = "False";
  const char* suspend_scheduler3 = "False";
  const char* ar2 = "False";
  const char* suspend3 = "False";
  const char* keldrane = "False";
};

std::string gui_replica(int index, const char* name, const char* rewind, const char* ar, const char* suspend,
                    const char* suspend_scheduler, const std::string& inner) {
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         gui_data("Host", name, "String") + gui_data("IP", "10.0.0." + std::to_string(index), "IPAddr") +
         gui_data("Index", std::to_string(index), "Number") + gui_data("Compress", "False", "Bool") +
         gui_data("EnableProxy", "False", "Bool") +
         "</object><object label=\"SpecificReplicaProps\" id=\"200\">" + gui_data("FailoverHost", "False", "Bool") +
         gui_data("DataRewind", rewind, "Bool") + gui_data("VirtualPlatform", "", "String") +
         "<object label=\"AssuredRecoveryObj\" id=\"4310\" status=\"" + ar + "\">" +
         "<object label=\"SchedulerAR\" id=\"400\" status=\"False\"/>" + gui_data("ShadowCopy", "False", "Bool") +
         "</object><object label=\"Suspend\" id=\"4400\" status=\"" + suspend + "\">" +
         "<object label=\"SuspendScheduler\" id=\"400\" status=\"" + suspend_scheduler + "\"/>" +
         gui_data("OffLineShadowCopy", "False", "Bool") + "</object></object>" + inner + "</object>";
}

// Master 1 holding replica 2 holding replica 3.
std::string gui_scenario_text(const char* application, const hosts_s& h = {}, const char* switchover = "False") {
  const std::string r3 = gui_replica(3, "r3", h.rewind3, "False", h.suspend3, h.suspend_scheduler3, "");
  const std::string r2 = gui_replica(2, "r2", h.rewind2, h.ar2, "False", "False", r3);
  return "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">" + gui_data("ScenarioID", "5", "Number") +
         gui_data("Application", application, "Application") + gui_data("KeldraneIntegrated", h.keldrane, "Bool") +
         gui_data("ReplicationMode", "Online", "ReplicationMode") + gui_data("BuildShares", "False", "Bool") +
         "<object label=\"Switchover\" id=\"4500\" status=\"" + switchover + "\">" + gui_data("Automatic", "False", "Bool") +
         "</object><title label=\"ReplicationTree\"><object label=\"ReplNode\" id=\"5000\">"
         "<object label=\"CommonHostProps\" id=\"100\">" +
         gui_data("Host", "m", "String") + gui_data("IP", "10.0.0.1", "IPAddr") + gui_data("Index", "1", "Number") +
         gui_data("Compress", h.master_compress, "Bool") + gui_data("Proxy", "False", "Bool") +
         gui_data("CommonDBScheduledBookmarks", "False", "Bool") +
         "<data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\"/></object>" + r2 +
         "</object></title></object>";
}

std::string text_of(const char* id, const char* p1 = nullptr, const char* p2 = nullptr, const char* p3 = nullptr) {
  message_c m(id);
  if (p1) m << p1;
  if (p2) m << p2;
  if (p3) m << p3;
  return m.text();
}

class gui_api_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    message_store_edit_c().clear();
    ASSERT_TRUE(message_store_c::load((std::string(HA_SOURCE_ROOT) + "/common/common1/utl/data/mess.txt").c_str()));
    load(gui_scenario_text("Exchange"));
  }
  void TearDown() override {
    editor.reset();
    conf.reset();
    scenario_conf_env().index_tables = nullptr;
    host_root_fixture::TearDown();
  }
  void load(const std::string& text) {
    editor.reset();
    auto* tree = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(tree->load_from_text(text.c_str()));
    conf = std::make_unique<scenario_conf_c>(tree);
    ASSERT_EQ(conf->_build_host_tree(nullptr), 3u);
    editor = std::make_unique<GUI_API_scenario_conf_c>(conf.get());
  }
  int set(uint64_t host, const char* object, const char* label, const char* value, bool consult = false) {
    reply.truncate(0);
    return editor->set_data(host, -1, object, label, value, reply, consult);
  }
  std::string host(uint32_t row, uint64_t h) {
    vkf_value_c v;
    conf->get_host_data(row, h, v);
    return v.lookup_failed() ? "!" : v.get_text();
  }
  std::string scenario(uint32_t row) {
    vkf_value_c v;
    conf->get_scenario_data(row, v);
    return v.lookup_failed() ? "!" : v.get_text();
  }
  std::string saved() {
    utl_stream_c out;
    conf->save_to_stream(out);
    return out.c_str();
  }

  std::unique_ptr<scenario_conf_c> conf;
  std::unique_ptr<GUI_API_scenario_conf_c> editor;
  utl_stream_c reply;
};

TEST_F(gui_api_test, RefusedEdits) {
  struct case_s {
    uint64_t host;
    int64_t second;
    const char* object;
    const char* label;
    const char* value;
    std::string expected;
  } cases[] = {
      {2, 0, "CommonHostProps", "Compress", "True", text_of("EV01335", "0", "2")},
      {0, 3, "Scenario", "BuildShares", "True", text_of("EV01335", "3", "0")},
      {2, -1, "", "Compress", "True", text_of("EV01332")},
      {7, -1, "CommonHostProps", "Compress", "True", text_of("EV01334", "7")},
      {2, -1, "CommonHostProps", "Nothing", "True", text_of("EV01336", "CommonHostProps", "Nothing", "Replica")},
      {1, -1, "CommonHostProps", "Compress", "yes", text_of("EV01337", "CommonHostProps", "Compress", "yes")},
      {3, -1, "Suspend", "status", "on", text_of("EV01337", "Suspend", "status", "on")},
      {1, -1, "CommonHostProps", "ListRootDirs", "x", "Promted MultiEntry item is not yet supported"},
  };
  for (const auto& c : cases) {
    const std::string before = saved();
    reply.truncate(0);
    EXPECT_EQ(editor->set_data(c.host, c.second, c.object, c.label, c.value, reply, false), 2) << c.expected;
    EXPECT_EQ(std::string(reply.c_str()), c.expected);
    EXPECT_EQ(saved(), before);
  }
  GUI_API_scenario_conf_c nothing(nullptr);
  EXPECT_EQ(nothing.set_data(1, -1, "CommonHostProps", "Compress", "True", reply, false), 2);
  EXPECT_EQ(std::string(nothing.messages()), text_of("EV01331"));
}

TEST_F(gui_api_test, PlainAndAttributeProperties) {
  EXPECT_EQ(set(0, "Scenario", "ScenarioID", "12"), 0);
  EXPECT_EQ(scenario(0), "12");
  EXPECT_EQ(set(2, "SpecificReplicaProps", "FailoverHost", "True"), 0);
  EXPECT_EQ(host(38, 2), "True");
  EXPECT_EQ(host(38, 3), "False");
  EXPECT_STREQ(reply.c_str(), "");
}

TEST_F(gui_api_test, CompressFollowsTheHostsAbove) {
  // Replica 2 below a compressing master.
  const std::string before = saved();
  EXPECT_EQ(set(2, "CommonHostProps", "Compress", "False", true), 1);
  EXPECT_EQ(std::string(reply.c_str()), text_of("WV01339"));
  EXPECT_EQ(saved(), before);

  EXPECT_EQ(set(2, "CommonHostProps", "Compress", "False"), 0);
  EXPECT_EQ(host(6, 1), "False");
  EXPECT_EQ(host(6, 2), "False");

  // Switching on takes every host below along.
  EXPECT_EQ(set(1, "CommonHostProps", "Compress", "True"), 0);
  EXPECT_EQ(host(6, 2), "True");
  EXPECT_EQ(host(6, 3), "True");
}

TEST_F(gui_api_test, ScheduledBookmarksNeedARewindingReplica) {
  EXPECT_EQ(set(1, "CommonHostProps", "CommonDBScheduledBookmarks", "True"), 2);
  EXPECT_EQ(std::string(reply.c_str()), text_of("EV01353"));
  EXPECT_EQ(host(182, 1), "False");

  // Rewind on a replica switches the master's bookmarks on; off again when
  // no other replica rewinds.
  EXPECT_EQ(set(3, "SpecificReplicaProps", "DataRewind", "True"), 0);
  EXPECT_EQ(host(182, 1), "True");
  EXPECT_EQ(set(1, "CommonHostProps", "CommonDBScheduledBookmarks", "True"), 0);
  EXPECT_EQ(set(1, "CommonHostProps", "CommonDBScheduledBookmarks", "False", true), 1);
  EXPECT_EQ(std::string(reply.c_str()), text_of("WV01355") + "\n" + text_of("WV01354"));
  EXPECT_EQ(set(3, "SpecificReplicaProps", "DataRewind", "False"), 0);
  EXPECT_EQ(host(182, 1), "False");

  // A file-server scenario only stores the value.
  load(gui_scenario_text("FileServer"));
  EXPECT_EQ(set(3, "SpecificReplicaProps", "DataRewind", "True"), 0);
  EXPECT_EQ(host(182, 1), "False");
}

TEST_F(gui_api_test, HostNamesAndAddresses) {
  EXPECT_EQ(set(2, "CommonHostProps", "Host", "nowhere.invalid"), 0);
  EXPECT_EQ(std::string(reply.c_str()), text_of("EV01338", "nowhere.invalid"));
  EXPECT_EQ(host(0, 2), "nowhere.invalid");
  EXPECT_EQ(host(1, 2), "0.0.0.0");

  EXPECT_EQ(set(2, "CommonHostProps", "Host", "192.0.2.7"), 0);
  EXPECT_STREQ(reply.c_str(), "");
  EXPECT_EQ(host(1, 2), "192.0.2.7");

  // An address for a host without a name names it too.
  vkf_item_c* name = nullptr;
  ASSERT_NE(conf->_find_property("CommonHostProps", "Host", conf->_host_item(3), &name), nullptr);
  name->set_attribute("val", "");
  EXPECT_EQ(set(3, "CommonHostProps", "IP", "192.0.2.9"), 0);
  EXPECT_EQ(host(0, 3), "192.0.2.9");
  EXPECT_EQ(set(2, "CommonHostProps", "IP", "192.0.2.8"), 0);
  EXPECT_EQ(host(0, 2), "192.0.2.7");

  // The virtual platform is stored even when it does not resolve.
  EXPECT_EQ(set(3, "SpecificReplicaProps", "VirtualPlatform", "hv.invalid"), 2);
  EXPECT_EQ(std::string(reply.c_str()), text_of("EV01338", "hv.invalid"));
  EXPECT_EQ(host(157, 3), "hv.invalid");
}

// Name resolution waits for the name service; the scenario's readers must
// not wait with it.
TEST_F(gui_api_test, HostNamesResolveWithoutTheScenarioLock) {
  struct case_s {
    uint64_t host;
    const char* object;
    const char* label;
  } cases[] = {{2, "CommonHostProps", "Host"}, {3, "SpecificReplicaProps", "VirtualPlatform"}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.label);
    int calls = 0;
    bool reader_got_in = false;
    std::thread reader;
    editor = std::make_unique<GUI_API_scenario_conf_c>(conf.get(), [&](const char* name) -> uint32_t {
      ++calls;
      std::atomic<bool> done{false};
      reader = std::thread([&] {
        vkf_value_c v;
        conf->get_host_data(0, 2, v);
        done = true;
      });
      while (!done && conf->scenario_lock().waiting_count() == 0) std::this_thread::yield();
      reader_got_in = done;
      return std::string(name) == "named.example" ? 0x0A000063u : 0u;
    });
    EXPECT_EQ(set(c.host, c.object, c.label, "named.example"), 0);
    if (reader.joinable()) reader.join();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(reader_got_in);
    EXPECT_STREQ(reply.c_str(), "");
    editor.reset();
  }
  EXPECT_EQ(host(1, 2), "10.0.0.99");
  EXPECT_EQ(host(157, 3), "named.example");
}

TEST_F(gui_api_test, ProxyOfTheMasterAndItsReplicas) {
  EXPECT_EQ(set(2, "CommonHostProps", "EnableProxy", "True", true), 1);
  EXPECT_EQ(std::string(reply.c_str()), text_of("WV01353"));
  EXPECT_EQ(host(11, 1), "False");
  EXPECT_EQ(set(2, "CommonHostProps", "EnableProxy", "True"), 0);
  EXPECT_EQ(host(11, 1), "True");

  // Only the first-level replicas follow the master's proxy.
  EXPECT_EQ(set(1, "CommonHostProps", "Proxy", "False"), 0);
  EXPECT_EQ(host(15, 2), "False");
  ASSERT_TRUE(conf->set_host_data(15, 3, vkf_value_c("True")));
  EXPECT_EQ(set(1, "CommonHostProps", "Proxy", "True"), 0);
  EXPECT_EQ(host(15, 2), "True");
  EXPECT_EQ(host(15, 3), "True");
  EXPECT_EQ(set(1, "CommonHostProps", "Proxy", "False"), 0);
  EXPECT_EQ(host(15, 3), "True");
}

TEST_F(gui_api_test, ReplicationModeAndSchedulers) {
  hosts_s h;
  h.suspend_scheduler3 = "True";
  load(gui_scenario_text("Exchange", h));
  const std::string before = saved();
  EXPECT_EQ(set(0, "Scenario", "ReplicationMode", "Scheduling", true), 1);
  EXPECT_EQ(std::string(reply.c_str()), text_of("WV01350") + "\n" + text_of("WV01348"));
  EXPECT_EQ(saved(), before);
  EXPECT_EQ(set(0, "Scenario", "ReplicationMode", "Scheduling"), 0);
  EXPECT_EQ(scenario(104), "Scheduling");
  EXPECT_EQ(host(136, 3), "False");

  // A scheduler switched on while replication is scheduled turns it Online.
  EXPECT_EQ(set(2, "SchedulerAR", "status", "True", true), 1);
  EXPECT_EQ(std::string(reply.c_str()), text_of("WV01349") + "\n" + text_of("WV01348"));
  EXPECT_EQ(set(2, "SchedulerAR", "status", "True"), 0);
  EXPECT_EQ(host(98, 2), "True");
  EXPECT_EQ(scenario(104), "Online");
}

TEST_F(gui_api_test, OneReplicaWithAssuredRecoveryOrSuspend) {
  hosts_s h;
  h.ar2 = "True";
  load(gui_scenario_text("Exchange", h));
  EXPECT_EQ(set(3, "Suspend", "status", "True", true), 1);
  EXPECT_EQ(std::string(reply.c_str()),
            text_of("WV01343") + "\n" + text_of("WV01344", "r2") + " \n " + text_of("WV01342"));
  EXPECT_EQ(host(131, 3), "False");
  EXPECT_EQ(set(3, "Suspend", "status", "True"), 0);
  EXPECT_EQ(host(131, 3), "True");
  EXPECT_EQ(host(97, 2), "False");

  // The conflicting host's suspend is named with its own word.
  EXPECT_EQ(set(2, "AssuredRecoveryObj", "status", "True", true), 1);
  EXPECT_EQ(std::string(reply.c_str()), text_of("WV01343") + "\n" +
                                            text_of("WV01345", text_of("IG01344").c_str(), "r3") + " \n " +
                                            text_of("WV01342"));
  EXPECT_EQ(set(2, "AssuredRecoveryObj", "status", "False"), 0);
}

TEST_F(gui_api_test, SharesOfAFileServerScenario) {
  load(gui_scenario_text("FileServer"));
  EXPECT_EQ(set(0, "Switchover", "Automatic", "True", true), 1);
  EXPECT_EQ(std::string(reply.c_str()), text_of("WV01346") + "\n" + text_of("WV01348"));
  EXPECT_EQ(set(0, "Switchover", "Automatic", "True"), 0);
  EXPECT_EQ(scenario(117), "True");
  EXPECT_EQ(set(0, "Scenario", "BuildShares", "False", true), 1);
  EXPECT_EQ(std::string(reply.c_str()), text_of("WV01347") + "\n" + text_of("WV01348"));
  EXPECT_EQ(set(0, "Scenario", "BuildShares", "False"), 0);
  EXPECT_EQ(scenario(84), "False");
}

TEST_F(gui_api_test, GroupProperties) {
  auto* tree = new mixed_vkf_xml_tree_c();
  ASSERT_TRUE(tree->load_from_text(("<?xml version=\"1.0\"?><object label=\"Group\" id=\"8000\">" +
                                    gui_data("GroupName", "g", "String") + gui_data("GroupID", "3", "Number") + "</object>")
                                       .c_str()));
  scenario_conf_c group(tree);
  GUI_API_scenario_conf_c g(&group);
  EXPECT_EQ(g.set_group_data(0, "Group", "GroupName", "h", false), 0);
  vkf_value_c v;
  EXPECT_STREQ(group.get_group_data(4, v).get_text(), "h");
  EXPECT_EQ(g.set_group_data(1, "Group", "GroupName", "x", false), 2);
  EXPECT_STREQ(g.messages(), "don't process");
  EXPECT_EQ(g.set_group_data(0, "Group", "Missing", "x", false), 2);
  EXPECT_STREQ(g.messages(), "can't find properity");
  EXPECT_EQ(g.set_group_data(0, "Group", "GroupID", "x", false), 2);
  EXPECT_EQ(std::string(g.messages()), text_of("EV01337", "Group", "GroupID", "x"));
  GUI_API_scenario_conf_c none(nullptr);
  EXPECT_EQ(none.set_group_data(0, "Group", "GroupName", "x", false), 2);
  EXPECT_STREQ(none.messages(), "Group is missing");
}

TEST_F(gui_api_test, QueriesListTheTouchedProperties) {
  xml_tree_c reply_tree(new xml_item_c("reply"));
  xml_item_c* root = reply_tree.root();
  bool appended = false;
  EXPECT_EQ(editor->get_proc_compress(3, false, root, &appended), 0);
  EXPECT_TRUE(appended);
  utl_stream_c text;
  reply_tree.save_to_stream(text, false);
  const std::string out = text.c_str();
  EXPECT_NE(out.find("index=\"2\" value=\"False\" type=\"bool\" id=\"CommonHostProps.Compress\""), std::string::npos)
      << out;
  EXPECT_NE(out.find("index=\"1\" value=\"True\""), std::string::npos) << out;

  xml_tree_c modes(new xml_item_c("reply"));
  appended = false;
  EXPECT_EQ(editor->get_proc_replication_mode(0, "Sometimes", "Scenario:ReplicationMode", modes.root(), &appended), 2);
  EXPECT_EQ(editor->get_proc_replication_mode(0, "Scheduling", "x", modes.root(), &appended), 0);
  EXPECT_EQ(modes.count_children(modes.root()), 8u);  // four for each replica
  EXPECT_EQ(editor->get_proc_replication_mode(2, "maybe", "x", modes.root(), &appended), 2);

  xml_tree_c ar(new xml_item_c("reply"));
  appended = false;
  EXPECT_EQ(editor->get_proc_ar_or_sp(97, "False", ar.root(), &appended), 0);
  EXPECT_FALSE(appended);
  EXPECT_EQ(editor->get_proc_ar_or_sp(97, "True", ar.root(), &appended), 0);
  EXPECT_EQ(ar.count_children(ar.root()), 4u);  // both properties of both replicas

  uint32_t row = 0;
  EXPECT_TRUE(editor->get_check_prompted_data_enum(true, "Suspend", "status", &row));
  EXPECT_EQ(row, 131u);
  EXPECT_FALSE(editor->get_check_prompted_data_enum(true, "SpecificReplicaProps", "FailoverHost", &row));
  EXPECT_EQ(row, 38u);
  EXPECT_TRUE(editor->get_check_prompted_data_enum(false, "Scenario", "ReplicationMode", &row));
}

TEST_F(gui_api_test, NewMasterNameReloadsTheSwitchover) {
  ASSERT_NE(::generic_conf_test::shared_generic_conf(), nullptr);
  scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  load(gui_scenario_text("Exchange", {}, "True"));
  conf->set_header(1, 1, 1, false);
  // A replica that does not take over leaves the object alone.
  EXPECT_EQ(set(2, "CommonHostProps", "Host", "192.0.2.2"), 0);
  EXPECT_EQ(scenario(84), "False");
  // The master's new name runs the reload under the editor's own lock.
  EXPECT_EQ(set(1, "CommonHostProps", "Host", "192.0.2.1"), 0);
  EXPECT_EQ(host(1, 1), "192.0.2.1");
  EXPECT_EQ(scenario(84), "True");
}

TEST_F(gui_api_test, IntegratedScenarioCountsEachPropertyWithItsSnapshot) {
  hosts_s h;
  h.keldrane = "True";
  h.ar2 = "True";
  load(gui_scenario_text("Exchange", h));
  // Assured recovery on replica 2 does not stop suspend on replica 3.
  EXPECT_EQ(set(3, "Suspend", "status", "True"), 0);
  EXPECT_EQ(host(132, 3), "True");
  EXPECT_EQ(set(2, "Suspend", "status", "True", true), 1);
  EXPECT_EQ(std::string(reply.c_str()),
            text_of("WV01340") + "\n" + text_of("WV01341", "r3") + " \n" + text_of("WV01342"));
  EXPECT_EQ(host(131, 2), "False");
  EXPECT_EQ(set(2, "Suspend", "status", "True"), 0);
  EXPECT_EQ(host(131, 2), "True");
  EXPECT_EQ(host(132, 2), "True");
  EXPECT_EQ(host(131, 3), "False");
  EXPECT_EQ(host(132, 3), "False");
  EXPECT_EQ(host(97, 2), "True");
}

}  // namespace
