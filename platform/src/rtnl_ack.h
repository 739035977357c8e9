// The rtnetlink requests of this host's adapters: the route socket, a request
// of one header and one fixed body, and the acknowledgement of a request.
#pragma once
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace plat {

inline int rtnl_socket() { return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); }

template <class Body>
struct rtnl_request_ct {
  nlmsghdr h;
  Body body;
};

// Zeroed but for the header: its length, type, flags and sequence 1.
template <class Body>
rtnl_request_ct<Body> rtnl_request(uint16_t type, uint16_t flags) {
  rtnl_request_ct<Body> r{};
  r.h.nlmsg_len = sizeof r;
  r.h.nlmsg_type = type;
  r.h.nlmsg_flags = flags;
  r.h.nlmsg_seq = 1;
  return r;
}

// A request that asks for an acknowledgement (NLM_F_ACK set by the caller):
// true when the kernel answered it with error 0.

inline bool rtnl_ack(int fd, const void* request, size_t length) {
  if (::send(fd, request, length, 0) != static_cast<ssize_t>(length)) return false;
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return false;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  return h->nlmsg_type == NLMSG_ERROR && static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == 0;
}

}  // namespace plat
