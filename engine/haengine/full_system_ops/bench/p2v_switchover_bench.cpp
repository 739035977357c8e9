// What the switch-over of a full-system replica costs, from the command to
// the machine found answering, against the same platform steps called one
// after the other in the same run: a P2V_BENCH_MB MiB (4096) raw disk of one
// NTFS volume on the simulated ESX server's datastore, exposed on this host
// as replication leaves it. The offline fix-up is left out of both (the blank
// volume has no Windows to fix up). With root the scratch lives on a
// loop-mounted XFS image (reflinks), else beneath $TMPDIR. Each side runs
// P2V_BENCH_ROUNDS (3) times, alternately, each on a disk of its own; prints
// each round, the medians, their ratio and the machine's load.
//
//   p2v_switchover_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "full_system_ops/p2v_ha_controller.h"
#include "platform/host_root.h"
#include "storage/disk_attach.h"
#include "system_wrappers/vds.h"
#include "vplat_world.h"

namespace {

constexpr uint64_t mib = uint64_t(1) << 20;

class bench_controller_c : public p2v_ha_controller {
 public:
  bench_controller_c(const char* dir, p2v_platform_info_s* settings) : p2v_ha_controller("1", 7, dir, settings, false) {}

  // The switch-over's platform steps in its order, without its checks,
  // reports and fix-up: the machine made ready, the disks concealed and the
  // last-state snapshot taken, the disks exposed and concealed again (where
  // the fix-up would run), processors and memory set, the disks attached,
  // the tools disc, power, and the first is-alive ask.
  bool by_hand(const vm_config_s& config) {
    vm_handle vm = _uni_make_vm_ready(plat::utf8_to_utf16(config.vm_name), 2);
    if (!vm.is_valid() || !disable_fs_access(true) || !_create_snapshot_for_last_state()) return false;
    const std::string point = plat::utf16_to_utf8(_disks_info._last_snapshot_id);
    if (!enable_fs_access(point.c_str()) || !disable_fs_access(true)) return false;
    virtualization::vm_settings_s s;
    s.host_id = _settings.host_system;
    s.processors = config.cpu_count;
    s.memory_mb = int64_t(config.memory_size);
    if (!vm.get()->config_vm(s) || !_uni_attach_disks(vm) || !vm.get()->attach_integration_tools_cdrom() ||
        !vm.power_on())
      return false;
    bool stopped = false;
    return _uni_is_vm_alive(vm, nullptr, stopped, 60);
  }

 protected:
  bool _fix_up_replica(bool, uint16_t) override { return true; }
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

// A disk of one NTFS partition from 1 MiB (signature 0x0a0b0c0d): its MBR
// written here, the file system made by mkntfs on a file of the partition's
// size, its blocks that are not zero copied in.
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

// One switch-over (or the steps by hand) on a host root of its own; its
// seconds, negative when it failed.
double one_round(const std::string& root, uint64_t size_mb, bool controller) {
  plat::make_dirs(root);
  plat::set_host_root(root);
  double seconds = -1;
  {
    vplat_world_c world(root);
    std::ofstream(world.esx_root + "/vplat/server.cfg", std::ios::app) << "host 4 8192 4096\n";
    std::ofstream(world.esx_root + "/vplat/disks") << "[ds1]/vm/d0.vmdk\n";
    const std::string disk = world.esx_root + "/vplat/datastores/ds1/vm/d0.vmdk";
    plat::make_dirs(world.esx_root + "/vplat/datastores/ds1/vm");
    if (make_disk(disk, size_mb * mib)) {
      plat::make_dirs(root + "/drives/C/fs/7");
      p2v_platform_info_s settings = vplat_world_c::esx();
      settings.storage = u"[ds1]";
      settings.preferred_vm_name = u"web01";
      settings.host_system = u"host-9";
      bench_controller_c c("C:/fs/7/", &settings);
      p2v::p2v_disks_info& info = c.disks_info();
      info._vm_record.instance_id = u"{00000000-0000-0000-0000-000000000000}";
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
      info._sync_status = 3;
      vm_config_s config;
      config.cpu_count = 2;
      config.memory_size = 2048;
      config.vm_name = "web01";
      // As replication leaves the replica: its disks exposed on this host.
      if (c.enable_fs_access(nullptr)) {
        const auto t = std::chrono::steady_clock::now();
        const bool done = controller ? c.do_switchover(config) && c.check_vm_is_alive_after_sw_or_ar("", true, nullptr)
                                     : c.by_hand(config);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        if (done) seconds = s;
      }
    }
    plat::storage::detach_all_images();
    release_vds_service();
  }
  plat::set_host_root("");
  return seconds;
}

// The median: a round that now and then waits seconds longer (either side)
// does not stand for the others.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  const char* mb = std::getenv("P2V_BENCH_MB");
  const char* rounds_text = std::getenv("P2V_BENCH_ROUNDS");
  const uint64_t size_mb = std::strtoull(mb ? mb : "4096", nullptr, 10);
  const int rounds = std::max(1, std::atoi(rounds_text ? rounds_text : "3"));
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/p2v_switchover_bench_XXXXXX";
  if (!::mkdtemp(scratch.data())) return 1;
  // With root, an XFS image mounted beneath the scratch: reflinks there.
  const std::string xfs_image = scratch + ".xfs", xfs = scratch + "/xfs";
  bool mounted = false;
  if (::geteuid() == 0) {
    std::ofstream(xfs_image).close();
    plat::make_dirs(xfs);
    mounted = ::truncate(xfs_image.c_str(), off_t((4 * size_mb + 2048) * mib)) == 0 &&
              run({"mkfs.xfs", "-q", "-m", "reflink=1", xfs_image}) == 0 &&
              run({"mount", "-o", "loop", xfs_image, xfs}) == 0;
  }
  const std::string base = mounted ? xfs : scratch;
  std::vector<double> with_controller, by_hand;
  bool ok = true;
  for (int i = 0; i < rounds && ok; ++i) {
    const double a = one_round(base + "/c" + std::to_string(i), size_mb, true);
    const double b = one_round(base + "/h" + std::to_string(i), size_mb, false);
    ok = a >= 0 && b >= 0;
    std::printf("round %d: switch-over %.3f s, by hand %.3f s\n", i + 1, a, b);
    with_controller.push_back(a);
    by_hand.push_back(b);
    run({"rm", "-rf", base + "/c" + std::to_string(i), base + "/h" + std::to_string(i)});
  }
  std::ifstream load_file("/proc/loadavg");
  std::string load;
  std::getline(load_file, load);
  if (ok) {
    std::printf("disk %llu MiB, %d rounds each, scratch %s; load %s\n", static_cast<unsigned long long>(size_mb),
                rounds, mounted ? "on XFS (reflinks)" : base.c_str(), load.c_str());
    const double a = median(with_controller), b = median(by_hand);
    std::printf("switch-over (command to alive), median %.3f s\n", a);
    std::printf("the same platform steps by hand, median %.3f s\n", b);
    std::printf("ratio %.2f\n", a / b);
  } else {
    std::printf("a round FAILED\n");
  }
  if (mounted) ::umount2(xfs.c_str(), MNT_DETACH);
  ::unlink(xfs_image.c_str());
  run({"rm", "-rf", scratch});
  return ok ? 0 : 1;
}
