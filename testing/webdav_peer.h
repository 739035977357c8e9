// The scripted public-folder WebDAV server of testing/webdav_peer.py on
// loopback, in a folder of its own: its folders and scripted answers in
// tree.json, every request it got in requests.jsonl. It stops when the
// object goes.
//
//   webdav_peer_c peer;
//   ASSERT_TRUE(peer.start(R"({"folders": [], "script": {}})")) << peer.failure();
//   ... requests to peer.url("/ExAdmin/...") ...
//   EXPECT_NE(peer.requests().find("\"SEARCH\""), std::string::npos);
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "remove_tree.h"
#include "wait_for.h"

class webdav_peer_c {
 public:
  webdav_peer_c() {
    char tmpl[] = "/tmp/webdav_peer_XXXXXX";
    if (::mkdtemp(tmpl)) _dir = tmpl;
  }
  ~webdav_peer_c() {
    if (_in >= 0) ::close(_in);  // the peer ends when its input closes
    if (_pid > 0) {
      int status = 0;
      if (!ha_test::wait_for([&] { return ::waitpid(_pid, &status, WNOHANG) == _pid; }, std::chrono::seconds(10))) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
      }
    }
    if (!_dir.empty()) ha_test::remove_tree(_dir);
  }
  webdav_peer_c(const webdav_peer_c&) = delete;
  webdav_peer_c& operator=(const webdav_peer_c&) = delete;

  bool start(const std::string& tree_json) {
    if (_dir.empty()) return _fail("no folder");
    set_tree(tree_json);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return _fail("no pipes");
    const std::string here = __FILE__;
    const std::string script = here.substr(0, here.find_last_of('/')) + "/webdav_peer.py";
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
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) continue;
      char b[128];
      const ssize_t n = ::read(out[0], b, sizeof b);
      if (n <= 0) break;
      line.append(b, static_cast<size_t>(n));
    }
    ::close(out[0]);
    std::istringstream words(line);
    std::string ready;
    words >> ready >> _port;
    if (ready != "ready" || _port == 0) return _fail("no readiness line: " + line);
    return true;
  }
  // Replaces the folders and the script (between requests).
  void set_tree(const std::string& tree_json) {
    std::ofstream(_dir + "/tree.json.new", std::ios::trunc) << tree_json;
    std::rename((_dir + "/tree.json.new").c_str(), (_dir + "/tree.json").c_str());
  }
  std::string tree() const { return _read(_dir + "/tree.json"); }
  // One JSON object a line: method, path, headers (names in lower case), body.
  std::string requests() const { return _read(_dir + "/requests.jsonl"); }
  void clear_requests() const { std::ofstream(_dir + "/requests.jsonl", std::ios::trunc); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }
  uint16_t port() const { return _port; }
  const std::string& failure() const { return _failure; }

 private:
  static std::string _read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool _fail(const std::string& why) {
    _failure = why;
    return false;
  }
  std::string _dir;
  std::string _failure;
  pid_t _pid = -1;
  int _in = -1;
  uint16_t _port = 0;
};
