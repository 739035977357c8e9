// The one seam over time: the wall clock of dates (run and stop times, ages,
// a journal's stamp), the monotonic clock of time-outs and intervals, which
// a step of the wall clock never moves, and the sleeps and waits that end at a
// monotonic deadline. The real one reads and waits on Linux; a test installs a
// test_clock_c and moves time instead of waiting for it: every thread sleeping
// or waiting on it wakes when the time it was moved to passes its deadline.
//
//   plat::test_clock_c clock;                 // stands still
//   plat::clock_scope_c installed(clock);
//   clock.advance(60'000);                    // a minute later, on both clocks
//   clock.set_wall(1'700'000'000'000);        // the wall clock steps, the monotonic one does not
//
//   // a waiter: until its condition holds or the deadline passes
//   std::unique_lock<std::mutex> l(m);
//   if (!plat::wait_until(cv, l, plat::clock().mono_ms() + 180'000, [&] { return done; })) ...
//
// platform/wall_clock.h (wall_time_ms, set_wall_clock) and utl/mono_clock.h
// read this seam.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>

#include "platform/seam_scope.h"

namespace plat {

class clock_c {
 public:
  virtual ~clock_c() = default;
  // Milliseconds since 1970-01-01 00:00 UTC.
  virtual int64_t wall_ms() = 0;
  // Milliseconds since a fixed point (the system's start); never steps back.
  virtual int64_t mono_ms() = 0;
  // Returns once mono_ms() has reached deadline_ms. The real monotonic clock's
  // sleep: a clock whose mono_ms() is the system's needs no other.
  virtual void sleep_until(int64_t deadline_ms) { real_sleep_until(deadline_ms); }
  // Sleeps ms milliseconds of this clock (nothing for 0 or less).
  virtual void sleep_for(int64_t ms) {
    if (ms > 0) sleep_until(mono_ms() + ms);
  }
  // Waits on cv (lock held, as std::condition_variable::wait) until it is
  // notified or mono_ms() reaches deadline_ms; false when the deadline has
  // passed. May return early: the caller looks at its condition again.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ms) {
    return real_wait_until(cv, lock, deadline_ms);
  }
  // Waits until fd has one of events (poll(2)'s POLLIN, POLLOUT) or mono_ms()
  // reaches deadline_ms: 1 when it has, 0 at the deadline, -1 with errno.
  virtual int wait_fd(int fd, short events, int64_t deadline_ms) { return real_wait_fd(fd, events, deadline_ms); }

 protected:
  // The system's: its monotonic clock is mono_ms()'s. (Every virtual is
  // inline, so that the class's type is the same in each program and library.)
  void real_sleep_until(int64_t deadline_ms);
  bool real_wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ms);
  int real_wait_fd(int fd, short events, int64_t deadline_ms);
};

// The system's clocks.
clock_c& real_clock();
// The installed seam, else the real one.
clock_c& clock();
// Installs the program's clock (null: the real one again), before its threads start.
void install_clock(clock_c* seam);

class clock_scope_c : public seam_scope_ct<clock_c> {
 public:
  explicit clock_scope_c(clock_c& seam);
};

// Seconds since 1970 of the installed clock's wall time (the form of time_t).
time_t wall_now();
// Sleeps ms milliseconds of the installed clock.
void sleep_for_ms(int64_t ms);
// Waits on cv until ready() holds or the installed clock reaches deadline_ms;
// what ready() says at the end.
template <class Ready>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ms, Ready ready) {
  clock_c& c = clock();
  while (!ready())
    if (!c.wait_until(cv, lock, deadline_ms)) return ready();
  return true;
}

// Time that moves only when a test moves it. Its sleeps and waits end when
// advance() reaches their deadline (a wait also when its cv is notified).
class test_clock_c : public clock_c {
 public:
  explicit test_clock_c(int64_t wall_ms = 1'800'000'000'000, int64_t mono_ms = 1'000'000)
      : _wall(wall_ms), _mono(mono_ms) {}
  ~test_clock_c() override { _await_none(); }
  int64_t wall_ms() override { return _wall.load(); }
  int64_t mono_ms() override { return _mono.load(); }
  void sleep_until(int64_t deadline_ms) override { _sleep_until(deadline_ms); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ms) override {
    return _wait_until(cv, lock, deadline_ms);
  }
  // The descriptor is looked at every few milliseconds of real time.
  int wait_fd(int fd, short events, int64_t deadline_ms) override { return _wait_fd(fd, events, deadline_ms); }
  // Both clocks go on by ms (not below 0), and every sleeper and waiter looks
  // at its deadline.
  void advance(int64_t ms);
  // The wall clock alone is set, as an administrator or a time service would.
  void set_wall(int64_t ms) { _wall.store(ms); }
  // Threads sleeping or waiting on this clock now.
  size_t waiting();
  // Until exactly n threads sleep or wait on this clock, for at most
  // real_limit_ms of real time; whether they do.
  bool await_waiting(size_t n, int64_t real_limit_ms = 10'000);

 private:
  struct waiter_s {
    std::condition_variable* cv;
    std::mutex* lock;
    int waking = 0;  // advance() calls notifying it now
  };
  void _await_none();
  void _sleep_until(int64_t deadline_ms);
  bool _wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ms);
  int _wait_fd(int fd, short events, int64_t deadline_ms);
  std::atomic<int64_t> _wall;
  std::atomic<int64_t> _mono;
  std::mutex _m;
  std::condition_variable _changed;  // time moved, or a sleeper or waiter came or went
  size_t _sleeping = 0;
  std::list<waiter_s*> _waiters;
};

}  // namespace plat
