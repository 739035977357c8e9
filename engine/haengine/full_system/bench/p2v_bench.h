// What the full-system controller's benchmarks share: a tool run by argv,
// the raw disk of one NTFS volume they time, its record in the controller's
// disks information, the scratch folder (on a loop-mounted XFS image with
// reflinks when run as root) and the machine's load.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "full_system/p2v_common_def.h"
#include "platform/host_root.h"

extern "C" char** environ;

namespace p2v_bench {

constexpr uint64_t mib = uint64_t(1) << 20;

// The tool's exit code; -1 when it did not start or did not exit.
inline int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A disk of one NTFS partition from 1 MiB (signature 0x0a0b0c0d): its MBR
// written here, the file system made by mkntfs on a file of the partition's
// size, its blocks that are not zero copied in.
inline bool make_disk(const std::string& file, uint64_t bytes) {
  const uint64_t sectors = bytes / 512 - 2048;
  const std::string part = file + ".part";
  {
    std::ofstream(part, std::ios::trunc).close();
    if (::truncate(part.c_str(), off_t(sectors * 512)) != 0) return false;
  }
  if (run({"mkntfs", "-q", "-F", "-Q", "-s", "512", "-p", "2048", "-H", "255", "-S", "63", part}) != 0) return false;
  const int out = ::open(file.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644);
  const int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = out >= 0 && in >= 0 && ::ftruncate(out, off_t(bytes)) == 0;
  uint8_t mbr[512] = {};
  const uint32_t signature = 0x0a0b0c0d, start = 2048, count = uint32_t(sectors);
  std::memcpy(mbr + 440, &signature, 4);
  mbr[446 + 4] = 0x07;
  std::memcpy(mbr + 446 + 8, &start, 4);
  std::memcpy(mbr + 446 + 12, &count, 4);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  ok = ok && ::pwrite(out, mbr, 512, 0) == 512;
  std::vector<char> buffer(4 * mib);
  for (off_t at = 0; ok;) {
    const ssize_t n = ::pread(in, buffer.data(), buffer.size(), at);
    if (n <= 0) break;
    if (std::any_of(buffer.begin(), buffer.begin() + n, [](char c) { return c != 0; }))
      ok = ::pwrite(out, buffer.data(), size_t(n), off_t(mib) + at) == n;
    at += n;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  ::unlink(part.c_str());
  return ok;
}

// The disk of make_disk on the datastore ("[ds1]/vm/d0.vmdk", size_mb MiB) as
// the controller's record holds it: its volume E: protected, from 1 MiB.
inline void one_volume_disk(p2v::p2v_disks_info& info, uint64_t size_mb) {
  info._vm_record.vhd_files = {u"[ds1]/vm/d0.vmdk"};
  p2v::vdisk_info d;
  d.new_signature = u"0d0c0b0a";
  d.new_disk_size = int64_t(size_mb * mib);
  p2v::vvolume_info v;
  v.is_protected = true;
  v.driver_letter = u'E';
  v.new_offset = int64_t(mib);
  v.fs_type = 4;
  d.volume_info = {v};
  info._vsys_info.disks = {d};
}

// "$TMPDIR/<name>_XXXXXX" made; as root an XFS image of image_mb MiB mounted
// at its "xfs" (reflinks there). Unmounted and removed at the end.
class scratch_c {
 public:
  scratch_c(const std::string& name, uint64_t image_mb) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "_XXXXXX";
    made = ::mkdtemp(path.data()) != nullptr;
    if (!made || ::geteuid() != 0) return;
    std::ofstream(image()).close();
    plat::make_dirs(xfs());
    mounted = ::truncate(image().c_str(), off_t(image_mb * mib)) == 0 &&
              run({"mkfs.xfs", "-q", "-m", "reflink=1", image()}) == 0 &&
              run({"mount", "-o", "loop", image(), xfs()}) == 0;
  }
  ~scratch_c() {
    if (!made) return;
    if (mounted) ::umount2(xfs().c_str(), MNT_DETACH);
    ::unlink(image().c_str());
    run({"rm", "-rf", path});
  }
  scratch_c(const scratch_c&) = delete;
  scratch_c& operator=(const scratch_c&) = delete;
  // Where the benchmark works: the XFS image when mounted, else the folder.
  std::string base() const { return mounted ? xfs() : path; }

  std::string path;
  bool made = false, mounted = false;

 private:
  std::string image() const { return path + ".xfs"; }
  std::string xfs() const { return path + "/xfs"; }
};

// The first line of /proc/loadavg.
inline std::string loadavg() {
  std::ifstream load_file("/proc/loadavg");
  std::string load;
  std::getline(load_file, load);
  return load;
}

}  // namespace p2v_bench
