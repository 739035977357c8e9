// Any bytes as a driver binary: the PE fields read from the file and from the
// bytes agree, and nothing outside the file is taken for a header.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "devinject/compcheck.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = [] () -> const std::string& {
    const std::string& r = fuzz_host_root("devinject_pe_headers_fuzz");
    plat::make_dirs(r + "/drives/C/drv");
    return r;
  }();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(root + "/drives/C/drv/f.sys", std::ios::binary | std::ios::trunc) << bytes;
  devinject::CCompCheck check;
  devinject::DWORD platform = 0xAB, major = 0xAB, minor = 0xAB;
  const bool from_file = check.GetBinaryFileInfo(u"C:\\drv\\f.sys", platform, major, minor);
  devinject::pe_fields_s f;
  const bool from_bytes = devinject::read_pe_fields(bytes, &f) == devinject::pe_read_e::ok;
  if (from_file != from_bytes) std::abort();
  if (!from_file && (platform != 0xAB || major != 0xAB || minor != 0xAB)) std::abort();
  if (from_file && (platform != devinject::CCompCheck::platform_of_machine(f.machine) ||
                    major != f.subsystem_major || minor != f.subsystem_minor))
    std::abort();
  if (from_file && size < 64 + 76) std::abort();
  check.IsBinaryCompatible(u"C:\\drv\\f.sys", 9, 6, 1);
  return 0;
}
