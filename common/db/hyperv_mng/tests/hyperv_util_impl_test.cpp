// The generation's implementation chosen by the host's OS code, a scenario's
// machine registered from its files in each generation's way, and the
// second generation's adapters listed, moved and removed in the CIM
// repository stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "builtin_scenario_support.h"
#include "env_scope.h"
#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv_ar.h"
#include "hyperv_mng/hyperv_switchover.h"
#include "platform/accounts.h"
#include "platform/volumes.h"
#include "utl/config.h"
#include "hyperv_mng/hyperv_mng.h"
#include "hyperv_mng/hyperv_util_impl.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_value.h"
#include "sleep_recorder.h"
#include "trace_capture_scope.h"

namespace {

using namespace hv_test;

constexpr const char* reg_vm = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";

std::string ui_item(const std::string& label, const std::string& val, const std::string& type) {
  return "<data label=\"" + label + "\" val=\"" + val + "\" type=\"" + type + "\"/>";
}
std::string ui_no_filter(const char* label) {
  return std::string("<object label=\"") + label + "\" id=\"500\" status=\"True\">" + ui_item("ExcludeFilter", "True", "Bool") +
         "<data label=\"ListFilters\" val=\"String\" type=\"MultiEntry\"></data></object>";
}
std::string ui_root_dir(const std::string& path, int id) {
  return "<object label=\"RootDir\" id=\"3010\">" + ui_item("Path", path, "FullPath") + ui_item("ID", std::to_string(id), "Number") +
         ui_item("MatchAllKidsVolume", "True", "Bool") + ui_item("DBdir", "False", "Bool") + ui_no_filter("FileRegExpr") +
         ui_no_filter("DirRegExpr") + ui_no_filter("DirPath") + "</object>";
}
std::string ui_host_node(int index, const std::string& roots, const std::string& inner = "") {
  const std::string n = std::to_string(index);
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         ui_item("Host", "h" + n, "String") + ui_item("IP", "10.0.0." + n, "IPAddr") + ui_item("Index", n, "Number") +
         "</object><data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\">" + roots + "</data>" + inner +
         "</object>";
}
std::string ui_vm_object(const std::string& definition) {
  return std::string("<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
                     "<data type=\"db_root\" name=\"r\"><data type=\"VirtualMachine\" name=\"") +
         reg_vm + "\" UUID=\"" + reg_vm + "\" checked=\"True\"><data type=\"vm_definition_path\" path=\"" + definition +
         "\"/><data type=\"vm_snapshot_path\" path=\"c:/vms/vm1/Snapshots\"/><data type=\"vm_VHD\"></data></data></data>"
         "</object></object>";
}

class hyperv_util_impl_test : public hyperv_fixture {
 protected:
  void SetUp() override {
    hyperv_fixture::SetUp();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
    plat::make_dirs(_root + "/drives/C/ProgramData/Microsoft/Windows/Hyper-V/Virtual Machines");
    plat::make_dirs(_root + "/drives/C/ProgramData/Microsoft/Windows/Hyper-V/Snapshots");
    plat::make_dirs(_root + "/drives/C/vms/vm1/virtual machines");
  }
  void TearDown() override {
    conf.reset();
    scenario_conf_env().index_tables = nullptr;
    hyperv_fixture::TearDown();
  }
  // Master roots c:/vms (3) and c:/zero (0); the replica's as given.
  void load(const std::string& replica_vms, const std::string& replica_zero, uint32_t mode = VKF_MODE_REGULAR,
            uint32_t product = VKF_PRODUCT_HA, bool ar = false) {
    const std::string text =
        "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">" + ui_item("ScenarioName", "Alpha", "String") +
        _scenario_lists +
        ui_vm_object(_definition) +
        "<title label=\"ReplicationTree\">" +
        ui_host_node(1, ui_root_dir("c:/vms", 3) + ui_root_dir("c:/zero", 0),
                  ui_host_node(2, ui_root_dir(replica_vms, 3) + ui_root_dir(replica_zero, 0))) +
        "</title></object>";
    auto* tree = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(tree->load_from_text(text.c_str())) << text;
    conf = std::make_unique<scenario_conf_c>(tree);
    ASSERT_EQ(conf->_build_host_tree(nullptr), 2u);
    conf->set_header(mode, product, 7, ar);
  }
  std::string definition_file() const {
    return _root + "/drives/C/vms/vm1/virtual machines/" + std::string(reg_vm) + ".xml";
  }
  std::string link_file() const {
    return _root + "/drives/C/ProgramData/Microsoft/Windows/Hyper-V/Virtual Machines/" + std::string(reg_vm) + ".XML";
  }
  static bool is_link(const std::string& p) { return std::filesystem::is_symlink(p); }
  std::unique_ptr<scenario_conf_c> conf;
  std::string _scenario_lists;
  std::string _definition = std::string("c:/vms/vm1/virtual machines/") + reg_vm + ".xml";
  env_scope_c _program_data{"ProgramData", "C:\\ProgramData"};
};

}  // namespace

