#include "dnscmd/dnscmd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <sstream>

#include "dnsapi/dnsapi.h"
#include "platform/host_netns.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/remote_hosts.h"
#include "platform/utf.h"

namespace dnscmd {
namespace {

bool dotted(const std::string& t) {
  in_addr a{};
  return ::inet_pton(AF_INET, t.c_str(), &a) == 1;
}

// The server's HKLM; null when the table does not know it.
plat::hkey_t server_root(const std::string& server) {
  plat::hkey_t h = nullptr;
  if (server.empty() || plat::reg_connect_registry(server.c_str(), plat::HKEY_LOCAL_MACHINE, &h) != 0) return nullptr;
  return h;
}

struct key_closer_s {
  plat::hkey_t k = nullptr;
  ~key_closer_s() {
    if (k) plat::reg_close_key(k);
  }
};

bool dword(plat::hkey_t k, const char16_t* name, bool* out) {
  uint32_t type = 0, v = 0, size = sizeof(v);
  if (plat::reg_query_value(k, name, &type, &v, &size) != 0 || type != plat::REG_DWORD) return false;
  *out = v != 0;
  return true;
}

// The key file when it is this user's alone and not a link.
bool sound_key(std::string* path) {
  *path = plat::host_path(key_file);
  struct stat st{};
  return ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

bool run_tool(const std::vector<std::string>& argv, std::string* out, std::string* err, uint32_t* code) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  o.output_limit = 8u << 20;
  // The tool talks to the server from the host's network (its namespace when
  // the host root names one), as the engine's own DNS clients do.
  bool started = false;
  if (!plat::netns::run_in_host_namespace([&] { started = p.start(argv, o); }) || !started) return false;
  if (!p.wait(tool_limit_ms)) {
    p.terminate(1);
    p.wait(plat::process_c::infinite);
    p.take_output(out, err);
    if (err) *err = argv[0] + " did not end in time";
    return false;
  }
  p.exit_code(code);
  return p.take_output(out, err);
}

std::string first_line(const std::string& t) {
  const size_t e = t.find('\n');
  return t.substr(0, e);
}

// "<host root>/tmp", this user's alone.
bool private_tmp(std::string* dir) {
  *dir = plat::host_path("tmp");
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 077) == 0 || ::chmod(dir->c_str(), 0700) == 0;
}

}  // namespace

bool safe_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

zone_e zone_flags(const std::string& server, const std::string& zone, bool* ds_integrated, bool* aging,
                  uint32_t* zone_type) {
  *ds_integrated = *aging = false;
  if (zone_type) *zone_type = 1;
  key_closer_s root{server_root(server)};
  if (!root.k) return zone_e::no_host;
  if (!safe_name(zone)) return zone_e::absent;
  key_closer_s z;
  const std::u16string sub = plat::utf8_to_utf16(std::string(zones_key) + "\\" + zone);
  if (plat::reg_open_key(root.k, sub.c_str(), plat::KEY_READ, &z.k) != 0) return zone_e::absent;
  dword(z.k, u"DsIntegrated", ds_integrated);
  dword(z.k, u"Aging", aging);
  uint32_t type = 0, v = 0, size = sizeof(v);
  if (zone_type && plat::reg_query_value(z.k, u"ZoneType", &type, &v, &size) == 0 && type == plat::REG_DWORD)
    *zone_type = v;
  return zone_e::found;
}

namespace {

// The zone's time-stamp key, made when asked.
bool stamps_key(const std::string& server, const std::string& zone, bool create, key_closer_s* out) {
  key_closer_s root{server_root(server)};
  if (!root.k || !safe_name(zone)) return false;
  key_closer_s z;
  const std::u16string sub = plat::utf8_to_utf16(std::string(zones_key) + "\\" + zone);
  if (plat::reg_open_key(root.k, sub.c_str(), plat::KEY_ALL_ACCESS, &z.k) != 0) return false;
  if (create) return plat::reg_create_key(z.k, u"TimeStamps", plat::KEY_ALL_ACCESS, &out->k, nullptr) == 0;
  const uint32_t e = plat::reg_open_key(z.k, u"TimeStamps", plat::KEY_ALL_ACCESS, &out->k);
  return e == 0 || e == 2;  // none kept yet: every record static
}

std::u16string stamp_name(const std::string& owner, const std::string& address) {
  std::string n = owner;
  if (!n.empty() && n.back() == '.') n.pop_back();
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return plat::utf8_to_utf16(n + " " + address);
}

}  // namespace

