#include "system_wrappers/vds.h"

#include <bit>
#include <cstring>

#include "platform/thread_id.h"
#include "platform/win_error.h"
#include "system_wrappers/auto_lock.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace vds = plat::vds;
namespace com = plat::com;

namespace {

// The process's one service interface and its lock. Built at static
// initialisation; at exit it releases what is still cached.
struct service_holder_s {
  IVdsService* service = nullptr;
  win32::critical_section lock;
  ~service_holder_s() {
    if (service) service->Release();
  }
};

service_holder_s& holder() {
  static service_holder_s h;
  return h;
}

[[maybe_unused]] const bool g_holder_built = (holder(), true);

std::u16string id_text(const com::guid_s& g) { return vds_id_text(g); }

// Copies a service string and frees it.
std::u16string take(char16_t*& s) {
  std::u16string out = s ? std::u16string(s) : std::u16string();
  com::CoTaskMemFree(s);
  s = nullptr;
  return out;
}

// The enumeration rule: one object at a time, up to the end or the first one
// without the wanted interface.
template <class T>
std::vector<T*> drain(IEnumVdsObject* e, const com::IID& iid) {
  std::vector<T*> out;
  if (!e) return out;
  for (;;) {
    IUnknown* obj = nullptr;
    uint32_t fetched = 0;
    const HRESULT hr = e->Next(1, &obj, &fetched);
    if (hr == com::S_FALSE || fetched == 0 || !obj) {
      if (obj) obj->Release();
      break;
    }
    void* want = nullptr;
    const HRESULT q = obj->QueryInterface(iid, &want);
    obj->Release();
    if (com::failed(q) || !want) break;
    out.push_back(static_cast<T*>(want));
  }
  e->Release();
  return out;
}

template <class T>
std::vector<T*> providers_of(uint32_t mask, const com::IID& iid) {
  if (ZKIVdsServiceLoader::LoadService(true) != 0) return {};
  IVdsService* service = get_vds_service();
  if (!service) return {};
  IEnumVdsObject* e = nullptr;
  const HRESULT hr = service->QueryProviders(mask, &e);
  service->Release();
  if (com::failed(hr)) {
    ZKTR_ENTRY("_get_providers_impl");
    ZKTR_PRINT(TR_DEBUG, "Unable to query provider. Code %d.", int(hr));
    if (e) e->Release();
    return {};
  }
  return drain<T>(e, iid);
}

std::u16string flag_text(uint32_t flags, std::initializer_list<std::pair<uint32_t, const char16_t*>> table) {
  std::u16string out;
  for (const auto& [bit, name] : table)
    if (flags & bit) out += std::u16string(u" | ") + name;
  return out;
}

std::u16string value_text(uint32_t v, std::initializer_list<std::pair<uint32_t, const char16_t*>> table) {
  for (const auto& [value, name] : table)
    if (v == value) return name;
  return {};
}

}  // namespace

std::u16string vds_id_text(const com::guid_s& g) { return guid_to_wstring(std::bit_cast<GUID>(g)); }

