#include "sync/walk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "host_root_fixture.h"
#include "platform/clock.h"
#include "remove_tree.h"
#include "snap_test_support.h"
#include "sync/in_place_mark.h"

namespace {

constexpr const char* word_attribute = "user.zk.attributes";
constexpr uint32_t archive = 0x20, hidden = 0x2;

int64_t real_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class walk_cache_test : public host_root_fixture {
 protected:
  std::string cache() const { return _root + "/walk.cache"; }
  std::string snap(const std::string& name) const { return _root + "/" + name; }
  // A walk of C:/<dir> as a replica's (marks read, small directories shared);
  // the snapshot's bytes.
  std::string walk(const std::string& name, bool with_cache, uint64_t* found = nullptr, bool marks = true,
                   const std::string& dir = "data") {
    dir_snapshot_c s(1, 2, nullptr, 0);
    s.set_path(snap(name));
    s.set_in_place_marks(marks);
    s.set_share_small_dirs(true);
    if (with_cache) s.set_walk_cache(cache());
    EXPECT_TRUE(s.build(("C:/" + dir).c_str(), 0, 0, 0, false, nullptr, false, 13)) << s.error_text();
    if (found) *found = s.walk_cache_found();
    return file_bytes(snap(name));
  }
  void word(const std::string& rel, uint32_t w) {
    ASSERT_EQ(::setxattr(host(rel).c_str(), word_attribute, &w, sizeof w, 0), 0) << rel;
  }
  void mark(const std::string& rel, bool on) {
    const int fd = ::open(host(rel).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << rel;
    EXPECT_TRUE(on ? in_place_mark_n::set(fd) : in_place_mark_n::clear(fd));
    ::close(fd);
  }
  void times(const std::string& rel, int64_t t) {
    const struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host(rel).c_str(), ts, 0), 0);
  }
  // Returns once the file system stamps changes later than any made so far,
  // so that a change after it never shows an earlier walk's change time.
  void next_stamp() {
    const std::string probe = _root + "/probe";
    struct stat first{}, now{};
    std::ofstream(probe) << "a";
    ASSERT_EQ(::stat(probe.c_str(), &first), 0);
    for (int i = 0; i < 100000; ++i) {
      std::ofstream(probe) << i;
      ASSERT_EQ(::stat(probe.c_str(), &now), 0);
      if (now.st_ctim.tv_sec != first.st_ctim.tv_sec || now.st_ctim.tv_nsec != first.st_ctim.tv_nsec) return;
      std::this_thread::yield();
    }
    FAIL() << "the file system's stamps never moved";
  }
  // The tree every case starts from: a file of each kind of facts and 40 left alone.
  void make_tree() {
    plat::make_dirs(host("data/d"));
    plat::make_dirs(host("data/gone/deeper"));
    plat::make_dirs(host("data/zkeep"));
    put("data/f", "content");
    put("data/gone/deeper/x", "x");
    put("data/staged", "staged");
    word("data/f", archive);
    word("data/staged", archive | hidden);
    put("data/marked", "m");
    mark("data/marked", true);
    times("data/f", 1000000);
    for (int i = 0; i < 40; ++i) {
      const std::string rel = "data/zkeep/k" + std::to_string(i);
      put(rel, std::string(size_t(i), 'k'));
      if (i % 2) word(rel, archive);
      if (i % 5 == 0) mark(rel, true);
    }
  }
};

