// A scenario's machine seen from the other side: its files mapped between
// the master's and the replica's root directories of the same id, and a
// registered first-generation machine's disks and snapshot root re-pointed
// in the CIM repository stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "builtin_scenario_support.h"
#include "hyperv_mng/hyperv_mng_util.h"
#include "platform/host_root.h"
#include "scenario_conf/vkf_enums.h"

namespace {

using namespace builtin_scenario;

constexpr uint32_t hyper_v = 7;
constexpr const char* guid = "4F1C0C6B-1D0E-4B5A-9A3E-1B2C3D4E5F60";

std::string fo_dir_filter(const char* label, bool exclude, const std::string& entries) {
  return std::string("<object label=\"") + label + "\" id=\"500\" status=\"True\">" +
         data("ExcludeFilter", exclude ? "True" : "False", "Bool") +
         "<data label=\"ListFilters\" val=\"String\" type=\"MultiEntry\">" + entries + "</data></object>";
}

std::string fo_root_dir(const std::string& path, int id, const std::string& dir_entries = "") {
  return "<object label=\"RootDir\" id=\"3010\">" + data("Path", path, "FullPath") +
         data("ID", std::to_string(id), "Number") + data("MatchAllKidsVolume", "True", "Bool") +
         data("DBdir", "False", "Bool") + fo_dir_filter("FileRegExpr", true, "") + fo_dir_filter("DirRegExpr", true, "") +
         fo_dir_filter("DirPath", dir_entries.empty(), dir_entries) + "</object>";
}

std::string fo_roots(const std::string& dirs) {
  return "<data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\">" + dirs + "</data>";
}

std::string vm_item(const std::string& definition, const std::string& snapshots, const std::vector<std::string>& vhds) {
  std::string disks;
  for (const std::string& v : vhds) disks += "<data path=\"" + v + "\"/>";
  return std::string("<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
                     "<data type=\"db_root\" name=\"r\"><data type=\"VirtualMachine\" name=\"") +
         guid + "\" UUID=\"" + guid + "\" checked=\"True\"><data type=\"vm_definition_path\" path=\"" + definition +
         "\"/><data type=\"vm_snapshot_path\" path=\"" + snapshots + "\"/><data type=\"vm_VHD\">" + disks +
         "</data></data></data></object></object>";
}

class hyperv_failover_test : public fixture_c {
 protected:
  void scenario_of(const std::string& master_roots, const std::string& replica_roots, const std::string& vm,
                   uint32_t mode = VKF_MODE_REGULAR) {
    load(scenario(vm, node(1, fo_roots(master_roots), node(2, fo_roots(replica_roots)))), 2);
    // Replication only with assured recovery: the replica is the caller's host.
    conf->set_header(mode, 0, hyper_v, true);
  }
};

TEST_F(hyperv_failover_test, PathsMapOntoTheRootOfTheSameId) {
  struct {
    const char* master_root;
    const char* replica_root;
    const char* definition;
    const char* vhd;
    const char* dir_entries;  // the master root's directory filter, included
    const char* mapped_definition;
    const char* mapped_vhd;  // "": none mapped
  } rows[] = {
      {"c:/vms", "e:/rep/vms", "c:/vms/vm1/Virtual Machines/g.xml", "C:\\VMs\\vm1\\disk.vhd", "",
       "e:\\rep\\vms\\vm1\\virtual machines\\g.xml", "e:\\rep\\vms\\vm1\\disk.vhd"},
      {"c:/vms/", "e:/rep", "c:/vms/vm1/g.xml", "C:\\VMs\\vm1\\disk.vhd", "", "e:\\rep\\vm1\\g.xml",
       "e:\\rep\\vm1\\disk.vhd"},
      {"c:/vms", "e:/rep", "c:/vms/vm1/g.xml", "C:\\VMs\\vm1\\disk.vhd", "", "e:\\rep\\vm1\\g.xml",
       "e:\\rep\\vm1\\disk.vhd"},
      // Not below the root at a component boundary, or climbing out of it.
      {"c:/vms", "e:/rep", "c:/vms2/g.xml", "c:\\vms2\\x.vhd", "", "e:\\rep0\\", ""},
      {"c:/vms", "e:/rep", "c:/vms/../g.xml", "c:\\vms\\..\\x.vhd", "", "e:\\rep0\\", ""},
      // The root's directory filter takes only what it names.
      {"c:/vms", "e:/rep", "c:/vms/vm1/g.xml", "c:\\vms\\vm2\\disk.vhd", "vm1*", "e:\\rep\\vm1\\g.xml", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.definition) + " " + r.vhd);
    const std::string entries = *r.dir_entries ? data("ListFilters", r.dir_entries, "String") : "";
    scenario_of(fo_root_dir(r.master_root, 3, entries) + fo_root_dir("f:/zero", 0),
                fo_root_dir(r.replica_root, 3) + fo_root_dir("e:/rep0", 0),
                vm_item(r.definition, "c:/vms/vm1/Snapshots", {r.vhd}));
    failover_vm_detail_s on_master, on_replica;
    ASSERT_TRUE(hyperv_mng_util_c::get_failover_vm_detail(*conf, on_master, 2, false));
    ASSERT_TRUE(hyperv_mng_util_c::get_failover_vm_detail(*conf, on_replica, 2, true));
    EXPECT_EQ(on_master.vm_guid, guid);
    std::string lowered = r.definition;
    for (char& c : lowered) c = c == '/' ? '\\' : char(std::tolower(c));
    EXPECT_EQ(on_master.definition_path, lowered);
    EXPECT_EQ(on_master.vhd_paths, std::vector<std::string>{r.vhd});
    EXPECT_EQ(on_master.other_vhd_paths, std::vector<std::string>{r.mapped_vhd});
    const std::string expected_definition =
        std::string(r.mapped_definition) + (std::string(r.mapped_definition).back() == '\\' ? std::string(guid) + ".xml" : "");
    EXPECT_EQ(on_replica.definition_path, expected_definition);
    EXPECT_EQ(on_replica.vhd_paths, std::vector<std::string>{r.mapped_vhd});
    EXPECT_EQ(on_replica.other_vhd_paths, std::vector<std::string>{r.vhd});
  }
}

