#include "network_services/dns_utils.h"

#include "platform/accounts.h"
#include "tlog/zktr.h"

bool dns_utils_c::is_dns_server_running() {
  plat::domain_config_s c;
  return plat::get_domain_config(&c) && c.dns_server;
}

bool dns_utils_c::get_dns_info(const char*, const char* server, const char* zone, bool, bool*, bool*) {
  ZKTR_ENTRY("dns_utils_c::get_dns_info");
  ZKTR_PRINT(TR_ERROR, "Unable to get zone %s info from DNS server %s: zone scripts are not available\n",
             zone ? zone : "", server ? server : "");
  return false;
}

bool dns_utils_c::_get_cname_from_wmi(const char*, const char* server, const char* host, std::vector<std::string>*) {
  ZKTR_ENTRY("dns_utils_c::_get_cname_from_wmi");
  ZKTR_PRINT(TR_DEBUG, "Unable to list aliases of %s on DNS server %s: alias scripts are not available\n",
             host ? host : "", server ? server : "");
  return false;
}
