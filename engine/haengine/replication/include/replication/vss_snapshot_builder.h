// The shadow copies of one scheduled cycle or out-of-band procedure: one set
// over the volumes of the scenario's root directories, each root directory's
// path inside its copy, and their release.
//
//   vss_snapshot_builder_c vss("Sales", 7, 1, spool_dir);
//   if (vss.build_snapshots("ScheduledReplication", roots)) send(vss.snapshot_roots());
//   vss.clear_snapshots();   // also at destruction
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsmon/fsmon_scenario.h"

class volume_snapshot_man_c;

class vss_snapshot_builder_c {
 public:
  // Bytes; "SnapshotStorageSize" is this builder's own default, unlike the
  // synchronisation's copies (0 there).
  static constexpr uint64_t default_storage_size = 0xFFFFFFFFull;
  // The type each copy's record keeps (a consistency bookmark's): the
  // scenario's next start clears it with the other automatic copies.
  static constexpr uint32_t record_type = 128;

  // Reads "SnapshotStorageSize" and "SnapshotStorageVolume" (a value not
  // beginning with a letter falls back to the spool directory's drive, unlike
  // the synchronisation's "?").
  vss_snapshot_builder_c(std::string scenario_name, uint32_t scenario_id, uint64_t host_index,
                         const std::string& spool_dir);
  ~vss_snapshot_builder_c();
  vss_snapshot_builder_c(const vss_snapshot_builder_c&) = delete;
  vss_snapshot_builder_c& operator=(const vss_snapshot_builder_c&) = delete;

  // One set named set_name over the roots' volumes; false with nothing held
  // when the storage or a copy could not be had.
  bool build_snapshots(const char* set_name, const std::vector<fsmon_root_dir_s>& roots);
  void clear_snapshots();
  // A root record's volume as the set names it ("C:/" -> "C:\\").
  static std::string volume_name(const std::string& name);

  // "D:\\"; bytes.
  const std::string& storage_volume() const { return _storage_volume; }
  uint64_t storage_size() const { return _storage_size; }
  // The shadow-storage limit asked for, MiB rounded down.
  uint32_t storage_size_mb() const { return static_cast<uint32_t>(std::min<uint64_t>(_storage_size >> 20, 0xFFFFFFFFu)); }
  bool holds_snapshots() const { return _manager != nullptr; }
  // Root directory id -> its path inside the copy.
  const std::map<uint64_t, std::string>& snapshot_root_paths() const { return _root_paths; }
  // The same by root index, empty where a root has none (the consolidator's form).
  std::vector<std::string> snapshot_roots() const;
  // Volume ("C:\\" or a GUID path) and snapshot id, in the set's order.
  const std::vector<std::pair<std::string, std::string>>& snapshots() const { return _snapshots; }
  volume_snapshot_man_c* manager() { return _manager.get(); }

 private:
  std::string _scenario_name;
  uint32_t _scenario_id;
  uint64_t _host_index;
  std::unique_ptr<volume_snapshot_man_c> _manager;
  std::vector<std::pair<std::string, std::string>> _snapshots;
  std::map<std::string, std::string> _device_paths;  // volume key -> device path
  std::map<uint64_t, std::string> _root_paths;
  std::string _storage_volume;
  uint64_t _storage_size = default_storage_size;
};
