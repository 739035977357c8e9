#include "netjoin/netjoin.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

#include "directory/directory.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/netcfg.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/text_lines.h"
#include "platform/utf.h"
#include "platform/win_error.h"

namespace plat::netjoin {
namespace {

namespace ads = plat::ads;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && upper(std::string(a)) == upper(std::string(b));
}
std::string narrow(const char16_t* s) { return s ? utf16_to_utf8(s) : std::string(); }

// The settings file; false (with its error) when it is there and malformed.
bool load_config(config_s* c) {
  std::ifstream in(host_path(config_file_name), std::ios::binary);
  if (!in) {
    *c = config_s{};
    return true;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_config(text, c);
}

// The scripted failure of a call, else 0; a malformed settings file fails every call.
uint32_t scripted(const char* call, config_s* c) {
  if (!load_config(c)) return ERROR_INVALID_DATA;
  for (const auto& f : c->failures)
    if (f.first == call) return f.second;
  return 0;
}

// A Windows error number for a directory result.
uint32_t win_code(ads::hresult_t hr) {
  const uint32_t u = static_cast<uint32_t>(hr);
  if ((u & 0xFFFF0000u) == 0x80070000u) return u & 0xFFFFu;
  return ERROR_NO_SUCH_DOMAIN;
}

std::string ads_path(const std::string& dn) {
  std::string p = "LDAP://";
  for (char ch : dn) {
    if (ch == '/') p += '\\';
    p += ch;
  }
  return p;
}

// The domain naming context, bound with the host's identity.
ads::hresult_t bind_domain(ads::object_t* nc) {
  ads::object_t root;
  ads::hresult_t hr = ads::open_object("LDAP://rootDSE", nullptr, nullptr, ads::ADS_SECURE_AUTHENTICATION, &root);
  if (hr < 0) return hr;
  ads::values_t v;
  if ((hr = root->get("defaultNamingContext", &v)) < 0) return hr;
  if (v.empty()) return ads::E_FAIL;
  return ads::open_object(ads_path(v.front()), nullptr, nullptr, ads::ADS_SECURE_AUTHENTICATION, nc);
}

// The DN of the computer account of name; "" when there is none.
ads::hresult_t find_account(const ads::object_t& nc, const std::string& name, std::string* dn) {
  std::vector<ads::row_s> rows;
  const ads::hresult_t hr = nc->search(
      "(&(objectClass=computer)(sAMAccountName=" + ads::escape_filter_value(name) + "$))", {"cn"}, &rows);
  if (hr < 0) return hr;
  *dn = rows.empty() ? std::string() : rows.front().dn;
  return ads::S_OK;
}

ads::hresult_t set_names(const ads::object_t& account, const std::string& name, const std::string& dns_domain) {
  ads::hresult_t hr = account->put("sAMAccountName", {upper(name) + "$"});
  if (hr >= 0) hr = account->put("dNSHostName", {lower(name) + (dns_domain.empty() ? "" : "." + dns_domain)});
  return hr < 0 ? hr : account->set_info();
}

// A new account in CN=Computers (CN=Users where the domain has no such container).
ads::hresult_t create_account(const ads::object_t& nc, const std::string& name, const std::string& dns_domain) {
  ads::object_t container;
  ads::hresult_t hr = ads::open_object(ads_path("CN=Computers," + nc->dn()), nullptr, nullptr,
                                       ads::ADS_SECURE_AUTHENTICATION, &container);
  if (hr >= 0) hr = container->get_info();
  if (hr < 0) {
    hr = ads::open_object(ads_path("CN=Users," + nc->dn()), nullptr, nullptr, ads::ADS_SECURE_AUTHENTICATION,
                          &container);
    if (hr < 0) return hr;
  }
  ads::object_t account;
  if ((hr = container->create("computer", "CN=" + ads::escape_rdn_value(name), &account)) < 0) return hr;
  if ((hr = account->put("userAccountControl", {"4096"})) < 0) return hr;
  return set_names(account, name, dns_domain);
}

// The host takes the name: NetBIOS name in capitals, DNS host name in small letters.
uint32_t take_name(const std::string& name, const bool* joined) {
  domain_config_s c;
  if (!get_domain_config(&c)) return last_error();
  c.computer = upper(name);
  c.dns_host = lower(name);
  if (joined) c.joined = *joined;
  return set_domain_config(c) ? 0 : last_error();
}

// The name a registry rename left for the next start; "" when none is set.
std::string pending_name() {
  hkey_t k = nullptr;
  if (reg_open_key(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", KEY_READ,
                   &k) != 0)
    return {};
  char16_t buf[64] = {};
  uint32_t type = 0, size = sizeof(buf) - sizeof(char16_t);
  const uint32_t rc = reg_query_value(k, u"ComputerName", &type, buf, &size);
  reg_close_key(k);
  if (rc != 0 || type != REG_SZ) return {};
  const std::string name = utf16_to_utf8(std::u16string(buf, size / sizeof(char16_t)).c_str());
  return valid_computer_name(name) ? name : std::string();
}

}  // namespace

bool valid_computer_name(std::string_view name) {
  if (name.empty() || name.size() > 15 || name[0] == '.') return false;
  for (unsigned char ch : name)
    if (ch < 0x20 || ch == 0x7f || std::strchr("\\/:*?\"<>|", ch)) return false;
  return true;
}

bool parse_config(std::string_view text, config_s* out) {
  config_s c;
  size_t pos = 0;
  std::string_view raw;
  while (plat::next_line(text, &pos, &raw)) {
    std::string line(raw);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    std::vector<std::string> f;
    for (size_t p = b; p < line.size();) {
      const size_t s = line.find_first_not_of(" \t", p);
      if (s == std::string::npos) break;
      size_t e = line.find_first_of(" \t", s);
      if (e == std::string::npos) e = line.size();
      f.push_back(line.substr(s, e - s));
      p = e;
    }
    if (f[0] == "in_use" && f.size() == 2 && valid_computer_name(f[1])) {
      c.in_use.push_back(f[1]);
    } else if (f[0] == "fail" && f.size() == 3 && !f[1].empty() && f[2].size() <= 10 &&
               f[2].find_first_not_of("0123456789") == std::string::npos) {
      const unsigned long long code = std::stoull(f[2]);
      if (code > 0x7FFFFFFFu) return fail_with_error(ERROR_INVALID_DATA);
      c.failures.emplace_back(f[1], static_cast<uint32_t>(code));
    } else if (f[0] == "join_status" && f.size() == 2 && f[1].size() == 1 && f[1][0] >= '0' && f[1][0] <= '3') {
      c.join_status = f[1][0] - '0';
    } else {
      return fail_with_error(ERROR_INVALID_DATA);
    }
  }
  *out = std::move(c);
  return true;
}

uint32_t NetGetJoinInformation(const char16_t*, std::u16string* name, uint32_t* status) {
  config_s cfg;
  if (const uint32_t f = scripted("NetGetJoinInformation", &cfg)) return f;
  std::string n;
  uint32_t st = NetSetupUnknownStatus;
  const uint32_t rc = ads::get_join_information(&n, &st);
  if (cfg.join_status >= 0) {
    st = static_cast<uint32_t>(cfg.join_status);
    if (st < NetSetupWorkgroupName) n.clear();
  } else if (rc) {
    return rc;
  }
  if (name) *name = utf8_to_utf16(n);
  if (status) *status = st;
  return 0;
}

uint32_t NetValidateName(const char16_t*, const char16_t* name, const char16_t*, const char16_t*,
                         uint32_t name_type) {
  config_s cfg;
  if (const uint32_t f = scripted("NetValidateName", &cfg)) return f;
  if (name_type != NetSetupMachine) return ERROR_INVALID_PARAMETER;
  const std::string n = narrow(name);
  if (!valid_computer_name(n)) return ERROR_INVALID_COMPUTERNAME;
  for (const auto& other : cfg.in_use)
    if (same(other, n)) return ERROR_DUP_NAME;
  return 0;
}

uint32_t NetRenameMachineInDomain(const char16_t*, const char16_t* new_name, const char16_t*, const char16_t*,
                                  uint32_t options) {
  config_s cfg;
  if (const uint32_t f = scripted("NetRenameMachineInDomain", &cfg)) return f;
  const std::string name = narrow(new_name);
  if (!valid_computer_name(name)) return ERROR_INVALID_COMPUTERNAME;
  domain_config_s c;
  if (!get_domain_config(&c)) return last_error();
  if (!c.joined) return NERR_SetupNotJoined;
  ads::object_t nc;
  ads::hresult_t hr = bind_domain(&nc);
  if (hr < 0) return win_code(hr);
  std::string taken, own;
  if ((hr = find_account(nc, name, &taken)) < 0) return win_code(hr);
  if (!taken.empty() && !same(name, c.computer)) return NERR_UserExists;
  if ((hr = find_account(nc, c.computer, &own)) < 0) return win_code(hr);
  if (own.empty()) {
    if (!(options & NETSETUP_ACCT_CREATE)) return NERR_UserNotFound;
    if ((hr = create_account(nc, name, c.dns_domain)) < 0) return win_code(hr);
  } else {
    ads::object_t account, container, moved;
    if ((hr = ads::open_object(ads_path(own), nullptr, nullptr, ads::ADS_SECURE_AUTHENTICATION, &account)) < 0 ||
        (hr = ads::open_object(account->parent(), nullptr, nullptr, ads::ADS_SECURE_AUTHENTICATION, &container)) < 0 ||
        (hr = container->move_here(own, "CN=" + ads::escape_rdn_value(upper(name)), &moved)) < 0 ||
        (hr = set_names(moved, name, c.dns_domain)) < 0)
      return win_code(hr);
  }
  return take_name(name, nullptr);
}

uint32_t NetJoinDomain(const char16_t*, const char16_t* domain, const char16_t*, const char16_t*, const char16_t*,
                       uint32_t options) {
  config_s cfg;
  if (const uint32_t f = scripted("NetJoinDomain", &cfg)) return f;
  domain_config_s c;
  if (!get_domain_config(&c)) return last_error();
  std::string name = pending_name();
  if (name.empty()) name = c.computer;
  const std::string target = narrow(domain);
  if (!(options & NETSETUP_JOIN_DOMAIN)) {
    // A workgroup: the host leaves its domain.
    if (!target.empty() && !valid_computer_name(target)) return ERROR_INVALID_PARAMETER;
    const bool joined = false;
    return take_name(name, &joined);
  }
  if (c.domain.empty() || (!same(target, c.domain) && !same(target, c.dns_domain))) return ERROR_NO_SUCH_DOMAIN;
  if (c.joined && !(options & NETSETUP_DOMAIN_JOIN_IF_JOINED)) return NERR_SetupAlreadyJoined;
  ads::object_t nc;
  ads::hresult_t hr = bind_domain(&nc);
  if (hr < 0) return win_code(hr);
  std::string dn;
  if ((hr = find_account(nc, name, &dn)) < 0) return win_code(hr);
  if (dn.empty()) {
    if (!(options & NETSETUP_ACCT_CREATE)) return NERR_UserNotFound;
    if ((hr = create_account(nc, name, c.dns_domain)) < 0) return win_code(hr);
  }
  const bool joined = true;
  return take_name(name, &joined);
}

bool SetComputerNameExW(computer_name_format_t format, const char16_t* name) {
  config_s cfg;
  if (const uint32_t f = scripted("SetComputerNameExW", &cfg)) return fail_with_error(f);
  if (format != ComputerNamePhysicalDnsHostname && format != ComputerNameDnsHostname)
    return fail_with_error(ERROR_INVALID_PARAMETER);
  const std::string n = narrow(name);
  // The NetBIOS name is the DNS name's first 15 bytes.
  if (n.size() > 63 || !valid_computer_name(n.substr(0, 15)) || n.find_first_of(" .\\/:*?\"<>|") != std::string::npos)
    return fail_with_error(ERROR_INVALID_COMPUTERNAME);
  domain_config_s c;
  if (!get_domain_config(&c)) return false;
  c.computer = upper(n.substr(0, 15));
  c.dns_host = lower(n);
  return set_domain_config(c);
}

bool read_optional_names(std::vector<std::string>* names, uint32_t* error) {
  names->clear();
  *error = 0;
  hkey_t k = nullptr;
  uint32_t rc = reg_open_key(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\lanmanserver\\parameters",
                             KEY_READ, &k);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != 0) return *error = rc, false;
  uint32_t type = 0, size = 0;
  rc = reg_query_value(k, u"OptionalNames", &type, nullptr, &size);
  std::u16string data(size / sizeof(char16_t) + 1, u'\0');
  if (rc == 0) rc = reg_query_value(k, u"OptionalNames", &type, data.data(), &size);
  reg_close_key(k);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != 0) return *error = rc, false;
  if (type != REG_MULTI_SZ && type != REG_SZ) return *error = ERROR_DATATYPE_MISMATCH, false;
  data.resize(size / sizeof(char16_t));
  for (size_t p = 0; p < data.size();) {
    size_t e = data.find(u'\0', p);
    if (e == std::u16string::npos) e = data.size();
    if (e > p) names->push_back(utf16_to_utf8(data.substr(p, e - p)));
    p = e + 1;
  }
  return true;
}

