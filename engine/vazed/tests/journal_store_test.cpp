// The journal store hands journals on by size and age as well as on request:
// every record lands in exactly one announced journal, in order, and cuts
// nobody asked for keep the journals' stamps at the clock. Journals are made
// durable when asked and within an interval, never before their announcement.
#include "vazed/journal_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs_probe.h"
#include "host_root_fixture.h"
#include "journal/journal_event.h"
#include "journal/journal_reader.h"
#include "platform/capture_protocol.h"
#include "platform/fault_fs.h"
#include "platform/win_error.h"
#include "text_files.h"
#include "wall_seconds.h"
#include "vazed/event_queue.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

struct record_s {
  uint64_t id;  // the record's own number, kept in its name
  uint64_t time;
};

// A journal's number, from its name, and the name of group 1's journal of a number.
uint64_t journal_number(const std::string& journal) {
  return std::stoull(journal.substr(journal.rfind('_') + 1, 10));
}
std::string journal_name(uint64_t n) {
  char b[64];
  std::snprintf(b, sizeof(b), "vaze_1_%010llu.jnl", static_cast<unsigned long long>(n));
  return std::string(b);
}

// Holds the first sync of a journal until released.
struct first_sync_hold_s {
  first_sync_hold_s() {
    probe.before = [this](plat::fs_step_e step, const std::string& path) {
      if (step != plat::fs_step_e::sync || !path.ends_with(".jnl")) return;
      std::unique_lock<std::mutex> l(m);
      if (held) return;
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    };
  }
  bool wait_held() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 30s, [&] { return held; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(m);
      released = true;
    }
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool held = false, released = false;
  fs_probe_c probe;
};

