// A volume's partition entry is rewritten through its disk's table, whatever
// that table holds: the last 120 input bytes are the new entry, the rest the
// disk's start. The entry lands in the table or is refused, never outside
// a buffer, and the disk keeps its size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host_root.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "storage/volume_device.h"

namespace st = plat::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/setpartfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/storage");
    return t;
  }();
  st::SET_PARTITION_INFORMATION_EX entry{};
  const size_t take = std::min(size, sizeof entry);
  std::memcpy(&entry, data + size - take, take);
  const size_t disk_bytes = size - take;
  constexpr off_t disk_size = 1 << 20;
  const std::string image = root + "/storage/disk0.img";
  const int fd = ::open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) std::abort();
  if (disk_bytes && ::write(fd, data, std::min<size_t>(disk_bytes, disk_size)) < 0) std::abort();
  if (::ftruncate(fd, disk_size) != 0) std::abort();
  ::close(fd);
  ::unlink((root + "/storage/volumes.cfg").c_str());
  for (const auto& name : st::model_volume_guid_names()) {
    const std::u16string device(name.begin(), name.end() - 1);
    const int v = st::open_volume(device, st::GENERIC_READ | st::GENERIC_WRITE, 0);
    if (v < 0) continue;
    uint32_t got = 0;
    st::device_io_control(v, st::IOCTL_DISK_SET_PARTITION_INFO_EX, &entry, sizeof entry, nullptr, 0, &got);
    st::close_handle(v);
  }
  struct stat s {};
  if (::stat(image.c_str(), &s) != 0 || s.st_size != disk_size) std::abort();
  return 0;
}
