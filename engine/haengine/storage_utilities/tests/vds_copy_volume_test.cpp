// A system partition copied onto a new disk of a copy: the source's used
// clusters saved into a volume image, the target disk taken the full-system
// controller's way from raw and offline to a formatted partition with an
// access path, and the image loaded there with the boot sector repaired for
// the target disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/volume_facts.h"
#include "sleep_recorder.h"
#include "storage/volume_bitmap.h"
#include "storage_utilities/vds_volume.h"
#include "system_wrappers/volume.h"
#include "vds_target_fixture.h"

namespace {

namespace vds = plat::vds;
namespace fs = win32::file_system;

// Disk 0 (0x12345678, 300 MiB) holds the source partition at 1 MiB, S:;
// disk 1 is the raw, offline, read-only target.
class vds_copy_volume_test : public vds_target_fixture {
 protected:
  // Has to agree with start=2048 in source_disk(), 2048 * 512 being 1 MiB, and with the 100000
  // (hex) at the end of the source's volume name.
  static constexpr uint64_t part_at = 1 * mib;
  const std::u16string source = u"\\\\?\\Volume{12345678-0000-0000-0000-000000100000}\\";
  const std::u16string image_path = u"C:\\images\\system.img";
  // The GUID of source is written twice more here, in volume_facts.cfg and as the name of the
  // state file; a change to one has to reach all three.
  void SetUp() override {
    vds_target_fixture::SetUp();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nS: = drives/S\n";
    for (const char* d : {"C", "S", "C/images"}) plat::make_dirs(_root + "/drives/" + d);
    std::ofstream(_root + "/volume_facts.cfg") << "S: guid=Volume{12345678-0000-0000-0000-000000100000}\n";
    plat::make_dirs(storage() + "/vol");
    std::ofstream(storage() + "/vol/{12345678-0000-0000-0000-000000100000}.state") << "mounted = yes\n";
  }
  // Turns the size into sectors of 512 bytes: 280 MiB becomes size=573440. The type stays c even
  // when a test later puts NTFS there.
  void source_disk(uint64_t partition_size) {
    mbr_disk(0, "start=2048,size=" + std::to_string(partition_size / 512) + ",type=c\\n", "0x12345678", 300 * mib);
  }
  // Hashes standard input, so no file name is involved, and keeps the 64 hex digits; digests of
  // files at different paths compare directly.
  static std::string sha256(const std::string& path) { return run("sha256sum < " + path).substr(0, 64); }
  // Files of distinct bytes put on the source partition; their digests by name.
  std::map<std::string, std::string> fill_source() {
    std::map<std::string, std::string> digests;
    // The directory has to exist before boot/bcd is copied into it. The number after @@ is the
    // byte at which mtools looks for the file system inside the disk image.
    shell("MTOOLS_SKIP_CHECK=1 mmd -i " + image(0) + "@@" + std::to_string(part_at) + " ::/boot");
    // With clusters of 4096 bytes the sizes cover a long chain (250000 bytes, 62 clusters), less
    // than one sector (211), exactly three clusters and a file that has no cluster at all.
    for (const auto& [name, size] : std::vector<std::pair<std::string, size_t>>{
             {"ntldr", 250000}, {"boot.ini", 211}, {"boot/bcd", 3 * 4096}, {"empty.txt", 0}}) {
      std::string text;
      // Numbered lines make each stretch of a file differ from the others, so a cluster restored
      // to the wrong place changes the digest. The loop runs past the size and resize() cuts the
      // rest; at size 0 it never runs.
      for (size_t i = 0; text.size() < size; ++i) text += name + ":" + std::to_string(i) + "\n";
      text.resize(size);
      const std::string host = _root + "/src.bin";
      // The temporary stream closes at the end of this statement, so the bytes are in the file
      // before mcopy reads it.
      std::ofstream(host, std::ios::binary) << text;
      shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + image(0) + "@@" + std::to_string(part_at) + " " + host + " ::/" + name);
      digests[name] = sha256(host);
    }
    return digests;
  }
  struct target_s {
    uint32_t bytes_per_sector;
    uint32_t style;
    uint64_t disk_size, partition_size;
    uint32_t fs_type;
  };
  // The target disk the controller's way, up to a formatted volume reached
  // through E:\ ; its volume name and partition offset.
  void prepare_target(const target_s& t, vds_volume_c* volume, std::u16string* name, uint64_t* offset) {
    // Disk 1 is built again for each target, so the service is let go before the image and its
    // settings are replaced.
    release_vds_service();
    make_image(1, t.disk_size);
    // The 64 heads and 32 sectors per track are what the FAT32 test later expects in the repaired
    // boot sector.
    put_cfg(1, "bytes_per_sector = " + std::to_string(t.bytes_per_sector) +
                   "\noffline = yes\nread_only_flag = yes\nheads = 64\nsectors_per_track = 32\n");
    std::vector<uint32_t> waits;
    sleep_recorder_c record([&waits](uint32_t ms) { waits.push_back(ms); });
    vds_disk_c d;
    bring_up(1, t.style, &d);
    // A fatal assertion inside a helper leaves only that helper, so the failure has to be looked
    // up here before d is used.
    ASSERT_FALSE(HasFatalFailure());
    vds_extent_s free;
    ASSERT_TRUE(d.find_free_extent(free, t.partition_size));
    GUID id;
    const GUID basic_data = wstring_to_guid(u"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}");
    ASSERT_TRUE(d.create_partition(free.extent.ullOffset, t.partition_size, id, 1, basic_data));
    // The id that create_partition() filled in is the only link from the new partition to its
    // volume.
    vds_volume_c v = vds_volume_c::get_vds_volume_from_vds_guid(guid_to_wstring(id));
    ASSERT_TRUE(v.is_valid());
    vds_format_params_s params;
    params.type = t.fs_type;
    params.label = u"SYSTEM";
    params.unit_size = 4096;
    {
      // Only the format runs under the real clock; the braces end the scope before the access path
      // is added.
      plat::clock_scope_c real(plat::real_clock());
      ASSERT_TRUE(v.format_vol(params));
    }
    ASSERT_TRUE(v.add_access_path(u"E:\\"));
    // The disk is online and laid out at once: no pause.
    EXPECT_TRUE(waits.empty());
    // The out parameters are set only after the last assertion, so a caller has to check
    // HasFatalFailure() before it uses them.
    std::string guid_name;
    ASSERT_TRUE(plat::get_volume_name_for_volume_mount_point("E:\\", &guid_name));
    *name = utf8_to_wstring(guid_name);
    *offset = free.extent.ullOffset;
    *volume = v;
  }
  // The target partition's bytes in a file of their own, for the tools.
  std::string target_partition(uint64_t offset, uint64_t size) {
    // skip_bytes and count_bytes make dd take both numbers as bytes despite bs=1M, so the offset
    // need not be a multiple of 1 MiB.
    const std::string part = _root + "/part.img";
    int rc = 0;
    const std::string out = run("dd if=" + image(1) + " of=" + part + " bs=1M iflag=skip_bytes,count_bytes skip=" +
                                    std::to_string(offset) + " count=" + std::to_string(size) +
                                    " conv=sparse status=none",
                                &rc);
    EXPECT_EQ(rc, 0) << out;
    return part;
  }
};

