/*
 * Executes journal events against real directories and checks the resulting files, the open-file
 * count, the observer's records and the error codes. Table-driven tests run their steps in order
 * on one tree, so later steps build on earlier ones. Writes leave their file open in the executor;
 * a close event, a flush after idle time, a failure or a replacement of the name lets it go. Other
 * tests use mounts, injected write errors and a blocked write to reach the failure and threading
 * behaviour.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "executor_fixture.h"
#include "platform/fault_fs.h"
#include "platform/win_error.h"
#include "scenario_conf/vkf_rows.h"

namespace executor_test {
namespace {

// 2025-01-01 as a Windows file time.
constexpr uint64_t replicated_time = 133801632000000000ull;
// The same moment in Unix seconds: 133801632000000000 / 10000000 is 13380163200 seconds since
// 1601, and taking away the 11644473600 seconds up to 1970 gives 1735689600.
constexpr int64_t replicated_unix = 1735689600;

class executor_operations_test : public executor_fixture_c {};

// One row of a table: the event is built when the row runs, so it may prepare files first, and the
// check looks at the tree right after it.
struct step_s {
  const char* what;
  std::function<journal_event_c*()> event;
  bool result;
  std::function<void()> check;
};

TEST_F(executor_operations_test, EveryEventTypeOnARealTree) {
  // Owns the events for the whole test, because the rows hand out plain pointers.
  std::vector<std::unique_ptr<journal_event_c>> keep;
  // Generic, so it accepts a unique_ptr to any event type. The pointer is read before the move,
  // which leaves p empty.
  auto hold = [&keep](auto p) {
    journal_event_c* e = p.get();
    keep.emplace_back(std::move(p));
    return e;
  };
  const std::vector<step_s> steps = {
      {"create a directory", [&] { return hold(create_ev("docs", 1, mode_dir)); }, true,
       [&] { EXPECT_TRUE(S_ISDIR(stat_of(d_path("docs")).st_mode)); }},
      {"create a file", [&] { return hold(create_ev("/docs/a.txt", 1, mode_file)); }, true,
       [&] { EXPECT_EQ(read_file(d_path("docs/a.txt")), ""); }},
      {"write", [&] { return hold(write_ev("/docs/a.txt", 1, 0, "hello world")); }, true,
       [&] { EXPECT_EQ(read_file(d_path("docs/a.txt")), "hello world"); }},
      {"write at an offset", [&] { return hold(write_ev("/docs/a.txt", 1, 6, "WORLD")); }, true,
       [&] { EXPECT_EQ(read_file(d_path("docs/a.txt")), "hello WORLD"); }},
      {"truncate",
       [&] {
         auto e = named<truncate_event_c>("/docs/a.txt", 1);
         // Cuts "hello WORLD" down to its first five bytes.
         e->new_length = 5;
         return hold(std::move(e));
       },
       true, [&] { EXPECT_EQ(read_file(d_path("docs/a.txt")), "hello"); }},
      {"zero a range",
       [&] {
         auto e = named<set_zero_data_event_c>("/docs/a.txt", 1);
         e->zero_offset = 1;
         // The end is exclusive: offsets 1 and 2 become zero, and the "l" at offset 3 stays.
         e->zero_end = 3;
         return hold(std::move(e));
       },
       true, [&] { EXPECT_EQ(read_file(d_path("docs/a.txt")), std::string("h\0\0lo", 5)); }},
      {"close with the replicated time",
       [&] {
         auto e = named<close_event_c>("/docs/a.txt", 1);
         // The file is still open from the writes; the close has to set this time and also release
         // the descriptor.
         e->time = replicated_time;
         return hold(std::move(e));
       },
       true,
       [&] {
         EXPECT_EQ(stat_of(d_path("docs/a.txt")).st_mtim.tv_sec, replicated_unix);
         EXPECT_EQ(event_executor_c::process_open_file_count(), 0);
       }},
      {"read-only",
       [&] {
         auto e = named<change_attributes_event_c>("/docs/a.txt", 1);
         e->mode = mode_readonly;
         return hold(std::move(e));
       },
       true, [&] { EXPECT_EQ(stat_of(d_path("docs/a.txt")).st_mode & 0222, 0u); }},
      {"rename",
       [&] {
         auto e = named<rename_event_c>("/docs/a.txt", 1);
         e->set_second_name("/docs/b.txt", 1);
         return hold(std::move(e));
       },
       true,
       [&] {
         EXPECT_FALSE(present(d_path("docs/a.txt")));
         EXPECT_EQ(read_file(d_path("docs/b.txt")), std::string("h\0\0lo", 5));
       }},
      {"hard link",
       [&] {
         // Here the first name is the new link and the second the existing file. Events written on
         // Windows carry them the other way round, which a later test covers.
         auto e = named<hardlink_event_c>("/docs/c.txt", 1);
         e->set_second_name("/docs/b.txt", 1);
         return hold(std::move(e));
       },
       true,
       [&] {
         EXPECT_EQ(stat_of(d_path("docs/c.txt")).st_ino, stat_of(d_path("docs/b.txt")).st_ino);
         EXPECT_EQ(stat_of(d_path("docs/b.txt")).st_nlink, 2u);
       }},
      {"a file on the other drive", [&] { return hold(create_ev("/top.txt", 0, mode_file)); }, true,
       [&] { EXPECT_TRUE(present(c_path("top.txt"))); }},
      {"a symbolic link is data",
       [&] {
         auto e = named<set_reparse_point_c>("/docs/lnk", 1);
         e->tag = set_reparse_point_c::tag_symlink;
         // The target leads out of the root, yet it is stored as given, because making a link does
         // not follow it.
         e->target << "../../../outside";
         return hold(std::move(e));
       },
       true,
       [&] {
         char target[64] = {};
         // readlink adds no terminator. The buffer is zeroed and one byte is held back, so the
         // text always ends.
         ASSERT_GT(::readlink(d_path("docs/lnk").c_str(), target, sizeof target - 1), 0);
         EXPECT_STREQ(target, "../../../outside");
       }},
      {"a device node makes nothing", [&] { return hold(create_ev("/docs/dev", 1, mode_file | 0x8000000)); }, true,
       [&] { EXPECT_FALSE(present(d_path("docs/dev"))); }},
      {"remove a file", [&] { return hold(std::make_unique<remove_event_c>("/docs/c.txt", 1)); }, true,
       [&] { EXPECT_FALSE(present(d_path("docs/c.txt"))); }},
      {"remove a directory",
       [&] {
         auto e = std::make_unique<remove_event_c>("/docs", 1);
         // The directory still holds b.txt and lnk at this point, so the remove has to take its
         // contents along.
         e->directory = 1;
         return hold(std::move(e));
       },
       true, [&] { EXPECT_FALSE(present(d_path("docs"))); }},
  };
  // The order matters: each row expects the tree as the rows before it left it.
  for (const step_s& s : steps) {
    SCOPED_TRACE(s.what);
    journal_event_c* e = s.event();
    EXPECT_EQ(e->execute(ex.get()), s.result) << ex->last_error();
    s.check();
  }
  // The writes' file was opened once and told as such.
  EXPECT_EQ(observed.count(1), 1);
}

TEST_F(executor_operations_test, WhatChangesNothing) {
  // A Write without data opens nothing.
  auto empty = write_ev("/quiet.txt", 1, 0, "");
  // Success without a file: the event counts as done although it created nothing.
  EXPECT_TRUE(empty->execute(ex.get()));
  EXPECT_FALSE(present(d_path("quiet.txt")));
  EXPECT_EQ(event_executor_c::process_open_file_count(), 0);
  // An Open of an existing file changes nothing and tells nobody.
  std::ofstream(d_path("there.txt")) << "kept";
  ::utimensat(AT_FDCWD, d_path("there.txt").c_str(), nullptr, 0);
  // Read after the time was set to now, as the value to compare with.
  const struct stat before = stat_of(d_path("there.txt"));
  auto o = std::make_unique<open_event_c>("/there.txt", 1);
  EXPECT_TRUE(o->execute(ex.get()));
  EXPECT_EQ(read_file(d_path("there.txt")), "kept");
  // Nanoseconds are compared, so a touch within the same second would be noticed as well.
  EXPECT_EQ(stat_of(d_path("there.txt")).st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(observed.seen.empty());
  // An Open of a missing file makes it.
  auto made = std::make_unique<open_event_c>("/new.txt", 1);
  EXPECT_TRUE(made->execute(ex.get()));
  EXPECT_TRUE(present(d_path("new.txt")));
  // The open event makes the file but does not keep it open, unlike a write.
  EXPECT_EQ(event_executor_c::process_open_file_count(), 0);
  // Removing what is not there succeeds and is still told.
  observed.seen.clear();
  auto gone = std::make_unique<remove_event_c>("/never.txt", 1);
  EXPECT_TRUE(gone->execute(ex.get()));
  ASSERT_EQ(observed.count(5), 1);
  // With "KeepFilesDuringReplication" nothing is removed.
  set_host_flag(host_row::keep_files_during_replication, true);
  auto kept = std::make_unique<remove_event_c>("/there.txt", 1);
  EXPECT_TRUE(kept->execute(ex.get()));
  // The event reports success although the file stays.
  EXPECT_TRUE(present(d_path("there.txt")));
}

TEST_F(executor_operations_test, FilesStayOpenAndKeepWhatTheJournalSays) {
  std::ofstream(d_path("ro.txt")) << "0123456789";
  // The executor has to write to a file that has no write permission, and must leave that mode as
  // it was.
  ASSERT_EQ(::chmod(d_path("ro.txt").c_str(), 0444), 0);
  auto w1 = write_ev("/ro.txt", 1, 0, "ab");
  // Only the first write carries a time; the second must not make the executor forget it.
  w1->time = replicated_time;
  ASSERT_TRUE(w1->execute(ex.get()));
  auto w2 = write_ev("/ro.txt", 1, 2, "cd");
  ASSERT_TRUE(w2->execute(ex.get()));
  EXPECT_EQ(event_executor_c::process_open_file_count(), 1);
  EXPECT_EQ(observed.count(1), 1);
  // Read-only on disk while open and after.
  EXPECT_EQ(stat_of(d_path("ro.txt")).st_mode & 0777, 0444u);
  // "ab" at offset 0 and "cd" at offset 2 replace the first four of ten digits, and the rest
  // stays, so opening did not truncate.
  EXPECT_EQ(read_file(d_path("ro.txt")), "abcd456789");

  // Idle for "KeepOpenfileSec" (60): closed, told by name relative to its root.
  auto other = write_ev("/sub/busy.txt", 1, 0, "x");
  g_clock_ms += 30'000;
  ASSERT_TRUE(other->execute(ex.get()));
  g_clock_ms += 35'000;
  observed.seen.clear();
  // By now ro.txt has been idle for 65 seconds and busy.txt for 35, so only the first is past the
  // 60.
  ex->flush_open_files();
  ASSERT_EQ(observed.count(4), 1);
  // The name is told without the leading slash the event had.
  EXPECT_EQ(observed.seen[0].name, "ro.txt");
  EXPECT_EQ(observed.seen[0].root, 1);
  EXPECT_EQ(event_executor_c::process_open_file_count(), 1);
  // Closing sets the time from the first write, not that of the last change on disk.
  EXPECT_EQ(stat_of(d_path("ro.txt")).st_mtim.tv_sec, replicated_unix);
  EXPECT_EQ(stat_of(d_path("ro.txt")).st_mode & 0777, 0444u);
  // busy.txt has now been idle for 95 seconds and goes as well.
  g_clock_ms += 60'000;
  ex->flush_open_files();
  EXPECT_EQ(observed.seen.back().name, "sub/busy.txt");
  EXPECT_EQ(event_executor_c::process_open_file_count(), 0);
}

// The time a journal gave a file that stays open is put back after each
// journal, also when a later change without a time moved it to now.
TEST_F(executor_operations_test, AnOpenFileGetsItsJournalTimeBackAfterEveryChange) {
  auto first = write_ev("/kept.txt", 1, 0, "0123456789");
  first->time = replicated_time;
  ASSERT_TRUE(first->execute(ex.get()));
  // No time has passed on the test clock, so this flush puts the time back without closing the
  // file.
  ex->flush_open_files();
  ASSERT_EQ(stat_of(d_path("kept.txt")).st_mtim.tv_sec, replicated_unix);
  struct change_s {
    const char* what;
    // Each change is built when it is run, from a function, like the rows above.
    std::function<std::unique_ptr<journal_event_c>()> event;
  };
  const std::vector<change_s> changes = {
      {"a write without a time", [&]() -> std::unique_ptr<journal_event_c> { return write_ev("/kept.txt", 1, 2, "ab"); }},
      {"a truncation without a time",
       [&]() -> std::unique_ptr<journal_event_c> {
         auto e = named<truncate_event_c>("/kept.txt", 1);
         e->new_length = 8;
         return e;
       }},
      {"a zeroed range without a time",
       [&]() -> std::unique_ptr<journal_event_c> {
         auto e = named<set_zero_data_event_c>("/kept.txt", 1);
         e->zero_offset = 1;
         e->zero_end = 3;
         return e;
       }},
  };
  for (const change_s& c : changes) {
    SCOPED_TRACE(c.what);
    // A change of another file in the same journal leaves this one alone.
    ASSERT_TRUE(write_ev("/other.txt", 1, 0, "x")->execute(ex.get()));
    ASSERT_TRUE(c.event()->execute(ex.get()));
    // Shows that the change really moved the time to now; otherwise the check after the flush
    // would prove nothing.
    EXPECT_NE(stat_of(d_path("kept.txt")).st_mtim.tv_sec, replicated_unix);
    ex->flush_open_files();
    EXPECT_EQ(stat_of(d_path("kept.txt")).st_mtim.tv_sec, replicated_unix);
    // Both files are still open, so the time was set on an open file and not by closing it.
    EXPECT_EQ(event_executor_c::process_open_file_count(), 2);
  }
}

TEST_F(executor_operations_test, AVanishedDriveStopsTheJournal) {
  // Rewrites the volume table without D:, the drive of root 1, while the executor is already
  // running.
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n";
  auto w = write_ev("/f.txt", 1, 0, "data");
  EXPECT_FALSE(w->execute(ex.get()));
  // 15 is the Windows code for an invalid drive, which tells a missing drive apart from a bad
  // path.
  EXPECT_EQ(ex->last_error(), 15u);
  // The drive is there: a refused name stays "path not found".
  auto bad = write_ev("../f.txt", 0, 0, "data");
  EXPECT_FALSE(bad->execute(ex.get()));
  EXPECT_EQ(ex->last_error(), 3u);
}

TEST_F(executor_operations_test, AFullDiskFailsTheWriteWithItsError) {
  const std::string dir = d_path("small");
  ASSERT_TRUE(plat::make_dirs(dir));
  // A tmpfs of 64 KiB gives a disk that is really full, without filling the one the test runs on.
  // Mounting needs the right to do so.
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct unmount_s {
    std::string d;
    // Runs also when an assertion leaves the test early. MNT_DETACH lets the unmount succeed even
    // if a file on it is still in use.
    ~unmount_s() { ::umount2(d.c_str(), MNT_DETACH); }
  } unmount{dir};
  // One MiB cannot fit into 64 KiB, so the write must fail.
  auto w = write_ev("/small/big.bin", 1, 0, std::string(1 << 20, 'x'));
  EXPECT_FALSE(w->execute(ex.get()));
  // 112 is the Windows code for a full disk.
  EXPECT_EQ(ex->last_error(), 112u);
  // The failed file was dropped; the retry opens it again.
  EXPECT_EQ(event_executor_c::process_open_file_count(), 0);
}

// A hard link whose name stays taken (a mount point cannot give way) was
// not made: the event fails and the entry stays.
TEST_F(executor_operations_test, AHardLinkOverAnEntryThatStaysFails) {
  const std::string dir = d_path("mnt");
  ASSERT_TRUE(plat::make_dirs(dir));
  // The kernel refuses to remove or replace a mount point, so the name cannot be freed for the
  // link.
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct unmount_s {
    std::string d;
    ~unmount_s() { ::umount2(d.c_str(), MNT_DETACH); }
  } unmount{dir};
  std::ofstream(d_path("b.txt")) << "b";
  auto l = named<hardlink_event_c>("/mnt", 1);
  l->set_second_name("/b.txt", 1);
  EXPECT_FALSE(l->execute(ex.get()));
  EXPECT_NE(ex->last_error(), 0u);
  EXPECT_TRUE(S_ISDIR(stat_of(dir).st_mode));
  // The count of one shows that no further name for b.txt was left behind, not even a temporary
  // one.
  EXPECT_EQ(stat_of(d_path("b.txt")).st_nlink, 1u);
}

// A write the disk refuses (full, over quota, failing) fails its event with
// the error the disk gave, the file is dropped from the open files, and the
// bytes written before the refusal stay; once the disk takes writes again
// the same event succeeds.
TEST_F(executor_operations_test, AWriteTheDiskRefusesFailsWithTheDisksError) {
  // Pairs of the errno the disk gives and the Windows code the executor must report. A used-up
  // quota is told as a full disk.
  struct case_s {
    int error;
    uint32_t win_error;
  } cases[] = {{ENOSPC, plat::ERROR_DISK_FULL}, {EDQUOT, plat::ERROR_DISK_FULL}, {EIO, plat::ERROR_IO_DEVICE}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    // Empties the file for each round. The close at the end of the round before makes sure the
    // executor no longer holds it.
    std::ofstream(d_path("f.bin")) << "";
    plat::fault_fs_c faults;
    // Declared after the fault object, so it is destroyed first and the executor never works
    // through an object that is gone.
    plat::fs_scope_c installed(faults);
    auto first = write_ev("/f.bin", 1, 0, "first");
    ASSERT_TRUE(first->execute(ex.get())) << ex->last_error();
    // Added only after the first write has gone through, so the failure meets a file that is
    // already open.
    faults.add({plat::fs_step_e::write, "*/drives/D/data/f.bin", c.error, 1, 0});
    // Offset 5 is the end of "first", so the retry yields "firstsecond".
    auto w = write_ev("/f.bin", 1, 5, "second");
    EXPECT_FALSE(w->execute(ex.get()));
    EXPECT_EQ(ex->last_error(), c.win_error);
    EXPECT_EQ(event_executor_c::process_open_file_count(), 0);
    EXPECT_EQ(read_file(d_path("f.bin")), "first");
    faults.clear();
    // The same event object is executed again, so a failed attempt must not use up its data or
    // position.
    EXPECT_TRUE(w->execute(ex.get())) << ex->last_error();
    ex->close_all_open_files();
    EXPECT_EQ(read_file(d_path("f.bin")), "firstsecond");
  }
}

