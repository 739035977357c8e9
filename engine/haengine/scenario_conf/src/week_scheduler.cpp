#include "scenario_conf/week_scheduler.h"

#include <strings.h>

#include <algorithm>
#include <ctime>
#include <iterator>

#include "mtk/mix.h"
#include "platform/clock.h"
#include "tlog/zktr.h"

namespace {

const char* const g_day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

constexpr int64_t k_week = week_scheduler_c::week_seconds_count;
constexpr int64_t k_day = week_scheduler_c::day_seconds_count;

bool valid_weekday(int32_t weekday) { return weekday >= 0 && weekday < 7; }

// Inserts in order; nothing when an equal element is there.
template <class T>
void insert_sorted(std::vector<T>& a, const T& v) {
  if (a.empty() || a.back() < v) {
    a.push_back(v);
    return;
  }
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (*it == v) return;
    if (v < *it) {
      a.insert(it, v);
      return;
    }
  }
}

// Inserts all of more in order, without duplicates: one sort and one merge,
// where inserting one by one would cost the square of the count.
template <class T>
void insert_all_sorted(std::vector<T>& a, std::vector<T> more) {
  if (more.empty()) return;
  std::sort(more.begin(), more.end());
  more.erase(std::unique(more.begin(), more.end()), more.end());
  std::vector<T> out;
  out.reserve(a.size() + more.size());
  std::set_union(a.begin(), a.end(), more.begin(), more.end(), std::back_inserter(out));
  a.swap(out);
}

template <class T>
void erase_equal(std::vector<T>& a, const T& v) {
  auto it = std::find(a.begin(), a.end(), v);
  if (it != a.end()) a.erase(it);
}

}  // namespace

// ---- day_s ----

week_scheduler_c::day_s::day_s(uint64_t s, uint64_t m, uint64_t h, int32_t wd)
    : second(s), minute(m), hour(h), weekday(wd) {}

week_scheduler_c::day_s::day_s(int64_t seconds) {
  int64_t w = seconds % k_week;
  if (w < 0) w += k_week;
  second = static_cast<uint64_t>(w % 60);
  minute = static_cast<uint64_t>(w / 60 % 60);
  hour = static_cast<uint64_t>(w / 3600 % 24);
  weekday = static_cast<int32_t>(w / k_day);
}

int64_t week_scheduler_c::day_s::week_seconds() const {
  return ((static_cast<int64_t>(weekday) * 24 + static_cast<int64_t>(hour)) * 60 +
          static_cast<int64_t>(minute)) * 60 + static_cast<int64_t>(second);
}

int64_t week_scheduler_c::day_s::day_seconds() const {
  return static_cast<int64_t>(hour * 3600 + minute * 60 + second);
}

week_scheduler_c::day_s week_scheduler_c::day_s::operator+(int64_t n) const {
  return day_s((week_seconds() + n % k_week) % k_week);
}

week_scheduler_c::day_s week_scheduler_c::day_s::operator-(int64_t n) const {
  return day_s(week_seconds() - n % k_week);
}

void week_scheduler_c::day_s::set_day_time(int64_t seconds, int32_t wd) {
  int64_t s = seconds % k_day;
  if (s < 0) s += k_day;
  hour = static_cast<uint64_t>(s / 3600);
  minute = static_cast<uint64_t>(s / 60 % 60);
  second = static_cast<uint64_t>(s % 60);
  if (wd != no_weekday) weekday = wd;
}

int week_scheduler_c::day_s::compare(const day_s& o) const {
  if (weekday != o.weekday) return weekday < o.weekday ? -1 : 1;
  if (hour != o.hour) return hour < o.hour ? -1 : 1;
  if (minute != o.minute) return minute < o.minute ? -1 : 1;
  if (second != o.second) return second < o.second ? -1 : 1;
  return 0;
}

// ---- date_c ----

