#include "platform/host_netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "platform/host_root.h"

namespace plat::netns {

std::string host_namespace() {
  std::ifstream in(host_path(host_netns_file));
  std::string line;
  if (!std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.empty() || line.front() != '/' || line.size() > 4096) return {};
  return line;
}

bool run_in_host_namespace(const std::function<void()>& fn) {
  const std::string ns = host_namespace();
  if (ns.empty()) {
    fn();
    return true;
  }
  // What a thread opens stays in the namespace it was made in: a short thread
  // enters the host's namespace and ends, leaving the caller's thread as it was.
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

// The namespace of the thread-group leader, read once: the process's start.
const struct stat* own_start_namespace() {
  static const struct stat* own = [] {
    static struct stat st{};
    return ::stat(("/proc/" + std::to_string(::getpid()) + "/ns/net").c_str(), &st) == 0 ? &st : nullptr;
  }();
  return own;
}

// The kernel's thread parent lives in the machine's first namespace. A process
// started inside a host's namespace must not take its own start for the
// machine's where PID 1 cannot be read (an init that is not dumpable).
bool kthreadd_namespace(struct stat* out) {
  std::ifstream comm("/proc/2/comm");
  std::string name;
  return std::getline(comm, name) && name == "kthreadd" && ::stat("/proc/2/ns/net", out) == 0;
}

}  // namespace

bool is_machine_namespace(const std::string& path) {
  struct stat target{};
  if (::stat(path.c_str(), &target) != 0) return true;
  struct stat init{};
  if (::stat("/proc/1/ns/net", &init) == 0 || kthreadd_namespace(&init)) return same_file(target, init);
  const struct stat* own = own_start_namespace();
  return !own || same_file(target, *own);
}

}  // namespace plat::netns
