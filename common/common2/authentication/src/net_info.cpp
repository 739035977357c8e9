#include "authentication/net_info.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "mtk/sync.h"
#include "utl/utl_n.h"

#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

bool net_info_c::get_computer_name(plat::computer_name_format_t format, utl_stream_c& name) {
  ZKTR_ENTRY("net_info_c::get_computer_name");
  std::string text;
  if (!plat::get_computer_name_ex(format, &text)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get DNS Domain name (%u)\n", plat::last_error());
    return false;
  }
  // The name is UTF-8 already; a stream that cannot hold it is the conversion failure.
  name.truncate(0);
  name << text.c_str();
  if (name.length() != text.size()) {
    name.truncate(0);
    ZKTR_PRINT(TR_ERROR, "Unable to convert DNS Domain name to UTF8. \n");
    return false;
  }
  return true;
}

namespace {
mtk_crit_section_c& resolver_lock() {
  static mtk_crit_section_c* cs = new mtk_crit_section_c();
  return *cs;
}
}  // namespace

uint32_t net_app_n::hostname_to_ip(const char* name, std::vector<uint32_t>* addresses) {
  ZKTR_ENTRY("net_app_n::hostname_to_ip");
  if (!name || !*name) return 0;
  if (uint32_t ip = utl_n::string_to_ip(name)) {
    if (addresses) addresses->push_back(ip);
    return ip;
  }
  mtk_lock_c guard(&resolver_lock());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
  uint32_t first = 0;
  for (addrinfo* a = res; a; a = a->ai_next) {
    const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    if (!first) first = ip;
    if (addresses) addresses->push_back(ip);
  }
  ::freeaddrinfo(res);
  return first;
}

bool net_app_n::probe_server_ports(const char* address, uint32_t* ports_bits, uint32_t timeout_seconds) {
  ZKTR_ENTRY("net_app_n::probe_server_ports");
  if (!address || !ports_bits) return false;
  const uint32_t asked = *ports_bits;
  *ports_bits = 0;
  uint16_t ldap = 389, ldaps = 636;
  plat::domain_config_s config;
  if (plat::get_domain_config(&config))
    for (const auto& dc : config.dcs)
      if (dc.address == address || dc.name == address) {
        ldap = dc.ldap_port;
        ldaps = dc.ssl_port;
        break;
      }
  const struct {
    uint16_t port;
    uint32_t mask;
  } table[] = {{135, 6}, {139, 1}, {ldap, 8}, {445, 1}, {ldaps, 8}};
  in6_addr a6{};
  in_addr a4{};
  const bool v6 = ::inet_pton(AF_INET6, address, &a6) == 1;
  if (!v6 && ::inet_pton(AF_INET, address, &a4) != 1) return false;
  struct probe_s {
    int fd;
    uint32_t mask;
  };
  std::vector<probe_s> probes;
  for (const auto& t : table) {
    if (!(t.mask & asked) || t.port == 0) continue;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    int rc;
    if (v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(t.port);
      sa.sin6_addr = a6;
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(t.port);
      sa.sin_addr = a4;
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    if (rc == 0) {
      *ports_bits |= t.mask & asked;
      ::close(fd);
    } else if (errno == EINPROGRESS) {
      probes.push_back({fd, t.mask & asked});
    } else {
      ::close(fd);
    }
  }
  // One wait for all of them, as a single select would.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<uint32_t>(timeout_seconds, 1));
  while (!probes.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> fds;
    for (const auto& p : probes) fds.push_back({p.fd, POLLOUT, 0});
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n <= 0) break;
    for (size_t i = fds.size(); i-- > 0;) {
      if (!fds[i].revents) continue;
      int err = 0;
      socklen_t len = sizeof(err);
      if (::getsockopt(probes[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) *ports_bits |= probes[i].mask;
      ::close(probes[i].fd);
      probes.erase(probes.begin() + static_cast<long>(i));
    }
  }
  for (const auto& p : probes) ::close(p.fd);
  return true;
}
