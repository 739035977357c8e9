#include "net_app/net_app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/local_addresses.h"
#include "platform/unique_fd.h"
#include "tlog/zktr.h"
#include "utl/utl_n.h"

std::mutex& resolver_lock() {
  // Made on first use and never freed: look-ups may run while the process ends.
  static std::mutex* m = new std::mutex();
  return *m;
}

char* ip_mask_s::to_string(uint32_t address, uint32_t mask, char* buffer) {
  if (!buffer) return nullptr;
  char ip[utl_n::ip_text_size];
  std::snprintf(buffer, utl_n::ip_text_size + 12, "%s/%u", utl_n::ip_to_string(address, ip), mask);
  return buffer;
}

bool net_app_n::string_to_ip_mask(const char* text, uint32_t* address, uint32_t* mask) {
  if (!text || !*text || !address || !mask) return false;
  *address = *mask = 0;
  // Digits only, no sign or blank inside a number: sscanf's %u would take "-1" and " 1".
  uint32_t n[5] = {0, 0, 0, 0, 0};
  const char* p = text;
  int count = 0;
  for (; count < 5; ++count) {
    if (*p < '0' || *p > '9') return false;
    uint32_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + uint32_t(*p++ - '0');
      if (++digits > 3 || v > 255) return false;
    }
    n[count] = v;
    if (count < 3) {
      if (*p != '.') return false;
      ++p;
      continue;
    }
    if (count == 3) {
      if (*p == '/') {
        ++p;
        continue;
      }
      ++count;
      break;
    }
  }
  // After the last number: the end, or white space and anything.
  if (*p && !std::isspace(static_cast<unsigned char>(*p))) return false;
  *address = n[0] << 24 | n[1] << 16 | n[2] << 8 | n[3];
  *mask = n[4];
  return true;
}

bool host_entry_c::copy_from(const plat::host_db_entry_s* entry) {
  if (!entry || entry->name.empty()) return false;
  clear();
  _name = entry->name;
  _aliases = entry->aliases;
  _type = entry->address_type;
  _length = entry->address_length;
  for (const auto& a : entry->addresses)
    if (a.size() == _length) _addresses.push_back(a);
  return true;
}

bool host_entry_c::resolve_name(const char* name) {
  if (!name || !*name) return false;
  std::lock_guard<std::mutex> guard(resolver_lock());
  plat::host_db_entry_s e;
  return plat::host_db_by_name(name, &e) && copy_from(&e);
}

bool host_entry_c::resolve_address(const uint8_t* address) {
  if (!address) return false;
  const uint32_t a = uint32_t(address[0]) << 24 | uint32_t(address[1]) << 16 | uint32_t(address[2]) << 8 | address[3];
  std::lock_guard<std::mutex> guard(resolver_lock());
  plat::host_db_entry_s e;
  return plat::host_db_by_address(a, &e) && copy_from(&e);
}

void host_entry_c::clear() {
  _name.clear();
  _aliases.clear();
  _addresses.clear();
  _type = _length = 0;
}

const char* host_entry_c::next_alias(const char* alias) const {
  if (!alias) return nullptr;
  for (size_t i = 0; i + 1 < _aliases.size(); ++i)
    if (_aliases[i] == alias) return _aliases[i + 1].c_str();
  return nullptr;
}

