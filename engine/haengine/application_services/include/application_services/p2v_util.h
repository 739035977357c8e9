// The virtual-platform parameters of a full-system scenario's replica: the
// platform, its placement and the credentials of its server, read from the
// scenario (and the stored log-ins) or from an engine message, and written
// into one. No operation fails: what is absent stays at its default.
//
//   p2v_platform_info_s info;
//   p2v_util_c::get_virtual_platform_info(conf, 2, info);
//   p2v_util_c::write_virtual_platform_info(*message.data(), info);
#pragma once
#include <cstdint>
#include <string>

class scenario_conf_c;
class z_data_c;

// The platform's connection and placement record (texts UTF-16).
struct p2v_platform_info_s {
  int32_t platform_type = 5;  // 0 Hyper-V, 1 ESX, 2 vSphere, 3 Xen, 4 EC2, 5 none
  std::u16string server, appliance, data_center, compute_resource, host_system, resource_pool, storage,
      storage_name;
  bool thin_provisioning = false;
  std::u16string preferred_vm_name, user_name, password;
  int32_t port = 0;
  bool use_ssl = false;
  std::u16string cloud_account, cloud_instance, cloud_region, instance_type, subnet_id, dns_redirect_ip,
      ebs_volume_type;
  int32_t iops_ratio = 30;
  bool volume_encryption = false;
  std::u16string nic_type, security_group, private_ip_address;

  bool operator==(const p2v_platform_info_s&) const = default;
};

class p2v_util_c {
 public:
  // 0 to 4 unchanged, anything else 5.
  static int32_t convert_platform_type(int32_t type);
  static void get_virtual_platform_info(scenario_conf_c& conf, uint64_t host_index, p2v_platform_info_s& info);
  static void write_virtual_platform_info(z_data_c& data, const p2v_platform_info_s& info);
  static void read_virtual_platform_info(z_data_c& data, p2v_platform_info_s& info);

  // The texts of the scenario's enumeration values; a value outside a table
  // gives its default ("E1000", "gp2", "t2.small").
  static const char* nic_type_text(uint32_t value);
  static const char* ebs_volume_type_text(uint32_t value);
  static const char* instance_type_text(uint32_t value);

  // The host's "VMLocalDirectory" when its platform is Hyper-V or none;
  // empty for the others.
  static std::string get_vm_local_directory(scenario_conf_c& conf, uint64_t host_index);

  // Credentials of server:port from the stored log-ins; an entry stored
  // before ports were kept gains the port. False when none is stored.
  static bool _stored_log_in(const std::u16string& server, int32_t port, std::u16string& user,
                             std::u16string& password);
};
