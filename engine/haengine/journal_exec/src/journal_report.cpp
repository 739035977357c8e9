/*
 * Writes a scenario's replication report, one file per period, and keeps the period's totals in
 * _period. The observer chosen in init receives the journal events: the detailed one prints lines
 * through _print and updates the totals, the summary one updates the totals alone. rotate ends the
 * current file with its summary and starts the next, whose header begins at the finish time of the
 * last. _lock guards the writer; _reinitialize and _close expect it to be held already.
 */
#include "journal_exec/journal_report.h"

#include <vector>

#include "journal/journal_event.h"
#include "journal/journal_event_types.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"

namespace {

std::vector<report_dir_sum_s> sums_of(base_journal_stats_c& stats) {
  std::vector<report_dir_sum_s> out;
  for (size_t i = 0; i < stats.root_dir_count(); ++i) {
    const base_journal_stats_c::root_dir_stats_s r = stats.root_dir(i);
    report_dir_sum_s s;
    s.replicated_bytes = r.bytes;
    // journal_stats_c does not count the create of a plain file, so one that is created and then
    // written adds 1 here, not 2.
    s.changed_files = uint64_t(r.creations) + r.updated;
    s.removed_files = r.removals;
    s.renamed_files = r.renames;
    s.last_change = r.last_time;
    out.push_back(s);
  }
  return out;
}

}  // namespace

journal_report_c::journal_report_c(const report_conf_s* conf, uint64_t host, base_journal_stats_c* scenario_stats,
                                   std::string dir, int64_t start, size_t root_dirs)
    : report_base_c(conf, host, std::move(dir), start, kind_replication),
      _scenario_stats(scenario_stats),
      _period(root_dirs) {}

journal_report_c::~journal_report_c() {
  close();
  _writer.reset();
  _observer.reset();
}

uint32_t journal_report_c::_from_event_2_report_action(journal_event_c* e) {
  switch (e->type) {
    case jtype::create:
    case jtype::whole_file_create: return e->is_dir() ? 5 : 4;
    case jtype::write:
    case jtype::whole_file_update: return 3;
    case jtype::remove: return 0;
    case jtype::rename: return 8;
    case jtype::change_security: return 7;
    case jtype::hard_link: return 12;
    default: return xml_report_c::no_item;
  }
}

// Gives -1 when no root directory has a last time, which sets an idle period apart from one whose
// events moved no bytes. With last times 0 and 50 and bytes 0 and 10, the sum stays -1 after the
// first directory, then becomes 10.
int64_t journal_report_c::bytes_changed(base_journal_stats_c& period) {
  int64_t bytes = -1;
  for (size_t i = 0; i < period.root_dir_count(); ++i) {
    const base_journal_stats_c::root_dir_stats_s r = period.root_dir(i);
    if (bytes < 0 && r.last_time != 0) bytes = 0;
    if (bytes >= 0) bytes += int64_t(r.bytes);
  }
  return bytes;
}

bool journal_report_c::init(bool detailed) {
  ZKTR_ENTRY("journal_report_c::init");
  std::lock_guard<std::mutex> hold(_lock);
  if (_writer) {
    ZKTR_PRINT(TR_ERROR, "assert(_jrnl_report_writer) sc id: %u.\n", get_scenario_id());
    return false;
  }
  ZKTR_PRINT(TR_TRACE, "journal report sc id: %u is detailed report? %u.\n", get_scenario_id(), unsigned(detailed));
  if (detailed) {
    _observer = std::make_unique<detail_journal_observer_c>(this);
  } else {
    _observer = std::make_unique<summary_journal_observer_c>(&_period);
  }
  _writer = std::make_unique<journal_xml_report_c>(this);
  if (!_reinitialize()) {
    ZKTR_PRINT(TR_ERROR, "journal report _reinitialize() failed, sc id: %u.\n", get_scenario_id());
    return false;
  }
  return true;
}

