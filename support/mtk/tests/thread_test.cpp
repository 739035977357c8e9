#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mtk/thread.h"
#include "platform/thread_id.h"

namespace {

const uint32_t kForever = 4294967295u;

// Polls pred for up to limit_ms; for things that must happen eventually.
template <class Pred>
bool eventually(Pred pred, uint32_t limit_ms = 10000) {
  uint64_t end = plat::tick_ms() + limit_ms;
  while (!pred()) {
    if (plat::tick_ms() > end) return false;
    plat::sleep_ms(2);
  }
  return true;
}

// What a thread sees of its own registration.
struct seen_s {
  bool registered = false;
  std::string text;
  uint32_t appl_id = 0;
  uint32_t thread_id = 0;
};

seen_s look_at_self() {
  seen_s s;
  const char* text = nullptr;
  s.registered = mtk_thread_c::get_current_thread(&s.thread_id, &text, &s.appl_id);
  if (text) s.text = text;
  return s;
}

void record_self(void* p) { *static_cast<seen_s*>(p) = look_at_self(); }

// A thread that runs until its gate opens.
void wait_for_gate(void* gate) { static_cast<mtk_event_c*>(gate)->wait(mtk_event_c::Infinite); }

// Runs f on a thread unknown to the registry, or on a registered one under appl_id.
template <class F>
void run_on(bool registered, uint32_t appl_id, F f) {
  if (!registered) {
    std::thread(f).join();
    return;
  }
  struct box_s {
    F* f;
    static void run(void* p) { (*static_cast<box_s*>(p)->f)(); }
  } box{&f};
  mtk_thread_c t(&box_s::run, &box, "creator", appl_id);
  ASSERT_TRUE(t.wait(kForever));
}

// Gives tests access to the thread object's protected parts.
class probe_thread_c : public mtk_thread_c {
 public:
  using mtk_thread_c::mtk_thread_c;
  probe_thread_c(const char* name, uint32_t appl_id) : mtk_thread_c(name, appl_id) {}
  thread_sync_event_c* keep_finished() {
    _finished->use();
    return _finished;
  }
};

// A thread object whose system thread cannot be created.
class unstartable_thread_c : public mtk_thread_c {
 public:
  unstartable_thread_c() : mtk_thread_c("never", 3) { _run_thread(&wait_for_gate, nullptr); }

 protected:
  void _get_handle() override {}
};

}  // namespace

TEST(ThreadRegistry, LoadingThreadIsMain) {
  seen_s s = look_at_self();
  ASSERT_TRUE(s.registered);
  EXPECT_EQ(s.text, "MAIN; 1");
  EXPECT_EQ(s.appl_id, 1u);
  EXPECT_EQ(s.thread_id, plat::current_thread_id());
  EXPECT_GE(mtk_thread_c::num_threads(1), 1u);
}

TEST(ThreadRegistry, OnlyMainRegisteredInFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(mtk_thread_c::num_threads(0) == 1 ? 0 : 1), testing::ExitedWithCode(0),
              "");
}

TEST(ThreadRegistry, UnregisteredThreadIsNotFound) {
  seen_s s;
  s.thread_id = 77;
  std::thread([&] {
    const char* text = "untouched";
    uint32_t id = 77, appl = 77;
    s.registered = mtk_thread_c::get_current_thread(&id, &text, &appl);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(appl, 77u);
    // Nothing to change for a thread the registry does not know.
    mtk_thread_c::set_appl_id(9);
    EXPECT_FALSE(mtk_thread_c::get_current_thread(nullptr, nullptr, nullptr));
  }).join();
  EXPECT_FALSE(s.registered);
  EXPECT_EQ(mtk_thread_c::num_threads(9), 0u);
}

