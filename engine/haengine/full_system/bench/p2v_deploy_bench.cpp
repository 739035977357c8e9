// What deploying a replica costs, from the layout package to mounted volumes:
// a master of two P2V_DEPLOY_MB MiB (4096) disks of one NTFS volume each
// (sparse images, their used part written), its package unpacked and its
// disks made on the simulated ESX server, attached, laid out, formatted and
// mounted; against `qemu-img create` plus `sfdisk` plus `mkntfs -f` of the
// same two disks in the same run. Prints the times, their ratio and the
// machine's load.
//
//   p2v_deploy_bench
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "full_system/p2v_controller.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "storage/disk_attach.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/pack_file.h"
#include "system_wrappers/vds.h"
#include "vplat_world.h"

namespace {

// Lays out two sparse images as host disks 0 and 1 beneath a temporary host root, records their
// layout and MBR, and packs that record as fullsys.pac. Then it times two things in turn: the
// external tools making two such disks, and a controller unpacking the package and deploying it.
// The host root is set before the simulated world is built and reset after it is gone. The exit
// code is 0 only when both halves succeeded.
constexpr uint64_t mib = uint64_t(1) << 20;

extern "C" char** environ;

// Finds the tool through PATH and waits for it, its output discarded. The argv pointers point into
// the strings of args, which therefore has to stay untouched until the spawn returns.
int run(std::vector<std::string> args, const char* input = nullptr) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (input && ::pipe(pipe_fds) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    // Without this the child would hold a write end of its own stdin and never see end of file.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  }
  // The flag 1 is O_WRONLY on Linux.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (input) {
    ::close(pipe_fds[0]);
    // The write end is closed right after, before the wait: sfdisk reads its script to end of
    // file, so waiting first would hang.
    if (spawned == 0) (void)!::write(pipe_fds[1], input, std::char_traits<char>::length(input));
    ::close(pipe_fds[1]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool killed by a signal has no exit code and counts as -1, like one that did not start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Sector 2048 of 512 bytes is 1 MiB. With no size given the partition takes the rest of the disk.
constexpr const char* layout_script = "label: dos\nstart=2048, type=7\n";

}  // namespace

int main() {
  const uint64_t size_mb =
      std::strtoull(std::getenv("P2V_DEPLOY_MB") ? std::getenv("P2V_DEPLOY_MB") : "4096", nullptr, 10);
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/p2v_deploy_bench_XXXXXX";
  // mkdtemp replaces the X's in place, so scratch holds the real folder name from here on.
  if (!::mkdtemp(scratch.data())) return 1;
  const std::string root = scratch + "/root";
  plat::make_dirs(root + "/storage");
  plat::make_dirs(root + "/drives/C/fs/7");
  plat::set_host_root(root);
  int rc = 1;
  {
    // Scoped so that the world is destroyed while its root is still set and its files still exist.
    vplat_world_c world(root);
    plat::hkey_t k = nullptr;
    plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\MountMgr",
                         plat::KEY_ALL_ACCESS, &k, nullptr);
    plat::reg_close_key(k);
    // The master's disks: host disks 0 and 1, laid out, half of each volume used.
    p2v::p2v_disks_info master;
    for (int n = 0; n < 2; ++n) {
      const std::string image = root + "/storage/disk" + std::to_string(n) + ".img";
      std::ofstream(image).close();
      if (::truncate(image.c_str(), off_t(size_mb * mib)) != 0) return 1;
      run({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, layout_script);
      // Starts 1 MiB in, past the partition table, and writes a quarter of the disk: 1024 MiB at
      // 4096. Without notrunc dd would cut the image off behind the written part.
      run({"dd", "if=/dev/urandom", "of=" + image, "bs=1M", "seek=1", "count=" + std::to_string(size_mb / 4),
           "conv=notrunc", "status=none"});
      // Read only after sfdisk has run, so that the recorded layout and MBR hold the partition.
      win32::disk raw(n, 0);
      p2v::vdisk_info d;
      const std::vector<uint8_t> layout = raw.get_layout_bytes(), mbr = raw.read_mbr();
      d.partition.assign(layout.begin(), layout.end());
      d.mbr.assign(mbr.begin(), mbr.end());
      d.disk_no = n;
      d.partition_style = 1;
      d.disk_part_type = 0;
      d.disk_size = int64_t(size_mb * mib);
      p2v::vvolume_info v;
      v.is_protected = true;
      // The first MiB lies before the partition: 4095 MiB at 4096.
      v.expected_volume_size = int64_t((size_mb - 1) * mib);
      v.is_fs_valid = true;
      v.fs_type = 4;
      v.cluster_size = v.allocation_unit_size = 4096;
      v.driver_letter = char16_t(u'E' + n);
      d.volume_info = {v};
      master._vsys_info.disks.push_back(d);
      // Keyed by the same number as disk_no. One digit is appended, which is enough for disks 0
      // and 1.
      master._vdisk_map[n] = u"SRV-12DISK0" + std::u16string(1, char16_t(u'0' + n)) + u".vhd";
    }
    master.save_disks_info(u"C:/fs/layout.dat");
    win32::file_system::pack_files({u"C:/fs/layout.dat"}, u"C:/fs/7/fullsys.pac");

    const std::string base = scratch + "/baseline";
    plat::make_dirs(base);
    auto t = std::chrono::steady_clock::now();
    bool baseline_ok = true;
    // The first failure skips the remaining steps, so a baseline marked FAILED timed only what
    // ran.
    for (int n = 0; n < 2; ++n) {
      const std::string disk = base + "/d" + std::to_string(n) + ".img", part = disk + ".part";
      // The file system is made in a file of its own, 1 MiB smaller than the disk; mkntfs is told
      // the start sector and geometry because a plain file has none to ask for.
      baseline_ok = baseline_ok && run({"qemu-img", "create", "-q", "-f", "raw", disk, std::to_string(size_mb) + "M"}) == 0 &&
                    run({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", disk}, layout_script) == 0 &&
                    run({"qemu-img", "create", "-q", "-f", "raw", part, std::to_string(size_mb - 1) + "M"}) == 0 &&
                    run({"mkntfs", "-f", "-q", "-F", "-p", "2048", "-H", "255", "-S", "63", part}) == 0;
    }
    const double baseline = seconds_since(t);
    // Removed outside both timed spans.
    run({"rm", "-rf", base});

    p2v_platform_info_s settings = vplat_world_c::esx();
    settings.storage = u"[ds1]";
    settings.preferred_vm_name = u"rep";
    p2v_controller c("1", 7, "C:/fs/7/", &settings, false);
    t = std::chrono::steady_clock::now();
    p2v::p2v_disks_info loaded;
    // Deploying works on the record that loading filled, so it is tried only when loading
    // succeeded.
    const bool deployed =
        c.unpack_and_load_disk_info("C:/fs/7/fullsys.pac", loaded, false) && c.deploy_packed_disks(loaded);
    const double deploy = seconds_since(t);
    std::ifstream load_file("/proc/loadavg");
    std::string load;
    std::getline(load_file, load);
    std::printf("two disks of %llu MiB; load %s\n", static_cast<unsigned long long>(size_mb), load.c_str());
    std::printf("qemu-img + sfdisk + mkntfs -f %.3f s%s\n", baseline, baseline_ok ? "" : " FAILED");
    std::printf("package to mounted volumes   %.3f s  (%.2f x the baseline)%s\n", deploy, deploy / baseline,
                deployed ? "" : " FAILED");
    rc = deployed && baseline_ok ? 0 : 1;
    // Images are detached before the scratch folder that holds them is deleted.
    plat::storage::detach_all_images();
    release_vds_service();
  }
  plat::set_host_root("");
  run({"rm", "-rf", scratch});
  return rc;
}
