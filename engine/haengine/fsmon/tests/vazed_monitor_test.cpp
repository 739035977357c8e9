// The monitor over the real capture daemon: start and stop of scenarios on
// the simulated host's C:, collector directories, and the hand-off of the
// daemon's journals to the scenarios.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include "fsmon/fsmon.h"
#include "fsmon/fsmon_group.h"
#include "fsmon/fsmon_jour_map.h"
#include "platform/volumes.h"
#include "platform/fltlib.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/root_dir.h"
#include "vazed_fixture.h"
#include "wait_for.h"

namespace {

// Notifications as "ID|param|param", from any thread.
class notes_c : public fsmon_notifier_i {
 public:
  void notify(int64_t scenario_id, uint64_t, const char* id, const std::vector<std::string>& params) override {
    std::string s = id;
    for (const auto& p : params) s += "|" + p;
    std::lock_guard<std::mutex> g(_mu);
    _all.push_back(std::to_string(scenario_id) + ":" + s);
  }
  void notify_message(int64_t scenario_id, uint64_t, const message_c& m) override {
    std::lock_guard<std::mutex> g(_mu);
    _all.push_back(std::to_string(scenario_id) + ":msg|" + m.id());
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(_mu);
    return _all;
  }
  bool holds(const std::string& s) {
    auto a = all();
    return std::find(a.begin(), a.end(), s) != a.end();
  }

 private:
  std::mutex _mu;
  std::vector<std::string> _all;
};

// The names the scenario's observers saw.
class seen_c : public journal_observer_c {
 public:
  void update_on_success(journal_event_c* e, uint64_t) override {
    std::lock_guard<std::mutex> g(_mu);
    _names.push_back(std::to_string(e->type) + ":" + e->get_name());
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> g(_mu);
    return _names;
  }

 private:
  std::mutex _mu;
  std::vector<std::string> _names;
};

std::string dump(notes_c& n) {
  std::string s;
  for (const auto& x : n.all()) s += x + "\n";
  return s;
}

uint32_t instances() {
  uint32_t n = 0;
  plat::FilterGetInstanceCount(plat::capture::filter_name16, &n);
  return n;
}

}  // namespace

class vazed_monitor_test : public vazed_fixture {
 protected:
  bool run(fsmon_c& m, uint32_t id, const std::string& root, const char* spool, int32_t mode = 1,
           std::vector<journal_observer_c*> observers = {}) {
    root_dir_c r(root.c_str());
    fsmon_c::run_options_s o;
    o.config_mode = mode;
    return m.run_scenario(id, {&r}, o, spool, observers, false);
  }
  size_t entries(const std::string& rel) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(file(rel), ec); !ec && it != std::filesystem::directory_iterator();
         ++it)
      ++n;
    return n;
  }
};

TEST_F(vazed_monitor_test, run_and_stop_keep_groups_collectors_and_the_driver) {
  notes_c notes;
  fsmon_c m(&notes);
  ASSERT_TRUE(run(m, 12, "C:/data", "C:/spool")) << log_text() << dump(notes);
  EXPECT_TRUE(mounted());
  EXPECT_GE(instances(), 1u);
  const std::string collector = m.collector_dir(12);
  ASSERT_FALSE(collector.empty());
  fsmon_group_c* g = m.find_group("C:/data");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(collector, "C:/spool/VAZE/collector" + std::to_string(g->group_id()) + "/");
  EXPECT_TRUE(std::filesystem::is_directory(file("spool/VAZE/collector" + std::to_string(g->group_id()))));

  // Again: nothing changes.
  EXPECT_TRUE(run(m, 12, "C:/data", "C:/spool"));
  EXPECT_EQ(g->scenarios().size(), 1u);

  // The other side of Rewind is refused.
  EXPECT_FALSE(run(m, 13, "C:/other", "C:/spool", fsmon_c::config_mode_rewind));
  EXPECT_TRUE(notes.holds("13:CR00079|rewind|online"));
  EXPECT_FALSE(m.is_scenario_monitored(13));

  // No group for a drive the host does not have.
  EXPECT_FALSE(run(m, 15, "Q:/x", "C:/spool"));
  EXPECT_TRUE(notes.holds("15:CR00078|Q:/x"));

  // A second scenario of the group with another spool keeps the group's directory.
  ASSERT_TRUE(run(m, 14, "C:/other", "C:/spool2"));
  EXPECT_TRUE(notes.holds("14:WR00083|C:/spool2/VAZE/collector" + std::to_string(g->group_id()) + "/|" + collector));
  EXPECT_EQ(m.collector_dir(14), collector);

  // Stopping one of two leaves the directory's content; the last one with removal empties it.
  const std::string rel = "spool/VAZE/collector" + std::to_string(g->group_id());
  write_file(rel + "/left", "x");
  EXPECT_TRUE(m.stop_scenario(14, true));
  EXPECT_GE(entries(rel), 1u);
  EXPECT_TRUE(m.stop_scenario(12, true));
  EXPECT_EQ(entries(rel), 0u);
  EXPECT_EQ(instances(), 0u);
  EXPECT_FALSE(m.is_scenario_monitored(12));
  // A scenario not monitored stops with success.
  EXPECT_TRUE(m.stop_scenario(12, true));
}

