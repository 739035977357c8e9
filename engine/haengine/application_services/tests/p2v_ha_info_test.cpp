// The full-system record "P2V_root": its defaults, its form written and read
// back, the reader's rules, and init over the controller.
#include "application_services/p2v_ha_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "application_services/ha_info.h"
#include "application_services/p2v_util.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// The element written under a fresh parent, as text.
std::string p2v_rec_written(p2v_ha_info_c& record) {
  xml_tree_c tree(new xml_item_c("parent"));
  EXPECT_TRUE(record.save_to_xml(tree.root()));
  utl_stream_c text;
  tree.save_to_stream(text, false);
  return std::string(text.c_str(), text.length());
}

bool p2v_rec_read(p2v_ha_info_c& record, const std::string& text) {
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true)) return false;
  return record.read_from_xml(tree.root());
}

p2v::host_ha_info_s p2v_rec_full() {
  p2v::host_ha_info_s r;
  r.is_first_run = false;
  r.cpu_number = 8;
  r.total_memory_size = 17179869184;
  r.memory_size = 8589934592;
  r.free_disks_num = 3;
  r.free_storage_size = 5000000000;
  r.existed_size = 77;
  r.max_file_size = 2199023255552;
  r.is_appliance_in_server = true;
  r.switchover_vm_state = -2;
  r.x64os_support_available = true;
  p2v::adapter_info a;
  a.use_dhcp = true;
  a.adapter_id = u"{A1}";
  a.adapter_name = u"Ethernet é";
  a.mac_address = u"00-15-5D-01-02-03";
  a.gateways = {u"10.0.0.254"};
  a.ip_addresses = {u"10.0.0.5", u"10.0.0.6"};
  a.subnet_masks = {u"255.255.255.0", u"255.255.255.0"};
  a.dns_servers = {u"10.0.0.1"};
  a.wins_primary = u"10.0.0.2";
  r.adapters = {a, p2v::adapter_info{}};
  p2v::volume_info v;
  v.name = u"\\\\?\\Volume{1}";
  v.drive_letter = u"C:";
  v.label = u"Système";
  v.total_size = 107374182400;
  v.used_size = 53687091200;
  v.cluster_size = 4096;
  v.fs_type = 4;
  v.is_boot = v.is_system = true;
  v.disk_indexes = {2};
  v.has_dedup_metadata = true;
  r.volumes = {v};
  r.platform = 1;
  r.platform_version = "6.7.0";
  r.sys_os_version = 11;
  r.is_64bit_os = r.is_uefi_supported = r.is_uefi_boot = r.is_dedup_supported = r.is_vm_os_uefi_boot = true;
  r.hal = 3;
  r.hal_desc = "ACPI x64";
  r.os_version = "6.3.9600";
  r.smss_version = "6.3.9600.17031";
  r.vm_default_folder = "D:\\VMs";
  r.virtualmachine_setting = "<s/>";
  r.disks = {{2, 107374182400, "AB12CD34"}, {5, 1, ""}};
  r.is_service_good = false;
  r.is_remote_desktop_enabled = true;
  r.is_dotnet35_or_above_installed = false;
  r.is_kb3071740_installed = true;
  r.error_services = {"Spooler", "W32Time"};
  r.prefer_name_vm_exist = true;
  r.prefer_name_vm_identity = "vm-42";
  r.error_code = 1234;
  r.error_message = "it \"failed\" <here>";
  return r;
}

// A controller that answers as scripted and records how it was made.
struct p2v_rec_controller_c : p2v_controller_i {
  bool initialised = true, fills = true;
  int32_t error = 0;
  bool is_initialized() override { return initialised; }
  int32_t get_last_error() override { return error; }
  std::string get_last_error_message() override { return "controller says no"; }
  std::string get_platform_name() override { return "Amazon EC2 eu-west-1"; }
  bool uni_host_ha_info(bool local, p2v::host_ha_info_s& info) override {
    info.cpu_number = local ? 4 : 16;
    if (!fills) info.platform = 4;
    return fills;
  }
  bool uni_host_restore_info(const std::string& snapshot, p2v::host_ha_info_s& info, bool bmr) override {
    info.os_version = snapshot + (bmr ? " bmr" : "");
    return fills;
  }
};