uint32_t NetServerEnum(const char16_t*, uint32_t level, std::vector<server_info_101_s>* out, uint32_t server_type,
                       const char16_t*) {
  out->clear();
  config_s cfg;
  if (const uint32_t f = scripted("NetServerEnum", &cfg)) return f;
  if (level != 101) return ERROR_INVALID_PARAMETER;
  if (!(server_type & SV_TYPE_SERVER)) return 0;
  scm::service_status_s s;
  if (!scm::query_service_status("lanmanserver", &s) || s.current_state != scm::SERVICE_RUNNING) return 0;
  const auto adapters = netcfg::read_adapters();
  if (std::none_of(adapters.begin(), adapters.end(), [](const netcfg::adapter_s& a) { return a.netbios != 2; }))
    return 0;
  domain_config_s c;
  if (!get_domain_config(&c)) return last_error();
  std::vector<std::string> names{c.computer};
  std::vector<std::string> optional;
  uint32_t error = 0;
  if (!read_optional_names(&optional, &error)) return error;
  for (const auto& n : optional)
    if (std::none_of(names.begin(), names.end(), [&](const std::string& m) { return same(m, n); })) names.push_back(n);
  for (const auto& n : names) {
    server_info_101_s i;
    i.name = utf8_to_utf16(upper(n));
    i.type = SV_TYPE_SERVER | 0x1000 /* SV_TYPE_NT */;
    out->push_back(std::move(i));
  }
  return 0;
}

uint32_t NetServerGetInfo(const char16_t* server, uint32_t level, server_info_101_s* out) {
  if (level != 101) return ERROR_INVALID_LEVEL;
  if (!server || !out) return ERROR_INVALID_PARAMETER;
  std::string name = utf16_to_utf8(server);
  name.erase(0, name.find_first_not_of('\\'));
  name = name.substr(0, name.find('.'));
  if (name.empty()) return ERROR_BAD_NETPATH;
  std::vector<server_info_101_s> list;
  if (const uint32_t rc = NetServerEnum(nullptr, 101, &list, SV_TYPE_SERVER, nullptr)) return rc;
  for (server_info_101_s& i : list)
    if (same(utf16_to_utf8(i.name), name)) {
      *out = std::move(i);
      return 0;
    }
  return ERROR_BAD_NETPATH;
}

}  // namespace plat::netjoin
