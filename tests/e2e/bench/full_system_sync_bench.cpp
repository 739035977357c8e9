// The first synchronisation of a full-system scenario: the master's NTFS
// volume (HA_BENCH_VOLUME_MB MiB, 4096, holding HA_BENCH_FILES_MB MiB of
// files, 2048, of HA_BENCH_FILE_KB KiB each, 1024, 100 a folder, bytes that do
// not compress) into the replica's deployed virtual disk, whose volume is
// ntfs-3g over the disk's partition (storage/disk_attach.h): the master's
// "Synchronize" until its SR00193. Against, in the same run, `rsync -a` of the
// same tree into an empty folder and `qemu-img convert -O raw` of the
// master's disk image (the same tree inside its NTFS partition, written
// through ntfs-3g before the timed steps). Everything is written once and in
// the page cache; nothing is flushed to disk before a step ends (rsync and
// qemu-img do not sync either). Prints the times, the ratios and the
// machine's load before and after.
//
// Run by hand on a release build:
//   cmake --build build/rel --target full_system_sync_bench
//   HA_BENCH_VOLUME_MB=1024 HA_BENCH_FILES_MB=512 build/rel/bin/full_system_sync_bench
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

#include "e2e_full_system.h"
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

class full_system_sync_bench : public e2e_full_system_fixtures::e2e_full_system_two_disks {
 protected:
  void SetUp() override {
    e2e_full_system_two_disks::SetUp();
    const fs_bench::sizes_s sizes;
    ASSERT_NO_FATAL_FAILURE(fs_bench::check_sizes(sizes));
    volume_mb = sizes.volume_mb;
    // The master's tree.
    fs_bench::write_tree(m + "/drives/E", sizes);
    // The master's disk 0: its NTFS partition holding the same tree.
    const std::string image = m + "/storage/disk0.img", part = _root + "/master.ntfs", fill = _root + "/fill";
    const uint64_t part_bytes = volume_mb << 20;
    write_mbr_disk(image, 0x11111111, true, 7, uint32_t(part_bytes / 512), part_bytes + (uint64_t(2) << 20));
    std::ofstream(part).close();
    fs::resize_file(part, part_bytes);
    ASSERT_TRUE(tool({"/usr/sbin/mkntfs", "-F", "-f", "-q", "-c", "4096", "-p", "2048", "-H", "255", "-S", "63", part}));
    fs::create_directories(fill);
    plat::process_c ntfs;
    ASSERT_TRUE(ntfs.start({"/usr/bin/ntfs-3g", "-o", "no_detach", part, fill}, {}));
    ASSERT_TRUE(ha_test::wait_for([&] { return mounted(fill); }, std::chrono::seconds(60)));
    const bool copied = tool({"/bin/cp", "-a", m + "/drives/E/.", fill + "/"});
    ASSERT_TRUE(tool({"/usr/bin/fusermount3", "-u", fill}));
    ASSERT_TRUE(ntfs.wait(600'000));  // its last writes are in the file once it ends
    ASSERT_TRUE(copied);
    ASSERT_TRUE(tool({"/bin/dd", "if=" + part, "of=" + image, "bs=4M", "seek=1048576", "oflag=seek_bytes",
                      "conv=sparse,notrunc", "status=none"}));
    fs::remove(part);
    ::sync();
  }
  uint64_t volume_mb = 0;
};

}  // namespace

TEST_F(full_system_sync_bench, FirstSynchronisationAgainstRsyncAndQemuImgConvert) {
  ASSERT_NO_FATAL_FAILURE(run_pair({"HA_DOUBLES_REAL_SYNC=1"}, std::chrono::seconds(600)));
  const std::string mounted_e = volume_folder(r, "P:/vm/12/E/");
  ASSERT_FALSE(mounted_e.empty()) << trace(r);
  ASSERT_FALSE(fs::exists(mounted_e + "/bench")) << "synchronised before the timed step";
  const auto want = count_of(m + "/drives/E");
  const std::string load0 = loadavg();
  // The engines: the master's "Synchronize" until its SR00193.
  const size_t ended_before = ha_test::count_filed(trace(m), "SR00193");
  const double t0 = now_s();
  const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
  ASSERT_TRUE(ha_test::wait_for([&] { return ha_test::count_filed(trace(m), "SR00193") > ended_before; },
                                std::chrono::seconds(3600)))
      << trace(m);
  const double engine_s = now_s() - t0;
  EXPECT_EQ(count_of(mounted_e), want);
  ::sync();
  // rsync -a of the same tree into an empty folder.
  const std::string copy = _root + "/rsync_copy";
  const double t1 = now_s();
  ASSERT_TRUE(tool({"/usr/bin/rsync", "-a", m + "/drives/E/", copy + "/"}));
  const double rsync_s = now_s() - t1;
  EXPECT_EQ(count_of(copy), want);
  fs::remove_all(copy);
  ::sync();
  // qemu-img convert of the master's disk image.
  const std::string converted = _root + "/converted.img";
  const double t2 = now_s();
  ASSERT_TRUE(tool({"/usr/bin/qemu-img", "convert", "-f", "raw", "-O", "raw", m + "/storage/disk0.img", converted}));
  const double convert_s = now_s() - t2;
  fs::remove(converted);
  std::printf("full_system_sync_bench: volume %llu MiB, %llu files, %llu MiB\n"
              "  engines (first synchronisation into the replica's ntfs-3g volume) %.2f s\n"
              "  rsync -a %.2f s, engine/rsync %.2f\n"
              "  qemu-img convert %.2f s, engine/convert %.2f\n"
              "  load before %s, after %s\n",
              static_cast<unsigned long long>(volume_mb), static_cast<unsigned long long>(want.first),
              static_cast<unsigned long long>(want.second >> 20), engine_s, rsync_s, engine_s / rsync_s, convert_s,
              engine_s / convert_s, load0.c_str(), loadavg().c_str());
}