TEST(Thread, NameAndApplicationIdFromCreator) {
  struct case_s {
    bool creator_registered;
    uint32_t creator_appl;
    const char* name;
    uint32_t appl;
    const char* text;
    uint32_t expect_appl;
  } cases[] = {
      {true, 7, "worker", 0, "worker; 7", 7},      // inherits the creator's id
      {false, 0, "worker", 0, "worker", 0},         // nothing to inherit: bare name
      {true, 7, "worker", 9, "worker; 9", 9},      // an explicit id wins
      {false, 0, nullptr, 0, "Unknown", 0},         // no name
      {true, 7, nullptr, 0, "Unknown; 7", 7},
      {false, 0, "x", 4294967295u, "x; 4294967295", 4294967295u},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.text);
    seen_s child;
    uint32_t child_id = 0;
    run_on(c.creator_registered, c.creator_appl, [&] {
      mtk_thread_c t(&record_self, &child, c.name, c.appl);
      EXPECT_TRUE(t.wait(kForever));
      child_id = t.thread_id();
    });
    EXPECT_TRUE(child.registered);
    EXPECT_EQ(child.text, c.text);
    EXPECT_EQ(child.appl_id, c.expect_appl);
    EXPECT_EQ(child.thread_id, child_id);
    EXPECT_NE(child_id, plat::current_thread_id());
  }
}

TEST(Thread, SetApplIdRewritesText) {
  struct case_s {
    const char* name;
    uint32_t appl;
    uint32_t new_appl;
    const char* text;
  } cases[] = {
      {"worker", 3, 5, "worker; 5"},
      {"worker", 0, 5, "worker; 5"},          // bare name gets the id appended
      {"worker", 12345, 7, "worker; 7"},      // shorter number: text ends after it
      {"worker", 5, 5, "worker; 5"},          // same id: unchanged
      {"worker", 3, 0, "worker; 0"},
      {"w", 0, 4294967295u, "w; 4294967295"},  // widest id fits the block
      {"a;b", 0, 5, "a;b; 5"},                // a ';' in the name stays part of it
      {"a; b", 2, 5, "a; b; 5"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.text);
    struct job_s {
      uint32_t new_appl;
      seen_s after;
      uint64_t under_new = 0;
    } job{c.new_appl, {}};
    auto fn = [](void* p) {
      auto* j = static_cast<job_s*>(p);
      mtk_thread_c::set_appl_id(j->new_appl);
      j->after = look_at_self();
      j->under_new = mtk_thread_c::num_threads(j->new_appl);
    };
    // Created from an unregistered thread, so application id 0 stays 0.
    run_on(false, 0, [&] {
      mtk_thread_c t(fn, &job, c.name, c.appl);
      EXPECT_TRUE(t.wait(kForever));
    });
    EXPECT_EQ(job.after.text, c.text);
    EXPECT_EQ(job.after.appl_id, c.new_appl);
    if (c.new_appl != 0) {
      EXPECT_GE(job.under_new, 1u);
    }
  }
}

TEST(Thread, NumThreadsCountsRegistrations) {
  const uint64_t base = mtk_thread_c::num_threads(0);
  mtk_event_c gate;
  std::vector<mtk_thread_c*> ts;
  for (int i = 0; i < 3; ++i) ts.push_back(new mtk_thread_c(&wait_for_gate, &gate, "n", 4242));
  ts.push_back(new mtk_thread_c(&wait_for_gate, &gate, "m", 4243));
  // Registered before the constructor returned.
  EXPECT_EQ(mtk_thread_c::num_threads(4242), 3u);
  EXPECT_EQ(mtk_thread_c::num_threads(4243), 1u);
  EXPECT_EQ(mtk_thread_c::num_threads(0), base + 4);
  gate.set();
  for (mtk_thread_c* t : ts) {
    EXPECT_TRUE(t->wait(kForever));
    delete t;
  }
  // Unregistered before the finished event was set.
  EXPECT_EQ(mtk_thread_c::num_threads(4242), 0u);
  EXPECT_EQ(mtk_thread_c::num_threads(4243), 0u);
  EXPECT_EQ(mtk_thread_c::num_threads(0), base);
}

TEST(Thread, WaitAndAlive) {
  mtk_event_c gate;
  mtk_thread_c t(&wait_for_gate, &gate, "w", 0);
  EXPECT_NE(t.thread_id(), 0u);
  EXPECT_TRUE(t.alive());
  EXPECT_FALSE(t.wait(0));
  EXPECT_FALSE(t.wait(30));
  gate.set();
  EXPECT_TRUE(t.wait(kForever));
  EXPECT_FALSE(t.alive());
  EXPECT_TRUE(t.wait(0));
}

