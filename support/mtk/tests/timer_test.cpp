#include <time.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtk/timer.h"
#include "platform/thread_id.h"


namespace {

template <class Pred>
bool timer_eventually(Pred pred, uint32_t limit_ms = 10000) {
  uint64_t end = plat::tick_ms() + limit_ms;
  while (!pred()) {
    if (plat::tick_ms() > end) return false;
    plat::sleep_ms(2);
  }
  return true;
}

struct fired_s {
  std::string name;
  uint32_t id;
  int64_t due;
  void* user;
  int64_t at;  // seconds since 1970 when it fired
  std::string thread_text;
};

class fire_log_c {
 public:
  void add(fired_s f) {
    std::lock_guard<std::mutex> g(_m);
    _fired.push_back(std::move(f));
  }
  std::vector<fired_s> get() {
    std::lock_guard<std::mutex> g(_m);
    return _fired;
  }
  std::vector<std::string> names() {
    std::vector<std::string> r;
    for (auto& f : get()) r.push_back(f.name);
    return r;
  }
  bool has(const std::string& name) {
    for (auto& f : get())
      if (f.name == name) return true;
    return false;
  }

 private:
  std::mutex _m;
  std::vector<fired_s> _fired;
};

class test_timer_c : public mtk_timer_c {
 public:
  test_timer_c(fire_log_c& log, std::string name) : _log(log), _name(std::move(name)) {}
  // A callback still running must not find its members gone.
  ~test_timer_c() override { _reset_all_timers(); }
  std::function<void(test_timer_c&, uint32_t)> on_fire;

 protected:
  void _on_timer(uint32_t id, int64_t due, void* user) override {
    const char* text = "";
    mtk_thread_c::get_current_thread(nullptr, &text, nullptr);
    _log.add({_name, id, due, user, static_cast<int64_t>(::time(nullptr)), text});
    if (on_fire) on_fire(*this, id);
  }

 private:
  fire_log_c& _log;
  std::string _name;
};

std::vector<std::string> v(std::initializer_list<const char*> l) {
  return std::vector<std::string>(l.begin(), l.end());
}

}  // namespace

TEST(DailyTime, Parts) {
  struct case_s {
    daily_time_c t;
    int64_t total;
    int64_t hour;
    uint32_t minute, second;
  } cases[] = {
      {daily_time_c(1, 30, 15), 5415, 1, 30, 15},
      {daily_time_c(0, 0, 0), 0, 0, 0, 0},
      {daily_time_c(23, 59, 59), 86399, 23, 59, 59},
      {daily_time_c(int64_t{3661}), 3661, 1, 1, 1},
      {daily_time_c(int64_t{100000}), 100000, 27, 46, 40},  // beyond a day
      // Hours, minutes and seconds are combined in unsigned 32-bit arithmetic.
      {daily_time_c(1193047u, 0, 0), 1904, 0, 31, 44},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.total);
    EXPECT_EQ(c.t.total_num_seconds(), c.total);
    EXPECT_EQ(c.t.round_hour(), c.hour);
    EXPECT_EQ(c.t.minute_from_round_hour(), c.minute);
    EXPECT_EQ(c.t.second_from_round_minute(), c.second);
  }
  daily_time_c t(int64_t{0});
  t.set_time(2, 0, 5);
  EXPECT_EQ(t.total_num_seconds(), 7205);
  t.set_time(int64_t{10000000}, 1, 0);  // hours are 64-bit
  EXPECT_EQ(t.total_num_seconds(), 36000000060LL);
  t.set_time(int64_t{42});
  EXPECT_EQ(t.total_num_seconds(), 42);
}

// Every timer object of a test is gone at its end: the process's timer
// thread ends with it, as the next test expects.
class Timer : public testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(mtk_timer_c::shut_down_main_timer()); }
};
using MainTimer = Timer;

