// Out-of-band synchronisation of one scenario on one host. The master
// freezes a copy of its root directories (a consistency bookmark, shadow
// copies of their volumes mounted under "<drive>:\OfflineSyncMountPoint\<id>")
// and is then driven by "OOBSyncFinished": 260 builds the directory snapshots
// from the copy and lets the copies go, 262 a block synchronisation from it,
// another type a verification of that type, 261 the end, which succeeds only
// after an identical report. A replica holds back journals meanwhile.
//
//   out_of_band_procedure_c oob(scenario, delegate);   // both outlive it
//   if (!oob.sync_begin(true)) stop();        // nothing stays mounted once oob goes
//   oob.sync_end(true, oob_sync_finished);    // on the router's executor
//
// Here rather than in sync: the copies are the scheduled cycles' builder's.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fsmon/fsmon_scenario.h"
#include "sync/oob_paths.h"
#include "sync/out_of_band.h"

class dir_snapshot_provider_i;
class scenario_context_i;
class vss_snapshot_builder_c;
class z_command_c;

// What the procedure needs of its scenario beyond the scenario's context
// (scenario_context.h): change capture, the facts of the configuration it
// acts on, the router's switches and the synchronisation manager.
class oob_delegate_i {
 public:
  virtual ~oob_delegate_i() = default;
  virtual bool stop_requested() = 0;

  // ----- change capture (false, empty: none)
  virtual bool has_capture() = 0;
  // The "consistency bookmark" user event of kind 4 into the scenario's journal.
  virtual bool add_consistency_bookmark() = 0;
  virtual std::vector<fsmon_root_dir_s> root_dirs() = 0;

  // ----- configuration
  // The master's display path of a root directory; empty without one.
  virtual std::string root_display_path(uint64_t root_index) = 0;
  virtual bool is_ha() = 0;
  virtual uint64_t failover_replica() = 0;
  virtual bool is_bmr_restore() = 0;

  // ----- the router
  virtual void set_router_out_of_band(bool on) = 0;
  virtual void set_thread_provider_out_of_band(bool on) = 0;
  virtual void save_scenario_list() = 0;

  // ----- the synchronisation manager (nothing without one)
  virtual void set_sync_out_of_band(bool on) = 0;
  virtual void mark_sync_as_verification() = 0;
  virtual dir_snapshot_provider_i* dir_snapshot_provider() = 0;
  virtual void set_dir_snapshot_provider(dir_snapshot_provider_i* provider) = 0;
  virtual void start_local_snapshot(bool digests, bool acl_digests, bool streams, bool parent_side, uint64_t kid) = 0;
  virtual void update_bmr_scenario_spool() = 0;
};

class out_of_band_procedure_c : public out_of_band_c {
 public:
  enum : int32_t { type_build_dir_snapshots = 260, type_end = 261, type_block_sync = 262 };
  // How often the wait for the directory snapshots looks.
  static constexpr uint32_t poll_ms = 500;

  out_of_band_procedure_c(scenario_context_i& scenario, oob_delegate_i& delegate);
  // Lets the copies go and takes its providers back from the manager.
  ~out_of_band_procedure_c() override;
  out_of_band_procedure_c(const out_of_band_procedure_c&) = delete;
  out_of_band_procedure_c& operator=(const out_of_band_procedure_c&) = delete;

  bool sync_begin(bool is_master) override;
  void sync_end(bool is_master, z_command_c& command) override;
  void stop(bool is_master) override;
  void oob_diff_report(const std::string& path) override;
  void diff_end() override;
  bool get_vss_root_dir_path(uint64_t root_index, std::string* out) override;

  // 260: once; false when already done or the build failed.
  bool clear_vss_snapshots();
  // A difference run of the command's type.
  void diff(z_command_c& command);

  bool differences_found() const { return _differences; }
  bool dir_snapshots_built() const { return _dir_snapshots_built; }
  bool holds_snapshots() const;
  // Where each volume's copy is mounted, in the set's order.
  std::vector<std::string> mount_dirs() const;
  const std::string& mount_root() const { return _mount_root; }

 private:
  bool _mount_all();
  bool _build_dir_snapshot();
  bool _unmount_all(vss_snapshot_builder_c& vss, const std::vector<std::string>& mounted);
  void _release_vss();
  oob_dir_snapshot_provider_c* _new_provider(int32_t flags);
  void _take_provider_back();

  scenario_context_i& _scenario;
  oob_delegate_i& _delegate;
  // Guards the copies, their paths and the providers: the senders and the
  // synchronisation manager ask from their own threads.
  mutable std::mutex _lock;
  std::unique_ptr<vss_snapshot_builder_c> _vss;
  std::map<uint64_t, std::string> _paths;
  std::vector<std::string> _mount_dirs;
  std::vector<std::string> _mounted;  // snapshot ids
  std::string _mount_root;
  // Every provider made stays until the procedure goes: the manager's
  // builder may still hold an earlier one.
  std::vector<std::unique_ptr<oob_dir_snapshot_provider_c>> _providers;
  // Reports come from the synchronisation manager's threads.
  std::atomic<bool> _differences{false};
  std::atomic<bool> _reported{false};
  std::atomic<bool> _dir_snapshots_built{false};
};
