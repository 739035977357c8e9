// A capture group over a simulated host: drive C: is volume 1, volume 2 (no
// letter) is mounted at C:\d\mnt. Raw journals are written with the journal
// library's writer; notifications and recorded names are collected.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fsmon/fsmon_group.h"
#include "fsmon/fsmon_jour_map.h"
#include "fsmon/fsmon_partners.h"
#include "fsmon/fsmon_scenario.h"
#include "host_root_fixture.h"
#include "journal/journal_event.h"
#include "journal/journal_reader.h"
#include "journal/journal_writer.h"
#include "mtk/sync.h"
#include "platform/host_root.h"
#include "tlog/zktr_api.h"
#include "utl/message.h"
#include "utl/root_dir.h"

namespace capture_test {

inline const std::string guid_c = "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\";
inline const std::string guid_m = "\\\\?\\Volume{fedcba98-7654-3210-fedc-ba9876543210}\\";

// Notifications as "ID|param|param".
class notes_c : public notifier_i {
 public:
  // Both vectors grow together, so scenarios[i] is the scenario of all[i]. An id "X" with the
  // parameters "a" and "b" is stored as "X|a|b".
  void post(int64_t scenario_id, uint64_t, const char* id, const std::vector<std::string>& params) override {
    std::string s = id;
    for (const auto& p : params) s += "|" + p;
    all.push_back(s);
    scenarios.push_back(scenario_id);
  }
  void post(int64_t scenario_id, uint64_t, const message_c& m) override {
    // Only the id of the message is kept, so a test cannot check its parameters here.
    all.push_back(std::string("msg|") + m.id());
    scenarios.push_back(scenario_id);
  }
  std::vector<std::string> all;
  std::vector<int64_t> scenarios;
};

// What reached the journal maps: "root:name" and "->root:second".
class recorder_c : public journal_observer_c {
 public:
  void update_on_success(journal_event_c* e, uint64_t) override {
    std::string s = std::to_string(e->root_index) + ":" + e->get_name();
    // A null second name leaves the arrow out. An empty one still shows, as in "1:a->1:".
    if (const char* second = e->get_second_name()) s += "->" + std::to_string(e->get_second_root_index()) + ":" + second;
    seen.push_back(s);
  }
  std::vector<std::string> seen;
};

// Every call as "op root path".
class consolidator_c : public journal_consolidator_i {
 public:
  bool add_two_path_event_at(journal_event_c*, uint16_t r, uint16_t, uint16_t, uint16_t,
                             journal_observer_subject_c*) override {
    // The calls that take offsets for two names note no path, so the line ends in a space, as in
    // "two_at 1 ".
    return note("two_at", r, "");
  }
  bool add_two_path_event(journal_event_c*, uint16_t r, const char* p, uint16_t, const char*,
                          journal_observer_subject_c*) override {
    return note("two", r, p);
  }
  bool add_event_at(journal_event_c* e, uint16_t r, uint16_t o, journal_observer_subject_c*) override {
    // The offset is used unchecked, so it has to lie within the name.
    return note("at", r, e->name + o);
  }
  bool add_event(journal_event_c*, uint16_t r, const char* p, journal_observer_subject_c*) override {
    return note("event", r, p);
  }
  bool add_rename_out_at(journal_event_c*, uint16_t r, uint16_t, journal_observer_subject_c*) override {
    return note("out_at", r, "");
  }
  bool add_rename_out(journal_event_c*, uint16_t r, const char* p, journal_observer_subject_c*) override {
    return note("out", r, p);
  }
  // A new root is noted with index 0 whatever place it gets, so tests tell roots apart by path.
  void add_root_dir(const root_dir_c& root) override { note("root", 0, root.path()); }
  void remove_root_index(uint16_t r) override { note("unroot", r, ""); }
  void on_error(const message_c& m) override { note("error", 0, m.id()); }
  // A null path shows as "-" and an empty one as nothing. The result is true for every call, so a
  // scenario never sees this consolidator refuse an event.
  bool note(const char* op, uint16_t r, const char* p) {
    calls.push_back(std::string(op) + " " + std::to_string(r) + " " + (p ? p : "-"));
    return true;
  }
  std::vector<std::string> calls;

