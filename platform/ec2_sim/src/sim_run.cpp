// The endpoint's process: HTTPS on 127.0.0.1, one thread per connection,
// requests kept alive until the client closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ec2_sim/ec2_sim.h"
#include "platform/atomic_file.h"

namespace ec2_sim {

namespace {

// A status not listed here is sent with its own number but with the phrase of a 500.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    default: return "Internal Server Error";
  }
}

// One connection's state. in holds bytes received but not yet consumed, and outlives a single
// request because one read may bring the end of one request and the start of the next.
struct conn_s {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string in;
  // False covers the peer's close, a TLS error and the receive timeout set in run; serve treats
  // them alike.
  bool fill() {
    char buf[16384];
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool write_all(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const int n = SSL_write(ssl, s.data() + done, static_cast<int>(s.size() - done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

// Owns the connection from here on: whatever ends the loop, the TLS object and the descriptor are
// released once, at the bottom.
void serve(endpoint_c* endpoint, conn_s c) {
  for (;;) {
    request_s r;
    size_t used = 0;
    int got;
    // The buffer is tried before the socket is read, so a request that already arrived behind the
    // previous one is answered without waiting for more bytes. If fill fails, got stays 0.
    while ((got = read_request(c.in, &r, &used)) == 0)
      if (!c.fill()) break;
    // 0 here means the peer left in mid-request or between requests, and nothing is sent. Below 0
    // the request is malformed, and as its end is unknown the connection can't carry another one.
    if (got != 1) {
      if (got < 0) {
        const std::string body = error_document({"MalformedRequest"}, false);
        c.write_all("HTTP/1.1 400 Bad Request\r\nContent-Type: text/xml;charset=UTF-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      }
      break;
    }
    // Only this request's bytes go; what follows them belongs to the next one.
    c.in.erase(0, used);
    const answer_s a = endpoint->handle(r);
    if (a.how == answer_s::close) break;
    // An empty body goes without a length, ended by the close, as a service's
    // empty answer arrives (a length of 0 is no answer the client reads).
    const bool keep_alive = r.header("connection") != "close" && !a.body.empty();
    const std::string length =
        a.body.empty() ? "Connection: close\r\n" : "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    const std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
                            "\r\nContent-Type: text/xml;charset=UTF-8\r\n" + length + "\r\n" + a.body;
    if (!c.write_all(out) || !keep_alive) break;
  }
  // Sends the close_notify alert, which tells the client that an answer without a length ended on
  // purpose.
  SSL_shutdown(c.ssl);
  SSL_free(c.ssl);
  ::close(c.fd);
}

}  // namespace

// Returns 2 when a step of the start fails and otherwise serves without returning. The port file
// and the printed line come after listen, so whoever reads them can connect at once.
int run(const std::string& root, const std::string& listen) {
  // Static, so the detached threads can use it without a capture.
  static endpoint_c endpoint;
  std::string why;
  if (!endpoint.load(root, &why)) {
    std::fprintf(stderr, "ec2_sim: %s\n", why.c_str());
    return 2;
  }
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || listen.substr(0, colon) != "127.0.0.1") {
    std::fprintf(stderr, "ec2_sim: --listen is 127.0.0.1:<port>\n");
    return 2;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const std::string pem = root + "/ec2/tls/server.pem";
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, pem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pem.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "ec2_sim: cannot use %s\n", pem.c_str());
    return 2;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port.
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1)));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    std::perror("ec2_sim: bind");
    return 2;
  }
  // Reads the address back, since with port 0 the number is known only after bind.
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  if (!plat::write_file_atomic(root + "/ec2/port", std::to_string(ntohs(addr.sin_port)) + "\n", 0644)) {
    std::fprintf(stderr, "ec2_sim: cannot write the port file\n");
    return 2;
  }
  // The line a starter waits for: the port is in its file by now.
  std::printf("listening %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  // A pipe is buffered in full, so without the flush the starter would not see the line.
  std::fflush(stdout);
  static std::atomic<int> serving{0};
  constexpr int max_serving = 32;
  for (;;) {
    const int fd = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this loop raises the count and the threads only lower it, so test and increment need no
    // single atomic step. With 32 being served, the next connection is closed before its
    // handshake.
    if (serving.load() >= max_serving) {
      ::close(fd);
      continue;
    }
    // Set before the thread starts, so a silent peer is bounded in the handshake too; after 120
    // seconds its read fails and its place is freed.
    timeval tv{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int on = 1;  // an answer's pieces go out at once, not after the peer's delayed acknowledgement
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Counted here and not in the thread, or several connections could be accepted before the
    // first thread ran.
    ++serving;
    std::thread([fd, ctx] {
      conn_s c;
      c.fd = fd;
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) == 1) {
        // serve releases the connection itself, so only the failed handshake cleans up here.
        serve(&endpoint, std::move(c));
      } else {
        SSL_free(c.ssl);
        ::close(fd);
      }
      --serving;
    }).detach();
  }
}

}  // namespace ec2_sim
