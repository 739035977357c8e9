/*
 * Opens an image file as raw volume C: and checks what FILE_c reads from its boot sector and
 * writes back when it closes. Each case builds a sector with make_boot, puts it on an image with
 * make_volume, runs an open and close cycle, and then reads the image directly to compare. The
 * file object must be closed before the image is read, because the corrections under test are made
 * at close. Modes "w" and "r+" allow them, mode "r" does not.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "host_root_fixture.h"
#include "trace_capture_scope.h"
#include "utl/boot_sector.h"
#include "utl/file.h"

namespace {

// The order of the members matters: one test fills the first four by position and leaves
// bytes_per_sector at 512.
struct ntfs_boot_s {
  uint16_t sectors_per_track = 63;
  uint16_t heads = 255;
  uint64_t total = 0;
  uint16_t signature = storage_info_n::boot_signature;
  uint16_t bytes_per_sector = 512;
};

std::string make_boot(const ntfs_boot_s& b) {
  std::string s(512, '\0');
  // Writes the low n bytes of v at off, lowest byte first. 4096 in two bytes becomes 00 10.
  auto put = [&s](size_t off, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s[off + i] = char(uint8_t(v >> (8 * i)));
  };
  memcpy(&s[3], "NTFS    ", 8);
  put(11, b.bytes_per_sector, 2);
  s[13] = 8;  // sectors per cluster
  put(24, b.sectors_per_track, 2);
  put(26, b.heads, 2);
  put(28, 0, 4);  // hidden sectors
  put(40, b.total, 8);
  put(510, b.signature, 2);
  return s;
}

// Reads back what put wrote. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended
// into the higher bytes.
uint64_t field(const std::string& boot, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t(uint8_t(boot[off + i])) << (8 * i);
  return v;
}

// Raw volume C: as an NTFS image of 512-byte sectors.
class raw_volume_boot_test : public host_root_fixture {
 protected:
  static constexpr uint64_t sectors = 4096;

  // The image size and the total in the boot sector are set apart from each other, so that a test
  // can describe a volume larger or smaller than its image.
  void make_volume(const ntfs_boot_s& boot, uint64_t size_sectors = sectors) {
    plat::make_dirs(_root + "/rawvol");
    _image = _root + "/rawvol/C.img";
    const int fd = ::open(_image.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // size_sectors counts units of 512 bytes, whatever sector size the boot sector names. The file
    // is sparse and reads as zeros beyond the boot sector.
    ASSERT_EQ(::ftruncate(fd, off_t(size_sectors * 512)), 0);
    const std::string bs = make_boot(boot);
    ASSERT_EQ(::pwrite(fd, bs.data(), bs.size(), 0), ssize_t(bs.size()));
    ::close(fd);
    // The text file beside the image describes the volume, with the same sector size as the boot
    // sector.
    std::ofstream(_image + ".geometry") << "bytes_per_sector = " << boot.bytes_per_sector
                                        << "\ncluster_size = 4096\nfile_system = NTFS\n";
  }
  std::string boot_on_image() {
    std::string b(512, '\0');
    const int fd = ::open(_image.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, b.data(), b.size(), 0), ssize_t(b.size()));
    ::close(fd);
    return b;
  }
  std::string _image;
};

TEST_F(raw_volume_boot_test, consistency_comes_from_the_boot_sector) {
  struct {
    const char* mode;
    uint16_t signature;
    bool consistent;
  } cases[] = {
      {"r", storage_info_n::boot_signature, true},
      {"r", storage_info_n::replica_mark, false},
      {"w", storage_info_n::boot_signature, true},
      {"r+", storage_info_n::replica_mark, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.signature));
    ntfs_boot_s boot;
    boot.total = sectors;
    boot.signature = c.signature;
    make_volume(boot);
    FILE_c f;
    ASSERT_TRUE(f.open("C:/$$zk-volume", c.mode));
    // Only the signature decides this: the replica mark reads as inconsistent in either kind of
    // mode.
    EXPECT_EQ(f.is_consistent(), c.consistent);
    EXPECT_TRUE(f.close());
    // Closing without a change of the flag leaves the sector as it was.
    EXPECT_EQ(boot_on_image(), make_boot(boot));
  }
}

TEST_F(raw_volume_boot_test, boot_sector_is_fitted_to_the_drive_geometry_at_close) {
  struct {
    const char* mode;
    uint16_t sectors_per_track;
    uint16_t heads;
    bool corrected;
  } cases[] = {
      {"w", 63, 255, false},
      {"w", 32, 255, true},
      {"r+", 63, 16, true},
      {"r", 32, 16, false},  // not locked: never fixed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.sectors_per_track) + "/" + std::to_string(c.heads));
    ntfs_boot_s boot{c.sectors_per_track, c.heads, sectors, storage_info_n::boot_signature};
    make_volume(boot);
    {
      FILE_c f;
      ASSERT_TRUE(f.open("C:/$$zk-volume", c.mode));
      EXPECT_TRUE(f.close());
    }
    const std::string after = boot_on_image();
    if (c.corrected) {
      // 63 sectors and 255 heads are the drive's geometry. A sector that differs in just one of
      // the two gets both right, while the total and the signature stay as they were.
      EXPECT_EQ(field(after, 24, 2), 63u);
      EXPECT_EQ(field(after, 26, 2), 255u);
      EXPECT_EQ(field(after, 40, 8), sectors);
      EXPECT_EQ(field(after, 510, 2), storage_info_n::boot_signature);
    } else {
      EXPECT_EQ(after, make_boot(boot));
    }
  }
}

TEST_F(raw_volume_boot_test, volume_sector_size_survives_a_locked_close) {
  // An image reports no sector size of its own: the volume's must be kept,
  // or the boot sector would describe a different file system.
  ntfs_boot_s boot;
  // The image is 4096 units of 512 bytes, which is 512 sectors of 4096 bytes, hence the division
  // by 8.
  boot.total = sectors / 8;
  boot.bytes_per_sector = 4096;
  make_volume(boot);
  {
    FILE_c f;
    ASSERT_TRUE(f.open("C:/$$zk-volume", "w"));
    EXPECT_TRUE(f.close());
  }
  EXPECT_EQ(field(boot_on_image(), 11, 2), 4096u);
}

TEST_F(raw_volume_boot_test, inconsistent_mark_is_kept_at_close) {
  ntfs_boot_s boot;
  boot.total = sectors;
  make_volume(boot);
  {
    FILE_c f;
    ASSERT_TRUE(f.open("C:/$$zk-volume", "w"));
    ASSERT_TRUE(f.mark_consistent(false));
    EXPECT_TRUE(f.close());
  }
  EXPECT_EQ(field(boot_on_image(), 510, 2), storage_info_n::replica_mark);
  // A new object has to learn the state from the image, which shows that the mark was stored and
  // not just remembered.
  FILE_c f;
  ASSERT_TRUE(f.open("C:/$$zk-volume", "w"));
  EXPECT_FALSE(f.is_consistent());
  ASSERT_TRUE(f.mark_consistent(true));
  EXPECT_TRUE(f.close());
  // Comparing the whole sector shows that marking and unmarking changed nothing but the signature.
  EXPECT_EQ(boot_on_image(), make_boot(boot));
}

TEST_F(raw_volume_boot_test, total_sectors_grow_back_to_the_saved_boot_sector) {
  struct {
    uint64_t saved_total;
    uint64_t image_sectors;
    uint64_t expected_total;
  } cases[] = {
      {sectors, sectors, sectors},      // room for it: extended
      {2 * sectors, sectors, 2048},     // the image is too small: left as written
      {2048, sectors, 2048},            // nothing to grow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.saved_total) + " on " + std::to_string(c.image_sectors));
    ntfs_boot_s boot;
    boot.total = c.saved_total;
    make_volume(boot, c.image_sectors);
    trace_capture_c trace;
    {
      FILE_c f;
      // The open comes before the overwrite, so the object can see the old total before the
      // smaller one replaces it.
      ASSERT_TRUE(f.open("C:/$$zk-volume", "w"));
      // A copied boot sector of a smaller source volume.
      ntfs_boot_s copied = boot;
      copied.total = 2048;
      const std::string bs = make_boot(copied);
      ASSERT_TRUE(f.seek(0));
      ASSERT_EQ(f.write(bs.data(), bs.size()), 512);
      EXPECT_TRUE(f.close());  // a failed extension does not fail the close
    }
    EXPECT_EQ(field(boot_on_image(), 40, 8), c.expected_total);
    // The message is expected in the second case only, where the saved total exceeds the image.
    EXPECT_EQ(trace.holds("Failed to extend total sectors of volume C:/$$zk-volume."),
              c.saved_total > c.image_sectors);
  }
}

}  // namespace
