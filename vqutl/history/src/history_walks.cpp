// The walks over all statistic records: removal, rewind, removal sets, the
// query's time-range stage, the summary and the event-time lookup.
#include <algorithm>

#include "history/history_repository.h"
#include "history/history_stat.h"
#include "tlog/zktr.h"

namespace {


// Closes the statistics files whatever way a walk ends.
struct walk_close_s {
  journal_history_statistic_c* stat;
  ~walk_close_s() { stat->_close(); }
};

}  // namespace

int journal_history_statistics_manager_c::index_range_comparer_c::compare(const void* element) {
  const uint64_t v = *static_cast<const uint32_t*>(element);
  return v < _low ? 1 : v > _high ? -1 : 0;
}

bool journal_history_statistics_manager_c::index_range_list_c::count(uint64_t* n) {
  *n = _values.size();
  return true;
}

bool journal_history_statistics_manager_c::index_range_list_c::item(uint64_t index, const void** element) {
  if (index >= _values.size()) return false;
  *element = &_values[index];
  return true;
}

void journal_history_statistics_manager_c::drop_all() {
  removed_index.disable(record_count);
  if (!removed_index.empty()) {
    // A record count below the valid range (a damaged record): nothing stays valid.
    removed_index.first = 0;
    removed_index.last = UINT32_MAX;
  }
  first_time = last_time = 0;
  first_event_id = last_event_id = history_none;
  const uint32_t dropped = bookmarks.drop_before(record_count);
  events = dropped > events ? 0 : events - dropped;
}

bool journal_history_statistics_manager_c::cut_to(uint32_t n, journal_history_events_manager_c* events_manager) {
  ZKTR_ENTRY("journal_history_statistics_manager_c::cut_to");
  if (n >= record_count) return true;
  // Records appended later land at these indexes and are valid.
  if (removed_index.has_bitmap)
    for (uint32_t i = n; i <= removed_index_statistic_c::max_index; ++i)
      removed_index.bitmap[i / 8] = static_cast<uint8_t>(removed_index.bitmap[i / 8] & ~(1u << (i % 8)));
  record_count = n;
  if (!removed_index.empty() && n > 0 && removed_index.first < n) {
    removed_index.narrow(removed_index.first, std::min(removed_index.last, n - 1));
  } else {
    removed_index.first = 0;
    removed_index.last = UINT32_MAX;
  }
  if (removed_index.empty()) {
    rewind_all();
  } else if (!_take_edge(false, events_manager, "Fail to search specified index %u during cut.\n")) {
    return false;
  }
  if (!save_removed_stat()) {
    ZKTR_PRINT(TR_ERROR, "Failed to save removed stat during cut.\n");
    return false;
  }
  return true;
}

void journal_history_statistics_manager_c::rewind_all() {
  ZKTR_ENTRY("journal_history_statistics_manager_c::rewind_all");
  if (removed_index.empty())
    ZKTR_PRINT(TR_DEBUG, "Some records have been rewinded in seq %d. current valid index is %u. new one is %u\n",
               static_cast<int>(sequence), removed_index.last, UINT32_MAX);
  removed_index.first = 0;
  removed_index.last = UINT32_MAX;
  first_time = last_time = 0;
  first_event_id = last_event_id = history_none;
  events = bookmarks.count > events ? 0 : events - bookmarks.count;
  bookmarks.drop_after(UINT32_MAX);
}

void journal_history_statistics_manager_c::set_edge(bool first_edge, uint32_t index, int64_t time, uint64_t id) {
  int64_t& edge_time = first_edge ? first_time : last_time;
  int64_t& other_time = first_edge ? last_time : first_time;
  uint64_t& edge_id = first_edge ? first_event_id : last_event_id;
  uint64_t& other_id = first_edge ? last_event_id : first_event_id;
  edge_time = time;
  if (time == 0) other_time = 0;
  edge_id = id;
  if (id == history_none) other_id = history_none;
  const uint32_t dropped = first_edge ? bookmarks.drop_before(index) : bookmarks.drop_after(index);
  events = dropped > events ? 0 : events - dropped;
}

bool journal_history_statistics_manager_c::_take_edge(bool first_edge, journal_history_events_manager_c* events_manager,
                                                     const char* failure) {
  ZKTR_ENTRY("journal_history_statistics_manager_c::_take_edge");
  const uint32_t at = first_edge ? removed_index.first : removed_index.last;
  uint64_t time = 0, id = 0;
  if (!events_manager->search_specified_event(sequence, at, &time, &id)) {
    ZKTR_PRINT(TR_ERROR, failure, at);
    return false;
  }
  set_edge(first_edge, at, static_cast<int64_t>(time), id);
  return true;
}

