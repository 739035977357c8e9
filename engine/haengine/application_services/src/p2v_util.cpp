// The virtual-platform parameters of a full-system scenario.
#include "application_services/p2v_util.h"

#include <string>

#include "application_services/log_in_info.h"
#include "platform/utf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/vm_network_mapping.h"
#include "tlog/zktr.h"
#include "transport/z_message.h"
#include "utl/stream.h"

namespace {

constexpr uint32_t p2v_mode_recovery = 5;
constexpr uint32_t p2v_mode_backward = 6;
constexpr int32_t p2v_platform_hyperv = 0;
constexpr int32_t p2v_platform_ec2 = 4;

const char* const p2v_nic_texts[] = {"E1000", "E1000E", "VMXNET 2", "VMXNET 3", "SRIOV", "PCNet32"};
const char* const p2v_ebs_texts[] = {"gp2", "io1", "standard"};
const char* const p2v_instance_texts[] = {
    "t1.micro",    "m1.small",    "m1.large",    "m1.xlarge",   "m2.xlarge",  "m2.2xlarge", "m2.4xlarge",
    "c1.medium",   "c1.xlarge",   "m1.medium",   "cc1.4xlarge", "cc2.8xlarge", "cg1.4xlarge", "hi1.4xlarge",
    "t2.micro",    "t2.small",    "t2.medium",   "m3.medium",   "m3.large",   "m3.xlarge",  "m3.2xlarge",
    "c3.large",    "c3.xlarge",   "c3.2xlarge",  "c3.4xlarge",  "c3.8xlarge", "g2.2xlarge", "r3.large",
    "r3.xlarge",   "r3.2xlarge",  "r3.4xlarge",  "r3.8xlarge",  "i2.xlarge",  "i2.2xlarge", "i2.4xlarge",
    "i2.8xlarge",  "hs1.8xlarge", "c4.large",    "c4.xlarge",   "c4.2xlarge", "c4.4xlarge", "c4.8xlarge",
    "g2.8xlarge",  "cr1.8xlarge", "d2.xlarge",   "d2.2xlarge",  "d2.4xlarge", "d2.8xlarge"};
static_assert(sizeof p2v_instance_texts / sizeof *p2v_instance_texts == 48);

template <size_t N>
const char* p2v_table_text(const char* const (&table)[N], uint32_t value, const char* fallback) {
  return value < N ? table[value] : fallback;
}

std::u16string p2v_host_text(scenario_conf_c& conf, uint32_t row, uint64_t host) {
  return plat::utf8_to_utf16(conf.host_text(row, host));
}

int32_t p2v_host_number(scenario_conf_c& conf, uint32_t row, uint64_t host) {
  vkf_value_c v;
  conf.get_host_data(row, host, v);
  return v.lookup_failed() ? 0 : static_cast<int32_t>(v.as_int());
}

uint32_t p2v_host_enum(scenario_conf_c& conf, uint32_t row, uint64_t host, uint32_t (vkf_value_c::*as)()) {
  vkf_value_c v;
  conf.get_host_data(row, host, v);
  return (v.*as)();
}

std::u16string p2v_first_subnet(scenario_conf_c& conf, uint64_t host) {
  for (bool switchover : {true, false}) {
    network_mapping_list_c list;
    if (!conf.get_hyper_v_vm_network_mapping_list(list, switchover, host)) continue;
    for (network_mapping_s* m = list.first(); m; m = list.next())
      if (!m->replica_network_uuid.empty()) return plat::utf8_to_utf16(m->replica_network_uuid);
  }
  return {};
}

std::string p2v_narrow(const std::u16string& text) { return plat::utf16_to_utf8(text); }

std::u16string p2v_message_text(z_data_c& data, const char* key) {
  utl_stream_c text;
  if (!data.get_generic_value(key, text)) return {};
  return plat::utf8_to_utf16(std::string(text.c_str(), text.length()));
}

}  // namespace

int32_t p2v_util_c::convert_platform_type(int32_t type) { return type >= 0 && type <= 4 ? type : 5; }

const char* p2v_util_c::nic_type_text(uint32_t value) { return p2v_table_text(p2v_nic_texts, value, "E1000"); }

const char* p2v_util_c::ebs_volume_type_text(uint32_t value) { return p2v_table_text(p2v_ebs_texts, value, "gp2"); }

const char* p2v_util_c::instance_type_text(uint32_t value) {
  return p2v_table_text(p2v_instance_texts, value, "t2.small");
}

std::string p2v_util_c::get_vm_local_directory(scenario_conf_c& conf, uint64_t host_index) {
  vkf_value_c value;
  return conf.get_vm_local_directory(host_index, value);
}

