// The DNS server's administration tool of this system, "dnscmd", and the
// server-side operations the engine's DNS scripts stand for (platform/cscript).
//
// A server is named by a host name or an address that the remote-hosts table
// (platform/remote_hosts.h) maps to its host root: its zones are the keys
// "HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\DNS Server\Zones\<zone>"
// of that host's registry, with the DWORD values "DsIntegrated" and "Aging".
// A zone with aging keeps the time stamp of each A record a dynamic update
// registered (hours since 1601) under "<zone>\TimeStamps", one DWORD named
// "<owner> <address>" (owner in lower case, no final dot); a record without
// one is static, as the records dnscmd writes are: named keeps no time stamps.
// Its records are those of the real named serving it: the address (dotted, or
// the name's A record through platform/dnsapi) on the port of this host's
// resolver table. Edits are one nsupdate run each, signed with the TSIG key
// "<host root>/dns/nsupdate.key" (a named.conf key statement, 0600, this
// user's; without it nothing is sent); listings are a zone transfer by dig
// with the same key. Both programs run from argument vectors with a limit.
//
// The program acts for the host root "//hostroot:<dir>" names, when given first.
//
//   dnscmd <server> /ZoneInfo <zone>
//   dnscmd <server> /RecordAdd <zone> <node> <ttl> A <address>
//   dnscmd <server> /RecordDelete <zone> <node> A <address> [/f]
//
// "/ZoneInfo" prints the "DS integrated" and "aging" lines, or
// "DNS_ERROR_ZONE_DOES_NOT_EXIST", on standard output; the record verbs print
// "Command completed successfully." or a line with "failed" on standard
// output (a record written or deleted has no time stamp left), a zone the
// server lacks on standard error. Other verbs exit 1.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dnscmd {

inline constexpr const char* zones_key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\DNS Server\\Zones";
inline constexpr const char* zone_missing = "DNS_ERROR_ZONE_DOES_NOT_EXIST";
inline constexpr const char* key_file = "dns/nsupdate.key";
inline constexpr uint32_t tool_limit_ms = 60000;
inline constexpr size_t max_zones = 4096;
inline constexpr size_t max_records = 65536;

// Letters, digits, '-', '_' and '.', not empty, at most 255 characters.
bool safe_name(std::string_view name);

enum class zone_e { found, absent, no_host };
// The zone's two flags from the server's registry, and (when asked) the zone
// type a 2000 server's WMI provider gives ("ZoneType": 0 in the directory;
// 1, primary, when the zone has none).
zone_e zone_flags(const std::string& server, const std::string& zone, bool* ds_integrated, bool* aging,
                  uint32_t* zone_type = nullptr);
// A record's time stamp in the zone table (0: static); false when the server
// or the zone is not in the table, or a name is not a safe one.
bool record_time_stamp(const std::string& server, const std::string& zone, const std::string& owner,
                       const std::string& address, uint32_t* hours);
// Sets it (a dynamic update's); 0 makes the record static.
bool set_record_time_stamp(const std::string& server, const std::string& zone, const std::string& owner,
                           const std::string& address, uint32_t hours);
// The zones the server's registry lists (at most max_zones).
bool zone_names(const std::string& server, std::vector<std::string>* out);

struct server_s {
  std::string address;  // dotted
  uint16_t port = 53;
};
bool find_server(const std::string& server, server_s* out, std::string* why);

// One nsupdate run: the update lines ("update add ...") for the zone, sent
// once; false with nsupdate's first error line.
bool nsupdate(const server_s& server, const std::string& zone, const std::vector<std::string>& updates,
              std::string* why);

struct record_s {
  std::string owner;  // without the final dot
  uint32_t ttl = 0;
  std::string type;
  std::string data;  // the rest of the line, a final dot kept off a name
};
// The zone's records by a zone transfer.
bool zone_records(const server_s& server, const std::string& zone, std::vector<record_s>* out, std::string* why);
// dig's answer lines ("owner ttl class type data"); other lines are left out.
std::vector<record_s> parse_records(std::string_view text);

// The program: its arguments after the name, its output and exit code.
int run(const std::vector<std::string>& args, std::string* out, std::string* err);

}  // namespace dnscmd