bool week_scheduler_c::date_c::from_time(int64_t time) {
  ZKTR_ENTRY("week_scheduler_c::date_c::from_time");
  if (time <= 0) time = plat::wall_now();
  struct tm t{};
  if (!mix_n::localtime_r(&time, &t)) {
    ZKTR_PRINT(TR_ERROR, "Unable to convert time %lld to local time\n", static_cast<long long>(time));
    return false;
  }
  year = static_cast<uint64_t>(t.tm_year) + 1900;
  month = static_cast<uint64_t>(t.tm_mon) + 1;
  day = static_cast<uint64_t>(t.tm_mday);
  return true;
}

int64_t week_scheduler_c::date_c::to_time() const {
  if (year < 1900 || year - 1900 > 1000000 || month < 1 || month > 12 || day < 1 || day > 31)
    return 0;
  const int64_t r = local_midnight(day, month, year);
  return r < 0 ? 0 : r;
}

int64_t week_scheduler_c::date_c::local_midnight(uint64_t day, uint64_t month, uint64_t year) {
  struct tm t{};
  t.tm_year = static_cast<int>(year - 1900);
  t.tm_mon = static_cast<int>(month - 1);
  t.tm_mday = static_cast<int>(day);
  t.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&t));
}

int32_t week_scheduler_c::date_c::weekday() const {
  int64_t t = to_time();
  struct tm lt{};
  if (!mix_n::localtime_r(&t, &lt)) return no_weekday;
  return lt.tm_wday;
}

int week_scheduler_c::date_c::compare(const date_c& o) const {
  if (year != o.year) return year < o.year ? -1 : 1;
  if (month != o.month) return month < o.month ? -1 : 1;
  if (day != o.day) return day < o.day ? -1 : 1;
  return 0;
}

// ---- week_scheduler_c ----

struct week_scheduler_c::snapshot_s {
  std::vector<date_c> dates;
  std::vector<day_s> table[7];
};

week_scheduler_c::snapshot_s week_scheduler_c::_snapshot() const {
  multi_reader_lock_c l(_lock);
  snapshot_s s;
  s.dates = _exclude_dates;
  for (int i = 0; i < 7; ++i) s.table[i] = _time_table[i];
  return s;
}

week_scheduler_c::week_scheduler_c(const week_scheduler_c& other) { *this = other; }

week_scheduler_c& week_scheduler_c::operator=(const week_scheduler_c& other) {
  if (&other == this) return *this;
  // The source is read under its own lock into a copy first, so that the two
  // locks are never held together.
  snapshot_s s = other._snapshot();
  single_writer_lock_c l(_lock);
  _exclude_dates = std::move(s.dates);
  for (int i = 0; i < 7; ++i) _time_table[i] = std::move(s.table[i]);
  return *this;
}

bool week_scheduler_c::operator==(const week_scheduler_c& other) const {
  if (&other == this) return true;
  snapshot_s s = other._snapshot();
  multi_reader_lock_c l(_lock);
  if (s.dates != _exclude_dates) return false;
  for (int i = 0; i < 7; ++i)
    if (s.table[i] != _time_table[i]) return false;
  return true;
}

void week_scheduler_c::_add_time(const day_s& point) {
  if (!valid_weekday(point.weekday)) return;
  insert_sorted(_time_table[point.weekday], point);
}

void week_scheduler_c::add_time(const day_s& point) {
  single_writer_lock_c l(_lock);
  _add_time(point);
}

void week_scheduler_c::_add_times(std::vector<day_s> points) {
  std::vector<day_s> by_day[7];
  for (const day_s& p : points)
    if (valid_weekday(p.weekday)) by_day[p.weekday].push_back(p);
  for (int i = 0; i < 7; ++i) insert_all_sorted(_time_table[i], std::move(by_day[i]));
}

void week_scheduler_c::add_times(std::vector<day_s> points) {
  single_writer_lock_c l(_lock);
  _add_times(std::move(points));
}

