/*
 * Slows callers to a rate chosen by local weekday and hour. Callers report their bytes to
 * regulate, which adds them to a window and sleeps when the window filled faster than the limit in
 * force allows. That limit is a cached copy, looked up again when an entry is added or a window
 * closes, so a new hour takes effect at the next close. The lock must be recursive: regulate holds
 * it while the refresh takes it again.
 */
#include "sync/throttler.h"

#include <ctime>

#include "platform/clock.h"
#include "tlog/zktr.h"

namespace {

// Local weekday (0 Sunday) and hour of the wall clock.
void local_day_hour(int* weekday, int* hour) {
  const time_t now = plat::wall_now();
  struct tm t{};
  ::localtime_r(&now, &t);
  *weekday = t.tm_wday;
  *hour = t.tm_hour;
}

int64_t now_ms() { return plat::clock().mono_ms(); }

}  // namespace

throttler_c::throttler_c() { _window_start = now_ms(); }

throttler_c::~throttler_c() = default;

uint32_t throttler_c::add_entry(int32_t weekday, int32_t start, int32_t end, int32_t limit) {
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    // A limit is 0 or at least 1000; a refused entry leaves the schedule as it was.
    if ((limit != 0 && limit < 1000) || start < 0 || start > 23 || end < 0 || end > 24 || start == end)
      return 0xFFFFFFFFu;
    if (start == 0 && end == 24 && limit == 0) {
      _entries.clear();
      return 0;
    }
    _unlimited = false;
    if (end == 0) end = 24;
    // Hours across midnight become two ranges, so that the lookup can test start <= hour < end: 22
    // to 6 is stored as 22 to 24 and 0 to 6.
    if (end < start) {
      _entries.push_back({weekday, start, 24, limit});
      start = 0;
    }
    _entries.push_back({weekday, start, end, limit});
  }
  _update_cur_limit();
  return 0;
}

void throttler_c::clear() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _entries.clear();
  _unlimited = true;
}

std::vector<throttler_c::entry_s> throttler_c::entries() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _entries;
}

bool throttler_c::unlimited() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _unlimited;
}

int32_t throttler_c::_find_limit(int weekday, int hour) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // Where ranges overlap, the entry added first wins; 0 means no limit.
  for (const auto& e : _entries)
    if (e.weekday == weekday && e.start <= hour && hour < e.end) return e.limit;
  return 0;
}

void throttler_c::_update_cur_limit() {
  ZKTR_ENTRY("throttler_c::_update_cur_limit");
  int day = 0, hour = 0;
  local_day_hour(&day, &hour);
  const uint32_t limit = uint32_t(_find_limit(day, hour));
  if (limit != _current_limit) {
    ZKTR_PRINT(TR_LOG, "Throttler's current speed limit is changed from %d to  %d\n", int(_current_limit.load()), int(limit));
    _current_limit = limit;
  }
}

int32_t throttler_c::regulate(int32_t bytes) {
  ZKTR_ENTRY("throttler_c::regulate");
  if (bytes < 1) return -1;
  _window_bytes += uint32_t(bytes);
  _total += uint64_t(bytes);
  if (_unlimited) return 0;
  const uint32_t limit = _current_limit;
  if (limit > 0) {
    if (_window_bytes >= limit) {
      // One caller measures and sleeps; the others queue behind it.
      std::lock_guard<std::recursive_mutex> g(_lock);
      const int64_t elapsed = now_ms() - _window_start;
      // Milliseconds these bytes should take, in 64 bits because the product can outgrow 32. At a
      // limit of 1000000, 1500000 bytes need 1500 ms; if 400 have passed, the caller sleeps 1100.
      int64_t need = int64_t(uint64_t(_window_bytes.load()) * 1000 / limit);
      if (need > 10000) need = 10000;
      if (elapsed < need) {
        ZKTR_PRINT(TR_DEVELOPMENT,
                   "Throttler processed %d bytes within %d milliseconds, sleep %d milliseconds to slow down\n",
                   int(_window_bytes.load()), int(elapsed), int(need - elapsed));
        plat::clock().sleep_for(need - elapsed);
      } else {
        ZKTR_PRINT(TR_DEVELOPMENT,
                   "Throttler processed %d bytes within %d milliseconds, didn't trigger throttling logic\n",
                   int(_window_bytes.load()), int(elapsed));
      }
      _window_start = now_ms();
      _window_bytes = 0;
      _update_cur_limit();
    }
  } else if (now_ms() - _window_start > 5000) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    _window_start = now_ms();
    _window_bytes = 0;
    _update_cur_limit();
  }
  return 0;
}

std::string throttler_c::print() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  std::string out = "Throttler's current configuration is: ";
  if (_entries.empty()) return out + "No speed limitation is set \n";
  char buf[96];
  for (const auto& e : _entries) {
    std::snprintf(buf, sizeof buf, "(weekday %d %d, %d, %d)  ", e.weekday, e.start, e.end, e.limit);
    out += buf;
  }
  return out + "\n";
}
