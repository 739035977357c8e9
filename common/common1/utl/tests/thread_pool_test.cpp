#include "utl/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"
#include "standing_clock.h"
#include "mtk/thread.h"
#include "tlog/zktr_api.h"

namespace {

using namespace std::chrono_literals;

// Waits up to 20 s for cond, waking the dispatcher now and then (passes
// happen only when it is woken).
template <class F>
bool eventually(F cond, thread_pool_c* pool = nullptr) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    if (pool) pool->wake_up_dispatcher();
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The registry's name of the calling thread, without the application id.
std::string current_thread_name() {
  const char* text = nullptr;
  if (!mtk_thread_c::get_current_thread(nullptr, &text, nullptr)) return "<unregistered>";
  std::string name = text;
  return name.substr(0, name.find(';'));
}

using ha_test::gate_c;

// Has `pending` portions of work; each run takes one, records where it ran
// and optionally blocks on a gate.
class counting_executor_c : public thread_pool_task_executor_c {
 public:
  explicit counting_executor_c(int pending = 0, uint32_t due_in_ms = 0)
      : pending(pending), due_in_ms(due_in_ms) {}

  bool has_waiting_tasks(uint32_t* wait_ms) override {
    polls++;
    {
      std::lock_guard<std::mutex> l(m);
      if (poller.empty()) poller = current_thread_name();
    }
    if (pending.load() <= 0) return false;
    *wait_ms = due_in_ms;
    return true;
  }
  void execute_task() override {
    int running = ++concurrent;
    if (running > max_concurrent) max_concurrent = running;
    {
      std::lock_guard<std::mutex> l(m);
      runners.push_back(current_thread_name());
    }
    if (log) {
      std::lock_guard<std::mutex> l(*log_m);
      log->push_back(tag);
    }
    --pending;
    ++runs;
    if (gate) gate->wait();
    if (on_run) on_run(this);
    --concurrent;
  }

  std::atomic<int> pending;
  uint32_t due_in_ms;
  std::atomic<int> polls{0}, runs{0}, concurrent{0}, max_concurrent{0};
  std::mutex m;
  std::string poller;
  std::vector<std::string> runners;
  gate_c* gate = nullptr;
  std::function<void(counting_executor_c*)> on_run;
  std::vector<char>* log = nullptr;  // guarded by *log_m
  std::mutex* log_m = nullptr;
  char tag = 0;
};

}  // namespace

TEST(ThreadPool, NamesOfAPoolBuiltWithoutOne) {
  // Executors are declared before their pool: they must outlive it.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    counting_executor_c e(1);
    thread_pool_c pool(name, 2);
    EXPECT_STREQ(pool.name(), "ThreadPoolDispatcher");
    ASSERT_TRUE(pool.insert_task_executor(&e));
    pool.run();
    ASSERT_TRUE(eventually([&] { return e.runs.load() == 1; }));
    std::lock_guard<std::mutex> l(e.m);
    EXPECT_EQ(e.poller, "ThreadPoolDispatcher");
    EXPECT_EQ(e.runners, std::vector<std::string>{"ThreadPoolDispatcher_0"});
  }
  counting_executor_c a(1), b(1);
  gate_c gate;
  a.gate = b.gate = &gate;
  thread_pool_c sync("Sync", 2);
  sync.insert_task_executor(&a);
  sync.insert_task_executor(&b);
  sync.run();
  ASSERT_TRUE(eventually([&] { return a.runs.load() + b.runs.load() == 2; }, &sync));
  gate.open();
  std::lock_guard<std::mutex> la(a.m), lb(b.m);
  std::vector<std::string> names = {a.runners.at(0), b.runners.at(0)};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Sync_0", "Sync_1"}));
}

namespace {
std::string trace_threads() {
  std::string text(65536, '\0');
  size_t size = text.size();
  zktr_print_threads(text.data(), size);
  return text.c_str();
}

// Records the trace's thread list while its task runs.
class named_executor_c : public counting_executor_c {
 public:
  named_executor_c(const char* task_name) : counting_executor_c(1), task_name(task_name) {
    on_run = [this](counting_executor_c*) { seen = trace_threads(); };
  }
  const char* get_task_name() override { return task_name; }
  const char* task_name;
  std::string seen;
};
}  // namespace

