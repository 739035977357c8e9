// The IIS monitor over a scenario: its start-up from the scenario's settings,
// the master's dump thread, and the replica's apply of "meta.xml" with its
// deletions, conflicts and stopped sites.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "application_discovery/iis_meta_stat.h"
#include "traced_config_fixture.h"
#include "iis/metabase.h"
#include "journal/journal_event.h"
#include "journal/journal_neighbours.h"
#include "mtk/mix.h"
#include "platform/host_root.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_services/rep_iis_meta_mon.h"
#include "utl/digest.h"
#include "scenario_context_double.h"
#include "scenario_text.h"
#include "tlog/zktr.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "wait_for.h"

namespace iis_app_test {
namespace {

using nodes_t = std::vector<iis::node_s>;

// The nodes below the service containers of a host's IIS.
void seed(const nodes_t& nodes) {
  iis::metabase_c mb;
  ASSERT_TRUE(mb.put({"/LM/W3SVC", "IIsWebService", {}}));
  ASSERT_TRUE(mb.put({"/LM/W3SVC/AppPools", "IIsApplicationPools", {}}));
  for (const iis::node_s& n : nodes) ASSERT_TRUE(mb.put(n));
  ASSERT_TRUE(mb.save());
}

// A key of the configuration document: an "MDKey" with one "Data" per item.
xml_item_c* iis_meta_md_key(const iis::node_s& n) {
  auto* key = new xml_item_c("MDKey");
  key->set_attribute("MDPath", (n.path + "/").c_str());
  std::vector<iis::data_item_s> items;
  EXPECT_TRUE(iis::node_items(n, &items));
  for (const iis::data_item_s& item : items) {
    auto* d = new xml_item_c("Data");
    d->set_attribute("MDIdentifier", item.id);
    d->set_attribute("MDAttributes", item.attributes);
    d->set_attribute("MDUserType", item.user_type);
    d->set_attribute("MDDataType", item.data_type);
    d->set_attribute("MDDataLen", static_cast<unsigned>(item.bytes.size()));
    utl_stream_c b64;
    base64_encode_block(item.bytes.data(), item.bytes.size(), b64);
    d->set_attribute("MDData", b64.c_str() ? b64.c_str() : "");
    xml_tree_attach(d, key);
  }
  return key;
}

iis::node_s site(const std::string& n, const std::string& pool, const std::string& comment = "",
                 const char* state = iis::state_started) {
  return {"/LM/W3SVC/" + n, "IIsWebServer", {{"AppPoolId", pool}, {"ServerComment", comment}, {"ServerState", state}}};
}
iis::node_s pool(const std::string& n) { return {"/LM/W3SVC/AppPools/" + n, "IIsApplicationPool", {}}; }

std::vector<std::string> paths() {
  iis::metabase_c mb;
  EXPECT_TRUE(mb.load(nullptr));
  std::vector<std::string> out = mb.sites();
  for (const std::string& p : mb.pools()) out.push_back(p);
  return out;
}
std::string key(const std::string& path, const std::string& name) {
  iis::metabase_c mb;
  EXPECT_TRUE(mb.load(nullptr));
  const iis::node_s* n = mb.find(path);
  if (!n) return "<none>";
  auto k = n->keys.find(name);
  return k == n->keys.end() ? "<none>" : k->second;
}

// A scenario of sites given as (id, checked) in its database tree, with its
// meta folder, when given, as every host's first root directory.
// The scenario's context and the monitor's delegate in one.
class iis_scenario_double_c : public scenario_context_d, public iis_meta_delegate_i {
 public:
  // The host the next monitor is started for.
  iis_scenario_double_c& at(uint64_t index) {
    host = index;
    return *this;
  }
  struct site_s {
    std::string id;
    bool checked;
  };
  iis_scenario_double_c(const std::string& meta_dir, uint32_t mode, uint32_t product, bool ar,
                    const std::vector<site_s>& sites, bool include_new, const std::string& props = "") {
    env.index_tables = &builtin_vkf_index_tables();
    scope = std::make_unique<scenario_conf_env_scope_c>(env);
    const std::string dirs = meta_dir.empty() ? "" : router_test::root_dir(meta_dir);
    std::string text =
        router_test::scenario(router_test::node(1, router_test::node(2, "", false, dirs), false, dirs));
    const std::string id = "type=\"Number\"/>";
    text.insert(text.find(id) + id.size(), props);
    auto* tree = new mixed_vkf_xml_tree_c();
    EXPECT_TRUE(tree->load_from_text(text.c_str())) << text;
    _conf = std::make_unique<scenario_conf_c>(tree);
    _conf->_build_host_tree(nullptr);
    _conf->set_header(mode, product, 5, ar);
    std::string db = "<data type=\"db_root\" name=\"r\"><data type=\"db_include_new_sql_dbs\" checked=\"" +
                     std::string(include_new ? "True" : "False") + "\"/>";
    for (const site_s& s : sites)
      db += "<data type=\"dbinstance\" name=\"i\"><data type=\"database\" name=\"" + s.id + "\" iis_site_id=\"" + s.id +
            "\" checked=\"" + (s.checked ? "True" : "False") + "\"/></data>";
    db += "</data>";
    xml_tree_ct<xml_item_c> db_tree;
    EXPECT_TRUE(db_tree.load_from_str(db.c_str(), false, true)) << db;
    db_conf_c object;
    EXPECT_TRUE(object.load_from_item(db_tree.root()));
    auto* external = new vkf_item_c("object");
    external->set_attribute("label", "External");
    external->set_attribute("id", "6000");
    external->set_attribute("external", "True");
    EXPECT_TRUE(_conf->tree()->add_child(external, _conf->tree()->root(), true));
    EXPECT_TRUE(_conf->set_generic_object(&object));
    configuration = _conf.get();
  }
  void add_iis_meta_observer(journal_observer_c* observer) override { observers.emplace_back(observer); }
  std::vector<other_state_s> other_meta_states() override {
    std::vector<other_state_s> out;
    for (auto& [id, monitor] : others) out.push_back({id, std::unique_ptr<iis_meta_stat_c>(monitor->get_meta_stat_copy())});
    return out;
  }
  void notify(const char* id, const std::vector<std::string>& params) override {
    message_c message(id);
    for (const std::string& p : params) message << p.c_str();
    std::lock_guard<std::mutex> l(m);
    notes.push_back(std::to_string(scenario_id()) + "/" + std::to_string(host_index()) + " " + message.id() + " " +
                    message.text());
  }

