#include "storage_utilities/vds_volume.h"

#include <cstring>
#include <cwctype>

#include "platform/volume_facts.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/vds_ops.h"
#include "tlog/zktr.h"
#include "vds_held.h"

namespace vds = plat::vds;
namespace com = plat::com;
using vds_detail::held_c;
using vds_detail::to_com;

namespace {

// The service's object of that id and kind as the interface asked for; null
// when it cannot be had (the kind's words name it in the traces).
IUnknown* find_object(const std::u16string& text, uint32_t type, const com::IID& iid) {
  ZKTR_ENTRY("vds_volume_c::find_object");
  const bool volume = type == vds::VDS_OT_VOLUME;
  const std::string t = wstring_to_utf8(text);
  const GUID id = wstring_to_guid(text, GUID());
  if (ZKIVdsServiceLoader::LoadService(true) != 0) {
    if (volume)
      ZKTR_PRINT(TR_ERROR, "Failed to Load VDS Service for finding volume %s.", t.c_str());
    else
      ZKTR_PRINT(TR_ERROR, "Failed to Load VDS Service for finding disk %s.", t.c_str());
    return nullptr;
  }
  held_c<IVdsService> service(get_vds_service());
  IUnknown* object = nullptr;
  HRESULT hr = service.p ? service.p->GetObject(to_com(id), type, &object) : com::E_FAIL;
  if (com::failed(hr) || !object) {
    if (volume)
      ZKTR_PRINT(TR_ERROR, "Failed to GetObject for finding volume %s. Code %d.", t.c_str(), int(hr));
    else
      ZKTR_PRINT(TR_ERROR, "Failed to GetObject for finding disk %s. Code %d.", t.c_str(), int(hr));
    return nullptr;
  }
  void* p = nullptr;
  hr = object->QueryInterface(iid, &p);
  object->Release();
  if (com::failed(hr) || !p) {
    if (volume)
      ZKTR_PRINT(TR_ERROR, "Failed to QueryInterface for finding volume %s. Code %d.", t.c_str(), int(hr));
    else
      ZKTR_PRINT(TR_ERROR, "Failed to QueryInterface for finding disk %s. Code %d.", t.c_str(), int(hr));
    return nullptr;
  }
  return static_cast<IUnknown*>(p);
}

std::u16string lower(const std::u16string& s) {
  std::u16string out(s);
  for (char16_t& c : out) c = char16_t(std::towlower(wint_t(c)));
  return out;
}

}  // namespace

vds_volume_c::vds_volume_c(IVdsVolume* volume) : _volume(volume) {
  if (!_volume) return;
  if (!get_volume_prop(_volume, _prop)) _prop = vds_volume_prop_s();
  vds_file_system_prop_s fs;
  if (_prop.prop.status == vds::VDS_VS_ONLINE && is_volume_mounted()) get_file_system_property(fs);
}

void vds_volume_c::release() {
  _volume.reset();
  _prop = vds_volume_prop_s();
  _fs = vds_file_system_prop_s();
}

std::string vds_volume_c::name() const { return wstring_to_utf8(_prop.name); }

IVdsVolumeMF* vds_volume_c::formatter(zktr_entry_c& zktr, const char* path) const {
  IVdsVolumeMF* mf = _volume ? get_volume_formatter(_volume) : nullptr;
  if (mf) return mf;
  if (path)
    ZKTR_PRINT(TR_ERROR, "Failed to get formatter for volume %s, path %s.", name().c_str(), path);
  else
    ZKTR_PRINT(TR_ERROR, "Failed to get formatter for volume %s.", name().c_str());
  return nullptr;
}

vds_volume_c vds_volume_c::get_vds_volume_from_vds_guid(const std::u16string& id) {
  IUnknown* found = find_object(id, vds::VDS_OT_VOLUME, vds::IID_IVdsVolume);
  vds_volume_c out(static_cast<IVdsVolume*>(found));
  if (found) found->Release();
  return out;
}

