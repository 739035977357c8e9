#include "history/history_query.h"

#include "journal/history_record.h"
#include "platform/wall_clock.h"
#include "tlog/zktr.h"

// ---- the result

bool history_query_result_c::append_query_index_range(uint64_t first, uint64_t last) {
  if (_current && _current->last + 1 == first) {
    _current->last = last;
    return true;
  }
  if (_current && last == history_none) return true;
  _pending.push_back(history_index_range_s{first, last});
  _current = &_pending.back();
  return true;
}

bool history_query_result_c::append_key(uint64_t key) {
  if (_current && _current->last + 1 == key) {
    _current->last = key;
    return true;
  }
  _pending.push_back(history_index_range_s{key, key});
  _current = &_pending.back();
  return true;
}

void history_query_result_c::_join(std::list<history_index_range_s>& to, std::list<history_index_range_s>& from) {
  if (!to.empty() && !from.empty() && from.front().first == to.back().last + 1) {
    to.back().last = from.front().last;
    if (from.front().last != history_none) from.pop_front();
  }
  to.splice(to.end(), from);
}

bool history_query_result_c::publish() {
  mtk_lock_c hold(&_lock);
  _join(_published, _pending);
  _current = nullptr;
  return true;
}

bool history_query_result_c::merge(history_query_result_c* other) {
  if (!other || other == this) return false;
  {
    mtk_lock_c hold(&other->_lock);
    _join(_pending, other->_published);
  }
  _current = _pending.empty() ? nullptr : &_pending.back();
  return true;
}

uint64_t history_query_result_c::count() {
  mtk_lock_c hold(&_lock);
  uint64_t n = 0;
  for (const auto& r : _published) n += r.size();
  return n;
}

uint64_t history_query_result_c::locate(uint64_t position, uint64_t* key, uint64_t* last_key) {
  mtk_lock_c hold(&_lock);
  for (const auto& r : _published) {
    if (position >= r.size()) {
      position -= r.size();
      continue;
    }
    const uint64_t k = r.first + position;
    if (key) *key = k;
    if (last_key) *last_key = r.last;
    return r.last - k + 1;
  }
  return 0;
}

uint64_t history_query_result_c::get_keys(uint64_t position, uint64_t count, uint64_t* keys) {
  mtk_lock_c hold(&_lock);
  uint64_t copied = 0;
  for (const auto& r : _published) {
    if (copied == count) break;
    if (position >= r.size()) {
      position -= r.size();
      continue;
    }
    for (uint64_t k = r.first + position; copied < count; ++k) {
      keys[copied++] = k;
      if (k == r.last) break;
    }
    position = 0;
  }
  return copied;
}

void history_query_result_c::clear() {
  mtk_lock_c hold(&_lock);
  _pending.clear();
  _published.clear();
  _current = nullptr;
}

std::vector<history_index_range_s> history_query_result_c::published() {
  mtk_lock_c hold(&_lock);
  return {_published.begin(), _published.end()};
}

// ---- the progress

void history_query_progress_s::reset() {
  processed.store(0);
  start_time.store(static_cast<uint64_t>(plat::wall_time_s()));
  pause.store(false);
  mtk_lock_c hold(&lock);
  matches = candidates = estimate = 0;
  done = ratio = 0;
}

void history_query_progress_s::set_candidates(uint64_t n) {
  mtk_lock_c hold(&lock);
  candidates = n;
}

void history_query_progress_s::update(uint64_t examined, uint64_t kept) {
  const uint64_t seen = processed.fetch_add(examined) + examined;
  const int64_t now = plat::wall_time_s();
  mtk_lock_c hold(&lock);
  ratio = candidates ? static_cast<uint8_t>(seen * 100 / candidates) : 0;
  const int64_t elapsed = now - static_cast<int64_t>(start_time.load());
  estimate = ratio ? static_cast<uint64_t>(elapsed > 0 ? elapsed : 0) * (100 - (ratio > 100 ? 100 : ratio)) / ratio : 0;
  matches += kept;
}

