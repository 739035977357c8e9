// Any bytes as a restored system's SYSTEM and SOFTWARE hive files: the load
// refuses them or the devices, version and services are read from them, and
// the hives written back at the unload, never a crash.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devinject/target_sys.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("devinject_target_hive_fuzz");
  static const bool ready = [] {
    std::filesystem::create_directories(root + "/drives/C/Windows/System32/config");
    std::ofstream(root + "/volumes.cfg") << "C: = drives/C\n";
    return true;
  }();
  (void)ready;
  for (const char* name : {"system", "software"}) {
    std::ofstream out(root + "/drives/C/Windows/System32/config/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  devinject::CDRLog log(nullptr);
  auto* sys = new devinject::CTargetSysCtrl(&log);
  if (sys->Init(u"C:\\Windows\\System32") == 0) {
    std::vector<devinject::_DR_DEVICE_INFO*> devices;
    sys->GetDevices(devices);
    for (const auto* d : devices)
      if (d->Drivers.size() != 1 || d->InstanceId.empty()) std::abort();
    devinject::_TARGET_SYSTEM_INFO info;
    sys->GetTargetSystemInfo(info);
    sys->DisableDriver(devices);
    if (!devices.empty()) std::abort();
    sys->DisableIntelPPMDriver();
  }
  sys->Release();
  return 0;
}
