// What one DNS server of a host knows about the host: its A records, the
// aliases (CNAMEs) that point at it, and whether its zone is integrated with
// the directory and has aging on. net_info_c keeps one per distinct server of
// its adapters and fills them on threads of their own, so slow servers are
// asked at the same time.
//
//   dns_server_info_c dns(utl_n::string_to_ip("10.0.0.53"));
//   dns.init_async("node1.ha.test", 15);
//   bool ok = false;
//   dns.wait_async_init(&ok);
//   for (uint32_t a = dns.first_ip_for_host(); a; a = dns.next_ip_for_host()) ...
//
// The owning thread reads the results only after wait_async_init; no lock.
#pragma once
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class xml_item_c;

class dns_server_info_c {
 public:
  // Codes of the zone's directory integration and aging.
  static constexpr uint32_t code_yes = 0, code_no = 1, code_failed = 3, code_not_queried = 4;
  // Query flags: 8 the zone's flags, 4 the A records and aliases.
  static constexpr int query_zone = 8, query_records = 4;

  explicit dns_server_info_c(uint32_t address);
  virtual ~dns_server_info_c();
  dns_server_info_c(const dns_server_info_c&) = delete;
  dns_server_info_c& operator=(const dns_server_info_c&) = delete;

  bool init(const char* host, int flags);
  // init on a thread of its own; wait_async_init waits for it and hands back
  // its result (the object joins the thread: it never outlives its owner).
  void init_async(const char* host, int flags);
  void wait_async_init(bool* result);

  uint32_t first_ip_for_host();
  uint32_t next_ip_for_host();

  virtual bool to_xml(xml_item_c* item);
  virtual bool from_xml(xml_item_c* item);

  uint32_t address() const { return _address; }
  uint32_t ad_integrated() const { return _ad_integrated; }
  uint32_t scavenging() const { return _scavenging; }
  size_t records_count() const { return _records.size(); }
  const std::vector<std::pair<uint32_t, std::string>>& records() const { return _records; }
  const std::vector<std::string>& aliases() const { return _aliases; }
  bool has_alias(const char* name) const;
  bool async_started() const { return _thread.joinable(); }

  // Where the zone's flags are asked (the program's directory + "/tmp" by default).
  void _set_work_dir(std::string dir) { _work_dir = std::move(dir); }

 private:
  std::thread _thread;
  bool _async_result = false;
  uint32_t _address;
  uint32_t _ad_integrated = code_not_queried;
  uint32_t _scavenging = code_not_queried;
  std::vector<std::pair<uint32_t, std::string>> _records;
  size_t _walk = 0;
  std::vector<std::string> _aliases;
  std::string _work_dir;
};
