// Texts of schedules: dates (parsing and validation), points, and the compact
// text of a whole schedule.
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mtk/mix.h"
#include "platform/clock.h"
#include "scenario_conf/week_scheduler.h"
#include "utl/stream.h"

namespace {

const char* const g_month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr uint64_t k_any = week_scheduler_c::date_c::any_value;

// A whole decimal number (digits only, no sign); ANY is not a number.
bool parse_number(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (k_any - 1 - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// "ANY" (exactly) or a number.
bool parse_schedule_field(const std::string& text, uint64_t* out) {
  if (text == "ANY") {
    *out = k_any;
    return true;
  }
  return parse_number(text, out);
}

std::vector<std::string> split_schedule(const std::string& text, const char* separators, bool drop_empty) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (strchr(separators, c)) {
      if (!drop_empty || !cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!drop_empty || !cur.empty()) parts.push_back(cur);
  return parts;
}

std::string two_digits(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%02llu", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// ---- date_c ----

const char* week_scheduler_c::date_c::month_name(uint64_t month) {
  if (month == k_any) return "ANY";
  if (month >= 1 && month <= 12) return g_month_names[month - 1];
  return "";
}

bool week_scheduler_c::date_c::parse_month(const char* text, uint64_t* month) {
  if (!text || !month) return false;
  std::string t(text);
  uint64_t v = 0;
  if (parse_number(t, &v)) {
    if (v < 1 || v > 12) return false;
    *month = v;
    return true;
  }
  if (t == "ANY") {
    *month = k_any;
    return true;
  }
  for (uint64_t i = 0; i < 12; ++i) {
    if (t == g_month_names[i]) {
      *month = i + 1;
      return true;
    }
  }
  return false;
}

bool week_scheduler_c::date_c::is_valid(uint64_t d, uint64_t m, uint64_t y) {
  if (m != k_any && (m < 1 || m > 12)) return false;
  if (d != k_any && (d < 1 || d > 31)) return false;
  if (y != k_any && y <= 1900) return false;
  if (d == k_any && m == k_any && y == k_any) return false;
  if (d == k_any || m == k_any) return true;
  // The calendar decides: local midnight of the date must convert back to
  // the same date (31 Apr fails; 29 Feb of any year is checked in 2000).
  uint64_t year = y == k_any ? 2000 : y;
  struct tm back{};
  bool converted = false;
  if (year - 1900 <= static_cast<uint64_t>(INT_MAX)) {
    int64_t r = local_midnight(d, m, year);
    converted = r != -1 && mix_n::localtime_r(&r, &back);
  }
  if (!converted) {
    int64_t now = plat::wall_now();
    if (!mix_n::localtime_r(&now, &back)) return false;
  }
  return static_cast<uint64_t>(back.tm_year) + 1900 == year &&
         static_cast<uint64_t>(back.tm_mon) + 1 == m && static_cast<uint64_t>(back.tm_mday) == d;
}

bool week_scheduler_c::date_c::set(uint64_t d, uint64_t m, uint64_t y) {
  if (!is_valid(d, m, y)) return false;
  day = d;
  month = m;
  year = y;
  return true;
}

bool week_scheduler_c::date_c::parse(const char* text) {
  if (!text) return false;
  std::string t(text);
  uint64_t d = 0, m = 0, y = 0;
  if (t.find(':') != std::string::npos || t.find('.') != std::string::npos) {
    // day:month:year or day.month.year, numbers or ANY.
    std::vector<std::string> parts = split_schedule(t, ":.", false);
    if (parts.size() != 3 || !parse_schedule_field(parts[0], &d) || !parse_schedule_field(parts[1], &m) ||
        !parse_schedule_field(parts[2], &y))
      return false;
  } else {
    // Three words: day, month (number, ANY or name), year.
    std::vector<std::string> parts = split_schedule(t, " \t", true);
    if (parts.size() != 3 || !parse_schedule_field(parts[0], &d) ||
        !parse_month(parts[1].c_str(), &m) || !parse_schedule_field(parts[2], &y))
      return false;
  }
  return set(d, m, y);
}

std::string week_scheduler_c::date_c::as_string() const {
  std::string s = day == k_any ? "ANY" : std::to_string(day);
  s += ' ';
  s += month_name(month);
  s += ' ';
  s += year == k_any ? "ANY" : std::to_string(year);
  return s;
}

// ---- day_s ----

std::string week_scheduler_c::day_s::as_string() const {
  std::string s;
  if (const char* name = day_name(weekday)) {
    s += name;
    s += ':';
  }
  s += std::to_string(hour) + ":" + two_digits(minute);
  if (second != 0) s += ":" + two_digits(second);
  return s;
}

// ---- the compact text ----

std::string week_scheduler_c::_day_text(const std::vector<day_s>& points) {
  std::vector<int64_t> t;
  for (const auto& p : points) t.push_back(p.day_seconds());
  const size_t n = t.size();
  if (n == 0) return std::string();
  bool whole_hours = true, whole_minutes = true;
  for (int64_t s : t) {
    if (s % 3600 != 0) whole_hours = false;
    if (s % 60 != 0) whole_minutes = false;
  }
  auto time_text = [&](int64_t s) {
    std::string r = std::to_string(s / 3600) + ":";
    if (whole_hours) return r + "00";
    r += two_digits(static_cast<uint64_t>(s / 60 % 60));
    if (!whole_minutes) r += ":" + two_digits(static_cast<uint64_t>(s % 60));
    return r;
  };
  int64_t step = 0;
  if (n > 2) {
    step = t[1] - t[0];
    for (size_t k = 2; k < n; ++k)
      if (t[k] - t[k - 1] != step) step = 0;
  }
  if (n == 1) return time_text(t[0]);
  if (step == 0) {
    std::string r;
    for (size_t k = 0; k < n; ++k) r += (k ? "," : "") + time_text(t[k]);
    return r;
  }
  int64_t m = step / 60;
  std::string r = "every ";
  if (m == 1)
    r += "minute";
  else if (m < 60)
    r += std::to_string(m) + "min";
  else if (m == 60)
    r += "hour";
  else if (m % 60 != 0)
    r += std::to_string(step / 3600) + ":" + two_digits(static_cast<uint64_t>(m % 60)) + "min";
  else
    r += std::to_string(step / 3600) + "hrs";
  if (t[0] != 0) r += " from " + time_text(t[0]);
  if (t[n - 1] + step <= day_seconds_count - 1) r += " till " + time_text(t[n - 1]);
  return r;
}

void week_scheduler_c::dump(utl_stream_c& out) const {
  multi_reader_lock_c l(_lock);
  out.truncate(0);
  if (!_has_any_time()) {
    out << "Not Set ";
  } else {
    out << "TimeTable\n";
    for (int32_t i = 0; i < 7; ++i) {
      if (_time_table[i].empty()) continue;
      out << "\t[" << day_name(i) << ":" << _day_text(_time_table[i]).c_str() << "]\n";
    }
  }
  if (!_exclude_dates.empty()) {
    out << "\nExcludeDates\n";
    for (const auto& d : _exclude_dates) out << "\t" << d.as_string().c_str() << "\n";
  }
}