bool week_scheduler_c::has_time(const day_s& point) const {
  if (!valid_weekday(point.weekday)) return false;
  multi_reader_lock_c l(_lock);
  const auto& a = _time_table[point.weekday];
  return std::find(a.begin(), a.end(), point) != a.end();
}

void week_scheduler_c::remove_time(const day_s& point) {
  if (!valid_weekday(point.weekday)) return;
  single_writer_lock_c l(_lock);
  erase_equal(_time_table[point.weekday], point);
}

void week_scheduler_c::clear_time_table() {
  single_writer_lock_c l(_lock);
  for (auto& a : _time_table) a.clear();
}

void week_scheduler_c::clear() {
  single_writer_lock_c l(_lock);
  _exclude_dates.clear();
  for (auto& a : _time_table) a.clear();
}

void week_scheduler_c::_add_exclude_date(const date_c& date) { insert_sorted(_exclude_dates, date); }

void week_scheduler_c::add_exclude_date(const date_c& date) {
  single_writer_lock_c l(_lock);
  _add_exclude_date(date);
}

void week_scheduler_c::_add_exclude_dates(std::vector<date_c> dates) {
  insert_all_sorted(_exclude_dates, std::move(dates));
}

void week_scheduler_c::add_exclude_dates(std::vector<date_c> dates) {
  single_writer_lock_c l(_lock);
  _add_exclude_dates(std::move(dates));
}

bool week_scheduler_c::has_exclude_date(const date_c& date) const {
  multi_reader_lock_c l(_lock);
  return std::find(_exclude_dates.begin(), _exclude_dates.end(), date) != _exclude_dates.end();
}

void week_scheduler_c::remove_exclude_date(const date_c& date) {
  single_writer_lock_c l(_lock);
  erase_equal(_exclude_dates, date);
}

uint64_t week_scheduler_c::exclude_date_count() const {
  multi_reader_lock_c l(_lock);
  return _exclude_dates.size();
}

week_scheduler_c::date_c week_scheduler_c::get_exclude_date(uint64_t index) const {
  ZKTR_ENTRY("value_array_ct<TV>::at");
  multi_reader_lock_c l(_lock);
  if (index >= _exclude_dates.size()) {
    ZKTR_PRINT(TR_ERROR, "value_array_ct(last = %d), received index %d\n",
               static_cast<int>(_exclude_dates.size()) - 1, static_cast<int>(index));
    return date_c();
  }
  return _exclude_dates[index];
}

// Called with the lock held (or by an owner without concurrent writers).
bool week_scheduler_c::_is_excluded(int64_t time) const {
  if (_exclude_dates.empty()) return false;
  struct tm lt{};
  if (!mix_n::localtime_r(&time, &lt)) return false;
  date_c d;
  d.year = static_cast<uint64_t>(lt.tm_year) + 1900;
  d.month = static_cast<uint64_t>(lt.tm_mon) + 1;
  d.day = static_cast<uint64_t>(lt.tm_mday);
  // Dates with an ANY part never equal a calendar date.
  return std::binary_search(_exclude_dates.begin(), _exclude_dates.end(), d);
}

bool week_scheduler_c::is_excluded(int64_t time) const {
  if (time <= 0) time = plat::wall_now();
  multi_reader_lock_c l(_lock);
  return _is_excluded(time);
}

bool week_scheduler_c::_has_any_time() const {
  for (const auto& a : _time_table)
    if (!a.empty()) return true;
  return false;
}

bool week_scheduler_c::has_time_table() const {
  multi_reader_lock_c l(_lock);
  return _has_any_time();
}

uint64_t week_scheduler_c::time_count(int32_t weekday) const {
  multi_reader_lock_c l(_lock);
  if (valid_weekday(weekday)) return _time_table[weekday].size();
  if (weekday != no_weekday) return 0;
  uint64_t n = 0;
  for (const auto& a : _time_table) n += a.size();
  return n;
}

week_scheduler_c::day_s week_scheduler_c::get_time(uint64_t index) const {
  multi_reader_lock_c l(_lock);
  for (const auto& a : _time_table) {
    if (index < a.size()) return a[index];
    index -= a.size();
  }
  return day_s();
}

