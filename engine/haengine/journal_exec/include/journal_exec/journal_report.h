// The replication report of a host: what the journals it processed changed
// in a period, item by item when the report is detailed, and the period's and
// the scenario's sums per root directory. Each rotation closes the period's
// file and starts the next.
//
//   journal_report_c report(&facts, host, &scenario_stats, spool_dir, start, roots);
//   report.init(detailed);
//   executor.add_observer(report.observer());
//   std::string closed;
//   report.rotate(closed, false);   // file closed into the notifier, the next one open
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "journal/journal_neighbours.h"
#include "journal_exec/journal_stats.h"
#include "reports/report_base.h"
#include "reports/xml_report.h"

class journal_event_c;

class journal_report_c : public report_base_c {
 public:
  // Writes an item for each change, and counts it in the period.
  class detail_journal_observer_c : public journal_observer_c {
   public:
    explicit detail_journal_observer_c(journal_report_c* report) : _report(report) {}
    void update_on_success(journal_event_c* event, uint64_t time) override;
    void update_on_failure(journal_event_c*) override {}

   private:
    journal_report_c* _report;
  };
  // Counts each event in the period only.
  class summary_journal_observer_c : public journal_observer_c {
   public:
    explicit summary_journal_observer_c(journal_stats_c* period) : _period(period) {}
    void update_on_success(journal_event_c* event, uint64_t time) override;
    void update_on_failure(journal_event_c*) override {}

   private:
    journal_stats_c* _period;
  };

  journal_report_c(const report_conf_s* conf, uint64_t host_index, base_journal_stats_c* scenario_stats,
                   std::string report_dir, int64_t start_time, size_t root_dirs);
  ~journal_report_c() override;

  // detailed: the host's "ReplReportDetailed".
  bool init(bool detailed);
  journal_observer_c* observer() { return _observer.get(); }
  // The open file's path into out (empty when none was open), closed; unless
  // keep_closed the next file is started. A file that could not be written
  // whole is removed and out left empty.
  std::string& rotate(std::string& out, bool keep_closed);
  bool close() override;
  static uint32_t _from_event_2_report_action(journal_event_c* event);
  // Bytes of the period over all root directories; -1 when none saw a counted event.
  static int64_t bytes_changed(base_journal_stats_c& period);

 private:
  bool _reinitialize();
  bool _close();
  void _print(journal_event_c* event, uint32_t action, int64_t bytes);

  std::mutex _lock;
  int64_t _previous_finish = 0;
  base_journal_stats_c* _scenario_stats;
  journal_stats_c _period;
  std::unique_ptr<journal_xml_report_c> _writer;
  std::unique_ptr<journal_observer_c> _observer;
};
