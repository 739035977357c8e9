// The full-system controller of one scenario on one host, built on the stack
// for one task: it keeps the scenario's disks information ("<key>.dat" in
// the working directory), connects the scenario's virtual platform from its
// settings (kept in "<key>_vps.dat"), reports progress and errors as message
// ids through the notifier or its agent, and describes this host's system,
// disks and fixed volumes.
//
//   p2v_controller c("7", 2, "C:/fs/7/", &settings, false);
//   if (!c.is_initialized()) return fail(c.get_error_message());
//   c.platform().get_vm(name);
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "application_services/p2v_util.h"
#include "full_system/p2v_common_def.h"
#include "haengine_notifier/notify_agent.h"
#include "storage_utilities/vds_disk.h"
#include "storage_utilities/vds_volume.h"
#include "virtual_platform/unified_virtual.h"
#include "virtual_platform/virtual_platform_factory.h"

class message_c;
namespace p2v {
struct host_ha_info_s;
}
namespace win32 {
class disk;
namespace registry {
class key;
}
}  // namespace win32

class p2v_controller {
 public:
  // key and working_dir UTF-8 (working_dir may be null); settings may be
  // null; skip_load: initialised at once without file or platform.
  p2v_controller(const char* key, uint64_t host_index, const char* working_dir, p2v_platform_info_s* settings,
                 bool skip_load);
  p2v_controller(uint32_t scenario, uint64_t host_index, const char* working_dir, p2v_platform_info_s* settings,
                 bool skip_load);
  virtual ~p2v_controller();
  p2v_controller(const p2v_controller&) = delete;
  p2v_controller& operator=(const p2v_controller&) = delete;

  bool is_initialized() const { return _initialized; }
  uint32_t get_error_code() const { return _error_code; }
  uint32_t get_last_system_error() const { return _last_system_error; }
  std::string get_error_detail() const;
  void set_host_name(const std::string& name) { _host_name = name; }
  p2v::p2v_disks_info& disks_info() { return _disks_info; }
  p2v::p2v_disks_info get_disks_info() const { return _disks_info; }
  const std::vector<std::u16string>& local_addresses() const { return _local_addresses; }
  const std::u16string& working_directory() const { return _working_dir; }
  const p2v_platform_info_s& platform_settings() const { return _settings; }
  const virtualization::unified_virtual::uni_virtual_platform_c& platform() const { return _platform; }

  // ----- reporting
  // Where local deliveries go: the process's notifier unless set.
  void set_notifier(notifier_i& notifier) { _notifier = &notifier; }
  void set_notify_agent(const notify_agent_s& agent);
  void notify(const message_c& message);
  void report(const char* message_id, const std::u16string& text);
  // "ER02100" with the text; nothing for an empty one.
  void report_platform_error(const std::u16string& text);
  // The error code's message, with the detail where it takes one; empty for
  // a code without one.
  std::string get_error_message() const;

  // ----- the disks-information file: <dir><key>.dat
  static bool save_disks_info(const std::u16string& key, const std::u16string& dir, p2v::p2v_disks_info& info);
  static bool load_disks_info(const std::u16string& key, const std::u16string& dir, p2v::p2v_disks_info& info);
  static std::u16string get_volume_guid_path(const std::u16string& path);
  static std::u16string get_p2v_config_path(const std::u16string& dir);

  // ----- the virtual platform's settings: <dir><key>_vps.dat
  bool set_virtualization_platform(p2v_platform_info_s* settings);
  bool load_vps_info(p2v_platform_info_s& out);
  bool _save_vps_info();
  bool _migrate_vps_info(const p2v_platform_info_s& settings);
  // The settings file's bytes, both ways; the reader fills only the fields
  // the file holds, and nothing when the bytes are cut or lie.
  static std::string vps_bytes(const p2v_platform_info_s& settings);
  static bool read_vps(const std::string& bytes, p2v_platform_info_s& out);
  // No password or cloud key is traced.
  static void log_vps_info(const p2v_platform_info_s& settings);
  // Whether new_settings can keep the replica old_settings made; remove: its
  // disks and bookmarks must go.
  static bool is_vps_match(const p2v_platform_info_s& new_settings, const p2v_platform_info_s& old_settings,
                           bool& remove);

