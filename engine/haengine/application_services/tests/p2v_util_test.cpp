// The virtual-platform parameters of a full-system scenario.
#include "application_services/p2v_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "application_services/log_in_info.h"
#include "builtin_scenario_support.h"
#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "platform/utf.h"
#include "remove_tree.h"
#include "scenario_conf/vkf_value.h"
#include "transport/z_message.h"
#include "utl/stream.h"

namespace {

using builtin_scenario::data;

constexpr uint32_t regular_mode = 1, recovery_mode = 5, backward_mode = 6;

std::string cloud(const std::string& account, const std::string& instance, const std::string& region) {
  return data("CloudAccount", account, "String") + data("CloudInstanceID", instance, "String") +
         data("CloudRegion", region, "String");
}

// Host 1 and its replica 2 on the platform; replica_cloud: host 2's cloud values.
std::string platform_scenario(const std::string& platform, const std::string& replica_cloud) {
  const std::string specific =
      "<object label=\"SpecificReplicaProps\" id=\"150\">" +
      data("VirtualPlatformType", platform, "VirtualPlatformType") + data("VirtualPlatform", "esx.test", "String") +
      data("VirtualPlatformPort", "443", "Number") + data("SSLConnection", "True", "Bool") +
      data("DC_id", "dc-1", "String") + data("host_server_id", "cr-1", "String") +
      data("host_system_id", "hs-1", "String") + data("resource_id", "rp-1", "String") +
      data("storage_id", "ds-1", "String") + data("VMStorage", "datastore1", "String") +
      data("IsProvision", "True", "Bool") + data("VirtualMachineName", "vm-of-h1", "String") +
      data("NetworkAdapterType", "VMXNET3", "VirtualMachineNICType") +
      data("VMLocalDirectory", "D:/vms", "String") + data("CloudInstanceType", "ec2_m1_large", "CloudInstanceType") +
      data("EBSVolumeType", "io1", "EC2EBSVolumeType") + data("EBSVolumeIOPSRatio", "12", "Number") +
      data("CloudSecurityGroup", "sg-1", "String") + "</object>";
  return builtin_scenario::scenario(
      data("ScenarioID", "41", "Number"),
      builtin_scenario::node(1, cloud("acct-1", "i-1", "eu-1"),
                             builtin_scenario::node(2, data("Data_IP", "192.168.7.2", "IPAddr") + replica_cloud, specific)));
}

class p2v_parameters : public builtin_scenario::fixture_c {
 protected:
  void load_platform(const std::string& platform, uint32_t mode, const std::string& replica_cloud = "") {
    load(platform_scenario(platform, replica_cloud), 2);
    conf->set_header(mode, 1, 11, false);
  }
  p2v_platform_info_s info_of(uint64_t host) {
    p2v_platform_info_s info;
    p2v_util_c::get_virtual_platform_info(*conf, host, info);
    return info;
  }
  static bool store_opened() { return ::access(plat::host_path("vm").c_str(), F_OK) == 0; }
};

std::string p2v_text(const std::u16string& s) { return plat::utf16_to_utf8(s); }

}  // namespace