journal_history_statistic_c* journal_history_statistics_manager_c::_skip_empty(bool forward) {
  journal_history_statistic_c* s = this;
  while (s && empty()) s = forward ? get_next() : get_prev();
  return s;
}

bool journal_history_statistics_manager_c::remove_files(journal_history_events_manager_c* events_manager) {
  ZKTR_ENTRY("journal_history_statistics_manager_c::remove_files");
  if (is_missing()) {
    ZKTR_PRINT(TR_NOTE, "Fail to find statistic information.\n");
    return true;
  }
  bool any_valid = false;
  {
    walk_close_s closing{this};
    if (!_open(true)) return false;
    for (journal_history_statistic_c* s = get_first(); s; s = get_next()) {
      if (!empty()) {
        any_valid = true;
        break;
      }
      if (!events_manager->remove_history_file(sequence) || !remove_up_until_on_file()) {
        ZKTR_PRINT(TR_ERROR, "Failed to save removed stat.\n");
        return false;
      }
    }
  }
  return any_valid || remove();
}

bool journal_history_statistics_manager_c::_up_until_in_statistic(bool forward, uint64_t event_id,
                                                                  journal_history_events_manager_c* events_manager) {
  ZKTR_ENTRY("journal_history_statistics_manager_c::_up_until_in_statistic");
  const char* const verb = forward ? "remove" : "rewind";
  uint32_t index = 0;
  uint64_t found = 0, near_time = 0, near_id = 0;
  const bool located =
      forward ? events_manager->_search_last_invalid_event_on_history_file(
                    sequence, removed_index.first, removed_index.last, event_id, &index, &found, &near_time, &near_id)
              : events_manager->_search_first_invalid_event_on_history_file(
                    sequence, removed_index.first, removed_index.last, event_id, &index, &found, &near_time, &near_id);
  if (!located) {
    ZKTR_PRINT(TR_ERROR, "Fail to search %s invalid index %llu during %s up until.\n", forward ? "last" : "first",
               static_cast<unsigned long long>(event_id), verb);
    return false;
  }
  if (found != event_id) {
    ZKTR_PRINT(TR_DEBUG,
               "Doesn't find exact invalid id %llu in %u history file during %s up until. Nearby id is %llu. \n",
               static_cast<unsigned long long>(event_id), sequence, verb, static_cast<unsigned long long>(found));
    return false;
  }
  if (forward) {
    removed_index.disable(index + 1);
  } else {
    removed_index.rewind(index - 1);
    // The undone records stay invalid when appending goes on in this file: the
    // next update moves the valid range's end past them.
    if (record_count > index) removed_index.mark_removed(index, std::min(record_count - 1, removed_index.max_index));
  }
  if (removed_index.empty()) {
    forward ? drop_all() : rewind_all();
    return true;
  }
  return _take_edge(forward, events_manager,
                    forward ? "Fail to search specified index %u during remove up until.\n"
                            : "Fail to search specified index %u during rewind up until.\n");
}

// Removal walks forward from the oldest record and drops what comes up to the
// event; rewind walks backward from the newest and drops what comes after it.
bool journal_history_statistics_manager_c::_up_until_event_id(bool forward, uint64_t event_id,
                                                              journal_history_events_manager_c* events_manager) {
  ZKTR_ENTRY("journal_history_statistics_manager_c::_up_until_event_id");
  const char* const verb = forward ? "remove" : "rewind";
  if (is_missing()) {
    ZKTR_PRINT(TR_ERROR, "Fail to find statistic information.\n");
    return false;
  }
  walk_close_s closing{this};
  if (!_open(false)) return false;
  // Emptied records in the middle of the history (ids all ones) are passed
  // over: the walk goes on to the records that still hold ids.
  // A removal starts where the last one found records still there; a file
  // cut shorter since then is walked from its start.
  journal_history_statistic_c* s = forward ? _read_at(_removal_from) : get_last();
  if (!s && forward) s = get_first();
  s = s ? _skip_empty(forward) : nullptr;
  // Only emptied records lie before the first record with ids.
  if (s && forward) _removal_from = _position;
  bool hit = false;
  while (s && (forward ? event_id >= first_event_id : event_id <= last_event_id)) {
    const uint64_t far_edge = forward ? last_event_id : first_event_id;
    const bool whole = forward ? event_id >= far_edge : event_id <= far_edge;
    if (whole) {
      forward ? drop_all() : rewind_all();
      hit = hit || event_id == far_edge;
    } else {
      if (!_up_until_in_statistic(forward, event_id, events_manager)) return false;
      hit = true;
    }
    if (!save_removed_stat()) {
      ZKTR_PRINT(TR_ERROR, "Failed to save removed stat during %s up until.\n", verb);
      return false;
    }
    // Removal keeps an emptied file that appending still fills; rewind drops it.
    const bool file_done = !forward || record_count >= journal_history_file_c::max_records;
    if (empty() && file_done &&
        (!events_manager->remove_history_file(sequence) ||
         !(forward ? remove_up_until_on_file() : rewind_up_until_on_file()))) {
      ZKTR_PRINT(TR_ERROR, forward ? "Failed to remove up until on files..\n" : "Failed to rewind up until on files.\n");
      return false;
    }
    if (!whole) return true;
    s = (forward ? get_next() : get_prev()) ? _skip_empty(forward) : nullptr;
    if (s && forward) _removal_from = _position;
  }
  if (hit) return true;
  ZKTR_PRINT(TR_ERROR, "Can't find exact invalid event_id %llu.\n", static_cast<unsigned long long>(event_id));
  return false;
}