void history_query_progress_s::complete() {
  mtk_lock_c hold(&lock);
  done = 1;
  ratio = 100;
  estimate = 0;
}

bool history_query_progress_s::completed() {
  mtk_lock_c hold(&lock);
  return done != 0;
}

history_query_progress_s::snapshot_s history_query_progress_s::snapshot() {
  mtk_lock_c hold(&lock);
  return snapshot_s{candidates, matches, done, ratio, estimate};
}

// ---- the locator

bool bin_locate_range_c::_search_index(uint64_t first, uint64_t last, bool larger, uint64_t* index) {
  ZKTR_ENTRY("bin_locate_range_c::_search_index");
  uint64_t lo = first, hi = last;
  while (hi != history_none && hi >= lo) {
    const uint64_t mid = larger ? lo + (hi - lo) / 2 : lo + (hi - lo + 1) / 2;
    const void* element = nullptr;
    if (!_list->item(mid, &element)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get value on index %llu from list.\n", static_cast<unsigned long long>(mid));
      return false;
    }
    const int c = _comparer->compare(element);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid - 1;
    } else if (larger) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  *index = larger ? (lo > last ? history_none : lo) : hi;
  return true;
}

bool bin_locate_range_c::search_index(bool larger, uint64_t* index) {
  ZKTR_ENTRY("bin_locate_range_c::search_index");
  uint64_t n = 0;
  if (!_comparer || !_list || !index || !_list->count(&n)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get record count from list.\n");
    return false;
  }
  if (n == 0) {
    ZKTR_PRINT(TR_DEBUG, "Can't find any element, count in sorted index list is 0.\n");
    *index = history_none;
    return true;
  }
  if (!_search_index(0, n - 1, larger, index)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get %s record from list on index range (%llu,%llu).\n",
               larger ? "equal/larger" : "equal/less", 0ull, static_cast<unsigned long long>(n - 1));
    return false;
  }
  return true;
}

