// The assessment report of a master in assessment mode: one item per sampling
// period with the bytes of change the journals brought, raw and compressed,
// and a summary of maxima, minima and averages for sizing spool and bandwidth.
//
//   assessment_report_c report(&conf, 1, spool_dir, scenario_start);
//   report.init();
//   report.report_on_journal_event(journal_time, size, compressed, false);
//   std::string path;
//   report.get_report_path(path);
//   report.close();   // path is complete: file it with the notifier
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "reports/report_base.h"
#include "reports/xml_report.h"

class assessment_xml_report_c : public xml_report_c {
 public:
  explicit assessment_xml_report_c(report_base_c* owner) : xml_report_c(owner, 0) {}
  void print_period(int64_t start, int64_t data, int64_t compressed);
  void print_summary(int64_t max_data, int64_t min_data, int64_t avg_data, int64_t max_compressed,
                     int64_t min_compressed, int64_t avg_compressed);
  static uint32_t compression_ratio(int64_t data, int64_t compressed);
};

class assessment_report_c : public report_base_c {
 public:
  assessment_report_c(const report_conf_s* conf, uint64_t host_index, std::string report_dir, int64_t start_time);
  ~assessment_report_c() override;

  bool init();
  void report_on_journal_event(int64_t time, int64_t data, int64_t compressed, bool flush);
  void get_report_path(std::string& out) const;
  bool close() override;
  int sample_minutes() const { return _sample_minutes; }

  struct period_s {
    int day = 0;  // of the year, from 0
    int hour = 0;
    int minute = 0;
  };
  const period_s& frame_period() const { return _frame_period; }
  int64_t frame_start() const { return _frame_start; }

 private:
  void _calc_initial_time(int64_t* start, period_s* period) const;
  void _print_frame_data(int64_t data, int64_t compressed);
  void _set_frame_period();
  // Minutes of a time's local clock, counted on across days and years.
  static int64_t _local_minute(int64_t t);

  std::unique_ptr<assessment_xml_report_c> _writer;
  int _sample_minutes = 10;
  int64_t _frame_start = 0;
  period_s _frame_period;
  int64_t _frame_data = 0;
  int64_t _frame_compressed = 0;
  int64_t _max_data = 0;
  int64_t _min_data = INT64_MAX;
  int64_t _total_data = 0;
  int64_t _max_compressed = 0;
  int64_t _min_compressed = INT64_MAX;
  int64_t _total_compressed = 0;
};
