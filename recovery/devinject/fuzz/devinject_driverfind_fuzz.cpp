// Any bytes as an INF in a driver folder: the finder reads its models,
// sections and DriverVer, and what it gives names one of the device's ids.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "devinject/driverfind.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = [] () -> const std::string& {
    const std::string& r = fuzz_host_root("devinject_driverfind_fuzz");
    plat::make_dirs(r + "/drives/C/drv");
    return r;
  }();
  std::ofstream(root + "/drives/C/drv/f.inf", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  devinject::CDriverFind f(9, 6, 1, nullptr);
  f.SetHardwareIds({u"PCI\\VEN_8086&DEV_1234&SUBSYS_00011234", u"PCI\\VEN_8086&DEV_1234", u"PCI\\CC_0200"});
  std::unique_ptr<devinject::_DriverInfo> d(f.FindBestDriverUnderDirectory(u"C:\\drv", 1));
  if (d) {
    if (d->Rank < 0 || size_t(d->Rank) >= f.GetHardwareIds().size()) std::abort();
    if (d->HardwareId != f.GetHardwareIds()[size_t(d->Rank)]) std::abort();
    if (d->InfFile != u"C:\\drv\\f.inf") std::abort();
  }
  return 0;
}