HRESULT ZKIVdsServiceLoader::LoadService(bool load) {
  service_holder_s& h = holder();
  win32::auto_lock guard(&h.lock);
  if (h.service) {
    const HRESULT ready = h.service->IsServiceReady();
    if (com::succeeded(ready)) return 0;
    ZKTR_ENTRY("ZKIVdsServiceLoader::LoadService");
    ZKTR_PRINT(TR_DEBUG, "Previous Vds Service is not avaliable. Code %d.", int(ready));
    h.service->Release();
    h.service = nullptr;
  }
  vds::IVdsServiceLoader* loader = nullptr;
  HRESULT hr = vds::create_vds_loader(&loader);
  if (!load) {
    if (loader) loader->Release();
    return com::succeeded(hr) ? 0 : hr;
  }
  if (com::succeeded(hr)) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      hr = loader->LoadService(nullptr, &h.service);
      if (com::succeeded(hr) && h.service) break;
      if (com::succeeded(hr)) hr = com::E_POINTER;
      plat::sleep_ms(500);
      ZKTR_ENTRY("ZKIVdsServiceLoader::LoadService");
      ZKTR_PRINT(TR_ERROR, "Unable to load Vds Service, last error is %d.", int(hr));
    }
    if (com::succeeded(hr)) {
      // The service's own wait has no end; a service still discovering
      // after the limit counts as a failed load.
      uint32_t waited = 0;
      HRESULT ready = h.service->IsServiceReady();
      while (com::failed(ready) && waited < ready_limit_ms) {
        plat::sleep_ms(500);
        waited += 500;
        ready = h.service->IsServiceReady();
      }
      hr = com::succeeded(ready) ? h.service->WaitForServiceReady()
                                 : com::hresult_from_win32(plat::ERROR_TIMEOUT);
    }
  }
  if (com::failed(hr)) {
    ZKTR_ENTRY("ZKIVdsServiceLoader::LoadService");
    std::string text;
    if (com::hresult_facility(hr) == com::FACILITY_WIN32 && plat::win_error_has_text(uint32_t(hr) & 0xFFFF))
      text = wstring_to_utf8(utf8_to_wstring(plat::win_error_text(uint32_t(hr) & 0xFFFF)).substr(0, 260));
    if (!text.empty())
      ZKTR_PRINT(TR_ERROR, "Unable to load Vds Service %d - %s.", int(hr), text.c_str());
    else
      ZKTR_PRINT(TR_ERROR, "Unable to load Vds Service %d.", int(hr));
  }
  if (loader) loader->Release();
  return com::succeeded(hr) ? 0 : hr;
}

IVdsService* get_vds_service() {
  service_holder_s& h = holder();
  win32::auto_lock guard(&h.lock);
  if (h.service) h.service->AddRef();
  return h.service;
}

void release_vds_service() {
  service_holder_s& h = holder();
  if (h.service) h.service->Release();
  h.service = nullptr;
}

bool is_vds_service_available() { return ZKIVdsServiceLoader::LoadService(false) == 0; }

std::vector<IVdsProvider*> get_providers() {
  return providers_of<IVdsProvider>(vds::VDS_QUERY_SOFTWARE_PROVIDERS | vds::VDS_QUERY_HARDWARE_PROVIDERS,
                                    vds::IID_IVdsProvider);
}
std::vector<IVdsSwProvider*> get_sw_providers() {
  return providers_of<IVdsSwProvider>(vds::VDS_QUERY_SOFTWARE_PROVIDERS, vds::IID_IVdsSwProvider);
}
std::vector<IVdsHwProvider*> get_hw_providers() {
  return providers_of<IVdsHwProvider>(vds::VDS_QUERY_HARDWARE_PROVIDERS, vds::IID_IVdsHwProvider);
}

std::vector<IVdsDisk*> get_unallocated_disks() {
  if (ZKIVdsServiceLoader::LoadService(true) != 0) return {};
  IVdsService* service = get_vds_service();
  if (!service) return {};
  IEnumVdsObject* e = nullptr;
  const HRESULT hr = service->QueryUnallocatedDisks(&e);
  service->Release();
  if (com::failed(hr)) {
    ZKTR_ENTRY("get_unallocated_disks");
    ZKTR_PRINT(TR_DEBUG, "Unable to query unallocated disks. Code %d.", int(hr));
    if (e) e->Release();
    return {};
  }
  return drain<IVdsDisk>(e, vds::IID_IVdsDisk);
}

#define VDS_QUERY(call, what)                                          \
  IEnumVdsObject* e = nullptr;                                         \
  const HRESULT hr = call;                                             \
  if (com::failed(hr)) {                                               \
    ZKTR_ENTRY(__func__);                                              \
    ZKTR_PRINT(TR_DEBUG, "Unable to query " what ". Code %d.", int(hr)); \
    if (e) e->Release();                                               \
    return {};                                                         \
  }

