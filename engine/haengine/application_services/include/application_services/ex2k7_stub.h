// The Exchange 2007-and-later helper program as the application service
// manager asks it: whether the master's DNS records must be pointed at the
// replica, and a migration document applied on this server. Without a helper
// the DNS answer is no and a document is not applied.
#pragma once
#include <string>

class ex2k7_stub_i {
 public:
  virtual ~ex2k7_stub_i() = default;
  virtual bool is_switch_DNS(const char* master_fqdn, const char* replica_fqdn) = 0;
  // The document (XML text) applied on server; result_file: the file the
  // helper wrote the updated document into. False with why in error.
  virtual bool config_exchange(const char* server, const char* document, std::string* result_file,
                               std::string* error) {
    (void)server, (void)document, (void)result_file;
    *error = "The Exchange helper is not available";
    return false;
  }
};

// The helper program of this host, over the process's channel
// (exchange/ex2k7_stub.h).
class ex2k7_host_helper_c : public ex2k7_stub_i {
 public:
  bool is_switch_DNS(const char* master_fqdn, const char* replica_fqdn) override;
  // A failed request leaves no document file behind.
  bool config_exchange(const char* server, const char* document, std::string* result_file,
                       std::string* error) override;
};
