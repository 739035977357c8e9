// Who holds the other end of a TCP connection that comes from this host: the
// user the kernel's socket diagnostics name as the owner of the peer's
// socket. A loopback peer is a process of this host, and its user decides
// what it may change (trace control changes need root).
#pragma once
#include <cstdint>

namespace plat {

// The user id owning the peer socket of the connected TCP socket fd when the
// peer is on this host's loopback; false when it is elsewhere or cannot be
// found (the caller then treats the peer as unprivileged).
bool loopback_peer_uid(int fd, uint32_t* uid);

}  // namespace plat
