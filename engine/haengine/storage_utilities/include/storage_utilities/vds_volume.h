// One volume of the Virtual Disk Service, as the full-system work finds it
// (by service id, by name, by MBR disk signature and offset), formats it,
// gives it access paths or takes them away, mounts and dismounts it, and
// learns the disk, partition style and MBR identity under it. Every
// operation blocks, answers false (or an empty object or text) on failure and
// writes the failure to the trace.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "storage_utilities/vds_disk.h"

class zktr_entry_c;

#pragma pack(push, 1)
// The MBR identity of a basic volume as boot entries hold it.
struct mbr_volume_path_s {
  uint32_t signature = 0;
  uint64_t offset = 0;
};
#pragma pack(pop)
static_assert(sizeof(mbr_volume_path_s) == 12);

struct vds_format_params_s {
  uint32_t type = plat::vds::VDS_FST_NTFS;
  std::u16string label;
  uint32_t unit_size = 4096;
  uint8_t force = 1;
  uint8_t quick_format = 1;
  uint8_t enable_compression = 0;
};

class vds_volume_c {
 public:
  // Takes a reference of its own (volume may be null: the object is then not valid).
  explicit vds_volume_c(IVdsVolume* volume = nullptr);
  void release();

  static vds_volume_c get_vds_volume_from_vds_guid(const std::u16string& id);
  static vds_disk_c get_vds_disk(const std::u16string& id);
  static std::vector<vds_volume_c> get_all_volumes();
  static std::u16string get_free_drive_letter();
  static vds_volume_c attach_by_name(const std::u16string& name);
  static vds_volume_c attach_by_mbr_path(const mbr_volume_path_s& path);

  bool is_valid() const;
  bool is_online() const;
  bool refresh_property(vds_volume_prop_s& out);
  const vds_volume_prop_s& properties() const { return _prop; }
  const vds_file_system_prop_s& file_system() const { return _fs; }
  bool is_volume_mounted() const;
  bool get_file_system_property(vds_file_system_prop_s& out);
  // The plexes carry a reference each, which the caller releases (release_all).
  bool get_plexes(std::vector<IVdsVolumePlex*>& list) const;
  bool get_plexes_property(std::vector<vds_volume_plex_prop_s>& list) const;
  bool get_volume_extents(std::vector<vds_extent_s>& list) const;
  bool is_on_dynamic_disk() const;
  bool delete_vol(uint8_t force);
  bool format_vol(const vds_format_params_s& params);
  bool get_all_access_paths(std::vector<std::u16string>& list) const;
  bool is_path_mounted(const std::u16string& path) const;
  bool add_access_path(const std::u16string& path);
  bool del_access_path(const std::u16string& path);
  bool dele_all_access_path();
  bool mount();
  bool dismount();
  void get_basic_vds_disk(vds_disk_c& out, const std::u16string& disk_id) const;
  uint32_t basic_volume_partition_style() const;
  bool get_mbr_basic_volume_path(mbr_volume_path_s& out, const std::u16string& disk_id) const;

 private:
  std::string name() const;
  // A reference of the caller's; null, traced as failing for this volume (and
  // path when one is given), without one.
  IVdsVolumeMF* formatter(zktr_entry_c& zktr, const char* path = nullptr) const;
  // each(plex, index) over the volume's plexes until it answers false; false
  // then or when the plexes cannot be had.
  template <class Each>
  bool _each_plex(Each&& each) const;

  plat::com::ref_c<IVdsVolume> _volume;
  vds_volume_prop_s _prop;
  vds_file_system_prop_s _fs;
};
