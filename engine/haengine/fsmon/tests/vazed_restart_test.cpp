#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "fsmon/fs_revival.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "run_program.h"
#include "trace_capture_scope.h"
#include "vazed_fixture.h"
#include "wait_for.h"

class vazed_restart_test : public vazed_fixture {
 protected:
  void TearDown() override {
    fs_revival_c::set_in_use(false);
    vazed_fixture::TearDown();
  }
  bool group_known(uint16_t gid) { return kernel_rotate_journal(&conn, gid, nullptr, 0, nullptr); }
};

TEST_F(vazed_restart_test, persistent_groups_come_back_and_journal_before_the_engine) {
  fs_revival_c::set_in_use(true);
  load();
  watch(5, 9, "data", 10, 0x40);  // persistent: its messages are kept in the registry
  watch(6, 11, "other", 12);      // not persistent
  // A record that cannot be read is skipped with a driver error line.
  ASSERT_TRUE(fs_revival_c::ensure_keys());
  plat::hkey_t key = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, fs_revival_c::groups_key, plat::KEY_ALL_ACCESS, &key), 0u);
  ASSERT_EQ(plat::reg_set_value(key, u"@9", plat::REG_BINARY, "\3\0\0\0\2", 5), 0u);
  plat::reg_close_key(key);

  conn.disconnect();
  stop_daemon(SIGTERM);
  start_daemon();
  EXPECT_TRUE(mounted());  // attached at start: the registry holds groups
  write_file("data/f", "x");  // no engine connected yet

  ASSERT_TRUE(conn.connect());
  EXPECT_FALSE(group_known(6));
  rotate(5);
  std::vector<std::string> lines;
  auto journals = drain(&lines);
  ASSERT_EQ(journals.size(), 1u);
  EXPECT_EQ(read_journal(journals[0]).records.at(0).name, "/data/f");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("@9"), std::string::npos) << lines[0];

  // Unloading forgets the groups; loading brings the persistent ones back.
  conn.disconnect();
  ASSERT_EQ(plat::FilterUnload(plat::capture::filter_name16), 0);
  load();
  EXPECT_TRUE(group_known(5));
  EXPECT_FALSE(group_known(6));
  write_file("data/g", "y");
  rotate(5);
  journals = drain();
  ASSERT_EQ(journals.size(), 1u);
  EXPECT_EQ(read_journal(journals[0]).records.at(0).name, "/data/g");
}

TEST_F(vazed_restart_test, journal_numbers_rise_across_restarts) {
  load();
  watch(4, 9, "data", 10);
  write_file("data/f", "x");
  rotate(4);
  const auto first = drain();
  ASSERT_EQ(first.size(), 1u);
  conn.disconnect();
  stop_daemon(SIGTERM);
  start_daemon();
  load();
  watch(4, 9, "data", 10);
  write_file("data/f", "y");
  rotate(4);
  const auto second = drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_LT(first[0], second[0]);
}

// The daemon's descriptor table is grown before its threads start: grown
// later, every open of every thread would wait for the kernel's grace period
// (tens of ms on a busy host) in the middle of a stream.
TEST_F(vazed_restart_test, the_descriptor_table_is_grown_before_the_threads_start) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  const uint64_t want = std::min<uint64_t>(rl.rlim_cur, 4096);
  std::ifstream status("/proc/" + std::to_string(_pid) + "/status");
  std::string line;
  uint64_t size = 0;
  while (std::getline(status, line))
    if (line.starts_with("FDSize:")) size = std::stoull(line.substr(7));
  EXPECT_GE(size, want);
}

