// Shadow copies (VSS) as synchronisation and bookmarks use them: the host's
// implementation (whether it takes snapshots, snapshot sets, writers, storage
// association, the device path of a snapshot) and one snapshot request over
// it. Linux hosts have no implementation yet: the scenario answers none, so
// synchronisation freezes change capture instead and a consistency bookmark
// fails.
//
//   volume_snapshot_man_c request(provider->new_vss_snapshot(), id, name);
//   if (request.can_take_snapshot() && request.create_snapshot({"C"}, "Synchronization", 16)) ...
//   request.delete_snapshots();
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One VSS writer of a snapshot: its class id ("{...}"), name and components.
class vsm_writer_info_c {
 public:
  std::string id;
  std::string name;
  std::vector<std::string> components;
};

// The VSS implementation of this host. Calls other than the first three fail
// by default.
class vss_snapshot_c {
 public:
  virtual ~vss_snapshot_c() = default;
  virtual bool can_take_snapshot() = 0;
  // One snapshot set of the volumes (drive letters or volume GUID paths);
  // ids: one per volume, in the volumes' order.
  virtual bool create_snapshot_set(uint32_t scenario_id, const std::string& scenario_name,
                                   const std::vector<std::string>& volumes, const std::string& task_name,
                                   int32_t task_kind, int32_t backup_type,
                                   const std::vector<vsm_writer_info_c>& writers, std::vector<std::string>& ids) = 0;
  virtual bool delete_snapshot(const std::string& id) = 0;
  // The host's writers; named_only: only those the writer settings name.
  virtual bool query_writers(bool named_only, std::vector<vsm_writer_info_c>& writers) { return false; }
  // storage: a drive root ("E:\") or "?" for none; max_mib: the limit.
  virtual bool set_storage_association(const std::vector<std::string>& volumes, const std::string& storage,
                                       uint64_t max_mib) {
    return false;
  }
  virtual bool device_path(const std::string& snapshot_id, std::string* out) { return false; }
  // The writers a full-system directory snapshot includes (their ids).
  virtual void dir_snapshot_writers(std::vector<std::string>*) {}
  virtual std::string last_error_text() { return "no shadow copies on this host"; }
};

// One snapshot request: the implementation, the scenario, the writers to
// include and the backup type (1 full, 5 copy).
class volume_snapshot_man_c {
 public:
  static constexpr int32_t backup_full = 1;
  static constexpr int32_t backup_copy = 5;
  // snapshot: owned; null when the host has no snapshot service.
  volume_snapshot_man_c(vss_snapshot_c* snapshot, uint32_t scenario_id, std::string scenario_name);
  ~volume_snapshot_man_c();
  volume_snapshot_man_c(const volume_snapshot_man_c&) = delete;
  volume_snapshot_man_c& operator=(const volume_snapshot_man_c&) = delete;
  vss_snapshot_c* snapshot() const { return _snapshot.get(); }
  bool can_take_snapshot();
  // Appends the host's writers; false without a snapshot service.
  bool query_writers(bool named_only);
  // Takes the process's snapshot lock itself.
  bool create_snapshot(const std::vector<std::string>& volumes, const std::string& task_name, int32_t task_kind);
  // Deletes every snapshot this request made, one by one.
  void delete_snapshots();
  std::vector<vsm_writer_info_c> writers;
  int32_t backup_type = backup_full;
  const std::vector<std::string>& snapshot_ids() const { return _ids; }

 private:
  std::unique_ptr<vss_snapshot_c> _snapshot;
  uint32_t _scenario_id;
  std::string _scenario_name;
  std::vector<std::string> _ids;
};

// The snapshot users of the process share one lock.
std::mutex& vss_process_lock();
