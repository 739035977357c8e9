/*
 * Compares a master's snapshot with a replica's and checks the reported differences as short text
 * events. A recorder_c gets the master's file through set_path, its diff reads the replica's file,
 * and the tests then look at the events and the completion count it gathered. The snapshots are
 * either written record by record from tables or built by dir_snapshot_c over small real trees.
 * Further tests cover damaged input, a stop, a comparison limited to named entries, and the path
 * order itself.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "snap_test_support.h"
#include "sync/changed_files.h"

namespace {

// Both snapshot paths are fixed under _root, so each comparison replaces the pair of the one
// before; two pairs needed at the same time would have to use other names.
class diff_test : public host_root_fixture {
 protected:
  std::string m_path() { return _root + "/m.snap"; }
  std::string r_path() { return _root + "/r.snap"; }
  // Compares the two hand-made snapshots; the reported events.
  std::vector<std::string> compare(const std::vector<hand_rec_s>& master, const std::vector<hand_rec_s>& replica,
                                   bool keep_sparse = true, uint8_t acl_flag = 0, int* completed = nullptr) {
    write_hand_snapshot(m_path(), master, acl_flag);
    write_hand_snapshot(r_path(), replica, acl_flag);
    recorder_c rec;
    rec.set_path(m_path());
    rec.set_keep_sparse(keep_sparse);
    EXPECT_TRUE(rec.diff(r_path().c_str(), 0, "master", "replica")) << rec.error_text();
    // The return value alone would not show that completion was reported, or that it was reported
    // just once.
    EXPECT_EQ(rec.completed, 1);
    if (completed) *completed = rec.completed;
    return rec.events;
  }
  using ev = std::vector<std::string>;
};

// Each hand-made snapshot starts with this record. Its empty name is why the expected lists begin
// with "D6  ", the code followed by two blanks.
const hand_rec_s root{"", true};

// A digest of 0 stands for one that was not computed. Two files made with the defaults still give
// F6, because their size and mtime agree.
hand_rec_s file(const std::string& name, uint64_t size = 3, int64_t mtime = 1000, uint64_t digest = 0) {
  hand_rec_s h{name};
  h.size = size;
  h.mtime = mtime;
  h.content = digest;
  return h;
}

// A directory's name is its path from the root, while a file's is relative to the directory record
// before it: dir("b/c") followed by file("in2") means b/c/in2. Moving a record therefore moves the
// file.
hand_rec_s dir(const std::string& name, uint8_t flags = 0) {
  hand_rec_s h{name, true};
  h.flags = flags;
  return h;
}

// An event is D or F with a code, then two names, "-" for a missing one. A file event names the
// replica first and the master second: "F4 a -" is on the replica only, "F0 - b" on the master
// only. A directory found on one side puts its name first whichever side that is, as in "D4 d -"
// and "D0 b-x -".
TEST_F(diff_test, table_of_pairs) {
  // Size, mtime and digest equal those of the plain file it is compared with, so the sparse mode
  // is the sole difference. It gives F1 when sparse files are kept and F2 when they are not.
  hand_rec_s sparse = file("s", 3, 1000, 9);
  sparse.extra_mode = file_mode_c::s_sparse;
  // The equal digests of 9 outweigh the differing mtimes, which alone would give F2; the differing
  // ACLs turn that into F3.
  hand_rec_s acl_a = file("f", 3, 1000, 9), acl_b = file("f", 3, 2000, 9);
  acl_a.acl = 1;
  acl_b.acl = 2;
  hand_rec_s link_m = file("l"), link_r = file("l");
  link_m.extra_mode = link_r.extra_mode = file_mode_c::s_link;
  link_m.link = "*(&/a";
  link_r.link = "*(&/b";
  // The base class takes every hard link as already synchronised.
  hand_rec_s hl = file("h");
  hl.extra_mode = file_mode_c::s_hlink;
  hand_rec_s fifo = file("p", 0);
  fifo.extra_mode = snap_n::mode_special_file;
  // The mtime rows show how content is judged: equal digests give F2, digests of 0 give F1 because
  // equality is unknown, and two empty files give F2 even without digests, having no bytes to
  // differ. One event can also stand for a whole replica subtree: "D4 d -" covers d/x and d/e, and
  // "D6 j j" for the junction leaves j/x and j/sub unreported.
  struct row_s {
    const char* what;
    std::vector<hand_rec_s> master, replica;
    bool keep_sparse;
    uint8_t acl_flag;
    ev expected;
  } rows[] = {
      {"identical", {root, file("a"), dir("d"), file("x")}, {root, file("a"), dir("d"), file("x")}, true, 0,
       {"D6  ", "F6 a a", "D6 d d", "F6 d/x d/x"}},
      {"replica-only file", {root}, {root, file("a")}, true, 0, {"D6  ", "F4 a -"}},
      {"replica-only directory", {root}, {root, dir("d"), file("x"), dir("d/e"), file("y")}, true, 0,
       {"D6  ", "D4 d -"}},
      {"master file, replica directory",
       {root, file("b")},
       {root, dir("b"), file("x")},
       true,
       0,
       {"D6  ", "F0 - b", "D4 b -"}},
      {"a directory before its sibling b-x",
       {root, dir("b"), file("in"), dir("b/c"), file("in2"), dir("b-x")},
       {root, dir("b"), file("in"), dir("b/c"), file("in2"), dir("b-x")},
       true,
       0,
       {"D6  ", "D6 b b", "F6 b/in b/in", "D6 b/c b/c", "F6 b/c/in2 b/c/in2", "D6 b-x b-x"}},
      {"b-x only on the master", {root, dir("b"), file("in"), dir("b-x")}, {root, dir("b"), file("in")}, true, 0,
       {"D6  ", "D6 b b", "F6 b/in b/in", "D0 b-x -"}},
      {"mtime differs, digests equal", {root, file("f", 3, 1000, 9)}, {root, file("f", 3, 2000, 9)}, true, 0,
       {"D6  ", "F2 f f"}},
      {"mtime differs, digests equal, ACL differs", {root, acl_a}, {root, acl_b}, true, 1, {"D6  ", "F3 f f"}},
      {"mtime differs, digest not computed", {root, file("f", 3, 1000, 0)}, {root, file("f", 3, 2000, 0)}, true, 0,
       {"D6  ", "F1 f f"}},
      {"mtime differs, empty file", {root, file("f", 0, 1000, 0)}, {root, file("f", 0, 2000, 0)}, true, 0,
       {"D6  ", "F2 f f"}},
      {"sizes differ", {root, file("f", 3)}, {root, file("f", 4)}, true, 0, {"D6  ", "F1 f f"}},
      {"names differ in case", {root, file("Name")}, {root, file("name")}, true, 0,
       {"D6  ", "F11 name Name", "F6 name Name"}},
      {"junction against a listed directory",
       {root, dir("j", 0x40), dir("k")},
       {root, dir("j"), file("x"), dir("j/sub"), file("y"), dir("k")},
       true,
       0,
       {"D6  ", "D6 j j", "D6 k k"}},
      {"sparse-only difference, support off", {root, sparse}, {root, file("s", 3, 1000, 9)}, false, 0,
       {"D6  ", "F2 s s"}},
      {"sparse-only difference, support on", {root, sparse}, {root, file("s", 3, 1000, 9)}, true, 0,
       {"D6  ", "F1 s s"}},
      {"link texts differ", {root, link_m}, {root, link_r}, true, 0, {"D6  ", "F5 l l"}},
      {"link on the master only", {root, link_m}, {root, file("l")}, true, 0, {"D6  ", "F5 l l"}},
      {"special file", {root, fifo}, {root, fifo}, true, 0, {"D6  ", "F12 p p"}},
      {"master-only special file", {root, fifo}, {root}, true, 0, {"D6  ", "F12 - p"}},
      {"hard link on both sides", {root, hl}, {root, hl}, true, 0, {"D6  ", "F6 - h"}},
      {"hard link on the master only", {root, hl}, {root}, true, 0, {"D6  ", "F10 - h"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(compare(r.master, r.replica, r.keep_sparse, r.acl_flag), r.expected);
  }
}

// Walked trees: a file rewritten within the same second at the same size
// differs by its time's fraction alone, which both walks record.
TEST_F(diff_test, a_time_differing_within_its_second_is_a_difference) {
  struct row_s {
    const char* what;
    long master_ns, replica_ns;
    bool replica_fractions;
    ev expected;
  } rows[] = {
      {"same second and fraction", 250000000, 250000000, true, {"D6  ", "F6 f f"}},
      {"same second, fractions differ", 250000000, 750000000, true, {"D6  ", "F1 f f"}},
      // A replica of an older build sends whole seconds: they decide alone.
      {"a replica without fractions", 250000000, 750000000, false, {"D6  ", "F6 f f"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // An ASSERT in here leaves the lambda only: after a failed walk the row still goes on to the
    // diff, with the failure already recorded.
    const auto walk = [&](const std::string& dir, long ns, const std::string& snap, bool fractions) {
      plat::make_dirs(host(dir));
      put(dir + "/f", "abc");
      const struct timespec times[2] = {{1700000000, ns}, {1700000000, ns}};
      // Set after the file is written, as writing gives it the current time.
      ASSERT_EQ(::utimensat(AT_FDCWD, host(dir + "/f").c_str(), times, 0), 0);
      dir_snapshot_c s(1, 0, nullptr, 0);
      s.set_path(snap);
      s.set_mtime_fractions(fractions);
      ASSERT_TRUE(s.build(("C:/" + dir).c_str(), 0, 0, 0, false, nullptr, false, 13)) << s.error_text();
    };
    // The master's walk records fractions in each row; only the replica's setting varies. The last
    // row thus compares .25 s with a bare second and still expects F6.
    walk("m", r.master_ns, m_path(), true);
    walk("r", r.replica_ns, r_path(), r.replica_fractions);
    recorder_c rec;
    rec.set_path(m_path());
    ASSERT_TRUE(rec.diff(r_path().c_str(), 0, "master", "replica")) << rec.error_text();
    EXPECT_EQ(rec.events, r.expected);
  }
}

// Walked trees: a file, a directory or a link whose mode, owner or (a link's)
// time differs is a difference of attributes, as its content would be one of content.
TEST_F(diff_test, a_mode_an_owner_or_a_links_time_differing_is_a_difference) {
  // The defaults describe two equal sides, and each row after the first overrides one field on one
  // side, so a changed event can be traced to that field.
  struct side_s {
    mode_t file_mode = 0600, dir_mode = 0750;
    uid_t uid = 1000;
    gid_t gid = 1000;
    time_t link_time = 1600000000;
  };
  struct row_s {
    const char* what;
    side_s master, replica;
    ev expected;
  } rows[] = {
      {"all alike", {}, {}, {"D6  ", "F6 f f", "F6 l l", "D6 d d"}},
      {"the file's mode", {}, {.file_mode = 0644}, {"D6  ", "F2 f f", "F6 l l", "D6 d d"}},
      {"the directory's mode", {}, {.dir_mode = 0755}, {"D6  ", "F6 f f", "F6 l l", "D2 d d"}},
      {"a master directory without its write bit", {.dir_mode = 0550}, {}, {"D6  ", "F6 f f", "F6 l l", "D2 d d"}},
      {"the owner", {}, {.uid = 0}, {"D6  ", "F2 f f", "F2 l l", "D2 d d"}},
      {"the group", {}, {.gid = 4}, {"D6  ", "F2 f f", "F2 l l", "D2 d d"}},
      {"the link's time", {}, {.link_time = 1600000001}, {"D6  ", "F6 f f", "F2 l l", "D6 d d"}},
  };
  // Numbers the trees m1, r1, m2, r2 and so on. With a reused directory, symlink would fail on the
  // second row because the link already exists.
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto walk = [&](const std::string& dir, const side_s& side, const std::string& snap) {
      plat::make_dirs(host(dir + "/d"));
      put(dir + "/f", "abc");
      ASSERT_EQ(::symlink("f", host(dir + "/l").c_str()), 0);
      // Set explicitly so that the process's umask does not decide the modes. The link gets no
      // chmod, which would follow it and change f instead.
      ASSERT_EQ(::chmod(host(dir + "/f").c_str(), side.file_mode), 0);
      ASSERT_EQ(::chmod(host(dir + "/d").c_str(), side.dir_mode), 0);
      for (const char* e : {"/f", "/d", "/l"}) {
        // Giving files to another owner needs the privilege to do so; without it this assertion
        // fails. lchown acts on the link itself, so the owner and group rows expect a difference
        // for l as well as for f and d.
        ASSERT_EQ(::lchown(host(dir + e).c_str(), side.uid, side.gid), 0);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {std::string(e) == "/l" ? side.link_time : 1700000000, 0}};
        // Without AT_SYMLINK_NOFOLLOW the last pass would put the link's time on f, and l would
        // keep the time of its creation. UTIME_OMIT leaves the access time as it is.
        ASSERT_EQ(::utimensat(AT_FDCWD, host(dir + e).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      }
      dir_snapshot_c s(1, 0, nullptr, 0);
      s.set_path(snap);
      s.set_mtime_fractions(true);
      ASSERT_TRUE(s.build(("C:/" + dir).c_str(), 0, 0, 0, false, nullptr, false, 13)) << s.error_text();
    };
    ++n;
    walk("m" + std::to_string(n), r.master, m_path());
    walk("r" + std::to_string(n), r.replica, r_path());
    recorder_c rec;
    rec.set_path(m_path());
    ASSERT_TRUE(rec.diff(r_path().c_str(), 0, "master", "replica")) << rec.error_text();
    EXPECT_EQ(rec.events, r.expected);
  }
}

TEST_F(diff_test, damaged_replica_fails_without_completion) {
  write_hand_snapshot(m_path(), {root, file("a"), file("b")});
  write_hand_snapshot(r_path(), {root, file("a"), file("b")});
  // Taken from a valid replica, so each row carries just its own damage while the master's file
  // stays intact.
  const std::string good = file_bytes(r_path());
  struct row_s {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"truncated", good.substr(0, good.size() - 10)},
      {"no end marker", good.substr(0, good.size() - 6)},
      {"length past the end", [&] {
         // Patches one byte in the middle and keeps the size, so the reader meets a bad length
         // rather than a short file.
         std::string b = good;
         b[14] = '\x40';
         return b;
       }()},
      {"empty", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before diff opens it.
    std::ofstream(r_path(), std::ios::binary | std::ios::trunc) << r.bytes;
    recorder_c rec;
    rec.set_path(m_path());
    EXPECT_FALSE(rec.diff(r_path().c_str(), 0, "m", "r"));
    // Events are not checked here, since damage near the end may be met after some records were
    // already reported. What must hold is that a failed comparison does not report completion.
    EXPECT_EQ(rec.completed, 0);
  }
  recorder_c rec;
  rec.set_path(m_path());
  EXPECT_FALSE(rec.diff((_root + "/none.snap").c_str(), 0, "m", "r"));
  EXPECT_EQ(rec.completed, 0);
  // With no replica file at all, not even the root is reported; otherwise the master's entries
  // could pass for missing ones.
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(diff_test, stop_ends_the_comparison) {
  write_hand_snapshot(m_path(), {root, file("a")});
  write_hand_snapshot(r_path(), {root, file("a")});
  // Set before diff starts, so even a comparison of two tiny, equal snapshots has to notice it. It
  // is declared before the recorder that holds its address and so outlives it.
  std::atomic<bool> stop{true};
  recorder_c rec(&stop);
  rec.set_path(m_path());
  EXPECT_FALSE(rec.diff(r_path().c_str(), 0, "m", "r"));
  EXPECT_EQ(rec.completed, 0);
  EXPECT_NE(rec.error_text().find("Synchronisation process has been stopped"), std::string::npos);
}

// A comparison of the names a changed-files record holds (the master's
// snapshot holds only them and the directories on their way): the replica's
// other entries are neither deleted nor matched, and names that differ only
// in case are two names. (A named file with hard links is never compared
// this way: its partners would not be walked.)
TEST_F(diff_test, a_comparison_of_named_entries_leaves_the_rest_of_the_replica_alone) {
  // A replica entry outside the named set gives no event, though the master's snapshot lacks it: a
  // and z in the first row are not reported as F4. With only "Name" named, the replica's "name" is
  // left alone and the master's file is new, F0; with both named they pair up as a change of case,
  // F11. In the last row dir("e") is a path from the root, so e and e/y lie outside d, while d/w
  // is inside and is reported as gone.
  struct row_s {
    const char* what;
    std::vector<std::string> only;
    std::vector<hand_rec_s> master, replica;
    ev expected;
  } rows[] = {
      {"a changed name among others", {"b"}, {root, file("b", 4)}, {root, file("a", 9), file("b"), file("z")},
       {"D6  ", "F1 b b"}},
      {"a name not on the replica", {"n"}, {root, file("n")}, {root, file("other")}, {"D6  ", "F0 - n"}},
      {"a named name gone from the master", {"gone"}, {root}, {root, file("gone"), file("kept")},
       {"D6  ", "F4 gone -"}},
      {"names in another case, one named", {"Name"}, {root, file("Name")}, {root, file("name")},
       {"D6  ", "F0 - Name"}},
      {"names in another case, both named", {"Name", "name"}, {root, file("Name")}, {root, file("name")},
       {"D6  ", "F11 name Name", "F6 name Name"}},
      {"a named directory's entries", {"d"}, {root, dir("d"), file("x", 5)},
       {root, dir("d"), file("x"), file("w"), dir("e"), file("y", 7)}, {"D6  ", "D6 d d", "F1 d/x d/x", "F4 d/w -"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    write_hand_snapshot(m_path(), r.master, 0);
    write_hand_snapshot(r_path(), r.replica, 0);
    const changed_subset_c only(r.only);
    recorder_c rec;
    rec.set_path(m_path());
    // The recorder is given an address, so the subset has to live until diff returns.
    rec.set_only(&only);
    EXPECT_TRUE(rec.diff(r_path().c_str(), 0, "master", "replica")) << rec.error_text();
    EXPECT_EQ(rec.completed, 1);
    EXPECT_EQ(rec.events, r.expected);
  }
}

TEST_F(diff_test, order_of_paths) {
  auto rec = [](const char* name, uint32_t mode = 0) {
    auto r = std::make_unique<repl_file_c>();
    r->name << name;
    r->mode.set_zkmode(r->mode.mode() | mode);
    return r;
  };
  // Paths are ordered component by component without regard to case, not byte by byte. As bytes
  // "b-x" would precede "b/z", since "-" is below "/", but the component "b" is shorter than "b-x"
  // and comes first. Likewise "File_B" follows "file_a" because b follows a, although "F" is the
  // lower byte. The stream mode makes a colon a separator: "d:s" then splits into d and s, and
  // sorts before the plain name "d:s".
  struct row_s {
    const char* a;
    uint32_t mode_a;
    const char* b;
    int sign;
  } rows[] = {
      {"b", 0, "b-x", -1},   {"b/z", 0, "b-x", -1}, {"B/z", 0, "b/Z", 0},      {"a", 0, "a/b", -1},
      {"d:s:$DATA", snap_n::mode_stream_of_dir, "d/a", -1}, {"\xC3\x89", 0, "\xC3\xA9", 0}, {"z", 0, "\xC3\xA9", -1},
      // Either separator, empty components passed over (the longer path after), and a
      // directory's streams split at each colon.
      {"a\\b", 0, "a/b", 0},  {"a//b", 0, "a/b", 1},  {"d::s", snap_n::mode_stream_of_dir, "d/:", 1},
      {"d:s", snap_n::mode_stream_of_dir, "d:s", -1},
      // Paths sharing leading bytes: the shared part ends inside a component, at a
      // separator of one path only, or at a case difference.
      {"d1/d2/File_B", 0, "d1/d2/file_a", 1}, {"dir/abc", 0, "dir/abd", -1}, {"ab/x", 0, "abc", -1},
      {"D1/x", 0, "d1/y", -1}, {"a/b/c", 0, "a/b/c", 0}, {"a/b\\c", 0, "a/b/c", 0}, {"a/b/c", 0, "a/bc", -1},
      {"a/b/", 0, "a/b", 1}, {"x/\xC3\x89/a", 0, "x/\xC3\xA9/b", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " " + r.b);
    const int c = dir_snapshot_c::_compare_path(rec(r.a, r.mode_a).get(), rec(r.b).get());
    // Reduces the result to -1, 0 or 1, so the test relies on its sign and not on its size.
    EXPECT_EQ((c > 0) - (c < 0), r.sign);
  }
  // A null record sorts after a real one in either position, so a side with no record left never
  // comes first.
  EXPECT_LT(dir_snapshot_c::_compare_path(rec("a").get(), nullptr), 0);
  EXPECT_GT(dir_snapshot_c::_compare_path(nullptr, rec("a").get()), 0);
}

}  // namespace