TEST(ThreadPool, WorkersTraceUnderTheTaskNameWhileItRuns) {
  named_executor_c named("PoolTaskName"), unnamed(nullptr), empty("");
  thread_pool_c pool("Named", 1);
  // Inserted at the head: the named one runs first on the one worker.
  for (auto* e : {&empty, &unnamed, &named}) pool.insert_task_executor(e);
  pool.run();
  ASSERT_TRUE(eventually([&] {
    return named.runs.load() + unnamed.runs.load() + empty.runs.load() == 3 &&
           named.concurrent.load() + unnamed.concurrent.load() + empty.concurrent.load() == 0;
  }));
  EXPECT_NE(named.seen.find("name=PoolTaskName"), std::string::npos) << named.seen;
  // The same worker afterwards: its own name again.
  for (auto* e : {&unnamed, &empty}) EXPECT_EQ(e->seen.find("PoolTaskName"), std::string::npos);
  EXPECT_EQ(trace_threads().find("PoolTaskName"), std::string::npos);
  thread_pool_task_executor_c* base = &named;
  EXPECT_STREQ(base->thread_pool_task_executor_c::get_task_name(), "Unknow");
}

TEST(ThreadPool, TaskNameIsTheSameOnEveryRun) {
  named_executor_c named("Repeated");
  named.pending = 3;
  thread_pool_c pool("Again", 1);
  pool.insert_task_executor(&named);
  pool.run();
  ASSERT_TRUE(eventually([&] { return named.runs.load() == 3 && named.concurrent.load() == 0; }));
  // The worker's copy of the name is replaced on each run, never added to.
  EXPECT_NE(named.seen.find("name=Repeated"), std::string::npos) << named.seen;
  EXPECT_EQ(named.seen.find("RepeatedRepeated"), std::string::npos) << named.seen;
}

TEST(ThreadPool, InsertingTwiceOrNullIsRefused) {
  counting_executor_c e;
  thread_pool_c pool("Insert", 1);
  EXPECT_FALSE(pool.insert_task_executor(nullptr));
  EXPECT_FALSE(pool.is_executor_inserted(&e));
  EXPECT_TRUE(pool.insert_task_executor(&e));
  EXPECT_FALSE(pool.insert_task_executor(&e));
  EXPECT_TRUE(pool.is_executor_inserted(&e));
  EXPECT_FALSE(pool.is_executor_inserted(nullptr));
  EXPECT_EQ(pool.curr_num_executors(), 1u);
  EXPECT_TRUE(pool.remove_task_executor(&e));
  EXPECT_FALSE(pool.remove_task_executor(&e));
  EXPECT_FALSE(pool.remove_task_executor(nullptr));
  EXPECT_EQ(pool.curr_num_executors(), 0u);
  EXPECT_TRUE(pool.insert_task_executor(&e));  // again after removal
}

TEST(ThreadPool, WorkDueWithinFiveMillisecondsRunsLaterWorkWaits) {
  counting_executor_c soon(1, 5), later(1000000, 6);
  thread_pool_c pool("Due", 2);
  pool.insert_task_executor(&soon);
  pool.insert_task_executor(&later);
  pool.run();
  ASSERT_TRUE(eventually([&] { return soon.runs.load() == 1; }));
  // An executor that always announces 6 ms is polled often (the dispatcher
  // sleeps 6 ms, not without limit) but never run.
  ASSERT_TRUE(eventually([&] { return later.polls.load() >= 20; }));
  EXPECT_EQ(later.runs.load(), 0);
}

TEST(ThreadPool, OneWorkerServesExecutorsInTurn) {
  std::mutex log_m;
  std::vector<char> log;
  counting_executor_c a(6), b(6);
  a.tag = 'a';
  b.tag = 'b';
  a.log = b.log = &log;
  a.log_m = b.log_m = &log_m;
  thread_pool_c pool("Turns", 1);
  pool.insert_task_executor(&a);
  pool.insert_task_executor(&b);
  pool.run();
  ASSERT_TRUE(eventually([&] { return a.runs.load() + b.runs.load() == 12; }));
  EXPECT_EQ(a.max_concurrent.load() + b.max_concurrent.load(), 2);
  EXPECT_EQ(pool.curr_num_threads(), 1u);
  std::lock_guard<std::mutex> l(log_m);
  ASSERT_EQ(log.size(), 12u);
  for (size_t i = 1; i < log.size(); ++i) EXPECT_NE(log[i], log[i - 1]) << i;
}

