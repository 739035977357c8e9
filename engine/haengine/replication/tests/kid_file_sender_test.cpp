#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "journal/journal_content_map.h"
#include "kid_link.h"
#include "replication/kid_file_sender.h"
#include "replication/rep_spool.h"
#include "router_fixture.h"
#include "standing_clock.h"
#include "test_process.h"
#include "transport/z_file.h"
#include "transport/zknet_status.h"
#include "utl/mono_clock.h"
#include "utl/thread_pool.h"
#include "utl/xml_item.h"
#include "wait_for.h"

using namespace router_test;

namespace {

class kid_file_sender_fixture : public router_fixture {
 protected:
  void SetUp() override {
    router_fixture::SetUp();
    start();
    router->stats.set_state(scenario_stats_c::st_running, false);
    link = std::make_unique<kid_link_c>(router->papa());
  }
  void TearDown() override {
    sender.reset();
    link.reset();
    router_fixture::TearDown();
  }
  // The sender of this host (the master, index 1 unless told) to kid 9.
  void make_sender(uint64_t own = 1) {
    sender = std::make_unique<kid_file_sender_c>(link.get(), "h9", 12, own, 9, conf.get());
  }
  z_spool_file_c* spooled(const std::string& name, int32_t kind, long long stamp = -1) {
    put(name, "data");
    z_data_c values;
    if (stamp >= 0) values.add_generic_value("Timestamp", static_cast<unsigned long long>(stamp));
    return router->spool()->add_z_file_to_spool(kind, ("C:/" + name).c_str(), &values, 1, 0, 'R', 9);
  }
  // start, stamp and pending below 0: the value is absent.
  z_spool_file_c* bookmark(const std::string& name, int start, long long stamp, int pending) {
    put(name, "");
    z_data_c values;
    if (start >= 0) values.add_generic_value("Start_vs_finish", start != 0);
    if (stamp >= 0) values.add_generic_value("Timestamp", static_cast<unsigned long long>(stamp));
    if (pending >= 0) values.add_generic_value("Pending", pending != 0);
    return router->spool()->add_z_file_to_spool(zft_jour_bookmark, ("C:/" + name).c_str(), &values, 1, 0, 'R', 9);
  }
  std::vector<std::string> queue_names() {
    std::vector<std::string> out;
    for (z_spool_file_c* f : sender->queue_snapshot()) out.push_back(f->name().substr(f->name().rfind('/') + 1));
    return out;
  }
  void run_until_idle() {
    uint32_t wait = 0;
    for (int i = 0; i < 1000 && sender->has_waiting_tasks(&wait); ++i) sender->execute_task();
  }

  std::unique_ptr<kid_link_c> link;
  std::unique_ptr<kid_file_sender_c> sender;
};

}  // namespace

TEST_F(kid_file_sender_fixture, TheWindowComesFromTheConfigurationWithinOneAndAHundred) {
  const struct {
    const char* value;
    uint32_t window;
  } cases[] = {{nullptr, 15}, {"0", 1}, {"1", 1}, {"40", 40}, {"100", 100}, {"500", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    cfg_file_c cfg;
    if (c.value) cfg.add_value("WaitJournalQueueLength", c.value);
    make_sender();
    EXPECT_EQ(sender->window(), c.window);
  }
}

TEST_F(kid_file_sender_fixture, AsyncJournalsAreNumberedAndTheWindowHoldsThemBack) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  cfg.add_value("WaitJournalQueueLength", "3");
  make_sender();
  z_spool_file_c* numbered = spooled("j0.jrn", zft_journal, 10);
  numbered->message().data()->add_generic_value("journal_sequence_id", 41ull);
  sender->add_file(numbered);
  for (int i = 1; i <= 5; ++i) sender->add_file(spooled("j" + std::to_string(i) + ".jrn", zft_journal, 10 + i));
  // Three go out unacknowledged; with none of their acknowledgements in, the
  // fourth step first waits for them.
  link->auto_ack = false;
  for (int i = 0; i < 3; ++i) sender->execute_task();
  EXPECT_EQ(sender->awaiting_ack(), 3u);
  EXPECT_EQ(link->blocking_waits, 0);
  sender->execute_task();
  EXPECT_EQ(link->blocking_waits, 3);
  EXPECT_EQ(sender->awaiting_ack(), 1u);
  link->auto_ack = true;
  run_until_idle();
  std::vector<uint64_t> sequence;
  for (auto& s : link->sent) {
    EXPECT_TRUE(s.async);
    sequence.push_back(s.sequence);
  }
  EXPECT_EQ(sequence, (std::vector<uint64_t>{41, 42, 43, 44, 45, 46}));
  EXPECT_EQ(link->sent_names(), (std::vector<std::string>{"j0.jrn", "j1.jrn", "j2.jrn", "j3.jrn", "j4.jrn", "j5.jrn"}));
  EXPECT_EQ(router->spool()->count(), 0u);
}

// On a host between two others the router left a received journal's number
// at 0 (the parent's moved aside): the journal takes this sender's next
// number, and the count goes on from there instead of starting again.
TEST_F(kid_file_sender_fixture, AJournalWhoseParentsNumberWasMovedAsideTakesTheNextNumber) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  make_sender();
  for (int i = 1; i <= 5; ++i) {
    z_spool_file_c* f = spooled("p" + std::to_string(i) + ".jrn", zft_journal, 10 + i);
    f->message().data()->add_generic_value("journal_sequence_id", 0ull);
    f->message().data()->add_generic_value("parent_journal_sequence_id", static_cast<unsigned long long>(70 + i));
    sender->add_file(f);
  }
  run_until_idle();
  std::vector<uint64_t> sequence;
  for (auto& s : link->sent) sequence.push_back(s.sequence);
  EXPECT_EQ(sequence, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

// A steady stream gives the sender no idle step to take acknowledgements in:
// a full window first takes those that arrived, and only journals still
// unacknowledged hold the next one back (the window counted journals already
// acknowledged, and with the kid stopped the master waited out "FileAckTimeout"
// with fewer journals travelling than the window allows).
TEST_F(kid_file_sender_fixture, AFullWindowTakesTheArrivedAcknowledgementsBeforeItWaits) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  cfg.add_value("WaitJournalQueueLength", "3");
  make_sender();
  link->auto_ack = false;
  for (int i = 1; i <= 5; ++i) sender->add_file(spooled("j" + std::to_string(i) + ".jrn", zft_journal, i));
  for (int i = 0; i < 3; ++i) sender->execute_task();
  ASSERT_EQ(sender->awaiting_ack(), 3u);
  {
    std::lock_guard<std::mutex> l(link->m);
    link->ack_results[1] = 0;  // j1's acknowledgement is in; j2's and j3's are not
  }
  sender->execute_task();
  EXPECT_EQ(link->blocking_waits, 0);
  EXPECT_EQ(link->sent_names(), (std::vector<std::string>{"j1.jrn", "j2.jrn", "j3.jrn", "j4.jrn"}));
  EXPECT_EQ(sender->awaiting_ack(), 3u);
  EXPECT_EQ(router->spool()->count(), 4u);  // j1 left the spool
  // Now full with three journals unacknowledged: the next step waits.
  sender->execute_task();
  EXPECT_GT(link->blocking_waits, 0);
  link->auto_ack = true;
  run_until_idle();
  EXPECT_EQ(link->sent_names().size(), 5u);
  EXPECT_EQ(router->spool()->count(), 0u);
}