class journal_store_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    clock = 1700000000;
    ASSERT_TRUE(plat::make_dirs(_root + "/vazed/seq"));
    ASSERT_TRUE(events.open());
  }
  void start(vazed::journal_cut_s cut) {
    store = std::make_unique<vazed::journal_store_c>(
        events, [](const std::string& p) { return p; }, cut);
    store->add_group(1, host("j"));
  }
  void TearDown() override {
    store.reset();
    host_root_fixture::TearDown();
  }
  void append(uint64_t id, size_t bytes, vazed::journal_store_c::stamp_e stamp = vazed::journal_store_c::stamp_e::journal) {
    const std::string data(bytes, static_cast<char>('a' + id % 26));
    write_event_c e;
    e.clear();
    e.type = 2;
    e.set_name(("C:/data/" + std::to_string(id)).c_str());
    e.written_size = static_cast<uint32_t>(data.size());
    e.data = reinterpret_cast<const unsigned char*>(data.data());
    e.data_length = e.written_size;
    ASSERT_EQ(store->append(1, &e, stamp), 0u);
  }
  // A journal's inode, 0 while it has no file.
  ino_t journal_inode(const std::string& journal) {
    struct ::stat st {};
    return ::stat(host("j/" + journal).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Four records of 16 KiB fill a 64 KiB journal: the cutter makes the next
  // one's file at the second, and hands the journal on at the fourth; then
  // every journal queued so far is announced (and held).
  void fill_journal(uint64_t first, size_t journals) {
    for (uint64_t id = first; id < first + 4; ++id) append(id, 16 * 1024);
    ASSERT_TRUE(ha_test::wait_for([&] { return take_announced().size() == journals; }, 30s));
    ASSERT_EQ(store->rotate(1, nullptr), 0u);
  }
  // Journals announced so far, by name, in order.
  std::vector<std::string> take_announced() {
    std::vector<unsigned char> ev;
    while (events.pop_general(&ev)) {
      if (ev.size() > plat::capture::general_event_header && ev[0] == plat::capture::general_journal_done)
        announced.emplace_back(reinterpret_cast<const char*>(ev.data() + plat::capture::general_event_header));
      else
        ADD_FAILURE() << "unexpected general event of " << ev.size() << " bytes, kind " << int(ev.empty() ? -1 : ev[0]);
    }
    return announced;
  }
  std::vector<record_s> records_of(const std::string& journal) {
    std::vector<record_s> out;
    standard_journal_reader_c r(("C:/j/" + journal).c_str());
    while (journal_event_c* e = r.read_event_header_and_data()) {
      const std::string name = e->get_name();
      out.push_back({std::stoull(name.substr(name.rfind('/') + 1)), e->time});
    }
    EXPECT_EQ(r.state(), 1) << journal;
    return out;
  }

  // Where the journal's last record ends.
  uint64_t records_end(const std::string& journal) {
    standard_journal_reader_c r(("C:/j/" + journal).c_str());
    uint64_t end = 0;
    while (journal_event_c* e = r.read_event_header_and_data()) end = static_cast<uint64_t>(e->offset) + e->header_size + e->data_length;
    return end;
  }

  vazed::event_queue_c events;
  wall_step_c clock;  // set by SetUp
  std::unique_ptr<vazed::journal_store_c> store;
  std::vector<std::string> announced;
};

TEST_F(journal_store_test, full_journals_leave_by_themselves_with_every_record_once_and_in_order) {
  start({.bytes = 256 * 1024, .after = 0ms});
  // Each round's 20 records of 16 KiB fill the open journal past its size.
  constexpr uint64_t rounds = 4, per_round = 20, count = rounds * per_round;
  uint64_t id = 0;
  for (uint64_t round = 1; round <= rounds; ++round) {
    for (uint64_t i = 0; i < per_round; ++i) append(++id, 16 * 1024);
    ASSERT_TRUE(ha_test::wait_for([&] { return take_announced().size() >= round; }, 30s)) << "round " << round;
  }
  ASSERT_EQ(store->rotate(1, nullptr), 0u);  // the rest, on request
  take_announced();
  std::vector<uint64_t> ids;
  for (const std::string& j : announced) {
    const auto records = records_of(j);
    EXPECT_FALSE(records.empty()) << j;
    for (const auto& r : records) {
      ids.push_back(r.id);
      // Cuts nobody asked a stamp for leave the stamps at the clock.
      EXPECT_EQ(r.time, uint64_t(clock)) << j;
    }
  }
  std::vector<uint64_t> want(count);
  for (uint64_t i = 0; i < count; ++i) want[i] = i + 1;
  EXPECT_EQ(ids, want);
}

TEST_F(journal_store_test, a_journal_leaves_once_its_first_record_is_old_enough) {
  start({.bytes = 0, .after = 50ms});
  append(1, 100);
  ASSERT_TRUE(ha_test::wait_for([&] { return take_announced().size() == 1; }, 30s));
  EXPECT_EQ(records_of(announced[0]).size(), 1u);
  // The next journal's age counts from its own first record.
  append(2, 100);
  ASSERT_TRUE(ha_test::wait_for([&] { return take_announced().size() == 2; }, 30s));
  EXPECT_EQ(records_of(announced[1]).size(), 1u);
  EXPECT_EQ(records_of(announced[1])[0].id, 2u);
}

// A rotation on request still separates what came before its stamp from what
// follows, and so does a user event, whoever cuts the journal it is in.
TEST_F(journal_store_test, stamps_rise_past_requested_rotations_and_user_events_only) {
  start({.bytes = 0, .after = 20ms});
  struct step_s {
    const char* what;
    bool requested;
    vazed::journal_store_c::stamp_e stamp;
    uint64_t next_above;  // the next journal's records are stamped the clock plus this
    bool clock_moves = true;
  };
  const step_s steps[] = {
      {"cut by age", false, vazed::journal_store_c::stamp_e::journal, 0},
      {"rotation on request", true, vazed::journal_store_c::stamp_e::journal, 1},
      {"user event cut by age", false, vazed::journal_store_c::stamp_e::user_event, 1},
      // The journal before it, stamped above the clock, may have been cut already.
      {"rotation on request in the same second", true, vazed::journal_store_c::stamp_e::journal, 2, false},
  };
  uint64_t id = 0;
  for (const step_s& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.clock_moves) clock += 10;
    append(++id, 100, s.stamp);
    const size_t before = announced.size();
    uint64_t t = 0;
    if (s.requested) {
      ASSERT_EQ(store->rotate(1, &t), 0u);
    }
    ASSERT_TRUE(ha_test::wait_for([&] { return take_announced().size() == before + 1; }, 30s));
    // Every stamp of what came before a rotation on request is at most its point.
    if (s.requested) {
      EXPECT_GE(t, records_of(announced.back()).at(0).time);
    }
    append(++id, 100);
    ASSERT_TRUE(ha_test::wait_for([&] { return take_announced().size() == before + 2; }, 30s));
    const auto next = records_of(announced.back());
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].time, uint64_t(clock) + s.next_above);
    if (s.requested) {
      EXPECT_GT(next[0].time, t);
    }
  }
}

