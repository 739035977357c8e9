#include "transport/zknet_thread_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "loopback.h"
#include "trace_capture.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_status.h"
#include "wait_for.h"
#include "test_process.h"

namespace {

// A pooled task without a connection: it watches a descriptor (or, not
// selectable, is polled) and counts its runs.
class counting_executor_c : public zknet_task_executor_c {
 public:
  counting_executor_c(int fd_, bool selectable_) : zknet_task_executor_c(nullptr, nullptr), fd(fd_) {
    selectable = selectable_;
  }
  zk_socket_t get_socket() override { return fd; }
  void execute_task() override {
    ready = false;
    int now = ++runs;
    if (running.fetch_add(1) != 0) ++overlaps;
    if (fd >= 0) {
      char c;
      while (recv(fd, &c, 1, MSG_DONTWAIT) == 1) ++bytes;
    }
    --running;
    if (remove_after && now >= remove_after) {
      zknet_thread_pool_c::instance()->remove_task_executor(this);
      removed = true;
      return;
    }
    handed_over = false;
  }
  int fd;
  int remove_after = 0;
  std::atomic<int> runs{0}, bytes{0}, running{0}, overlaps{0};
  std::atomic<bool> removed{false};
};

}  // namespace

TEST(ZknetThreadPool, WatchedSocketRunsOnlyWithDataAndIsWatchedAgain) {
  zknet_thread_pool_c* pool = zknet_thread_pool_c::instance();
  ASSERT_NE(pool, nullptr);
  EXPECT_STREQ(pool->name(), "ZKNET Thread Pool");
  loopback_pair_s link;
  counting_executor_c e(link.b, true);
  EXPECT_TRUE(pool->insert_task_executor(&e));
  EXPECT_FALSE(pool->insert_task_executor(&e));  // once only
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(e.runs.load(), 0);
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(raw_write(link.a, "x", 1));
    EXPECT_TRUE(ha_test::wait_for([&] { return e.bytes.load() == round; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(e.runs.load(), round);  // nothing more to read, no more runs
  }
  EXPECT_TRUE(pool->remove_task_executor(&e));
  EXPECT_EQ(e.overlaps.load(), 0);
}

TEST(ZknetThreadPool, UnwatchableTasksArePolledRunAfterRun) {
  zknet_thread_pool_c* pool = zknet_thread_pool_c::instance();
  loopback_pair_s quiet;  // a socket that never becomes readable
  struct row_s {
    const char* name;
    int fd;
    bool selectable;
  } rows[] = {{"not selectable (TLS)", quiet.b, false}, {"no socket", zk_invalid_socket, true}};
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    counting_executor_c e(r.fd, r.selectable);
    e.remove_after = 20;
    ASSERT_TRUE(pool->insert_task_executor(&e));
    // Each run's end wakes the select thread, which marks the task again.
    EXPECT_TRUE(ha_test::wait_for([&] { return e.removed.load(); }));
    EXPECT_EQ(e.runs.load(), 20);
    EXPECT_EQ(e.overlaps.load(), 0);
    EXPECT_FALSE(pool->is_executor_inserted(&e));
  }
}

TEST(ZknetThreadPool, ReleaseWaitsForTheLastExecutorAndANewPoolFollows) {
  zknet_thread_pool_c* pool = zknet_thread_pool_c::instance();
  loopback_pair_s link;
  counting_executor_c e(link.b, true);
  ASSERT_TRUE(pool->insert_task_executor(&e));
  EXPECT_FALSE(zknet_thread_pool_c::release());  // work left in it: nothing done
  EXPECT_EQ(zknet_thread_pool_c::instance(), pool);
  ASSERT_TRUE(pool->remove_task_executor(&e));
  EXPECT_TRUE(zknet_thread_pool_c::release());
  zknet_thread_pool_c* fresh = zknet_thread_pool_c::instance();
  ASSERT_NE(fresh, nullptr);
  counting_executor_c again(link.b, true);
  EXPECT_TRUE(fresh->insert_task_executor(&again));
  EXPECT_TRUE(fresh->remove_task_executor(&again));
}

TEST(ZknetThreadPool, ShutDownOnceThenNothing) {
  zknet_thread_pool_c* pool = zknet_thread_pool_c::instance();
  loopback_pair_s link;
  counting_executor_c e(link.b, true);
  ASSERT_TRUE(pool->insert_task_executor(&e));  // threads running
  ASSERT_TRUE(pool->remove_task_executor(&e));
  std::string out = captured_trace_all_levels([] {
    zknet_thread_pool_c::shut_down();
    zknet_thread_pool_c::shut_down();
  });
  size_t first = out.find("Remove ZKNET thread pool.");
  EXPECT_NE(first, std::string::npos) << out.substr(0, 1000);
  EXPECT_EQ(out.find("Remove ZKNET thread pool.", first + 1), std::string::npos);
  EXPECT_EQ(zknet_thread_pool_c::instance(), nullptr);
}

TEST(ZknetThreadPool, ReceiveExecutorLeavesWithTheConnectionsError) {
  // A connection attached without receiving; its pooled frame receiver finds
  // the recorded error, leaves the pool and ends the receiving with it.
  loopback_pair_s link;
  zknet_duplex_c d;
  std::unique_ptr<zknet_socket_c> s(make_connection(link.take_a()));
  d.attach_connected_socket(s.get(), false, false);
  d.activity().begin(1);
  d.stop_event().reset();
  auto* e = new zknet_task_executor_c(&d, d.socket().single_stream());
  d.socket().set_error(zknet_connection_reset);
  ASSERT_TRUE(zknet_thread_pool_c::instance()->insert_task_executor(e));
  EXPECT_TRUE(ha_test::wait_for([&] { return d.activity().current_counter() == 0; }));
  EXPECT_TRUE(d.stop_event().signaled());
  int32_t err = 0;
  EXPECT_TRUE(d.socket().get_error(&err));
  EXPECT_EQ(err, zknet_connection_reset);
  EXPECT_EQ(zknet_thread_pool_c::instance()->curr_num_executors(), 0u);
}

TEST(ZknetThreadPool, AnExecutorEndingDuringShutDownLeavesThePoolItRanOn) {
  // The run ends only once the process no longer names its pool, as when a
  // connection fails while the engine stops; the pool being deleted must not
  // keep the executor that deleted itself.
  struct ending_executor_c : zknet_task_executor_c {
    explicit ending_executor_c(std::atomic<bool>& s) : zknet_task_executor_c(nullptr, nullptr), started(s) {}
    zk_socket_t get_socket() override { return zk_invalid_socket; }
    void execute_task() override {
      started = true;
      ha_test::wait_for([] { return zknet_thread_pool_c::instance() == nullptr; });
      _remove_and_delete();
    }
    std::atomic<bool>& started;
  };
  std::atomic<bool> started{false};
  ASSERT_TRUE(zknet_thread_pool_c::instance()->insert_task_executor(new ending_executor_c(started)));
  ASSERT_TRUE(ha_test::wait_for([&] { return started.load(); }));
  zknet_thread_pool_c::shut_down();
  EXPECT_EQ(zknet_thread_pool_c::instance(), nullptr);
}

TEST(ZknetThreadPool, WhatThePoolStillHoldsWhenItGoesIsFreedWithIt) {
  // An executor frees itself at the end of a run; once the pool's threads are
  // gone nothing runs it again: one never due, one that a run inserts while the
  // pool stops (a receiver attached by a handshake ending as the engine stops),
  // and the run's own executor left listed.
  struct freed_executor_c : zknet_task_executor_c {
    freed_executor_c(std::atomic<int>& f, zknet_thread_pool_c* inserts_into)
        : zknet_task_executor_c(nullptr, nullptr), freed(f), pool(inserts_into) {}
    ~freed_executor_c() override { ++freed; }
    zk_socket_t get_socket() override { return zk_invalid_socket; }
    bool has_waiting_tasks(uint32_t* wait_ms) override {
      return pool && !ran.load() && zknet_task_executor_c::has_waiting_tasks(wait_ms);
    }
    void execute_task() override {
      ran = true;
      ready = false;
      ha_test::wait_for([] { return zknet_thread_pool_c::instance() == nullptr; });
      pool->insert_task_executor(new freed_executor_c(freed, nullptr));
    }
    std::atomic<int>& freed;
    zknet_thread_pool_c* pool;
    std::atomic<bool> ran{false};
  };
  std::atomic<int> freed{0};
  zknet_thread_pool_c* pool = zknet_thread_pool_c::instance();
  ASSERT_TRUE(pool->insert_task_executor(new freed_executor_c(freed, nullptr)));
  auto* inserter = new freed_executor_c(freed, pool);
  ASSERT_TRUE(pool->insert_task_executor(inserter));
  ASSERT_TRUE(ha_test::wait_for([&] { return inserter->ran.load(); }));
  zknet_thread_pool_c::shut_down();
  EXPECT_EQ(freed.load(), 3);
}
