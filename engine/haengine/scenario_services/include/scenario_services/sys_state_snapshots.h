// A replica's spool of system-state snapshots: files named
// {scenario id}_{yymmddhhmmss}.{version}.{ext}, version 0 the newest, kept
// within a retention count, a spool size and the free space of its disk; and
// the clean-up or move of older snapshots when the settings changed since the
// previous run.
//
//   system_state_snapshots_c spool(12, &conf, 2);
//   if (spool.can_allocate_space_for_new_snapshot(size, zft_system_state))
//     spool.insert_new_into_version_list(size, zft_system_state);  // then write "<dir>/12_<stamp>.0.11"
//
// Every operation lists the directory again; nothing but the settings is kept.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "replication/z_file_handlers.h"

class message_c;
class scenario_conf_c;

class system_state_snapshots_c : public system_state_snapshot_management_c {
 public:
  // Reads the scenario's and this host's settings (null configuration: the
  // defaults of a scenario without protection).
  system_state_snapshots_c(uint32_t scenario_id, scenario_conf_c* conf, uint64_t host_index);

  bool can_allocate_space_for_new_snapshot(int64_t length, int32_t kind) override;
  bool insert_new_into_version_list(int64_t length, int32_t kind) override;
  void _version_dr_info_files() override;

  // Warns when the spool holds more snapshots of the kind than retained;
  // false when snapshots are not retained.
  bool try_check_count_condition(int32_t kind);
  // Called on the current settings with those of the previous run.
  bool merge_prior_system_state(system_state_snapshots_c& prior, int32_t kind);
  bool _create_spool_dir();
  // Removes what a killed engine left of this scenario's snapshots being
  // received (the temporaries beside their names); the number removed.
  int _remove_partial_files();
  bool _apply_count_condition(int32_t kind, bool before_insert);
  bool _apply_disk_condition(uint64_t length, int32_t kind);

  // The full paths of the scenario's snapshots of the kind in dir, version 0
  // first; the regular files of dir itself only (no link, no subdirectory).
  static bool _get_spool_info(uint32_t scenario_id, const std::string& dir, std::vector<std::string>& list,
                              uint64_t* total_size, uint64_t* count, int32_t kind);
  // The version of a snapshot name, -1 when it has none.
  static int _get_file_version(const char* name);
  // Orders by version (0 first when ascending), dropping names without one.
  static void _sort_by_version(std::vector<std::string>& list, bool ascending);

  bool protect_sys_state() const { return _protect_sys_state; }
  bool retain_snapshot() const { return _retain_snapshot; }
  uint32_t retention_count() const { return _retention_count; }
  const std::string& spool_dir() const { return _sys_state_spool_dir; }

 protected:
  // Bytes free for the engine on the volume of dir.
  virtual uint64_t _free_bytes(const std::string& dir);

 private:
  bool _try_check_disk_condition(uint64_t length, int32_t kind);
  void _check_disk_condition(const std::vector<std::string>& oldest_first, uint64_t length, int32_t kind);
  void _inc_file_version(const std::vector<std::string>& oldest_first);
  bool _remove_snapshot_files(const std::vector<std::string>& list, int32_t kind);
  bool _move_snapshot_to_new_spool(const std::vector<std::string>& newest_first, std::vector<std::string>& left,
                                   int32_t kind);
  void _notify(const message_c& message) const;
  void _trace_settings(const char* prefix) const;

  bool _protect_sys_state = false;
  uint32_t _retention_count = 0;
  bool _delete_snapshot = false;
  bool _retain_snapshot = false;
  std::string _sys_state_spool_dir;
  uint64_t _sys_state_spool_thresh = 0;  // megabytes
  uint64_t _sys_state_free_thresh = 0;   // bytes
  bool _delete_repl_snapshot = false;
  bool _move_repl_snapshot_t = false;
  uint32_t _scenario_id;
  scenario_conf_c* _conf;
  uint64_t _host_index;
};