struct p2v_rec_controllers_c : p2v_controllers_i {
  p2v_rec_controller_c script;
  std::string made;  // "bare 41/2", "platform 41/2 <folder>", "restore 41/1 <folder>"
  std::unique_ptr<p2v_controller_i> new_controller(const std::string& scenario, uint64_t host_index,
                                                   const std::string* vm_folder, const p2v_platform_info_s* platform,
                                                   bool bare) override {
    made = (bare ? "bare " : "platform ") + scenario + "/" + std::to_string(host_index) +
           (vm_folder && platform ? " " + *vm_folder : "");
    return std::make_unique<p2v_rec_controller_c>(script);
  }
  std::unique_ptr<p2v_controller_i> new_dr_controller(const std::string& scenario, uint64_t host_index,
                                                      const std::string& vm_folder,
                                                      const p2v_platform_info_s&) override {
    made = "restore " + scenario + "/" + std::to_string(host_index) + " " + vm_folder;
    return std::make_unique<p2v_rec_controller_c>(script);
  }
};

bool p2v_rec_holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(p2v_ha_record, FreshRecordWritesItsDefaults) {
  p2v_ha_info_c record;
  const std::string text = p2v_rec_written(record);
  for (const char* part :
       {"<P2V_root type=\"P2V_root\" P2V_is_first_run=\"True\"", "P2V_max_file_size=\"9223372036854775807\"",
        "P2V_Platform=\"5\"", "P2V_is_service_good=\"True\"", "p2v_is_dotnet35_or_above_installed=\"True\"",
        "<P2V_adapter_nodes type=\"P2V_adapter_nodes\"", "<P2V_volume_nodes type=\"P2V_volume_nodes\" os=\"windows\"",
        "<P2V_disk_nodes type=\"P2V_disk_nodes\"", "<P2V_error_services_nodes type=\"P2V_error_services_nodes\"",
        "<error_code value=\"0\" message=\"\""})
    EXPECT_TRUE(p2v_rec_holds(text, part)) << part << "\n" << text;
}

TEST(p2v_ha_record, FullRecordReadsBackEqual) {
  p2v_ha_info_c record;
  record.info = p2v_rec_full();
  const std::string text = p2v_rec_written(record);
  EXPECT_TRUE(p2v_rec_holds(text, "<P2V_volume os=\"windows\" is_lvm=\"False\" type=\"P2V_volume\""));
  EXPECT_TRUE(p2v_rec_holds(text, "<P2V_adapter_ip type=\"P2V_adapter_ip\" P2V_adapter_ip_value=\"10.0.0.6\""));
  p2v_ha_info_c back;
  ASSERT_TRUE(p2v_rec_read(back, text)) << text;
  EXPECT_TRUE(back.info == record.info) << p2v_rec_written(back) << "\n" << text;

  // A volume without disk indexes reads back with index 0; LVM is never read.
  record.info.volumes[0].disk_indexes.clear();
  record.info.volumes[0].is_lvm = true;
  ASSERT_TRUE(p2v_rec_read(back, p2v_rec_written(record)));
  EXPECT_EQ(back.info.volumes[0].disk_indexes, std::vector<uint64_t>{0});
  EXPECT_FALSE(back.info.volumes[0].is_lvm);
}

TEST(p2v_ha_record, ReaderTakesWhatIsThereAndStopsAtAMissingList) {
  p2v_ha_info_c record;
  record.info.platform = 2;
  record.info.hal = 7;
  record.info.platform_version = "kept";
  const std::string lists = "<P2V_adapter_nodes><P2V_adapter P2V_adapter_dns_use_dhcp=\"true\"/></P2V_adapter_nodes>"
                            "<P2V_volume_nodes><P2V_volume P2V_volume_name=\"v\"/></P2V_volume_nodes>";
  // No disk list: false, with the adapters and volumes read; a 16-bit processor count.
  EXPECT_FALSE(p2v_rec_read(record, "<a><P2V_root P2V_cpu_number=\"65537\" P2V_Platform=\"\">" + lists +
                                        "</P2V_root></a>"));
  EXPECT_EQ(record.info.cpu_number, 1);
  EXPECT_EQ(record.info.platform, 2);
  EXPECT_EQ(record.info.hal, 7);
  EXPECT_EQ(record.info.platform_version, "kept");
  EXPECT_FALSE(record.info.is_first_run);
  ASSERT_EQ(record.info.adapters.size(), 1u);
  EXPECT_TRUE(record.info.adapters[0].dns_use_dhcp);
  EXPECT_FALSE(record.info.adapters[0].use_dhcp);
  ASSERT_EQ(record.info.volumes.size(), 1u);
  EXPECT_TRUE(record.info.volumes[0].disk_indexes.empty());

  // Complete, with an error element without value: code 0, the message read.
  record.info.error_code = 9;
  EXPECT_TRUE(p2v_rec_read(record, "<P2V_root P2V_Platform=\"3\">" + lists +
                                       "<P2V_disk_nodes><P2V_disk P2V_disk_signature=\"s\"/></P2V_disk_nodes>"
                                       "<P2V_error_services_nodes/><error_code message=\"m\"/></P2V_root>"));
  EXPECT_EQ(record.info.platform, 3);
  EXPECT_EQ(record.info.error_code, 0);
  EXPECT_EQ(record.info.error_message, "m");
  ASSERT_EQ(record.info.disks.size(), 1u);
  EXPECT_EQ(record.info.disks[0].index, 0u);
  EXPECT_FALSE(record.info.is_service_good);

  // No element at all: false, the record untouched.
  EXPECT_FALSE(p2v_rec_read(record, "<a><b/></a>"));
  EXPECT_EQ(record.info.disks.size(), 1u);
}

