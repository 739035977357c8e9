// The Hyper-V discoverer: the inventory of the host's machines, locked below
// each machine in an HA scenario (product 1) whatever the assured-recovery flag.
#include "application_discovery/hyperv_discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

// Sets up the host as files below _root: write() puts each file down, while prop() and cls()
// return XML fragments that the test joins into whole documents. The arguments go in unescaped, so
// a name or value must hold no XML markup of its own.
class hyperv_discovery_test : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void write(const std::string& rel, const std::string& text) {
    const std::string path = _root + "/" + rel;
    // The directories come first because an ofstream creates a file but not its parents. The path
    // is cut at its last slash.
    plat::make_dirs(path.substr(0, path.rfind('/')));
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the discoverer reads it.
    std::ofstream(path) << text;
  }
  static std::string prop(const char* name, const char* value) {
    return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\"><VALUE>" + value + "</VALUE></PROPERTY>";
  }
  // Of the two declared properties only the one named by key carries the key qualifier.
  static std::string cls(const char* name, const char* key, const char* other) {
    return std::string("<CLASS NAME=\"") + name + "\"><PROPERTY NAME=\"" + key +
           "\" TYPE=\"string\"><QUALIFIER NAME=\"key\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>"
           "<PROPERTY NAME=\"" + other + "\" TYPE=\"string\"/></CLASS>";
  }
};

}  // namespace

TEST_F(hyperv_discovery_test, the_ha_flag_locks_what_lies_below_each_machine) {
  // This one id ties the pieces together: it is the machine's Name, the VirtualSystemIdentifier of
  // its settings and the name of the writer's component.
  const char* vm = "1f0e8a33-5c1d-4b8e-9f2a-0a1b2c3d4e5f";
  write("cim/root/virtualization/v2/classes.xml",
        "<CIM>" + cls("Msvm_ComputerSystem", "Name", "ElementName") +
            cls("Msvm_VirtualSystemSettingData", "InstanceID", "VirtualSystemIdentifier") + "</CIM>");
  write("cim/root/virtualization/v2/instances.xml",
        "<CIM><INSTANCE CLASSNAME=\"Msvm_ComputerSystem\">" + prop("Name", vm) + prop("ElementName", "Web") +
            "</INSTANCE><INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\">" + prop("InstanceID", "Microsoft:1") +
            prop("VirtualSystemIdentifier", vm) + prop("ConfigurationDataRoot", "C:\\VMs") +
            prop("ConfigurationFile", "Web.vmcx") + prop("SnapshotDataRoot", "C:\\VMs") + "</INSTANCE></CIM>");
  plat::make_dirs(_root + "/drives/C/VMs");
  // The host's Hyper-V writer, whose components are its machines.
  write("vss/writers.cfg", std::string("writer\tname=Microsoft Hyper-V VSS Writer\tclass={66841cd4-6ded-4f4b-8f17-"
                                       "fd23f8ddc3de}\tinstance={11111111-2222-3333-4444-555555555555}\n") +
                               "component\tname=" + vm + "\tfile=C:\\VMs\\Web.vmcx\n");
  const struct {
    int32_t product;
    bool it_is_ar;
    const char* below;
  } cases[] = {{0, false, "False"}, {0, true, "False"}, {1, false, "True"}, {1, true, "True"}};
  // Cases with the same product expect the same lock, so the flag alone must not change the tree.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.product) + (c.it_is_ar ? " ar" : ""));
    std::unique_ptr<apps_discovery_c> d(create_apps_discovery(7));
    ASSERT_NE(d, nullptr);
    utl_stream_c out;
    ASSERT_TRUE(d->fetch_db_info("u", "p", "", "", c.product, c.it_is_ar, false, out));
    const std::string text = out.c_str();
    // The machine's own line stays checked and changeable in all four cases; the lock starts with
    // its children.
    EXPECT_NE(text.find("type=\"VirtualMachine\" name=\"Web\" fqn_name=\"\" UUID=\"" + std::string(vm) +
                        "\" checked=\"True\" change_state=\"True\""),
              std::string::npos)
        << text;
    // Locked below the machine exactly in an HA scenario.
    const bool locked = std::string(c.below) == "True";
    for (const char* type : {"vm_definition_path", "vm_snapshot_path", "vm_VHD", "vm_network_list"}) {
      const size_t at = text.find(std::string("type=\"") + type + "\"");
      ASSERT_NE(at, std::string::npos) << type;
      // Cuts out the node's own line, so a neighbour's change_state cannot satisfy the check.
      // Without a newline find gives npos, and substr then simply takes the rest of the text.
      const std::string line = text.substr(at, text.find('\n', at) - at);
      EXPECT_NE(line.find(locked ? "change_state=\"False\"" : "change_state=\"True\""), std::string::npos) << line;
    }
  }
  // Without the virtualization namespace there is nothing to list.
  std::remove((_root + "/cim/root/virtualization/v2/classes.xml").c_str());
  std::remove((_root + "/cim/root/virtualization/v2/instances.xml").c_str());
  // rmdir removes only an empty directory, so both files must be gone first.
  ASSERT_EQ(::rmdir((_root + "/cim/root/virtualization/v2").c_str()), 0);
  utl_stream_c out;
  EXPECT_FALSE(hyperv_discovery_c().fetch_db_info("u", "p", "", "", 1, false, false, out));
}
