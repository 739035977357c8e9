#include "engine_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/deploy_secret.h"
#include "run_program.h"

extern char** environ;

namespace ha_test {
namespace {

using steady = std::chrono::steady_clock;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=') + 1); }

int remaining_ms(steady::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// A datagram socket in the abstract namespace, passing the sender's
// credentials; at `path` instead when one is given (an abstract name is seen
// only inside the network namespace that made it).
int notify_socket(std::string* name, const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  *name = path.empty() ? "@ha_test_notify_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) : path;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (name->size() >= sizeof a.sun_path) {
    ::close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  if (path.empty()) {
    std::memcpy(a.sun_path + 1, name->c_str() + 1, name->size() - 1);
  } else {
    ::unlink(path.c_str());
    std::memcpy(a.sun_path, name->c_str(), name->size());
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name->size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---------------------------------------------------------------- process_c

process_c::~process_c() {
  if (_pid > 0) kill();
  _close();
  const std::string& program = _launch.program;
  const size_t slash = program.rfind('/');
  if (!_launch.root.empty() && program.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "vazed") == 0)
    clear_capture_mounts(_launch.root);
}

int clear_capture_mounts(const std::string& root) {
  // From the mount table: a dead mount fails every look at its directory.
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, mount_root, point;
    fields >> id >> parent >> devno >> mount_root >> point;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 11, "fuse.vazed ") != 0) continue;
    std::string plain;  // the table writes a space, tab, newline or backslash as \ooo
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        plain += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        plain += point[i];
      }
    }
    if (plain == root || plain.rfind(root + "/", 0) == 0) points.push_back(plain);
  }
  int cleared = 0;
  // Deepest first: a mount below another goes before it.
  std::sort(points.rbegin(), points.rend());
  for (const std::string& p : points) cleared += ::umount2(p.c_str(), MNT_DETACH) == 0;
  return cleared;
}

process_c::process_c(process_c&& o) noexcept { *this = std::move(o); }

process_c& process_c::operator=(process_c&& o) noexcept {
  if (this == &o) return *this;
  if (_pid > 0) kill();
  _close();
  _launch = std::move(o._launch);
  _pid = std::exchange(o._pid, -1);
  _notify_fd = std::exchange(o._notify_fd, -1);
  _pid_fd = std::exchange(o._pid_fd, -1);
  _status = o._status;
  _ready = o._ready;
  _notes = std::move(o._notes);
  _failure = std::move(o._failure);
  return *this;
}

void process_c::_close() {
  if (_notify_fd >= 0) ::close(_notify_fd);
  if (_pid_fd >= 0) ::close(_pid_fd);
  _notify_fd = _pid_fd = -1;
}

std::string process_c::output() const { return read_all(_launch.root + "/child_out.txt"); }

void process_c::signal(int sig) const {
  if (_pid > 0) ::kill(_pid, sig);
}

void process_c::_reap(int status) {
  _status = status;
  _pid = -1;
  if (_pid_fd >= 0) ::close(_pid_fd);
  _pid_fd = -1;
}

