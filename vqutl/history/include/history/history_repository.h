// The history repository of one scenario and host: history files
// ("<n>.his"), their message files ("<n>.pn") and the statistics
// (history/history_stat.h) in one directory.
//
//   journal_history_repository_c repo(dir, journal_history_repository_c::appending);
//   uint64_t key;
//   repo.append_history_record(record, &key);   // sequence << 32 | index
//   repo.rewind_up_until(event_id);             // the event and all after it go
//   repo.get_history_records(keys, n, &list);
//
// Searches, scans and page reads use file and message objects of their own,
// so appending never loses its current file; a cut in appending mode ends
// with the repository appending again at the last remaining history file.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "history/history_file.h"
#include "history/history_stat.h"
#include "history/journal_mess.h"

// The history file objects of a repository and the file appending writes.
class journal_history_events_manager_c {
 public:
  explicit journal_history_events_manager_c(const std::string& directory);
  virtual ~journal_history_events_manager_c();
  journal_history_events_manager_c(const journal_history_events_manager_c&) = delete;
  journal_history_events_manager_c& operator=(const journal_history_events_manager_c&) = delete;

  bool append(journal_history_event_c* record, uint32_t* sequence, uint32_t* count);
  bool search_in_history_file(uint32_t sequence, uint32_t first, uint32_t last, uint64_t time, bool larger,
                              uint32_t* index, uint64_t* found);
  bool _search_last_invalid_event_on_history_file(uint32_t sequence, uint32_t first, uint32_t last, uint64_t id,
                                                  uint32_t* index, uint64_t* found, uint64_t* next_time,
                                                  uint64_t* next_id);
  bool _search_first_invalid_event_on_history_file(uint32_t sequence, uint32_t first, uint32_t last, uint64_t id,
                                                   uint32_t* index, uint64_t* found, uint64_t* prev_time,
                                                   uint64_t* prev_id);
  bool search_specified_event(uint32_t sequence, uint32_t index, uint64_t* time, uint64_t* id);
  uint64_t get_records(const uint64_t* keys, uint64_t count,
                       std::vector<std::unique_ptr<journal_history_event_c>>* out);
  bool get_records(const history_function_filter_c* filter, history_query_result_c* candidates,
                   history_query_progress_s* progress, history_query_result_c* result);
  bool _filter_on_sequence_file(uint32_t sequence, uint32_t first, uint32_t last,
                                const history_function_filter_c* filter, history_query_progress_s* progress,
                                history_query_result_c* result);
  bool remove_history_file(uint32_t sequence);
  bool resume_appending(int64_t sequence);
  bool suspend_appending();
  // Appending goes on in a new sequence, not in the current file.
  void leave_current();
  void close_all_files();
  void clear();

  int64_t current_sequence() const { return _current_sequence; }
  journal_history_file_c* current_file() const { return _current; }
  message_manager_c* messages() { return &_messages; }

 private:
  // A file and its names opened read-only apart from the appending ones.
  struct reader_s {
    explicit reader_s(const std::string& directory, uint32_t sequence)
        : names(directory.c_str()), file(sequence, directory.c_str(), &names) {}
    message_manager_c names;
    journal_history_file_c file;
  };
  std::unique_ptr<reader_s> _reader(uint32_t sequence, const char* purpose);
  // The file's reader with index and found at the event id's record (the
  // first larger one or the last smaller); null, traced, when either fails.
  std::unique_ptr<reader_s> _reader_at_event_id(uint32_t sequence, uint32_t first, uint32_t last, uint64_t id,
                                                bool larger, uint32_t* index, uint64_t* found);
  bool _set_current_file();
  // How many of the first records of a file have their names in its message
  // file: names are appended in the order of their records.
  uint32_t _records_with_names(uint32_t sequence, uint32_t count);
  journal_history_file_c* _get_history_file(uint32_t sequence);
  journal_history_file_c* _insert_new_history_file(uint32_t sequence);
  void _delete_history_file(uint32_t sequence);

  std::vector<std::unique_ptr<journal_history_file_c>> _files;
  int64_t _current_sequence = -1;
  std::string _directory;
  journal_history_file_c* _current = nullptr;
  message_manager_c _messages;
};

class journal_history_repository_c {
 public:
  enum mode_e : int { appending = 0, query = 1 };

  journal_history_repository_c(const std::string& directory, int mode);
  virtual ~journal_history_repository_c();
  journal_history_repository_c(const journal_history_repository_c&) = delete;
  journal_history_repository_c& operator=(const journal_history_repository_c&) = delete;

  bool append_history_record(journal_history_event_c* record, uint64_t* key);
  bool _suspend_appending();
  bool _resume_appending(int64_t sequence);
  bool suspend();
  bool resume();
  bool remove_up_until(uint64_t event_id);
  bool rewind_up_until(uint64_t event_id);
  uint64_t get_history_records(const uint64_t* keys, uint64_t count,
                               std::vector<std::unique_ptr<journal_history_event_c>>* out);
  bool query_result_on_range(const history_function_filter_c* filter, history_query_result_c* candidates,
                             history_query_progress_s* progress, history_query_result_c* result);
  // The time-range stage and the summary walk statistics of their own.
  bool query_by_range_filter(const history_function_filter_c* filter, history_query_result_c* candidates,
                             bool* final);
  bool get_summary(history_summary_s* summary);
  bool get_eventtime_by_id(uint64_t event_id, uint64_t* time);
  bool _close();
  bool _close_files(bool remove);

  journal_history_events_manager_c* events() { return _events.get(); }
  journal_history_statistics_manager_c* statistics() { return _stats.get(); }
  const std::string& directory() const { return _directory; }
  int mode() const { return _mode; }
  bool is_appending() const { return _appending; }

 private:
  void _close_for_walk();
  // Removal (forward) or rewind of the records up to an event id, appending
  // suspended meanwhile.
  bool _up_until(bool forward, uint64_t event_id);

  std::unique_ptr<journal_history_events_manager_c> _events;
  std::unique_ptr<journal_history_statistics_manager_c> _stats;
  std::string _directory;
  int _mode;
  // Set while the events manager and the statistics are positioned for appending.
  bool _appending = false;
  history_time_clamp_c _clamp;
};