// The engine learns a new journal directory only from a journal closed in the
// old one: a change with no record to carry it waits for the next one, or
// every later journal would be looked for in the old directory.
TEST_F(journal_store_test, a_directory_change_travels_with_a_journal_closed_in_the_old_directory) {
  start({});
  struct case_s {
    const char* what;
    bool record_open;  // a journal holding a record is open at the change
    bool empty_open;   // an empty journal is open at the change
  };
  const case_s cases[] = {
      {"a journal with a record open", true, false},
      {"an empty journal open", false, true},
      {"no journal open", false, false},
  };
  struct general_s {
    int kind;
    std::string name, dir;
  };
  const auto take = [&] {
    std::vector<general_s> out;
    std::vector<unsigned char> ev;
    while (events.pop_general(&ev)) {
      const char* text = reinterpret_cast<const char*>(ev.data() + plat::capture::general_event_header);
      const std::string name = text;
      out.push_back({ev[0], name, ev[0] == plat::capture::general_journal_dir_changed ? text + name.size() + 1 : ""});
    }
    return out;
  };
  uint16_t group = 10;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    ++group;
    const std::string old_rel = "old" + std::to_string(group), new_rel = "new" + std::to_string(group);
    ASSERT_TRUE(plat::make_dirs(host(new_rel)));
    store->add_group(group, host(old_rel));
    uint64_t id = 0;
    const auto put = [&] {
      write_event_c e;
      e.clear();
      e.type = 2;
      e.set_name(("C:/data/" + std::to_string(++id)).c_str());
      ASSERT_EQ(store->append(group, &e, vazed::journal_store_c::stamp_e::journal), 0u);
    };
    if (c.record_open) put();
    if (c.empty_open) {
      ASSERT_TRUE(store->ensure(group));
    }
    ASSERT_EQ(store->rotate(group, nullptr, "K:" + new_rel, host(new_rel)), 0u);
    if (!c.record_open) {
      EXPECT_TRUE(take().empty());
      put();
      ASSERT_EQ(store->rotate(group, nullptr), 0u);
    }
    auto carrier = take();
    ASSERT_EQ(carrier.size(), 1u);
    EXPECT_EQ(carrier[0].kind, plat::capture::general_journal_dir_changed);
    EXPECT_EQ(carrier[0].dir, "K:" + new_rel);
    EXPECT_TRUE(std::ifstream(host(old_rel + "/" + carrier[0].name)).good()) << carrier[0].name;
    put();
    ASSERT_EQ(store->rotate(group, nullptr), 0u);
    auto next = take();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].kind, plat::capture::general_journal_done);
    EXPECT_TRUE(std::ifstream(host(new_rel + "/" + next[0].name)).good()) << next[0].name;
  }
}

