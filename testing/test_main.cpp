// Test entry point. CTest runs a suite that took seconds (testing/ctest_costs.txt)
// in a process of its own, the other suites of a program a few to a process, and
// each test of a suite marked HA_TEST_OWN_PROCESS alone; within a process every test
// gets a temporary directory and a host root of its own ($TMPDIR, $TEST_TMPDIR,
// $HA_HOST_ROOT), and a test or suite that leaves process-wide state behind fails,
// so it cannot leak into the next one unseen.
//
//   <program> --ha_ctest_list=<file> --ha_ctest_dir=<dir> [--ha_ctest_costs=<file>]
//             [--ha_ctest_waiting=<file>]
//                         writes the CTest cases
//   HA_TEST_TIMES=<dir>   each process appends "<ms>\t<suite.test>\t<cpu ms>" lines to
//                         <dir>/<program>.<pid> (CPU: user and system time of the
//                         process and of the children it reaped during the test)
//   HA_TEST_SHARED=1      suites marked HA_TEST_OWN_PROCESS are checked like the others
//   <program> --ha_fuzz_replay=<name> <corpus>...
//                         replays a corpus through the folder's fuzz target <name>
//                         (testing/fuzz_replay.h): one program to link instead of one per target
//   <program> --ha_fuzz_replays=<corpus root> <name>...
//                         replays several targets' corpora, a child process each
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/beneath_mount.h"
#include "platform/crypto_at_exit.h"
#include "fuzz_replay.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "test_process.h"

extern char** environ;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HA_CLANG_TSAN 1
#endif
#endif
#ifndef HA_CLANG_TSAN
#define HA_CLANG_TSAN 0
#endif
#if defined(__SANITIZE_THREAD__) || HA_CLANG_TSAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace ha_test {
namespace {

std::set<std::string>& own_suites() {
  static std::set<std::string> s;
  return s;
}

std::vector<std::pair<std::string, std::string (*)()>>& watched() {
  static std::vector<std::pair<std::string, std::string (*)()>> w;
  return w;
}

std::vector<std::pair<std::string, bool (*)()>>& releases() {
  static std::vector<std::pair<std::string, bool (*)()>> r;
  return r;
}

std::vector<std::shared_ptr<void>>& kept_until_released() {
  static std::vector<std::shared_ptr<void>> k;
  return k;
}

}  // namespace

bool own_process(const char* suite) {
  own_suites().insert(suite);
  return true;
}

bool watch_state(const char* name, std::string (*snapshot)()) {
  watched().emplace_back(name, snapshot);
  return true;
}

bool release_after_each_test(const char* name, bool (*release)()) {
  releases().emplace_back(name, release);
  return true;
}

void keep_until_released(std::shared_ptr<void> kept) { kept_until_released().push_back(std::move(kept)); }

}  // namespace ha_test

