// One history query of a rewind list: the time-range stage at once from the
// statistics, then, when the filter holds filter objects, the filter stage on
// the thread "query_history_record". Pages can be read while it runs: a read
// pauses the thread, takes what is published and lets it go on.
//
//   history_querist_c q(&repository, &filter, false);
//   q.query();
//   q.get_records(0, 100, &list);      // what is selected so far, in key order
//   q.progress.snapshot();             // completed, ratio, matches
//   q.stop();
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "history/history_query.h"
#include "mtk/sync.h"

class journal_history_repository_c;
class mtk_thread_c;

class history_querist_c {
 public:
  history_querist_c(journal_history_repository_c* repository, const history_function_filter_c* filter,
                    bool consistency_points_only);
  ~history_querist_c();
  history_querist_c(const history_querist_c&) = delete;
  history_querist_c& operator=(const history_querist_c&) = delete;

  bool query();
  bool farther_query();
  bool stop();
  void _suspend();
  void _resume();
  // Up to count records from the position over the selected keys; a count
  // past what is selected reads only what is there.
  bool get_records(uint64_t position, uint64_t count, std::vector<std::unique_ptr<journal_history_event_c>>* out);
  // The number of keys selected so far.
  uint64_t selected();
  bool has_thread() const { return _thread != nullptr; }
  bool range_final() const { return _range_final; }

  history_query_progress_s progress;
  const bool consistency_points_only;

 private:
  static void _execute(void* self);

  journal_history_repository_c* _repository;
  const history_function_filter_c* _filter;
  history_query_result_c _result;
  history_query_result_c _candidates;
  bool _range_final = false;
  mtk_thread_c* _thread = nullptr;
  std::atomic<bool> _stop{false};
  mtk_event_c _run;
  uint64_t _start_tick = 0;
};