bool record_time_stamp(const std::string& server, const std::string& zone, const std::string& owner,
                       const std::string& address, uint32_t* hours) {
  *hours = 0;
  key_closer_s k;
  if (!safe_name(owner) || !dotted(address) || !stamps_key(server, zone, false, &k)) return false;
  if (!k.k) return true;
  uint32_t type = 0, v = 0, size = sizeof(v);
  if (plat::reg_query_value(k.k, stamp_name(owner, address).c_str(), &type, &v, &size) == 0 && type == plat::REG_DWORD)
    *hours = v;
  return true;
}

bool set_record_time_stamp(const std::string& server, const std::string& zone, const std::string& owner,
                           const std::string& address, uint32_t hours) {
  key_closer_s k;
  if (!safe_name(owner) || !dotted(address) || !stamps_key(server, zone, hours != 0, &k)) return false;
  if (!k.k) return true;
  const std::u16string name = stamp_name(owner, address);
  if (hours == 0) {
    const uint32_t e = plat::reg_delete_value(k.k, name.c_str());
    return e == 0 || e == 2;
  }
  return plat::reg_set_value(k.k, name.c_str(), plat::REG_DWORD, &hours, sizeof(hours)) == 0;
}

bool zone_names(const std::string& server, std::vector<std::string>* out) {
  key_closer_s root{server_root(server)};
  if (!root.k) return false;
  key_closer_s z;
  const std::u16string sub = plat::utf8_to_utf16(zones_key);
  if (plat::reg_open_key(root.k, sub.c_str(), plat::KEY_READ, &z.k) != 0) return true;  // no zones
  for (uint32_t i = 0; i < max_zones; ++i) {
    char16_t name[256];
    uint32_t len = 256;
    if (plat::reg_enum_key(z.k, i, name, &len) != 0) break;
    const std::string n = plat::utf16_to_utf8(std::u16string(name, len));
    if (safe_name(n)) out->push_back(n);
  }
  return true;
}

bool find_server(const std::string& server, server_s* out, std::string* why) {
  if (!safe_name(server)) {
    *why = "not a server name";
    return false;
  }
  if (dotted(server)) {
    out->address = server;
  } else {
    plat::dns_record_s* r = nullptr;
    const std::u16string n = plat::utf8_to_utf16(server);
    if (plat::DnsQuery_W(n.c_str(), plat::DNS_TYPE_A, 0, nullptr, &r) != 0 || !r) {
      if (r) plat::DnsFree(r);
      *why = "no address for " + server;
      return false;
    }
    uint32_t a = 0;
    for (plat::dns_record_s* x = r; x && !a; x = x->next)
      if (x->type == plat::DNS_TYPE_A) a = x->address;
    plat::DnsFree(r);
    in_addr ia{htonl(a)};
    char buf[INET_ADDRSTRLEN];
    out->address = a ? ::inet_ntop(AF_INET, &ia, buf, sizeof buf) : "";
    if (out->address.empty()) {
      *why = "no address for " + server;
      return false;
    }
  }
  in_addr ia{};
  ::inet_pton(AF_INET, out->address.c_str(), &ia);
  out->port = plat::dns_server_port(ntohl(ia.s_addr));
  return true;
}

bool nsupdate(const server_s& server, const std::string& zone, const std::vector<std::string>& updates,
              std::string* why) {
  std::string key, dir;
  if (!sound_key(&key)) {
    *why = "no update key " + plat::host_path(key_file);
    return false;
  }
  if (!safe_name(zone) || !private_tmp(&dir)) {
    *why = "cannot prepare the update";
    return false;
  }
  static std::atomic<uint32_t> seq{0};
  const std::string input = dir + "/dnscmd_" + std::to_string(::getpid()) + "_" + std::to_string(seq++) + ".txt";
  std::string text = "server " + server.address + " " + std::to_string(server.port) + "\nzone " + zone + ".\n";
  for (const auto& u : updates) {
    if (u.find_first_of("\r\n") != std::string::npos) {
      *why = "an update line with a line break";
      return false;
    }
    text += u + "\n";
  }
  text += "send\n";
  const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot create " + input;
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  std::string out, err;
  uint32_t code = 1;
  const bool ran = written && run_tool({"/usr/bin/nsupdate", "-k", key, input}, &out, &err, &code);
  ::unlink(input.c_str());
  if (ran && code == 0) return true;
  *why = !err.empty() ? first_line(err) : !out.empty() ? first_line(out) : "nsupdate failed";
  return false;
}

