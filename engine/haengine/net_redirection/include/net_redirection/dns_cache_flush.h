// The flush of the host's DNS resolver cache through the function the system
// library offers by name (DnsFlushResolverCache of "DNSAPI.dll"): looked up on
// the first flush that finds it and kept for every later one. Each failure is
// only traced. The network-resources manager's flush is one object for the
// process; a test makes its own over another library.
//
//   dns_cache_flush_c flush("DNSAPI.dll");
//   flush.flush();
#pragma once
#include <atomic>

class dns_cache_flush_c {
 public:
  explicit dns_cache_flush_c(const char* library) : _library(library) {}
  dns_cache_flush_c(const dns_cache_flush_c&) = delete;
  dns_cache_flush_c& operator=(const dns_cache_flush_c&) = delete;

  void flush();

 private:
  const char* const _library;
  // Two threads looking it up at once store the same address.
  std::atomic<void*> _function{nullptr};
};