  // ----- this host's system, disks and volumes
  bool get_volume_info(const std::u16string& volume_name, p2v::vvolume_info& out, const std::u16string& vds_disk,
                       int32_t disk_number);
  bool get_disk_info(win32::disk& disk, p2v::vdisk_info& out);
  bool get_host_system_info(p2v::vsystem_info& out);
  // The master's disks of the set, their volumes protected as listed.
  bool get_sys_info_by_source(const std::vector<int32_t>& disks, const std::vector<std::u16string>& protect,
                              bool keep_system_volume_out, p2v::vsystem_info& out);
  // The volumes a user may choose to protect; non_simple: how many of them
  // are not basic.
  bool host_fixed_volume_info(std::vector<p2v::volume_info>& out, uint32_t& non_simple);
  // ----- the replica machine's state
  bool is_vm_running();
  // When true, reason receives the machine's usage mark.
  bool is_vm_running(int32_t& reason);
  // use_mark: on Hyper-V of the newest host systems the controller's own
  // registration mark must be set too.
  bool is_vm_registered(bool use_mark);
  bool is_vm_registered(int32_t& reason);
  bool unregister_vm(bool save_disk_list, bool record_only);
  // Every disk file of the record on the platform's storage; SR04506 for
  // each one missing.
  bool is_disk_available(const p2v::snapshot_s& record);
  bool power_off_vm(int32_t mode);

  // ----- the host HA information
  // local (or no platform in the settings): this machine's facts; else what
  // the platform offers the scenario, false with its error as the detail.
  bool uni_host_ha_info(bool local, p2v::host_ha_info_s& out);
  // 1: not registered; running: 3 when started for a switch-over or assured
  // recovery, else 0; stopped: 2 after a switch-over, else 0.
  static int32_t switchover_vm_state(bool registered, bool running, int32_t reason);

  // ----- the replica's offline system
  // The master's mount folders on every protected volume (ER06049 for one
  // that cannot be set; the others go on): always true.
  bool update_mount_points_on_volumes(bool flag);
  // The replica's offline system made to boot from its new disks: stale
  // adapters marked, drive letters, mount folders, boot.ini or the BCD store,
  // the boot geometry and a UEFI replica's boot files, in that order; a
  // failed drive-letter step touches no boot file. windows_dir empty: the
  // replica's own.
  bool update_boot_information(const std::u16string& windows_dir, bool dynamic_volumes);

  // The master's stale connections: an adapter's value names an address when
  // it is of the wanted type and its (first) text is neither "" nor
  // "0.0.0.0"; a connection's REG_SZ name not yet marked gets the mark.
  static constexpr const char16_t* stale_adapter_mark = u"*QV_TDX";
  static bool adapter_value_has_address(uint32_t wanted_type, uint32_t type, const std::vector<uint8_t>& bytes);
  static std::optional<std::u16string> marked_connection_name(uint32_t type, const std::vector<uint8_t>& bytes);

  // "signatures.dat": whole eight-character texts one after another, at most
  // a million of them; false (out empty) for anything else.
  static bool reserved_signatures(const std::string& bytes, std::set<std::u16string>& out);

  // ----- the scenario's status data (the disks-information file)
  // Below it an operation is refused (ER09308); the engine writes its own;
  // a source at the next is not used for an upgrade; below the last the VM
  // id lacks its configuration file.
  static constexpr uint32_t oldest_status_version = 16121, engine_status_version = 16504,
                            unused_source_version = 16505, hyperv_only_version = 16000;
  uint32_t status_version() const { return _disks_info.version(); }
  bool save_scenario_sync_type(uint32_t type);
  bool save_scenario_sync_status(uint32_t status);
  bool is_metadata_version_support();
  // The old file kept as "<file>.<old version>" before the new one replaces it.
  bool upgrade_scenario_status_data(const p2v::p2v_disks_info& source);
  // The old working directory's ".pac" and ".dat" files moved here (one
  // already here stays), then the settings file.
  bool migrate_controller_from_old(p2v_controller& old, const p2v_platform_info_s& settings);

