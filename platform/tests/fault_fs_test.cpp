/*
 * Drives a file system layer that can fail, shorten, delay or crash chosen steps, and checks the
 * effect on real files under the fixture's root. Rules come from calls such as add, from a text
 * given to load or from a watched file; each has a path pattern, and a fail rule also says which
 * of the matching calls it hits. A test sets its rules first, then makes calls on the object or,
 * once it is installed, through plat::fs(), and compares the answers with what is on disk. The
 * last two tests use the real layer to open names beneath a directory.
 */
#include "platform/fault_fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "host_root_fixture.h"

namespace {

class fault_fs_test : public host_root_fixture {
 protected:
  int create(const std::string& name) {
    return ::open((_root + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Each rule fails the calls it counts and no other: the step kind, the
// path pattern, the first failing call and how many fail.
TEST_F(fault_fs_test, ARuleFailsTheMatchingCallsItCounts) {
  struct case_s {
    const char* what;
    // The initializers run: step, path pattern, error, first failing call, number that fail, where
    // 0 sets no end. First 3 with 0 fails calls 3, 4 and 5 of the five; first 1 with 2 fails calls
    // 1 and 2; first 2 with 1 fails call 2 alone.
    plat::fs_fault_s fault;
    plat::fs_step_e step;  // of the five calls made
    const char* file;
    std::vector<int> results;  // errno of each call, 0: it worked
  } cases[] = {
      {"the third write on, ENOSPC", {plat::fs_step_e::write, "*/spool/*", ENOSPC, 3, 0}, plat::fs_step_e::write,
       "spool/a", {0, 0, ENOSPC, ENOSPC, ENOSPC}},
      {"the next two syncs, EIO", {plat::fs_step_e::sync, "*.jnl", EIO, 1, 2}, plat::fs_step_e::sync, "x.jnl",
       {EIO, EIO, 0, 0, 0}},
      {"the second sync alone", {plat::fs_step_e::sync, "*", EIO, 2, 1}, plat::fs_step_e::sync, "x.jnl",
       {0, EIO, 0, 0, 0}},
      {"a path the pattern misses", {plat::fs_step_e::write, "*/spool/*", ENOSPC, 1, 0}, plat::fs_step_e::write,
       "other", {0, 0, 0, 0, 0}},
      {"a write rule never fails a sync", {plat::fs_step_e::write, "*", ENOSPC, 1, 0}, plat::fs_step_e::sync, "x.jnl",
       {0, 0, 0, 0, 0}},
      {"a directory's sync is its own step", {plat::fs_step_e::sync_dir, "*", EIO, 1, 0}, plat::fs_step_e::sync_dir,
       "spool", {EIO, EIO, EIO, EIO, EIO}},
      {"a write-back begun is its own step", {plat::fs_step_e::writeback, "*", EIO, 2, 0}, plat::fs_step_e::writeback,
       "x.jnl", {0, EIO, EIO, EIO, EIO}},
      {"a sync rule never fails a write-back", {plat::fs_step_e::sync, "*", EIO, 1, 0}, plat::fs_step_e::writeback,
       "x.jnl", {0, 0, 0, 0, 0}},
  };
  std::filesystem::create_directories(_root + "/spool");
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    plat::fault_fs_c f;
    f.add(c.fault);
    const bool dir = c.step == plat::fs_step_e::sync_dir;
    const int fd = dir ? ::open((_root + "/" + c.file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : create(c.file);
    ASSERT_GE(fd, 0);
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) {
      // Cleared so that an errno left by an earlier call cannot pass for the one this call sets.
      errno = 0;
      int rc = 0;
      if (c.step == plat::fs_step_e::write)
        rc = f.pwrite(fd, "abcd", 4, i * 4) == 4 ? 0 : -1;
      else if (dir)
        rc = f.sync_dir(fd);
      else if (c.step == plat::fs_step_e::writeback)
        rc = f.start_writeback(fd);
      else
        rc = f.sync(fd, true);
      got.push_back(rc == 0 ? 0 : errno);
    }
    ::close(fd);
    EXPECT_EQ(got, c.results);
    EXPECT_EQ(f.failures(), static_cast<uint64_t>(std::count_if(got.begin(), got.end(), [](int e) { return e; })));
  }
}

// Every call that changes a name or what a name holds besides its data is
// a "change" step the rules fail (and a write rule does not); nothing of a
// failed one is made.
TEST_F(fault_fs_test, AChangeRuleFailsEveryCallThatChangesANameOrItsAttributes) {
  const std::string copy = _root + "/copy";
  std::filesystem::create_directories(copy);
  // The lambdas hold this by reference and run only after the loop has opened the directory, so
  // each call sees the current case's descriptor.
  int dir = -1;
  // Access time 1 s and modification time 2 s after the epoch: a utimensat that got through would
  // show as a changed st_mtim below.
  const struct timespec times[2] = {{1, 0}, {2, 0}};
  struct case_s {
    const char* what;
    std::function<int(plat::fs_c&)> call;
    const char* left;  // a name the failed call must not have made; null: none
  };
  const case_s cases[] = {
      {"mkdirat", [&](plat::fs_c& f) { return f.mkdirat(dir, "d", 0755); }, "d"},
      {"make_path", [&](plat::fs_c& f) { return plat::make_path(f, copy + "/p/q", 0755) ? 0 : -1; }, "p"},
      {"unlinkat", [&](plat::fs_c& f) { return f.unlinkat(dir, "file", 0); }, nullptr},
      {"renameat", [&](plat::fs_c& f) { return f.renameat(dir, "file", dir, "moved", 0); }, "moved"},
      {"linkat", [&](plat::fs_c& f) { return f.linkat(dir, "file", dir, "linked", 0); }, "linked"},
      {"symlinkat", [&](plat::fs_c& f) { return f.symlinkat("file", dir, "sym"); }, "sym"},
      {"mknodat", [&](plat::fs_c& f) { return f.mknodat(dir, "fifo", S_IFIFO | 0600, 0); }, "fifo"},
      {"fchmodat", [&](plat::fs_c& f) { return f.fchmodat(dir, "file", 0600, 0); }, nullptr},
      {"fchownat", [&](plat::fs_c& f) { return f.fchownat(dir, "file", ::getuid(), ::getgid(), 0); }, nullptr},
      {"utimensat", [&](plat::fs_c& f) { return f.utimensat(dir, "file", times, 0); }, nullptr},
      {"fchmod", [&](plat::fs_c& f) {
         const int fd = f.openat(dir, "file", O_RDONLY, 0);
         const int rc = f.fchmod(fd, 0600);
         ::close(fd);
         return rc;
       }, nullptr},
      {"fsetxattr", [&](plat::fs_c& f) {
         const int fd = f.openat(dir, "file", O_RDONLY, 0);
         const int rc = f.fsetxattr(fd, "user.x", "1", 1, 0);
         ::close(fd);
         return rc;
       }, nullptr},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    // The passing call at the end of a case really unlinks, renames or adds names, so the
    // directory is rebuilt and its descriptor opened anew for the next.
    std::filesystem::remove_all(copy);
    std::filesystem::create_directories(copy);
    dir = ::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    std::ofstream(copy + "/file") << "x";
    std::filesystem::permissions(copy + "/file", std::filesystem::perms(0644));
    const struct stat before = [&] {
      struct stat st {};
      ::stat((copy + "/file").c_str(), &st);
      return st;
    }();
    plat::fault_fs_c writes;
    writes.add({plat::fs_step_e::write, "*", ENOSPC, 1, 0});
    plat::fault_fs_c changes;
    changes.add({plat::fs_step_e::change, "*/copy/*", EROFS, 1, 0});
    errno = 0;
    // The failing run comes first: after the passing one the name in left would exist and, for
    // unlinkat, the file would be gone.
    EXPECT_EQ(c.call(changes), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(changes.failures(), 1u);
    struct stat after {};
    // Finding the file proves that unlinkat and renameat did not take it away; mode, time and
    // attribute below cover the chmod, utimensat and fsetxattr calls.
    ASSERT_EQ(::stat((copy + "/file").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(::getxattr((copy + "/file").c_str(), "user.x", nullptr, 0), -1);
    if (c.left) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(copy + "/" + c.left)));
    }
    // The same call must work under the write rule, which also shows that its arguments are good
    // and that the failure above came from the change rule.
    EXPECT_EQ(c.call(writes), 0) << std::strerror(errno);
    EXPECT_EQ(writes.failures(), 0u);
    ::close(dir);
  }
}

// A short write takes half what it was given and answers how many bytes;
// write_all_at writes the rest with the next call.
TEST_F(fault_fs_test, AShortWriteTakesHalfAndTheRestComesWithTheNextCall) {
  plat::fault_fs_c f;
  ASSERT_TRUE(f.load("fail write SHORT 1 1 *"));
  const int fd = create("short");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(f.pwrite(fd, "abcdefgh", 8, 0), 4);
  EXPECT_EQ(read(_root + "/short"), "abcd");
  // The single short write is used up, so the text is loaded again to arm another. write_all_at
  // then gets 4 of 8 bytes taken, and its second call writes 5678 at offset 4.
  ASSERT_TRUE(f.load("fail write SHORT 1 1 *"));
  ASSERT_TRUE(plat::write_all_at(f, fd, "12345678", 8, 0));
  EXPECT_EQ(read(_root + "/short"), "12345678");
  // One byte cannot be halved: none is taken, which write_all_at reports as no room.
  ASSERT_TRUE(f.load("fail write SHORT 1 0 *"));
  // Half of 1 rounds down to 0. The count of 0 keeps later writes short too, so write_all_at must
  // take an answer of 0 as the end instead of asking again.
  EXPECT_EQ(f.write(fd, "z", 1), 0);
  errno = 0;
  EXPECT_FALSE(plat::write_all_at(f, fd, "z", 1, 8));
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

// The process ends (SIGKILL) right after the nth durable step (or write)
// that matched; that step itself is done, the next never starts. A write-back
// begun is neither.
TEST_F(fault_fs_test, ACrashPointEndsTheProcessAfterTheNthStep) {
  struct case_s {
    plat::crash_on_e on;
    // A round's mark is written after its sync. Durable, 3: the third sync of data completes and
    // the process dies before mark 3, leaving marks 1 and 2 and three x. Write, 2: it dies after
    // the second x, before that round's sync, leaving mark 1 and two x.
    const char* marks;  // the rounds that finished
    const char* data;   // what reached the file
  } cases[] = {{plat::crash_on_e::durable, "1\n2\n", "xxx"}, {plat::crash_on_e::write, "1\n", "xx"}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.marks);
    const std::string marks = _root + "/marks";
    // Marks are appended and create does not truncate, so bytes left by the first case would join
    // those of the second.
    std::filesystem::remove(marks);
    std::filesystem::remove(_root + "/data");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      plat::fault_fs_c f;
      f.crash_after(c.on == plat::crash_on_e::durable ? 3 : 2, "*/data*", c.on);
      plat::fs_scope_c installed(f);
      const int out = ::open(marks.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      const int data = create("data");
      const int other = create("other");
      for (int i = 1; i <= 5; ++i) {
        // Never counted: its path does not match.
        plat::write_all(plat::fs(), other, "o", 1);
        plat::fs().sync(other, false);
        plat::write_all(plat::fs(), data, "x", 1);
        // If this counted as durable, the third durable step would fall in round 2 and the marks
        // would end at 1.
        plat::fs().start_writeback(data);
        plat::fs().sync(data, true);
        const std::string line = std::to_string(i) + "\n";
        [[maybe_unused]] ssize_t n = ::write(out, line.data(), line.size());
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that got through all five rounds exits with 0 and fails here. What it wrote outlives
    // SIGKILL, as the kernel holds it, synced or not.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(read(marks), c.marks);
    EXPECT_EQ(read(_root + "/data"), c.data);
  }
}

TEST_F(fault_fs_test, ASlowDiskHoldsTheMatchingSteps) {
  plat::fault_fs_c f;
  f.slow(40, "*/slow*");
  const int fd = create("slow.bin");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.pwrite(fd, "x", 1, 0), 1);
  EXPECT_EQ(f.sync(fd, true), 0);
  // Two matching steps, the write and the sync, at 40 ms each give at least 80 ms. Only the lower
  // bound is checked, since a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
  EXPECT_EQ(f.failures(), 0u);
  ::close(fd);
}

TEST_F(fault_fs_test, TheTextFormReadsEveryRuleOrNone) {
  struct case_s {
    // Line forms: fail, step, error, first call, count, pattern; crash or crash_write, nth,
    // pattern; slow, milliseconds, pattern. A # starts a comment, also after a rule, while a stray
    // word refuses the text, as does a missing pattern.
    const char* text;
    bool ok;
  } cases[] = {
      {"fail write ENOSPC 3 0 */spool/*\nfail sync EIO 1 2 *.jnl\n", true},
      {"# only a comment\n\n", true},
      {"crash 5 */drives/*  # after the fifth\nslow 20 *\ncrash_write 40 *\n", true},
      {"fail rename EIO 1 0 *", true},
      {"fail change EROFS 1 0 */copy/*\nfail write SHORT 1 1 *", true},
      {"fail writeback EIO 1 0 */copy/*", true},
      {"fail write ENOSPC 0 0 *", false},  // calls count from 1
      {"fail write EWHAT 1 0 *", false},
      {"fail read EIO 1 0 *", false},
      {"crash 0 *", false},
      {"crash 5", false},
      {"slow 20 * extra", false},
      {"explode 1 *", false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.text);
    plat::fault_fs_c f;
    std::string why;
    EXPECT_EQ(f.load(c.text, &why), c.ok) << why;
  }
  // A refused text leaves the rules as they were.
  plat::fault_fs_c f;
  ASSERT_TRUE(f.load("fail sync EIO 1 0 *"));
  EXPECT_FALSE(f.load("fail sync EIO 1 0 *\nnonsense"));
  const int fd = create("kept");
  EXPECT_NE(f.sync(fd, true), 0);
  ::close(fd);
}

// A program follows the file the test writes: rules come and go with it,
// and each failed step leaves a line in "<file>.hits".
TEST_F(fault_fs_test, AWatchedFileTurnsFaultsOnAndOffWhileTheProgramRuns) {
  const std::string rules = _root + "/faults";
  plat::fault_fs_c f;
  f.watch_file(rules);
  const int fd = create("spool.jnl");
  EXPECT_EQ(f.sync(fd, true), 0);
  // The temporary stream closes at the end of the statement, so the whole rule is in the file
  // before the next sync, which must already obey it without a wait.
  std::ofstream(rules) << "fail sync EIO 1 0 *.jnl\n";
  EXPECT_NE(f.sync(fd, true), 0);
  EXPECT_EQ(errno, EIO);
  EXPECT_NE(f.sync(fd, true), 0);
  // Two failed syncs, two lines, each the step and the full path; the sync that worked before them
  // left none.
  EXPECT_EQ(read(rules + ".hits"), "sync " + _root + "/spool.jnl\nsync " + _root + "/spool.jnl\n");
  std::filesystem::remove(rules);
  EXPECT_EQ(f.sync(fd, true), 0);
  ::close(fd);
}

TEST_F(fault_fs_test, ADurableRenameMovesTheNameAndAFailedOneLeavesIt) {
  std::filesystem::create_directories(_root + "/to");
  std::ofstream(_root + "/a.tmp") << "a";
  const int dir = ::open(_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  plat::fault_fs_c f;
  // The pattern fits the new name, not a.tmp, so a rename can be matched by where it goes. The
  // count of 1 lets the second, identical call through.
  f.add({plat::fs_step_e::rename, "*/to/b", EIO, 1, 1});
  EXPECT_NE(f.rename_durable(dir, "a.tmp", dir, "to/b"), 0);
  EXPECT_TRUE(std::filesystem::exists(_root + "/a.tmp"));
  EXPECT_EQ(f.rename_durable(dir, "a.tmp", dir, "to/b"), 0);
  EXPECT_FALSE(std::filesystem::exists(_root + "/a.tmp"));
  EXPECT_EQ(read(_root + "/to/b"), "a");
  ::close(dir);
}

TEST_F(fault_fs_test, OpeningBeneathADirectoryNeverLeavesItNorFollowsALink) {
  std::filesystem::create_directories(_root + "/root/sub");
  std::ofstream(_root + "/outside") << "secret";
  std::ofstream(_root + "/root/sub/in") << "in";
  ASSERT_EQ(::symlink((_root + "/outside").c_str(), (_root + "/root/link").c_str()), 0);
  const int dir = ::open((_root + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  plat::fs_c& f = plat::real_fs();
  const int in = f.open_beneath(dir, "sub/in", O_RDONLY, 0);
  EXPECT_GE(in, 0);
  ::close(in);
  // The file outside is real, so its refusals come from the path and not from a missing name: a
  // climb out, a link as the last part, a climb that starts inside. The fourth is an absolute
  // path.
  for (const char* rel : {"../outside", "link", "sub/../../outside", "/etc/passwd"}) {
    SCOPED_TRACE(rel);
    EXPECT_LT(f.open_beneath(dir, rel, O_RDONLY, 0), 0);
  }
  ::close(dir);
  std::vector<std::string> names;
  ASSERT_TRUE(f.list_dir((_root + "/root").c_str(), &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link", "sub"}));
  EXPECT_FALSE(f.list_dir((_root + "/none").c_str(), &names));
  EXPECT_EQ(errno, ENOENT);
}

// The kernel answers an open beneath a directory with EAGAIN when a rename
// raced its walk. A thread's openat2 calls come to the test here (a seccomp
// listener), which answers the first `races` of them with EAGAIN and lets the
// rest through: a few races are retried, a stream of them ends the open.
TEST_F(fault_fs_test, OpeningBeneathRetriesARacedWalkAFewTimesOnly) {
  std::ofstream(_root + "/in") << "in";
  const int dir = ::open(_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct case_s {
    int races;
    bool opens;
  };
  for (const case_s c : {case_s{1, true}, case_s{3, true}, case_s{1000, false}}) {
    SCOPED_TRACE(c.races);
    std::promise<int> listening;
    // Wakes the poll below when the opener is through, so the loop does not wait for a call that
    // will not come.
    const int done = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(done, 0);
    int fd = -1, error = 0;
    std::thread opener([&] {
      // Loads the syscall number; if it is openat2 the jump skips 0 instructions and reaches the
      // notify return, otherwise it skips 1 and reaches the allow. The thread's other calls go on
      // untouched.
      sock_filter code[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      // No-new-privs must be set first: without it the kernel takes a filter only from a caller
      // with CAP_SYS_ADMIN.
      const sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
      // Both bind this thread only, which ends with the case.
      const int listener =
          ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
              ? -errno
              : static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
      // A negative errno stands for a failed set-up; the test then skips its loop, so returning
      // without a write to done leaves nobody waiting.
      listening.set_value(listener < 0 ? -errno : listener);
      if (listener < 0) return;
      fd = plat::real_fs().open_beneath(dir, "in", O_RDONLY, 0);
      // errno belongs to the thread, so it is kept here for the test to read after the join.
      error = fd < 0 ? errno : 0;
      const uint64_t one = 1;
      (void)!::write(done, &one, sizeof one);
    });
    const int listener = listening.get_future().get();
    int calls = 0;
    for (bool ended = listener < 0; !ended;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {done, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) break;
      if (p[0].revents & POLLIN) {
        seccomp_notif req{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
        seccomp_notif_resp resp{};
        // The id ties the answer to the waiting call. With 3 races, calls 1 to 3 get -EAGAIN and
        // call 4 is let through to the kernel, which opens the file.
        resp.id = req.id;
        if (++calls <= c.races) resp.error = -EAGAIN;
        else resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
      } else {
        ended = (p[1].revents & POLLIN) != 0;
      }
    }
    // The opener writes fd and error as plain variables, so they may be read only after the join.
    // The assertion on the listener waits too, as leaving with a joinable thread would end the
    // program.
    opener.join();
    ::close(done);
    ASSERT_GE(listener, 0) << std::strerror(-listener);
    ::close(listener);
    EXPECT_EQ(fd >= 0, c.opens);
    if (c.opens) {
      EXPECT_EQ(calls, c.races + 1);
      ::close(fd);
    } else {
      EXPECT_EQ(error, EAGAIN);
      EXPECT_GT(calls, 1);
      EXPECT_LT(calls, 100);
    }
  }
  ::close(dir);
}

}  // namespace
