// A class file of the host's device tree as the enumerators read it: every
// device listed answers its ids within their sizes, and the walks up to the
// parents and along the children and siblings end (a device met twice ends one).
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "devinject/dev_enum.h"
#include "devinject/device_tree.h"
#include "fuzz_host_root.h"
#include "platform/devices.h"

namespace {

constexpr const char* fuzz_class = "{4D36E97E-E325-11CE-BFC1-08002BE10318}";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = [] () -> const std::string& {
    const std::string& r = fuzz_host_root("devinject_device_tree_fuzz");
    plat::make_dirs(r + "/devices");
    // The tools' log away from the program's folder.
    ::setenv("TessunInstallPath", (r + "/product").c_str(), 1);
    // A parent in another class, which the file's devices may name.
    std::ofstream(r + "/devices/{4D36E97D-E325-11CE-BFC1-08002BE10318}.cfg")
        << "[root]\nInstanceId = ACPI\\PNP0A03\\0\nHardwareIds = ACPI\\PNP0A03\n";
    return r;
  }();
  std::ofstream(root + "/devices/" + fuzz_class + ".cfg", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  std::vector<devinject::CDev*> devs;
  devinject::CDevEnumerator e;
  e.EnumDevices(devs);
  for (devinject::CDev* d : devs) {
    devinject::DWORD need = 0;
    if (d->GetHardwareIDs(nullptr, &need)) std::abort();
    if (need) {
      std::vector<char16_t> buf(need / 2 + 1, u'\0');
      if (!d->GetHardwareIDs(buf.data(), &need)) std::abort();
    }
    std::vector<std::u16string> ids;
    d->GetHardwareIdList(ids);
    d->GetCompatibleIdList(ids);
    d->Release();
  }

  devinject::CDeviceEnumerator tree;
  devinject::GUID cls = devinject::GuidFromText(u"{4D36E97E-E325-11CE-BFC1-08002BE10318}");
  if (tree.OpenDevHandle(&cls, nullptr, plat::devices::DIGCF_PRESENT) != 0) return 0;
  std::vector<devinject::SP_DEVINFO_DATA> list;
  tree.GetDevList(list, devinject::TRUE);
  for (auto& dev : list) {
    std::vector<plat::devices::SP_DRVINFO_DETAIL_DATA_W*> records;
    tree.GetDevAttrList(&dev, records, devinject::TRUE);
    devinject::CDeviceEnumerator::ReleaseDevAttrList(records);
    std::set<uint32_t> met{dev.DevInst};
    devinject::SP_DEVINFO_DATA at = dev;
    for (;;) {
      devinject::SP_DEVINFO_DATA up;
      if (tree.GetDevParent(at.DevInst, up) != 0 || !met.insert(up.DevInst).second) break;
      if (met.size() > list.size() + 2) std::abort();  // more steps than devices: no end
      at = up;
    }
    devinject::SP_DEVINFO_DATA child;
    if (tree.GetDevChild(dev.DevInst, child) == 0) {
      std::set<uint32_t> along{child.DevInst};
      devinject::SP_DEVINFO_DATA next = child;
      while (tree.GetDevSibling(next.DevInst, next) == 0)
        if (!along.insert(next.DevInst).second) std::abort();  // siblings run forward only
    }
  }
  return 0;
}