  // ----- a restored file put in its place on the protected machine
  // received: "X:\\<38-character folder>\\<path below X:\\>". Boot files
  // and the SYSTEM hive are left alone (true); a target in use is replaced
  // at the next start (need_reboot true). False for a received path too short
  // to name a file below a drive, or with "..".
  static bool restore_file(const std::string& received, bool& need_reboot);
  // Where it goes: "X:\\<path below X:\\>"; none for such a path.
  static std::optional<std::u16string> restore_target(const std::string& received);

  // ----- clean-up and file-system access
  bool clean_up();
  // platform_failed: set when the platform's clean-up failed (nothing removed
  // here), cleared when a scenario file could not be removed.
  bool clean_up_all_resources(bool& platform_failed);
  // id (UTF-8) null: the replica machine's disks.
  bool enable_fs_access(const char* id);
  bool disable_fs_access(bool any_record);

  // ----- the layout package "fullsys.pac": "layout.dat" and, when the
  // system partition is not protected, "reserve_partition.rsp"
  static bool create_packed_disks(const std::vector<std::string>& volumes, const char* package, const char* name_part);
  // Unpacked into "<working dir>metadata\"; save: kept as the disks information too.
  bool unpack_and_load_disk_info(const char* package, p2v::p2v_disks_info& out, bool save);
  // The package's layout replaced by this controller's disks information,
  // the previous one kept as "layout.dat.bak".
  bool repack_and_disk_info(const char* package);
  static bool mount_system_volume();
  // ----- the replica's virtual disks deployed, matched and rebuilt
  bool is_scenario_first_time_run();
  bool deploy_packed_disks(const p2v::p2v_disks_info& master);
  bool recovery_to_last_state();
  // The outputs are empty on entry; for_matching: the master's layout as
  // matched (the basic form of a dynamic one).
  bool match_disks(const p2v::p2v_disks_info& master, std::vector<uint64_t>& unmatched_saved,
                   std::vector<uint64_t>& unmatched_master, std::map<uint64_t, uint64_t>& reuse,
                   p2v::p2v_disks_info& for_matching);
  bool find_match_disk(uint64_t saved, const p2v::p2v_disks_info& for_matching, uint64_t& master_index);
  bool rebuild_disks(const p2v::p2v_disks_info& for_matching, const std::vector<uint64_t>& unmatched_saved,
                     const std::vector<uint64_t>& unmatched_master, const std::map<uint64_t, uint64_t>& reuse);
  bool mount_all_volumes();
  bool get_max_disk_num(uint32_t& allowed);
  bool is_disk_num_enough(const p2v::p2v_disks_info& info);
  bool is_disks_matched(const p2v::p2v_disks_info& info);
  bool is_disk_available();
  // Volumes of the replica's disks this controller formatted (on disks made
  // anew, laid out again or whose file system did not match): whatever the
  // replica held on them is gone.
  uint32_t volumes_formatted() const { return _volumes_formatted; }

  static constexpr const char16_t* efi_vds_id = u"{A06D9079-F0B7-4606-AB6E-AE8A6D58A82E}";
  static constexpr const char16_t* winre_vds_id = u"{1D2395AF-E4B6-4214-ADF0-87B9D95EBAAF}";

 protected:
  using vm_handle = virtualization::unified_virtual::uni_virtual_machine_c;
  void _initialize(bool skip_load, const char* working_dir, p2v_platform_info_s* settings);

