// What every stage of a history query shares: the result (record keys kept as
// ranges, written by one thread and published to readers), the progress, the
// binary-search locator and the filter built from an undo filter.
//
// A record key is the history file's sequence in the high 32 bits and the
// record's index in the low 32 bits.
//
//   history_query_result_c result;
//   result.append_key(key);           // pending, invisible to readers
//   result.publish();                 // now count() and get_keys() see it
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "history/undo_filter.h"
#include "mtk/sync.h"

class journal_history_event_c;

inline constexpr uint64_t history_none = ~uint64_t(0);

inline uint64_t history_key(uint32_t sequence, uint32_t index) { return uint64_t(sequence) << 32 | index; }

struct history_index_range_s {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  uint64_t size() const { return last - first + 1; }
};

class history_query_result_c {
 public:
  history_query_result_c() = default;
  history_query_result_c(const history_query_result_c&) = delete;
  history_query_result_c& operator=(const history_query_result_c&) = delete;
  ~history_query_result_c() { clear(); }

  bool append_query_index_range(uint64_t first, uint64_t last);
  bool append_key(uint64_t key);
  bool publish();
  // Moves the other's published ranges behind this one's pending ones.
  bool merge(history_query_result_c* other);
  uint64_t count();
  // The key at the position, the last key of its range and the keys from it
  // to the range's end; 0 past the last key.
  uint64_t locate(uint64_t position, uint64_t* key, uint64_t* last_key);
  uint64_t get_keys(uint64_t position, uint64_t count, uint64_t* keys);
  void clear();

  // The ranges as they stand (tests and the writer).
  std::vector<history_index_range_s> published();
  const std::list<history_index_range_s>& pending() const { return _pending; }

 private:
  static void _join(std::list<history_index_range_s>& to, std::list<history_index_range_s>& from);

  history_index_range_s* _current = nullptr;
  std::list<history_index_range_s> _pending;
  std::list<history_index_range_s> _published;
  mtk_crit_section_c _lock;
};

struct history_query_progress_s {
  struct snapshot_s {
    uint64_t candidates = 0;
    uint64_t matches = 0;
    uint8_t completed = 0;
    uint8_t ratio = 0;
    uint64_t estimate = 0;
  };

  void reset();
  void set_candidates(uint64_t n);
  // n more candidates examined, m of them kept.
  void update(uint64_t examined, uint64_t kept);
  void complete();
  bool completed();
  snapshot_s snapshot();
  void set_pause() { pause.store(true); }
  void clear_pause() { pause.store(false); }
  bool paused() const { return pause.load(); }

  uint64_t candidates = 0;
  uint64_t matches = 0;
  uint8_t done = 0;
  uint8_t ratio = 0;
  uint64_t estimate = 0;
  mtk_crit_section_c lock;
  // Each written by one side and read by the other.
  std::atomic<uint64_t> processed{0};
  std::atomic<uint64_t> start_time{0};
  std::atomic<bool> pause{false};
};

// Positive when the element is below the target, 0 when equal, negative above.
class bin_comparer_c {
 public:
  virtual ~bin_comparer_c() = default;
  virtual int compare(const void* element) = 0;
};

class sorted_index_list_c {
 public:
  virtual ~sorted_index_list_c() = default;
  virtual bool count(uint64_t* n) = 0;
  virtual bool item(uint64_t index, const void** element) = 0;
};

class bin_locate_range_c {
 public:
  bin_locate_range_c(bin_comparer_c* comparer, sorted_index_list_c* list) : _comparer(comparer), _list(list) {}
  // larger: the first element not below the target; else the last not above
  // it. history_none when there is none.
  bool search_index(bool larger, uint64_t* index);
  // The indexes of the elements equal to the target; both history_none when none.
  bool search_range(uint64_t* first, uint64_t* last);

 private:
  bool _search_index(uint64_t first, uint64_t last, bool larger, uint64_t* index);
  bin_comparer_c* _comparer;
  sorted_index_list_c* _list;
};

class base_function_filter_c {
 public:
  explicit base_function_filter_c(const char* name) : name(name) {}
  virtual ~base_function_filter_c() = default;
  virtual bool create(const undo_filter_c* filter) = 0;
  // True keeps the record.
  virtual bool do_filter(const journal_history_event_c* record) = 0;
  std::string name;
};

class exclude_root_dir_filter_c : public base_function_filter_c {
 public:
  exclude_root_dir_filter_c() : base_function_filter_c("exclude_root_dir_filter") {}
  bool create(const undo_filter_c* filter) override;
  bool do_filter(const journal_history_event_c* record) override;
  uint32_t highest() const { return _highest; }

 private:
  std::vector<uint8_t> _excluded;
  uint32_t _highest = UINT32_MAX;
};

class regexp_filter_c : public base_function_filter_c {
 public:
  regexp_filter_c() : base_function_filter_c("regexp_filter_c") {}
  bool create(const undo_filter_c* filter) override;
  bool do_filter(const journal_history_event_c* record) override;

 private:
  undo_filter_c _filter;
  int _mode = 1;
};

class history_function_filter_c {
 public:
  bool create(const undo_filter_c* filter);
  void reset();
  // The time window as the statistics take it: an end of 0 is 0x7FFFFFFF;
  // false for an end below the start.
  bool get_range_filter(int64_t* start, int64_t* end, bool* bookmarks_only) const;
  // Every filter object in order; the first refusal decides.
  bool accept(const journal_history_event_c* record) const;
  size_t size() const { return _filters.size(); }
  const base_function_filter_c* at(size_t i) const { return _filters[i].get(); }
  void append(std::unique_ptr<base_function_filter_c> filter) { _filters.push_back(std::move(filter)); }

  int64_t start_time = 0;
  int64_t end_time = 0;  // 0: no end
  bool bookmarks_only = true;

 private:
  std::vector<std::unique_ptr<base_function_filter_c>> _filters;
};
