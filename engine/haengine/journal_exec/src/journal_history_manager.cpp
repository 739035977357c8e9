/*
 * Keeps the on-disk history of journal events for one scenario and host, and answers list requests
 * over it. Appends turn a journal event into a history record, while make_undo_events_list starts
 * a background-style query (the querist) and later requests page through its records or ask for
 * its progress. The querist works on raw pointers to the repository and the filter, so it has to
 * be stopped before either is changed, cut, suspended or destroyed. One mutex covers repository,
 * querist, filter and summary; helpers that take no lock themselves rely on the public entry
 * points holding it.
 */
#include "journal_exec/journal_history_manager.h"

#include "history/history_querist.h"
#include "history/history_repository.h"
#include "history/undo_filter.h"
#include "journal/journal_event.h"
#include "platform/thread_id.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// A failed lookup reads as 0, so callers cannot tell a missing row from a stored zero.
uint32_t scenario_uint(scenario_conf_c* conf, uint32_t row) {
  vkf_value_c v;
  conf->get_scenario_data(row, v);
  return v.lookup_failed() ? 0 : v.as_uint();
}

// The returned pointer serves only to fill in the new item; it is already linked under the parent
// and is not deleted here.
xml_item_c* add_item(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  generic_links_n::link_before(item, parent, nullptr);
  return item;
}

}  // namespace

// Builds the directory as spool directory plus "/journal_history/<scenario>_<host>". With spool
// "D:\spool\", scenario 12 and host 1 the result is "D:/spool/journal_history/12_1". A null
// configuration gives an empty string, which the constructor takes to mean that there is no
// repository.
std::string journal_history_manager_c::_obtain_history_dir_name(scenario_conf_c* conf, uint64_t host_index) {
  ZKTR_ENTRY("journal_history_manager_c::_obtain_history_dir_name");
  if (!conf) return std::string();
  utl_stream_c spool;
  conf->get_spool_directory(spool, host_index);
  // A std::string must not be built from a null pointer, so a null buffer becomes an empty string.
  std::string dir = spool.c_str() ? spool.c_str() : "";
  // Separators are unified first, so that stripping the trailing ones has to look for '/' only.
  for (char& c : dir)
    if (c == '\\') c = '/';
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  uint64_t scenario = scenario_uint(conf, scenario_row::scenario_id);
  uint64_t host = host_index;
  // A recovery scenario reads the history of the replica it was made from.
  if (conf->config_mode() == VKF_MODE_RECOVERY && host_index == 1) {
    // For example, recovery scenario 40 made from scenario 12 with recovery node 2 reads "12_2",
    // not its own "40_1".
    scenario = scenario_uint(conf, scenario_row::original_id);
    host = scenario_uint(conf, scenario_row::recovery_node_id);
  }
  dir += "/journal_history/" + std::to_string(static_cast<uint32_t>(scenario)) + "_" +
         std::to_string(static_cast<uint32_t>(host));
  ZKTR_PRINT(TR_DEBUG, "history_dir_name = %s\n", dir.c_str());
  return dir;
}

// Without a directory the object stays usable but has no repository, which is why the other
// methods test _repository before working with it.
journal_history_manager_c::journal_history_manager_c(scenario_conf_c* conf, uint64_t host_index)
    : _conf(conf), _host_index(host_index) {
  if (conf) _scenario_id = scenario_uint(conf, scenario_row::scenario_id);
  _filter.reset();
  _directory = _obtain_history_dir_name(conf, host_index);
  if (_directory.empty()) return;
  // The configuration cannot be null here, because a null one gave an empty directory and returned
  // above.
  const bool recovery = conf->config_mode() == VKF_MODE_RECOVERY;
  // A recovery scenario only reads a history that another scenario wrote, so it opens the
  // repository for queries; other modes open it for appending.
  _repository = std::make_unique<journal_history_repository_c>(
      _directory, recovery ? journal_history_repository_c::query : journal_history_repository_c::appending);
}

// The querist goes before the repository because it holds a raw pointer to it.
journal_history_manager_c::~journal_history_manager_c() {
  std::lock_guard<std::mutex> hold(_lock);
  _terminate_querist_locked();
  _repository.reset();
}

