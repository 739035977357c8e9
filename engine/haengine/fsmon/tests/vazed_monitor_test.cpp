// The monitor over the real capture daemon: start and stop of scenarios on
// the simulated host's C:, collector directories, and the hand-off of the
// daemon's journals to the scenarios.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "fsmon/fsmon.h"
#include "fsmon/fsmon_group.h"
#include "fsmon/fsmon_jour_map.h"
#include "platform/volumes.h"
#include "fltlib/fltlib.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include <atomic>
#include <thread>

#include "journal/journal_event.h"
#include "journal/journal_header.h"
#include "platform/byte_order.h"
#include "mtk/rwlock.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/root_dir.h"
#include "capture_fixture.h"
#include "vazed_fixture.h"
#include "wait_for.h"

namespace {

// Notifications as "ID|param|param", from any thread.
class locked_notes_c : public notifier_i {
 public:
  void post(int64_t scenario_id, uint64_t, const char* id, const std::vector<std::string>& params) override {
    std::string s = id;
    for (const auto& p : params) s += "|" + p;
    std::lock_guard<std::mutex> g(_mu);
    _all.push_back(std::to_string(scenario_id) + ":" + s);
  }
  void post(int64_t scenario_id, uint64_t, const message_c& m) override {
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
    std::string s = std::to_string(e->type) + ":" + e->get_name();
    if (auto* w = dynamic_cast<write_event_c*>(e))
      s = "W" + (e->data ? std::string(reinterpret_cast<const char*>(e->data), e->data_length) : std::string()) +
          "/" + std::to_string(w->written_size);
    if (auto* u = dynamic_cast<usr_event_c*>(e))
      s = "U" + std::to_string(u->user_id) + "," + std::to_string(u->user_type) + "," + e->get_name();
    std::lock_guard<std::mutex> g(_mu);
    _names.push_back(s);
  }
  bool holds(const std::string& name) {
    auto n = names();
    return std::find(n.begin(), n.end(), name) != n.end();
  }
  // Only the writes and user events.
  std::vector<std::string> marks() {
    std::vector<std::string> out;
    for (const auto& n : names())
      if (n[0] == 'W' || n[0] == 'U') out.push_back(n);
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> g(_mu);
    return _names;
  }

 private:
  std::mutex _mu;
  std::vector<std::string> _names;
};

std::string dump(locked_notes_c& n) {
  std::string s;
  for (const auto& x : n.all()) s += x + "\n";
  return s;
}

// The journal a map stands for, as its receiver sends it: each entry's prefix,
// then its range of the raw journal.
std::string assemble(content_map_c& map) {
  std::string out;
  if (!map.open_cm_source_file_for_read()) return out;
  for (content_map_entry_c* e = map.get_first_entry(); e; e = map.get_next_entry()) {
    std::vector<char> prefix(e->get_max_prefix_size());
    uint64_t n = prefix.size();
    if (e->write_prefix(prefix.data(), &n)) out.append(prefix.data(), n);
    if (!e->length) continue;
    std::vector<char> data(e->length);
    uint64_t got = data.size();
    if (!map.seek_source(e->offset) || map.copy_from_file_to_buffer(data.data(), &got, nullptr) != 0) return {};
    out.append(data.data(), got);
  }
  return out;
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
  locked_notes_c notes;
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
  locked_notes_c notes;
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
  locked_notes_c notes;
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
  locked_notes_c notes;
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
        }))
        << log_text();
    raw = map->source_name().c_str();
    // The monitor's pass leaves the raw journal as the daemon wrote it: no
    // record rewritten as executed.
    {
      std::string below;
      ASSERT_TRUE(plat::map_engine_path(raw, &below));
      std::ifstream in(below, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<int> types;
      for (size_t at = journal_header_s::size_on_disk; at + journal_event_c::fixed_header_size <= bytes.size();) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        types.push_back(b[0]);
        at += be_n::get16(b + 1) + size_t(be_n::get32(b + 3));
      }
      EXPECT_NE(std::count(types.begin(), types.end(), 2), 0);
      EXPECT_EQ(std::count_if(types.begin(), types.end(), [](int t) { return t == 39 || t == 40; }), 0);
    }
    // The map holds the file's create, write and close, named below root 0.
    {
      const std::string journal = assemble(*map);
      write_file("spool/assembled.jnl", journal);
      standard_journal_reader_c r(file("spool/assembled.jnl").c_str());
      std::vector<std::string> events;
      while (journal_event_c* e = r.read_event_header_and_data()) {
        std::string s = std::to_string(e->type) + " " + std::to_string(e->root_index) + ":" + e->get_name();
        if (auto* w = dynamic_cast<write_event_c*>(e))
          s += " " + std::to_string(w->write_offset) + " " + std::to_string(w->written_size) + " " +
               std::string(reinterpret_cast<const char*>(e->data), e->data_length);
        events.push_back(s);
        r.mark_curr_event_as_executed();
      }
      EXPECT_EQ(events, (std::vector<std::string>{"0 0:f", "2 0:f 0 5 hello", "4 0:f"}));
    }
    EXPECT_EQ(raw.rfind(m.collector_dir(12), 0), 0u) << raw;
    // Create, write and close of the file, named below its root.
    EXPECT_EQ(seen12.names(), (std::vector<std::string>{"0:f", "Whello/5", "4:f"}));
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

