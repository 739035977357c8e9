// kill -9 of the engine or of the daemon while a root is covered: the root
// comes back uncovered and unchanged. The daemon and the engine run in
// processes of their own, forked before this process starts any thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "host_root_fixture.h"
#include "platform/wintoken.h"
#include "replica_tasks/zkrw_manager.h"
#include "wait_for.h"
#include "zkrwd/daemon.h"

namespace {

namespace fs = std::filesystem;

// Drops the messages, as these tests judge by return codes and by the root itself.
void no_messages(void*, const message_c&, uint32_t, uint32_t) {}

// A child that runs fn, tells the parent through a pipe whether it got
// there, and waits to be killed.
pid_t fork_ready(const std::function<bool()>& fn) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const char c = fn() ? '1' : '0';
    // _exit ends the child without running the exit handlers and static destructors it inherited
    // from the test process.
    if (::write(p[1], &c, 1) != 1 || c != '1') ::_exit(1);
    for (;;) ::pause();
  }
  ::close(p[1]);
  char c = 0;
  // With the parent's write end closed, a child that dies before it reports makes read return 0
  // instead of blocking.
  const bool ok = pid > 0 && ::read(p[0], &c, 1) == 1 && c == '1';
  ::close(p[0]);
  if (!ok && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// waitpid reaps the child, so the process is really gone when this returns.
void kill_hard(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// One line for each entry, with the content of regular files: a root holding only a.txt gives
// "a.txt=alpha" and a line break. Modes and times are not compared.
std::string listing(const std::string& dir) {
  std::string out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    out += fs::relative(it->path(), dir).string();
    if (it->is_regular_file()) {
      std::ifstream in(it->path());
      out += "=" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out += "\n";
  }
  return out;
}

class killed_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // Maps C:\data, as the engine names the root, to the host directory the tests write to.
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n";
    root = _root + "/drives/C/data";
    plat::make_dirs(root);
    plat::make_dirs(_root + "/drives/C/spool");
    std::ofstream(root + "/a.txt") << "alpha";
    plat::reset_process_token();
    before = listing(root);
  }
  void TearDown() override {
    // Detaches even a busy overlay, so that a failed test leaves no mount behind when the fixture
    // is torn down.
    for (const std::string& left : zkrwd::leftover_overlays()) ::umount2(left.c_str(), MNT_DETACH);
    host_root_fixture::TearDown();
  }
  static bool run_daemon() {
    // Never deleted: the daemon has to outlive this call while the child sits in pause.
    static zkrwd::daemon_c* d = new zkrwd::daemon_c;
    std::string why;
    return d->start(&why);
  }
  std::string root, before;
};

TEST_F(killed_test, an_engine_killed_while_covered_leaves_the_root_uncovered) {
  // The daemon comes first, since the engine's start needs it to answer.
  const pid_t daemon = fork_ready(run_daemon);
  ASSERT_GT(daemon, 0);
  // The manager is leaked on purpose of the kill: no destructor stops the subject, so the
  // uncovering is left to the daemon.
  const pid_t engine = fork_ready([] {
    auto* z = new zkrw_manager_c;
    z->set_error_callback(no_messages, nullptr);
    uint32_t id = 0;
    return z->rw_subject_create("C:\\data", "C:\\spool\\ZKRW\\1", &id) == 0 && z->rw_subject_start(id) == 0;
  });
  ASSERT_GT(engine, 0);
  // The test process shares the mounts of its children, so these writes go to the covered root.
  std::ofstream(root + "/a.txt", std::ios::app) << " changed";
  std::ofstream(root + "/new.txt") << "new";
  // A script the engine started still holds a file in the overlay.
  const int held = ::open((root + "/new.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  kill_hard(engine);
  EXPECT_EQ(zkrwd::leftover_overlays().size(), 1u) << "busy: the daemon waits";
  ::close(held);
  // The daemon uncovers the root in its own time after the file is closed, hence the wait.
  EXPECT_TRUE(ha_test::wait_for([] { return zkrwd::leftover_overlays().empty(); }));
  EXPECT_EQ(listing(root), before);
  // The engine would have removed the overlay's directory: the daemon does.
  EXPECT_TRUE(ha_test::wait_for([&] { return !std::filesystem::exists(_root + "/drives/C/spool/ZKRW/1"); }));
  // Only the subject's own directory goes; the spool that held it stays.
  EXPECT_TRUE(std::filesystem::exists(_root + "/drives/C/spool"));
  kill_hard(daemon);
}

TEST_F(killed_test, a_killed_daemon_fails_the_next_start_and_its_successor_uncovers_the_root) {
  const pid_t daemon = fork_ready(run_daemon);
  ASSERT_GT(daemon, 0);
  {
    zkrw_manager_c z;
    z.set_error_callback(no_messages, nullptr);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(z.rw_subject_create("C:\\data", "C:\\spool\\ZKRW\\1", &a), 0u);
    ASSERT_EQ(z.rw_subject_start(a), 0u);
    std::ofstream(root + "/new.txt") << "new";
    // Killed while the first subject is covered, so that its stop and the second subject's start
    // both meet a dead daemon.
    kill_hard(daemon);
    // Creating a subject works without a daemon, and so does destroying one below; starting and
    // stopping need it.
    ASSERT_EQ(z.rw_subject_create("C:\\spool\\other", "C:\\spool\\ZKRW\\2", &b), 0u);
    EXPECT_EQ(z.rw_subject_start(b), uint32_t(zkrw_send_failed)) << "a failure, not a success";
    EXPECT_EQ(z.rw_subject_stop(a), uint32_t(zkrw_send_failed));
    EXPECT_EQ(z.rw_subject_destroy(a), 0u);
    EXPECT_EQ(z.rw_subject_destroy(b), 0u);
  }
  // The mount belongs to the kernel and outlives the daemon that made it.
  EXPECT_EQ(zkrwd::leftover_overlays().size(), 1u);
  const pid_t next = fork_ready(run_daemon);
  ASSERT_GT(next, 0);
  // No wait here: fork_ready returns only after start has succeeded, so the root must be uncovered
  // by then.
  EXPECT_TRUE(zkrwd::leftover_overlays().empty()) << "cleared before it serves";
  EXPECT_EQ(listing(root), before);
  kill_hard(next);
}

}  // namespace
