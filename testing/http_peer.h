// A scripted HTTP peer for one test: listens on 127.0.0.1:0, plain or TLS
// (a certificate of a test authority made by the openssl CLI), and answers
// the n-th connection with the n-th script (the last one repeats): per step
// it reads one request (head and Content-Length body), then writes the
// step's pieces with their pauses. It records what each connection sent.
//
//   ha_test::http_peer_c peer({{{{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, {"hello"}}}});
//   http_client_ex_c c("127.0.0.1:" + std::to_string(peer.port), false);
//   ... c.write() ...; peer.received(0) holds the request.
//
//   ha_test::test_ca_c ca(dir);                  // openssl req -x509 ...
//   auto files = ca.issue("localhost", "DNS:localhost");
//   ha_test::http_peer_c tls_peer(scripts, {.cert_file = files.cert, .key_file = files.key});
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

extern char** environ;

namespace ha_test {

// A test authority in a folder of its own, made by the openssl CLI. Its keys are
// P-256: an RSA key costs the CLI some 0.25 CPU seconds to make, and the checks of a
// chain, a name and a trust do not depend on the key's kind.
class test_ca_c {
 public:
  struct files_s {
    std::string cert, key;
  };
  test_ca_c(const std::string& dir, const std::string& name) : _dir(dir) {
    std::filesystem::create_directories(dir);
    ok = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=" + name,
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"});
  }
  // A server key and certificate for cn with the subject alternative names san
  // ("DNS:localhost"), signed by this authority.
  files_s issue(const std::string& cn, const std::string& san) {
    const std::string base = _dir + "/" + std::to_string(++_serial);
    std::ofstream(base + ".ext") << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
    const bool made =
        run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                     base + ".key", "-out", base + ".csr", "-subj", "/CN=" + cn}) &&
        run_program({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", _dir + "/ca.pem", "-CAkey", _dir + "/ca.key",
                     "-set_serial", std::to_string(_serial + 100), "-days", "2", "-extfile", base + ".ext", "-out",
                     base + ".pem"});
    if (!made) ok = false;
    return {base + ".pem", base + ".key"};
  }
  std::string cert_file() const { return _dir + "/ca.pem"; }
  bool ok = false;

 private:
  std::string _dir;
  int _serial = 0;
};

struct http_piece_s {
  std::string bytes;
  int pause_ms = 0;  // before the piece: the client meanwhile reads what came before
};
// What a connection does: for each step, read one request, then write its pieces.
struct http_step_s {
  std::vector<http_piece_s> pieces;
  bool read_request = true;
};
struct http_script_s {
  std::vector<http_step_s> steps;
  // After the steps: keep the connection open (read on) until the client ends it.
  bool hold = false;
};

class http_peer_c {
 public:
  struct options_s {
    std::string cert_file, key_file;  // TLS when set
  };

  explicit http_peer_c(std::vector<http_script_s> scripts, options_s o = {}) : _scripts(std::move(scripts)) {
    ::signal(SIGPIPE, SIG_IGN);
    if (!o.cert_file.empty()) {
      _ctx = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(_ctx, o.cert_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(_ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(_ctx);
        _ctx = nullptr;
        return;
      }
    }
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_listener, 16) != 0 ||
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    if (::pipe2(_stop, O_CLOEXEC) != 0) return;
    _accepting = std::thread([this] { _accept_loop(); });
  }
  ~http_peer_c() {
    if (_stop[1] >= 0) (void)!::write(_stop[1], "x", 1);
    if (_accepting.joinable()) _accepting.join();
    {
      std::lock_guard<std::mutex> g(_m);
      for (int fd : _open)
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : _connections) t.join();
    if (_listener >= 0) ::close(_listener);
    for (int fd : _stop)
      if (fd >= 0) ::close(fd);
    SSL_CTX_free(_ctx);
  }
  http_peer_c(const http_peer_c&) = delete;
  http_peer_c& operator=(const http_peer_c&) = delete;