bool journal_history_statistics_manager_c::remove_up_until_event_id(
    uint64_t event_id, journal_history_events_manager_c* events_manager) {
  return _up_until_event_id(true, event_id, events_manager);
}

bool journal_history_statistics_manager_c::rewind_up_until_event_id(
    uint64_t event_id, journal_history_events_manager_c* events_manager) {
  return _up_until_event_id(false, event_id, events_manager);
}

bool journal_history_statistics_manager_c::_remove_events_in_statistic(
    uint32_t a, uint32_t b, journal_history_events_manager_c* events_manager) {
  ZKTR_ENTRY("journal_history_statistics_manager_c::_remove_events_on_failin_stat_update");
  if (!removed_index.mark_removed(a, b)) return false;
  if (removed_index.empty()) {
    rewind_all();
    return true;
  }
  const char* failure = "Fail to search specified index %u during remove events.\n";
  return _take_edge(true, events_manager, failure) && _take_edge(false, events_manager, failure);
}

bool journal_history_statistics_manager_c::remove_events(history_query_result_c* set,
                                                         journal_history_events_manager_c* events_manager) {
  ZKTR_ENTRY("journal_history_statistics_manager_c::remove_events");
  if (is_missing()) {
    ZKTR_PRINT(TR_ERROR, "Fail to find statistic information.\n");
    return false;
  }
  if (!set) return false;
  walk_close_s closing{this};
  if (!_open(false)) return false;
  uint64_t position = 0, key = 0, last_key = 0;
  uint64_t left = set->locate(position, &key, &last_key);
  bool changed = false;
  journal_history_statistic_c* s = get_first() ? _skip_empty() : nullptr;
  while (left != 0 && s) {
    const auto range_sequence = static_cast<uint32_t>(key >> 32);
    if (sequence < range_sequence) {
      if (changed && !save_removed_stat()) {
        ZKTR_PRINT(TR_ERROR, "Failed to save removed stat.\n");
        return false;
      }
      changed = false;
      s = get_next() ? _skip_empty() : nullptr;
      continue;
    }
    if (sequence == range_sequence && !empty()) {
      const auto a = static_cast<uint32_t>(key);
      auto b = static_cast<uint32_t>(last_key);
      if (b >= record_count) {
        ZKTR_PRINT(TR_ERROR,
                   "During removing events, end_ind %u isn't less than event number %u in current sequence %u "
                   "statistic.\n",
                   b, record_count, sequence);
        b = record_count - 1;
      }
      if (a <= b && !_remove_events_in_statistic(a, b, events_manager)) return false;
      changed = true;
    }
    position += left;
    left = set->locate(position, &key, &last_key);
  }
  if (changed && !save_removed_stat()) {
    ZKTR_PRINT(TR_ERROR, "Failed to save removed stat.\n");
    return false;
  }
  return true;
}