vds_disk_c vds_volume_c::get_vds_disk(const std::u16string& id) {
  IUnknown* found = find_object(id, vds::VDS_OT_DISK, vds::IID_IVdsDisk);
  vds_disk_c out(static_cast<IVdsDisk*>(found));
  if (found) found->Release();
  return out;
}

std::vector<vds_volume_c> vds_volume_c::get_all_volumes() {
  std::vector<vds_volume_c> out;
  auto volumes = get_fixed_disk_volumes();
  for (auto* v : volumes) out.emplace_back(v);
  release_all(volumes);
  return out;
}

std::u16string vds_volume_c::get_free_drive_letter() {
  std::vector<std::string> roots;
  uint32_t mask = 0;
  if (plat::get_logical_drive_strings(&roots))
    for (const auto& r : roots)
      if (!r.empty() && std::toupper(static_cast<unsigned char>(r[0])) >= 'A' &&
          std::toupper(static_cast<unsigned char>(r[0])) <= 'Z')
        mask |= 1u << (std::toupper(static_cast<unsigned char>(r[0])) - 'A');
  if (!mask) return {};
  for (int i = 2; i < 26; ++i)
    if (!(mask & (1u << i))) return std::u16string(1, char16_t(u'A' + i)) + u":\\";
  return {};
}

vds_volume_c vds_volume_c::attach_by_name(const std::u16string& name) {
  IVdsVolume* found = find_vds_volume_by_name(name);
  vds_volume_c out(found);
  if (found) found->Release();
  return out;
}

vds_volume_c vds_volume_c::attach_by_mbr_path(const mbr_volume_path_s& path) {
  for (auto& v : get_all_volumes()) {
    mbr_volume_path_s p;
    if (v.get_mbr_basic_volume_path(p, u"") && p.signature == path.signature && p.offset == path.offset) return v;
  }
  return vds_volume_c();
}

bool vds_volume_c::is_valid() const {
  if (_volume) return true;
  ZKTR_ENTRY("vds_volume_c::is_valid");
  ZKTR_PRINT(TR_DEBUG, "Volume handle is not valid.");
  return false;
}

bool vds_volume_c::is_online() const { return _prop.prop.status == vds::VDS_VS_ONLINE; }

bool vds_volume_c::refresh_property(vds_volume_prop_s& out) {
  vds_volume_prop_s p;
  if (!get_volume_prop(_volume, p)) return false;
  _prop = p;
  out = p;
  return true;
}

bool vds_volume_c::is_volume_mounted() const {
  ZKTR_ENTRY("vds_volume_c::is_volume_mounted");
  if (!is_online()) return false;
  held_c<IVdsVolumeMF> mf(formatter(zktr));
  if (!mf.p) return false;
  VDS_FILE_SYSTEM_PROP fs;
  const HRESULT hr = mf.p->GetFileSystemProperties(&fs);
  if (com::succeeded(hr)) {
    com::CoTaskMemFree(fs.pwszLabel);
    return true;
  }
  if (hr != vds::VDS_E_VOLUME_NOT_MOUNTED) ZKTR_PRINT(TR_DEBUG, "Unable to check the volume mount status. Code %d.", int(hr));
  return false;
}

bool vds_volume_c::get_file_system_property(vds_file_system_prop_s& out) {
  ZKTR_ENTRY("vds_volume_c::get_file_system_property");
  ZKTR_PRINT(TR_NOTE, "Get file system property for volume %s.", name().c_str());
  held_c<IVdsVolumeMF> mf(formatter(zktr));
  if (!mf.p) return false;
  vds_file_system_prop_s fs;
  if (!get_file_system_prop(mf.p, fs)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get file system property for volume %s.", name().c_str());
    return false;
  }
  _fs = fs;
  out = fs;
  return true;
}

