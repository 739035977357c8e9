#include "system_wrappers/vds_ops.h"

#include <cstring>
#include <limits>

#include "platform/last_error.h"
#include "platform/thread_id.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wide_text.h"
#include "tlog/zktr.h"

namespace vds = plat::vds;
namespace com = plat::com;

namespace {

constexpr char16_t drive_prefix[] = u"\\\\?\\PhysicalDrive";
constexpr size_t drive_prefix_size = 17;
static_assert(sizeof(drive_prefix) / sizeof(char16_t) - 1 == drive_prefix_size);

template <class T>
T* query(IUnknown* obj, const com::IID& iid, HRESULT* hr) {
  void* p = nullptr;
  *hr = obj->QueryInterface(iid, &p);
  if (com::failed(*hr)) p = nullptr;
  return static_cast<T*>(p);
}

#define VDS_TRACE(...)               \
  do {                               \
    ZKTR_ENTRY(__func__);            \
    ZKTR_PRINT(TR_DEBUG, __VA_ARGS__); \
  } while (0)

bool same_guid(const com::guid_s& a, const GUID& b) {
  return a.data1 == b.Data1 && a.data2 == b.Data2 && a.data3 == b.Data3 && std::memcmp(a.data4, b.Data4, 8) == 0;
}

bool disk_online_call(IVdsDisk* disk, bool online) {
  if (!disk) return false;
  HRESULT hr;
  auto* o = query<vds::IVdsDiskOnline>(disk, vds::IID_IVdsDiskOnline, &hr);
  if (!o) {
    VDS_TRACE("Unable to query disk interface for IID_IVdsDiskOnline. Code %d.", int(hr));
    return false;
  }
  hr = online ? o->Online() : o->Offline();
  o->Release();
  if (com::succeeded(hr)) return true;
  if (online && hr == vds::VDS_E_DISK_ONLINE_ALREADY) return true;
  if (!online && hr == vds::VDS_E_DISK_NOT_ONLINE_OFFLINE_ALREADY) return true;
  if (online)
    VDS_TRACE("Unable to online disk. Code %d.", int(hr));
  else
    VDS_TRACE("Unable to offline disk. Code %d.", int(hr));
  return false;
}

uint32_t disk_status(IVdsDisk* disk) {
  vds_disk_prop_s p;
  return get_disk_prop(disk, p) ? p.prop.status : 0;
}

bool is_fixed(const vds_disk_prop_s& p) {
  return p.prop.dwDeviceType == vds::FILE_DEVICE_DISK && p.prop.dwMediaType == 12;
}

}  // namespace

bool online_disk(IVdsDisk* disk) { return disk_online_call(disk, true); }
bool offline_disk(IVdsDisk* disk) { return disk_online_call(disk, false); }

bool is_disk_online(IVdsDisk* disk) { return disk && disk_status(disk) == vds::VDS_DS_ONLINE; }
bool is_disk_offline(IVdsDisk* disk) { return disk && disk_status(disk) == vds::VDS_DS_OFFLINE; }

bool is_disk_writable(IVdsDisk* disk) {
  vds_disk_prop_s p;
  return disk && get_disk_prop(disk, p) && p.is_writable();
}

bool online_disk_ex(IVdsDisk* disk, int tries) {
  if (!disk) return false;
  if (win32::get_os_version() < win32::windows_2008) return true;
  make_disk_writable(disk);
  VDS_TRACE("Online the disk %d.", int(get_disk_number(disk)));
  if (!is_disk_online(disk)) {
    while (tries-- > 0) {
      if (!online_disk(disk) && tries == 0)
        VDS_TRACE("Unable to online disk. Retry time %d. Code %d.", tries, int(plat::last_error()));
      if (is_disk_online(disk)) break;
      plat::sleep_ms(1000);
      if (is_disk_online(disk)) break;
    }
  }
  return is_disk_online(disk);
}

bool offline_disk_ex(IVdsDisk* disk) {
  if (!disk) return false;
  VDS_TRACE("Offline the disk %d.", int(get_disk_number(disk)));
  if (!is_disk_offline(disk)) {
    for (int attempt = 1; attempt <= 20; ++attempt) {
      if (!offline_disk(disk) && attempt == 20) VDS_TRACE("Unable to offline disk. Code %d.", int(plat::last_error()));
      plat::sleep_ms(200);
      if (is_disk_offline(disk)) break;
    }
  }
  return is_disk_offline(disk);
}