bool p2v_util_c::_stored_log_in(const std::u16string& server, int32_t port, std::u16string& user,
                                std::u16string& password) {
  const std::string host = p2v_narrow(server), port_text = std::to_string(port);
  std::string u, p;
  log_in_info_c store;
  if (!store.find_entry_with_port(host.c_str(), port_text.c_str(), u, p)) return false;
  user = plat::utf8_to_utf16(u);
  password = plat::utf8_to_utf16(p);
  return true;
}

void p2v_util_c::get_virtual_platform_info(scenario_conf_c& conf, uint64_t h, p2v_platform_info_s& info) {
  ZKTR_ENTRY("p2v_util_c::get_virtual_platform_info");
  info.platform_type = convert_platform_type(static_cast<int32_t>(
      p2v_host_enum(conf, host_row::virtual_platform_type, h, &vkf_value_c::as_virtual_platform_type)));
  info.server = p2v_host_text(conf, host_row::virtual_platform, h);
  const uint32_t mode = conf.config_mode();
  const uint64_t appliance_host =
      mode == p2v_mode_recovery || mode == p2v_mode_backward ? scenario_conf_c::master_index : h;
  utl_stream_c ip;
  info.appliance = plat::utf8_to_utf16(conf.get_host_data_ip(appliance_host, ip));
  info.data_center = p2v_host_text(conf, host_row::dc_id, h);
  info.compute_resource = p2v_host_text(conf, host_row::host_server_id, h);
  info.host_system = p2v_host_text(conf, host_row::host_system_id, h);
  info.resource_pool = p2v_host_text(conf, host_row::resource_id, h);
  info.storage = p2v_host_text(conf, host_row::storage_id, h);
  info.storage_name = p2v_host_text(conf, host_row::vm_storage, h);
  info.thin_provisioning = conf.host_flag(host_row::is_provision, h);
  info.port = p2v_host_number(conf, host_row::virtual_platform_port, h);
  info.use_ssl = conf.host_flag(host_row::ssl_connection, h);
  info.preferred_vm_name = p2v_host_text(conf, host_row::virtual_machine_name, h);
  info.nic_type = plat::utf8_to_utf16(
      nic_type_text(p2v_host_enum(conf, host_row::network_adapter_type, h, &vkf_value_c::as_virtual_machine_nic_type)));

  vkf_value_c id;
  conf.get_scenario_data(scenario_row::scenario_id, id);
  ZKTR_PRINT(TR_DEBUG, "Get virtualization parameters from scenario [%u] for host [%d].\n", id.as_uint(),
             static_cast<int>(h));
  ZKTR_PRINT(TR_DEBUG,
             "[Server:%s;PlatformType:%d;PortNum:%d;SSLEnabled:%s;Appliance:%s;DataCenter:%s;ComputerResource:%s;"
             "HostSystem:%s;ResourcePool:%s;Storage:%s;ThinProvision:%s;PerferNameOfVM:%s;VMNicType:%s;"
             "LoginUserName:%s].",
             p2v_narrow(info.server).c_str(), info.platform_type, info.port, info.use_ssl ? "True" : "False",
             p2v_narrow(info.appliance).c_str(), p2v_narrow(info.data_center).c_str(),
             p2v_narrow(info.compute_resource).c_str(), p2v_narrow(info.host_system).c_str(),
             p2v_narrow(info.resource_pool).c_str(), p2v_narrow(info.storage).c_str(),
             info.thin_provisioning ? "True" : "False", p2v_narrow(info.preferred_vm_name).c_str(),
             p2v_narrow(info.nic_type).c_str(), p2v_narrow(info.user_name).c_str());

  if (info.platform_type == p2v_platform_ec2) {
    auto cloud = [&](uint64_t from) {
      info.server = p2v_host_text(conf, host_row::cloud_instance_id, from);
      info.user_name = p2v_host_text(conf, host_row::cloud_account, from);
      info.password = p2v_host_text(conf, host_row::cloud_region, from);
    };
    if (mode == p2v_mode_recovery) {
      cloud(scenario_conf_c::master_index);
    } else {
      cloud(h);
      if (mode == p2v_mode_backward && (info.server.empty() || info.user_name.empty() || info.password.empty()))
        cloud(scenario_conf_c::master_index);
    }
    info.subnet_id = p2v_first_subnet(conf, h);
    const uint32_t instance =
        p2v_host_enum(conf, host_row::cloud_instance_type, h, &vkf_value_c::as_cloud_instance_type);
    const uint32_t volume = p2v_host_enum(conf, host_row::ebs_volume_type, h, &vkf_value_c::as_ec2_ebs_volume_type);
    info.instance_type = plat::utf8_to_utf16(instance_type_text(instance));
    info.ebs_volume_type = plat::utf8_to_utf16(ebs_volume_type_text(volume));
    info.iops_ratio = p2v_host_number(conf, host_row::ebs_volume_iops_ratio, h);
    info.volume_encryption = conf.host_flag(host_row::ebs_volume_encryption, h);
    info.security_group = p2v_host_text(conf, host_row::cloud_security_group, h);
    info.private_ip_address = p2v_host_text(conf, host_row::cloud_private_ip_addr, h);
    // The region travels in the password field; it is no secret.
    ZKTR_PRINT(TR_DEBUG,
               "EC2 account %s, region %s, appliance instance ID %s, subnet ID %s, DNSRedirectIP %s, Instance:%s and "
               "the VM instance type %s, vol type %s (%d), encrypted: %d, security group %s, private ip %s\n",
               p2v_narrow(info.user_name).c_str(), p2v_narrow(info.password).c_str(), p2v_narrow(info.server).c_str(),
               p2v_narrow(info.subnet_id).c_str(), p2v_narrow(info.dns_redirect_ip).c_str(),
               p2v_narrow(info.cloud_instance).c_str(), p2v_narrow(info.instance_type).c_str(),
               p2v_narrow(info.ebs_volume_type).c_str(), static_cast<int>(volume), info.volume_encryption ? 1 : 0,
               p2v_narrow(info.security_group).c_str(), p2v_narrow(info.private_ip_address).c_str());
    return;
  }
  if (info.platform_type == p2v_platform_hyperv) return;
  _stored_log_in(info.server, info.port, info.user_name, info.password);
}

