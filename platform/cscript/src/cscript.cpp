#include "cscript/cscript.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "platform/host_root.h"
#include "platform/netcfg.h"
#include "platform/ping.h"

namespace cscript {
namespace {

#include "script_lines.inc"

namespace netcfg = plat::netcfg;

void pause_ms(uint32_t ms) {
  const std::string log = plat::host_path("cscript/pauses");
  if (std::ifstream(log).good()) {
    std::ofstream(log, std::ios::app) << ms << "\n";
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool dotted(const std::string& t) {
  in_addr a{};
  return inet_pton(AF_INET, t.c_str(), &a) == 1;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t e = s.find(sep, at);
    out.push_back(s.substr(at, e == std::string::npos ? std::string::npos : e - at));
    if (e == std::string::npos) return out;
    at = e + 1;
  }
}

long clng(const std::string& t) { return std::strtol(t.c_str(), nullptr, 10); }

long net_id(const std::string& ip, const std::string& mask) {
  const auto a = split(ip, '.'), m = split(mask, '.');
  long id = 0, factor = 1;
  for (size_t k = a.size(); k-- > 0;) {
    id += factor * (clng(a[k]) & (k < m.size() ? clng(m[k]) : 0));
    factor *= 256;
  }
  return id;
}

struct runner_s {
  const script_s& s;
  std::vector<std::string>* out;

  bool same_net(const std::string& a_ip, const std::string& a_mask, const std::string& b_ip,
                const std::string& b_mask, bool skip_host_ip) const {
    if (!s.host_ip.empty() && !skip_host_ip) return a_ip == s.host_ip;
    if (a_mask != b_mask) return false;
    return net_id(a_ip, a_mask) == net_id(b_ip, b_mask);
  }

  static void append(std::string* list, const std::string& v) { *list += (list->empty() ? "" : ",") + v; }

  // EnableStatic with its 21 attempts; the last result.
  static uint32_t enable_static(size_t place, const std::string& addresses, const std::string& masks) {
    const auto a = addresses.empty() ? std::vector<std::string>{} : split(addresses, ',');
    const auto m = masks.empty() ? std::vector<std::string>{} : split(masks, ',');
    uint32_t rv = 0;
    for (int retry = 0; retry <= 20; ++retry) {
      rv = netcfg::EnableStatic(place, a, m);
      if (rv == 0 || rv == 1) break;
      pause_ms(5000);
    }
    return rv;
  }

  static uint32_t set_netbios(size_t place, uint32_t value) {
    auto table = netcfg::read_adapters();
    if (place >= table.size()) return 84;
    netcfg::adapter_s& a = table[place];
    const uint32_t rv = a.return_value.value_or(0);
    if (rv != 0 && rv != 1) return rv;
    a.netbios = value;
    return netcfg::write_adapters(table) ? rv : 65;
  }

  int add() {
    std::vector<std::string> addrs = s.addrs;
    bool reboot = false;
    const auto table = netcfg::read_adapters();
    for (size_t place = 0; place < table.size(); ++place) {
      const netcfg::adapter_s& a = table[place];
      if (a.addresses.empty() || a.dhcp) continue;  // IPEnabled=TRUE and DHCPEnabled=FALSE
      std::string addresses, masks;
      bool exec = false;
      auto mask_of = [&](size_t i) { return i < a.masks.size() ? a.masks[i] : std::string(); };
      auto existing = [&] {
        for (size_t i = 0; i < a.addresses.size(); ++i) {
          if (split(a.addresses[i], '.').size() != 4) continue;
          if (a.addresses[i].empty() || a.addresses[i] == "0.0.0.0") {
            exec = true;
          } else {
            append(&addresses, a.addresses[i]);
            append(&masks, mask_of(i));
          }
        }
      };
      auto added = [&] {
        for (size_t i = 0; i < a.addresses.size(); ++i) {
          if (a.addresses[i].find(':') != std::string::npos) continue;
          bool seen = false;
          for (size_t j = 0; j < i; ++j)
            seen = seen || same_net(a.addresses[i], mask_of(i), a.addresses[j], mask_of(j), true);
          if (seen) continue;
          for (size_t j = 0; j < addrs.size(); ++j)
            if (!addrs[j].empty() && same_net(a.addresses[i], mask_of(i), addrs[j], s.subnets[j], false)) {
              exec = true;
              append(&addresses, addrs[j]);
              append(&masks, s.subnets[j]);
            }
        }
      };
      if (s.new_first) {
        added();
        existing();
      } else {
        existing();
        added();
      }
      if (!exec) continue;
      const uint32_t rv = enable_static(place, addresses, masks);
      if (rv != 0 && rv != 1) {
        out->push_back("1 " + std::to_string(rv) + " " + addresses);
        return 1;
      }
      if (rv == 1) reboot = true;
      for (const auto& set : split(addresses, ','))
        for (auto& x : addrs)
          if (x == set) x.clear();
    }
    for (const auto& x : addrs)
      if (!x.empty()) {
        out->push_back("0 " + x);
        return 1;
      }
    if (reboot) out->push_back("2");
    return 0;
  }

  int remove() {
    bool reboot = false;
    const auto table = netcfg::read_adapters();
    for (size_t place = 0; place < table.size(); ++place) {
      const netcfg::adapter_s& a = table[place];
      if (a.addresses.empty() || a.dhcp) continue;
      std::string addresses, masks;
      bool exec = false, first = false;
      for (size_t i = 0; i < a.addresses.size(); ++i) {
        if (split(a.addresses[i], '.').size() != 4) continue;
        bool removed = false;
        for (const auto& x : s.addrs) removed = removed || a.addresses[i] == x;
        if (a.addresses[i].empty() || a.addresses[i] == "0.0.0.0") {
          exec = true;
        } else if (removed) {
          exec = true;
          if (i == 0) first = true;
        } else {
          append(&addresses, a.addresses[i]);
          append(&masks, i < a.masks.size() ? a.masks[i] : std::string());
        }
      }
      if (!exec) continue;
      const uint32_t nbt = a.netbios;
      bool nbt_off = false;
      if (nbt != 2 && first) {
        set_netbios(place, 2);
        nbt_off = true;
      }
      if (addresses.empty()) out->push_back("3 " + a.addresses[0]);
      const uint32_t rv = enable_static(place, addresses, masks);
      if (rv == 1) reboot = true;
      if (rv != 0 && rv != 1) {
        out->push_back("1 " + std::to_string(rv) + " " + addresses);
        return 1;
      }
      if (nbt_off && set_netbios(place, nbt) == 100 && nbt == 0) set_netbios(place, 1);
      if (!addresses.empty()) ping(split(addresses, ',')[0]);
    }
    if (reboot) out->push_back("2");
    return 0;
  }

  static void ping(const std::string& host) {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return;
    plat::ping_c p;
    for (int i = 0; i < 10; ++i) {
      uint32_t rtt = 0;
      if (p.is_ip_alive(a.s_addr, 1, &rtt)) return;
      pause_ms(1000);
    }
  }
};

}  // namespace

script_s read_script(std::string_view text, std::string* why) {
  script_s s;
  const auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return script_s{};
  };
  if (text.size() > max_script_bytes) return fail("the script is too long");
  std::vector<std::string> lines = split(std::string(text), '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  if (lines.empty()) return fail("an empty script");
  const bool add = lines[0].rfind("hostip = ", 0) == 0;
  const std::set<std::string> known = add ? std::set<std::string>(std::begin(add_script_lines), std::end(add_script_lines))
                                          : std::set<std::string>(std::begin(remove_script_lines),
                                                                  std::end(remove_script_lines));
  std::set<std::string> seen;
  static const std::regex quoted_item(R"re(^(addrs|subnets)\((\d{1,4})\) = "([0-9.]{7,15})"$)re");
  static const std::regex host_ip(R"re(^hostip = "([0-9.]{0,15})"$)re");
  static const std::regex count(R"re(^numIPs = (\d{1,4})$)re");
  static const std::regex dim(R"re(^Dim (addrs|subnets)\((-?\d{1,4})\)$)re");
  long n = -1;
  size_t new_loop = 0, old_loop = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::smatch m;
    if (add && i == 0) {
      if (!std::regex_match(l, m, host_ip) || (!m[1].str().empty() && !dotted(m[1].str())))
        return fail("line 1: not an address for hostip");
      s.host_ip = m[1].str();
    } else if (std::regex_match(l, m, count)) {
      if (n >= 0) return fail("line " + std::to_string(i + 1) + ": numIPs twice");
      n = std::stol(m[1].str());
      if (n < 1 || static_cast<size_t>(n) > max_addresses) return fail("numIPs out of range");
      s.addrs.assign(static_cast<size_t>(n), "");
      s.subnets.assign(static_cast<size_t>(n), "");
    } else if (std::regex_match(l, m, dim)) {
      if (n < 0 || std::stol(m[2].str()) != n - 1 || (!add && m[1].str() == "subnets"))
        return fail("line " + std::to_string(i + 1) + ": a bound that is not numIPs - 1");
    } else if (std::regex_match(l, m, quoted_item)) {
      const size_t k = std::stoul(m[2].str());
      if (n < 0 || k >= static_cast<size_t>(n) || !dotted(m[3].str()) || (!add && m[1].str() == "subnets"))
        return fail("line " + std::to_string(i + 1) + ": an address out of place");
      (m[1].str() == "addrs" ? s.addrs : s.subnets)[k] = m[3].str();
    } else if (known.count(l)) {
      seen.insert(l);
      if (l == "    If Not IsIPV6Address(objNetAdapter.IPAddress(i)) Then") new_loop = i;
      if (l == "    parts = Split(objNetAdapter.IPAddress(i), \".\")" && !old_loop) old_loop = i;
    } else {
      return fail("line " + std::to_string(i + 1) + ": not a line of the address scripts");
    }
  }
  if (seen.size() != known.size()) return fail("lines of the address script are missing");
  if (n < 0) return fail("no numIPs");
  for (size_t k = 0; k < s.addrs.size(); ++k)
    if (s.addrs[k].empty() || (add && s.subnets[k].empty())) return fail("an address without its value");
  s.kind = add ? kind_e::add : kind_e::remove;
  s.new_first = add && new_loop < old_loop;
  return s;
}

int run(const script_s& script, std::vector<std::string>* out) {
  runner_s r{script, out};
  switch (script.kind) {
    case kind_e::add:
      return r.add();
    case kind_e::remove:
      return r.remove();
    default:
      out->push_back("Script host: not a script this host runs");
      return 1;
  }
}

}  // namespace cscript