TEST_F(hyperv_util_impl_test, the_generation_chosen_by_the_os_code) {
  const struct {
    int32_t os;
    bool v2;
  } rows[] = {{0, false}, {6, false}, {8, false}, {10, false}, {11, true}, {12, true}, {13, true}, {14, false}};
  for (const auto& r : rows) {
    hyperv_mng_util_c util(connect(r.v2), r.os);
    ASSERT_NE(util.impl, nullptr);
    EXPECT_EQ(dynamic_cast<hyperv_util_v2_impl*>(util.impl.get()) != nullptr, r.v2) << r.os;
    EXPECT_EQ(dynamic_cast<hyperv_util_v1_impl*>(util.impl.get()) != nullptr, !r.v2) << r.os;
  }
}

TEST_F(hyperv_util_impl_test, the_machines_folder_and_network_texts) {
  const struct {
    const char* definition;
    const char* folder;
  } folders[] = {
      {"D:\\VMs\\web\\Virtual Machines\\A1.xml", "D:\\VMs\\web"},
      {"D:\\VMs\\\\web\\Virtual Machines\\A1.xml", "D:\\VMs\\web"},
      {"\\\\srv\\share\\vm\\A1.xml", "srv\\share"},
      {"D:\\A1.xml", ""},
      {"", ""},
  };
  for (const auto& f : folders) EXPECT_EQ(hyperv_util_v1_impl::vm_folder_of(f.definition), f.folder) << f.definition;
  EXPECT_EQ(hyperv_util_v2_impl::network_parts("S1@@Microsoft:X\\Y@@00155D010203"),
            (std::vector<std::string>{"S1", "Microsoft:X\\Y", "00155D010203"}));
  EXPECT_EQ(hyperv_util_v2_impl::network_parts("@S1@@"), std::vector<std::string>{"S1"});
  EXPECT_EQ(hyperv_util_v2_impl::network_parts(""), std::vector<std::string>{});
}

// The second generation's pairs: roots differing between the two hosts (case
// aside), from the other host onto this one; reversed for the test of a
// replica.
TEST_F(hyperv_util_impl_test, the_root_pairs_of_the_second_generation) {
  // A replication scenario's assured-recovery test keeps the caller's host.
  load("D:/Rep/VMs", "C:/ZERO", VKF_MODE_REGULAR, VKF_PRODUCT_DR, true);
  std::vector<root_dir_pair_s> pairs = hyperv_util_v2_impl::root_pairs(*conf, false, 2);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].old_root, "D:/Rep/VMs");
  EXPECT_EQ(pairs[0].new_root, "c:/vms");
  pairs = hyperv_util_v2_impl::root_pairs(*conf, true, 2);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].old_root, "c:/vms");
  EXPECT_EQ(pairs[0].new_root, "D:/Rep/VMs");
  EXPECT_TRUE(hyperv_util_v2_impl::root_pairs(*conf, true, 0).empty());
  // A recovery scenario: the replica after the master, from the master's roots.
  load("D:/Rep/VMs", "C:/ZERO", VKF_MODE_RECOVERY);
  pairs = hyperv_util_v2_impl::root_pairs(*conf, false, 0);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].old_root, "c:/vms");
  // The same roots, case aside: none.
  load("C:/VMS", "c:/zero", VKF_MODE_REGULAR, VKF_PRODUCT_DR, true);
  EXPECT_TRUE(hyperv_util_v2_impl::root_pairs(*conf, false, 2).empty());
}