TEST_F(Timer, SameSecondFiresInOrderAdded) {
  fire_log_c log;
  test_timer_c a(log, "a"), b(log, "b");
  int ua = 0, ub = 0;
  int64_t before = ::time(nullptr);
  uint32_t ia = a.set_timer(1, &ua);
  uint32_t ib = b.set_timer(1, &ub);
  int64_t after = ::time(nullptr);
  EXPECT_NE(ia, ib);
  ASSERT_TRUE(timer_eventually([&] { return log.get().size() == 2; }));
  auto f = log.get();
  EXPECT_EQ(log.names(), v({"a", "b"}));
  EXPECT_EQ(f[0].id, ia);
  EXPECT_EQ(f[1].id, ib);
  EXPECT_EQ(f[0].user, &ua);
  EXPECT_EQ(f[1].user, &ub);
  for (const fired_s& x : f) {
    EXPECT_GE(x.due, before + 1);
    EXPECT_LE(x.due, after + 1);
    EXPECT_GE(x.at, x.due);  // never before its second
    EXPECT_EQ(x.thread_text.rfind("Timer thread", 0), 0u) << x.thread_text;
  }
}

TEST_F(Timer, ResetAndDestroyCancel) {
  // Two seconds: nothing can fall due between setting and cancelling.
  fire_log_c log;
  test_timer_c a(log, "a"), sentinel(log, "sentinel");
  uint32_t id = a.set_timer(2, nullptr);
  a.reset_timer(id);
  auto* c = new test_timer_c(log, "c");
  c->set_timer(2, nullptr);
  c->set_timer(2, nullptr);
  delete c;
  // Added last for the same or a later second: had the others stayed, they
  // would have fired first.
  sentinel.set_timer(2, nullptr);
  ASSERT_TRUE(timer_eventually([&] { return log.has("sentinel"); }));
  EXPECT_EQ(log.names(), v({"sentinel"}));
}

TEST_F(Timer, ZeroSecondsFiresAtOnce) {
  fire_log_c log;
  test_timer_c a(log, "a");
  int64_t before = ::time(nullptr);
  a.set_timer(0, nullptr);
  int64_t after = ::time(nullptr);
  ASSERT_TRUE(timer_eventually([&] { return log.has("a"); }));
  EXPECT_GE(log.get()[0].due, before);
  EXPECT_LE(log.get()[0].due, after);
}

TEST_F(Timer, CallbacksMayRearmAndReset) {
  fire_log_c log;
  test_timer_c gate(log, "gate"), a(log, "a"), other(log, "other"), sentinel(log, "sentinel");
  std::atomic<int> fired{0};
  uint32_t other_id = 0;
  a.on_fire = [&](test_timer_c& self, uint32_t id) {
    self.reset_timer(id);        // its own entry, already being served
    other.reset_timer(other_id);  // someone else's pending one
    if (++fired < 3) self.set_timer(0, nullptr);
  };
  // Due times long past, so all are due at once and served in list order
  // whatever the clock does; the gate's callback adds them on the timer
  // thread, so none is served before all are in place. Had "other" stayed,
  // it would have fired before the sentinel.
  mtk_main_timer_c* mt = mtk_timer_c::_main_timer;
  gate.on_fire = [&](test_timer_c&, uint32_t) {
    mt->add_timer(1, &a, nullptr);
    other_id = mt->add_timer(2, &other, nullptr);
    mt->add_timer(3, &sentinel, nullptr);
  };
  gate.set_timer(0, nullptr);
  ASSERT_TRUE(timer_eventually([&] { return fired.load() == 3; }));
  // a's re-armed entries are due now, after the sentinel.
  EXPECT_EQ(log.names(), v({"gate", "a", "sentinel", "a", "a"}));
}

TEST_F(Timer, CallbackMayDestroyItsTimer) {
  fire_log_c log;
  auto* a = new test_timer_c(log, "a");
  std::atomic<bool> gone{false};
  a->on_fire = [&gone](test_timer_c& self, uint32_t) {
    gone = true;
    delete &self;  // the last thing: this closure goes with it
  };
  // Two seconds: both are pending before the first can fire.
  a->set_timer(2, nullptr);
  a->set_timer(2, nullptr);  // goes with the object
  ASSERT_TRUE(timer_eventually([&] { return gone.load(); }));
  test_timer_c sentinel(log, "sentinel");
  sentinel.set_timer(0, nullptr);
  ASSERT_TRUE(timer_eventually([&] { return log.has("sentinel"); }));
  EXPECT_EQ(log.names(), v({"a", "sentinel"}));
}