// The caller must hold _lock. No querist counts as success. If the stop fails, the querist is kept
// and may still be reading, so a caller that gets false must leave the repository and the filter
// alone.
bool journal_history_manager_c::_terminate_querist_locked() {
  ZKTR_ENTRY("journal_history_manager_c::_terminate_querist");
  if (!_querist) return true;
  if (!_querist->stop()) {
    ZKTR_PRINT(TR_ERROR, "Failed to stop current querist work.\n");
    return false;
  }
  _querist.reset();
  return true;
}

// For callers that do not hold _lock. The mutex is not recursive, so code already under it has to
// use the _locked variant.
bool journal_history_manager_c::_terminate_querist() {
  std::lock_guard<std::mutex> hold(_lock);
  return _terminate_querist_locked();
}

// Returns true both when a record was stored and when the event yields none; false means missing
// parameters, a failed conversion or a failed write. A running query is not stopped by an append.
bool journal_history_manager_c::append_history_record(journal_event_c* event) {
  ZKTR_ENTRY("journal_history_manager_c::append_history_record");
  std::lock_guard<std::mutex> hold(_lock);
  if (!_repository || !event) {
    ZKTR_PRINT(TR_ERROR, "Parameters error");
    return false;
  }
  journal_history_event_c* made = nullptr;
  if (!event->create_history_event(&made)) {
    ZKTR_PRINT(TR_ERROR, "Failed to create history event for event %llu.\n",
               static_cast<unsigned long long>(event->event_id));
    return false;
  }
  // Success with a null result means that this event has no history form, which is not an error.
  if (!made) {
    ZKTR_PRINT(TR_NOTE, "Can't create history event for event %llu.\n",
               static_cast<unsigned long long>(event->event_id));
    return true;
  }
  // Takes ownership, so the record is freed on both the failure and the success path below.
  std::unique_ptr<journal_history_event_c> record(made);
  uint64_t key = 0;
  if (!_repository->append_history_record(record.get(), &key)) {
    ZKTR_PRINT(TR_ERROR, "Failed to append history event for event %llu.\n",
               static_cast<unsigned long long>(event->event_id));
    return false;
  }
  ZKTR_PRINT(TR_NOTE, "History event %llu is created for journal event %llu.\n", static_cast<unsigned long long>(key),
             static_cast<unsigned long long>(event->event_id));
  return true;
}