// Either registration: a missing definition file ends it before any link,
// grant or import; the first generation waits 60 times for Hyper-V to see
// the machine and leaves its links; the second imports it with no pairs
// when the roots are the same.
TEST_F(hyperv_util_impl_test, a_machine_registered_from_its_files) {
  std::vector<uint32_t> pauses;
  sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
  load("C:/VMS", "c:/zero");
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2);
    forget_calls(v2);
    hyperv_mng_util_c util(connect(v2), os_of(v2) == 10 ? 6 : 11);
    EXPECT_FALSE(util.register_vm(*conf, false, 0));
    EXPECT_FALSE(is_link(link_file()));
    EXPECT_EQ(calls(v2).find("ImportSystemDefinition"), std::string::npos);
  }
  EXPECT_TRUE(pauses.empty());

  {
    // Hyper-V writes its definitions in UTF-16.
    std::ofstream out(definition_file(), std::ios::binary);
    for (char16_t c : std::u16string(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><configuration/>"))
      out << char(c & 0xFF) << char(c >> 8);
  }
  std::ofstream(_root + "/host_facts.cfg") << "version = 6.1\n";
  {
    trace_capture_c trace;
    hyperv_mng_util_c util(connect(false), 6);
    const bool registered = util.register_vm(*conf, false, 0);
    // No line of its own when Hyper-V never sees the machine.
    const bool quiet = !trace.holds("failed!");
    trace.text();
    EXPECT_FALSE(registered);
    EXPECT_TRUE(quiet);
    EXPECT_EQ(pauses, std::vector<uint32_t>(hyperv_util_v1_impl::defined_checks, 1000));
    EXPECT_TRUE(is_link(link_file()));
  }
  std::remove((_root + "/host_facts.cfg").c_str());

  // The second generation makes no link.
  std::remove(link_file().c_str());
  pauses.clear();
  forget_calls(true);
  hyperv_mng_util_c util(connect(true), 11);
  EXPECT_TRUE(util.register_vm(*conf, false, 0));
  const std::string log = calls(true);
  EXPECT_NE(log.find("ImportSystemDefinition"), std::string::npos) << log;
  EXPECT_NE(log.find("RealizePlannedSystem"), std::string::npos) << log;
  EXPECT_TRUE(hyperv_mng_n::is_vm_defined(reg_vm));
  EXPECT_FALSE(is_link(link_file()));
  // No machine of that Name: nothing to take media from.
  EXPECT_FALSE(util.remove_physical_cd_dvd_disk("7D8E9FA0-3C4D-4E5F-A061-C2D3E4F50618"));
  EXPECT_FALSE(util.remove_physical_cd_dvd_disk(""));
}

namespace {

constexpr const char* ui_net_vm = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";

// A second-generation machine whose settings hold port allocations: each
// (adapter suffix, address, switch path or "" for none).
struct v2_port_s {
  std::string adapter, address, switch_path;
};
std::string ui_v2_machine(const std::vector<v2_port_s>& ports) {
  const std::string vm_ref = rel("Msvm_ComputerSystem", "Name", ui_net_vm);
  const std::string settings_id = std::string("Microsoft:") + ui_net_vm;
  const std::string settings_ref = rel("Msvm_VirtualSystemSettingData", "InstanceID", settings_id);
  std::string body =
      machine(ui_net_vm, "Net") +
      instance("Msvm_VirtualSystemSettingData",
               {text("InstanceID", settings_id), text("ConfigurationID", ui_net_vm), number("SettingType", "uint16", 3)}) +
      instance("Msvm_SettingsDefineState", {ref("ManagedElement", vm_ref), ref("SettingData", settings_ref)}) +
      instance("Msvm_VirtualEthernetSwitch", {text("Name", "SW-A"), text("ElementName", "Public")}) +
      instance("Msvm_VirtualEthernetSwitch", {text("Name", "SW-B"), text("ElementName", "Private")});
  int i = 0;
  for (const v2_port_s& p : ports) {
    const std::string adapter_id = settings_id + "\\" + p.adapter;
    const std::string adapter_ref = rel("Msvm_SyntheticEthernetPortSettingData", "InstanceID", adapter_id);
    const std::string port_id = settings_id + "\\Port" + std::to_string(i++);
    body += instance("Msvm_SyntheticEthernetPortSettingData",
                     {text("InstanceID", adapter_id), text("ElementName", "Adapter " + p.adapter), text("Address", p.address)});
    body += instance("Msvm_EthernetPortAllocationSettingData",
                     {text("InstanceID", port_id), text("Parent", adapter_ref),
                      p.switch_path.empty() ? std::string() : array("HostResource", p.switch_path),
                      number("EnabledState", "uint16", 3)});
    body += instance("Msvm_VirtualSystemSettingDataComponent",
                     {ref("GroupComponent", settings_ref),
                      ref("PartComponent", rel("Msvm_EthernetPortAllocationSettingData", "InstanceID", port_id))});
    body += instance("Msvm_VirtualSystemSettingDataComponent",
                     {ref("GroupComponent", settings_ref), ref("PartComponent", adapter_ref)});
  }
  return body;
}

}  // namespace

TEST_F(hyperv_util_impl_test, second_generation_adapters) {
  const std::string sw_a = rel("Msvm_VirtualEthernetSwitch", "Name", "SW-A");
  const std::string sw_gone = rel("Msvm_VirtualEthernetSwitch", "Name", "SW-GONE");
  instances(true, ui_v2_machine({{"N1", "00155D010203", sw_a}, {"N2", "000000000000", sw_a}, {"N3", "00155D0A0B0C", ""},
                              {"N4", "00155D0A0B0D", sw_gone}}));
  hyperv_mng_util_c util(connect(true), 11);
  std::vector<hyperv_vm_network_s> nets;
  util.getNetworks(w(ui_net_vm), hyperv_server(), nets);
  // The last enumerated first; an address not assigned yet leaves the identity ending in "@@".
  const std::string base = std::string("Microsoft:") + ui_net_vm + "\\";
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].id, "SW-A@@" + base + "N2@@");
  EXPECT_EQ(nets[1].id, "SW-A@@" + base + "N1@@00155D010203");
  EXPECT_EQ(nets[1].name, "Public");
  nets.clear();
  util.getNetworks(u"7D8E9FA0-3C4D-4E5F-A061-C2D3E4F50618", hyperv_server(), nets);
  EXPECT_TRUE(nets.empty());

  const struct {
    const char* label;
    const char* from;
    const char* to;
    bool ok;
    const char* line;  // traced, "" none asked for
    bool moved;
    bool address_set;
  } moves[] = {
      {"neither text an identity", "SW-A", "SW-B", false, "Network setting is incorrect. Please reconfigure scenario and re-run.",
       false, false},
      {"a plain switch wanted, the key and address from the current", "SW-A@@N1@@00155D0A0B99", "SW-B", true,
       "", true, true},
      {"a two-part identity wanted: moved, no address", "SW-A", "SW-B@@N1", true, "", true, false},
      {"a switch the host does not have", "SW-A@@N1", "SW-NONE", false, "Failed to get new network", false, false},
      {"a key in no port", "SW-A@@N9", "SW-B", false, "", false, false},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.label);
    instances(true, ui_v2_machine({{"N1", "00155D010203", sw_a}}));
    forget_calls(true);
    trace_capture_c trace;
    const bool ok = util.modify_VM_NIC(ui_net_vm, m.from, m.to);
    const std::string traced = trace.text();
    EXPECT_EQ(ok, m.ok);
    if (*m.line) EXPECT_NE(traced.find(m.line), std::string::npos) << traced;
    const std::string log = calls(true);
    EXPECT_EQ(log.find("SW-B") != std::string::npos, m.moved) << log;
    EXPECT_EQ(log.find("00155D0A0B99") != std::string::npos, m.address_set) << log;
  }

  // Every adapter removed with its address kept; none, none added.
  instances(true, ui_v2_machine({{"N1", "00155D010203", sw_a}, {"N2", "00155D010204", sw_a}}));
  std::vector<std::string> macs;
  EXPECT_TRUE(util.remove_VM_NIC(ui_net_vm, macs));
  EXPECT_EQ(macs, (std::vector<std::string>{"00155D010203", "00155D010204"}));
  macs.clear();
  EXPECT_TRUE(util.remove_VM_NIC(ui_net_vm, macs));
  EXPECT_TRUE(macs.empty());
  EXPECT_FALSE(util.remove_VM_NIC("7D8E9FA0-3C4D-4E5F-A061-C2D3E4F50618", macs));
}