// A journal just sent is not yet overdue: the idle step after it only looks
// for its acknowledgement, so a journal queued next leaves at once (the idle
// step waited blocking, up to "FileAckTimeout", on a kid stopped before it
// acknowledged, and the journals queued meanwhile waited with it).
TEST_F(kid_file_sender_fixture, TheIdleStepAfterASendDoesNotWaitForItsAcknowledgement) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  cfg.add_value("WaitJournalQueueLength", "100");
  make_sender();
  link->auto_ack = false;
  sender->add_file(spooled("j1.jrn", zft_journal, 1));
  sender->execute_task();
  ASSERT_EQ(sender->awaiting_ack(), 1u);
  sender->execute_task();  // nothing to send
  EXPECT_EQ(link->blocking_waits, 0);
  sender->add_file(spooled("j2.jrn", zft_journal, 2));
  sender->execute_task();
  EXPECT_EQ(link->blocking_waits, 0);
  EXPECT_EQ(link->sent_names(), (std::vector<std::string>{"j1.jrn", "j2.jrn"}));
  EXPECT_EQ(sender->awaiting_ack(), 2u);
  link->auto_ack = true;
  run_until_idle();
  EXPECT_EQ(router->spool()->count(), 0u);
}

// The end of a stream: the last journals' acknowledgements arrive while the
// queue is empty, and the pool (which runs a task once its wait has run down)
// still collects them, so the spool lets go of every journal.
TEST_F(kid_file_sender_fixture, ThePoolCollectsTheLastAcknowledgementsWithoutAnotherFile) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  make_sender();
  for (int i = 1; i <= 3; ++i) sender->add_file(spooled("j" + std::to_string(i) + ".jrn", zft_journal, i));
  for (int i = 0; i < 3; ++i) sender->execute_task();
  ASSERT_EQ(sender->awaiting_ack(), 3u);
  {
    thread_pool_c pool("AckPollTest", 1);
    pool.run();
    ASSERT_TRUE(pool.insert_task_executor(sender.get()));
    EXPECT_TRUE(ha_test::wait_for([&] { return sender->awaiting_ack() == 0; }));
    pool.remove_task_executor(sender.get());
  }
  EXPECT_EQ(router->spool()->count(), 0u);
}

// The last acknowledgements come in while the pool is idle: the transport's
// word of them wakes the sender, and the clock stands still throughout (the
// sender polled for them every 20 ms of the clock).
TEST_F(kid_file_sender_fixture, AnAcknowledgementWakesTheIdleSenderWithoutTheClockMoving) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  ha_test::standing_clock_c standing;
  const int64_t start = standing.clock.mono_ms();
  make_sender();
  link->auto_ack = false;
  for (int i = 1; i <= 3; ++i) sender->add_file(spooled("j" + std::to_string(i) + ".jrn", zft_journal, i));
  thread_pool_c pool("AckWake", 1);
  pool.run();
  ASSERT_TRUE(pool.insert_task_executor(sender.get()));
  ASSERT_TRUE(ha_test::wait_for([&] { return link->sent_names().size() == 3 && sender->awaiting_ack() == 3; }));
  for (uint32_t ack = 1; ack <= 3; ++ack) link->ack_arrives(ack, 0);
  EXPECT_TRUE(ha_test::wait_for([&] { return sender->awaiting_ack() == 0; }));
  EXPECT_EQ(standing.clock.mono_ms(), start);
  pool.remove_task_executor(sender.get());
  EXPECT_EQ(router->spool()->count(), 0u);
}

TEST_F(kid_file_sender_fixture, AnOlderKidGetsJournalsSynchronouslyAndUnnumbered) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  // Below 15.0.1.0, unknown, or no network duplex to number them on.
  const struct {
    uint32_t version;
    bool network;
  } cases[] = {{version_15_0_0, true}, {version_15_0_0 | 0x3fffu, true}, {0u, true}, {version_16_5_7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.version << (c.network ? "" : " without network"));
    link->version = c.version;
    link->network = c.network;
    link->sent.clear();
    make_sender();
    sender->add_file(spooled("a.jrn", zft_journal, 1));
    sender->add_file(spooled("b.jrn", zft_jour_map, 2));
    run_until_idle();
    ASSERT_EQ(link->sent.size(), 2u);
    for (auto& s : link->sent) {
      EXPECT_FALSE(s.async);
      EXPECT_EQ(s.sequence, 0u);
      EXPECT_EQ(s.kind, zft_journal);  // a journal map leaves as a journal
    }
    EXPECT_EQ(sender->awaiting_ack(), 0u);
    EXPECT_EQ(router->spool()->count(), 0u);
  }
}

TEST_F(kid_file_sender_fixture, ANegativeAcknowledgementPutsTheJournalBackFirst) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  make_sender();
  sender->add_file(spooled("a.jrn", zft_journal, 1));
  sender->add_file(spooled("b.jrn", zft_journal, 2));
  sender->add_file(spooled("c.jrn", zft_journal, 3));
  sender->execute_task();
  sender->execute_task();
  link->ack_results[1] = 29;  // time-out: sent again
  link->ack_results[2] = 0;
  link->connected = false;    // the idle step checks acknowledgements only
  sender->execute_task();
  EXPECT_EQ(sender->awaiting_ack(), 0u);
  EXPECT_EQ(queue_names(), (std::vector<std::string>{"a.jrn", "c.jrn"}));
  link->connected = true;
  sender->execute_task();
  ASSERT_EQ(link->sent.size(), 3u);
  EXPECT_EQ(link->sent[2].name, "C:/a.jrn");
  EXPECT_TRUE(link->sent[2].sent_error);
  EXPECT_EQ(link->sent[2].sequence, 1u);  // its number stays
  link->ack_results.clear();
  run_until_idle();
  EXPECT_EQ(router->spool()->count(), 0u);
}