bool journal_report_c::_reinitialize() {
  ZKTR_ENTRY("journal_report_c::_reinitialize");
  report_path = next_report_path();
  _period.clear();
  if (!_writer->initialize(report_path.c_str())) {
    ZKTR_PRINT(TR_ERROR, "journal/replication report file cannot be created %s.\n", report_path.c_str());
    report_path.clear();
    return false;
  }
  // The first file's period starts now; each later one where the previous ended.
  _writer->print_header(_previous_finish ? _previous_finish : _writer->now());
  return true;
}

std::string& journal_report_c::rotate(std::string& out, bool keep_closed) {
  ZKTR_ENTRY("journal_report_c::rotate");
  std::lock_guard<std::mutex> hold(_lock);
  out.clear();
  if (!_writer || !_writer->is_open()) return out;
  // _close clears report_path, so the name is taken before it.
  out = report_path;
  if (!_close()) {
    // A cut report must not reach the notifier as the period's report.
    ZKTR_PRINT(TR_ERROR, "Failed to close replication report %s, sc id: %u.\n", out.c_str(), get_scenario_id());
    file_manipulation_n::remove_path(out.c_str());
    out.clear();
  }
  // A failure here leaves out as it is: the closed report is still handed back.
  if (!keep_closed && !_reinitialize())
    ZKTR_PRINT(TR_ERROR, "journal report _reinitialize() failed, sc id: %u.\n", get_scenario_id());
  return out;
}

bool journal_report_c::close() {
  std::lock_guard<std::mutex> hold(_lock);
  return _close();
}

// Returns false both when no file is open and when the writer fails to close. The finish time is
// kept even if that close fails, so the next period still starts where this one ended.
bool journal_report_c::_close() {
  if (!_writer || !_writer->is_open()) return false;
  int64_t finish = 0;
  std::vector<report_dir_sum_s> running;
  if (_scenario_stats) running = sums_of(*_scenario_stats);
  _writer->print_summary(&finish, bytes_changed(_period), sums_of(_period), running);
  _previous_finish = finish;
  const bool whole = _writer->close();
  report_path.clear();
  return whole;
}

// Takes _lock itself, so it must not be called with the lock held: one thread cannot lock a
// std::mutex twice. Events that come while no file is open get no line.
void journal_report_c::_print(journal_event_c* e, uint32_t action, int64_t bytes) {
  std::lock_guard<std::mutex> hold(_lock);
  if (!_writer || !_writer->is_open()) return;
  const char* second = e->get_second_name();
  _writer->print_detail(action, e->root_index, e->get_name(), int64_t(e->time), bytes,
                        second && *second ? second : nullptr);
}

void journal_report_c::detail_journal_observer_c::update_on_success(journal_event_c* e, uint64_t time) {
  if (!e) return;
  journal_stats_c& period = _report->_period;
  switch (e->type) {
    case jtype::create:
    case jtype::remove:
    case jtype::rename:
    case jtype::change_security:
    case jtype::whole_file_create:
    case jtype::hard_link:
      _report->_print(e, _from_event_2_report_action(e), e->data_length);
      break;
    // A write prints nothing by itself; its bytes gather in the period's totals until the file's
    // close prints them as one line.
    case jtype::write:
      if (!e->data_length) return;
      break;
    case jtype::whole_file_update:
      if (!e->data_length) return;
      _report->_print(e, _from_event_2_report_action(e), e->data_length);
      break;
    case jtype::close: {
      uint64_t written = 0;
      // Read before the update below, which erases the file's entry on close. Writes of 100 and 50
      // bytes are held as 151, so the line shows 150; a file closed without writes gets none.
      if (period.written_bytes(e->root_index, e->get_name(), &written))
        _report->_print(e, 3, int64_t(written) - 1);
      break;
    }
    default: return;
  }
  period.update_on_success(e, time);
}

void journal_report_c::summary_journal_observer_c::update_on_success(journal_event_c* e, uint64_t time) {
  _period->update_on_success(e, time);
}
