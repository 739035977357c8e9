// The DNS scripts of the zone utilities: what each does on the server it is
// given (through platform/dnscmd) or on this host's adapters.
#include <strings.h>

#include <cstring>
#include <regex>

#include "cscript/cscript.h"
#include "dnscmd/dnscmd.h"
#include "platform/host_facts.h"
#include "platform/netcfg.h"
#include "platform/remote_hosts.h"

namespace cscript {
namespace {

#include "dns_script_texts.inc"

constexpr const char* cname_query_line =
    "\tSet colItems = objWMIService.ExecQuery (\"Select * from MicrosoftDNS_CNAMEType\")";
constexpr const char* cname_domain_head =
    "\tSet colItems = objWMIService.ExecQuery (\"Select * from MicrosoftDNS_CNAMEType where DomainName = '";

struct known_s {
  const char* prefix;
  dns_kind_e kind;
  const char* text;
};
const known_s known[] = {{"dns_dnsinfo", dns_kind_e::zone_info, dnsinfo_script},
                         {"cname_info", dns_kind_e::cname_info, cname_info_script},
                         {"cname_update", dns_kind_e::cname_update, cname_update_script},
                         {"dns_modify_A_Record_No_Timestamp", dns_kind_e::modify_a, modify_a_script},
                         {"dns_add_", dns_kind_e::add_flag, add_flag_script},
                         {"dns_rem_", dns_kind_e::remove_flag, remove_flag_script}};

std::vector<std::string_view> lines_of(std::string_view t) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < t.size()) {
    const size_t e = t.find('\n', at);
    if (e == std::string_view::npos) {
      out.push_back(t.substr(at));
      break;
    }
    out.push_back(t.substr(at, e - at));
    at = e + 1;
  }
  return out;
}

bool ieq(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The zone of a name among the server's zones: the longest that ends it.
std::string zone_of(const std::vector<std::string>& zones, const std::string& name) {
  std::string best;
  for (const auto& z : zones) {
    const bool ends = ieq(name, z) || (name.size() > z.size() && name[name.size() - z.size() - 1] == '.' &&
                                       ieq(name.substr(name.size() - z.size()), z));
    if (ends && z.size() > best.size()) best = z;
  }
  return best;
}

struct server_view_s {
  dnscmd::server_s address;
  std::vector<std::string> zones;
};

bool open_server(const std::string& name, server_view_s* v) {
  std::string why;
  return dnscmd::zone_names(name, &v->zones) && dnscmd::find_server(name, &v->address, &why);
}

// Every record of the type in the listed zones (a zone that cannot be read adds none).
std::vector<dnscmd::record_s> records_of(const server_view_s& v, const std::vector<std::string>& zones,
                                         const char* type) {
  std::vector<dnscmd::record_s> out;
  for (const auto& z : zones) {
    std::vector<dnscmd::record_s> all;
    std::string why;
    if (!dnscmd::zone_records(v.address, z, &all, &why)) continue;
    for (auto& r : all)
      if (r.type == type && out.size() < dnscmd::max_records) out.push_back(std::move(r));
  }
  return out;
}

int quit(std::vector<std::string>* out, int code, const std::string& line) {
  out->push_back(line);
  return code;
}

int zone_info(const std::vector<std::string>& args, std::vector<std::string>* out) {
  if (args.size() != 2) return quit(out, -1, "-1");
  bool ds = false, aging = false;
  uint32_t zone_type = 1;
  switch (dnscmd::zone_flags(args[0], args[1], &ds, &aging, &zone_type)) {
    case dnscmd::zone_e::no_host:
      return quit(out, -1, "-1");
    case dnscmd::zone_e::absent:
      return quit(out, 0, "-2");
    case dnscmd::zone_e::found:
      break;
  }
  // The script's is2K: the server's Win32_OperatingSystem Version holds
  // "2000"; then the zone type (0: in the directory) gives the first flag.
  std::string root, version;
  if (plat::remote_host_root(args[0], &root) && plat::operating_system_version_at(root, &version) &&
      version.find("2000") != std::string::npos)
    ds = zone_type == 0;
  return quit(out, ds ? 1 : 0, std::string(ds ? "1" : "0") + "," + (aging ? "1" : "0"));
}

int modify_a(const std::vector<std::string>& args, std::vector<std::string>* out) {
  int res = -1;
  if (args.size() != 2) return quit(out, res, std::to_string(res));
  server_view_s v;
  if (!dnscmd::safe_name(args[1]) || !open_server(args[0], &v)) return quit(out, res, std::to_string(res));
  const std::string zone = zone_of(v.zones, args[1]);
  if (zone.empty()) return quit(out, res, std::to_string(res));
  std::vector<std::string> updates;
  std::vector<dnscmd::record_s> written;
  for (const auto& r : records_of(v, {zone}, "A"))
    if (ieq(r.owner, args[1]) && dnscmd::safe_name(r.data)) {
      // The same record written again with its own TTL, and no time stamp.
      updates.push_back("update delete " + r.owner + ". A " + r.data);
      updates.push_back("update add " + r.owner + ". " + std::to_string(r.ttl) + " A " + r.data);
      written.push_back(r);
    }
  std::string why;
  if (!updates.empty() && dnscmd::nsupdate(v.address, zone, updates, &why)) {
    res = 1;
    for (const auto& r : written)
      if (!dnscmd::set_record_time_stamp(args[0], zone, r.owner, r.data, 0)) res = -1;
  }
  return quit(out, res, std::to_string(res));
}

int cname_info(const dns_script_s& s, const std::vector<std::string>& args, std::vector<std::string>* out) {
  if (args.size() != 2) return quit(out, -1, "-1");
  server_view_s v;
  if (!open_server(args[0], &v)) return quit(out, -1, "-1");
  std::vector<std::string> zones = v.zones;
  if (!s.domain.empty()) {
    zones.clear();
    for (const auto& z : v.zones)
      if (ieq(z, s.domain)) zones.push_back(z);
  }
  const auto records = records_of(v, zones, "CNAME");
  if (records.empty()) return quit(out, 0, "-2");
  size_t num = 0;
  std::string result;
  for (const auto& r : records)
    if (ieq(r.data, args[1])) {
      ++num;
      result += r.owner + ",";
    }
  return quit(out, 0, num ? std::to_string(num) + "," + result : "0");
}

int cname_update(const std::vector<std::string>& args, std::vector<std::string>* out) {
  if (args.size() != 3) return quit(out, -1, "-1");
  server_view_s v;
  if (!dnscmd::safe_name(args[1]) || !dnscmd::safe_name(args[2]) || !open_server(args[0], &v))
    return quit(out, -1, "-1");
  const auto records = records_of(v, v.zones, "CNAME");
  if (records.empty()) return quit(out, 0, "-2");
  size_t num = 0;
  std::string rr;
  for (const auto& r : records) {
    if (!ieq(r.owner, args[1])) continue;
    ++num;
    const std::string zone = zone_of(v.zones, r.owner);
    std::string why;
    if (dnscmd::nsupdate(v.address, zone,
                         {"update delete " + r.owner + ". CNAME", "update add " + r.owner + ". 30 CNAME " + args[2] + "."},
                         &why))
      rr = r.owner + " IN CNAME " + args[2] + ".";
  }
  return quit(out, 0, num ? std::to_string(num) + "," + rr : "0");
}

// SetDynamicDNSRegistration on every static, enabled adapter the filter takes;
// the first failure's code ends the loop.
int set_flags(bool add, std::vector<std::string>* out) {
  auto table = plat::netcfg::read_adapters();
  int res = 0;
  bool changed = false;
  for (auto& a : table) {
    if (a.addresses.empty() || a.dhcp) continue;
    if (add ? a.full_dns_registration : !(a.domain_dns_registration || a.full_dns_registration)) continue;
    const uint32_t rv = a.return_value.value_or(0);
    if (rv != 0) {
      res = static_cast<int>(rv);
      break;
    }
    a.full_dns_registration = add;
    a.domain_dns_registration = false;
    changed = true;
    out->push_back(a.device_id + " ");
  }
  if (changed && !plat::netcfg::write_adapters(table)) return 65;
  return res;
}

const known_s* by_name(std::string_view file_name) {
  const size_t slash = file_name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  static const std::regex tail("^[0-9]{1,10}\\.vbs$");
  for (const known_s& k : known)
    if (base.rfind(k.prefix, 0) == 0 && std::regex_match(std::string(base.substr(std::strlen(k.prefix))), tail))
      return &k;
  return nullptr;
}

}  // namespace

