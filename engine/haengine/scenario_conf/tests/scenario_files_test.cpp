// Signed saves of scenarios and groups, and the script switches that a save
// may turn off.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "platform/fault_fs.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_load_test.h"
#include "trace_capture_scope.h"
#include "utl/config.h"

using namespace scenario_load_test;

namespace {

std::string script(const char* label, const char* status) {
  return std::string("<object label=\"") + label + "\" id=\"300\" status=\"" + status + "\">" +
         data("Path", "C:/s.cmd", "FullPath") + "</object>";
}

class scenario_files_test_c : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    plat::make_dirs(host("scen"));
  }
  void TearDown() override {
    conf.reset();
    scenario_conf_env().index_tables = nullptr;
    host_root_fixture::TearDown();
  }
  void load(const char* mode) {
    header_s h;
    h.mode = mode;
    const std::string switchover = "<object label=\"Switchover\" id=\"4500\">" + script("StopDB", "True") +
                                   script("StartDB", "False") + "</object>";
    const std::string hosts =
        repl_node(1, "m", "", repl_node(2, "r", "", script("SyncScriptBefore", "True")));
    auto* tree = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(tree->load_from_text(scenario(h, switchover, hosts).c_str()));
    bool translated = false;
    conf.reset(scenario_conf_c::_load_scenario_from_tree(tree, &translated, false));
    ASSERT_TRUE(conf);
  }
  // The "Signature" the saved file holds.
  std::string saved_signature(const char* rel) {
    const std::string text = content(rel);
    const size_t at = text.find("label=\"Signature\" val=\"");
    if (at == std::string::npos) return "<none>";
    const size_t start = at + std::strlen("label=\"Signature\" val=\"");
    return text.substr(start, text.find('"', start) - start);
  }
  bool on(uint32_t row, uint64_t host = 0) {
    vkf_value_c v;
    if (host)
      conf->get_host_data(row, host, v);
    else
      conf->get_scenario_data(row, v);
    return !v.lookup_failed() && v.as_bool();
  }

  std::unique_ptr<scenario_conf_c> conf;
};

TEST_F(scenario_files_test_c, signature_follows_content_not_itself) {
  uint32_t object = 0;
  const char* label = nullptr;
  ASSERT_TRUE(builtin_vkf_index_tables().scenario_row(scenario_row::scenario_name, &object, &label));
  ASSERT_STREQ(label, "ScenarioName");

  load("Regular");
  ASSERT_TRUE(conf->save_signed("C:/scen/a.xmc"));
  ASSERT_TRUE(conf->save_signed("C:/scen/b.xmc"));
  const std::string first = saved_signature("scen/a.xmc");
  EXPECT_NE(first, "0");
  EXPECT_EQ(saved_signature("scen/b.xmc"), first);
  EXPECT_EQ(std::to_string(conf->stored_signature()), first);

  // The stored signature alone takes no part in the digest.
  const uint64_t digest = conf->scen_signature();
  ASSERT_TRUE(conf->set_scenario_data(scenario_row::signature, vkf_value_c("12345"), false));
  EXPECT_EQ(conf->scen_signature(), digest);

  ASSERT_TRUE(conf->set_scenario_data(scenario_row::scenario_name, vkf_value_c("Beta"), false));
  ASSERT_TRUE(conf->save_signed("C:/scen/a.xmc"));
  EXPECT_NE(saved_signature("scen/a.xmc"), first);
  EXPECT_EQ(content("scen/a.xmc").find("Beta") != std::string::npos, true);
}

TEST_F(scenario_files_test_c, disable_script_turns_scripts_off_except_in_templates) {
  cfg_file_c cfg;
  cfg.add_value("DisableScript", true);
  struct case_s {
    const char* mode;
    bool stays_on;
  };
  for (const case_s& c : {case_s{"Regular", false}, case_s{"Template", true}}) {
    load(c.mode);
    ASSERT_TRUE(conf->scripts_on());
    ASSERT_TRUE(conf->save_signed("C:/scen/s.xmc"));
    EXPECT_EQ(on(scenario_row::stop_db_status), c.stays_on) << c.mode;
    EXPECT_EQ(on(host_row::sync_script_before_status, 2), c.stays_on) << c.mode;
    EXPECT_EQ(conf->scripts_on(), c.stays_on) << c.mode;
    EXPECT_EQ(content("scen/s.xmc").find("status=\"True\"") != std::string::npos, c.stays_on) << c.mode;
    // The stored digest is the digest of what was written.
    EXPECT_EQ(conf->stored_signature(), conf->scen_signature()) << c.mode;
  }
}

