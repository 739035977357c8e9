/*
 * Sends ICMP echo requests to an IPv4 host and reports whether a reply came back and after how
 * many milliseconds. _pr_pack resolves the host under a lock and picks one of two routes: the
 * datagram object _stated, when it claims the address or when the right to a raw socket is
 * refused, and otherwise _raw_tries. The raw route builds the request once, then stamps, numbers
 * and checksums it anew for each try and waits for a reply that _decode_resp accepts. Both routes
 * leave the round trip in _rtt.
 */
#include "storage_utilities/ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/host_facts.h"
#include "platform/host_netns.h"
#include "platform/readable_within.h"
#include "platform/thread_id.h"
#include "tlog/zktr.h"

namespace {

// One mutex shared by all ping_c objects. _pr_pack holds it for the whole ping, so pings from
// different objects run one after another.
std::mutex& ping_lock() {
  static std::mutex m;
  return m;
}

constexpr uint8_t icmp_echo_reply = 0;
constexpr uint8_t icmp_echo_request = 8;
// Offsets from the start of the ICMP message, not of the IP packet. The time stamp takes the first
// four payload bytes, so the filler starts at 12.
constexpr size_t icmp_at_identifier = 4, icmp_at_sequence = 6, icmp_at_stamp = 8, icmp_at_data = 12;
// The ICMP bytes a reply must carry to be read: type to time stamp.
constexpr size_t icmp_reply_bytes_needed = icmp_at_data;

// Copies byte by byte because a cast pointer into the buffer could be misaligned. Values stay in
// host order, which is enough for fields that this host writes and later reads back itself.
template <class T>
void ping_put(unsigned char* at, T v) {
  std::memcpy(at, &v, sizeof v);
}
template <class T>
T ping_get(const unsigned char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// The clamp comes before the multiplication, so the product cannot overflow: 2 gives 2000, 5000
// gives 3600000, and zero or less gives 0.
uint32_t ping_wait_ms(int32_t wait_s) { return wait_s <= 0 ? 0u : static_cast<uint32_t>(wait_s > 3600 ? 3600 : wait_s) * 1000u; }

std::string ping_dotted(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

ping_c::ping_c(int cancel_fd) : _cancel_fd(cancel_fd), _stated(cancel_fd) {}

ping_c::~ping_c() = default;

// The ICMP field is two bytes wide, so only the low half of the process id is kept: process 70000
// yields 4464.
uint16_t ping_c::identifier() { return static_cast<uint16_t>(::getpid() & 0xFFFF); }

// Fills in what stays the same for all tries. The checksum is still zero here, so the request is
// not ready to send until _icmp_checksum has run.
void ping_c::_build_echo_request(unsigned char* request) {
  std::memset(request, 0, request_size);
  request[0] = icmp_echo_request;
  request[1] = 0;
  ping_put<uint16_t>(request + icmp_at_identifier, identifier());
  std::memset(request + icmp_at_data, data_byte, request_size - icmp_at_data);
}

// Internet checksum over the whole request. Its own field counts as zero in the sum, so it is
// cleared first, and any later change to the request calls for a new run. The loop takes two bytes
// at a time, so request_size has to be even.
void ping_c::_icmp_checksum(unsigned char* request) {
  ping_put<uint16_t>(request + 2, 0);
  uint32_t sum = 0;
  for (size_t i = 0; i < request_size; i += 2) sum += ping_get<uint16_t>(request + i);
  // The first fold can carry again: 0x1FFFF becomes 0x10000, and the second fold then brings the
  // carry back into the low half, giving 1.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  ping_put<uint16_t>(request + 2, static_cast<uint16_t>(~sum));
}

bool ping_c::_decode_resp(const unsigned char* bytes, int32_t count, const sockaddr_in& from, const sockaddr_in& to) {
  ZKTR_ENTRY("ping_c::_decode_resp");
  const std::string sender = ping_dotted(from.sin_addr);
  ZKTR_PRINT(TR_NOTE, "Reply from %s\n", sender.c_str());
  if (count <= 0) return false;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, the shortest
  // valid IP header.
  const size_t header = static_cast<size_t>(bytes[0] & 0x0F) * 4;
  // The block is reused between tries: only bytes that arrived are read, so an
  // earlier reply's identifier and time stamp cannot make a short one match.
  if (header < 20 || static_cast<size_t>(count) < header + icmp_reply_bytes_needed) {
    ZKTR_PRINT(TR_NOTE, "Too few bytes from %s\n", sender.c_str());
    return false;
  }
  const unsigned char* icmp = bytes + header;
  if (icmp[0] != icmp_echo_reply) {
    ZKTR_PRINT(TR_NOTE, "non-echo type %d recvd\n", static_cast<int>(icmp[0]));
    return false;
  }
  if (ping_get<uint16_t>(icmp + icmp_at_identifier) != identifier()) {
    ZKTR_PRINT(TR_NOTE, "someone else's packet!\n");
    return false;
  }
  ZKTR_PRINT(TR_NOTE, " got responce from %s\n", sender.c_str());
  // The identifier is the same for every ping of this process, so only the address tells a late
  // reply from another host apart.
  if (from.sin_addr.s_addr != to.sin_addr.s_addr) return false;
  // The stamp travels inside the reply, so the time is right even when the reply answers an
  // earlier try.
  _rtt = plat::tick_count() - ping_get<uint32_t>(icmp + icmp_at_stamp);
  ZKTR_PRINT(TR_NOTE, "RTT=%lu. ms\n", static_cast<unsigned long>(_rtt));
  return true;
}

bool ping_c::is_ip_alive(uint32_t ip, int32_t tries, uint32_t* rtt_ms) {
  in_addr a{};
  a.s_addr = htonl(ip);
  return _pr_pack(ping_dotted(a).c_str(), tries, 2, rtt_ms);
}

// *rtt_ms is written only on success. wait_s counts for the raw route alone; the datagram route
// does not receive it.
bool ping_c::_pr_pack(const char* host, int32_t tries, int32_t wait_s, uint32_t* rtt_ms) {
  ZKTR_ENTRY("ping_c::_pr_pack");
  std::lock_guard<std::mutex> lock(ping_lock());
  _rtt = 0;
  if (!host || !*host) {
    ZKTR_PRINT(TR_ERROR, "Unable to resolve %s\n", host ? host : "");
    return false;
  }
  // getaddrinfo is safe on any thread: no lookup lock and no copy of a shared entry.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
    ZKTR_PRINT(TR_ERROR, "Unable to resolve %s\n", host);
    return false;
  }
  sockaddr_in to{};
  std::memcpy(&to, found->ai_addr, sizeof to);
  ::freeaddrinfo(found);
  ZKTR_PRINT(TR_NOTE, "resolved %s using gethostbyname \n", host);
  if (tries <= 0) return false;

  if (_stated.stated(to.sin_addr.s_addr)) return _datagram_tries(to, tries, rtt_ms);

  const int fd = plat::netns::host_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) {
    // Saved at once, because the trace call may change errno.
    const int error = errno;
    if (error != EPERM && error != EACCES) {
      ZKTR_PRINT(TR_FATAL, "WSASocket() failed: %d\n", error);
      return false;
    }
    // No raw-socket right: the datagram socket, whose kernel matches the reply.
    return _datagram_tries(to, tries, rtt_ms);
  }
  ZKTR_PRINT(TR_NOTE, "Created raw socket: %d\n", fd);
  const bool ok = _raw_tries(fd, to, tries, wait_s, rtt_ms);
  ::close(fd);
  return ok;
}

bool ping_c::_datagram_tries(const sockaddr_in& to, int32_t tries, uint32_t* rtt_ms) {
  uint32_t rtt = 0;
  for (int32_t i = 0; i < tries; ++i) {
    if (_stated.is_ip_alive(to.sin_addr.s_addr, 1, &rtt)) {
      _rtt = rtt;
      if (rtt_ms) *rtt_ms = rtt;
      return true;
    }
  }
  return false;
}

// Works towards a fixed deadline, so neither an interrupted poll nor a skipped packet makes the
// wait longer: after 500 ms of a 2 s wait, the next poll gets about 1500 ms.
bool ping_c::_wait_readable(int fd, std::chrono::steady_clock::time_point deadline) const {
  pollfd p[2] = {{fd, POLLIN, 0}, {_cancel_fd, POLLIN, 0}};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // A negative timeout would make poll block without end, so a passed deadline becomes one look
    // without waiting.
    const int r = ::poll(p, _cancel_fd < 0 ? 1 : 2, left > 0 ? static_cast<int>(left) : 0);
    if (r < 0 && errno == EINTR) continue;
    // A cancel wins even when a reply is ready at the same moment.
    return r > 0 && (p[0].revents & POLLIN) && !(_cancel_fd >= 0 && p[1].revents);
  }
}

