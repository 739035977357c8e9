#include "history/history_querist.h"

#include <algorithm>

#include "history/history_repository.h"
#include "mtk/thread.h"
#include "platform/thread_id.h"
#include "tlog/zktr.h"

history_querist_c::history_querist_c(journal_history_repository_c* repository, const history_function_filter_c* filter,
                                     bool consistency_points_only)
    : consistency_points_only(consistency_points_only), _repository(repository), _filter(filter) {
  progress.reset();
  _run.set();
}

history_querist_c::~history_querist_c() {
  stop();
  _result.clear();
  _candidates.clear();
}

bool history_querist_c::query() {
  ZKTR_ENTRY("history_querist_c::query");
  if (!_repository || !_filter) return false;
  _result.clear();
  _candidates.clear();
  progress.reset();
  _range_final = false;
  _start_tick = plat::tick_ms();
  bool final = false;
  if (!_repository->query_by_range_filter(_filter, &_candidates, &final)) {
    ZKTR_PRINT(TR_ERROR, "Failed to query history record. \n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "filter on time range last %d milliseconds\n", int(plat::tick_ms() - _start_tick));
  const uint64_t n = _candidates.count();
  progress.set_candidates(n);
  if (final) {
    _range_final = true;
    progress.update(n, n);
    progress.complete();
    return true;
  }
  // A thread that cannot start ends at once: stop() still finds it ended.
  _thread = new mtk_thread_c(_execute, this, "query_history_record", 0);
  return true;
}

void history_querist_c::_execute(void* self) {
  ZKTR_ENTRY("history_querist_c::_execute");
  if (!static_cast<history_querist_c*>(self)->farther_query()) ZKTR_PRINT(TR_ERROR, "Failed to do farther query. \n");
}

bool history_querist_c::farther_query() {
  ZKTR_ENTRY("history_querist_c::farther_query");
  if (!_repository->query_result_on_range(_filter, &_candidates, &progress, &_result)) {
    ZKTR_PRINT(TR_ERROR, "Failed to query result on range on history_querist_c obj. \n");
    return false;
  }
  while (!progress.completed() && !_stop.load()) {
    _run.wait(mtk_event_c::Infinite);
    if (_stop.load()) break;
    if (!_repository->query_result_on_range(_filter, &_candidates, &progress, &_result)) {
      ZKTR_PRINT(TR_ERROR, "Failed to continue query result on range on history_querist_c obj. \n");
      return false;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "filter on other filter last %d milliseconds\n", int(plat::tick_ms() - _start_tick));
  if (progress.completed()) ZKTR_PRINT(TR_NOTE, "Query is completed. \n");
  return true;
}

void history_querist_c::_suspend() {
  if (!_thread) return;
  _run.reset();
  progress.set_pause();
}

void history_querist_c::_resume() {
  if (!_thread) return;
  progress.clear_pause();
  _run.set();
}

uint64_t history_querist_c::selected() { return _range_final ? _candidates.count() : _result.count(); }

bool history_querist_c::get_records(uint64_t position, uint64_t count,
                                    std::vector<std::unique_ptr<journal_history_event_c>>* out) {
  ZKTR_ENTRY("history_querist_c::get_records");
  if (!out) return false;
  const uint64_t started = plat::tick_ms();
  _suspend();
  history_query_result_c& from = _range_final ? _candidates : _result;
  // A count of all ones is no count: nothing of that size is allocated.
  const uint64_t have = from.count();
  if (count == history_none || int64_t(count) < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to allocate history index no buffer for %llu records. \n",
               static_cast<unsigned long long>(count));
    _resume();
    return false;
  }
  const uint64_t room = position < have ? std::min(count, have - position) : 0;
  std::vector<uint64_t> keys(room);
  const uint64_t got = room ? from.get_keys(position, room, keys.data()) : 0;
  ZKTR_PRINT(TR_DEBUG, "Get %llu history indexes from query result.\n", static_cast<unsigned long long>(got));
  bool ok = true;
  if (got && _repository->get_history_records(keys.data(), got, out) != got) {
    ZKTR_PRINT(TR_ERROR, "Failed to get %llu history records from history repository.\n",
               static_cast<unsigned long long>(count));
    ok = false;
  }
  _resume();
  if (ok)
    ZKTR_PRINT(TR_DEBUG, "Get %llu record last %d milliseconds\n", static_cast<unsigned long long>(count),
               int(plat::tick_ms() - started));
  return ok;
}

bool history_querist_c::stop() {
  ZKTR_ENTRY("history_querist_c::stop");
  if (!_thread) return true;
  _stop.store(true);
  progress.set_pause();
  _run.set();
  if (!_thread->wait(UINT32_MAX)) {
    ZKTR_PRINT(TR_ERROR, "Failed to wait. \n");
    return false;
  }
  delete _thread;
  _thread = nullptr;
  return true;
}
