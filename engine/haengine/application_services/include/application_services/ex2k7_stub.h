// The Exchange 2007-and-later helper program as the application service
// manager asks it: whether the master's DNS records must be pointed at the
// replica.
#pragma once

class ex2k7_stub_i {
 public:
  virtual ~ex2k7_stub_i() = default;
  virtual bool is_switch_DNS(const char* master_fqdn, const char* replica_fqdn) = 0;
};

// The program itself through the process's channel (exchange/ex2k7_stub.h):
// yes only when it answers so; without the channel, at once no.
ex2k7_stub_i& ex2k7_program_helper();
