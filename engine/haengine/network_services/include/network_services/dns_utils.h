// The DNS work the record updater (ns_chat.h) does not offer, done by small
// generated scripts run through the console script host ("cscript", in the
// WMI form a DNS server answers) and by dnscmd: a zone's directory integration
// and aging, a host's A records made static, the CNAME aliases of a host
// listed and retargeted, and the DNS registration flag of this host's static
// adapters switched.
//
//   dns_utils_c dns;                               // scripts in "<host root>/tmp"
//   bool flags[2] = {};                            // DS integrated, aging
//   if (dns.get_dns_info("10.0.0.53", "ha.test", flags, true)) ...
//   std::vector<std::string> aliases;
//   dns.get_cname("10.0.0.53", "node1.ha.test", &aliases);   // "www", ...
//
// Every file is created new (O_EXCL, no link followed, 0600) in a directory
// that is this user's alone (0700), named with the process-wide sequence
// number; a script whose run gave an answer of its form is deleted, other
// runs leave it for the trace. Every name that reaches a script argument or a
// command word is letters, digits, '-', '_' and '.' only, checked before any
// file is written. Programs run from argument vectors, never through a shell:
// the dnscmd batch is written as its lines and each line's words are run.
// Configuration: GetHAInfoTimeout (10 s), ModifyARecordUseWMI (true),
// HAScriptExecutionTimeout (180 s here; -1 no limit), GetCname (true),
// QueryCNameFromDomain (at most 1023 characters).
//
// An object keeps only its directory; operations run on the caller's thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class utl_stream_c;

class dns_utils_c {
 public:
  static constexpr int default_info_timeout = 10;
  static constexpr int default_script_timeout = 180;
  static constexpr int answer_timeout = 60;
  static constexpr size_t max_domain = 1023;
  static constexpr size_t max_line = 4095;

  // Scripts go to directory; null or empty: the host root's "tmp".
  explicit dns_utils_c(const char* directory = nullptr);

  // True when the local service "DNS" is set to start automatically.
  static bool is_dns_server_running();

  // result[0] directory-integrated, result[1] aging; both start false. The
  // server is probed for the registry (139, 445), WMI and dnscmd (135) roads.
  bool get_dns_info(const char* server, const char* zone, bool result[2], bool use_wmi);
  bool modify_A_record_no_timestamp(const char* server, const char* zone, const char* host);
  // Appends the short names of host's aliases; true when the listing ran.
  bool get_cname(const char* server, const char* host, std::vector<std::string>* out) {
    return _get_cname_from_wmi(server, host, out);
  }
  bool update_cname(const char* server, const char* alias, const char* target) {
    return _update_cname(server, alias, target);
  }
  // The adapters' DNS registration on (add) or off (remove); changed tells
  // whether an adapter changed. A failure's message text goes to errors.
  bool add_update_DNS_flag(utl_stream_c& errors, bool* changed);
  bool remove_update_DNS_flag(utl_stream_c& errors, bool* changed);

  const std::string& directory() const { return _dir; }

  // The roads, one by one.
  bool _get_dnsinfo_from_registry(const char* server, const char* zone, bool result[2]);
  bool _get_dnsinfo_from_wmi(const char* server, const char* zone, bool result[2]);
  bool _get_scavenging_from_dnscmd(const char* server, const char* zone, bool result[2]);
  bool _modify_A_record_no_timestamp_wmi(const char* server, const char* host);
  bool _modify_A_record_no_timestamp_dnscmd(const char* server, const char* zone, const char* host);
  bool _get_cname_from_wmi(const char* server, const char* host, std::vector<std::string>* out);
  bool _update_cname(const char* server, const char* alias, const char* target);

  // The batch's text for the records (address text, TTL; a TTL below 0 is
  // written 0); false (traced) for a host without a computer name or a
  // record without an address.
  static bool _create_A_record_no_timestamp_batch(const char* server, const char* zone, const char* host,
                                                  const std::vector<std::pair<std::string, int64_t>>& records,
                                                  std::string* text);
  // The computer (NetBIOS) name of a DNS host name: its first label in
  // capitals, at most 15 characters; empty when there is none.
  static std::string _computer_name(std::string_view host);

  // Readers of the scripts' and dnscmd's answers (outside input).
  enum class zone_answer_e { flags, absent, error, other };
  // The zone-information line: "a,b" (flags), "-2" (absent), "Error" (any case).
  static zone_answer_e _read_zone_answer(std::string_view line, bool result[2]);
  // dnscmd /ZoneInfo's lines: 1 a flag line seen, -1 the zone missing, 0 neither.
  static int _read_dnscmd_zone_info(const std::vector<std::string>& lines, bool result[2]);
  // The CNAME listing's line "n,alias,...": each alias's first label appended;
  // the count (0 without a comma).
  static long _read_cname_answer(std::string_view line, std::vector<std::string>* out);
  // The retarget's "n,<record>": true when n > 0 and the record names target.
  static bool _read_cname_update_answer(std::string_view line, std::string_view target);
  // The dnscmd batch's outcome by its output, as the batch road judges it.
  static bool _read_batch_answer(const std::vector<std::string>& out, uint32_t exit_code);
  // The flag script's lines: each must be an adapter index (others traced).
  static bool _read_flag_answer(const std::vector<std::string>& lines, const char* path);

  // The text of the script a stem names ("dns_dnsinfo", "cname_info", ...,
  // "dns_add_", "dns_rem_"), the CNAME listing limited to domain when given;
  // empty for another stem.
  static std::string _script_text(const char* stem, const char* domain);
  // A new file in the directory: its descriptor, or -1 (traced).
  int _create_file(const std::string& path);

 private:
  bool _write_new(const std::string& path, std::string_view text);
  bool _flag_script(bool add, utl_stream_c& errors, bool* changed);
  std::string _path(const char* stem, const char* ext) const;
  std::string _dir;
};
