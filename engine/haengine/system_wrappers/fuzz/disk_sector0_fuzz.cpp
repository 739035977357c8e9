// Sector 0 and the tables after it are whatever a disk holds: the disk
// operations that read them (signature, boot signature, partitions, the CHS
// repair) take any bytes without reading outside a buffer. The first byte
// chooses the geometry.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "sleep_recorder.h"
#include "system_wrappers/disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/sector0fuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/storage");
    return t;
  }();
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  {
    std::ofstream cfg(root + "/storage/disk0.cfg", std::ios::trunc);
    cfg << "bytes_per_sector = " << ((pick & 1) ? 4096 : 512) << "\n";
    cfg << "heads = " << ((pick >> 1) & 7) * 36 << "\nsectors_per_track = " << ((pick >> 4) & 7) * 9 << "\n";
  }
  const std::string image = root + "/storage/disk0.img";
  const int fd = ::open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) std::abort();
  if (size > 1 && ::write(fd, data + 1, size - 1) != ssize_t(size - 1)) std::abort();
  if (::ftruncate(fd, off_t(std::max<size_t>(size, 128 * 1024) + 4095) / 4096 * 4096) != 0) std::abort();
  ::close(fd);
  sleep_recorder_c no_waits([](uint32_t) {});
  win32::disk d(0, 1);
  uint8_t signature[4];
  const std::u16string text = d.get_disk_signature(signature);
  if (!text.empty() && text.size() != 8) std::abort();
  d.get_signature_value();
  d.has_boot_signature();
  for (const auto& p : d.get_partitions()) win32::partition_type_name(p);
  d.is_dynamic();
  d.gpt_disk_id();
  d.update_active_partition_table_chs();
  d.set_boot_code(std::vector<uint8_t>(data, data + size));
  if (!text.empty()) d.set_disk_signature(text);
  return 0;
}
