// What file-level synchronisation needs of its scenario beyond the
// synchronisation manager: the spool files (kept by the data path, above this
// library), the scenario's properties, the notifier and the "Sync" pool.
// The scenario object implements it; tests give their own.
//
//   file_sync_c strategy(&manager, &host);   // host: a file_sync_host_i
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utl/notify_sink.h"

class thread_pool_c;
class job_bytes_c;
class z_spool_file_c;

class file_sync_host_i {
 public:
  // The scenario's properties, read afresh at each use.
  struct properties_s {
    bool keep_archive = false;           // KeepArchiveAttribute
    bool replicate_compress = false;     // ReplicateCompressAttr
    bool build_acl = false;              // BuildACL
    bool replace_acl = false;            // ReplaceACL
    bool sync_with_replacement = false;  // SyncWithReplacement
    uint32_t attempts = 100;             // this host's NumUnsuccAttempts
    uint32_t attempt_timeout_ms = 600;   // this host's UnsuccAttemptsTimeout
    bool exchange = false;               // an Exchange scenario
    bool full_system = false;            // a full-system scenario
  };

  virtual ~file_sync_host_i() = default;

  // ----- spool files; every call takes a file the caller holds
  virtual int32_t file_kind(z_spool_file_c* file) = 0;
  // A path this host can open (engine or host path).
  virtual std::string file_path(z_spool_file_c* file) = 0;
  // A value of the file message's data; false when it has none.
  virtual bool file_value(z_spool_file_c* file, const char* key, uint64_t* out) = 0;
  virtual uint64_t file_sender(z_spool_file_c* file) = 0;
  // The file's bytes when its receiver kept them in memory instead of
  // writing them (its file then stays empty); null: read the file.
  virtual std::shared_ptr<const job_bytes_c> file_bytes(z_spool_file_c*) { return nullptr; }
  // One holder less; with keep_file the file stays on disk.
  virtual void release_file(z_spool_file_c* file, bool keep_file) = 0;

  // ----- the scenario
  // Direct replicas of this host, in tree order.
  virtual std::vector<uint64_t> kids() = 0;
  virtual std::string host_name(uint64_t host) = 0;
  // Engine paths of a host's root directories.
  virtual std::vector<std::string> root_dirs(uint64_t host) = 0;
  virtual properties_s properties() = 0;
  // The replica's KeepFilesDuringSynchron.
  virtual bool keep_files_during_sync(uint64_t kid) = 0;
  // Where its messages go: the scenario's context.
  virtual notify_sink_i& notifications() = 0;
  // The process's "Sync" pool.
  virtual thread_pool_c& pool() = 0;
  // Makes this host's shares those of the received shares file; false with
  // the reason in *error.
  virtual bool sync_shares(const std::string& path, std::string* error) = 0;
  // Change capture of the scenario: 0 freezes it, 2 thaws it; false when it
  // cannot (no capture on this host).
  virtual bool change_freeze_state(int32_t) { return false; }
  // The scenario's configuration tree is there.
  virtual bool has_config() { return true; }
  // Where a synchronisation from the parent keeps what it removes or
  // replaces, before it does ("": nothing kept): on a former master of the
  // pair, whose files its replica never acknowledged would otherwise go.
  virtual std::string diverged_folder() { return {}; }
};
