// A removable drive's FAT medium in an image file: which image a drive's
// facts name, and a tree copied into it as mtools and fsck.fat read it back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "disk_image_fixture.h"
#include "platform/fs.h"
#include "storage/fat_medium.h"

namespace {

using plat::storage::copy_tree_to_fat_medium;
using plat::storage::fat_medium_image;

class fat_medium_test : public disk_image_fixture {
 protected:
  void facts(const std::string& line) {
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nR: = drives/R\n";
    std::ofstream(_root + "/volume_facts.cfg") << line << "\n";
  }
};

TEST_F(fat_medium_test, only_a_plain_regular_file_of_the_storage_folder_is_a_medium) {
  plat::make_dirs(storage());
  std::ofstream(storage() + "/stick0.img") << "x";
  std::ofstream(_root + "/outside.img") << "x";
  ASSERT_EQ(::symlink((storage() + "/stick0.img").c_str(), (storage() + "/link.img").c_str()), 0);
  plat::make_dirs(storage() + "/folder.img");
  const struct {
    const char* line;
    bool medium;
  } rows[] = {
      {"R: type=removable media=yes image=stick0.img", true},
      {"R: type=removable media=yes", false},
      {"R: type=removable image=../outside.img", false},
      {"R: type=removable image=link.img", false},
      {"R: type=removable image=folder.img", false},
      {"R: type=removable image=none.img", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    facts(r.line);
    EXPECT_EQ(fat_medium_image("R:\\"), r.medium ? storage() + "/stick0.img" : "");
  }
}

TEST_F(fat_medium_test, a_tree_copied_twice_reads_back_without_its_link) {
  plat::make_dirs(storage());
  const std::string img = storage() + "/stick0.img";
  int rc = 1;
  ASSERT_EQ((run("mkfs.fat -C -F 32 " + img + " 40960", &rc), rc), 0);
  const std::string src = _root + "/tree";
  plat::make_dirs(src + "/AMD64/Sources");
  plat::make_dirs(src + "/EFI/Microsoft/boot");
  std::ofstream(src + "/AMD64/Sources/boot.wim") << "first";
  std::ofstream(src + "/bootmgr") << "manager";
  ASSERT_EQ(::symlink("/etc/passwd", (src + "/AMD64/passwd").c_str()), 0);
  ASSERT_EQ(copy_tree_to_fat_medium(src, img), 0u);
  // Again over the folders it made, with a file changed.
  std::ofstream(src + "/AMD64/Sources/boot.wim") << "second";
  ASSERT_EQ(copy_tree_to_fat_medium(src, img), 0u);
  EXPECT_EQ(run("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + img + " ::/ | sort"),
            "::/AMD64/\n::/AMD64/Sources/\n::/AMD64/Sources/boot.wim\n::/EFI/\n::/EFI/Microsoft/\n"
            "::/EFI/Microsoft/boot/\n::/bootmgr\n");
  EXPECT_EQ(run("MTOOLS_SKIP_CHECK=1 mtype -i " + img + " ::/AMD64/Sources/boot.wim"), "second");
  run("fsck.fat -n " + img, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(copy_tree_to_fat_medium(_root + "/none", img), 3u);
  // Not a FAT image: the writes fail.
  std::ofstream(storage() + "/junk.img") << std::string(4096, 'j');
  EXPECT_EQ(copy_tree_to_fat_medium(src, storage() + "/junk.img"), 29u);
}

}  // namespace
