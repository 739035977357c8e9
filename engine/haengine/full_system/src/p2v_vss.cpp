// A transient shadow copy of the replica's protected volumes before the host
// lets them go: made and dropped at once, so that their writers flush what
// they hold before the disks are detached.
#include <algorithm>
#include <string>
#include <vector>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "platform/thread_id.h"
#include "storage_utilities/snapshot_maker.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace {

constexpr int16_t fs_ntfs = 4, fs_refs = 9;
// A setting read as seconds is bounded to keep the pause's milliseconds in range.
constexpr uint32_t most_retry_seconds = 24 * 3600;

}  // namespace

void p2v_controller::_get_vss_volume_paths(std::vector<std::u16string>& out) const {
  for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks)
    for (const p2v::vvolume_info& v : d.volume_info)
      if (v.is_protected && (v.fs_type == fs_ntfs || v.fs_type == fs_refs) && !v.new_name.empty())
        out.push_back(v.new_name);
}

void p2v_controller::_create_vss_snapshot() {
  ZKTR_ENTRY("p2v_controller::_create_vss_snapshot");
  std::vector<std::u16string> paths;
  _get_vss_volume_paths(paths);
  const uint32_t attempts = cfg_get_uint("MaxNumOfVSSRetries", 1);
  const uint32_t pause_s = std::min(cfg_get_uint("VSSRetryTimeout", 30), most_retry_seconds);
  for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    {
      // Its destruction deletes the copy it made.
      snapshot_maker maker;
      for (const std::u16string& p : paths) {
        ZKTR_PRINT(TR_DEBUG, "Add volume path %s.\n", p2v::narrow(p).c_str());
        maker.add_volume(p);
      }
      if (maker.make_snapshot()) return;
    }
    ZKTR_PRINT(TR_ERROR, "Create VSS snapshot failed!\n");
    if (attempt < attempts) plat::sleep_ms(pause_s * 1000);
  }
}
