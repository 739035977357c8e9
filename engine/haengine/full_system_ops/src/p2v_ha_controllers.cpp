// The HA core's face of the switch-over controller: its texts turned into
// the machine's configuration, the replica's stored platform settings
// connected.
#include "full_system_ops/p2v_ha_controllers.h"

#include <charconv>

#include "application_services/p2v_util.h"
#include "fixup_text.h"
#include "full_system_ops/p2v_ha_controller.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "scenario_conf/vkf_value.h"

namespace {

// A decimal text's value; fallback for anything else.
template <class T>
T number(const std::string& text, T fallback) {
  // The whole text has to be used up, so a number with anything after it counts as no number. With
  // T as uint16_t and fallback 1, "4" gives 4, while "4x" stops before the x and gives 1, an empty
  // text gives 1, and "70000" is out of range and gives 1.
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : fallback;
}

// Owns the stored controller and forwards to the p2v_ha_controller inside it. The
// _nothing_deployed flag comes first in the machine calls: the && and || tests short-circuit, so a
// controller that never got its platform is not asked about a machine.
class ha_controller_face_c : public p2v_ha_controller_i {
 public:
  // The platform is passed by address but read only while _stored is being built, so the caller's
  // object need not outlive this constructor.
  ha_controller_face_c(const std::string& id, uint64_t host_index, const std::string& folder,
                       const p2v_platform_s& platform)
      : _stored(id, host_index, folder, &platform), _controller(_stored.controller()),
        _nothing_deployed(_stored.nothing_deployed()) {}
  bool usable() const { return _stored.connected(); }
  bool nothing_deployed() const { return _nothing_deployed; }
  bool is_vm_running() override { return !_nothing_deployed && _controller.is_vm_running(); }
  // When nothing is deployed the answer is false and reason keeps whatever the caller put in it.
  bool is_vm_registered(int32_t& reason) override { return !_nothing_deployed && _controller.is_vm_registered(reason); }
  void set_notify_agent(uint32_t scenario_id, uint64_t host_index, const std::string& host_name) override {
    notify_agent_s agent;
    agent.scenario_id = scenario_id;
    agent.host_index = int64_t(host_index);
    agent.host_name = host_name;
    _controller.set_notify_agent(agent);
  }
  bool do_switchover(const p2v_switchover_params_s& params) override {
    vm_config_s config;
    // An unreadable processor count becomes 1, so the machine is still asked for with a processor;
    // an unreadable memory size becomes 0.
    config.cpu_count = number<uint16_t>(params.cpu, 1);
    config.memory_size = number<uint64_t>(params.memory, 0);
    config.vm_name = params.vm_name;
    config.network_mappings = p2v_network_mappings(params.adapters);
    return !_nothing_deployed && _controller.do_switchover(config);
  }
  bool check_vm_is_alive_after_switchover() override {
    return !_nothing_deployed && _controller.check_vm_is_alive_after_sw_or_ar("", true, nullptr);
  }
  // Nothing deployed here: no machine to give up.
  bool unregister_vm() override { return _nothing_deployed || _controller.unregister_vm(true, false); }
  void notify(const std::string& message_id, const std::string& parameter) override {
    _controller.notify(message_c(message_id.c_str()) << parameter.c_str());
  }
  std::string last_error() override {
    return _nothing_deployed ? "the replica's machine was never deployed on this host" : _controller.get_error_message();
  }
  std::string current_vm_id() override { return fixup::u8(_controller.disks_info()._vm_record.instance_id); }

 private:
  // Must stay declared before the two members below: members are built in declaration order, and
  // both the reference and the flag are taken from _stored.
  p2v_stored_controller_c _stored;
  p2v_ha_controller& _controller;
  const bool _nothing_deployed;
};

}  // namespace

// One mapping per adapter, in the same order; no adapters give an empty list. The address copied
// into mac_address is the adapter's own; _connect_networks replaces it once the machine is
// connected with a new one.
std::vector<vm_network_mapping_s> p2v_network_mappings(const std::vector<ip_settings_s>& adapters) {
  std::vector<vm_network_mapping_s> out;
  for (const ip_settings_s& a : adapters) {
    vm_network_mapping_s m;
    m.network = a.network;
    m.mac_address = a.mac_address;
    m.adapter_name = a.adapter_name;
    m.use_dhcp = a.use_dhcp;
    m.dns_use_dhcp = a.use_dhcp2;
    m.wins_primary = a.wins_primary;
    m.wins_secondary = a.wins_secondary;
    m.ip_addresses = a.addresses;
    m.subnet_masks = a.subnet_masks;
    m.gateways = a.gateways;
    m.dns_servers = a.dns_servers;
    out.push_back(std::move(m));
  }
  return out;
}