namespace {

// The monitor with its journal queue and lock within a test's reach.
class open_monitor_c : public fsmon_c {
 public:
  using fsmon_c::fsmon_c;
  void new_journal(const std::string& path, uint16_t observer_id) { _on_new_journal(path.c_str(), observer_id); }
  void error(const char* id, uint16_t observer_id) { _on_error(message_c(id), observer_id); }
  std::unique_ptr<single_writer_lock_c> hold() { return std::make_unique<single_writer_lock_c>(_lock); }
  int user_events_sent = 0;
  bool refuse_user_events = false;

 protected:
  bool _write_user_event(uint16_t observer_id, const char* text, uint32_t scenario_id, uint32_t kind) override {
    ++user_events_sent;
    if (refuse_user_events) return false;
    return fsmon_c::_write_user_event(observer_id, text, scenario_id, kind);
  }
};

std::unique_ptr<fsmon_jour_map_c> next_map(fsmon_c& m, uint32_t id) {
  std::unique_ptr<fsmon_jour_map_c> map;
  ha_test::wait_for(
      [&] {
        map.reset(static_cast<fsmon_jour_map_c*>(m.get_next_journal(id)));
        return map != nullptr;
      });
  return map;
}

}  // namespace

TEST_F(vazed_monitor_test, controls_reach_the_driver_for_monitored_scenarios_only) {
  cfg_file_c cfg;
  cfg.add_value("VazeRotateJournalTimeout", "1");
  locked_notes_c notes;
  seen_c seen;
  fsmon_c m(&notes);
  ASSERT_TRUE(run(m, 12, "C:/data", "C:/spool", 1, {&seen})) << log_text();
  EXPECT_FALSE(m.change_suspend_state(99, true));
  EXPECT_FALSE(m.change_freeze_state(99, 0));
  EXPECT_FALSE(m.change_skip_written_data_state(99, true));

  // Suspended writes are not recorded; skipped data leaves only the size.
  write_file("data/f", "1");
  ASSERT_TRUE(m.change_suspend_state(12, true));
  write_file("data/f", "2");
  ASSERT_TRUE(m.change_suspend_state(12, false));
  write_file("data/f", "3");
  ASSERT_TRUE(m.change_skip_written_data_state(12, true));
  EXPECT_TRUE(m.is_scenario_in_skip_written_data_mode(12));
  write_file("data/f", "4");
  ASSERT_TRUE(ha_test::wait_for([&] { return seen.marks().size() >= 3; }));
  EXPECT_EQ(seen.marks(), (std::vector<std::string>{"W1/1", "W3/1", "W/1"}));
  ASSERT_TRUE(m.change_skip_written_data_state(12, false));
  EXPECT_FALSE(m.is_scenario_in_skip_written_data_mode(12));

  // A frozen scenario holds another program's write until it is thawed.
  ASSERT_TRUE(m.change_freeze_state(12, 0));
  const pid_t writer = write_in_child("data/g", "x");
  ASSERT_TRUE(ha_test::wait_for([&] { return waits_on_daemon(writer); })) << log_text();
  EXPECT_TRUE(m.add_user_event(12, 1, "mark"));
  EXPECT_TRUE(ha_test::wait_for([&] { return waits_on_daemon(writer); }));
  ASSERT_TRUE(m.change_freeze_state(12, 2));
  EXPECT_EQ(child_result(writer), 0);
  ASSERT_TRUE(ha_test::wait_for([&] { return seen.holds("Wx/1"); }));
  const auto marks = seen.marks();
  const auto mark = std::find(marks.begin(), marks.end(), "U12,1,mark");
  ASSERT_NE(mark, marks.end());
  EXPECT_LT(mark - marks.begin(), std::find(marks.begin(), marks.end(), "Wx/1") - marks.begin());

  // The rotation point lies between the maps before and after it.
  std::unique_ptr<content_map_c> drop;
  while ((drop.reset(m.get_next_journal(12))), drop) {
  }
  write_file("data/h", "before");
  auto before = next_map(m, 12);
  ASSERT_NE(before, nullptr);
  uint64_t point = 0;
  ASSERT_TRUE(m.change_notification_state(12, &point, true, false));
  EXPECT_GE(point, before->timestamp());
  write_file("data/h", "after");
  // The journal the rotation closed may still arrive, stamped at most at the
  // point; the write made after it lies in a later journal, stamped above.
  auto after = next_map(m, 12);
  if (after && after->timestamp() <= point) after = next_map(m, 12);
  ASSERT_NE(after, nullptr);
  EXPECT_LT(point, after->timestamp());

  // Dropping the queued journals leaves none for the receiver.
  write_file("data/h", "queued");
  ASSERT_TRUE(ha_test::wait_for([&] { return m.queued_journals(12) > 0; }));
  ASSERT_TRUE(m.change_notification_state(12, nullptr, false, true));
  EXPECT_EQ(m.queued_journals(12), 0u);

  // The journal being written is closed in the old directory and announced
  // with the new one, which the group keeps from then on. A journal handed on
  // by age before the change leaves it to the next journal holding a record.
  const std::string old_dir = m.collector_dir(12);
  m.suspend_rotation(true);
  write_file("data/k", "moved");
  ASSERT_TRUE(m.change_journal_directory(12, "C:/spool3"));
  m.suspend_rotation(false);
  const std::string new_dir = std::string("\\\\?\\") + guid + "\\spool3/VAZE/collector" +
                              old_dir.substr(old_dir.rfind("collector") + 9);
  const auto source = [](const std::unique_ptr<fsmon_jour_map_c>& map) {
    return std::string(map->source_name().c_str());
  };
  auto moved = next_map(m, 12);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(source(moved).rfind(old_dir, 0), 0u) << source(moved);
  write_file("data/k", "again");
  EXPECT_TRUE(ha_test::wait_for([&] { return m.collector_dir(12) == new_dir; })) << m.collector_dir(12);
  auto next = next_map(m, 12);
  ASSERT_NE(next, nullptr);
  if (source(next).rfind(old_dir, 0) == 0) {
    write_file("data/k", "third");
    next = next_map(m, 12);
    ASSERT_NE(next, nullptr);
  }
  EXPECT_EQ(source(next).rfind(new_dir, 0), 0u) << source(next);
  EXPECT_TRUE(m.stop_scenario(12, true));
}