bool vds_volume_c::get_plexes(std::vector<IVdsVolumePlex*>& list) const {
  ZKTR_ENTRY("vds_volume_c::get_plexes");
  ZKTR_PRINT(TR_NOTE, "Get plexes for volume %s.", name().c_str());
  if (!is_valid()) return false;
  IEnumVdsObject* e = nullptr;
  const HRESULT hr = _volume->QueryPlexes(&e);
  if (com::failed(hr)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get volume plex object enumerator for volume %s. Code %d.", name().c_str(),
               int(hr));
    return false;
  }
  if (!e) {
    ZKTR_PRINT(TR_ERROR, "Failed to get volume plex. Enumerator is NULL. Volume %s. Code %d.", name().c_str(), int(hr));
    return false;
  }
  std::vector<IVdsVolumePlex*> found;
  for (;;) {
    IUnknown* o = nullptr;
    uint32_t fetched = 0;
    if (e->Next(1, &o, &fetched) == com::S_FALSE || !fetched || !o) {
      if (o) o->Release();
      break;
    }
    void* p = nullptr;
    const HRESULT q = o->QueryInterface(vds::IID_IVdsVolumePlex, &p);
    o->Release();
    if (com::failed(q) || !p) break;
    found.push_back(static_cast<IVdsVolumePlex*>(p));
  }
  e->Release();
  release_all(list);
  list = std::move(found);
  return true;
}

template <class Each>
bool vds_volume_c::_each_plex(Each&& each) const {
  std::vector<IVdsVolumePlex*> plexes;
  if (!get_plexes(plexes)) return false;
  bool ok = true;
  for (size_t i = 0; i < plexes.size() && ok; ++i) ok = each(plexes[i], i);
  release_all(plexes);
  return ok;
}

bool vds_volume_c::get_plexes_property(std::vector<vds_volume_plex_prop_s>& list) const {
  ZKTR_ENTRY("vds_volume_c::get_plexes_property");
  ZKTR_PRINT(TR_NOTE, "Get plexes property for volume %s.", name().c_str());
  return _each_plex([&](IVdsVolumePlex* plex, size_t i) {
    vds_volume_plex_prop_s p;
    if (!get_volume_plex_prop(plex, p)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get volume plex property. Volume %s, Plex index %d.", name().c_str(), int(i));
      return false;
    }
    list.push_back(p);
    return true;
  });
}

bool vds_volume_c::get_volume_extents(std::vector<vds_extent_s>& list) const {
  ZKTR_ENTRY("vds_volume_c::get_volume_extents");
  ZKTR_PRINT(TR_NOTE, "Get extents for volume %s.", name().c_str());
  return _each_plex([&](IVdsVolumePlex* plex, size_t i) {
    VDS_DISK_EXTENT* extents = nullptr;
    int32_t count = 0;
    const HRESULT hr = plex->QueryExtents(&extents, &count);
    if (com::failed(hr)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get volume plex extents. Volume %s, Plex index %d. Code %d.", name().c_str(),
                 int(i), int(hr));
      com::CoTaskMemFree(extents);
      return false;
    }
    for (int32_t k = 0; extents && k < count; ++k) {
      vds_extent_s x;
      x.extent = extents[k];
      x.disk_id_text = vds_id_text(extents[k].diskId);
      x.volume_id_text = vds_id_text(extents[k].volumeId);
      x.plex_id_text = vds_id_text(extents[k].plexId);
      list.push_back(x);
    }
    com::CoTaskMemFree(extents);
    return true;
  });
}

bool vds_volume_c::is_on_dynamic_disk() const {
  std::vector<vds_extent_s> extents;
  get_volume_extents(extents);
  if (extents.size() > 1) return true;
  if (extents.empty()) return false;
  return get_vds_disk(extents[0].disk_id_text).is_dynamic();
}

bool vds_volume_c::delete_vol(uint8_t force) {
  ZKTR_ENTRY("vds_volume_c::delete_vol");
  ZKTR_PRINT(TR_NOTE, "Delete volume %s.", name().c_str());
  if (!is_valid()) return false;
  const HRESULT hr = _volume->Delete(force != 0);
  if (com::failed(hr)) {
    ZKTR_PRINT(TR_ERROR, "Failed to delete this volume %s. Code %d.", name().c_str(), int(hr));
    return false;
  }
  return true;
}

