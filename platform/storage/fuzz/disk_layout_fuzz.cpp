// A disk's partition tables are whatever its sectors hold: any bytes must read
// as a layout or be refused, with every entry inside the answer and the answer
// inside the caller's buffer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"

namespace st = plat::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/layoutfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/storage");
    return t;
  }();
  // The input is the disk's start; the rest of a small disk reads as zeros.
  const std::string image = root + "/storage/disk0.img";
  const int fd = ::open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) std::abort();
  if (size && ::write(fd, data, size) != ssize_t(size)) std::abort();
  if (::ftruncate(fd, off_t(std::max<size_t>(size, 128 * 1024) + 511) / 512 * 512) != 0) std::abort();
  ::close(fd);
  const int disk = st::create_file(u"\\\\?\\PhysicalDrive0", st::GENERIC_READ);
  if (disk < 0) std::abort();
  std::vector<uint8_t> out(64);
  uint32_t returned = 0;
  while (!st::device_io_control(disk, st::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, out.data(),
                                uint32_t(out.size()), &returned)) {
    if (out.size() >= (1u << 24)) break;
    out.resize(out.size() * 2);
  }
  if (returned > out.size()) std::abort();
  if (returned) {
    const auto* l = reinterpret_cast<const st::DRIVE_LAYOUT_INFORMATION_EX*>(out.data());
    if (st::drive_layout_size(l->PartitionCount) != returned) std::abort();
    if (l->PartitionStyle > st::PARTITION_STYLE_RAW) std::abort();
  }
  st::close_handle(disk);
  return 0;
}
