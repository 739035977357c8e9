// For its span, every sleep of this thread on the one clock (platform/clock.h)
// goes to fn instead and is skipped: the clock jumps on by its length and
// otherwise runs as the system's, so that loops of many seconds take no wall
// time and their schedule of pauses can be checked. Other threads (the
// process's own, such as a cache flusher) sleep as before, unless every_thread.
//
//   std::vector<uint32_t> pauses;
//   sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
//
// The clock installed is one that lives to the process's end: a thread that
// took it while a recorder was in place (a thread pool's dispatcher in a wait)
// may go on using it after the recorder is gone. It then sleeps and waits as
// the system's, its monotonic time still on by every skip, never back.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clock.h"

class sleep_recorder_c {
 public:
  explicit sleep_recorder_c(std::function<void(uint32_t)> fn, bool every_thread = false)
      : _session{std::move(fn), std::this_thread::get_id(), every_thread}, _installed(std::in_place, _clock().begin(_session)) {}
  ~sleep_recorder_c() { _clock().end(_session, _installed); }
  sleep_recorder_c(const sleep_recorder_c&) = delete;
  sleep_recorder_c& operator=(const sleep_recorder_c&) = delete;

 private:
  struct session_s {
    std::function<void(uint32_t)> fn;
    std::thread::id owner;
    bool every_thread;
    session_s* outer = nullptr;
    int64_t outer_wall_skipped = 0;
    int calling = 0;  // threads in fn now
  };

  class recording_clock_c final : public plat::clock_c {
   public:
    int64_t wall_ms() override { return plat::real_clock().wall_ms() + _wall_skipped.load(); }
    int64_t mono_ms() override { return plat::real_clock().mono_ms() + _mono_skipped.load(); }
    void sleep_until(int64_t deadline_ms) override { sleep_for(deadline_ms - mono_ms()); }
    // The span as asked, not as a deadline read back a moment later.
    void sleep_for(int64_t ms) override {
      if (ms <= 0) return;
      std::unique_lock<std::mutex> l(_m);
      session_s* s = _current;
      if (!s || (!s->every_thread && std::this_thread::get_id() != s->owner)) {
        l.unlock();
        return plat::real_clock().sleep_for(ms);
      }
      ++s->calling;
      l.unlock();
      if (s->fn) s->fn(static_cast<uint32_t>(ms));
      _mono_skipped += ms;
      _wall_skipped += ms;
      l.lock();
      --s->calling;
      _left.notify_all();
    }
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ms) override {
      const std::chrono::steady_clock::time_point at{std::chrono::milliseconds(deadline_ms - _mono_skipped.load())};
      cv.wait_until(lock, at);
      return mono_ms() < deadline_ms;
    }
    plat::clock_c& begin(session_s& s) {
      std::lock_guard<std::mutex> g(_m);
      s.outer = _current;
      s.outer_wall_skipped = _wall_skipped.load();
      _current = &s;
      return *this;
    }
    // Taken out first, then no thread is left in the session's fn.
    void end(session_s& s, std::optional<plat::clock_scope_c>& installed) {
      installed.reset();
      std::unique_lock<std::mutex> l(_m);
      _current = s.outer;
      _wall_skipped = s.outer_wall_skipped;
      _left.wait(l, [&] { return s.calling == 0; });
    }

   private:
    std::mutex _m;
    std::condition_variable _left;
    session_s* _current = nullptr;
    std::atomic<int64_t> _mono_skipped{0};
    std::atomic<int64_t> _wall_skipped{0};
  };

  static recording_clock_c& _clock() {
    static recording_clock_c* const standing = new recording_clock_c;  // never destroyed
    return *standing;
  }

  session_s _session;
  std::optional<plat::clock_scope_c> _installed;
};