// Several journals refused in one wait go back at the head in the order they
// were sent, keep their numbers, and the journals after them go on from the
// highest number given (a resend once took the count back, and the next
// journals repeated numbers the kid had applied: it dropped them).
TEST_F(kid_file_sender_fixture, RefusedJournalsGoBackInOrderAndKeepTheirNumbers) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  cfg.add_value("WaitJournalQueueLength", "5");
  make_sender();
  for (const char* n : {"a", "b", "c", "d", "e"}) sender->add_file(spooled(std::string(n) + ".jrn", zft_journal, 1));
  for (int i = 0; i < 5; ++i) sender->execute_task();
  ASSERT_EQ(sender->awaiting_ack(), 5u);
  link->ack_results[1] = 10;  // the kid could not write a
  link->ack_results[2] = 10;  // nor b
  sender->add_file(spooled("f.jrn", zft_journal, 2));
  run_until_idle();
  EXPECT_EQ(link->sent_names(),
            (std::vector<std::string>{"a.jrn", "b.jrn", "c.jrn", "d.jrn", "e.jrn", "a.jrn", "b.jrn", "f.jrn"}));
  std::vector<uint64_t> sequence;
  std::vector<bool> marked;
  for (auto& s : link->sent) {
    sequence.push_back(s.sequence);
    marked.push_back(s.sent_error);
  }
  EXPECT_EQ(sequence, (std::vector<uint64_t>{1, 2, 3, 4, 5, 1, 2, 6}));
  EXPECT_EQ(marked, (std::vector<bool>{false, false, false, false, false, true, true, false}));
  EXPECT_EQ(router->spool()->count(), 0u);
}

// A journal the kid fails while the link stays up goes again after a pause
// that grows with each failure, never at once (a lasting fault of the kid's
// would have it sent without end); a success ends the pause, and an abort
// this host asked for makes none.
TEST_F(kid_file_sender_fixture, AJournalTheKidFailsGoesAgainAfterAGrowingPause) {
  const struct {
    const char* what;
    int32_t code;
    bool pauses;
  } cases[] = {
      {"the kid cannot write it", zknet_cannot_write_dest_file, true},
      {"the kid did not answer", zknet_timeout, true},
      {"the send was aborted", zknet_file_sending_aborted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_sender();
    sender->add_file(spooled("a.jrn", zft_journal, 1));
    link->code = c.code;
    uint32_t wait = 0;
    for (int i = 0; i < 3; ++i) sender->execute_task();
    ASSERT_TRUE(sender->has_waiting_tasks(&wait));
    if (c.pauses)
      EXPECT_GT(wait, 1000u) << "the third failure's pause is longer than the first's";
    else
      EXPECT_EQ(wait, 0u);
    link->code = 0;
    sender->execute_task();
    EXPECT_EQ(sender->current(), nullptr);
    sender->add_file(spooled("b.jrn", zft_journal, 2));
    ASSERT_TRUE(sender->has_waiting_tasks(&wait));
    EXPECT_EQ(wait, 0u) << "a success ends the pause";
    run_until_idle();
    sender.reset();
    {
      std::lock_guard<std::mutex> l(link->m);
      link->sent.clear();
    }
  }
}

TEST_F(kid_file_sender_fixture, AStartBookmarkOvertakesAJournalBeingPrepared) {
  make_sender();
  sender->add_file(spooled("a.jrn", zft_journal, 1));
  sender->add_file(spooled("b.jrn", zft_journal, 2));
  link->code = 29;  // a.jrn stays current
  sender->execute_task();
  ASSERT_NE(sender->current(), nullptr);
  EXPECT_TRUE(sender->add_journal_bookmark(bookmark("start.bkm", true, -1, -1)));
  EXPECT_EQ(queue_names(), (std::vector<std::string>{"start.bkm", "a.jrn", "b.jrn"}));
  link->code = 0;
  link->sent.clear();
  run_until_idle();
  EXPECT_EQ(link->sent_names(), (std::vector<std::string>{"start.bkm", "a.jrn", "b.jrn"}));
}

// The router hands a start bookmark over under its own locks: it must not
// wait for a journal the kid is slow to take. The journal stays on the wire
// and, when it has to go again, goes behind the bookmark.
TEST_F(kid_file_sender_fixture, AStartBookmarkDoesNotWaitForAJournalOnTheWire) {
  struct case_s {
    int32_t code;  // of the journal's send
    std::vector<std::string> sent_after;
  };
  for (const case_s& c : {case_s{0, {"start.bkm", "b.jrn"}}, case_s{29, {"start.bkm", "a.jrn", "b.jrn"}}}) {
    SCOPED_TRACE(c.code);
    make_sender();
    sender->add_file(spooled("a.jrn", zft_journal, 1));
    sender->add_file(spooled("b.jrn", zft_journal, 2));
    std::mutex m;
    std::condition_variable cv;
    bool on_wire = false, go_on = false;
    link->on_send = [&](z_file_c&) {
      std::unique_lock<std::mutex> l(m);
      on_wire = true;
      cv.notify_all();
      cv.wait(l, [&] { return go_on; });
    };
    link->code = c.code;
    std::thread step([&] { sender->execute_task(); });
    {
      std::unique_lock<std::mutex> l(m);
      EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(120), [&] { return on_wire; }));
    }
    auto added = std::async(std::launch::async,
                            [&] { return sender->add_journal_bookmark(bookmark("start.bkm", true, -1, -1)); });
    const bool returned = added.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    {
      std::lock_guard<std::mutex> l(m);
      go_on = true;
    }
    cv.notify_all();
    step.join();
    EXPECT_TRUE(returned) << "the bookmark waited for the journal's send";
    EXPECT_TRUE(added.get());
    link->on_send = nullptr;
    link->code = 0;
    {
      std::lock_guard<std::mutex> l(link->m);
      link->sent.clear();
    }
    run_until_idle();
    EXPECT_EQ(link->sent_names(), c.sent_after);
    sender.reset();
    EXPECT_EQ(router->spool()->count(), 0u);
  }
}

