/*
 * Applies small journals through a base journal manager and checks the files they leave, the
 * notices raised, the last error and whether the manager stopped. The fixture writes numbered
 * records to a journal on C:, reads them back through the manager and an executor, and collects
 * notices and the pauses between attempts. Some tests skip the journal and hand a single event
 * straight to _execute_on_transaction(), where attempts, notices and the compression switch can be
 * seen alone. Open transactions and the stopped state live in the manager and carry over from one
 * run to the next, so a case that needs a fresh state builds a new manager.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "executor_fixture.h"
#include "journal/execute_events.h"
#include "journal/journal_event_types.h"
#include "journal/journal_header.h"
#include "journal/journal_reader.h"
#include "journal/journal_writer.h"
#include "journal_exec/base_journal_manager.h"
#include "journal_exec/undo_journal_manager.h"
#include "platform/last_error.h"
#include "scenario_conf/vkf_rows.h"
#include "sleep_recorder.h"
#include "utl/file_system_info.h"
#include "utl/sys_info.h"

namespace executor_test {
namespace {

// An event that fails with a chosen error and counts its attempts; it can
// also note what the executor's compression setting was while it ran.
class failing_event_c : public write_event_c {
 public:
  // Replaces the write altogether, so no file is touched. The error is left as the platform's last
  // error just before returning, and an error of 0 counts as success. The cast needs the executor
  // to be an event_executor_c.
  bool execute(base_event_executor_c* executor) override {
    ++calls;
    compression_seen = static_cast<event_executor_c*>(executor)->replicate_compression();
    plat::set_last_error(error);
    return error == 0;
  }
  uint32_t error = 0;
  int calls = 0;
  bool compression_seen = false;
};

// Holds one manager and the pauses and record ids of a single test. Ids start again at 1 for each
// test because gtest builds a new fixture object.
class journal_manager_test : public executor_fixture_c {
 protected:
  void SetUp() override {
    executor_fixture_c::SetUp();
    manager = std::make_unique<base_journal_manager_c>(conf.get(), replica);
    manager->set_notify(&executor_fixture_c::record_notice, this);
    // Over the fixture's wall clock: the pauses between attempts, recorded and skipped.
    _recorder = std::make_unique<sleep_recorder_c>([this](uint32_t ms) { sleeps.push_back(ms); });
  }
  // The manager holds a raw pointer to the configuration, so it goes before the base fixture is
  // torn down. The OS version is process-wide and would leak into later tests if it were not put
  // back to undefined.
  void TearDown() override {
    _recorder.reset();
    manager.reset();
    sys_info_n::set_os_ver(sys_info_data_c::os_undefined);
    executor_fixture_c::TearDown();
  }
  // A new executor with these host settings.
  void attempts(uint32_t n, uint32_t interval_ms) {
    ASSERT_TRUE(conf->set_host_data(host_row::num_unsucc_attempts, replica, vkf_value_c(std::to_string(n).c_str())));
    ASSERT_TRUE(conf->set_host_data(host_row::unsucc_attempts_timeout, replica, vkf_value_c(std::to_string(interval_ms).c_str())));
    ex.reset();
    ex = make_executor();
  }

  // ---- journals
  struct rec_s {
    // Commit and rollback records use only type and transaction, and pass null for name and data.
    // Transaction 0 marks a write that belongs to none.
    int type;  // 2 write, 19 commit, 20 rollback
    uint64_t transaction;
    const char* name;
    const char* data;
  };
  // Ids run on across journals within a test: seven records in the first take 1 to 7 and the next
  // journal starts at 8. Tests that pick events by id count on this.
  void write_journal(const char* path, const std::vector<rec_s>& records) {
    journal_writer_c w;
    ASSERT_TRUE(w.open(path, 1700000000, journal_header_s::flag_windows));
    for (const rec_s& r : records) {
      ++_next_id;
      if (r.type == 2) {
        write_event_c e;
        e.clear();
        e.type = 2;
        e.event_id = _next_id;
        e.root_index = 1;
        e.set_name(r.name);
        e.transaction_id = r.transaction;
        e.data = reinterpret_cast<const unsigned char*>(r.data);
        // The length comes from strlen, so data must be a null-terminated string and the
        // terminator is not written.
        e.data_length = e.written_size = static_cast<uint32_t>(std::strlen(r.data));
        ASSERT_TRUE(w.append(&e));
      } else {
        // Anything that is neither 2 nor 19 is built as a rollback.
        std::unique_ptr<journal_event_c> e(r.type == 19 ? new transaction_commit_event_c
                                                        : new transaction_rollback_event_c);
        e->clear();
        e->type = static_cast<uint8_t>(r.type);
        e->event_id = _next_id;
        e->transaction_id = r.transaction;
        ASSERT_TRUE(w.append(e.get()));
      }
    }
    ASSERT_TRUE(w.close());
  }
  // A null executed record lets all events through, and a null break point sets no limit. The
  // manager is not reset, so transactions left open by one run can be finished by the next.
  bool run(const char* path, read_execute_events_c* executed = nullptr,
           base_journal_manager_c::break_point_i* bp = nullptr) {
    standard_journal_reader_c r(path);
    return manager->_execute_journal(ex.get(), &r, bp, executed, 0, false);
  }

  std::unique_ptr<base_journal_manager_c> manager;
  std::vector<uint32_t> sleeps;
  std::unique_ptr<sleep_recorder_c> _recorder;
  uint64_t _next_id = 0;
};

// Plain events are applied when read, a transaction's at its commit in
// arrival order, a rollback drops its events, and a transaction may span
// two journals.
TEST_F(journal_manager_test, TransactionsAreAppliedAtTheirCommitInArrivalOrder) {
  write_journal("C:/j1.jnl", {{2, 5, "f.txt", "five"},
                              {2, 0, "plain.txt", "plain"},
                              {2, 7, "f.txt", "seven"},
                              {2, 9, "gone.txt", "rolled back"},
                              {2, 5, "g.txt", "g of five"},
                              {19, 7, nullptr, nullptr},
                              {20, 9, nullptr, nullptr}});
  EXPECT_TRUE(run("C:/j1.jnl"));
  EXPECT_EQ(read_file(d_path("plain.txt")), "plain");
  EXPECT_EQ(read_file(d_path("f.txt")), "seven");
  // Transaction 5 has no commit yet, so neither of its writes is visible, although its first
  // record came before all the others.
  EXPECT_FALSE(present(d_path("g.txt")));
  EXPECT_FALSE(present(d_path("gone.txt")));
  EXPECT_EQ(manager->open_transactions(), 1u);

  // Transaction 5 commits in the next journal: its write of f.txt comes last.
  write_journal("C:/j2.jnl", {{19, 5, nullptr, nullptr}});
  EXPECT_TRUE(run("C:/j2.jnl"));
  // "five" is written over the first four bytes of "seven" and nothing is cut off, so the old "n"
  // remains. A file reading "seven" would mean the late commit was lost.
  EXPECT_EQ(read_file(d_path("f.txt")), "fiven");
  EXPECT_EQ(read_file(d_path("g.txt")), "g of five");
  EXPECT_FALSE(present(d_path("gone.txt")));
  EXPECT_EQ(manager->open_transactions(), 0u);
}

// A transaction's events come back with the Linux facts they had, each its
// own, though one object per type is reused for every delivery.
TEST(event_transaction, EachEventKeepsItsOwnFacts) {
  // The second case has empty facts and the same type as the first. If the reused object were not
  // cleared or refilled, the values 10, 20 and 300 would show up there. The type 0 event sits
  // between two of type 4 to mix the reused objects.
  struct case_s {
    uint8_t type;
    unix_facts_s facts;
  } cases[] = {
      {4, {true, 10, 20, 300}},
      {4, {}},
      {0, {true, 11, 21, 999999999}},
      {4, {true, 12, 22, 0}},
  };
  event_transaction_c t(5);
  for (const case_s& c : cases) {
    // The source event is destroyed at the end of each pass, so the transaction must have kept its
    // own copy of what it needs.
    std::unique_ptr<journal_event_c> e(new_journal_event(c.type));
    e->clear();
    e->type = c.type;
    e->set_name("f");
    *e->unix_facts() = c.facts;
    ASSERT_TRUE(t.add_event(e.get()));
  }
  size_t i = 0;
  // The checks on e finish before next_event() is called, because that call may refill the same
  // object.
  for (journal_event_c* e = t.first_event(); e; e = t.next_event(), ++i) {
    ASSERT_LT(i, std::size(cases));
    SCOPED_TRACE(i);
    const unix_facts_s& want = cases[i].facts;
    ASSERT_NE(e->unix_facts(), nullptr);
    const unix_facts_s& got = *e->unix_facts();
    EXPECT_EQ(e->type, cases[i].type);
    EXPECT_EQ(got.present, want.present);
    EXPECT_EQ(got.uid, want.uid);
    EXPECT_EQ(got.gid, want.gid);
    EXPECT_EQ(got.nanoseconds, want.nanoseconds);
  }
  // Catches events that went missing; the assert inside the loop catches extra ones.
  EXPECT_EQ(i, std::size(cases));
}

// Records that name no open transaction change nothing and keep the result.
TEST_F(journal_manager_test, StrayCommitAndRollbackRecordsChangeNothing) {
  // One attempt and no pause, so the failing write further down is tried just once.
  attempts(1, 0);
  write_journal("C:/j.jnl", {{20, 3, nullptr, nullptr},  // rollback before any event
                             {19, 4, nullptr, nullptr},  // unknown transaction
                             {19, 0, nullptr, nullptr},  // names none
                             {2, 6, "a.txt", "first"},
                             {19, 6, nullptr, nullptr},
                             {2, 6, "a.txt", "again"},  // id reused after its commit
                             {19, 8, nullptr, nullptr}});
  EXPECT_TRUE(run("C:/j.jnl"));
  EXPECT_EQ(read_file(d_path("a.txt")), "first");
  // The commit ended the first transaction 6, so the later write opened a new one holding a single
  // event. With no commit for it, a.txt still reads "first".
  ASSERT_NE(manager->find_transaction(6), nullptr);
  EXPECT_EQ(manager->find_transaction(6)->size(), 1u);
  EXPECT_TRUE(notices.empty());

  // A failed event's result stays when an unknown commit follows.
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n";
  write_journal("C:/k.jnl", {{2, 0, "x.txt", "x"}, {19, 42, nullptr, nullptr}});
  EXPECT_FALSE(run("C:/k.jnl"));
  manager->clear_transactions();
  EXPECT_EQ(manager->open_transactions(), 0u);
}

// The first two fields are the input: the configured number of attempts and the error the event
// fails with. The others are what must follow: executions, pauses, whether the manager stopped,
// and its last_error().
struct attempt_case_s {
  uint32_t setting;
  uint32_t error;
  int calls;
  size_t sleeps;
  bool stopped;
  uint32_t recorded;
};

// A setting of 0 still executes the event once. Error 5 with 3 attempts gives three calls and two
// pauses, as there is none after the last. Errors 2 and 3 are not tried again, 15 and 112 also
// stop the manager, and 1450 is tried again but leaves last_error() at 0.
TEST_F(journal_manager_test, AttemptsFollowTheError) {
  const attempt_case_s cases[] = {
      {0, 5, 1, 0, false, 5},   {3, 5, 3, 2, false, 5},    {3, 2, 1, 0, false, 2},      {3, 3, 1, 0, false, 3},
      {3, 15, 1, 0, true, 15},  {3, 112, 1, 0, true, 112}, {3, 1450, 3, 2, false, 0},
  };
  for (const attempt_case_s& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.setting << " attempts, error " << c.error);
    // A stopped manager stays stopped and would apply nothing in the next case, so each case gets
    // its own.
    manager = std::make_unique<base_journal_manager_c>(conf.get(), replica);
    manager->set_notify(&executor_fixture_c::record_notice, this);
    attempts(c.setting, 250);
    sleeps.clear();
    notices.clear();
    failing_event_c e;
    e.type = 2;
    e.root_index = 1;
    e.set_name("sub/a.txt");
    e.error = c.error;
    e.set_error(message_c("ER00033"));
    EXPECT_FALSE(manager->_execute_on_transaction(&e, ex.get(), nullptr, 0, false));
    EXPECT_EQ(e.calls, c.calls);
    EXPECT_EQ(sleeps, std::vector<uint32_t>(c.sleeps, 250u));
    EXPECT_EQ(manager->stopped(), c.stopped);
    EXPECT_EQ(manager->last_error(), c.recorded);
    // The event's own message first, then ER00048 with type and full path.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].id, "ER00033");
    EXPECT_EQ(notices[1].id, "ER00048");
    // The path joins the folder of root index 1, D:/data, with the event's relative name.
    EXPECT_EQ(notices[1].params, (std::vector<std::string>{journal_event_type_name(2), "D:/data/sub/a.txt"}));
  }
}

// A disk that is full or gone stops the run: the next record is not even read.
TEST_F(journal_manager_test, AVanishedDriveStopsTheRun) {
  write_journal("C:/j.jnl", {{2, 0, "a.txt", "lost"}, {2, 0, "b.txt", "never"}});
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n";
  standard_journal_reader_c r("C:/j.jnl");
  EXPECT_FALSE(manager->_execute_journal(ex.get(), &r, nullptr, nullptr, 0, false));
  EXPECT_TRUE(manager->stopped());
  EXPECT_EQ(manager->last_error(), 15u);
  // One event read out of two shows that the run ended at the failure and did not just skip the
  // second write.
  EXPECT_EQ(r.events_read(), 1);
  // A stopped manager applies nothing more.
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
  write_journal("C:/k.jnl", {{2, 0, "c.txt", "c"}});
  // The run reports success although nothing is applied, so the result alone doesn't tell that the
  // manager has stopped; stopped() does.
  EXPECT_TRUE(run("C:/k.jnl"));
  EXPECT_FALSE(present(d_path("c.txt")));
}

// A failure stays silent only when three things hold together: application 7, an OS value from
// 1001 to 1099, and the .vmrs extension in either case. The values 1000 and 1100 test both edges,
// and the last two rows break the extension and the application in turn.
TEST_F(journal_manager_test, HyperVStateFilesAreSilentOnlyFrom2016) {
  struct case_s {
    uint32_t application;
    int32_t os;
    const char* name;
    bool notified;
  };
  const case_s cases[] = {{7, 1001, "vm/x.VMRS", false}, {7, 1099, "vm/x.vmrs", false}, {7, 1000, "vm/x.vmrs", true},
                          {7, 1100, "vm/x.vmrs", true},  {7, 1001, "vm/x.vhdx", true},  {0, 1001, "vm/x.vmrs", true}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.application << " " << c.os << " " << c.name);
    conf->set_header(conf->config_mode(), conf->product(), c.application, false);
    sys_info_n::set_os_ver(c.os);
    notices.clear();
    failing_event_c e;
    e.type = 2;
    e.root_index = 1;
    e.set_name(c.name);
    e.error = 5;
    // The event still fails when it is silent; only the notice is held back. There is at most one
    // notice here because the event carries no message of its own.
    EXPECT_FALSE(manager->_execute_on_transaction(&e, ex.get(), nullptr, 0, false));
    EXPECT_EQ(notices.size(), c.notified ? 1u : 0u);
  }
}

// On FAT the compressed attribute is reported and left out for that event only.
TEST_F(journal_manager_test, CompressionOnFatIsReportedAndSwitchedOffForTheEvent) {
  std::ofstream(_root + "/volume_facts.cfg") << "D: fs=FAT32\n";
  // The drive facts are read again so that D: counts as FAT32 from here on.
  file_system_info_n::init_drives(true);
  ASSERT_TRUE(conf->set_scenario_data(scenario_row::replicate_compress_attr, vkf_value_c("True"), true));
  // The executor is rebuilt to pick up the compression setting, and the assert makes sure it is on
  // before the event is tried.
  ex.reset();
  ex = make_executor();
  ASSERT_TRUE(ex->replicate_compression());
  struct probe_event_c : change_attributes_event_c {
    using change_attributes_event_c::change_attributes_event_c;
    bool execute(base_event_executor_c* executor) override {
      seen = static_cast<event_executor_c*>(executor)->replicate_compression();
      return change_attributes_event_c::execute(executor);
    }
    // Starts as true, so finding it false afterwards proves both that the event ran and that the
    // switch was off at that moment.
    bool seen = true;
  } fat("c.txt", 1, 0x800 | 0x2 | 0x1000);
  fat.type = jtype::change_attributes;
  std::ofstream(d_path("c.txt")) << "c";
  EXPECT_TRUE(manager->_execute_on_transaction(&fat, ex.get(), nullptr, 0, false));
  EXPECT_FALSE(fat.seen);
  // The switch is back on once the event is done, so the events that follow are not affected.
  EXPECT_TRUE(ex->replicate_compression());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].id, "ER08028");
  EXPECT_EQ(notices[0].params, std::vector<std::string>{"D:/data/c.txt"});

  // NTFS keeps it.
  notices.clear();
  std::ofstream(c_path("n.txt")) << "n";
  // Root index 0 leads to the C: drive, which the facts file doesn't mention as FAT.
  probe_event_c ntfs("n.txt", 0, 0x800 | 0x2 | 0x1000);
  ntfs.type = jtype::change_attributes;
  EXPECT_TRUE(manager->_execute_on_transaction(&ntfs, ex.get(), nullptr, 0, false));
  EXPECT_TRUE(ntfs.seen);
  EXPECT_TRUE(notices.empty());
  // The drive facts are process-wide, so the file is removed and they are read again; otherwise
  // later tests would still see a FAT32 drive.
  std::remove((_root + "/volume_facts.cfg").c_str());
  file_system_info_n::init_drives(true);
}

TEST_F(journal_manager_test, AnEmptyJournalIsItsHeader) {
  ASSERT_TRUE(base_journal_manager_c::create_empty_journal("C:/undo/a/b/1_0.ulog", 1700000123, 17));
  // The size of 22 bytes is the header alone, with no record behind it.
  EXPECT_EQ(stat_of(c_path("undo/a/b/1_0.ulog")).st_size, 22);
  journal_header_s h;
  ASSERT_TRUE(h.read("C:/undo/a/b/1_0.ulog"));
  // Timestamp and flags come back as they were passed in, while the major and build numbers are
  // filled in by the function itself.
  EXPECT_EQ(h.timestamp, 1700000123u);
  EXPECT_EQ(h.flags, 17u);
  EXPECT_EQ(h.major, 4);
  EXPECT_EQ(h.build, 64);
  EXPECT_FALSE(base_journal_manager_c::create_empty_journal(nullptr, 0, 0));
}

TEST_F(journal_manager_test, ExecutedEventsRecordPicksTheEvents) {
  write_journal("C:/j.jnl", {{2, 0, "1.txt", "1"}, {2, 0, "2.txt", "2"}, {2, 0, "3.txt", "3"}, {2, 0, "4.txt", "4"}});
  {
    // The inner scope ends the writer before the same record is opened for reading.
    write_execute_events_c w;
    ASSERT_TRUE(w._init("C:/ids", false));
    // Ids 2 and 4 are the second and fourth writes, because this is the test's first journal and
    // its ids start at 1.
    ASSERT_TRUE(w._write_id(2));
    ASSERT_TRUE(w._write_id(4));
  }
  read_execute_events_c ids;
  ASSERT_TRUE(ids._init("C:/ids", true));
  EXPECT_TRUE(run("C:/j.jnl", &ids));
  EXPECT_FALSE(present(d_path("1.txt")));
  EXPECT_TRUE(present(d_path("2.txt")));
  EXPECT_FALSE(present(d_path("3.txt")));
  EXPECT_TRUE(present(d_path("4.txt")));

  // A record without ids applies nothing.
  { write_execute_events_c w; ASSERT_TRUE(w._init("C:/none", false)); }
  // An empty record differs from passing none at all: with null the whole journal would be
  // applied.
  read_execute_events_c none;
  ASSERT_TRUE(none._init("C:/none", true));
  // Removed first, as the earlier run created it; only then does its absence show that this run
  // wrote nothing.
  std::remove(d_path("2.txt").c_str());
  EXPECT_TRUE(run("C:/j.jnl", &none));
  EXPECT_FALSE(present(d_path("2.txt")));
}

// compare_event() gives 1 for an event after the break point, 0 for the one on it and -1 for one
// before it, or for null.
TEST_F(journal_manager_test, BreakPoints) {
  usr_event_c snapshot;
  snapshot.type = 9;
  snapshot.user_type = 4;
  snapshot.event_id = 50;
  write_event_c plain;
  plain.type = 2;
  undo_journal_manager_c::std_break_point_c to40(40);
  struct case_s {
    uint64_t id;
    int32_t expected;
  };
  for (const case_s& c : {case_s{41, 1}, {40, 0}, {39, -1}}) {
    plain.event_id = c.id;
    EXPECT_EQ(to40.compare_event(&plain), c.expected) << c.id;
  }
  EXPECT_EQ(to40.compare_event(nullptr), -1);

  undo_journal_manager_c::consistency_bm_break_point_c bm;
  plain.event_id = 60;
  // No bookmark has been met yet, so a plain event counts as lying after the point whatever its
  // id. The snapshot then fixes bookmark_id at 50, and from there 49 lies before it. The checks
  // must stay in this order, since bm remembers the bookmark.
  EXPECT_EQ(bm.compare_event(&plain), 1);
  EXPECT_EQ(bm.compare_event(&snapshot), 0);
  EXPECT_EQ(bm.bookmark_id, 50u);
  plain.event_id = 49;
  EXPECT_EQ(bm.compare_event(&plain), -1);
  EXPECT_EQ(bm.compare_event(nullptr), -1);

  // A break point that refuses the first event leaves the journal unapplied.
  write_journal("C:/j.jnl", {{2, 0, "b.txt", "b"}});
  // This is the largest signed 64-bit value, far above the id 1 of the only record, so that event
  // compares as -1. The run ends there without an error.
  undo_journal_manager_c::std_break_point_c beyond(~uint64_t{0} >> 1);
  EXPECT_TRUE(run("C:/j.jnl", nullptr, &beyond));
  EXPECT_FALSE(present(d_path("b.txt")));
}

}  // namespace
}  // namespace executor_test
