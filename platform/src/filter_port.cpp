#include "platform/filter_port.h"

#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host_root.h"
#include "platform/readable_within.h"
#include "platform/utf.h"

namespace plat {

namespace {
constexpr size_t max_message = 1 << 20;
}  // namespace

std::string filter_manager_socket(std::string_view filter_name) {
  if (filter_name == "vaze") return host_path("fltports/FilterManager");
  if (filter_name.empty() || filter_name == "." || filter_name == ".." || filter_name.size() > 64) return {};
  for (char c : filter_name)
    if (c == '/' || c == '\\' || c == 0) return {};
  return host_path("fltports/FilterManager." + std::string(filter_name));
}

std::string filter_port_socket(std::u16string_view port_name) {
  if (port_name.size() < 2 || port_name[0] != u'\\') return {};
  const std::string name = utf16_to_utf8(port_name.substr(1));
  if (name.empty() || name == "." || name == ".." || name == "FilterManager") return {};
  for (char c : name)
    if (c == '/' || c == '\\' || c == 0) return {};
  return host_path("fltports/" + name);
}

int listen_unix(const std::string& path, int type, std::string* why) {
  // Bound and listening under a name of its own, then renamed into place: a
  // peer that finds the socket can connect at once (a name too long for the
  // suffix is bound in place).
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) {
    *why = "socket path too long: " + path;
    return -1;
  }
  std::string bound_at = path + "." + std::to_string(::getpid());
  if (bound_at.size() >= sizeof(addr.sun_path)) bound_at = path;
  ::unlink(bound_at.c_str());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, bound_at.c_str(), bound_at.size() + 1);
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Created 0600 from the start: no moment in which another user may connect.
  const mode_t old = ::umask(0177);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0 || (bound_at != path && ::rename(bound_at.c_str(), path.c_str()) != 0)) {
    *why = "cannot listen on " + path + ": " + std::strerror(errno);
    ::unlink(bound_at.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

int listen_seqpacket(const std::string& path, std::string* why) { return listen_unix(path, SOCK_SEQPACKET, why); }

int connect_seqpacket(const std::string& path, int* err) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) {
    *err = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool seqpacket_exchange(int fd, const void* in, size_t in_size, std::vector<unsigned char>* answer, int* fd_out,
                        int* err, int wait_ms) {
  ssize_t sent;
  do sent = ::send(fd, in, in_size, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(in_size)) {
    *err = sent < 0 && errno ? errno : EPIPE;
    return false;
  }
  if (!readable_within(fd, wait_ms, err)) return false;
  // The answer's length first (a peek that takes nothing), so that a short
  // answer does not cost a buffer of the longest.
  ssize_t length;
  do length = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  while (length < 0 && errno == EINTR);
  if (length <= 0) {
    *err = length == 0 ? ECONNRESET : errno;
    return false;
  }
  answer->assign(std::min(static_cast<size_t>(length), max_message), 0);
  iovec iov{answer->data(), answer->size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    *err = n == 0 ? ECONNRESET : errno;
    return false;
  }
  answer->resize(static_cast<size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(c), sizeof(int));
      if (fd_out && *fd_out < 0)
        *fd_out = received;
      else
        ::close(received);
    }
  return true;
}

}  // namespace plat
