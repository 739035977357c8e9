/*
 * Gives the program its time through one replaceable clock: clock() returns the installed one, or
 * the real system clock when none is installed. The real waits measure by the monotonic clock and
 * go on after signals. The test clock moves when advance() is called; its sleepers and waiters are
 * counted under _m, and _changed is signalled when the counts or the time change, so a test can
 * wait until threads are blocked before it advances.
 */
#include "platform/clock.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <chrono>
#include <vector>

namespace plat {
namespace {

int64_t ms_of(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class real_clock_c final : public clock_c {
 public:
  int64_t wall_ms() override { return ms_of(CLOCK_REALTIME); }
  int64_t mono_ms() override { return ms_of(CLOCK_MONOTONIC); }
  // The whole span: a deadline of whole milliseconds could cut it short.
  void sleep_for(int64_t ms) override {
    if (ms <= 0) return;
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest into left, so a signal does not cut the sleep short or
    // start it over; 1500 ms begins as 1 s and 500000000 ns.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

std::atomic<clock_c*> installed_clock{nullptr};

}  // namespace

clock_c& real_clock() {
  static real_clock_c real;
  return real;
}

clock_c& clock() {
  clock_c* c = installed_clock.load(std::memory_order_acquire);
  return c ? *c : real_clock();
}

void install_clock(clock_c* seam) { installed_clock.store(seam, std::memory_order_release); }

clock_scope_c::clock_scope_c(clock_c& seam) : seam_scope_ct(installed_clock, seam) {}

void clock_c::real_sleep_until(int64_t deadline_ms) {
  timespec at{static_cast<time_t>(deadline_ms / 1000), static_cast<long>(deadline_ms % 1000) * 1000000L};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

bool clock_c::real_wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                              int64_t deadline_ms) {
  // steady_clock is CLOCK_MONOTONIC, the clock of mono_ms().
  const std::chrono::steady_clock::time_point at{std::chrono::milliseconds(deadline_ms)};
  // A wakeup of any kind gives true, so callers must test their own condition again; false means
  // the deadline has passed.
  return cv.wait_until(lock, at) == std::cv_status::no_timeout || mono_ms() < deadline_ms;
}

int clock_c::real_wait_fd(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - mono_ms();
    pollfd p{fd, events, 0};
    // A deadline already past still polls once with 0. Longer waits go in slices of an hour at
    // most, which keeps the value within an int.
    const int n = ::poll(&p, 1, left <= 0 ? 0 : left > 3'600'000 ? 3'600'000 : static_cast<int>(left));
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
    if (n == 0 && mono_ms() >= deadline_ms) return 0;
  }
}

time_t wall_now() {
  const int64_t ms = clock().wall_ms();
  // Rounds down before 1970 too: -1500 ms gives -(2499 / 1000), that is -2, where plain division
  // would give -1.
  return static_cast<time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
}

void sleep_for_ms(int64_t ms) { clock().sleep_for(ms); }

void test_clock_c::_await_none() {
  std::unique_lock<std::mutex> l(_m);
  _changed.wait(l, [&] { return _sleeping == 0 && _waiters.empty(); });
}

void test_clock_c::_sleep_until(int64_t deadline_ms) {
  std::unique_lock<std::mutex> l(_m);
  ++_sleeping;
  _changed.notify_all();
  _changed.wait(l, [&] { return _mono.load() >= deadline_ms; });
  --_sleeping;
  _changed.notify_all();
}

// advance() notifies a waiter's cv under the waiter's own lock, so that a
// waiter that has looked at the time but not yet waited cannot miss it; it
// takes that lock without _m, which the waiter takes while holding its lock.
bool test_clock_c::_wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ms) {
  if (_mono.load() >= deadline_ms) return false;
  waiter_s w{&cv, lock.mutex()};
  {
    std::lock_guard<std::mutex> g(_m);
    _waiters.push_back(&w);
    _changed.notify_all();
  }
  // Time moved before the waiter was listed is seen here; after, advance() wakes it.
  if (_mono.load() < deadline_ms) cv.wait(lock);
  // advance() needs this lock to notify the waiter; keeping it while waiting for waking to reach 0
  // would deadlock.
  lock.unlock();
  bool in_time;
  {
    std::unique_lock<std::mutex> g(_m);
    _changed.wait(g, [&] { return w.waking == 0; });
    // Read while still listed: once it is not, the clock may be gone.
    in_time = _mono.load() < deadline_ms;
    _waiters.remove(&w);
    _changed.notify_all();
  }
  lock.lock();
  return in_time;
}

int test_clock_c::_wait_fd(int fd, short events, int64_t deadline_ms) {
  std::unique_lock<std::mutex> l(_m);
  ++_sleeping;
  _changed.notify_all();
  int r = 0, error = 0;
  while (_mono.load() < deadline_ms) {
    // Released for the poll so that advance() can move the time; the 2 ms are real time, the
    // deadline is the test clock's.
    l.unlock();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, 2);
    error = errno;
    l.lock();
    if (n > 0 || (n < 0 && error != EINTR)) {
      r = n > 0 ? 1 : -1;
      break;
    }
  }
  --_sleeping;
  _changed.notify_all();
  // Saved right after poll and put back here, as the locking and notifying in between may change
  // errno.
  if (r < 0) errno = error;
  return r;
}

void test_clock_c::advance(int64_t ms) {
  if (ms <= 0) return;
  std::vector<waiter_s*> wake;
  {
    std::lock_guard<std::mutex> g(_m);
    _wall += ms;
    _mono += ms;
    for (waiter_s* w : _waiters) {
      // Counted under _m: a waiter with waking above 0 may not leave _wait_until, so its waiter_s,
      // which lives on that thread's stack, stays valid for the loop below.
      ++w->waking;
      wake.push_back(w);
    }
    _changed.notify_all();
  }
  for (waiter_s* w : wake) {
    std::lock_guard<std::mutex> g(*w->lock);
    w->cv->notify_all();
  }
  std::lock_guard<std::mutex> g(_m);
  for (waiter_s* w : wake) --w->waking;
  _changed.notify_all();
}

size_t test_clock_c::waiting() {
  std::lock_guard<std::mutex> g(_m);
  return _sleeping + _waiters.size();
}

bool test_clock_c::await_waiting(size_t n, int64_t real_limit_ms) {
  std::unique_lock<std::mutex> g(_m);
  return _changed.wait_for(g, std::chrono::milliseconds(real_limit_ms),
                           [&] { return _sleeping + _waiters.size() == n; });
}

}  // namespace plat
