// Files that reach a replica for itself, handed on by their kind.
#include "journal_svc/replica_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "journal_executor_fixture.h"

namespace journal_svc_test {
namespace {

class replica_files_test : public journal_executor_fixture_c {};

// A kid's sender changes a bookmark's message on its own thread while the
// replica takes the bookmark: the replica reads it under the message's lock
// (the thread sanitizer shows a read without it), and the bookmark reaches
// the executor as the start it is.
TEST_F(replica_files_test, ABookmarkIsReadUnderItsMessageLockWhileASenderChangesIt) {
  make_executor();
  z_spool_file_c* file = bookmark("b1", 1);
  std::atomic<bool> changed{false};
  std::thread sender([&] {
    {
      std::lock_guard<std::mutex> hold(file->message_lock());
      file->message().data()->add_generic_value("Sent_to_kid", true);
    }
    changed.store(true, std::memory_order_relaxed);
  });
  // Seen through a relaxed load, which orders nothing: only the message's
  // lock puts the sender's change before the replica's read.
  while (!changed.load(std::memory_order_relaxed)) std::this_thread::yield();
  take_replica_file(scenario, ex.get(), nullptr, file);
  sender.join();
  run_all();
  EXPECT_EQ(log.bookmarks, std::vector<bool>{true});
  ex->clear(false, false);
}

}  // namespace
}  // namespace journal_svc_test