TEST_F(kid_file_sender_fixture, FinishBookmarksKeepTheirPlaceByTimestamp) {
  make_sender();
  link->connected = false;
  sender->add_file(spooled("t10.jrn", zft_journal, 10));
  sender->add_file(spooled("t20.jrn", zft_journal, 20));
  sender->add_file(spooled("none.jrn", zft_journal));
  sender->add_file(spooled("t30.jrn", zft_journal, 30));
  EXPECT_TRUE(sender->add_journal_bookmark(bookmark("at20.bkm", false, 20, 0)));
  EXPECT_TRUE(sender->add_journal_bookmark(bookmark("at25.bkm", false, 25, 0)));
  EXPECT_TRUE(sender->add_journal_bookmark(bookmark("zero.bkm", false, 0, 0)));
  // No journal at or after 40: not pending, it goes; pending, it waits.
  EXPECT_FALSE(sender->add_journal_bookmark(bookmark("late.bkm", false, 40, 0)));
  EXPECT_TRUE(sender->add_journal_bookmark(bookmark("wait40.bkm", false, 40, 1)));
  EXPECT_EQ(queue_names(), (std::vector<std::string>{"t10.jrn", "at20.bkm", "t20.jrn", "none.jrn", "at25.bkm",
                                                     "t30.jrn", "zero.bkm"}));
  ASSERT_NE(sender->pending_bookmark(), nullptr);
  sender->add_file(spooled("t35.jrn", zft_journal, 35));
  EXPECT_NE(sender->pending_bookmark(), nullptr);
  sender->add_file(spooled("t40.jrn", zft_journal, 40));
  EXPECT_EQ(sender->pending_bookmark(), nullptr);
  auto names = queue_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "wait40.bkm");
  EXPECT_EQ(names.back(), "t40.jrn");
  EXPECT_FALSE(std::ifstream(host("late.bkm")).good());
}

