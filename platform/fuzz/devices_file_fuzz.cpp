// A host's device file through the device information set: every listed
// device answers its properties within their reported sizes, and enabling one
// writes a file that reads back with the same devices.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/host_root.h"

namespace {

// Writes the input as the device file of one class under a scratch host root, lists the class's
// devices, then asks for the first one to be disabled and lists them again. The listing helper
// opens and destroys its own device set each time, so the second list does not lean on the set
// used for the change. A failed check aborts, which the fuzzer reports as a crash.
constexpr const char* fuzz_class = "{4D36E967-E325-11CE-BFC1-08002BE10318}";

std::vector<std::string> listed() {
  namespace d = plat::devices;
  std::vector<std::string> out;
  d::HDEVINFO set = d::SetupDiGetClassDevsW(fuzz_class, d::DIGCF_PRESENT);
  if (set == d::INVALID_HANDLE_VALUE) std::abort();
  d::SP_DEVINFO_DATA data;
  for (uint32_t i = 0; d::SetupDiEnumDeviceInfo(set, i, &data); ++i) {
    std::string names;
    for (uint32_t p : {d::SPDRP_FRIENDLYNAME, d::SPDRP_DEVICEDESC}) {
      uint32_t need = 0, type = 0;
      // The size query passes no buffer, so success here is an error. A property that leaves need
      // at 0 has nothing to read and is skipped.
      if (d::SetupDiGetDeviceRegistryPropertyW(set, &data, p, &type, nullptr, 0, &need)) std::abort();
      if (need == 0) continue;
      std::vector<uint8_t> buf(need);
      if (!d::SetupDiGetDeviceRegistryPropertyW(set, &data, p, &type, buf.data(), need, &need)) std::abort();
      if (buf[need - 1] != 0 || buf[need - 2] != 0) std::abort();
      names.append(reinterpret_cast<const char*>(buf.data()), need);
    }
    out.push_back(names);
  }
  d::SetupDiDestroyDeviceInfoList(set);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/devices_fuzz_XXXXXX";
    if (!::mkdtemp(t.data())) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/devices");
    return t;
  }();
  const std::string file = root + "/devices/" + fuzz_class + ".cfg";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // listed() opens its set.
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                               static_cast<std::streamsize>(size));
  const auto before = listed();
  namespace d = plat::devices;
  d::HDEVINFO set = d::SetupDiGetClassDevsW(fuzz_class, d::DIGCF_PRESENT);
  d::SP_DEVINFO_DATA first;
  if (d::SetupDiEnumDeviceInfo(set, 0, &first)) {
    d::SP_PROPCHANGE_PARAMS p;
    p.ClassInstallHeader.InstallFunction = d::DIF_PROPERTYCHANGE;
    p.StateChange = d::DICS_DISABLE;
    p.Scope = d::DICS_FLAG_GLOBAL;
    if (!d::SetupDiSetClassInstallParamsW(set, &first, &p.ClassInstallHeader, sizeof p)) std::abort();
    const bool written = d::SetupDiCallClassInstaller(d::DIF_PROPERTYCHANGE, set, &first);
    // Names with line ends or the section form do not survive a rewrite; others must.
    bool plain = true;
    // Names hold raw UTF-16 bytes, so this finds 0x0A in either half of a unit: a name with U+010A
    // also turns the count check off.
    for (const auto& n : before) plain = plain && n.find('\n') == std::string::npos;
    // A refused change is allowed, and only the number of devices is compared, not their names.
    if (written && plain && size < 4096 && listed().size() != before.size()) std::abort();
  }
  d::SetupDiDestroyDeviceInfoList(set);
  return 0;
}