TEST_F(scenario_files_test_c, scripts_stay_on_without_the_setting) {
  load("Regular");
  ASSERT_TRUE(conf->save_signed("C:/scen/s.xmc"));
  EXPECT_TRUE(on(scenario_row::stop_db_status));
  conf->switch_scripts_off();
  EXPECT_FALSE(conf->scripts_on());
}

// Watches the save's steps: whether a change of the scenario could get in
// at each, and in which order they came.
class save_watch_c : public plat::fault_fs_c {
 public:
  explicit save_watch_c(scenario_conf_c* conf) : _conf(conf) {}
  std::vector<plat::fs_step_e> steps;
  bool writer_blocked = false;

 protected:
  void on_step(plat::fs_step_e step, const std::string& path) override {
    if (path.find("/scen/") == std::string::npos) return;
    steps.push_back(step);
    // A writer: the save's own side may be shared with readers. It may
    // outlive this step, blocked until the save lets go.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread writer([done, conf = _conf] {
      single_writer_lock_c l(conf->scenario_lock());
      *done = true;
    });
    while (!*done && _conf->scenario_lock().waiting_count() == 0) std::this_thread::yield();
    if (!*done) writer_blocked = true;
    _blocked.push_back(std::move(writer));
  }

 public:
  ~save_watch_c() override {
    for (std::thread& t : _blocked) t.join();
  }

 private:
  scenario_conf_c* _conf;
  std::vector<std::thread> _blocked;
};

TEST_F(scenario_files_test_c, saved_file_is_synced_before_it_takes_the_name_and_written_without_the_lock) {
  load("Regular");
  put("scen/s.xmc", "old");
  {
    save_watch_c watch(conf.get());
    plat::fs_scope_c installed(watch);
    ASSERT_TRUE(conf->save_signed("C:/scen/s.xmc"));
    EXPECT_FALSE(watch.writer_blocked);
    // Written, synced, and only then renamed over the old file.
    ASSERT_FALSE(watch.steps.empty());
    EXPECT_EQ(watch.steps.front(), plat::fs_step_e::write);
    EXPECT_EQ(watch.steps.back(), plat::fs_step_e::rename);
    EXPECT_NE(std::find(watch.steps.begin(), watch.steps.end(), plat::fs_step_e::sync), watch.steps.end());
  }
  EXPECT_EQ(saved_signature("scen/s.xmc"), std::to_string(conf->stored_signature()));
}

TEST_F(scenario_files_test_c, a_failed_save_leaves_the_old_file) {
  load("Regular");
  put("scen/keep.xmc", "old");
  trace_capture_c trace;
  // The directory of the target does not exist: nothing is written anywhere.
  EXPECT_FALSE(conf->save_signed("C:/missing/dir/s.xmc"));
  EXPECT_FALSE(conf->save_signed(""));
  EXPECT_EQ(content("scen/keep.xmc"), "old");
}

TEST_F(scenario_files_test_c, group_signature_ignores_its_own_signature) {
  auto* tree = new mixed_vkf_xml_tree_c();
  ASSERT_TRUE(tree->load_from_text(group("3").c_str()));
  bool translated = false;
  conf.reset(scenario_conf_c::_load_group_from_tree(tree, &translated));
  ASSERT_TRUE(conf);
  const uint64_t digest = conf->group_signature();
  EXPECT_NE(digest, 0u);
  ASSERT_TRUE(conf->save_signed("C:/scen/g.xmg"));
  EXPECT_EQ(conf->stored_signature(), digest);
  EXPECT_EQ(saved_signature("scen/g.xmg"), std::to_string(digest));
  EXPECT_EQ(conf->group_signature(), digest);

  scenario_conf_c empty(nullptr);
  EXPECT_EQ(empty.group_signature(), 0u);
  EXPECT_EQ(empty.stored_signature(), 0u);
}

}  // namespace
