// The unified virtual-platform interface over the simulated server
// (platform/vplat_sim), for tests: each platform type's maker connects to the
// server of its connection record (Hyper-V: this host; the others: the host
// root the remote-hosts table names for the server), logs in and journals
// what it is asked.
//
//   virtual_platform_makers_c makers;
//   ha_test::add_vplat_makers(makers);
//   virtual_platform_env_s env;
//   env.makers = &makers;
//   virtual_platform_env_scope_c installed(env);
#pragma once
#include <optional>
#include <string>

#include "platform/host_root.h"
#include "platform/remote_hosts.h"
#include "platform/utf.h"
#include "virtual_platform/virtual_platform_factory.h"
#include "vplat_sim/vplat_sim.h"

namespace ha_test {

class vplat_vm_c : public virtualization::virtual_machine_impl_c {
 public:
  vplat_vm_c(plat::vplat::server_c server, plat::vplat::vm_s vm) : _server(std::move(server)), _vm(std::move(vm)) {}
  std::u16string get_id() override { return plat::utf8_to_utf16(_vm.uuid); }
  std::u16string get_name() override { return plat::utf8_to_utf16(_vm.name); }
  bool is_running() override { return _vm.powered_on; }
  bool power_on() override { return _set_power(true); }
  bool power_off(bool, bool) override { return _set_power(false); }
  bool migrate_platforminfo(p2v_platform_info_s& info, bool& host, bool& storage) override;

 private:
  bool _set_power(bool on) {
    _server.journal((on ? "power_on " : "power_off ") + _vm.uuid);
    if (const auto f = _server.fault(on ? "power_on" : "power_off", _vm.uuid)) {
      _last_error = plat::utf8_to_utf16(f->text);
      return false;
    }
    _vm.powered_on = on;
    return _server.save_vm(_vm);
  }
  plat::vplat::server_c _server;
  plat::vplat::vm_s _vm;
};

class vplat_platform_c : public virtualization::virtual_platform_impl_c {
 public:
  vplat_platform_c(int32_t type, const virtual_platform_conn_s& conn)
      : _type(type), _server(_root_of(type, conn)) {
    const std::string user = plat::utf16_to_utf8(conn.user);
    _server.journal("connect type=" + std::to_string(type) + " server=" + plat::utf16_to_utf8(conn.server) +
                    " user=" + user);
    _code = _server.root().empty() ? 1 : type == virtualization::platform_hyperv
                                              ? (_server.load(_config) ? 0 : 1)
                                              : _server.log_in(user, plat::utf16_to_utf8(conn.password));
    if (_code == 0) _server.load(_config);
  }
  int32_t get_platform_type() override { return _type; }
  int32_t get_error_code() override { return _code; }
  std::string get_version() override { return _config.version; }
  bool is_vm_registered(const std::u16string& name) override { return _find(name).has_value(); }
  virtualization::virtual_machine_impl_c* get_vm(const std::u16string& name) override {
    const auto vm = _find(name);
    return vm ? new vplat_vm_c(_server, *vm) : nullptr;
  }
  virtualization::virtual_machine_impl_c* get_appliance_by_ip(const std::u16string& address) override {
    const std::string a = plat::utf16_to_utf8(address);
    _server.journal("get_appliance_by_ip " + a);
    for (const plat::vplat::appliance_s& app : _config.appliances)
      for (const std::string& held : app.addresses)
        if (held == a)
          if (const auto vm = _server.vm(app.vm_uuid)) return new vplat_vm_c(_server, *vm);
    _last_error = u"No appliance has the address " + address + u".";
    return nullptr;
  }

 private:
  static std::string _root_of(int32_t type, const virtual_platform_conn_s& conn) {
    if (type == virtualization::platform_hyperv) return plat::host_root();
    std::string root;
    return plat::remote_host_root(plat::utf16_to_utf8(conn.server), &root) ? root : std::string();
  }
  std::optional<plat::vplat::vm_s> _find(const std::u16string& name) {
    for (const plat::vplat::vm_s& vm : _server.vms())
      if (vm.registered && plat::utf8_to_utf16(vm.name) == name) return vm;
    return std::nullopt;
  }
  int32_t _type;
  plat::vplat::server_c _server;
  plat::vplat::server_config_s _config;
  int32_t _code = 1;
};

inline bool vplat_vm_c::migrate_platforminfo(p2v_platform_info_s& info, bool& host, bool& storage) {
  host = storage = false;
  _server.journal("migrate_platforminfo " + _vm.uuid + " datacenter=" + plat::utf16_to_utf8(info.data_center));
  if (const auto f = _server.fault("migrate_platforminfo", _vm.uuid)) return false;
  return true;
}

template <int32_t Type>
virtualization::virtual_platform_impl_c* make_vplat(const virtual_platform_conn_s& conn) {
  return new vplat_platform_c(Type, conn);
}

inline void add_vplat_makers(virtual_platform_makers_c& makers) {
  makers.add(virtualization::platform_hyperv, make_vplat<virtualization::platform_hyperv>);
  makers.add(virtualization::platform_esx, make_vplat<virtualization::platform_esx>);
  makers.add(virtualization::platform_vcenter, make_vplat<virtualization::platform_vcenter>);
  makers.add(virtualization::platform_xen, make_vplat<virtualization::platform_xen>);
  makers.add(virtualization::platform_ec2, make_vplat<virtualization::platform_ec2>);
}

}  // namespace ha_test
