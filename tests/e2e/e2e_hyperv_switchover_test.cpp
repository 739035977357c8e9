// A Hyper-V machine's pair across real engines on the hosts of a switch-over
// (testing/ha_world.h), each host's Hyper-V the CIM repository's provider
// under its root (testing/hyperv_machines.h): the master runs the machine and
// replicates its folder (definition and disk) into the replica's own root;
// the switch-over by command turns the replica's copy into a machine there:
// registered from its files (a planned system whose disk is moved onto the
// replica's root), started and answered by its guest, while the master's
// machine is turned off and the roles are reversed. A bookmark on the master
// is the machine's snapshot through the maker's provider, and the replica
// keeps it in its history. Before its first start on the replica the guest
// gets the full-system helper: its disk (a VHDX of an NTFS system volume)
// attached to the replica's host, the helper's service written into its
// offline SYSTEM hive and its files copied beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "e2e_rewind_engines.h"
#include "ha_pair_fixture.h"
#include "ha_world.h"
#include "hyperv_machines.h"
#include "orphaned_attachments.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "regf_fixture.h"
#include "scenario_file.h"
#include "storage/disk_attach.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes, the capture daemon's mount and network namespaces: a process of its own.
HA_TEST_OWN_PROCESS(e2e_hyperv_switchover);

using namespace engine_test;
using ha_test::xml_data;

namespace {

// Lower case, as the fail-over details give the replica's paths (the host
// roots here tell case).
constexpr const char* hvsw_vm = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

std::string hvsw_node(int index, const char* ip, uint16_t port, const std::string& dir, const std::string& props,
                      const std::string& below = "") {
  const std::string n = std::to_string(index);
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         xml_data("Host", "h" + n, "String") + xml_data("IP", ip, "IPAddr") + xml_data("Index", n, "Number") +
         xml_data("Data_IP", ip, "IPAddr") + xml_data("Port", std::to_string(port), "Number") +
         ha_test::root_dir(dir) + props + "</object>" + below + "</object>";
}

// The machine's definition as the master's Hyper-V keeps it (UTF-16 with its
// byte-order mark): its startup disk on the first IDE controller, a path on
// the master's root.
std::string hvsw_definition() {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><configuration><_83f8638b-8dca-4152-9eda-2ca8b33039b4_>"
      "<controller0><drive0><pathname type=\"string\">C:\\vms\\vm1\\disk.vhdx</pathname>"
      "<type type=\"string\">VHDX</type></drive0></controller0></_83f8638b-8dca-4152-9eda-2ca8b33039b4_>"
      "</configuration>";
  std::string bytes = "\xff\xfe";
  for (char c : text) bytes += std::string{c, '\0'};
  return bytes;
}

// A tool by its argument vector: what it printed, and whether it ended with 0.
bool hvsw_tool(const std::vector<std::string>& argv, std::string* out = nullptr) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  uint32_t code = 1;
  std::string text, err;
  const bool ran = p.start(argv, o) && p.wait(60000);
  if (ran) p.take_output(&text, &err);
  if (out) *out = text;
  return ran && p.exit_code(&code) && code == 0;
}

// The guest's system disk: 16 MiB, one active NTFS partition from sector
// 2048, as Windows lays it out.
constexpr uint64_t hvsw_part_offset = 2048 * 512, hvsw_part_bytes = uint64_t(14) << 20;
constexpr uint64_t hvsw_disk_bytes = uint64_t(16) << 20;
// The folder of the helper in the guest, as its service's command line names it.
constexpr const char* hvsw_tools = "/Program Files/QV/Keldrane TDX/Engine/tools";
constexpr const char* hvsw_service = "\\ControlSet001\\Services\\Keldrane Full System HA helper";
const std::vector<std::string> hvsw_helper_files = {"vq_p2v.exe", "mtk.dll", "tlog.dll", "txnshim.dll"};

