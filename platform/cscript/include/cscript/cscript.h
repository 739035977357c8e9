// The console script host of this system: it runs exactly the scripts the
// engine writes, and Windows's IIS configuration script's copy. The two address scripts (known by their fixed lines) perform
// their loops against platform/netcfg in the host's network namespace, print
// their output lines and end with their exit code. Any other script is
// refused (exit code 1, an error line, nothing run).
//
//   cscript [//nologo] [//hostroot:<dir>] <script> [arguments]
//
// The fixed pauses (5000 ms between EnableStatic attempts, 1000 ms between
// pings) sleep, unless "<host root>/cscript/pauses" exists: then each is
// appended there in milliseconds and skipped (tests).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace cscript {

enum class kind_e { none, add, remove };

struct script_s {
  kind_e kind = kind_e::none;
  std::string host_ip;
  std::vector<std::string> addrs, subnets;
  bool new_first = false;  // the add script's new-address loop runs first
};

inline constexpr size_t max_script_bytes = 1u << 20;
inline constexpr size_t max_addresses = 4096;

// The script a text holds; kind none with why when it is not one of the two.
script_s read_script(std::string_view text, std::string* why);
// Runs a read script: its output lines appended to out, its exit code returned.
int run(const script_s& script, std::vector<std::string>* out);

// The six DNS scripts of the zone utilities, known by their file name's prefix
// ("dns_dnsinfo", "cname_info", "cname_update",
// "dns_modify_A_Record_No_Timestamp", "dns_add_", "dns_rem_", then digits and
// ".vbs") and run only when the body equals the known text line for line (the
// CNAME listing's query line may name a domain). They act through
// platform/dnscmd on the server their first argument names, and on the
// adapters' DNS registration flags of platform/netcfg.
enum class dns_kind_e { none, zone_info, modify_a, cname_info, cname_update, add_flag, remove_flag };
struct dns_script_s {
  dns_kind_e kind = dns_kind_e::none;
  std::string domain;  // the CNAME listing's zone, empty: every zone
};
// Whether the file's name is one of theirs.
bool dns_script_name(std::string_view file_name);
// Kind none with why for a file that is not one of them.
dns_script_s read_dns_script(std::string_view file_name, std::string_view text, std::string* why);
int run_dns(const dns_script_s& script, const std::vector<std::string>& args, std::vector<std::string>* out);

// Windows's IIS configuration script (a file name of "iiscnfg.vbs"; its text
// is the system's, not read): "/copy /s SOURCE /u USER /p PASSWORD /ts TARGET
// /tu USER /tp PASSWORD" replaces the target's metabase (platform/iis) with
// the source's. A server is this host by its own name or "localhost", else a
// host of the remote hosts' table; both accounts must log on with the
// accounts known here. Exit code 0, else 1 with the reason's line.
bool iis_script_name(std::string_view file_name);
int run_iiscnfg(const std::vector<std::string>& args, std::vector<std::string>* out);
// Windows's IIS backup script ("iisback.vbs"): "/backup /b NAME /v 0
// /overwrite" writes this host's metabase as NAME.md0 with NAME.sc0 into
// "<system directory>\inetsrv\MetaBack"; "/restore /b NAME /v 0" loads NAME.md0
// back. NAME is a plain file name. Exit code 0, else 1 with the reason's line.
bool iisback_script_name(std::string_view file_name);
int run_iisback(const std::vector<std::string>& args, std::vector<std::string>* out);

}  // namespace cscript