bool journal_history_statistics_manager_c::_query_record(journal_history_events_manager_c* events_manager,
                                                         int64_t t0, int64_t t1, bool bookmarks_only,
                                                         history_query_result_c* into) {
  ZKTR_ENTRY("journal_history_statistics_manager_c::_query_by_range_filter_on_statistic");
  // The time range within the file.
  uint32_t start = removed_index.first, end = removed_index.last;
  // An edge whose time lies outside the range is searched for in the file.
  auto locate = [&](bool first_edge, int64_t edge_time, int64_t t, uint32_t* at) {
    if (edge_time >= t0 && edge_time <= t1) return true;
    uint64_t found = 0;
    if (events_manager->search_in_history_file(sequence, removed_index.first, removed_index.last,
                                               static_cast<uint64_t>(t), first_edge, at, &found))
      return true;
    ZKTR_PRINT(TR_ERROR,
               first_edge ? "Failed to locate first history event whose timestamp is larger than [%ld] on history "
                            "repository %u file.\n"
                          : "Failed to locate last history event whose timestamp is less than [%ld] on history "
                            "repository %u file.\n",
               static_cast<long>(t), sequence);
    return false;
  };
  if (!locate(true, first_time, t0, &start) || !locate(false, last_time, t1, &end)) return false;
  if (start > end) return true;
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  if (bookmarks_only) {
    index_range_list_c list(bookmarks.indexes);
    index_range_comparer_c in_range(start, end);
    bin_locate_range_c locator(&in_range, &list);
    uint64_t from = 0, to = 0;
    if (!locator.search_range(&from, &to)) return false;
    if (from != history_none)
      for (uint64_t i = from; i <= to; ++i) runs.emplace_back(bookmarks.indexes[i], bookmarks.indexes[i]);
  } else {
    runs.emplace_back(start, end);
  }
  if (!removed_index.has_bitmap)
    ZKTR_PRINT(TR_NOTE, "There is no bitmap on current statistic, seq_no = %u.\n", sequence);
  for (const auto& [a, b] : runs) {
    // Each maximal run of records still there.
    for (uint64_t i = a; i <= b;) {
      if (removed_index.removed(static_cast<uint32_t>(i))) {
        ++i;
        continue;
      }
      uint64_t j = i;
      while (j + 1 <= b && !removed_index.removed(static_cast<uint32_t>(j + 1))) ++j;
      if (i == j)
        into->append_key(history_key(sequence, static_cast<uint32_t>(i)));
      else
        into->append_query_index_range(history_key(sequence, static_cast<uint32_t>(i)),
                                       history_key(sequence, static_cast<uint32_t>(j)));
      i = j + 1;
    }
  }
  return true;
}

bool journal_history_statistics_manager_c::query_by_range_filter(const history_function_filter_c* filter,
                                                                 journal_history_events_manager_c* events_manager,
                                                                 history_query_result_c* candidates, bool* final) {
  ZKTR_ENTRY("journal_history_statistics_manager_c::query_by_range_filter");
  if (!filter || !candidates || !final) return false;
  int64_t t0 = 0, t1 = 0;
  bool bookmarks_only = false;
  if (!filter->get_range_filter(&t0, &t1, &bookmarks_only)) return false;
  *final = bookmarks_only || filter->size() == 0;
  if (is_missing()) {
    ZKTR_PRINT(TR_NOTE, "Fail to find statistic information.\n");
    *final = true;
    candidates->publish();
    return true;
  }
  {
    walk_close_s closing{this};
    if (!_open(true)) return false;
    journal_history_statistic_c* s = get_first() ? _skip_empty() : nullptr;
    while (s && (empty() || last_time < t0)) s = get_next();
    for (; s && first_time <= t1; s = get_next()) {
      if (empty()) continue;
      if (!_query_record(events_manager, t0, t1, bookmarks_only, candidates)) return false;
      if (last_time > t1) break;
    }
  }
  candidates->publish();
  return true;
}

bool journal_history_statistics_manager_c::get_summary(history_summary_s* summary) {
  ZKTR_ENTRY("journal_history_statistics_manager_c::get_summary");
  if (!summary) return false;
  if (is_missing()) return true;
  walk_close_s closing{this};
  if (!_open(true)) return false;
  bool first = true;
  for (journal_history_statistic_c* s = get_first(); s; s = get_next()) {
    if (empty()) continue;
    summary->total += removed_index.valid_count();
    summary->events += events;
    summary->last_time = static_cast<uint64_t>(last_time);
    if (first && uint64_t(first_time) != history_none) summary->first_time = static_cast<uint64_t>(first_time);
    first = false;
  }
  return true;
}

bool journal_history_statistics_manager_c::find_event_time(uint64_t event_id,
                                                           journal_history_events_manager_c* events_manager,
                                                           uint64_t* time) {
  ZKTR_ENTRY("journal_history_statistics_manager_c::find_event_time");
  if (!time || is_missing()) return false;
  walk_close_s closing{this};
  if (!_open(true)) return false;
  for (journal_history_statistic_c* s = get_first(); s; s = get_next()) {
    if (empty() || event_id < first_event_id || event_id > last_event_id) continue;
    uint32_t index = 0;
    uint64_t found = 0, next_time = 0, next_id = 0;
    if (!events_manager->_search_last_invalid_event_on_history_file(sequence, removed_index.first,
                                                                    removed_index.last, event_id, &index, &found,
                                                                    &next_time, &next_id) ||
        found != event_id || removed_index.removed(index))
      return false;
    uint64_t id = 0;
    return events_manager->search_specified_event(sequence, index, time, &id);
  }
  return false;
}
