/*
 * Checks saving a volume's used clusters to an image file, loading that image onto another disk,
 * and the cluster bitmap and range list behind it. The tests build real FAT32 and NTFS volumes
 * inside disk images with command-line tools, run the code under test, and compare raw bytes, boot
 * sector fields and file contents. Disk 0 is the source and disk 1 the target, each with one
 * partition at 1 MiB. Facts, state and fault files steer what a volume reports, so they must be
 * written before the call that is to see them. Pauses are recorded in a vector, which lets a test
 * assert how long the code would have waited.
 */
#include "sleep_recorder.h"
#include "system_wrappers/volume_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "storage/volume_bitmap.h"
#include "vds_fixture.h"

namespace {

namespace fs = win32::file_system;

// Disk 0 (0x12345678, 300 MiB): a FAT32 partition of 280 MiB at 1 MiB, S:,
// 512-byte sectors and 8 per cluster. Disk 1 (0x87654321) is the target.
class volume_image_test : public vds_fixture {
 protected:
  // These must agree with the sfdisk line in SetUp: 2048 * 512 is 1 MiB and 573440 * 512 is 280
  // MiB. The volume names follow as well, since their tail 100000 is part_at in hex and their head
  // is the disk's label id.
  static constexpr uint64_t part_at = 1 * mib, part_len = 280 * mib;
  const std::u16string source = u"\\\\?\\Volume{12345678-0000-0000-0000-000000100000}\\";
  const std::u16string target = u"\\\\?\\Volume{87654321-0000-0000-0000-000000100000}\\";
  const std::u16string image_path = u"C:\\images\\system.img";
  void SetUp() override {
    vds_fixture::SetUp();
    mbr_disk(0, "start=2048,size=573440,type=c\\n", "0x12345678", 300 * mib);
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nS: = drives/S\nT: = drives/T\n";
    for (const char *d : {"C", "S", "T", "C/images"}) plat::make_dirs(_root + "/drives/" + d);
    facts("FAT32", 512, "FAT32", 512);
    // Without a mounted state the save pauses and then gives up, as the test of failing saves
    // shows, so the source starts out mounted.
    state("12345678-0000-0000-0000-000000100000", "mounted = yes\n");
  }
  // Rewrites the facts of both drives at once, so a test that changes one side has to repeat the
  // other. Both clusters stay at 4096 bytes whatever the sector size.
  void facts(const std::string &source_fs, int source_sector, const std::string &target_fs, int target_sector) {
    std::ofstream(_root + "/volume_facts.cfg")
        << "S: guid=Volume{12345678-0000-0000-0000-000000100000} fs=" << source_fs << " sector=" << source_sector
        << " cluster=4096\nT: "
           "guid=Volume{87654321-0000-0000-0000-000000100000} fs="
        << target_fs << " sector=" << target_sector << " cluster=4096\n";
  }
  void state(const std::string &id, const std::string &text) {
    plat::make_dirs(storage() + "/vol");
    std::ofstream(storage() + "/vol/{" + id + "}.state") << text;
  }
  void mkfs_source() {
    // The offset counts sectors, while the last argument counts KiB: 280 MiB is 286720. Eight
    // sectors of 512 bytes make the 4096-byte cluster that the tests count in.
    shell("mkfs.fat --offset 2048 -F 32 -S 512 -s 8 " + image(0) + " " + std::to_string(part_len / 1024));
  }
  // A file of distinct bytes put on disk n's partition at 1 MiB.
  std::string mcopy(int n, const std::string &name, size_t size) {
    // Numbered lines keep the content from repeating, so a cluster restored to the wrong place
    // changes the file. The name in each line also sets two files apart. The resize cuts the last
    // line to reach the exact size.
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += name + ":" + std::to_string(i) + "\n";
    text.resize(size);
    std::ofstream(_root + "/src.bin", std::ios::binary) << text;
    // The number after @@ is a byte offset into the disk image, unlike the sector offset given to
    // mkfs.fat.
    shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + image(n) + "@@" + std::to_string(part_at) + " " + _root + "/src.bin ::/" +
          name);
    return text;
  }
  std::string mtype(int n, const std::string &name) {
    return run("MTOOLS_SKIP_CHECK=1 mtype -i " + image(n) + "@@" + std::to_string(part_at) + " ::/" + name);
  }
  std::string image_host() const { return _root + "/drives/C/images/system.img"; }
  // One image record: a byte offset from the start of the volume, not of the disk, and the data
  // that belongs there.
  struct record_s {
    uint64_t offset;
    std::string data;
  };
  // The records of the image, and whether it ended with the end mark and
  // nothing after it.
  std::vector<record_s> records(bool *ended) {
    const std::string f = file_text(image_host());
    std::vector<record_s> out;
    size_t at = 0;
    *ended = false;
    // A record is an 8-byte offset, a 4-byte length and the data. A file that stops inside a
    // record ends the loop with `ended` still false, and the complete records before it are
    // returned.
    while (at + 8 <= f.size()) {
      const uint64_t offset = le_n::get64(reinterpret_cast<const unsigned char *>(f.data() + at));
      at += 8;
      // The mark must be tested before a length is read, because it stands alone: no length or
      // data follows it.
      if (offset == fs::image_end_mark) {
        *ended = at == f.size();
        break;
      }
      if (at + 4 > f.size()) break;
      const uint32_t length = le_n::get32(reinterpret_cast<const unsigned char *>(f.data() + at));
      at += 4;
      if (at + length > f.size()) break;
      out.push_back({offset, f.substr(at, length)});
      at += length;
    }
    return out;
  }
  std::string volume_bytes(int n, uint64_t at, size_t count) {
    // Adds the partition start, so `at` can be taken straight from a record's offset.
    const auto b = bytes(n, part_at + at, count);
    return std::string(b.begin(), b.end());
  }
  // Must stay declared before `sleeps`, whose callback appends to it: members are built in order
  // and destroyed in reverse, so the vector outlives the recorder.
  std::vector<uint32_t> pauses;
  sleep_recorder_c sleeps{[this](uint32_t ms) { pauses.push_back(ms); }};
};

