#include "network_services/dns_utils.h"

#include "platform/accounts.h"

bool dns_utils_c::is_dns_server_running() {
  plat::domain_config_s c;
  return plat::get_domain_config(&c) && c.dns_server;
}
