// The library's Virtual Disk Service module: the process's holder of the
// service, the enumerations of providers, packs, disks and volumes, the
// property records the engine keeps of them and their text forms.
// Interfaces are handed over with one reference per pointer, which the
// receiver releases; nothing here throws: failures are traced and answer
// false, null or an empty vector.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "storage/vds.h"
#include "system_wrappers/sync_obj.h"

using plat::com::IUnknown;
using plat::vds::IEnumVdsObject;
using plat::vds::IVdsAdvancedDisk;
using plat::vds::IVdsAsync;
using plat::vds::IVdsDisk;
using plat::vds::IVdsHwProvider;
using plat::vds::IVdsPack;
using plat::vds::IVdsProvider;
using plat::vds::IVdsService;
using plat::vds::IVdsSwProvider;
using plat::vds::IVdsVolume;
using plat::vds::IVdsVolumeMF;
using plat::vds::IVdsVolumePlex;
using plat::vds::VDS_DISK_EXTENT;
using plat::vds::VDS_DISK_PROP;
using plat::vds::VDS_FILE_SYSTEM_PROP;
using plat::vds::VDS_PACK_PROP;
using plat::vds::VDS_PARTITION_PROP;
using plat::vds::VDS_PROVIDER_PROP;
using plat::vds::VDS_VOLUME_PLEX_PROP;
using plat::vds::VDS_VOLUME_PROP;
using HRESULT = plat::com::HRESULT;

// The holder of the process's service interface.
class ZKIVdsServiceLoader {
 public:
  // 0 when a ready service is held (without load: when the loader object can
  // be made); the failing HRESULT otherwise. Runs under the holder's lock.
  static HRESULT LoadService(bool load);
  // How long a loaded service may take to become ready before the load fails.
  static constexpr uint32_t ready_limit_ms = 120000;
};

// The cached service with a reference of the caller's, null when none.
IVdsService* get_vds_service();
// Releases and forgets the cached service (shut-down, no other user left).
void release_vds_service();
bool is_vds_service_available();

std::vector<IVdsProvider*> get_providers();
std::vector<IVdsSwProvider*> get_sw_providers();
std::vector<IVdsHwProvider*> get_hw_providers();
std::vector<IVdsPack*> get_packs(IVdsSwProvider* provider);
std::vector<IVdsDisk*> get_disks(IVdsPack* pack);
std::vector<IVdsVolume*> get_volumes(IVdsPack* pack);
std::vector<IVdsDisk*> get_unallocated_disks();

// Releases every element and empties the vector.
template <class T>
void release_all(std::vector<T*>& list) {
  for (T* p : list)
    if (p) p->Release();
  list.clear();
}

struct vds_provider_prop_s {
  VDS_PROVIDER_PROP prop;  // string members null
  std::u16string name, id_text, version, version_id_text;
  std::u16string flags_text() const;
  bool is_dynamic() const;
};

struct vds_pack_prop_s {
  VDS_PACK_PROP prop;
  std::u16string name, id_text;
  std::u16string flags_text() const;
  std::u16string status_text() const;
};

struct vds_disk_prop_s {
  VDS_DISK_PROP prop;
  std::u16string id_text, disk_address, name, friendly_name, adaptor_name, device_path;
  std::u16string flags_text() const;
  std::u16string style_text() const;
  std::u16string status_text() const;
  std::u16string health_text() const;
  bool is_online() const;
  bool is_offline() const;
  bool is_writable() const;
};

struct vds_disk_extent_s {
  VDS_DISK_EXTENT extent;
  std::u16string disk_id_text, volume_id_text, plex_id_text;
  std::u16string type_text() const;
};

struct vds_volume_prop_s {
  VDS_VOLUME_PROP prop;
  std::u16string name, id_text;
  std::u16string flags_text() const;
  std::u16string status_text() const;
  std::u16string type_text() const;
};

struct vds_file_system_prop_s {
  VDS_FILE_SYSTEM_PROP prop;
  std::u16string volume_id_text, label;
  std::u16string type_text() const;
};

struct vds_volume_plex_prop_s {
  VDS_VOLUME_PLEX_PROP prop;
  std::u16string id_text;
  std::u16string type_text() const;
  std::u16string status_text() const;
  std::u16string health_text() const;
  std::u16string transition_text() const;
};

// The braced text of a service id (guid_to_wstring), as the records hold it.
std::u16string vds_id_text(const plat::com::guid_s& id);

// Text forms of bare values.
std::u16string vds_partition_style_text(uint32_t style);
std::u16string vds_health_text(uint32_t health);
std::u16string vds_partition_type_text(const VDS_PARTITION_PROP& prop);

bool get_provider_prop(IVdsProvider* provider, vds_provider_prop_s& out);
bool get_sw_provider_prop(IVdsSwProvider* provider, vds_provider_prop_s& out);
bool get_hw_provider_prop(IVdsHwProvider* provider, vds_provider_prop_s& out);
bool get_pack_prop(IVdsPack* pack, vds_pack_prop_s& out);
bool get_disk_prop(IVdsDisk* disk, vds_disk_prop_s& out);
bool get_disk_extents(IVdsDisk* disk, std::vector<vds_disk_extent_s>& out);
bool get_partition_prop(IVdsAdvancedDisk* disk, uint64_t offset, VDS_PARTITION_PROP& out);
bool get_volume_prop(IVdsVolume* volume, vds_volume_prop_s& out);
bool get_file_system_prop(IVdsVolumeMF* volume, vds_file_system_prop_s& out);
bool get_volume_plex_prop(IVdsVolumePlex* plex, vds_volume_plex_prop_s& out);