TEST_F(hyperv_failover_test, BackwardMapsFromTheReplica) {
  scenario_of(fo_root_dir("c:/vms", 3), fo_root_dir("e:/rep", 3),
              vm_item("e:/rep/vm1/g.xml", "e:/rep/vm1/Snapshots", {"e:\\rep\\vm1\\d.vhd"}), VKF_MODE_BACKWARD);
  failover_vm_detail_s detail;
  ASSERT_TRUE(hyperv_mng_util_c::get_failover_vm_detail(*conf, detail, 2, false));
  EXPECT_EQ(detail.definition_path, "c:\\vms\\vm1\\g.xml");
  EXPECT_EQ(detail.snapshot_folder, "c:\\vms\\vm1\\snapshots");
  EXPECT_EQ(detail.vhd_paths, std::vector<std::string>{"c:\\vms\\vm1\\d.vhd"});
  // The machine's identifier is the one thing it cannot do without.
  load(scenario("", node(1, fo_roots(fo_root_dir("c:/vms", 3)))), 1);
  conf->set_header(VKF_MODE_REGULAR, 0, hyper_v, true);
  EXPECT_FALSE(hyperv_mng_util_c::get_failover_vm_detail(*conf, detail, 2, false));
}

TEST_F(hyperv_failover_test, SnapshotRootAndMatchingDisks) {
  for (auto [folder, root] : {std::pair<const char*, const char*>{"d:\\vms\\snapshots", "d:\\vms"},
                              {"d:\\snapshots-old\\vm\\Snapshots", "d:\\snapshots-old\\vm"},
                              {"d:\\vms\\snap", "d:\\vms\\snap"}})
    EXPECT_EQ(hyperv_mng_util_c::snapshot_data_root(folder), root);
  failover_vm_detail_s detail;
  detail.vhd_paths = {"e:\\rep\\a\\DISK.vhd", "e:\\rep\\b\\disk.vhd"};
  std::string out;
  ASSERT_TRUE(hyperv_mng_util_c::_get_matching_VHD(detail, "c:\\vms\\x\\disk.vhd", out));
  EXPECT_EQ(out, "e:\\rep\\a\\DISK.vhd");
  ASSERT_TRUE(hyperv_mng_util_c::_get_matching_VHD(detail, "c:\\vms\\x\\other.vhd", out));
  EXPECT_EQ(out, "c:\\vms\\x\\other.vhd");
  std::vector<uint8_t> sd{1};
  EXPECT_FALSE(hyperv_mng_util_c::_copy_file_ACL("C:\\none.vhd", sd));
  EXPECT_TRUE(sd.empty());
}

