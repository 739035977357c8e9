// ICMP echo through a datagram socket (IPPROTO_ICMP: no raw-socket right
// needed where the system's ping group range allows the user).
//
// Loopback answers in about 0 ms, so a host may state its round trips in
// <host root>/ping.cfg, one line an address:
//   127.0.0.1 = 10, 12, 40, lost, silent
// A ping_c object hands out the listed values in turn, the last one again
// once the list is used up; "lost" is a request without reply. Addresses not
// listed are really pinged. "silent" is a request whose reply never comes:
// it waits reply_wait_ms like a real one.
//
// Sockets are opened in the host's network namespace (platform/host_netns.h).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plat {

inline constexpr const char* ping_file_name = "ping.cfg";

class ping_c {
 public:
  // Milliseconds a request waits for its reply.
  static constexpr uint32_t reply_wait_ms = 2500;

  // cancel_fd, when not -1: a descriptor (an eventfd) that turns readable
  // when the pings are to end; a request then ends at once as lost.
  explicit ping_c(int cancel_fd = -1);
  // address: IPv4 in network byte order. Sends count requests one after the
  // other; true at the first reply, with its round trip in milliseconds.
  bool is_ip_alive(uint32_t address, uint32_t count, uint32_t* rtt_ms);
  // Whether ping.cfg states the round trips of this address (network byte order).
  bool stated(uint32_t address) const { return _stated.count(address) != 0; }

 private:
  bool _echo(uint32_t address, uint16_t sequence, uint32_t* rtt_ms);
  bool _cancelled() const;
  // Waits out a reply that never comes.
  void _wait_silence() const;
  int _cancel_fd;
  // -1: lost, -2: silent.
  std::map<uint32_t, std::vector<int64_t>> _stated;
  std::map<uint32_t, size_t> _next;
  uint16_t _sequence = 0;
};

}  // namespace plat
