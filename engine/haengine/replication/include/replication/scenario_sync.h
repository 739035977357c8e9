// The scenario as its synchronisation sees it, over the scenario's router:
// routing, kid connections, spool names, notifications and the settings read
// from the configuration. What only the scenario object knows (the journal
// executor's switches, change capture, reports, the snapshot builder) is
// left to the scenario object's subclass.
//
//   class my_sync_c : public router_sync_scenario_c { ... the scenario object's calls ... };
//   rep_sync_manager_c manager(std::make_unique<my_sync_c>(router), ...);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sync/file_sync_host.h"
#include "sync/rep_sync_manager.h"

class base_sync_c;
class rep_router_c;
class scenario_context_i;
class sync_manager_c;

// File-level synchronisation's view of the scenario.
class file_sync_scenario_c : public file_sync_host_i {
 public:
  explicit file_sync_scenario_c(scenario_context_i& scenario) : _s(scenario) {}

  int32_t file_kind(z_spool_file_c* file) override;
  std::string file_path(z_spool_file_c* file) override;
  bool file_value(z_spool_file_c* file, const char* key, uint64_t* out) override;
  uint64_t file_sender(z_spool_file_c* file) override;
  std::shared_ptr<const job_bytes_c> file_bytes(z_spool_file_c* file) override;
  void release_file(z_spool_file_c* file, bool keep_file) override;
  std::vector<uint64_t> kids() override;
  std::string host_name(uint64_t host) override;
  std::vector<std::string> root_dirs(uint64_t host) override;
  properties_s properties() override;
  bool keep_files_during_sync(uint64_t kid) override;
  notify_sink_i& notifications() override;
  thread_pool_c& pool() override;
  bool sync_shares(const std::string& path, std::string* error) override;
  bool has_config() override;
  std::string diverged_folder() override;

 private:
  scenario_context_i& _s;
};

class router_sync_scenario_c : public sync_scenario_i {
 public:
  explicit router_sync_scenario_c(rep_router_c& router);

  void send_command(z_command_c& command) override;
  bool send_file(z_file_c& file) override;
  std::string spool_dir() override;
  bool create_spool_file_name(int32_t kind, uint32_t id, uint64_t host, char* buffer, uint32_t number) override;
  notify_sink_i& notifications() override;
  // The router's: a restored file waits for a restart under the run's id.
  void set_reboot_required(bool flag) override;
  bool is_reboot_required() override;
  std::string staging_name() override;
  bool change_spool_directory(const std::string& dir) override;

  std::vector<uint64_t> kids() override;
  std::vector<uint64_t> hosts_after_master() override;
  size_t host_count() override;
  std::string host_name(uint64_t host) override;
  std::vector<std::string> root_dirs() override;
  facts_s facts() override;
  script_s script(bool before) override;
  bool user_credential(credential_s& out) override;
  int32_t scenario_state() override;
  sync_report_c::conf_s report_conf(uint64_t host) override;
  int64_t stats_timestamp() override;

  void move_kid_to_repl_mode(uint64_t kid) override;
  void move_kid_to_sync_mode(uint64_t kid) override;
  void move_kid_to_verification_mode(uint64_t kid, bool flag) override;
  void move_kid_to_rcv_answer_of_sync(uint64_t kid, bool value) override;
  void abort_kid_sync_files_sending(uint64_t kid, bool value) override;
  void clear_kid_sync_files_queue(uint64_t kid, bool value) override;
  void clear_papa_sync_files_queue() override;
  bool is_kid_disconnected(uint64_t kid) override;
  bool is_kid_suspended(uint64_t kid) override;
  // The version the peer's engine gave at the handshake (a replica of this
  // host or its parent); 0 while not connected, which turns every feature off.
  uint32_t kid_peer_version(uint64_t host) override;
  // A content map of one file for the kid's synchronisation-file sender
  // (context: the root directory); false, the map left to the caller, when
  // the kid has no connection here.
  bool queue_sync_map(uint64_t kid, content_map_c* map, uint64_t context, bool flag) override;

  bool file_session(z_spool_file_c* file, uint32_t* id) override;
  std::string file_name(z_spool_file_c* file) override;
  uint64_t file_sender(z_spool_file_c* file) override;
  void release_file(z_spool_file_c* file) override;

  void clear_router_spool_files() override;
  void on_sync_state(int32_t from, int32_t to) override;
  bool in_step_after_sync() override;
  bool is_kid_out_of_step(uint64_t kid) override;
  void on_changed_only_sync(bool changed_only) override;
  void change_not_applied(const std::string& file, const std::string& reason) override;
  void stop_scenario_on_error() override;
  // The sibling products' backup configuration is not kept on this host.
  bool send_q5q_backup_conf(mtk_event_c& stop, uint64_t kid) override;
  bool prepare_application_for_sync() override;
  void notif_mode_stop_sync() override {}
  changed_files_c* changed_files() override;

  // File level needs this host's snapshots, so it runs only once
  // new_snapshot_builder made a builder (builder_made); types 1 and 2 are
  // block level.
  base_sync_c* new_strategy(uint32_t type, sync_manager_c& manager) override;

 protected:
  rep_router_c& _r;
  bool builder_made = false;

 private:
  file_sync_scenario_c _files;
};
