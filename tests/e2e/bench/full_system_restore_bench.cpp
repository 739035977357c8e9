// A bare-metal restore: the replica's NTFS volume (HA_BENCH_VOLUME_MB MiB,
// 4096, holding HA_BENCH_FILES_MB MiB of files, 2048, of HA_BENCH_FILE_KB KiB
// each, 1024, 100 a folder, bytes that do not compress), kept on its deployed
// virtual disk after the first synchronisation, restored onto the blank
// machine's disk image, whose new NTFS volume is ntfs-3g over the image's
// partition: the recovery scenario's "Synchronize" until the replica's
// SR00193. Against, in the same run, `ntfsclone` of the same NTFS volume into
// an image file, `rsync -a` of the same tree between two directories, `cp -a`
// of the tree into a fresh NTFS file system of the volume's size mounted
// through ntfs-3g over an image file, and `dd` of the master's partition into
// an image file, each ended by a sync as the restore's last step is. Prints the times, the ratios and the
// machine's load before and after.
//
// Run by hand on a release build:
//   cmake --build build/rel --target full_system_restore_bench
//   HA_BENCH_VOLUME_MB=1024 HA_BENCH_FILES_MB=512 build/rel/bin/full_system_restore_bench
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_full_system_restore.h"
#include "full_system_bench.h"
#include "fuzz_replay.h"
#include "platform/process.h"

// No fuzz targets in this program (ha_test_main's replay looks for them).
const ha_fuzz_target_s ha_fuzz_replay_targets[] = {{nullptr, nullptr, nullptr}};