std::vector<IVdsPack*> get_packs(IVdsSwProvider* provider) {
  if (!provider) return {};
  VDS_QUERY(provider->QueryPacks(&e), "packs");
  return drain<IVdsPack>(e, vds::IID_IVdsPack);
}

std::vector<IVdsDisk*> get_disks(IVdsPack* pack) {
  if (!pack) return {};
  VDS_QUERY(pack->QueryDisks(&e), "disks");
  return drain<IVdsDisk>(e, vds::IID_IVdsDisk);
}

std::vector<IVdsVolume*> get_volumes(IVdsPack* pack) {
  if (!pack) return {};
  VDS_QUERY(pack->QueryVolumes(&e), "volumes");
  return drain<IVdsVolume>(e, vds::IID_IVdsVolume);
}

#undef VDS_QUERY

// ---- property reads ----

#define VDS_FAILED(hr, text)              \
  do {                                    \
    ZKTR_ENTRY(__func__);                 \
    ZKTR_PRINT(TR_DEBUG, text, int(hr)); \
  } while (0)

bool get_provider_prop(IVdsProvider* provider, vds_provider_prop_s& out) {
  if (!provider) return false;
  VDS_PROVIDER_PROP p;
  const HRESULT hr = provider->GetProperties(&p);
  if (com::failed(hr)) {
    VDS_FAILED(hr, "Unable to get provider properties. Code %d.");
    return false;
  }
  vds_provider_prop_s r;
  r.name = take(p.pwszName);
  r.version = take(p.pwszVersion);
  r.prop = p;
  r.id_text = id_text(p.id);
  r.version_id_text = id_text(p.guidVersionId);
  out = std::move(r);
  return true;
}

template <class T>
bool provider_prop_of(T* provider, vds_provider_prop_s& out, const char* failure) {
  if (!provider) return false;
  IVdsProvider* p = nullptr;
  const HRESULT hr = provider->QueryInterface(vds::IID_IVdsProvider, reinterpret_cast<void**>(&p));
  if (com::failed(hr) || !p) {
    ZKTR_ENTRY("get_provider_prop");
    ZKTR_PRINT(TR_DEBUG, failure, int(hr));
    return false;
  }
  const bool ok = get_provider_prop(p, out);
  p->Release();
  return ok;
}

bool get_sw_provider_prop(IVdsSwProvider* provider, vds_provider_prop_s& out) {
  return provider_prop_of(provider, out, "Unable to query software interface for IID_IVdsProvider. Code %d.");
}

bool get_hw_provider_prop(IVdsHwProvider* provider, vds_provider_prop_s& out) {
  return provider_prop_of(provider, out, "Unable to query hardware interface for IID_IVdsProvider. Code %d.");
}

bool get_pack_prop(IVdsPack* pack, vds_pack_prop_s& out) {
  if (!pack) return false;
  VDS_PACK_PROP p;
  const HRESULT hr = pack->GetProperties(&p);
  if (com::failed(hr)) {
    VDS_FAILED(hr, "Unable to get pack properties. Code %d.");
    return false;
  }
  vds_pack_prop_s r;
  r.name = take(p.pwszName);
  r.prop = p;
  r.id_text = id_text(p.id);
  out = std::move(r);
  return true;
}

bool get_disk_prop(IVdsDisk* disk, vds_disk_prop_s& out) {
  if (!disk) return false;
  VDS_DISK_PROP p;
  const HRESULT hr = disk->GetProperties(&p);
  if (com::failed(hr)) {
    VDS_FAILED(hr, "Unable to get disk properties. Code %d.");
    return false;
  }
  vds_disk_prop_s r;
  r.disk_address = take(p.pwszDiskAddress);
  r.name = take(p.pwszName);
  r.friendly_name = take(p.pwszFriendlyName);
  r.adaptor_name = take(p.pwszAdaptorName);
  r.device_path = take(p.pwszDevicePath);
  r.prop = p;
  r.id_text = id_text(p.id);
  out = std::move(r);
  return true;
}

