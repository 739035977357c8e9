// The volumes of a scenario's root directories as the shadow copies take
// them, and the shadow copy of a replica task with its report.
//
//   string_list_c volumes;
//   volume_snapshot_utl_c::get_drv_lst(conf, host_index, volumes);
//   snapshot_list_t taken;
//   if (take_task_snapshot(task, man, &ids_text, answer, names, "", 0, 0, "Suspend", 2, taken)) ...
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class rep_backup_task_c;
class scenario_conf_c;
class string_list_c;
class volume_snapshot_man_c;
class xml_tree_c;

class volume_snapshot_utl_c {
 public:
  // A drive root ("C:\") for a root directory on a volume with a drive
  // letter, else the volume GUID path; once each (without regard to case).
  // with_mounted_below: also the volumes mounted inside each root directory,
  // named the same way.
  static void get_vol_name_lst(scenario_conf_c* conf, uint64_t host_index, string_list_c& out,
                               bool with_mounted_below = false);
  // The root directories that are drives, volume GUID paths or volume mount
  // points: the drive root, the GUID path ("\\?\Volume{...}\") or the volume
  // mounted there.
  static void get_drv_lst(scenario_conf_c* conf, uint64_t host_index, string_list_c& out);
};

// Source volume, snapshot id; one entry per snapshot, in the order taken.
using snapshot_list_t = std::vector<std::pair<std::string, std::string>>;

// Takes one snapshot set of the volumes and reports it through the task
// (IR00175, IR00197, IR00199 per snapshot; ER00196 on failure). text_sink
// receives the count followed by " <id>" per snapshot; answer gets the SnLst
// element. True when the set was created.
bool take_task_snapshot(rep_backup_task_c* task, volume_snapshot_man_c* manager, std::string* text_sink,
                        xml_tree_c* answer, const std::vector<std::string>& volumes, const std::string& storage,
                        uint64_t storage_size, uint32_t keep, const std::string& reason, int32_t task_type,
                        snapshot_list_t& out);
// SnLst with one SnInf (SnId, SrcDrv, SnNm) per snapshot, under the answer's root.
void snapshot_list_to_xml(volume_snapshot_man_c* manager, const snapshot_list_t& snapshots, xml_tree_c* answer);