bool dns_script_name(std::string_view file_name) { return by_name(file_name) != nullptr; }

dns_script_s read_dns_script(std::string_view file_name, std::string_view text, std::string* why) {
  const auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return dns_script_s{};
  };
  if (text.size() > max_script_bytes) return fail("the script is too long");
  if (const known_s* found = by_name(file_name)) {
    const known_s& k = *found;
    const auto want = lines_of(k.text), got = lines_of(text);
    dns_script_s s;
    if (want.size() != got.size()) return fail("the script's lines differ from " + std::string(k.prefix) + "'s");
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i] == got[i]) continue;
      // The listing limited to one zone: the query line names it.
      const std::string_view g = got[i];
      const std::string_view head = cname_domain_head;
      if (k.kind == dns_kind_e::cname_info && want[i] == cname_query_line && g.rfind(head, 0) == 0 &&
          g.size() > head.size() + 3 && g.substr(g.size() - 3) == "'\")") {
        s.domain = std::string(g.substr(head.size(), g.size() - head.size() - 3));
        if (dnscmd::safe_name(s.domain)) continue;
      }
      return fail("line " + std::to_string(i + 1) + " differs from " + std::string(k.prefix) + "'s");
    }
    s.kind = k.kind;
    return s;
  }
  return fail("not a DNS script by its name");
}

int run_dns(const dns_script_s& script, const std::vector<std::string>& args, std::vector<std::string>* out) {
  switch (script.kind) {
    case dns_kind_e::zone_info:
      return zone_info(args, out);
    case dns_kind_e::modify_a:
      return modify_a(args, out);
    case dns_kind_e::cname_info:
      return cname_info(script, args, out);
    case dns_kind_e::cname_update:
      return cname_update(args, out);
    case dns_kind_e::add_flag:
      return set_flags(true, out);
    case dns_kind_e::remove_flag:
      return set_flags(false, out);
    default:
      out->push_back("Script host: not a script this host runs");
      return 1;
  }
}

}  // namespace cscript