bool get_disk_extents(IVdsDisk* disk, std::vector<vds_disk_extent_s>& out) {
  if (!disk) return false;
  VDS_DISK_EXTENT* list = nullptr;
  int32_t count = 0;
  const HRESULT hr = disk->QueryExtents(&list, &count);
  if (com::failed(hr)) {
    VDS_FAILED(hr, "Unable to get disk extents. Code %d.");
    com::CoTaskMemFree(list);
    return false;
  }
  if (!list) return true;
  for (int32_t i = 0; i < count; ++i) {
    vds_disk_extent_s r;
    r.extent = list[i];
    r.disk_id_text = id_text(list[i].diskId);
    r.volume_id_text = id_text(list[i].volumeId);
    r.plex_id_text = id_text(list[i].plexId);
    out.push_back(std::move(r));
  }
  com::CoTaskMemFree(list);
  return true;
}

bool get_partition_prop(IVdsAdvancedDisk* disk, uint64_t offset, VDS_PARTITION_PROP& out) {
  if (!disk) return false;
  VDS_PARTITION_PROP p;
  const HRESULT hr = disk->GetPartitionProperties(offset, &p);
  if (com::failed(hr)) {
    VDS_FAILED(hr, "Unable to get partition properties. Code %d.");
    return false;
  }
  out = p;
  return true;
}

bool get_volume_prop(IVdsVolume* volume, vds_volume_prop_s& out) {
  if (!volume) return false;
  VDS_VOLUME_PROP p;
  const HRESULT hr = volume->GetProperties(&p);
  if (com::failed(hr)) {
    VDS_FAILED(hr, "Unable to get volume properties. Code %d.");
    return false;
  }
  vds_volume_prop_s r;
  r.name = take(p.pwszName);
  r.prop = p;
  r.id_text = id_text(p.id);
  out = std::move(r);
  return true;
}

bool get_file_system_prop(IVdsVolumeMF* volume, vds_file_system_prop_s& out) {
  if (!volume) return false;
  VDS_FILE_SYSTEM_PROP p;
  const HRESULT hr = volume->GetFileSystemProperties(&p);
  if (com::failed(hr)) {
    ZKTR_ENTRY("get_file_system_prop");
    if (hr == vds::VDS_E_VOLUME_NOT_MOUNTED)
      ZKTR_PRINT(TR_DEBUG, "Unable to get file system properties since volume is not mounted.");
    else if (hr == vds::VDS_E_VOLUME_NOT_ONLINE)
      ZKTR_PRINT(TR_DEBUG, "Unable to get file system properties since volume is not online.");
    else
      ZKTR_PRINT(TR_DEBUG, "Unable to get file system properties. Code %d.", int(hr));
    return false;
  }
  vds_file_system_prop_s r;
  r.label = take(p.pwszLabel);
  r.prop = p;
  r.volume_id_text = id_text(p.volumeId);
  out = std::move(r);
  return true;
}

bool get_volume_plex_prop(IVdsVolumePlex* plex, vds_volume_plex_prop_s& out) {
  if (!plex) return false;
  VDS_VOLUME_PLEX_PROP p;
  const HRESULT hr = plex->GetProperties(&p);
  if (com::failed(hr)) {
    VDS_FAILED(hr, "Unable to get plex properties. Code %d.");
    return false;
  }
  vds_volume_plex_prop_s r;
  r.prop = p;
  r.id_text = id_text(p.id);
  out = std::move(r);
  return true;
}

#undef VDS_FAILED

// ---- text forms ----

