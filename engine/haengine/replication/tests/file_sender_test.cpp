/*
 * Drives a file sender and a command sender by hand: a test queues work, sets what the fake link
 * will return, calls execute_task itself and looks at the outcome. A result shows in three places:
 * the sender's queue, the router's spool and the notes the router has gathered. The fixture starts
 * the router first, then builds the link on it and the sender on the link, and takes them down in
 * reverse. Its clock does not move, so waits can be compared as exact numbers.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "replication/file_sender.h"
#include "router_fixture.h"
#include "standing_clock.h"
#include "transport/z_file.h"

// Each test runs in a process of its own: threads outlive a test.
using namespace router_test;

namespace {

// The network object of a connection, with the link and the transfer result
// the test chooses.
class fake_link_c : public rep_duplex_c {
 public:
  explicit fake_link_c(rep_connection_base_c* owner) : rep_duplex_c(owner, 2) {}
  bool is_connected() override { return connected; }
  bool is_file_sending_abort() override { return false; }
  uint32_t last_system_error() override { return 0; }
  int32_t runtime_error_number() override { return error_number; }
  // Transfers nothing: it counts the attempt and hands back the chosen code, so sends == 0 proves
  // that the sender never tried.
  int32_t send_file_sync(z_file_c&, z_data_c*) override {
    ++sends;
    return code;
  }
  bool connected = true;
  int32_t code = 0;
  // Matters together with code 14 in the table below: with -1 the file goes silently, with 2 it
  // goes with an ER00105 note.
  int32_t error_number = 0;
  int sends = 0;
};

class counting_notifier_c : public file_sender_c::file_sender_notifier_c {
 public:
  void on_connection_down(uint64_t) override { ++down; }
  void on_connection_up(uint64_t) override { ++up; }
  int down = 0, up = 0;
};

class file_sender_fixture : public router_fixture {
 protected:
  void SetUp() override {
    router_fixture::SetUp();
    start();
    link = std::make_unique<fake_link_c>(router->papa());
    sender = std::make_unique<file_sender_c>(link.get(), "h1", 12, 2, 1);
  }
  // The sender was given a bare pointer to the link, and the link one to the router's papa, so
  // each user goes before what it points to.
  void TearDown() override {
    sender.reset();
    link.reset();
    router_fixture::TearDown();
  }
  // The file is put on the host before the spool entry for it is made; its content is the same for
  // each name.
  z_spool_file_c* spooled(const std::string& name, int32_t kind = zft_journal) {
    put(name, "data");
    return router->spool()->add_z_file_to_spool(kind, ("C:/" + name).c_str(), nullptr, 1, 0, 'R', 1);
  }
  // Empties the router's list as it reads, so a second call returns just the notes added since the
  // first.
  std::vector<std::string> note_ids() {
    std::vector<std::string> ids;
    for (auto& n : router->notes) ids.push_back(n.id);
    router->notes.clear();
    return ids;
  }

  // Stands still: the back-off's waits are exact.
  ha_test::standing_clock_c standing;
  std::unique_ptr<fake_link_c> link;
  std::unique_ptr<file_sender_c> sender;
};

}  // namespace

TEST_F(file_sender_fixture, TransferResultsDecideWhetherAFileStaysOrGoes) {
  struct case_s {
    const char* name;
    int32_t code;
    int32_t error_number;
    bool stays;
    std::vector<std::string> notes;
  };
  // Code 10 appears twice with different names: the disk$$ name is dropped with CR01520, while
  // plain.jrn stays queued with IR00107.
  const case_s cases[] = {
      {"timeout.jrn", 29, 0, true, {"IR00107"}},
      {"disk$$zk-volume", 10, 0, false, {"CR01520"}},
      {"plain.jrn", 10, 0, true, {"IR00107"}},
      {"gone.jrn", 14, -1, false, {}},
      {"unreadable.jrn", 14, 2, false, {"ER00105"}},
      {"full.jrn", 4, 0, false, {"ER00105"}},
      {"aborted.jrn", 21, 0, true, {}},
      {"refused.jrn", 73, 0, false, {}},
      {"stopped.jrn", 80, 0, false, {}},
      {"odd.jrn", 90, 0, true, {"IR00107"}},
      {"negative.jrn", -5, 0, true, {"IR00107"}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before spooled() adds its entry, so a file that stays gives before + 1 and one that
    // goes gives before.
    const size_t before = router->spool()->count();
    sender->add_file(spooled(c.name));
    link->code = c.code;
    link->error_number = c.error_number;
    sender->execute_task();
    EXPECT_EQ(note_ids(), c.notes);
    EXPECT_EQ(sender->queued(), c.stays ? 1u : 0u);
    EXPECT_EQ(router->spool()->count(), c.stays ? before + 1 : before);
    if (c.stays) {
      // A later success sends it; one that failed with a report says so.
      const bool reported = !c.notes.empty();
      // Also empties the queue for the next row, which shares this sender and expects to count its
      // own file alone. For timeout.jrn the queue goes 1 to 0 and the note is IR00106; aborted.jrn
      // stayed without a note, so its success is silent too.
      link->code = 0;
      sender->execute_task();
      EXPECT_EQ(sender->queued(), 0u);
      EXPECT_EQ(router->spool()->count(), before);
      EXPECT_EQ(note_ids(), reported ? std::vector<std::string>{"IR00106"} : std::vector<std::string>{});
    }
  }
}

TEST_F(file_sender_fixture, TimeoutMarksTheFileAndNamesItInTheMessages) {
  // The pointer can still be read after the send because a timeout leaves the file queued and
  // spooled.
  z_spool_file_c* f = spooled("late.jrn");
  sender->add_file(f);
  link->code = 29;
  sender->execute_task();
  bool sent_error = false;
  ASSERT_TRUE(f->message().data()->get_generic_value("sent_error", sent_error));
  EXPECT_TRUE(sent_error);
  ASSERT_EQ(router->notes.size(), 1u);
  EXPECT_EQ(router->notes[0].params.size(), 3u);
  EXPECT_EQ(router->notes[0].params[0], "C:/late.jrn");
  EXPECT_EQ(router->notes[0].params[1], "h1");
}

TEST_F(file_sender_fixture, ALinkThatIsDownKeepsTheQueueAndBacksOff) {
  counting_notifier_c observer;
  sender->notifier().add(&observer);
  sender->add_file(spooled("a.jrn"));
  sender->add_file(spooled("b.jrn"));
  link->connected = false;
  sender->execute_task();
  EXPECT_EQ(link->sends, 0);
  EXPECT_EQ(sender->queued(), 2u);
  EXPECT_EQ(observer.down, 1);
  uint32_t wait = 0;
  EXPECT_TRUE(sender->has_waiting_tasks(&wait));
  EXPECT_EQ(wait, 500u);
  link->connected = true;
  // One call sends one file, so of the two queued one remains.
  sender->execute_task();
  EXPECT_EQ(observer.up, 1);
  EXPECT_EQ(sender->queued(), 1u);
  // The observer is a local, while the sender lives until TearDown, so it is unregistered before
  // it goes out of scope.
  sender->notifier().remove(&observer);
}

// A link made again is used at once, however long the failures over the
// lost link before it made the back-off.
TEST_F(file_sender_fixture, ALinkMadeAgainIsUsedAtOnceWhateverTheBackOff) {
  sender->add_file(spooled("a.jrn"));
  link->connected = false;
  uint32_t wait = 0;
  // Each failed try doubles the wait, from 500 to 4000. With the clock still, no elapsed time
  // shortens the value read back.
  for (uint32_t backoff : {500u, 1000u, 2000u, 4000u}) {
    sender->execute_task();
    ASSERT_TRUE(sender->has_waiting_tasks(&wait));
    EXPECT_EQ(wait, backoff);  // nothing is sent or dropped meanwhile
  }
  EXPECT_EQ(link->sends, 0);
  EXPECT_EQ(sender->queued(), 1u);
  link->connected = true;
  ASSERT_TRUE(sender->has_waiting_tasks(&wait));
  EXPECT_EQ(wait, 0u);
  sender->execute_task();
  EXPECT_EQ(link->sends, 1);
  EXPECT_EQ(sender->queued(), 0u);
}

TEST_F(file_sender_fixture, ClearingAKindInFlightRemovesNothing) {
  sender->add_file(spooled("snap1.snp", zft_dir_snapshot));
  sender->add_file(spooled("snap2.snp", zft_dir_snapshot));
  sender->add_file(spooled("j.jrn", zft_journal));
  link->code = 21;  // aborted: the snapshot stays current
  sender->execute_task();
  ASSERT_NE(sender->current(), nullptr);
  // Refused as a whole: snap1 is in flight, so snap2, which is merely queued, stays as well and
  // the count remains 3.
  EXPECT_FALSE(sender->clear_send_q_by_type(zft_dir_snapshot, true));
  EXPECT_EQ(sender->queued(), 3u);
  // With the link down the kind goes, the rest stays.
  link->connected = false;
  // Both snapshots go, even the one that was current, which leaves the journal; the next check
  // shows that the file on disk is deleted too.
  EXPECT_TRUE(sender->clear_send_q_by_type(zft_dir_snapshot, true));
  EXPECT_EQ(sender->queued(), 1u);
  EXPECT_FALSE(std::ifstream(host("snap1.snp")).good());
  EXPECT_TRUE(std::ifstream(host("j.jrn")).good());
  // The parent's clearing takes only directory snapshots.
  link->connected = true;
  // Brings the queue to 2; the call without arguments takes it back to 1, the journal.
  sender->add_file(spooled("snap3.snp", zft_dir_snapshot));
  sender->clear_send_q_by_type();
  EXPECT_EQ(sender->queued(), 1u);
}

TEST_F(file_sender_fixture, FilesAwaitingAcknowledgementAreWaitingWork) {
  uint32_t wait = 0;
  EXPECT_FALSE(sender->has_waiting_tasks(&wait));
  // The file never passes through add_file, yet it counts as waiting work until file_sender_clear
  // drops it, from the spool as well.
  sender->add_for_ack(7, spooled("acked.jrn"));
  EXPECT_TRUE(sender->has_waiting_tasks(&wait));
  sender->file_sender_clear();
  EXPECT_FALSE(sender->has_waiting_tasks(&wait));
  EXPECT_EQ(router->spool()->count(), 0u);
}

namespace {

// A link whose command sends end with the result the test gives.
class command_link_c : public rep_duplex_c {
 public:
  explicit command_link_c(rep_connection_base_c* owner) : rep_duplex_c(owner, 2) {}
  bool is_connected() override { return true; }
  int32_t send_command(z_command_c& command) override {
    // Recorded before the result is returned, so failed attempts appear in the list too.
    sent.push_back(command.get_type());
    return code;
  }
  int32_t code = 0;
  std::vector<int32_t> sent;
};

}  // namespace

// The local link and sender hide the fixture's members of the same names. The state request fails
// once and is gone; the time comparison fails twice, stays queued and leaves on its third try,
// which makes four recorded sends.
TEST_F(file_sender_fixture, AFailedStateAnswerIsDroppedOtherCommandsAreSentAgain) {
  command_link_c link(router->papa());
  command_sender_c sender(&link, "papa");
  link.code = 29;
  sender.add_command(new z_command_c(z_cmd::get_scenario_state, 'R', 1));
  sender.execute_task();
  EXPECT_EQ(sender.queued(), 0u);
  sender.add_command(new z_command_c(z_cmd::compare_time_settings, 'R', 1));
  sender.execute_task();
  sender.execute_task();
  EXPECT_EQ(sender.queued(), 1u);
  link.code = 0;
  sender.execute_task();
  EXPECT_EQ(sender.queued(), 0u);
  EXPECT_EQ(link.sent, (std::vector<int32_t>{z_cmd::get_scenario_state, z_cmd::compare_time_settings,
                                             z_cmd::compare_time_settings, z_cmd::compare_time_settings}));
}
