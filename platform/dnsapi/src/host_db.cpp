/*
 * Looks up IPv4 hosts by name or address and gives each result as a self-contained entry. Both
 * lookups choose their source on each call: with no server in the host's table they use the
 * reentrant libc functions and copy the result through from_hostent. Otherwise they go through
 * ask_servers to DnsQuery_W and build the entry from the records. Failures set the last error and
 * return false.
 */
#include "dnsapi/host_db.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <strings.h>

#include "dnsapi/dnsapi.h"
#include "platform/last_error.h"
#include "platform/utf.h"

namespace plat {

namespace {

std::string bytes_of(uint32_t address) {
  const uint32_t n = htonl(address);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// Copies everything out, because the hostent points into a buffer that dies with the caller. A
// null result, whatever its cause, is reported as a name error.
bool from_hostent(const hostent* h, host_db_entry_s* out) {
  if (!h || !h->h_name) return fail_with_error(DNS_ERROR_RCODE_NAME_ERROR);
  *out = {};
  out->name = h->h_name;
  for (char** a = h->h_aliases; a && *a; ++a) out->aliases.emplace_back(*a);
  out->address_type = uint16_t(h->h_addrtype);
  out->address_length = uint16_t(h->h_length);
  for (char** a = h->h_addr_list; a && *a; ++a) out->addresses.emplace_back(*a, size_t(h->h_length));
  return true;
}

// The records of one name from the table's servers; false when none answered.
bool ask_servers(const std::string& name, uint16_t type, std::vector<dns_record_s>* out, uint32_t* error) {
  dns_record_s* r = nullptr;
  *error = DnsQuery_W(utf8_to_utf16(name).c_str(), type, DNS_QUERY_STANDARD, nullptr, &r);
  for (dns_record_s* i = r; i; i = i->next) out->push_back(*i);
  DnsFree(r);
  // The copies still carry next pointers into the list just freed, so they are cleared.
  for (auto& x : *out) x.next = nullptr;
  return *error == 0;
}

}  // namespace

bool host_db_by_name(const char* name, host_db_entry_s* out) {
  if (!name || !*name || !out) return fail_with_error(ERROR_INVALID_PARAMETER);
  if (dns_host_servers().empty()) {
    hostent h{}, *res = nullptr;
    std::vector<char> buf(8192);
    int err = 0;
    // ERANGE means the buffer was too small: it doubles from 8 KiB and stops growing at 1 MiB.
    while (::gethostbyname_r(name, &h, buf.data(), buf.size(), &res, &err) == ERANGE && buf.size() < (1u << 20))
      buf.resize(buf.size() * 2);
    return from_hostent(res, out);
  }
  std::vector<dns_record_s> records;
  uint32_t e = 0;
  if (!ask_servers(name, DNS_TYPE_A, &records, &e)) return fail_with_error(e);
  // The answer follows the CNAME chain: its owners are the aliases, the
  // owner of the addresses the official name.
  *out = {};
  std::string official = name;
  for (const auto& r : records) {
    // One pass suffices when the chain comes in order: with www CNAME node1 followed by node1 A,
    // www becomes an alias, official moves to node1, and the address then matches.
    if (r.type == DNS_TYPE_CNAME && strcasecmp(r.name.c_str(), official.c_str()) == 0) {
      out->aliases.push_back(r.name);
      official = r.target;
    } else if (r.type == DNS_TYPE_A && strcasecmp(r.name.c_str(), official.c_str()) == 0) {
      out->addresses.push_back(bytes_of(r.address));
    }
  }
  // A chain that leads to no address counts as having no entry.
  if (out->addresses.empty()) return fail_with_error(DNS_INFO_NO_RECORDS);
  out->name = official;
  return true;
}

bool host_db_by_address(uint32_t address, host_db_entry_s* out) {
  if (!out) return fail_with_error(ERROR_INVALID_PARAMETER);
  const std::string bytes = bytes_of(address);
  if (dns_host_servers().empty()) {
    hostent h{}, *res = nullptr;
    std::vector<char> buf(8192);
    int err = 0;
    while (::gethostbyaddr_r(bytes.data(), 4, AF_INET, &h, buf.data(), buf.size(), &res, &err) == ERANGE &&
           buf.size() < (1u << 20))
      buf.resize(buf.size() * 2);
    return from_hostent(res, out);
  }
  char rev[64];
  std::snprintf(rev, sizeof(rev), "%u.%u.%u.%u.in-addr.arpa", address & 0xFF, (address >> 8) & 0xFF,
                (address >> 16) & 0xFF, address >> 24);
  std::vector<dns_record_s> records;
  uint32_t e = 0;
  if (!ask_servers(rev, DNS_TYPE_PTR, &records, &e)) return fail_with_error(e);
  *out = {};
  for (const auto& r : records)
    if (r.type == DNS_TYPE_PTR) {
      // The first PTR record gives the official name, and further ones become aliases.
      if (out->name.empty())
        out->name = r.target;
      else
        out->aliases.push_back(r.target);
    }
  if (out->name.empty()) return fail_with_error(DNS_INFO_NO_RECORDS);
  out->addresses.push_back(bytes);
  return true;
}

}  // namespace plat