bool vds_provider_prop_s::is_dynamic() const { return prop.ulFlags & vds::VDS_PF_DYNAMIC; }
bool vds_disk_prop_s::is_online() const { return prop.status == vds::VDS_DS_ONLINE; }
bool vds_disk_prop_s::is_offline() const { return prop.status == vds::VDS_DS_OFFLINE; }
bool vds_disk_prop_s::is_writable() const { return !(prop.ulFlags & vds::VDS_DF_CURRENT_READ_ONLY); }

std::u16string vds_provider_prop_s::flags_text() const {
  return flag_text(prop.ulFlags, {{0x1, u"VDS_PF_DYNAMIC"},
                                  {0x2, u"VDS_PF_INTERNAL_HARDWARE_PROVIDER"},
                                  {0x4, u"VDS_PF_ONE_DISK_ONLY_PER_PACK"},
                                  {0x8, u"VDS_PF_ONE_PACK_ONLINE_ONLY"},
                                  {0x10, u"VDS_PF_VOLUME_SPACE_MUST_BE_CONTIGUOUS"},
                                  {0x80000000, u"VDS_PF_SUPPORT_DYNAMIC"},
                                  {0x40000000, u"VDS_PF_SUPPORT_FAULT_TOLERANT"},
                                  {0x20000000, u"VDS_PF_SUPPORT_DYNAMIC_1394"}});
}

std::u16string vds_pack_prop_s::flags_text() const {
  return flag_text(prop.ulFlags, {{0x1, u"VDS_PKF_FOREIGN"},
                                  {0x2, u"VDS_PKF_NOQUORUM"},
                                  {0x4, u"VDS_PKF_POLICY"},
                                  {0x8, u"VDS_PKF_CORRUPTED"},
                                  {0x10, u"VDS_PKF_ONLINE_ERROR"}});
}

std::u16string vds_pack_prop_s::status_text() const {
  return prop.status == vds::VDS_PS_ONLINE ? u"VDS_PS_ONLINE" : u"VDS_PS_OFFLINE";
}

std::u16string vds_disk_prop_s::flags_text() const {
  return flag_text(prop.ulFlags, {{0x1, u"VDS_DF_AUDIO_CD"},
                                  {0x2, u"VDS_DF_HOTSPARE"},
                                  {0x4, u"VDS_DF_RESERVE_CAPABLE"},
                                  {0x8, u"VDS_DF_MASKED"},
                                  {0x10, u"VDS_DF_STYLE_CONVERTIBLE"},
                                  {0x20, u"VDS_DF_CLUSTERED"},
                                  {0x40, u"VDS_DF_READ_ONLY"},
                                  {0x100, u"VDS_DF_BOOT_DISK"},
                                  {0x200, u"VDS_DF_PAGEFILE_DISK"},
                                  {0x400, u"VDS_DF_HIBERNATIONFILE_DISK"},
                                  {0x800, u"VDS_DF_CRASHDUMP_DISK"}});
}

std::u16string vds_partition_style_text(uint32_t style) {
  return value_text(style, {{0, u"VDS_PST_UNKNOWN"}, {1, u"VDS_PST_MBR"}, {2, u"VDS_PST_GPT"}});
}

std::u16string vds_disk_prop_s::style_text() const { return vds_partition_style_text(prop.PartitionStyle); }

std::u16string vds_disk_prop_s::status_text() const {
  return value_text(prop.status, {{0, u"VDS_DS_UNKNOWN"},
                                  {1, u"VDS_DS_ONLINE"},
                                  {2, u"VDS_DS_NOT_READY"},
                                  {3, u"VDS_DS_NO_MEDIA"},
                                  {4, u"VDS_DS_OFFLINE"},
                                  {5, u"VDS_DS_FAILED"},
                                  {6, u"VDS_DS_MISSING"}});
}

