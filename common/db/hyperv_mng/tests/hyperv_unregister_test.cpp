// A machine taken off the host with its definition files kept: copied
// aside, the machine destroyed (which takes its own file with it), and put
// back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv_vm_reg_util.h"
#include "platform/fault_fs.h"

namespace {

using namespace hv_test;

constexpr const char* un_vm = "4d1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";
const char* const un_snaps[] = {"5d1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5", "6d1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5"};

class hyperv_unregister_test : public hyperv_fixture {
 protected:
  void SetUp() override {
    hyperv_fixture::SetUp();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
  }
  std::string vm_dir() const { return _root + "/drives/D/VMS/R"; }
  std::string own_file() const { return vm_dir() + "/Virtual Machines/" + un_vm + ".xml"; }
  std::string snap_file(size_t i) const { return vm_dir() + "/Snapshots/" + un_snaps[i] + ".xml"; }
  std::string backup() const { return _root + "/tmp/" + un_vm; }
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The machine, its settings and disk, snapshots with their files; own
  // names the machine's definition file as its settings give it.
  void world(size_t snapshots, const std::string& own, bool own_on_disk, bool snapshots_on_disk) const {
    plat::make_dirs(vm_dir() + "/Virtual Machines");
    plat::make_dirs(vm_dir() + "/Snapshots");
    if (own_on_disk) std::ofstream(own_file()) << "<configuration>machine</configuration>";
    const std::string current = std::string("Microsoft:") + un_vm;
    std::string body =
        machine(un_vm, "Replica of Web") +
        instance("Msvm_VirtualSystemSettingData",
                 {text("InstanceID", current), text("ConfigurationDataRoot", "D:\\VMS\\R"),
                  text("ConfigurationFile", own), text("SnapshotDataRoot", "D:\\VMS\\R")}) +
        instance("Msvm_SettingsDefineState", {ref("ManagedElement", rel("Msvm_ComputerSystem", "Name", un_vm)),
                                              ref("SettingData", rel("Msvm_VirtualSystemSettingData", "InstanceID", current))}) +
        instance("Msvm_StorageAllocationSettingData",
                 {text("InstanceID", current + "\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\0\\0\\D"),
                  number("ResourceType", "uint16", 31), text("ResourceSubType", "Microsoft:Hyper-V:Virtual Hard Disk"),
                  array("HostResource", "D:\\VMS\\R\\disk.vhdx")});
    for (size_t i = 0; i < snapshots; ++i) {
      const std::string id = std::string("Microsoft:") + un_snaps[i];
      if (snapshots_on_disk) std::ofstream(snap_file(i)) << "<snapshot>" << i << "</snapshot>";
      body += instance("Msvm_VirtualSystemSettingData",
                       {text("InstanceID", id), text("ConfigurationDataRoot", "D:\\VMS\\R"),
                        text("ConfigurationFile", std::string("Snapshots\\") + un_snaps[i] + ".xml")}) +
              instance("Msvm_SnapshotOfVirtualSystem",
                       {ref("Antecedent", rel("Msvm_ComputerSystem", "Name", un_vm)),
                        ref("Dependent", rel("Msvm_VirtualSystemSettingData", "InstanceID", id))});
    }
    instances(true, body);
  }
  static bool defined() {
    hyperv_server c = connect(true);
    return !win32::wmi::get_object(c, w(rel("Msvm_ComputerSystem", "Name", un_vm))).empty();
  }
};

}  // namespace

TEST_F(hyperv_unregister_test, files_kept_and_their_failures) {
  const std::string own = std::string("Virtual Machines\\") + un_vm + ".xml";
  const struct {
    const char* label;
    const char16_t* id;
    size_t snapshots;
    std::string own;
    bool own_on_disk, snapshots_on_disk;
    const char* script;
    bool fail_snapshot_restore;
    bool ok, still_defined, backup_left;
  } cases[] = {
      {"two snapshots", u"4d1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5", 2, own, true, true, "", false, true, false, false},
      {"by display name", u"-nReplica of", 1, own, true, true, "", false, true, false, false},
      {"no snapshots", u"4d1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5", 0, own, true, true, "", false, true, false, false},
      {"a snapshot's file cannot be copied", u"-nReplica", 2, own, true, false, "", false, false, true, true},
      {"the machine's own file cannot be copied", u"4d1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5", 1, own, false, true, "",
       false, false, true, true},
      {"a definition file that climbs out", u"4d1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5", 0,
       "..\\..\\..\\etc\\x.xml", true, true, "", false, false, true, true},
      {"destruction fails, the files are back", u"4d1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5", 1, own, true, true,
       "DestroySystem fail 32768\n", false, true, true, false},
      {"a snapshot's file cannot be put back", u"4d1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5", 2, own, true, true, "", true,
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::remove(own_file().c_str());
    for (size_t i = 0; i < 2; ++i) std::remove(snap_file(i).c_str());
    world(c.snapshots, c.own, c.own_on_disk, c.snapshots_on_disk);
    methods(true, c.script);
    // What an earlier run left in the backup folder goes first.
    plat::make_dirs(backup() + "/old");
    std::ofstream(backup() + "/old/stale.xml") << "stale";
    plat::fault_fs_c faults;
    if (c.fail_snapshot_restore)
      faults.add({plat::fs_step_e::rename, "*/drives/D/VMS/R/Snapshots/" + std::string(un_snaps[1]) + ".xml", EIO, 1, 0});
    bool ok;
    {
      plat::fs_scope_c installed(faults);
      hyperv_vm_reg_util reg(connect(true));
      ok = reg.unregister_vm(c.id, win32::wmi::obj_handle());
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(defined(), c.still_defined);
    EXPECT_FALSE(exists(backup() + "/old/stale.xml"));
    EXPECT_EQ(exists(backup()), c.backup_left);
    if (c.own_on_disk && c.own == own) EXPECT_EQ(read(own_file()), "<configuration>machine</configuration>");
    if (c.snapshots_on_disk)
      for (size_t i = 0; i < c.snapshots; ++i)
        if (!(c.fail_snapshot_restore && i == 1)) EXPECT_EQ(read(snap_file(i)), "<snapshot>" + std::to_string(i) + "</snapshot>");
    if (c.ok) EXPECT_TRUE(exists(vm_dir() + "/SNAPSHOTS"));
    if (c.fail_snapshot_restore) EXPECT_TRUE(exists(backup() + "/Snapshots/" + un_snaps[1] + ".xml"));
  }
  // Nothing asked and nothing touched without an identifier.
  forget_calls(true);
  std::filesystem::remove_all(backup());
  hyperv_vm_reg_util reg(connect(true));
  EXPECT_FALSE(reg.unregister_vm(nullptr, win32::wmi::obj_handle()));
  EXPECT_EQ(calls(true), "");
  EXPECT_FALSE(exists(backup()));
}
