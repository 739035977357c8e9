// History statistics: one 74-byte record per history file in
// "journal_history.sta" (record s at byte s * 74, big-endian, no header), plus
// group files of 40 history files each: "bookmark_<g>.sta" (a window of u32
// record indexes per file) and "removed_<g>.sta" (a 12500-byte removal bitmap
// per file, bit i mod 8 of byte i / 8 for record i).
//
//   journal_history_statistics_manager_c stats(dir);
//   stats.resume_appending();                  // the last record is current
//   stats.update(record, sequence, count);     // after each history append
//   stats.rewind_up_until_event_id(id, &events);
//   stats.suspend_appending();
//
// Removals never rewrite a history file: they narrow a file's valid range
// [first valid, last valid], set bits of its bitmap, and a history file goes
// only when none of its records is valid any more.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "history/history_query.h"
#include "utl/file.h"

class journal_history_event_c;
class journal_history_events_manager_c;

// One kind of group file ("bookmark" or "removed").
class sub_stat_mng_c {
 public:
  static constexpr uint32_t files_per_group = 40;
  sub_stat_mng_c(const std::string& directory, const char* prefix) : _directory(directory), _prefix(prefix) {}
  sub_stat_mng_c(const sub_stat_mng_c&) = delete;
  sub_stat_mng_c& operator=(const sub_stat_mng_c&) = delete;

  bool _open(bool read_only);
  bool _close();
  bool read_sub_stat(uint32_t sequence, uint32_t position, uint32_t words, void* buffer);
  bool save_sub_stat(uint32_t sequence, uint32_t position, uint32_t words, const void* buffer);
  // A new region's word position at the end of the group file; 0 on failure.
  uint32_t get_new_offset(uint32_t sequence);
  // Deletes the group file when the sequence is the last (remove) or the
  // first (rewind) of its group.
  bool remove_up_until_on_file(uint32_t sequence);
  bool rewind_up_until_on_file(uint32_t sequence);
  bool remove_all_files();
  std::string path(uint32_t group) const;

 private:
  bool _select(uint32_t sequence);
  bool _remove_group(uint32_t group);

  std::string _directory;
  std::string _prefix;
  FILE_c _file;
  bool _opened = false;
  bool _read_only = true;
  uint32_t _group = UINT32_MAX;
};

// The bookmark window of one history file.
class index_list_statistic_c {
 public:
  explicit index_list_statistic_c(const std::string& directory) : groups(directory, "bookmark") {}
  bool load_index_list();
  bool save_index_list();
  void init(uint32_t sequence);
  uint32_t drop_before(uint32_t index);
  uint32_t drop_after(uint32_t index);
  void append(uint32_t index);

  uint32_t offset = 0;
  uint32_t count = 0;
  std::vector<uint32_t> indexes;
  uint32_t sequence = 0;
  sub_stat_mng_c groups;
};

// The removal state of one history file.
class removed_index_statistic_c {
 public:
  static constexpr uint32_t bitmap_bytes = 12500;
  static constexpr uint32_t bitmap_words = bitmap_bytes / 4;
  static constexpr uint32_t max_index = bitmap_bytes * 8 - 1;

  explicit removed_index_statistic_c(const std::string& directory)
      : bitmap(bitmap_bytes, 0), groups(directory, "removed") {}
  bool load_removed_index();
  bool save_removed_index();
  bool disable(uint32_t index);
  bool rewind(uint32_t index);
  bool mark_removed(uint32_t first_index, uint32_t last_index);
  void narrow(uint32_t a, uint32_t b);
  uint64_t valid_count() const;
  bool empty() const { return last == UINT32_MAX || last < first; }
  bool removed(uint32_t index) const {
    return has_bitmap && index <= max_index && (bitmap[index / 8] >> (index % 8) & 1) != 0;
  }

  uint32_t first = 0;
  uint32_t last = UINT32_MAX;
  uint32_t bitmap_offset = UINT32_MAX;
  std::vector<uint8_t> bitmap;
  bool has_bitmap = false;
  uint32_t sequence = 0;
  sub_stat_mng_c groups;
};

class journal_history_statistic_c {
 public:
  static constexpr uint16_t record_bytes = 74;
  static constexpr const char* file_name = "journal_history.sta";

  explicit journal_history_statistic_c(const std::string& directory);
  virtual ~journal_history_statistic_c();
  journal_history_statistic_c(const journal_history_statistic_c&) = delete;
  journal_history_statistic_c& operator=(const journal_history_statistic_c&) = delete;