TEST_F(volume_image_test, a_fat32_image_holds_the_fat_area_then_the_used_runs_in_two_mib_pieces) {
  mkfs_source();
  // The root directory takes cluster 0, the file the next 1,000: one run of
  // 1,001 clusters, pieces of 512.
  mcopy(0, "a", 1000 * 4096);
  // The drive's facts (NTFS by default) give way to what the volume holds.
  std::ofstream(_root + "/volume_facts.cfg") << "S: guid=Volume{12345678-0000-0000-0000-000000100000} cluster=512\n";
  fs::volume s(source, 0);
  EXPECT_EQ(s.file_system_name(), u"FAT32");
  EXPECT_EQ(s.cluster_size(), 4096u);
  const uint64_t data_area = s.data_area_offset();
  const std::vector<uint8_t> boot = bytes(0, part_at, 512);
  // The data area starts after the reserved sectors (offset 14) and the FAT copies (count at 16,
  // sectors per copy at 36), here with 512-byte sectors.
  EXPECT_EQ(data_area, 512 * (le_n::get16(&boot[14]) + uint64_t(boot[16]) * le_n::get32(&boot[36])));
  ASSERT_TRUE(fs::volume::save_volume_to_file(source, image_path));
  bool ended = false;
  const auto r = records(&ended);
  EXPECT_TRUE(ended);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].offset, 0u);
  EXPECT_EQ(r[0].data.size(), data_area);
  // 512 clusters of 4096 bytes are 2 MiB, the largest piece; 1,001 - 512 leaves 489 for the
  // second. Both pieces belong to one run, so the second starts where the first ends.
  const std::vector<std::pair<uint64_t, size_t>> runs = {{data_area, 512 * 4096}, {data_area + 512 * 4096, 489 * 4096}};
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(r[i + 1].offset, runs[i].first) << i;
    EXPECT_EQ(r[i + 1].data.size(), runs[i].second) << i;
  }
  for (const auto &rec : r) EXPECT_TRUE(rec.data == volume_bytes(0, rec.offset, rec.data.size())) << rec.offset;
  EXPECT_TRUE(pauses.empty());
}

