// One rtnetlink request that asks for an acknowledgement (NLM_F_ACK set by the
// caller): true when the kernel answered it with error 0.
#pragma once
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstddef>

namespace plat {

inline bool rtnl_ack(int fd, const void* request, size_t length) {
  if (::send(fd, request, length, 0) != static_cast<ssize_t>(length)) return false;
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return false;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  return h->nlmsg_type == NLMSG_ERROR && static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == 0;
}

}  // namespace plat
