/*
 * Sets, reads and deletes reparse points through the fm calls, then looks at the same entries on
 * the host with readlink and lstat. Paths given to fm start with C:/, while the fixture's helpers
 * take the rest of the path, so C:/d/l and d/l name one entry. Symbolic links and junctions appear
 * on the host as links; a volume mount point stays a real directory.
 */
#include "sync/reparse_points.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "host_root_fixture.h"
#include "platform/reparse.h"
#include "platform/volume_facts.h"
#include "trace_capture_scope.h"
#include "tlog/zktr_api.h"

namespace fm = file_manipulation_n;

namespace {

// Reading the mount point back must give exactly this text, prefix and closing backslash included.
constexpr const char* volume = "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\";

// The tests call set_reparse_point in three forms: target text, path and tag; path, tag, bytes,
// size and GUID for raw data; and path, tag, GUID and a null, which deletes.
class reparse_points_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(host("d"));
  }
  // Answers an empty string for whatever is not a link, which lets a test tell a plain directory
  // from a junction.
  std::string link_of(const std::string& rel) {
    char target[512] = {};
    // readlink writes no terminator; the zeroed array with its last byte held back supplies one.
    if (::readlink(host(rel).c_str(), target, sizeof target - 1) < 0) return "";
    return target;
  }
  // The symbolic-link data: flags and the two names.
  struct symlink_s {
    uint32_t flags = 0;
    std::string print, substitute;
  };
  // Decodes the data by hand: four 16-bit fields (substitute offset and length, print offset and
  // length), flags at byte 8, names from byte 12. For "..\other", 8 characters, each name takes 16
  // bytes and the whole is 12 + 16 + 16 = 44.
  symlink_s read_symlink(const char* path) {
    symlink_s out;
    uint32_t tag = plat::IO_REPARSE_TAG_SYMLINK;
    std::vector<uint8_t> d;
    EXPECT_TRUE(fm::get_reparse_point(path, &tag, nullptr, &d, nullptr));
    EXPECT_EQ(tag, plat::IO_REPARSE_TAG_SYMLINK);
    // The fixed fields need 12 bytes; shorter data leaves both names empty, so the callers'
    // comparisons fail instead of reading past the end.
    if (d.size() < 12) return out;
    auto u16 = [&](size_t at) { return size_t(d[at] | d[at + 1] << 8); };
    out.flags = uint32_t(d[8] | d[9] << 8 | d[10] << 16 | uint32_t(d[11]) << 24);
    auto name = [&](size_t offset, size_t length) {
      std::string s;
      // Keeps only the low byte of each 16-bit character, so this holds for ASCII names alone.
      for (size_t i = 0; i < length; i += 2) s += char(d[12 + offset + i]);
      return s;
    };
    out.substitute = name(u16(0), u16(2));
    out.print = name(u16(4), u16(6));
    EXPECT_EQ(d.size(), 12 + u16(2) + u16(6));
    return out;
  }
  // lstat does not follow links, so a link to a directory answers false.
  bool is_dir(const std::string& rel) {
    struct stat st{};
    return ::lstat(host(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
};

TEST_F(reparse_points_test, SymbolicLinksKeepRelativeAndFullTargets) {
  // The first case puts its link on this path, so an existing file must give way.
  put("d/l", "what stood there goes");
  struct {
    const char* target;
    const char* link;
    bool file_link;
    uint32_t flags;
    const char* print;
    const char* substitute;
    std::string host_target;
  } cases[] = {
      {"..\\other", "C:/d/l", true, 1, "..\\other", "..\\other", "../other"},
      {"C:/data/f", "C:/d/full", true, 0, "C:\\data\\f", "\\?" "?\\C:\\data\\f", host("data/f")},
      {"C:/data", "C:/d/dir_link", false, 0, "C:\\data", "\\?" "?\\C:\\data", host("data")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fm::create_symbolic_link(c.target, c.link, c.file_link)) << c.link;
    const std::string rel = std::string(c.link).substr(3);
    EXPECT_EQ(link_of(rel), c.host_target);
    const symlink_s s = read_symlink(c.link);
    EXPECT_EQ(s.flags, c.flags) << c.link;
    EXPECT_EQ(s.print, c.print);
    EXPECT_EQ(s.substitute, c.substitute);
  }
  EXPECT_FALSE(fm::create_symbolic_link(nullptr, "C:/d/x", true));
  EXPECT_FALSE(fm::create_symbolic_link("C:/data", "", true));
}

TEST_F(reparse_points_test, JunctionsAndMountPoints) {
  ASSERT_TRUE(fm::create_junction_point("C:/data", "C:/d/j"));
  EXPECT_EQ(link_of("d/j"), host("data"));
  std::string name;
  // A junction to a path is no mount point.
  EXPECT_FALSE(fm::get_volume_name_from_mount_point("C:/d/j", &name));

  // A volume mount point text is taken without touching the directory.
  plat::make_dirs(host("d/m"));
  EXPECT_TRUE(fm::set_reparse_point("\\?" "?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\", "C:/d/m",
                                    plat::IO_REPARSE_TAG_MOUNT_POINT, nullptr));
  plat::reparse_info_s info;
  EXPECT_FALSE(plat::get_reparse_info(host("d/m"), &info));

  ASSERT_TRUE(fm::set_mount_point(volume, "C:/d/m", true));
  // Unlike the junction above, the host entry is still a directory, not a link.
  EXPECT_TRUE(is_dir("d/m"));
  ASSERT_TRUE(fm::get_volume_name_from_mount_point("C:/d/m", &name));
  EXPECT_EQ(name, volume);
  // A volume the host does not have is refused unless the check is skipped.
  EXPECT_FALSE(fm::set_mount_point(volume, "C:/d/m", false));
  // Skipping the volume check does not relax the one on the path: a missing directory and a plain
  // file are both refused.
  EXPECT_FALSE(fm::set_mount_point(volume, "C:/d/none", true));
  put("d/file", "x");
  EXPECT_FALSE(fm::set_mount_point(volume, "C:/d/file", true));

  ASSERT_TRUE(fm::del_mount_point("C:/d/m"));
  EXPECT_TRUE(is_dir("d/m"));
  EXPECT_FALSE(fm::get_volume_name_from_mount_point("C:/d/m", &name));
  // Deleting at a path that does not exist counts as success.
  EXPECT_TRUE(fm::del_mount_point("C:/d/gone"));
  // Deleting a junction leaves its directory.
  ASSERT_TRUE(fm::set_reparse_point("C:/d/j", plat::IO_REPARSE_TAG_MOUNT_POINT, nullptr, nullptr));
  // The junction was a link on the host, so a directory has to take its place.
  EXPECT_TRUE(is_dir("d/j"));
  EXPECT_FALSE(plat::get_reparse_info(host("d/j"), &info));
}

TEST_F(reparse_points_test, AVolumeWithoutReparsePointsGetsAPlainDirectory) {
  // Describes C: as a volume without reparse point support, which the calls below must respect.
  std::ofstream(_root + "/" + plat::volume_facts_file_name) << "C: fs=FAT32 flags=0x3\n";
  char buf[512];
  size_t size = sizeof buf;
  // Turns on debug tracing for reparse_points.cpp, whose message is looked for at the end.
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File reparse_points.cpp +debug")) << buf;
  trace_capture_c trace;
  ASSERT_TRUE(fm::create_junction_point("C:/data", "C:/d/j"));
  EXPECT_TRUE(is_dir("d/j"));
  EXPECT_EQ(link_of("d/j"), "");
  put("d/f", "");
  // Creating a junction falls back to a directory and succeeds, but setting a reparse point
  // directly fails here.
  EXPECT_FALSE(fm::set_reparse_point("\\?" "?\\C:\\data", "C:/d/f", plat::IO_REPARSE_TAG_SYMLINK, nullptr));
  EXPECT_TRUE(trace.holds("can't support reparse point")) << trace.text();
}

TEST_F(reparse_points_test, RawDataOfAnotherMaker) {
  put("d/f", "content");
  // Windows keeps the top bit of a tag for its own tags; one without it goes with a GUID naming
  // its owner, so the GUID must come back too.
  const uint32_t tag = 0x00000099;
  const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string data = "raw bytes";
  ASSERT_TRUE(fm::set_reparse_point("C:/d/f", tag, data.data(), uint32_t(data.size()), guid));
  uint32_t got = tag;
  uint8_t back[16] = {};
  std::vector<uint8_t> bytes;
  uint32_t length = 0;
  ASSERT_TRUE(fm::get_reparse_point("C:/d/f", &got, back, &bytes, &length));
  EXPECT_EQ(got, tag);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);
  EXPECT_EQ(length, data.size());
  EXPECT_EQ(std::vector<uint8_t>(back, back + 16), std::vector<uint8_t>(guid, guid + 16));
  // Too much data, or nothing at the path.
  std::vector<uint8_t> big(plat::max_reparse_data + 1);
  // One byte over the limit.
  EXPECT_FALSE(fm::set_reparse_point("C:/d/f", tag, big.data(), uint32_t(big.size()), guid));
  EXPECT_FALSE(fm::set_reparse_point("C:/d/none", tag, data.data(), uint32_t(data.size()), guid));
  // Deleting needs the tag it has; the file stays.
  EXPECT_FALSE(fm::set_reparse_point("C:/d/f", plat::IO_REPARSE_TAG_SYMLINK, nullptr, nullptr));
  ASSERT_TRUE(fm::set_reparse_point("C:/d/f", tag, guid, nullptr));
  // Neither setting, the refused calls nor deleting may alter the file's own bytes.
  EXPECT_EQ(content("d/f"), "content");
  got = tag;
  EXPECT_FALSE(fm::get_reparse_point("C:/d/f", &got, back, &bytes, &length));
  // Deleting at a missing path succeeds, though setting there failed above.
  EXPECT_TRUE(fm::set_reparse_point("C:/d/none", tag, guid, nullptr));
}

TEST_F(reparse_points_test, ABareLinkAnswersItsSymbolicLinkData) {
  ASSERT_EQ(::symlink(host("data/x").c_str(), host("d/bare").c_str()), 0);
  const symlink_s s = read_symlink("C:/d/bare");
  EXPECT_EQ(s.substitute, "\\?" "?\\C:\\data\\x");
  EXPECT_EQ(s.flags, 0u);
  // Its reparse point removed: an empty file stays.
  ASSERT_TRUE(fm::set_reparse_point("C:/d/bare", plat::IO_REPARSE_TAG_SYMLINK, nullptr, nullptr));
  struct stat st{};
  // lstat looks at the entry itself, so a link left in place would fail the regular file check.
  ASSERT_EQ(::lstat(host("d/bare").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
