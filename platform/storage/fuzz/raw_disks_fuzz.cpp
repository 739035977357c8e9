// The numbers file of the raw-volume disks, whatever it holds: every image of
// the drive table stays one volume on a disk of its own, opened at its own
// bytes, and no image changes. An input costs about 13 ms under the
// sanitizers: every lookup and open (four an input) builds the disk model
// again from the files (each disk image and its table, raw_disks.cfg, a stat
// of each volume's folder), as the product does on purpose, since those files
// are the truth and nothing is kept between calls.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "storage/disk_device.h"
#include "storage/volume_device.h"

namespace st = plat::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/rawdisksfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/storage");
    plat::make_dirs(t + "/rawvol");
    std::ofstream(t + "/volumes.cfg") << "C: = drives/C\nE: = drives/E\n";
    std::ofstream(t + "/rawvol/C.img", std::ios::binary) << std::string(4096, 'c');
    std::ofstream(t + "/rawvol/E.img", std::ios::binary) << std::string(8192, 'e');
    // Disk 0 is an image of its own (no table).
    std::ofstream(t + "/storage/disk0.img", std::ios::binary) << std::string(65536, '\0');
    return t;
  }();
  std::ofstream(root + "/storage/raw_disks.cfg", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  std::vector<uint64_t> disks;
  for (const char16_t* drive : {u"\\\\.\\C:", u"\\\\.\\E:"}) {
    st::model_volume_name_s m;
    if (!st::find_model_volume(drive, &m) || m.offset != 0 || m.disk == 0) std::abort();
    disks.push_back(m.disk);
    const int fd = st::open_volume(drive, st::GENERIC_READ, 0);
    if (fd < 0) std::abort();
    char b[512];
    uint32_t got = 0;
    const bool ok = st::read_file(fd, b, sizeof b, &got);
    st::close_handle(fd);
    if (!ok || got != sizeof b || b[0] != (drive[4] == u'C' ? 'c' : 'e')) std::abort();
  }
  if (disks[0] == disks[1]) std::abort();
  return 0;
}