TEST_F(kid_file_sender_fixture, BookmarksWithoutTheirValuesAreReleased) {
  make_sender();
  link->connected = false;
  const struct {
    const char* name;
    int start;
    long long stamp;
    int pending;
  } cases[] = {{"nokind.bkm", -1, 5, 0}, {"nostamp.bkm", 0, -1, 0}, {"nopending.bkm", 0, 5, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    z_spool_file_c* f = bookmark(c.name, c.start, c.stamp, c.pending);
    const size_t before = router->spool()->count();
    EXPECT_FALSE(sender->add_journal_bookmark(f));
    EXPECT_EQ(router->spool()->count(), before - 1);
  }
}

TEST_F(kid_file_sender_fixture, TheSyncStartTimeDropsOlderJournalsUntilTheFirstLaterOne) {
  make_sender();
  link->connected = false;
  sender->add_file(spooled("old5.jrn", zft_journal, 5));
  sender->add_file(bookmark("b1.bkm", false, 0, 0));
  sender->add_file(spooled("old10.jrn", zft_journal, 10));
  sender->add_file(spooled("new20.jrn", zft_journal, 20));
  sender->add_file(bookmark("b2.bkm", false, 0, 0));
  sender->add_file(spooled("old8.jrn", zft_journal, 8));  // behind a newer one: stays
  sender->add_file(spooled("cfg.xml", zft_config));
  EXPECT_TRUE(sender->update_replication_queues_in_sync_mode(10ull));
  EXPECT_EQ(queue_names(), (std::vector<std::string>{"new20.jrn", "old8.jrn", "cfg.xml"}));
  EXPECT_EQ(sender->sync_start_time(), 10u);
  sender->add_file_filter_by_time(spooled("at10.jrn", zft_journal, 10));
  sender->add_file_filter_by_time(spooled("nostamp.jrn", zft_journal));
  EXPECT_EQ(sender->sync_start_time(), 10u);
  sender->add_file_filter_by_time(spooled("at11.jrn", zft_journal, 11));
  EXPECT_EQ(sender->sync_start_time(), 0u);
  sender->add_file_filter_by_time(spooled("at9.jrn", zft_journal, 9));
  EXPECT_EQ(queue_names(), (std::vector<std::string>{"new20.jrn", "old8.jrn", "cfg.xml", "at11.jrn", "at9.jrn"}));
  EXPECT_FALSE(std::ifstream(host("at10.jrn")).good());
  EXPECT_FALSE(std::ifstream(host("old5.jrn")).good());
}

// A resynchronisation of the changed-files record's names covers only the
// journals whose names were noted when it read them: one noted later, listed
// before the capture froze (so older than the start), still goes to the kid.
TEST_F(kid_file_sender_fixture, AResynchronisationOfTheRecordsNamesKeepsTheJournalsNotedAfterItReadThem) {
  make_sender();
  link->connected = false;
  auto noted = [&](const std::string& name, long long stamp, uint64_t note) {
    z_spool_file_c* f = spooled(name, zft_journal, stamp);
    f->set_changed_note(note);
    return f;
  };
  sender->add_file(noted("n3.jrn", 5, 3));
  sender->add_file(noted("n7.jrn", 8, 7));
  sender->add_file(noted("n8.jrn", 9, 8));
  sender->add_file(noted("n2.jrn", 9, 2));  // behind a kept one: stays, as behind a newer one
  EXPECT_TRUE(sender->update_replication_queues_in_sync_mode(10ull, 7));
  EXPECT_EQ(queue_names(), (std::vector<std::string>{"n8.jrn", "n2.jrn"}));
  // Listed after the start, older than it: only what the names cover goes.
  sender->add_file_filter_by_time(noted("late9.jrn", 10, 9));
  sender->add_file_filter_by_time(noted("late6.jrn", 10, 6));
  EXPECT_EQ(queue_names(), (std::vector<std::string>{"n8.jrn", "n2.jrn", "late9.jrn"}));
  EXPECT_FALSE(std::ifstream(host("late6.jrn")).good());
  EXPECT_FALSE(std::ifstream(host("n3.jrn")).good());
  // A synchronisation of every file covers every older journal, noted or not.
  sender->add_file(noted("n20.jrn", 11, 20));
  EXPECT_TRUE(sender->update_replication_queues_in_sync_mode(11ull));
  EXPECT_TRUE(queue_names().empty());
}

// A host between two others synchronises its kid from its own tree, without
// a start time: the journals that tree already holds (applied here, or
// brought by this host's own synchronisation) must not follow the start
// bookmark, or the kid applies them over the synchronisation and goes back.
TEST_F(kid_file_sender_fixture, AJournalThisHostsTreeHoldsLeavesTheQueueWhenItsKidSynchronises) {
  make_sender(2);
  link->connected = false;
  auto held = [&](const std::string& name, long long stamp) {
    z_spool_file_c* f = spooled(name, zft_journal, stamp);
    f->set_in_tree();
    return f;
  };
  sender->add_file(held("applied.jrn", 5));
  sender->add_file(held("brought.jrn", 6));
  sender->add_file(spooled("pending.jrn", zft_journal, 6));  // same second, not yet applied: goes after the start
  sender->add_file(held("late.jrn", 7));                     // held, though behind one that is not
  sender->add_file(spooled("cfg.xml", zft_config));
  // A copy compressed for several kids shares its source's mark.
  z_spool_file_c* source = spooled("packed.jrn", zft_journal, 8);
  z_spool_file_c* copy = router->spool()->compress_z_file(source, 1);
  ASSERT_NE(copy, nullptr);
  sender->add_file(copy);
  source->set_in_tree();
  source->release();
  EXPECT_TRUE(sender->update_replication_queues_in_sync_mode(uint64_t(0)));
  EXPECT_EQ(queue_names(), (std::vector<std::string>{"pending.jrn", "cfg.xml"}));
  EXPECT_FALSE(std::ifstream(host("applied.jrn")).good());
  EXPECT_TRUE(std::ifstream(host("pending.jrn")).good());
  // One marked after the start is sent in its turn: the kid's synchronisation did not cover it.
  z_spool_file_c* after = spooled("after.jrn", zft_journal, 9);
  sender->add_file(after);
  after->set_in_tree();
  EXPECT_EQ(queue_names(), (std::vector<std::string>{"pending.jrn", "cfg.xml", "after.jrn"}));
}

// The copy was frozen before these journals were written: none of them may go.
TEST_F(kid_file_sender_fixture, AnOutOfBandSynchronisationKeepsEveryQueuedJournal) {
  make_sender();
  link->connected = false;
  router->stats.set_out_of_band(true);
  sender->add_file(spooled("old5.jrn", zft_journal, 5));
  sender->add_file(spooled("at10.jrn", zft_journal, 10));
  z_spool_file_c* held = spooled("held.jrn", zft_journal, 11);
  held->set_in_tree();
  sender->add_file(held);
  EXPECT_FALSE(sender->update_replication_queues_in_sync_mode(10ull));
  EXPECT_EQ(queue_names(), (std::vector<std::string>{"old5.jrn", "at10.jrn", "held.jrn"}));
  EXPECT_EQ(sender->sync_start_time(), 0u);
}

TEST_F(kid_file_sender_fixture, AReplicaRequeuesWhatItReceivedDuringSynchronisation) {
  make_sender(2);
  link->connected = false;
  z_spool_file_c* r1 = spooled("r1.jrn", zft_journal, 50);
  z_spool_file_c* r2 = spooled("r2.jrn", zft_journal, 60);
  sender->add_file(spooled("q70.jrn", zft_journal, 70));
  EXPECT_TRUE(sender->update_replication_queues_in_sync_mode(std::vector<z_spool_file_c*>{r1, r2}));
  EXPECT_EQ(queue_names(), (std::vector<std::string>{"r1.jrn", "r2.jrn", "q70.jrn"}));
  EXPECT_EQ(r1->holders(), 2u);
  r1->release();
  r2->release();
  sender->file_sender_clear();
  EXPECT_EQ(router->spool()->count(), 0u);
}

// The requeue first clears the queue up to just before the first received
// journal: every bookmark goes, and a queued journal older than it means the
// queue already holds what came during the synchronisation (nothing is put
// back). Received bookmarks are never requeued.
TEST_F(kid_file_sender_fixture, TheReplicasRequeueClearsBookmarksAndStopsAtAnOlderQueuedJournal) {
  const struct {
    const char* name;
    std::vector<std::pair<const char*, long long>> queued;  // stamp -1: a finish bookmark
    std::vector<std::string> after;
    uint32_t received_holders;
  } cases[] = {
      {"newer queue", {{"q70.jrn", 70}, {"fin.bkm", -1}, {"q80.jrn", 80}},
       {"r50.jrn", "r60.jrn", "q70.jrn", "q80.jrn"}, 2},
      {"older journal queued", {{"q40.jrn", 40}, {"fin.bkm", -1}, {"q70.jrn", 70}}, {"q70.jrn"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_sender(2);
    link->connected = false;
    for (const auto& [name, stamp] : c.queued)
      sender->add_file(stamp < 0 ? bookmark(name, false, 0, 0) : spooled(name, zft_journal, stamp));
    z_spool_file_c* mark = bookmark("rmark.bkm", false, 0, 0);
    z_spool_file_c* r50 = spooled("r50.jrn", zft_journal, 50);
    z_spool_file_c* r60 = spooled("r60.jrn", zft_journal, 60);
    EXPECT_TRUE(sender->update_replication_queues_in_sync_mode(std::vector<z_spool_file_c*>{mark, r50, r60}));
    EXPECT_EQ(queue_names(), c.after);
    EXPECT_EQ(r50->holders(), c.received_holders);
    EXPECT_EQ(mark->holders(), 1u);
    for (z_spool_file_c* f : {mark, r50, r60}) f->release();
    sender->file_sender_clear();
    EXPECT_EQ(router->spool()->count(), 0u);
  }
}

TEST_F(kid_file_sender_fixture, TheSavedQueueNamesItsFilesAndRefusesForeignOnes) {
  make_sender();
  link->connected = false;
  z_spool_file_c* a = spooled("a.jrn", zft_journal, 1);
  z_spool_file_c* b = spooled("b.jrn", zft_journal, 2);
  sender->add_file(a);
  sender->add_file(b);
  xml_item_c saved("Replica");
  ASSERT_TRUE(sender->to_xml(&saved));
  std::vector<std::string> names;
  for (xml_item_c* i = saved.first_child_item(); i; i = i->next_sibling_item()) names.push_back(i->attribute_text("Name"));
  EXPECT_EQ(names, (std::vector<std::string>{"C:/a.jrn", "C:/b.jrn"}));

  // A restored spool gives the reader its holders.
  a->add_holder();
  b->add_holder();
  kid_file_sender_c other(link.get(), "h9", 12, 1, 9, conf.get());
  auto* gone = new xml_item_c("File");
  gone->set_attribute("Name", "C:/gone.jrn");
  generic_links_n::link_before(gone, &saved, nullptr);
  EXPECT_FALSE(other.from_xml(&saved, router->spool()));
  EXPECT_EQ(other.queue_snapshot().size(), 2u);  // read before the missing one
  xml_item_c wrong("Replica");
  auto* odd = new xml_item_c("Journal");
  odd->set_attribute("Name", "C:/a.jrn");
  generic_links_n::link_before(odd, &wrong, nullptr);
  kid_file_sender_c third(link.get(), "h9", 12, 1, 9, conf.get());
  EXPECT_FALSE(third.from_xml(&wrong, router->spool()));
  EXPECT_TRUE(third.queue_snapshot().empty());
}

// The last journals' acknowledgements are taken with no file behind them: the
// wait a pool is given counts down to the next poll (it stayed at the poll
// interval, so a pool never ran the sender again and the journals stayed in
// the spool).
TEST_F(kid_file_sender_fixture, TheLastAcknowledgementsAreTakenWithoutAnotherFile) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  make_sender();
  for (int i = 1; i <= 3; ++i) sender->add_file(spooled("j" + std::to_string(i) + ".jrn", zft_journal, i));
  for (int i = 0; i < 3; ++i) sender->execute_task();
  ASSERT_EQ(sender->awaiting_ack(), 3u);
  // As a pool runs it: due when the wait is 5 ms or less, else later.
  auto run_as_pool = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      uint32_t wait = 0;
      if (!sender->has_waiting_tasks(&wait)) return;
      if (wait <= 5)
        sender->execute_task();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
  };
  run_as_pool(200);
  EXPECT_EQ(sender->awaiting_ack(), 0u);
  uint32_t wait = 0;
  EXPECT_FALSE(sender->has_waiting_tasks(&wait));
  EXPECT_EQ(router->spool()->count(), 0u);
}

TEST_F(kid_file_sender_fixture, ClearingReleasesEveryFileOnce) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  make_sender();
  link->auto_ack = false;
  sender->add_file(spooled("acked.jrn", zft_journal, 1));
  sender->execute_task();
  // Only an acknowledgement outstanding and none arrived: not spun on (a pool
  // runs a task whose wait is above 5 ms later), not polled either.
  uint32_t wait = 0;
  EXPECT_TRUE(sender->has_waiting_tasks(&wait));
  EXPECT_GT(wait, 1000u * kid_file_sender_c::acks_wait_interval_s / 2);
  link->ack_arrives(1, 0);
  wait = 0;
  EXPECT_TRUE(sender->has_waiting_tasks(&wait));
  EXPECT_EQ(wait, 0u) << "the acknowledgement that arrived is taken at once";
  link->connected = false;
  sender->add_file(spooled("queued.jrn", zft_journal, 2));
  sender->add_journal_bookmark(bookmark("pending.bkm", false, 99, 1));
  z_spool_file_c* shared = spooled("shared.jrn", zft_journal, 3);
  shared->add_holder();  // another kid holds it too
  sender->add_file(shared);
  EXPECT_EQ(router->spool()->count(), 4u);
  sender->file_sender_clear();
  sender->file_sender_clear();
  EXPECT_EQ(router->spool()->count(), 1u);
  EXPECT_EQ(shared->holders(), 1u);
  shared->release();
  EXPECT_EQ(router->spool()->count(), 0u);
}

