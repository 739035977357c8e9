// Volume images come from other hosts: any file loaded onto a partition must
// write only inside that partition, and end. An input costs about 10 ms:
// the load takes a fresh 2 MiB aligned buffer and zero-fills it, and the check
// reads the 2 MiB outside the partition; with the sanitizers' allocator each
// such block is new memory, so most of the time is page faults and memset.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "sleep_recorder.h"
#include "system_wrappers/volume_image.h"

namespace {

constexpr uint64_t mib = 1 << 20;
// Disk 0: 4 MiB, one MBR partition of 2 MiB at 1 MiB.
constexpr uint64_t part_at = mib, part_len = 2 * mib, disk_len = 4 * mib;

std::vector<uint8_t> outside(const std::string& image) {
  std::vector<uint8_t> b(size_t(disk_len - part_len));
  const int fd = ::open(image.c_str(), O_RDONLY);
  if (fd < 0 || ::pread(fd, b.data(), part_at, 0) != ssize_t(part_at) ||
      ::pread(fd, b.data() + part_at, disk_len - part_at - part_len, off_t(part_at + part_len)) !=
          ssize_t(disk_len - part_at - part_len))
    std::abort();
  ::close(fd);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/imagefuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/storage");
    plat::make_dirs(t + "/drives/C");
    plat::make_dirs(t + "/drives/T");
    std::vector<uint8_t> mbr(512, 0);
    const uint8_t entry[16] = {0, 0, 0, 0, 0x0C, 0, 0, 0, 0x00, 0x08, 0, 0, 0x00, 0x10, 0, 0};
    std::memcpy(&mbr[446], entry, sizeof entry);
    const uint8_t signature[4] = {0x78, 0x56, 0x34, 0x12};
    std::memcpy(&mbr[440], signature, 4);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const int fd = ::open((t + "/storage/disk0.img").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t(disk_len)) != 0 || ::pwrite(fd, mbr.data(), 512, 0) != 512) std::abort();
    ::close(fd);
    std::ofstream(t + "/volumes.cfg") << "C: = drives/C\nT: = drives/T\n";
    std::ofstream(t + "/volume_facts.cfg")
        << "T: guid=Volume{12345678-0000-0000-0000-000000100000} fs=NTFS sector=512 cluster=4096\n";
    return t;
  }();
  static sleep_recorder_c no_pauses([](uint32_t) {});
  static const std::vector<uint8_t> before = outside(root + "/storage/disk0.img");
  std::ofstream(root + "/drives/C/in.img", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  win32::file_system::volume::load_volume_from_file(u"\\\\?\\Volume{12345678-0000-0000-0000-000000100000}\\",
                                                    u"C:\\in.img");
  if (outside(root + "/storage/disk0.img") != before) std::abort();
  return 0;
}
