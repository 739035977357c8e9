/*
 * Checks the engine's file operations (removing, making directories, copying, backing up, moving,
 * renaming, linking and dumping) by calling them with "C:/" paths and looking at the host files
 * beneath the fixture's root. The first fixture prepares drive C and can build sparse files; the
 * second extends it with helpers for named streams, which have to follow, stay with or vanish
 * along with their file. Several tests make an entry again under its old name, since leftovers
 * would show up there. Tables whose rows change the same files depend on their row order.
 */
#include "utl/file_manipulation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/named_streams.h"
#include "trace_capture_scope.h"

namespace fm = file_manipulation_n;

namespace {

// Makes the drive's directory up front, because many tests create entries through host calls that
// expect the parent to be there. The base set-up has to run first, as the path is built from
// _root.
class file_manipulation_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/drives/C");
  }
  // A sparse file: data at the given 64 KiB blocks, holes elsewhere, size blocks * 64 KiB.
  void make_sparse(const std::string& rel, int blocks, std::initializer_list<int> data_blocks) {
    const int fd = ::open(host(rel).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending an empty file this way allocates nothing, so blocks that are not written below
    // remain holes.
    ASSERT_EQ(::ftruncate(fd, off_t(blocks) * block), 0);
    for (int b : data_blocks) {
      // Each block is filled with a letter taken from its index, 'b' for block 1 and 'd' for block
      // 3, so a block restored to the wrong place changes the content.
      std::string chunk(block, char('a' + b));
      ASSERT_EQ(::pwrite(fd, chunk.data(), chunk.size(), off_t(b) * block), ssize_t(chunk.size()));
    }
    ::close(fd);
    const std::string path = "C:/" + rel;
    // Writing through the host does not tell the engine that the file is sparse; the attribute has
    // to be set separately.
    ASSERT_TRUE(zk_set_file_attributes(path.c_str(), zk_attr_sparse_file | zk_attr_archive, nullptr));
  }
  // Looks for the first hole from offset 0. A file without holes reports its end, which counts as
  // an implicit hole, so only an offset below the size means a real one. The host file system must
  // support holes for this to be true.
  bool has_hole(const std::string& rel) {
    const int fd = ::open(host(rel).c_str(), O_RDONLY);
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    struct stat st{};
    ::fstat(fd, &st);
    ::close(fd);
    return hole < st.st_size;
  }
  static constexpr size_t block = 65536;
};

// remove_file gives what remove_path gives, whatever the path names.
struct remover_s {
  const char* name;
  bool (*remove)(const char* path);
};
// remove_path takes further arguments with defaults, which a function pointer cannot carry, so a
// lambda reduces it to the one-argument form.
const remover_s removers[] = {
    {"remove_path", [](const char* path) { return fm::remove_path(path); }},
    {"remove_file", fm::remove_file},
};

TEST_F(file_manipulation_test, remove_path_cases) {
  // The whole set of entries is built anew for each remover, since the cases below delete it.
  for (const remover_s& r : removers) {
    put("ro.txt", "r");
    ASSERT_TRUE(zk_set_file_attributes("C:/ro.txt", zk_attr_readonly, nullptr));
    put("plain.txt", "p");
    plat::make_dirs(host("tree/a/b"));
    put("tree/a/b/f.txt", "f");
    put("tree/g.txt", "g");
    plat::make_dirs(host("empty"));
    plat::make_dirs(host("target"));
    put("target/keep.txt", "k");
    ASSERT_EQ(::symlink(host("target").c_str(), host("link").c_str()), 0);
    ASSERT_EQ(::symlink(host("nowhere").c_str(), host("dangling").c_str()), 0);
    struct case_s {
      const char* path;
      const char* host_rel;
    };
    // Removing what is not there counts as success, also when a parent is missing or is a plain
    // file. The "plain.txt/below" row must come before the one that removes plain.txt, or there
    // would be no file in the way.
    const case_s cases[] = {
        {"C:/missing", "missing"},   {"C:/missing/below", "missing"}, {"C:/plain.txt/below", "plain.txt/below"},
        {"C:/ro.txt", "ro.txt"},     {"C:/plain.txt", "plain.txt"},   {"C:/tree", "tree"},
        {"C:/empty", "empty"},       {"C:/link", "link"},             {"C:/dangling", "dangling"},
    };
    for (const auto& c : cases) {
      EXPECT_TRUE(r.remove(c.path)) << r.name << " " << c.path;
      struct stat st{};
      // lstat looks at the link itself. With stat the dangling link would seem gone even if it had
      // been left in place.
      EXPECT_NE(::lstat(host(c.host_rel).c_str(), &st), 0) << r.name << " " << c.path;
    }
    // A link goes without its target's content.
    EXPECT_EQ(content("target/keep.txt"), "k") << r.name;
    EXPECT_FALSE(r.remove(nullptr)) << r.name;
    ASSERT_TRUE(fm::remove_path("C:/target"));
  }
}

