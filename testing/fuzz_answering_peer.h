// A loopback peer for fuzz targets of an HTTP client's answer reader: it takes
// one connection, reads the request up to its empty line, writes the input as
// its whole answer, ends its side and drains what the client still sends, so
// the client reads to the end. One listening socket serves the whole process.
//
//   fuzz_answering_peer_c peer(data, size);
//   client_of("127.0.0.1", peer.port()).exchange();   // before the peer's end
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

class fuzz_answering_peer_c {
 public:
  fuzz_answering_peer_c(const uint8_t* data, size_t size) : _answer(reinterpret_cast<const char*>(data), size) {
    const int s = socket_fd();
    _thread = std::thread([this, s] {
      const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char b[4096];
      ssize_t n = 0;
      while (request.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, b, sizeof b, 0)) > 0)
        request.append(b, static_cast<size_t>(n));
      (void)!::send(c, _answer.data(), _answer.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, b, sizeof b, 0) > 0) {
      }
      ::close(c);
    });
  }
  ~fuzz_answering_peer_c() { _thread.join(); }
  fuzz_answering_peer_c(const fuzz_answering_peer_c&) = delete;
  fuzz_answering_peer_c& operator=(const fuzz_answering_peer_c&) = delete;

  static uint16_t port() {
    socket_fd();
    return bound_port();
  }

 private:
  static uint16_t& bound_port() {
    static uint16_t p = 0;
    return p;
  }
  static int socket_fd() {
    static const int s = [] {
      ::signal(SIGPIPE, SIG_IGN);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
      bound_port() = ntohs(a.sin_port);
      return fd;
    }();
    return s;
  }

  std::string _answer;
  std::thread _thread;
};
