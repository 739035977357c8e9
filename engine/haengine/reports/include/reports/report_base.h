// What a report is about: the scenario, the reported host, the run's start
// and the directory its files go to. The scenario facts are a snapshot the
// owner takes from its configuration, so a report never locks the scenario.
//
//   report_conf_s conf{7, "files", 0, 0, {{1, {"h1", 0, {"C:/data"}}}, {2, {"h2", 1, {"C:/data"}}}}};
//   report_base_c base(&conf, 2, "/srv/reports", plat::wall_now(), 2);
//   base.get_root_dir_path(0);   // "C:/data"
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct report_conf_s {
  struct host_s {
    std::string name;
    uint64_t parent = 0;  // 0: none
    std::vector<std::string> root_dirs;
  };
  uint32_t scenario_id = 0;
  std::string scenario_name;
  uint32_t product = 0;      // 0 Dr, 1 Ha
  uint32_t application = 0;  // index of the Application enumeration
  std::map<uint64_t, host_s> hosts;
};

// The totals of a synchronisation report's summary.
struct sync_counters_s {
  int64_t bytes_changed = 0;
  uint32_t files_modified = 0;
  uint32_t attrs_modified = 0;
  uint32_t files_removed = 0;
  uint32_t files_kept = 0;
  uint32_t dirs_created = 0;
  uint32_t security_changes = 0;
};

class report_base_c {
 public:
  // Report kinds.
  enum { kind_assessment = 0, kind_replication = 1, kind_synchronization = 2, kind_difference = 3 };

  report_base_c(const report_conf_s* conf, uint64_t host_index, std::string report_dir, int64_t start_time,
                int32_t kind);
  virtual ~report_base_c();
  report_base_c(const report_base_c&) = delete;
  report_base_c& operator=(const report_base_c&) = delete;
  virtual bool close() { return true; }

  uint32_t get_scenario_id() const;
  std::string get_scenario_name() const;
  std::string get_host_name() const { return get_host_name(host_index); }
  std::string get_host_name(uint64_t host) const;
  // 1 when the host has no parent.
  uint64_t get_parent_host_index(uint64_t host) const;
  std::string get_root_dir_path(uint64_t root) const;
  uint64_t num_root_dirs() const;
  std::string get_application() const;
  std::string get_product() const;
  static std::string get_sync_type(uint32_t type);
  // Display text of the detail code's message (IM03052 + code).
  static std::string _get_localized_string(uint32_t code);
  // "<report_dir>/report_<n>.xml" with the engine's next sequential number.
  std::string next_report_path() const;

  uint64_t host_index;
  int64_t start_time;
  const report_conf_s* conf;
  std::string report_path;
  std::string report_dir;
  int32_t kind;
};
