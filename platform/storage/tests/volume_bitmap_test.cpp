/*
 * Checks the bitmap and extend control codes of a volume against file systems that real tools put
 * on a partition of a disk image. The helpers format the partition and copy files in behind the
 * volume layer's back; bitmap() then sends the control code and unpacks the answer. Expected
 * values come from fsck.fat, from file data found in the clusters, or from a bitmap stored with
 * set_volume_bitmap. Some tests reformat the partition while a handle stays open, so answers have
 * to follow the boot sector as it is at the time of the call.
 */
#include "storage/volume_bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "disk_image_fixture.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "storage/volume_device.h"

namespace {

namespace st = plat::storage;

// Disk 0: one MBR partition of 40 MiB at 1 MiB, Volume{...100000}.
class volume_bitmap_test : public disk_image_fixture {
 protected:
  // Must agree with the sfdisk line in SetUp: 2048 * 512 is 1 MiB and 81920 * 512 is 40 MiB. The
  // start, 0x100000, is also the last part of the volume name.
  static constexpr uint64_t part_at = 1 * mib, part_len = 40 * mib;
  const std::u16string name = u"\\\\?\\Volume{12345678-0000-0000-0000-000000100000}";
  void SetUp() override {
    disk_image_fixture::SetUp();
    make_image(0, 48 * mib);
    sfdisk(0, "label: dos\\nlabel-id: 0x12345678\\nstart=2048,size=81920,type=c\\n");
  }
  // --offset counts sectors, while the size at the end counts KiB: 40 MiB gives 40960.
  void mkfs_fat(int bits, int sectors_per_cluster) {
    int rc = 0;
    const std::string out =
        run("mkfs.fat --offset 2048 -F " + std::to_string(bits) + " -s " + std::to_string(sectors_per_cluster) + " " +
                image(0) + " " + std::to_string(part_len / 1024),
            &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  // The number after @@ is the byte offset of the file system in the image. The content is all
  // 'x', as the callers need just the space it takes.
  void mcopy(const std::string& dest, size_t size) {
    const std::string src = _root + "/src.bin";
    std::ofstream(src, std::ios::binary) << std::string(size, 'x');
    int rc = 0;
    const std::string out = run(
        "MTOOLS_SKIP_CHECK=1 mcopy -i " + image(0) + "@@" + std::to_string(part_at) + " " + src + " ::/" + dest, &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  // fsck.fat's count of used clusters of the partition (copied out first).
  uint64_t fsck_used() {
    // fsck.fat gets the partition as a file of its own. With 1 MiB blocks, skip=1 and count=40 are
    // part_at and part_len.
    const std::string copy = _root + "/part.img";
    run("dd if=" + image(0) + " of=" + copy + " bs=1M skip=1 count=40 status=none");
    const std::string out = run("fsck.fat -n -v " + copy);
    const size_t at = out.find(" files, ");
    // Skips the 8 characters of " files, " and reads the used count, stopping at the slash.
    // Without a summary line it returns a number no bitmap can match, so the comparison fails.
    return at == std::string::npos ? ~0ull : std::stoull(out.substr(at + 8));
  }
  struct answer {
    bool ok = false;
    uint32_t error = 0, returned = 0;
    // Stay at -1 when the call returned less than a header, which sets "no answer" apart from a
    // real zero.
    int64_t start = -1, size = -1;
    std::vector<uint8_t> bits;
  };
  static answer bitmap(int fd, int64_t from, uint32_t out_size) {
    std::vector<uint8_t> out(out_size);
    const st::STARTING_LCN_INPUT_BUFFER in{from};
    answer a;
    // Cleared so that a code left by an earlier call cannot pass for this one's error.
    plat::set_last_error(0);
    a.ok = st::device_io_control(fd, st::FSCTL_GET_VOLUME_BITMAP, &in, sizeof in, out.data(), out_size, &a.returned);
    a.error = plat::last_error();
    // Goes by the returned count and not by ok: with ERROR_MORE_DATA the call fails but still
    // delivers a header and part of the bits.
    if (a.returned >= st::volume_bitmap_header) {
      std::memcpy(&a.start, out.data(), 8);
      std::memcpy(&a.size, out.data() + 8, 8);
      a.bits.assign(out.begin() + st::volume_bitmap_header, out.begin() + a.returned);
    }
    return a;
  }
  static uint64_t ones(const std::vector<uint8_t>& bits) {
    uint64_t n = 0;
    for (uint8_t b : bits) n += uint64_t(__builtin_popcount(b));
    return n;
  }
  // Closes the volume on leaving the scope, also when an ASSERT returns early. Do not copy one:
  // both copies would close the same handle.
  struct handle {
    int fd;
    explicit handle(int f) : fd(f) {}
    ~handle() { st::close_handle(fd); }
  };
  // NTFS of 40,000 sectors (39,999 in its boot sector) on the partition.
  void mkntfs() {
    const std::string part = _root + "/ntfs.img";
    int rc = 0;
    // Smaller than the 81920 sectors of the partition, which leaves the extend test room to grow
    // into.
    const std::string out = run("truncate -s 40M " + part + " && mkntfs -F -Q -q -c 4096 " + part + " 40000", &rc);
    ASSERT_EQ(rc, 0) << out;
    // seek=1 puts the file system at 1 MiB, and conv=notrunc keeps the rest of the disk image.
    run("dd if=" + part + " of=" + image(0) + " bs=1M seek=1 conv=notrunc status=none");
  }
  int open(uint32_t access = st::GENERIC_READ | st::GENERIC_WRITE) { return st::open_volume(name, access, 0); }
};

TEST_F(volume_bitmap_test, fat_bitmaps_agree_with_fsck_and_cluster_zero_is_the_first_data_cluster) {
  const struct { int bits, spc; } cases[] = {{12, 32}, {16, 4}, {32, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    mkfs_fat(c.bits, c.spc);
    mcopy("a", 5000);
    mcopy("b", 70000);
    // A file of unique bytes, found through the bitmap's last run.
    std::string text;
    // Numbered lines make every stretch of the file different, so the data in a cluster tells
    // where in the file it belongs.
    for (int i = 0; i < 700; ++i) text += "line " + std::to_string(i) + "\n";
    std::ofstream(_root + "/c.txt") << text;
    run("MTOOLS_SKIP_CHECK=1 mcopy -i " + image(0) + "@@" + std::to_string(part_at) + " " + _root + "/c.txt ::/c");
    handle h(open());
    ASSERT_GE(h.fd, 0);
    std::vector<uint8_t> boot = bytes(0, part_at, 512);
    st::fat_layout_s layout;
    ASSERT_TRUE(st::read_fat_layout(boot.data(), boot.size(), part_len, &layout));
    EXPECT_EQ(layout.entry_bits, uint32_t(c.bits == 12 ? 12 : c.bits));
    EXPECT_EQ(layout.cluster_size, uint32_t(512 * c.spc));
    // 1 MiB of bits covers 8388608 clusters. The partition has at most 81920 of 512 bytes, so the
    // answer comes in one piece.
    const answer a = bitmap(h.fd, 0, uint32_t(st::volume_bitmap_header + (1 << 20)));
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.start, 0);
    EXPECT_EQ(a.size, int64_t(layout.clusters));
    EXPECT_EQ(a.bits.size(), (layout.clusters + 7) / 8);
    EXPECT_EQ(ones(a.bits), fsck_used());
    // The last used cluster holds the end of the last file written.
    uint64_t last = 0;
    // Cluster i is bit i % 8 of byte i / 8, lowest bit first: cluster 13 is bit 5 of byte 1.
    for (uint64_t i = 0; i < layout.clusters; ++i)
      if (a.bits[i / 8] >> (i % 8) & 1) last = i;
    // The text is 6190 bytes long. With 2048-byte or 512-byte clusters 6144 of them fill whole
    // clusters and 46 are left; with 16384-byte clusters the tail is the whole text.
    const uint64_t tail = text.size() % layout.cluster_size;
    const std::vector<uint8_t> got = bytes(0, part_at + layout.data_offset + last * layout.cluster_size, size_t(tail));
    EXPECT_EQ(std::string(got.begin(), got.end()), text.substr(text.size() - tail));
  }
}

TEST_F(volume_bitmap_test, chunks_start_on_whole_bytes_and_a_short_output_is_more_data) {
  mkfs_fat(32, 1);
  mcopy("a", 100000);  // root cluster and 196 of the file: clusters 0..196
  handle h(open(st::GENERIC_READ));
  ASSERT_GE(h.fd, 0);
  const answer whole = bitmap(h.fd, 0, uint32_t(st::volume_bitmap_header + (1 << 20)));
  ASSERT_TRUE(whole.ok);
  // Cluster 13 lies in byte 1, so the answer starts at cluster 8. Four bytes of room then hold
  // bytes 1 to 4 of the whole bitmap, and the size counts all clusters from 8 on, not just those
  // returned.
  const answer part = bitmap(h.fd, 13, st::volume_bitmap_header + 4);
  EXPECT_FALSE(part.ok);
  EXPECT_EQ(part.error, plat::ERROR_MORE_DATA);
  EXPECT_EQ(part.start, 8);
  EXPECT_EQ(part.size, whole.size - 8);
  EXPECT_EQ(part.bits, std::vector<uint8_t>(whole.bits.begin() + 1, whole.bits.begin() + 5));
  const answer near_end = bitmap(h.fd, whole.size - 1, 64);
  ASSERT_TRUE(near_end.ok);
  EXPECT_EQ(near_end.start, (whole.size - 1) & ~int64_t(7));
  // One past the last cluster, a negative start, and an output one byte too short for the header.
  for (const auto& [from, size, error] :
       {std::tuple<int64_t, uint32_t, uint32_t>{whole.size, 64, plat::ERROR_INVALID_PARAMETER},
        {-1, 64, plat::ERROR_INVALID_PARAMETER},
        {0, 15, plat::ERROR_INSUFFICIENT_BUFFER}}) {
    const answer bad = bitmap(h.fd, from, size);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, error) << from;
  }
  put_faults("volume1.bitmap = 21\n");
  EXPECT_EQ(bitmap(h.fd, 0, 64).error, plat::ERROR_NOT_READY);
}

TEST_F(volume_bitmap_test, other_file_systems_answer_from_the_kept_bitmap) {
  handle h(open());
  ASSERT_GE(h.fd, 0);
  // Neither a FAT nor a kept bitmap.
  EXPECT_EQ(bitmap(h.fd, 0, 64).error, plat::ERROR_INVALID_FUNCTION);
  // Stored under the name with a trailing backslash, and further down under the name without it;
  // both must reach the same volume. Three bytes stand for 24 clusters while no file system gives
  // a count.
  ASSERT_TRUE(st::set_volume_bitmap(name + u"\\", {0xFF, 0x81, 0xFF}));
  answer a = bitmap(h.fd, 0, 64);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.size, 24);
  EXPECT_EQ(a.bits, (std::vector<uint8_t>{0xFF, 0x81, 0xFF}));
  // On NTFS the boot sector gives the count (39,999 sectors in clusters of
  // 4096 bytes); the clusters past the kept bytes are free.
  mkntfs();
  a = bitmap(h.fd, 0, 1024);
  ASSERT_TRUE(a.ok) << a.error;
  // 39999 * 512 / 4096 is 4999.875, so 4999 whole clusters, which take 625 bytes.
  EXPECT_EQ(a.size, 4999);
  ASSERT_EQ(a.bits.size(), 625u);
  EXPECT_EQ(std::vector<uint8_t>(a.bits.begin(), a.bits.begin() + 4), (std::vector<uint8_t>{0xFF, 0x81, 0xFF, 0}));
  // 8 + 2 + 8 from the three kept bytes.
  EXPECT_EQ(ones(a.bits), 18u);
  // Bits past the last cluster are never set.
  std::vector<uint8_t> full(700, 0xFF);
  ASSERT_TRUE(st::set_volume_bitmap(name, full));
  // 4992 is 624 * 8, the first cluster of the last byte. Clusters 4992 to 4998 are seven, hence
  // 0x7F although the kept byte is 0xFF.
  a = bitmap(h.fd, 4992, 64);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.bits, std::vector<uint8_t>{0x7F});
  // No partition starts at that offset, so there is no volume to keep a bitmap for.
  EXPECT_FALSE(st::set_volume_bitmap(u"\\\\?\\Volume{12345678-0000-0000-0000-000000900000}", {1}));
}

TEST_F(volume_bitmap_test, extend_rewrites_ntfs_total_sectors_within_the_partition) {
  mkntfs();
  const auto total = [&] {
    uint64_t t = 0;
    // An NTFS boot sector holds its total sector count in the eight bytes at offset 40.
    std::memcpy(&t, bytes(0, part_at + 40, 8).data(), 8);
    return t;
  };
  ASSERT_EQ(total(), 39999u);
  const auto extend = [&](int fd, int64_t to) {
    plat::set_last_error(0);
    uint32_t got = 0;
    const bool ok = st::device_io_control(fd, st::FSCTL_EXTEND_VOLUME, &to, sizeof to, nullptr, 0, &got);
    return ok ? 0u : plat::last_error();
  };
  handle h(open());
  ASSERT_GE(h.fd, 0);
  const uint64_t sectors = part_len / 512;
  // Run in order on one volume: shrinking is refused, and so is taking all 81920 sectors, because
  // the last one is needed for the backup boot sector. Keeping the present size and growing to
  // 81919 succeed.
  const struct {
    int64_t to;
    uint32_t error;
  } cases[] = {{39998, plat::ERROR_INVALID_PARAMETER},
               {int64_t(sectors), plat::ERROR_INVALID_PARAMETER},
               {-1, plat::ERROR_INVALID_PARAMETER},
               {39999, 0},
               {int64_t(sectors) - 1, 0}};
  for (const auto& c : cases) EXPECT_EQ(extend(h.fd, c.to), c.error) << c.to;
  EXPECT_EQ(total(), sectors - 1);
  // The backup boot sector follows the new end.
  EXPECT_EQ(bytes(0, part_at + (sectors - 1) * 512, 512), bytes(0, part_at, 512));
  {
    handle ro(open(st::GENERIC_READ));
    // The volume already has this size and a writable handle would be let through, so the error
    // can come just from the missing write access.
    EXPECT_EQ(extend(ro.fd, int64_t(sectors) - 1), plat::ERROR_ACCESS_DENIED);
  }
  mkfs_fat(32, 1);
  EXPECT_EQ(extend(h.fd, int64_t(sectors) - 1), plat::ERROR_INVALID_FUNCTION);
}

}  // namespace