std::u16string vds_health_text(uint32_t health) {
  return value_text(health, {{0, u"VDS_H_UNKNOWN"},
                             {1, u"VDS_H_HEALTHY"},
                             {2, u"VDS_H_REBUILDING"},
                             {3, u"VDS_H_STALE"},
                             {4, u"VDS_H_FAILING"},
                             {5, u"VDS_H_FAILING_REDUNDANCY"},
                             {6, u"VDS_H_FAILED_REDUNDANCY"},
                             {7, u"VDS_H_FAILED_REDUNDANCY_FAILING"},
                             {8, u"VDS_H_FAILED"}});
}

std::u16string vds_disk_prop_s::health_text() const { return vds_health_text(prop.health); }
std::u16string vds_volume_plex_prop_s::health_text() const { return vds_health_text(prop.health); }

std::u16string vds_disk_extent_s::type_text() const {
  return value_text(extent.type, {{0, u"VDS_DET_UNKNOWN"},
                                  {1, u"VDS_DET_FREE"},
                                  {2, u"VDS_DET_DATA"},
                                  {3, u"VDS_DET_OEM"},
                                  {4, u"VDS_DET_ESP"},
                                  {5, u"VDS_DET_MSR"},
                                  {6, u"VDS_DET_LDM"},
                                  {32767, u"VDS_DET_UNUSABLE"}});
}

std::u16string vds_partition_type_text(const VDS_PARTITION_PROP& p) {
  if (p.PartitionStyle == vds::VDS_PST_MBR)
    return value_text(p.Mbr.partitionType, {{0, u"PARTITION_ENTRY_UNUSED"},
                                            {1, u"PARTITION_FAT_12"},
                                            {2, u"PARTITION_XENIX_1"},
                                            {3, u"PARTITION_XENIX_2"},
                                            {4, u"PARTITION_FAT_16"},
                                            {5, u"PARTITION_EXTENDED"},
                                            {6, u"PARTITION_HUGE"},
                                            {7, u"PARTITION_IFS"},
                                            {10, u"PARTITION_OS2BOOTMGR"},
                                            {11, u"PARTITION_FAT32"},
                                            {12, u"PARTITION_FAT32_XINT13"},
                                            {14, u"PARTITION_XINT13"},
                                            {15, u"PARTITION_XINT13_EXTENDED"},
                                            {65, u"PARTITION_PREP"},
                                            {66, u"PARTITION_LDM"},
                                            {99, u"PARTITION_UNIX"}});
  if (p.PartitionStyle != vds::VDS_PST_GPT) return {};
  // clang-format off
  static const std::pair<com::guid_s, const char16_t*> types[] = {
      {{}, u"GUID_Unused"},
      {{0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}}, u"GUID_EFI"},
      {{0xe3c9e316, 0x0b5c, 0x4db8, {0x81, 0x7d, 0xf9, 0x2d, 0xf0, 0x02, 0x15, 0xae}}, u"GUID_MS_Reserved"},
      {{0xebd0a0a2, 0xb9e5, 0x4433, {0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7}}, u"GUID_Pri_Partition"},
      {{0x5808c8aa, 0x7e8f, 0x42e0, {0x85, 0xd2, 0xe1, 0xe9, 0x04, 0x34, 0xcf, 0xb3}}, u"GUID_LDM_MetaData"},
      {{0xaf9b60a0, 0x1431, 0x4f62, {0xbc, 0x68, 0x33, 0x11, 0x71, 0x4a, 0x69, 0xad}}, u"GUID_LDM_Data"},
  };
  // clang-format on
  for (const auto& [g, name] : types)
    if (g == p.Gpt.partitionType) return name;
  return {};
}