TEST_F(vds_copy_volume_test, a_fat32_system_partition_lands_on_the_prepared_disk_with_its_geometry) {
  // FAT32 needs at least 65525 clusters; 280 MiB in clusters of 4096 bytes gives about 71680, less
  // what the tables take.
  constexpr uint64_t source_size = 280 * mib;
  source_disk(source_size);
  // mkfs.fat takes the offset in sectors but the size in blocks of 1024 bytes: 286720 for 280 MiB.
  shell("mkfs.fat --offset 2048 -F 32 -S 512 -s 8 " + image(0) + " " + std::to_string(source_size / 1024));
  const auto digests = fill_source();
  ASSERT_TRUE(fs::volume::save_volume_to_file(source, image_path));
  const std::vector<uint8_t> source_boot = bytes(0, part_at, 512);

  const struct {
    target_s target;
    uint32_t sectors_per_cluster;
  } cases[] = {
      {{512, vds::VDS_PST_MBR, 300 * mib, 290 * mib, vds::VDS_FST_FAT32}, 8},
      // The cluster keeps its 4096 bytes: one of the disk's sectors.
      {{4096, vds::VDS_PST_GPT, 300 * mib, 290 * mib, vds::VDS_FST_FAT32}, 1},
  };
  for (const auto& c : cases) {
    const uint32_t bps = c.target.bytes_per_sector;
    SCOPED_TRACE(bps);
    vds_volume_c v;
    std::u16string target;
    uint64_t offset = 0;
    prepare_target(c.target, &v, &target, &offset);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(fs::volume::load_volume_from_file(target, image_path));

    // Read after the load, so these are the fields as repaired, not as the format left them.
    const std::vector<uint8_t> boot = bytes(1, offset, 512);
    EXPECT_EQ(le_n::get16(&boot[11]), bps) << "bytes per sector";
    EXPECT_EQ(boot[13], c.sectors_per_cluster);
    EXPECT_EQ(le_n::get16(&boot[24]), 32) << "sectors per track";
    EXPECT_EQ(le_n::get16(&boot[26]), 64) << "heads";
    if (c.target.style == vds::VDS_PST_MBR) {
      EXPECT_EQ(le_n::get32(&boot[28]), offset / bps) << "hidden sectors";
    }
    // The sector count shrinks as the sector grows: a full 280 MiB would be 573440 sectors of 512
    // bytes, or 71680 of 4096.
    EXPECT_EQ(le_n::get32(&boot[32]), le_n::get32(&source_boot[32]) / (bps / 512))
        << "a FAT target keeps the source's size";

    const std::string part = target_partition(offset, c.target.partition_size);
    int rc = 0;
    const std::string fsck = run("fsck.fat -n " + part, &rc);
    EXPECT_EQ(rc, 0) << fsck;
    for (const auto& [name, digest] : digests) {
      // Removed before each copy, so that a failed mcopy cannot pass with the file of the round
      // before.
      const std::string back = _root + "/back.bin";
      ::unlink(back.c_str());
      shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + part + " ::/" + name + " " + back);
      EXPECT_EQ(sha256(back), digest) << name;
    }
    ::unlink(part.c_str());
    // Gives up E:\, which the next target asks for again.
    ASSERT_TRUE(v.dele_all_access_path());
  }
}

