// A machine as the collector reads it: the input up to a line "----" is the
// device class file of the disk controllers (the SetupAPI stand-in's form),
// the rest the OEM INF C:\Windows\INF\oem1.inf. The records collected are
// walked up their Parent chains and freed as the builder frees them.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "devcollect/collect.h"
#include "fuzz_host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("devcollect_records_fuzz");
  static const bool made = [] {
    plat::make_dirs(root + "/drives/C/Windows/INF");
    plat::make_dirs(root + "/devices");
    std::ofstream(root + "/volumes.cfg") << "C: = drives/C\n";
    return true;
  }();
  (void)made;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find("\n----\n");
  const std::string devices = cut == std::string::npos ? in : in.substr(0, cut);
  const std::string inf = cut == std::string::npos ? std::string() : in.substr(cut + 6);
  std::ofstream(root + "/devices/{4D36E96A-E325-11CE-BFC1-08002BE10318}.cfg", std::ios::binary | std::ios::trunc)
      << devices;
  std::ofstream(root + "/drives/C/Windows/INF/oem1.inf", std::ios::binary | std::ios::trunc) << inf;
  devinject::CDRLog quiet(static_cast<devinject::ILogOutput*>(nullptr));
  std::vector<CriticalDevice> records;
  if (devcollect::CCollectDeviceInfo::CollectDeviceInfo(&quiet, devcollect::DEV_HDC, records, true) != 0 &&
      !records.empty())
    std::abort();  // a failed step adds nothing
  for (const CriticalDevice& r : records) {
    int depth = 0;
    for (const CriticalDevice* p = r.Parent; p; p = p->Parent)
      if (++depth > devcollect::CCollectDeviceInfo::max_parent_depth + 1) std::abort();
    for (const DriverFileEntry& f : r.Files)
      if (f.Path.find(u"..\\") != std::u16string::npos && f.Path.find(u".inf") == std::u16string::npos &&
          f.Path.find(u".INF") == std::u16string::npos)
        std::abort();  // only the INF keeps the path it came with
  }
  FreeCriticalDevices(records);
  return 0;
}
