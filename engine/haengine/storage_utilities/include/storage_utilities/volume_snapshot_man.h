// The snapshot database: one "SnInf" record file per persistent shadow copy
// the engine made on this host, in "<SnapshotDBPath or the program's
// directory>/snap_db", and the manager every user of shadow copies goes
// through. Nothing lives in memory between calls, so any number of managers
// share one database.
//
//   volume_snapshot_man_c man(new vss_snapshot_c, scenario_id, scenario_name);
//   man.prepare(&vols, nullptr, 0, keep);
//   ptr_string_list_c ids;
//   if (man.create_snapshot(&vols, "Suspend", snapshot_type::suspend, &ids)) ...
//   free_snapshot_list(&ids);
//
// Locking: every public operation holds the one process-wide re-entrant lock
// (lock()) for its whole length, VSS calls included; it serialises the
// shadow-copy work of all the host's scenarios. It is the only lock of this
// library held across a call that may wait long (VSS).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "storage_utilities/volume_snapshot.h"
#include "utl/sorted_list.h"

class mtk_crit_section_c;
class xml_item_c;
class xml_tree_c;

// The creators' reason codes ("SnType").
namespace snapshot_type {
inline constexpr uint32_t suspend = 0x2;            // "Suspend"
inline constexpr uint32_t assured_recovery = 0x4;   // "AR"
inline constexpr uint32_t cdp = 0x8;                // "Cdp"
inline constexpr uint32_t synchronization = 0x10;   // "Synchronization"
inline constexpr uint32_t scheduled = 0x20;         // "ScheduledReplication"
inline constexpr uint32_t oob_sync = 0x40;          // "OOBSynchronization"
inline constexpr uint32_t bookmark = 0x80;          // "ConsistencyBookmark"
inline constexpr uint32_t user_event = 0x100;       // the user's text
// Listed to management clients; the others are the automatic ones.
inline constexpr uint32_t listed = suspend | assured_recovery | user_event;
inline constexpr uint32_t automatic = synchronization | scheduled | oob_sync | bookmark;
}  // namespace snapshot_type

// A braced GUID text ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", either case):
// the only form of an id that may name a record file.
bool is_braced_guid(const char* text);

// One record file.
struct snapshot_info_s {
  uint32_t scenario_id = 0;
  std::string scenario_name;
  std::string reason;
  int64_t time = 0;  // seconds since 1970
  std::string snapshot_set_id;
  std::string snapshot_id;
  std::string source_drive;
  std::string storage_drive;
  bool exposed = false;
  std::string mount_point;
  bool lock = false;
  uint32_t type = 0;

  void clear() { *this = snapshot_info_s(); }
  // The attributes onto item; whether "SnSetId" was set.
  bool to_xml(xml_item_c* item) const;
  // From an "SnInf" item; false without "SnSetId".
  bool from_xml(const xml_item_c* item);
  // A record document's text (the record file's content, as load reads it).
  bool from_text(const char* text);
  // Replaces "<dir>/<snapshot id>.xml" whole (temporary, flush, rename); false
  // for an id that is not a braced GUID.
  bool save(const char* dir) const;
  // "<dir>/<file>": a regular file (a link is not followed), a few KiB at most.
  bool load(const char* dir, const char* file);
  // Oldest first: the signed 32-bit difference of the times.
  int compare(const snapshot_info_s& other) const { return int32_t(uint32_t(uint64_t(time - other.time))); }
};

class snapshot_info_list_c : public sorted_list_ct<snapshot_info_s> {
 public:
  ~snapshot_info_list_c() override { remove_all(); }
};

class volume_snapshot_man_c {
 public:
  // implementation: taken over.
  explicit volume_snapshot_man_c(volume_snapshot_c* implementation);
  volume_snapshot_man_c(volume_snapshot_c* implementation, uint32_t scenario_id, const char* scenario_name);
  virtual ~volume_snapshot_man_c();
  volume_snapshot_man_c(const volume_snapshot_man_c&) = delete;
  volume_snapshot_man_c& operator=(const volume_snapshot_man_c&) = delete;

  // The process's one snapshot lock (re-entrant); callers that check
  // availability before a database operation hold it.
  static mtk_crit_section_c& lock();

  volume_snapshot_c* implementation() const { return _implementation; }
  const std::string& database_dir() const { return _db_dir; }
  void set_scenario(uint32_t id, const char* name);
  void set_copy_backup_type() { _backup_type = 5; }

  // Stores max_kept; false when the implementation is unavailable; with
  // volumes and a storage volume, their storage association (bytes >> 20).
  bool prepare(string_list_c* volumes, const char* storage, uint64_t max_storage_bytes, uint32_t max_kept);
  bool set_storage_association(string_list_c* volumes, const char* storage, uint32_t size_mb);
  bool select_writers(ptr_list_ct<vss_n::vsm_writer_info_c>* list, bool listed_only, bool dir_snapshot);
  bool list_all_snapshots(std::vector<shadow_copy_summary_s>* list);
  bool get_snapshot_set_id(const char* id, std::string* set_id);
  bool get_snapshot_device(const char* id, char* buffer);  // 4,096 bytes

  // One set of the volumes with the manager's writers, a record per copy,
  // then pruning to the maximum kept sets of the scenario.
  bool create_snapshot(string_list_c* volumes, const char* reason, uint32_t type, ptr_string_list_c* snapshots);
  // "SnLst" of the listed types at the top of reply; none attached when empty.
  bool list_snapshots(xml_tree_c* reply);
  bool mount_snapshot(const char* id, const char* directory);
  bool unmount_snapshot(const char* id);
  bool delete_snapshot(const char* id);
  bool delete_snapshot_set(const char* set_id);
  // Deletes the scenario's automatic copies; true.
  bool clear_snapshots(uint32_t scenario_id);
  bool list_scenario_snapshots(snapshot_info_list_c* list, uint32_t scenario_id);
  bool list_scenario_snapshot_sets(snapshot_info_list_c* list, uint32_t scenario_id);
  bool list_snapshot_ids(string_list_c* out);
  // "<dir>/<id>.xml", the id in lower case; false (buffer untouched) for an id that is not a braced GUID.
  bool record_path(std::string* buffer, const char* id) const;

  // The writers the next set takes part with; owned.
  ptr_list_ct<vss_n::vsm_writer_info_c> writers;

 private:
  void _resolve_dir();
  bool _save_record(const char* set_id, const char* snapshot_id, const char* reason, uint32_t type);
  // Every file of the directory that loads as a record, in listing order;
  // false when the directory cannot be listed.
  bool _scan(std::vector<snapshot_info_s>* out);

  volume_snapshot_c* _implementation;
  uint32_t _max_kept = 0;
  std::string _db_dir;
  uint32_t _scenario_id = 0;
  std::string _scenario_name;
  int32_t _backup_type = 1;
};