// A journal is announced once closed, never after its sync: with the first
// journal's sync held, the next ones are cut at their size and announced in
// order; an application's sync (make_durable) waits for the held one, and
// returns once every journal before it and its directory are on the disk.
TEST_F(journal_store_test, a_held_sync_delays_no_announcement_but_an_applications_sync) {
  first_sync_hold_s hold;
  plat::fs_scope_c installed(hold.probe);
  constexpr size_t record = 16 * 1024;
  constexpr uint64_t size = 64 * 1024, fit = size / record + 1;  // records a journal of the size takes at most
  start({.bytes = size, .after = 0ms, .durable_within = 20ms});
  constexpr uint64_t count = 60;
  uint64_t id = 0;
  while (id < fit) append(++id, record);
  ASSERT_TRUE(hold.wait_held());
  for (; id < count; ++id) append(id + 1, record);
  // Journals grow to a few times the size while the announcer is behind (a busy machine).
  EXPECT_TRUE(ha_test::wait_for([&] { return take_announced().size() >= count / (4 * fit); }, 30s)) << announced.size();
  std::atomic<bool> durable{false};
  std::thread app([&] { durable = store->make_durable(); });
  EXPECT_FALSE(ha_test::wait_for([&] { return durable.load(); }, 100ms));
  hold.release();
  app.join();
  EXPECT_TRUE(durable);
  // Everything announced by then was synced, and its directory after it.
  const auto steps = hold.probe.durable();
  for (const std::string& j : announced) {
    const auto sync = std::find_if(steps.begin(), steps.end(), [&](const std::string& s) {
      return s.starts_with("sync ") && s.ends_with("/" + j);
    });
    ASSERT_NE(sync, steps.end()) << j;
    EXPECT_NE(std::find_if(sync, steps.end(), [](const std::string& s) { return s.starts_with("sync_dir ") && s.ends_with("/j"); }),
              steps.end())
        << j;
  }
  // In the order the journals were opened.
  std::vector<std::string> synced;
  for (const std::string& s : steps)
    if (s.starts_with("sync ") && s.ends_with(".jnl")) synced.push_back(s.substr(s.rfind('/') + 1));
  EXPECT_TRUE(std::is_sorted(synced.begin(), synced.end()));
  ASSERT_EQ(store->rotate(1, nullptr), 0u);
  take_announced();
  EXPECT_TRUE(std::is_sorted(announced.begin(), announced.end()));
  std::vector<uint64_t> ids;
  for (const std::string& j : announced) {
    const auto records = records_of(j);
    // At the size, or a few times it while the announcer is behind (a busy machine).
    EXPECT_LE(records.size(), 4 * fit) << j << ": cut while a sync was held";
    for (const auto& r : records) ids.push_back(r.id);
  }
  std::vector<uint64_t> want(count);
  for (uint64_t i = 0; i < count; ++i) want[i] = i + 1;
  EXPECT_EQ(ids, want);
  store.reset();
}

// The open journal too: what an application's sync covers is on the disk
// when it returns, without a rotation; without one, within the interval.
TEST_F(journal_store_test, records_are_durable_on_request_and_within_the_interval_never_per_write) {
  fs_probe_c probe;
  plat::fs_scope_c installed(probe);
  start({.bytes = 0, .after = 0ms, .durable_within = 50ms});
  const auto journal_syncs = [&] {
    size_t n = 0;
    for (const std::string& s : probe.durable()) n += s.starts_with("sync ") && s.ends_with(".jnl");
    return n;
  };
  for (uint64_t id = 1; id <= 200; ++id) append(id, 100);
  // A pass at most every interval, not one per record.
  EXPECT_TRUE(ha_test::wait_for([&] { return journal_syncs() >= 1; }, 30s));
  EXPECT_LT(journal_syncs(), 20u);
  // An interval's pass may still be at the journal's directory: the steps
  // kept from here on are those of the request below.
  EXPECT_TRUE(store->make_durable());
  probe.forget();
  append(201, 100);
  EXPECT_TRUE(store->make_durable());
  const auto steps = probe.durable();
  ASSERT_FALSE(steps.empty());
  EXPECT_TRUE(steps.front().starts_with("sync ") && steps.front().ends_with(".jnl")) << steps.front();
  EXPECT_TRUE(take_announced().empty()) << "nothing rotated";
  ASSERT_EQ(store->rotate(1, nullptr), 0u);
  ASSERT_EQ(take_announced().size(), 1u);
  EXPECT_EQ(records_of(announced[0]).size(), 201u);
}

