// The old drive-layout control with whatever buffer a caller hands it: the
// first input byte picks 512- or 4096-byte sectors, the rest is the layout.
// The table lands or is refused, never outside a buffer or the disk, and the
// disk keeps its size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"

namespace st = plat::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/oldlayoutfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/storage");
    return t;
  }();
  if (size == 0 || size > 8192) return 0;
  const bool large = data[0] & 1;
  std::ofstream(root + "/storage/disk0.cfg", std::ios::trunc) << (large ? "bytes_per_sector = 4096\n" : "");
  constexpr off_t disk_size = 4 << 20;
  const std::string image = root + "/storage/disk0.img";
  const int fd = ::open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0 || ::ftruncate(fd, disk_size) != 0) std::abort();
  ::close(fd);
  const int disk = st::create_file(u"\\\\?\\PhysicalDrive0", st::GENERIC_READ | st::GENERIC_WRITE);
  if (disk < 0) std::abort();
  const std::vector<uint8_t> in(data + 1, data + size);
  uint32_t got = 0;
  st::device_io_control(disk, st::IOCTL_DISK_SET_DRIVE_LAYOUT, in.data(), uint32_t(in.size()), nullptr, 0, &got);
  std::vector<uint8_t> out(st::drive_layout_size(128));
  st::device_io_control(disk, st::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, out.data(), uint32_t(out.size()), &got);
  st::close_handle(disk);
  struct stat s {};
  if (::stat(image.c_str(), &s) != 0 || s.st_size != disk_size) std::abort();
  return 0;
}