TEST(p2v_ha_record, InitAsksTheControllerOfItsMode) {
  const p2v_platform_info_s platform;
  vkf_value_c folder_value;
  const std::string folder = p2v_util_c::get_vm_folder(41, folder_value);
  struct case_s {
    uint64_t host;
    bool restore, reverse, source;
    std::string made;
    int32_t cpus;
  } cases[] = {
      {2, false, false, true, "bare 41/2", 4},
      {2, false, false, false, "platform 41/2 " + folder, 16},
      {1, true, false, false, "restore 41/1 " + folder, 0},
      {1, true, true, false, "bare 41/1", 4},
      {2, true, false, false, "platform 41/2 " + folder, 16},
  };
  for (const case_s& c : cases) {
    p2v_rec_controllers_c controllers;
    p2v_ha_info_c record;
    record.set_controllers(&controllers);
    EXPECT_TRUE(record.init(41, c.host, c.restore, true, c.reverse, platform, c.source, "snap-1")) << c.made;
    EXPECT_EQ(controllers.made, c.made);
    EXPECT_EQ(record.info.cpu_number, c.cpus) << c.made;
    if (c.made.rfind("restore", 0) == 0) EXPECT_EQ(record.info.os_version, "snap-1 bmr");
  }

  // Failures end in the record's error; an EC2 replica platform gives 17 and its name.
  p2v_rec_controllers_c controllers;
  controllers.script.initialised = false;
  controllers.script.error = 3001;
  p2v_ha_info_c record;
  record.set_controllers(&controllers);
  {
    trace_capture_c trace;
    EXPECT_FALSE(record.init(41, 2, false, false, false, platform, false, ""));
    EXPECT_TRUE(trace.holds("Fail to initialize p2v_controller (without load configuration)"));
  }
  EXPECT_EQ(record.info.error_code, 3001);
  controllers.script.initialised = true;
  controllers.script.fills = false;
  controllers.script.error = 3002;
  {
    trace_capture_c trace;
    EXPECT_FALSE(record.init(41, 2, false, false, false, platform, true, ""));
    EXPECT_TRUE(trace.holds("Cannot initiate p2v HA information: controller says no"));
  }
  EXPECT_EQ(record.info.error_code, 3002);
  EXPECT_FALSE(record.init(41, 2, false, false, false, platform, false, ""));
  EXPECT_EQ(record.info.error_code, 17);
  EXPECT_EQ(record.info.error_message, "Amazon EC2 eu-west-1");
}

TEST(p2v_ha_record, WithoutAControllerTheHostDocumentCarriesTheDefaultsAndTheError) {
  // What the program does today: the host document's full-system record has no controller to ask.
  ha_info_c info;
  info.server_type = 11;
  {
    trace_capture_c trace;
    EXPECT_FALSE(info.p2v_record.init(41, 2, false, false, false, p2v_platform_info_s{}, false, ""));
    EXPECT_TRUE(trace.holds("Fail to initialize p2v_controller (without load configuration)"));
  }
  xml_tree_c tree(new xml_item_c("reply"));
  info.save_to_xml(tree.root());
  utl_stream_c text;
  tree.save_to_stream(text, false);
  const std::string doc(text.c_str(), text.length());
  EXPECT_TRUE(p2v_rec_holds(doc, "P2V_max_file_size=\"9223372036854775807\"")) << doc;
  EXPECT_TRUE(p2v_rec_holds(doc, "P2V_Platform=\"5\""));
  EXPECT_TRUE(p2v_rec_holds(doc, "<error_code value=\"50\" message=\"" +
                                     std::string(p2v_ha_info_c::no_controller_text) + "\""));
  p2v_ha_info_c back;
  ASSERT_TRUE(back.read_from_xml(tree.root()));
  EXPECT_EQ(back.info.error_code, p2v_ha_info_c::no_controller_error);
  EXPECT_EQ(back.info.max_file_size, INT64_MAX);
}
