// Any bytes as a disk's properties as the service hands them over: the
// numbers first, then the five strings (UTF-16, split at NUL pairs). The copy
// keeps every string whole, the number is the name's trailing digits or 0,
// and the signature is kept for MBR disks only.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>

#include "recoverywizard/vds_service.h"

namespace {

namespace vds = plat::vds;
namespace com = plat::com;
using com::HRESULT;

// The disk lives on the caller's stack, so AddRef and Release count nothing and it must outlast
// the wrapper that uses it.
class disk_c final : public vds::IVdsDisk {
 public:
  vds::VDS_DISK_PROP prop;
  std::u16string texts[5];
  HRESULT QueryInterface(const com::IID& iid, void** out) override {
    if (iid == com::IID_IUnknown || iid == vds::IID_IVdsDisk) {
      *out = this;
      return com::S_OK;
    }
    *out = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT GetProperties(vds::VDS_DISK_PROP* p) override {
    // The whole structure is copied first, pointers included; the loop below must follow it to put
    // real strings in their place.
    std::memcpy(static_cast<void*>(p), &prop, sizeof prop);
    // This order ties the input's strings to the fields: texts[0] is the address, texts[1] the
    // name and texts[4] the device path.
    char16_t** fields[5] = {&p->pwszDiskAddress, &p->pwszName, &p->pwszFriendlyName, &p->pwszAdaptorName,
                            &p->pwszDevicePath};
    // Every call makes fresh strings, so the receiver can free them without touching texts.
    for (int i = 0; i < 5; ++i) *fields[i] = com::task_string(texts[i], true);
    return com::S_OK;
  }
  HRESULT GetPack(vds::IVdsPack** pack) override {
    *pack = nullptr;
    // With no pack to ask, the provider type and the foreign flag are expected to be 0 in the
    // copy.
    return com::E_FAIL;
  }
  HRESULT QueryExtents(vds::VDS_DISK_EXTENT**, int32_t*) override { return com::E_NOTIMPL; }
  HRESULT SetFlags(uint32_t) override { return com::E_NOTIMPL; }
  HRESULT ClearFlags(uint32_t) override { return com::E_NOTIMPL; }
  HRESULT ConvertStyle(uint32_t) override { return com::E_NOTIMPL; }
};

class silent_c final : public devinject::ILogOutput {
 public:
  void Release() override { delete this; }
  void OutputA(int, devinject::DWORD, const char*) override {}
  void OutputW(int, devinject::DWORD, const char16_t*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  disk_c disk;
  const size_t head = offsetof(vds::VDS_DISK_PROP, pwszDiskAddress);
  // Saved inputs rely on the strings starting at byte 88; a changed structure stops the build
  // instead of shifting their meaning.
  static_assert(offsetof(vds::VDS_DISK_PROP, pwszDiskAddress) == 88, "the corpus's layout");
  const size_t n = size < head ? size : head;
  std::memcpy(static_cast<void*>(&disk.prop), data, n);
  int field = 0;
  // Pairs are read low byte first and a zero pair moves to the next string: 41 00 00 00 42 00
  // gives "A" and "B". An odd last byte is dropped, and reading stops after five strings.
  for (size_t i = n; i + 1 < size && field < 5; i += 2) {
    const char16_t c = char16_t(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      ++field;
      continue;
    }
    disk.texts[field] += c;
  }
  wizard::CVdsService owner([] { return new silent_c; });
  wizard::CVdsDisk wrapper(&owner, &disk);
  std::unique_ptr<wizard::_PROP_DISK> p(wrapper.GetProperties());
  // The wrapper gives up the stack disk once the properties are read, so its destructor has no
  // interface left to release.
  wrapper.iface.detach();
  if (!p) std::abort();
  if (p->Name != disk.texts[1] || p->DevicePath != disk.texts[4] || p->DiskAddress != disk.texts[0]) std::abort();
  const uint32_t want_sig = disk.prop.PartitionStyle == vds::VDS_PST_MBR ? disk.prop.dwSignature : 0;
  if (p->dwSignature != want_sig || p->ProviderType != 0 || p->Foreign != 0) std::abort();
  // the number: the digits the name ends in, or 0
  const std::u16string& name = disk.texts[1];
  // After the loop k is the index of the first trailing digit: 4 for "Disk12", or the full length
  // if the name ends in none.
  size_t k = name.size();
  while (k > 0 && std::iswdigit(wint_t(name[k - 1]))) --k;
  if (p->DiskNumber < 0) std::abort();
  // A number other than 0 needs digits at the end and something before them; a name of digits
  // alone must give 0.
  if (p->DiskNumber != 0 && (k == 0 || k == name.size())) std::abort();
  // Leading zeros may make the number shorter than its digits, as 7 from "Disk007", but it can
  // never be longer.
  if (p->DiskNumber != 0 && std::to_string(p->DiskNumber).size() > name.size() - k) std::abort();
  return 0;
}
