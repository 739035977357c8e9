// What the synchronisation driver asks of the full-system controller in a
// full-system scenario: the target volume's record and its re-format, the
// synchronisation's type and status in the scenario's metadata, the mount
// points on the replicated volumes. The controller lives above this floor:
// full_system implements this (full_system/p2v_sync_hooks_impl.h), with the
// bare-metal restore's part in full_system_ops (bmr_sync_hooks.h); the program
// installs it and the scenario object hands it to its driver
// (sync_scenario_i::p2v_hooks); absent, each hook fails with
// p2v_sync_hooks_i::not_available_text.
//
//   if (p2v_sync_hooks_i* hooks = _scenario->p2v_hooks()) hooks->save_sync_start(*conf(), code);
#pragma once
#include <cstdint>
#include <string>

class scenario_conf_c;

class p2v_sync_hooks_i {
 public:
  static constexpr const char* not_available_text = "The full-system controller is not available on this host.";

  // A target volume as the disks information records it.
  struct volume_s {
    bool has_file_system = false;
    std::string device_name;  // the DOS device name of the replica's volume
    int32_t fs_type = 0;
    std::string label;
    int32_t cluster_size = 0;
  };
  enum class find_e { no_disks_info, not_found, found };
  enum class format_e { done, no_vds_volume, no_formatter, failed };

  virtual ~p2v_sync_hooks_i() = default;
  // The record of the master's root directory in the scenario's disks
  // information (of OriginalID in a Recovery scenario).
  virtual find_e find_volume(scenario_conf_c& conf, const std::string& master_root, volume_s& out) = 0;
  // Mounted and quick-formatted, forced, with the record's type, label and cluster size.
  virtual format_e format_volume(const volume_s& volume) = 0;
  // The controller of the scenario id and VM folder loaded its metadata and
  // saved the type code and the status 0.
  virtual bool save_sync_start(scenario_conf_c& conf, uint32_t type_code) = 0;
  // The controller of this host (with its platform description) saved the
  // status 3; loaded false: it could not load its metadata.
  virtual bool save_sync_finishing(scenario_conf_c& conf, uint64_t host, bool& loaded) = 0;
  // The master's mount folders on the replicated volumes.
  virtual bool update_mount_points(scenario_conf_c& conf, uint64_t host) = 0;

  // A bare-metal restore on the machine being restored (the restore
  // controller of OriginalID): the protected new volume with the most free
  // space, for the spool; "" when there is none.
  virtual std::string bmr_spool_path(scenario_conf_c& conf, uint64_t host) {
    (void)conf;
    (void)host;
    return {};
  }
  // The restored system made bootable and its drivers injected; its logs
  // kept in both cases. False, traced, when a step failed.
  virtual bool bmr_make_bootable(scenario_conf_c& conf, uint64_t host) {
    (void)conf;
    (void)host;
    return false;
  }
  // This host restarted at once (forced, planned); false when refused.
  virtual bool restart_host() { return false; }
};