TEST_F(vazed_monitor_test, one_vss_request_answers_every_waiting_scenario_in_its_own_maps) {
  cfg_file_c cfg;
  cfg.add_value("VazeRotateJournalTimeout", "1");
  locked_notes_c notes;
  seen_c seen12, seen13;
  open_monitor_c m(&notes);
  ASSERT_TRUE(run(m, 12, "C:/data", "C:/spool", 1, {&seen12})) << log_text();
  ASSERT_TRUE(run(m, 13, "C:/other", "C:/spool", 1, {&seen13})) << log_text();
  write_file("data/a", "1");
  auto first = next_map(m, 12);
  ASSERT_NE(first, nullptr);

  // Both ask before the bookmark comes back: one request; further asks of 12 send
  // nothing, and the bookmark comes back to each waiter under each text it asked for
  // (a scheduled cycle's own bookmark asked while a user's is on its way).
  ASSERT_TRUE(m.add_user_event(12, 4, "vss"));
  EXPECT_TRUE(m.add_user_event(13, 4, "consistency bookmark"));
  EXPECT_TRUE(m.add_user_event(12, 4, "vss"));
  EXPECT_TRUE(m.add_user_event(12, 4, "consistency bookmark"));
  EXPECT_EQ(m.user_events_sent, 1);
  write_file("data/a", "2");
  write_file("other/b", "3");
  auto bookmark12 = next_map(m, 12);
  auto bookmark13 = next_map(m, 13);
  ASSERT_NE(bookmark12, nullptr);
  ASSERT_NE(bookmark13, nullptr);
  EXPECT_TRUE(bookmark12->has_vss_bookmark());
  EXPECT_TRUE(bookmark13->has_vss_bookmark());
  const auto user_events = [](seen_c& seen) {
    std::vector<std::string> out;
    for (const auto& n : seen.marks())
      if (n[0] == 'U') out.push_back(n);
    return out;
  };
  EXPECT_EQ(user_events(seen12), (std::vector<std::string>{"U12,4,vss", "U12,4,consistency bookmark"}));
  EXPECT_EQ(user_events(seen13), std::vector<std::string>{"U13,4,consistency bookmark"});
  // The journals the replicas get carry each copy as its waiter asked for it,
  // not the raw record of the scenario whose request reached the driver.
  const auto journal_users = [this](content_map_c& map) {
    write_file("spool/assembled.jnl", assemble(map));
    standard_journal_reader_c r(file("spool/assembled.jnl").c_str());
    std::vector<std::string> users;
    while (journal_event_c* e = r.read_event_header_and_data()) {
      if (auto* u = dynamic_cast<usr_event_c*>(e))
        users.push_back(std::to_string(u->user_id) + "," + std::to_string(u->user_type) + "," + e->get_name());
      r.mark_curr_event_as_executed();
    }
    return users;
  };
  EXPECT_EQ(journal_users(*bookmark12), (std::vector<std::string>{"12,4,vss", "12,4,consistency bookmark"}));
  EXPECT_EQ(journal_users(*bookmark13), std::vector<std::string>{"13,4,consistency bookmark"});
  auto after12 = next_map(m, 12);
  auto after13 = next_map(m, 13);
  ASSERT_NE(after12, nullptr);
  ASSERT_NE(after13, nullptr);
  EXPECT_EQ(after12->timestamp(), bookmark12->timestamp() + 1);
  EXPECT_EQ(after13->timestamp(), bookmark13->timestamp() + 1);

  // A refused request leaves nobody waiting: the next ask is sent, not answered true.
  m.refuse_user_events = true;
  EXPECT_FALSE(m.add_user_event(12, 4, "vss"));
  EXPECT_FALSE(m.add_user_event(13, 4, "vss"));
  EXPECT_EQ(m.user_events_sent, 3);
  m.refuse_user_events = false;

  // A bookmark nobody waits for is processed once, for its own scenario.
  EXPECT_TRUE(m.add_user_event(13, 1, "plain"));
  ASSERT_TRUE(ha_test::wait_for([&] { return seen13.holds("U13,1,plain"); }));
  EXPECT_FALSE(seen12.holds("U12,1,plain"));

  // Observers are listed once; a removed one sees nothing more.
  EXPECT_TRUE(m.add_journal_observer_to_scenario(12, &seen13));
  EXPECT_TRUE(m.add_journal_observer_to_scenario(12, &seen13));
  EXPECT_TRUE(m.remove_journal_observer_from_scenario(12, &seen13));
  EXPECT_FALSE(m.remove_journal_observer_from_scenario(12, &seen13));
  EXPECT_FALSE(m.add_journal_observer_to_scenario(99, &seen13));

  // A critical error stops the scenarios of the group; others are only passed on.
  EXPECT_FALSE(m.should_scenario_be_stopped(12));
  m.error("ER03003", 0);
  EXPECT_FALSE(m.should_scenario_be_stopped(12));
  m.error("CR00085", 0);
  EXPECT_TRUE(m.should_scenario_be_stopped(12));
  EXPECT_TRUE(m.should_scenario_be_stopped(13));
  EXPECT_FALSE(m.should_scenario_be_stopped(99));
  EXPECT_TRUE(notes.holds("12:msg|CR00085"));
  EXPECT_TRUE(m.stop_scenario(13, true));
  EXPECT_TRUE(m.stop_scenario(12, true));
}