// The record handed on: backups and disks appended, the rest taken.
TEST_F(hyperv_util_impl_test, the_assured_recovery_record) {
  hyperv_ar_info_s target, source;
  target.backup_files = {{"a", "A"}};
  target.disk_images = {"d0"};
  target.vm_guid = u"old";
  source.backup_files = {{"b", "B"}};
  source.disk_images = {"d1"};
  source.vm_guid = u"new";
  source.switch_path = u"sw";
  source.switch_port_id.Data1 = 7;
  source.snapshot_id = u"snap";
  source.snapshot_folder = u"D:\\s";
  target = source;
  EXPECT_EQ(target.backup_files, (std::vector<std::pair<std::string, std::string>>{{"a", "A"}, {"b", "B"}}));
  EXPECT_EQ(target.disk_images, (std::vector<std::string>{"d0", "d1"}));
  EXPECT_EQ(target.vm_guid, u"new");
  EXPECT_EQ(target.switch_path, u"sw");
  EXPECT_EQ(target.switch_port_id.Data1, 7u);
  EXPECT_EQ(target.snapshot_id, u"snap");
  EXPECT_EQ(target.snapshot_folder, u"D:\\s");
  hyperv_ar_info_s& same = target;
  target = same;
  EXPECT_EQ(target.backup_files.size(), 2u);
  // No record, or one without a machine.
  EXPECT_FALSE(hyperv_mng_n::do_ar_cleanup(nullptr));
  hyperv_ar_info_s empty;
  EXPECT_TRUE(hyperv_mng_n::do_ar_cleanup(&empty));
}