  std::vector<std::unique_ptr<journal_observer_c>> observers;
  std::vector<std::pair<uint32_t, std::shared_ptr<rep_iis_meta_mon_c>>> others;
  std::mutex m;
  std::vector<std::string> notes;

 private:
  scenario_conf_env_s env;
  std::unique_ptr<scenario_conf_env_scope_c> scope;
  std::unique_ptr<scenario_conf_c> _conf;
};

constexpr uint32_t regular = 1, recovery = 5, backward = 6, dr = 0, ha = 1;

class iis_meta_mon_test : public traced_config_fixture {
 protected:
  iis_meta_mon_test() : traced_config_fixture("rep_iis_meta_mon.cpp") {}
  // The installation's temporary directory of this host root, as the scenario names it.
  std::string meta_dir() const { return _root + "/tmp/iis12"; }
  // The master's "meta.xml" for these nodes and protected sites, placed in the replica's meta folder.
  void master_meta(const nodes_t& master, const std::vector<std::string>& protected_sites) {
    seed(master);
    const std::string scratch = _root + "/master_meta";
    ASSERT_TRUE(plat::make_dirs(scratch));
    rep_iis_meta_dump_c dump(scratch);
    dump.set_protection_info(protected_sites, {}, false);
    ASSERT_TRUE(dump.dump_iis_meta(false));
    std::ifstream in(dump.meta_file());
    std::stringstream text;
    text << in.rdbuf();
    std::ofstream(meta_dir() + "/meta.xml") << text.str();
  }
};

}  // namespace

TEST_F(iis_meta_mon_test, start_up_from_the_scenario) {
  const struct {
    const char* name;
    uint32_t mode;
    uint64_t host;
    std::string props;
    bool meta_dir;
    bool started, apply;
    uint32_t id;
  } cases[] = {
      {"master of a regular scenario", regular, 1, "", true, true, false, 12},
      {"replica", regular, 2, "", true, true, true, 12},
      {"backward names it by its descendant",
       backward, 1, "<data label=\"DescendantID\" val=\"34\" type=\"Number\"/>", true, true, false, 34},
      {"recovery names it by its original and applies on the master",
       recovery, 1, "<data label=\"OriginalID\" val=\"56\" type=\"Number\"/>", true, true, true, 56},
      {"no installation-temporary root directory", regular, 1, "", false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    iis_scenario_double_c scenario(c.meta_dir ? meta_dir() : "", c.mode, ha, false, {{"/LM/W3SVC/1", true}}, false,
                               c.props);
    trace_capture_c trace;
    auto monitor = rep_iis_meta_mon_c::start_iis_meta_mon(scenario.at(c.host), scenario);
    ASSERT_EQ(monitor != nullptr, c.started) << trace.text();
    if (!monitor) {
      EXPECT_TRUE(trace.holds("Failed to create directory")) << trace.text();
      continue;
    }
    EXPECT_EQ(dynamic_cast<rep_iis_meta_app_c*>(monitor.get()) != nullptr, c.apply);
    EXPECT_EQ(scenario.observers.size(), c.apply ? 1u : 0u);
    EXPECT_EQ(monitor->scenario_id(), c.id);
    EXPECT_TRUE(monitor->running());
    EXPECT_EQ(monitor->root_dir_index(), 0);
    EXPECT_EQ(monitor->folder(), meta_dir());
    EXPECT_TRUE(std::filesystem::is_directory(meta_dir() + "_last"));
    rep_iis_meta_mon_c::stop_iis_meta_mon(monitor);
    EXPECT_EQ(monitor, nullptr);
  }
}

TEST_F(iis_meta_mon_test, the_dump_thread_writes_each_change) {
  engine_cfg("IISConfigMonitorInterval = 1\n");
  seed({site("1", "A", "shop"), site("2", "B"), pool("A"), pool("B")});
  iis_scenario_double_c scenario(meta_dir(), regular, ha, false, {{"/LM/W3SVC/1", true}, {"/LM/W3SVC/2", false}}, true);
  auto monitor = rep_iis_meta_mon_c::start_iis_meta_mon(scenario.at(1), scenario);
  ASSERT_NE(monitor, nullptr);
  auto* dump = dynamic_cast<rep_iis_meta_dump_c*>(monitor.get());
  ASSERT_NE(dump, nullptr);
  EXPECT_EQ(dump->interval_s(), 1u);
  auto comment_in_file = [&](const std::string& text) {
    iis_meta_stat_c state;
    return state.load_from_file(monitor->meta_file().c_str()) && state.to_text().find(text) != std::string::npos;
  };
  ASSERT_TRUE(ha_test::wait_for([&] { return comment_in_file("shop"); }));
  iis_meta_stat_c state;
  ASSERT_TRUE(state.load_from_file(monitor->meta_file().c_str()));
  // Site 2 is listed unchecked: never dumped, even with new sites included.
  ASSERT_EQ(state.get_sites_status().size(), 2u);
  EXPECT_TRUE(state.get_sites_status()[0].checked);
  EXPECT_FALSE(state.get_sites_status()[1].checked);
  seed({site("1", "A", "shop, renamed"), site("2", "B"), pool("A"), pool("B")});
  EXPECT_TRUE(ha_test::wait_for([&] { return comment_in_file("shop, renamed"); }));
  rep_iis_meta_mon_c::stop_iis_meta_mon(monitor);
}

TEST_F(iis_meta_mon_test, stop_while_a_dump_runs) {
  seed({site("1", "A"), pool("A")});
  iis_scenario_double_c scenario(meta_dir(), regular, ha, false, {{"/LM/W3SVC/1", true}}, false);
  auto monitor = rep_iis_meta_mon_c::start_iis_meta_mon(scenario.at(1), scenario);
  ASSERT_NE(monitor, nullptr);
  std::shared_ptr<rep_iis_meta_mon_c> held = monitor;
  std::atomic<int> dumps{0};
  std::atomic<bool> done{false};
  std::thread caller([&] {
    auto* dump = static_cast<rep_iis_meta_dump_c*>(held.get());
    while (!done.load()) {
      dump->dump_iis_meta(false);
      ++dumps;
    }
  });
  ASSERT_TRUE(ha_test::wait_for([&] { return dumps.load() > 0; }));
  rep_iis_meta_mon_c::stop_iis_meta_mon(monitor);
  EXPECT_FALSE(held->running());
  done = true;
  caller.join();
  held.reset();
}

TEST_F(iis_meta_mon_test, apply_of_the_masters_configuration) {
  const std::vector<iis_scenario_double_c::site_s> protection = {{"/LM/W3SVC/1", true}, {"/LM/W3SVC/2", true}};
  const nodes_t replica = {site("1", "A", "old"), site("2", "B"), site("3", "C"), pool("A"), pool("B"), pool("C")};
  const struct {
    const char* name;
    uint32_t product;
    bool ar;
    nodes_t master;
    std::vector<std::string> master_protects;
    std::vector<std::string> after;  // the replica's sites and pools
    std::string comment_of_1;
  } cases[] = {
      {"a Dr scenario without assured recovery changes nothing", dr, false, {site("1", "A", "new"), pool("A")},
       {"/LM/W3SVC/1"}, {"/LM/W3SVC/1", "/LM/W3SVC/2", "/LM/W3SVC/3", "/LM/W3SVC/AppPools/A",
        "/LM/W3SVC/AppPools/B", "/LM/W3SVC/AppPools/C"}, "old"},
      // The host's configuration is the baseline: its protected site 2 and
      // the pool it used are gone on the master.
      {"the first apply deletes what the master lacks", ha, false, {site("1", "A", "new"), pool("A")},
       {"/LM/W3SVC/1"}, {"/LM/W3SVC/1", "/LM/W3SVC/3", "/LM/W3SVC/AppPools/A", "/LM/W3SVC/AppPools/C"}, "new"},
      {"a Dr scenario with assured recovery applies", dr, true, {site("1", "A", "new"), site("2", "B"), pool("A"),
       pool("B")}, {"/LM/W3SVC/1", "/LM/W3SVC/2"}, {"/LM/W3SVC/1", "/LM/W3SVC/2", "/LM/W3SVC/3",
       "/LM/W3SVC/AppPools/A", "/LM/W3SVC/AppPools/B", "/LM/W3SVC/AppPools/C"}, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plat::make_dirs(meta_dir()));
    master_meta(c.master, c.master_protects);
    seed(replica);
    iis_scenario_double_c scenario(meta_dir(), regular, c.product, c.ar, protection, false);
    rep_iis_meta_app_c app(&scenario.at(2), &scenario, 2);
    ASSERT_TRUE(app.init());
    ASSERT_TRUE(app.make_copy());
    trace_capture_c trace;
    ASSERT_TRUE(app.do_apply_iis_meta());
    EXPECT_EQ(trace.holds("Do not need to apply metadata."), !app.apply_needed());
    EXPECT_EQ(paths(), c.after);
    EXPECT_EQ(key("/LM/W3SVC/1", "ServerComment"), c.comment_of_1);
    // Protected sites are stopped after an apply; an unprotected one runs on.
    EXPECT_EQ(key("/LM/W3SVC/1", "ServerState"), app.apply_needed() ? iis::state_stopped : iis::state_started);
    EXPECT_EQ(key("/LM/W3SVC/3", "ServerState"), iis::state_started);
    EXPECT_TRUE(scenario.notes.empty());
  }
}

TEST_F(iis_meta_mon_test, later_applies_delete_what_the_master_dropped) {
  ASSERT_TRUE(plat::make_dirs(meta_dir()));
  const nodes_t both = {site("1", "A"), site("2", "B"), pool("A"), pool("B")};
  seed(both);
  iis_scenario_double_c scenario(meta_dir(), regular, ha, false, {{"/LM/W3SVC/1", true}, {"/LM/W3SVC/2", true}}, false);
  rep_iis_meta_app_c app(&scenario.at(2), &scenario, 2);
  ASSERT_TRUE(app.init());
  auto apply = [&] { return app.make_copy() && app.do_apply_iis_meta(); };
  master_meta(both, {"/LM/W3SVC/1", "/LM/W3SVC/2"});
  seed(both);
  ASSERT_TRUE(apply());
  master_meta({site("1", "A"), pool("A")}, {"/LM/W3SVC/1"});
  seed(both);
  ASSERT_TRUE(apply());
  EXPECT_EQ(paths(), (std::vector<std::string>{"/LM/W3SVC/1", "/LM/W3SVC/AppPools/A"}));

  // A forged state: a malformed site id first ends the site deletions, the pool
  // id that is not a pool's deletes nothing, and the apply goes on.
  seed({site("1", "A", "x"), site("7", "B"), pool("A"), pool("B")});
  iis_meta_stat_c forged;
  ASSERT_TRUE(forged.load_from_file(app.copy_file().c_str()));
  forged.get_sites_status() = {{"/LM/W3SVC/../7", true}, {"/LM/W3SVC/7", true}, {"/LM/W3SVC/1", true}};
  forged.get_app_pools_status() = {{"/LM/W3SVC/AppPools/A", true}, {"/LM/W3SVC/AppPoolsB", true}};
  ASSERT_TRUE(forged.save_to_file((meta_dir() + "/meta.xml").c_str()));
  ASSERT_TRUE(apply());
  master_meta({site("1", "A", "changed"), pool("A")}, {"/LM/W3SVC/1"});
  seed({site("1", "A", "x"), site("7", "B"), pool("A"), pool("B")});
  ASSERT_TRUE(apply());
  EXPECT_EQ(paths(), (std::vector<std::string>{"/LM/W3SVC/1", "/LM/W3SVC/7", "/LM/W3SVC/AppPools/A",
                                                "/LM/W3SVC/AppPools/B"}));
  EXPECT_EQ(key("/LM/W3SVC/1", "ServerComment"), "changed");

  // An unreadable copy: false, and the last state stays.
  std::ofstream(meta_dir() + "/meta.xml") << "<broken";
  ASSERT_TRUE(app.make_copy());
  trace_capture_c trace;
  EXPECT_FALSE(app.do_apply_iis_meta());
  EXPECT_TRUE(trace.holds("Failed to load metadata from file."));
  std::unique_ptr<iis_meta_stat_c> last(app.get_meta_stat_copy());
  ASSERT_NE(last, nullptr);
}

// A master's file whose configuration reaches beyond what its lists protect:
// the replica's own site and pool, and a site nobody protects, stay as the
// replica has them.
TEST_F(iis_meta_mon_test, only_the_protected_sites_and_pools_are_applied) {
  ASSERT_TRUE(plat::make_dirs(meta_dir()));
  const nodes_t replica = {site("1", "A", "old"), site("3", "C", "mine"), pool("A"), pool("C")};
  // The forged keys in the older form and in the document's own form (with
  // an IIS 7 part for a site nobody protects).
  for (const bool md_form : {false, true}) {
    SCOPED_TRACE(md_form ? "MDKey form" : "node form");
    seed(replica);
    iis_scenario_double_c scenario(meta_dir(), regular, ha, false, {{"/LM/W3SVC/1", true}}, false);
    rep_iis_meta_app_c app(&scenario.at(2), &scenario, 2);
    ASSERT_TRUE(app.init());
    master_meta({site("1", "A", "new"), pool("A")}, {"/LM/W3SVC/1"});
    iis_meta_stat_c forged;
    ASSERT_TRUE(forged.load_from_file((meta_dir() + "/meta.xml").c_str()));
    for (const iis::node_s& n : {site("3", "C", "forged"), site("9", "C", "forged"), iis::node_s{"/LM/W3SVC/AppPools/C",
         "IIsApplicationPool", {{"ServerComment", "forged"}}}, iis::node_s{"/LM/W3SVC/1/ROOT", "IIsWebVirtualDir", {}}}) {
      if (md_form) {
        xml_tree_attach(iis_meta_md_key(n), forged.get_meta_node());
        continue;
      }
      auto* item = new xml_item_c("node");
      item->set_attribute("path", n.path.c_str());
      item->set_attribute("class", n.cls.c_str());
      for (const auto& [name, value] : n.keys) {
        auto* k = new xml_item_c("key");
        k->set_attribute("name", name.c_str());
        k->set_attribute("value", value.c_str());
        xml_tree_attach(k, item);
      }
      xml_tree_attach(item, forged.get_meta_node());
    }
    if (md_form) {
      ASSERT_NE(forged.get_meta_node()->child_named("Extend"), nullptr);
      auto* ftp = forged.get_meta_node()->child_named("Extend")->child_named("ftpServer");
      ASSERT_NE(ftp, nullptr);
      auto* other = new xml_item_c("MDKey");
      other->set_attribute("MDPath", "3");
      xml_tree_attach(other, ftp);
    }
    ASSERT_TRUE(forged.save_to_file((meta_dir() + "/meta.xml").c_str()));
    seed(replica);
    ASSERT_TRUE(app.make_copy());
    trace_capture_c trace;
    ASSERT_TRUE(app.do_apply_iis_meta());
    EXPECT_TRUE(trace.holds(md_form ? "4 nodes of the metadata" : "3 nodes of the metadata"));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/LM/W3SVC/1", "/LM/W3SVC/3", "/LM/W3SVC/AppPools/A",
                                                  "/LM/W3SVC/AppPools/C"}));
    EXPECT_EQ(key("/LM/W3SVC/1", "ServerComment"), "new");
    EXPECT_EQ(key("/LM/W3SVC/1", "ServerState"), iis::state_stopped);
    // What lies below a protected site goes in with it.
    EXPECT_EQ(key("/LM/W3SVC/1/ROOT", "ServerComment"), "<none>");
    iis::metabase_c mb;
    ASSERT_TRUE(mb.load(nullptr));
    EXPECT_NE(mb.find("/LM/W3SVC/1/ROOT"), nullptr);
    EXPECT_EQ(key("/LM/W3SVC/3", "ServerComment"), "mine");
    EXPECT_EQ(key("/LM/W3SVC/3", "ServerState"), iis::state_started);
    EXPECT_EQ(key("/LM/W3SVC/AppPools/C", "ServerComment"), "<none>");
  }
}