// Ends in one of three states: not initialized, with neither flag set here; nothing deployed; or a
// platform set, with _connected holding the result. The stored settings are loaded first and the
// scenario's values laid over them, so a value the scenario leaves empty keeps its stored
// counterpart.
p2v_stored_controller_c::p2v_stored_controller_c(const std::string& id, uint64_t host_index, const std::string& folder,
                                                 const p2v_platform_s* platform)
    : _controller(id.c_str(), host_index, folder.c_str(), nullptr, false) {
  ZKTR_ENTRY("p2v_stored_controller_c::p2v_stored_controller_c");
  if (!_controller.is_initialized()) return;
  if (!_controller.load_vps_info(_settings)) {
    // Nothing of the scenario was deployed on this host: no machine of it here.
    ZKTR_PRINT(TR_DEBUG, "No platform settings of scenario %s are stored on this host.\n", id.c_str());
    _nothing_deployed = true;
    return;
  }
  // The scenario's connection as it names it now; the stored file has no TLS flag.
  if (platform && !platform->host.empty()) {
    // Server and TLS flag change together, and only when a host is named; otherwise the flag would
    // be applied to a server it was not meant for.
    _settings.server = plat::utf8_to_utf16(platform->host);
    _settings.use_ssl = platform->ssl;
  }
  // Port 0 means the scenario names none. It is tested apart from the host, so a port alone can
  // replace the stored one.
  if (platform && platform->port != 0) _settings.port = platform->port;
  const int32_t type = _settings.platform_type;
  // An EC2 replica's account and region come from the scenario: without
  // them every EC2 request of the switch-over names no account.
  if (type == virtualization::platform_ec2 && platform) {
    // On EC2 the user_name and password fields carry the account and the region, the same pairing
    // that platform() reads. Each is replaced on its own, only when not empty.
    if (!platform->account.empty()) _settings.user_name = plat::utf8_to_utf16(platform->account);
    if (!platform->region.empty()) _settings.password = plat::utf8_to_utf16(platform->region);
  }
  // Runs after the overrides, so it works with the scenario's server and port, not the stored
  // ones. Hyper-V and EC2 skip it.
  if (type != virtualization::platform_hyperv && type != virtualization::platform_ec2)
    p2v_util_c::_stored_log_in(_settings.server, _settings.port, _settings.user_name, _settings.password);
  // Comes last because it takes the finished settings; a change made to them above this line is
  // seen by the platform, and its result is what usable() reports.
  _connected = _controller.set_virtualization_platform(&_settings);
}

bool p2v_ha_controllers_c::vm_folder(scenario_conf_c& conf, std::string& out) {
  vkf_value_c value;
  const char* folder = p2v_util_c::get_p2v_vm_folder(conf, value);
  // A null folder becomes an empty text, so the return value alone tells the caller whether there
  // is a folder.
  out = folder ? folder : "";
  return !out.empty();
}

// Gathers what p2v_stored_controller_c lays over the stored settings. An empty server or a port of
// 0 passes through as it is and leaves the stored value in force there.
p2v_platform_s p2v_ha_controllers_c::platform(scenario_conf_c& conf, uint64_t host_index) {
  p2v_platform_info_s info;
  p2v_util_c::get_virtual_platform_info(conf, host_index, info);
  p2v_platform_s p;
  p.type = info.platform_type;
  p.host = fixup::u8(info.server);
  p.port = uint16_t(info.port);
  p.ssl = info.use_ssl;
  // Only EC2 takes these two fields along; for other types the user name and password stay out of
  // the result.
  if (p.type == p2v_platform_s::ec2) {
    p.account = fixup::u8(info.user_name);
    p.region = fixup::u8(info.password);
  }
  return p;
}

std::unique_ptr<p2v_ha_controller_i> p2v_ha_controllers_c::ha_controller(const std::string& scenario_id,
                                                                         uint64_t host_index, const std::string& folder,
                                                                         const p2v_platform_s& platform) {
  ZKTR_ENTRY("p2v_ha_controllers_c::ha_controller");
  auto c = std::make_unique<ha_controller_face_c>(scenario_id, host_index, folder, platform);
  // A controller of a scenario deployed nowhere here answers that no machine
  // of it is here, without a platform.
  if (!c->usable() && !c->nothing_deployed()) {
    ZKTR_PRINT(TR_ERROR, "The full-system controller of scenario %s cannot be built.\n", scenario_id.c_str());
    return nullptr;
  }
  return c;
}

std::unique_ptr<p2v_bmr_restore_controller_i> p2v_ha_controllers_c::bmr_controller(const std::string&,
                                                                                   const std::string&, uint64_t,
                                                                                   const std::string&) {
  // No restore controller is built here whatever the arguments, so callers have to expect null.
  return nullptr;
}
