/*
 * Groups journal traffic into sampling periods of the local clock and writes one item per period,
 * idle ones included, then a summary with the extremes and averages. init() must succeed first: it
 * picks the period length, opens the file and clears the totals. report_on_journal_event() adds to
 * the current frame and prints it once an event falls past its end. close() flushes that frame
 * through the same path, works out the averages and ends the document. The writer pointer and
 * report_path together hold the state: events are taken only while both are set.
 */
#include "reports/assessment_report.h"

#include <ctime>

#include "platform/clock.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace {


}  // namespace

// Percentage saved, rounded up by the integer division: 1000 bytes packed into 250 give 75, into
// 999 give 1. Empty input or data that did not shrink gives 0, which also keeps the division away
// from zero.
uint32_t assessment_xml_report_c::compression_ratio(int64_t data, int64_t compressed) {
  if (data <= 0 || compressed <= 0 || compressed >= data) return 0;
  return uint32_t(100 - compressed * 100 / data);
}

void assessment_xml_report_c::print_period(int64_t start, int64_t data, int64_t compressed) {
  if (!writer.is_open()) return;
  writer.open_node("item", xml_writer_c::kind_attributes);
  writer.add_attribute("event_time", local_time_text(start).c_str(), true);
  writer.add_node_int64("data_size", data);
  writer.add_node_int64("compressed_data_size", compressed);
  writer.add_node_uint("compression_ratio", compression_ratio(data, compressed));
  writer.close_node(nullptr);
}

void assessment_xml_report_c::print_summary(int64_t max_data, int64_t min_data, int64_t avg_data,
                                            int64_t max_compressed, int64_t min_compressed,
                                            int64_t avg_compressed) {
  // The details are ended before the summary opens, so the summary lies behind the items, where
  // the readers in reports.cpp look for it.
  _close_report_details();
  if (!writer.is_open()) return;
  writer.open_node("summary", xml_writer_c::kind_content);
  writer.add_node_int64("data_max_size", max_data);
  writer.add_node_int64("data_min_size", min_data);
  writer.add_node_int64("data_average_size", avg_data);
  writer.add_node_int64("compressed_data_max_size", max_compressed);
  writer.add_node_int64("compressed_data_min_size", min_compressed);
  writer.add_node_int64("compressed_data_average_size", avg_compressed);
  writer.add_node_text("notice",
                       "This report is a basis for calculating required spool size and bandwidth for Ferrova "
                       "scenario. Please consult Keldrane TDX technical support for more information.");
  writer.close_node(nullptr);
}

assessment_report_c::assessment_report_c(const report_conf_s* conf, uint64_t host, std::string dir, int64_t start)
    : report_base_c(conf, host, std::move(dir), start, kind_assessment) {}

// Finishes a report that is still open. After an earlier close() the writer is gone and this call
// returns at once.
assessment_report_c::~assessment_report_c() { close(); }

// Seconds are dropped before counting, so 12:00:59 and 12:01:00 are one minute apart although only
// a second has passed.
int64_t assessment_report_c::_local_minute(int64_t t) {
  const time_t when = time_t(t);
  struct tm local {};
  localtime_r(&when, &local);
  local.tm_sec = 0;
  // The local clock's fields read as UTC: a count that runs on across years.
  return int64_t(timegm(&local)) / 60;
}

// Rounds the scenario start down to the minute, or to the hour for 60-minute periods: 12:34:56
// becomes 12:34:00 or 12:00:00. close() calls it again to find the first period, so the result
// must depend on nothing but start_time and _sample_minutes.
void assessment_report_c::_calc_initial_time(int64_t* start, period_s* period) const {
  const time_t when = time_t(start_time);
  struct tm local {};
  localtime_r(&when, &local);
  local.tm_sec = 0;
  if (_sample_minutes == 60) local.tm_min = 0;
  // Lets mktime decide whether daylight saving applies to the rounded time.
  local.tm_isdst = -1;
  *start = int64_t(mktime(&local));
  *period = {local.tm_yday, local.tm_hour, local.tm_min};
}

void assessment_report_c::_set_frame_period() {
  const time_t when = time_t(_frame_start);
  struct tm local {};
  localtime_r(&when, &local);
  _frame_period = {local.tm_yday, local.tm_hour, local.tm_min};
}

