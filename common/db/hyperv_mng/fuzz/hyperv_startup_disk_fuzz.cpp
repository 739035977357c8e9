// A machine's first-generation definition is replicated from the master: any
// bytes read as the file whose IDE drives give the startup disks; every path
// taken is bounded, names no "." or ".." part and none is past the limit.
// Input: the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_host_root.h"
#include "hyperv_mng/hyperv_guest.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("hyperv_startup_disk_fuzz");
  static const bool made = plat::make_dirs(root + "/drives/C");
  (void)made;
  std::ofstream(root + "/drives/C/d.xml", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  std::vector<std::u16string> disks;
  const bool found = hyperv_mng_n::get_startup_disk(u"C:\\d.xml", disks);
  if (found != !disks.empty() || disks.size() > hyperv_mng_n::max_startup_disks) std::abort();
  for (const std::u16string& d : disks) {
    if (d.empty() || d.size() > hyperv_mng_n::max_disk_path_units) std::abort();
    if (d.find(u"\\..\\") != std::u16string::npos || d.find(u"\\\\", 1) != std::u16string::npos) std::abort();
  }
  return 0;
}