TEST_F(vazed_monitor_test, a_full_queue_holds_the_driver_events_and_unknown_or_unreadable_journals_are_reported) {
  cfg_file_c cfg;
  cfg.add_value("FSmonMaxNumEventsInQueue", "2");
  locked_notes_c notes;
  open_monitor_c m(&notes);
  EXPECT_EQ(m.queue_limit(), 2u);
  ASSERT_TRUE(run(m, 12, "C:/data", "C:/spool")) << log_text();
  const uint16_t group = m.find_group("C:/data")->group_id();
  write_file("spool/unknown.jnl", "not a journal");
  {
    auto held = m.hold();  // the event thread waits for the monitor
    m.new_journal("C:/spool/missing1.jnl", group);
    m.new_journal("C:/spool/missing2.jnl", group);
    m.new_journal("C:/spool/missing3.jnl", group);
    ASSERT_TRUE(ha_test::wait_for([&] { return m.queued_journal_files() == 2; }));
    std::atomic<bool> in{false};
    std::thread general([&] {
      m.new_journal("C:/spool/unknown.jnl", 777);
      in = true;
    });
    EXPECT_FALSE(in);
    held.reset();
    general.join();
  }
  // An unreadable journal: the reader's message; one of no group: CR00085 to every scenario, file left.
  ASSERT_TRUE(ha_test::wait_for([&] { return notes.holds("12:msg|CR00085"); }))
      << dump(notes);
  EXPECT_TRUE(notes.holds("12:msg|ER00032"));
  EXPECT_TRUE(std::filesystem::exists(file("spool/unknown.jnl")));
  // A journal the reader fails on without a message of its own (no name).
  EXPECT_FALSE(notes.holds("12:msg|ER00115"));
  m.new_journal("", group);
  EXPECT_TRUE(ha_test::wait_for([&] { return notes.holds("12:msg|ER00115"); }))
      << dump(notes);
  EXPECT_TRUE(m.stop_scenario(12, true));
}

