// What exposing and concealing a replica's disk costs, and taking and
// reverting a snapshot of it, against `cp --reflink=always` of the same image
// in the same run: a P2V_BENCH_MB MiB (4096) raw disk of one NTFS volume on
// the simulated ESX server's datastore. With root the scratch lives on a
// loop-mounted XFS image (reflinks), else beneath $TMPDIR (its file system
// named in the output). Prints the times, their ratios to the copy and the
// machine's load.
//
//   p2v_expose_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "full_system/p2v_controller.h"
#include "platform/host_root.h"
#include "storage/disk_attach.h"
#include "system_wrappers/vds.h"
#include "vplat_world.h"

namespace {

constexpr uint64_t mib = uint64_t(1) << 20;

class bench_controller_c : public p2v_controller {
 public:
  bench_controller_c(const char* dir, p2v_platform_info_s* settings) : p2v_controller("1", 7, dir, settings, false) {}
  using p2v_controller::_conceal_virtual_disks;
  using p2v_controller::_create_snapshot;
  using p2v_controller::_expose_virtual_disks;
  using p2v_controller::_revert_snapshot;
  using p2v_controller::_uni_attach_disks;
  using p2v_controller::_uni_detach_disks;
  using p2v_controller::_uni_make_vm_ready;
  using p2v_controller::snapshot_handle;
  using p2v_controller::vm_handle;
};

extern "C" char** environ;

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string file_system_of(const std::string& dir) {
  struct statfs s {};
  if (::statfs(dir.c_str(), &s) != 0) return "unknown";
  return s.f_type == 0x58465342 ? "xfs" : "not xfs (magic 0x" + [&] {
    char b[16];
    std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(s.f_type));
    return std::string(b);
  }() + ")";
}

// A disk of one NTFS partition from 1 MiB: its MBR written here, the file
// system made by mkntfs on a file of the partition's size, copied in.
bool make_disk(const std::string& file, uint64_t bytes) {
  const uint64_t sectors = bytes / 512 - 2048;
  const std::string part = file + ".part";
  {
    std::ofstream(part, std::ios::trunc).close();
    if (::truncate(part.c_str(), off_t(sectors * 512)) != 0) return false;
  }
  if (run({"mkntfs", "-q", "-F", "-Q", "-s", "512", "-p", "2048", "-H", "255", "-S", "63", part}) != 0) return false;
  const int out = ::open(file.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644);
  const int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0 || ::ftruncate(out, off_t(bytes)) != 0) return false;
  uint8_t mbr[512] = {};
  const uint32_t signature = 0x0a0b0c0d, start = 2048, count = uint32_t(sectors);
  std::memcpy(mbr + 440, &signature, 4);
  mbr[446 + 4] = 0x07;
  std::memcpy(mbr + 446 + 8, &start, 4);
  std::memcpy(mbr + 446 + 12, &count, 4);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  bool ok = ::pwrite(out, mbr, 512, 0) == 512;
  std::vector<char> buffer(4 * mib);
  for (off_t at = 0; ok;) {
    const ssize_t n = ::pread(in, buffer.data(), buffer.size(), at);
    if (n <= 0) break;
    if (std::any_of(buffer.begin(), buffer.begin() + n, [](char c) { return c != 0; }))
      ok = ::pwrite(out, buffer.data(), size_t(n), off_t(mib) + at) == n;
    at += n;
  }
  ::close(in);
  ::close(out);
  ::unlink(part.c_str());
  return ok;
}

}  // namespace

