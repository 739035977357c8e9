// The records of one DNS server, changed and read on behalf of the HA code: A
// records of a host (add, remove, replace, TTL), PTR and CNAME records, the
// move of an alias to another target, and queries. Updates go through the DNS
// API (platform/dnsapi, optionally with credentials) or through the nsupdate
// program "<program dir>/nsupdate/win_nsupdate.exe" with a TSIG key file; the
// chosen way first, the other second. Queries always go through the DNS API.
// The hosts-file operations serve the assured-recovery test.
//
//   ns_chat_c dns("10.0.0.53");
//   dns.set_UNIX_api("C:/keys/ha-key.conf");      // nsupdate first
//   if (int e = dns.replace_A_rec("node1.ha.test", {0x0A000002}, 60)) {
//     utl_stream_c text;
//     report(dns.get_error_text(text, e));
//   }
//
// An object belongs to the thread that made it; it has no lock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dnsapi/dnsapi.h"
#include "utl/stream.h"

class ns_chat_c {
 public:
  // (address text, TTL or -1 when the record's TTL is 0), (address text, address),
  // (text, number) of the other queries.
  using ttl_list_t = std::vector<std::pair<std::string, int64_t>>;
  using address_list_t = std::vector<std::pair<std::string, uint32_t>>;
  using name_value_list_t = std::vector<std::pair<std::string, int64_t>>;

  // Library codes (get_error_text gives their texts).
  static constexpr int invalid_input = -1;
  static constexpr int file_creation_failed = -3;
  static constexpr int nsupdate_not_found = -4;
  static constexpr int script_failed = -5;
  static constexpr int api_unavailable = -6;
  static constexpr int not_implemented = -7;
  static constexpr int script_aborted = -111;

  // The server as dotted text (empty or null: none, the host's servers).
  explicit ns_chat_c(const char* server);
  explicit ns_chat_c(uint32_t server);
  virtual ~ns_chat_c();
  ns_chat_c(const ns_chat_c&) = delete;
  ns_chat_c& operator=(const ns_chat_c&) = delete;

  // A key file selects nsupdate first (empty or null clears it). Returns 0.
  int set_UNIX_api(const char* key_file);
  // Credentials of API updates: "user", "domain\user" or "domain/user" and its
  // password; both empty: unsigned updates (0); only one of them: -1.
  int set_WINDOWS_api(const char* user, const char* password);

  int proc_A_rec(const char* host, const char* address, uint32_t ttl);
  int proc_A_rec(const char* host, std::vector<uint32_t> addresses, uint32_t ttl);
  // Adds the new addresses and removes the current ones that are not among
  // them, in one update; 9003 when the host has no A record.
  int replace_A_rec(const char* host, std::vector<uint32_t> addresses, uint32_t ttl);
  int set_ttl_for_A_rec(const char* host, uint32_t ttl);
  int proc_PTR_rec(const char* host, std::vector<uint32_t> addresses, bool add, uint32_t ttl);
  int proc_CNAME_rec(const char* target, const char* alias, bool add);
  // Moves alias (placed in new_target's domain) from old_target to new_target;
  // every failed step's code is appended to errors.
  bool update_alias(const char* alias, const char* old_target, const char* new_target, utl_stream_c& errors);

  int query_A_rec(const char* host, ttl_list_t* out);
  int query_A_rec(const char* host, address_list_t* out);
  int query_A_rec(const char* host, std::vector<uint32_t>* out);
  int query_CNAME_rec(const char* alias, std::vector<std::string>* out);
  int query_PTR_rec(uint32_t address, std::vector<std::string>* out);
  // (PTR target, 1) when an address's one PTR names the host exactly, else
  // (target, -3); an address with several PTRs is traced and left out.
  int query_A_and_PTR_rec(const char* host, name_value_list_t* out);
  int query_ALL_rec(const char* name, name_value_list_t* out);

  // Appends the text of a code to out and returns out's text.
  const char* get_error_text(utl_stream_c& out, int code);

  // The hosts file ("%SystemRoot%\system32\drivers\etc\hosts" on the host's
  // volume table) and its backup ("hosts_zk").
  static bool find_host_name_in_hosts_file(const char* host);
  // Replaces the hosts file by "127.0.0.1 localhost" and "<address> <host>";
  // the first replacement keeps the original as the backup, later ones keep it.
  static bool update_hosts_file(const char* host, const char* address);
  static bool restore_hosts_file();
  // Whether a hosts file's text lists host (or its first label when it has a domain).
  static bool _hosts_text_lists(std::string_view text, const char* host);

  static std::string _record_type_name(uint16_t type);
  // The text of a response code (0 to 10, 15 to 18) or of a system error code;
  // code <= 0 is the thread's last error. Without out it is traced.
  static void _log_error(int code, utl_stream_c* out);
  static std::string _create_reverse_IP_string(uint32_t address);
  // From dotted text; false (traced) unless it is exactly four numbers.
  static bool _create_reverse_IP_string(const char* address, std::string* out);

  // The nsupdate road alone: 0, -1 (a name it cannot carry), -3, -4, -5 or
  // -111 (a status other than 0, or the time limit passed).
  int _proc_record_use_Bind(const char* host, const std::vector<uint32_t>& add, const std::vector<uint32_t>& remove,
                            const char* alias, bool flag, uint32_t ttl);
  // Where the nsupdate program and its input files are looked for (default
  // the program's directory), and how long it may run (default 60 s).
  void _set_program_dir(std::string dir) { _program_dir = std::move(dir); }
  void _set_nsupdate_limit_ms(uint32_t ms) { _nsupdate_limit_ms = ms; }

 private:
  bool _check_input(const char* host, std::vector<uint32_t>* addresses, utl_stream_c* text);
  int _proc_A_or_PTR_rec(const char* host, const std::vector<uint32_t>& add, const std::vector<uint32_t>& remove,
                         uint32_t ttl, bool a_records);
  int _proc_A_or_PTR_rec_use_Windows_API(const char* host, const std::vector<uint32_t>& add,
                                         const std::vector<uint32_t>& remove, uint32_t ttl, bool a_records);
  int _proc_CNAME_rec_use_Windows_API(const char* target, const char* alias, bool add);
  int _query_use_Windows_API(const char* name, uint16_t type, plat::dns_record_s** answers);
  std::string _server_text() const;
  plat::ip4_array_s* _servers();

  utl_stream_c _stream;  // the nsupdate method's error detail
  uint32_t _server = 0;
  std::string _key_file;
  plat::dns_context_t _context = nullptr;
  plat::ip4_array_s _server_array;
  std::string _program_dir;
  uint32_t _nsupdate_limit_ms = 60000;
};