// Shared body of remove and rewind, which differ only in the repository call and the log text. The
// query is ended first because its results refer to a history that is about to change; if it
// cannot be stopped, nothing is cut. Afterwards no querist exists, so a client has to start a new
// query before it can read records.
bool journal_history_manager_c::_cut(uint64_t event_id, bool rewind) {
  ZKTR_ENTRY(rewind ? "journal_history_manager_c::rewind_history_records_up_until"
                    : "journal_history_manager_c::remove_history_records_up_until");
  std::lock_guard<std::mutex> hold(_lock);
  if (!_repository) {
    ZKTR_PRINT(TR_ERROR, "Parameters error");
    return false;
  }
  if (!_terminate_querist_locked()) {
    ZKTR_PRINT(TR_ERROR, "Failed to terminate querist. \n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, rewind ? "Rewind history events up until event id %llu.\n"
                              : "Remove history events up until event id %llu.\n",
             static_cast<unsigned long long>(event_id));
  return rewind ? _repository->rewind_up_until(event_id) : _repository->remove_up_until(event_id);
}

bool journal_history_manager_c::remove_history_records_up_until(uint64_t event_id) {
  return _cut(event_id, false);
}

bool journal_history_manager_c::rewind_history_records_up_until(uint64_t event_id) {
  return _cut(event_id, true);
}

// Counterpart of unload. The conditions run in order, so the repository resumes only once no
// querist is left. A query that was open before is not started again.
void journal_history_manager_c::reload() {
  ZKTR_ENTRY("journal_history_manager_c::reload");
  std::lock_guard<std::mutex> hold(_lock);
  if (_repository && _terminate_querist_locked() && _repository->resume())
    ZKTR_PRINT(TR_DEBUG, "Successfully resume history repository appending. \n");
  else
    ZKTR_PRINT(TR_ERROR, "Failed to resume history repository appending. \n");
}

// Suspends appending after ending the current query. Callers get no result; a failure shows in the
// log only.
void journal_history_manager_c::unload() {
  ZKTR_ENTRY("journal_history_manager_c::unload");
  std::lock_guard<std::mutex> hold(_lock);
  if (_repository && _terminate_querist_locked() && _repository->suspend())
    ZKTR_PRINT(TR_DEBUG, "Successfully suspend history repository appending. \n");
  else
    ZKTR_PRINT(TR_ERROR, "Failed to suspend history repository appending. \n");
}

// The files are closed only after the querist has stopped, since it may be reading them.
void journal_history_manager_c::close_files(bool remove_index) {
  std::lock_guard<std::mutex> hold(_lock);
  if (!_terminate_querist_locked() || !_repository) return;
  _repository->_close_files(remove_index);
}

// On failure *time keeps its former value.
bool journal_history_manager_c::get_eventtime_by_id(uint64_t event_id, int64_t* time) {
  ZKTR_ENTRY("journal_history_manager_c::get_eventtime_by_id");
  std::lock_guard<std::mutex> hold(_lock);
  if (!_repository || !time) {
    ZKTR_PRINT(TR_ERROR, "history repository is not set in journal history manager.\n");
    return false;
  }
  // The history itself, not the current query's selection, knows every
  // recorded event.
  uint64_t t = 0;
  if (!_repository->get_eventtime_by_id(event_id, &t)) return false;
  *time = static_cast<int64_t>(t);
  return true;
}

// The caller holds _lock and has already ended the former querist, as the assignment would
// otherwise destroy it without a stop. On failure the new one is dropped, so a non-null _querist
// means that its query was started.
bool journal_history_manager_c::_start_new_querist(bool consistency_points_only) {
  ZKTR_ENTRY("journal_history_manager_c::_start_new_querist");
  _querist = std::make_unique<history_querist_c>(_repository.get(), &_filter, consistency_points_only);
  if (!_querist->query()) {
    ZKTR_PRINT(TR_ERROR, "Failed to do query for history querist.\n");
    _querist.reset();
    return false;
  }
  return true;
}

// Does two jobs: reads the totals and starts an unfiltered query for the record requests that
// follow. False can therefore mean that the totals were read but the query did not start.
bool journal_history_manager_c::_get_history_summary_info() {
  ZKTR_ENTRY("journal_history_manager_c::_get_history_summary_info");
  if (!_repository) {
    ZKTR_PRINT(TR_ERROR, "history repository is not set in journal history manager.\n");
    return false;
  }
  _summary = history_summary_s();
  if (!_repository->get_summary(&_summary)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get summary from history repository. \n");
    // Drops whatever the failed call may have left in the structure.
    _summary = history_summary_s();
    return false;
  }
  if (!_terminate_querist_locked()) {
    ZKTR_PRINT(TR_ERROR, "Failed to terminate querist. \n");
    return false;
  }
  // The following record requests page through every bookmark.
  _filter.reset();
  if (!_start_new_querist(false)) {
    ZKTR_PRINT(TR_ERROR, "Failed to start a new querist. \n");
    return false;
  }
  return true;
}

// The item is added on failure too, with every number 0, so the answer keeps its shape and the
// return value alone tells the outcome.
bool journal_history_manager_c::_make_history_summary_info(xml_item_c* answer) {
  const bool ok = _get_history_summary_info();
  xml_item_c* item = add_item(answer, "rewind_point_summary");
  item->set_attribute("total", static_cast<unsigned long long>(ok ? _summary.total : 0));
  item->set_attribute("consistent_bookmark_number", static_cast<unsigned long long>(ok ? _summary.events : 0));
  item->set_attribute("start_time", static_cast<long long>(ok ? _summary.first_time : 0));
  item->set_attribute("end_time", static_cast<long long>(ok ? _summary.last_time : 0));
  return ok;
}

// Replaces the current query by one built from the request. Nothing is written to the answer;
// progress and records are fetched by later requests.
bool journal_history_manager_c::_init_query(xml_item_c* request, bool consistency_points_only) {
  ZKTR_ENTRY("journal_history_manager_c::_init_query");
  if (!_repository) {
    ZKTR_PRINT(TR_ERROR, "history repository is not set in journal history manager.\n");
    return false;
  }
  if (!_terminate_querist_locked()) {
    ZKTR_PRINT(TR_ERROR, "Failed to terminate querist. \n");
    return false;
  }
  // Comes after the stop, because the querist was given a pointer to this same filter object.
  _filter.reset();
  // A missing request or a missing undo_filter item selects everything. A filter that is present
  // but cannot be read or created fails the request, rather than widening it to all records.
  if (xml_item_c* item = request ? xml_tree_find(request, "undo_filter", true) : nullptr) {
    undo_filter_c filter;
    if (!filter.read(item) || !_filter.create(&filter)) {
      ZKTR_PRINT(TR_ERROR, "Failed to create filter. \n");
      _filter.reset();
      return false;
    }
  }
  if (!_start_new_querist(consistency_points_only)) {
    ZKTR_PRINT(TR_ERROR, "Failed to start a new querist. \n");
    return false;
  }
  return true;
}

// Needs a querist, so a summary or query request has to come first, with no cut, reload, unload or
// close in between.
bool journal_history_manager_c::_get_history_records(uint64_t position, uint64_t count,
                                                     std::vector<std::unique_ptr<journal_history_event_c>>* out) {
  ZKTR_ENTRY("journal_history_manager_c::_get_history_records");
  if (!_repository) {
    ZKTR_PRINT(TR_ERROR, "history repository is not set in journal history manager.\n");
    return false;
  }
  if (!_querist) {
    ZKTR_PRINT(TR_ERROR, "Querist isn't initialized.\n");
    return false;
  }
  if (!_querist->get_records(position, count, out)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get records from history repository. from = %d count = %d\n",
               static_cast<int>(position), static_cast<int>(count));
    return false;
  }
  return true;
}