bool vds_volume_c::format_vol(const vds_format_params_s& params) {
  ZKTR_ENTRY("vds_volume_c::format_vol");
  ZKTR_PRINT(TR_NOTE, "Format volume %s, File system type %d, Unit Size %d.", name().c_str(), int(params.type),
             int(params.unit_size));
  if (!is_valid()) return false;
  held_c<IVdsVolumeMF> mf(formatter(zktr));
  if (!mf.p) return false;
  mount_volume(mf.p);
  if (format_volume(mf.p, params.type, params.label, params.unit_size, params.force != 0, params.quick_format != 0,
                    params.enable_compression != 0))
    return true;
  ZKTR_PRINT(TR_ERROR, "Failed to format volume %s.", name().c_str());
  return false;
}

bool vds_volume_c::get_all_access_paths(std::vector<std::u16string>& list) const {
  ZKTR_ENTRY("vds_volume_c::get_all_access_paths");
  ZKTR_PRINT(TR_NOTE, "Get all access paths for volume %s.", name().c_str());
  if (!is_valid()) return false;
  held_c<IVdsVolumeMF> mf(formatter(zktr));
  if (!mf.p) return false;
  list = get_mount_point(mf.p);
  return true;
}

bool vds_volume_c::is_path_mounted(const std::u16string& path) const {
  ZKTR_ENTRY("vds_volume_c::is_path_mounted");
  ZKTR_PRINT(TR_NOTE, "Check whether access path is mounted for volume %s, path %s.", name().c_str(),
             wstring_to_utf8(path).c_str());
  if (!is_valid()) return false;
  std::vector<std::u16string> paths;
  if (!get_all_access_paths(paths)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get all access paths for volume %s.", name().c_str());
    return false;
  }
  const std::u16string want = lower(path);
  for (const auto& p : paths)
    if (lower(p) == want) {
      ZKTR_PRINT(TR_DEBUG, "Found mount path %s for volume %s.", wstring_to_utf8(path).c_str(), name().c_str());
      return true;
    }
  return false;
}

bool vds_volume_c::add_access_path(const std::u16string& path) {
  ZKTR_ENTRY("vds_volume_c::add_access_path");
  const std::string p = wstring_to_utf8(path);
  ZKTR_PRINT(TR_NOTE, "Add access path for volume %s, path %s.", name().c_str(), p.c_str());
  if (!is_valid()) return false;
  held_c<IVdsVolumeMF> mf(formatter(zktr, p.c_str()));
  if (!mf.p) return false;
  mount_volume(mf.p);
  if (add_mount_point(mf.p, path)) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to add access path for volume %s, path %s.", name().c_str(), p.c_str());
  return false;
}

bool vds_volume_c::del_access_path(const std::u16string& path) {
  ZKTR_ENTRY("vds_volume_c::del_access_path");
  const std::string p = wstring_to_utf8(path);
  ZKTR_PRINT(TR_NOTE, "Delete access path for volume %s, path %s.", name().c_str(), p.c_str());
  if (!is_valid()) return false;
  held_c<IVdsVolumeMF> mf(formatter(zktr, p.c_str()));
  if (!mf.p) return false;
  if (remove_mount_point(mf.p, path)) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to delete access path for volume %s, path %s.", name().c_str(), p.c_str());
  return false;
}

bool vds_volume_c::dele_all_access_path() {
  ZKTR_ENTRY("vds_volume_c::dele_all_access_path");
  ZKTR_PRINT(TR_NOTE, "Delete all access path for volume %s.", name().c_str());
  if (!is_valid()) return false;
  held_c<IVdsVolumeMF> mf(formatter(zktr));
  if (!mf.p) return false;
  if (remove_mount_point(mf.p)) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to delete all access path for volume %s.", name().c_str());
  return false;
}