TEST_F(p2v_parameters, FromTheScenarioAndTheStoredLogIns) {
  // An entry stored before ports were kept.
  unsigned char key[plat::protected_value_key_size];
  ASSERT_TRUE(plat::protected_value_first_key(key));
  utl_stream_c stored;
  ASSERT_TRUE(aes_encrypt_to_base64(6, "esx-pw", stored, key));
  plat::make_dirs(plat::host_path("vm"));
  std::ofstream(log_in_info_c::file_path()) << "<LOG_IN_ENTRIES version=\"1.1\"><LOG_IN_ENTRY HOST=\"esx.test\" "
                                               "USER_NAME=\"root\" PASSWORD=\"" << stored.c_str() << "\"/></LOG_IN_ENTRIES>";
  load_platform("Esx", regular_mode);
  const p2v_platform_info_s info = info_of(2);
  EXPECT_EQ(info.platform_type, 1);
  EXPECT_EQ(p2v_text(info.server), "esx.test");
  EXPECT_EQ(p2v_text(info.appliance), "192.168.7.2");
  EXPECT_EQ(p2v_text(info.data_center) + p2v_text(info.compute_resource) + p2v_text(info.host_system) + p2v_text(info.resource_pool) +
                p2v_text(info.storage) + p2v_text(info.storage_name) + p2v_text(info.preferred_vm_name),
            "dc-1cr-1hs-1rp-1ds-1datastore1vm-of-h1");
  EXPECT_TRUE(info.thin_provisioning);
  EXPECT_TRUE(info.use_ssl);
  EXPECT_EQ(info.port, 443);
  EXPECT_EQ(p2v_text(info.nic_type), "VMXNET 3");
  EXPECT_EQ(p2v_text(info.user_name) + "/" + p2v_text(info.password), "root/esx-pw");
  EXPECT_EQ(p2v_text(info.instance_type), "");  // EC2 only
  // The entry now carries its port.
  log_in_info_c store;
  std::string host, port, user, password;
  ASSERT_TRUE(store.get_entry(0, host, port, user, password));
  EXPECT_EQ(port, "443");
}

TEST_F(p2v_parameters, EdgeCasesOfTheScenario) {
  struct row_s {
    const char* name;
    const char* platform;
    uint32_t mode;
    std::string replica_cloud;
    std::function<void(const p2v_platform_info_s&)> check;
    bool store_opened;
  } rows[] = {
      {"an unknown platform is none, and its server's log-in is looked up", "Bogus", regular_mode, "",
       [](const p2v_platform_info_s& i) {
         EXPECT_EQ(i.platform_type, 5);
         EXPECT_EQ(p2v_text(i.user_name), "");
       },
       true},
      {"Recovery takes host 1's appliance and cloud values", "EC2", recovery_mode, cloud("acct-2", "i-2", "eu-2"),
       [](const p2v_platform_info_s& i) {
         EXPECT_EQ(i.platform_type, 4);
         EXPECT_EQ(p2v_text(i.appliance), "10.0.0.1");
         EXPECT_EQ(p2v_text(i.server) + "," + p2v_text(i.user_name) + "," + p2v_text(i.password), "i-1,acct-1,eu-1");
         EXPECT_EQ(p2v_text(i.instance_type) + "," + p2v_text(i.ebs_volume_type), "m1.large,io1");
         EXPECT_EQ(i.iops_ratio, 12);
         EXPECT_EQ(p2v_text(i.security_group), "sg-1");
       },
       false},
      {"Backward EC2 without a region takes host 1's three", "EC2", backward_mode, cloud("acct-2", "i-2", ""),
       [](const p2v_platform_info_s& i) {
         EXPECT_EQ(p2v_text(i.appliance), "10.0.0.1");
         EXPECT_EQ(p2v_text(i.server) + "," + p2v_text(i.user_name) + "," + p2v_text(i.password), "i-1,acct-1,eu-1");
       },
       false},
      {"Backward EC2 with all three keeps the replica's", "EC2", backward_mode, cloud("acct-2", "i-2", "eu-2"),
       [](const p2v_platform_info_s& i) {
         EXPECT_EQ(p2v_text(i.server) + "," + p2v_text(i.user_name) + "," + p2v_text(i.password), "i-2,acct-2,eu-2");
       },
       false},
      {"Regular EC2 reads the replica", "EC2", regular_mode, cloud("acct-2", "i-2", "eu-2"),
       [](const p2v_platform_info_s& i) {
         EXPECT_EQ(p2v_text(i.appliance), "192.168.7.2");
         EXPECT_EQ(p2v_text(i.server), "i-2");
       },
       false},
      {"Hyper-V has no credentials", "HyperV", regular_mode, "",
       [](const p2v_platform_info_s& i) {
         EXPECT_EQ(i.platform_type, 0);
         EXPECT_EQ(p2v_text(i.user_name) + p2v_text(i.password), "");
       },
       false},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    ha_test::remove_tree(plat::host_path("vm"));
    load_platform(r.platform, r.mode, r.replica_cloud);
    r.check(info_of(2));
    EXPECT_EQ(store_opened(), r.store_opened);
  }
}

