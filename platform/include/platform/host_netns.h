// The network namespace that stands for this host's network. A host root may
// name one in "<root>/network/netns": one line, the path of a namespace file
// (as `ip netns add` makes under /run/netns). Its sockets (ping, ARP,
// rtnetlink) are then opened inside that namespace, so one process can act as
// several hosts; without the file they are the caller's own.
//
// Nothing here changes an address: helpers that do refuse the machine's own
// namespace (is_machine_namespace).
#pragma once
#include <functional>
#include <string>

namespace plat::netns {

inline constexpr const char* host_netns_file = "network/netns";

// The namespace file the host root names, empty when none (or the file is unusable).
std::string host_namespace();
// The same of another host's root (a cluster node that is not this host).
std::string namespace_of_root(const std::string& root);
// A socket opened inside the host's namespace (the caller's without one);
// -1 with errno set when it cannot be opened or the namespace not entered.
int host_socket(int domain, int type, int protocol);
// Runs fn inside the host's namespace (on a short thread of its own when the
// host root names one, else on the caller's thread) and waits for it; false
// when the namespace cannot be entered (fn not run).
bool run_in_host_namespace(const std::function<void()>& fn);
// The same in the namespace file ns (the caller's thread when ns is empty).
bool run_in_namespace(const std::string& ns, const std::function<void()>& fn);
// Whether the namespace file at `path` (a /proc/.../ns/net or /run/netns/<name>)
// is the machine's own network: PID 1's, or where PID 1's cannot be read, the
// furthest readable ancestor's (else the one this process started in).
// Unreadable paths count as the machine's.
bool is_machine_namespace(const std::string& path);

}  // namespace plat::netns