uint64_t week_scheduler_c::count_times_in_slot(int32_t weekday, uint64_t slot) const {
  if (!valid_weekday(weekday) || slot >= k_day / 600) return 0;
  multi_reader_lock_c l(_lock);
  int64_t from = static_cast<int64_t>(slot) * 600;
  uint64_t n = 0;
  for (const auto& p : _time_table[weekday])
    if (p.day_seconds() >= from && p.day_seconds() < from + 600) ++n;
  return n;
}

void week_scheduler_c::add_periodic_times(const day_s& start, uint64_t period) {
  if (!valid_weekday(start.weekday) || period == 0) return;
  int64_t n = static_cast<int64_t>(period % static_cast<uint64_t>(k_week));
  single_writer_lock_c l(_lock);
  for (auto& a : _time_table) a.clear();
  _add_time(start);
  if (n == 0) return;
  int64_t k = k_week / n;
  int64_t offset = start.week_seconds();
  for (int64_t i = 0; i < k; ++i) {
    offset = (offset + n) % k_week;
    _add_time(day_s(offset));
  }
}

int64_t week_scheduler_c::get_next_time(int64_t t, uint64_t* offs_back, uint64_t* time_to_next) const {
  ZKTR_ENTRY("week_scheduler_c::get_next_time");
  multi_reader_lock_c l(_lock);
  if (!_has_any_time()) return -1;
  if (t <= 0) t = plat::wall_now();
  struct tm lt{};
  if (!mix_n::localtime_r(&t, &lt)) {
    ZKTR_PRINT(TR_ERROR, "Unable to convert time %lld to local time\n", static_cast<long long>(t));
    return -1;
  }
  const int32_t w = lt.tm_wday;
  const int64_t now_s = static_cast<int64_t>(lt.tm_hour) * 3600 + lt.tm_min * 60 + lt.tm_sec;
  int64_t prev_s = now_s;
  int64_t next_s = 0;
  int64_t back = -1;  // days back to the previous point; -1 while not found
  int64_t ahead = 0;
  // Each run of excluded days is at most as long as the number of stored
  // dates, so these many days always reach a day with points.
  const int64_t day_limit = 7 * (static_cast<int64_t>(_exclude_dates.size()) + 2);
  // A point names a local wall-clock time: the day `days` from t's date at
  // `seconds` of that day, through the local-time conversion, so that a day
  // of 23 or 25 hours (a change of daylight-saving time) keeps the hour.
  // -1 when it does not convert.
  auto local_at = [&lt](int64_t days, int64_t seconds) -> int64_t {
    struct tm d{};
    d.tm_year = lt.tm_year;
    d.tm_mon = lt.tm_mon;
    d.tm_mday = lt.tm_mday + static_cast<int>(days);
    d.tm_hour = static_cast<int>(seconds / 3600);
    d.tm_min = static_cast<int>(seconds / 60 % 60);
    d.tm_sec = static_cast<int>(seconds % 60);
    d.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&d));
  };

  bool next_found = false;
  const auto& today = _time_table[w];
  if (!today.empty() && !_is_excluded(t)) {
    for (size_t k = 0; k < today.size(); ++k) {
      int64_t s = today[k].day_seconds();
      if (s < now_s) {
        prev_s = s;
        back = 0;
      } else if (s > now_s) {
        next_s = s;
        next_found = true;
        break;
      } else {
        prev_s = s;
        back = 0;
        if (k + 1 < today.size()) {
          next_s = today[k + 1].day_seconds();
          next_found = true;
        }
        break;
      }
    }
  }

  if (!next_found) {
    for (ahead = 1; ahead <= day_limit; ++ahead) {
      const auto& a = _time_table[(w + ahead) % 7];
      if (!a.empty() && !_is_excluded(local_at(ahead, now_s))) {
        next_s = a.front().day_seconds();
        next_found = true;
        break;
      }
    }
    if (!next_found) {
      ZKTR_PRINT(TR_ERROR, "No day with time points within %lld days\n",
                 static_cast<long long>(day_limit));
      return -1;
    }
  }

  if (back < 0) {
    for (back = 1; back <= day_limit; ++back) {
      const int64_t day_time = local_at(-back, now_s);
      if (day_time < 0) break;  // nothing before 1970: the previous point stays t's own time
      const auto& a = _time_table[((w - back) % 7 + 7) % 7];
      if (!a.empty() && !_is_excluded(day_time)) {
        prev_s = a.back().day_seconds();
        break;
      }
    }
    if (back > day_limit) back = day_limit;
  }

  int64_t since = back * k_day + now_s - prev_s;
  int64_t until = ahead * k_day + next_s - now_s;
  // A time the change skips or repeats may convert to one on the wrong side
  // of t: the plain day arithmetic stands then.
  const int64_t previous = local_at(-back, prev_s);
  const int64_t next = local_at(ahead, next_s);
  if (previous != -1 && previous <= t) since = t - previous;
  if (next != -1 && next > t) until = next - t;
  if (offs_back) *offs_back = static_cast<uint64_t>(since);
  if (time_to_next) *time_to_next = static_cast<uint64_t>(until);
  return t + until;
}