TEST_F(volume_image_test, a_volume_without_used_clusters_or_fat_area_is_the_end_mark_alone) {
  // A file system other than FAT answers from its kept bitmap: none used.
  facts("NTFS", 512, "NTFS", 512);
  ASSERT_TRUE(plat::storage::set_volume_bitmap(source, std::vector<uint8_t>(16, 0)));
  ASSERT_TRUE(fs::volume::save_volume_to_file(source, image_path));
  // The end mark is eight bytes of 0xFF, so an image without records is exactly eight bytes long.
  EXPECT_EQ(file_text(image_host()), std::string(8, '\xFF'));
  // Used clusters of NTFS start at offset 0: no FAT record comes first.
  ASSERT_TRUE(plat::storage::set_volume_bitmap(source, {0x03, 0, 0x80}));
  ASSERT_TRUE(fs::volume::save_volume_to_file(source, image_path));
  bool ended = false;
  const auto r = records(&ended);
  EXPECT_TRUE(ended);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].offset, 0u);
  EXPECT_EQ(r[0].data.size(), 2 * 4096u);
  // Bits count from the low end of each byte: 0x03 is clusters 0 and 1, which join into one
  // record, and 0x80 in byte 2 is cluster 2 * 8 + 7 = 23.
  EXPECT_EQ(r[1].offset, 23 * 4096u);
  EXPECT_EQ(r[1].data.size(), 4096u);
}

TEST_F(volume_image_test, a_save_that_cannot_read_or_find_its_volume_fails_and_leaves_no_image) {
  mkfs_source();
  mcopy(0, "a", 10000);
  // An older image is put in place first: after a failed save it must be gone too, not left
  // looking like a good result.
  std::ofstream(image_host()) << "old";
  put_faults("volume1.read = 23\n");
  EXPECT_FALSE(fs::volume::save_volume_to_file(source, image_path));
  EXPECT_FALSE(exists(image_host())) << "a partial image is removed";
  put_faults("volume1.bitmap = 21\n");
  EXPECT_FALSE(fs::volume::save_volume_to_file(source, image_path));
  EXPECT_FALSE(exists(image_host()));
  put_faults("");
  // No partition starts at 0x900000, which is 9 MiB, so the name belongs to no volume.
  EXPECT_FALSE(fs::volume::save_volume_to_file(u"\\\\?\\Volume{12345678-0000-0000-0000-000000900000}\\", image_path));
  // Has to come before the state changes, as the vector collects over the whole test. A read
  // error, a bitmap error and an unknown volume all fail without waiting.
  EXPECT_TRUE(pauses.empty());
  // A volume that never comes back mounted: five pauses of a second.
  state("12345678-0000-0000-0000-000000100000", "mounted = no\n");
  EXPECT_FALSE(fs::volume::save_volume_to_file(source, image_path));
  EXPECT_EQ(pauses, std::vector<uint32_t>(5, 1000));
}

class volume_image_load_test : public volume_image_test {
 protected:
  // The target: the same partition on disk 1 of the given sector size.
  void target_disk(uint32_t sector, const std::string &cfg = "") {
    put_cfg(1, "bytes_per_sector = " + std::to_string(sector) + "\n" + cfg);
    const uint64_t unit = sector;
    make_image(1, 300 * mib);
    // sfdisk counts in the disk's own sectors, so the same bytes need other numbers: start 2048
    // and size 573440 at 512 bytes, 256 and 71680 at 4096.
    sfdisk(1, "label: dos\\nlabel-id: 0x87654321\\nstart=" + std::to_string(mib / unit) +
                  ",size=" + std::to_string(part_len / unit) + ",type=c\\n");
  }
  std::string saved_source() {
    mkfs_source();
    // Neither size is a multiple of the cluster: 300000 bytes take 74 clusters with the last
    // partly filled, and 123 bytes take one. Returns the text of "a"; "b" can be read back from
    // the source.
    const std::string a = mcopy(0, "a", 300000);
    mcopy(0, "b", 123);
    EXPECT_TRUE(fs::volume::save_volume_to_file(source, image_path));
    return a;
  }
};

