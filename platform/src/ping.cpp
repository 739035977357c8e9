#include "platform/ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/byte_order.h"
#include "platform/host_netns.h"
#include "platform/host_root.h"
#include "platform/readable_within.h"
#include "platform/text_lines.h"

namespace plat {

ping_c::ping_c(int cancel_fd) : _cancel_fd(cancel_fd) {
  std::ifstream in(host_path(ping_file_name));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    in_addr a{};
    if (inet_pton(AF_INET, std::string(trimmed(std::string_view(line).substr(0, eq))).c_str(), &a) != 1) continue;
    std::vector<int64_t> values;
    std::stringstream list(line.substr(eq + 1));
    std::string item;
    bool bad = false;
    while (std::getline(list, item, ',')) {
      item = std::string(trimmed(item));
      if (item == "lost" || item == "silent") {
        values.push_back(item == "lost" ? -1 : -2);
        continue;
      }
      char* end = nullptr;
      long long v = std::strtoll(item.c_str(), &end, 10);
      if (item.empty() || *end || v < 0 || v > 0xFFFFFFFFll) {
        bad = true;
        break;
      }
      values.push_back(v);
    }
    if (!bad && !values.empty()) _stated[a.s_addr] = std::move(values);
  }
}

bool ping_c::is_ip_alive(uint32_t address, uint32_t count, uint32_t* rtt_ms) {
  for (uint32_t i = 0; i < count; ++i) {
    if (_cancelled()) return false;
    uint32_t rtt = 0;
    bool alive;
    auto stated = _stated.find(address);
    if (stated != _stated.end()) {
      size_t& next = _next[address];
      const int64_t v = stated->second[next < stated->second.size() ? next : stated->second.size() - 1];
      ++next;
      alive = v >= 0;
      rtt = alive ? static_cast<uint32_t>(v) : 0;
      if (v == -2) _wait_silence();
    } else {
      alive = _echo(address, ++_sequence, &rtt);
    }
    if (alive) {
      if (rtt_ms) *rtt_ms = rtt;
      return true;
    }
  }
  return false;
}

bool ping_c::_cancelled() const {
  if (_cancel_fd < 0) return false;
  pollfd p{_cancel_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void ping_c::_wait_silence() const {
  // Without a cancel descriptor (-1, which poll ignores) this is a plain pause.
  readable_within(_cancel_fd, static_cast<int>(reply_wait_ms));
}

namespace {

uint16_t icmp_checksum(const unsigned char* bytes, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += be_n::get16(bytes + i);
  if (n & 1) sum += static_cast<uint32_t>(bytes[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

bool ping_c::_echo(uint32_t address, uint16_t sequence, uint32_t* rtt_ms) {
  // An ICMP datagram socket where the system allows one to this group, else
  // (ping_group_range empty, as by default) a raw socket, which root may open.
  int fd = netns::host_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  const bool raw = fd < 0;
  if (raw) fd = netns::host_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  unsigned char request[16] = {};
  request[0] = ICMP_ECHO;
  const uint16_t identifier = static_cast<uint16_t>(::getpid());
  be_n::put16(request + 6, sequence);
  std::memcpy(request + 8, "ha-ping!", 8);
  if (raw) {
    // A datagram socket's kernel sets the identifier and the checksum; a raw one sends what it is given.
    be_n::put16(request + 4, identifier);
    be_n::put16(request + 2, icmp_checksum(request, sizeof request));
  }
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(sizeof request)) {
    const auto deadline = start + std::chrono::milliseconds(reply_wait_ms);
    while (!ok) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p[2] = {{fd, POLLIN, 0}, {_cancel_fd, POLLIN, 0}};
      if (::poll(p, _cancel_fd < 0 ? 1 : 2, static_cast<int>(left)) <= 0) break;
      if (p[1].revents) break;  // cancelled
      unsigned char reply[128];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // A raw socket hands over the IP header too, and every ICMP message of the host.
      const unsigned char* icmp = reply;
      if (raw && n > 0) {
        const size_t header = static_cast<size_t>(reply[0] & 0x0F) * 4;
        if (header < 20 || static_cast<size_t>(n) < header) continue;
        icmp += header;
        n -= static_cast<ssize_t>(header);
      }
      if (n < 8) continue;
      const uint16_t seq = static_cast<uint16_t>((icmp[6] << 8) | icmp[7]);
      const uint16_t id = static_cast<uint16_t>((icmp[4] << 8) | icmp[5]);
      if (icmp[0] == ICMP_ECHOREPLY && from.sin_addr.s_addr == address && seq == sequence &&
          (!raw || id == identifier))
        ok = true;
    }
  }
  ::close(fd);
  if (ok && rtt_ms)
    *rtt_ms = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return ok;
}

}  // namespace plat
