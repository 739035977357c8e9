// The "http/" service principal name of the master's full name, moved to the
// computer account of the host that now serves the web applications.
#include <strings.h>

#include <cctype>
#include <string>
#include <utility>

#include "authentication/ad_spn.h"
#include "authentication/net_names.h"
#include "authentication/ntdsapi.h"
#include "directory/directory.h"
#include "sharepoint_iis/iis_mng.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"

namespace {

// A name that can form "http/<name>": no '/', no white space or control
// character, at most a DNS name's length.
bool iis_spn_host_ok(const char* host) {
  const std::string text = host;
  if (text.empty() || text.size() > 255) return false;
  for (unsigned char c : text)
    if (c < 0x21 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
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
  const ad_spn_host_s a = ad_spn_host(host_a), b = ad_spn_host(host_b);
  const std::string self = ad_spn_computer_name(plat::ComputerNameDnsFullyQualified);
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
  ad_spn_account_c account_a, account_b;
  for (auto [account, host] : {std::pair{&account_a, &a}, std::pair{&account_b, &b}}) {
    if (!account->bind(*host, dc_list, err)) return false;
    const ad_spn_account_c::read_e r = account->read(*host, dc_list, err, "IIS");
    if (r != ad_spn_account_c::read_ok) return r == ad_spn_account_c::read_not_found;
  }
  return self_b ? ad_spn_move(account_a, a, account_b, b, spn, 0, err)
                : ad_spn_move(account_b, b, account_a, a, spn, 0, err);
}
