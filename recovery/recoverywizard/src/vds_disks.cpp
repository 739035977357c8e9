#include <climits>
#include <cstring>
#include <cwctype>

#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "recoverywizard/vds_service.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "vds_log.h"

namespace wizard {

namespace com = plat::com;
namespace storage = plat::storage;

namespace {

std::u16string copy_of(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// The numbers VDS writes are its own; a text this long is not a disk's name.
constexpr size_t max_name = 32'768;

}  // namespace

int32_t disk_number_of(std::u16string_view name) {
  if (name.size() > max_name) return 0;
  size_t i = name.size();
  while (i > 0 && std::iswdigit(wint_t(name[i - 1]))) --i;
  if (i == 0) return 0;  // empty, or digits only
  int64_t n = 0;
  for (size_t k = i; k < name.size(); ++k) {
    n = n * 10 + (name[k] - u'0');
    if (n > INT32_MAX) return 0;
  }
  return int32_t(n);
}

_PROP_DISK* CVdsDisk::GetProperties() {
  static constexpr const char16_t* fn = u"CVdsDisk::GetProperties";
  op_log_s l(owner);
  l.log.Write(4, 0, u"Enter %s.", fn);
  if (iface.is_null()) return nullptr;
  vds::VDS_DISK_PROP p;
  const HRESULT hr = iface->GetProperties(&p);
  if (com::failed(hr)) {
    l.log.Write(0, plat::last_error(), u"%s : Failed to GetProperties. Err[0x%08X],Msg[%s]", fn, code(hr),
                GetErrorMessage(hr));
    return nullptr;
  }
  smart_ptr<_PROP_DISK> r(new _PROP_DISK);
  r->Foreign = IsForeignDisk();
  r->id = p.id;
  r->status = p.status;
  r->health = p.health;
  r->dwDeviceType = p.dwDeviceType;
  r->dwMediaType = p.dwMediaType;
  r->ullSize = p.ullSize;
  r->ulBytesPerSector = p.ulBytesPerSector;
  r->ulSectorsPerTrack = p.ulSectorsPerTrack;
  r->ulTracksPerCylinder = p.ulTracksPerCylinder;
  r->ulFlags = p.ulFlags;
  r->BusType = p.BusType;
  r->PartitionStyle = p.PartitionStyle;
  if (p.PartitionStyle == vds::VDS_PST_MBR) r->dwSignature = p.dwSignature;
  std::memcpy(&r->DiskGuid, &p.DiskGuid, sizeof r->DiskGuid);
  r->DiskAddress = copy_of(p.pwszDiskAddress);
  r->Name = copy_of(p.pwszName);
  r->FriendlyName = copy_of(p.pwszFriendlyName);
  r->AdaptorName = copy_of(p.pwszAdaptorName);
  r->DevicePath = copy_of(p.pwszDevicePath);
  r->DiskNumber = disk_number_of(r->Name);
  smart_ptr<CVdsPack> pack(GetVdsPack());
  if (!pack.is_null()) {
    smart_ptr<CSWProvider> provider(pack->GetSWProvider());
    if (!provider.is_null()) {
      smart_ptr<PropProvider> props(provider->GetProperties());
      if (!props.is_null()) r->ProviderType = (props->ulFlags & vds::VDS_PF_DYNAMIC) ? 2 : 1;
    }
  }
  for (char16_t* s : {p.pwszDiskAddress, p.pwszName, p.pwszFriendlyName, p.pwszAdaptorName, p.pwszDevicePath})
    com::CoTaskMemFree(s);
  return r.detach();
}

CVdsPack* CVdsDisk::GetVdsPack() {
  static constexpr const char16_t* fn = u"CVdsDisk::GetVdsPack";
  op_log_s l(owner);
  l.log.Write(4, 0, u"Enter %s.", fn);
  if (iface.is_null()) return nullptr;
  vds::IVdsPack* p = nullptr;
  const HRESULT hr = iface->GetPack(&p);
  if (com::failed(hr) || !p) {
    if (p) p->Release();
    l.log.Write(0, 0, u"%s : Failed to GetVdsPack. Err[0x%08X], Msg[%s]", fn, code(hr), GetErrorMessage(hr));
    return nullptr;
  }
  return new CVdsPack(owner, p);
}

int CVdsDisk::Initialize() {
  static constexpr const char16_t* fn = u"CVdsDisk::Initialize";
  {
    op_log_s l(owner);
    l.log.Write(4, 0, u"Enter %s.", fn);
  }
  if (iface.is_null()) return 0;
  smart_ptr<_PROP_DISK> props(GetProperties());
  if (props.is_null()) return 0;
  op_log_s l(owner);
  const int fd = storage::create_file(props->Name, plat::GENERIC_ALL);
  if (fd < 0) {
    l.log.Write(0, plat::last_error(), u"%s : Failed to open disk [%s]", fn, props->Name);
    return 0;
  }
  // The old layout form: eight entries, the first an extended partition of
  // 1 MiB at 1 MiB, in an input of 1024 bytes.
  alignas(8) uint8_t buffer[1024] = {};
  auto* layout = reinterpret_cast<storage::DRIVE_LAYOUT_INFORMATION*>(buffer);
  static_assert(offsetof(storage::DRIVE_LAYOUT_INFORMATION, PartitionEntry) +
                    8 * sizeof(storage::PARTITION_INFORMATION) <= sizeof buffer);
  layout->PartitionCount = 8;
  layout->Signature = plat::tick_count();
  storage::PARTITION_INFORMATION& first = layout->PartitionEntry[0];
  first.StartingOffset = 1048576;
  first.PartitionLength = 1048576;
  first.HiddenSectors = 2048;
  first.PartitionNumber = 0;
  first.PartitionType = 5;
  uint32_t returned = 0;
  const bool ok = storage::device_io_control(fd, storage::IOCTL_DISK_SET_DRIVE_LAYOUT, buffer, sizeof buffer,
                                             nullptr, 0, &returned);
  if (!ok) l.log.Write(0, plat::last_error(), u"%s : Failed to set disk layout!", fn);
  storage::close_handle(fd);
  return ok ? 1 : 0;
}

int CVdsDisk::Online() {
  static constexpr const char16_t* fn = u"CVdsDisk::Online";
  op_log_s l(owner);
  l.log.Write(4, 0, u"Enter %s.", fn);
  if (iface.is_null()) return 0;
  void* p = nullptr;
  HRESULT hr = iface->QueryInterface(vds::IID_IVdsDiskOnline, &p);
  smart_ptr_com<vds::IVdsDiskOnline> online(com::succeeded(hr) ? static_cast<vds::IVdsDiskOnline*>(p) : nullptr);
  if (online.is_null()) {
    if (com::succeeded(hr)) hr = com::E_NOINTERFACE;
    l.log.Write(0, 0, u"%s : Failed to get interface IVdsDiskOnline. Err[0x%08X], Msg[%s]", fn, code(hr),
                GetErrorMessage(hr));
    return 0;
  }
  hr = online->Online();
  if (com::succeeded(hr)) return 1;
  l.log.Write(0, 0, u"%s : Failed to online this disk. Err[0x%08X], Msg[%s]", fn, code(hr), GetErrorMessage(hr));
  return 0;
}

int CVdsDisk::IsForeignDisk() {
  if (iface.is_null()) return 0;
  {
    op_log_s l(owner);
    l.log.Write(4, 0, u"Enter %s.", u"CVdsDisk::IsForeignDisk");
  }
  smart_ptr<CVdsPack> pack(GetVdsPack());
  if (pack.is_null()) return 0;
  smart_ptr<PropPack> props(pack->GetProperties());
  if (props.is_null()) return 0;
  return (props->ulFlags & vds::VDS_PKF_FOREIGN) ? 1 : 0;
}

PropPack* CVdsPack::GetProperties() {
  static constexpr const char16_t* fn = u"CVdsPack::GetProperties";
  op_log_s l(owner);
  l.log.Write(4, 0, u"Enter %s.", fn);
  if (iface.is_null()) return nullptr;
  smart_ptr<PropPack> r(new PropPack);
  const HRESULT hr = iface->GetProperties(r.get());
  if (com::succeeded(hr)) return r.detach();
  l.log.Write(0, 0, u"%s : Failed to GetPropertiese. Err[0x%08X],Msg[%s]", fn, code(hr), GetErrorMessage(hr));
  return nullptr;
}

CSWProvider* CVdsPack::GetSWProvider() {
  static constexpr const char16_t* fn = u"CVdsPack::GetSWProvider";
  op_log_s l(owner);
  l.log.Write(4, 0, u"Enter %s.", fn);
  if (iface.is_null()) return nullptr;
  vds::IVdsProvider* raw = nullptr;
  HRESULT hr = iface->GetProvider(&raw);
  smart_ptr_com<vds::IVdsProvider> provider(com::succeeded(hr) ? raw : nullptr);
  if (com::failed(hr) && raw) raw->Release();
  if (provider.is_null()) {
    if (com::succeeded(hr)) hr = com::E_POINTER;
    l.log.Write(0, 0, u"%s : Failed to get IVdsProvider interface. Err[0x%08X], Msg[%s]", fn, code(hr),
                GetErrorMessage(hr));
    return nullptr;
  }
  void* sw = nullptr;
  hr = provider->QueryInterface(vds::IID_IVdsSwProvider, &sw);
  if (com::failed(hr)) {
    sw = nullptr;
    l.log.Write(0, 0, u"%s : Failed to get GetSWProvider interface. Err[0x%08X], Msg[%s]", fn, code(hr),
                GetErrorMessage(hr));
  }
  return new CSWProvider(owner, static_cast<vds::IVdsSwProvider*>(sw));
}

PropProvider* CSWProvider::GetProperties() {
  static constexpr const char16_t* fn = u"CSWProvider::GetProperties";
  op_log_s l(owner);
  l.log.Write(4, 0, u"Enter %s.", fn);
  if (iface.is_null()) return nullptr;
  void* p = nullptr;
  HRESULT hr = iface->QueryInterface(vds::IID_IVdsProvider, &p);
  smart_ptr_com<vds::IVdsProvider> provider(com::succeeded(hr) ? static_cast<vds::IVdsProvider*>(p) : nullptr);
  if (provider.is_null()) {
    if (com::succeeded(hr)) hr = com::E_NOINTERFACE;
    l.log.Write(0, 0, u"%s : Failed to get IVdsProvider interface. Err[0x%08X],Msg[%s]", fn, code(hr),
                GetErrorMessage(hr));
    return nullptr;
  }
  smart_ptr<PropProvider> r(new PropProvider);
  hr = provider->GetProperties(r.get());
  if (com::failed(hr)) {
    l.log.Write(0, 0, u"%s : Failed to GetPropertiese. Err[0x%08X], Msg[%s]", fn, code(hr), GetErrorMessage(hr));
    return nullptr;
  }
  return r.detach();
}

int IsDynamicPack(CVdsPack* pack) {
  if (!pack) return 0;
  smart_ptr<CSWProvider> provider(pack->GetSWProvider());
  if (provider.is_null()) return 0;
  smart_ptr<PropProvider> props(provider->GetProperties());
  if (props.is_null()) return 0;
  return (props->ulFlags & vds::VDS_PF_DYNAMIC) ? 1 : 0;
}

}  // namespace wizard

namespace wizard {

int CVdsPack::MigrateDisks(vds::VDS_OBJECT_ID* disks, vds::VDS_OBJECT_ID* target, int* reboot) {
  static constexpr const char16_t* fn = u"CVdsPack::MigrateDisks";
  op_log_s l(owner);
  l.log.Write(4, 0, u"Enter %s.", fn);
  if (iface.is_null() || !disks || !target) return 0;
  HRESULT result = com::S_OK;
  bool restart = false;
  const HRESULT hr = iface->MigrateDisks(disks, 1, *target, true, false, &result, &restart);
  if (reboot) *reboot = restart ? 1 : 0;
  if (com::succeeded(hr)) return 1;
  l.log.Write(0, 0, u"%s : Failed to MigrateDisks. Err[0x%08X], Msg[%s]", fn, code(hr), GetErrorMessage(hr));
  return 0;
}

CVdsPack* CSWProvider::CreatePack() {
  static constexpr const char16_t* fn = u"CSWProvider::CreatePack";
  op_log_s l(owner);
  l.log.Write(4, 0, u"Enter %s.", fn);
  if (iface.is_null()) return nullptr;
  vds::IVdsPack* p = nullptr;
  const HRESULT hr = iface->CreatePack(&p);
  if (com::succeeded(hr) && p) return new CVdsPack(owner, p);
  if (p) p->Release();
  l.log.Write(0, 0, u"%s : Failed to create pack. Err[0x%08X],Msg[%s]", fn, code(hr), GetErrorMessage(hr));
  return nullptr;
}

int CVdsDisk::ImportDisk() {
  {
    op_log_s l(owner);
    l.log.Write(4, 0, u"Enter %s.", u"CVdsDisk::ImportDisk");
  }
  return _convert_disk_to_dynamic();
}

int CVdsDisk::_convert_disk_to_dynamic() {
  {
    op_log_s l(owner);
    l.log.Write(4, 0, u"Enter %s.", u"CVdsDisk::_convert_disk_to_dynamic");
  }
  if (iface.is_null() || !owner) return 0;
  smart_ptr<_PROP_DISK> props(GetProperties());
  if (props.is_null()) return 0;
  vds::VDS_OBJECT_ID disk_id = props->id;
  smart_ptr<CVdsPack> source(GetVdsPack());
  if (source.is_null()) return 0;
  int reboot = 0;  // not looked at: the restore restarts the machine anyway
  std::vector<CVdsPack*> packs;
  owner->GetAllPacks(packs);
  int result = -1;
  for (CVdsPack* k : packs) {
    smart_ptr<CVdsPack> pack(k);
    if (result >= 0 || !IsDynamicPack(k)) continue;
    smart_ptr<PropPack> pp(k->GetProperties());
    if (pp.is_null() || pp->status != vds::VDS_PS_ONLINE) continue;
    result = source->MigrateDisks(&disk_id, &pp->id, &reboot);
  }
  if (result >= 0) return result;
  std::vector<CSWProvider*> providers;
  owner->GetSWProviders(providers);
  smart_ptr<CSWProvider> chosen;
  for (CSWProvider* p : providers) {
    smart_ptr<PropProvider> pp(p->GetProperties());
    if (!pp.is_null() && (pp->ulFlags & vds::VDS_PF_DYNAMIC))
      chosen.reset(p);  // the last dynamic one stays
    else
      delete p;
  }
  if (chosen.is_null()) return 0;
  smart_ptr<CVdsPack> created(chosen->CreatePack());
  if (created.is_null()) return 0;
  smart_ptr<PropPack> cp(created->GetProperties());
  if (cp.is_null()) return 0;
  return source->MigrateDisks(&disk_id, &cp->id, &reboot);
}

}  // namespace wizard
