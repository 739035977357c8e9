// This host as a joined member of the private directory's domain: "CORP"
// (corp.example), its one domain controller "dc1" the slapd on loopback.
//
//   ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir)));
#pragma once
#include <cstdint>
#include <string>

#include "platform/accounts.h"
#include "slapd_fixture.h"

inline plat::domain_config_s slapd_domain_member(const slapd_server_c& dir, const std::string& computer = "NODE1") {
  plat::domain_config_s c;
  c.computer = computer;
  c.dns_host = computer;
  for (char& ch : c.dns_host) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  c.domain = "CORP";
  c.dns_domain = "corp.example";
  c.domain_accounts = "domain";
  c.joined = true;
  c.forest_root = "corp.example";
  plat::domain_controller_s dc;
  dc.name = "dc1";
  dc.dns_domain = "corp.example";
  dc.address = "127.0.0.1";
  dc.ldap_port = static_cast<uint16_t>(dir.port());
  dc.gc_port = static_cast<uint16_t>(dir.gc_port());
  c.dcs = {dc};
  return c;
}
