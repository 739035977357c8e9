// The host database (gethostbyname, gethostbyaddr) as the engine sees it: with
// the DNS server table of dnsapi/dnsapi.h (<host root>/dns/resolver.cfg) names
// and addresses are asked of those servers (A and PTR records), otherwise of
// the system's resolver. An entry is the caller's own copy.
//
//   plat::host_db_entry_s e;
//   if (plat::host_db_by_name("node1.ha.test", &e)) ... e.addresses[0] ...
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct host_db_entry_s {
  std::string name;                  // the official name
  std::vector<std::string> aliases;  // the names that led to it (CNAME owners)
  uint16_t address_type = 2;         // AF_INET
  uint16_t address_length = 4;
  std::vector<std::string> addresses;  // address_length bytes each, network order
};

// False when the name or address has no entry (the last error says why).
bool host_db_by_name(const char* name, host_db_entry_s* out);
bool host_db_by_address(uint32_t address, host_db_entry_s* out);  // host byte order

}  // namespace plat
