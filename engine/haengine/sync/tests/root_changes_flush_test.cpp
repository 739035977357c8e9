// The flush before a replica reports a root synchronised makes durable what
// changed beneath the root since the synchronisation began, and no more; what
// it cannot sync entry by entry, a clock gone back, or a host with little left
// to write takes the whole file system's sync; a failed sync is an error.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fs_probe.h"
#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "platform/open_file_limit.h"
#include "sync/in_place_mark.h"
#include "sync/root_flush.h"
#include "wait_for.h"

namespace {

class root_changes_flush_test : public host_root_fixture {
 protected:
  // Untouched entries, then the point the synchronisation "began" at, well
  // past their status-change times (the flush allows for a coarse clock).
  void SetUp() override {
    host_root_fixture::SetUp();
    put("r/old.txt", "old");
    plat::make_dirs(host("r/kept"));
    put("r/kept/a", "a");
    plat::make_dirs(host("r/touched"));
    put("r/touched/b", "b");
    const int64_t written = sync_flush_n::changes_clock_ns();
    ASSERT_TRUE(ha_test::wait_for([&] { return sync_flush_n::changes_clock_ns() > written + 200000000; }));
    since = sync_flush_n::changes_clock_ns();
    char real[PATH_MAX] = {};
    ASSERT_NE(::realpath(host("r").c_str(), real), nullptr);
    root = real;
  }
  // The durable steps of one flush, sorted (they run on several threads).
  std::vector<std::string> flush(bool expect_ok = true, int64_t from = 0, uint64_t whole_below = 0,
                                 const std::vector<std::string>* names = nullptr, bool beneath = true) {
    fs_probe_c probe;
    bool ok;
    {
      plat::fs_scope_c scope(probe);
      ok = sync_flush_n::flush_root_changes("C:/r", from ? from : since, whole_below, names, beneath);
    }
    EXPECT_EQ(ok, expect_ok);
    std::vector<std::string> seen = probe.durable();
    std::sort(seen.begin(), seen.end());
    return seen;
  }
  int64_t since = 0;
  std::string root;
};

TEST_F(root_changes_flush_test, OnlyWhatChangedSinceTheStartIsSynced) {
  put("r/new.txt", "new");
  put("r/touched/b", "b again");
  plat::make_dirs(host("r/made"));
  put("r/made/c", "c");
  ASSERT_EQ(::chmod(host("r/kept").c_str(), 0700), 0);  // attributes only
  // A few changes go entry by entry however little the host has left to write.
  EXPECT_EQ(flush(true, 0, UINT64_MAX), (std::vector<std::string>{
                         "sync " + root + "/made/c", "sync " + root + "/new.txt", "sync " + root + "/touched/b",
                         "sync_dir " + root, "sync_dir " + root + "/kept", "sync_dir " + root + "/made"}));
}

// After a walk of a record's names the flush looks at those alone: a named
// entry, all beneath a named directory, the directories on the way; a change
// elsewhere is not the synchronisation's, and a named entry gone is none.
TEST_F(root_changes_flush_test, AFlushOfNamedEntriesSyncsTheirChangesAndNoOthers) {
  put("r/touched/old", "old");
  const int64_t written = sync_flush_n::changes_clock_ns();
  ASSERT_TRUE(ha_test::wait_for([&] { return sync_flush_n::changes_clock_ns() > written + 200000000; }));
  since = sync_flush_n::changes_clock_ns();
  put("r/new.txt", "new");
  put("r/touched/b", "b again");
  ASSERT_EQ(::unlink(host("r/touched/old").c_str()), 0);
  plat::make_dirs(host("r/made/sub"));
  put("r/made/sub/c", "c");
  put("r/other.txt", "not named");
  ASSERT_EQ(::chmod(host("r/kept").c_str(), 0700), 0);
  const std::vector<std::string> names = {"gone/x", "made", "made/sub/c", "new.txt", "touched/b", "touched/old"};
  EXPECT_EQ(flush(true, 0, 0, &names),
            (std::vector<std::string>{"sync " + root + "/made/sub/c", "sync " + root + "/new.txt",
                                      "sync " + root + "/touched/b", "sync_dir " + root, "sync_dir " + root + "/made",
                                      "sync_dir " + root + "/made/sub", "sync_dir " + root + "/touched"}));
}

// The job executor's own record names every entry it wrote: a named directory
// is looked at alone (what changed beneath it unnamed is not this
// synchronisation's), the directories on the way as before, a name given twice
// synced once.
TEST_F(root_changes_flush_test, AFlushOfWrittenEntriesLooksAtNamedDirectoriesAlone) {
  put("r/new.txt", "new");
  put("r/touched/b", "b again");
  plat::make_dirs(host("r/made/sub"));
  put("r/made/sub/c", "c");
  put("r/made/unnamed", "not named");
  ASSERT_EQ(::chmod(host("r/kept").c_str(), 0700), 0);
  put("r/kept/a", "changed, not named");
  struct case_s {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> synced;  // relative to the root, sorted
  };
  const std::vector<case_s> cases = {
      {"a directory named alone", {"kept"}, {"sync_dir ", "sync_dir /kept"}},
      {"a file beneath a named directory",
       {"made", "made/sub/c", "made/sub/c"},
       {"sync /made/sub/c", "sync_dir ", "sync_dir /made", "sync_dir /made/sub"}},
      {"files of unchanged directories", {"new.txt", "touched/b"},
       {"sync /new.txt", "sync /touched/b", "sync_dir "}},
      {"nothing written", {}, {"sync_dir "}},
      {"a name gone", {"gone/x"}, {"sync_dir "}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> want;
    for (const std::string& e : c.synced) {
      const size_t cut = e.find(' ') + 1;
      want.push_back(e.substr(0, cut) + root + e.substr(cut));
    }
    EXPECT_EQ(flush(true, 0, 0, &c.names, false), want);
  }
}

// The walk shares large directories' names out in parts over its threads: a
// change in any part, first or last, and beneath, is found.
TEST_F(root_changes_flush_test, EveryChangeOfLargeAndDeepDirectoriesIsFound) {
  const auto name = [](int i) { return "r/big/" + std::to_string(i); };
  plat::make_dirs(host("r/big/sub/deep"));
  for (int i = 0; i < 700; ++i) put(name(i), "x");
  for (int i = 0; i < 300; ++i) put("r/big/sub/deep/" + std::to_string(i), "y");
  const int64_t written = sync_flush_n::changes_clock_ns();
  ASSERT_TRUE(ha_test::wait_for([&] { return sync_flush_n::changes_clock_ns() > written + 200000000; }));
  since = sync_flush_n::changes_clock_ns();
  std::vector<std::string> want;
  for (int i : {0, 255, 256, 257, 511, 512, 699}) {
    put(name(i), "changed");
    want.push_back("sync " + root + "/big/" + std::to_string(i));
  }
  put("r/big/sub/deep/299", "changed");
  want.push_back("sync " + root + "/big/sub/deep/299");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(flush(), want);
}

TEST_F(root_changes_flush_test, WhatCannotBeSyncedAloneAClockGoneBackOrLittleUnwrittenTakesTheFileSystemsSync) {
  struct case_s {
    const char* name;
    bool link;
    int64_t ahead_ns;      // since set this far past now
    uint64_t whole_below;  // the host's unwritten bytes below which one sync is cheaper
  } cases[] = {{"a new link", true, 0, 0},
               {"the clock gone back", false, int64_t(3600) * 1000000000, 0},
               {"many changes and little unwritten on the host", false, 0, UINT64_MAX}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      ASSERT_EQ(::symlink("old.txt", host("r/link").c_str()), 0);
      put("r/new.txt", "new");
    }
    if (c.whole_below) {
      plat::make_dirs(host("r/many"));
      for (int i = 0; i < 300; ++i) put("r/many/" + std::to_string(i), "x");
    }
    // One sync of the file system (seen as its directory's) and nothing else.
    EXPECT_EQ(flush(true, c.ahead_ns ? sync_flush_n::changes_clock_ns() + c.ahead_ns : 0, c.whole_below),
              (std::vector<std::string>{"sync_dir " + root}));
  }
}

// Files given to the syncer as they are written are synced by their
// descriptors and closed; a root's wait ends once its own are on disk and
// answers the first failed sync of them, at every wait after too (the root's
// end flushed again must not pass), another root's unaffected. Each one's
// write-back begins as it is given, before its sync; a failed one is only a
// lost head start, never the root's failure.
TEST_F(root_changes_flush_test, TheSyncerSyncsEachRootsFilesAndAnswersTheirFailure) {
  put("r/new.txt", "new");
  put("r/touched/b", "b again");
  put("r/kept/a", "a again");
  fs_probe_c probe;
  probe.add({plat::fs_step_e::sync, "*/touched/b", EIO, 1, 1});
  probe.add({plat::fs_step_e::writeback, "*/kept/a", EIO, 1, 0});
  std::mutex steps_lock;
  std::vector<std::string> steps;  // write-backs and syncs, in order
  probe.before = [&](plat::fs_step_e step, const std::string& path) {
    if (step != plat::fs_step_e::writeback && step != plat::fs_step_e::sync) return;
    std::lock_guard<std::mutex> hold(steps_lock);
    steps.push_back(std::string(plat::fs_step_name(step)) + " " + path);
  };
  std::vector<int> fds;
  {
    plat::fs_scope_c scope(probe);
    sync_flush_n::file_syncer_c syncer(2);
    EXPECT_EQ(syncer.wait(0), 0);  // nothing given
    for (const auto& [root, f] : std::vector<std::pair<uint64_t, const char*>>{
             {0, "r/new.txt"}, {0, "r/touched/b"}, {1, "r/kept/a"}}) {
      fds.push_back(::open(host(f).c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_GE(fds.back(), 0);
      EXPECT_TRUE(syncer.give(root, fds.back()));
    }
    EXPECT_EQ(syncer.wait(1), 0);
    EXPECT_EQ(syncer.wait(0), EIO);
    EXPECT_EQ(syncer.wait(0), EIO);
  }
  for (int fd : fds) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "left open";
  std::vector<std::string> seen = probe.durable();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"sync " + root + "/kept/a", "sync " + root + "/new.txt",
                                            "sync " + root + "/touched/b"}));
  for (const char* f : {"/kept/a", "/new.txt", "/touched/b"}) {
    SCOPED_TRACE(f);
    const auto began = std::find(steps.begin(), steps.end(), "writeback " + root + f);
    ASSERT_NE(began, steps.end());
    EXPECT_NE(std::find(began, steps.end(), "sync " + root + f), steps.end()) << "synced before its write-back";
  }
}