namespace {

// A spool reached beneath a capture mount keeps its descriptor until the
// process ends; tests close those of scenarios that stopped.
[[maybe_unused]] const bool beneath_mounts_released =
    ha_test::release_after_each_test("a spool beneath a capture mount", &plat::close_unheld_beneath_mounts);

namespace fs = std::filesystem;

bool is_own_process(const std::string& suite) {
  // HA_TEST_SHARED=1 runs marked suites like the others, checks included: whether a
  // mark is still needed shows in `<program> --gtest_filter=<suite>.*`.
  static const bool shared = [] {
    const char* v = std::getenv("HA_TEST_SHARED");
    return v && std::strcmp(v, "1") == 0;
  }();
  if (shared) return false;
  // Typed and parameterized suites carry "Prefix/" or "/N" around the name.
  const auto& own = ha_test::own_suites();
  if (own.count(suite)) return true;
  for (const auto& s : own) {
    const auto at = suite.find(s);
    if (at == std::string::npos) continue;
    const bool left = at == 0 || suite[at - 1] == '/';
    const bool right = at + s.size() == suite.size() || suite[at + s.size()] == '/';
    if (left && right) return true;
  }
  return false;
}

std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

bool disabled(const char* name) { return std::strncmp(name, "DISABLED_", 9) == 0; }

// Entry names of a CTest cost record ("name runs seconds" lines) or of the list of
// waiting entries: each line's first word.
std::set<std::string> entries_of(const std::string& path) {
  std::set<std::string> r;
  std::ifstream in(path);
  std::string name;
  while (in >> name) {
    r.insert(name);
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return r;
}

// Suites sharing one CTest entry: each process start costs about a tenth of a second
// under the sanitizers, more than most suites take. The entry's name lists them, so
// `ctest -R <suite>` still finds a suite; its length is bounded.
constexpr size_t suites_per_entry = 8;
constexpr size_t entry_name_chars = 120;

// CTest slots of an entry (PROCESSORS): an entry that mostly waits on engines'
// timers and time-outs (waiting: named in testing/ctest_waiting.txt) takes one, every
// other entry two, so ./test.sh's `ctest -j` of twice its CPU-bound entries lets
// waiting entries run beside them instead of in their place. cmake/ha.cmake gives the
// corpus replays the same two.
constexpr int busy_entry_slots = 2;
constexpr int waiting_entry_slots = 1;

// CTest cases: one per test of a suite that needs its own processes, one per suite
// that took seconds (costs: its entry is named there), the rest a few suites each.
int write_ctest_list(const std::string& file, const std::string& dir, const std::string& costs,
                     const std::string& waiting) {
  const std::set<std::string> long_entries = entries_of(costs);
  const std::set<std::string> waiting_entries = entries_of(waiting);
  const std::string exe = self_path();
  std::ofstream out(file, std::ios::trunc);
  auto add = [&](const std::string& name, const std::string& filter, int timeout) {
    const int slots = waiting_entries.count(name) ? waiting_entry_slots : busy_entry_slots;
    out << "add_test([==[" << name << "]==] [==[" << exe << "]==] [==[--gtest_filter=" << filter
        << "]==])\nset_tests_properties([==[" << name << "]==] PROPERTIES WORKING_DIRECTORY [==["
        << dir << "]==] TIMEOUT " << timeout << " PROCESSORS " << slots << ")\n";
  };
  std::string group_name, group_filter;
  size_t group_size = 0;
  auto flush = [&] {
    if (group_size) add(group_name, group_filter, 900);
    group_name.clear();
    group_filter.clear();
    group_size = 0;
  };
  const auto& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto& suite = *unit.GetTestSuite(i);
    const std::string name = suite.name();
    if (disabled(suite.name())) continue;
    std::vector<std::string> tests;
    for (int j = 0; j < suite.total_test_count(); ++j)
      if (!disabled(suite.GetTestInfo(j)->name())) tests.push_back(suite.GetTestInfo(j)->name());
    if (tests.empty()) continue;
    if (is_own_process(name)) {
      // Past the longest bounded wait a test of its own may sum up, so a hang
      // ends in the test's own failure (with its traces), not in ctest's kill.
      for (const auto& t : tests) add(name + "." + t, name + "." + t, 600);
    } else if (long_entries.count(name)) {
      add(name, name + ".*", 900);
    } else {
      if (group_size && group_name.size() + 1 + name.size() > entry_name_chars) flush();
      group_name += (group_size ? "+" : "") + name;
      group_filter += (group_size ? ":" : "") + name + ".*";
      if (++group_size == suites_per_entry) flush();
    }
  }
  flush();
  out.close();
  return out ? 0 : 1;
}

std::set<std::string> dir_entries(const char* dir) {
  std::set<std::string> r;
  if (DIR* d = ::opendir(dir)) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      r.insert(e->d_name);
    }
    ::closedir(d);
  }
  return r;
}

std::string fd_target(const std::string& fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string("?");
}

// The file a descriptor holds open, by device and inode: its name changes when another
// process renames or removes it (a second ctest replaces the LastTest.log.tmp that
// ctest hands every test), yet it is the descriptor the process started with.
std::string fd_identity(const std::string& fd) {
  struct stat st{};
  if (::stat(("/proc/self/fd/" + fd).c_str(), &st) != 0) return "?" + fd_target(fd);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The kernel's SA_RESTORER (<asm/signal.h>; the C library's headers leave it out).
constexpr unsigned restorer_flag = 0x04000000;

// What one test may not leave changed for the next.
struct process_state {
  std::map<std::string, std::string> env;
  std::string cwd;
  mode_t umask_bits = 0;
  std::string host_root;
  std::map<std::string, std::string> fds;  // descriptor -> fd_identity
  std::set<std::string> threads;  // thread ids
  std::map<int, std::string> signals;
  std::vector<std::string> watched;