TEST(ThreadPool, WorkersGrowUnderLoadUpToTheMaximumAndShrinkAfterwards) {
  gate_c gate;
  std::vector<std::unique_ptr<counting_executor_c>> executors;
  thread_pool_c pool("Load", 3);
  for (int i = 0; i < 5; ++i) {
    executors.push_back(std::make_unique<counting_executor_c>(1));
    executors.back()->gate = &gate;
    pool.insert_task_executor(executors.back().get());
  }
  EXPECT_EQ(pool.curr_num_threads(), 0u);
  pool.run();
  auto running = [&] {
    int n = 0;
    for (auto& e : executors) n += e->concurrent.load();
    return n;
  };
  ASSERT_TRUE(eventually([&] { return running() == 3; }, &pool));
  EXPECT_EQ(pool.curr_num_threads(), 3u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running(), 3);  // never more than the maximum
  EXPECT_EQ(pool.curr_num_threads(), 3u);
  gate.open();
  ASSERT_TRUE(eventually([&] {
    int runs = 0;
    for (auto& e : executors) runs += e->runs.load();
    return runs == 5;
  }, &pool));
  // Five executors are still inserted: all three workers stay.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.curr_num_threads(), 3u);
  // With fewer executors than workers they are retired, one per pass.
  for (int i = 0; i < 4; ++i) pool.remove_task_executor(executors[i].get());
  ASSERT_TRUE(eventually([&] { return pool.curr_num_threads() == 1; }, &pool));
  pool.remove_task_executor(executors[4].get());
  ASSERT_TRUE(eventually([&] { return pool.curr_num_threads() == 0; }, &pool));
}

TEST(ThreadPool, APoolWithAMinimumKeepsIdleWorkers) {
  gate_c gate;
  std::vector<std::unique_ptr<counting_executor_c>> executors;
  thread_pool_c pool("Send Ack", 4, 2);
  for (int i = 0; i < 4; ++i) {
    executors.push_back(std::make_unique<counting_executor_c>(1));
    executors.back()->gate = &gate;
    pool.insert_task_executor(executors.back().get());
  }
  pool.run();
  ASSERT_TRUE(eventually([&] { return pool.curr_num_threads() == 4; }, &pool));
  gate.open();
  // Work is over but the executors stay inserted: down to the minimum.
  ASSERT_TRUE(eventually([&] { return pool.curr_num_threads() == 2; }, &pool));
  for (auto& e : executors) pool.remove_task_executor(e.get());
  for (int i = 0; i < 10; ++i) {
    pool.wake_up_dispatcher();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.curr_num_threads(), 2u);
}

TEST(ThreadPool, RemovingARunningExecutorWaitsForItsTask) {
  gate_c gate;
  counting_executor_c e(1);
  e.gate = &gate;
  thread_pool_c pool("Remove", 2);
  pool.insert_task_executor(&e);
  pool.run();
  ASSERT_TRUE(eventually([&] { return e.concurrent.load() == 1; }));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_TRUE(pool.remove_task_executor(&e));
    removed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(removed.load());
  gate.open();
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(e.concurrent.load(), 0);  // the task has returned
  EXPECT_FALSE(pool.is_executor_inserted(&e));
}

TEST(ThreadPool, AnExecutorMayRemoveItselfFromItsOwnTask) {
  counting_executor_c e(5), other(1);
  std::atomic<bool> result{false};
  thread_pool_c pool("Self", 1);
  e.on_run = [&](counting_executor_c* self) { result = pool.remove_task_executor(self); };
  pool.insert_task_executor(&e);
  pool.run();
  ASSERT_TRUE(eventually([&] { return e.runs.load() == 1 && e.concurrent.load() == 0; }));
  EXPECT_TRUE(result.load());
  EXPECT_FALSE(pool.is_executor_inserted(&e));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(e.runs.load(), 1);  // not run again
  // The worker is free for others.
  pool.insert_task_executor(&other);
  ASSERT_TRUE(eventually([&] { return other.runs.load() == 1; }));
}

