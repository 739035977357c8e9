#include "platform/host_netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/host_root.h"

namespace plat::netns {

namespace {

std::string namespace_file_at(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.empty() || line.front() != '/' || line.size() > 4096) return {};
  return line;
}

}  // namespace

std::string host_namespace() { return namespace_file_at(host_path(host_netns_file)); }

std::string namespace_of_root(const std::string& root) {
  if (root.empty()) return {};
  return namespace_file_at(root + "/" + host_netns_file);
}

bool run_in_host_namespace(const std::function<void()>& fn) { return run_in_namespace(host_namespace(), fn); }

bool run_in_namespace(const std::string& ns, const std::function<void()>& fn) {
  if (ns.empty()) {
    fn();
    return true;
  }
  // What a thread opens stays in the namespace it was made in: a short thread
  // enters the namespace and ends, leaving the caller's thread as it was.
  bool entered = false;
  int error = 0;
  std::thread([&] {
    const int nsfd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
      error = errno;
    } else {
      entered = true;
      fn();
    }
    if (nsfd >= 0) ::close(nsfd);
  }).join();
  if (!entered) errno = error;
  return entered;
}

int host_socket(int domain, int type, int protocol) {
  int fd = -1, error = 0;
  if (!run_in_host_namespace([&] {
        fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
        error = errno;
      }))
    return -1;
  if (fd < 0) errno = error;
  return fd;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A process's parent from /proc/<pid>/stat ("pid (comm) state ppid ..."), 0 when unknown.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long ppid = 0;
  rest >> state >> ppid;
  return ppid > 0 ? static_cast<pid_t>(ppid) : 0;
}

// Where PID 1's namespace cannot be read (no ptrace right over it, as in some
// containers), the machine's is the one of the furthest ancestor that can be:
// a process started inside a host's namespace (ip netns exec, or by an engine
// running there) still tells it from the machine's. Read once, at first use;
// with no readable ancestor, the one this process started in.
const struct stat* machine_reference() {
  static const struct stat* reference = [] {
    static struct stat st{};
    bool found = ::stat(("/proc/" + std::to_string(::getpid()) + "/ns/net").c_str(), &st) == 0;
    pid_t pid = ::getppid();
    for (int depth = 0; pid > 1 && depth < 64; ++depth, pid = parent_of(pid)) {
      struct stat up{};
      if (::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &up) != 0) continue;
      st = up;
      found = true;
    }
    return found ? &st : nullptr;
  }();
  return reference;
}

}  // namespace

bool is_machine_namespace(const std::string& path) {
  struct stat target{};
  if (::stat(path.c_str(), &target) != 0) return true;
  struct stat init{};
  if (::stat("/proc/1/ns/net", &init) == 0) return same_file(target, init);
  const struct stat* reference = machine_reference();
  return !reference || same_file(target, *reference);
}

}  // namespace plat::netns