// A write the disk holds up holds no lock of the executor's: the tables
// (the open-file count a status reads, a save) are there for other threads
// meanwhile (the open and the write ran under the tables' lock).
TEST_F(executor_operations_test, AWriteTheDiskHoldsUpLeavesTheOpenFilesToOtherThreads) {
  // Stops a thread in the middle of a write to slow.bin until the test lets it go on; other steps
  // and other files pass through.
  class held_fs_c : public plat::fault_fs_c {
   public:
    void on_step(plat::fs_step_e step, const std::string& path) override {
      if (step != plat::fs_step_e::write || path.find("slow.bin") == std::string::npos) return;
      std::unique_lock<std::mutex> l(m);
      // Tells the test that the writer has arrived, so it need not guess with a delay.
      ++held;
      cv.notify_all();
      // The wait gives up the mutex while it blocks, which lets the test take it to set the flag.
      cv.wait(l, [&] { return open; });
    }
    // Guards held and open, which the writer and the test thread both use.
    std::mutex m;
    std::condition_variable cv;
    int held = 0;
    bool open = false;
  } disk;
  std::ofstream(d_path("slow.bin")) << "";
  plat::fs_scope_c installed(disk);
  // Two rounds: the first write also opens the file, the second finds it open and continues at
  // offset 4.
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "the write that opens the file" : "a write to the open file");
    {
      // Closes the gate again for the second round, before a writer exists that could pass through
      // it.
      std::lock_guard<std::mutex> l(disk.m);
      disk.held = 0;
      disk.open = false;
    }
    // Written by the writer thread and read only after the join, so it needs no lock.
    bool ok = false;
    std::thread writer([&] {
      auto w = write_ev("/slow.bin", 1, first ? 0 : 4, "data");
      ok = w->execute(ex.get());
    });
    bool held;
    {
      std::unique_lock<std::mutex> l(disk.m);
      // The time limit turns a write that never arrives into a failed check instead of a test that
      // hangs.
      held = disk.cv.wait_for(l, std::chrono::seconds(120), [&] { return disk.held > 0; });
    }
    // Runs on its own thread, so that a call blocked by a lock can be noticed by a time-out
    // instead of blocking the test.
    auto reader = std::async(std::launch::async, [&] { return ex->_num_open_files(); });
    const bool went_on = reader.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    {
      // The gate is opened before any result is checked, because the writer and a blocked reader
      // can only finish after it.
      std::lock_guard<std::mutex> l(disk.m);
      disk.open = true;
    }
    disk.cv.notify_all();
    writer.join();
    EXPECT_TRUE(held);
    EXPECT_TRUE(went_on);
    // The file already counts as open while its first write is still held up.
    EXPECT_EQ(reader.get(), 1u);
    EXPECT_TRUE(ok) << ex->last_error();
  }
  ex->close_all_open_files();
  EXPECT_EQ(read_file(d_path("slow.bin")), "datadata");
}

}  // namespace
}  // namespace executor_test