// Work that arrives while the dispatcher waits runs on the producer's wake-up,
// not when the dispatcher's wait runs out: the clock stands still throughout.
TEST(ThreadPool, WorkPostedToAnIdlePoolRunsWithoutTheClockMoving) {
  enum class post_e { insert_with_work, work_then_wake, second_portion };
  for (post_e post : {post_e::insert_with_work, post_e::work_then_wake, post_e::second_portion}) {
    SCOPED_TRACE(static_cast<int>(post));
    ha_test::standing_clock_c standing;
    const int64_t start = standing.clock.mono_ms();
    counting_executor_c e(0), probe(0);
    thread_pool_c pool("Idle", 2);
    if (post != post_e::insert_with_work) ASSERT_TRUE(pool.insert_task_executor(&e));
    ASSERT_TRUE(pool.insert_task_executor(&probe));
    pool.run();
    // The dispatcher's pass found nothing to do.
    ASSERT_TRUE(eventually([&] { return probe.polls.load() >= 1; }));
    switch (post) {
      case post_e::insert_with_work:
        e.pending = 1;
        ASSERT_TRUE(pool.insert_task_executor(&e));
        break;
      case post_e::work_then_wake:
        e.pending = 1;
        e.wake_up_dispatcher();
        break;
      case post_e::second_portion:
        // The first run leaves more work behind; the worker's end wakes the dispatcher.
        e.on_run = [](counting_executor_c* self) {
          if (self->runs.load() == 1) ++self->pending;
        };
        e.pending = 1;
        e.wake_up_dispatcher();
        break;
    }
    const int runs = post == post_e::second_portion ? 2 : 1;
    EXPECT_TRUE(eventually([&] { return e.runs.load() == runs && e.concurrent.load() == 0; }));
    EXPECT_EQ(standing.clock.mono_ms(), start);
    pool.remove_task_executor(&e);
    pool.remove_task_executor(&probe);
  }
}

// Executors found ready together each get a worker at once, up to the
// maximum: the busy workers end nothing that would wake the dispatcher again.
TEST(ThreadPool, ReadyExecutorsGetAWorkerEachInOnePass) {
  ha_test::standing_clock_c standing;
  gate_c gate;
  std::vector<std::unique_ptr<counting_executor_c>> executors;
  thread_pool_c pool("Together", 3);
  for (int i = 0; i < 4; ++i) {
    executors.push_back(std::make_unique<counting_executor_c>(1));
    executors.back()->gate = &gate;
    ASSERT_TRUE(pool.insert_task_executor(executors.back().get()));
  }
  pool.run();
  auto running = [&] {
    int n = 0;
    for (auto& e : executors) n += e->concurrent.load();
    return n;
  };
  EXPECT_TRUE(eventually([&] { return running() == 3; }));
  EXPECT_EQ(pool.curr_num_threads(), 3u);
  gate.open();
  // The fourth runs on the first worker that ends.
  EXPECT_TRUE(eventually([&] {
    int runs = 0;
    for (auto& e : executors) runs += e->runs.load();
    return runs == 4 && running() == 0;
  }));
  for (auto& e : executors) pool.remove_task_executor(e.get());
}

TEST(ThreadPool, ExecutorWakesTheDispatcherForNewWork) {
  counting_executor_c e(0);
  thread_pool_c pool("Wake", 1);
  e.wake_up_dispatcher();  // not inserted: nothing happens
  pool.insert_task_executor(&e);
  pool.run();
  ASSERT_TRUE(eventually([&] { return e.polls.load() >= 1; }));
  e.pending = 1;
  e.wake_up_dispatcher();
  ASSERT_TRUE(eventually([&] { return e.runs.load() == 1; }));
}

TEST(ThreadPool, RunTwiceStartsOneDispatcher) {
  uint64_t before = mtk_thread_c::num_threads(0);
  {
    thread_pool_c pool("Twice", 1);
    pool.run();
    EXPECT_EQ(mtk_thread_c::num_threads(0), before + 1);
    pool.run();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(mtk_thread_c::num_threads(0), before + 1);
  }
  // Destruction waited for the dispatcher.
  EXPECT_EQ(mtk_thread_c::num_threads(0), before);
}