TEST_F(root_changes_flush_test, AFailedSyncFailsTheFlushAndAMissingRootHasNothingToFlush) {
  put("r/new.txt", "new");
  fs_probe_c probe;
  probe.add({plat::fs_step_e::sync, "*/new.txt", EIO, 1, 0});
  {
    plat::fs_scope_c scope(probe);
    errno = 0;
    EXPECT_FALSE(sync_flush_n::flush_root_changes("C:/r", since, 0));
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(sync_flush_n::flush_root_changes("C:/missing", since, 0));
  }
}

}  // namespace

namespace {

using file_syncer_test = host_root_fixture;

// The descriptors the syncer holds stay a small part of what the process may
// open, whatever the host allows, so that they never starve the jobs' opens.
TEST_F(file_syncer_test, HoldsAQuarterOfTheOpenFileLimitAtMost) {
  const size_t own = plat::open_file_limit();
  EXPECT_LE(sync_flush_n::file_syncer_c::waiting_bound(), std::max<size_t>(own / 4, 1));
  EXPECT_LE(sync_flush_n::file_syncer_c::waiting_bound(), sync_flush_n::file_syncer_c::most_waiting);
  for (const auto& [limit, bound] : std::vector<std::pair<size_t, size_t>>{{8, 2}, {3, 1}, {400, 100}}) {
    std::ofstream(plat::host_path(plat::open_files_file_name)) << "limit = " << limit << "\n";
    EXPECT_EQ(sync_flush_n::file_syncer_c::waiting_bound(), bound) << limit;
  }
}

using unflushed_test = host_root_fixture;

// A synchronisation that never reached its flush (stopped, or its process
// killed) leaves its start kept: the next one flushes from there, until a
// flush of every root ends it; each scenario keeps its own.
TEST_F(unflushed_test, TheFirstUnflushedStartIsKeptUntilItsFlushEnds) {
  const int64_t first = sync_flush_n::begin_unflushed(7);
  ASSERT_GT(first, 0);
  EXPECT_EQ(sync_flush_n::begin_unflushed(7), first);  // a restart, or a later run after a stop
  const int64_t other = sync_flush_n::begin_unflushed(8);
  EXPECT_GE(other, first);
  sync_flush_n::end_unflushed(7);
  const int64_t again = sync_flush_n::begin_unflushed(7);
  EXPECT_GE(again, other);
  EXPECT_NE(again, first);
  EXPECT_EQ(sync_flush_n::begin_unflushed(8), other);
}

// Files about to be written over in place are kept in the record, on disk
// before the answer; a start that finds them there (the flush never came)
// marks each file beneath its root before anything else, so the next walk
// reports them changed. A name reached through a link, one gone and an entry
// cut by the crash mark nothing; after the flush's end nothing is marked.
TEST_F(unflushed_test, FilesKeptForWritingOverAreMarkedAtTheStartAfterACrash) {
  for (const char* d : {"r/sub", "outside"}) plat::make_dirs(host(d));
  put("r/a", "a");
  put("r/sub/b", "b");
  put("outside/c", "c");
  ASSERT_EQ(::symlink(host("outside").c_str(), host("r/link").c_str()), 0);
  const std::vector<std::string> names{"a", "sub/b", "link/c", "gone"};
  EXPECT_FALSE(sync_flush_n::keep_in_place(7, host("r"), names));  // no record yet
  const int64_t first = sync_flush_n::begin_unflushed(7);
  ASSERT_GT(first, 0);
  fs_probe_c probe;
  {
    plat::fs_scope_c scope(probe);
    EXPECT_TRUE(sync_flush_n::keep_in_place(7, host("r"), names));
  }
  ASSERT_EQ(probe.durable().size(), 1u);
  EXPECT_EQ(probe.durable()[0].rfind("sync ", 0), 0u);
  for (const char* f : {"r/a", "r/sub/b"}) EXPECT_FALSE(in_place_mark_n::is_marked(host(f).c_str())) << f;
  {
    std::ofstream cut(_root + "/sync_flush/unflushed_7", std::ios::app | std::ios::binary);
    cut << host("r") << '\0' << "su";
  }
  EXPECT_EQ(sync_flush_n::begin_unflushed(7), first);  // the start after a crash
  for (const char* f : {"r/a", "r/sub/b"}) EXPECT_TRUE(in_place_mark_n::is_marked(host(f).c_str())) << f;
  EXPECT_FALSE(in_place_mark_n::is_marked(host("outside/c").c_str()));
  sync_flush_n::end_unflushed(7);
  put("r/d", "d");
  ASSERT_GT(sync_flush_n::begin_unflushed(7), 0);
  EXPECT_FALSE(in_place_mark_n::is_marked(host("r/d").c_str()));
}

// What may not have kept the names answers false, so that the files are
// emptied before their writes instead: a record whose write or sync fails,
// names past the bound. Names written but not synced stay for the next start
// (another applier's may follow them), which only marks them.
TEST_F(unflushed_test, NamesNotKeptOnDiskAreRefused) {
  plat::make_dirs(host("r"));
  put("r/a", "a");
  struct case_s {
    const char* what;
    plat::fs_step_e step;
    int error;
    size_t name_bytes;
    bool marked_later;
  };
  const case_s cases[] = {
      {"write fails", plat::fs_step_e::write, ENOSPC, 1, false},
      {"sync fails", plat::fs_step_e::sync, EIO, 1, true},
      {"past the bound", plat::fs_step_e::change, 0, sync_flush_n::max_kept_in_place, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(sync_flush_n::begin_unflushed(9), 0);
    fs_probe_c probe;
    if (c.error) probe.add({c.step, "*/sync_flush/*", c.error, 1, 0});
    const std::string name = c.name_bytes > 1 ? std::string(c.name_bytes, 'n') : "a";
    {
      plat::fs_scope_c scope(probe);
      EXPECT_FALSE(sync_flush_n::keep_in_place(9, host("r"), {name, "a"}));
    }
    sync_flush_n::begin_unflushed(9);
    EXPECT_EQ(in_place_mark_n::is_marked(host("r/a").c_str()), c.marked_later);
    sync_flush_n::end_unflushed(9);
    ASSERT_EQ(::removexattr(host("r/a").c_str(), in_place_mark_n::attribute), c.marked_later ? 0 : -1);
  }
}

// The start given first and written after, as a replica's start keeps it beside
// its walk: nothing is kept until the write, a kept or unreadable record is
// given as begin_unflushed gives it, and a write that fails says so (the roots
// are then flushed whole).
TEST_F(unflushed_test, TheStartIsGivenFirstAndKeptOnlyOnceWritten) {
  const std::string dir = _root + "/sync_flush";
  const struct {
    const char* name;
    std::function<void()> before;  // the host as the start finds it
    bool kept;                     // a record is there
    int64_t given;                 // the time given when kept (0: the one written before)
    bool writes;                   // keep_unflushed succeeds
  } cases[] = {
      {"none", [] {}, false, 0, true},
      {"kept", [] { ASSERT_TRUE(sync_flush_n::keep_unflushed(5, 1234)); }, true, 1234, true},
      {"unreadable", [&] { plat::make_dirs(dir); std::ofstream(dir + "/unflushed_5") << "x"; }, true, 1, true},
      {"no folder can be made", [&] { std::ofstream(dir) << "a file where the folder goes"; }, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    c.before();
    bool kept = !c.kept;
    const int64_t since = sync_flush_n::unflushed_since(5, &kept);
    EXPECT_EQ(kept, c.kept);
    if (c.kept) {
      EXPECT_EQ(since, c.given);
      EXPECT_EQ(sync_flush_n::begin_unflushed(5), since);
      continue;
    }
    ASSERT_GT(since, 0);
    // Given, not yet kept: a start meanwhile finds none.
    bool again = true;
    sync_flush_n::unflushed_since(5, &again);
    EXPECT_FALSE(again);
    EXPECT_EQ(sync_flush_n::keep_unflushed(5, since), c.writes);
    const int64_t next = sync_flush_n::unflushed_since(5, &again);
    EXPECT_EQ(again, c.writes);
    if (c.writes) EXPECT_EQ(next, since);
    if (!c.writes) EXPECT_EQ(sync_flush_n::begin_unflushed(5), 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