bool make_disk_writable(IVdsDisk* disk) {
  if (!disk) return false;
  const HRESULT hr = disk->ClearFlags(vds::VDS_DF_READ_ONLY);
  if (com::failed(hr)) {
    VDS_TRACE("Unable to clear disk flag VDS_DF_READ_ONLY. Code %d.", int(hr));
    return false;
  }
  return true;
}

bool is_disk_dynamic(IVdsDisk* disk) {
  if (!disk) return false;
  IVdsPack* pack = nullptr;
  HRESULT hr = disk->GetPack(&pack);
  if (com::failed(hr) || !pack) {
    if (pack) pack->Release();
    VDS_TRACE("Unable to get disk pack. Code %d.", int(hr));
    return false;
  }
  IVdsProvider* provider = nullptr;
  hr = pack->GetProvider(&provider);
  pack->Release();
  if (com::failed(hr) || !provider) {
    if (provider) provider->Release();
    VDS_TRACE("Unable to get pack provider. Code %d.", int(hr));
    return false;
  }
  vds_provider_prop_s p;
  const bool ok = get_provider_prop(provider, p);
  provider->Release();
  return ok && p.is_dynamic();
}

IVdsAdvancedDisk* get_vds_advanced_disk(IVdsDisk* disk) {
  if (!disk) return nullptr;
  HRESULT hr;
  auto* a = query<IVdsAdvancedDisk>(disk, vds::IID_IVdsAdvancedDisk, &hr);
  if (!a) VDS_TRACE("Unable to query disk interface for IID_IVdsAdvancedDisk. Code %d.", int(hr));
  return a;
}

int64_t get_disk_number(IVdsDisk* disk) {
  vds_disk_prop_s p;
  if (!disk || !get_disk_prop(disk, p)) return -1;
  if (p.name.empty() || !is_fixed(p)) return -1;
  // Leading digits after the prefix, 0 when none; digits beyond 64 bits are no number.
  int64_t n = 0;
  for (size_t i = drive_prefix_size; i < p.name.size() && p.name[i] >= u'0' && p.name[i] <= u'9'; ++i) {
    const int d = p.name[i] - u'0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return -1;
    n = n * 10 + d;
  }
  return n;
}

std::vector<IVdsVolume*> get_volumes(IVdsDisk* disk, int tries) {
  std::vector<IVdsVolume*> list;
  if (!disk) return list;
  if (!is_disk_online(disk)) {
    VDS_TRACE("Disk %d is offline.", int(get_disk_number(disk)));
    return list;
  }
  do {
    IVdsPack* pack = nullptr;
    const HRESULT hr = disk->GetPack(&pack);
    if (com::failed(hr) || !pack) {
      if (pack) pack->Release();
      VDS_TRACE("Unable to get disk pack. Code %d.", int(hr));
      break;
    }
    release_all(list);
    list = get_volumes(pack);
    pack->Release();
    if (!list.empty()) break;
    VDS_TRACE("Cannot get volumes. wait one second!");
    if (tries > 0) plat::sleep_ms(1000);
  } while (--tries > 0);
  return list;
}

void online_volume(IVdsVolume* volume) {
  if (!volume) return;
  HRESULT hr;
  auto* o = query<vds::IVdsVolumeOnline>(volume, vds::IID_IVdsVolumeOnline, &hr);
  if (!o) {
    VDS_TRACE("Unable to query volume interface for IID_IVdsVolumeOnline. Code %d.", int(hr));
    return;
  }
  hr = o->Online();
  o->Release();
  if (com::failed(hr)) VDS_TRACE("Unable to online volume. Code %d.", int(hr));
}

IVdsVolumeMF* get_volume_formatter(IVdsVolume* volume) {
  if (!volume) return nullptr;
  HRESULT hr;
  auto* mf = query<IVdsVolumeMF>(volume, vds::IID_IVdsVolumeMF, &hr);
  if (!mf) VDS_TRACE("Unable to query volume interface for IID_IVdsVolumeMF. Code %d.", int(hr));
  return mf;
}

void mount_volume(IVdsVolumeMF* volume) {
  if (!volume) return;
  const HRESULT hr = volume->Mount();
  if (com::failed(hr)) VDS_TRACE("Unable to mount volume. Code %d.", int(hr));
}

