// The SharePoint configuration saved on the master, restored on the host that
// took over: the configuration manager as the application service manager's
// SharePoint step uses it. The manager's restore is not on this host yet;
// without one the step treats it as not initialised and goes on.
#pragma once
#include <cstdint>
#include <string>

class ptr_string_list_c;

class sps_config_restore_i {
 public:
  virtual ~sps_config_restore_i() = default;
  // kind: 27 a farm server, 18 a single server; restore_host: where it restores.
  virtual bool initialize(uint32_t descendant_id, uint32_t kind, bool single, bool single_or_rename,
                          const std::string& restore_host) = 0;
  // A farm server's other host.
  virtual void set_other_host(const std::string& host) = 0;
  virtual bool restore_config(ptr_string_list_c& messages) = 0;
};
