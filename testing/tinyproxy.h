// A real HTTP CONNECT proxy (tinyproxy) on a free loopback port for one test,
// its configuration and log in a folder of its own; stopped with the object.
//
//   tinyproxy_c proxy;
//   ASSERT_TRUE(proxy.start()) << proxy.failure();
//   ... connect through 127.0.0.1:proxy.port() ...
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine_process.h"
#include "wait_for.h"

class tinyproxy_c {
 public:
  tinyproxy_c() {
    char tmpl[] = "/tmp/tinyproxy_XXXXXX";
    if (::mkdtemp(tmpl)) _dir = tmpl;
  }
  // Its configuration and log in a new folder of that name (under a test's host root).
  explicit tinyproxy_c(const std::string& dir) {
    std::error_code ec;
    if (std::filesystem::create_directories(dir, ec)) _dir = dir;
  }
  ~tinyproxy_c() {
    if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      ::waitpid(_pid, nullptr, 0);
    }
    std::error_code ec;
    if (!_dir.empty()) std::filesystem::remove_all(_dir, ec);
  }
  tinyproxy_c(const tinyproxy_c&) = delete;
  tinyproxy_c& operator=(const tinyproxy_c&) = delete;

  // extra: further configuration lines ("BasicAuth user secret\n").
  bool start(const std::string& extra = "") {
    const char* bin = nullptr;
    for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"})
      if (::access(p, X_OK) == 0) bin = p;
    if (!bin) return _fail("tinyproxy is not installed (scripts/setup.sh installs it)");
    if (_dir.empty() || !(_port = ha_test::free_port())) return _fail("no folder or port");
    // No ConnectPort line: CONNECT may reach any port.
    std::ofstream(_dir + "/tp.conf") << "Port " << _port << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                     << "LogLevel Info\nLogFile \"" << _dir << "/tp.log\"\nMaxClients 20\n" << extra;
    _pid = ::fork();
    if (_pid == 0) {
      const std::string conf = _dir + "/tp.conf";
      ::execl(bin, bin, "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!ha_test::wait_for([&] { return accepts(); }, std::chrono::seconds(60))) return _fail("tinyproxy never listened");
    return true;
  }
  uint16_t port() const { return _port; }
  const std::string& failure() const { return _failure; }
  // The proxy's log (it names every CONNECT it made).
  std::string log() const {
    std::ifstream in(_dir + "/tp.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  bool accepts() const {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(_port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  bool _fail(const std::string& why) {
    _failure = why;
    return false;
  }

  std::string _dir, _failure;
  pid_t _pid = -1;
  uint16_t _port = 0;
};