// Reads what the notify socket holds; with nothing there, waits for a datagram or
// the child's end. Only the child's own messages count.
bool process_c::_receive(int timeout_ms) {
  for (;;) {
    char buf[4096];
    char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf - 1};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(_notify_fd, &m, MSG_DONTWAIT);
    if (n >= 0) {
      const cmsghdr* c = CMSG_FIRSTHDR(&m);
      ucred cred{};
      if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      if (cred.pid == _pid) _notes.emplace_back(buf, static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    break;
  }
  for (const auto& note : _notes) {
    std::istringstream lines(note);
    for (std::string line; std::getline(lines, line);)
      if (line == "READY=1") _ready = true;
  }
  if (_ready || timeout_ms == 0) return _ready;
  pollfd fds[2] = {{_notify_fd, POLLIN, 0}, {_pid_fd, POLLIN, 0}};
  const int r = ::poll(fds, _pid_fd >= 0 ? 2 : 1, timeout_ms);
  return r > 0 && (fds[0].revents & POLLIN);
}

bool process_c::ready() {
  if (_ready) return true;
  if (_pid <= 0) {
    if (_failure.empty()) _failure = "not started\n" + output();
    return false;
  }
  if (_notify_fd < 0) {
    _failure = "no readiness: the caller set NOTIFY_SOCKET\n";
    return false;
  }
  const auto end = steady::now() + _launch.ready_timeout;
  while (!_ready) {
    if (_receive(remaining_ms(end))) continue;
    if (_ready) break;
    int st = 0;
    if (::waitpid(_pid, &st, WNOHANG) == _pid) {
      _receive(0);  // a READY sent just before the end still counts
      _reap(st);
      _failure = _launch.program + " ended before it was ready (status " + std::to_string(st) + ")\n" + output();
      return false;
    }
    if (remaining_ms(end) == 0) {
      _failure = _launch.program + " was not ready within " + std::to_string(_launch.ready_timeout.count()) + " ms\n" +
                 output();
      return false;
    }
  }
  return true;
}

namespace {
// Where every thread of a process that hangs waits (gdb, bounded), for the
// failure that names it: a hang on a loaded CI machine is seldom seen twice.
std::string thread_stacks(pid_t pid) {
  std::string out, err;
  ha_test::run_output(
      {"/usr/bin/timeout", "60", "/usr/bin/gdb", "-q", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt 30"},
      &out, &err);
  out += err;
  if (out.size() > 400000) out.resize(400000);
  return out;
}

// The processes below pid (a script's children and theirs), nearest first.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string task_dir = "/proc/" + std::to_string(out[i]) + "/task";
    DIR* tasks = ::opendir(task_dir.c_str());
    if (!tasks) continue;
    while (dirent* t = ::readdir(tasks)) {
      if (t->d_name[0] == '.') continue;
      std::ifstream children(task_dir + "/" + t->d_name + "/children");
      for (pid_t c; children >> c;) out.push_back(c);
    }
    ::closedir(tasks);
  }
  out.erase(out.begin());
  return out;
}

std::string command_line(pid_t pid) {
  std::string text = read_all("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// The stacks of a hung child and of what it waits for (a script waits on its children).
std::string hang_report(pid_t pid) {
  std::string out = thread_stacks(pid);
  for (const pid_t c : descendants(pid))
    out += "--- its descendant " + std::to_string(c) + ": " + command_line(c) + "\n" + thread_stacks(c);
  return out;
}
}  // namespace

int process_c::wait() { return wait(_launch.ready_timeout); }

int process_c::wait(std::chrono::milliseconds timeout) {
  if (_pid <= 0) return _status;
  if (_pid_fd >= 0) {
    pollfd p{_pid_fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    if (r == 0) {
      _failure = _launch.program + " did not end within " + std::to_string(timeout.count()) + " ms\n" + output() +
                 "--- its threads\n" + hang_report(_pid);
      ADD_FAILURE() << _failure;
      ::kill(_pid, SIGKILL);
    }
  }
  int st = 0;
  while (::waitpid(_pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (_notify_fd >= 0) _receive(0);
  _reap(st);
  return st;
}

int process_c::stop() {
  if (_pid <= 0) return WIFEXITED(_status) ? WEXITSTATUS(_status) : -1;
  ::kill(_pid, SIGTERM);
  const int st = wait();
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void process_c::kill() {
  if (_pid <= 0) return;
  ::kill(_pid, SIGKILL);
  int st = 0;
  while (::waitpid(_pid, &st, 0) < 0 && errno == EINTR) {
  }
  _reap(st);
}

bool process_c::restart() {
  if (_pid > 0 && stop() != 0 && _failure.empty()) _failure = "the stop before the restart failed\n" + output();
  launch_s again = _launch;
  again.append_output = true;
  process_c next = start_engine(again);
  const bool ok = next.ready();
  *this = std::move(next);
  return ok;
}

void share_deployment_secret(const std::string& root) {
  const std::string target = root + "/secrets/deployment.key";
  struct stat st {};
  if (root.empty() || ::stat(target.c_str(), &st) == 0) return;
  std::string why;
  ASSERT_TRUE(plat::ensure_deploy_secret(&why)) << why;
  // The child may share the test's own host root.
  if (::stat(target.c_str(), &st) == 0) return;
  std::ifstream in(plat::deploy_secret_path(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/secrets").c_str(), 0700);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << target << ": " << std::strerror(errno);
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  ASSERT_TRUE(written) << target;
}

void give_own_deployment_secret(const std::string& root) {
  // The form platform/deploy_secret.h gives: a header word, 64 hex digits, a line end.
  unsigned char key[32];
  ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
  std::string line = "haengine-deployment-secret-1 ";
  static const char digits[] = "0123456789abcdef";
  for (unsigned char b : key) {
    line += digits[b >> 4];
    line += digits[b & 15];
  }
  line += '\n';
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/secrets").c_str(), 0700);
  const std::string target = root + "/secrets/deployment.key";
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << target << ": " << std::strerror(errno);
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  ASSERT_TRUE(written) << target;
}

void share_default_cert(const std::string& root) {
  const std::string dir = root + "/vq_cert";
  struct stat st {};
  if (root.empty() || ::stat((dir + "/default_cert.pem").c_str(), &st) == 0 ||
      ::stat((dir + "/default_key.pem").c_str(), &st) == 0)
    return;
  ::mkdir(root.c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
  for (const auto& [name, mode] : {std::pair<const char*, mode_t>{"default_cert.pem", 0644},
                                   std::pair<const char*, mode_t>{"default_key.pem", 0600}}) {
    std::ifstream in(std::string(HA_TEST_CERT_DIR) + "/" + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << HA_TEST_CERT_DIR << "/" << name;
    const std::string target = dir + "/" + name;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << target << ": " << std::strerror(errno);
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    ASSERT_TRUE(written) << target;
  }
}

process_c spawn(const launch_s& launch) {
  share_deployment_secret(launch.root);
  share_default_cert(launch.root);
  process_c c;
  c._launch = launch;
  const std::string out_path = launch.root + "/child_out.txt", in_path = launch.root + "/child_in.txt";
  std::ofstream(in_path, std::ios::binary | std::ios::trunc) << launch.stdin_text;
  std::vector<std::string> env_text;
  bool own_socket = false;
  for (const auto& e : launch.env) own_socket = own_socket || name_of(e) == "NOTIFY_SOCKET=";
  std::string socket_name;
  if (!own_socket) {
    c._notify_fd = notify_socket(&socket_name, launch.netns.empty() ? std::string() : launch.root + "/notify.sock");
    if (c._notify_fd < 0) {
      c._failure = std::string("notify socket: ") + std::strerror(errno);
      return c;
    }
  }
  // The management client runs hundreds of times across the end-to-end tests,
  // and the leak check at each exit scans its instrumented globals (half of
  // its CPU): it is checked for leaks in its own program tests, not here.
  // Children keep no returned frames: an engine's many threads each take a fake
  // stack, a tenth of the end-to-end tests' CPU; the same code runs with them in
  // the unit tests' own processes.
  const std::string program = launch.program.substr(launch.program.find_last_of('/') + 1);
  const bool client = program == "z_sender";
  for (char** e = environ; *e; ++e) {
    const std::string v(*e), name = name_of(v);
    if (name == "HA_HOST_ROOT=" || name == "HA_SCM_SERVICE=" || name == "NOTIFY_SOCKET=") continue;
    if (std::any_of(launch.env.begin(), launch.env.end(), [&](const std::string& x) { return name_of(x) == name; }))
      continue;
    if (name == "ASAN_OPTIONS=")
      env_text.push_back(v + ":detect_stack_use_after_return=0" + (client ? ":detect_leaks=0" : ""));
    else
      env_text.push_back(v);
  }
  env_text.push_back("HA_HOST_ROOT=" + launch.root);
  if (!own_socket) env_text.push_back("NOTIFY_SOCKET=" + socket_name);
  env_text.insert(env_text.end(), launch.env.begin(), launch.env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // "ip netns exec" enters the namespace and runs the program in its own place (same pid).
  std::vector<std::string> argv_text;
  if (!launch.netns.empty()) argv_text = {"/usr/sbin/ip", "netns", "exec", launch.netns};
  argv_text.push_back(launch.program);
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | (launch.append_output ? O_APPEND : O_TRUNC), 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A process group of its own, whose parent (this test) stays in another
  // group of the same session: the group is never orphaned while the test
  // runs, so a child the test stopped (SIGSTOP) is not sent the kernel's
  // SIGHUP when the test's own group is orphaned (by how ctest or a shell
  // started the test), which ended a stopped replica mid-test.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const int rc = posix_spawn(&c._pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    c._pid = -1;
    c._failure = "posix_spawn " + launch.program + ": " + std::strerror(rc);
    return c;
  }
  // Its end wakes a poll beside the notify socket (no waitpid loop).
  c._pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, c._pid, 0));
  return c;
}

process_c start_engine(const launch_s& launch) {
  process_c c = spawn(launch);
  c.ready();
  return c;
}

// ---------------------------------------------------------------- ports

held_port_s::held_port_s() {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
}

held_port_s::~held_port_s() {
  if (fd >= 0) ::close(fd);
}

// The kernel may hand a port just released to the next bind to port 0, also
// in another test process running beside this one: two engines of parallel
// tests were given one port. A port handed out is marked for a while under
// /tmp (a mark file, nothing kept open) and other test processes pass it by.
namespace {

bool mark_port(uint16_t port) {
  const std::string marks = "/tmp/ha_test_ports";
  ::mkdir(marks.c_str(), 0777);
  constexpr time_t kept_s = 300;
  const std::string mark = marks + "/" + std::to_string(port);
  int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    struct stat st {};
    if (::stat(mark.c_str(), &st) == 0 && ::time(nullptr) - st.st_mtime < kept_s) return false;
    ::unlink(mark.c_str());
    fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The lowest port the kernel gives to connect() and bind(0).
unsigned ephemeral_low() {
  unsigned low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  return low ? low : 32768;
}

}  // namespace

// Ports come from below the ephemeral range: a port of that range released
// here can be taken, before the engine binds it, by any bind to port 0 on the
// machine (the listeners of parallel tests that do not come through here) and
// the engine then fails to start; below the range the kernel hands out none.
uint16_t free_port() {
  static std::mutex m;
  static std::minstd_rand pick(static_cast<unsigned>(::getpid()) * 2654435761u ^ static_cast<unsigned>(::time(nullptr)));
  constexpr unsigned lowest = 10000;
  const unsigned low = ephemeral_low();
  if (low > lowest + 1000) {
    for (int attempt = 0; attempt < 256; ++attempt) {
      uint16_t port;
      {
        std::lock_guard<std::mutex> l(m);
        port = static_cast<uint16_t>(lowest + pick() % (low - lowest));
      }
      if (port_is_free(port) && mark_port(port)) return port;
    }
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    held_port_s p;
    if (p.port != 0 && mark_port(p.port)) return p.port;
  }
  held_port_s p;
  return p.port;
}

bool port_is_free(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// ---------------------------------------------------------------- trees

std::string file_sha256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buf[65536];
  ssize_t n;
  bool ok = true;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  if (!ok) return {};
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

namespace {

struct entry_s {
  struct stat st {};
  std::string link;
};

// Every entry below dir by relative path, symbolic links not followed. Names are
// looked up beside their directory's descriptor: the waits of the tests list
// trees of thousands of entries many times over.
void list_tree_at(int dir_fd, const std::string& rel, std::map<std::string, entry_s>* out) {
  DIR* d = ::fdopendir(dir_fd);
  if (!d) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    std::string r = rel.empty() ? std::string(name) : rel + "/" + name;
    entry_s en;
    if (::fstatat(dir_fd, name, &en.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(en.st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlinkat(dir_fd, name, target, sizeof target);
      if (n > 0) en.link.assign(target, static_cast<size_t>(n));
    }
    const bool is_dir = S_ISDIR(en.st.st_mode);
    if (is_dir) {
      const int sub = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      out->insert_or_assign(r, std::move(en));
      if (sub >= 0) list_tree_at(sub, r, out);
    } else {
      out->insert_or_assign(std::move(r), std::move(en));
    }
  }
  ::closedir(d);
}

void list_tree(const std::string& dir, std::map<std::string, entry_s>* out) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) list_tree_at(fd, "", out);
}

bool ignored(const std::string& rel, const std::vector<std::string>& ignore) {
  for (const auto& i : ignore)
    if (rel == i || rel.rfind(i + "/", 0) == 0) return true;
  return false;
}

// For each name whose inode has more than one name in the tree, the names it
// shares that inode with (itself included), in order.
std::map<std::string, std::vector<std::string>> link_groups(const std::map<std::string, entry_s>& tree) {
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> by_inode;
  for (const auto& [rel, e] : tree)
    if (!S_ISDIR(e.st.st_mode) && e.st.st_nlink > 1) by_inode[{e.st.st_dev, e.st.st_ino}].push_back(rel);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [inode, names] : by_inode)
    if (names.size() > 1)
      for (const std::string& n : names) out[n] = names;
  return out;
}

}  // namespace

struct tree_listing_c::state_s {
  std::string dir;
  struct stat root {};
  std::map<std::string, entry_s> entries;
  std::map<std::string, std::string> digests;
  const std::string& digest(const std::string& rel) {
    auto it = digests.find(rel);
    if (it == digests.end()) it = digests.emplace(rel, file_sha256(dir + "/" + rel)).first;
    return it->second;
  }
};

tree_listing_c::tree_listing_c(const std::string& dir) : _state(std::make_shared<state_s>()) {
  _state->dir = dir;
  ::lstat(dir.c_str(), &_state->root);
  list_tree(dir, &_state->entries);
}

std::vector<std::string> tree_differences(const std::string& left, const std::string& right, const tree_compare_s& how) {
  return tree_differences(tree_listing_c(left), right, how);
}

std::vector<std::string> tree_differences(const tree_listing_c& left, const std::string& right,
                                          const tree_compare_s& how) {
  const std::map<std::string, entry_s>& a = left._state->entries;
  std::map<std::string, entry_s> b;
  list_tree(right, &b);
  const auto groups_a = how.links ? link_groups(a) : std::map<std::string, std::vector<std::string>>{};
  const auto groups_b = how.links ? link_groups(b) : std::map<std::string, std::vector<std::string>>{};
  // A name without other names of its inode is a group of its own.
  auto groups_differ = [&](const std::string& rel) {
    const auto x = groups_a.find(rel), y = groups_b.find(rel);
    if (x == groups_a.end() || y == groups_b.end()) return (x == groups_a.end()) != (y == groups_b.end());
    return x->second != y->second;
  };
  const long unit = how.time_unit_ns > 0 ? how.time_unit_ns : 1;
  auto times_differ = [&](const struct stat& x, const struct stat& y) {
    return x.st_mtim.tv_sec != y.st_mtim.tv_sec || x.st_mtim.tv_nsec / unit != y.st_mtim.tv_nsec / unit;
  };
  std::vector<std::string> out;
  if (how.times && how.dir_times) {
    struct stat root{};
    if (::lstat(right.c_str(), &root) != 0 || times_differ(left._state->root, root)) out.push_back("mtime .");
  }
  for (const auto& [rel, x] : a) {
    if (ignored(rel, how.ignore)) continue;
    auto it = b.find(rel);
    if (it == b.end()) {
      out.push_back("only in left " + rel);
      continue;
    }
    const entry_s& y = it->second;
    if ((x.st.st_mode & S_IFMT) != (y.st.st_mode & S_IFMT)) {
      out.push_back("type " + rel);
      continue;
    }
    if (!S_ISLNK(x.st.st_mode) && (x.st.st_mode & 07777) != (y.st.st_mode & 07777)) out.push_back("mode " + rel);
    if (how.owners && (x.st.st_uid != y.st.st_uid || x.st.st_gid != y.st.st_gid)) out.push_back("owner " + rel);
    // A directory's time changes with its entries, which are compared themselves.
    if (how.times && (how.dir_times || !S_ISDIR(x.st.st_mode)) && times_differ(x.st, y.st))
      out.push_back("mtime " + rel);
    if (S_ISLNK(x.st.st_mode) && x.link != y.link) out.push_back("link " + rel);
    if (S_ISREG(x.st.st_mode)) {
      if (x.st.st_size != y.st.st_size)
        out.push_back("size " + rel);
      else if (how.contents && left._state->digest(rel) != file_sha256(right + "/" + rel))
        out.push_back("content " + rel);
    }
    if (how.links && groups_differ(rel)) out.push_back("links " + rel);
  }
  for (const auto& [rel, y] : b)
    if (!ignored(rel, how.ignore) && !a.count(rel)) out.push_back("only in right " + rel);
  return out;
}

}  // namespace ha_test