// A replica's test prepared: the definition (".vmcx" with its ".VMRS") and
// snapshot files backed up from the replica's paths, the machine registered,
// snapshotted and put on the test's switch; or, under the rewind filter,
// nothing backed up and no snapshot.
TEST_F(hyperv_util_impl_test, an_assured_recovery_test_prepared) {
  std::vector<uint32_t> pauses;
  sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
  _definition = std::string("c:/vms/vm1/virtual machines/") + reg_vm + ".vmcx";
  const std::string vm_dir = _root + "/drives/D/rep/vm1/virtual machines/";
  const std::string snap_dir = _root + "/drives/D/rep/vm1/Snapshots/";
  plat::make_dirs(vm_dir);
  plat::make_dirs(snap_dir);
  std::ofstream(vm_dir + reg_vm + ".vmcx") << "definition";
  for (const char* f : {"s1.xml", "s1.VMRS", "notes.txt"}) std::ofstream(snap_dir + f) << f;
  load("d:/rep", "c:/zero", VKF_MODE_REGULAR, VKF_PRODUCT_DR, true);
  const std::string backup = hyperv_mng_n::ar_backup_folder(0);
  std::string backup_host;
  ASSERT_TRUE(plat::map_engine_path(backup, &backup_host, false)) << backup;

  // The runtime state cannot be copied: nothing registered.
  hyperv_ar_info_s info;
  EXPECT_FALSE(hyperv_mng_n::do_ar(*conf, false, &info, 2));
  ASSERT_EQ(info.backup_files.size(), 1u);
  EXPECT_EQ(info.backup_files[0].first, std::string("d:\\rep\\vm1\\virtual machines\\") + reg_vm + ".vmcx");
  EXPECT_TRUE(info.vm_guid.empty());
  EXPECT_TRUE(hyperv_mng_n::do_ar_cleanup(&info));

  std::ofstream(vm_dir + reg_vm + ".VMRS") << "state";
  // Without the host's switch settings no switch is made: the machine runs without adapters.
  for (bool with_switch : {false, true}) {
    SCOPED_TRACE(with_switch);
    if (with_switch) {
      // The switch is defined on the host's own system.
      std::string me;
      plat::get_computer_name_ex(plat::ComputerNamePhysicalNetBIOS, &me);
      instances(true,
                machine("HOST-ID", me) +
                    instance("Msvm_VirtualEthernetSwitchSettingData", {text("InstanceID", "Microsoft:Any")}) +
                    instance("Msvm_SyntheticEthernetPortSettingData", {text("InstanceID", "Microsoft:Definition\\Port")}) +
                    instance("Msvm_ResourceAllocationSettingData",
                             {text("InstanceID", "Microsoft:Definition\\Connection"),
                              text("ResourceSubType", "Microsoft:Hyper-V:Ethernet Connection")}) +
                    pool("Microsoft:Hyper-V:Synthetic Ethernet Port", "port",
                         rel("Msvm_SyntheticEthernetPortSettingData", "InstanceID", "Microsoft:Definition\\Port")) +
                    pool("Microsoft:Hyper-V:Ethernet Connection", "connection",
                         rel("Msvm_ResourceAllocationSettingData", "InstanceID", "Microsoft:Definition\\Connection")));
    }
    forget_calls(true);
    hyperv_ar_info_s prepared;
    const bool ok = hyperv_mng_n::do_ar(*conf, false, &prepared, 2);
    std::vector<std::string> backed;
    for (const auto& [file, copy] : prepared.backup_files) backed.push_back(file.substr(file.rfind('\\') + 1));
    EXPECT_EQ(backed, (std::vector<std::string>{std::string(reg_vm) + ".vmcx", std::string(reg_vm) + ".VMRS",
                                                "s1.VMRS", "s1.xml"}));
    EXPECT_EQ(prepared.snapshot_folder, u"d:\\rep\\vm1\\Snapshots");
    EXPECT_TRUE(std::filesystem::exists(backup_host + "/" + reg_vm + ".VMRS"));
    EXPECT_TRUE(ok) << calls(true);
    EXPECT_EQ(prepared.vm_guid, w(reg_vm));
    EXPECT_FALSE(prepared.snapshot_id.empty());
    EXPECT_EQ(prepared.switch_path.empty(), !with_switch);
    // The second generation makes no ports.
    EXPECT_EQ(prepared.switch_port_id.Data1 | prepared.internal_port_id.Data1, 0u);
    std::string log = calls(true);
    EXPECT_NE(log.find("CreateSnapshot"), std::string::npos) << log;
    EXPECT_NE(log.find("RequestStateChange RequestedState=2"), std::string::npos) << log;
    const std::u16string switch_path = prepared.switch_path;
    // Cleaned up from the record as the replica task keeps it.
    std::string kept;
    ASSERT_TRUE(prepared.to_record(kept));
    prepared = hyperv_ar_info_s();
    prepared.backup_files.clear();
    prepared.disk_images.clear();
    ASSERT_TRUE(hyperv_ar_info_s::from_record(kept, 0, prepared)) << kept;
    EXPECT_TRUE(hyperv_mng_n::do_ar_cleanup(&prepared)) << calls(true);
    if (with_switch) EXPECT_TRUE(win32::wmi::get_object(connect(true), switch_path).empty());
    EXPECT_TRUE(prepared.backup_files.empty());
    EXPECT_TRUE(prepared.switch_path.empty());
    EXPECT_FALSE(hyperv_mng_n::is_vm_defined(reg_vm));
    EXPECT_FALSE(std::filesystem::exists(backup_host + "/" + reg_vm + ".VMRS"));
    EXPECT_TRUE(std::filesystem::exists(vm_dir + reg_vm + ".vmcx"));
    EXPECT_TRUE(std::filesystem::exists(snap_dir + "notes.txt"));
  }

  // Under the rewind filter: no backup, no snapshot, destroyed at the clean-up.
  cfg_file_c cfg;
  cfg.add_value("HyperVEnableZKRW", "true");
  forget_calls(true);
  hyperv_ar_info_s rewound;
  EXPECT_TRUE(hyperv_mng_n::do_ar(*conf, false, &rewound, 2)) << calls(true);
  EXPECT_TRUE(rewound.backup_files.empty());
  EXPECT_TRUE(rewound.snapshot_id.empty());
  EXPECT_EQ(calls(true).find("CreateSnapshot"), std::string::npos);
  EXPECT_TRUE(hyperv_mng_n::do_ar_cleanup(&rewound));
  EXPECT_NE(calls(true).find("DestroySystem"), std::string::npos) << calls(true);
  EXPECT_FALSE(hyperv_mng_n::is_vm_defined(reg_vm));
}

