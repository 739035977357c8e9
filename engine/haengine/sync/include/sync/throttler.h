// Slows a reader down to a byte rate scheduled by weekday and hour. The
// reader calls regulate with every piece it has read; once the current window
// holds a second's allowance the call sleeps until the average falls to the
// limit. The clock is replaceable so tests set the time instead of waiting.
//
//   throttler_c t;
//   t.add_entry(1, 22, 2, 4096 * 1024);   // Mondays 22:00 to 02:00, 4 MiB/s
//   t.regulate(int32_t(bytes_read));
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class throttler_c {
 public:
  // Time as the throttler sees it.
  class clock_i {
   public:
    virtual ~clock_i() = default;
    // Milliseconds of wall-clock time.
    virtual int64_t now_ms() = 0;
    // Local weekday (0 Sunday) and hour of now.
    virtual void local_day_hour(int* weekday, int* hour) = 0;
    virtual void sleep_ms(int64_t ms) = 0;
  };
  struct entry_s {
    int32_t weekday, start, end, limit;
  };

  // Without a clock the system's.
  explicit throttler_c(clock_i* clock = nullptr);
  virtual ~throttler_c();
  throttler_c(const throttler_c&) = delete;
  throttler_c& operator=(const throttler_c&) = delete;

  // 0, or -1 for a count below 1.
  int32_t regulate(int32_t bytes);
  // 0, or 0xFFFFFFFF when refused.
  uint32_t add_entry(int32_t weekday, int32_t start, int32_t end, int32_t limit);
  void clear();
  std::string print();

  std::vector<entry_s> entries();
  bool unlimited();
  uint32_t current_limit() const { return _current_limit.load(); }
  uint64_t total_bytes() const { return _total.load(); }

 private:
  void _update_cur_limit();
  int32_t _find_limit(int weekday, int hour);

  clock_i* _clock;
  std::atomic<uint32_t> _current_limit{0};
  // Counted by every reading thread without the lock.
  std::atomic<uint64_t> _total{0};
  std::atomic<uint32_t> _window_bytes{0};
  std::atomic<int64_t> _window_start{0};
  std::recursive_mutex _lock;
  std::vector<entry_s> _entries;
  std::atomic<bool> _unlimited{true};
};