  // The one the factory made last (tests only).
  static consolidator_c*& last() {
    // Shared by all tests in the process and not an owner, so it is only good while the
    // consolidator made last is alive.
    static consolidator_c* c = nullptr;
    return c;
  }
  static journal_consolidator_i* make(uint32_t) { return last() = new consolidator_c; }
};

// A raw journal's events, written in order.
class raw_events_c {
 public:
  // Ids count up from 1 and the time follows them: the first event has id 1 and time 1700000001.
  // The event stays owned by this object, and the pointer is returned so that a test can set more
  // fields before write().
  journal_event_c* add(uint8_t type, uint16_t volume, const char* name, const char* second = nullptr) {
    journal_event_c* e = new_journal_event(type);
    e->type = type;
    e->event_id = ++_id;
    e->root_index = volume;
    e->time = 1700000000 + _id;
    if (name) e->set_name(name);
    // The second name gets the same volume as the first. A test that needs two volumes has to set
    // the second name again on the returned event.
    if (auto* rn = dynamic_cast<rename_event_c*>(e)) rn->set_second_name(second ? second : "", volume);
    if (auto* hl = dynamic_cast<hardlink_event_c*>(e)) hl->set_second_name(second ? second : "", volume);
    _events.emplace_back(e);
    return e;
  }
  void user(uint32_t scenario_id, uint32_t kind, const char* text) {
    // The static cast relies on new_journal_event() making a usr_event_c for type 9; state()
    // relies on type 11 in the same way.
    auto* u = static_cast<usr_event_c*>(add(9, 0, text));
    u->user_id = scenario_id;
    u->user_type = kind;
  }
  void state(uint32_t scenario_id, uint8_t kind, uint8_t value) {
    auto* c = static_cast<change_state_event_c*>(add(11, 0, nullptr));
    c->app_type = scenario_id;
    c->state = kind;
    c->set_or_unset = value;
  }
  // False when opening, appending or closing fails, so a test should check it before feeding the
  // file. The events are kept, so the same list can be written again.
  bool write(const std::string& path) {
    journal_writer_c w;
    if (!w.open(path.c_str(), 1700000000, 0x30)) return false;
    for (auto& e : _events)
      if (!w.append(e.get())) return false;
    return w.close();
  }