TEST(fsmon_queue, an_unusable_queue_limit_falls_back_to_the_default) {
  for (const char* text : {"0", "x", "5G", "3K"}) {
    cfg_file_c cfg;
    cfg.add_value("FSmonMaxNumEventsInQueue", text);
    fsmon_c m;
    const std::string t = text;
    EXPECT_EQ(m.queue_limit(), t == "3K" ? 3072u : fsmon_c::default_queue_limit) << text;
  }
}

TEST_F(vazed_monitor_test, paths_beyond_4095_characters_are_refused_never_cut) {
  locked_notes_c notes;
  fsmon_c m(&notes);
  const std::string deep = "C:/" + std::string(4100, 's');
  EXPECT_FALSE(run(m, 40, "C:/data", deep.c_str()));
  const auto all = notes.all();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& s) { return s.rfind("40:CR00084|", 0) == 0; }))
      << dump(notes);
  ASSERT_TRUE(run(m, 41, "C:/data", "C:/spool")) << log_text();
  EXPECT_TRUE(m.add_sync_table(41, {"C:/data/" + std::string(4100, 'f')}));
  EXPECT_EQ(m.sync_table().count(41), 0u);
  EXPECT_TRUE(m.stop_scenario(41, true));
}

namespace {

constexpr const char16_t* parameters_key = u"SYSTEM\\CurrentControlSet\\services\\vaze\\Parameters";
constexpr const char16_t* autovss_key = u"SYSTEM\\CurrentControlSet\\services\\vaze\\Parameters\\autovss";

void set_reg_text(const char16_t* sub, const char16_t* name, const std::u16string& text) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, sub, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  ASSERT_EQ(plat::reg_set_value(k, name, plat::REG_SZ, text.c_str(), uint32_t((text.size() + 1) * 2)), 0u);
  plat::reg_close_key(k);
}

