// The simulated host's process: HTTP/1.1 on 127.0.0.1, plain or TLS, one
// thread per connection, requests kept alive until the client closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/atomic_file.h"
#include "xenapi_sim/xenapi_sim.h"

namespace xenapi_sim {

namespace {

// Checked before each read, so the buffer can pass this by up to one read of 16384 bytes before
// the connection is given up.
constexpr size_t max_head = 64 * 1024;
// Bounds the counted body in read_request and, through run, the size of XML that xmlrpc-c agrees
// to parse.
constexpr size_t max_body = 8 * 1024 * 1024;

// One connection's byte stream, through TLS when it has a session.
struct conn_s {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string in;  // read and not yet used
  // Takes whatever one read yields. End of stream, an error and the receive timeout set in run all
  // come back as false, and the callers end the connection on each.
  bool fill() {
    char buf[16384];
    const int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  // A send may take only part of the bytes, so it goes on from the count already sent until
  // nothing is left.
  bool write_all(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const int n = ssl ? SSL_write(ssl, s.data() + done, static_cast<int>(s.size() - done))
                        : static_cast<int>(::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

// One request's body; false when the connection ends or sends what is no request.
bool read_request(conn_s& c, std::string* body, bool* keep_alive) {
  size_t end;
  // Looks in the buffer before it reads: the read that completed the last request may have brought
  // this one's head along.
  while ((end = c.in.find("\r\n\r\n")) == std::string::npos) {
    if (c.in.size() > max_head || !c.fill()) return false;
  }
  const std::string head = c.in.substr(0, end);
  // Drops the head with its blank line, so that the buffer now starts at the body.
  c.in.erase(0, end + 4);
  size_t length = 0;
  bool has_length = false;
  *keep_alive = true;
  // The request line is stepped over here and checked after the loop. On each turn, at is the line
  // break before the header: with breaks at 15 and 24 the line starts at 17 and is 24 - 15 - 2 = 7
  // characters long.
  size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      const std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (!strcasecmp(name.c_str(), "Content-Length")) {
        // Digits only and nine at most, so the largest value is 999999999 and strtoul cannot
        // overflow; a sign or a trailing space ends the connection.
        if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) return false;
        length = std::strtoul(value.c_str(), nullptr, 10);
        has_length = true;
      } else if (!strcasecmp(name.c_str(), "Connection") && !strcasecmp(value.c_str(), "close")) {
        *keep_alive = false;
      } else if (!strcasecmp(name.c_str(), "Transfer-Encoding")) {
        return false;  // the client sends a counted body
      }
    }
    at = next;
  }
  // The length is judged before the body is read, so an oversized one is never buffered. A refused
  // request gets no HTTP answer, only a closed connection.
  if (!has_length || length > max_body || head.compare(0, 5, "POST ") != 0) return false;
  while (c.in.size() < length)
    if (!c.fill()) return false;
  *body = c.in.substr(0, length);
  // What follows the body stays in the buffer as the start of the next request.
  c.in.erase(0, length);
  return true;
}

// Owns the connection from here on: whichever way the loop ends, the session and the descriptor
// are released below it.
void serve(host_c* host, conn_s c) {
  for (;;) {
    std::string body;
    bool keep_alive = true;
    if (!read_request(c, &body, &keep_alive)) break;
    const answer_s a = host->handle(body);
    // The pause comes before the kind of answer is looked at, so a dropped connection can be a
    // delayed one too.
    if (a.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.pause_ms));
    if (a.how == answer_s::close) break;
    std::string out;
    if (a.how == answer_s::http500) {
      const std::string page = "<html><body>Internal Server Error</body></html>";
      out = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
            std::to_string(page.size()) + "\r\n\r\n" + page;
    } else {
      out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(a.body.size()) +
            "\r\n\r\n" + a.body;
    }
    // A client that asked for close still gets its answer first; a 500 alone does not end the
    // connection.
    if (!c.write_all(out) || !keep_alive) break;
  }
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ::close(c.fd);
}

}  // namespace

// Returns 2 when the setup fails; once it accepts connections it does not return.
int run(const std::string& root, const std::string& listen, bool tls, const std::string& guest, bool guests_answer) {
  // Static, because the detached threads go on using it and need no capture to reach it.
  static host_c host;
  std::string why;
  host.guest = guest;
  host.guests_answer = guests_answer;
  if (!host.load(root, &why)) {
    std::fprintf(stderr, "xenapi_sim: %s\n", why.c_str());
    return 2;
  }
  // The address is compared as text, so even "localhost:80" is refused.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || listen.substr(0, colon) != "127.0.0.1") {
    std::fprintf(stderr, "xenapi_sim: --listen is 127.0.0.1:<port>\n");
    return 2;
  }
  // The library has a limit of its own, which must let through any body that read_request accepts.
  xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, max_body);
  SSL_CTX* ctx = nullptr;
  if (tls) {
    ctx = SSL_CTX_new(TLS_server_method());
    // One file holds both the certificate chain and its key.
    const std::string pem = root + "/xenapi/tls/server.pem";
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, pem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, pem.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "xenapi_sim: cannot use %s\n", pem.c_str());
      return 2;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  }
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1)));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    std::perror("xenapi_sim: bind");
    return 2;
  }
  // With port 0 the kernel picks a free port, so the real number is read back before it is
  // published.
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  if (!plat::write_file_atomic(root + "/xenapi/port", std::to_string(ntohs(addr.sin_port)) + "\n", 0644)) {
    std::fprintf(stderr, "xenapi_sim: cannot write the port file\n");
    return 2;
  }
  // The line a starter waits for: the port is in its file by now.
  std::printf("listening %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  // Standard output to a pipe is buffered in blocks, and without the flush the starter would wait
  // for a line that stays in the buffer.
  std::fflush(stdout);
  static std::atomic<int> serving{0};
  constexpr int max_serving = 32;
  for (;;) {
    const int fd = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this thread raises the count and the workers only lower it, so the check and the later
    // increment cannot together pass 32. A connection beyond that is closed unanswered.
    if (serving.load() >= max_serving) {
      ::close(fd);
      continue;
    }
    // A client silent for 120 seconds makes the read fail, which ends its thread and frees its
    // place.
    timeval tv{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ++serving;
    std::thread([fd, ctx] {
      conn_s c;
      c.fd = fd;
      bool ok = true;
      if (ctx) {
        c.ssl = SSL_new(ctx);
        SSL_set_fd(c.ssl, fd);
        // The handshake runs on the connection's own thread, so a slow client does not hold up the
        // accept loop.
        ok = SSL_accept(c.ssl) == 1;
      }
      if (ok) {
        serve(&host, std::move(c));
      } else {
        // Reached only when the handshake failed; serve has not run, so the cleanup is done here,
        // without a TLS shutdown.
        SSL_free(c.ssl);
        ::close(fd);
      }
      --serving;
    }).detach();
  }
}

}  // namespace xenapi_sim