 private:
  std::vector<std::unique_ptr<journal_event_c>> _events;
  uint64_t _id = 0;
};

// Tests build a journal with raw_events_c, create scenarios with scenario(), and pass the file to
// feed() or feed_group(). What comes out is then read from notes, recorder and owner.
class capture_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the drives below are made. substr(4, size - 5) turns the 49 characters of a volume
    // path into the 44 of "Volume{...}".
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n"
                                          << guid_c.substr(4, guid_c.size() - 5) << " = drives/C\n"
                                          << guid_m.substr(4, guid_m.size() - 5) << " = drives/C/d/mnt\n";
    plat::make_dirs(_root + "/drives/C/d/mnt");
    plat::make_dirs(_root + "/drives/C/raw");
    // The same group id 3 is given to each scenario below, and owner_c finds the group by it.
    group = std::make_unique<fsmon_group_c>(3, &notes);
    drive_c = new fsmon_drive_c(guid_c.c_str(), 1, "C:\\");
    drive_m = new fsmon_drive_c(guid_m.c_str(), 2, "");
    group->add_drive(drive_c);
    group->add_drive(drive_m);
    // The mount path is relative to C: and ends in a backslash. It matches the drives/C/d/mnt
    // entry in volumes.cfg.
    drive_c->add_mounted_volume(drive_m, "d\\mnt\\");
    // This is static state that would otherwise carry over from the test before.
    fsmon_scenario_c::reset_sparse_file_support();
    for (const char* file : {"fsmon_scenario.cpp", "fsmon_jour_map.cpp", "fsmon_group.cpp", "fsmon_monitor.cpp"})
      for (const char* level : {"+error", "+warning", "+debug"}) {
        char buf[512];
        size_t size = sizeof buf;
        const std::string line = std::string("File ") + file + " " + level;
        // buf is printed as the reason when a trace line is refused. Four files with three levels
        // make twelve lines.
        ASSERT_TRUE(zktr_parse_buffer(buf, size, line.c_str())) << buf;
      }
  }
  void TearDown() override {
    // Scenarios were given a pointer to the group, so they go before it. The simulated host goes
    // last.
    scenarios.clear();
    group.reset();
    host_root_fixture::TearDown();
  }

  class owner_c : public fsmon_owner_i {
   public:
    explicit owner_c(capture_fixture* f) : _f(f) {}
    // Null for any id but that of the fixture's group.
    fsmon_group_c* find_group(uint16_t id) override { return id == _f->group->group_id() ? _f->group.get() : nullptr; }
    void add_autovss_volume(uint16_t volume, uint32_t scenario_id) override {
      // Volume 2 for scenario 7 is stored as "2/7".
      autovss.push_back(std::to_string(volume) + "/" + std::to_string(scenario_id));
    }
    std::vector<std::string> autovss;

   private:
    capture_fixture* _f;
  };

  // A scenario of the group with the root directories given; null when init fails.
  fsmon_scenario_c* scenario(uint32_t id, const std::vector<std::string>& roots, uint32_t options = 0,
                             bool sync_ads = true, bool consolidate = false) {
    auto s = std::make_unique<fsmon_scenario_c>(id, 1, options, 3);
    // The partners are set before init(), so they are in place for whatever init() reports.
    s->set_partners(&notes, &owner, consolidate ? &consolidator_c::make : nullptr);
    // Owns the root objects during init(), which gets plain pointers. They are gone when this
    // function returns.
    std::vector<std::unique_ptr<root_dir_c>> owned;
    std::vector<const root_dir_c*> list;
    for (const auto& r : roots) {
      owned.push_back(std::make_unique<root_dir_c>(r.c_str(), true));
      list.push_back(owned.back().get());
    }
    // On failure the scenario is destroyed here and the group never hears of it.
    if (!s->init(id, sync_ads, consolidate, list, group.get(), {&recorder})) return nullptr;
    group->add_scenario(s.get());
    scenarios.push_back(std::move(s));
    // Stays valid until TearDown(), also when more scenarios are added, because the vector moves
    // only the owning pointers.
    return scenarios.back().get();
  }

  // Feeds the raw journal to one scenario; the results of its events.
  std::vector<bool> feed(fsmon_scenario_c* s, const std::string& path) {
    // One result per event, in the order of the journal, so results[i] belongs to the event added
    // as number i.
    std::vector<bool> results;
    standard_journal_reader_c reader(path.c_str());
    auto* counter = new mtk_ref_counter_c;
    // The feed holds a share of its own while events are processed and gives it up only after
    // finish_journal().
    fsmon_jour_map_c::take_share(counter);
    s->start_new_journal(&reader, counter);
    while (journal_event_c* e = reader.read_event_header(false)) results.push_back(s->process_journal_event(e));
    s->finish_journal();
    fsmon_jour_map_c::release_share(counter, nullptr);
    return results;
  }

  // Feeds the raw journal to the whole group.
  void feed_group(const std::string& path) {
    standard_journal_reader_c reader(path.c_str());
    // Unlike feed(), no share is taken here; the counter is handed to the group. The results of
    // single events are not collected.
    group->start_new_journal(&reader, new mtk_ref_counter_c, path.c_str());
    while (journal_event_c* e = reader.read_event_header(false)) group->process_journal_event(e);
    group->finish_journal();
  }

  // Takes a host style path with forward slashes: "raw/1" gives drives/C/raw/1 under the simulated
  // root.
  std::string host_of(const std::string& rel) { return _root + "/drives/C/" + rel; }

  // These three are declared before the group and the scenarios, which hold pointers to them, so
  // they are destroyed after both.
  notes_c notes;
  recorder_c recorder;
  owner_c owner{this};
  std::unique_ptr<fsmon_group_c> group;
  fsmon_drive_c* drive_c = nullptr;
  fsmon_drive_c* drive_m = nullptr;
  std::vector<std::unique_ptr<fsmon_scenario_c>> scenarios;
};

}  // namespace capture_test