TEST_F(kid_file_sender_fixture, IntakeBookmarksAndClearingBesideARunningSenderReleaseEachFileOnce) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  cfg.add_value("WaitJournalQueueLength", "4");
  make_sender();
  std::vector<z_spool_file_c*> journals, marks;
  for (int i = 0; i < 60; ++i) journals.push_back(spooled("c" + std::to_string(i) + ".jrn", zft_journal, i));
  for (int i = 0; i < 20; ++i) marks.push_back(bookmark("m" + std::to_string(i) + ".bkm", 1, -1, -1));
  ASSERT_TRUE(rep_router_c::add_executor(rep_router_c::send_file_pool, sender.get()));
  std::thread feeder([&] {
    for (z_spool_file_c* f : journals) sender->add_file(f);
  });
  std::thread marker([&] {
    for (z_spool_file_c* f : marks) sender->add_journal_bookmark(f);
  });
  feeder.join();
  marker.join();
  sender->file_sender_clear();
  rep_router_c::remove_executor(rep_router_c::send_file_pool, sender.get());
  sender->file_sender_clear();
  EXPECT_EQ(router->spool()->count(), 0u);
}

namespace {
class plain_map_c : public content_map_c {
 public:
  plain_map_c() = default;
  plain_map_c(const plain_map_c& other) : content_map_c(other) {}
  content_map_entry_c* get_empty_entry(bool) override { return new content_map_entry_c; }
  content_map_c* new_reader() const override { return new plain_map_c(*this); }
};

// What the transport reads of one entry of a map: its bytes from the source.
std::string read_entry(content_map_c& map, const content_map_entry_c& e) {
  std::string part(e.length, '\0');
  if (!map.seek_source(e.offset)) return "<seek failed>";
  uint64_t n = part.size();
  uint32_t err = 0;
  if (map.copy_from_file_to_buffer(part.data(), &n, &err) != 0) return "<read failed>";
  return part.substr(0, n);
}
}  // namespace

// The journal receiver saves a map, empties it and closes its source before
// handing it on: the sender reads it back and opens the source to send it.
TEST_F(kid_file_sender_fixture, ASavedJournalMapIsReadBackAndItsSourceOpenedToSend) {
  put("raw.jnl", "abcdefghijklmnop");
  auto* map = new plain_map_c;
  map->source_name() << "C:/raw.jnl";
  map->add_entry(2, 5);
  ASSERT_TRUE(map->save_on_disk("C:/12_1.2"));
  map->clear(true, false);
  make_sender();
  sender->add_file(router->spool()->add_z_file_to_spool(zft_jour_map, map, nullptr, 1));
  run_until_idle();
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_TRUE(link->sent[0].map_ready);
  EXPECT_EQ(link->sent[0].kind, zft_journal);
  EXPECT_EQ(router->spool()->count(), 0u);
  EXPECT_FALSE(exists(host("12_1.2")));
}

