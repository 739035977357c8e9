#include "scenario_conf/bandwidth_throttler.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mtk/mix.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace {

// A field of a "BandwidthLimit" line: decimal digits (blanks around them
// allowed) that fit in 32 bits.
bool parse_field(const std::string& text, uint32_t* out) {
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  uint64_t v = 0;
  for (size_t i = b; i <= e; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bandwidth_throttler_c::bandwidth_throttler_c() { reset(); }

bandwidth_throttler_c::bandwidth_throttler_c(const bandwidth_throttler_c& other) {
  memcpy(_limits, other._limits, sizeof _limits);
}

bandwidth_throttler_c& bandwidth_throttler_c::operator=(const bandwidth_throttler_c& other) {
  if (&other != this) memcpy(_limits, other._limits, sizeof _limits);
  return *this;
}

bool bandwidth_throttler_c::operator==(const bandwidth_throttler_c& other) const {
  return memcmp(_limits, other._limits, sizeof _limits) == 0;
}

void bandwidth_throttler_c::reset() { memset(_limits, 0, sizeof _limits); }

bool bandwidth_throttler_c::set_bandwidth_for_time_segment(uint32_t day, uint32_t first,
                                                           uint32_t last, int32_t limit) {
  ZKTR_ENTRY("bandwidth_throttler_c::set_bandwidth_for_time_segment");
  if (first >= hours || last >= hours || last < first || day >= days) {
    ZKTR_PRINT(TR_ERROR, "Unable to set bandwidth %d, for time segment [%d, %d] \n", limit,
               static_cast<int>(first), static_cast<int>(last));
    return false;
  }
  for (uint32_t h = first; h <= last; ++h) _limits[day * hours + h] = limit;
  return true;
}

int32_t bandwidth_throttler_c::get_bandwidth_for_hour(uint32_t day, uint32_t hour) const {
  ZKTR_ENTRY("bandwidth_throttler_c::get_bandwidth_for_hour");
  if (hour >= hours || day >= days) {
    ZKTR_PRINT(TR_ERROR, "Unable to get bandwidth for hour %d\n", static_cast<int>(hour));
    return 0;
  }
  return _limits[day * hours + hour];
}

int32_t bandwidth_throttler_c::get_bandwidth_for_time(int64_t time) const {
  ZKTR_ENTRY("bandwidth_throttler_c::get_bandwidth_for_time");
  struct tm lt{};
  if (time >= time_limit || !mix_n::localtime_r(&time, &lt)) {
    ZKTR_PRINT(TR_ERROR, "Unable to convert time %lld to local time\n", static_cast<long long>(time));
    return 0;
  }
  return get_bandwidth_for_hour(static_cast<uint32_t>(lt.tm_wday), static_cast<uint32_t>(lt.tm_hour));
}

bool bandwidth_throttler_c::is_same_time_segment(int64_t a, int64_t b) {
  struct tm ta{}, tb{};
  if (!mix_n::localtime_r(&a, &ta) || !mix_n::localtime_r(&b, &tb)) return false;
  return ta.tm_year == tb.tm_year && ta.tm_mon == tb.tm_mon && ta.tm_wday == tb.tm_wday &&
         ta.tm_hour == tb.tm_hour && ta.tm_min == tb.tm_min;
}

bool bandwidth_throttler_c::apply_cfg_line(const char* line) {
  ZKTR_ENTRY("bandwidth_throttler_c::apply_cfg_line");
  if (!line) return false;
  std::vector<std::string> parts;
  std::string cur;
  for (const char* p = line; *p; ++p) {
    if (*p == ':') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  parts.push_back(cur);
  if (parts.size() < 3) return false;  // not a limit line
  uint32_t f[4] = {0, 0, 0, 0};
  bool ok = parts.size() <= 4;
  for (size_t i = 0; ok && i < parts.size(); ++i) ok = parse_field(parts[i], &f[i]);
  uint32_t first_day = 0, last_day = days - 1, limit = 0, first = 0, count = 0;
  if (ok) {
    if (parts.size() == 4) {
      first_day = last_day = f[0];
      limit = f[1];
      first = f[2];
      count = f[3];
    } else {
      limit = f[0];
      first = f[1];
      count = f[2];
    }
    ok = first < hours && count < hours && first_day < days && limit <= INT32_MAX;
  }
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "Wrong values for Bandwidth Limit in line: %s\n", line);
    return false;
  }
  const int32_t value = static_cast<int32_t>(limit);
  for (uint32_t day = first_day; day <= last_day; ++day) {
    if (first + count > hours) {
      // The hours past midnight are the early hours of the same day.
      set_bandwidth_for_time_segment(day, first, hours - 1, value);
      set_bandwidth_for_time_segment(day, 0, first + count - hours - 1, value);
    } else if (count == 0) {
      // Nothing to set; the setter says so.
      set_bandwidth_for_time_segment(day, first, first == 0 ? UINT32_MAX : first - 1, value);
    } else {
      set_bandwidth_for_time_segment(day, first, first + count - 1, value);
    }
  }
  return true;
}

bool bandwidth_throttler_c::read_cfg() {
  ZKTR_ENTRY("bandwidth_throttler_c::read_cfg");
  cfg_value_c* v = cfg_find_value("BandwidthLimit", nullptr);
  if (!v) return false;
  reset();
  // Every line in order, without moving the value's cursor other readers share.
  for (const std::string& line : v->strings()) apply_cfg_line(line.c_str());
  return true;
}