uint32_t host_entry_c::address(size_t index) const {
  if (index >= _addresses.size() || _length != 4) return 0;
  const auto* b = reinterpret_cast<const uint8_t*>(_addresses[index].data());
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

bool net_app_n::ip_to_hostname(uint32_t address, char* buffer) {
  ZKTR_ENTRY("net_app_n::ip_to_hostname");
  if (!buffer || (address >> 24) == 0) return false;
  host_entry_c e;
  const uint8_t bytes[4] = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
  if (!e.resolve_address(bytes)) return false;
  std::snprintf(buffer, 128, "%s", e.name());
  return true;
}

bool net_app_n::local_hostname(char* buffer, size_t size) {
  if (!buffer || !size) return false;
  if (::gethostname(buffer, size) != 0) return false;
  buffer[size - 1] = 0;
  return true;
}

bool net_app_n::local_ips(std::vector<uint32_t>* addresses) {
  if (!addresses) return false;
  std::vector<uint32_t> found;
  if (!plat::get_local_ip_addresses(&found)) return false;
  addresses->insert(addresses->end(), found.begin(), found.end());
  return true;
}

uint32_t net_app_n::local_ip(std::vector<uint32_t>* addresses) {
  std::vector<uint32_t> found;
  if (!local_ips(&found) || found.empty()) return 0;
  if (addresses) addresses->insert(addresses->end(), found.begin(), found.end());
  return found[0];
}

uint32_t net_app_n::hostname_to_ip(const char* name, std::vector<uint32_t>* addresses) {
  ZKTR_ENTRY("net_app_n::hostname_to_ip");
  if (!name) return 0;
  if (utl_n::is_valid_ip_string(name)) {
    const uint32_t ip = utl_n::string_to_ip(name);
    if (addresses) addresses->push_back(ip);
    return ip;
  }
  if (!*name) return 0;
  host_entry_c e;
  if (!e.resolve_name(name)) return 0;
  if (addresses)
    for (size_t i = 0; i < e.address_count(); ++i) addresses->push_back(e.address(i));
  return e.address(0);
}

namespace {

// The access methods and the ports that serve them, in probing order.
constexpr struct {
  uint16_t port;
  uint32_t methods;
} access_ports[] = {{135, net_app_n::method_wmi | net_app_n::method_dnscmd},
                    {139, net_app_n::method_remote_registry},
                    {389, net_app_n::method_ldap},
                    {445, net_app_n::method_remote_registry},
                    {636, net_app_n::method_ldap}};

constexpr size_t max_probes = 2048;

}  // namespace

bool net_app_n::probe_access_methods(const char* host, uint32_t* methods, uint32_t timeout_seconds) {
  ZKTR_ENTRY("net_app_n::probe_access_methods");
  if (!host || !methods) return false;
  const uint32_t wanted = *methods;
  *methods = 0;
  std::vector<check_item_s> items;
  std::vector<uint32_t> flags;
  for (const auto& row : access_ports)
    if (row.methods & wanted) {
      items.push_back({host, row.port});
      flags.push_back(row.methods);
    }
  std::vector<bool> alive;
  if (!check_server_c::is_ports_alive(items, &alive, timeout_seconds)) return false;
  for (size_t i = 0; i < items.size(); ++i)
    if (alive[i]) *methods |= flags[i];
  return true;
}

bool check_server_c::is_port_alive(const char* host, uint16_t port, uint32_t timeout_seconds) {
  std::vector<bool> alive;
  return is_ports_alive({{host ? host : "", port}}, &alive, timeout_seconds);
}

bool check_server_c::is_ports_alive(const std::vector<check_item_s>& items, std::vector<bool>* alive,
                                    uint32_t timeout_seconds) {
  ZKTR_ENTRY("check_server_c::is_ports_alive");
  if (!alive || items.empty()) return false;
  const size_t first = alive->size();
  alive->resize(first + items.size(), false);
  struct probe_s {
    int fd;
    size_t item;
  };
  std::vector<probe_s> pending;
  // Every socket opened is closed on every way out.
  struct closer_s {
    std::vector<probe_s>& p;
    ~closer_s() {
      for (const auto& x : p) ::close(x.fd);
    }
  } closer{pending};
  for (size_t i = 0; i < items.size() && pending.size() < max_probes; ++i) {
    in_addr a{};
    if (::inet_pton(AF_INET, items[i].host.c_str(), &a) != 1) continue;
    plat::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      ZKTR_PRINT(TR_ERROR, "Error at socket(): %d\n", errno);
      continue;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(items[i].port);
    sa.sin_addr = a;
    const int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if (rc == 0)
      (*alive)[first + i] = true;
    else if (errno == EINPROGRESS)
      pending.push_back({fd.release(), i});
  }
  // One time-out for all; a socket is done when its connect completed, and
  // counts only when it completed without an error (a refused one is writable too).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<uint32_t>(timeout_seconds, 1));
  while (!pending.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    std::vector<pollfd> fds;
    for (const auto& p : pending) fds.push_back({p.fd, POLLOUT, 0});
    const int n = ::poll(fds.data(), fds.size(), int(left));
    if (n < 0 && errno != EINTR) break;
    for (size_t i = fds.size(); i-- > 0;) {
      if (!fds[i].revents) continue;
      int err = 0;
      socklen_t len = sizeof(err);
      if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
        (*alive)[first + pending[i].item] = true;
      ::close(pending[i].fd);
      pending.erase(pending.begin() + long(i));
    }
  }
  return std::find(alive->begin() + long(first), alive->end(), true) != alive->end();
}

namespace {

struct external_hosts_s {
  std::mutex lock;
  std::vector<host_ip_s> hosts;
};

external_hosts_s& external_hosts() {
  static external_hosts_s* e = new external_hosts_s();
  return *e;
}

}  // namespace

void check_server_c::add_external_ip(uint32_t address, uint16_t port) {
  ZKTR_ENTRY("check_server_c::add_external_ip");
  if (!address || !port) return;
  std::vector<uint32_t> local;
  if (!net_app_n::local_ips(&local))
    ZKTR_PRINT(TR_ERROR, "Can't get the local ip addresses.\n");
  else if (std::find(local.begin(), local.end(), address) != local.end())
    return;
  auto& e = external_hosts();
  std::lock_guard<std::mutex> guard(e.lock);
  const host_ip_s h{address, port};
  if (std::find(e.hosts.begin(), e.hosts.end(), h) != e.hosts.end()) return;
  e.hosts.push_back(h);
  char ip[utl_n::ip_text_size];
  ZKTR_PRINT(TR_DEBUG, "The external IP %s and port %d is added.\n", utl_n::ip_to_string(address, ip), int(port));
}

void check_server_c::get_external_hosts(std::vector<host_ip_s>* out) {
  if (!out) return;
  auto& e = external_hosts();
  std::lock_guard<std::mutex> guard(e.lock);
  out->insert(out->end(), e.hosts.begin(), e.hosts.end());
}

void check_server_c::get_external_ips(std::vector<uint32_t>* out) {
  if (!out) return;
  out->clear();
  auto& e = external_hosts();
  std::lock_guard<std::mutex> guard(e.lock);
  for (const auto& h : e.hosts)
    if (std::find(out->begin(), out->end(), h.address) == out->end()) out->push_back(h.address);
}
