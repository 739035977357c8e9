// Host addresses and port checks: names to IPv4 addresses and back through the
// host database (dnsapi/host_db.h) under one process-wide look-up lock held
// until the result is copied, the "a.b.c.d/m" reader, TCP port probes of a host
// (many at once, one time-out for all) and the engine's own addresses as its
// peers see them through NAT. Addresses are in host byte order, the first
// octet in the most significant byte.
//
//   uint32_t a = 0, m = 0;
//   net_app_n::string_to_ip_mask("10.1.2.3/24", &a, &m);     // 0x0A010203, 24
//   uint32_t methods = 7;
//   net_app_n::probe_access_methods("10.1.2.3", &methods, 2);  // 6: only 135 answers
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dnsapi/host_db.h"

struct ip_mask_s {
  uint32_t ip = 0;
  uint32_t mask = 0;  // the number after "/", 0 when absent
  bool operator==(const ip_mask_s& o) const { return ip == o.ip && mask == o.mask; }
  // The dotted address and "/%u" with the mask into buffer; null for a null buffer.
  static char* to_string(uint32_t address, uint32_t mask, char* buffer);
};

struct host_ip_s {
  uint32_t address = 0;
  uint16_t port = 0;
  bool operator==(const host_ip_s& o) const { return address == o.address && port == o.port; }
};

namespace net_app_n {

// Remote-administration methods of probe_access_methods.
inline constexpr uint32_t method_remote_registry = 1;
inline constexpr uint32_t method_wmi = 2;
inline constexpr uint32_t method_dnscmd = 4;
inline constexpr uint32_t method_ldap = 8;

// "a.b.c.d", "a.b.c.d/m", each optionally followed by white space and
// anything; every number at most 255. Null or empty text fails.
bool string_to_ip_mask(const char* text, uint32_t* address, uint32_t* mask);
// The name registered for the address into buffer (128 bytes, cut to 127);
// false for a null buffer, an address whose first octet is 0, or no entry.
bool ip_to_hostname(uint32_t address, char* buffer);
bool local_hostname(char* buffer, size_t size);
// The local host's first IPv4 address (0 on failure); addresses as for hostname_to_ip.
uint32_t local_ip(std::vector<uint32_t>* addresses = nullptr);
bool local_ips(std::vector<uint32_t>* addresses);
// A dotted IPv4 text gives itself without a look-up; a name its first
// address. 0 when null, empty or unknown. addresses receives every address.
uint32_t hostname_to_ip(const char* name, std::vector<uint32_t>* addresses = nullptr);
// Which of the asked methods (mask in, reachable ones out) answer on their
// ports: 135 WMI and dnscmd, 139 and 445 remote registry, 389 and 636 LDAP.
// False when no port answered.
bool probe_access_methods(const char* host, uint32_t* methods, uint32_t timeout_seconds);

}  // namespace net_app_n

// The lock every host-database look-up holds until its result is copied.
std::mutex& resolver_lock();

// An owned copy of one host-database entry.
class host_entry_c {
 public:
  host_entry_c() = default;
  ~host_entry_c() { clear(); }
  host_entry_c(const host_entry_c&) = delete;
  host_entry_c& operator=(const host_entry_c&) = delete;

  bool resolve_name(const char* name);
  // address: four bytes in network order.
  bool resolve_address(const uint8_t* address);
  // Replaces the content by a copy; false for a missing entry or one without name.
  bool copy_from(const plat::host_db_entry_s* entry);
  void clear();

  const char* name() const { return _name.empty() ? nullptr : _name.c_str(); }
  const char* first_alias() const { return _aliases.empty() ? nullptr : _aliases[0].c_str(); }
  // The alias after the given one; null when it is the last or absent.
  const char* next_alias(const char* alias) const;
  size_t address_count() const { return _addresses.size(); }
  // Host byte order; 0 past the end or when addresses are not 4 bytes.
  uint32_t address(size_t index) const;
  uint16_t address_type() const { return _type; }
  uint16_t address_length() const { return _length; }

 private:
  std::string _name;
  std::vector<std::string> _aliases;
  std::vector<std::string> _addresses;
  uint16_t _type = 0;
  uint16_t _length = 0;
};

struct check_item_s {
  std::string host;  // dotted IPv4 text
  uint16_t port = 0;
};

class check_server_c {
 public:
  static bool is_port_alive(const char* host, uint16_t port, uint32_t timeout_seconds);
  // All items at once within one time-out (0 counts as 1 s); alive receives one
  // flag per item in item order. A port counts when its connection completed
  // (a refused one does not). True when at least one answered.
  static bool is_ports_alive(const std::vector<check_item_s>& items, std::vector<bool>* alive,
                             uint32_t timeout_seconds);
  // Records an external address of this host: 0s and local addresses are
  // ignored, an (address, port) once.
  static void add_external_ip(uint32_t address, uint16_t port);
  static void get_external_hosts(std::vector<host_ip_s>* out);
  // Clears out and appends every distinct external address.
  static void get_external_ips(std::vector<uint32_t>* out);
};
