/*
 * Exercises two task queues that run their items on a thread of their own: one in posting order,
 * the other by due time. The test tasks write their runs, processing and destruction into a
 * shared, locked log, which the tests compare with the expected order. A posted task is destroyed
 * by the queue, while a sent one stays with its caller, who is blocked meanwhile, so some sends go
 * through a helper thread. To get a fixed order, tests suspend the queue, fill it, poll its length
 * and then resume. The log is declared before the queue because tasks still write to it while the
 * queue is being destroyed.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mtk/task_queue.h"
#include "platform/thread_id.h"

namespace {

// Polls about every 2 ms until pred holds. The deadline is looked at only after pred has failed,
// so pred is tested at least once even with a limit of 0, and a passing test never waits out the
// full limit.
template <class Pred>
bool queue_eventually(Pred pred, uint32_t limit_ms = 10000) {
  uint64_t end = plat::tick_ms() + limit_ms;
  while (!pred()) {
    if (plat::tick_ms() > end) return false;
    plat::sleep_ms(2);
  }
  return true;
}

// What the tasks did, in order: "a" ran, "+a" processed, "~a" destroyed.
class log_c {
 public:
  void add(const std::string& s) {
    std::lock_guard<std::mutex> g(_m);
    _events.push_back(s);
  }
  // Hands out a copy made under the lock, so callers can walk it while the queue thread goes on
  // adding events.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(_m);
    return _events;
  }
  size_t count(const std::string& s) {
    std::lock_guard<std::mutex> g(_m);
    size_t n = 0;
    // Adds 1 for each exact match, so counting "a" does not pick up "+a" or "~a".
    for (auto& e : _events) n += e == s;
    return n;
  }
  bool has(const std::string& s) { return count(s) > 0; }
  // Only the runs, in order.
  std::vector<std::string> runs() {
    std::vector<std::string> r;
    // Goes through get(), which takes the lock itself. Holding _m here as well would deadlock,
    // since std::mutex is not recursive. Task names must not start with '+' or '~', or their runs
    // would be filtered out.
    for (auto& e : get())
      if (e[0] != '+' && e[0] != '~') r.push_back(e);
    return r;
  }

 private:
  std::mutex _m;
  std::vector<std::string> _events;
};

class task_c : public task_queue_item_c {
 public:
  // failures is how many runs return false before one succeeds. With failures 2 and repeat on, the
  // task runs three times: false, false, true. The log is held by reference and must outlive the
  // task, whose destructor writes to it.
  task_c(log_c& log, std::string name, int failures = 0, bool repeat = false)
      : _log(log), _name(std::move(name)), _failures(failures) {
    _set_repeat_on_failure(repeat);
  }
  ~task_c() override { _log.add("~" + _name); }

  std::function<void()> work;  // runs inside _call
  // Compared by address only. Tasks that leave it null match a null argument.
  const void* key = nullptr;

  void _set_processed() override {
    // Logged before the base marks the task processed, so the entry is already there for whoever
    // acts on that mark.
    _log.add("+" + _name);
    task_queue_item_c::_set_processed();
  }
  bool _call() override {
    // Logged before work runs, so a test can tell that a task is in progress while its work is
    // still blocked. A run that ends in failure is logged and does its work too.
    _log.add(_name);
    if (work) work();
    if (_failures > 0) {
      --_failures;
      return false;
    }
    return true;
  }
  bool _to_be_removed(const void* k) override { return k == key; }
  bool _user_condition(const void* k) override { return k == key; }
  const char* get_task_name() override { return _name.c_str(); }

 private:
  log_c& _log;
  std::string _name;
  int _failures;
};

// Sends a task from another thread; result once the send returns.
struct sender_s {
  // -1 until the send has returned, then 1 for true or 0 for false.
  std::atomic<int> result{-1};
  std::thread t;
  // The thread refers to this object and to q, so both must stay in place until join(). Leaving
  // out join() would end the process, as destroying a joinable std::thread calls std::terminate.
  void send(task_queue_thread_c& q, task_queue_item_c* task) {
    t = std::thread([&q, task, this] { result = q.send_task(task) ? 1 : 0; });
  }
  void join() { t.join(); }
};

std::vector<std::string> queue_list(std::initializer_list<const char*> l) {
  return std::vector<std::string>(l.begin(), l.end());
}

}  // namespace

TEST(TaskQueue, PostedTaskIsDestroyedSentTaskStaysCallers) {
  log_c log;
  task_queue_thread_c q("queue", false);
  EXPECT_FALSE(q.post_task(nullptr));
  EXPECT_FALSE(q.send_task(nullptr));
  ASSERT_TRUE(q.post_task(new task_c(log, "a")));
  EXPECT_TRUE(queue_eventually([&] { return log.has("~a"); }));
  EXPECT_EQ(log.get(), queue_list({"a", "+a", "~a"}));

  // Lives on the stack, so a queue that deleted a sent task would corrupt memory here.
  task_c sent(log, "s");
  EXPECT_TRUE(q.send_task(&sent));
  EXPECT_TRUE(sent.is_processed());
  EXPECT_FALSE(log.has("~s"));
  // A failed send without repeat: run once, not processed, still the caller's.
  task_c failing(log, "f", 1);
  EXPECT_FALSE(q.send_task(&failing));
  EXPECT_EQ(log.count("f"), 1u);
  EXPECT_FALSE(log.has("~f"));
  EXPECT_STREQ(failing.get_task_name(), "f");
}

// The queue starts as a b c s d. a fails and goes behind d, c fails and is dropped, s fails and
// goes behind a. That leaves d a s; s fails a second time, goes back alone and succeeds on its
// third run.
TEST(TaskQueue, RepeatOnFailureGoesBackToTheTail) {
  log_c log;
  task_queue_thread_c q("queue", false);
  q.suspend_temporary(false);
  q.post_task(new task_c(log, "a", 1, true));
  q.post_task(new task_c(log, "b"));
  q.post_task(new task_c(log, "c", 1));  // fails once, no repeat: dropped
  task_c sent(log, "s", 2, true);
  sender_s sender;
  sender.send(q, &sent);
  // Waits until the other thread's send is really queued, so that d is sure to come after s.
  ASSERT_TRUE(queue_eventually([&] { return q.queue_length() == 4; }));
  q.post_task(new task_c(log, "d"));
  q.resume();
  sender.join();
  EXPECT_EQ(sender.result.load(), 1);  // the sender waited for the success
  EXPECT_TRUE(queue_eventually([&] { return log.has("~a") && log.has("~d"); }));
  // a failed, ran again after everything queued before its failure.
  EXPECT_EQ(log.runs(), queue_list({"a", "b", "c", "s", "d", "a", "s", "s"}));
  EXPECT_TRUE(log.has("~c"));
  EXPECT_FALSE(log.has("+c"));
  EXPECT_EQ(log.count("s"), 3u);
  EXPECT_FALSE(log.has("~s"));
}

// The post comes from the queue's own thread in the middle of a run, so it would hang if the queue
// held a non-recursive lock around _call.
TEST(TaskQueue, TasksMayPostToTheirOwnQueue) {
  log_c log;
  task_queue_thread_c q("queue", false);
  auto* first = new task_c(log, "first");
  first->work = [&] { q.post_task(new task_c(log, "second")); };
  q.post_task(first);
  EXPECT_TRUE(queue_eventually([&] { return log.has("~second"); }));
  EXPECT_EQ(log.runs(), queue_list({"first", "second"}));
}

TEST(TaskQueue, NothingIsAcceptedAfterTerminate) {
  log_c log;
  task_queue_thread_c q("queue", false);
  task_c done_before(log, "p");
  ASSERT_TRUE(q.send_task(&done_before));
  EXPECT_FALSE(q.is_terminated());
  q.terminate(true);
  EXPECT_TRUE(q.is_terminated());
  // The queue thread has ended once this returns true, so the checks below cannot race with a late
  // run.
  EXPECT_TRUE(q.wait(4294967295u));

  task_c late(log, "late");
  EXPECT_FALSE(q.post_task(&late));  // still the caller's, never run
  EXPECT_FALSE(q.send_task(&late));  // at once, with the processed flag
  // A send after termination runs nothing and returns the processed flag: true for this task,
  // which ran earlier, and false for late. The count of 1 for "p" further down confirms that it
  // did not run again.
  EXPECT_TRUE(q.send_task(&done_before));
  EXPECT_FALSE(log.has("late"));
  EXPECT_FALSE(log.has("~late"));
  EXPECT_EQ(log.count("p"), 1u);
  EXPECT_EQ(q.check_user_defined_condition(nullptr), 0u);
}

// The queue is never resumed here, so terminate has to get past the suspension by itself. With
// true, a, b and s each run once and the sender gets 1; with false nothing runs, the sender is
// released with 0, and a and b are still destroyed.
TEST(TaskQueue, TerminateRunsOrDropsWhatIsQueued) {
  struct case_s {
    bool run_remaining;
    std::vector<std::string> runs;
    int sender_result;
  } cases[] = {
      {true, queue_list({"a", "b", "s"}), 1},  // each once; a's failure is not queued again
      {false, queue_list({}), 0},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.run_remaining);
    log_c log;
    task_queue_thread_c q("queue", false);
    q.suspend_temporary(false);
    q.post_task(new task_c(log, "a", 1, true));
    q.post_task(new task_c(log, "b"));
    task_c sent(log, "s");
    sender_s sender;
    sender.send(q, &sent);
    // The send comes from another thread, so terminate must not be called before s is in the
    // queue, or s would be refused rather than run or dropped.
    ASSERT_TRUE(queue_eventually([&] { return q.queue_length() == 3; }));
    q.terminate(c.run_remaining);
    // Passes the opposite flag, so a second call that did have an effect would change the expected
    // runs.
    q.terminate(!c.run_remaining);  // a second call changes nothing
    sender.join();
    EXPECT_EQ(sender.result.load(), c.sender_result);
    EXPECT_TRUE(q.wait(4294967295u));
    EXPECT_EQ(log.runs(), c.runs);
    EXPECT_TRUE(log.has("~a"));
    EXPECT_TRUE(log.has("~b"));
    EXPECT_FALSE(log.has("~s"));
    EXPECT_EQ(q.queue_length(), 0u);
  }
}

// Suspensions are counted: two calls need two resumes before anything runs.
TEST(TaskQueue, SuspendHoldsTasksUntilFullyResumed) {
  log_c log;
  task_queue_thread_c q("queue", false);
  EXPECT_FALSE(q.is_suspended());
  q.suspend_temporary(false);
  q.suspend_temporary(false);
  EXPECT_TRUE(q.is_suspended());
  EXPECT_TRUE(q.post_task(new task_c(log, "a")));
  EXPECT_TRUE(q.post_task(new task_c(log, "b")));
  q.resume();
  // Gives a wrongly released task time to show up. A slow machine can hide such a mistake but
  // cannot make a correct queue fail.
  plat::sleep_ms(30);
  EXPECT_TRUE(q.is_suspended());
  EXPECT_EQ(log.runs(), queue_list({}));
  EXPECT_EQ(q.queue_length(), 2u);
  q.resume();
  EXPECT_FALSE(q.is_suspended());
  EXPECT_TRUE(queue_eventually([&] { return log.has("~b"); }));
  EXPECT_EQ(log.runs(), queue_list({"a", "b"}));
  q.resume();  // not below 0
  // If the extra resume had taken the count to -1, this call would only bring it back to 0 and the
  // queue would not be suspended.
  q.suspend_temporary(false);
  EXPECT_TRUE(q.is_suspended());
  q.resume();
  EXPECT_FALSE(q.is_suspended());
}

TEST(TaskQueue, SuspendWaitsForTheTaskInProgress) {
  struct case_s {
    bool not_busy_event;
    bool waits;
  } cases[] = {{true, true}, {false, false}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.not_busy_event);
    log_c log;
    // Declared before the queue, so it still exists while the queue thread may be waiting on it.
    mtk_event_c gate;
    task_queue_thread_c q("queue", c.not_busy_event);
    auto* t = new task_c(log, "slow");
    t->work = [&] { gate.wait(mtk_event_c::Infinite); };
    q.post_task(t);
    // The task logs its name before it blocks on the gate, so from here on it is known to be in
    // progress.
    ASSERT_TRUE(queue_eventually([&] { return log.has("slow"); }));
    std::atomic<bool> returned{false};
    // Runs on its own thread because the call may block until the gate opens, and it is this
    // thread that opens it.
    std::thread suspender([&] {
      q.suspend_temporary(true);
      returned = true;
    });
    if (c.waits) {
      plat::sleep_ms(30);
      EXPECT_FALSE(returned.load());
    } else {
      // Without the not-busy event the call returns although the task is still held at the gate.
      EXPECT_TRUE(queue_eventually([&] { return returned.load(); }));
    }
    gate.set();
    suspender.join();
    // Suspension does not cut off the task in progress: it finishes and is destroyed, and only
    // later tasks are held.
    EXPECT_TRUE(queue_eventually([&] { return log.has("~slow"); }));
    q.post_task(new task_c(log, "held"));
    plat::sleep_ms(20);
    EXPECT_FALSE(log.has("held"));
    q.resume();
    EXPECT_TRUE(queue_eventually([&] { return log.has("~held"); }));
  }
}

TEST(TaskQueue, TaskMaySuspendItsOwnQueue) {
  log_c log;
  task_queue_thread_c q("queue", true);
  auto* t = new task_c(log, "self");
  t->work = [&] { q.suspend_temporary(true); };  // must not wait for itself
  q.post_task(t);
  // Whether this is queued before or after "self" suspends the queue, it must stay there until the
  // resume.
  q.post_task(new task_c(log, "next"));
  ASSERT_TRUE(queue_eventually([&] { return log.has("~self"); }));
  plat::sleep_ms(20);
  EXPECT_FALSE(log.has("next"));
  q.resume();
  EXPECT_TRUE(queue_eventually([&] { return log.has("~next"); }));
}

TEST(TaskQueue, MaxQueueLenIsTheLongestSeen) {
  log_c log;
  task_queue_thread_c q("queue", false);
  EXPECT_EQ(q.max_queue_len(), 0u);
  // Lets the three tasks pile up. A running queue could take them out between the posts and never
  // reach a length of 3.
  q.suspend_temporary(false);
  for (const char* n : {"a", "b", "c"}) q.post_task(new task_c(log, n));
  EXPECT_EQ(q.queue_length(), 3u);
  q.resume();
  ASSERT_TRUE(queue_eventually([&] { return log.has("~c"); }));
  // Read right after c's destruction, so a task has to leave the length before it is destroyed.
  EXPECT_EQ(q.queue_length(), 0u);
  q.post_task(new task_c(log, "d"));
  ASSERT_TRUE(queue_eventually([&] { return log.has("~d"); }));
  EXPECT_EQ(q.max_queue_len(), 3u);
}

TEST(TaskQueue, ThrowRemovedItemsAndUserCondition) {
  log_c log;
  // Only their addresses matter, as two distinct keys.
  int k1 = 0, k2 = 0;
  task_queue_thread_c q("queue", false);
  q.suspend_temporary(false);
  auto post = [&](const char* name, const void* key) {
    auto* t = new task_c(log, name);
    t->key = key;
    q.post_task(t);
  };
  post("a", &k1);
  post("b", &k2);
  post("c", &k1);
  post("d", nullptr);
  task_c sent(log, "s");
  sent.key = &k1;
  sender_s sender;
  sender.send(q, &sent);
  ASSERT_TRUE(queue_eventually([&] { return q.queue_length() == 5; }));
  // a, c and s carry k1 and b carries k2. Throwing out k1 therefore takes 5 tasks down to 2, b and
  // d, which are the ones that run after the resume.
  EXPECT_EQ(q.check_user_defined_condition(&k1), 3u);
  EXPECT_EQ(q.check_user_defined_condition(&k2), 1u);
  q.throw_removed_items(&k1);
  sender.join();
  EXPECT_EQ(sender.result.load(), 0);  // released unrun
  EXPECT_TRUE(log.has("~a"));
  EXPECT_TRUE(log.has("~c"));
  EXPECT_EQ(q.queue_length(), 2u);
  EXPECT_EQ(q.check_user_defined_condition(&k1), 0u);
  q.resume();
  ASSERT_TRUE(queue_eventually([&] { return log.has("~d"); }));
  EXPECT_EQ(log.runs(), queue_list({"b", "d"}));
}

namespace {

// A queue whose loop is started by hand, with hooks.
class hooked_queue_c : public task_queue_thread_c {
 public:
  // The base is told not to start the thread. One started during base construction could reach the
  // hooks before this class's overrides are in effect and its members are set.
  hooked_queue_c(log_c& log, bool begin_ok)
      : task_queue_thread_c(true, "hooked", false), _log(log), _begin_ok(begin_ok) {}
  void start() { _run_thread(&_task_queue_thread_entry, this); }

 protected:
  // Returning false ends the loop before any task has run.
  bool _on_begin_task_queue_function() override {
    _log.add("begin");
    return _begin_ok;
  }
  void _on_finish_task_queue_function() override { _log.add("finish"); }

 private:
  log_c& _log;
  bool _begin_ok;
};

}  // namespace

TEST(TaskQueue, BeginHookDecidesWhetherTheQueueRuns) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    log_c log;
    hooked_queue_c q(log, ok);
    EXPECT_TRUE(q.alive());  // built, not started
    EXPECT_TRUE(q.post_task(new task_c(log, "early")));
    q.start();
    if (ok) {
      ASSERT_TRUE(queue_eventually([&] { return log.has("~early"); }));
      EXPECT_EQ(log.get(), queue_list({"begin", "early", "+early", "~early"}));
      EXPECT_FALSE(q.is_terminated());
    } else {
      EXPECT_TRUE(q.wait(4294967295u));  // ended on its own
      // The finish hook runs even though the begin hook refused, and after the queued task was
      // destroyed unrun.
      EXPECT_EQ(log.get(), queue_list({"begin", "~early", "finish"}));
      EXPECT_TRUE(q.is_terminated());
      task_c late(log, "late");
      EXPECT_FALSE(q.post_task(&late));
    }
  }
}

TEST(TaskQueue, DestructorDropsQueuedTasks) {
  log_c log;
  auto* q = new task_queue_thread_c("queue", true);
  q->suspend_temporary(false);
  q->post_task(new task_c(log, "a"));
  task_c sent(log, "s");
  sender_s sender;
  sender.send(*q, &sent);
  ASSERT_TRUE(queue_eventually([&] { return q->queue_length() == 2; }));
  // The sender's plain std::thread is not in the registry, so deleting the queue must lower this
  // count by exactly one, for the queue thread.
  const uint64_t threads = mtk_thread_c::num_threads(0);
  delete q;  // waits for the queue thread
  sender.join();
  EXPECT_EQ(sender.result.load(), 0);
  // a was dropped without being run or marked processed, and s is missing because it still belongs
  // to this function.
  EXPECT_EQ(log.get(), queue_list({"~a"}));
  EXPECT_EQ(mtk_thread_c::num_threads(0), threads - 1);
}

TEST(TaskQueue, DestroyedFromItsOwnTask) {
  // The queue thread runs under this id, so its end can be seen in the registry.
  const uint32_t appl = 5100;
  log_c log;
  struct ctx_s {
    log_c* log;
    task_queue_thread_c* q = nullptr;
  } ctx{&log};
  mtk_thread_c creator(
      [](void* p) {
        auto* c = static_cast<ctx_s*>(p);
        c->q = new task_queue_thread_c("doomed", true);
        // Keeps killer from running until "after" is queued. Otherwise it could delete the queue
        // while this thread is still posting to it.
        c->q->suspend_temporary(false);
        auto* killer = new task_c(*c->log, "killer");
        task_queue_thread_c* q = c->q;
        // Captures the pointer by value, as the local variable may be gone by the time the task
        // runs.
        killer->work = [q] { delete q; };
        q->post_task(killer);
        q->post_task(new task_c(*c->log, "after"));
        q->resume();
      },
      &ctx, "creator", appl);
  ASSERT_TRUE(creator.wait(4294967295u));
  // The queue thread takes over the creator's id, so a count of 0 means that both have ended and
  // the log is complete.
  EXPECT_TRUE(queue_eventually([&] { return mtk_thread_c::num_threads(appl) == 0; }));
  // Deleting the queue drops "after" at once, but the running task is still marked processed and
  // destroyed after its work returns, by a thread whose queue object no longer exists.
  EXPECT_EQ(log.get(), queue_list({"killer", "~after", "+killer", "~killer"}));
}

// ---- timed queue ----

namespace {

class timed_task_c : public timed_task_queue_item_c {
 public:
  timed_task_c(log_c& log, std::string name, int64_t seconds, int runs = 1)
      : timed_task_queue_item_c(seconds), _log(log), _name(std::move(name)), _runs(runs) {}
  ~timed_task_c() override { _log.add("~" + _name); }

  std::function<void()> work;
  std::vector<uint64_t> started_ms, ended_ms;  // read once the task is done

  bool _call() override {
    started_ms.push_back(plat::tick_ms());
    _log.add(_name);
    if (work) work();
    ended_ms.push_back(plat::tick_ms());
    // For timed tasks true asks for another run, not for success. With runs 3 the results are
    // true, true, false.
    return --_runs > 0;
  }

  using timed_task_queue_item_c::_decrease_time_to_wait;
  using timed_task_queue_item_c::_reset_time_to_wait;

 private:
  log_c& _log;
  std::string _name;
  int _runs;
};

// Kept alive for inspection: the queue's _destroy only signals.
class kept_timed_task_c : public timed_task_c {
 public:
  using timed_task_c::timed_task_c;
  mtk_event_c destroyed;
  // Runs when the queue is done with the task. The signal tells the test that it may read the
  // recorded times, and the test then has to delete the task itself.
  void _destroy() override { destroyed.set(); }
};

}  // namespace

TEST(TimedTaskItem, Waits) {
  log_c log;
  timed_task_c t(log, "t", 3);
  EXPECT_EQ(t.timeout_msec(), 3000);
  EXPECT_EQ(t.timeout_sec(), 3);
  EXPECT_EQ(t.time_to_wait(), 3000);
  struct case_s {
    int64_t drop, left;
  } cases[] = {{0, 3000}, {1000, 2000}, {2999, 1}, {3000, 0}, {5000, 0}};
  for (const case_s& c : cases) {
    // Starts each case from the full 3000 ms, so the drops do not add up. A drop of 2999 leaves 1,
    // and 5000 stops at 0 instead of going negative.
    t._reset_time_to_wait();
    t._decrease_time_to_wait(c.drop);
    EXPECT_EQ(t.time_to_wait(), c.left) << c.drop;
  }
  t._reset_time_to_wait();
  EXPECT_EQ(t.time_to_wait(), 3000);
}

TEST(TimedTaskQueue, RunsInOrderOfDueTime) {
  log_c log;
  timed_task_queue_thread_c q("timed");
  EXPECT_FALSE(q.post_task(nullptr));
  // Taken before the posts, so a measured delay can only come out longer than the real wait, never
  // shorter.
  uint64_t posted = plat::tick_ms();
  auto* t3 = new kept_timed_task_c(log, "3", 3);
  auto* t1 = new kept_timed_task_c(log, "1", 1);
  auto* t2 = new kept_timed_task_c(log, "2", 2);
  for (auto* t : {t3, t1, t2}) ASSERT_TRUE(q.post_task(t));
  EXPECT_EQ(q.queue_length(), 3u);
  // Waiting for the longest one is enough, since the other two fall due one and two seconds
  // earlier.
  ASSERT_EQ(t3->destroyed.wait(20000), mtk_event_signaled);
  EXPECT_EQ(log.runs(), queue_list({"1", "2", "3"}));
  int64_t s = 1;
  for (auto* t : {t1, t2, t3}) {
    ASSERT_EQ(t->started_ms.size(), 1u);
    // Allows 50 ms of slack, so the task of one second must start at least 950 ms after the posts.
    EXPECT_GE(t->started_ms[0] - posted, static_cast<uint64_t>(s * 1000 - 50)) << s;
    ++s;
    delete t;
  }
}

TEST(TimedTaskQueue, RepeatsOneTimeoutAfterEachRun) {
  log_c log;
  timed_task_queue_thread_c q("timed");
  auto* t = new kept_timed_task_c(log, "r", 1, 3);
  // Makes the two ways of counting differ: measured from the start of a run, the gap after its end
  // would be only about 900 ms and miss the 950 required below.
  t->work = [] { plat::sleep_ms(100); };
  q.post_task(t);
  ASSERT_EQ(t->destroyed.wait(20000), mtk_event_signaled);
  ASSERT_EQ(t->started_ms.size(), 3u);
  for (size_t i = 1; i < 3; ++i)  // counted from the end of the run before
    EXPECT_GE(t->started_ms[i] - t->ended_ms[i - 1], 950u);
  EXPECT_EQ(q.queue_length(), 0u);
  delete t;
}

TEST(TimedTaskQueue, TerminateDestroysQueuedTasksUnrun) {
  log_c log;
  timed_task_queue_thread_c q("timed");
  q.post_task(new timed_task_c(log, "a", 60));
  q.post_task(new timed_task_c(log, "b", 30));
  EXPECT_FALSE(q.is_terminated());
  q.terminate();
  EXPECT_TRUE(q.is_terminated());
  EXPECT_TRUE(q.wait(4294967295u));
  // They are destroyed in order of due time, 30 s before 60 s, not in the order they were posted.
  EXPECT_EQ(log.get(), queue_list({"~b", "~a"}));
  timed_task_c late(log, "late", 0);
  EXPECT_FALSE(q.post_task(&late));  // stays the caller's
  q.suspend_temporary();  // nothing once terminated
  EXPECT_FALSE(q.is_suspended());
  EXPECT_EQ(q.queue_length(), 0u);
}

TEST(TimedTaskQueue, SuspendedTimeCountsTowardsTheWaits) {
  log_c log;
  timed_task_queue_thread_c q("timed");
  q.post_task(new timed_task_c(log, "a", 2));
  q.post_task(new timed_task_c(log, "b", 2));
  q.suspend_temporary();
  q.suspend_temporary();
  EXPECT_TRUE(q.is_suspended());
  // Longer than the 2 s waits, so both tasks fall due during the suspension. If the waits started
  // afresh on resume, they would take another 2 s and miss the 1500 ms limit below.
  plat::sleep_ms(2200);
  EXPECT_EQ(log.runs(), queue_list({}));
  q.resume();
  plat::sleep_ms(20);
  EXPECT_EQ(log.runs(), queue_list({}));  // still suspended once
  q.resume();
  EXPECT_FALSE(q.is_suspended());
  // Both fell due while suspended: they run right away, not a timeout later.
  EXPECT_TRUE(queue_eventually([&] { return log.has("~b"); }, 1500));
  // With equal timeouts the order of posting decides.
  EXPECT_EQ(log.runs(), queue_list({"a", "b"}));
}

TEST(TimedTaskQueue, DestroyedFromItsOwnTask) {
  const uint32_t appl = 5200;
  log_c log;
  mtk_thread_c creator(
      [](void* p) {
        auto* l = static_cast<log_c*>(p);
        auto* q = new timed_task_queue_thread_c("doomed");
        // Due at once and good for five runs, so its first _call returns true. As the queue is
        // gone by then, it must be destroyed instead of being queued again.
        auto* killer = new timed_task_c(*l, "killer", 0, 5);
        killer->work = [q] { delete q; };
        q->post_task(new timed_task_c(*l, "later", 60));
        // Posted last, because it can run and delete the queue immediately, after which this
        // thread must not touch q.
        q->post_task(killer);
      },
      &log, "creator", appl);
  ASSERT_TRUE(creator.wait(4294967295u));
  EXPECT_TRUE(queue_eventually([&] { return mtk_thread_c::num_threads(appl) == 0; }));
  EXPECT_EQ(log.get(), queue_list({"killer", "~later", "~killer"}));
}