TEST_F(vds_copy_volume_test, an_ntfs_image_grows_to_the_larger_partition_it_lands_on) {
  constexpr uint64_t source_size = 100 * mib, cluster = 4096;
  source_disk(source_size);
  const std::string ntfs = _root + "/ntfs.img";
  shell("truncate -s 100M " + ntfs + " && mkntfs -F -Q -q -c 4096 -H 255 -S 63 -p 2048 " + ntfs);
  shell("dd if=" + ntfs + " of=" + image(0) + " bs=1M seek=1 conv=notrunc,sparse status=none");
  ::unlink(ntfs.c_str());
  // The clusters NTFS's own structures took, and one far from them that
  // holds data of its own.
  std::vector<uint8_t> used(source_size / cluster / 8, 0);
  // 40 bytes of set bits mark clusters 0 to 319.
  for (size_t i = 0; i < 40; ++i) used[i] = 0xFF;
  constexpr uint64_t far = 25000;
  // Cluster 25000 is bit 0 of byte 3125, within the 3200 bytes that describe the 25600 clusters of
  // 100 MiB.
  used[far / 8] = uint8_t(1 << (far % 8));
  put_bytes(0, part_at + far * cluster, std::vector<uint8_t>(cluster, 0xA5));
  // The bitmap has to be in place before the save, which goes by it to choose the clusters.
  ASSERT_TRUE(plat::storage::set_volume_bitmap(source, used));
  ASSERT_TRUE(fs::volume::save_volume_to_file(source, image_path));

  vds_volume_c v;
  std::u16string target;
  uint64_t offset = 0;
  prepare_target({512, vds::VDS_PST_MBR, 256 * mib, 200 * mib, vds::VDS_FST_NTFS}, &v, &target, &offset);
  ASSERT_FALSE(HasFatalFailure());
  // Taken before the load overwrites the formatted boot sector. The assertion after it makes sure
  // that the target really is larger, or the later comparison could not show growth.
  const uint64_t former = le_n::get64(bytes(1, offset, 512).data() + 40);
  ASSERT_GT(former * 512, source_size);
  ASSERT_TRUE(fs::volume::load_volume_from_file(target, image_path));
  const std::vector<uint8_t> boot = bytes(1, offset, 512);
  EXPECT_EQ(le_n::get64(&boot[40]), former) << "the target's former total sectors";
  EXPECT_EQ(le_n::get32(&boot[28]), offset / 512) << "hidden sectors";
  // Clusters 1 to 319; cluster 0 is left out because its boot sector is repaired and so differs
  // from the source.
  EXPECT_EQ(bytes(1, offset + cluster, 319 * cluster), bytes(0, part_at + cluster, 319 * cluster));
  EXPECT_EQ(bytes(1, offset + far * cluster, cluster), std::vector<uint8_t>(cluster, 0xA5));
  // NTFS does not count the backup boot sector in its total, so the backup lies at the sector
  // whose number is that total.
  EXPECT_EQ(bytes(1, offset + former * 512, 512), boot) << "the backup boot sector at the new end";
  ASSERT_TRUE(v.dele_all_access_path());
}

}  // namespace