TEST_F(file_manipulation_test, remove_file_fails_where_the_directory_refuses) {
  // Root is not bound by directory permissions, so the refusal could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes from a read-only directory";
  plat::make_dirs(host("locked"));
  put("locked/f.txt", "f");
  // Deleting a file needs write permission on its directory, not on the file. The mode is restored
  // afterwards so that the fixture's tree can be cleared.
  ASSERT_EQ(::chmod(host("locked").c_str(), 0555), 0);
  EXPECT_FALSE(fm::remove_file("C:/locked/f.txt"));
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
  ::chmod(host("locked").c_str(), 0755);
  EXPECT_EQ(content("locked/f.txt"), "f");
}

TEST_F(file_manipulation_test, remove_path_veto_keeps_entries) {
  for (const char* dir : {"v", "keep_dir"}) {
    plat::make_dirs(host(dir));
    put(std::string(dir) + "/keep.txt", "k");
    put(std::string(dir) + "/drop.txt", "d");
  }
  // Keeps every entry whose own name begins with "keep".
  const auto veto = [](const char* path) {
    const char* name = strrchr(path, '/');
    return name && strncmp(name + 1, "keep", 4) == 0;
  };
  // A kept entry leaves its directory not empty: that removal fails.
  EXPECT_FALSE(fm::remove_path("C:/v", nullptr, veto));
  // The directory itself is vetoed here, so its removal is not attempted and nothing fails. The
  // veto does not stop the descent, though: drop.txt inside it is still deleted.
  EXPECT_TRUE(fm::remove_path("C:/keep_dir", nullptr, veto));
  for (const char* dir : {"v", "keep_dir"}) {
    EXPECT_TRUE(exists(host(std::string(dir) + "/keep.txt"))) << dir;
    EXPECT_FALSE(exists(host(std::string(dir) + "/drop.txt"))) << dir;
  }
}

TEST_F(file_manipulation_test, remove_dir_content_empties_but_keeps_the_directory) {
  plat::make_dirs(host("e/sub"));
  put("e/sub/x", "x");
  put("e/y", "y");
  // Files and whole subdirectories go, while the named directory stays.
  EXPECT_TRUE(fm::remove_dir_content("C:/e", true));
  EXPECT_TRUE(exists(host("e")));
  EXPECT_FALSE(exists(host("e/y")));
  EXPECT_FALSE(exists(host("e/sub")));
  // The capture must exist before the call whose message it is to hold.
  trace_capture_c trace;
  EXPECT_FALSE(fm::remove_dir_content("C:/none", false));
  EXPECT_TRUE(trace.holds("Unable to enumerate files in C:/none"));
}