TEST_F(vazed_monitor_test, online_after_rewind_is_refused_and_collector_failures_are_reported) {
  notes_c notes;
  fsmon_c m(&notes);
  ASSERT_TRUE(run(m, 20, "C:/data", "C:/spool", fsmon_c::config_mode_rewind)) << log_text();
  EXPECT_FALSE(run(m, 21, "C:/other", "C:/spool"));
  EXPECT_TRUE(notes.holds("21:CR00079|online|rewind"));
  EXPECT_TRUE(m.stop_scenario(20, true));

  // The spool's place is a file: the collector cannot be made.
  write_file("blocked", "x");
  EXPECT_FALSE(run(m, 22, "C:/data", "C:/blocked"));
  const auto all = notes.all();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [](const std::string& s) { return s.rfind("22:CR00084|C:/blocked/VAZE/collector", 0) == 0; }))
      << dump(notes);
  EXPECT_FALSE(m.is_scenario_monitored(22));
}

TEST_F(vazed_monitor_test, a_failing_unload_warns_and_the_scenario_is_removed) {
  notes_c notes;
  fsmon_c m(&notes);
  ASSERT_TRUE(run(m, 30, "C:/data", "C:/spool")) << log_text();
  stop_daemon(SIGTERM);
  m.stop_scenario(30, false);
  EXPECT_TRUE(notes.holds("30:WR00108"));
  EXPECT_FALSE(m.is_scenario_monitored(30));
}

TEST_F(vazed_monitor_test, a_write_reaches_the_map_of_its_scenario_only) {
  cfg_file_c cfg;
  cfg.add_value("VazeRotateJournalTimeout", "1");
  notes_c notes;
  seen_c seen12, seen13;
  std::string raw;
  {
    fsmon_c m(&notes);
    ASSERT_TRUE(run(m, 12, "C:/data", "C:/spool", 1, {&seen12})) << log_text();
    ASSERT_TRUE(run(m, 13, "C:/other", "C:/spool", 1, {&seen13})) << log_text();
    write_file("data/f", "hello");
    std::unique_ptr<content_map_c> map;
    ASSERT_TRUE(ha_test::wait_for(
        [&] {
          map.reset(m.get_next_journal(12));
          return map != nullptr;
        },
        std::chrono::seconds(20)))
        << log_text();
    raw = map->source_name().c_str();
    EXPECT_EQ(raw.rfind(m.collector_dir(12), 0), 0u) << raw;
    // Create, write and close of the file, named below its root.
    EXPECT_EQ(seen12.names(), (std::vector<std::string>{"0:f", "2:f", "4:f"}));
    EXPECT_TRUE(seen13.names().empty());
    EXPECT_EQ(m.get_next_journal(13), nullptr);
    std::string host;
    ASSERT_TRUE(plat::map_engine_path(raw, &host));
    EXPECT_TRUE(std::filesystem::exists(host));
    // The last map made from the raw journal takes it with it.
    map.reset();
    EXPECT_FALSE(std::filesystem::exists(host));
    EXPECT_TRUE(m.stop_scenario(13, true));
    EXPECT_TRUE(m.stop_scenario(12, true));
  }
}
