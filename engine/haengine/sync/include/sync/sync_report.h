// The synchronisation report of one replica: an XML report
// "<report dir>/report_<n>.xml" with an item for every applied event (or
// found difference, in verification) and the totals in its summary.
//
//   sync_report_c report(conf, "/srv/reports", plat::wall_now());
//   report.init(0, true, false);
//   report.add_event(host, event);   // from the job executor
//   report.close();                  // the summary, then the file is complete
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reports/report_base.h"

class sync_job_event_c;
class sync_xml_report_c;

class sync_report_c {
 public:
  // What the report needs of the scenario configuration.
  struct conf_s {
    uint32_t scenario_id = 0;
    uint64_t host_index = 0;
    // Host property SynchReportDetailed of the master (default true).
    bool synch_report_detailed = true;
    // Root directory paths of the reported host and of its parent.
    std::vector<std::string> root_paths;
    std::vector<std::string> parent_root_paths;
    // For the report's header.
    std::string scenario_name;
    uint32_t product = 0;
    uint32_t application = 0;
    uint64_t parent_index = 1;
    std::map<uint64_t, std::string> host_names;  // the host, its parent and the master
  };
  using counters_s = sync_counters_s;

  sync_report_c(conf_s conf, std::string report_dir, int64_t timestamp);
  virtual ~sync_report_c();
  sync_report_c(const sync_report_c&) = delete;
  sync_report_c& operator=(const sync_report_c&) = delete;

  // sync_type 0 file, 1 block, 2 volume; synchronise false: verification.
  bool init(uint32_t sync_type, bool synchronise, bool compare_all);
  // An applied event of root directory root.
  void add_event(uint64_t host_index, const sync_job_event_c& event, uint64_t root = 0);
  void add_event(uint32_t type, uint64_t root, const char* name, int64_t time, int64_t size, bool is_dir,
                 bool to_create, bool remove_hlink);
  virtual bool close();
  std::string get_report_path();
  static uint32_t _from_event_2_report_action(uint32_t type);

  counters_s counters() {
    std::lock_guard<std::mutex> hold(_lock);
    return _counters;
  }
  bool detailed() const { return _detailed; }

 private:
  void _count_and_print(uint32_t type, uint64_t root, const std::string& name, int64_t time, int64_t size,
                        bool is_dir, bool to_create, bool remove_hlink);
  void _print_detail(uint32_t action, uint64_t root, std::string name, int64_t time, int64_t size);

  conf_s _conf;
  std::string _dir;
  int64_t _timestamp;
  bool _detailed = false;
  bool _verification = false;
  uint32_t _kind = 2;
  std::string _path;
  report_conf_s _facts;
  std::unique_ptr<report_base_c> _owner;
  std::unique_ptr<sync_xml_report_c> _writer;
  counters_s _counters;
  std::mutex _lock;
};