void p2v_util_c::write_virtual_platform_info(z_data_c& data, const p2v_platform_info_s& info) {
  data.add_generic_value("virtual_platform", static_cast<int>(info.platform_type));
  data.add_generic_value("virtual_server", p2v_narrow(info.server).c_str());
  data.add_generic_value("platform_port", static_cast<int>(info.port));
  data.add_generic_value("appliance", p2v_narrow(info.appliance).c_str());
  data.add_generic_value("storage", p2v_narrow(info.storage).c_str());
  data.add_generic_value("storage_name", p2v_narrow(info.storage_name).c_str());
  data.add_generic_value("resource_pool", p2v_narrow(info.resource_pool).c_str());
  data.add_generic_value("datacenter", p2v_narrow(info.data_center).c_str());
  data.add_generic_value("host", p2v_narrow(info.compute_resource).c_str());
  data.add_generic_value("host_system", p2v_narrow(info.host_system).c_str());
  data.add_generic_value("prefer_name", p2v_narrow(info.preferred_vm_name).c_str());
  data.add_generic_value("ori_thin_provision", info.thin_provisioning);
  data.add_generic_value("platform_use_ssl", info.use_ssl);
  if (info.platform_type != p2v_platform_ec2) return;
  // The record filled from a scenario holds the three in user, server and
  // password; one read from a message holds them in both places.
  auto either = [](const std::u16string& cloud, const std::u16string& placed) {
    return p2v_narrow(cloud.empty() ? placed : cloud);
  };
  data.add_generic_value("platform_cloud_account", either(info.cloud_account, info.user_name).c_str());
  data.add_generic_value("platform_cloud_instance", either(info.cloud_instance, info.server).c_str());
  data.add_generic_value("platform_cloud_region", either(info.cloud_region, info.password).c_str());
}

void p2v_util_c::read_virtual_platform_info(z_data_c& data, p2v_platform_info_s& info) {
  ZKTR_ENTRY("p2v_util_c::read_virtual_platform_info");
  int type = 5;
  data.get_generic_value("virtual_platform", type);
  info.platform_type = convert_platform_type(type);
  info.server = p2v_message_text(data, "virtual_server");
  info.appliance = p2v_message_text(data, "appliance");
  info.storage = p2v_message_text(data, "storage");
  info.storage_name = p2v_message_text(data, "storage_name");
  info.resource_pool = p2v_message_text(data, "resource_pool");
  info.data_center = p2v_message_text(data, "datacenter");
  info.compute_resource = p2v_message_text(data, "host");
  info.host_system = p2v_message_text(data, "host_system");
  info.preferred_vm_name = p2v_message_text(data, "prefer_name");
  int port = info.port;
  data.get_generic_value("platform_port", port);
  info.port = port;
  data.get_generic_value("platform_use_ssl", info.use_ssl);
  if (info.platform_type == p2v_platform_ec2) {
    info.cloud_account = p2v_message_text(data, "platform_cloud_account");
    info.cloud_instance = p2v_message_text(data, "platform_cloud_instance");
    info.cloud_region = p2v_message_text(data, "platform_cloud_region");
    info.server = info.cloud_instance;
    info.user_name = info.cloud_account;
    info.password = info.cloud_region;
    return;
  }
  if (info.platform_type != p2v_platform_hyperv) _stored_log_in(info.server, info.port, info.user_name, info.password);
}
