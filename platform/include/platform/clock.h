// The one seam over time: the wall clock of dates (run and stop times, ages,
// a journal's stamp) and the monotonic clock of time-outs and intervals, which
// a step of the wall clock never moves. The real one reads Linux; a test
// installs a test_clock_c and moves time instead of waiting for it.
//
//   plat::test_clock_c clock;                 // stands still
//   plat::clock_scope_c installed(clock);
//   clock.advance(60'000);                    // a minute later, on both clocks
//   clock.set_wall(1'700'000'000'000);        // the wall clock steps, the monotonic one does not
//
// platform/wall_clock.h (wall_time_ms, set_wall_clock) and utl/mono_clock.h
// read this seam.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/seam_scope.h"

namespace plat {

class clock_c {
 public:
  virtual ~clock_c() = default;
  // Milliseconds since 1970-01-01 00:00 UTC.
  virtual int64_t wall_ms() = 0;
  // Milliseconds since a fixed point (the system's start); never steps back.
  virtual int64_t mono_ms() = 0;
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

// Time that moves only when a test moves it.
class test_clock_c : public clock_c {
 public:
  explicit test_clock_c(int64_t wall_ms = 1'800'000'000'000, int64_t mono_ms = 1'000'000)
      : _wall(wall_ms), _mono(mono_ms) {}
  int64_t wall_ms() override { return _wall.load(); }
  int64_t mono_ms() override { return _mono.load(); }
  // Both clocks go on by ms (not below 0).
  void advance(int64_t ms);
  // The wall clock alone is set, as an administrator or a time service would.
  void set_wall(int64_t ms) { _wall.store(ms); }

 private:
  std::atomic<int64_t> _wall;
  std::atomic<int64_t> _mono;
};

}  // namespace plat