// The names of the key's values; "-" when the key is missing.
std::string reg_values(const char16_t* sub) {
  plat::hkey_t k = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub, plat::KEY_READ, &k) != 0) return "-";
  std::string out;
  for (uint32_t i = 0;; ++i) {
    char16_t name[64];
    uint32_t len = 64, type = 0;
    if (plat::reg_enum_value(k, i, name, &len, &type) != 0) break;
    out += (out.empty() ? "" : ",") + plat::utf16_to_utf8(std::u16string(name, len));
  }
  plat::reg_close_key(k);
  return out;
}

}  // namespace

TEST_F(vazed_monitor_test, a_shadow_copy_value_goes_with_the_last_scenario_using_its_volume) {
  for (const char16_t* v : {u"@3", u"@4", u"@5"}) set_reg_text(autovss_key, v, u"\\Device\\HarddiskVolumeShadowCopy1");
  fsmon_c m;
  m.add_autovss_volume(3, 12);
  m.add_autovss_volume(4, 12);
  m.add_autovss_volume(4, 13);
  m.add_autovss_volume(5, 14);
  m.add_autovss_volume(5, 14);  // listed once

  m.remove_autovss_volume(99);
  EXPECT_EQ(reg_values(autovss_key), "@3,@4,@5");
  m.remove_autovss_volume(12);
  EXPECT_EQ(reg_values(autovss_key), "@4,@5");  // 4 is still 13's
  using entries_t = std::vector<std::pair<uint16_t, uint32_t>>;
  EXPECT_EQ(m.autovss_volumes(), (entries_t{{4, 13}, {5, 14}}));
  m.remove_autovss_volume(13);
  EXPECT_EQ(reg_values(autovss_key), "@5");
  EXPECT_EQ(m.autovss_volumes(), (entries_t{{5, 14}}));
}

TEST_F(vazed_monitor_test, clearing_the_driver_parameters_removes_the_key_and_unloads_the_driver) {
  locked_notes_c notes;
  fsmon_c m(&notes);
  ASSERT_TRUE(run(m, 12, "C:/data", "C:/spool")) << log_text();
  ASSERT_GE(instances(), 1u);
  set_reg_text(parameters_key, u"VazeQueueSize", u"8");
  set_reg_text(autovss_key, u"@3", u"\\Device\\HarddiskVolumeShadowCopy1");
  set_reg_text(u"SYSTEM\\CurrentControlSet\\services\\vaze\\Parameters\\groups\\deep", u"x", u"y");
  set_reg_text(u"SYSTEM\\CurrentControlSet\\services\\vaze", u"Start", u"3");

  m.clear_driver_parameters();
  EXPECT_EQ(reg_values(parameters_key), "-");
  EXPECT_EQ(reg_values(autovss_key), "-");
  EXPECT_EQ(reg_values(u"SYSTEM\\CurrentControlSet\\services\\vaze"), "Start");  // the service's own key stays
  EXPECT_EQ(instances(), 0u);
  m.stop_scenario(12, true);
  EXPECT_FALSE(m.is_scenario_monitored(12));
  m.clear_driver_parameters();  // nothing left to clear: no harm
  EXPECT_EQ(instances(), 0u);
}

