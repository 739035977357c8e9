// The virtual-platform parameters of a full-system scenario's replica: the
// platform, its placement and the credentials of its server, read from the
// scenario (and the stored log-ins) or from an engine message, and written
// into one. No operation fails: what is absent stays at its default.
// Beside them the rest of what full-system scenarios share: the replica
// machine's folder, the files never replicated, the user part of a name, the
// host's forced shutdown, the control-service file and whether a platform
// version can run a guest system.
//
//   p2v_platform_info_s info;
//   p2v_util_c::get_virtual_platform_info(conf, 2, info);
//   p2v_util_c::write_virtual_platform_info(*message.data(), info);
//
//   std::vector<uint64_t> version(5, 0);
//   if (p2v_util_c::parse_platform_version(version, "5.0.0.623860") &&
//       p2v_util_c::is_os_supported_on_esx(p2v_util_c::get_guest_os_code(8, false), version[0], version[1],
//                                          version[3])) ...
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class scenario_conf_c;
class utl_stream_c;
class vkf_value_c;
class z_data_c;

// One management service the engine notifies: IPv4 address (first octet in
// the high byte), port and its object-type flag.
struct p2v_cs_address_s {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool object_type = false;
  bool operator==(const p2v_cs_address_s&) const = default;
};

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

  // ----- the replica machine's folder, the skipped files, names, shutdown
  // "<program directory>\vm\<id>\" with backslashes only; into value, whose text it returns.
  static const char* get_vm_folder(uint32_t id, vkf_value_c& value);
  // The folder of the scenario: named after its "DescendantID" when Backward,
  // its "OriginalID" when Recovery, else its "ScenarioID".
  static const char* get_p2v_vm_folder(scenario_conf_c& conf, vkf_value_c& value);
  // Its text ("" when there is none).
  static std::string p2v_vm_folder_text(scenario_conf_c& conf);
  // A number of the scenario's own items as text, "0" when the scenario lacks it.
  static std::string scenario_number_text(scenario_conf_c& conf, uint32_t row);
  // Appends the skipped paths of one root directory of host h (root: its
  // path; null: the configuration's): the five system names, then each
  // "DirPath" entry of the master's directory at that position, beneath the
  // root. An entry that would leave the root is left out (traced).
  static void get_skipped_files(scenario_conf_c& conf, uint64_t host_index, uint64_t root_index,
                                std::vector<std::string>& list, const char* root = nullptr);
  // The same for every root directory position of the master.
  static void get_all_skipped_files(scenario_conf_c& conf, uint64_t host_index, std::vector<std::string>& list);
  // Inside the deduplication store ("System Volume Information/Dedup", any case).
  static bool is_in_skip_exception_list(const char* path);
  // "domain\\user" and "user@domain" give the user; anything else itself.
  static void strip_domain_prefix(const utl_stream_c& name, utl_stream_c& user);
  // A forced shutdown (or reboot) of this host; on ERROR_NOT_READY tried
  // again every 2 s, seconds / 2 attempts (at least one). True once started.
  static bool shutdown_server(bool reboot, uint32_t seconds);
  static constexpr uint32_t shutdown_retry_ms = 2000;

  // ----- the control-service file
  // The document "zk_control_services" of the list into out; always true.
  static bool write_cs_config_xml(const std::vector<p2v_cs_address_s>& list, utl_stream_c& out);
  // "<host root>/config_<Port>/control_service_config.xml", where the
  // notifier reads it (Port of the engine configuration, 25000 without one),
  // replaced whole; the folder must exist. False (traced) when not written.
  static bool save_cs_config_info(const std::vector<p2v_cs_address_s>& list);
  static std::string cs_config_path();

  // ----- guest systems by platform version
  // The guest code of an engine OS type (0 Windows 2000 to 13 Windows 2016; 17 for others).
  static int32_t get_guest_os_code(uint32_t os_type, bool is_32bit);
  // The '.'-separated decimal parts of text into version from element 0
  // (at most its size; a part beyond it is dropped); false when there is none.
  static bool parse_platform_version(std::vector<uint64_t>& version, const std::string& text);
  static bool is_os_supported_on_hyperv(int32_t code, uint64_t major, uint64_t minor);
  static bool is_os_supported_on_esx(int32_t code, uint64_t major, uint64_t minor, uint64_t build);
  static bool is_os_supported_on_xen(int32_t code, uint64_t major);
  static bool is_os_supported_on_ec2() { return true; }
  // The controller's question for a platform type (0 to 4) and version text.
  static bool is_os_supported(int32_t platform_type, const std::string& version_text, uint32_t os_type,
                              bool is_32bit);
};
