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
#include "p2v_bench.h"
#include "platform/host_root.h"
#include "storage/disk_attach.h"
#include "system_wrappers/vds.h"
#include "vplat_world.h"

namespace {

using p2v_bench::mib;
using p2v_bench::run;

// Opens the controller's inner steps to main, which times them one by one on a single prepared
// disk. The machine is saved on the simulated server, its disk made on the datastore and the
// controller's record filled before any step runs. Expose and conceal work by machine id; the
// snapshot steps share a machine handle and need the disks attached first. A step that depends on
// a failed one is skipped and reported as failed.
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

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Gives "xfs", "unknown" when statfs fails, or the magic in hex: ext4 reads "not xfs (magic
// 0xef53)".
std::string file_system_of(const std::string& dir) {
  struct statfs s {};
  if (::statfs(dir.c_str(), &s) != 0) return "unknown";
  return s.f_type == 0x58465342 ? "xfs" : "not xfs (magic 0x" + [&] {
    char b[16];
    std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(s.f_type));
    return std::string(b);
  }() + ")";
}

}  // namespace

int main() {
  const uint64_t size_mb = std::strtoull(std::getenv("P2V_BENCH_MB") ? std::getenv("P2V_BENCH_MB") : "4096", nullptr, 10);
  // Room for three disks and 2 GiB more: 14336 MiB at 4096. Declared outside the block below, so
  // it is unmounted and removed only after the world is gone.
  p2v_bench::scratch_c scratch("p2v_expose_bench", 3 * size_mb + 2048);
  if (!scratch.made) return 1;
  const std::string root = scratch.base() + "/root";
  plat::make_dirs(root);
  plat::set_host_root(root);
  int rc = 1;
  {
    vplat_world_c world(root);
    plat::vplat::vm_s vm;
    vm.uuid = "vm-1";
    vm.name = "replica";
    world.server().save_vm(vm);
    // The same datastore path that one_volume_disk puts in the record; the file behind it is the
    // one made below.
    std::ofstream(world.esx_root + "/vplat/disks") << "[ds1]/vm/d0.vmdk\n";
    const std::string disk = world.esx_root + "/vplat/datastores/ds1/vm/d0.vmdk";
    // When the disk cannot be made nothing is timed or printed, rc stays 1 and the clean-up below
    // still runs.
    if (p2v_bench::make_disk(disk, size_mb * mib)) {
      plat::make_dirs(root + "/drives/C/fs/7");
      p2v_platform_info_s settings = vplat_world_c::esx();
      settings.storage = u"[ds1]";
      settings.preferred_vm_name = u"replica";
      bench_controller_c c("C:/fs/7/", &settings);
      // A reference to the controller's own record, so filling it here is what the timed calls
      // see.
      p2v::p2v_disks_info& info = c.disks_info();
      info._vm_record.instance_id = u"vm-1";
      p2v_bench::one_volume_disk(info, size_mb);

      auto t = std::chrono::steady_clock::now();
      run({"cp", "--reflink=always", disk, disk + ".copy"});
      const double copy = seconds_since(t);
      ::unlink((disk + ".copy").c_str());
      t = std::chrono::steady_clock::now();
      const bool exposed = c._expose_virtual_disks(u"vm-1", false, false, false);
      const double expose = seconds_since(t);
      t = std::chrono::steady_clock::now();
      // Short-circuits when exposing failed; the time printed is then close to zero and marked
      // FAILED.
      const bool concealed = exposed && c._conceal_virtual_disks(u"vm-1", true);
      const double conceal = seconds_since(t);
      // Looked up by name, which has to match the vm.name saved above. Getting the handle and
      // attaching the disks stay outside the timed spans.
      bench_controller_c::vm_handle machine = c._uni_make_vm_ready(u"replica", 4);
      c._uni_attach_disks(machine);
      // One handle for both calls: the revert goes back to the snapshot just taken.
      bench_controller_c::snapshot_handle snapshot;
      t = std::chrono::steady_clock::now();
      const bool taken = c._create_snapshot(machine, snapshot, u"bench");
      const double take = seconds_since(t);
      t = std::chrono::steady_clock::now();
      const bool reverted = taken && c._revert_snapshot(machine, snapshot, false);
      const double revert = seconds_since(t);
      c._uni_detach_disks(machine);
      const std::string load = p2v_bench::loadavg();
      std::printf("disk %llu MiB on %s; load %s\n", static_cast<unsigned long long>(size_mb),
                  file_system_of(world.esx_root).c_str(), load.c_str());
      std::printf("cp --reflink=always %.3f s\n", copy);
      // The ratio is step time over copy time: 0.050 s against a copy of 0.020 s prints 2.5 x.
      std::printf("expose   %.3f s  (%.1f x the copy)%s\n", expose, expose / copy, exposed ? "" : " FAILED");
      std::printf("conceal  %.3f s  (%.1f x)%s\n", conceal, conceal / copy, concealed ? "" : " FAILED");
      std::printf("snapshot %.3f s  (%.1f x)%s\n", take, take / copy, taken ? "" : " FAILED");
      std::printf("revert   %.3f s  (%.1f x)%s\n", revert, revert / copy, reverted ? "" : " FAILED");
      rc = exposed && concealed && taken && reverted ? 0 : 1;
    }
    // Runs while the world and its root still exist, whether or not the disk was made.
    plat::storage::detach_all_images();
    release_vds_service();
  }
  plat::set_host_root("");
  return rc;
}
