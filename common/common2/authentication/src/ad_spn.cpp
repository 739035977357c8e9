// The move of a service principal name between two computer accounts.
#include "authentication/ad_spn.h"

#include <strings.h>

#include <cctype>
#include <cstdio>

#include "authentication/net_names.h"
#include "directory/directory.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

std::string ad_spn_computer_name(plat::computer_name_format_t format) {
  utl_stream_c name;
  return net_names_c::get_computer_name(format, name) ? std::string(name.c_str()) : std::string();
}

ad_spn_host_s ad_spn_host(const std::string& text) {
  ad_spn_host_s h;
  const size_t dot = text.find('.');
  if (dot != std::string::npos) {
    h.domain = text.substr(dot + 1);
    h.short_name = text.substr(0, dot);
    h.full_name = text;
  } else {
    h.domain = ad_spn_computer_name(plat::ComputerNameDnsDomain);
    h.short_name = text;
    h.full_name = text + "." + h.domain;
  }
  for (char& c : h.short_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

bool ad_spn_account_c::bind(const ad_spn_host_s& host, string_list_c* dcs, utl_stream_c& err) {
  ZKTR_ENTRY("ad_spn_account_c::bind");
  ad.init(host.domain.c_str(), nullptr, nullptr);
  if (ad.attach_to_DomainNamingContext(&nc, err, dcs) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to bind to domain %s: %s\n", host.domain.c_str(), err.c_str());
    return false;
  }
  return true;
}

ad_spn_account_c::read_e ad_spn_account_c::read(const ad_spn_host_s& host, string_list_c* dcs, utl_stream_c& err,
                                                const char* kind) {
  ZKTR_ENTRY("ad_spn_account_c::read");
  utl_stream_c search_err;
  if (!ad.find_computer_account(host.short_name.c_str(), nc, &account, search_err, &found, dcs) || !found) {
    if (!found) {
      ZKTR_PRINT(TR_WARNING, "Unable to find %s computer account %s in DC %s. (Possible %s is cluster)\n", kind,
                 host.short_name.c_str(), host.domain.c_str(), host.short_name.c_str());
      return read_not_found;
    }
    err << search_err;
    return read_failed;
  }
  return ad.get_str_multi_value(account, "servicePrincipalName", spns, err) ? read_ok : read_failed;
}

bool ad_spn_account_c::has(const std::string& spn, bool exact) {
  const uint64_t n = spns.num_strings();
  uint64_t i = 0;
  for (const char* s = spns.first_string(); s && i < n; s = spns.next_string(), ++i)
    if (exact ? spn == s : strcasecmp(spn.c_str(), s) == 0) return true;
  return false;
}

bool ad_spn_account_c::put(int control, const std::string& spn, utl_stream_c& err) {
  string_list_c change;
  change.add_string(spn.c_str());
  return ad.put_str_multi_value(control, account, "servicePrincipalName", change, err);
}

bool ad_spn_move(ad_spn_account_c& from, const ad_spn_host_s& from_host, ad_spn_account_c& to,
                 const ad_spn_host_s& to_host, const std::string& spn, int verbosity, utl_stream_c& err) {
  ZKTR_ENTRY("ad_spn_move");
  bool added = false;
  if (!to.has(spn)) {
    if (!to.put(plat::ads::ADS_PROPERTY_APPEND, spn, err)) {
      ZKTR_PRINT(TR_ERROR, "Unable to add %s to %s; it stays on %s\n", spn.c_str(), to_host.short_name.c_str(),
                 from_host.short_name.c_str());
      return false;
    }
    added = true;
    if (verbosity == 2) std::printf("Add SPNs to %s : \n%s\n", to_host.short_name.c_str(), spn.c_str());
  }
  if (!from.has(spn)) return true;
  if (from.put(plat::ads::ADS_PROPERTY_DELETE, spn, err)) {
    if (verbosity == 2) std::printf("Remove SPNs from %s : \n%s\n", from_host.short_name.c_str(), spn.c_str());
    return true;
  }
  if (added) {
    utl_stream_c back_err;
    const bool back = to.put(plat::ads::ADS_PROPERTY_DELETE, spn, back_err);
    ZKTR_PRINT(TR_ERROR, "Unable to remove %s from %s; %s from %s\n", spn.c_str(), from_host.short_name.c_str(),
               back ? "taken back" : "cannot be taken back", to_host.short_name.c_str());
  }
  return false;
}