  // ----- the replica machine's life cycle
  // The purposes _uni_make_vm_ready prepares the machine for.
  enum vm_purpose_t : int32_t {
    purpose_restore_point = 0,
    purpose_assured_recovery_own_snapshot = 1,
    purpose_switchover = 2,
    purpose_assured_recovery = 3,
    purpose_snapshot = 4,
  };
  static constexpr const char16_t* no_vm_id = u"{00000000-0000-0000-0000-000000000000}";
  // The machine on the platform that runs this engine, looked up by this
  // host's addresses (the one that matched into address).
  vm_handle _get_appliance(std::u16string* address = nullptr);
  vm_handle _uni_make_vm_ready(const std::u16string& name, int32_t purpose);
  bool _vm_has_created_before(uint32_t purpose);
  bool _uni_create_vm(uint32_t purpose, std::u16string& id);
  vm_handle _uni_register_vm(const std::u16string& name);
  bool _uni_vm_cleanup(const vm_handle& vm);
  bool _power_off_vm(const vm_handle& vm, int32_t mode);
  bool _uni_unregister_vm(const vm_handle& vm, bool record_only);
  bool _destroy_vm();
  bool _uni_is_vm_registered(const std::u16string& id, bool use_mark);
  bool _uni_mark_vm_reg_state(const vm_handle& vm, bool registered);
  // The boot disk (the first with protected and system volumes) alone, then
  // the other disks with protected volumes in one call; a disk without
  // protected volumes never.
  bool _uni_attach_disk(const vm_handle& vm, const std::u16string& path, bool& boot);
  bool _uni_attach_disks(const vm_handle& vm);
  // On ESX and vCenter a disk whose file remains stays attached.
  bool _uni_detach_disks(const vm_handle& vm);
  // After a new machine is made: the disks it came with taken away, their
  // volumes shown to the platform under "<working dir>DMPS\\inidisks<i>\\<j>\\"
  // (its special disk update), then detached and destroyed. True when the
  // machine has none; false when it is unknown.
  bool _uni_post_vm_create();
  // The folder and machine names of a new machine.
  std::u16string _vm_folder_name() const;
  std::u16string _new_vm_name() const;
  // A process-wide unique number (tests give their own).
  virtual uint32_t _next_unique_number();

  // ----- snapshots of the replica machine
  using snapshot_handle = virtualization::unified_virtual::uni_vm_snapshot_c;
  static constexpr const char16_t* last_state_snapshot_name = u"Bookmark for last state of the scenario";
  bool _create_snapshot(const vm_handle& vm, snapshot_handle& out, const std::u16string& name);
  bool _delete_snapshot(const vm_handle& vm, const snapshot_handle& snapshot, bool& flag);
  bool _revert_snapshot(const vm_handle& vm, const snapshot_handle& snapshot, bool flag);
  // The disks as replication left them, kept before they go back to an
  // older restore point; none taken while one is recorded.
  bool _create_snapshot_for_last_state();
  // Back to the last state (or to the state before assured recovery) and
  // that snapshot removed.
  bool _delete_snapshot_for_last_state();
  bool _delete_snapshot_for_ar();
  // The disks switched to the restore point id (the current machine, "" or
  // the zero GUID: nothing to do); reverted when they were.
  bool _revert_to_snapshot_safely(const std::u16string& id, bool& reverted);

  // ----- the disks of a record exposed on this host and concealed again
  bool _expose_virtual_disks(const std::u16string& id, bool use_last_state, bool need_format, bool check_volumes);

  // ----- disk signatures, attached disks and their clean-up
  std::u16string _generate_random_disk_signatures();
  bool _update_exist_disk_signature(const std::u16string& signature, std::vector<int64_t> disks);
  static const char* _search_mode_text(int32_t mode);
  bool _clean_up_mounted_disks(bool flag);
  bool _destroy_disks();
  bool _destroy_disk(const std::u16string& path);
  // Takes the disks of a record off this host: each protected volume's
  // folder removed, the volume locked (no file open on it), flushed and
  // dismounted before its disk goes offline and is detached; false while a
  // volume is in use or the platform still lists a disk here.
  virtual bool _conceal_virtual_disks(const std::u16string& record, bool save);
  bool _locate_mounted_disk(const std::u16string& signature, uint64_t size, int32_t mode,
                            const std::vector<IVdsDisk*>& after, const std::vector<IVdsDisk*>& before, bool plain,
                            vds_disk_c& out);
  void _output_difference_after_mount(std::vector<IVdsDisk*>& before, std::vector<IVdsDisk*>& after);

