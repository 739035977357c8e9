// Where a snapshot builder takes its directories from instead of the live
// roots (out-of-band synchronisation: a frozen copy of the master), and where
// it keeps or finds the directory snapshots it built.
//
//   provider->flags = dir_snapshot_provider_i::flag_walk_copy;
//   std::string dir;
//   if (provider->get_vss_root_dir_path(root_id, &dir)) walk(dir);
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

class dir_snapshot_provider_i {
 public:
  enum : int32_t {
    // A verification leaves the kid connections and the statistics alone.
    flag_quiet_verification = 1,
    // With the out-of-band flag on, each root is walked inside the copy.
    flag_walk_copy = 2,
    // The master copies the saved snapshot instead of building it (without:
    // it saves each snapshot it built).
    flag_use_saved = 4,
  };

  virtual ~dir_snapshot_provider_i() = default;
  // The saved directory snapshot of a host's root directory.
  virtual bool get_file_name(uint64_t host_index, uint64_t root_index, std::string* out) = 0;
  // The directory to walk for a root directory; false when it has none.
  virtual bool get_vss_root_dir_path(uint64_t root_id, std::string* out) = 0;

  int32_t flags = 0;
  // Read by the waiting procedure while the builder's threads set them.
  std::atomic<bool> finished{true};
  std::atomic<bool> failed{false};
};
