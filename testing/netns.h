// Network namespaces as hosts: a test makes a small network of its own, each
// host a namespace (`ip netns add`) joined by veth pairs to one bridge that
// lives in a namespace of its own. Every command names the namespace it acts
// in (`ip -n`, `ip netns exec`), and each namespace made is checked to be
// other than the machine's, so the machine's interfaces are never touched.
// The destructor deletes every namespace made; namespaces of a test process
// that died are deleted by the next world made.
//
//   ha_test::netns_world_c net;
//   const auto master = net.add_host("master", {"10.60.0.1/24"});
//   const auto client = net.add_host("client", {"10.60.0.9/24"});
//   EXPECT_EQ(net.run(client, "ping -c1 10.60.0.1"), 0);
//   net.in(master, [&] { ... });   // on a thread inside master's namespace
//
// A host root names a host's namespace for the engine's sockets with
// net.name_for(root, host) (platform/host_netns.h).
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_netns.h"
#include "run_program.h"

namespace ha_test {

class netns_world_c {
 public:
  static constexpr const char* prefix = "hat";
  static constexpr const char* bridge = "br0";

  netns_world_c() {
    _clear_dead();
    static std::atomic<int> made{0};
    _tag = std::string(prefix) + std::to_string(::getpid()) + "x" + std::to_string(made++);
    _bridge_ns = _make_ns(_tag + "b");
    _ip({"-n", _bridge_ns, "link", "add", bridge, "type", "bridge"});
    _ip({"-n", _bridge_ns, "link", "set", bridge, "up"});
  }
  ~netns_world_c() {
    for (auto it = _made.rbegin(); it != _made.rend(); ++it) _ip_status({"netns", "del", *it});
  }
  netns_world_c(const netns_world_c&) = delete;
  netns_world_c& operator=(const netns_world_c&) = delete;

  struct host_s {
    std::string ns;  // the namespace's name (/run/netns/<ns>)
    std::vector<std::string> interfaces;
  };

  // A host with one interface per entry of `adapters` ("eth0", "eth1", ...),
  // each up on the bridge with the listed addresses ("10.60.0.1/24", empty
  // for none); loopback up.
  host_s add_host(const std::string& name, const std::vector<std::vector<std::string>>& adapters) {
    host_s h;
    h.ns = _make_ns(_tag + name);
    _ip({"-n", h.ns, "link", "set", "lo", "up"});
    for (size_t i = 0; i < adapters.size(); ++i) {
      const std::string ifname = "eth" + std::to_string(i);
      const std::string port = "v" + std::to_string(_ports++);
      _ip({"-n", _bridge_ns, "link", "add", port, "type", "veth", "peer", "name", ifname, "netns", h.ns});
      _ip({"-n", _bridge_ns, "link", "set", port, "master", bridge, "up"});
      _port_of[h.ns + "/" + ifname] = port;
      for (const auto& a : adapters[i]) _ip({"-n", h.ns, "addr", "add", a, "dev", ifname});
      _ip({"-n", h.ns, "link", "set", ifname, "up"});
      h.interfaces.push_back(ifname);
    }
    return h;
  }
  // One interface with these addresses.
  host_s add_host(const std::string& name, const std::vector<std::string>& addresses) {
    return add_host(name, std::vector<std::vector<std::string>>{addresses});
  }

  static std::string path(const host_s& h) { return "/run/netns/" + h.ns; }

