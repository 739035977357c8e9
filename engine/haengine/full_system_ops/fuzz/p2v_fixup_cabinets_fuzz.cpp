// The replica's driver cache as the fix-up picks from it: up to four files
// of the input, each named "*.cab" or not, with a write time of the input,
// are searched newest first for a driver. Whatever they hold, the only file
// that may appear is the driver itself, in the drivers folder; nothing is
// written anywhere else.
// Layout: the count, then per file a flag byte (bit 0: a ".CAB" name, bit 1:
// ".cab", else ".bin"), a time byte, two length bytes and the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "full_system_ops/p2v_ha_controller.h"
#include "fuzz_host_root.h"
#include "fuzz_input.h"
#include "platform/host_root.h"

namespace {

class picker_c : public p2v_ha_controller {
 public:
  picker_c() : p2v_ha_controller("1", 1, nullptr, nullptr, true) {}
  using p2v_ha_controller::_update_sys_driver;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sfs = std::filesystem;
  const std::string& root = fuzz_host_root("p2v_fixup_cabinets_fuzz");
  const std::string windows = root + "/drives/C/replica/Windows";
  sfs::remove_all(windows);
  const std::string cache = windows + "/Driver Cache/i386";
  const std::string drivers = windows + "/system32/drivers";
  plat::make_dirs(cache);
  plat::make_dirs(drivers);
  fuzz_input_s in{data, data + size};
  const int count = in.byte() % 5;
  const auto now = sfs::file_time_type::clock::now();
  for (int i = 0; i < count; ++i) {
    const uint8_t flags = in.byte();
    const int hours = in.byte();
    size_t length = in.byte();
    length |= size_t(in.byte()) << 8;
    const std::string name = "f" + std::to_string(i) + (flags & 1 ? ".CAB" : flags & 2 ? ".cab" : ".bin");
    std::ofstream(cache + "/" + name, std::ios::binary) << in.bytes(length);
    sfs::last_write_time(cache + "/" + name, now - std::chrono::hours(hours));
  }
  picker_c c;
  p2v::vsystem_info& sys = c.disks_info()._vsys_info;
  sys.sys_vol_path = u"C:\\Windows";  // the source's Windows directory
  sys.is_x86 = true;
  p2v::vdisk_info d;
  p2v::vvolume_info v;
  v.is_protected = v.is_system = true;
  v.driver_letter = u'C';
  v.new_name = u"C:\\replica\\";
  d.volume_info.push_back(v);
  sys.disks.push_back(d);
  c._update_sys_driver(u"symmpi.sys", u"C:\\replica\\Windows\\system32\\drivers\\");
  size_t files = 0;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string p = e.path().string();
    if (p.compare(0, cache.size(), cache) == 0) continue;
    if (p != drivers + "/symmpi.sys") std::abort();
    ++files;
  }
  if (files > 1) std::abort();
  return 0;
}