TEST_F(p2v_parameters, TheLocalDirectoryIsHyperVs) {
  for (const char* platform : {"HyperV", "Esx", "EC2", "Bogus"}) {
    SCOPED_TRACE(platform);
    load_platform(platform, regular_mode);
    const bool kept = std::string(platform) == "HyperV" || std::string(platform) == "Bogus";
    EXPECT_EQ(p2v_util_c::get_vm_local_directory(*conf, 2), kept ? "D:/vms" : "");
  }
}

TEST(p2v_tables, EnumerationTextsAndPlatformTypes) {
  EXPECT_STREQ(p2v_util_c::nic_type_text(2), "VMXNET 2");
  EXPECT_STREQ(p2v_util_c::nic_type_text(6), "E1000");
  EXPECT_STREQ(p2v_util_c::ebs_volume_type_text(2), "standard");
  EXPECT_STREQ(p2v_util_c::ebs_volume_type_text(3), "gp2");
  EXPECT_STREQ(p2v_util_c::instance_type_text(0), "t1.micro");
  EXPECT_STREQ(p2v_util_c::instance_type_text(47), "d2.8xlarge");
  EXPECT_STREQ(p2v_util_c::instance_type_text(48), "t2.small");
  for (int32_t t : {-1, 0, 4, 5, 99}) EXPECT_EQ(p2v_util_c::convert_platform_type(t), t >= 0 && t <= 4 ? t : 5);
  const p2v_platform_info_s fresh;
  EXPECT_EQ(fresh.platform_type, 5);
  EXPECT_EQ(fresh.iops_ratio, 30);
  EXPECT_FALSE(fresh.volume_encryption);
}

class p2v_message : public host_root_fixture {};

TEST_F(p2v_message, WrittenAndReadBack) {
  ASSERT_TRUE(log_in_info_c::save_password("srv", "8443", "admin", "srv-pw"));
  for (int32_t type = 0; type <= 5; ++type) {
    SCOPED_TRACE(type);
    p2v_platform_info_s info;
    info.platform_type = type;
    info.server = u"srv";
    info.appliance = u"10.1.1.1";
    info.storage = u"ds";
    info.storage_name = u"datastore";
    info.resource_pool = u"rp";
    info.data_center = u"dc";
    info.compute_resource = u"cr";
    info.host_system = u"hs";
    info.preferred_vm_name = u"vm\u00e9";
    info.port = 8443;
    info.use_ssl = true;
    if (type == 4) {
      info.cloud_account = info.user_name = u"acct";
      info.cloud_instance = info.server = u"i-9";
      info.cloud_region = info.password = u"eu-9";
    } else if (type != 0) {
      info.user_name = u"admin";  // from the store on reading
      info.password = u"srv-pw";
    }
    z_data_c message;
    p2v_util_c::write_virtual_platform_info(message, info);
    EXPECT_EQ(message.get_generic_value("platform_cloud_account"), type == 4);
    EXPECT_TRUE(message.get_generic_value("ori_thin_provision"));
    p2v_platform_info_s back;
    p2v_util_c::read_virtual_platform_info(message, back);
    EXPECT_EQ(back, info);
  }
  // EC2 without its cloud keys, and a message without a platform.
  z_data_c ec2;
  ec2.add_generic_value("virtual_platform", 4);
  ec2.add_generic_value("virtual_server", "srv");
  p2v_platform_info_s back;
  p2v_util_c::read_virtual_platform_info(ec2, back);
  EXPECT_EQ(back.platform_type, 4);
  EXPECT_EQ(p2v_text(back.server) + p2v_text(back.user_name) + p2v_text(back.password), "");
  z_data_c empty;
  p2v_platform_info_s none;
  p2v_util_c::read_virtual_platform_info(empty, none);
  EXPECT_EQ(none, p2v_platform_info_s());
}
