// Runs the capture daemon over a simulated host: a host root of its own whose
// volume table puts C: and the volume G on one directory. Teardown stops the
// daemon and makes sure no mount is left behind.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fsmon/fs_drv_connection.h"
#include "host_root_fixture.h"
#include "journal/journal_reader.h"
#include "named_event/named_event.h"

class vazed_fixture : public host_root_fixture {
 protected:
  static constexpr const char* guid = "Volume{01234567-89ab-cdef-0123-456789abcdef}";
  static constexpr int wait_ms = 20000;  // every wait fails the test after this

  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_EQ(::geteuid(), 0u) << "these tests run the capture daemon, which needs root";
    ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0) << "these tests need /dev/fuse";
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n" << guid << " = drives/C\n";
    plat::make_dirs(_root + "/drives/C/data");
    plat::make_dirs(_root + "/drives/C/other");
    start_daemon();
  }
  void TearDown() override {
    conn.disconnect();
    stop_daemon(SIGTERM);
    host_root_fixture::TearDown();
  }

  // Requests over the device whatever the machine's fuse module offers (a
  // ring test's SetUp empties it before the fixture's).
  std::vector<std::string> request_road = {"--no-io-uring"};

  std::string volume_dir() const { return _root + "/drives/C"; }
  std::string file(const std::string& rel) const { return volume_dir() + "/" + rel; }

  void start_daemon(std::vector<std::string> extra = {}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    _pid = ::fork();
    ASSERT_GE(_pid, 0);
    if (_pid == 0) {
      ::close(p[0]);
      ::setenv("HA_HOST_ROOT", _root.c_str(), 1);
      const int log = ::open((_root + "/vazed.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(log, 2);
      std::vector<std::string> args = {VAZED_PATH, "--test-ops", "--approval-timeout-ms", "500", "--ready-fd",
                                       std::to_string(p[1])};
      args.insert(args.end(), request_road.begin(), request_road.end());
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(p[1]);
    pollfd pfd{p[0], POLLIN, 0};
    const int rc = ::poll(&pfd, 1, wait_ms);
    char buf[8] = {};
    const ssize_t n = rc == 1 ? ::read(p[0], buf, sizeof(buf)) : 0;
    ::close(p[0]);
    ASSERT_GT(n, 0) << "the daemon did not come up: " << log_text();
  }

  // Stops the daemon with sig (SIGKILL leaves its mounts as a crash does);
  // its wait status.
  int stop_daemon(int sig, bool clear_mounts = true) {
    int status = 0;
    if (_pid > 0) {
      ::kill(_pid, sig);
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0));
      pollfd pfd{pidfd, POLLIN, 0};
      if (pidfd < 0 || ::poll(&pfd, 1, wait_ms) != 1) {
        ADD_FAILURE() << "the daemon did not stop";
        ::kill(_pid, SIGKILL);
      }
      if (pidfd >= 0) ::close(pidfd);
      ::waitpid(_pid, &status, 0);
      _pid = -1;
    }
    if (clear_mounts && mounted()) ::umount2(volume_dir().c_str(), MNT_DETACH);
    return status;
  }

  bool mounted() const {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
      if (line.find(" " + volume_dir() + " ") != std::string::npos && line.find(" - fuse") != std::string::npos)
        return true;
    return false;
  }

  std::string log_text() const {
    std::ifstream in(_root + "/vazed.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Loads the filter and connects the engine's side.
  void load() {
    ASSERT_EQ(plat::FilterLoad(plat::capture::filter_name16), 0);
    ASSERT_TRUE(conn.connect());
  }

  // Group gid with journals in C:/spool/, scenario sid watching C:/<root>.
  void watch(uint16_t gid, uint32_t sid, const std::string& root, uint16_t root_id, uint32_t flags = 0) {
    ASSERT_TRUE(kernel_create_group(&conn, gid, "C:/spool/", 0, flags, 1));
    add_root(gid, sid, root, root_id);
  }
  void add_root(uint16_t gid, uint32_t sid, const std::string& root, uint16_t root_id) {
    fs_volume_info_s vol{1, std::string("\\\\?\\") + guid + "\\", "", false, 0};
    fs_root_dirs_on_volume_c v(&vol);
    ASSERT_NE(v.add_root_dir(root_dir_c(("C:/" + root).c_str()), sid, 0, ("/" + root).c_str(), root_id), 0);
    ASSERT_TRUE(kernel_add_root_dirs(&conn, gid, sid, 1, &v));
  }

  void write_file(const std::string& rel, const std::string& bytes, off_t at = 0) {
    const int fd = ::open(file(rel).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << rel << ": " << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
  }

  // Another program writing bytes at the start of rel (made when missing):
  // its pid. A freeze never holds the freezer's own changes, so changes it
  // must hold come from elsewhere.
  pid_t write_in_child(const std::string& rel, const std::string& bytes) {
    const std::string path = file(rel);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Not a holder of the test's port connections: a freeze ends with its connection.
      ::syscall(SYS_close_range, 3, ~0U, 0);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      const bool ok =
          fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::close(fd) == 0;
      _exit(ok ? 0 : 1);
    }
    return pid;
  }
  pid_t rename_in_child(const std::string& from, const std::string& to) {
    const std::string a = file(from), b = file(to);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::syscall(SYS_close_range, 3, ~0U, 0);
      _exit(::rename(a.c_str(), b.c_str()) == 0 ? 0 : 1);
    }
    return pid;
  }
  // Whether the process sleeps in the kernel until the daemon answers it. One
  // look can catch a held process between two of the kernel's states on a
  // loaded machine: tests look until it shows (wait_for).
  static bool waits_on_daemon(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    return std::getline(in, where) && where == "request_wait_answer";
  }
  // The child's exit code once it ended within wait_ms, -1 otherwise (it is killed then).
  static int child_result(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd pfd{pidfd, POLLIN, 0};
    const bool ended = pidfd >= 0 && ::poll(&pfd, 1, wait_ms) == 1;
    if (pidfd >= 0) ::close(pidfd);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Rotates with a reply; T of the reply's bytes 6-13.
  uint64_t rotate(uint16_t gid) {
    unsigned char reply[22] = {};
    uint32_t got = 0;
    EXPECT_TRUE(kernel_rotate_journal(&conn, gid, reply, sizeof(reply), &got));
    EXPECT_EQ(got, 22u);
    uint64_t t = 0;
    for (int i = 6; i < 14; ++i) t = t << 8 | reply[i];
    return t;
  }

  struct general_s {
    uint8_t kind = 0xFF;
    uint16_t group = 0;
    std::vector<std::string> texts;
  };
  // The next general event, or kind 0xFF when none is queued.
  general_s fetch() {
    std::vector<unsigned char> buf(vaze_event_buffer_size);
    uint32_t got = 0;
    general_s g;
    if (!kernel_get_general_event(&conn, buf.data(), &got) || got < 8) return g;
    g.kind = buf[0];
    std::memcpy(&g.group, buf.data() + 2, 2);
    uint32_t len = 0;
    std::memcpy(&len, buf.data() + 4, 4);
    std::string data(reinterpret_cast<char*>(buf.data()) + 8, len);
    for (size_t at = 0; at < data.size();) {
      const size_t end = data.find('\0', at);
      g.texts.push_back(data.substr(at, end - at));
      at = end == std::string::npos ? data.size() : end + 1;
    }
    return g;
  }
  // The announced journals (kind 0) until the queue is empty; driver lines
  // go to *lines, lines of lost changes (kind 5) to *lost.
  std::vector<std::string> drain(std::vector<std::string>* lines = nullptr, std::vector<std::string>* lost = nullptr) {
    std::vector<std::string> journals;
    for (general_s g = fetch(); g.kind != 0xFF; g = fetch()) {
      if (g.kind == 0 && !g.texts.empty()) journals.push_back(g.texts[0]);
      if (g.kind == 4 && lines && !g.texts.empty()) lines->push_back(g.texts[0]);
      if (g.kind == 5 && lost && !g.texts.empty()) lost->push_back(g.texts[0]);
    }
    return journals;
  }


 public:
  struct record_s {
    unsigned type = 0;
    std::string name;
    uint16_t root = 0;
    uint64_t offset = 0;
    uint32_t size = 0;
    std::string data;
    std::string second;
    uint64_t time = 0;
    uint32_t state = 0, scenario = 0, on = 0;
    uint32_t mode = 0;       // create, change attributes
    unix_facts_s facts;      // create, close, change attributes, set reparse point
    std::string target;      // set reparse point
  };
 protected:
  struct journal_s {
    uint64_t stamp = 0;
    uint64_t flags = 0;
    std::vector<record_s> records;
  };
  journal_s read_journal(const std::string& name) {
    journal_s j;
    standard_journal_reader_c r(file("spool/" + name).c_str());
    j.stamp = r.header().timestamp;
    j.flags = r.header().flags;
    while (journal_event_c* e = r.read_event_header_and_data()) {
      record_s rec;
      rec.type = e->type;
      rec.name = e->get_name();
      rec.root = e->root_index;
      rec.time = e->time;
      if (auto* w = dynamic_cast<write_event_c*>(e)) {
        rec.offset = w->write_offset;
        rec.size = w->written_size;
        if (e->data) rec.data.assign(reinterpret_cast<const char*>(e->data), e->data_length);
      }
      if (auto* t = dynamic_cast<truncate_event_c*>(e)) rec.offset = t->new_length;
      if (e->get_second_name()) rec.second = e->get_second_name();
      if (auto* s = dynamic_cast<change_state_event_c*>(e)) {
        rec.scenario = s->app_type;
        rec.state = s->state;
        rec.on = s->set_or_unset;
      }
      if (auto* c = dynamic_cast<create_event_c*>(e)) {
        rec.mode = c->mode;
        rec.facts = c->facts;
      }
      if (auto* c = dynamic_cast<change_attributes_event_c*>(e)) {
        rec.mode = c->mode;
        rec.facts = c->facts;
      }
      if (auto* c = dynamic_cast<close_event_c*>(e)) rec.facts = c->facts;
      if (auto* l = dynamic_cast<set_reparse_point_c*>(e)) {
        rec.facts = l->facts;
        rec.target = l->target.c_str();
      }
      j.records.push_back(rec);
      r.mark_curr_event_as_executed();
    }
    EXPECT_NE(r.state(), journal_reader_c::st_failed) << name;
    return j;
  }
  // The records of one rotation of group gid.
  std::vector<record_s> rotate_and_read(uint16_t gid) {
    rotate(gid);
    std::vector<record_s> all;
    for (const auto& name : drain()) {
      auto j = read_journal(name);
      all.insert(all.end(), j.records.begin(), j.records.end());
    }
    return all;
  }

  fs_drv_connection conn{vaze_port_name};
  pid_t _pid = -1;
};