  // The bytes connection i sent so far (plain text inside TLS).
  std::string received(size_t i) const {
    std::lock_guard<std::mutex> g(_m);
    return i < _received.size() ? _received[i] : std::string();
  }
  size_t connections() const {
    std::lock_guard<std::mutex> g(_m);
    return _received.size();
  }
  // Until connection i has sent text (or ended), within a generous real limit.
  bool await_received(size_t i, const std::string& text) {
    std::unique_lock<std::mutex> g(_m);
    return _changed.wait_for(g, std::chrono::seconds(60), [&] {
      return i < _received.size() && _received[i].find(text) != std::string::npos;
    });
  }
  // Until connection i has ended on the peer's side.
  bool await_closed(size_t i) {
    std::unique_lock<std::mutex> g(_m);
    return _changed.wait_for(g, std::chrono::seconds(60), [&] { return i < _closed.size() && _closed[i]; });
  }

  uint16_t port = 0;

 private:
  struct io_s {
    int fd = -1;
    SSL* ssl = nullptr;
    int read(char* b, int n) { return ssl ? SSL_read(ssl, b, n) : static_cast<int>(::recv(fd, b, n, 0)); }
    bool write(const std::string& s) {
      if (s.empty()) return true;
      if (ssl) return SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
      return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
  };

  void _accept_loop() {
    for (;;) {
      pollfd p[2] = {{_listener, POLLIN, 0}, {_stop[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
      const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(_m);
      const size_t index = _received.size();
      _received.emplace_back();
      _closed.push_back(false);
      _open.push_back(fd);
      const http_script_s& script = _scripts.empty() ? _none : _scripts[index < _scripts.size() ? index : _scripts.size() - 1];
      _connections.emplace_back([this, fd, index, &script] { _serve(fd, index, script); });
    }
  }

  void _record(size_t index, const char* b, int n) {
    std::lock_guard<std::mutex> g(_m);
    _received[index].append(b, static_cast<size_t>(n));
    _changed.notify_all();
  }

  // Reads until the request that began at from is whole; false at the end.
  bool _read_request(io_s& io, size_t index, size_t* from) {
    char b[4096];
    for (;;) {
      const std::string all = received(index);
      const size_t head = all.find("\r\n\r\n", *from);
      if (head != std::string::npos) {
        size_t length = 0;
        std::string lower = all.substr(*from, head - *from);
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const size_t cl = lower.find("\r\ncontent-length: ");
        if (cl != std::string::npos) length = std::strtoul(lower.c_str() + cl + 18, nullptr, 10);
        if (all.size() >= head + 4 + length) {
          *from = head + 4 + length;
          return true;
        }
      }
      const int n = io.read(b, sizeof b);
      if (n <= 0) return false;
      _record(index, b, n);
    }
  }

  void _serve(int fd, size_t index, const http_script_s& script) {
    io_s io{fd, nullptr};
    bool up = true;
    if (_ctx) {
      io.ssl = SSL_new(_ctx);
      SSL_set_fd(io.ssl, fd);
      up = SSL_accept(io.ssl) == 1;
      ERR_clear_error();
    }
    size_t from = 0;
    for (size_t s = 0; up && s < script.steps.size(); ++s) {
      const http_step_s& step = script.steps[s];
      if (step.read_request && !_read_request(io, index, &from)) break;
      for (const http_piece_s& piece : step.pieces) {
        if (piece.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(piece.pause_ms));
        if (!io.write(piece.bytes)) {
          up = false;
          break;
        }
      }
    }
    char b[4096];
    int n = 0;
    while (up && script.hold && (n = io.read(b, sizeof b)) > 0) _record(index, b, n);
    if (io.ssl) {
      if (up) SSL_shutdown(io.ssl);
      SSL_free(io.ssl);
    }
    std::lock_guard<std::mutex> g(_m);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    for (int& o : _open)
      if (o == fd) o = -1;
    _closed[index] = true;
    _changed.notify_all();
  }

  std::vector<http_script_s> _scripts;
  const http_script_s _none{};
  SSL_CTX* _ctx = nullptr;
  int _listener = -1;
  int _stop[2] = {-1, -1};
  std::thread _accepting;
  mutable std::mutex _m;
  std::condition_variable _changed;
  std::vector<std::string> _received;
  std::vector<bool> _closed;
  std::vector<int> _open;
  std::vector<std::thread> _connections;
};

}  // namespace ha_test