TEST_F(file_manipulation_test, create_directory_cases) {
  put("file", "f");
  // Drive C is also a volume known by its GUID name.
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nVolume{01234567-89ab-cdef-0123-456789abcdef} = drives/C\n";
  struct case_s {
    const char* path;
    // When set, the last component is a file's name and just the directories before it are made. A
    // bare "name.txt" has none, so the call succeeds without making anything.
    bool is_file_name;
    // Lets a file that stands at the path give way to a directory; without it the call fails.
    bool replace;
    bool result;
    const char* dir_made;  // host directory that exists afterwards, or null
  };
  // The order matters: both rows in which "C:/file" is an obstacle must run before the row that
  // replaces it with a directory. The last row names a volume missing from the table, which must
  // fail and not create a directory under some guessed place.
  const case_s cases[] = {
      {"C:/a/b/c", false, false, true, "a/b/c"},
      {"C:/a/b/c", false, false, true, "a/b/c"},  // already there
      {"C:\\w\\x\\name.txt", true, false, true, "w/x"},
      {"name.txt", true, false, true, nullptr},
      {"C:/file", false, false, false, nullptr},
      {"C:/file/sub", false, false, false, nullptr},
      {"C:/file", false, true, true, "file"},
      {"//?/Volume{01234567-89ab-cdef-0123-456789abcdef}/g/h", false, false, true, "g/h"},
      {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\i\\j\\name.txt", true, false, true, "i/j"},
      {"//?/C:/k/l", false, false, true, "k/l"},
      {"//?/Volume{99999999-89ab-cdef-0123-456789abcdef}/m", false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fm::create_directory(c.path, c.is_file_name, true, nullptr, c.replace), c.result);
    if (c.dir_made) {
      struct stat st{};
      ASSERT_EQ(::stat(host(c.dir_made).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
  EXPECT_FALSE(exists(host("w/x/name.txt")));
}

TEST_F(file_manipulation_test, copy_file_replaces_a_read_only_destination) {
  put("s.txt", "source content");
  put("d/t.txt", "");
  plat::make_dirs(host("d"));
  put("d/t.txt", "old and longer content");
  ASSERT_TRUE(zk_set_file_attributes("C:/d/t.txt", zk_attr_readonly, nullptr));
  EXPECT_TRUE(fm::copy_file("C:/s.txt", "C:/d/t.txt"));
  // The new content is shorter than the old, so a copy that wrote over the file without cutting it
  // would leave a tail behind.
  EXPECT_EQ(content("d/t.txt"), "source content");
  // The copy's temporary name beside the destination must not outlive a success.
  EXPECT_FALSE(exists(host("d/t.txt.zktmpcp")));
  // Missing directories on the way to the destination are made by the copy.
  EXPECT_TRUE(fm::copy_file("C:/s.txt", "C:/new/deep/t.txt"));
  EXPECT_EQ(content("new/deep/t.txt"), "source content");
  EXPECT_FALSE(fm::copy_file("C:/s.txt", ""));
  EXPECT_FALSE(fm::copy_file("C:/missing", "C:/x.txt"));
}

TEST_F(file_manipulation_test, copy_file_failure_leaves_no_temporary) {
  put("s.txt", "data");
  put("blocker", "a file where a directory is needed");
  // The destination's parent is a plain file, so the directory it needs cannot be made.
  EXPECT_FALSE(fm::copy_file("C:/s.txt", "C:/blocker/t.txt"));
  EXPECT_FALSE(exists(host("blocker/t.txt.zktmpcp")));
}

TEST_F(file_manipulation_test, copy_file_of_a_sparse_file_keeps_its_holes) {
  make_sparse("sp.bin", 4, {1, 3});
  ASSERT_TRUE(has_hole("sp.bin"));
  EXPECT_TRUE(fm::copy_file("C:/sp.bin", "C:/copy.bin"));
  // Holes read as zeros, so equal content does not show that they were kept; the next check does
  // that. The file is 262144 bytes long, with data in its second and fourth blocks.
  EXPECT_EQ(content("copy.bin"), content("sp.bin"));
  EXPECT_TRUE(has_hole("copy.bin"));
  EXPECT_TRUE(zk_get_file_attributes("C:/copy.bin", nullptr) & zk_attr_sparse_file);
}

TEST_F(file_manipulation_test, backup_of_a_sparse_file_holds_only_its_ranges_and_restores) {
  make_sparse("sp.bin", 4, {1, 3});
  const std::string original = content("sp.bin");
  {
    // The inner scope closes both files before the backup is read back, so that no written bytes
    // are still in a buffer.
    FILE_c source, backup;
    ASSERT_TRUE(source.open("C:/sp.bin", "r"));
    ASSERT_TRUE(backup.open("C:/sp.bak", "w"));
    EXPECT_TRUE(fm::backup_file(&source, &backup, nullptr));
  }
  // Magic, four range records, and the two data ranges once each.
  const std::string saved = content("sp.bak");
  // 8 bytes of magic, 96 of records and 131072 of data make 131176 bytes, against 262144 for the
  // source.
  EXPECT_EQ(saved.size(), 8u + 4u * 24u + 2u * block);
  EXPECT_EQ(saved.substr(0, 8), "ZKBACKUP");
  // The first record follows the magic. Within its 24 bytes the offset comes first, the length
  // starts at byte 8 and the kind at byte 16. The block length 65536 is stored as 0, 0, 1 in the
  // three bytes joined here.
  const unsigned char* first = reinterpret_cast<const unsigned char*>(saved.data()) + 8;
  EXPECT_EQ(first[8] | first[9] << 8 | first[10] << 16, int(block));  // little-endian length
  EXPECT_EQ(first[16], 1);                                               // a hole
  // Behind the hole's record and the first data record, at byte 56, the data of block 1 begins.
  // Data thus follows its own record and is not gathered at the end.
  EXPECT_EQ(saved.substr(8 + 2 * 24, 4), "bbbb");

  // The target differs from the source on purpose: it is shorter, and it has data in block 0 where
  // the source has a hole. The restore must both lengthen the file and clear that block.
  make_sparse("target.bin", 1, {0});
  {
    FILE_c backup, target;
    ASSERT_TRUE(backup.open("C:/sp.bak", "r"));
    // Opened with "r+" so the old content is still there for the restore to deal with; "w" would
    // have emptied the file beforehand.
    ASSERT_TRUE(target.open("C:/target.bin", "r+"));
    EXPECT_TRUE(fm::restore_file(&backup, &target, nullptr));
  }
  EXPECT_EQ(content("target.bin"), original);
  EXPECT_TRUE(has_hole("target.bin"));
}

TEST_F(file_manipulation_test, restore_refuses_a_bad_magic_and_a_cut_backup) {
  make_sparse("target.bin", 1, {0});
  put("bad.bak", "NOTABACKUP and more");
  {
    FILE_c backup, target;
    ASSERT_TRUE(backup.open("C:/bad.bak", "r"));
    ASSERT_TRUE(target.open("C:/target.bin", "r+"));
    trace_capture_c trace;
    EXPECT_FALSE(fm::restore_file(&backup, &target, nullptr));
    // The number is the first eight bytes, "NOTABACK", read as a little-endian value: 'N' is 0x4e
    // and ends up lowest, 'K' is 0x4b and ends up highest.
    EXPECT_TRUE(trace.holds("restore_file, bad format: C:/bad.bak, C:/target.bin, 0x4b43414241544f4e"));
  }
  // A data record whose bytes are not all there.
  std::string cut("ZKBACKUP", 8);
  // A zeroed record means offset 0 and, by its kind of 0, data. Only the length is set: it
  // promises 100 bytes and ten follow, so the restore has to report the shortage and not accept
  // the part it got.
  unsigned char record[24] = {};
  record[8] = 100;  // 100 bytes of data at offset 0
  cut.append(reinterpret_cast<char*>(record), sizeof record);
  cut += "only ten..";
  put("cut.bak", cut);
  FILE_c backup, target;
  ASSERT_TRUE(backup.open("C:/cut.bak", "r"));
  ASSERT_TRUE(target.open("C:/target.bin", "r+"));
  EXPECT_FALSE(fm::restore_file(&backup, &target, nullptr));
}

TEST_F(file_manipulation_test, backup_of_a_plain_file_is_a_copy_from_its_position) {
  put("plain.txt", "0123456789");
  FILE_c source, backup;
  ASSERT_TRUE(source.open("C:/plain.txt", "r"));
  // The backup starts at the source's current position, so "0123" is left out. A plain file gets
  // neither magic nor records.
  ASSERT_TRUE(source.seek(4));
  ASSERT_TRUE(backup.open("C:/plain.bak", "w"));
  EXPECT_TRUE(fm::backup_file(&source, &backup, nullptr));
  backup.close();
  EXPECT_EQ(content("plain.bak"), "456789");
}

TEST_F(file_manipulation_test, copy_between_files_honours_the_limit) {
  put("src", std::string(200000, 'q'));
  FILE_c source, destination;
  ASSERT_TRUE(source.open("C:/src", "r"));
  ASSERT_TRUE(destination.open("C:/dst", "w"));
  // A limit of 70000 stops the copy well before the source's 200000 bytes are used up.
  EXPECT_TRUE(fm::copy_file(&source, &destination, 70000, nullptr));
  int token = 0;
  // A non-null last argument makes the copy fail. The size checked below shows that the refused
  // call added nothing to the 70000 bytes.
  EXPECT_FALSE(fm::copy_file(&source, &destination, 0, &token));
  destination.close();
  EXPECT_EQ(content("dst").size(), 70000u);
}

TEST_F(file_manipulation_test, move_file_content_replaces_and_removes_the_source) {
  put("from.txt", "new");
  put("to.txt", "old longer text");
  EXPECT_TRUE(fm::move_file_content("C:/from.txt", "C:/to.txt", false));
  // The old text was longer, so this also shows that the destination was cut to the new length.
  EXPECT_EQ(content("to.txt"), "new");
  EXPECT_FALSE(exists(host("from.txt")));
  // The destination must exist.
  put("lone.txt", "x");
  // Unlike copy_file, this call does not create its destination, and having failed it must leave
  // the source alone.
  EXPECT_FALSE(fm::move_file_content("C:/lone.txt", "C:/nothing.txt", false));
  EXPECT_TRUE(exists(host("lone.txt")));
}

TEST_F(file_manipulation_test, move_file_content_keeps_the_source_when_the_copy_fails) {
  put("only.txt", std::string(100000, 'z'));
  // Every write to this destination fails for want of room.
  EXPECT_FALSE(fm::move_file_content("C:/only.txt", "/dev/full", false));
  EXPECT_EQ(content("only.txt").size(), 100000u);
}

TEST_F(file_manipulation_test, rename_file_moves_and_replaces) {
  put("a.txt", "A");
  put("b.txt", "B");
  EXPECT_TRUE(fm::rename_file("C:/a.txt", "C:/b.txt"));
  EXPECT_EQ(content("b.txt"), "A");
  EXPECT_FALSE(exists(host("a.txt")));
  // The missing directories x and y are made on the way.
  EXPECT_TRUE(fm::rename_file("C:/b.txt", "C:/x/y/b.txt"));
  EXPECT_EQ(content("x/y/b.txt"), "A");
  // Renaming a file to its own name succeeds. Were it treated as a replacement, the file could be
  // removed before it was moved.
  EXPECT_TRUE(fm::rename_file("C:/x/y/b.txt", "C:/x/y/b.txt"));
  EXPECT_FALSE(fm::rename_file("C:/missing", "C:/z"));
}

TEST_F(file_manipulation_test, rename_directory_moves_a_tree_with_its_properties) {
  plat::make_dirs(host("old/sub"));
  put("old/sub/f.txt", "f");
  put("old/g.txt", "g");
  file_prop_access_c access;
  // A time far in the past, so that files written afresh with the present time could not pass the
  // check after the rename.
  ASSERT_TRUE(access.set_mtime_to_disk("C:/old/g.txt", 1400000000, nullptr));
  EXPECT_TRUE(fm::rename_directory("C:/old", "C:/new"));
  EXPECT_FALSE(exists(host("old")));
  EXPECT_EQ(content("new/sub/f.txt"), "f");
  struct stat st{};
  ASSERT_EQ(::stat(host("new/g.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_FALSE(fm::rename_directory("C:/absent", "C:/other"));
  EXPECT_FALSE(fm::_copy_directory(nullptr, "C:/x", false));
  // Names that differ in case alone mean the same directory. The call then returns true, though a
  // host that tells case apart has no NEW.
  EXPECT_TRUE(fm::_copy_directory("C:/new", "c:/NEW", false));  // the same place
  EXPECT_TRUE(fm::_copy_directory("C:/new", "C:/plain", false));
  EXPECT_EQ(content("plain/sub/f.txt"), "f");
}

TEST_F(file_manipulation_test, hard_link_replaces_what_stands_at_the_new_name) {
  put("orig.txt", "shared");
  put("name.txt", "to be replaced");
  EXPECT_TRUE(fm::create_hard_link("C:/orig.txt", "C:/name.txt"));
  EXPECT_EQ(content("name.txt"), "shared");
  file_prop_access_c access;
  file_prop_data_s props;
  ASSERT_TRUE(access.load_file_properties_from_disk("C:/name.txt", &props, nullptr));
  // Two names now lead to one file, and the s_hlink bit in the mode marks it as linked.
  EXPECT_EQ(props.link_count, 2u);
  EXPECT_TRUE(props.mode.mode() & file_mode_c::s_hlink);
  EXPECT_FALSE(fm::create_hard_link(nullptr, "C:/x"));
  // One capture covers both failing calls below: the first lacks the source, the second the
  // directory for the new name.
  trace_capture_c trace;
  EXPECT_FALSE(fm::create_hard_link("C:/missing", "C:/x"));
  EXPECT_FALSE(fm::create_hard_link("C:/orig.txt", "C:/nodir/x"));
  // The native fallback is tried and reports why it could not help.
  EXPECT_TRUE(trace.holds("Can't open the file C:/missing"));
  EXPECT_TRUE(trace.holds("Can't open the dir_name C:/nodir/"));
  // Trying to open the missing source must not have created it.
  EXPECT_FALSE(exists(host("missing")));
}

TEST_F(file_manipulation_test, dump_writes_header_content_and_footer) {
  put("small.txt", "line one\r\nline two");
  {
    FILE_c out;
    ASSERT_TRUE(out.open("C:/dump.txt", "w"));
    EXPECT_TRUE(fm::dump_file_to_debug_trace("C:/small.txt", "Config", &out));
  }
  // The text has no line end of its own, so the dump adds one before the closing row of stars.
  EXPECT_EQ(content("dump.txt"),
            "Config file C:/small.txt:\r\n*************************************\r\n"
            "line one\r\nline two\r\n*************************************\r\n");
  // One byte more than 128 KiB. The dump is refused and the trace names the file and its size.
  put("big.txt", std::string(131073, 'b'));
  FILE_c out;
  ASSERT_TRUE(out.open("C:/dump2.txt", "w"));
  trace_capture_c trace;
  EXPECT_FALSE(fm::dump_file_to_debug_trace("C:/big.txt", nullptr, &out));
  EXPECT_TRUE(trace.holds("File C:/big.txt to be dumped to trace too big (131073 bytes)"));
  EXPECT_FALSE(fm::dump_file_to_debug_trace("C:/missing", nullptr, &out));
}

// Named streams of host files, by the host path of their file.
class file_streams_test : public file_manipulation_test {
 protected:
  // Writes straight to the host file that backs the stream, without the operations under test. The
  // flag is true here because the stream may not exist yet; lookups of existing streams pass
  // false. It serves directories as well as files.
  void add_stream(const std::string& rel, const std::string& name, const std::string& data) {
    std::string path;
    ASSERT_TRUE(plat::named_stream_path(host(rel), name, true, &path));
    std::ofstream(path, std::ios::binary) << data;
  }
  // "name=data" for each stream of the file, in order.
  std::string streams(const std::string& rel) {
    std::vector<plat::named_stream_s> list;
    // "?" marks a failed lookup, which would otherwise look the same as a file without streams.
    if (!plat::list_named_streams(host(rel), &list)) return "?";
    std::string out;
    for (const auto& s : list) {
      std::string path;
      if (!plat::named_stream_path(host(rel), s.name, false, &path)) return "?";
      std::ifstream in(path, std::ios::binary);
      std::stringstream data;
      data << in.rdbuf();
      out += (out.empty() ? "" : ",") + s.name + "=" + data.str();
    }
    return out;
  }
};

TEST_F(file_streams_test, streams_follow_a_renamed_file_and_those_of_a_replaced_one_go) {
  put("a.txt", "A");
  add_stream("a.txt", "s1", "one");
  add_stream("a.txt", "s2", "two");
  put("b.txt", "B");
  add_stream("b.txt", "old", "gone");
  ASSERT_TRUE(fm::rename_file("C:/a.txt", "C:/b.txt"));
  // The replaced file's own stream "old" is gone, and the two that came with the renamed file are
  // present with their data.
  EXPECT_EQ(streams("b.txt"), "s1=one,s2=two");
  EXPECT_EQ(streams("a.txt"), "");
  ASSERT_TRUE(fm::rename_file("C:/b.txt", "C:/deep/c.txt"));
  EXPECT_EQ(streams("deep/c.txt"), "s1=one,s2=two");
  EXPECT_EQ(streams("b.txt"), "");
  // A file made again under an old name starts without streams.
  put("a.txt", "again");
  EXPECT_EQ(streams("a.txt"), "");
}

TEST_F(file_streams_test, removed_files_and_trees_take_their_streams) {
  put("f.txt", "f");
  add_stream("f.txt", "s", "x");
  plat::make_dirs(host("tree/sub"));
  put("tree/sub/g.txt", "g");
  add_stream("tree/sub/g.txt", "s", "y");
  add_stream("tree/sub", "dirstream", "z");
  add_stream("tree", "top", "t");
  for (const char* path : {"C:/f.txt", "C:/tree"}) EXPECT_TRUE(fm::remove_path(path)) << path;
  // The same names are made again, because a stream left behind by the removal would attach itself
  // to the new entry and show up in the list.
  plat::make_dirs(host("tree/sub"));
  put("f.txt", "f");
  put("tree/sub/g.txt", "g");
  for (const char* rel : {"f.txt", "tree/sub/g.txt", "tree/sub", "tree"}) EXPECT_EQ(streams(rel), "") << rel;
  // remove_file too, of a file and of a tree.
  add_stream("f.txt", "s", "x");
  add_stream("tree/sub/g.txt", "s", "y");
  add_stream("tree", "top", "t");
  for (const char* path : {"C:/f.txt", "C:/tree"}) EXPECT_TRUE(fm::remove_file(path)) << path;
  plat::make_dirs(host("tree/sub"));
  put("f.txt", "f");
  put("tree/sub/g.txt", "g");
  for (const char* rel : {"f.txt", "tree/sub/g.txt", "tree"}) EXPECT_EQ(streams(rel), "") << rel;
}

TEST_F(file_streams_test, a_renamed_directory_keeps_the_streams_of_its_entries) {
  plat::make_dirs(host("old/sub"));
  put("old/sub/f.txt", "f");
  put("old/g.txt", "g");
  add_stream("old/sub/f.txt", "s", "deep");
  add_stream("old/g.txt", "s", "flat");
  add_stream("old/sub", "d", "dir");
  add_stream("old", "top", "t");
  ASSERT_TRUE(fm::rename_directory("C:/old", "C:/new"));
  EXPECT_EQ(streams("new/sub/f.txt"), "s=deep");
  EXPECT_EQ(streams("new/g.txt"), "s=flat");
  EXPECT_EQ(streams("new/sub"), "d=dir");
  EXPECT_EQ(streams("new"), "top=t");
  // Rebuilding part of the old tree shows that the streams were moved and not copied, for the
  // directories as well as the file.
  plat::make_dirs(host("old/sub"));
  put("old/g.txt", "g");
  for (const char* rel : {"old/g.txt", "old/sub", "old"}) EXPECT_EQ(streams(rel), "") << rel;
}

// The opposite of a rename: content moves into the existing destination, which keeps its own
// streams. The source's stream is not carried over and vanishes with the source.
TEST_F(file_streams_test, moved_content_keeps_the_destination_streams) {
  put("from.txt", "new");
  add_stream("from.txt", "src", "s");
  put("to.txt", "old");
  add_stream("to.txt", "keep", "k");
  ASSERT_TRUE(fm::move_file_content("C:/from.txt", "C:/to.txt", false));
  EXPECT_EQ(content("to.txt"), "new");
  EXPECT_EQ(streams("to.txt"), "keep=k");
  put("from.txt", "x");
  EXPECT_EQ(streams("from.txt"), "");
}

TEST_F(file_streams_test, copy_alternate_stream_copies_data_and_times) {
  put("a.txt", "file");
  put("b.txt", "other");
  const std::string big(200000, 'q');
  add_stream("a.txt", "s", big);
  add_stream("b.txt", "t", "older and longer than nothing");
  std::string source_data;
  ASSERT_TRUE(plat::named_stream_path(host("a.txt"), "s", false, &source_data));
  const struct timespec times[2] = {{1300000000, 0}, {1400000000, 0}};
  // Set after the data is written, since writing would renew the modification time. The second
  // entry, 1400000000, is the modification time looked for on the copy.
  ASSERT_EQ(::utimensat(AT_FDCWD, source_data.c_str(), times, 0), 0);
  struct case_s {
    const char16_t* source;
    const char16_t* destination;
    bool ok;
    const char* rel;
    const char* expected;
  } cases[] = {
      {u"C:/a.txt:s", u"C:/b.txt:t", true, "b.txt", "t=big"},       // replaces the old data
      {u"C:/a.txt:s", u"C:/b.txt:new", true, "b.txt", "t=big,new=big"},
      {u"C:/a.txt", u"C:/b.txt:plain", true, "b.txt", "t=big,new=big,plain=file"},
      {u"C:/a.txt:missing", u"C:/b.txt:x", false, "b.txt", "t=big,new=big,plain=file"},
      {u"C:/a.txt:s", u"C:/nofile.txt:x", false, "a.txt", "s=big"},
      {nullptr, u"C:/b.txt:y", false, "b.txt", "t=big,new=big,plain=file"},
  };
  // The rows build on each other: b.txt gains a stream with each success, and a failing row
  // expects the previous list unchanged, so a half-made stream "x" or "y" would be seen. A source
  // without a stream name supplies the file's main content, hence "plain=file".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(copy_alternate_stream(c.source, c.destination), c.ok);
    std::string got = streams(c.rel);
    // Shortens each run of 200000 letters to "big" so the expected lists stay readable. The loop
    // ends because the replacement contains no 'q' and cannot match again.
    for (size_t at; (at = got.find(big)) != std::string::npos;) got.replace(at, big.size(), "big");
    EXPECT_EQ(got, c.expected);
  }
  std::string copied;
  ASSERT_TRUE(plat::named_stream_path(host("b.txt"), "new", false, &copied));
  struct stat st{};
  ASSERT_EQ(::stat(copied.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
}

}  // namespace
