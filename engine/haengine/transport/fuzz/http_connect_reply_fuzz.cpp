// What a web proxy answers to the client's CONNECT (and then the server's response
// inside the tunnel): a loopback proxy reads the request, writes the input, closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include "transport/http_client.h"

namespace {

int listener(uint16_t* port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  *port = ntohs(a.sin_port);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint16_t port = 0;
  static const int s = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return listener(&port);
  }();
  std::thread proxy([&] {
    const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char b[4096];
    ssize_t n = 0;
    while (request.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, b, sizeof b, 0)) > 0)
      request.append(b, static_cast<size_t>(n));
    (void)!::send(c, data, size, MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    while (::recv(c, b, sizeof b, 0) > 0) {
    }
    ::close(c);
  });
  {
    http_client_c client("fuzz.example:443", false, false);
    client.proxy.server = "127.0.0.1";
    client.proxy.port = port;
    client.proxy.username = "u";
    client.write();
  }
  proxy.join();
  return 0;
}
