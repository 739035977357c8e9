// A FAT volume of one of the host's own disk files keeps its files in its
// backing folder; at each point where Windows has a volume's files on disk
// the folder is written into the partition's file system, which mtools then
// reads: a table of those points, and what must not change (the label, the
// serial, the disk's other volumes, a tree too big for the volume).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>

#include "disk_image_fixture.h"
#include "platform/fs.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "remove_tree.h"
#include "storage/disk_attach.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "storage/vds.h"
#include "storage/volume_device.h"

namespace {

namespace st = plat::storage;

// An MBR disk: FAT16 at 1 MiB (16 MiB), a FAT12 at 18 MiB (8 MiB),
// NTFS at 26 MiB (8 MiB).
class fat_write_back_test : public disk_image_fixture {
 protected:
  static constexpr uint64_t first_at = 2048 * 512, second_at = 36864 * 512, ntfs_at = 53248 * 512;
  static constexpr const char16_t* first_guid = u"\\\\?\\Volume{12345678-0000-0000-0000-000000100000}\\";
  std::string folder() const { return storage() + "/vol/{12345678-0000-0000-0000-000000100000}"; }
  std::string m(const std::string& tool, uint64_t at, const std::string& args) const {
    return run("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + image(0) + "@@" + std::to_string(at) + " " + args);
  }
  std::string listing(uint64_t at) const { return m("mdir", at, "-/ -a -b ::/ 2>/dev/null | LC_ALL=C sort"); }
  std::string ntfs_bytes() const {
    std::ifstream in(image(0), std::ios::binary);
    in.seekg(std::streamoff(ntfs_at));
    std::string b(8 << 20, '\0');
    in.read(b.data(), std::streamsize(b.size()));
    return b;
  }
  void make_disk() {
    make_image(0, 64 * mib);
    int rc = 1;
    run("printf 'label: dos\\nlabel-id: 0x12345678\\nstart=2048,size=32768,type=6\\nstart=36864,size=16384,"
        "type=6\\nstart=53248,size=16384,type=7\\n' | sfdisk -q " + image(0), &rc);
    ASSERT_EQ(rc, 0);
    run("mkfs.fat -F 16 -n EFIVOL -i 1234ABCD --offset 2048 " + image(0) + " 16384", &rc);
    ASSERT_EQ(rc, 0);
    run("mkfs.fat -F 12 -n OTHER --offset 36864 " + image(0) + " 8192", &rc);
    ASSERT_EQ(rc, 0);
    const std::string n = _root + "/ntfs.part";
    run("(truncate -s 8M " + n + " && mkntfs -F -Q -q " + n + " && dd if=" + n + " of=" + image(0) +
            " bs=1M seek=26 conv=notrunc status=none) >/dev/null",
        &rc);
    ASSERT_EQ(rc, 0);
    std::ofstream(_root + "/old.txt") << "old";
    std::ofstream(_root + "/inner.txt") << "inner";
    std::ofstream(_root + "/other.txt") << "other";
    m("mcopy", first_at, _root + "/old.txt ::/");
    // A name that reads as a pattern, hidden, system and read-only.
    m("mcopy", first_at, _root + "/old.txt '::/old[1].txt'");
    m("mattrib", first_at, "+h +s +r '::/old[1].txt'");
    m("mmd", first_at, "::/keep");
    m("mcopy", first_at, _root + "/inner.txt ::/keep/");
    m("mcopy", second_at, _root + "/other.txt ::/");
    plat::make_dirs(storage());
    std::ofstream(storage() + "/vds.cfg") << "mount_host_ntfs = yes\n";
  }
  // The letter, the raw volume's export and the volume's folder and state go.
  void forget() {
    plat::delete_volume_mount_point("S:\\");
    st::detach_all_images();
    ha_test::remove_tree(storage() + "/vol");
  }
  void TearDown() override {
    forget();
    disk_image_fixture::TearDown();
  }
  static std::string text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

const char* const written =
    "::/A rather long file name.txt\n::/EFI/\n::/EFI/Microsoft/\n::/EFI/Microsoft/Boot/\n"
    "::/EFI/Microsoft/Boot/bootmgfw.efi\n::/keep/\n::/keep/inner.txt\n::/new.txt\n";

uint32_t volume_control(uint32_t code) {
  const int fd =
      st::open_volume(u"\\\\?\\Volume{12345678-0000-0000-0000-000000100000}", st::GENERIC_READ | st::GENERIC_WRITE, 0);
  uint32_t got = 0;
  const uint32_t e = fd < 0                                                                 ? plat::last_error()
                     : st::device_io_control(fd, code, nullptr, 0, nullptr, 0, &got) ? 0
                                                                                        : plat::last_error();
  st::close_handle(fd);
  return e;
}

struct point_s {
  const char* point;
  uint32_t (*take)();
};
const point_s points[] = {
    {"FSCTL_LOCK_VOLUME", [] { return volume_control(st::FSCTL_LOCK_VOLUME); }},
    {"FSCTL_DISMOUNT_VOLUME", [] { return volume_control(st::FSCTL_DISMOUNT_VOLUME); }},
    {"the host's stop or restart", [] { return plat::vds::write_back_fat_volumes(); }},
};

void PrintTo(const point_s& p, std::ostream* os) { *os << p.point; }

class fat_write_back_point_test : public fat_write_back_test, public ::testing::WithParamInterface<point_s> {};

TEST_P(fat_write_back_point_test, puts_the_folder_into_the_partition_and_nothing_else) {
  {
    const point_s& r = GetParam();
    make_disk();
    const std::string ntfs = ntfs_bytes();
    const std::string info = m("minfo", first_at, "| grep -E 'serial number|disk label'");
    ASSERT_NE(info.find("1234ABCD"), std::string::npos) << info;
    // Made known, the volume's folder starts with what its file system holds.
    ASSERT_TRUE(st::set_volume_mount_point(u"S:\\", first_guid));
    EXPECT_EQ(text(folder() + "/old.txt"), "old");
    EXPECT_EQ(text(folder() + "/old[1].txt"), "old");
    EXPECT_EQ(text(folder() + "/keep/inner.txt"), "inner");
    // A file written, one deleted, one changed, a folder tree, a long name, a link.
    ASSERT_EQ(::unlink((folder() + "/old.txt").c_str()), 0);
    ASSERT_EQ(::unlink((folder() + "/old[1].txt").c_str()), 0);
    std::ofstream(folder() + "/new.txt") << "new";
    std::ofstream(folder() + "/keep/inner.txt") << "changed";
    plat::make_dirs(folder() + "/EFI/Microsoft/Boot");
    std::ofstream(folder() + "/EFI/Microsoft/Boot/bootmgfw.efi") << "boot manager";
    std::ofstream(folder() + "/A rather long file name.txt") << "long";
    ASSERT_EQ(::symlink("/etc/passwd", (folder() + "/link").c_str()), 0);
    // A restored file's modification time is its source's: kept, to FAT's 2 seconds.
    const timespec when[2] = {{1622548802, 0}, {1622548802, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder() + "/new.txt").c_str(), when, 0), 0);
    EXPECT_EQ(r.take(), 0u);
    m("mcopy", first_at, "-n -m ::/new.txt " + _root + "/new.out");
    struct stat out {};
    ASSERT_EQ(::stat((_root + "/new.out").c_str(), &out), 0);
    EXPECT_EQ(out.st_mtime, 1622548802);
    EXPECT_EQ(listing(first_at), written);
    EXPECT_EQ(m("mtype", first_at, "::/new.txt"), "new");
    EXPECT_EQ(m("mtype", first_at, "::/keep/inner.txt"), "changed");
    EXPECT_EQ(m("mtype", first_at, "'::/A rather long file name.txt'"), "long");
    EXPECT_EQ(m("minfo", first_at, "| grep -E 'serial number|disk label'"), info);
    // The disk's other volumes as they were.
    EXPECT_EQ(listing(second_at), "::/other.txt\n");
    EXPECT_TRUE(ntfs_bytes() == ntfs);
    // Everything deleted: so is the file system's content.
    ha_test::clear_folder(folder());
    EXPECT_EQ(r.take(), 0u);
    EXPECT_EQ(listing(first_at), "");
    EXPECT_EQ(m("minfo", first_at, "| grep -E 'serial number|disk label'"), info);
  }
}

INSTANTIATE_TEST_SUITE_P(each_point, fat_write_back_point_test, ::testing::ValuesIn(points),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(fat_write_back_test, a_tree_too_big_for_the_volume_fails_and_changes_nothing) {
  make_disk();
  ASSERT_TRUE(st::set_volume_mount_point(u"S:\\", first_guid));
  std::ofstream(folder() + "/new.txt") << "new";
  ASSERT_EQ(::truncate((folder() + "/new.txt").c_str(), 20 << 20), 0);
  EXPECT_EQ(plat::vds::write_back_fat_volumes(), 112u);  // ERROR_DISK_FULL
  EXPECT_EQ(listing(first_at), "::/keep/\n::/keep/inner.txt\n::/old.txt\n::/old[1].txt\n");
  // A volume not made known has no folder of its own: nothing is written.
  EXPECT_EQ(listing(second_at), "::/other.txt\n");
}

}  // namespace