TEST(Thread, WaitOnItselfReturnsAtOnce) {
  struct job_s {
    mtk_event_c ready;
    mtk_thread_c* self = nullptr;
    bool waited = false;
    bool alive = false;
  } job;
  auto fn = [](void* p) {
    auto* j = static_cast<job_s*>(p);
    j->ready.wait(mtk_event_c::Infinite);
    j->waited = j->self->wait(kForever);
    j->alive = j->self->alive();
  };
  mtk_thread_c t(fn, &job, "self", 0);
  job.self = &t;
  job.ready.set();
  ASSERT_TRUE(t.wait(kForever));
  EXPECT_TRUE(job.waited);
  EXPECT_TRUE(job.alive);
}

TEST(Thread, OutlivesItsObject) {
  const uint64_t base = mtk_thread_c::num_threads(0);
  mtk_event_c gate;
  auto* t = new probe_thread_c(&wait_for_gate, &gate, "orphan", 4300);
  thread_sync_event_c* finished = t->keep_finished();
  delete t;
  // The thread runs on, registered, and its end can still be waited for.
  EXPECT_EQ(mtk_thread_c::num_threads(4300), 1u);
  EXPECT_EQ(finished->wait(30), mtk_event_timeout);
  gate.set();
  EXPECT_EQ(finished->wait(mtk_event_c::Infinite), mtk_event_signaled);
  EXPECT_EQ(mtk_thread_c::num_threads(4300), 0u);
  EXPECT_EQ(mtk_thread_c::num_threads(0), base);
  finished->unuse();  // the last use: the event goes
}

TEST(Thread, ObjectOutlivesItsThread) {
  mtk_event_c gate;
  gate.set();
  auto* t = new probe_thread_c(&wait_for_gate, &gate, "brief", 0);
  thread_sync_event_c* finished = t->keep_finished();
  ASSERT_TRUE(t->wait(kForever));
  EXPECT_TRUE(eventually([&] { return finished->use_count() == 2; }));  // thread let go
  delete t;
  EXPECT_EQ(finished->use_count(), 1);
  finished->unuse();
}

TEST(Thread, TemporaryObjectsRunToTheEnd) {
  // Objects destroyed as soon as their constructor returns: every thread
  // still runs its function, unregisters and frees the shared event.
  const uint64_t base = mtk_thread_c::num_threads(0);
  std::atomic<int> done{0};
  auto fn = [](void* p) {
    plat::yield_cpu();
    ++*static_cast<std::atomic<int>*>(p);
  };
  for (int i = 0; i < 200; ++i) delete new mtk_thread_c(fn, &done, "temp", 4400);
  EXPECT_TRUE(eventually([&] { return done.load() == 200; }));
  EXPECT_TRUE(eventually([&] { return mtk_thread_c::num_threads(4400) == 0; }));
  EXPECT_EQ(mtk_thread_c::num_threads(0), base);
}

// A joined thread has run to its end and left the registry when join (or
// the object's delete) returns; from its own thread join only detaches it.
TEST(Thread, AJoinedThreadHasEndedWhenItsJoinReturns) {
  const uint64_t base = mtk_thread_c::num_threads(0);
  auto slow_end = [](void* p) {
    static_cast<mtk_event_c*>(p)->wait(mtk_event_c::Infinite);
    plat::sleep_ms(20);  // a moment between the gate and the thread's end
  };
  for (bool by_delete : {false, true}) {
    SCOPED_TRACE(by_delete ? "delete" : "join");
    mtk_event_c gate;
    auto* t = new mtk_joined_thread_c(slow_end, &gate, "joined", 4500);
    EXPECT_EQ(mtk_thread_c::num_threads(4500), 1u);
    gate.set();
    if (!by_delete) {
      t->join();
      EXPECT_FALSE(t->alive());
      EXPECT_EQ(mtk_thread_c::num_threads(4500), 0u);
      t->join();  // a second join finds nothing to join
    }
    delete t;
    EXPECT_EQ(mtk_thread_c::num_threads(4500), 0u);
  }
  struct own_s {
    mtk_event_c ready;
    mtk_joined_thread_c* self = nullptr;
  } own;
  auto join_self = [](void* p) {
    auto* o = static_cast<own_s*>(p);
    o->ready.wait(mtk_event_c::Infinite);
    o->self->join();
  };
  mtk_joined_thread_c self(join_self, &own, "self", 4501);
  own.self = &self;
  own.ready.set();
  ASSERT_TRUE(self.wait(kForever));
  EXPECT_TRUE(eventually([&] { return mtk_thread_c::num_threads(0) == base; }));
}