TEST_F(iis_meta_mon_test, objects_two_scenarios_protect_are_left_alone) {
  ASSERT_TRUE(plat::make_dirs(meta_dir()));
  const nodes_t replica = {site("1", "A", "old", iis::state_started), site("2", "B"), pool("A"), pool("B")};
  // Scenario 77 on this replica protects site 1 and its pool A.
  seed(replica);
  iis_scenario_double_c other(_root + "/tmp/iis77", regular, ha, false, {{"/LM/W3SVC/1", true}}, false);
  auto other_app = std::make_shared<rep_iis_meta_app_c>(&other.at(2), &other, 2);
  ASSERT_TRUE(other_app->init());
  ASSERT_TRUE(plat::make_dirs(_root + "/tmp/iis77"));
  master_meta({site("1", "A", "from 77"), pool("A")}, {"/LM/W3SVC/1"});
  std::rename((meta_dir() + "/meta.xml").c_str(), (_root + "/tmp/iis77/meta.xml").c_str());
  seed(replica);
  ASSERT_TRUE(other_app->make_copy() && other_app->do_apply_iis_meta());
  seed(replica);

  iis_scenario_double_c scenario(meta_dir(), regular, ha, false, {{"/LM/W3SVC/1", true}, {"/LM/W3SVC/2", true}}, false);
  scenario.others.push_back({77, other_app});
  rep_iis_meta_app_c app(&scenario.at(2), &scenario, 2);
  ASSERT_TRUE(app.init());
  master_meta({site("1", "A", "new"), site("2", "B", "new"), pool("A"), pool("B")}, {"/LM/W3SVC/1", "/LM/W3SVC/2"});
  seed(replica);
  ASSERT_TRUE(app.make_copy() && app.do_apply_iis_meta());
  ASSERT_EQ(scenario.notes.size(), 2u);
  EXPECT_EQ(scenario.notes[0].rfind("12/2 ER01504 ", 0), 0u) << scenario.notes[0];
  EXPECT_NE(scenario.notes[0].find("/LM/W3SVC/1"), std::string::npos) << scenario.notes[0];
  EXPECT_EQ(scenario.notes[1].rfind("12/2 WR02033 ", 0), 0u) << scenario.notes[1];
  EXPECT_NE(scenario.notes[1].find("/LM/W3SVC/AppPools/A"), std::string::npos) << scenario.notes[1];
  for (const std::string& n : scenario.notes) EXPECT_NE(n.find("77"), std::string::npos) << n;
  // Neither changed nor stopped; site 2 is.
  EXPECT_EQ(key("/LM/W3SVC/1", "ServerComment"), "old");
  EXPECT_EQ(key("/LM/W3SVC/1", "ServerState"), iis::state_started);
  EXPECT_EQ(key("/LM/W3SVC/2", "ServerComment"), "new");
  EXPECT_EQ(key("/LM/W3SVC/2", "ServerState"), iis::state_stopped);

  // The master drops both: site 1 stays, as the other scenario's.
  master_meta({}, {});
  seed(replica);
  scenario.notes.clear();
  ASSERT_TRUE(app.make_copy() && app.do_apply_iis_meta());
  EXPECT_EQ(paths(), (std::vector<std::string>{"/LM/W3SVC/1", "/LM/W3SVC/AppPools/A"}));
}