bool bin_locate_range_c::search_range(uint64_t* first, uint64_t* last) {
  ZKTR_ENTRY("bin_locate_range_c::search_range");
  uint64_t n = 0;
  if (!_comparer || !_list || !first || !last || !_list->count(&n)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get record count from list.\n");
    return false;
  }
  *first = *last = history_none;
  if (n == 0) {
    ZKTR_PRINT(TR_DEBUG, "Can't find any element, count in sorted index list is 0.\n");
    return true;
  }
  auto read = [&](uint64_t at, int* c) {
    const void* element = nullptr;
    if (!_list->item(at, &element)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get value on index %llu from list.\n", static_cast<unsigned long long>(at));
      ZKTR_PRINT(TR_ERROR, "Failed to get first index from list.\n");
      return false;
    }
    *c = _comparer->compare(element);
    return true;
  };
  uint64_t lo = 0, hi = n - 1, equal = history_none, above = history_none;
  while (hi != history_none && hi >= lo) {
    const uint64_t mid = lo + (hi - lo) / 2;
    int c = 0;
    if (!read(mid, &c)) return false;
    if (c > 0) {
      lo = mid + 1;
    } else {
      if (c == 0) {
        equal = mid;
      } else {
        above = mid;
      }
      hi = mid - 1;
    }
  }
  if (lo >= n || equal == history_none) {
    ZKTR_PRINT(TR_DEBUG, "Can't find any record that equal.\n");
    return true;
  }
  const uint64_t first_equal = lo;
  lo = equal;
  hi = above == history_none ? n - 1 : above;
  while (hi != history_none && hi >= lo) {
    const uint64_t mid = lo + (hi - lo + 1) / 2;
    int c = 0;
    if (!read(mid, &c)) return false;
    if (c < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  *first = first_equal;
  *last = hi;
  return true;
}

// ---- the filters

bool exclude_root_dir_filter_c::create(const undo_filter_c* filter) {
  ZKTR_ENTRY("exclude_root_dir_filter_c::create");
  _excluded.clear();
  _highest = UINT32_MAX;
  if (!filter || !filter->has_excluded_root_dirs()) return true;
  // A record carries a 16-bit root number: the table never grows past that.
  std::vector<uint32_t> ids;
  for (int64_t id = filter->first_excluded_root_dir(); id != -1; id = filter->next_excluded_root_dir()) {
    if (id < 0 || id > 0xFFFF) {
      ZKTR_PRINT(TR_WARNING, "Skip root directory number %lld: no record carries it.\n", static_cast<long long>(id));
      continue;
    }
    ids.push_back(static_cast<uint32_t>(id));
  }
  if (ids.empty()) return true;
  uint32_t highest = 0;
  for (uint32_t id : ids) highest = id > highest ? id : highest;
  _excluded.assign(size_t(highest) + 1, 0);
  for (uint32_t id : ids) _excluded[id] = 1;
  _highest = highest;
  return true;
}

bool exclude_root_dir_filter_c::do_filter(const journal_history_event_c* record) {
  if (!record) return false;
  const uint32_t root = record->root_dir;
  return !(_highest != UINT32_MAX && root <= _highest && _excluded[root]);
}

bool regexp_filter_c::create(const undo_filter_c* filter) {
  ZKTR_ENTRY("regexp_filter_c::create");
  if (!filter) {
    ZKTR_PRINT(TR_ERROR, "NULL parameter in regexp_filter_c::create.\n");
    return false;
  }
  _mode = filter->file_pattern_mode;
  _filter.copy(*filter);
  return true;
}

bool regexp_filter_c::do_filter(const journal_history_event_c* record) {
  if (!record) {
    ZKTR_ENTRY("regexp_filter_c::do_filter");
    ZKTR_PRINT(TR_ERROR, "NULL input parameter in regexp_filter_c::do_filter.\n");
    return false;
  }
  if (record->type == 9 || record->type == 10 || _mode == 1) return true;
  bool match = _filter._is_file_included_in_filter(record->name.c_str());
  if (!match && (record->type == 6 || record->type == 26)) {
    const char* second = record->second_name();
    match = second && _filter._is_file_included_in_filter(second);
  }
  return _mode == 2 ? match : !match;
}

bool history_function_filter_c::create(const undo_filter_c* filter) {
  ZKTR_ENTRY("history_function_filter_c::create");
  if (!filter) {
    ZKTR_PRINT(TR_ERROR, "Invalidate parameter in create().\n");
    return false;
  }
  start_time = filter->min_time;
  end_time = filter->max_time;
  bookmarks_only = filter->view == 4;
  if (filter->has_excluded_root_dirs()) {
    auto f = std::make_unique<exclude_root_dir_filter_c>();
    if (!f->create(filter)) {
      ZKTR_PRINT(TR_ERROR, "Failed to create exclude_root_dir_filter_c filter.\n");
      return false;
    }
    _filters.push_back(std::move(f));
  }
  if (filter->file_pattern_mode != 1) {
    auto f = std::make_unique<regexp_filter_c>();
    if (!f->create(filter)) {
      ZKTR_PRINT(TR_ERROR, "Failed to create regexp_filter_c filter.\n");
      return false;
    }
    _filters.push_back(std::move(f));
  }
  return true;
}

void history_function_filter_c::reset() {
  bookmarks_only = true;
  start_time = end_time = 0;
  _filters.clear();
}

bool history_function_filter_c::get_range_filter(int64_t* start, int64_t* end, bool* bookmarks) const {
  ZKTR_ENTRY("history_function_filter_c::get_range_filter");
  if (end_time != 0 && end_time < start_time) {
    ZKTR_PRINT(TR_ERROR, "Current filter isn't validated. \n");
    return false;
  }
  if (start) *start = start_time;
  if (end) *end = end_time == 0 ? 0x7FFFFFFF : end_time;
  if (bookmarks) *bookmarks = bookmarks_only;
  return true;
}

bool history_function_filter_c::accept(const journal_history_event_c* record) const {
  for (const auto& f : _filters)
    if (!f->do_filter(record)) return false;
  return true;
}
