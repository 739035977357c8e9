// The Exchange 2007-and-later helper program as the application service
// manager asks it: whether the master's DNS records must be pointed at the
// replica. The program is not on this host yet; without it the answer is no.
#pragma once

class ex2k7_stub_i {
 public:
  virtual ~ex2k7_stub_i() = default;
  virtual bool is_switch_DNS(const char* master_fqdn, const char* replica_fqdn) = 0;
};
