// Block synchronisation's settings, lanes and file names.
//
// The settings are read from haengine.cfg and bounded once per process, by
// the first block synchroniser; every later run reads the same values.
//
//   const block_settings_s& s = block_settings_n::get();
//   block_lanes_c lanes(roots, s.parallel, s.max_parallel);
//   std::string path;
//   block_settings_n::create_full_path_file_name(spool, "rqv", path);
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct block_settings_s {
  uint32_t block_size = 16384;           // "BDLookUpBlockSize"
  uint32_t max_whole_size = 10485760;    // "BDMaxFileSizeToSendWholly"
  uint32_t whole_ratio = 70;             // "BDMaxMapWholeFileDifferenceRatio", per cent
  uint32_t cache_size = 524288;          // "BDCacheSise"
  uint32_t split_size = 1073741824;      // "BDMaxSplitSizeOfFileSnapshot"
  bool read_once = true;                 // "BDUseReadOnce"
  uint32_t sparse_block_size = 16384;    // "SparseBDLookUpBlockSize"
  uint32_t sparse_cache_size = 524288;   // "SparseBDCacheSise"
  uint32_t sparse_split_size = 1073741824;  // "SparseBDMaxSplitSizeOfFileSnapshot"
  bool parallel = true;                  // "EnableParallelFileSnapshot"
  uint32_t max_parallel = 5;             // "MaxParallelFileSnapshot"

  static constexpr uint32_t min_block = 512;
  static constexpr uint32_t max_block = 134217728;
  static constexpr uint32_t min_sparse_block = 16384;
  static constexpr uint32_t max_sparse_block = 67108864;

  // The keys of the registered configuration files, bounded; the defaults
  // when no file is loaded.
  static block_settings_s from_config();
};

namespace block_settings_n {
// The process-wide values: read on the first call of check_once, the
// defaults before it.
const block_settings_s& get();
// Reads the settings the first time only (also raises the open-file limit).
void check_once();
// Raises the soft limit of open files to at least 2048 (within the hard
// limit); the new limit, or -1.
int raise_open_file_limit();
// The threads that digest the blocks of one split: "MaxParallelFileSnapshot"
// with parallel file snapshots, else 1.
uint32_t digest_threads(const block_settings_s& settings);

// "<dir>/bl_sync_<n>.<ext>" with n a fresh unique number; false (out left
// alone) for an empty directory or extension.
bool create_full_path_file_name(const char* dir, const char* ext, std::string& out);
// A root directory joined with a name relative to it ("./" dropped; a drive
// root and a ":stream" name join without a separator). False for a null root.
bool create_root_file_path(const char* root, const char* name, std::string& out);
// How split and received request files are opened: "UseWin32APIForBlockSync"
// (default True, read at each open) asks for the file layer's own descriptor
// read and written at positions (open_raw_handle) instead of a buffered stream.
uint32_t block_file_open_flags();
}  // namespace block_settings_n

// The lanes of a scenario's root directories: roots on one volume share a
// lane, so file snapshots of different volumes are built side by side.
class block_lanes_c {
 public:
  using volume_of_t = std::function<std::string(const std::string& root)>;
  // volume_of: the volume name of a root (empty when unknown: the first three
  // characters, the drive root, stand for it). Null: the host's volume query.
  block_lanes_c(const std::vector<std::string>& roots, bool parallel, uint32_t max_parallel,
                volume_of_t volume_of = nullptr);
  // 1 without parallel snapshots, else min(distinct volumes, max).
  uint64_t lane_count() const;
  // 0 without parallel snapshots; -1 beyond the roots.
  int64_t root_dir_lane(uint64_t root) const;
  const std::vector<std::string>& volumes() const { return _volumes; }

 private:
  bool _parallel;
  uint32_t _max;
  std::vector<uint64_t> _lanes;
  std::vector<std::string> _volumes;
};