// A second daemon on the host root refuses to start, saying why: the mount
// it would clear at the volume's directory is the running daemon's, which
// goes on capturing.
TEST_F(vazed_restart_test, a_second_daemon_on_the_host_root_leaves_the_first_ones_mount) {
  load();
  watch(4, 9, "data", 10);
  const std::string log = _root + "/second.log";
  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    ::setenv("HA_HOST_ROOT", _root.c_str(), 1);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::execl(VAZED_PATH, VAZED_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_EQ(child_result(second), 3);
  std::ifstream in(log);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("refusing to start: another capture daemon runs on the host root " + _root), std::string::npos)
      << said;
  EXPECT_TRUE(mounted());
  write_file("data/f", "x");
  rotate(4);
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(vazed_restart_test, stale_mount_of_a_dead_daemon_is_cleared) {
  load();
  conn.disconnect();
  stop_daemon(SIGKILL, false);
  EXPECT_TRUE(mounted());
  start_daemon();
  EXPECT_FALSE(mounted());
  load();
  watch(4, 9, "data", 10);
  write_file("data/f", "x");
  rotate(4);
  EXPECT_EQ(drain().size(), 1u);
}

// A file held open through the mount (the engine's spool on a captured
// drive) keeps neither an unload nor the daemon's stop waiting: the unload
// takes the mount off its directory at once and still serves the open file
// until it is closed; the stop ends it within seconds and unmounts.
TEST_F(vazed_restart_test, files_held_open_through_the_mount_keep_no_unload_or_stop_waiting) {
  load();
  watch(4, 9, "data", 10);
  const int held = ::open(file("other/held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::pwrite(held, "a", 1, 0), 1);
  conn.disconnect();
  auto unloaded = std::async(std::launch::async, [] { return plat::FilterUnload(plat::capture::filter_name16); });
  const bool in_time = unloaded.wait_for(std::chrono::milliseconds(wait_ms)) == std::future_status::ready;
  if (!in_time) ::close(held);  // lets the unload end, so that the test can
  ASSERT_TRUE(in_time) << log_text();
  EXPECT_EQ(unloaded.get(), 0);
  EXPECT_FALSE(mounted());
  // The open file is served on; its directory is the covered one.
  EXPECT_EQ(::pwrite(held, "b", 1, 1), 1);
  std::ifstream covered(file("other/held"));
  std::string text;
  covered >> text;
  EXPECT_EQ(text, "ab");

  // Attached again while the old mount still serves; then stopped with a
  // file of the new mount held open.
  load();
  EXPECT_TRUE(mounted());
  const int again = ::open(file("other/held").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0);
  conn.disconnect();
  const int status = stop_daemon(SIGTERM, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log_text();  // nothing of it leaked
  EXPECT_FALSE(mounted());
  char c = 0;
  EXPECT_EQ(::pread(again, &c, 1, 0), -1);  // its session ended with the daemon
  ::close(again);
  ::close(held);
}

// A program streaming into a file it keeps open while the engine unloads and
// loads the capture (the engine's restart): none of its writes fails (the
// unload takes capture off; a write meanwhile goes on unrecorded, also while
// the journals' last syncs are slow), and once the group is back its writes
// through the old mount are journalled with its close, as through the new mount.
TEST_F(vazed_restart_test, a_stream_through_a_handle_kept_open_across_an_unload_and_a_load_goes_on_and_is_journalled) {
  stop_daemon(SIGTERM);
  start_daemon({"--test-faults"});
  load();
  watch(4, 9, "data", 10);
  const int held = ::open(file("data/stream").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> failed_errno{0};
  std::atomic<long> writes{0};
  std::thread writer([&] {
    const std::string chunk(64 * 1024, 'a');
    for (off_t at = 0; !stop; at = (at + 1) % 64) {
      if (::pwrite(held, chunk.data(), chunk.size(), at * off_t(chunk.size())) != ssize_t(chunk.size())) {
        failed_errno = errno;
        return;
      }
      ++writes;
    }
  });
  ASSERT_TRUE(ha_test::wait_for([&] { return writes > 50 || failed_errno; }));
  // The journals' directory: its syncs take long, the writes go at their pace.
  std::ofstream(_root + "/faults") << "slow 300 */drives/C/spool\n";
  conn.disconnect();
  ASSERT_EQ(plat::FilterUnload(plat::capture::filter_name16), 0);
  const long after_unload = writes;
  EXPECT_TRUE(ha_test::wait_for([&] { return writes > after_unload + 50 || failed_errno; }));
  stop = true;
  writer.join();
  EXPECT_EQ(failed_errno.load(), 0) << std::strerror(failed_errno.load());
  load();
  watch(4, 9, "data", 10);
  drain();
  ASSERT_EQ(::pwrite(held, "b", 1, 1), 1);
  ASSERT_EQ(::close(held), 0);
  const auto records = rotate_and_read(4);
  std::vector<std::pair<unsigned, std::string>> seen;
  for (const auto& r : records) seen.emplace_back(r.type, r.type == plat::capture::record_write ? r.data : r.name);
  const std::vector<std::pair<unsigned, std::string>> expected = {{plat::capture::record_write, "b"},
                                                                      {plat::capture::record_close, "/data/stream"}};
  EXPECT_EQ(seen, expected) << log_text();
}

// An operation that never ends (its thread stays inside the daemon whatever
// the stop does) keeps neither the stop nor the process's end waiting: the
// daemon ends within its deadlines and says why, nothing stays mounted, and
// the program that waited on the operation gets an error.
TEST_F(vazed_restart_test, an_operation_that_never_ends_keeps_no_stop_or_exit_waiting) {
  load();
  watch(4, 9, "data", 10);
  const uint32_t hold[] = {plat::capture::class_test, plat::capture::test_hold_changes};
  ASSERT_EQ(conn.send_request("hold changes", hold, sizeof(hold), nullptr, 0), 0);
  std::atomic<pid_t> writer_tid{0};
  std::atomic<int> error{0};
  std::thread writer([&] {
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    const int fd = ::open(file("data/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    error = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
  });
  EXPECT_TRUE(ha_test::wait_for([&] { return writer_tid != 0 && waits_on_daemon(writer_tid); }));
  conn.disconnect();
  const int status = stop_daemon(SIGTERM, false);
  writer.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << log_text();
  EXPECT_NE(log_text().find("1 session(s) did not end with the stop: ending now"), std::string::npos) << log_text();
  EXPECT_FALSE(mounted());
  EXPECT_NE(error.load(), 0);  // its operation was cut
}

class vazed_port_test : public vazed_fixture {
 protected:
  void SetUp() override {
    vazed_fixture::SetUp();
    load();
    watch(4, 9, "data", 10);
  }
};

TEST_F(vazed_port_test, bad_requests_are_refused_and_the_daemon_serves_on) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<char*>(&v), 2); };
  const std::string state = u32(3) + u32(1) + u32(0) + u16(4) + u16(0) + u32(9) + std::string(1, '\1');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty class", std::string(3, '\0')},
      {"truncated", state.substr(0, state.size() - 1)},
      {"over-long", state + "x"},
      {"unknown class", u32(9)},
      {"unknown operation", u32(3) + u32(99)},
      {"unknown sub-code", u32(1) + u32(7)},
      {"state kind out of range", u32(3) + u32(1) + u32(6) + u16(4) + u16(0) + u32(9) + std::string(1, '\1')},
      {"count beyond the bytes", u32(3) + u32(4) + u16(4) + u32(0xFFFFFFFF)},
      {"unknown group", u32(3) + u32(8) + u16(77)},
  };
  for (const auto& [what, bytes] : cases) {
    EXPECT_LT(conn.send_request("raw", bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0), 0) << what;
    EXPECT_TRUE(kernel_rotate_journal(&conn, 4, nullptr, 0, nullptr)) << "after " << what;
  }
}

TEST_F(vazed_port_test, fail_next_gives_its_result_once) {
  const uint32_t fail[] = {0x7E57, 3, 0x80070005};
  ASSERT_EQ(conn.send_request("fail next", fail, sizeof(fail), nullptr, 0), 0);
  trace_capture_c trace;
  EXPECT_FALSE(kernel_delete_volume(&conn, 4, 1));
  EXPECT_TRUE(trace.holds("FilterSendMessage VAZE_RM_VOL_OP failed, result: " + plat::win_error_text(5) + " 80070005"))
      << trace.text();
  EXPECT_TRUE(kernel_rotate_journal(&conn, 4, nullptr, 0, nullptr));
}

TEST_F(vazed_port_test, an_unwritable_record_is_a_driver_error) {
  std::string inject = std::string("\x57\x7E\0\0\1\0\0\0", 8);
  const uint16_t group = 4, volume = 1, len = 5000;
  inject += std::string(reinterpret_cast<const char*>(&group), 2) + std::string(1, '\0') +
            std::string(reinterpret_cast<const char*>(&volume), 2) + std::string(reinterpret_cast<const char*>(&len), 2) +
            std::string(len, 'n');
  EXPECT_LT(conn.send_request("inject", inject.data(), static_cast<uint32_t>(inject.size()), nullptr, 0), 0);
  std::vector<std::string> lines;
  drain(&lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot write the record"), std::string::npos) << lines[0];
}

TEST_F(vazed_port_test, test_operations_are_off_by_default) {
  conn.disconnect();
  stop_daemon(SIGTERM);
  // Started without them.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  _pid = ::fork();
  if (_pid == 0) {
    ::setenv("HA_HOST_ROOT", _root.c_str(), 1);
    const std::string fd = std::to_string(p[1]);
    ::execl(VAZED_PATH, VAZED_PATH, "--ready-fd", fd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(p[1]);
  pollfd pfd{p[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, wait_ms), 1);
  ::close(p[0]);
  load();
  const uint32_t fail[] = {0x7E57, 3, 0x80070005};
  EXPECT_LT(conn.send_request("fail next", fail, sizeof(fail), nullptr, 0), 0);
}

TEST_F(vazed_port_test, another_uid_is_refused) {
  // Open the socket's mode so that only the daemon's own check stands in the way.
  ASSERT_EQ(::chmod((_root + "/fltports").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((_root + "/fltports/VazePort").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(_root.c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    fs_drv_connection c(vaze_port_name);
    const bool sent = c.connect() && kernel_rotate_journal(&c, 4, nullptr, 0, nullptr);
    _exit(sent ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(log_text().find("refused a connection of uid 65534"), std::string::npos) << log_text();
  EXPECT_TRUE(kernel_rotate_journal(&conn, 4, nullptr, 0, nullptr));
}

// The daemon and the build's libraries it loads, copied to a directory every
// user may enter: the checkout itself may lie below one that only root enters.
// Returns the copy's directory (the libraries beside the program).
std::string copy_for_everyone(const std::string& dir) {
  const std::string program = VAZED_PATH;
  const std::string build = program.substr(0, program.rfind('/', program.rfind('/') - 1) + 1);
  EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
  ::chmod(dir.c_str(), 0755);
  std::vector<std::string> files = {program};
  std::string listed;
  EXPECT_EQ(ha_test::run_output({"/usr/bin/ldd", program}, &listed), 0);
  std::istringstream lines(listed);
  for (std::string l; std::getline(lines, l);) {
    const size_t arrow = l.find("=> ");
    if (arrow == std::string::npos) continue;
    std::string path = l.substr(arrow + 3);
    path = path.substr(0, path.find(' '));
    if (path.compare(0, build.size(), build) == 0) files.push_back(path);
  }
  for (const auto& f : files) {
    const std::string to = dir + f.substr(f.rfind('/'));
    std::ifstream in(f, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    EXPECT_TRUE(in && out) << f;
    EXPECT_EQ(::chmod(to.c_str(), 0755), 0) << to;
  }
  return dir;
}

TEST_F(vazed_port_test, the_daemon_refuses_to_start_without_root) {
  const std::string err = _root + "/refused.txt";
  ASSERT_EQ(::chmod(_root.c_str(), 0755), 0);
  const std::string dir = copy_for_everyone(_root + "/everyone");
  const std::string program = dir + "/vazed";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT, 0666);
    ::dup2(fd, 2);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    ::setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::ifstream in(err);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("must run as root"), std::string::npos) << s.str();
}

TEST_F(vazed_port_test, the_daemon_refuses_to_start_without_the_fuse_device) {
  const std::string err = _root + "/refused.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT, 0666);
    ::dup2(fd, 2);
    // A mount namespace of its own whose /dev is empty: the device is gone for
    // the daemon only.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
      _exit(2);
    ::execl(VAZED_PATH, VAZED_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::ifstream in(err);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(WEXITSTATUS(status), 3) << s.str();
  EXPECT_NE(s.str().find("cannot open /dev/fuse"), std::string::npos) << s.str();
}

TEST_F(vazed_port_test, install_writes_a_systemd_unit) {
  const std::string dir = _root + "/units";
  plat::make_dirs(dir);
  std::string out, err;
  ASSERT_EQ(ha_test::run_output({VAZED_PATH, "install", "--unit-dir", dir}, &out, &err), 0) << err;
  std::ifstream in(dir + "/vazed.service");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("ExecStart=\"" + std::string(VAZED_PATH) + "\""), std::string::npos) << s.str();
  EXPECT_NE(s.str().find("[Install]"), std::string::npos);
}