// A syncing writer's head starts are hints taken on the store's own thread:
// each descriptor given is duplicated and closed once its writes began (or
// at the store's stop, queued ones too), however many come; one that is not
// open, or none, starts the journals only. The records are untouched.
TEST_F(journal_store_test, head_starts_keep_no_descriptor_past_the_store_and_leave_the_records_as_they_were) {
  start({.bytes = 0, .after = 0ms, .durable_within = 0ms});
  const int below = ::open((_root + "/below").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(below, 0);
  const std::string page(4096, 'x');
  const int not_open = 1 << 20;
  for (uint64_t id = 1; id <= 300; ++id) {
    ASSERT_EQ(::pwrite(below, page.data(), page.size(), static_cast<off_t>(id * page.size())), 4096);
    append(id, page.size());
    store->start_writeback(id % 3 == 0 ? -1 : id % 3 == 1 ? below : not_open);
  }
  EXPECT_TRUE(store->make_durable());
  ASSERT_EQ(store->rotate(1, nullptr), 0u);
  ASSERT_EQ(take_announced().size(), 1u);
  const std::vector<record_s> records = records_of(announced[0]);
  ASSERT_EQ(records.size(), 300u);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].id, i + 1);
  for (int i = 0; i < 200; ++i) store->start_writeback(below);
  store.reset();
  EXPECT_EQ(::close(below), 0);
}