// The record kept between the test and its clean-up, read back only when its
// backup copies lie in the scenario's own folder.
TEST_F(hyperv_util_impl_test, the_assured_recovery_record_kept_as_text) {
  const std::string folder = hyperv_mng_n::ar_backup_folder(12);
  hyperv_ar_info_s info;
  info.vm_guid = u"5A6B7C8D-9E0F-4A1B-8C2D-3E4F5A6B7C8D";
  info.switch_path = u"Msvm_VirtualEthernetSwitch.Name=\"X\"";
  info.switch_port_id.Data1 = 0x11;
  info.internal_port_id.Data4[7] = 0x22;
  info.backup_files = {{"d:\\rep\\a.vmcx", folder + "a.vmcx"}, {"d:\\rep\\s\\x.xml", folder + "x.xml"}};
  info.snapshot_id = u"Microsoft:S1";
  info.disk_images = {"d:\\rep\\d0.vhdx"};
  info.snapshot_folder = u"d:\\rep\\Snapshots";
  std::string text;
  ASSERT_TRUE(info.to_record(text));
  hyperv_ar_info_s back;
  back.backup_files = {{"stale", "stale"}};
  ASSERT_TRUE(hyperv_ar_info_s::from_record(text, 12, back));
  EXPECT_EQ(back.vm_guid, info.vm_guid);
  EXPECT_EQ(back.switch_path, info.switch_path);
  EXPECT_EQ(back.switch_port_id.Data1, 0x11u);
  EXPECT_EQ(back.internal_port_id.Data4[7], 0x22);
  EXPECT_EQ(back.backup_files, info.backup_files);
  EXPECT_EQ(back.snapshot_id, info.snapshot_id);
  EXPECT_EQ(back.disk_images, info.disk_images);
  EXPECT_EQ(back.snapshot_folder, info.snapshot_folder);

  const struct {
    const char* label;
    std::string text;
  } bad[] = {
      {"another scenario's copy", "backup=d:\\a.vmcx\t" + hyperv_mng_n::ar_backup_folder(13) + "a.vmcx\n"},
      {"a copy that climbs", "backup=d:\\a.vmcx\t" + folder + "..\\..\\boot.ini\n"},
      {"a copy below the folder", "backup=d:\\a.vmcx\t" + folder + "x\\a.vmcx\n"},
      {"no copy", "backup=d:\\a.vmcx\n"},
      {"an unknown key", "owner=me\n"},
      {"no key", "vm_guid\n"},
      {"a port that is no GUID", "switch_port=12\n"},
      {"a snapshot folder that climbs", "snapshot_folder=d:\\rep\\..\\..\\Windows\n"},
      {"a snapshot folder without a drive", "snapshot_folder=\\\\srv\\share\n"},
      {"a NUL", std::string("vm_guid=a\0b\n", 12)},
  };
  for (const auto& b : bad) {
    hyperv_ar_info_s untouched;
    untouched.vm_guid = u"kept";
    EXPECT_FALSE(hyperv_ar_info_s::from_record(b.text, 12, untouched)) << b.label;
    EXPECT_EQ(untouched.vm_guid, u"kept") << b.label;
  }
  info.snapshot_id = u"two\nlines";
  EXPECT_FALSE(info.to_record(text));
}

