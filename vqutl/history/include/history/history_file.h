// One history file: "<sequence>.his" in the history directory, no header, an
// array of 45-byte records (record i at byte i * 45), at most 100000 of them.
// Names live in the message file of the same sequence (history/journal_mess.h).
//
//   journal_history_file_c f(7, dir, &names);
//   names.create(7);  f._open(false);           // a new sequence, emptied
//   f.append(record);                           // names, then the 45 bytes
//   f._open(true);                              // read-only, with a cache
//   names.open(7);
//   f.binsearch_timestamp(0, f.count() - 1, t, true, &index, &time);
//
// Appending resumes through resume_appending, which cuts a record left half
// written by a crash, so the next record lands right after the last whole one.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "history/history_query.h"
#include "journal/history_record.h"
#include "utl/file.h"

class journal_history_file_c {
 public:
  static constexpr uint32_t max_records = 100000;
  static constexpr size_t record_size = journal_history_event_c::record_size;

  // Reads the file through a buffer of 500 records, refilled from the index
  // that missed.
  class _records_cache_c {
   public:
    static constexpr size_t buffer_records = 500;
    explicit _records_cache_c(FILE_c* file) : _file(file) {}
    // The record's 45 bytes, valid until the next call; null when it cannot be read.
    const unsigned char* get_record_buffer(uint64_t index);
    uint64_t first_held() const { return _first; }
    uint64_t held() const { return _held; }
    // How often the buffer was filled.
    uint64_t refills() const { return _refills; }

   private:
    FILE_c* _file;
    std::vector<unsigned char> _buffer;
    uint64_t _first = 0;
    uint64_t _held = 0;
    uint64_t _refills = 0;
  };

  class history_timestamp_comparer_c : public bin_comparer_c {
   public:
    explicit history_timestamp_comparer_c(int64_t target) : _target(target) {}
    int compare(const void* element) override;

   private:
    int64_t _target;
  };
  class history_event_id_comparer_c : public bin_comparer_c {
   public:
    explicit history_event_id_comparer_c(uint64_t target) : _target(target) {}
    int compare(const void* element) override;

   private:
    uint64_t _target;
  };
  // Records first..last of the file as a sorted list of times or event ids.
  class history_file_value_list_c : public sorted_index_list_c {
   public:
    history_file_value_list_c(journal_history_file_c* file, uint32_t first, uint32_t last, bool times)
        : _file(file), _first(first), _count(uint64_t(last) - first + 1), _times(times) {}
    bool count(uint64_t* n) override;
    bool item(uint64_t index, const void** element) override;

   private:
    journal_history_file_c* _file;
    uint32_t _first;
    uint64_t _count;
    bool _times;
    uint64_t _slot = 0;
  };
  class history_file_timestamp_list_c : public history_file_value_list_c {
   public:
    history_file_timestamp_list_c(journal_history_file_c* f, uint32_t first, uint32_t last)
        : history_file_value_list_c(f, first, last, true) {}
  };
  class history_file_event_id_list_c : public history_file_value_list_c {
   public:
    history_file_event_id_list_c(journal_history_file_c* f, uint32_t first, uint32_t last)
        : history_file_value_list_c(f, first, last, false) {}
  };

  journal_history_file_c(uint32_t sequence, const char* directory, base_message_manager_c* messages);
  virtual ~journal_history_file_c();
  journal_history_file_c(const journal_history_file_c&) = delete;
  journal_history_file_c& operator=(const journal_history_file_c&) = delete;

  // For writing the file of a sequence being started: emptied.
  bool _open(bool read_only);
  bool _close();
  bool suspend_appending();
  bool resume_appending();
  bool _recover_updating_status();
  // Appending goes on after the first count records (a file opened for writing).
  bool cut_to(uint32_t count);
  bool is_missing();
  bool remove();
  bool append(journal_history_event_c* record);
  bool _write(journal_history_event_c* record);
  // The appended records reach the disk.
  bool sync();

  bool get_record_timestamp(uint32_t index, uint64_t* time);
  bool get_record_event_id(uint32_t index, uint64_t* event_id);
  bool binsearch_timestamp(uint32_t first, uint32_t last, uint64_t time, bool larger, uint32_t* index,
                           uint64_t* found);
  bool binsearch_eventid(uint32_t first, uint32_t last, uint64_t event_id, bool larger, uint32_t* index,
                         uint64_t* found);

  journal_history_event_c* _get_history_event(uint32_t index);
  // Whether the record and the names it refers to read back (a file opened
  // read-only with its names).
  bool readable(uint32_t index);
  journal_history_event_c* _get_history_event_from_buffer(const unsigned char* buffer);
  static journal_history_event_c* _create_history_event_by_type(int type);
  // Appends the records of the keys (this file's) in key order; how many.
  uint64_t get_records(const uint64_t* keys, uint64_t n, std::vector<std::unique_ptr<journal_history_event_c>>* out);
  // Scans first..last through the filters into the result until the end or
  // a pause; false when a record cannot be read.
  bool filter_records(uint32_t first, uint32_t last, const history_function_filter_c* filters,
                      history_query_progress_s* progress, history_query_result_c* result);

  uint32_t sequence() const { return _sequence; }
  uint32_t count() const { return _count; }
  bool opened() const { return _opened; }
  bool read_only() const { return _read_only; }
  const _records_cache_c* cache() const { return _cache.get(); }
  std::string path();

 private:
  bool _common_attributes(uint32_t index, journal_history_event_c* plain);
  bool _binsearch(uint32_t first, uint32_t last, uint64_t target, bool larger, bool times, uint32_t* index,
                  uint64_t* found);

  uint32_t _sequence;
  uint32_t _count = 0;
  std::string _directory;
  FILE_c _file;
  base_message_manager_c* _messages;
  bool _opened = false;
  bool _read_only = true;
  std::unique_ptr<_records_cache_c> _cache;
};
