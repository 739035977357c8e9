// The shadow-copy side of the storage utilities as synchronisation uses it:
// the VSS implementation (whether it takes snapshots, storage association,
// the device path of a snapshot) and the snapshot-record manager that creates
// and deletes snapshot sets. Linux hosts have no implementation yet: the
// scenario answers none, and synchronisation freezes change capture instead.
//
//   std::unique_ptr<volume_snapshot_man_c> m = host.new_vss_manager(id);
//   if (m && m->vss().takes_snapshots() && m->create_snapshot({"C"}, "Synchronization", 16, &set)) ...
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class vss_snapshot_c {
 public:
  virtual ~vss_snapshot_c() = default;
  virtual bool takes_snapshots() = 0;
  // storage: a drive root ("E:\") or "?" for none; max_mib: the limit.
  virtual bool set_storage_association(const std::vector<std::string>& volumes, const std::string& storage,
                                       uint64_t max_mib) = 0;
  virtual bool device_path(const std::string& snapshot_id, std::string* out) = 0;
  // The writers a full-system directory snapshot includes.
  virtual void dir_snapshot_writers(std::vector<std::string>*) {}
  virtual std::string last_error_text() = 0;
};

class volume_snapshot_man_c {
 public:
  // The volume and the identifier of its snapshot.
  using snapshot_set_t = std::vector<std::pair<std::string, std::string>>;
  virtual ~volume_snapshot_man_c() = default;
  virtual vss_snapshot_c& vss() = 0;
  // One snapshot set of the volumes (drive letters or volume GUID paths).
  virtual bool create_snapshot(const std::vector<std::string>& volumes, const char* task, int32_t task_kind,
                               snapshot_set_t* set) = 0;
  virtual bool delete_snapshot(const std::string& snapshot_id) = 0;
  virtual void add_writers(const std::vector<std::string>&) {}
};

// No two shadow-copy operations of the process overlap.
std::mutex& vss_process_lock();
