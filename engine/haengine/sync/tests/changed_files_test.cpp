#include "sync/changed_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host_root_fixture.h"
#include "platform/beneath_mount.h"
#include "platform/fault_fs.h"

namespace {

class changed_files_test : public host_root_fixture {
 protected:
  std::string record() const { return _root + "/changed"; }
  std::string text() const {
    std::ifstream in(record(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  using files_t = std::map<uint32_t, std::vector<std::string>>;
};

// A record kept by one run is what the next run reads: durable names, each once.
TEST_F(changed_files_test, names_made_durable_are_read_by_the_next_run_and_forgotten_once_acknowledged) {
  {
    changed_files_c r(record());
    r.load();
    EXPECT_TRUE(r.overflowed()) << "no record yet: the first resynchronisation compares everything";
    r.forget_through(r.noted());  // a first synchronisation ended
    EXPECT_FALSE(r.overflowed());
    r.note(0, "a/one.txt");
    r.note(1, "b");
    r.note(0, "a/one.txt");
    ASSERT_TRUE(r.make_durable());
    // Killed here: nothing more written.
  }
  changed_files_c again(record());
  again.load();
  ASSERT_FALSE(again.overflowed());
  EXPECT_EQ(again.files(), (files_t{{0, {"a/one.txt"}}, {1, {"b"}}}));
  // Every journal noted up to the mark acknowledged; one name noted again after it stays.
  const uint64_t mark = again.noted();
  again.note(1, "b");
  again.note(0, "c");
  ASSERT_TRUE(again.make_durable());
  again.forget_through(mark);
  EXPECT_EQ(again.files(), (files_t{{0, {"c"}}, {1, {"b"}}}));
  // The file may hold forgotten names still: a later run reads a superset, never less.
  changed_files_c third(record());
  third.load();
  const files_t read = third.files();
  EXPECT_EQ(read.at(0).back(), "c");
  EXPECT_EQ(read.at(1), std::vector<std::string>{"b"});
}

// A record that reads as it would be written again (each name once) is kept
// where it is at the next run's start, its data synced: no copy, rename or
// directory sync before the restart's synchronisation. One with names twice is
// written afresh.
TEST_F(changed_files_test, a_record_read_as_it_would_be_written_is_kept_in_place) {
  {
    changed_files_c r(record());
    r.load();
    r.forget_through(r.noted());
    r.note(0, "a/one.txt");
    r.note(1, "b");
    ASSERT_TRUE(r.make_durable());
  }
  const std::string before = text();
  plat::fault_fs_c faults;
  faults.add({plat::fs_step_e::rename, "*", EIO, 1, 0});
  faults.add({plat::fs_step_e::write, "*.tmp", EIO, 1, 0});
  {
    plat::fs_scope_c installed(faults);
    changed_files_c again(record());
    again.load();
    EXPECT_EQ(faults.failures(), 0u);
    ASSERT_FALSE(again.overflowed());
    EXPECT_EQ(again.files(), (files_t{{0, {"a/one.txt"}}, {1, {"b"}}}));
    EXPECT_EQ(text(), before);
    again.note(0, "c");  // appended to the kept file
    ASSERT_TRUE(again.make_durable());
    again.note(0, "c");
    ASSERT_TRUE(again.make_durable());
  }
  changed_files_c third(record());
  third.load();  // "c" twice: written afresh, once
  EXPECT_EQ(third.files(), (files_t{{0, {"a/one.txt", "c"}}, {1, {"b"}}}));
  const std::string now = text();
  EXPECT_EQ(now.find("c\n"), now.rfind("c\n")) << now;
}

// Whatever the file holds, a damaged or hostile record reads as overflowed: the
// whole tree is compared, nothing allocated past the limits.
TEST_F(changed_files_test, a_missing_damaged_or_oversized_record_reads_as_overflowed) {
  const std::string head = "haengine changed files 1\n";
  struct case_s {
    const char* what;
    std::string content;
    bool overflowed;
  } cases[] = {
      {"well formed", head + "F 0 3\nabc\nF 2 5\nd/e/f\n", false},
      {"empty record", head, false},
      {"another header", "haengine changed files 2\nF 0 3\nabc\n", true},
      {"a torn record", head + "F 0 10\nabc", true},
      {"a length past the limit", head + "F 0 99999999999999999999\nabc\n", true},
      {"a root past 32 bits", head + "F 4294967296 1\na\n", true},
      {"a name leaving the root", head + "F 0 5\na/../\n", true},
      {"an absolute name", head + "F 0 2\n/a\n", true},
      {"a NUL in a name", head + std::string("F 0 3\na\0b\n", 11), true},
      {"no newline after a name", head + "F 0 1\nab", true},
      {"an overflow", head + "F 0 1\na\nO\n", true},
      {"too many names", head + "F 0 1\na\nF 0 1\nb\nF 0 1\nc\n", true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(record(), std::ios::binary | std::ios::trunc) << c.content;
    changed_files_c r(record(), {.files = 2, .path_bytes = 64});
    r.load();
    EXPECT_EQ(r.overflowed(), c.overflowed);
    if (!c.overflowed) continue;
    EXPECT_TRUE(r.files().empty());
    // And it says so on disk for the run after.
    changed_files_c next(record(), {.files = 2, .path_bytes = 64});
    next.load();
    EXPECT_TRUE(next.overflowed());
  }
  std::ofstream(record(), std::ios::binary | std::ios::trunc) << head << "F 0 3\nabc\nF 2 5\nd/e/f\n";
  changed_files_c r(record(), {.files = 2, .path_bytes = 64});
  r.load();
  EXPECT_EQ(r.files(), (files_t{{0, {"abc"}}, {2, {"d/e/f"}}}));
}

// Past its limit the record overflows; it comes back only once everything
// noted while it was over, the names it could not keep too, was acknowledged.
TEST_F(changed_files_test, an_overflow_lasts_until_every_name_it_lost_is_acknowledged) {
  changed_files_c r(record(), {.files = 2, .path_bytes = 8});
  r.load();
  r.forget_through(r.noted());
  r.note(0, "a");
  r.note(0, "b");
  EXPECT_FALSE(r.overflowed());
  r.note(0, "c");
  EXPECT_TRUE(r.overflowed());
  ASSERT_TRUE(r.make_durable());
  const uint64_t mark = r.noted();
  r.note(0, "d");  // lost: the record is over its limit
  r.forget_through(mark);
  EXPECT_TRUE(r.overflowed()) << "d was not kept and is not acknowledged";
  r.forget_through(r.noted());
  EXPECT_FALSE(r.overflowed());
  EXPECT_TRUE(r.files().empty());
  // A name that is no plain relative path, or too long, overflows too.
  for (const std::string bad : {"../x", "a//b", "123456789", "./a", ""}) {
    SCOPED_TRACE(bad);
    r.note(0, bad);
    EXPECT_TRUE(r.overflowed());
    r.forget_through(r.noted());
    EXPECT_FALSE(r.overflowed());
  }
  // A journal whose names were not read ends only through a synchronisation.
  r.synchronised(r.noted());  // no longer held: acknowledgements forget
  r.note(0, "a");
  r.acknowledged(r.noted());
  EXPECT_TRUE(r.files().empty());
  r.note_unreadable();
  r.acknowledged(r.noted());
  EXPECT_TRUE(r.overflowed());
  r.synchronised(r.noted());
  EXPECT_FALSE(r.overflowed());
  // While held (journals dropped unacknowledged) acknowledgements forget nothing.
  r.hold();
  r.note(0, "kept");
  r.acknowledged(r.noted());
  EXPECT_EQ(r.files(), (files_t{{0, {"kept"}}}));
  const uint64_t sync_began = r.noted();
  r.note(0, "later");
  r.synchronised(sync_began);
  EXPECT_EQ(r.files(), (files_t{{0, {"later"}}}));
  r.acknowledged(r.noted());
  EXPECT_TRUE(r.files().empty());
  changed_files_c next(record(), {.files = 2, .path_bytes = 8});
  next.load();
  EXPECT_FALSE(next.overflowed());
  // All names together are bounded too.
  changed_files_c small(record() + "2", {.files = 10, .path_bytes = 8, .name_bytes = 10});
  small.load();
  small.synchronised(small.noted());
  small.note(0, "12345");
  small.note(0, "12345");
  small.note(0, "abcde");
  EXPECT_FALSE(small.overflowed());
  small.note(0, "x");
  EXPECT_TRUE(small.overflowed());
}

// A record it cannot write is removed: a restart finds none and compares everything.
TEST_F(changed_files_test, a_record_that_cannot_be_written_is_none) {
  changed_files_c r(_root + "/no/such/dir/changed");
  r.load();
  r.forget_through(r.noted());
  r.note(0, "a");
  EXPECT_FALSE(r.make_durable());
  EXPECT_TRUE(r.overflowed());
  EXPECT_TRUE(r.files().empty());
}

// The capture daemon's mount over a drive breaks when the daemon is lost:
// nothing below it answers, so the record's file there can be neither written
// nor removed, and an older record stays on the disk. Reached beneath the mount
// (as the spool is), the record never meets the break; where it does meet one
// (a spool not held beneath), it is written whole again once the path answers.
// Either way the next run never takes the older file for the whole record.
TEST_F(changed_files_test, a_record_whose_mount_breaks_never_leaves_an_older_record_for_the_next_run) {
  struct case_s {
    const char* what;
    bool held_beneath;
  };
  const case_s cases[] = {{"held beneath the mount", true}, {"reached through the mount", false}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    // "drive" stands for the mount over the directory "disk"; broken, it leads nowhere.
    const std::string disk = _root + "/disk_" + std::to_string(c.held_beneath), drive = disk + ".drive";
    ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((disk + "/spool").c_str(), 0700), 0);
    auto cover = [&](const std::string& target) {
      ::unlink(drive.c_str());
      ASSERT_EQ(::symlink(target.c_str(), drive.c_str()), 0);
    };
    cover(disk);
    if (c.held_beneath)
      plat::hold_beneath_mount(drive + "/spool", ::open((disk + "/spool").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string path = drive + "/spool/12_1.changed";
    {
      changed_files_c r(path);
      r.load();
      r.synchronised(r.noted());
      r.note(0, "a");
      ASSERT_TRUE(r.make_durable());
      cover(_root + "/gone");
      r.synchronised(r.noted());  // a synchronisation's end writes the file afresh
      r.note_unreadable();        // changes the capture lost
      EXPECT_EQ(r.make_durable(), c.held_beneath);
      cover(disk);  // a mount again
      r.note(0, "b");
      EXPECT_TRUE(r.make_durable());
      r.note_unreadable();  // capture ends with the scenario
      EXPECT_TRUE(r.make_durable());
    }
    changed_files_c again(path);
    again.load();
    EXPECT_TRUE(again.overflowed()) << ::testing::PrintToString(again.files());
    if (c.held_beneath) plat::release_beneath_mount(drive + "/spool");
  }
  EXPECT_TRUE(plat::close_unheld_beneath_mounts());
}

// The list a replica takes from its parent: only within its bounds.
TEST(changed_wire, a_parents_list_is_taken_only_within_its_bounds) {
  const std::map<uint32_t, std::vector<std::string>> files = {{0, {"a/b.txt", "c"}}, {3, {"d"}}};
  const std::string wire = changed_wire_n::encode(files);
  EXPECT_EQ(wire, "v1;0:7:a/b.txt0:1:c3:1:d");
  std::map<uint32_t, std::vector<std::string>> out;
  std::string why;
  ASSERT_TRUE(changed_wire_n::decode(wire, &out, &why)) << why;
  EXPECT_EQ(out, files);
  EXPECT_TRUE(changed_wire_n::decode("v1;", &out, &why));
  EXPECT_TRUE(out.empty());
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"no version", "0:1:a"},
      {"another version", "v2;0:1:a"},
      {"a root past the bound", "v1;65535:1:a"},
      {"a length past the name", "v1;0:5:abc"},
      {"a length past 4096", "v1;0:4097:" + std::string(4097, 'a')},
      {"a name leaving the root", "v1;0:4:a/.."},
      {"an absolute name", "v1;0:2:/a"},
      {"an empty name", "v1;0:0:"},
      {"a NUL in a name", std::string("v1;0:3:a\0b", 10)},
      {"no separator", "v1;0;1:a"},
      {"a number without end", "v1;" + std::string(30, '9')},
      {"too long", "v1;" + std::string(changed_wire_n::max_bytes, 'a')},
  };
  for (const auto& c : refused) {
    out = {{9, {"kept"}}};
    EXPECT_FALSE(changed_wire_n::decode(c.text, &out, &why)) << c.what;
    EXPECT_EQ(out.size(), 1u) << c.what << ": untouched";
  }
  // More than the list may carry is not encoded: the tree is compared whole.
  std::map<uint32_t, std::vector<std::string>> many;
  many[0].assign(changed_wire_n::max_names + 1, "n");
  EXPECT_EQ(changed_wire_n::encode(many), "");
}

TEST(changed_subset, keeps_named_entries_what_lies_beneath_and_the_way_to_them) {
  const changed_subset_c only({"d1/d2/f.txt", "named", "top.txt", "d1/d2/f.txt"});
  EXPECT_EQ(only.size(), 3u);
  struct case_s {
    const char* rel;
    bool wanted;
  } cases[] = {
      {"", true},               {"d1", true},           {"d1/d2", true},     {"d1/d2/f.txt", true},
      {"d1/d2/g.txt", false},   {"d1/other", false},    {"d1/d2/f.txt2", false}, {"named", true},
      {"named/x/y", true},      {"named2", false},      {"name", false},     {"top.txt", true},
      {"top.txt/under", true},  {"d", false},           {"d1/d", false},
  };
  for (const case_s& c : cases) EXPECT_EQ(only.wants(c.rel), c.wanted) << c.rel;
}

// A directory only on the way to named entries is not listed: its entries to
// look up are the next parts of the names beneath it; a named directory, or
// one beneath it, is listed whole.
TEST(changed_subset, a_directory_on_the_way_gives_the_entries_to_look_up_instead_of_a_listing) {
  const changed_subset_c only({"d1/d2/f.txt", "d1/d2.c", "d1/d2/g/h", "named", "top.txt", "d1x/y"});
  struct case_s {
    const char* rel;
    bool looked_up;
    std::vector<std::string> entries;
  } cases[] = {
      {"", true, {"d1", "d1x", "named", "top.txt"}},
      {"d1", true, {"d2", "d2.c"}},
      {"d1/d2", true, {"f.txt", "g"}},
      {"d1/d2/g", true, {"h"}},
      {"d1x", true, {"y"}},
      {"other", true, {}},
      {"named", false, {}},
      {"named/x", false, {}},
      {"top.txt", false, {}},
  };
  for (const case_s& c : cases) {
    std::vector<std::string> entries{"stale"};
    EXPECT_EQ(only.entries_of(c.rel, &entries), c.looked_up) << c.rel;
    EXPECT_EQ(entries, c.entries) << c.rel;
  }
}

}  // namespace