// The guest's offline SYSTEM hive: its control set, a service-start time-out
// below the helper's floor, a 64-bit Windows, the network connections service
// and the helper's key under its former name.
std::string hvsw_hive_text() {
  const std::string top = "[HKEY_LOCAL_MACHINE\\SYSTEM";
  const std::string cs = top + "\\ControlSet001";
  return top + "\\Select]\n\"Current\"=dword:00000001\n\n" + cs + "]\n\n" + cs +
         "\\Control]\n\"ServicesPipeTimeout\"=dword:00007530\n\n" + cs + "\\Control\\Session Manager]\n\n" + cs +
         "\\Control\\Session Manager\\KnownDLLs]\n\"DllDirectory\"=hex(2):25,00,00,00\n"
         "\"DllDirectory32\"=hex(2):25,00,00,00\n\n" +
         cs + "\\Services]\n\n" + cs + "\\Services\\Netman]\n\n" + cs + "\\Services\\QV Full System HA Helper]\n"
         "\"Start\"=dword:00000002\n\n";
}

// One adapter of the machine that takes the replica site's address.
std::string hvsw_switchover_mapping() {
  const auto list = [](const char* label, const char* value) {
    return std::string("<data label=\"") + label + "\" val=\"IPAddr\" type=\"MultiEntry\" mandatory=\"True\">" +
           xml_data(label, value, "IPAddr") + "</data>";
  };
  return "<data label=\"ListVirtualNetworkMappingsSwitchover\" val=\"4450\" type=\"MultiEntry\">"
         "<object label=\"VirtualNetworkMapping\" id=\"4450\">" +
         xml_data("VirtualMachineUUID", hvsw_vm, "String") + xml_data("MasterVirtualNetworkName", "master lan", "String") +
         xml_data("ReplicaVirtualNetworkName", "replica lan", "String") +
         xml_data("ApplySourceAdapterSetting", "False", "Bool") + xml_data("UseDHCP", "False", "Bool") +
         xml_data("MacAddress", "00:15:5D:0A:0B:0C", "Text") + list("IPs", "10.20.0.5") +
         list("Subnets", "255.255.255.0") + list("Gateways", "10.20.0.1") + list("DNS", "10.20.0.2") +
         "</object></data>";
}

