// Slows a reader down to a byte rate scheduled by weekday and hour. The
// reader calls regulate with every piece it has read; once the current window
// holds a second's allowance the call sleeps until the average falls to the
// limit. Time is the one clock's (platform/clock.h): the local weekday and
// hour of its wall time, the window and the sleeps on its monotonic time.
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
  struct entry_s {
    int32_t weekday, start, end, limit;
  };

  throttler_c();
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

  std::atomic<uint32_t> _current_limit{0};
  // Counted by every reading thread without the lock.
  std::atomic<uint64_t> _total{0};
  std::atomic<uint32_t> _window_bytes{0};
  std::atomic<int64_t> _window_start{0};
  std::recursive_mutex _lock;
  std::vector<entry_s> _entries;
  std::atomic<bool> _unlimited{true};
};