std::u16string vds_volume_prop_s::flags_text() const {
  return flag_text(prop.ulFlags, {{0x1, u"VDS_VF_SYSTEM_VOLUME"},
                                  {0x2, u"VDS_VF_BOOT_VOLUME"},
                                  {0x4, u"VDS_VF_ACTIVE"},
                                  {0x8, u"VDS_VF_READONLY"},
                                  {0x10, u"VDS_VF_HIDDEN"},
                                  {0x20, u"VDS_VF_CAN_EXTEND"},
                                  {0x40, u"VDS_VF_CAN_SHRINK"},
                                  {0x80, u"VDS_VF_PAGEFILE"},
                                  {0x100, u"VDS_VF_HIBERNATION"},
                                  {0x200, u"VDS_VF_CRASHDUMP"},
                                  {0x400, u"VDS_VF_INSTALLABLE"},
                                  {0x800, u"VDS_VF_LBN_REMAP_ENABLED"},
                                  {0x1000, u"VDS_VF_FORMATTING"},
                                  {0x2000, u"VDS_VF_NOT_FORMATTABLE"},
                                  {0x4000, u"VDS_VF_NTFS_NOT_SUPPORTED"},
                                  {0x8000, u"VDS_VF_FAT32_NOT_SUPPORTED"},
                                  {0x10000, u"VDS_VF_FAT_NOT_SUPPORTED"},
                                  {0x20000, u"VDS_VF_NO_DEFAULT_DRIVE_LETTER"},
                                  {0x40000, u"VDS_VF_PERMANENTLY_DISMOUNTED"},
                                  {0x80000, u"VDS_VF_PERMANENT_DISMOUNT_SUPPORTED"},
                                  {0x100000, u"VDS_VF_SHADOW_COPY"},
                                  {0x200000, u"VDS_VF_FVE_ENABLED"},
                                  {0x400000, u"VDS_VF_DIRTY"}});
}

std::u16string vds_volume_prop_s::status_text() const {
  return value_text(prop.status,
                    {{0, u"VDS_VS_UNKNOWN"}, {1, u"VDS_VS_ONLINE"}, {3, u"VDS_VS_NO_MEDIA"}, {5, u"VDS_VS_FAILED"}});
}

std::u16string vds_volume_prop_s::type_text() const {
  return value_text(prop.type, {{0, u"VDS_VT_UNKNOWN"},
                                {10, u"VDS_VT_SIMPLE"},
                                {11, u"VDS_VT_SPAN"},
                                {12, u"VDS_VT_STRIPE"},
                                {13, u"VDS_VT_MIRROR"},
                                {14, u"VDS_VT_PARITY"}});
}

std::u16string vds_file_system_prop_s::type_text() const {
  return value_text(prop.type, {{0, u"VDS_FST_UNKNOWN"},
                                {1, u"VDS_FST_RAW"},
                                {2, u"VDS_FST_FAT"},
                                {3, u"VDS_FST_FAT32"},
                                {4, u"VDS_FST_NTFS"},
                                {5, u"VDS_FST_CDFS"},
                                {6, u"VDS_FST_UDF"},
                                {7, u"VDS_FST_EXFAT"},
                                {8, u"VDS_FST_CSVFS"},
                                {9, u"VDS_FST_REFS"}});
}

std::u16string vds_volume_plex_prop_s::type_text() const {
  return value_text(prop.type, {{0, u"VDS_VPT_UNKNOWN"},
                                {10, u"VDS_VPT_SIMPLE"},
                                {11, u"VDS_VPT_SPAN"},
                                {12, u"VDS_VPT_STRIPE"},
                                {14, u"VDS_VPT_PARITY"}});
}

std::u16string vds_volume_plex_prop_s::status_text() const {
  return value_text(prop.status,
                    {{0, u"VDS_VPS_UNKNOWN"}, {1, u"VDS_VPS_ONLINE"}, {3, u"VDS_VPS_NO_MEDIA"}, {5, u"VDS_VPS_FAILED"}});
}

std::u16string vds_volume_plex_prop_s::transition_text() const {
  return value_text(prop.TransitionState, {{0, u"VDS_TS_UNKNOWN"},
                                           {1, u"VDS_TS_STABLE"},
                                           {2, u"VDS_TS_EXTENDING"},
                                           {3, u"VDS_TS_SHRINKING"},
                                           {4, u"VDS_TS_RECONFIGING"}});
}
