// A listening socket on 127.0.0.1 at a port the kernel picks (*port).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

inline int loopback_listener(uint16_t* port, int backlog = 4) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(l, backlog);
  getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return l;
}
