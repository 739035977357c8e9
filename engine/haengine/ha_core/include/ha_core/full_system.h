// What the HA core asks of the full-system controllers, the Hyper-V
// management and the EC2 platform, and the settings a full-system replica's
// network adapters get at a switch-over. None of the three is on this host:
// zkha_c's factories answer null and the operations that need them fail
// with their own message; tests give doubles.
//
//   std::vector<ip_settings_s> adapters;
//   core.build_p2v_adapter_settings(conf, mappings, adapters);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class scenario_conf_c;

// The settings of one network adapter of the replica's virtual machine.
struct ip_settings_s {
  bool applied = false;
  std::string name;
  std::string network;  // Hyper-V: the adapter's MAC address
  bool use_dhcp = false;
  bool use_dhcp2 = false;  // the same value as use_dhcp
  bool from_db_tree = false;
  std::string wins_primary;
  std::string wins_secondary;
  std::vector<std::string> addresses;
  std::vector<std::string> subnet_masks;
  std::vector<std::string> gateways;
  std::vector<std::string> dns_servers;
  std::string mac_address;
  std::string adapter_name;
  std::string adapter_id;

  bool operator==(const ip_settings_s&) const = default;
};

// The Hyper-V MAC of an adapter identifier "<a>@<b>@<twelve hex digits>": the
// third part with ':' before every second character from its end; empty
// unless there are exactly three non-empty parts.
std::string hyperv_adapter_mac(const std::string& adapter_id);

// The virtual platform a full-system host names.
struct p2v_platform_s {
  static constexpr int32_t ec2 = 4;
  int32_t type = -1;  // 0 HyperV, 1 Esx, 2 vSphere, 3 Xen, 4 EC2
  std::string host;
  uint16_t port = 0;
  // The connection over TLS: the stored settings keep neither it nor the port.
  bool ssl = false;
  // EC2: the cloud account and its region, which the platform's stored
  // settings do not keep.
  std::string account, region;
};

struct p2v_switchover_params_s {
  std::string cpu, memory, vm_name;
  std::vector<ip_settings_s> adapters;
};

// The full-system HA controller of one scenario host.
class p2v_ha_controller_i {
 public:
  static constexpr int32_t registered_by_switchover = 2;
  virtual ~p2v_ha_controller_i() = default;
  virtual bool is_vm_running() = 0;
  virtual bool is_vm_registered(int32_t& reason) = 0;
  // Where the controller's own notifications go: the scenario and host, and
  // the host's name when they go through the control service.
  virtual void set_notify_agent(uint32_t scenario_id, uint64_t host_index, const std::string& host_name) = 0;
  virtual bool do_switchover(const p2v_switchover_params_s& params) = 0;
  // After a switch-over: waits until the started machine answers.
  virtual bool check_vm_is_alive_after_switchover() = 0;
  // The machine given up by this host, its disks saved first.
  virtual bool unregister_vm() = 0;
  // A message with one parameter, filed where the notification agent says.
  virtual void notify(const std::string& message_id, const std::string& parameter) = 0;
  virtual std::string last_error() = 0;
  // The current machine's identifier from the disks information.
  virtual std::string current_vm_id() = 0;
};

// The reverse replication of a peer-to-peer full-system scenario.
class p2v_bmr_restore_controller_i {
 public:
  virtual ~p2v_bmr_restore_controller_i() = default;
  virtual bool reverse_replication_switchover_prepare(const std::vector<ip_settings_s>& adapters) = 0;
};

// What the HA core makes of the full-system controllers (the host HA record's own
// are application_services' p2v_controllers_i).
class p2v_ha_controllers_i {
 public:
  virtual ~p2v_ha_controllers_i() = default;
  // The scenario's virtual-machine folder; false when it has none.
  virtual bool vm_folder(scenario_conf_c& conf, std::string& out) = 0;
  virtual p2v_platform_s platform(scenario_conf_c& conf, uint64_t host_index) = 0;
  // Null when the controller could not be built.
  virtual std::unique_ptr<p2v_ha_controller_i> ha_controller(const std::string& scenario_id, uint64_t host_index,
                                                             const std::string& folder,
                                                             const p2v_platform_s& platform) = 0;
  virtual std::unique_ptr<p2v_bmr_restore_controller_i> bmr_controller(const std::string& original_id,
                                                                       const std::string& scenario_id,
                                                                       uint64_t host_index,
                                                                       const std::string& folder) = 0;
};

class hyperv_mng_i {
 public:
  virtual ~hyperv_mng_i() = default;
  virtual bool is_vm_running(const std::string& name) = 0;
};

// The EC2 instances of one account and region.
class ec2_vm_provider_i {
 public:
  virtual ~ec2_vm_provider_i() = default;
  // The request's instances described into answer (XML); 0 or an error with its text.
  virtual int32_t get_instances(const std::string& request, std::string& answer, std::string& error) = 0;
};

class ec2_platform_i {
 public:
  virtual ~ec2_platform_i() = default;
  virtual std::unique_ptr<ec2_vm_provider_i> provider(const std::string& account, const std::string& region) = 0;
};