TEST(Thread, NeverStartedAndFailedStart) {
  {
    probe_thread_c t(nullptr, 0);
    EXPECT_TRUE(t.alive());
    EXPECT_EQ(t.thread_id(), 0u);
    EXPECT_FALSE(t.wait(10));
  }
  {
    unstartable_thread_c t;
    EXPECT_FALSE(t.alive());
    EXPECT_TRUE(t.wait(0));
    EXPECT_EQ(t.thread_id(), 0u);
    EXPECT_EQ(mtk_thread_c::num_threads(3), 0u);
  }
}

TEST(Thread, SameThreadChecks) {
  uint32_t me = mtk_thread_c::curr_thread_id();
  EXPECT_EQ(me, plat::current_thread_id());
  EXPECT_TRUE(mtk_thread_c::is_same_thread(me));
  EXPECT_TRUE(mtk_thread_c::are_same_threads(me, me));
  EXPECT_FALSE(mtk_thread_c::are_same_threads(me, me + 1));
  uint32_t other = 0;
  std::thread([&] { other = mtk_thread_c::curr_thread_id(); }).join();
  EXPECT_FALSE(mtk_thread_c::is_same_thread(other));
}

TEST(Thread, TotalNumThreadsCountsRegisteredAndOthers) {
  auto proc_count = [] {
    uint64_t n = 0;
    DIR* d = opendir("/proc/self/task");
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
  };
  uint64_t before = mtk_thread_c::total_num_threads();
  EXPECT_EQ(before, proc_count());
  EXPECT_GE(before, mtk_thread_c::num_threads(0));
  mtk_event_c gate;
  std::vector<mtk_thread_c*> ts;
  for (int i = 0; i < 3; ++i) ts.push_back(new mtk_thread_c(&wait_for_gate, &gate, "t", 0));
  // Fresh or from the last count plus the registrations since: the same.
  EXPECT_EQ(mtk_thread_c::total_num_threads(), before + 3);
  gate.set();
  for (mtk_thread_c* t : ts) {
    t->wait(kForever);
    delete t;
  }
}

namespace {

// Leaves n started threads registered, then ends the process normally.
[[noreturn]] void exit_with_running_threads(int n) {
  // Heap objects kept reachable: destroying a condition with waiters would block the exit.
  static mtk_event_c* never = new mtk_event_c;
  static auto* keep = new std::vector<mtk_thread_c*>;
  for (int i = 0; i < n; ++i) keep->push_back(new mtk_thread_c(&wait_for_gate, never, "stuck", 0));
  std::exit(0);
}

}  // namespace

TEST(MtkLibrary, UnloadKeepsRegistryWhileThreadsRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_running_threads(2), testing::ExitedWithCode(0),
              "^Unable to delete MtkMan, 2 threads are active$");
  EXPECT_EXIT(exit_with_running_threads(1), testing::ExitedWithCode(0),
              "^Unable to delete MtkMan, 1 thread is active$");
  EXPECT_EXIT(exit_with_running_threads(0), testing::ExitedWithCode(0), "^$");
}

// A started thread can take a fatal signal on a stack of its own (64 KiB, as
// the main thread's crash record has), even once its own stack is used up.
TEST(Thread, StartedThreadsHaveAnAlternateSignalStack) {
  struct seen_s {
    stack_t stack{};
    int rc = -1;
  } seen;
  mtk_thread_c t(
      [](void* p) {
        auto* s = static_cast<seen_s*>(p);
        s->rc = ::sigaltstack(nullptr, &s->stack);
      },
      &seen, "alt", 0);
  ASSERT_TRUE(t.wait(kForever));
  ASSERT_EQ(seen.rc, 0);
  EXPECT_EQ(seen.stack.ss_flags & SS_DISABLE, 0);
  EXPECT_NE(seen.stack.ss_sp, nullptr);
  EXPECT_GE(seen.stack.ss_size, 64u * 1024u);
}