class e2e_hyperv_switchover : public ha_test::ha_pair_fixture {
 protected:
  e2e_hyperv_switchover() : ha_pair_fixture(program_kind()) {}
  void SetUp() override {
    ha_test::clear_orphaned_attachments();
    ha_pair_fixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_world(ha_test::ha_world_c::dns_e::none));
    // The guest answers at once: one query of its integration services.
    seed(master_root, master_port, "EnableVSSForBookmark = False\nWaitIntegrationServiceTimeout = 0\n");
    seed(replica_root, replica_port, "EnableVSSForBookmark = False\nWaitIntegrationServiceTimeout = 0\n");
    std::filesystem::create_directories(replica_root + "/drives/C/replica/vms");
    // The replica's engine directory (its host root) on a drive, a drive
    // letter substituted for the folder: the guest's volumes are mounted in
    // folders below it, and its changes are captured on C: alone.
    write_text(replica_root + "/volumes.cfg", read_file(replica_root + "/volumes.cfg") + "P: = " + replica_root + "\n");
    write_text(replica_root + "/volume_facts.cfg", "P: device=\\??\\C:\\engine\n");
    // Hyper-V's management service runs on both hosts.
    for (const std::string& root : {master_root, replica_root}) {
      plat::set_host_root(root);
      plat::scm::service_config_s config{"vmms", "Hyper-V Virtual Machine Management", "\"C:/Windows/vmms.exe\""};
      const bool running = plat::scm::create_service(config) && plat::scm::set_start_script("vmms", {0, 0}) &&
                           plat::scm::start_service("vmms", {});
      plat::set_host_root(_root);
      ASSERT_TRUE(running) << root;
    }
  }
  void TearDown() override {
    for (ha_test::process_c* e : {&master, &replica})
      if (e->running()) e->kill();
    capture.stop();
    replica_capture.stop();
    // The guest's disk attached while it was built or injected.
    for (const std::string& root : {replica_root, master_root, _root}) {
      if (root.empty()) continue;
      plat::set_host_root(root);
      plat::storage::detach_all_images();
    }
    plat::set_host_root(_root);
    world.reset();
    ha_pair_fixture::TearDown();
  }
  // Forward 12 of the pair 12 / 13: the machine's folder C:/vms on the
  // master, C:/replica/vms on host 2, the failover replica; switched over by
  // command, the reverse run.
  void write_pair(const std::string& replica_props = "", const std::string& replica_specific = "",
                  bool automatic = false, const std::string& replica_below = "") {
    const std::string vm =
        "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
        "<data type=\"hyperv_root\" name=\"r\"><data type=\"dbinstance\" name=\"Microsoft Hyper-V Server\" "
        "checked=\"True\"><data type=\"VirtualMachine\" name=\"vm1\" UUID=\"" +
        std::string(hvsw_vm) + "\" checked=\"True\"><data type=\"vm_definition_path\" path=\"C:/vms/vm1/virtual machines/" +
        hvsw_vm + ".xml\"/><data type=\"vm_snapshot_path\" path=\"C:/vms/vm1/Snapshots\"/><data type=\"vm_VHD\">"
        "<data type=\"vhd\" path=\"C:/vms/vm1/disk.vhdx\"/></data></data></data></data></object></object>";
    const std::string text =
        xml_data("DescendantID", "13", "Number") + xml_data("IsForward", "True", "Bool") + vm +
        "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "h1", "String") +
        xml_data("SendPing", "True", "Bool") + xml_data("FromMasterPingIP", ha_test::ha_world_c::replica_ip, "IPAddr") +
        xml_data("FromReplicaPingIP", ha_test::ha_world_c::master_ip, "IPAddr") +
        xml_data("Automatic", "True", "Bool") + xml_data("HeartbeatTimeout", "3", "Number") +
        xml_data("IsAliveTimeout", "10", "Number") + xml_data("PerformAutomatically", automatic ? "True" : "False", "Bool") +
        xml_data("RunReverse", "True", "Bool") + "</object>";
    const std::string failover =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("FailoverHost", "True", "Bool") +
        replica_specific + "</object>";
    write_text(engine_config_dir(master_root, master_port) + "/12_1.vkf",
               ha_test::scenario_file({.id = 12, .name = "S12", .application = "HyperV", .product = "Ha"}, text,
                                      hvsw_node(1, ha_test::ha_world_c::master_ip, master_port, "C:/vms",
                                                xml_data("Role", "Master", "String"),
                                                hvsw_node(2, ha_test::ha_world_c::replica_ip, replica_port,
                                                          "C:/replica/vms",
                                                          xml_data("Role", "Replica", "String") + replica_props,
                                                          failover + replica_below))));
  }
  // The machine's EnabledState on the host (-1: the host does not have it).
  int state_on(const std::string& root) const {
    plat::set_host_root(root);
    const int state = ha_test::hyperv_vm_state(hvsw_vm);
    plat::set_host_root(_root);
    return state;
  }
  // The repository's instances on the host, as its provider wrote them.
  static std::string repository(const std::string& root) {
    return read_file(ha_test::hyperv_ns_dir(root) + "/instances.xml");
  }
  // The machine's settings on the host: its definition file and its disk on
  // the master's root.
  static void add_settings(const std::string& root) {
    const std::string id = std::string("Microsoft:") + hvsw_vm;
    const auto text = [](const char* name, const std::string& v) {
      return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\"><VALUE>" + v + "</VALUE></PROPERTY>";
    };
    const auto ref = [](const char* name, const std::string& path) {
      std::string escaped;
      for (char c : path) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
      return std::string("<PROPERTY.REFERENCE NAME=\"") + name + "\"><VALUE.REFERENCE>" + escaped +
             "</VALUE.REFERENCE></PROPERTY.REFERENCE>";
    };
    const std::string settings =
        "<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\">" + text("InstanceID", id) +
        text("ConfigurationID", hvsw_vm) + text("VirtualSystemType", "Microsoft:Hyper-V:System:Realized") +
        text("ConfigurationDataRoot", "C:\\vms\\vm1") +
        text("ConfigurationFile", std::string("virtual machines\\") + hvsw_vm + ".xml") +
        text("SnapshotDataRoot", "C:\\vms\\vm1") + "</INSTANCE>"
        "<INSTANCE CLASSNAME=\"Msvm_SettingsDefineState\">" +
        ref("ManagedElement", std::string("Msvm_ComputerSystem.Name=\"") + hvsw_vm + "\"") +
        ref("SettingData", "Msvm_VirtualSystemSettingData.InstanceID=\"" + id + "\"") + "</INSTANCE>"
        "<INSTANCE CLASSNAME=\"Msvm_StorageAllocationSettingData\">" +
        text("InstanceID", id + "\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\0\\0\\D") +
        "<PROPERTY NAME=\"ResourceType\" TYPE=\"uint16\"><VALUE>31</VALUE></PROPERTY>" +
        text("ResourceSubType", "Microsoft:Hyper-V:Virtual Hard Disk") +
        "<PROPERTY.ARRAY NAME=\"HostResource\" TYPE=\"string\"><VALUE.ARRAY><VALUE>C:\\vms\\vm1\\disk.vhdx"
        "</VALUE></VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE>";
    const std::string path = ha_test::hyperv_ns_dir(root) + "/instances.xml";
    std::string all = read_file(path);
    all.insert(all.rfind("</CIM>"), settings);
    write_text(path, all);
  }
  // Whether the host filed the ids in this order (others may come between).
  bool filed_in_order(const std::string& root, const std::vector<std::string>& ids) const {
    size_t at = 0;
    for (const auto& f : ha_test::filed_notifications(trace(root)))
      if (at < ids.size() && f.id == ids[at]) ++at;
    return at == ids.size();
  }
  size_t filed_on(const std::string& root, const std::string& id) const { return ha_test::count_filed(trace(root), id); }

  // The master's machine running with its settings, the replica's Hyper-V
  // without it; the pair running and the machine's folder written on the
  // master and replicated.
  // With a system disk the guest's disk is an NTFS system volume and one
  // adapter takes the replica site's address at the switch-over (the helper
  // is put into the guest); otherwise an empty disk whose adapters keep
  // their settings.
  void run_pair_with_machine(const std::string& replica_props = "", const std::string& replica_specific = "",
                             bool automatic = false, bool system_disk = false) {
    // The master's machine runs.
    std::filesystem::create_directories(master_root + "/drives/C/vms");
    ha_test::write_hyperv_machines(master_root, {{hvsw_vm, "vm1", 2, "vm1.ha.test"}});
    add_settings(master_root);
    // The replica's Hyper-V does not know the machine; its guest's integration
    // services answer with its name once it runs there.
    // (The provider's own classes there: only the exchange component's is added.)
    plat::make_dirs(ha_test::hyperv_ns_dir(replica_root));
    write_text(ha_test::hyperv_ns_dir(replica_root) + "/classes.xml",
               "<CIM><CLASS NAME=\"Msvm_KvpExchangeComponent\"><PROPERTY NAME=\"SystemName\" TYPE=\"string\">"
               "<QUALIFIER NAME=\"key\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>"
               "<PROPERTY.ARRAY NAME=\"GuestIntrinsicExchangeItems\" TYPE=\"string\"/></CLASS></CIM>");
    write_text(ha_test::hyperv_ns_dir(replica_root) + "/instances.xml", "<CIM></CIM>");
    ha_test::add_hyperv_exchange(replica_root, hvsw_vm,
                                 {ha_test::hyperv_kvp_item("FullyQualifiedDomainName", "vm1.ha.test")});
    ASSERT_EQ(state_on(master_root), 2);
    ASSERT_EQ(state_on(replica_root), -1);

    write_pair(replica_props, replica_specific, automatic, system_disk ? hvsw_switchover_mapping() : "");
    // The helper's files beside the replica's engine.
    for (const std::string& f : hvsw_helper_files) write_text(replica_root + "/" + f, "helper file " + f + "\n");
    capture.start(VAZED_PATH, master_root);
    replica_capture.start(VAZED_PATH, replica_root);  // for the reverse run
    replica = start_on(world->replica, replica_port);
    ASSERT_TRUE(replica.ready()) << replica.failure();
    master = start_on(world->master, master_port);
    ASSERT_TRUE(master.ready()) << master.failure();
    const std::string run = send_in(world->master, ha_test::ha_world_c::master_ip, master_root, master_port, "Run", 12,
                                    {"CheckNetRes=True", "HATimestamp=5"});
    ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run << both_traces();
    for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
      ASSERT_TRUE(wait_paced([&, root = root, port = port] {
        return scenario_state(engine_config_dir(root, port), 12) == "Running";
      }, std::chrono::seconds(60))) << root << scenario_list(root, port) << both_traces();
    // Its folder, its definition and a disk, written on the master, reaches the replica's root.
    _folder = master_root + "/drives/C/vms/vm1";
    std::filesystem::create_directories(_folder + "/virtual machines");
    std::filesystem::create_directories(_folder + "/Snapshots");
    write_text(_folder + "/virtual machines/" + hvsw_vm + ".xml", hvsw_definition());
    if (system_disk) {
      ASSERT_NO_FATAL_FAILURE(write_system_disk(_folder + "/disk.vhdx"));
    } else {
      ASSERT_TRUE(hvsw_tool({"/usr/bin/qemu-img", "create", "-q", "-f", "vhdx", _folder + "/disk.vhdx", "4M"}));
    }
    const std::string copy = replica_root + "/drives/C/replica/vms/vm1";
    ASSERT_TRUE(wait_paced([&] {
      return read_file(copy + "/virtual machines/" + hvsw_vm + ".xml") == hvsw_definition() &&
             read_file(copy + "/disk.vhdx") == read_file(_folder + "/disk.vhdx");
    })) << both_traces();
    EXPECT_EQ(state_on(replica_root), -1);
  }
  // A command of scenario 12 for the host `to`, through the master; its answer.
  std::string through_master(const std::string& command, const std::vector<std::string>& values, int to) {
    std::vector<std::string> all = values;
    all.push_back("to=" + std::to_string(to));
    return send_in(world->master, ha_test::ha_world_c::master_ip, master_root, master_port, command, 12, all);
  }

  // The guest's system disk as a VHDX made by qemu-img: its NTFS volume made
  // by mkntfs, mounted on this host (storage/disk_attach.h) to receive the
  // Windows folder and the offline SYSTEM hive (built with hivexregedit).
  void write_system_disk(const std::string& vhdx) {
    const std::string scratch = _root + "/guest";
    std::filesystem::create_directories(scratch + "/volume");
    const std::string part = scratch + "/part.ntfs", hive = scratch + "/SYSTEM", raw = scratch + "/disk.raw";
    std::ofstream(part).close();
    std::filesystem::resize_file(part, hvsw_part_bytes);
    ASSERT_TRUE(hvsw_tool({"/usr/sbin/mkntfs", "-F", "-f", "-q", "-c", "4096", "-p", "2048", "-H", "255", "-S", "63",
                           part}));
    ASSERT_TRUE(ha_test::write_empty_regf(hive, "SYSTEM"));
    ASSERT_TRUE(ha_test::hivex_merge(hive, "HKEY_LOCAL_MACHINE\\SYSTEM", hvsw_hive_text()));
    plat::set_host_root(_root);
    uint64_t disk = 0;
    ASSERT_TRUE(plat::storage::attach_image(part, plat::storage::image_format_e::raw, false, &disk));
    const bool mounted = plat::storage::mount_volume(disk, 0, hvsw_part_bytes, scratch + "/volume");
    if (mounted) {
      std::filesystem::create_directories(scratch + "/volume/Windows/System32/config");
      std::filesystem::copy_file(hive, scratch + "/volume/Windows/System32/config/SYSTEM");
      plat::storage::unmount_volume(disk, 0);
    }
    plat::storage::detach_image(disk);
    ASSERT_TRUE(mounted);
    // The disk: its MBR with the one partition, the volume's bytes at its offset.
    std::string mbr(512, '\0');
    const auto le32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) mbr[at + i] = char((v >> (8 * i)) & 0xff);
    };
    le32(440, 0x1d2e3f40);
    mbr[446] = char(0x80);
    mbr[446 + 4] = 7;
    le32(446 + 8, uint32_t(hvsw_part_offset / 512));
    le32(446 + 12, uint32_t(hvsw_part_bytes / 512));
    mbr[510] = char(0x55);
    mbr[511] = char(0xaa);
    {
      std::ofstream out(raw, std::ios::binary);
      out << mbr;
      out.seekp(std::streamoff(hvsw_part_offset));
      out << read_file(part);
    }
    std::filesystem::resize_file(raw, hvsw_disk_bytes);
    ASSERT_TRUE(hvsw_tool({"/usr/bin/qemu-img", "convert", "-q", "-f", "raw", "-O", "vhdx", raw, vhdx}));
    std::filesystem::remove_all(scratch);
  }
  // The NTFS volume of a VHDX read back: the disk converted by qemu-img, its
  // partition copied out for ntfs-3g's tools; a file of the volume by ntfscat,
  // a folder's names by ntfsls.
  std::string volume_of(const std::string& vhdx) const {
    const std::string raw = _root + "/readback.raw", part = _root + "/readback.ntfs";
    EXPECT_TRUE(hvsw_tool({"/usr/bin/qemu-img", "convert", "-q", "-f", "vhdx", "-O", "raw", vhdx, raw}));
    const std::string disk = read_file(raw);
    std::filesystem::remove(raw);
    EXPECT_EQ(disk.size(), hvsw_disk_bytes);
    write_text(part, disk.size() >= hvsw_part_offset + hvsw_part_bytes ? disk.substr(hvsw_part_offset, hvsw_part_bytes)
                                                                      : std::string());
    return part;
  }
  static std::string volume_file(const std::string& part, const std::string& path) {
    std::string out;
    EXPECT_TRUE(hvsw_tool({"/usr/bin/ntfscat", part, path}, &out)) << path;
    return out;
  }
  static std::string volume_names(const std::string& part, const std::string& folder) {
    std::string out;
    EXPECT_TRUE(hvsw_tool({"/usr/bin/ntfsls", "-p", folder, part}, &out)) << folder;
    return out;
  }

  std::string _folder;  // the machine's folder on the master
};

}  // namespace