// A journal whose sync fails was announced already: its changes count as lost
// (the engine synchronises them again), and the application's sync that
// needed it fails; the group journals on, and the next sync succeeds.
TEST_F(journal_store_test, a_journal_whose_sync_fails_gives_lost_changes_and_a_failed_application_sync) {
  struct case_s {
    const char* what;
    plat::fs_step_e step;
    const char* pattern;
  };
  const case_s cases[] = {
      {"its data", plat::fs_step_e::sync, "*.jnl"},
      {"its directory", plat::fs_step_e::sync_dir, "*/j"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    plat::fault_fs_c faults;
    faults.add({c.step, c.pattern, EIO, 1, 1});
    plat::fs_scope_c installed(faults);
    start({.bytes = 0, .after = 0ms, .durable_within = 0ms});
    const auto take = [&] {
      std::vector<int> kinds;
      std::vector<unsigned char> ev;
      while (events.pop_general(&ev)) kinds.push_back(ev.empty() ? -1 : ev[0]);
      return kinds;
    };
    append(1, 100);
    EXPECT_FALSE(store->make_durable());
    EXPECT_EQ(take(), std::vector<int>{plat::capture::general_changes_lost});
    EXPECT_EQ(store->rotate(1, nullptr), 0u);
    append(2, 100);
    EXPECT_EQ(store->rotate(1, nullptr), 0u);
    EXPECT_TRUE(store->make_durable());
    EXPECT_EQ(take(), (std::vector<int>{plat::capture::general_journal_done, plat::capture::general_journal_done}));
    EXPECT_EQ(faults.failures(), 1u);
    store.reset();
  }
}

// A record the disk refuses (a full disk) counts as lost changes (the engine
// synchronises them again) and the group journals on with the next record;
// a record the disk takes in two short writes is whole, nothing lost.
TEST_F(journal_store_test, a_record_the_disk_refuses_gives_lost_changes_and_a_short_write_loses_nothing) {
  struct case_s {
    const char* what;
    int error;
    uint64_t from, count;        // the writes refused
    std::vector<uint64_t> kept;  // the records the journal holds
  };
  // The journal's header is its first write; the first record's header, data
  // and the zeros ahead of it the next three (a write refused after some of
  // it was taken is tried again from there), a cut the next, then the record
  // again without zeros.
  const case_s cases[] = {
      {"a full disk", ENOSPC, 2, 4, {2}},
      {"a disk with no room for the zeros ahead", ENOSPC, 4, 2, {1, 2}},
      {"a short write", plat::fs_short_write, 2, 1, {1, 2}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    plat::fault_fs_c faults;
    faults.add({plat::fs_step_e::write, "*.jnl", c.error, c.from, c.count});
    plat::fs_scope_c installed(faults);
    start({.bytes = 0, .after = 0ms, .durable_within = 0ms});
    for (uint64_t id : {1, 2}) {
      const std::string data(100, 'r');
      write_event_c e;
      e.clear();
      e.type = 2;
      e.set_name(("C:/data/" + std::to_string(id)).c_str());
      e.written_size = e.data_length = static_cast<uint32_t>(data.size());
      e.data = reinterpret_cast<const unsigned char*>(data.data());
      store->append(1, &e, vazed::journal_store_c::stamp_e::journal);
    }
    EXPECT_EQ(store->rotate(1, nullptr), 0u);
    EXPECT_TRUE(store->make_durable());
    bool lost = false;
    std::vector<std::string> done;
    std::vector<unsigned char> ev;
    while (events.pop_general(&ev)) {
      if (!ev.empty() && ev[0] == plat::capture::general_changes_lost) lost = true;
      if (ev.size() > plat::capture::general_event_header && ev[0] == plat::capture::general_journal_done)
        done.emplace_back(reinterpret_cast<const char*>(ev.data() + plat::capture::general_event_header));
    }
    EXPECT_EQ(lost, c.kept.size() < 2);
    ASSERT_EQ(done.size(), 1u);
    std::vector<uint64_t> ids;
    for (const record_s& r : records_of(done[0])) ids.push_back(r.id);
    EXPECT_EQ(ids, c.kept);
    EXPECT_EQ(faults.failures(), c.count);
    // Nothing past the last record: the zeros ahead went with the close.
    EXPECT_EQ(std::filesystem::file_size(host("j/" + done[0])), records_end(done[0]));
    store.reset();
  }
}

// Journal numbers go to disk with the group's creation, a block at a time:
// no journal opened after it waits for that synced write until the block is
// used up, and numbers rise across a restart of the store.
TEST_F(journal_store_test, journals_open_without_keeping_their_numbers_and_numbers_rise_across_restarts) {
  fs_probe_c probe;
  plat::fs_scope_c installed(probe);
  start({.bytes = 0, .after = 0ms, .durable_within = 600000ms});
  const auto numbers_kept = [&] {
    const auto steps = probe.durable();
    return std::count_if(steps.begin(), steps.end(),
                         [](const std::string& s) { return s.find("/vazed/seq/") != std::string::npos; });
  };
  EXPECT_GT(numbers_kept(), 0);
  probe.forget();
  for (uint64_t id = 1; id <= 3; ++id) {
    append(id, 100);
    ASSERT_EQ(store->rotate(1, nullptr), 0u);
  }
  EXPECT_EQ(numbers_kept(), 0);
  const auto first = take_announced();
  ASSERT_EQ(first.size(), 3u);
  store.reset();
  announced.clear();
  start({.bytes = 0, .after = 0ms, .durable_within = 600000ms});
  append(4, 100);
  ASSERT_EQ(store->rotate(1, nullptr), 0u);
  const auto second = take_announced();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_LT(first.back(), second.front());
  store.reset();
}

// The engine deletes each journal once it read it; a journal deleted before
// the durer came to it is never written to the disk (no crash can bring it
// back), the others are synced as before, the open one included.
TEST_F(journal_store_test, a_journal_deleted_before_its_sync_is_never_synced) {
  fs_probe_c probe;
  plat::fs_scope_c installed(probe);
  start({.bytes = 0, .after = 0ms, .durable_within = 600000ms});
  // The durer's first pass comes with the first journal; from then on only on request.
  append(1, 100);
  EXPECT_TRUE(store->make_durable());
  append(2, 100);
  ASSERT_EQ(store->rotate(1, nullptr), 0u);
  append(3, 70000);
  ASSERT_EQ(store->rotate(1, nullptr), 0u);
  append(4, 100);
  const auto journals = take_announced();
  ASSERT_EQ(journals.size(), 2u);
  ASSERT_EQ(::unlink(host("j/" + journals[0]).c_str()), 0);
  probe.forget();
  EXPECT_TRUE(store->make_durable());
  const auto synced = [&](const std::string& j) {
    const auto steps = probe.durable();
    return std::any_of(steps.begin(), steps.end(),
                       [&](const std::string& s) { return s.starts_with("sync ") && s.find("/" + j) != std::string::npos; });
  };
  EXPECT_FALSE(synced(journals[0]));
  EXPECT_TRUE(synced(journals[1]));
  ASSERT_EQ(store->rotate(1, nullptr), 0u);
  const auto all = take_announced();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(synced(all[2])) << "the open journal";
  // Each journal as long as its records.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(std::filesystem::file_size(host("j/" + all[i])), records_end(all[i]));
  EXPECT_EQ(records_of(all[1]).size(), 1u);
  store.reset();
}

// Once a journal is half full the cutter makes the next journal's file
// ahead, so that the record that opens it finds its name there: the new entry's look-up in the
// directory never waits under the group's lock. A journal opened while the
// cutter still makes the file takes the next number, and no file that no
// journal will use stays behind (nor one made for a group that left).
struct spare_hold_fs_c : fs_probe_c {
  int open(const char* path, int flags, unsigned mode) override {
    if ((flags & O_EXCL) && std::string(path).ends_with(".jnl")) {
      std::unique_lock<std::mutex> l(m);
      made.push_back(path);
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
    }
    return fs_probe_c::open(path, flags, mode);
  }
  bool wait_made(size_t n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 30s, [&] { return made.size() >= n; });
  }
  void set_hold(bool on) {
    {
      std::lock_guard<std::mutex> l(m);
      hold = on;
    }
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> made;
  bool hold = false;
};

TEST_F(journal_store_test, the_next_journal_is_made_ahead_and_no_file_nobody_opens_stays) {
  spare_hold_fs_c fs;
  plat::fs_scope_c installed(fs);
  start({.bytes = 64 * 1024, .after = 0ms, .durable_within = 600000ms});
  const auto fill = [&](uint64_t first) {
    for (uint64_t id = first; id < first + 4; ++id) append(id, 16 * 1024);
  };
  fill(1);
  ASSERT_TRUE(ha_test::wait_for([&] { return take_announced().size() == 1; }, 30s));
  const uint64_t n = journal_number(announced[0]);
  ASSERT_TRUE(fs.wait_made(1));
  const std::string spare = host("j/" + journal_name(n + 1));
  ASSERT_EQ(fs.made[0], spare);
  ASSERT_TRUE(ha_test::wait_for([&] { return std::filesystem::exists(spare); }, 30s));
  EXPECT_EQ(std::filesystem::file_size(spare), 0u);

  // The next record's journal is that file. The cutter is held while it makes
  // the file of n + 2: the journal opened meanwhile is n + 3, and n + 2 goes
  // once the cutter sees it was passed by.
  fs.set_hold(true);
  append(6, 40 * 1024);
  ASSERT_TRUE(fs.wait_made(2));
  EXPECT_EQ(fs.made[1], host("j/" + journal_name(n + 2)));
  ASSERT_EQ(store->rotate(1, nullptr), 0u);
  append(7, 100);
  fs.set_hold(false);
  ASSERT_EQ(store->rotate(1, nullptr), 0u);
  ASSERT_EQ(take_announced().size(), 3u);
  EXPECT_EQ(announced[1], journal_name(n + 1));
  EXPECT_EQ(announced[2], journal_name(n + 3));
  for (size_t i = 1; i <= 2; ++i) {
    const auto records = records_of(announced[i]);
    ASSERT_EQ(records.size(), 1u) << announced[i];
    EXPECT_EQ(records[0].id, 5u + i);
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return !std::filesystem::exists(host("j/" + journal_name(n + 2))); }, 30s));

  // A spare the group never used leaves with the group.
  fill(30);
  ASSERT_TRUE(ha_test::wait_for([&] { return take_announced().size() == 4; }, 30s));
  const std::string last = host("j/" + journal_name(journal_number(announced[3]) + 1));
  ASSERT_TRUE(ha_test::wait_for([&] { return std::filesystem::exists(last); }, 30s));
  ASSERT_EQ(store->remove_group(1), 0u);
  take_announced();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(host("j"))) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, announced);
  store.reset();
}