bool format_volume(IVdsVolumeMF* volume, uint32_t type, const std::u16string& label, uint32_t unit_size, bool force,
                   bool quick, bool compression) {
  if (!volume) return false;
  IVdsAsync* async = nullptr;
  HRESULT hr = volume->Format(type, label.c_str(), unit_size, force, quick, compression, &async);
  if (com::failed(hr) || !async) {
    if (async) async->Release();
    VDS_TRACE("Unable to format volume. Code %d.", int(hr));
    return false;
  }
  // The service's Wait has no end: poll its status for a bounded time first.
  HRESULT result = com::S_OK;
  uint32_t percent = 0, waited = 0;
  for (;;) {
    hr = async->QueryStatus(&result, &percent);
    if (com::failed(hr) || percent >= 100 || waited >= format_limit_ms) break;
    plat::sleep_ms(100);
    waited += 100;
  }
  if (com::succeeded(hr) && percent < 100) {
    vds_volume_prop_s v;
    IVdsVolume* as_volume = query<IVdsVolume>(volume, vds::IID_IVdsVolume, &hr);
    get_volume_prop(as_volume, v);
    if (as_volume) as_volume->Release();
    VDS_TRACE("Format of volume did not finish in %u ms. Volume status %d, flags %s.", waited, int(v.prop.status),
              wstring_to_utf8(v.flags_text()).c_str());
    async->Cancel();
    async->Release();
    return false;
  }
  vds::VDS_ASYNC_OUTPUT out;
  if (com::succeeded(hr)) hr = async->Wait(&result, &out);
  async->Release();
  if (com::failed(hr) || com::failed(result)) {
    VDS_TRACE("Failed to wait result of format volume. Code %d, Result %d.", int(hr), int(result));
    return false;
  }
  return true;
}

namespace {

// The access paths of a volume; false when the service cannot list them.
bool access_paths(IVdsVolumeMF* volume, std::vector<std::u16string>* out) {
  char16_t** paths = nullptr;
  int32_t count = 0;
  const HRESULT hr = volume->QueryAccessPaths(&paths, &count);
  if (com::failed(hr)) {
    VDS_TRACE("Unable to query access paths. Code %d.", int(hr));
    com::CoTaskMemFree(paths);
    return false;
  }
  for (int32_t i = 0; paths && i < count; ++i) {
    out->push_back(paths[i] ? std::u16string(paths[i]) : std::u16string());
    com::CoTaskMemFree(paths[i]);
  }
  com::CoTaskMemFree(paths);
  return true;
}

}  // namespace

std::vector<std::u16string> get_mount_point(IVdsVolumeMF* volume) {
  std::vector<std::u16string> out;
  if (volume && !access_paths(volume, &out)) out.clear();
  return out;
}

bool remove_mount_point(IVdsVolumeMF* volume, const std::u16string& path) {
  if (!volume) return false;
  const HRESULT hr = volume->DeleteAccessPath(path.c_str(), true);
  if (com::succeeded(hr) || hr == vds::VDS_E_ACCESS_PATH_NOT_FOUND) return true;
  VDS_TRACE("Unable to delete access paths %s. Code %d.", wstring_to_utf8(path).c_str(), int(hr));
  return false;
}

bool remove_mount_point(IVdsVolumeMF* volume) {
  if (!volume) return false;
  std::vector<std::u16string> paths;
  if (!access_paths(volume, &paths)) return false;
  for (const auto& p : paths) {
    const HRESULT hr = volume->DeleteAccessPath(p.c_str(), true);
    if (com::failed(hr)) {
      VDS_TRACE("Unable to delete access paths %s. Code %d.", wstring_to_utf8(p).c_str(), int(hr));
      return false;
    }
  }
  return true;
}

bool add_mount_point(IVdsVolumeMF* volume, const std::u16string& path) {
  if (!volume) return false;
  const std::u16string normalized = win32::file_system::make_normalized_path(path);
  const HRESULT hr = volume->AddAccessPath(normalized.c_str());
  if (com::failed(hr)) {
    VDS_TRACE("Unable to add access paths %s. Code %d.", wstring_to_utf8(normalized).c_str(), int(hr));
    return false;
  }
  return true;
}

namespace {

// What list(pack) gives for every pack of every software provider, in the service's order.
template <class T, class F>
std::vector<T*> over_software_packs(F list) {
  std::vector<T*> out;
  auto providers = get_sw_providers();
  for (auto* provider : providers) {
    auto packs = get_packs(provider);
    for (auto* pack : packs) {
      const auto found = list(pack);
      out.insert(out.end(), found.begin(), found.end());
    }
    release_all(packs);
  }
  release_all(providers);
  return out;
}

}  // namespace