// Two kids of one master send the same spooled map, each from its own sender
// thread. A kid's send reads the map through its own reader: another kid's
// send in the middle of it moves neither its entry cursor nor its source,
// whether the map was saved (entries read back from its file) or is held in
// memory (the reader copies its entries).
TEST_F(kid_file_sender_fixture, TwoKidsSendingOneMapAtOnceEachReadItWhole) {
  put("raw.jnl", "abcdefghijklmnop");
  for (const bool saved : {true, false}) {
    SCOPED_TRACE(saved ? "a saved map" : "a map in memory");
    content_map_c* map = nullptr;
    if (saved) {
      auto* plain = new plain_map_c;
      plain->source_name() << "C:/raw.jnl";
      for (auto [at, n] : {std::pair{0, 3}, std::pair{5, 4}, std::pair{10, 2}}) plain->add_entry(at, n);
      ASSERT_TRUE(plain->save_on_disk("C:/12_1.2"));
      plain->clear(true, false);
      map = plain;
    } else {
      auto* journal = new journal_content_map_c;
      journal->source_name() << "C:/raw.jnl";
      for (auto [at, n] : {std::pair{0, 3}, std::pair{5, 4}, std::pair{10, 2}})
        ASSERT_TRUE(journal->add_map_entry(nullptr, 0, at, static_cast<uint64_t>(n)));
      map = journal;
    }
    z_spool_file_c* shared = router->spool()->add_z_file_to_spool(zft_jour_map, map, nullptr, 2);
    make_sender();
    auto other_link = std::make_unique<kid_link_c>(router->papa());
    auto other = std::make_unique<kid_file_sender_c>(other_link.get(), "h8", 12, 1, 8, conf.get());
    std::string first, second;
    other_link->on_send = [&](z_file_c& f) {
      for (content_map_entry_c* e = f.map()->get_first_entry(); e; e = f.map()->get_next_entry())
        second += read_entry(*f.map(), *e);
    };
    link->on_send = [&](z_file_c& f) {
      EXPECT_NE(f.map(), map) << "sent through the shared map";
      content_map_entry_c* e = f.map()->get_first_entry();
      ASSERT_NE(e, nullptr);
      first += read_entry(*f.map(), *e);
      // The other kid's whole send happens here.
      uint32_t wait = 0;
      for (int i = 0; i < 100 && other->has_waiting_tasks(&wait); ++i) other->execute_task();
      for (e = f.map()->get_next_entry(); e; e = f.map()->get_next_entry()) first += read_entry(*f.map(), *e);
    };
    other->add_file(shared);
    sender->add_file(shared);
    run_until_idle();
    EXPECT_EQ(first, "abcfghikl");
    EXPECT_EQ(second, "abcfghikl");
    other.reset();
    other_link.reset();
    link->on_send = nullptr;
    EXPECT_EQ(router->spool()->count(), 0u);
  }
}

// A scheduled cycle's consolidated map reads each entry from the cycle's copy
// by its path: it has no source journal to open, and each kid sends it through
// a reader of its own (the kids took turns on the shared map, and every send
// traced that the map's source could not be opened).
TEST_F(kid_file_sender_fixture, EachKidSendsAConsolidatedMapThroughAReaderOfItsOwn) {
  put("copy/a", "abcdefghijklmnop");
  auto* map = new journal_consolidate_content_map_c;
  map->set_root_dirs({"C:/copy"});
  const char prefix[8] = {};
  ASSERT_TRUE(map->add_consolidate_entry(prefix, sizeof prefix, 2, 5, 2, "a"));
  z_spool_file_c* shared = router->spool()->add_z_file_to_spool(zft_jour_consolidate_map, map, nullptr, 2);
  make_sender();
  auto other_link = std::make_unique<kid_link_c>(router->papa());
  auto other = std::make_unique<kid_file_sender_c>(other_link.get(), "h8", 12, 1, 8, conf.get());
  std::vector<const content_map_c*> sent_through;
  for (kid_link_c* l : {link.get(), other_link.get()})
    l->on_send = [&](z_file_c& f) { sent_through.push_back(f.map()); };
  other->add_file(shared);
  sender->add_file(shared);
  run_until_idle();
  uint32_t wait = 0;
  for (int i = 0; i < 100 && other->has_waiting_tasks(&wait); ++i) other->execute_task();
  ASSERT_EQ(sent_through.size(), 2u);
  for (const content_map_c* m : sent_through) {
    EXPECT_NE(m, nullptr);
    EXPECT_NE(m, map) << "sent through the shared map";
  }
  other.reset();
  other_link.reset();
  link->on_send = nullptr;
  EXPECT_EQ(router->spool()->count(), 0u);
}

// Two kids' senders on their own threads send the same spooled journals,
// saved maps and maps in memory, at once: each kid reads every one whole, and
// neither touches what the other reads (the ThreadSanitizer build checks it).
TEST_F(kid_file_sender_fixture, TwoKidsOnTheirOwnThreadsEachSendEveryJournalWhole) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  std::string raw;
  for (int i = 0; i < 64; ++i) raw += static_cast<char>('A' + i % 26);
  constexpr int journals = 24;
  std::vector<z_spool_file_c*> shared;
  for (int n = 0; n < journals; ++n) {
    // Each map its own raw journal: the spool entry of a map held in memory is its source.
    const std::string source = "raw" + std::to_string(n) + ".jnl";
    put(source, raw);
    content_map_c* map;
    if (n % 2 == 0) {
      auto* plain = new plain_map_c;
      plain->source_name() << ("C:/" + source).c_str();
      for (int e = 0; e < 8; ++e) plain->add_entry(e * 8, 5);
      ASSERT_TRUE(plain->save_on_disk(("C:/12_1_" + std::to_string(n) + ".2").c_str()));
      plain->clear(true, false);
      map = plain;
    } else {
      auto* journal = new journal_content_map_c;
      journal->source_name() << ("C:/" + source).c_str();
      for (int e = 0; e < 8; ++e) ASSERT_TRUE(journal->add_map_entry(nullptr, 0, e * 8, 5));
      map = journal;
    }
    shared.push_back(router->spool()->add_z_file_to_spool(zft_jour_map, map, nullptr, 2));
  }
  std::string whole;
  for (int e = 0; e < 8; ++e) whole += raw.substr(static_cast<size_t>(e) * 8, 5);
  make_sender();
  auto other_link = std::make_unique<kid_link_c>(router->papa());
  auto other = std::make_unique<kid_file_sender_c>(other_link.get(), "h8", 12, 1, 8, conf.get());
  std::vector<std::string> got[2];
  auto reader = [&](std::vector<std::string>& out) {
    return [&out](z_file_c& f) {
      std::string bytes;
      for (content_map_entry_c* e = f.map()->get_first_entry(); e; e = f.map()->get_next_entry())
        bytes += read_entry(*f.map(), *e);
      out.push_back(bytes);
    };
  };
  link->on_send = reader(got[0]);
  other_link->on_send = reader(got[1]);
  for (z_spool_file_c* f : shared) {
    sender->add_file(f);
    other->add_file(f);
  }
  auto drive = [](kid_file_sender_c& s) {
    uint32_t wait = 0;
    for (int i = 0; i < 10000 && s.has_waiting_tasks(&wait); ++i) s.execute_task();
  };
  std::thread a([&] { drive(*sender); }), b([&] { drive(*other); });
  a.join();
  b.join();
  for (const auto& kid : got) EXPECT_EQ(kid, std::vector<std::string>(journals, whole));
  other.reset();
  other_link.reset();
  sender->file_sender_clear();
  EXPECT_EQ(router->spool()->count(), 0u);
}

