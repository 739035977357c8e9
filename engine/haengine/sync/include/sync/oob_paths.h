// Names of out-of-band synchronisation: the mount root of a scenario's frozen
// copies, the directory each volume's copy is mounted at (one component below
// that root, whatever the display path it is named from), and the saved
// directory snapshots.
//
//   std::string root = oob_n::mount_root(storage_volume, spool_dir, 7);   // "D:\OfflineSyncMountPoint\7"
//   uint32_t running = 1;
//   std::string dir = oob_n::mount_dir(root, "\\\\?\\Volume{...}\\", running, exists);
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "sync/dir_snapshot_provider.h"

namespace oob_n {

// "<drive>:\OfflineSyncMountPoint\<scenario id>": the drive is the first
// letter of "SnapshotStorageVolume" (storage, may be null) when it begins with
// a letter, else of the spool directory; empty when neither gives one.
std::string mount_root(const char* storage, const std::string& spool_dir, uint32_t scenario_id);

// The directory name a volume's copy is mounted under, from its display name:
// a "\\?\..." name without its prefix, else its drive letter and "_Volume";
// never a separator, a ".." or a control character.
std::string mount_name(const std::string& display);

// root + "\" + mount_name, with the running number appended (and raised) while
// exists() finds the name taken; the number counts across volumes.
std::string mount_dir(const std::string& root, const std::string& display, uint32_t& running,
                      const std::function<bool(const std::string&)>& exists);

// "<spool>/<host>_<root index>.dir_snap".
std::string saved_snapshot_name(const std::string& spool_dir, uint64_t host_index, uint64_t root_index);

}  // namespace oob_n

// The out-of-band provider: saved snapshots in the spool directory, roots
// inside the frozen copy as the procedure answers for them.
class oob_dir_snapshot_provider_c : public dir_snapshot_provider_i {
 public:
  using root_path_fn = std::function<bool(uint64_t root_id, std::string* out)>;
  oob_dir_snapshot_provider_c(std::string spool_dir, root_path_fn root_path)
      : _spool_dir(std::move(spool_dir)), _root_path(std::move(root_path)) {}
  bool get_file_name(uint64_t host_index, uint64_t root_index, std::string* out) override;
  bool get_vss_root_dir_path(uint64_t root_id, std::string* out) override;

 private:
  std::string _spool_dir;
  root_path_fn _root_path;
};