  static process_state take() {
    process_state s;
    for (char** e = environ; e && *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq) s.env[std::string(*e, size_t(eq - *e))] = eq + 1;
    }
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) s.cwd = buf;
    s.umask_bits = ::umask(022);
    ::umask(s.umask_bits);
    s.host_root = plat::host_root();
    for (const auto& fd : dir_entries("/proc/self/fd")) s.fds[fd] = fd_identity(fd);
    s.threads = dir_entries("/proc/self/task");
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa{};
      if (::sigaction(sig, nullptr, &sa) != 0) continue;
      const void* h = (sa.sa_flags & SA_SIGINFO) ? reinterpret_cast<const void*>(sa.sa_sigaction)
                                                 : reinterpret_cast<const void*>(sa.sa_handler);
      if (h == reinterpret_cast<const void*>(SIG_DFL)) continue;
      // The C library sets SA_RESTORER whenever it installs an action itself (system()
      // restoring an ignored SIGINT): the same action for the process.
      const unsigned flags = unsigned(sa.sa_flags) & ~restorer_flag;
      char text[64];
      std::snprintf(text, sizeof text, "%p/%x", h, flags);
      s.signals[sig] = text;
    }
    for (const auto& w : ha_test::watched()) s.watched.push_back(w.second());
    return s;
  }

  // What differs from before, one line each ("" when nothing).
  std::string changes_from(const process_state& before) const {
    std::string r;
    auto line = [&](const std::string& what) { r += "  " + what + "\n"; };
    for (const auto& [k, v] : env) {
      auto it = before.env.find(k);
      if (it == before.env.end()) line("environment variable " + k + " set");
      else if (it->second != v) line("environment variable " + k + " changed");
    }
    for (const auto& [k, v] : before.env)
      if (!env.count(k)) line("environment variable " + k + " removed");
    if (cwd != before.cwd) line("working directory is " + cwd + ", was " + before.cwd);
    if (umask_bits != before.umask_bits) line("umask changed");
    if (host_root != before.host_root) line("host root is " + host_root + ", was " + before.host_root);
    for (const auto& [fd, id] : fds) {
      auto it = before.fds.find(fd);
      if (it == before.fds.end() || it->second != id)
        line("file descriptor " + fd + " open: " + fd_target(fd));
    }
    if (threads.size() > before.threads.size()) {
      // Their names tell which pool or service they belong to.
      std::string names;
      for (const auto& t : threads) {
        if (before.threads.count(t)) continue;
        std::ifstream comm("/proc/self/task/" + t + "/comm");
        std::string name;
        std::getline(comm, name);
        names += (names.empty() ? "" : ", ") + (name.empty() ? t : name);
      }
      line(std::to_string(threads.size() - before.threads.size()) + " thread(s) still running: " + names);
    }
    for (int sig = 1; sig < NSIG; ++sig) {
      auto a = signals.find(sig), b = before.signals.find(sig);
      const std::string now = a == signals.end() ? "default" : a->second;
      const std::string was = b == before.signals.end() ? "default" : b->second;
      if (now != was) line(std::string("handler of signal ") + ::strsignal(sig) + " changed");
    }
    for (size_t i = 0; i < watched.size() && i < before.watched.size(); ++i)
      if (watched[i] != before.watched[i]) line(ha_test::watched()[i].first + " changed");
    return r;
  }
};

// What differs from before once threads and descriptors a test or suite stopped
// have had a moment to go.
std::string settled_changes(const process_state& before) {
  std::string changes;
  for (int i = 0; i < 100; ++i) {
    changes = process_state::take().changes_from(before);
    if (changes.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return changes;
}

void remove_tree(const std::string& dir) {
  std::error_code ec;
  if (fs::remove_all(dir, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  // A test may leave directories without write permission.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir, ec);
}

class per_test_listener : public ::testing::EmptyTestEventListener {
 public:
  explicit per_test_listener(std::string base) : _base(std::move(base)) {
    if (const char* t = std::getenv("HA_TEST_TIMES"); t && *t)
      _times.open(std::string(t) + "/" + fs::path(self_path()).filename().string() + "." +
                      std::to_string(::getpid()), std::ios::app);
  }

  // Suites share processes: what a suite's own set-up and tear-down leave must not
  // reach the next suite either.
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
    // A suite loads the message texts it needs; an earlier suite's are not its.
    message_store_c::unload();
    _suite_checked = !is_own_process(suite.name());
    if (_suite_checked) _suite_before = process_state::take();
  }

  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    if (!_suite_checked) return;
    const std::string changes = settled_changes(_suite_before);
    if (!changes.empty()) {
      ADD_FAILURE() << "The suite " << suite.name()
                    << " leaves process-wide state behind for the next suite of this process:\n"
                    << changes;
    }
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    _dir = _base + "/" + std::to_string(++_count);
    const std::string tmp = _dir + "/tmp", root = _dir + "/root";
    ::mkdir(_dir.c_str(), 0700);
    ::mkdir(tmp.c_str(), 0700);
    ::mkdir(root.c_str(), 0700);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("TEST_TMPDIR", (tmp + "/").c_str(), 1);
    ::setenv(plat::host_root_env, root.c_str(), 1);
    // What an earlier test's configuration set is read anew from this one's.
    cfg_forget_settings();
    _checked = !is_own_process(info.test_suite_name());
    if (_checked) _before = process_state::take();
    _start = std::chrono::steady_clock::now();
    _cpu_start = cpu_ms();
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - _start).count();
    bool released = true;
    for (const auto& [name, release] : ha_test::releases())
      if (!release()) {
        released = false;
        ADD_FAILURE() << "The test leaves " << name << " in use after its end.";
      }
    if (released) ha_test::kept_until_released().clear();
    if (_checked) {
      const std::string changes = settled_changes(_before);
      if (!changes.empty()) {
        ADD_FAILURE() << "The test leaves process-wide state behind for the next test of this "
                         "process (restore it, or mark the suite HA_TEST_OWN_PROCESS):\n"
                      << changes;
      }
    }
    if (_times.is_open())
      _times << ms << '\t' << info.test_suite_name() << '.' << info.name() << '\t' << cpu_ms() - _cpu_start
             << '\n' << std::flush;
    remove_tree(_dir);
    ::setenv("TMPDIR", _base.c_str(), 1);
    ::setenv("TEST_TMPDIR", (_base + "/").c_str(), 1);
    ::unsetenv(plat::host_root_env);
  }

 private:
  static long long cpu_ms() {
    long long ms = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
      rusage u{};
      ::getrusage(who, &u);
      ms += (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
    }
    return ms;
  }

  std::string _base, _dir;
  long long _cpu_start = 0;
  int _count = 0;
  bool _checked = false, _suite_checked = false;
  process_state _before, _suite_before;
  std::chrono::steady_clock::time_point _start;
  std::ofstream _times;
};

}  // namespace

