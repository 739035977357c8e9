// What the bookmarks of a scenario call outside the scenario runtime: VSS
// snapshots of the scenario's volumes with the applications' writers, the VSS
// bookmark requestor and the SharePoint configuration. Each is a narrow
// interface with only the calls the scenario object makes.
//
// They are reached through one provider, the engine environment's
// "bookmarks" (engine_env.h). The program has none: no snapshot can be taken,
// so a consistency bookmark leaves only its marker in the journal and fails;
// tests set doubles.
//
//   volume_snapshot_man_c request(provider->new_vss_snapshot(), id, name);
//   if (request.can_take_snapshot()) ok = request.create_snapshot(volumes, "ConsistencyBookmark", 128);
//   request.delete_snapshots();
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One VSS writer of a snapshot: its class id ("{...}"), name and components.
class vsm_writer_info_c {
 public:
  std::string id;
  std::string name;
  std::vector<std::string> components;
};

// The VSS implementation of snapshots on this host.
class vss_snapshot_c {
 public:
  virtual ~vss_snapshot_c() = default;
  virtual bool can_take_snapshot() = 0;
  // The host's writers; named_only: only those the writer settings name.
  virtual bool query_writers(bool named_only, std::vector<vsm_writer_info_c>& writers) = 0;
  // One snapshot set of the volumes; the ids of the snapshots it made.
  virtual bool create_snapshot_set(uint32_t scenario_id, const std::string& scenario_name,
                                   const std::vector<std::string>& volumes, const std::string& task_name,
                                   int32_t task_kind, int32_t backup_type,
                                   const std::vector<vsm_writer_info_c>& writers, std::vector<std::string>& ids) = 0;
  virtual bool delete_snapshot(const std::string& id) = 0;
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

// Asks VSS whether a writer is registered.
class CVssBookmarkRequestor {
 public:
  virtual ~CVssBookmarkRequestor() = default;
  // registered; no_volume: the writer has no volume for a snapshot.
  virtual bool CheckWriterExisted(const std::string& writer_id, bool* registered, bool* no_volume) = 0;
};

// The SharePoint farm of this server.
class sps_config_c {
 public:
  virtual ~sps_config_c() = default;
  // False when SharePoint is not installed or the server is in no farm.
  virtual bool initialize() = 0;
  virtual bool register_vss_writer() = 0;
};

// The provider; every member gives null by default.
class bookmark_subsystems_c {
 public:
  virtual ~bookmark_subsystems_c() = default;
  // A new VSS implementation, owned by the caller.
  virtual vss_snapshot_c* new_vss_snapshot() { return nullptr; }
  virtual CVssBookmarkRequestor* vss_bookmark_requestor() { return nullptr; }
  // A new SharePoint configuration, owned by the caller.
  virtual sps_config_c* new_sps_config() { return nullptr; }
};