  // ----- virtual disks attached to this host
  bool _uni_is_vdisk_attached(const vm_handle& vm, const std::u16string& path);
  // mode: 0 the new disk is blank, 1 it carries signature, 2 it is the one
  // disk that was not there before.
  bool _uni_mount_vdisk(const std::u16string& path, const std::u16string& signature, uint64_t size, int32_t mode,
                        bool system_disk, vds_disk_c& out);
  bool _uni_umount_vdisk(const vm_handle& vm, const std::u16string& path);
  bool _uni_umount_multi_vdisks(const vm_handle& vm, const std::vector<std::u16string>& paths);
  static bool _get_disk_volumes(uint64_t disk, uint64_t needed, std::vector<vds_volume_c>& out, int32_t retries);

  // ----- the replica's volumes on this host
  // <working dir><display name>\ : where a protected volume is mounted.
  std::u16string _mount_folder(const p2v::vvolume_info& v) const;
  // Each protected volume of the attached disk in its folder (re-formatted
  // on request when it does not fit or its last synchronisation did not
  // end), its record given the volume's current names.
  bool _mount_disk_volumes(p2v::vdisk_info& record, uint64_t disk_number, bool need_format);
  // The disk's volumes against the master's record of disk index; any
  // difference lays the disk out again (SR04504), keeping its own signature
  // and size.
  bool _check_disk_volumes(p2v::vdisk_info& record, uint64_t index, uint64_t disk_number);
  bool _mount_at_folder(vds_volume_c& volume, const p2v::vvolume_info& v);
  static bool _does_volume_match(vds_volume_c& volume, const p2v::vvolume_info& v);
  bool _volume_need_full_sync(const p2v::vvolume_info& v);
  // How often a disk's volumes are looked for, a second apart.
  int32_t _volume_retries = 600;
  // ----- the replica's virtual disks created on the platform
  // One per source disk, in order, stopping at the first that fails (the
  // disks information saved in every case); auto-mount off meanwhile.
  bool _uni_create_virtual_disks();
  bool _uni_create_virtual_disk(p2v::vdisk_info& source, uint64_t index);
  bool _uni_create_disk(const p2v::vdisk_info& source, uint64_t index, const std::u16string& signature,
                        uint64_t size);
  bool _uni_make_disk(p2v::vdisk_info& source, uint64_t index, const std::u16string& signature);
  // The master's layout as it was (the recorded size, or the largest end
  // and 50 MiB when a partition lies beyond it), or a new one (the protected
  // volumes and 2 MiB a slot).
  static uint64_t _virtual_disk_size(const p2v::vdisk_info& source, bool same_layout);
  // "<disk map's base name>-<host index>-<signature>".
  std::u16string _virtual_disk_name(uint64_t index, const std::u16string& signature) const;

  // ----- a new disk laid out for the replica
  // The master's recorded layout with fresh identifiers, then its volumes
  // formatted; new_signature in disk order ("0a0b0c0d").
  bool _uni_create_default_partitions(const p2v::vdisk_info& source, uint64_t disk_number,
                                      const std::u16string& new_signature);
  // One partition per protected volume, each formatted as it is made.
  bool _uni_create_new_partitions(p2v::vdisk_info& source, uint64_t disk_number);
  bool _format_disk_volumes(p2v::vdisk_info& source, uint64_t disk_number);
  // Initialised, online and of the VDS style (1 MBR, 2 GPT).
  bool _uni_initialize_disk(uint64_t disk_number, uint32_t style);

  // ----- the replica's volumes by the source's names
  // The new name of the first protected volume whose key (mode 0 its name,
  // 1 its display name, else "") equals key, case aside; "" when none.
  std::u16string _get_volume_path_name(const std::u16string& key, int32_t mode) const;
  // Its drive letter, or its GUID when it has none.
  static std::u16string _get_volume_display_name(const p2v::vvolume_info& v);
  std::u16string _get_system_volume_path() const;
  std::u16string _get_system_volume_guid() const;
  std::u16string _get_system_drive_path() const;
  // The source Windows directory where the replica's volume has it.
  std::u16string _get_windows_dir_path() const;
  // "a.b.c.d\n" of the file's product version; "" without a resource.
  static std::u16string _product_version(const std::u16string& path);
  // The host disk that holds the replica's system volume; -1 when none.
  int32_t _get_sys_disk_index() const;
  bool _get_target_dynamic_boot_part_id(win32::disk& disk, uint64_t offset, std::u16string& id);

