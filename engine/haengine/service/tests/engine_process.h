// Child engines for the tests: each runs haengine with its own host root,
// started with posix_spawn (no fork of the threaded test program).
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace engine_test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// A root an engine can run in: the project's message texts (unless told
// otherwise), a trace configuration writing to <root>/log, the stand-in
// service manager.
inline void seed_root(const std::string& root, bool with_messages = true) {
  ::mkdir((root + "/services").c_str(), 0755);
  write_file(root + "/services/backend", "standin\n");
  write_file(root + "/haengine.tlog", "LogDirectoryName " + root + "/log\n");
  if (with_messages) write_file(root + "/mess.txt", read_file(PROJECT_MESS_TXT));
}

// A TCP socket bound and listening on a free loopback port; closed by the destructor.
struct held_port_s {
  int fd = -1;
  uint16_t port = 0;
  held_port_s() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) {
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
  }
  ~held_port_s() {
    if (fd >= 0) ::close(fd);
  }
};

// A port that was free a moment ago.
inline uint16_t free_port() {
  held_port_s p;
  return p.port;
}

inline bool port_is_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline bool accepts_connections(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Polls a condition the child reaches by itself; bounded so a broken
// engine fails the test instead of hanging it.
template <class F>
bool eventually(F condition, int seconds = 120) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

struct child_s {
  pid_t pid = -1;
  std::string out_path;
  std::string output() const { return read_file(out_path); }
  // The raw wait status.
  int wait() const {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
  }
};

// Starts program with args under root; stdin from stdin_text, stdout and
// stderr to <root>/child_out.txt. extra_env: "NAME=value" entries.
inline child_s spawn(const std::string& program, const std::vector<std::string>& args, const std::string& root,
                     const std::vector<std::string>& extra_env = {}, const std::string& stdin_text = "") {
  child_s c;
  c.out_path = root + "/child_out.txt";
  const std::string in_path = root + "/child_in.txt";
  write_file(in_path, stdin_text);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    if (v.rfind("HA_HOST_ROOT=", 0) == 0 || v.rfind("HA_SCM_SERVICE=", 0) == 0 || v.rfind("NOTIFY_SOCKET=", 0) == 0)
      continue;
    bool replaced = false;
    for (const auto& e : extra_env)
      replaced = replaced || v.substr(0, v.find('=') + 1) == e.substr(0, e.find('=') + 1);
    if (!replaced) env_text.push_back(v);
  }
  env_text.push_back("HA_HOST_ROOT=" + root);
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

inline child_s spawn_engine(const std::vector<std::string>& args, const std::string& root,
                            const std::vector<std::string>& extra_env = {}, const std::string& stdin_text = "") {
  return spawn(HAENGINE_PATH, args, root, extra_env, stdin_text);
}

inline int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

}  // namespace engine_test