// A journal the engine deleted lends its file to a later journal, written
// over it in place (no blocks freed and allocated again), but only once
// nobody has the file open; the later journal reads as its own records only.
// A journal the engine still has keeps its file, and no second name outlives
// the group.
TEST_F(journal_store_test, a_deleted_journals_file_is_written_over_only_once_nobody_has_it_open) {
  start({.bytes = 64 * 1024, .after = 0ms, .durable_within = 600000ms});
  ASSERT_NO_FATAL_FAILURE(fill_journal(1, 1));
  const std::string a = announced[0];
  const uint64_t n = journal_number(a);
  const ino_t a_inode = journal_inode(a);
  const std::string a_bytes = ha_test::read_text(host("j/" + a));
  ASSERT_GT(a_bytes.size(), 64u * 1024);

  // The engine still reads a: deleted, but open.
  const int reading = ::open(host("j/" + a).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reading, 0);
  ASSERT_EQ(::unlink(host("j/" + a).c_str()), 0);
  EXPECT_TRUE(store->make_durable());
  ASSERT_NO_FATAL_FAILURE(fill_journal(10, 2));
  ASSERT_TRUE(ha_test::wait_for([&] { return journal_inode(journal_name(n + 2)) != 0; }, 30s));
  EXPECT_NE(journal_inode(journal_name(n + 2)), a_inode);
  std::string still(a_bytes.size(), '\0');
  EXPECT_EQ(::pread(reading, still.data(), still.size(), 0), ssize_t(still.size()));
  EXPECT_EQ(still, a_bytes);
  ::close(reading);

  // Done with a: the journal after next is written over its file.
  ASSERT_NO_FATAL_FAILURE(fill_journal(20, 3));
  ASSERT_TRUE(ha_test::wait_for([&] { return journal_inode(journal_name(n + 3)) == a_inode; }, 30s));
  append(30, 100);
  ASSERT_EQ(store->rotate(1, nullptr), 0u);
  ASSERT_EQ(take_announced().size(), 4u);
  ASSERT_EQ(announced[3], journal_name(n + 3));
  EXPECT_EQ(journal_inode(announced[3]), a_inode);
  const auto over = records_of(announced[3]);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].id, 30u);
  EXPECT_EQ(std::filesystem::file_size(host("j/" + announced[3])), records_end(announced[3]));
  // The journal the engine still has is whole.
  const auto kept = records_of(announced[1]);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].id, 10u);
  EXPECT_EQ(kept[3].id, 13u);

  ASSERT_EQ(store->remove_group(1), 0u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(host("j"))) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, std::vector<std::string>(announced.begin() + 1, announced.end()));
  store.reset();
}