void ping_c::_pause(uint32_t ms) const {
  if (_cancel_fd < 0) return plat::sleep_ms(ms);
  // A caller that can stop the pings stops this pause too.
  plat::readable_within(_cancel_fd, static_cast<int>(ms));
}

// Looks without waiting and reads nothing from the descriptor, so a cancel is not used up here.
bool ping_c::_cancelled() const {
  pollfd p{_cancel_fd, POLLIN, 0};
  return _cancel_fd >= 0 && ::poll(&p, 1, 0) > 0;
}

// A failed or empty receive is not our request, which lets it leave the receive loop and reach the
// error handling.
bool ping_c::_own_request(const unsigned char* bytes, ssize_t count) {
  if (count <= 0) return false;
  const size_t header = static_cast<size_t>(bytes[0] & 0x0F) * 4;
  return header >= 20 && static_cast<size_t>(count) >= header + icmp_reply_bytes_needed &&
         bytes[header] == icmp_echo_request && ping_get<uint16_t>(bytes + header + icmp_at_identifier) == identifier();
}

bool ping_c::_raw_tries(int fd, const sockaddr_in& to, int32_t tries, int32_t wait_s, uint32_t* rtt_ms) {
  ZKTR_ENTRY("ping_c::_raw_tries");
  std::vector<unsigned char> request(block_size, 0), reply(block_size, 0);
  _build_echo_request(request.data());
  ZKTR_PRINT(TR_NOTE, "Initialized ICMP data\n");
  uint16_t sequence = 0;
  for (int32_t i = 0; i < tries && !_cancelled(); ++i) {
    ZKTR_PRINT(TR_NOTE, "Sendig ICMP packet (packet %d)\n", i);
    // The stamp and the sequence number are covered by the checksum, so both go in before it is
    // computed.
    ping_put<uint32_t>(request.data() + icmp_at_stamp, plat::tick_count());
    ping_put<uint16_t>(request.data() + icmp_at_sequence, sequence++);
    _icmp_checksum(request.data());
    const ssize_t sent =
        ::sendto(fd, request.data(), request_size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) {
      if (errno == ETIMEDOUT) continue;
      ZKTR_PRINT(TR_FATAL, "sendto failed: %d\n", errno);
      break;
    }
    ZKTR_PRINT(TR_NOTE, "ICMP packet %d has been send \n", i);
    if (sent < static_cast<ssize_t>(request_size))
      ZKTR_PRINT(TR_ERROR, "Wrote %d bytes(?! instead of %d)\n", static_cast<int>(sent),
                 static_cast<int>(request_size));
    ZKTR_PRINT(TR_NOTE, "Waiting for responce %d (entering select) \n", i);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ping_wait_ms(wait_s));
    ssize_t n = -1;
    sockaddr_in from{};
    bool waited_out = false;
    for (;;) {
      if (!_wait_readable(fd, deadline)) {
        waited_out = true;
        break;
      }
      // recvfrom overwrites the length, so it is set again for each packet.
      socklen_t from_len = sizeof from;
      n = ::recvfrom(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // Pinging an address of this host, the raw socket reads our own request
      // before the reply: it is no reply at all, so the try waits on.
      if (!_own_request(reply.data(), n)) break;
    }
    if (waited_out) {
      ZKTR_PRINT(TR_NOTE, "select() returns on timeout\n");
      continue;
    }
    ZKTR_PRINT(TR_NOTE, "Parsing ICMP responce: %d\n", static_cast<int>(n));
    if (n < 0) {
      if (errno == ETIMEDOUT || errno == EAGAIN || errno == EINTR) {
        ZKTR_PRINT(TR_NOTE, "ICMP responce(%d) time out. Starting next attempt\n", i);
        continue;
      }
      ZKTR_PRINT(TR_FATAL, "ICMP recvfrom (attempt %d) failed: %d\n", i, errno);
      break;
    }
    if (_decode_resp(reply.data(), static_cast<int32_t>(n), from, to)) {
      if (rtt_ms) *rtt_ms = _rtt;
      return true;
    }
    ZKTR_PRINT(TR_NOTE, "Sleeping for 1 sec ???\n");
    // Reached only after a packet that was turned down; a timeout has already spent its wait and
    // goes straight to the next try.
    _pause(ping_wait_ms(wait_s));
  }
  return false;
}