bool vds_volume_c::mount() {
  ZKTR_ENTRY("vds_volume_c::mount");
  ZKTR_PRINT(TR_NOTE, "Mount volume %s.", name().c_str());
  if (!is_valid()) return false;
  held_c<IVdsVolumeMF> mf(formatter(zktr));
  if (!mf.p) return false;
  const HRESULT hr = mf.p->Mount();
  if (com::succeeded(hr)) {
    ZKTR_PRINT(TR_DEBUG, "Mount volume %s successfully. Code %d.", name().c_str(), int(hr));
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Failed to mount volume %s. Error code %d.", name().c_str(), int(hr));
  return false;
}

bool vds_volume_c::dismount() {
  ZKTR_ENTRY("vds_volume_c::dismount");
  ZKTR_PRINT(TR_NOTE, "Dismount volume %s.", name().c_str());
  if (!is_valid()) return false;
  held_c<IVdsVolumeMF> mf(formatter(zktr));
  if (!mf.p) return false;
  const HRESULT hr = mf.p->Dismount(true, true);
  if (hr == vds::VDS_E_VOLUME_TEMPORARILY_DISMOUNTED) {
    ZKTR_PRINT(TR_DEBUG, "Dismount volume is current with code VDS_E_VOLUME_TEMPORARILY_DISMOUNTED.");
    return true;
  }
  if (hr == vds::VDS_E_VOLUME_PERMANENTLY_DISMOUNTED) {
    ZKTR_PRINT(TR_DEBUG, "Dismount volume is current with code VDS_E_VOLUME_PERMANENTLY_DISMOUNTED.");
    return true;
  }
  if (com::failed(hr)) {
    ZKTR_PRINT(TR_ERROR, "Failed to dismount volume %s. Error code %d.", name().c_str(), int(hr));
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Dismount volume %s successfully.", name().c_str());
  return true;
}

void vds_volume_c::get_basic_vds_disk(vds_disk_c& out, const std::u16string& disk_id) const {
  out.release();
  std::vector<vds_extent_s> extents;
  if (!is_valid() || !get_volume_extents(extents) || extents.empty()) return;
  for (const auto& e : extents)
    if (disk_id.empty() || e.disk_id_text == disk_id) {
      out = get_vds_disk(e.disk_id_text);
      return;
    }
}

uint32_t vds_volume_c::basic_volume_partition_style() const {
  ZKTR_ENTRY("vds_volume_c::basic_volume_partition_style");
  ZKTR_PRINT(TR_NOTE, "Get disk partition style for basic volume %s.", name().c_str());
  vds_disk_c disk;
  get_basic_vds_disk(disk, u"");
  if (!disk.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Failed to get partition style for Volume %s. The volume's disk is invalid.", name().c_str());
    return vds::VDS_PST_UNKNOWN;
  }
  vds_disk_prop_s p;
  if (!disk.refresh_property(p)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get partition style for Volume %s. Get disk property failure.", name().c_str());
    return vds::VDS_PST_UNKNOWN;
  }
  return p.prop.PartitionStyle;
}

bool vds_volume_c::get_mbr_basic_volume_path(mbr_volume_path_s& out, const std::u16string& disk_id) const {
  ZKTR_ENTRY("vds_volume_c::get_mbr_basic_volume_path");
  ZKTR_PRINT(TR_NOTE, "Get path for MBR Basic Volume %s.", name().c_str());
  vds_disk_c disk;
  get_basic_vds_disk(disk, disk_id);
  if (!disk.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Failed to get path for Volume %s. The volume's disk is invalid.", name().c_str());
    return false;
  }
  vds_disk_prop_s p;
  if (!disk.refresh_property(p)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get path for Volume %s. Get disk property failure.", name().c_str());
    return false;
  }
  std::vector<vds_extent_s> extents;
  if (!get_volume_extents(extents)) return false;
  if (p.prop.PartitionStyle == vds::VDS_PST_MBR) {
    out.signature = p.prop.dwSignature;
  } else {
    const int64_t number = disk.get_disk_number();
    if (number == -1) {
      ZKTR_PRINT(TR_FATAL, "Can't find disk index!");
    } else {
      win32::disk raw(number, 0);
      uint8_t bytes[4];
      if (!raw.get_disk_signature(bytes).empty()) std::memcpy(&out.signature, bytes, 4);
    }
  }
  if (disk_id.empty()) {
    if (!extents.empty()) out.offset = extents.front().extent.ullOffset;
  } else {
    for (const auto& e : extents)
      if (e.disk_id_text == disk_id) out.offset = e.extent.ullOffset;
  }
  return true;
}
