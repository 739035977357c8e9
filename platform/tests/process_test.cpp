/*
 * Starts real children through process_c and checks what they see and what comes back: exit codes,
 * captured output, start errors, descriptors, environment, signals and account. The usual path is
 * to fill the options, start, wait, then take the output once. Most children are shell commands
 * whose text is compared, while /proc shows what a child inherited or whether it still exists. One
 * test changes this process's environment and signal settings, which later tests share, so it
 * undoes that at its end. The last test reads process states directly, using children it forks
 * itself.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/win_error.h"
#include "remove_tree.h"

namespace {

TEST(Process, CapturesLargeOutputWhileTheChildRuns) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  // With so small a pipe the child soon blocks unless its output is read while it runs. Were the
  // output gathered only after the exit, the wait below would time out.
  o.pipe_size = 4096;
  // Far more than a pipe holds, on both streams.
  ASSERT_TRUE(p.start({"/bin/sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero >&2"}, o));
  ASSERT_TRUE(p.wait(60000));
  // Starts at 1 so that a call leaving it untouched cannot pass for success.
  uint32_t code = 1;
  EXPECT_TRUE(p.exit_code(&code));
  EXPECT_EQ(code, 0u);
  std::string out, err;
  ASSERT_TRUE(p.take_output(&out, &err));
  EXPECT_EQ(out, std::string(1000000, 'a'));
  EXPECT_EQ(err.size(), 300000u);
  // Output is handed over once; a second take fails even though the process object is still there.
  EXPECT_FALSE(p.take_output(&out, &err));
}

// A child that writes far more than the bound: the first and the last part
// are kept, and the line between them counts exactly what was left out.
TEST(Process, CapturedOutputIsBounded) {
  constexpr int kLines = 3000000;
  uint64_t total = 0;
  std::string all_tail;
  // Counts the bytes seq prints on one stream: each number's digits and its newline, so 2 for "9"
  // and 8 for "3000000", 22888896 in all.
  for (int i = 1; i <= kLines; ++i) total += std::to_string(i).size() + 1;
  for (int i = kLines - 2; i <= kLines; ++i) all_tail += std::to_string(i) + "\n";
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  o.output_limit = 65536;
  ASSERT_TRUE(p.start({"/bin/sh", "-c", "seq 1 " + std::to_string(kLines) + "; seq 1 " + std::to_string(kLines) + " >&2"},
                      o));
  ASSERT_TRUE(p.wait(120000));
  std::string out, err;
  ASSERT_TRUE(p.take_output(&out, &err));
  for (const std::string* s : {&out, &err}) {
    // The 100 above the limit leaves room for the marker line, which is not part of the kept
    // output.
    ASSERT_LT(s->size(), 65536u + 100);
    EXPECT_EQ(s->compare(0, 8, "1\n2\n3\n4\n"), 0);
    EXPECT_EQ(s->substr(s->size() - all_tail.size()), all_tail);
    // Kept output is only digits and newlines, so a bracket at the start of a line can only belong
    // to the marker.
    const size_t at = s->find("\n[");
    ASSERT_NE(at, std::string::npos);
    const size_t end = s->find(" bytes of output left out]\n", at);
    ASSERT_NE(end, std::string::npos);
    const uint64_t left_out = std::stoull(s->substr(at + 2, end - at - 2));
    // The marker's length runs from the newline before its bracket to the newline that ends it,
    // both counted as its own. Taking it off leaves the kept bytes, which together with the
    // left-out count must give the total: with 65536 kept, the line would have to say 22823360.
    const size_t marker = s->find("]\n", end) + 2 - at;
    EXPECT_EQ(s->size() - marker + left_out, total);
  }
}

TEST(Process, ExitCodesWaitAndTermination) {
  plat::process_c p;
  plat::process_options_s o;
  ASSERT_TRUE(p.start({"/bin/sh", "-c", "exit 7"}, o));
  EXPECT_TRUE(p.wait(plat::process_c::infinite));
  uint32_t code = 0;
  EXPECT_TRUE(p.exit_code(&code));
  EXPECT_EQ(code, 7u);
  EXPECT_FALSE(p.terminate(1));  // already ended

  // A writable array, because mkdtemp puts the chosen name in place of the X's.
  char tmpl[] = "/tmp/process_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string pidfile = std::string(tmpl) + "/grandchild";
  // The same object starts a second child once the first has been waited for. The shell writes
  // down the pid of its background sleep, which this test has no other way to learn, and its own
  // wait keeps it alive until it is terminated.
  ASSERT_TRUE(p.start({"/bin/sh", "-c", "sleep 100 & echo $! > " + pidfile + "; wait"}, o));
  // A zero timeout only asks whether the child has ended; while it runs there is no exit code to
  // give either.
  EXPECT_FALSE(p.wait(0));
  EXPECT_FALSE(p.exit_code(&code));
  pid_t grandchild = 0;
  // The file may not exist yet or may still be empty; the pid then stays 0 and the loop tries
  // again, for about ten seconds at most.
  for (int i = 0; i < 2000 && !grandchild; ++i) {
    std::ifstream(pidfile) >> grandchild;
    if (!grandchild) ::usleep(5000);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(p.terminate(0xC000013A));
  ASSERT_TRUE(p.wait(60000));
  EXPECT_TRUE(p.exit_code(&code));
  // A normal exit status keeps only 8 bits, so getting all 32 back shows that the code given to
  // terminate is what is reported.
  EXPECT_EQ(code, 0xC000013Au);
  // The program the child started went with it.
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    // A line such as "1234 (sleep) S" splits into pid, name and state. The grandchild is not ours
    // to reap, so it may linger as a zombie after it was killed; Z and X therefore count as gone,
    // as does a stat file that cannot be read.
    gone = !(stat >> pid >> name >> state) || state == "Z" || state == "X";
    if (!gone) ::usleep(5000);
  }
  EXPECT_TRUE(gone);
  ha_test::remove_tree(tmpl);
}

TEST(Process, StartFailuresAndScriptsWithoutInterpreterLine) {
  plat::process_c p;
  plat::process_options_s o;
  EXPECT_FALSE(p.start({"/nonexistent/program"}, o));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  // An empty argument list names no program, so it is refused as a bad parameter rather than as a
  // missing file.
  EXPECT_FALSE(p.start({}, o));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);

  char tmpl[] = "/tmp/process_script_XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // There is no "#!" line, so the kernel's exec refuses the file with ENOEXEC. Its output can only
  // appear if the start falls back to running it through a shell.
  const std::string body = "echo \"$1|$2\"\n";
  // The descriptor is closed before the start because Linux can refuse to execute a file still
  // open for writing, with ETXTBSY.
  ASSERT_EQ(::write(fd, body.data(), body.size()), ssize_t(body.size()));
  ::close(fd);
  ::chmod(tmpl, 0700);
  o.capture = true;
  // Arguments travel as they are: nothing in them is interpreted.
  ASSERT_TRUE(p.start({tmpl, "a b", "$(touch /tmp/never); x"}, o));
  ASSERT_TRUE(p.wait(60000));
  std::string out, err;
  ASSERT_TRUE(p.take_output(&out, &err));
  EXPECT_EQ(out, "a b|$(touch /tmp/never); x\n");
  ::unlink(tmpl);
}

// The bits of one "SigBlk:"/"SigIgn:"-like line of /proc/<pid>/status.
uint64_t status_mask(const std::string& status, const std::string& field) {
  const size_t at = status.find(field + ":");
  // The kernel prints the mask in hexadecimal after a tab, which stoull skips. A field that is
  // absent gives all ones, so the default-signals case cannot mistake it for an empty mask.
  return at == std::string::npos ? ~uint64_t{0} : std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
}

// Each thing a caller asks of a child reaches it, and the rest of this
// process does not; the same for a child of the caller's account and one
// started as another (root here, when the test runs as root).
TEST(Process, EachOptionReachesTheChild) {
  char tmpl[] = "/tmp/process_options_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string plain = dir + "/plain";  // neither executable nor a script
  std::ofstream(plain) << "data\n";
  ::chmod(plain.c_str(), 0600);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A descriptor without close-on-exec, high enough to stand out.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, so a plain fork
  // and exec would hand this descriptor on.
  const int leaky = ::fcntl(null_fd, F_DUPFD, 200);
  ::close(null_fd);
  ASSERT_GE(leaky, 200);
  ::setenv("PROCESS_TEST_KEPT", "inherited", 1);
  ::setenv("PROCESS_TEST_SWAPPED", "old", 1);
  // SIGUSR1 blocked in this thread, SIGPIPE ignored: what a child inherits
  // unless it asks for the defaults.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // The old mask is kept for the end of the test; gtest runs later tests on this same thread.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  // Signal n is bit n - 1 in the masks of /proc: SIGPIPE, 13, is bit 12, or 0x1000.
  const uint64_t usr1_bit = uint64_t{1} << (SIGUSR1 - 1), pipe_bit = uint64_t{1} << (SIGPIPE - 1);

  // One start to try. A null ask leaves the options as the loop set them. A non-zero error means
  // the start must fail with it; check is then not called and may be null.
  struct case_s {
    const char* name;
    std::vector<std::string> argv;
    std::function<void(plat::process_options_s&)> ask;
    // Started: checks the output (pid: the child's); not started: the error.
    std::function<void(const std::string& out, const std::string& err, pid_t pid)> check;
    uint32_t error = 0;
  };
  // Some checks hold references to this test's locals, so the table must not outlive it. In the
  // environment case, grep counts the entries for PROCESS_TEST_SWAPPED: 1 means the old one was
  // replaced, not joined by a second.
  const std::vector<case_s> cases = {
      {"standard output and error", {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, nullptr,
       [](const std::string& out, const std::string& err, pid_t) {
         // The shell exits with 3, which does not keep its output from being taken.
         EXPECT_EQ(out, "out\n");
         EXPECT_EQ(err, "err\n");
       }},
      {"no other descriptor", {"/bin/sh", "-c", "ls /proc/$$/fd"}, nullptr,
       [](const std::string& out, const std::string&, pid_t) {
         // Standard input is this process's, when it has one.
         EXPECT_TRUE(out == "0\n1\n2\n" || out == "1\n2\n") << out;
       }},
      {"this process's directory", {"/bin/pwd", "-P"}, nullptr,
       [&](const std::string& out, const std::string&, pid_t) {
         char real[4096];
         // pwd -P prints a path without symbolic links, so the expected one is resolved too.
         ASSERT_NE(::realpath(cwd, real), nullptr);
         EXPECT_EQ(out, std::string(real) + "\n");
       }},
      {"the environment over the inherited one",
       {"/bin/sh", "-c", "echo \"$PROCESS_TEST_KEPT $PROCESS_TEST_SWAPPED $PROCESS_TEST_ADDED\"; env | grep -c ^PROCESS_TEST_SWAPPED="},
       [](plat::process_options_s& o) { o.environment = {"PROCESS_TEST_SWAPPED=new", "PROCESS_TEST_ADDED=x y"}; },
       [](const std::string& out, const std::string&, pid_t) { EXPECT_EQ(out, "inherited new x y\n1\n"); }},
      {"the inherited environment", {"/bin/sh", "-c", "echo \"$PROCESS_TEST_KEPT $PROCESS_TEST_SWAPPED\""}, nullptr,
       [](const std::string& out, const std::string&, pid_t) { EXPECT_EQ(out, "inherited old\n"); }},
      {"a process group of its own", {"/bin/cat", "/proc/self/stat"}, nullptr,
       [](const std::string& out, const std::string&, pid_t pid) {
         // After the name: state, parent, group, session.
         std::istringstream in(out.substr(out.rfind(')') + 1));
         // The text is cut after the last ')' because a process name may itself hold spaces and
         // brackets, which would shift the fields.
         std::string state;
         long parent = 0, group = 0, session = 0;
         ASSERT_TRUE(in >> state >> parent >> group >> session) << out;
         EXPECT_EQ(parent, long(::getpid()));
         EXPECT_EQ(group, long(pid));
         // The child leads its own group yet stays in this session; starting it with setsid would
         // fail here.
         EXPECT_EQ(session, long(::getsid(0)));
       }},
      {"the inherited signal mask", {"/bin/cat", "/proc/self/status"}, nullptr,
       [&](const std::string& out, const std::string&, pid_t) {
         EXPECT_TRUE(status_mask(out, "SigBlk") & usr1_bit) << out;
         EXPECT_TRUE(status_mask(out, "SigIgn") & pipe_bit) << out;
       }},
      {"the default signals", {"/bin/cat", "/proc/self/status"},
       [](plat::process_options_s& o) { o.default_signals = true; },
       [&](const std::string& out, const std::string&, pid_t) {
         // The blocked mask must be wholly empty, while among the ignored signals only the one
         // this test set is looked at.
         EXPECT_EQ(status_mask(out, "SigBlk"), 0u) << out;
         EXPECT_FALSE(status_mask(out, "SigIgn") & pipe_bit) << out;
       }},
      {"a missing program", {dir + "/missing"}, nullptr, nullptr, plat::ERROR_FILE_NOT_FOUND},
      {"a missing folder", {plain + "/missing"}, nullptr, nullptr, plat::ERROR_PATH_NOT_FOUND},
      {"a file that may not run", {plain}, nullptr, nullptr, plat::ERROR_ACCESS_DENIED},
      {"a folder", {dir}, nullptr, nullptr, plat::ERROR_ACCESS_DENIED},
  };
  plat::account_s root;  // uid 0 with no supplementary group
  // A null account means the child keeps the caller's. Only root can switch to another, so the
  // second round is added just for it.
  std::vector<const plat::account_s*> accounts = {nullptr};
  if (::geteuid() == 0) accounts.push_back(&root);
  for (const plat::account_s* account : accounts) {
    for (const case_s& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (account ? " as another account" : ""));
      plat::process_options_s o;
      o.capture = true;
      o.run_as = account;
      if (c.ask) c.ask(o);
      plat::process_c p;
      const bool started = p.start(c.argv, o);
      // A missing name in a real folder and a path leading through a plain file give different
      // errors. The file without an execute bit is refused in both rounds, since even root needs
      // one such bit to run it.
      if (c.error) {
        EXPECT_FALSE(started);
        EXPECT_EQ(plat::last_error(), c.error);
        continue;
      }
      ASSERT_TRUE(started) << plat::last_error();
      std::string out, err;
      ASSERT_TRUE(p.wait(60000));
      ASSERT_TRUE(p.take_output(&out, &err));
      // The pid still answers after the child has ended; the process group check compares against
      // it.
      c.check(out, err, p.pid());
    }
  }
  // Started with nothing captured, the child's descriptors are this
  // process's standard ones and no other.
  {
    plat::process_c p;
    // $$ is the shell's own pid, so it looks into its own descriptor table and exits with 0 only
    // if the high descriptor is absent.
    ASSERT_TRUE(p.start({"/bin/sh", "-c", "test ! -e /proc/$$/fd/" + std::to_string(leaky)}, {}));
    ASSERT_TRUE(p.wait(60000));
    uint32_t code = 1;
    EXPECT_TRUE(p.exit_code(&code));
    EXPECT_EQ(code, 0u);
  }
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::unsetenv("PROCESS_TEST_KEPT");
  ::unsetenv("PROCESS_TEST_SWAPPED");
  ::close(leaky);
  ha_test::remove_tree(dir);
}

TEST(Process, AccountsAndRunningAsAnotherUser) {
  plat::account_s a;
  // Without root the refusal is about privilege, even for an account that exists.
  if (::geteuid() != 0) {
    EXPECT_FALSE(plat::logon_account("", "root", "x", &a));
    EXPECT_EQ(plat::last_error(), plat::ERROR_PRIVILEGE_NOT_HELD);
    return;
  }
  EXPECT_FALSE(plat::logon_account("", "no-such-user-here", "x", &a));
  // An unknown name and a wrong password give the same error, so a caller cannot tell them apart.
  EXPECT_EQ(plat::last_error(), plat::ERROR_LOGON_FAILURE);
  EXPECT_FALSE(plat::logon_account("", "root", "surely not the password", &a));
  EXPECT_EQ(plat::last_error(), plat::ERROR_LOGON_FAILURE);
  EXPECT_FALSE(plat::logon_account("OTHERDOMAIN", "root", "x", &a));

  // Without root nothing logs on.
  const pid_t child = ::fork();
  // Setuid from root cannot be undone, so it happens in a forked child. That child leaves through
  // _exit, or it would go on running the remaining tests. It ends with 2 if the uid could not be
  // changed, 1 for a wrong answer and 0 for the right one.
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    plat::account_s b;
    const bool ok = plat::logon_account("", "root", "x", &b);
    ::_exit(!ok && plat::last_error() == plat::ERROR_PRIVILEGE_NOT_HELD ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  plat::account_s nobody;
  nobody.name = "nobody";
  nobody.uid = 65534;
  nobody.gid = 65534;
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  o.run_as = &nobody;
  ASSERT_TRUE(p.start({"/bin/sh", "-c", "id -u; id -G"}, o));
  ASSERT_TRUE(p.wait(60000));
  std::string out, err;
  ASSERT_TRUE(p.take_output(&out, &err));
  // id -G lists each group the child has. A lone 65534 shows that the gid was switched and that
  // none of root's supplementary groups came along.
  EXPECT_EQ(out, "65534\n65534\n");
}

TEST(Process, ClosingLeavesTheProcessRunning) {
  char tmpl[] = "/tmp/process_close_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string flag = std::string(tmpl) + "/done";
  {
    plat::process_c p;
    plat::process_options_s o;
    o.capture = true;
    // The sleep lets the process object be destroyed first. If nothing reads the pipe by then,
    // SIGPIPE would kill the shell at its echo, before the touch; the flag file thus shows that
    // the child survives both the closing and its later write.
    ASSERT_TRUE(p.start({"/bin/sh", "-c", "sleep 0.2; echo x; touch " + flag}, o));
  }
  bool done = false;
  // Waits up to about 30 seconds, as the object that could have waited for the child is gone.
  for (int i = 0; i < 3000 && !done; ++i) {
    done = ::access(flag.c_str(), F_OK) == 0;
    if (!done) ::usleep(10000);
  }
  EXPECT_TRUE(done);
  ha_test::remove_tree(tmpl);
}

}  // namespace

// A process's state and start time: its own, a zombie's, none for one reaped;
// processes ending while they are read are gone, never a thrown read error.
TEST(Process, StatOfLiveEndedAndVanishingProcesses) {
  char state = 0;
  uint64_t start = 0, again = 0;
  ASSERT_TRUE(plat::process_stat(::getpid(), &state, &start));
  // The process is running while it reads its own entry, hence R.
  EXPECT_EQ(state, 'R');
  EXPECT_TRUE(plat::process_stat(::getpid(), &state, &again));
  // The start time stays fixed for a process's life, so two readings must agree.
  EXPECT_EQ(again, start);
  EXPECT_NE(start, 0u);
  EXPECT_FALSE(plat::process_stat(0, &state, &start));
  EXPECT_FALSE(plat::process_stat(-1, &state, &start));

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  siginfo_t info{};
  // WNOWAIT reports the exit but leaves the child unreaped, so its entry stays readable until the
  // waitpid below removes it.
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);  // a zombie, not reaped
  ASSERT_TRUE(plat::process_stat(child, &state, &start));
  EXPECT_EQ(state, 'Z');
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(plat::process_stat(child, &state, &start));

  for (int i = 0; i < 50; ++i) {
    const pid_t brief = ::fork();
    if (brief == 0) ::_exit(0);
    ASSERT_GT(brief, 0);
    // Reaping on another thread lets the entry vanish at any point of a read, between opening and
    // reading included. The loop ends at the first failed reading, and 50 rounds vary the timing.
    std::thread reaper([brief] { ::waitpid(brief, nullptr, 0); });
    while (plat::process_stat(brief, &state, &start)) {
    }
    reaper.join();
  }
}
