// The "http/" service principal name of the master's full name, moved to the
// computer account of the host that now serves the web applications.
#include <strings.h>

#include <cctype>
#include <string>

#include "authentication/ad_util.h"
#include "authentication/net_names.h"
#include "authentication/ntdsapi.h"
#include "directory/directory.h"
#include "sharepoint_iis/iis_mng.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"

namespace {

struct iis_spn_host_s {
  std::string domain, short_name, full_name;
};

std::string iis_spn_computer_name(plat::computer_name_format_t format) {
  utl_stream_c name;
  return net_names_c::get_computer_name(format, name) ? std::string(name.c_str()) : std::string();
}

// A name that can form "http/<name>": no '/', no white space or control
// character, at most a DNS name's length.
bool iis_spn_host_ok(const char* host) {
  const std::string text = host;
  if (text.empty() || text.size() > 255) return false;
  for (unsigned char c : text)
    if (c < 0x21 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

iis_spn_host_s iis_spn_split(const std::string& text, const std::string& own_domain) {
  iis_spn_host_s h;
  const size_t dot = text.find('.');
  if (dot != std::string::npos) {
    h.domain = text.substr(dot + 1);
    h.short_name = text.substr(0, dot);
    h.full_name = text;
  } else {
    h.domain = own_domain;
    h.short_name = text;
    h.full_name = text + "." + own_domain;
  }
  for (char& c : h.short_name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return h;
}

struct iis_spn_account_s {
  ad_util_c ad;
  ad_util_c::object_t nc, account;
  bool found = false;
  string_list_c spns;
};

enum iis_spn_read_e { iis_spn_read, iis_spn_failed, iis_spn_not_found };

iis_spn_read_e iis_spn_account(iis_spn_account_s& a, const iis_spn_host_s& host, string_list_c* dcs,
                               utl_stream_c& err) {
  ZKTR_ENTRY("iis_mng_c::switch_iis_spn");
  a.ad.init(host.domain.c_str(), nullptr, nullptr);
  if (a.ad.attach_to_DomainNamingContext(&a.nc, err, dcs) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to bind to domain %s: %s\n", host.domain.c_str(), err.c_str());
    return iis_spn_failed;
  }
  utl_stream_c search_err;
  if (!a.ad.find_computer_account(host.short_name.c_str(), a.nc, &a.account, search_err, &a.found, dcs) || !a.found) {
    ZKTR_PRINT(TR_WARNING, "Unable to find IIS computer account %s in DC %s. (Possible %s is cluster)\n",
               host.short_name.c_str(), host.domain.c_str(), host.short_name.c_str());
    return iis_spn_not_found;
  }
  if (!a.ad.get_str_multi_value(a.account, "servicePrincipalName", a.spns, err)) return iis_spn_failed;
  return iis_spn_read;
}

bool iis_spn_has(string_list_c& list, const std::string& spn) {
  const uint64_t n = list.num_strings();
  uint64_t i = 0;
  for (const char* s = list.first_string(); s && i < n; s = list.next_string(), ++i)
    if (strcasecmp(spn.c_str(), s) == 0) return true;
  return false;
}

bool iis_spn_put(iis_spn_account_s& a, int control, const std::string& spn, utl_stream_c& err) {
  string_list_c change;
  change.add_string(spn.c_str());
  return a.ad.put_str_multi_value(control, a.account, "servicePrincipalName", change, err);
}

// The name leaves from and reaches to; an append that fails after the delete
// gives the name back to from, so that it is never on neither account.
bool iis_spn_move(iis_spn_account_s& from, const iis_spn_host_s& from_host, iis_spn_account_s& to,
                  const iis_spn_host_s& to_host, const std::string& spn, utl_stream_c& err) {
  ZKTR_ENTRY("iis_mng_c::switch_iis_spn");
  bool removed = false;
  if (iis_spn_has(from.spns, spn)) {
    if (!iis_spn_put(from, plat::ads::ADS_PROPERTY_DELETE, spn, err)) return false;
    removed = true;
  }
  if (iis_spn_has(to.spns, spn)) return true;
  if (iis_spn_put(to, plat::ads::ADS_PROPERTY_APPEND, spn, err)) return true;
  if (removed) {
    utl_stream_c back_err;
    const bool back = iis_spn_put(from, plat::ads::ADS_PROPERTY_APPEND, spn, back_err);
    ZKTR_PRINT(TR_ERROR, "Unable to add %s to %s; %s to %s\n", spn.c_str(), to_host.short_name.c_str(),
               back ? "given back" : "cannot be given back", from_host.short_name.c_str());
  }
  return false;
}

}  // namespace

bool iis_mng_c::switch_iis_spn(const char* host_a, const char* host_b, string_list_c* dc_list, utl_stream_c& err) {
  ZKTR_ENTRY("iis_mng_c::switch_iis_spn");
  if (!host_a || !*host_a || !host_b || !*host_b || !iis_spn_host_ok(host_a) || !iis_spn_host_ok(host_b)) {
    err << message_c("SF00086").text();
    return false;
  }
  if (!ntdsapi_c::is_comp_joined_to_domain()) {
    err << message_c("SF00087").text();
    return false;
  }
  const std::string own_domain = iis_spn_computer_name(plat::ComputerNameDnsDomain);
  const iis_spn_host_s a = iis_spn_split(host_a, own_domain), b = iis_spn_split(host_b, own_domain);
  const std::string self = iis_spn_computer_name(plat::ComputerNameDnsFullyQualified);
  if (self.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive local computer name.\n");
    err << message_c("SF00088").text();
    return false;
  }
  const bool self_b = strcasecmp(b.full_name.c_str(), self.c_str()) == 0;
  if (!self_b && strcasecmp(a.full_name.c_str(), self.c_str()) != 0) {
    err << message_c("SF00089").text();
    return false;
  }
  const std::string spn = "http/" + a.full_name;
  iis_spn_account_s account_a, account_b;
  iis_spn_read_e r = iis_spn_account(account_a, a, dc_list, err);
  if (r != iis_spn_read) return r == iis_spn_not_found;
  r = iis_spn_account(account_b, b, dc_list, err);
  if (r != iis_spn_read) return r == iis_spn_not_found;
  return self_b ? iis_spn_move(account_a, a, account_b, b, spn, err) : iis_spn_move(account_b, b, account_a, a, spn, err);
}
