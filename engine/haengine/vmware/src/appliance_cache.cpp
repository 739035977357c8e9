// The appliance searches' answers, kept per endpoint and address.
#include "vmware/appliance_cache.h"

#include <map>
#include <mutex>
#include <tuple>

namespace esx_n {

namespace {

struct appliance_cache_s {
  std::mutex lock;
  std::map<std::tuple<std::string, std::u16string, bool>, std::u16string> found;
};

appliance_cache_s& appliance_cache() {
  static auto* cache = new appliance_cache_s;  // kept to the end, reachable
  return *cache;
}

}  // namespace

std::u16string cached_appliance(const std::string& endpoint, const std::u16string& ip, bool want_path,
                                const std::function<std::u16string()>& search) {
  appliance_cache_s& cache = appliance_cache();
  const auto key = std::make_tuple(endpoint, ip, want_path);
  {
    std::lock_guard<std::mutex> g(cache.lock);
    if (auto f = cache.found.find(key); f != cache.found.end()) return f->second;
  }
  // The search asks the server: not under the lock. Two first callers may
  // both search; the first answer stored stays.
  const std::u16string answer = search();
  if (answer.empty()) return answer;
  std::lock_guard<std::mutex> g(cache.lock);
  return cache.found.emplace(key, answer).first->second;
}

void reset_appliance_cache() {
  appliance_cache_s& cache = appliance_cache();
  std::lock_guard<std::mutex> g(cache.lock);
  cache.found.clear();
}

}  // namespace esx_n