  // The host's link cut at the bridge (its port there set down) or joined
  // again: the host's own interface stays up, without a carrier.
  void set_bridge_port(const host_s& h, bool up, size_t adapter = 0) {
    _ip({"-n", _bridge_ns, "link", "set", _port_of.at(h.ns + "/eth" + std::to_string(adapter)), up ? "up" : "down"});
  }
  // The host's port isolated on the bridge (on) or not: isolated ports reach
  // the others, never each other (a cut of one path alone).
  void set_bridge_isolated(const host_s& h, bool on, size_t adapter = 0) {
    _ip({"-n", _bridge_ns, "link", "set", "dev", _port_of.at(h.ns + "/eth" + std::to_string(adapter)), "type",
         "bridge_slave", "isolated", on ? "on" : "off"});
  }
  // The host's own interface set down or up (its addresses kept).
  static void set_link(const host_s& h, bool up, size_t adapter = 0) {
    _ip({"-n", h.ns, "link", "set", "eth" + std::to_string(adapter), up ? "up" : "down"});
  }

  // Makes `root` name the host's namespace for the engine's sockets.
  static void name_for(const std::string& root, const host_s& h) {
    ::mkdir((root + "/network").c_str(), 0755);
    std::ofstream(root + "/" + plat::netns::host_netns_file) << path(h) << "\n";
  }

  // A shell command line of the test inside the host's namespace (given to sh as one
  // argument, so no quote in it ends it early): its exit status.
  static int run(const host_s& h, const std::string& command) {
    return run_with_input({"/usr/sbin/ip", "netns", "exec", h.ns, "/bin/sh", "-c", command}, "");
  }
  // Its standard output and error.
  static std::string output(const host_s& h, const std::string& command) {
    std::string out;
    run_with_input({"/usr/sbin/ip", "netns", "exec", h.ns, "/bin/sh", "-c", command}, "", &out);
    return out;
  }
  // The interface's MAC ("aa:bb:..").
  static std::string mac(const host_s& h, const std::string& ifname) {
    std::string m = output(h, "cat /sys/class/net/" + ifname + "/address");
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
  }

  // Runs fn on a thread inside the host's namespace and waits for it.
  static void in(const host_s& h, const std::function<void()>& fn) {
    std::string failed;
    std::thread([&] {
      const int fd = ::open(path(h).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        failed = "cannot enter " + h.ns;
      } else {
        fn();
      }
      if (fd >= 0) ::close(fd);
    }).join();
    if (!failed.empty()) throw std::runtime_error(failed);
  }

  // A TCP port that answers at address inside the host (an administration
  // port a client probes); the listening descriptor, -1 when it cannot be made.
  static int listen_on(const host_s& h, const char* address, uint16_t port) {
    int fd = -1;
    in(h, [&] {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &a.sin_addr);
      if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)) {
        ::close(fd);
        fd = -1;
      }
    });
    return fd;
  }

 private:
  // ip with these arguments, from an argument vector: its exit code, its errors in err.
  static int _ip_status(const std::vector<std::string>& args, std::string* err = nullptr) {
    std::vector<std::string> argv{"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    return run_output(argv, &out, err);
  }
  static void _ip(const std::vector<std::string>& args) {
    std::string err;
    if (_ip_status(args, &err) == 0) return;
    std::string command = "ip";
    for (const std::string& a : args) command += " " + a;
    throw std::runtime_error("failed: " + command + ": " + err);
  }
  std::string _make_ns(const std::string& name) {
    _ip({"netns", "add", name});
    _made.push_back(name);
    if (plat::netns::is_machine_namespace("/run/netns/" + name))
      throw std::runtime_error(name + " is the machine's own network namespace");
    return name;
  }
  // Namespaces "hat<pid>x..." whose test process is gone.
  static void _clear_dead() {
    DIR* d = ::opendir("/run/netns");
    if (!d) return;
    std::vector<std::string> dead;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.rfind(prefix, 0) != 0) continue;
      const size_t x = n.find('x');
      if (x == std::string::npos) continue;
      const long pid = std::strtol(n.substr(3, x - 3).c_str(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) dead.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : dead) _ip_status({"netns", "del", n});
  }

  std::string _tag, _bridge_ns;
  std::vector<std::string> _made;
  int _ports = 0;
  std::map<std::string, std::string> _port_of;  // "<ns>/<interface>" -> its port on the bridge
};

}  // namespace ha_test