std::vector<IVdsDisk*> get_software_provider_disks() {
  return over_software_packs<IVdsDisk>([](IVdsPack* pack) { return get_disks(pack); });
}

std::vector<IVdsDisk*> get_fixed_disks() {
  std::vector<IVdsDisk*> out;
  for (auto* disk : get_software_provider_disks()) {
    vds_disk_prop_s p;
    if (get_disk_prop(disk, p) && is_fixed(p))
      out.push_back(disk);
    else
      disk->Release();
  }
  return out;
}

std::vector<IVdsDisk*> get_unallocated_fixed_disks() {
  std::vector<IVdsDisk*> out;
  for (auto* disk : get_unallocated_disks()) {
    vds_disk_prop_s p;
    if (get_disk_prop(disk, p) && p.prop.dwMediaType == 12)
      out.push_back(disk);
    else
      disk->Release();
  }
  return out;
}

IVdsDisk* wait_for_vds_disk(int64_t number, int tries) {
  for (;;) {
    auto disks = get_fixed_disks();
    const auto unallocated = get_unallocated_disks();
    disks.insert(disks.end(), unallocated.begin(), unallocated.end());
    IVdsDisk* found = nullptr;
    for (auto* disk : disks)
      if (!found && get_disk_number(disk) == number) {
        disk->AddRef();
        found = disk;
      }
    release_all(disks);
    if (found) return found;
    plat::sleep_ms(1000);
    if (--tries <= 0) return nullptr;
  }
}

std::vector<IVdsVolume*> get_all_volumes() {
  return over_software_packs<IVdsVolume>([](IVdsPack* pack) { return get_volumes(pack); });
}

std::vector<IVdsVolume*> get_fixed_disk_volumes() {
  std::vector<IVdsVolume*> out;
  auto disks = get_fixed_disks();
  for (auto* disk : disks) {
    const auto volumes = get_volumes(disk, 30);
    out.insert(out.end(), volumes.begin(), volumes.end());
  }
  release_all(disks);
  return out;
}

namespace {

// The first volume of get_all_volumes that matches, with a reference; the rest are released.
template <class F>
IVdsVolume* find_volume(F matches) {
  IVdsVolume* found = nullptr;
  auto volumes = get_all_volumes();
  for (auto* v : volumes) {
    vds_volume_prop_s p;
    if (!found && get_volume_prop(v, p) && matches(p)) {
      v->AddRef();
      found = v;
    }
  }
  release_all(volumes);
  return found;
}

}  // namespace

IVdsVolume* find_vds_volume_by_name(const std::u16string& path) {
  std::u16string want = upper_ascii(path);
  const std::u16string root = u"\\\\?\\GLOBALROOT";
  if (want.compare(0, root.size(), root) != 0) want = root + want;
  return find_volume([&](const vds_volume_prop_s& p) { return same_text_ignoring_case(p.name, want); });
}

IVdsVolume* find_vds_volume_by_id(const GUID& id) {
  return find_volume([&](const vds_volume_prop_s& p) { return same_guid(p.prop.id, id); });
}

VDS_VOLUME_PROP get_vol_prop(const GUID& id) {
  VDS_VOLUME_PROP out;
  IVdsVolume* v = find_vds_volume_by_id(id);
  if (!v) return out;
  vds_volume_prop_s p;
  if (get_volume_prop(v, p)) {
    out = p.prop;
    out.pwszName = com::task_string(p.name);
  }
  v->Release();
  return out;
}

IVdsDisk* get_mounted_disk(const std::u16string& access_path) {
  IVdsDisk* found = nullptr;
  auto disks = get_fixed_disks();
  for (auto* disk : disks) {
    if (found) break;
    auto volumes = get_volumes(disk, 30);
    for (auto* v : volumes) {
      if (found) break;
      IVdsVolumeMF* mf = get_volume_formatter(v);
      if (!mf) continue;
      const auto paths = get_mount_point(mf);
      mf->Release();
      for (const auto& p : paths)
        if (same_text_ignoring_case(p, access_path)) {
          disk->AddRef();
          found = disk;
          break;
        }
    }
    release_all(volumes);
  }
  release_all(disks);
  return found;
}
