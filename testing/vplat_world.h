// The world of the controller's tests: this host at 10.0.0.5, the simulated
// ESX server "esx1.test" (a host root of its own beside this one, named in
// the remote-hosts table) whose appliance "app-1" answers for that address,
// and the tests' platform makers installed for the world's life.
#pragma once
#include <fstream>
#include <optional>
#include <string>

#include "application_services/p2v_util.h"
#include "haengine_notifier/notifier.h"
#include "platform/host_root.h"
#include "vplat_platform.h"

class vplat_world_c {
 public:
  explicit vplat_world_c(const std::string& root) : esx_root(root + "/esx1") {
    ha_test::add_vplat_makers(_makers);
    _env.makers = &_makers;
    _installed.emplace(_env);
    plat::make_dirs(esx_root + "/vplat/datastores/ds1/vm");
    std::ofstream(root + "/remote_hosts.cfg") << "esx1.test " << esx_root << "\n";
    std::ofstream(root + "/local_addresses.cfg") << "10.0.0.5\n";
    appliance_at("10.0.0.5");
    plat::vplat::vm_s app;
    app.uuid = "app-1";
    app.name = "appliance";
    server().save_vm(app);
  }
  ~vplat_world_c() {
    _installed.reset();
    // A failing road reports through the process's notifier.
    notifier_c::done();
  }
  vplat_world_c(const vplat_world_c&) = delete;
  vplat_world_c& operator=(const vplat_world_c&) = delete;

  // The server's configuration, its appliance answering for that address.
  void appliance_at(const std::string& address) const {
    std::ofstream(esx_root + "/vplat/server.cfg")
        << "kind esx\nversion 6.5.0\nuser root " << plat::vplat::sha256_hex("secret") << "\nappliance app-1 "
        << address << "\n";
  }
  // Settings that log in to the server.
  static p2v_platform_info_s esx() {
    p2v_platform_info_s s;
    s.platform_type = 1;
    s.server = u"esx1.test";
    s.user_name = u"root";
    s.password = u"secret";
    return s;
  }
  plat::vplat::server_c server() const { return plat::vplat::server_c(esx_root); }
  std::string journal() const {
    std::ifstream in(esx_root + "/vplat/journal");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void clear_journal() const { std::ofstream(esx_root + "/vplat/journal", std::ios::trunc); }

  const std::string esx_root;

 private:
  virtual_platform_makers_c _makers;
  virtual_platform_env_s _env;
  std::optional<virtual_platform_env_scope_c> _installed;
};