TEST_F(volume_image_load_test, a_fat32_image_loads_onto_another_disk_with_its_geometry) {
  const std::string a = saved_source();
  target_disk(512, "heads = 16\nsectors_per_track = 32\n");
  ASSERT_TRUE(fs::volume::load_volume_from_file(target, image_path));
  EXPECT_EQ(mtype(1, "a"), a);
  EXPECT_EQ(mtype(1, "b"), mtype(0, "b"));
  const std::vector<uint8_t> boot = bytes(1, part_at, 512);
  EXPECT_EQ(le_n::get16(&boot[24]), 32) << "sectors per track";
  EXPECT_EQ(le_n::get16(&boot[26]), 16) << "heads";
  EXPECT_EQ(le_n::get32(&boot[28]), 2048u) << "hidden sectors";
  EXPECT_EQ(le_n::get32(&boot[32]), le_n::get32(bytes(0, part_at, 512).data() + 32))
      << "a FAT target keeps the source's size";
  // Cuts the partition out of the disk image, skipping 1 MiB and taking 280, because fsck.fat
  // expects the volume at the start of its file. With -n it reports and changes nothing.
  run("dd if=" + image(1) + " of=" + _root + "/t.img bs=1M skip=1 count=280 status=none");
  int rc = 0;
  const std::string out = run("fsck.fat -n " + _root + "/t.img", &rc);
  EXPECT_EQ(rc, 0) << out;
  // A geometry that matches the disk is not rewritten.
  fs::volume t(target, 1);
  EXPECT_TRUE(fs::volume::update_boot_sector_chs(t));
  // Returning true does not imply a write: the load has already set the geometry, and a second
  // call leaves the sector byte for byte as it was.
  EXPECT_EQ(bytes(1, part_at, 512), boot);
}

TEST_F(volume_image_load_test, the_geometry_repair_follows_the_disk_and_keeps_the_cluster_bytes) {
  mkfs_source();
  // A 512-byte-sector boot sector with 8 per cluster onto a 4096-byte disk.
  target_disk(4096, "heads = 64\nsectors_per_track = 32\n");
  facts("FAT32", 512, "FAT32", 4096);
  // One new sector takes in eight old ones, so this copies the boot sector together with the
  // FSInfo sector behind it, both of which the repair has to place anew.
  put_bytes(1, part_at, bytes(0, part_at, 4096));
  fs::volume t(target, 1);
  ASSERT_TRUE(fs::volume::update_boot_sector_chs(t));
  const std::vector<uint8_t> boot = bytes(1, part_at, 512);
  EXPECT_EQ(le_n::get16(&boot[11]), 4096);
  // The cluster keeps its 4096 bytes: 8 sectors of 512 become 1 sector of 4096.
  EXPECT_EQ(boot[13], 1);
  EXPECT_EQ(le_n::get16(&boot[24]), 32);
  EXPECT_EQ(le_n::get16(&boot[26]), 64);
  // The partition start of 1 MiB divided by 4096 is 256; in 512-byte sectors it would be 2048.
  EXPECT_EQ(le_n::get32(&boot[28]), 256u) << "hidden sectors in the disk's sectors";
  // The regions keep their byte offsets: the counts are in the new sectors.
  const std::vector<uint8_t> old = bytes(0, part_at, 512);
  EXPECT_EQ(le_n::get16(&boot[14]), le_n::get16(&old[14]) / 8) << "reserved sectors";
  EXPECT_EQ(le_n::get32(&boot[36]), le_n::get32(&old[36]) / 8) << "sectors per FAT";
  EXPECT_EQ(le_n::get32(&boot[32]), le_n::get32(&old[32]) / 8) << "total sectors";
  EXPECT_EQ(le_n::get16(&boot[48]), 1) << "FSInfo in the new sector 1";
  // FSInfo was at byte 512, which now lies inside sector 0, so it has to move to byte 4096, the
  // start of sector 1.
  EXPECT_EQ(bytes(1, part_at + 4096, 512), bytes(0, part_at + 512, 512));
  EXPECT_EQ(le_n::get16(&boot[50]), 2) << "the backup boot sector, out of sector 0";
  EXPECT_EQ(bytes(1, part_at + 2 * 4096, 4096), bytes(1, part_at, 4096));
  // The backup is a pair like the original: boot sector in sector 2, its FSInfo in sector 3.
  EXPECT_EQ(bytes(1, part_at + 3 * 4096, 512), bytes(0, part_at + 512, 512));
  // Reserved sectors that do not fill whole new sectors cannot be described.
  std::vector<uint8_t> odd = old;
  // 33 * 512 is 16896 bytes, or 4.125 sectors of 4096. The repair must refuse before its first
  // write, since a half-changed boot sector would describe neither layout.
  le_n::put16(&odd[14], 33);
  put_bytes(1, part_at, odd);
  EXPECT_FALSE(fs::volume::update_boot_sector_chs(t));
  EXPECT_EQ(bytes(1, part_at, 512), odd) << "nothing written";
}