std::vector<record_s> parse_records(std::string_view text) {
  std::vector<record_s> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line) && out.size() < max_records) {
    if (line.empty() || line[0] == ';') continue;
    std::istringstream w(line);
    record_s r;
    std::string ttl, cls;
    if (!(w >> r.owner >> ttl >> cls >> r.type)) continue;
    if (ttl.empty() || ttl.size() > 10 || ttl.find_first_not_of("0123456789") != std::string::npos) continue;
    const unsigned long long t = std::stoull(ttl);
    if (t > 0xFFFFFFFFull || cls != "IN") continue;
    r.ttl = static_cast<uint32_t>(t);
    std::getline(w >> std::ws, r.data);
    while (!r.data.empty() && std::isspace(static_cast<unsigned char>(r.data.back()))) r.data.pop_back();
    if (r.owner.size() > 1 && r.owner.back() == '.') r.owner.pop_back();
    if (r.data.size() > 1 && r.data.back() == '.' && r.data.find(' ') == std::string::npos) r.data.pop_back();
    out.push_back(std::move(r));
  }
  return out;
}

bool zone_records(const server_s& server, const std::string& zone, std::vector<record_s>* out, std::string* why) {
  std::string key;
  if (!sound_key(&key)) {
    *why = "no key " + plat::host_path(key_file);
    return false;
  }
  if (!safe_name(zone)) {
    *why = "not a zone name";
    return false;
  }
  std::string text, err;
  uint32_t code = 1;
  if (!run_tool({"/usr/bin/dig", "-k", key, "-p", std::to_string(server.port), "@" + server.address, zone + ".",
                 "AXFR", "+noall", "+answer", "+time=2", "+tries=1"},
                &text, &err, &code) ||
      code != 0 || text.find("Transfer failed") != std::string::npos) {
    *why = "the transfer of " + zone + " failed";
    return false;
  }
  *out = parse_records(text);
  return true;
}

int run(const std::vector<std::string>& args, std::string* out, std::string* err) {
  const auto failed = [&](const std::string& what, std::string* to) {
    *to += "Command failed:  " + what + "\n";
    return 1;
  };
  if (args.size() < 3 || !safe_name(args[0])) return failed("usage: dnscmd <server> <verb> <zone> ...", out);
  const std::string& server = args[0];
  std::string verb = args[1];
  for (auto& c : verb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string& zone = args[2];
  bool ds = false, aging = false;
  const zone_e z = zone_flags(server, zone, &ds, &aging);
  if (z == zone_e::no_host) return failed("ERROR_BAD_NETPATH     53    0x35", out);
  if (verb == "/zoneinfo" && args.size() == 3) {
    if (z == zone_e::absent) return failed(std::string(zone_missing) + "     9601    0x2581", out);
    *out += "Zone query result:\n\nZone info:\n";
    *out += std::string("\tDS integrated            = ") + (ds ? "1" : "0") + "\n";
    *out += std::string("\taging                    = ") + (aging ? "1" : "0") + "\n";
    *out += "Command completed successfully.\n";
    return 0;
  }
  std::string update;
  const bool add = verb == "/recordadd" && args.size() == 7 && args[5] == "A";
  const bool del = verb == "/recorddelete" && (args.size() == 6 || (args.size() == 7 && args[6] == "/f")) &&
                   args[4] == "A";
  if (!add && !del) return failed("the verb " + args[1] + " with these arguments is not served", out);
  const std::string& node = args[3];
  const std::string& address = add ? args[6] : args[5];
  if (!safe_name(node) || !dotted(address) || (add && args[4].find_first_not_of("0123456789") != std::string::npos) ||
      (add && args[4].size() > 10))
    return failed("ERROR_INVALID_PARAMETER     87    0x57", out);
  if (z == zone_e::absent) return failed(std::string(zone_missing) + "     9601    0x2581", err);
  const std::string owner = node + "." + zone + ".";
  update = add ? "update add " + owner + " " + args[4] + " A " + address : "update delete " + owner + " A " + address;
  server_s s;
  std::string why;
  if (!find_server(server, &s, &why) || !nsupdate(s, zone, {update}, &why)) return failed(why, out);
  // What dnscmd writes is static; a deleted record keeps no stamp either.
  if (!set_record_time_stamp(server, zone, owner, address, 0)) return failed("the zone table refused", out);
  *out += "Command completed successfully.\n";
  return 0;
}

}  // namespace dnscmd