bool assessment_report_c::init() {
  ZKTR_ENTRY("assessment_report_c::init");
  // A writer left by a failed init() also counts as open, so close() has to come before another
  // try.
  if (_writer) {
    ZKTR_PRINT(TR_ERROR, "assert(_assmnt_report_writer) sc id: %u.\n", get_scenario_id());
    return false;
  }
  _sample_minutes = 10;
  if (cfg_value_c* v = cfg_find_value("AssessmentTimeSample", nullptr)) {
    const long minutes = v->as_long();
    if (minutes > 0) {
      _sample_minutes = int(minutes > 525600 ? 525600 : minutes);
    } else {
      ZKTR_PRINT(TR_WARNING, "AssessmentTimeSample %ld is below one minute; periods of 10 minutes are taken\n",
                 minutes);
    }
  }
  report_path = next_report_path();
  _writer = std::make_unique<assessment_xml_report_c>(this);
  if (!_writer->initialize(report_path.c_str())) {
    ZKTR_PRINT(TR_ERROR, "assessment report file cannot be created %s.\n", report_path.c_str());
    // The empty path marks the failure: events are then ignored, and close() drops the writer
    // without a summary.
    report_path.clear();
    return false;
  }
  _writer->print_header();
  _frame_data = _frame_compressed = 0;
  _max_data = _max_compressed = 0;
  // The largest value stands for "no period yet", so the first printed period sets the minimum;
  // close() turns it into 0.
  _min_data = _min_compressed = INT64_MAX;
  _total_data = _total_compressed = 0;
  _calc_initial_time(&_frame_start, &_frame_period);
  return true;
}

void assessment_report_c::_print_frame_data(int64_t data, int64_t compressed) {
  _total_data += data;
  _total_compressed += compressed;
  if (data > _max_data) _max_data = data;
  if (compressed > _max_compressed) _max_compressed = compressed;
  if (data < _min_data) _min_data = data;
  if (compressed < _min_compressed) _min_compressed = compressed;
  _writer->print_period(_frame_start, data, compressed);
}

// With flush set, data and compressed are not added; the call only prints what has been gathered.
// An event older than the frame gives a negative elapsed and is counted into the current frame.
void assessment_report_c::report_on_journal_event(int64_t t, int64_t data, int64_t compressed, bool flush) {
  if (!_writer || report_path.empty()) return;
  const int64_t elapsed = _local_minute(t) - _local_minute(_frame_start);
  if (elapsed < _sample_minutes) {
    if (flush) {
      _print_frame_data(_frame_data, _frame_compressed);
    } else {
      _frame_data += data;
      _frame_compressed += compressed;
    }
    return;
  }
  _print_frame_data(_frame_data, _frame_compressed);
  _frame_data = _frame_compressed = 0;
  // With 10-minute periods, a frame at 12:00 and an event at 12:34, elapsed is 34 and periods is
  // 3: the 12:00 frame is printed above, the loop prints empty items for 12:10 and 12:20, and the
  // new frame starts at 12:30.
  const int64_t periods = elapsed / _sample_minutes;
  const int64_t step = int64_t(_sample_minutes) * 60;
  for (int64_t i = 1; i < periods; ++i) {
    _frame_start += step;
    _print_frame_data(0, 0);
  }
  _frame_start += step;
  _set_frame_period();
  if (flush) {
    _print_frame_data(0, 0);
  } else {
    _frame_data = data;
    _frame_compressed = compressed;
  }
}

void assessment_report_c::get_report_path(std::string& out) const {
  out = _writer ? report_path : std::string();
}

bool assessment_report_c::close() {
  ZKTR_ENTRY("assessment_report_c::close");
  if (!_writer) return false;
  if (report_path.empty()) {
    _writer.reset();
    return false;
  }
  report_on_journal_event(int64_t(plat::wall_now()), 0, 0, true);
  int64_t first = 0;
  period_s first_period;
  _calc_initial_time(&first, &first_period);
  // Idle periods count towards the average: a first period at 12:00 and a last one at 12:30 make
  // 30 / 10 + 1 = 4.
  const int64_t periods = (_local_minute(_frame_start) - _local_minute(first)) / _sample_minutes + 1;
  const int64_t avg_data = periods > 1 ? _total_data / periods : _total_data;
  const int64_t avg_compressed = periods > 1 ? _total_compressed / periods : _total_compressed;
  _writer->print_summary(_max_data, _min_data == INT64_MAX ? 0 : _min_data, avg_data, _max_compressed,
                         _min_compressed == INT64_MAX ? 0 : _min_compressed, avg_compressed);
  const bool whole = _writer->_close_report();
  // The path is gone from here on, so callers fetch it with get_report_path() before closing.
  report_path.clear();
  _writer.reset();
  return whole;
}