// A derived object's members outlive a callback that is running when the
// object goes: its destructor waits for the callback.
TEST_F(Timer, AnObjectGoneDuringItsCallbackKeepsItsMembersUntilTheCallbackEnds) {
  std::atomic<bool> running{false}, entered{false}, cut_short{false};
  struct member_s {
    std::atomic<bool>& running;
    std::atomic<bool>& cut_short;
    ~member_s() {
      if (running) cut_short = true;
    }
  };
  class slow_timer_c : public mtk_timer_c {
   public:
    slow_timer_c(std::atomic<bool>& running, std::atomic<bool>& entered, std::atomic<bool>& cut_short)
        : _entered(entered), _member{running, cut_short} {}
    ~slow_timer_c() override { _reset_all_timers(); }

   protected:
    void _on_timer(uint32_t, int64_t, void*) override {
      _member.running = true;
      _entered = true;
      plat::sleep_ms(200);
      _member.running = false;
    }

   private:
    std::atomic<bool>& _entered;
    member_s _member;
  };
  {
    slow_timer_c t(running, entered, cut_short);
    t.set_timer(0, nullptr);
    ASSERT_TRUE(timer_eventually([&] { return entered.load(); }));
  }
  EXPECT_FALSE(cut_short);
  EXPECT_FALSE(running);
}

TEST_F(Timer, TheTimerThreadEndsOnlyWithoutTimersAndComesBack) {
  fire_log_c log;
  {
    test_timer_c a(log, "a");
    EXPECT_FALSE(mtk_timer_c::shut_down_main_timer());
    EXPECT_NE(mtk_timer_c::_main_timer, nullptr);
  }
  EXPECT_TRUE(mtk_timer_c::shut_down_main_timer());
  EXPECT_EQ(mtk_timer_c::_main_timer, nullptr);
  test_timer_c b(log, "b");
  b.set_timer(0, nullptr);
  ASSERT_TRUE(timer_eventually([&] { return log.has("b"); }));
}

TEST_F(MainTimer, OwnInstanceServesAndStops) {
  // Built on a thread under its own application id, which the timer thread
  // inherits, so the timer thread can be told apart in the registry.
  const uint32_t appl = 5300;
  fire_log_c log;
  test_timer_c a(log, "a"), b(log, "b"), late(log, "late");
  mtk_main_timer_c* mt = nullptr;
  mtk_thread_c creator([](void* p) { *static_cast<mtk_main_timer_c**>(p) = new mtk_main_timer_c; },
                       &mt, "creator", appl);
  ASSERT_TRUE(creator.wait(4294967295u));
  ASSERT_TRUE(timer_eventually([&] { return mtk_thread_c::num_threads(appl) == 1; }));
  int64_t now = ::time(nullptr);
  mt->add_timer(now + 3600, &late, nullptr);  // never due: freed by the destructor
  uint32_t ib = mt->add_timer(now + 2, &b, nullptr);
  uint32_t ia = mt->add_timer(now + 1, &a, nullptr);
  EXPECT_EQ(ib, 1u);
  EXPECT_EQ(ia, 2u);
  ASSERT_TRUE(timer_eventually([&] { return log.get().size() == 2; }));
  EXPECT_EQ(log.names(), v({"a", "b"}));  // by due time, not by addition
  mt->reset_timer(&late);
  mt->add_timer(now + 3600, &late, nullptr);
  mt->stop();
  EXPECT_TRUE(timer_eventually([&] { return mtk_thread_c::num_threads(appl) == 0; }));
  delete mt;
  EXPECT_EQ(log.names(), v({"a", "b"}));
}

// ---- waitable timer ----

namespace {

struct calls_s {
  std::mutex m;
  std::vector<uint64_t> starts, ends;
  uint32_t sleep_first_ms = 0;
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return starts.size();
  }
  std::vector<uint64_t> get_starts() {
    std::lock_guard<std::mutex> g(m);
    return starts;
  }
  std::vector<uint64_t> get_ends() {
    std::lock_guard<std::mutex> g(m);
    return ends;
  }
  static void call(void* p) {
    auto* c = static_cast<calls_s*>(p);
    bool first;
    {
      std::lock_guard<std::mutex> g(c->m);
      first = c->starts.empty();
      c->starts.push_back(plat::tick_ms());
    }
    if (first && c->sleep_first_ms) plat::sleep_ms(c->sleep_first_ms);
    std::lock_guard<std::mutex> g(c->m);
    c->ends.push_back(plat::tick_ms());
  }
};

const int64_t kNoPeriod = 4294967295LL;