TEST_F(volume_image_load_test, a_fat32_image_onto_4096_byte_sectors_keeps_its_files) {
  const std::string a = saved_source();
  target_disk(4096);
  facts("FAT32", 512, "FAT32", 4096);
  ASSERT_TRUE(fs::volume::load_volume_from_file(target, image_path));
  const std::vector<uint8_t> boot = bytes(1, part_at, 512);
  // No explicit repair call is made here: loading the image converts the boot sector by itself,
  // and the files stay readable because the data keeps its byte offsets.
  EXPECT_EQ(le_n::get16(&boot[11]), 4096);
  EXPECT_EQ(boot[13], 1);
  EXPECT_EQ(mtype(1, "a"), a);
  run("dd if=" + image(1) + " of=" + _root + "/t.img bs=1M skip=1 count=280 status=none");
  int rc = 0;
  const std::string out = run("fsck.fat -n " + _root + "/t.img", &rc);
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(volume_image_load_test, an_ntfs_image_grows_to_the_target_partition) {
  facts("NTFS", 512, "NTFS", 512);
  // An NTFS of 100 MiB in the source partition, its used clusters kept.
  const std::string part = _root + "/ntfs.img";
  // 100 MiB in clusters of 4096 bytes is 25,600 clusters, which is why the bitmap below has 3,200
  // bytes.
  shell("truncate -s 100M " + part + " && mkntfs -F -Q -q -c 4096 -H 255 -S 63 -p 2048 " + part);
  shell("dd if=" + part + " of=" + image(0) + " bs=1M seek=1 conv=notrunc status=none");
  std::vector<uint8_t> used(3200, 0);
  for (size_t i = 0; i < 40; ++i) used[i] = 0xFF;  // the first 320 clusters
  used[3198] = 0x80;                               // and cluster 25,591
  ASSERT_TRUE(plat::storage::set_volume_bitmap(source, used));
  ASSERT_TRUE(fs::volume::save_volume_to_file(source, image_path));
  // The target was formatted larger: 280 MiB less its backup sector.
  target_disk(512);
  shell("truncate -s 280M " + part + " && mkntfs -F -Q -q -c 4096 " + part);
  // Copies just the boot sector of the larger volume, at sector 2048 or 1 MiB. The load can learn
  // the target's size from it, while the rest of the file system has to come from the image.
  shell("dd if=" + part + " of=" + image(1) + " bs=512 count=1 seek=2048 conv=notrunc status=none");
  ASSERT_TRUE(fs::volume::load_volume_from_file(target, image_path));
  const std::vector<uint8_t> boot = bytes(1, part_at, 512);
  // The field at offset 40 is the volume's sector count: 573440 - 1 = 573439, as the last sector
  // of the partition is left for the backup boot sector.
  EXPECT_EQ(le_n::get64(&boot[40]), part_len / 512 - 1);
  // Starts at cluster 1, because the load changes the boot sector in cluster 0; clusters 1 to 319
  // must be equal to the source.
  EXPECT_EQ(bytes(1, part_at + 4096, 320 * 4096 - 4096), bytes(0, part_at + 4096, 320 * 4096 - 4096));
  EXPECT_EQ(bytes(1, part_at + part_len - 512, 512), boot) << "the backup boot sector at the new end";
}

TEST_F(volume_image_load_test, records_are_checked_before_they_are_written) {
  saved_source();
  target_disk(512);
  const std::string whole = file_text(image_host());
  bool ended = false;
  const auto r = records(&ended);
  ASSERT_GE(r.size(), 2u);
  // Cut in the middle of the last record: the complete ones are written.
  const size_t cut = whole.size() - 8 - r.back().data.size() / 2;
  std::ofstream(image_host(), std::ios::binary) << whole.substr(0, cut);
  // A missing end mark does not fail the load: it stops at the incomplete record and reports
  // success for what came before.
  ASSERT_TRUE(fs::volume::load_volume_from_file(target, image_path));
  // (Sector 0 gets the disk's geometry.)
  EXPECT_TRUE(volume_bytes(1, 512, r[0].data.size() - 512) == r[0].data.substr(512));
  EXPECT_EQ(volume_bytes(1, r.back().offset, 16), std::string(16, '\0')) << "a truncated record is not written";
  // Records outside the volume or off sector boundaries fail the load.
  const auto one = [](uint64_t offset, uint32_t length) {
    // Builds an image of one record with its 12-byte header, `length` bytes of 'z' and the end
    // mark, so offset and length are the only things that can be refused.
    std::string s(12, '\0');
    le_n::put64(reinterpret_cast<unsigned char *>(s.data()), offset);
    le_n::put32(reinterpret_cast<unsigned char *>(s.data() + 8), length);
    return s + std::string(length, 'z') + std::string(8, '\xFF');
  };
  // In order: a record that runs 512 bytes past the volume's end, an offset off the sector grid, a
  // length off it, and an offset of 2^64 - 512 whose sum with 512 wraps to 0. The last one would
  // pass a check that merely compares offset + length with the volume size.
  for (const auto &[offset, length] : std::vector<std::pair<uint64_t, uint32_t>>{
           {part_len - 512, 1024}, {100, 512}, {4096, 100}, {~uint64_t(0) - 511, 512}}) {
    std::ofstream(image_host(), std::ios::binary) << one(offset, length);
    EXPECT_FALSE(fs::volume::load_volume_from_file(target, image_path)) << offset << " " << length;
  }
  // A length the file cannot hold allocates nothing and ends the loop.
  std::string huge(12, '\0');
  // The length is a multiple of 512 at offset 0, so alignment does not rule it out. It also
  // exceeds the volume, yet the load succeeds: running out of file ends the loop before the range
  // could fail it.
  le_n::put32(reinterpret_cast<unsigned char *>(huge.data() + 8), 0xFFFFFE00u);
  std::ofstream(image_host(), std::ios::binary) << huge;
  EXPECT_TRUE(fs::volume::load_volume_from_file(target, image_path));
  // A write error fails the load.
  std::ofstream(image_host(), std::ios::binary) << whole;
  put_faults("disk1.write = 29\n");
  EXPECT_FALSE(fs::volume::load_volume_from_file(target, image_path));
  // Clears the fault, so the last load fails for the missing file and not for the write error.
  put_faults("");
  EXPECT_FALSE(fs::volume::load_volume_from_file(target, u"C:\\images\\missing.img"));
}

TEST(cluster_range_list_test, a_cluster_is_inside_the_last_range_that_starts_at_or_before_it) {
  // Each range is a first cluster and a count, with the end outside: {10, 5} covers 10 to 14, {20,
  // 1} just 20, and {100, 50} covers 100 to 149. The cases probe both sides of these edges.
  const std::vector<fs::cluster_range_t> ranges = {{10, 5}, {20, 1}, {100, 50}};
  const struct {
    int64_t cluster;
    bool inside;
  } cases[] = {{9, false},  {10, true},  {14, true},   {15, false}, {20, true},
               {21, false}, {149, true}, {150, false}, {-1, false}};
  for (const auto &c : cases) EXPECT_EQ(fs::cluster_range_list::contains(ranges, c.cluster), c.inside) << c.cluster;
  // With no ranges at all -1 counts as inside, while the filled list above puts it outside.
  EXPECT_TRUE(fs::cluster_range_list::contains({}, -1));
  EXPECT_FALSE(fs::cluster_range_list::contains({}, 0));
}

// The source volume without a file system, answered from a kept bitmap.
class cluster_bitmap_test : public volume_image_test {
 protected:
  // The base writes FAT32 facts, so the change to NTFS has to come after it; the used clusters
  // then come from the kept bitmap and no file system needs to be made.
  void SetUp() override {
    volume_image_test::SetUp();
    facts("NTFS", 512, "NTFS", 512);
  }
  std::string kept_path() const { return storage() + "/vol/{12345678-0000-0000-0000-000000100000}.bitmap"; }
  // 0xFF over [from, to) bytes of a sparse kept bitmap that ends at `end`
  // bytes.
  void kept_ones(uint64_t from, uint64_t to, uint64_t end) {
    // Creates the file or empties an old one, which the open below relies on, as it does not pass
    // O_CREAT.
    std::ofstream(kept_path(), std::ios::binary | std::ios::trunc);
    const int fd = ::open(kept_path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Sets the full size first, so bytes outside [from, to) read as zero, that is as free
    // clusters. `to` must not exceed `end`, or the write would lengthen the file.
    ASSERT_EQ(::ftruncate(fd, off_t(end)), 0);
    const std::vector<uint8_t> ones(size_t(to - from), 0xFF);
    ASSERT_EQ(::pwrite(fd, ones.data(), ones.size(), off_t(from)), ssize_t(ones.size()));
    ::close(fd);
  }
};

TEST_F(cluster_bitmap_test, chunks_move_forward_and_back_and_runs_cross_them) {
  // Bytes 0x00, 0xFF, 0x01, 0x80, 0x0F, 0xF0, ...: clusters 8-15, 16, 31,
  // 32-35, 44-47.
  ASSERT_TRUE(plat::storage::set_volume_bitmap(source, {0x00, 0xFF, 0x01, 0x80, 0x0F, 0xF0, 0x00, 0x00}));
  fs::volume v(source, 0);
  fs::volume::bitmap b(2, 0, v);  // two bytes a chunk: 16 clusters
  EXPECT_EQ(b.cluster_count(), 64);
  std::vector<int64_t> used;
  // The order makes the chunk jump: 47 is in the third chunk, 3 in the first, 16 in the second,
  // then back to 8. Clusters 64 and -1 lie outside the 64 and answer as not used.
  for (int64_t c : {47, 3, 16, 8, 15, 31, 17, 32, 35, 36, 44, 0, 63, 64, -1})
    if (b.is_cluster_used(c)) used.push_back(c);
  EXPECT_EQ(used, (std::vector<int64_t>{47, 16, 8, 15, 31, 32, 35, 44}));
  // Runs from wherever the chunk is, across chunk ends.
  std::vector<std::pair<int64_t, int64_t>> runs;
  int64_t start = 0, length = 0;
  // Each search resumes right after the last run. The run {8, 9} joins 8-15 with 16 across the
  // chunk end at 16, and {31, 5} joins 31 with 32-35 across the one at 32.
  for (int64_t from = 0; b.next_used_run(from, &start, &length); from = start + length)
    runs.emplace_back(start, length);
  EXPECT_EQ(runs, (std::vector<std::pair<int64_t, int64_t>>{{8, 9}, {31, 5}, {44, 4}}));
  int64_t free_one = 0;
  // The last argument picks the state to look for. From 8 on, clusters 8 to 16 are used, so the
  // first free one is 17; from 48 on nothing is used and the search returns false.
  EXPECT_TRUE(b.find_next(8, &free_one, false));
  EXPECT_EQ(free_one, 17);
  EXPECT_FALSE(b.find_next(48, &free_one, true));
  EXPECT_FALSE(b.fetch_failed());
  // A failed fetch is known, and its chunk answers free.
  put_faults("volume1.bitmap = 21\n");
  // Cluster 8 is used in the kept bitmap, so the answer "free" comes from the failed fetch.
  // Callers have to ask fetch_failed() to tell that from a cluster that is really free.
  EXPECT_FALSE(b.is_cluster_used(0) || b.is_cluster_used(8));
  EXPECT_TRUE(b.fetch_failed());
}

TEST_F(cluster_bitmap_test, a_filtered_bitmap_leaves_out_the_clusters_of_the_listed_files_on_its_volume) {
  const auto make = [&](const std::string &rel) {
    const std::string path = _root + "/drives/" + rel;
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    const std::vector<uint8_t> block(3 * 4096, 0x5A);
    // Syncs before asking for the extents, since a file system may put off placing the data until
    // it is written out, and the file would then have no cluster yet.
    EXPECT_EQ(::pwrite(fd, block.data(), block.size(), 0), ssize_t(block.size()));
    ::fsync(fd);
    const auto runs = fs::get_retrieval_pointers(fd);
    ::close(fd);
    EXPECT_FALSE(runs.empty());
    // Returns the first cluster of the file, or 0 when there are no extents; the check on on_s
    // below stops the test in that case.
    return runs.empty() ? int64_t(0) : runs[0].lcn;
  };
  const int64_t on_s = make("S/one.bin"), on_t = make("T/other.bin"), after = make("S/after.bin");
  ASSERT_GT(on_s, 0);
  // Turns cluster numbers into bitmap bytes. The 2 added to `high` marks at least eight clusters
  // after the highest first cluster: 1007 / 8 + 2 = 127 bytes reach cluster 1015.
  const int64_t low = std::min({on_s, on_t, after}) / 8, high = std::max({on_s, on_t, after}) / 8 + 2;
  kept_ones(uint64_t(low), uint64_t(high), uint64_t(high + 1));
  // The lower-case "s:" must still match the drive path S:\, and the missing file stands before
  // the last one to show that the list is worked through past a failure.
  const std::vector<std::u16string> paths = {u"s:\\one.bin", u"T:\\other.bin", u"S:\\missing.bin", u"S:\\after.bin"};
  fs::volume v(source, 0);
  ASSERT_EQ(v.drive_path(), u"S:\\");
  auto f = fs::make_filtered_bitmap(v, paths, 0, fs::bitmap_chunk_size);
  EXPECT_FALSE(f->is_cluster_used(on_s)) << "a listed file of the volume";
  EXPECT_TRUE(f->is_cluster_used(on_t)) << "on another drive";
  EXPECT_TRUE(f->is_cluster_used(after)) << "after a path that cannot be opened";
  // The plain bitmap reports the same cluster as used, so its absence above is due to the filter
  // and not to the bitmap.
  EXPECT_TRUE(fs::make_bitmap(v)->is_cluster_used(on_s));
  // Without a drive path every listed file is the volume's.
  std::ofstream(_root + "/volume_facts.cfg") << "S: fs=NTFS\n";
  fs::volume unbound(source, 0);
  ASSERT_EQ(unbound.drive_path(), u"");
  auto g = fs::make_filtered_bitmap(unbound, {u"S:\\one.bin", u"T:\\other.bin"}, 0, fs::bitmap_chunk_size);
  EXPECT_FALSE(g->is_cluster_used(on_s));
  EXPECT_FALSE(g->is_cluster_used(on_t));
  EXPECT_EQ(g->excluded().size(), 2u);
}

}  // namespace
