// The SharePoint configuration saved on the master, restored on the host that
// took over: the configuration manager as the application service manager's
// SharePoint step uses it. Without a package for the scenario the manager
// is not initialised and the step goes on.
#pragma once
#include <cstdint>
#include <memory>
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

class sps_config_mng_c;

// The newest package of the scenario in "SpsConfig/RestoreDir", restored in
// the manager's order; the texts of providers that could not be
// re-associated become messages.
class sps_config_restore_c : public sps_config_restore_i {
 public:
  sps_config_restore_c();
  ~sps_config_restore_c() override;
  bool initialize(uint32_t descendant_id, uint32_t kind, bool single, bool single_or_rename,
                  const std::string& restore_host) override;
  void set_other_host(const std::string& host) override { _other_host = host; }
  bool restore_config(ptr_string_list_c& messages) override;

 private:
  std::unique_ptr<sps_config_mng_c> _mng;
  std::string _other_host;
};
