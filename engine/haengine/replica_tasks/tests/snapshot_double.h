// A shadow-copy implementation for the replica tasks' tests: one copy per volume asked
// for, with GUID ids (the snapshot database keeps records only for those) and a device
// for the first.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "storage_utilities/volume_snapshot.h"
#include "utl/string_list.h"

namespace snapshot_double {

inline constexpr const char* id_1 = "{00000000-0000-0000-0000-000000000001}";
inline constexpr const char* id_2 = "{00000000-0000-0000-0000-000000000002}";
class snapshot_double_c : public volume_snapshot_c {
 public:
  bool is_available() override { return takes; }
  bool create_snapshot_set(string_list_c* volumes, char* set_id, ptr_string_list_c* ids,
                           ptr_list_ct<vss_n::vsm_writer_info_c>*) override {
    std::strcpy(set_id, "{AAAAAAAA-0000-0000-0000-000000000001}");
    int n = 0;
    for (const char* v = volumes->first_string(); v; v = volumes->next_string())
      ids->append(v, ::strdup(++n == 1 ? id_1 : id_2));
    return true;
  }
  bool delete_snapshot(const char*) override { return true; }
  bool set_storage_association(string_list_c*, const char* on, uint32_t mib) override {
    storage = on;
    storage_mib = mib;
    return associates;
  }
  bool get_snapshot_device(const char* id, char* out, uint32_t size) override {
    if (std::strcmp(id, id_1) != 0) return false;
    std::snprintf(out, size, "%s", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
    return true;
  }
  bool get_snapshot_properties(const char*, vss_snapshot_props_s* p) override {
    p->snapshot_set_id = "{AAAAAAAA-0000-0000-0000-000000000001}";
    return true;
  }
  bool mount_snapshot(const char*, const char*) override { return false; }
  bool unmount_snapshot(const char*) override { return false; }
  bool select_writers(ptr_list_ct<vss_n::vsm_writer_info_c>*, bool, bool) override { return false; }
  const char* get_last_error() override { return "storage refused"; }
  void set_backup_type(int32_t) override {}
  bool list_all_snapshots(std::vector<shadow_copy_summary_s>*) override { return false; }
  bool takes = true, associates = true;
  std::string storage;
  uint32_t storage_mib = 0;
};

}  // namespace snapshot_double