int main() {
  const uint64_t size_mb = std::strtoull(std::getenv("P2V_BENCH_MB") ? std::getenv("P2V_BENCH_MB") : "4096", nullptr, 10);
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/p2v_expose_bench_XXXXXX";
  if (!::mkdtemp(scratch.data())) return 1;
  // With root, an XFS image mounted beneath the scratch: reflinks there.
  const std::string xfs_image = scratch + ".xfs", xfs = scratch + "/xfs";
  bool mounted = false;
  if (::geteuid() == 0) {
    std::ofstream(xfs_image).close();
    plat::make_dirs(xfs);
    mounted = ::truncate(xfs_image.c_str(), off_t((3 * size_mb + 2048) * mib)) == 0 &&
              run({"mkfs.xfs", "-q", "-m", "reflink=1", xfs_image}) == 0 &&
              run({"mount", "-o", "loop", xfs_image, xfs}) == 0;
  }
  const std::string root = mounted ? xfs + "/root" : scratch + "/root";
  plat::make_dirs(root);
  plat::set_host_root(root);
  int rc = 1;
  {
    vplat_world_c world(root);
    plat::vplat::vm_s vm;
    vm.uuid = "vm-1";
    vm.name = "replica";
    world.server().save_vm(vm);
    std::ofstream(world.esx_root + "/vplat/disks") << "[ds1]/vm/d0.vmdk\n";
    const std::string disk = world.esx_root + "/vplat/datastores/ds1/vm/d0.vmdk";
    if (make_disk(disk, size_mb * mib)) {
      plat::make_dirs(root + "/drives/C/fs/7");
      p2v_platform_info_s settings = vplat_world_c::esx();
      settings.storage = u"[ds1]";
      settings.preferred_vm_name = u"replica";
      bench_controller_c c("C:/fs/7/", &settings);
      p2v::p2v_disks_info& info = c.disks_info();
      info._vm_record.instance_id = u"vm-1";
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

      auto t = std::chrono::steady_clock::now();
      run({"cp", "--reflink=always", disk, disk + ".copy"});
      const double copy = seconds_since(t);
      ::unlink((disk + ".copy").c_str());
      t = std::chrono::steady_clock::now();
      const bool exposed = c._expose_virtual_disks(u"vm-1", false, false, false);
      const double expose = seconds_since(t);
      t = std::chrono::steady_clock::now();
      const bool concealed = exposed && c._conceal_virtual_disks(u"vm-1", true);
      const double conceal = seconds_since(t);
      bench_controller_c::vm_handle machine = c._uni_make_vm_ready(u"replica", 4);
      c._uni_attach_disks(machine);
      bench_controller_c::snapshot_handle snapshot;
      t = std::chrono::steady_clock::now();
      const bool taken = c._create_snapshot(machine, snapshot, u"bench");
      const double take = seconds_since(t);
      t = std::chrono::steady_clock::now();
      const bool reverted = taken && c._revert_snapshot(machine, snapshot, false);
      const double revert = seconds_since(t);
      c._uni_detach_disks(machine);
      std::ifstream load_file("/proc/loadavg");
      std::string load;
      std::getline(load_file, load);
      std::printf("disk %llu MiB on %s; load %s\n", static_cast<unsigned long long>(size_mb),
                  file_system_of(world.esx_root).c_str(), load.c_str());
      std::printf("cp --reflink=always %.3f s\n", copy);
      std::printf("expose   %.3f s  (%.1f x the copy)%s\n", expose, expose / copy, exposed ? "" : " FAILED");
      std::printf("conceal  %.3f s  (%.1f x)%s\n", conceal, conceal / copy, concealed ? "" : " FAILED");
      std::printf("snapshot %.3f s  (%.1f x)%s\n", take, take / copy, taken ? "" : " FAILED");
      std::printf("revert   %.3f s  (%.1f x)%s\n", revert, revert / copy, reverted ? "" : " FAILED");
      rc = exposed && concealed && taken && reverted ? 0 : 1;
    }
    plat::storage::detach_all_images();
    release_vds_service();
  }
  plat::set_host_root("");
  if (mounted) ::umount2(xfs.c_str(), MNT_DETACH);
  ::unlink(xfs_image.c_str());
  run({"rm", "-rf", scratch});
  return rc;
}