// The durer's own descriptor of a journal lasts until its next pass: a
// journal the engine read and deleted is written over before that pass.
TEST_F(journal_store_test, a_deleted_journals_file_is_written_over_before_the_next_durable_pass) {
  start({.bytes = 64 * 1024, .after = 0ms, .durable_within = 600000ms});
  ASSERT_NO_FATAL_FAILURE(fill_journal(1, 1));
  const std::string a = announced[0];
  const uint64_t n = journal_number(a);
  const ino_t a_inode = journal_inode(a);
  ASSERT_NE(a_inode, 0u);
  ASSERT_EQ(::unlink(host("j/" + a).c_str()), 0);
  // Each next journal's file is made while the one before fills. The
  // starter may hold a's descriptor a moment and make one a new file; a later
  // one is written over a's, long before the durer's pass (ten minutes away).
  std::string over_a;
  size_t journals = 1;
  for (uint64_t k = 0; k < 4 && over_a.empty(); ++k) {
    ASSERT_NO_FATAL_FAILURE(fill_journal(10 + 10 * k, ++journals));
    const std::string next = journal_name(n + 2 + k);
    ASSERT_TRUE(ha_test::wait_for([&] { return journal_inode(next) != 0; }, 30s));
    if (journal_inode(next) == a_inode) over_a = next;
  }
  ASSERT_FALSE(over_a.empty()) << "no journal was written over the deleted one's file";
  append(90, 100);
  ASSERT_EQ(store->rotate(1, nullptr), 0u);
  ASSERT_EQ(take_announced().size(), journals + 1);
  ASSERT_EQ(announced.back(), over_a);
  EXPECT_EQ(journal_inode(over_a), a_inode);
  const auto over = records_of(over_a);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].id, 90u);
  EXPECT_EQ(std::filesystem::file_size(host("j/" + over_a)), records_end(over_a));
  ASSERT_EQ(store->remove_group(1), 0u);
  store.reset();
}

}  // namespace