namespace executor_test {
namespace {

// A Linux master's records: times in seconds since 1970 with their
// nanoseconds, exact permission bits, owners; links made with theirs.
TEST_F(executor_operations_test, ALinuxMastersRecordsSetModeOwnerAndTimeExactly) {
  constexpr uint64_t t = 1735689600;  // 2025-01-01, in seconds as journals carry it
  // Builds the owner and the nanoseconds that go with the whole seconds in the event's time.
  auto facts = [](uint32_t uid, uint32_t gid, uint32_t ns) { return unix_facts_s{true, uid, gid, ns}; };
  std::vector<std::unique_ptr<journal_event_c>> keep;
  auto hold = [&keep](auto p) {
    journal_event_c* e = p.get();
    keep.emplace_back(std::move(p));
    return e;
  };
  // The nanoseconds are printed without padding, so ".500" means 500 ns and not half a second.
  auto time_of = [&](const std::string& p) {
    const struct stat st = stat_of(p);
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  };
  auto owner_of = [&](const std::string& p) {
    const struct stat st = stat_of(p);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  };
  const std::vector<step_s> steps = {
      {"a directory", [&] {
         // 042750 is a directory with the setgid bit and permissions 750. The whole st_mode is
         // compared, so a lost setgid bit fails the check.
         auto e = create_ev("/dir", 1, file_mode_c::of_posix(042750));
         e->time = t;
         e->facts = facts(1234, 5678, 0);
         return hold(std::move(e));
       }, true, [&] {
         EXPECT_EQ(stat_of(d_path("dir")).st_mode, 042750u);
         EXPECT_EQ(owner_of(d_path("dir")), "1234:5678");
       }},
      {"a file", [&] {
         auto e = create_ev("/dir/f", 1, file_mode_c::of_posix(0100640));
         e->time = t;
         e->facts = facts(1234, 5678, 987654321);
         return hold(std::move(e));
       }, true, [&] {
         EXPECT_EQ(stat_of(d_path("dir/f")).st_mode, 0100640u);
         EXPECT_EQ(owner_of(d_path("dir/f")), "1234:5678");
         // To the 100 ns a file time keeps.
         EXPECT_EQ(time_of(d_path("dir/f")), std::to_string(t) + ".987654300");
       }},
      {"a write leaves the file its own time, never one of 1901", [&] {
         auto e = write_ev("/dir/f", 1, 0, "data");
         // No facts are set here, so the time has whole seconds only and ends in ".0".
         e->time = t + 5;
         return hold(std::move(e));
       }, true, [&] {
         // The write leaves the file open; closing it makes sure its time is on disk before it is
         // read.
         ex->close_all_open_files();
         EXPECT_EQ(time_of(d_path("dir/f")), std::to_string(t + 5) + ".0");
       }},
      {"its close sets the file's time", [&] {
         auto e = named<close_event_c>("/dir/f", 1);
         e->time = t + 7;
         // 123 ns become 100, cut to the 100 ns step of a file time.
         e->facts = facts(1234, 5678, 123);
         return hold(std::move(e));
       }, true, [&] {
         EXPECT_EQ(time_of(d_path("dir/f")), std::to_string(t + 7) + ".100");
         EXPECT_EQ(stat_of(d_path("dir/f")).st_mode, 0100640u);
       }},
      {"mode, owner and an old time", [&] {
         auto e = named<change_attributes_event_c>("/dir/f", 1);
         // A regular file with the setuid bit and permissions 711. Linux clears setuid when the
         // owner of an executable changes, so the checks on both hold only if the mode is applied
         // after the owner.
         e->mode = file_mode_c::of_posix(0104711);
         // The start of the year 2000, in Unix seconds.
         e->time = 946684800;
         e->facts = facts(42, 43, 500);
         return hold(std::move(e));
       }, true, [&] {
         EXPECT_EQ(stat_of(d_path("dir/f")).st_mode, 0104711u);
         EXPECT_EQ(owner_of(d_path("dir/f")), "42:43");
         EXPECT_EQ(time_of(d_path("dir/f")), "946684800.500");
       }},
      {"a record of another master: its time in seconds, only read-only", [&] {
         auto e = named<change_attributes_event_c>("/dir/f", 1);
         // Without facts only the write bits go: 0711 without 0222 leaves 0511. The owner stays
         // 42:43 from the step before.
         e->mode = mode_readonly;
         e->time = t;
         return hold(std::move(e));
       }, true, [&] {
         EXPECT_EQ(stat_of(d_path("dir/f")).st_mode & 0777, 0511u);
         EXPECT_EQ(owner_of(d_path("dir/f")), "42:43");
         EXPECT_EQ(time_of(d_path("dir/f")), std::to_string(t) + ".0");
       }},
      {"a symbolic link with its owner and time", [&] {
         auto e = named<set_reparse_point_c>("/dir/link", 1);
         e->tag = set_reparse_point_c::tag_symlink;
         // The target does not exist, so a call that followed the link to set owner or time would
         // fail.
         e->target << "no/such/target";
         e->time = t;
         e->facts = facts(7, 8, 9900);
         return hold(std::move(e));
       }, true, [&] {
         char target[64] = {};
         ASSERT_GT(::readlink(d_path("dir/link").c_str(), target, sizeof target - 1), 0);
         EXPECT_STREQ(target, "no/such/target");
         EXPECT_EQ(owner_of(d_path("dir/link")), "7:8");
         EXPECT_EQ(time_of(d_path("dir/link")), std::to_string(t) + ".9900");
       }},
      {"a link's owner changes, not its target's", [&] {
         auto e = named<change_attributes_event_c>("/dir/link", 1);
         // The type bits say symbolic link. The owner and time must go to the link itself.
         e->mode = file_mode_c::of_posix(0120777);
         e->time = t + 1;
         e->facts = facts(70, 80, 0);
         return hold(std::move(e));
       }, true, [&] {
         EXPECT_EQ(owner_of(d_path("dir/link")), "70:80");
         EXPECT_EQ(time_of(d_path("dir/link")), std::to_string(t + 1) + ".0");
       }},
      {"a hard link of a Windows journal: the existing file first", [&] {
         auto e = named<hardlink_event_c>("/dir/f", 1);
         e->set_second_name("/dir/g", 1);
         // Turns the two names round: /dir/f exists and /dir/g is the link to be made.
         e->written_on_windows = true;
         return hold(std::move(e));
       }, true, [&] {
         EXPECT_EQ(stat_of(d_path("dir/g")).st_ino, stat_of(d_path("dir/f")).st_ino);
       }},
      {"a link that cannot be made fails", [&] {
         EXPECT_EQ(::mkdir(d_path("dir/full").c_str(), 0755), 0);
         // A file inside keeps the directory from being empty, so it must not give way to the
         // link. The event fails and the directory stays.
         std::ofstream(d_path("dir/full/x")) << "x";
         auto e = named<set_reparse_point_c>("/dir/full", 1);
         e->tag = set_reparse_point_c::tag_symlink;
         e->target << "f";
         return hold(std::move(e));
       }, false, [&] { EXPECT_TRUE(S_ISDIR(stat_of(d_path("dir/full")).st_mode)); }},
  };
  // In order again, since the later rows change the same file and link.
  for (const step_s& s : steps) {
    SCOPED_TRACE(s.what);
    journal_event_c* e = s.event();
    EXPECT_EQ(e->execute(ex.get()), s.result) << ex->last_error();
    s.check();
  }
  ex->close_all_open_files();
}

// A move or a link over a file the executor holds open: later writes reach
// the entry now at the name, not the replaced file through the descriptor it left.
TEST_F(executor_operations_test, AMoveOverAnOpenFileTakesItsPlace) {
  // Both files are now held open, the one to be moved and the one to be replaced.
  ASSERT_TRUE(write_ev("/b.txt", 1, 0, "old old")->execute(ex.get()));
  ASSERT_TRUE(write_ev("/a.txt", 1, 0, "new")->execute(ex.get()));
  auto r = named<rename_event_c>("/a.txt", 1);
  r->set_second_name("/b.txt", 1);
  ASSERT_TRUE(r->execute(ex.get())) << ex->last_error();
  // The move released both descriptors, since neither name stands for the same file any more.
  EXPECT_EQ(event_executor_c::process_open_file_count(), 0);
  // Offset 3 is the end of "new". Through the old descriptor the "!" would go into the replaced
  // file, and b.txt would still read "new".
  ASSERT_TRUE(write_ev("/b.txt", 1, 3, "!")->execute(ex.get()));
  EXPECT_EQ(read_file(d_path("b.txt")), "new!");
  EXPECT_FALSE(present(d_path("a.txt")));
  ex->close_all_open_files();
}

TEST_F(executor_operations_test, ALinkOverAnOpenFileTakesItsPlace) {
  // Leaves c.txt open, with an inode that the link is about to replace.
  ASSERT_TRUE(write_ev("/c.txt", 1, 0, "stale")->execute(ex.get()));
  // Made outside the executor, which therefore holds no descriptor for it.
  std::ofstream(d_path("b.txt")) << "shared";
  auto l = named<hardlink_event_c>("/c.txt", 1);
  l->set_second_name("/b.txt", 1);
  ASSERT_TRUE(l->execute(ex.get())) << ex->last_error();
  EXPECT_EQ(event_executor_c::process_open_file_count(), 0);
  // Offset 6 is the end of "shared", the content c.txt has after the link.
  ASSERT_TRUE(write_ev("/c.txt", 1, 6, "!")->execute(ex.get()));
  EXPECT_EQ(stat_of(d_path("c.txt")).st_ino, stat_of(d_path("b.txt")).st_ino);
  // Read through the other name: the "!" written to c.txt shows in b.txt only if the write reached
  // the shared inode.
  EXPECT_EQ(read_file(d_path("b.txt")), "shared!");
  ex->close_all_open_files();
}

}  // namespace
}  // namespace executor_test