// Each change between two walks: the walk that takes the earlier walk's
// facts gives the records of a walk that reads everything, and the entries
// left alone came from the cache.
TEST_F(walk_cache_test, changes_between_two_walks_give_the_records_of_a_walk_without_the_cache) {
  // Both walks start after every change time the test makes: the cache is
  // trusted for each entry whose status did not change.
  plat::test_clock_c clock(real_wall_ms() + 10'000);
  plat::clock_scope_c installed(clock);
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"the attribute word written", [this] { word("data/f", archive | hidden); }},
      {"the attribute word removed",
       [this] { ASSERT_EQ(::removexattr(host("data/f").c_str(), word_attribute), 0); }},
      {"the mark set", [this] { mark("data/f", true); }},
      {"the mark removed", [this] { mark("data/marked", false); }},
      {"content rewritten with the same size and time, the word with it",
       [this] {
         put("data/f", "CONTENT");
         word("data/f", archive | hidden);
         times("data/f", 1000000);
       }},
      {"replaced by another file of the same name",
       [this] {
         put("data/new", "content");
         word("data/new", hidden);
         times("data/new", 1000000);
         ASSERT_EQ(::rename(host("data/new").c_str(), host("data/f").c_str()), 0);
       }},
      {"removed, then another made under its name (its inode free to reuse)",
       [this] {
         ASSERT_EQ(::unlink(host("data/f").c_str()), 0);
         put("data/f", "content");
         word("data/f", hidden);
         times("data/f", 1000000);
       }},
      {"chmod", [this] { ASSERT_EQ(::chmod(host("data/f").c_str(), 0444), 0); }},
      {"a file of the directory renamed into place",
       [this] {
         ASSERT_EQ(::rename(host("data/staged").c_str(), host("data/f").c_str()), 0);
       }},
      {"a directory's word written", [this] { word("data/d", archive | hidden); }},
      {"a hard link added", [this] {
         ASSERT_EQ(::link(host("data/f").c_str(), host("data/f2").c_str()), 0);
       }},
      {"a directory removed with what it holds",
       [this] { ASSERT_TRUE(ha_test::remove_tree(host("data/gone"))); }},
      {"directories added before and after the others", [this] {
         plat::make_dirs(host("data/a_new/inner"));
         put("data/a_new/inner/n", "n");
         plat::make_dirs(host("data/gone/added"));
         put("data/gone/added/n", "n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ha_test::remove_tree(host("data")));
    ASSERT_TRUE(ha_test::remove_tree(cache()));
    make_tree();
    const std::string before = walk("first.snap", true);
    next_stamp();
    c.change();
    uint64_t found = 0;
    const std::string cached = walk("cached.snap", true, &found);
    const std::string read = walk("read.snap", false);
    EXPECT_EQ(cached, read);
    EXPECT_NE(before, read);  // the change shows in the records
    // The entries left alone and their directory at least.
    EXPECT_GE(found, 41u);
  }
}

// A forged cache stands for a read the earlier walk made before a change
// within the same stamp (which the file system cannot show): only an entry
// changed clearly before that walk began takes it.
TEST_F(walk_cache_test, an_entry_changed_near_the_earlier_walks_start_is_read_again) {
  plat::make_dirs(host("data"));
  put("data/f", "content");
  word("data/f", archive);
  struct stat st{}, root{};
  ASSERT_EQ(::stat(host("data/f").c_str(), &st), 0);
  ASSERT_EQ(::stat(host("data").c_str(), &root), 0);
  const int64_t changed_ms = int64_t(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1'000'000;
  const struct {
    const char* what;
    int64_t earlier_start_ms;  // after the change
    bool taken;
  } cases[] = {
      {"within the stamp's tick of the earlier walk's start", 1, false},
      {"just inside the margin", walk_cache_c::racy_ns / 1'000'000 - 1, false},
      {"after the earlier walk began", -1000, false},
      {"well before the earlier walk began", 10'000, true},
      {"before a start later than this walk's (the clock went back)", 30'000, false},
  };
  plat::test_clock_c clock(changed_ms + 20'000);
  plat::clock_scope_c installed(clock);
  const std::string read = walk("read.snap", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      walk_cache_c forged(cache(), host("data"), true, (changed_ms + c.earlier_start_ms) * 1'000'000);
      forged.open(root);
      forged.enter("", uint64_t(root.st_dev));
      walk_cache_c::facts_s stale;
      stale.has_word = true;
      stale.word = archive | hidden;
      forged.keep(st, stale, false);
      ASSERT_TRUE(forged.finish());
    }
    uint64_t found = 0;
    const std::string cached = walk("cached.snap", true, &found);
    EXPECT_EQ(found, c.taken ? 1u : 0u);
    if (c.taken) {
      EXPECT_NE(cached, read);  // the forged word: the cache was read
    } else {
      EXPECT_EQ(cached, read);
    }
  }
}

// Anything that cannot be the earlier walk's whole file is not used: every
// entry is read, with the same records.
TEST_F(walk_cache_test, a_cache_damaged_missing_or_of_another_walk_is_not_used) {
  plat::test_clock_c clock(real_wall_ms() + 10'000);
  plat::clock_scope_c installed(clock);
  make_tree();
  plat::make_dirs(host("other"));
  put("other/o", "o");
  const std::string read = walk("read.snap", false);
  const auto flip = [](const std::string& path, long at) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, at, at < 0 ? SEEK_END : SEEK_SET);
    const int c = std::fgetc(f);
    std::fseek(f, -1, SEEK_CUR);
    std::fputc(c ^ 0x01, f);
    std::fclose(f);
  };
  const auto size_of = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1L;
  };
  const struct {
    const char* what;
    std::function<void()> earlier;  // writes the cache, then damages it
  } cases[] = {
      {"missing", [this] { ::unlink(cache().c_str()); }},
      {"empty", [this] { ASSERT_EQ(::truncate(cache().c_str(), 0), 0); }},
      {"cut short by a byte",
       [&] { ASSERT_EQ(::truncate(cache().c_str(), size_of(cache()) - 1), 0); }},
      {"cut to its header", [this] { ASSERT_EQ(::truncate(cache().c_str(), 64), 0); }},
      {"a byte of its first directory changed", [&] { flip(cache(), 120); }},
      {"a byte of its last directory changed", [&] { flip(cache(), -30); }},
      {"another format version", [&] { flip(cache(), 8); }},
      {"its end mark changed", [&] { flip(cache(), -1); }},
      {"written by a walk without marks",
       [this] {
         ::unlink(cache().c_str());
         walk("earlier.snap", true, nullptr, false);
       }},
      {"written by a walk of another directory",
       [this] {
         ::unlink(cache().c_str());
         walk("earlier.snap", true, nullptr, true, "other");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(cache().c_str());
    walk("earlier.snap", true);
    c.earlier();
    uint64_t found = 1;
    EXPECT_EQ(walk("cached.snap", true, &found), read);
    if (std::string(c.what).find("last directory") == std::string::npos) {
      EXPECT_EQ(found, 0u);
    } else {
      // The directories before the damage are taken, the last is read.
      EXPECT_GT(found, 0u);
      EXPECT_LT(found, 48u);
    }
    // The walk wrote a whole file again: the next one takes it.
    EXPECT_EQ(walk("again.snap", true, &found), read);
    EXPECT_EQ(found, 48u);
  }
}

// A directory as the earlier walk left it is written again with the sum that
// walk checked, one that changed with a sum of its own: either way the next
// walk takes every entry, and a walk that changed nothing writes the file it
// read but for its start.
TEST_F(walk_cache_test, sections_written_again_keep_sums_the_next_walk_accepts) {
  plat::test_clock_c clock(real_wall_ms() + 10'000);
  plat::clock_scope_c installed(clock);
  make_tree();
  const std::string read = walk("read.snap", false);
  walk("first.snap", true);
  const std::string first = file_bytes(cache());
  uint64_t found = 0;
  EXPECT_EQ(walk("second.snap", true, &found), read);
  EXPECT_EQ(found, 48u);
  const std::string second = file_bytes(cache());
  // The header's start (after magic, version and marks) and the header's sum differ.
  ASSERT_EQ(first.size(), second.size());
  ASSERT_GT(first.size(), 49u);
  uint32_t walked = 0;
  for (int i = 0; i < 4; ++i) walked |= uint32_t(uint8_t(first[37 + i])) << (8 * i);
  const size_t sum_at = 41 + walked;
  ASSERT_LT(sum_at + 8, first.size());
  EXPECT_EQ(first.substr(0, 13), second.substr(0, 13));
  EXPECT_EQ(first.substr(21, sum_at - 21), second.substr(21, sum_at - 21));
  EXPECT_EQ(first.substr(sum_at + 8), second.substr(sum_at + 8));

  const struct {
    const char* what;
    std::function<void()> change;
    uint64_t found;  // by the walk after the change (a directory whose names changed is read too)
    uint64_t entries;
  } cases[] = {
      {"nothing", [] {}, 48, 48},
      {"a file of the root changed", [this] { ASSERT_EQ(::chmod(host("data/f").c_str(), 0600), 0); }, 47, 48},
      {"a file of a directory changed", [this] { word("data/zkeep/k3", hidden); }, 47, 48},
      {"a file added", [this] { put("data/zkeep/new", "n"); }, 47, 49},
      {"a file removed", [this] { ASSERT_EQ(::unlink(host("data/zkeep/k7").c_str()), 0); }, 47, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    next_stamp();
    c.change();
    const std::string now = walk("now.snap", false);
    EXPECT_EQ(walk("changed.snap", true, &found), now);
    EXPECT_EQ(found, c.found);
    // Every section the walk after the change wrote reads back whole.
    uint64_t missed = 0;
    {
      dir_snapshot_c s(1, 2, nullptr, 0);
      s.set_path(snap("again.snap"));
      s.set_in_place_marks(true);
      s.set_share_small_dirs(true);
      s.set_walk_cache(cache());
      ASSERT_TRUE(s.build("C:/data", 0, 0, 0, false, nullptr, false, 13)) << s.error_text();
      found = s.walk_cache_found();
      missed = s.walk_cache_read();
      EXPECT_EQ(file_bytes(snap("again.snap")), now);
    }
    EXPECT_EQ(missed, 0u);
    EXPECT_EQ(found, c.entries);
  }
}

}  // namespace

namespace {

// A walk's new file left by an engine that ended during the walk goes with
// the next walk; one of a live process stays.
TEST_F(walk_cache_test, new_files_of_ended_walks_are_removed) {
  plat::make_dirs(host("data"));
  put("data/f", "f");
  const std::string ended = cache() + ".new2147483647_1", live = cache() + ".new" + std::to_string(::getppid()) + "_1";
  std::ofstream(ended) << "x";
  std::ofstream(live) << "x";
  walk("s.snap", true);
  EXPECT_FALSE(exists(ended));
  EXPECT_TRUE(exists(live));
  EXPECT_TRUE(exists(cache()));
}

}  // namespace