bool journal_history_manager_c::_make_history_records(int64_t start_from, int64_t request_count,
                                                      xml_item_c* answer) {
  std::vector<std::unique_ptr<journal_history_event_c>> records;
  const bool ok = _get_history_records(static_cast<uint64_t>(start_from), static_cast<uint64_t>(request_count),
                                       &records);
  // The list item is added even when the fetch failed, and then holds whatever records were
  // delivered before the failure.
  xml_item_c* list = add_item(answer, "undo_list");
  for (const auto& r : records) r->to_xml(add_item(list, "event"));
  return ok;
}

// Reads a snapshot of the progress and leaves the querist running. Without one, the item is filled
// from a default snapshot and the result is false.
bool journal_history_manager_c::_get_query_status(xml_item_c* answer) {
  ZKTR_ENTRY("journal_history_manager_c::_get_query_status");
  history_query_progress_s::snapshot_s s;
  if (_querist) s = _querist->progress.snapshot();
  xml_item_c* item = add_item(answer, "rewind_point_query_status");
  item->set_attribute("estimate_remaining_time", static_cast<unsigned long long>(s.estimate));
  // Stays true for as long as the snapshot's completed value is 0, which tells the client to ask
  // again.
  item->set_attribute("to_be_continued", s.completed == 0);
  item->set_attribute("meet_count", static_cast<unsigned long long>(s.matches));
  item->set_attribute("proc_ratio", static_cast<int>(s.ratio));
  if (!_querist) {
    ZKTR_PRINT(TR_ERROR, "Querist isn't initialized. \n");
    return false;
  }
  return true;
}

// Sub-commands: 0 gives the summary and starts an unfiltered query, 1 starts a query with the
// request's filter, 2 returns a page of records, 3 returns the progress. So 0 or 1 comes before 2
// and 3. _lock is held throughout, which is why the helpers never take it. A null answer fails
// every sub-command, even 1, which writes nothing to it.
bool journal_history_manager_c::make_undo_events_list(uint32_t sub_command, const rewind_list_request_s& request,
                                                      xml_item_c* answer) {
  ZKTR_ENTRY("journal_history_manager_c::make_undo_events_list");
  ZKTR_PRINT(TR_DEBUG, "Enter make undo event list, %u, request command = %d . \n",
             static_cast<unsigned>(plat::tick_ms()), static_cast<int>(sub_command));
  std::lock_guard<std::mutex> hold(_lock);
  bool ok = false;
  if (answer) {
    switch (sub_command) {
      case 0: ok = _make_history_summary_info(answer); break;
      case 1: ok = _init_query(request.request, request.consistency_points_only); break;
      case 2: ok = _make_history_records(request.start_from, request.request_count, answer); break;
      case 3: ok = _get_query_status(answer); break;
      default: break;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Leave make undo event list, %u, request command = %d. \n",
             static_cast<unsigned>(plat::tick_ms()), static_cast<int>(sub_command));
  return ok;
}
