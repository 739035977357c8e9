// The resolver cache behind DnsQuery_W (dnsapi.h says what it keeps).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dnsapi/dnsapi.h"

namespace plat::resolver_cache {

// The table's "cache_ttl" seconds for this host root; 0: nothing kept.
uint32_t keep_seconds();
// The answer kept for name and type, copied into out; false when none is.
bool find(const std::string& name, uint16_t type, std::vector<dns_record_s>* out);
// Keeps an answer for its lowest TTL, at most keep seconds.
void store(const std::string& name, uint16_t type, const std::vector<dns_record_s>& records, uint32_t keep);

}  // namespace plat::resolver_cache
