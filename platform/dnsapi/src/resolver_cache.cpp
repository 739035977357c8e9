/*
 * Keeps successful DNS answers in memory for a limited time, in one map per process guarded by one
 * mutex. DnsQuery_W reads the configured time with keep_seconds, tries find, and after a server's
 * answer calls store. Keys begin with the host root, so counting and flushing touch only the
 * current host's entries.
 */
#include "resolver_cache.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/host_root.h"

namespace plat {

namespace {

// Shared by all hosts in the process, not granted to each.
constexpr size_t cache_limit = 1024;

struct kept_answer_s {
  std::vector<dns_record_s> records;
  int64_t expires_ms = 0;  // on the monotonic clock
};

// Keyed by host root, name (lower case) and type: two hosts in one process share nothing.
struct answers_s {
  std::mutex m;
  std::map<std::string, kept_answer_s> kept;
};

answers_s& answers() {
  static answers_s* a = new answers_s();  // lives to the process's end
  return *a;
}

// The newline ends the root, so that /a does not also match the entries of /ab.
std::string root_prefix() { return host_root() + '\n'; }

// Spellings of one name share an entry: "Node1.HA.test." with type 1 gives the root, then
// "node1.ha.test" and "1", on separate lines.
std::string cache_key(const std::string& name, uint16_t type) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return root_prefix() + lower + '\n' + std::to_string(type);
}

}  // namespace

namespace resolver_cache {

// Zero, meaning no caching, unless a valid cache_ttl line exists; the last valid one wins, capped
// at 86400 seconds.
uint32_t keep_seconds() {
  std::ifstream in(host_path("dns/resolver.cfg"));
  std::string line;
  uint32_t seconds = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string key, value;
    if (!(words >> key >> value) || key != "cache_ttl") continue;
    char* end = nullptr;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    // The sign is checked because strtoul accepts a minus and wraps the value.
    if (*end == 0 && value[0] != '-') seconds = static_cast<uint32_t>(std::min<unsigned long>(n, 86400));
  }
  return seconds;
}

bool find(const std::string& name, uint16_t type, std::vector<dns_record_s>* out) {
  answers_s& a = answers();
  const std::string key = cache_key(name, type);
  std::lock_guard<std::mutex> g(a.m);
  auto it = a.kept.find(key);
  if (it == a.kept.end()) return false;
  // An entry is already dead at its exact deadline, and is removed by the lookup that finds it so.
  if (it->second.expires_ms <= clock().mono_ms()) {
    a.kept.erase(it);
    return false;
  }
  *out = it->second.records;
  return true;
}

void store(const std::string& name, uint16_t type, const std::vector<dns_record_s>& records, uint32_t keep) {
  if (records.empty() || keep == 0) return;
  uint32_t ttl = keep;
  // The shortest life wins: with keep 300 and TTLs of 60 and 3600 the answer stays 60 seconds. A
  // single TTL of 0 prevents storing.
  for (const auto& r : records) ttl = std::min(ttl, r.ttl);
  if (ttl == 0) return;
  answers_s& a = answers();
  const int64_t now = clock().mono_ms();
  std::lock_guard<std::mutex> g(a.m);
  if (a.kept.size() >= cache_limit) {
    std::erase_if(a.kept, [now](const auto& e) { return e.second.expires_ms <= now; });
    // If clearing expired entries made no room, the first in key order goes, not the oldest.
    if (a.kept.size() >= cache_limit) a.kept.erase(a.kept.begin());
  }
  kept_answer_s& k = a.kept[cache_key(name, type)];
  k.records = records;
  // The copied next pointers would refer to nodes the cache does not own.
  for (auto& r : k.records) r.next = nullptr;
  k.expires_ms = now + int64_t(ttl) * 1000;
}

}  // namespace resolver_cache

// Expired entries that no lookup or store has removed yet are counted too.
size_t dns_cached_answers() {
  answers_s& a = answers();
  const std::string prefix = root_prefix();
  std::lock_guard<std::mutex> g(a.m);
  return size_t(std::count_if(a.kept.begin(), a.kept.end(),
                              [&](const auto& e) { return e.first.compare(0, prefix.size(), prefix) == 0; }));
}

// Drops this host's answers, then records the time in dns/flushed. A return of 0 means only that
// the file could not be written; the answers are gone either way.
extern "C" int DnsFlushResolverCache() {
  answers_s& a = answers();
  const std::string prefix = root_prefix();
  {
    // The lock ends with this block, so lookups do not wait for the file write.
    std::lock_guard<std::mutex> g(a.m);
    std::erase_if(a.kept, [&](const auto& e) { return e.first.compare(0, prefix.size(), prefix) == 0; });
  }
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64 "\n", static_cast<int64_t>(wall_now()));
  return make_dirs(host_path("dns")) && write_file_atomic(host_path("dns/flushed"), text, 0644) ? 1 : 0;
}

}  // namespace plat