TEST(ThreadPool, DestructionWaitsForBusyWorkers) {
  gate_c gate, destroying;
  counting_executor_c e(1);
  e.gate = &gate;
  std::atomic<bool> destroyed{false};
  std::atomic<int> destroyed_when_task_returned{-1};
  // Read by the task itself just before it returns: the pool may be gone
  // only after that.
  e.on_run = [&](counting_executor_c*) { destroyed_when_task_returned = destroyed.load() ? 1 : 0; };
  // The body runs before the member pool's destructor: destruction has begun.
  struct owner_s {
    gate_c& destroying;
    thread_pool_c pool{"Stop", 2};
    ~owner_s() { destroying.open(); }
  };
  std::thread owner([&] {
    {
      owner_s o{destroying};
      o.pool.insert_task_executor(&e);
      o.pool.run();
      while (e.concurrent.load() == 0) std::this_thread::sleep_for(1ms);
    }
    destroyed = true;
  });
  // The task is busy and the pool's destruction has begun; only then may it end.
  ASSERT_TRUE(eventually([&] { return e.concurrent.load() == 1; }));
  destroying.wait();
  gate.open();
  owner.join();
  EXPECT_EQ(destroyed_when_task_returned.load(), 0);
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(e.concurrent.load(), 0);
  EXPECT_EQ(e.runs.load(), 1);
}

// A worker ending its task wakes the dispatcher through the pool's override.
// A derived pool stops its workers first in its own destructor, so that no
// wake-up reaches it after that: its members are about to go.
TEST(ThreadPool, StopThreadsReturnsOnlyAfterTheLastWakeUpOfAWorker) {
  struct seen_s {
    gate_c destroying;
    std::atomic<int> wakeups{0}, at_stop{-1}, late{0};
  } seen;
  class derived_pool_c : public thread_pool_c {
   public:
    explicit derived_pool_c(seen_s& seen) : thread_pool_c("Derived", 2), _seen(seen) {}
    ~derived_pool_c() override {
      _seen.destroying.open();
      stop_threads();
      _seen.at_stop = _seen.wakeups.load();
      _stopped = true;
    }
    void wake_up_dispatcher() override {
      if (_stopped) ++_seen.late;
      ++_seen.wakeups;
      thread_pool_c::wake_up_dispatcher();
    }

   private:
    seen_s& _seen;
    std::atomic<bool> _stopped{false};
  };
  gate_c gate;
  counting_executor_c e(1);
  e.gate = &gate;
  std::thread owner([&] {
    derived_pool_c pool(seen);
    pool.insert_task_executor(&e);
    pool.run();
    while (e.concurrent.load() == 0) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return e.concurrent.load() == 1; }));
  seen.destroying.wait();
  const int before_the_task_ended = seen.wakeups.load();
  gate.open();
  owner.join();
  EXPECT_EQ(e.runs.load(), 1);
  EXPECT_GT(seen.at_stop.load(), before_the_task_ended);
  EXPECT_EQ(seen.late.load(), 0);
}

// A stopped pool hands back what it still listed (for a pool that owns its
// executors to free) and takes nothing more: a worker would never run it.
TEST(ThreadPool, AStoppedPoolHandsBackItsExecutorsAndTakesNoMore) {
  struct stopping_pool_c : thread_pool_c {
    stopping_pool_c() : thread_pool_c("Stopping", 2) {}
    using thread_pool_c::stop_threads;
  } pool;
  counting_executor_c listed, late;
  ASSERT_TRUE(pool.insert_task_executor(&listed));
  pool.run();
  const std::vector<thread_pool_task_executor_c*> left = pool.stop_threads();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front(), &listed);
  EXPECT_FALSE(pool.is_executor_inserted(&listed));
  EXPECT_FALSE(pool.insert_task_executor(&late));
  pool.run();  // starts no dispatcher again
  EXPECT_EQ(pool.curr_num_executors(), 0u);
  EXPECT_TRUE(pool.stop_threads().empty());
}