int64_t seconds_of_day() {
  time_t t = ::time(nullptr);
  struct tm lt {};
  localtime_r(&t, &lt);
  return lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
}

}  // namespace

TEST(WaitableTimer, CallsEveryPeriod) {
  calls_s calls;
  uint64_t created = plat::tick_ms();
  {
    mtk_waitable_timer_c t(&calls_s::call, &calls, 1, "periodic", nullptr, false);
    ASSERT_TRUE(timer_eventually([&] { return calls.count() >= 2; }));
  }
  auto s = calls.get_starts();
  EXPECT_GE(s[0] - created, 950u);
  EXPECT_GE(s[1] - s[0], 950u);
}

TEST(WaitableTimer, EventCallsAtOnceAndRestartsThePeriod) {
  calls_s calls;
  mtk_waitable_timer_c t(&calls_s::call, &calls, 1, "periodic", nullptr, false);
  ASSERT_TRUE(timer_eventually([&] { return calls.count() == 1; }));
  plat::sleep_ms(500);
  uint64_t set_at = plat::tick_ms();
  t.set_timer_event_now();
  ASSERT_TRUE(timer_eventually([&] { return calls.count() >= 2; }));
  ASSERT_TRUE(timer_eventually([&] { return calls.count() >= 3; }));
  auto s = calls.get_starts();
  EXPECT_GE(s[1], set_at);
  EXPECT_GE(s[2] - s[1], 950u);  // counted from the extra call
}

TEST(WaitableTimer, WithoutPeriodOnlyTheEventCalls) {
  calls_s calls;
  mtk_waitable_timer_c t(&calls_s::call, &calls, kNoPeriod, "on demand", nullptr, false);
  plat::sleep_ms(30);
  EXPECT_EQ(calls.count(), 0u);
  t.timer_event()->set();
  ASSERT_TRUE(timer_eventually([&] { return calls.count() == 1; }));
  t.set_timer_event_now();
  ASSERT_TRUE(timer_eventually([&] { return calls.count() == 2; }));
  plat::sleep_ms(30);
  EXPECT_EQ(calls.count(), 2u);
}

TEST(WaitableTimer, CompensateCountsTheCallItself) {
  struct case_s {
    bool compensate;
    bool at_once;
  } cases[] = {{true, true}, {false, false}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.compensate);
    calls_s calls;
    calls.sleep_first_ms = 1200;  // longer than the period
    mtk_waitable_timer_c t(&calls_s::call, &calls, 1, "slow", nullptr, c.compensate);
    ASSERT_TRUE(timer_eventually([&] { return calls.count() >= 2; }));
    uint64_t gap = calls.get_starts()[1] - calls.get_ends()[0];
    if (c.at_once) {
      EXPECT_LT(gap, 700u);
    } else {
      EXPECT_GE(gap, 950u);
    }
  }
}

TEST(WaitableTimer, StartTimeOfDay) {
  // Two seconds ahead: the first call comes then, not before.
  calls_s calls;
  uint64_t created = plat::tick_ms();
  daily_time_c soon((seconds_of_day() + 2) % 86400);
  {
    mtk_waitable_timer_c t(&calls_s::call, &calls, kNoPeriod, "daily", &soon, false);
    ASSERT_TRUE(timer_eventually([&] { return calls.count() == 1; }));
  }
  EXPECT_GE(calls.get_starts()[0] - created, 500u);

  // A minute past: the first call is almost a day away; stopping still works.
  calls_s none;
  daily_time_c past((seconds_of_day() + 86400 - 60) % 86400);
  {
    mtk_waitable_timer_c t(&calls_s::call, &none, 60, "daily", &past, false);
    plat::sleep_ms(50);
  }
  EXPECT_EQ(none.count(), 0u);
}

TEST(WaitableTimer, StartTimeReachedEarlyByTheEvent) {
  calls_s calls;
  daily_time_c past((seconds_of_day() + 86400 - 60) % 86400);
  mtk_waitable_timer_c t(&calls_s::call, &calls, kNoPeriod, "daily", &past, false);
  t.set_timer_event_now();
  ASSERT_TRUE(timer_eventually([&] { return calls.count() == 1; }));
  t.set_timer_event_now();
  ASSERT_TRUE(timer_eventually([&] { return calls.count() == 2; }));
}