// The switch-over's adapter move on the second generation: the adapter that
// the replica's network names moved onto the master's switch (forward).
TEST_F(hyperv_util_impl_test, adapters_moved_at_the_switch_over) {
  _scenario_lists = std::string("<data label=\"ListVirtualNetworkMappings\" val=\"4450\" type=\"MultiEntry\">"
                                "<object label=\"VirtualNetworkMapping\" id=\"4450\">") +
                    ui_item("VirtualMachineUUID", reg_vm, "String") + ui_item("MasterVirtualNetworkUUID", "SW-B", "String") +
                    ui_item("ReplicaVirtualNetworkUUID", "SW-A@@N1", "String") + "</object></data>";
  load("C:/VMS", "c:/zero");
  instances(true, ui_v2_machine({{"N1", "00155D010203", rel("Msvm_VirtualEthernetSwitch", "Name", "SW-A")}}));
  failover_vm_detail_s detail;
  detail.vm_guid = ui_net_vm;
  forget_calls(true);
  EXPECT_TRUE(hyperv_mng_n::reconfig_vm_network(*conf, detail, false));
  EXPECT_NE(calls(true).find("SW-B"), std::string::npos) << calls(true);
  // An assured-recovery test leaves the adapters alone.
  forget_calls(true);
  EXPECT_TRUE(hyperv_mng_n::reconfig_vm_network(*conf, detail, true));
  EXPECT_EQ(calls(true), "");
}
