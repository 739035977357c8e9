/*
 * Answers what the job executor asks while it applies a job's events. Root directories, settings
 * and notifications come from the host; records of writes, failures and statistics go to the
 * manager. Both must stay valid while the driver is in use.
 */
#include "sync/sync_job_driver.h"

#include "stats/sync_stats.h"
#include "sync/diverged_files.h"
#include "sync/file_sync_host.h"
#include "sync/sync_manager.h"

sync_job_driver_c::sync_job_driver_c(sync_manager_c* manager, file_sync_host_i* host)
    : _manager(manager), _host(host) {}

uint64_t sync_job_driver_c::host_index() const { return _manager->host_index(); }

// The executor copies these once, in its constructor, so a later change of the host's properties
// doesn't reach it.
sync_job_driver_i::settings_s sync_job_driver_c::executor_settings() {
  const file_sync_host_i::properties_s p = _host->properties();
  settings_s s;
  s.attempt_limit = p.attempts;
  s.pass_interval_ms = p.attempt_timeout_ms;
  s.replace_by_rename = p.sync_with_replacement;
  s.replicate_compression = p.replicate_compress;
  return s;
}

bool sync_job_driver_c::keep_archive_attribute() { return _host->properties().keep_archive; }

bool sync_job_driver_c::root_dir_path(uint64_t n, std::string* path) {
  const std::vector<std::string> roots = _host->root_dirs(_manager->host_index());
  // With two roots, n = 2 fails here and leaves *path untouched; the executor then fails every
  // unfinished event of the job.
  if (n >= roots.size() || roots[n].empty()) return false;
  *path = roots[n];
  return true;
}

std::string sync_job_driver_c::base_path_of(const std::string& root, const std::string& name) {
  return _manager->resolve_staging_dir(root, name);
}

memory_buffer_mng_i* sync_job_driver_c::buffer_provider() { return &_manager->buffer(); }

notify_sink_i& sync_job_driver_c::notifications() { return _host->notifications(); }

void sync_job_driver_c::change_not_applied(const std::string& path, const std::string& reason) {
  _manager->change_not_applied(path, reason);
}

void sync_job_driver_c::update_overall_data(uint64_t root, uint64_t events, uint64_t bytes) {
  // Without a statistics object the counts are dropped.
  if (sync_stats_c* stats = _manager->stats())
    stats->update_overall_data(_manager->host_index(), static_cast<uint32_t>(root), events,
                               static_cast<int64_t>(bytes), false, nullptr);
}

void sync_job_driver_c::report_on_job_event(uint64_t host_index, uint64_t root, const sync_job_event_c& event) {
  _manager->report_on_job_event(host_index, root, event);
}

// False ends the executor's reboot fallback early, so a failed removal is reported as an error.
bool sync_job_driver_c::is_full_system_restore() { return false; }

void sync_job_driver_c::set_reboot_required(bool flag) { _manager->set_reboot_required(flag); }

// A null name stands for a write whose base path isn't the root itself.
void sync_job_driver_c::writes(uint64_t root, const std::string* name) { _manager->note_written(root, name); }

bool sync_job_driver_c::before_overwrites(const std::string& root_host, const std::vector<std::string>& names) {
  return _manager->keep_overwritten(root_host, names);
}

bool sync_job_driver_c::before_change(const sync_target_c& target, const sync_job_event_c& event) {
  // Without _diverged every change goes ahead; a false from keep_before fails the event before it
  // touches the target.
  return !_diverged || _diverged->keep_before(target, event);
}

// True also keeps the executor from reporting the file by name through writes().
bool sync_job_driver_c::written_through(uint64_t root, int fd) { return _manager->keep_written(root, fd); }