  // ----- drive letters and mount points in the replica's offline system
  // Every protected volume's MountedDevices values carry the replica
  // volume's MBR (12 bytes) or DMIO (24 bytes) form; "Primary Disk Group"
  // goes from each control set's dmio "Boot Info".
  bool _update_volumes_drive_letter(const std::u16string& windows_dir, bool dynamic_volumes);
  bool _update_single_volume_drive_letter(const std::u16string& new_name, p2v::vvolume_info& volume,
                                          win32::registry::key& devices, bool dmio_for_dynamic);
  bool _update_mount_point(const std::u16string& folder, const std::u16string& volume_name, bool flag);

  // The first protected system volume without a letter ('0') loaded from
  // <working dir>metadata\reserve_partition.rsp, formatted and loaded again
  // when that fails (ER06011 then); true when there is none.
  bool _check_and_restore_reserve_partition(bool remove_image);

  // ----- the replica's boot configuration
  // boot.ini (systems before Vista) or the BCD store names the replica's
  // disks and partitions; a volume path or Windows directory left empty is
  // the replica's own. No protected boot (or system) volume is nothing to do.
  bool _update_bootini_file(const std::u16string& volume_path, const std::u16string& windows_dir);
  bool _update_bcd_file(const std::u16string& volume_path);
  // The system volume's boot sector and the active MBR entry get the disk's geometry.
  bool _check_and_update_chs();
  // A UEFI replica's EFI system partition as basic data while this host
  // works on it, and back; elsewhere nothing to do.
  bool _convert_uefi_parition(bool to_efi_system);
  bool _special_update_for_uefi();

  // ----- stale adapters and recovery partitions of the replica's system
  // Each connection of an adapter that had an address renamed with the mark,
  // in the hive under windows_dir (empty: the replica's own).
  void _reg_clean_old_nic_info(const std::u16string& windows_dir);
  // The record's WinRE partitions as basic data or back; disk_number -1: the
  // disk that holds each one's volume. changed: a type was changed.
  void _check_convert_winre_partition(const p2v::vdisk_info& record, int32_t disk_number, bool to_basic_data,
                                      bool& changed);

  // The Hyper-V host's "DefaultExternalDataRoot", ending with "\\"; "" when
  // it cannot be read.
  virtual std::u16string _hyperv_data_root();
  // The physical disks this host has now.
  virtual uint32_t _attached_disk_count();
  // "<working dir>metadata\\".
  std::u16string _unpack_folder() const { return _working_dir + u"metadata\\"; }
  // ----- the replica's services, prepared offline for its platform
  // In the SYSTEM hive under windows_dir (empty: the replica's own), the
  // control set "Select" names: the guest services of the platform (0
  // Hyper-V, 1/2 VMware, 3/4 Xen and EC2) switched on, the other platforms'
  // switched off; 5 (a physical target) switches all off. False when the
  // hive cannot be found or loaded.
  bool _disable_services_except_platform(int32_t platform, const std::u16string& windows_dir = {});
  // hive_key: the loaded hive's key below HKLM; control_set "ControlSetNNN".
  void _enable_virtual_platform_services(const std::u16string& hive_key, const std::u16string& control_set,
                                         int32_t platform, bool enable);
  // A service without a key is left alone (true); false only when writing fails.
  bool _set_service_starttype(const std::u16string& hive_key, const std::u16string& control_set,
                              const std::u16string& service, uint32_t start);
  // The helper service registered (its eight values) or re-enabled, the
  // helper's key of the former name removed.
  bool _set_fullsystem_helper_start_state(const std::u16string& hive_key, const std::u16string& control_set);
  static constexpr const char16_t* helper_service = u"Keldrane Full System HA helper";
  static constexpr const char16_t* old_helper_service = u"QV Full System HA helper";
  // The path below its drive ("X:\\" cut off) when every part of it is a
  // name; none for a path that is no folder of a drive or steps out of it.
  static std::optional<std::u16string> path_below_drive(const std::u16string& path);
  // The scenario's configuration folder of the replicated engine removed on
  // the volume that holds the engine (the SOFTWARE hive under windows_dir
  // tells, empty: the replica's own), else on the system drive.
  bool _remove_config_folder(const std::u16string& windows_dir = {});
  // The helper's file in the engine's folder on the system drive; true when absent or removed.
  bool _remove_useless_file();
  // "p2v_config.dat" at the root of the replica's system drive.
  bool _save_network_mapping_to_file(const std::vector<vm_network_mapping_s>& mappings, int16_t platform_type);

