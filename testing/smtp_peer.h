// Real SMTP servers for the mail tests: testing/smtp_peer.py (aiosmtpd) in a
// folder of its own, its listeners' ports read from its readiness line, its
// private CA for the client to trust (ca_file), and each received message as
// Python's email package read it. The servers stop when the object goes.
//
//   smtp_peer_c peer;
//   ASSERT_TRUE(peer.start()) << peer.failure();
//   env_scope_c trust("SSL_CERT_FILE", peer.ca_file().c_str());   // before any TLS client context
//   ... mail to 127.0.0.1:peer.port(smtp_peer_c::starttls) ...
//   ASSERT_TRUE(peer.wait_for_mails(1));
//   EXPECT_EQ(peer.mail(1).subject, "...");
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "env_scope.h"
#include "remove_tree.h"
#include "wait_for.h"

class smtp_peer_c {
 public:
  enum listener_t { starttls, implicit_tls, cram_md5, plain, other_ca, wrong_name, starttls_plain, listeners };
  static constexpr const char* user = "mailer";
  static constexpr const char* password = "s3cret pass";

  struct mail_s {
    std::string mail_from, from, subject, body, login;
    bool tls = false;
    std::vector<std::string> rcpt, to;
    std::vector<std::string> attachments;  // "<name> <size> <md5>"
    std::string raw;                       // the message as received
  };

  smtp_peer_c() {
    char tmpl[] = "/tmp/smtp_peer_XXXXXX";
    if (::mkdtemp(tmpl)) _dir = tmpl;
  }
  ~smtp_peer_c() {
    if (_in >= 0) ::close(_in);  // the peer ends when its input closes
    if (_pid > 0) {
      int status = 0;
      bool ended = ha_test::wait_for([&] { return ::waitpid(_pid, &status, WNOHANG) == _pid; },
                                     std::chrono::seconds(30));
      if (!ended) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
      }
    }
    if (!_dir.empty()) ha_test::remove_tree(_dir);
  }
  smtp_peer_c(const smtp_peer_c&) = delete;
  smtp_peer_c& operator=(const smtp_peer_c&) = delete;

  bool start() {
    if (_dir.empty()) return _fail("no folder");
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return _fail("no pipes");
    const std::string script = script_path();
    _pid = ::fork();
    if (_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl("/usr/bin/python3", "python3", script.c_str(), _dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    _in = in[1];
    // Key generation and six listeners: seconds on a loaded machine.
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) continue;
      char b[256];
      const ssize_t n = ::read(out[0], b, sizeof b);
      if (n <= 0) break;
      line.append(b, static_cast<size_t>(n));
    }
    ::close(out[0]);
    std::istringstream words(line);
    std::string ready;
    words >> ready;
    for (int i = 0; i < listeners; ++i) words >> _ports[i];
    if (ready != "ready" || _ports[listeners - 1] == 0) return _fail("no readiness line: " + line);
    return true;
  }

  uint16_t port(listener_t l) const { return _ports[l]; }
  std::string ca_file() const { return _dir + "/ca.pem"; }
  const std::string& failure() const { return _failure; }
  std::string folder() const { return _dir; }

  size_t mails() const {
    size_t n = 0;
    while (::access((_dir + "/mail/" + std::to_string(n + 1) + ".txt").c_str(), F_OK) == 0) ++n;
    return n;
  }
  bool wait_for_mails(size_t n) const { return ha_test::wait_for([&] { return mails() >= n; }); }

  mail_s mail(size_t n) const {
    mail_s m;
    std::ifstream in(_dir + "/mail/" + std::to_string(n) + ".txt");
    std::string key, hex;
    while (in >> key >> hex) {
      const std::string v = hex == "-" ? std::string() : unhex(hex);
      if (key == "mail_from") m.mail_from = v;
      else if (key == "from") m.from = v;
      else if (key == "subject") m.subject = v;
      else if (key == "body") m.body = v;
      else if (key == "login") m.login = v;
      else if (key == "tls") m.tls = v == "yes";
      else if (key == "rcpt") m.rcpt.push_back(v);
      else if (key == "to") m.to.push_back(v);
      else if (key == "attachment") m.attachments.push_back(v);
    }
    std::ifstream raw(_dir + "/mail/" + std::to_string(n) + ".eml", std::ios::binary);
    m.raw.assign(std::istreambuf_iterator<char>(raw), std::istreambuf_iterator<char>());
    return m;
  }

  static std::string script_path() {
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/')) + "/smtp_peer.py";
  }

 private:
  static std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
  bool _fail(const std::string& why) {
    _failure = why;
    return false;
  }

  std::string _dir, _failure;
  pid_t _pid = -1;
  int _in = -1;
  uint16_t _ports[listeners] = {};
};

// One peer for a whole suite, its CA trusted through SSL_CERT_FILE: the TLS
// client context is process-wide and keeps the first CA it trusted.
//   static void SetUpTestSuite() { smtp_peer_suite_c::set_up(); }
//   static void TearDownTestSuite() { smtp_peer_suite_c::tear_down(); }
class smtp_peer_suite_c {
 public:
  static void set_up() {
    _peer = new smtp_peer_c;
    _started = _peer->start();
    _trust = new env_scope_c("SSL_CERT_FILE", _peer->ca_file().c_str());
  }
  static void tear_down() {
    delete _trust;
    delete _peer;
    _trust = nullptr;
    _peer = nullptr;
  }
  static smtp_peer_c& peer() { return *_peer; }
  static bool started() { return _started; }

 private:
  static inline smtp_peer_c* _peer = nullptr;
  static inline env_scope_c* _trust = nullptr;
  static inline bool _started = false;
};