  bool _open(bool read_only);
  bool _close();
  bool update(const journal_history_event_c* record, uint32_t sequence, uint32_t record_count);
  bool _append();
  bool _save_record();
  bool _save_stat();
  bool save_removed_stat();
  journal_history_statistic_c* _read_statistic();
  journal_history_statistic_c* get_first();
  journal_history_statistic_c* get_next();
  journal_history_statistic_c* get_last();
  journal_history_statistic_c* get_prev();
  bool _recover_updating_status();
  bool suspend_appending();
  bool resume_appending();
  uint32_t get_appending_file_sequence();
  bool is_missing();
  bool remove();
  bool remove_up_until_on_file() { return _up_until_on_file(true); }
  bool rewind_up_until_on_file() { return _up_until_on_file(false); }
  void serialize(unsigned char* out) const;
  // False for a record whose size field is not 74.
  bool unserialize(const unsigned char* in, size_t length);
  // The record for a new history file.
  void init(uint32_t sequence);
  bool empty() const { return removed_index.empty(); }
  bool opened() const { return _opened; }
  std::string path() const { return _directory + "/" + file_name; }
  const std::string& directory() const { return _directory; }
  uint64_t position() const { return _position; }

  uint16_t size = 0;
  uint32_t constant_a = 4096;
  uint32_t constant_b = 0;
  uint32_t sequence = 0;
  int64_t first_time = 0;
  int64_t last_time = 0;
  uint32_t record_count = 0;
  uint32_t events = 0;
  uint64_t first_event_id = history_none;
  uint64_t last_event_id = history_none;
  index_list_statistic_c bookmarks;
  removed_index_statistic_c removed_index;
  // Records read from "journal_history.sta" by this object: a walk's work.
  uint64_t records_read = 0;

 protected:
  // The record at a byte position; nullptr past the last whole one.
  journal_history_statistic_c* _read_at(uint64_t position);
  // Where a removal's walk starts: every record before it is empty, as
  // removals only ever empty the oldest records (appending adds after them).
  // Without it each removal read every emptied record again.
  uint64_t _removal_from = 0;

  // The statistic groups a removal (forward) or rewind leaves behind go.
  bool _up_until_on_file(bool forward);

  FILE_c _file;
  bool _opened = false;
  bool _read_only = true;
  uint64_t _position = history_none;
  std::string _directory;
};

struct history_summary_s {
  uint64_t total = 0;
  uint64_t events = 0;
  uint64_t first_time = 0;
  uint64_t last_time = 0;
};

// The statistics with the walks over all records.
class journal_history_statistics_manager_c : public journal_history_statistic_c {
 public:
  // A range [low, high] of record indexes.
  class index_range_comparer_c : public bin_comparer_c {
   public:
    index_range_comparer_c(uint64_t low, uint64_t high) : _low(low), _high(high) {}
    int compare(const void* element) override;

   private:
    uint64_t _low, _high;
  };
  class index_range_list_c : public sorted_index_list_c {
   public:
    explicit index_range_list_c(const std::vector<uint32_t>& values) : _values(values) {}
    bool count(uint64_t* n) override;
    bool item(uint64_t index, const void** element) override;

   private:
    std::vector<uint32_t> _values;
  };

  using journal_history_statistic_c::journal_history_statistic_c;

  bool remove_files(journal_history_events_manager_c* events);
  bool remove_up_until_event_id(uint64_t event_id, journal_history_events_manager_c* events);
  bool rewind_up_until_event_id(uint64_t event_id, journal_history_events_manager_c* events);
  bool remove_events(history_query_result_c* set, journal_history_events_manager_c* events);
  bool query_by_range_filter(const history_function_filter_c* filter, journal_history_events_manager_c* events,
                             history_query_result_c* candidates, bool* final);
  bool get_summary(history_summary_s* summary);
  // The time of a valid record of that event id.
  bool find_event_time(uint64_t event_id, journal_history_events_manager_c* events, uint64_t* time);

  // The current record's history file holds only its first n records (a
  // power loss took the rest): they are forgotten, their removal bits with them.
  bool cut_to(uint32_t n, journal_history_events_manager_c* events);
  void drop_all();
  void rewind_all();
  // The first or last valid record: bookmarks beyond it go.
  void set_edge(bool first_edge, uint32_t index, int64_t time, uint64_t id);

 private:
  journal_history_statistic_c* _skip_empty(bool forward = true);
  // The time and id of the first or last valid record into the record's edge.
  bool _take_edge(bool first_edge, journal_history_events_manager_c* events, const char* failure);
  // Removal (forward) or rewind (backward) of the records up to an event id.
  bool _up_until_event_id(bool forward, uint64_t event_id, journal_history_events_manager_c* events);
  bool _up_until_in_statistic(bool forward, uint64_t event_id, journal_history_events_manager_c* events);
  bool _remove_events_in_statistic(uint32_t a, uint32_t b, journal_history_events_manager_c* events);
  bool _query_record(journal_history_events_manager_c* events, int64_t t0, int64_t t1, bool bookmarks_only,
                     history_query_result_c* into);
};