namespace {

namespace fs = std::filesystem;

using fs_bench::count_of;
using fs_bench::loadavg;
using fs_bench::mounted;
using fs_bench::now_s;

class full_system_restore_bench : public e2e_full_system_fixtures::e2e_full_system_restore_base {
 protected:
  void SetUp() override {
    e2e_full_system_restore_base::SetUp();
    if (HasFatalFailure()) return;
    const fs_bench::sizes_s sizes;
    ASSERT_NO_FATAL_FAILURE(fs_bench::check_sizes(sizes));
    volume_mb = sizes.volume_mb;
    // The master's tree.
    fs_bench::write_tree(m + "/drives/E", sizes);
    // The master's disk 0: one NTFS partition of the volume's size holding the
    // same tree (the dd baseline's source), E: reporting that size.
    part_bytes = volume_mb << 20;
    const std::string image = m + "/storage/disk0.img";
    write_mbr_disk(image, 0x11111111, true, 7, uint32_t(part_bytes / 512), part_bytes + (uint64_t(2) << 20));
    ASSERT_NO_FATAL_FAILURE(ntfs_with_tree(_root + "/master.ntfs"));
    ASSERT_TRUE(tool({"/bin/dd", "if=" + _root + "/master.ntfs", "of=" + image, "bs=4M", "seek=1048576",
                      "oflag=seek_bytes", "conv=sparse,notrunc", "status=none"}));
    // Kept: the ntfsclone baseline's source, the same volume.
    std::ofstream(m + "/volume_facts.cfg") << "E: guid=" << e2e_full_system_fixtures::volume_guid
                                           << " fs=NTFS cluster=4096 size=" << (part_bytes / 512 - 1) / 8 * 4096
                                           << "\nF: guid=" << data_guid << " fs=FAT cluster=512 size=" << fat_bytes
                                           << "\n";
    // The blank machine's first disk holds the volume and the layout's room.
    fs::resize_file(b + "/storage/disk0.img", part_bytes + (uint64_t(64) << 20));
    forward_patience = std::chrono::seconds(3600);
    ::sync();
  }
  // A new NTFS file system of the volume's size in a file, the master's tree
  // copied into it through ntfs-3g, unmounted (its last writes in the file).
  void ntfs_with_tree(const std::string& part) {
    const std::string fill = part + ".mnt";
    std::ofstream(part).close();
    fs::resize_file(part, part_bytes);
    ASSERT_TRUE(
        tool({"/usr/sbin/mkntfs", "-F", "-f", "-q", "-c", "4096", "-p", "2048", "-H", "255", "-S", "63", part}));
    fs::create_directories(fill);
    plat::process_c ntfs;
    ASSERT_TRUE(ntfs.start({"/usr/bin/ntfs-3g", "-o", "no_detach,big_writes", part, fill}, {}));
    ASSERT_TRUE(ha_test::wait_for([&] { return mounted(fill); }, std::chrono::seconds(60)));
    const bool copied = tool({"/bin/cp", "-a", m + "/drives/E/.", fill + "/"});
    ASSERT_TRUE(tool({"/usr/bin/fusermount3", "-u", fill}));
    ASSERT_TRUE(ntfs.wait(600'000));
    ASSERT_TRUE(copied);
  }
  uint64_t volume_mb = 0, part_bytes = 0;
};

}  // namespace

TEST_F(full_system_restore_bench, RestoreAgainstNtfscloneRsyncCopyIntoAnNtfsImageAndDd) {
  ASSERT_NO_FATAL_FAILURE(lay_out_and_run({"HA_DOUBLES_REAL_SYNC=1"}, {"HA_DOUBLES_REAL_SYNC=1"}));
  const std::string restored_e = volume_folder(b, "E:/");
  ASSERT_FALSE(restored_e.empty()) << trace(b);
  ASSERT_TRUE(mounted(restored_e)) << "the restored volume is ntfs-3g over the blank disk's image";
  const auto want = count_of(m + "/drives/E/bench");
  const std::string load0 = loadavg();
  // The engines: the recovery scenario's "Synchronize" until the replica's SR00193.
  const double t0 = now_s();
  const std::string sync = send(r, replica_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"}, 13);
  ASSERT_NE(sync.find("Result=\"True\""), std::string::npos) << sync;
  ASSERT_TRUE(ha_test::wait_for([&] { return ha_test::count_of(trace(r), "SR00193") >= 1; },
                                std::chrono::seconds(3600)))
      << trace(r);
  ::sync();
  const double engine_s = now_s() - t0;
  EXPECT_EQ(count_of(restored_e + "/bench"), want);
  // ntfsclone of the same volume (its used clusters) into a sparse image file.
  const double t3 = now_s();
  ASSERT_TRUE(tool({"/usr/sbin/ntfsclone", "--quiet", "--overwrite", _root + "/clone.img", _root + "/master.ntfs"}));
  ::sync();
  const double clone_s = now_s() - t3;
  fs::remove(_root + "/clone.img");
  fs::remove(_root + "/master.ntfs");
  // rsync -a of the same tree between two directories of this host.
  const double t4 = now_s();
  ASSERT_TRUE(tool({"/usr/bin/rsync", "-a", m + "/drives/E/", _root + "/rsync/"}));
  ::sync();
  const double rsync_s = now_s() - t4;
  EXPECT_EQ(count_of(_root + "/rsync/bench"), want);
  fs::remove_all(_root + "/rsync");
  // cp -a of the same tree into a fresh NTFS file system through ntfs-3g.
  const double t1 = now_s();
  ASSERT_NO_FATAL_FAILURE(ntfs_with_tree(_root + "/copy.ntfs"));
  ::sync();
  const double copy_s = now_s() - t1;
  fs::remove(_root + "/copy.ntfs");
  // dd of the master's partition into an image file.
  const std::string out = _root + "/dd.img";
  const double t2 = now_s();
  ASSERT_TRUE(tool({"/bin/dd", "if=" + m + "/storage/disk0.img", "of=" + out, "bs=4M", "skip=1048576",
                    "count=" + std::to_string(part_bytes), "iflag=skip_bytes,count_bytes", "conv=fsync",
                    "status=none"}));
  const double dd_s = now_s() - t2;
  fs::remove(out);
  std::printf("full_system_restore_bench: volume %llu MiB, %llu files, %llu MiB\n"
              "  engines (restore onto the blank machine's ntfs-3g volume) %.2f s\n"
              "  ntfsclone of the volume %.2f s, engine/ntfsclone %.2f\n"
              "  rsync -a between directories %.2f s, engine/rsync %.2f\n"
              "  cp -a into a new NTFS image %.2f s, engine/cp %.2f\n"
              "  dd of the partition %.2f s, engine/dd %.2f\n"
              "  load before %s, after %s\n",
              static_cast<unsigned long long>(volume_mb), static_cast<unsigned long long>(want.first),
              static_cast<unsigned long long>(want.second >> 20), engine_s, clone_s, engine_s / clone_s, rsync_s,
              engine_s / rsync_s, copy_s, engine_s / copy_s, dd_s,
              engine_s / dd_s, load0.c_str(), loadavg().c_str());
}
