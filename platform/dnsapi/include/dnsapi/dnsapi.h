// The Windows DNS API over a real name server: queries through libresolv
// (res_nquery to the named server), record updates as RFC 2136 dynamic updates
// built and signed with libldns.
//
// The host's DNS servers, and the port of a server named by address, are the
// table <host root>/dns/resolver.cfg, one server a line in the order asked:
//   nameserver 127.0.0.1:5353      # the port after ':' (default 53)
//   cache_ttl 300                  # the resolver cache's longest keep (below)
// The machine's /etc/resolv.conf is never read for a server. A server named
// by a call that the table does not hold is asked on port 53.
//
// Credentials name a TSIG key through the table <host root>/dns/credentials,
// one "domain user key-name" a line ('#' a comment; "-" an empty domain); the
// key's secret (base64, HMAC-SHA256) is the file <host root>/dns/keys/<key-name>,
// which must be 0600 and owned by this user. A user the table lacks gets a
// context that every update refuses (DNS_ERROR_RCODE_REFUSED). GSS-signed
// updates, a Windows DNS server's, are not built.
//
//   plat::dns_record_s* r = nullptr;
//   if (plat::DnsQuery_W(u"host.ha.test", plat::DNS_TYPE_A, 0, &servers, &r) == 0) ...
//   plat::DnsFree(r);
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

inline constexpr uint16_t DNS_TYPE_A = 1;
inline constexpr uint16_t DNS_TYPE_NS = 2;
inline constexpr uint16_t DNS_TYPE_CNAME = 5;
inline constexpr uint16_t DNS_TYPE_SOA = 6;
inline constexpr uint16_t DNS_TYPE_NULL = 10;
inline constexpr uint16_t DNS_TYPE_WKS = 11;
inline constexpr uint16_t DNS_TYPE_PTR = 12;
inline constexpr uint16_t DNS_TYPE_HINFO = 13;
inline constexpr uint16_t DNS_TYPE_MINFO = 14;
inline constexpr uint16_t DNS_TYPE_MX = 15;
inline constexpr uint16_t DNS_TYPE_TEXT = 16;
inline constexpr uint16_t DNS_TYPE_ALL = 255;

inline constexpr uint32_t DNS_QUERY_STANDARD = 0;
inline constexpr uint32_t DNS_QUERY_BYPASS_CACHE = 8;
inline constexpr uint32_t DNS_QUERY_WIRE_ONLY = 0x100;
inline constexpr uint32_t DNS_UPDATE_SECURITY_USE_DEFAULT = 0;
inline constexpr uint32_t DNS_CONTEXT_UNICODE = 1;  // DnsAcquireContextHandle_W's flag

// One record of a chain. Names are UTF-8 without the final dot; addresses in
// host byte order.
struct dns_record_s {
  dns_record_s* next = nullptr;
  std::string name;
  uint16_t type = 0;
  uint32_t ttl = 0;
  uint32_t address = 0;      // A, WKS
  std::string target;        // NS, MD, MF, CNAME, MB, MG, MR, PTR; SOA's primary; MINFO's mailbox; MX's exchange
  std::string second;        // SOA's administrator; MINFO's errors mailbox
  uint16_t preference = 0;   // MX
  uint16_t pad = 0;          // MX
  uint8_t protocol = 0;      // WKS
  uint32_t byte_count = 0;   // NULL
  std::vector<std::string> strings;  // HINFO, TEXT
};

// The servers a call names (IP4_ARRAY); none: the host's.
struct ip4_array_s {
  std::vector<uint32_t> addresses;  // host byte order
};

// SEC_WINNT_AUTH_IDENTITY_W.
struct auth_identity_s {
  std::u16string user;
  std::u16string domain;
  std::u16string password;
};

struct dns_context_s;
using dns_context_t = dns_context_s*;

// Answers in answer-section order, freed with DnsFree. 0, or a DNS_ERROR_RCODE_*
// (NXDOMAIN 9003), DNS_INFO_NO_RECORDS (9501: the name has no record of the
// type), ERROR_TIMEOUT, DNS_ERROR_BAD_PACKET or DNS_ERROR_NO_DNS_SERVERS.
uint32_t DnsQuery_W(const char16_t* name, uint16_t type, uint32_t options, const ip4_array_s* servers,
                    dns_record_s** results, void* reserved = nullptr);
void DnsFree(dns_record_s* records);

// One RFC 2136 update of the zone that holds the records' names (asked of the
// server by its SOA): every record of add is added, then every one of remove
// deleted (type and data must match). With a context the update carries its
// TSIG signature. 0 or an error as for DnsQuery_W (a refused update 9005, a
// rejected key 9016 to 9018 or 9009).
uint32_t DnsModifyRecordsInSet_W(const dns_record_s* add, const dns_record_s* remove, uint32_t options,
                                 dns_context_t context, const ip4_array_s* servers, void* reserved = nullptr);

// Credentials of later updates (see the top). Null credentials: the process's
// own (unsigned updates). 0 or ERROR_INVALID_PARAMETER; the password is never kept.
uint32_t DnsAcquireContextHandle_W(uint32_t flags, const auth_identity_s* credentials, dns_context_t* context);
void DnsReleaseContextHandle(dns_context_t context);

// The computer-name form of a DNS host name: its first label, upper case, cut
// to 15 characters. False for an empty name or a too small buffer (size counts
// the terminating 0).
bool DnsHostnameToComputerNameW(const char16_t* hostname, char16_t* computer_name, size_t* size);

// The records of a raw DNS message's answer section (the fuzz target's way in).
// Fails for a message that does not parse; a record it cannot read ends the
// list there.
bool dns_parse_answers(const uint8_t* message, size_t size, std::vector<dns_record_s>* out);

// The resolver cache (the DNS client's), one per host root: answers that the
// host's servers gave (no server named) to a query without
// DNS_QUERY_BYPASS_CACHE or DNS_QUERY_WIRE_ONLY are kept for their lowest TTL,
// at most the table's "cache_ttl" seconds (absent or 0: nothing is kept), and
// answer the same query meanwhile; at most 1024 answers per process.
// DnsFlushResolverCache empties this host root's and records the flush in
// <host root>/dns/flushed (the wall time, seconds since 1970, of the last
// flush); FALSE (0) when the record cannot be written. It is exported from the
// program that links this library, as "DNSAPI.dll" would export it, so that
// plat::load_library("DNSAPI.dll") finds it (platform/dynlib.h).
extern "C" int DnsFlushResolverCache();
// The answers the cache holds for this host root now.
size_t dns_cached_answers();

// The host's DNS servers (address, port) from the table; empty without one.
struct dns_server_s {
  uint32_t address = 0;
  uint16_t port = 53;
};
std::vector<dns_server_s> dns_host_servers();
// The port of a server address: the table's, else 53.
uint16_t dns_server_port(uint32_t address);

}  // namespace plat