// A journal the kid refuses for good (its disk is full) is dropped and the
// kid is out of step, named by the journal; one refused for a while is sent
// again, and a kid that stops gets its next run's synchronisation anyway.
TEST_F(kid_file_sender_fixture, AJournalTheKidNeverGetsLeavesItOutOfStep) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  const struct {
    int32_t code;
    bool out_of_step;
    size_t sends;
  } cases[] = {{zknet_not_enough_disk_space, true, 1}, {29, false, 2}, {zknet_stop_command, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    sender.reset();
    link.reset();
    start();
    router->stats.set_state(scenario_stats_c::st_running, false);
    link = std::make_unique<kid_link_c>(router->papa());
    make_sender();
    sender->add_file(spooled("a.jrn", zft_journal, 1));
    sender->execute_task();
    link->ack_results[1] = c.code;
    link->connected = false;  // the idle step checks the acknowledgement only
    sender->execute_task();
    link->connected = true;
    link->ack_results.clear();
    run_until_idle();
    EXPECT_EQ(link->sent.size(), c.sends);
    EXPECT_EQ(router->is_out_of_step(9), c.out_of_step);
    EXPECT_EQ(router->count_notes("WR00404"), c.out_of_step ? 1u : 0u);
    if (c.out_of_step) {
      EXPECT_EQ(router->notes.back().params[1], "C:/a.jrn");
    }
    EXPECT_EQ(router->spool()->count(), 0u);
  }
}

// Clearing a kind whose file is on the wire takes nothing, also when the link
// drops meanwhile: the step that sends it still owns it and releases it once.
TEST_F(kid_file_sender_fixture, ClearingAKindWhoseFileIsOnTheWireWaitsForTheStep) {
  make_sender();
  for (int32_t kind : {zft_system_state, zft_dr_info, zft_journal}) {
    SCOPED_TRACE(kind);
    sender->add_file(spooled("on_wire.dat", kind, 5));
    sender->add_file(spooled("queued.dat", kind, 6));
    bool cleared = true;
    link->on_send = [&](z_file_c&) {
      link->connected = false;
      cleared = sender->clear_send_q_by_type(kind, true);
    };
    sender->execute_task();
    link->on_send = nullptr;
    EXPECT_FALSE(cleared);
    EXPECT_EQ(link->sent_names(), std::vector<std::string>{"on_wire.dat"});
    // The step is over: the link is still down, so the kind goes now.
    EXPECT_TRUE(sender->clear_send_q_by_type(kind, true));
    EXPECT_TRUE(queue_names().empty());
    EXPECT_EQ(router->spool()->count(), 0u);
    link->connected = true;
    link->sent.clear();
  }
}

// A kid that stops acknowledging holds its sender's step in a wait for up to
// "FileAckTimeout": the step holds no lock meanwhile, so a synchronisation's
// start over this kid and a second one, the second kid's journals, intake and a
// Stop's clearing all go on at once (they waited for the step, the sync start
// of every later kid with them). The files the step had in hand are released
// once, by the step, when its wait ends.
TEST_F(kid_file_sender_fixture, AKidThatStopsAcknowledgingHoldsUpNeitherAnotherKidNorAClearing) {
  cfg_file_c cfg;
  cfg.add_value("SendJournalAsync", "True");
  cfg.add_value("WaitJournalQueueLength", "1");
  make_sender();
  kid_link_c other_link(router->papa());
  kid_file_sender_c other(&other_link, "h8", 12, 1, 8, conf.get());
  link->auto_ack = false;
  link->hold_ack_waits = true;
  for (int i = 1; i <= 3; ++i) sender->add_file(spooled("s" + std::to_string(i) + ".jrn", zft_journal, i));
  sender->execute_task();
  ASSERT_EQ(sender->awaiting_ack(), 1u);
  // The window is full: the next step waits for the kid that does not answer.
  std::thread step([&] { sender->execute_task(); });
  if (!ha_test::wait_for([&] { return link->held_ack_waits.load() == 1; })) {
    link->break_link();
    step.join();
    FAIL() << "the step never waited for the acknowledgement";
  }
  auto beside = std::async(std::launch::async, [&] {
    for (int i = 1; i <= 2; ++i) other.add_file(spooled("o" + std::to_string(i) + ".jrn", zft_journal, 10 + i));
    // The router's synchronisation start, kid after kid.
    sender->update_replication_queues_in_sync_mode(uint64_t(2));
    other.update_replication_queues_in_sync_mode(uint64_t(2));
    for (int i = 0; i < 4 && other.has_waiting_tasks(nullptr); ++i) other.execute_task();
    sender->add_file(spooled("s4.jrn", zft_journal, 4));
    sender->file_sender_clear();
  });
  const bool went_on = beside.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const int held = link->held_ack_waits.load();
  link->break_link();
  step.join();
  beside.wait();
  EXPECT_TRUE(went_on);
  EXPECT_EQ(held, 1);
  EXPECT_EQ(other_link.sent_names(), (std::vector<std::string>{"o1.jrn", "o2.jrn"}));
  EXPECT_EQ(link->sent_names(), std::vector<std::string>{"s1.jrn"});
  EXPECT_EQ(sender->awaiting_ack(), 0u);
  EXPECT_TRUE(sender->queue_snapshot().empty());
  other.file_sender_clear();
  EXPECT_EQ(router->spool()->count(), 0u);
}

// A Stop's clearing, or a synchronisation start that makes it useless, while
// a journal is on the wire: the step releases it once it is off the wire, and
// puts nothing back for the kid.
TEST_F(kid_file_sender_fixture, AClearingWhileAJournalIsOnTheWireLeavesItToTheStep) {
  const struct {
    const char* name;
    std::function<void(kid_file_sender_c&)> clear;
  } cases[] = {{"clear", [](kid_file_sender_c& s) { s.file_sender_clear(); }},
               {"sync start", [](kid_file_sender_c& s) { s.update_replication_queues_in_sync_mode(uint64_t(5)); }}};
  for (const auto& c : cases) {
    for (const char* async : {"True", "False"}) {
      SCOPED_TRACE(std::string(c.name) + " async " + async);
      cfg_file_c cfg;
      cfg.add_value("SendJournalAsync", async);
      make_sender();
      sender->add_file(spooled("wire.jrn", zft_journal, 1));
      link->on_send = [&](z_file_c&) { c.clear(*sender); };
      sender->execute_task();
      link->on_send = nullptr;
      EXPECT_EQ(sender->awaiting_ack(), 0u);
      EXPECT_TRUE(sender->queue_snapshot().empty());
      EXPECT_EQ(router->spool()->count(), 0u);
      link->sent.clear();
      sender.reset();
    }
  }
}
