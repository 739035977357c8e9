// The wizard's connection to the Virtual Disk Service and its providers,
// packs and disks as wrappers the caller owns. One CVdsService per thread,
// made on that thread's stack and used only there:
//
//   wizard::CVdsService vds;
//   if (vds.Initialize2()) {
//     std::vector<wizard::CVdsDisk*> disks;
//     vds.GetAllDisks(disks);
//     for (auto* d : disks) delete d;
//     vds.Uninitialize();
//   }
//
// Every operation writes through a CDRLog of its own around a new output
// (by default a CFileOutput of "RECOVERYWIZARD.EXE").
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "devinject/dr_log.h"
#include "storage/vds.h"

namespace wizard {

namespace vds = plat::vds;
using plat::com::HRESULT;

// An owning pointer that frees with delete.
template <class T>
class smart_ptr {
 public:
  smart_ptr() = default;
  explicit smart_ptr(T* p) : _p(p) {}
  virtual ~smart_ptr() { delete _p; }
  smart_ptr(const smart_ptr&) = delete;
  smart_ptr& operator=(const smart_ptr&) = delete;
  // Takes over p; adds no reference of its own.
  virtual void reset(T* p) {
    T* old = _p;
    _p = p;
    delete old;
  }
  virtual T* detach() {
    T* p = _p;
    _p = nullptr;
    return p;
  }
  virtual bool is_null() const { return _p == nullptr; }
  virtual void free() { reset(nullptr); }
  virtual T* get() const { return _p; }
  T* operator->() const { return _p; }

 protected:
  T* _p = nullptr;
};

// The same over a COM interface: frees with Release.
template <class T>
class smart_ptr_com : public smart_ptr<T> {
 public:
  smart_ptr_com() = default;
  explicit smart_ptr_com(T* p) { this->_p = p; }
  ~smart_ptr_com() override { free(); }
  void reset(T* p) override {
    T* old = this->_p;
    this->_p = p;
    if (old) old->Release();
  }
  void free() override { reset(nullptr); }
};

// The system's text for a code, empty when it has none.
std::u16string GetErrorMessage(HRESULT hr);

class CSWProvider;
class CVdsPack;
class CVdsDisk;

// The layer's own copy of a disk's properties, with its number, the kind of
// its provider and whether it is foreign.
struct _PROP_DISK {
  vds::VDS_OBJECT_ID id;
  int32_t DiskNumber = 0;
  int32_t ProviderType = 0;  // 2 dynamic, 1 basic, 0 unknown
  uint32_t status = 0;
  uint32_t health = 0;
  uint32_t dwDeviceType = vds::FILE_DEVICE_DISK;
  uint32_t dwMediaType = 0;
  uint64_t ullSize = 0;
  uint32_t ulBytesPerSector = 0;
  uint32_t ulSectorsPerTrack = 0;
  uint32_t ulTracksPerCylinder = 0;
  uint32_t ulFlags = 0;
  uint32_t BusType = 0;
  uint32_t PartitionStyle = 0;
  uint32_t dwSignature = 0;  // MBR disks only
  plat::com::guid_s DiskGuid;  // the 16 bytes of the signature-or-GUID union
  std::u16string DiskAddress, Name, FriendlyName, AdaptorName, DevicePath;
  int32_t Foreign = 0;
};

// The number a disk's name ends in ("...PhysicalDrive12" -> 12); 0 when it
// ends in anything else, is empty or is digits only. Values beyond an int's
// range give 0 rather than wrap.
int32_t disk_number_of(std::u16string_view name);

struct PropPack : vds::VDS_PACK_PROP {
  PropPack() = default;
  PropPack(const PropPack&) = delete;
  PropPack& operator=(const PropPack&) = delete;
  ~PropPack() { plat::com::CoTaskMemFree(pwszName); }
};

struct PropProvider : vds::VDS_PROVIDER_PROP {
  PropProvider() = default;
  PropProvider(const PropProvider&) = delete;
  PropProvider& operator=(const PropProvider&) = delete;
  ~PropProvider() {
    plat::com::CoTaskMemFree(pwszName);
    plat::com::CoTaskMemFree(pwszVersion);
  }
};

// Where the layer's lines go: a new output per operation, owned by its CDRLog.
using log_output_factory = std::function<devinject::ILogOutput*()>;

class CVdsService {
 public:
  CVdsService() = default;
  explicit CVdsService(log_output_factory outputs) : _outputs(std::move(outputs)) {}
  CVdsService(const CVdsService&) = delete;
  CVdsService& operator=(const CVdsService&) = delete;

  // Connects, writes a new layout to every unallocated disk and imports every
  // foreign one; 1 when connected.
  int Initialize();
  int Initialize2();
  int Reenumerate();
  void Uninitialize();
  void GetSWProviders(std::vector<CSWProvider*>& out);
  void GetUnallocatedDisks(std::vector<CVdsDisk*>& out);
  void GetAllPacks(std::vector<CVdsPack*>& out);
  void GetAllDisks(std::vector<CVdsDisk*>& out);

  bool connected() const { return _connected != 0; }
  bool com_initialised() const { return _com != 0; }
  devinject::ILogOutput* new_output() const;

  // How often, and how far apart, a loader that cannot start is asked again.
  static constexpr int loader_attempts = 30;
  static constexpr int64_t loader_retry_ms = 10'000;
  static constexpr int64_t uninitialize_pause_ms = 2'000;

 private:
  smart_ptr_com<vds::IVdsService> _service;
  int _connected = 0;
  int _com = 0;
  log_output_factory _outputs;
};

class CSWProvider {
 public:
  CSWProvider(CVdsService* owner, vds::IVdsSwProvider* p) : owner(owner), iface(p) {}
  void GetPacks(std::vector<CVdsPack*>& out);
  PropProvider* GetProperties();
  CVdsPack* CreatePack();
  CVdsService* owner;
  smart_ptr_com<vds::IVdsSwProvider> iface;
};

class CVdsPack {
 public:
  CVdsPack(CVdsService* owner, vds::IVdsPack* p) : owner(owner), iface(p) {}
  void GetDisks(std::vector<CVdsDisk*>& out);
  PropPack* GetProperties();
  CSWProvider* GetSWProvider();
  int MigrateDisks(vds::VDS_OBJECT_ID* disks, vds::VDS_OBJECT_ID* target, int* reboot);
  CVdsService* owner;
  smart_ptr_com<vds::IVdsPack> iface;
};

class CVdsDisk {
 public:
  CVdsDisk(CVdsService* owner, vds::IVdsDisk* p) : owner(owner), iface(p) {}
  _PROP_DISK* GetProperties();
  CVdsPack* GetVdsPack();
  // A new MBR layout (one extended entry at 1 MiB, a fresh signature); nonzero
  // when it was written.
  int Initialize();
  int Online();
  int IsForeignDisk();
  // Moves a foreign disk into the first online dynamic pack, else into a new
  // pack of the last dynamic provider; 1 when migrated.
  int ImportDisk();
  CVdsService* owner;
  smart_ptr_com<vds::IVdsDisk> iface;

 private:
  int _convert_disk_to_dynamic();
};

// 1 when the pack's software provider is dynamic.
int IsDynamicPack(CVdsPack* pack);

// Appends a wrapper (no owner) for every object of the walk that answers the
// wrapper's interface; the others are skipped. Walks at most max_objects.
template <class W>
void EnumObjects(vds::IEnumVdsObject* e, std::vector<W*>& out);

}  // namespace wizard