TEST_F(hyperv_failover_test, RegisteredMachineRepointed) {
  const std::string ns = _root + "/cim/root/virtualization";
  plat::make_dirs(ns);
  auto text = [](const char* name, const std::string& v) {
    return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\"><VALUE>" + v + "</VALUE></PROPERTY>";
  };
  const std::string id = std::string("Microsoft:") + guid;
  auto disk = [&](const std::string& at, const std::string& file) {
    return "<INSTANCE CLASSNAME=\"Msvm_ResourceAllocationSettingData\">" + text("InstanceID", id + "\\" + at) +
           text("ElementName", "Hard Disk Image") +
           "<PROPERTY.ARRAY NAME=\"Connection\" TYPE=\"string\"><VALUE.ARRAY><VALUE>" + file +
           "</VALUE></VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE>";
  };
  std::ofstream(ns + "/instances.xml")
      << "<CIM><INSTANCE CLASSNAME=\"Msvm_ComputerSystem\">" << text("Name", guid)
      << "</INSTANCE><INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\">" << text("InstanceID", id)
      << text("SystemName", guid) << "</INSTANCE><INSTANCE CLASSNAME=\"Msvm_VirtualSystemGlobalSettingData\">"
      << text("InstanceID", id + "\\global") << text("SnapshotDataRoot", "c:\\vms")
      << "</INSTANCE>" << disk("D0", "c:\\vms\\vm1\\disk.vhd") << disk("D1", "E:\\REP\\VM1\\KEEP.VHD")
      << "<INSTANCE CLASSNAME=\"Msvm_ResourceAllocationSettingData\">" << text("InstanceID", id + "\\N0")
      << text("ResourceType", "10") << text("ResourceSubType", "Microsoft Synthetic Ethernet Port") << "</INSTANCE>"
      << "</CIM>";
  hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::v1_namespace), 7);
  failover_vm_detail_s detail;
  detail.vm_guid = "4F1C0C6B-1D0E-4B5A-9A3E-1B2C3D4E5F61";
  EXPECT_FALSE(util.fix_failover_vm_paths(detail));
  detail.vm_guid = guid;
  detail.vhd_paths = {"e:\\rep\\vm1\\disk.vhd", "e:\\rep\\vm1\\keep.vhd"};
  detail.snapshot_folder = "e:\\rep\\vm1\\snapshots";
  std::remove((ns + "/calls.log").c_str());
  ASSERT_TRUE(util.fix_failover_vm_paths(detail));
  std::ifstream in(ns + "/calls.log");
  std::stringstream log;
  log << in.rdbuf();
  // The disk moved, the one there already in another case left, the adapter not touched.
  EXPECT_NE(log.str().find("ModifyVirtualSystemResources"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("e:\\rep\\vm1\\disk.vhd"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("KEEP.VHD"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("Ethernet"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("SnapshotDataRoot=e:\\rep\\vm1;"), std::string::npos) << log.str();
}

}  // namespace