int main(int argc, char** argv) {
  // As the engine programs: a pool thread of a test that ends after OpenSSL's
  // exit handler could no longer free its error queue (a leak report at exit).
  plat::keep_crypto_until_exit();
  if (argc > 1 && (std::strncmp(argv[1], ha_fuzz_replay_option, std::strlen(ha_fuzz_replay_option)) == 0 ||
                   std::strncmp(argv[1], ha_fuzz_replays_option, std::strlen(ha_fuzz_replays_option)) == 0))
    return ha_fuzz_replay(argc - 1, argv + 1);
  std::string list_file, list_dir, list_costs, list_waiting;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--ha_ctest_list=", 0) == 0) list_file = a.substr(16);
    else if (a.rfind("--ha_ctest_dir=", 0) == 0) list_dir = a.substr(15);
    else if (a.rfind("--ha_ctest_costs=", 0) == 0) list_costs = a.substr(17);
    else if (a.rfind("--ha_ctest_waiting=", 0) == 0) list_waiting = a.substr(19);
    else argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  ::testing::InitGoogleTest(&argc, argv);
  if (!list_file.empty()) return write_ctest_list(list_file, list_dir, list_costs, list_waiting);

  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hatest.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  ::setenv("TMPDIR", dir.c_str(), 1);
  ::setenv("TEST_TMPDIR", (dir + "/").c_str(), 1);
  ::unsetenv(plat::host_root_env);
  // Password hashes (platform/src/accounts.cpp) at their production cost of
  // 100,000 rounds take seconds each under the sanitizers; the tests, and the
  // engines they start, make them at 1,000. A test of the default unsets it.
  ::setenv("HA_PASSWORD_HASH_ITERATIONS", "1000", 0);
  // A TLS client context that trusts the system's authorities parses their whole
  // bundle (some 140 certificates, 50 ms under the sanitizers), and the EC2 and
  // vSphere clients make one per request. No test reaches a server a public
  // authority signed: the tests, and the engines they start, trust none of them,
  // whatever the environment named (a test's own authorities come from its host
  // root or an SSL_CERT_FILE the test sets).
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);

  // The volume table's change watch, one descriptor for the process's life, is
  // opened by its first look-up: here, not in the first test that maps a path.
  (void)plat::volume_dir("C:");

  // After the printer: the end of a test reaches listeners in reverse order, so a
  // failure found after a test is shown with it.
  ::testing::UnitTest::GetInstance()->listeners().Append(new per_test_listener(dir));
#if defined(__SANITIZE_THREAD__) || HA_CLANG_TSAN
  // ThreadSanitizer starts a thread of its own with the first thread the
  // program makes; it must not be counted against the first test that does.
  std::thread([] {}).join();
  // Its symbolizer, a child on two pipes, starts with the first race it looks
  // up, a suppressed one too (tzset's): started here, those pipes are not
  // counted against the test that meets the race.
  char where[256];
  __sanitizer_symbolize_pc(__builtin_return_address(0), "%p %F", where, sizeof where);
#endif
  const int rc = RUN_ALL_TESTS();
  remove_tree(dir);
  return rc;
}