bool week_scheduler_c::get_period(day_s* first, uint64_t* period, day_s* stop) const {
  multi_reader_lock_c l(_lock);
  std::vector<int64_t> o;
  for (const auto& a : _time_table)
    for (const auto& p : a) o.push_back(p.week_seconds());
  if (period) *period = 0;
  const size_t n = o.size();
  if (n <= 2) return false;
  auto gap = [&](size_t k) {
    size_t k1 = (k + 1) % n;
    return k1 == 0 ? o[0] + k_week - o[k] : o[k1] - o[k];
  };
  // Whether the n - 1 gaps from point i on are equal; otherwise the index of
  // the point after the first differing gap.
  auto even_from = [&](size_t i, size_t* fail) {
    int64_t candidate = gap(i);
    for (size_t k = 1; k + 1 < n; ++k) {
      size_t idx = (i + k) % n;
      if (gap(idx) != candidate) {
        *fail = idx + 1;
        return false;
      }
    }
    return true;
  };
  size_t fail = 0;
  size_t start = 0;
  bool ok = even_from(0, &fail);
  if (!ok) {
    size_t ignored = 0;
    if (fail > 2 && fail < n) {
      start = fail;
      ok = even_from(start, &ignored);
    } else {
      for (start = 1; start <= 2 && !ok; ++start) ok = even_from(start, &ignored);
      --start;
    }
  }
  if (!ok) return false;
  if (first) *first = day_s(o[start]);
  if (period) *period = static_cast<uint64_t>(gap(start));
  if (stop) *stop = day_s(o[(start + n - 1) % n]);
  return true;
}

void week_scheduler_c::merge(const week_scheduler_c& other) {
  snapshot_s s = other._snapshot();
  single_writer_lock_c l(_lock);
  _add_exclude_dates(std::move(s.dates));
  for (int i = 0; i < 7; ++i) insert_all_sorted(_time_table[i], std::move(s.table[i]));
}

int64_t week_scheduler_c::local_week_offset(int64_t time) {
  struct tm lt{};
  if (!mix_n::localtime_r(&time, &lt)) return 0;
  return ((static_cast<int64_t>(lt.tm_wday) * 24 + lt.tm_hour) * 60 + lt.tm_min) * 60 + lt.tm_sec;
}

const char* week_scheduler_c::day_name(int32_t weekday) {
  return valid_weekday(weekday) ? g_day_names[weekday] : nullptr;
}

int32_t week_scheduler_c::day_index(const char* name) {
  if (!name) return no_weekday;
  for (int32_t i = 0; i < 7; ++i)
    if (strcasecmp(name, g_day_names[i]) == 0) return i;
  return no_weekday;
}
