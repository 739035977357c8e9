// The synchronisation manager and the scenario as the sync job executor sees
// them on a replica: this host's root directories, the executor's properties,
// the notifier, the statistics and the report.
//
//   sync_job_driver_c driver(&manager, &host);
//   sync_job_executor_c(&driver).execute_job(job);
#pragma once
#include "sync/sync_job_executor.h"

class diverged_files_c;
class file_sync_host_i;
class sync_manager_c;

class sync_job_driver_c : public sync_job_driver_i {
 public:
  sync_job_driver_c(sync_manager_c* manager, file_sync_host_i* host);

  uint64_t host_index() const override;
  settings_s executor_settings() override;
  bool keep_archive_attribute() override;
  bool root_dir_path(uint64_t n, std::string* path) override;
  std::string base_path_of(const std::string& root, const std::string& name) override;
  memory_buffer_mng_i* buffer_provider() override;
  notify_sink_i& notifications() override;
  void change_not_applied(const std::string& path, const std::string& reason) override;
  void update_overall_data(uint64_t root, uint64_t events, uint64_t bytes) override;
  void report_on_job_event(uint64_t host_index, uint64_t root, const sync_job_event_c& event) override;
  bool is_full_system_restore() override;
  void set_reboot_required(bool flag) override;
  void writes(uint64_t root, const std::string* name) override;
  // What an event removes or replaces goes to kept first (null: nothing kept).
  bool before_change(const sync_target_c& target, const sync_job_event_c& event) override;
  bool before_overwrites(const std::string& root_host, const std::vector<std::string>& names) override;
  bool written_through(uint64_t root, int fd) override;
  void keep_diverged_in(diverged_files_c* kept) { _diverged = kept; }

 private:
  sync_manager_c* _manager;
  file_sync_host_i* _host;
  diverged_files_c* _diverged = nullptr;
};