TEST_F(iis_meta_mon_test, a_close_in_the_meta_folder_wakes_the_apply) {
  ASSERT_TRUE(plat::make_dirs(meta_dir()));
  master_meta({site("1", "A", "new"), pool("A")}, {"/LM/W3SVC/1"});
  seed({site("1", "A", "old"), pool("A")});
  iis_scenario_double_c scenario(meta_dir(), regular, ha, false, {{"/LM/W3SVC/1", true}}, false);
  auto monitor = rep_iis_meta_mon_c::start_iis_meta_mon(scenario.at(2), scenario);
  ASSERT_NE(monitor, nullptr);
  ASSERT_EQ(scenario.observers.size(), 1u);
  journal_observer_c* observer = scenario.observers[0].get();
  close_event_c close;
  close.type = jtype::close;
  close.root_index = 1;  // another root directory
  observer->update_on_success(&close, 0);
  EXPECT_FALSE(std::filesystem::exists(monitor->copy_file()));
  close.root_index = 0;
  observer->update_on_success(&close, 0);
  EXPECT_TRUE(std::filesystem::exists(monitor->copy_file()));
  EXPECT_TRUE(ha_test::wait_for([] { return key("/LM/W3SVC/1", "ServerComment") == "new"; }));
  // Stopped and dropped, the monitor is not reached any more.
  std::remove(monitor->copy_file().c_str());
  const std::string copy = monitor->copy_file();
  rep_iis_meta_mon_c::stop_iis_meta_mon(monitor);
  observer->update_on_success(&close, 0);
  EXPECT_FALSE(std::filesystem::exists(copy));
  // The master replaces the file through a temporary: its close is not the
  // file's; the rename onto "meta.xml" is.
  monitor = rep_iis_meta_mon_c::start_iis_meta_mon(scenario.at(2), scenario);
  ASSERT_NE(monitor, nullptr);
  observer = scenario.observers.back().get();
  close_event_c temporary;
  temporary.type = jtype::close;
  ASSERT_TRUE(temporary.set_name("/tmp/iis/meta.xml.Ab12Cd"));
  observer->update_on_success(&temporary, 0);
  EXPECT_FALSE(std::filesystem::exists(monitor->copy_file()));
  rename_event_c renamed;
  renamed.type = jtype::rename;
  ASSERT_TRUE(renamed.set_name("/tmp/iis/meta.xml.Ab12Cd"));
  ASSERT_TRUE(renamed.set_second_name("/tmp/iis/META.xml", 0));
  observer->update_on_success(&renamed, 0);
  EXPECT_TRUE(std::filesystem::exists(monitor->copy_file()));
  std::remove(monitor->copy_file().c_str());
  ASSERT_TRUE(renamed.set_second_name("/tmp/iis/other.xml", 0));
  observer->update_on_success(&renamed, 0);
  EXPECT_FALSE(std::filesystem::exists(monitor->copy_file()));
  rep_iis_meta_mon_c::stop_iis_meta_mon(monitor);
  // A meta file that is a link is not followed.
  ASSERT_EQ(::symlink((_root + "/iis/metabase.xml").c_str(), (meta_dir() + "/linked").c_str()), 0);
  std::remove((meta_dir() + "/meta.xml").c_str());
  ASSERT_EQ(std::rename((meta_dir() + "/linked").c_str(), (meta_dir() + "/meta.xml").c_str()), 0);
  rep_iis_meta_app_c app(&scenario.at(2), &scenario, 2);
  ASSERT_TRUE(app.init());
  EXPECT_FALSE(app.make_copy());
}

}  // namespace iis_app_test