TEST_F(e2e_hyperv_switchover, TheReplicaRegistersTheMachineFromItsFilesAndRunsIt) {
  ASSERT_NO_FATAL_FAILURE(run_pair_with_machine("", "", false, true));
  const std::string& folder = _folder;
  const std::string over = send_in(world->master, ha_test::ha_world_c::master_ip, master_root, master_port,
                                   "StartSwitchover", 12, {"run_reverse_scenario=True"});
  ASSERT_NE(over.find("Result=\"True\""), std::string::npos) << over << both_traces();
  // The new master says so once its activation (the machine's start among it) has ended.
  ASSERT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(replica_root, replica_port), 13) == "Running" &&
           filed_on(replica_root, "SR00314") >= 1;
  })) << scenario_list(replica_root, replica_port) << ha_test::notification_lines(trace(replica_root))
      << replica_capture.process.output() << both_traces();
  // Registered from the replicated files and running; its disk is the replica's copy.
  EXPECT_EQ(state_on(replica_root), 2) << repository(replica_root) << both_traces();
  const std::string registered = repository(replica_root);
  EXPECT_EQ(registered.find("Msvm_PlannedComputerSystem"), std::string::npos) << registered;
  EXPECT_NE(registered.find("C:\\REPLICA\\VMS\\VM1\\DISK.VHDX"), std::string::npos) << registered;
  EXPECT_EQ(registered.find("C:\\vms\\vm1\\disk.vhdx"), std::string::npos) << registered;
  EXPECT_NE(trace(replica_root).find("hyper-v integration service started. vm1.ha.test"), std::string::npos)
      << both_traces();
  EXPECT_EQ(filed_on(replica_root, "IR00316"), 1u) << ha_test::notification_lines(trace(replica_root));
  EXPECT_EQ(filed_on(replica_root, "IR00317"), 1u) << ha_test::notification_lines(trace(replica_root));
  EXPECT_EQ(filed_on(replica_root, "ER00316"), 0u) << ha_test::notification_lines(trace(replica_root));
  EXPECT_EQ(filed_on(replica_root, "WR03119"), 0u) << ha_test::notification_lines(trace(replica_root));
  // Before its first start the guest got the helper: its files and the
  // replica site's settings in its system volume, its service in the hive.
  const std::string part = volume_of(replica_root + "/drives/C/replica/vms/vm1/disk.vhdx");
  const std::string names = volume_names(part, hvsw_tools);
  for (const std::string& f : hvsw_helper_files) {
    EXPECT_NE(names.find(f), std::string::npos) << names << both_traces();
    EXPECT_EQ(volume_file(part, std::string(hvsw_tools) + "/" + f), "helper file " + f + "\n");
  }
  const std::string settings = volume_file(part, std::string(hvsw_tools) + "/hyperv_config_forward.dat");
  std::string address;  // as the settings file holds texts: UTF-16
  for (char c : std::string("10.20.0.5")) address += std::string{c, '\0'};
  EXPECT_NE(settings.find(address), std::string::npos) << settings;
  const std::string hive = _root + "/readback.hive";
  write_text(hive, volume_file(part, "/Windows/System32/config/SYSTEM"));
  std::string start, image, timeout, former;
  EXPECT_TRUE(ha_test::hivexget(hive, hvsw_service, "Start", &start));
  EXPECT_EQ(start, "2");
  EXPECT_TRUE(ha_test::hivexget(hive, hvsw_service, "ImagePath", &image));
  EXPECT_EQ(image,
            "\"%SystemDrive%\\Program Files\\QV\\Keldrane TDX\\Engine\\tools\\vq_p2v.exe\" path "
            "\"%SystemDrive%\\Program Files\\QV\\Keldrane TDX\\Engine\\tools\\hyperv_config_forward.dat\" true true");
  EXPECT_TRUE(ha_test::hivexget(hive, "\\ControlSet001\\Control", "ServicesPipeTimeout", &timeout));
  EXPECT_EQ(timeout, "120000");
  EXPECT_FALSE(ha_test::hivexget(hive, "\\ControlSet001\\Services\\QV Full System HA Helper", "", &former));
  // The disk is detached again and its mount folders are gone.
  plat::set_host_root(replica_root);
  EXPECT_TRUE(plat::storage::attached_images().empty());
  EXPECT_TRUE(plat::storage::mounted_volumes().empty());
  plat::set_host_root(_root);
  EXPECT_TRUE(std::filesystem::is_empty(replica_root + "/ScenarioID")) << both_traces();
  // The old master turned its machine off before it handed over; as the
  // reverse direction's replica it takes the machine off its Hyper-V and
  // keeps its files.
  EXPECT_TRUE(filed_in_order(master_root, {"SR00181", "IR00314", "IR00315"}))
      << ha_test::notification_lines(trace(master_root));
  EXPECT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(master_root, master_port), 13) == "Running";
  }, std::chrono::seconds(60))) << scenario_list(master_root, master_port) << both_traces();
  EXPECT_NE(scenario_state(engine_config_dir(master_root, master_port), 12), "Running");
  EXPECT_EQ(state_on(master_root), -1) << repository(master_root);
  EXPECT_EQ(read_file(folder + "/virtual machines/" + hvsw_vm + ".xml"), hvsw_definition());
  EXPECT_EQ(filed_on(master_root, "ER02027") + filed_on(replica_root, "ER02027"), 0u) << both_traces();
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// A bookmark of the pair on a master whose bookmarks the maker's provider
// takes: the machine's copy backup through it, the user event written while
// the provider holds the snapshot, and the replica, which keeps its journals'
// history, lists it as a point to rewind to.
TEST_F(e2e_hyperv_switchover, ABookmarkIsTheMachinesSnapshotInTheReplicasHistory) {
  seed(master_root, master_port, "WaitIntegrationServiceTimeout = 0\n");
  std::filesystem::create_directories(master_root + "/vss");
  write_text(master_root + "/vss/settings.cfg",
             "bookmark_provider = {564f2dcc-1817-4292-b4fc-0988b29fc840}\nplain_copy = yes\n");
  write_text(master_root + "/vss/writers.cfg",
             "writer\tname=Microsoft Hyper-V VSS Writer\tclass={66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}"
             "\tinstance={11111111-2222-3333-4444-555555555555}\ncomponent\tname=" + std::string(hvsw_vm) +
             "\tfile=C:\\vms\\vm1\\disk.vhdx\n");
  write_text(master_root + "/vss/calls.log", "");
  ASSERT_NO_FATAL_FAILURE(run_pair_with_machine(xml_data("FreeSpaceThreshold", "0", "Number"),
                                                xml_data("DataRewind", "True", "Bool")));
  const std::string answer = through_master("AddUserEvent", {"Message=before upgrade"}, 1);
  EXPECT_EQ(answer.find("Result=\"False\""), std::string::npos) << answer << both_traces();
  ASSERT_TRUE(wait_paced([&] { return filed_on(master_root, "IR04010") == 1; })) << both_traces();
  EXPECT_EQ(filed_on(master_root, "ER00213"), 0u);
  const std::string calls = read_file(master_root + "/vss/calls.log");
  EXPECT_NE(calls.find(std::string("AddComponent |") + hvsw_vm), std::string::npos) << calls;
  EXPECT_NE(calls.find("BackupComplete"), std::string::npos) << calls;
  // The replica's history: the bookmark among its points, a user event of kind 0.
  std::vector<std::map<std::string, std::string>> points;
  ASSERT_TRUE(wait_paced([&] {
    through_master("GetRewindList", {"rewind_cmd=0"}, 2);
    const bool done = ha_test::wait_for([&] {
      const auto st = engine_test::items_of(through_master("GetRewindList", {"rewind_cmd=3"}, 2),
                                            "rewind_point_query_status");
      return !st.empty() && st[0].at("to_be_continued") == "False";
    });
    points = engine_test::items_of(
        through_master("GetRewindList", {"rewind_cmd=2", "start_from=0", "request_count=1000"}, 2), "event");
    for (const auto& p : points)
      if (p.count("Name") && p.at("Name") == "before upgrade") return done;
    return false;
  }, std::chrono::seconds(60))) << ::testing::PrintToString(points) << both_traces();
  for (const auto& p : points)
    if (p.at("Name") == "before upgrade") {
      EXPECT_EQ(p.at("Type"), "9");
      EXPECT_EQ(p.at("y"), "0");
    }
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The master's engine gone: after the is-alive time-out the replica fails
// over by itself and registers the machine the same way, its disk moved onto
// the replica's root.
TEST_F(e2e_hyperv_switchover, AFailOverRegistersTheMachineOntoTheReplicasRoot) {
  ASSERT_NO_FATAL_FAILURE(run_pair_with_machine("", "", true));
  master.kill();
  ASSERT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(replica_root, replica_port), 13) == "Running" &&
           filed_on(replica_root, "IR00317") >= 1;
  })) << scenario_list(replica_root, replica_port) << ha_test::notification_lines(trace(replica_root))
      << both_traces();
  EXPECT_EQ(state_on(replica_root), 2) << repository(replica_root);
  const std::string registered = repository(replica_root);
  EXPECT_NE(registered.find("C:\\REPLICA\\VMS\\VM1\\DISK.VHDX"), std::string::npos) << registered;
  EXPECT_EQ(filed_on(replica_root, "ER00316"), 0u) << ha_test::notification_lines(trace(replica_root));
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