// A bookmark's journal, as the receiver sends it, holds the user event: the
// raw journal's copy is marked processed once it was read, and the map must
// not carry that mark on.
TEST_F(vazed_monitor_test, a_bookmark_reaches_the_sent_journal_as_a_user_event) {
  cfg_file_c cfg;
  cfg.add_value("VazeRotateJournalTimeout", "1");
  capture_test::notes_c notes;
  fsmon_c m(&notes);
  ASSERT_TRUE(run(m, 12, "C:/data", "C:/spool")) << log_text();
  write_file("data/a", "1");
  ASSERT_NE(next_map(m, 12), nullptr);
  struct case_s {
    uint32_t kind;
    const char* text;
  };
  for (const case_s& c : {case_s{1, "plain"}, case_s{4, "consistent"}}) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(m.add_user_event(12, static_cast<int32_t>(c.kind), c.text));
    write_file("data/a", c.text);
    std::vector<std::string> users;
    while (users.empty()) {
      auto map = next_map(m, 12);
      ASSERT_NE(map, nullptr) << log_text();
      write_file("spool/assembled.jnl", assemble(*map));
      standard_journal_reader_c r(file("spool/assembled.jnl").c_str());
      while (journal_event_c* e = r.read_event_header_and_data()) {
        ASSERT_NE(e->type, journal_event_c::cancelled);
        if (auto* u = dynamic_cast<usr_event_c*>(e))
          users.push_back(std::to_string(u->user_id) + "," + std::to_string(u->user_type) + "," + e->get_name());
      }
    }
    EXPECT_EQ(users, (std::vector<std::string>{"12," + std::to_string(c.kind) + "," + c.text}));
  }
  EXPECT_TRUE(m.stop_scenario(12, true));
}

// A change that reaches the volume and no journal (here through a handle to
// a file removed while open that lives on under another link) makes the
// replicas of the volume's scenarios be synchronised again: the receiver
// takes the monitor's gap, and the scenario hears why.
TEST_F(vazed_monitor_test, a_change_no_journal_holds_leaves_a_gap_that_the_scenario_is_told_of) {
  locked_notes_c notes;
  fsmon_c m(&notes);
  ASSERT_TRUE(run(m, 12, "C:/data", "C:/spool")) << log_text();
  EXPECT_FALSE(m.take_capture_gap(12));
  write_file("data/gone", "");
  ASSERT_EQ(::link(file("data/gone").c_str(), file("data/kept").c_str()), 0);
  const int fd = ::open(file("data/gone").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(file("data/gone").c_str()), 0);
  EXPECT_EQ(::write(fd, "abc", 3), 3);
  EXPECT_EQ(::close(fd), 0);
  const auto told = [&] {
    for (const auto& n : notes.all())
      if (n.rfind("12:WR03006|", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(ha_test::wait_for(told)) << dump(notes) << log_text();
  fsmon_capture_gap_s gap;
  EXPECT_TRUE(m.take_capture_gap(12, &gap));
  EXPECT_TRUE(gap.any_file);  // which file is not said
  EXPECT_FALSE(m.take_capture_gap(12));
  EXPECT_TRUE(m.stop_scenario(12, true));
}

// The host went down while files were written (the daemon comes back on
// another boot): the scenario's gap holds the files the daemon was writing,
// each below its root, and no other.
TEST_F(vazed_monitor_test, after_the_host_stopped_uncleanly_the_gap_holds_the_files_being_written) {
  {
    locked_notes_c notes;
    fsmon_c m(&notes);
    ASSERT_TRUE(run(m, 12, "C:/data", "C:/spool")) << log_text();
    write_file("data/a", "1");
    write_file("data/b", "2");
    write_file("other/c", "3");  // beneath no root of the scenario
    stop_daemon(SIGKILL, false);
    m.stop_scenario(12, false);
  }
  std::ofstream(_root + "/vazed/activity/running") << "another boot\n";
  start_daemon();
  locked_notes_c notes;
  fsmon_c m(&notes);
  ASSERT_TRUE(run(m, 12, "C:/data", "C:/spool")) << log_text();
  const auto told = [&] {
    for (const auto& n : notes.all())
      if (n.rfind("12:WR03006|the host stopped uncleanly", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(ha_test::wait_for(told)) << dump(notes) << log_text();
  fsmon_capture_gap_s gap;
  ASSERT_TRUE(m.take_capture_gap(12, &gap));
  EXPECT_FALSE(gap.any_file);
  const std::map<uint64_t, std::set<std::string>> expected = {{0, {"a", "b"}}};
  EXPECT_EQ(gap.files, expected);
  EXPECT_TRUE(m.stop_scenario(12, true));
}