  // ----- this host's checks for the HA information
  // The replica machine's identity (never the null one) is id, case counting.
  bool _is_switchover_vm_identity(const std::u16string& id) const;
  // A "major.minor..." text naming 3.5 or later.
  static bool dotnet_version_is_35_or_above(const std::u16string& version);
  bool _is_dotnet35_or_above_installed();
  // The update KB3071740 on 2008 R2 to 2012 R2; Windows 10 and later need none.
  bool _is_windows_update_installed();

  bool _local_host_ha_info(bool local, p2v::host_ha_info_s& out);
  // This machine's Windows: boot firmware, versions, word size and HAL.
  void _windows_facts(p2v::host_ha_info_s& info);

  // ----- status data of an older version
  // The master's newer record's fields taken over as the versions that added
  // them say (16005: the system's and disks' master-side fields, 16120: the
  // boot type); the replica-side fields stay. Always true.
  bool _upgrade_status_data_from_src(const p2v::p2v_disks_info& source);
  // The replica's own disks attached one by one and their volumes' replica
  // names read again (16005); the restore points keep copies of the disks.
  // False when a disk cannot be, or when the record lists more files than
  // disks.
  bool _upgrade_status_data_from_des(const p2v::p2v_disks_info& source);
  bool _upgrade_status_data_for_disk(const std::u16string& file, p2v::vdisk_info& record);
  // The protected NTFS and ReFS volumes' replica names, in disk and volume order.
  void _get_vss_volume_paths(std::vector<std::u16string>& out) const;
  // A shadow copy of those volumes made and dropped at once, tried
  // "MaxNumOfVSSRetries" times "VSSRetryTimeout" seconds apart; a failure
  // only traced.
  void _create_vss_snapshot();

  // One in the process: attaching, detaching and taking disks offline.
  static std::recursive_mutex& attach_disk_protector();

  bool _end_snapshot_work(const vm_handle& vm, bool was_registered);
  bool _return_to_snapshot(bool last_state);
  bool _expose_one_disk(const vm_handle& appliance, size_t index, bool need_format, bool check_volumes);

  // The signatures reserved by every scenario beside this one.
  std::u16string _signatures_path() const;
  std::u16string _vps_path() const;
  bool _write_vps(const p2v_platform_info_s& settings, const std::u16string& path) const;
  // The appliance machine, looked up by its address.

  std::u16string _key;
  std::u16string _notification_id;
  uint64_t _host_index;
  std::string _host_name;
  std::u16string _working_dir;
  p2v::p2v_disks_info _disks_info;
  p2v::p2v_disks_info _second_disks_info;
  std::recursive_mutex _lock;
  virtualization::unified_virtual::uni_virtual_platform_c _platform;
  p2v_platform_info_s _settings;
  p2v_platform_info_s* _caller_settings = nullptr;
  uint32_t _last_system_error = 0;
  std::u16string _error_detail;
  uint32_t _error_code = 0;
  std::vector<std::u16string> _local_addresses;
  bool _initialized = false;
  uint32_t _volumes_formatted = 0;
  notify_agent_s _agent;
  notifier_i* _notifier;
};
