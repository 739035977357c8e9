// The replica machine's restore points: a snapshot of the machine with all
// its disks attached, recorded in the scenario's disks information, oldest
// first, at most the scenario's "MaxBookmarkCount" of them.
//
//   p2v_dr_controller c("7", 2, "C:/fs/7/", &settings);
//   if (c.is_initialized() && !c.uni_create_restore_point(12, "before the patch")) ...
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "full_system/p2v_controller.h"

class xml_item_c;

// One entry of a restore point's listing.
struct restore_point_entry_s {
  std::string name;   // "C:\\" for a volume, else the entry's name
  uint32_t type = 0;  // 0 volume root, 1 folder, 2 file
};

class p2v_dr_controller : public p2v_controller {
 public:
  p2v_dr_controller(const char* key, uint64_t host_index, const char* working_dir, p2v_platform_info_s* settings,
                    bool skip_load = false)
      : p2v_controller(key, host_index, working_dir, settings, skip_load) {}

  // max_count at least 1: the oldest records go until one more fits. A
  // platform snapshot is deleted before its record is dropped; one that is
  // gone already is dropped without a platform call.
  bool uni_create_restore_point(uint64_t max_count, const std::string& name);
  bool get_restore_point_list(std::vector<p2v::snapshot_s>& out);

  // The listing as the management side reads it: "app_snapshot_list" of
  // type "virtual_machine_snapshot_list" with one "entry" (name, timestamp,
  // guid) a record, added below parent.
  static xml_item_c* write_restore_point_list(const std::vector<p2v::snapshot_s>& list, xml_item_c* parent);

  // The replica system's facts for the restore views: its protected volumes
  // from the disks information and, unless volumes_only, its Windows
  // version, word size and HAL from the replica's own files. False only
  // when its software hive is there but cannot be loaded.
  bool uni_host_restore_info(const std::string& snapshot, p2v::host_ha_info_s& out, bool volumes_only);

  // folder null: the restore point's volumes, exposed here (another exposed
  // one concealed first); else that folder of them ("D:" its root without
  // the system's root names, "D:\\sub"). A running replica is stopped first.
  // A missing folder lists nothing and is true; a folder that is no plain
  // path below a volume is false.
  bool get_file_list(const std::string& restore_point, const std::string* folder,
                     std::vector<restore_point_entry_s>& out);
  static bool is_filtered(const std::string& folder, const std::u16string& name);
  // The request's folder below the local folder ("D:\\a" -> "D\\a"); none
  // for a path with "..", ".", empty or stream parts, or not of a drive.
  static std::optional<std::u16string> listed_folder(const std::string& folder);

 private:
  bool _validate_restore_point(const std::u16string& vm, const std::u16string& restore_point);
  bool _stop_replica(const std::u16string& vm_id);
  // False only when a platform snapshot that still exists cannot be deleted.
  bool _make_room(const vm_handle& vm, uint64_t max_count);
  void _record_restore_point(const snapshot_handle& snapshot, const std::u16string& name);
};
