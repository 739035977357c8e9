// ICMP echo with the round-trip time of the answered request.
//
// Requests go out over a raw ICMP socket (identifier: the low 16 bits of the
// process id) opened in the host's network namespace; a process without the
// raw-socket right falls back to plat::ping_c's datagram socket, where the
// kernel sets the identifier and matches the reply. Addresses whose round
// trips <host root>/ping.cfg states are answered from there (plat::ping_c).
// All pings of the process run one after the other (one process-wide lock).
// The pause after a reply that is not ours goes through plat::sleep_ms (with a
// cancel descriptor, a wait that the descriptor ends).
//
//   ping_c ping;
//   uint32_t rtt = 0;
//   if (ping._pr_pack("replica1", 3, 2, &rtt)) ...
#pragma once
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "platform/ping.h"

class ping_c {
 public:
  static constexpr uint32_t request_size = 44;
  static constexpr uint32_t block_size = 1024;
  static constexpr uint8_t data_byte = 0x45;

  // cancel_fd, when not -1: a descriptor that turns readable when pings are to
  // end; a waiting try then ends as unanswered.
  explicit ping_c(int cancel_fd = -1);
  virtual ~ping_c();
  ping_c(const ping_c&) = delete;
  ping_c& operator=(const ping_c&) = delete;

  // host: a host name or dotted IPv4 address; wait_s: seconds per try.
  bool _pr_pack(const char* host, int32_t tries, int32_t wait_s, uint32_t* rtt_ms = nullptr);
  // ip: first octet in the high byte; 2 seconds per try.
  bool is_ip_alive(uint32_t ip, int32_t tries, uint32_t* rtt_ms = nullptr);
  // One received block (IP header first); true when it is the echo reply to
  // this process from `to`, the round-trip time then stored.
  bool _decode_resp(const unsigned char* bytes, int32_t count, const sockaddr_in& from, const sockaddr_in& to);
  // Type, code, identifier and data of a request in `request` (request_size bytes).
  static void _build_echo_request(unsigned char* request);
  // The checksum field of a filled request (itself 0 while summed).
  static void _icmp_checksum(unsigned char* request);

  uint32_t round_trip_ms() const { return _rtt; }
  static uint16_t identifier();

 private:
  bool _raw_tries(int fd, const sockaddr_in& to, int32_t tries, int32_t wait_s, uint32_t* rtt_ms);
  bool _datagram_tries(const sockaddr_in& to, int32_t tries, uint32_t* rtt_ms);
  bool _wait_readable(int fd, std::chrono::steady_clock::time_point deadline) const;
  bool _cancelled() const;
  // The pause after a reply that is not ours: plat::sleep_ms, or with a
  // cancel descriptor a wait that it ends.
  void _pause(uint32_t ms) const;
  static bool _own_request(const unsigned char* bytes, ssize_t count);

  uint32_t _rtt = 0;
  int _cancel_fd;
  plat::ping_c _stated;
};
