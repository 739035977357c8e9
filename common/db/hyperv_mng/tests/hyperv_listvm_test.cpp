// The virtual-machine inventory over the host's CIM repository and shadow
// copy writers: a golden document, attribute by attribute in its order.
#include "hyperv_mng/hyperv_mng.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "host_root_fixture.h"
#include "trace_capture_scope.h"
#include "platform/host_root.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

constexpr const char* vm_a = "1f0e8a33-5c1d-4b8e-9f2a-0a1b2c3d4e5f";
constexpr const char* vm_b = "2a6b7c8d-0000-4111-8222-933344455566";

std::string property(const char* name, const std::string& value) {
  return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\"><VALUE>" + value + "</VALUE></PROPERTY>";
}

// A class of the virtualization namespace: its key first, then text properties.
std::string cim_class(const char* name, const char* key, std::initializer_list<const char*> others) {
  std::string c = std::string("<CLASS NAME=\"") + name + "\"><PROPERTY NAME=\"" + key +
                  "\" TYPE=\"string\"><QUALIFIER NAME=\"key\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER>"
                  "</PROPERTY>";
  for (const char* o : others) c += std::string("<PROPERTY NAME=\"") + o + "\" TYPE=\"string\"/>";
  return c + "</CLASS>";
}

std::string reference(const char* name, const std::string& path) {
  return std::string("<PROPERTY.REFERENCE NAME=\"") + name + "\"><VALUE.REFERENCE>" + path +
         "</VALUE.REFERENCE></PROPERTY.REFERENCE>";
}
std::string escaped_ref(const char* cls, const std::string& id) {
  std::string e;
  for (char c : id) e += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return std::string(cls) + ".InstanceID=&quot;" + e + "&quot;";
}
// A machine's adapter (an address not all zeros) on switch S-1 through its
// current settings' port allocation.
std::string port_allocation(const std::string& vm) {
  const std::string settings = escaped_ref("Msvm_VirtualSystemSettingData", "Microsoft:" + vm);
  const std::string adapter = escaped_ref("Msvm_SyntheticEthernetPortSettingData", "Microsoft:" + vm + "\\N1");
  const std::string port = escaped_ref("Msvm_EthernetPortAllocationSettingData", "Microsoft:" + vm + "\\port1");
  return "<INSTANCE CLASSNAME=\"Msvm_SettingsDefineState\">" +
         reference("ManagedElement", "Msvm_ComputerSystem.Name=&quot;" + vm + "&quot;") + reference("SettingData", settings) +
         "</INSTANCE><INSTANCE CLASSNAME=\"Msvm_SyntheticEthernetPortSettingData\">" +
         property("InstanceID", "Microsoft:" + vm + "\\N1") + property("Address", "00155d0a0b0c") +
         "</INSTANCE><INSTANCE CLASSNAME=\"Msvm_EthernetPortAllocationSettingData\">" +
         property("InstanceID", "Microsoft:" + vm + "\\port1") + property("Parent", adapter) +
         "<PROPERTY.ARRAY NAME=\"HostResource\" TYPE=\"string\"><VALUE.ARRAY><VALUE>Msvm_VirtualEthernetSwitch.Name=&quot;"
         "S-1&quot;</VALUE></VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE>"
         "<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingDataComponent\">" +
         reference("GroupComponent", settings) + reference("PartComponent", port) + "</INSTANCE>";
}

// The guest's key-value exchange publishing its name, "Data" before "Name".
std::string guest_exchange(const std::string& vm, const std::string& fqdn) {
  const std::string item = "&lt;INSTANCE CLASSNAME=\"Msvm_KvpExchangeDataItem\"&gt;&lt;PROPERTY NAME=\"Data\" "
                           "TYPE=\"string\"&gt;&lt;VALUE&gt;" + fqdn + "&lt;/VALUE&gt;&lt;/PROPERTY&gt;&lt;PROPERTY "
                           "NAME=\"Name\" TYPE=\"string\"&gt;&lt;VALUE&gt;FullyQualifiedDomainName&lt;/VALUE&gt;"
                           "&lt;/PROPERTY&gt;&lt;/INSTANCE&gt;";
  return "<INSTANCE CLASSNAME=\"Msvm_KvpExchangeComponent\">" + property("SystemName", vm) +
         "<PROPERTY.ARRAY NAME=\"GuestIntrinsicExchangeItems\" TYPE=\"string\"><VALUE.ARRAY><VALUE>" + item +
         "</VALUE></VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE>";
}

class hyperv_listvm_test : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    host_root_fixture::SetUp();
    write("cim/root/virtualization/v2/classes.xml",
          "<CIM>" + cim_class("Msvm_ComputerSystem", "Name", {"ElementName"}) +
              cim_class("Msvm_VirtualSystemSettingData", "InstanceID",
                        {"VirtualSystemIdentifier", "ConfigurationDataRoot", "ConfigurationFile", "SnapshotDataRoot"}) +
              cim_class("Msvm_EthernetPortAllocationSettingData", "InstanceID", {"HostResource", "Parent"}) +
              cim_class("Msvm_VirtualEthernetSwitch", "Name", {"ElementName"}) +
              "<CLASS NAME=\"Msvm_KvpExchangeComponent\"><PROPERTY NAME=\"SystemName\" TYPE=\"string\"><QUALIFIER "
              "NAME=\"key\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY><PROPERTY.ARRAY "
              "NAME=\"GuestIntrinsicExchangeItems\" TYPE=\"string\"/></CLASS></CIM>");
  }

  void write(const std::string& rel, const std::string& text) {
    const std::string path = _root + "/" + rel;
    plat::make_dirs(path.substr(0, path.rfind('/')));
    std::ofstream(path) << text;
  }
  // The host itself, machine A "Web & <1>" with two disks, a snapshot and a
  // switch, machine B without files in the writer's list, and a machine
  // without its configuration file, which is left out.
  void two_machines() {
    // The machines' folders; listing makes their snapshot folders.
    write("volumes.cfg", "C: = drives/C\nD: = drives/D\nE: = drives/E\n");
    plat::make_dirs(_root + "/drives/D/VMs/Web");
    plat::make_dirs(_root + "/drives/E/Db");
    const std::string cs = "<INSTANCE CLASSNAME=\"Msvm_ComputerSystem\">";
    const std::string vs = "<INSTANCE CLASSNAME=\"Msvm_VirtualSystemSettingData\">";
    write("cim/root/virtualization/v2/instances.xml",
          "<CIM>" + cs + property("Name", "HOST1") + property("ElementName", "HOST1") + "</INSTANCE>" + cs +
              property("Name", vm_a) + property("ElementName", "Web &amp; &lt;1&gt;") + "</INSTANCE>" + cs +
              property("Name", vm_b) + property("ElementName", "Db") + "</INSTANCE>" + cs +
              property("Name", "3a6b7c8d-0000-4111-8222-933344455566") + property("ElementName", "Half") +
              "</INSTANCE>" + vs + property("InstanceID", std::string("Microsoft:") + vm_a) +
              property("VirtualSystemIdentifier", vm_a) + property("ConfigurationDataRoot", "D:\\VMs\\Web") +
              property("ConfigurationFile", "Virtual Machines\\A.vmcx") + property("SnapshotDataRoot", "D:/VMs/Web/") +
              "</INSTANCE>" + vs + property("InstanceID", std::string("Microsoft:") + vm_b) +
              property("VirtualSystemIdentifier", vm_b) + property("ConfigurationDataRoot", "E:\\Db") +
              property("ConfigurationFile", "Virtual Machines\\B.vmcx") + property("SnapshotDataRoot", "E:\\Db") +
              "</INSTANCE>" + vs + property("InstanceID", "Microsoft:3a6b7c8d-0000-4111-8222-933344455566") +
              property("VirtualSystemIdentifier", "3a6b7c8d-0000-4111-8222-933344455566") +
              property("ConfigurationDataRoot", "E:\\Half") + "</INSTANCE>" +
              port_allocation(vm_a) + guest_exchange(vm_a, "web.example.com") +
              "<INSTANCE CLASSNAME=\"Msvm_VirtualEthernetSwitch\">" + property("Name", "S-1") +
              property("ElementName", "External") + "</INSTANCE></CIM>");
    write("vss/writers.cfg", std::string("writer\tname=Microsoft Hyper-V VSS Writer\tclass={66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}"
                                         "\tinstance={11111111-2222-3333-4444-555555555555}\n") +
                                 "component\tname=" + std::string(vm_a) +
                                 "\tfile=D:\\VMs\\Web\\disk.VHDX\tfile=D:\\VMs\\Web\\Snapshots\\s1.xml"
                                 "\tfile=D:\\VMs\\Other\\s2.xml\tfile=D:\\VMs\\Web\\diff.AVHDX"
                                 "\tfile=D:\\VMs\\Web\\Virtual Machines\\A.VMCX\tfile=D:\\VMs\\Web\\disk.VHDX\n");
  }
  static std::string list(bool ha) {
    utl_stream_c out;
    out << "left over";
    trace_capture_c trace;
    EXPECT_TRUE(hyperv_mng_n::listvm(out, ha)) << trace.text();
    return out.c_str() ? out.c_str() : "";
  }
};

}  // namespace

TEST_F(hyperv_listvm_test, two_machines_with_their_files_and_networks) {
  two_machines();
  for (bool ha : {false, true}) {
    SCOPED_TRACE(ha);
    const std::string c = ha ? "False" : "True";
    EXPECT_EQ(list(ha),
              "<?xml version=\"1.0\"?>\n"
              "<HYPERV name=\"Hyper-V\">\n"
              "\t<data type=\"dbinstance\" name=\"Microsoft Hyper-V Server\" checked=\"True\" change_state=\"True\">\n"
              "\t\t<data type=\"VirtualMachine\" name=\"Web &amp; &lt;1&gt;\" fqn_name=\"web.example.com\" UUID=\"" + std::string(vm_a) +
              "\" checked=\"True\" change_state=\"True\">\n"
              "\t\t\t<data type=\"vm_definition_path\" name=\"Virtual machine definition file\" "
              "path=\"D:\\VMs\\Web\\Virtual Machines\\A.vmcx\" checked=\"True\" path_type=\"file\" change_state=\"" + c +
              "\"/>\n"
              "\t\t\t<data type=\"vm_snapshot_path\" name=\"Virtual machine snapshots\" path=\"D:\\VMs\\Web\\Snapshots\" "
              "checked=\"True\" change_state=\"" + c + "\">\n"
              "\t\t\t\t<data type=\"vm_snapshot_file\" name=\"Virtual machine snapshots\" "
              "path=\"D:\\VMs\\Web\\Snapshots\\s1.xml\" path_type=\"file\" checked=\"True\" change_state=\"" + c + "\"/>\n"
              "\t\t\t\t<data type=\"vm_snapshot_file\" name=\"Virtual machine snapshots\" "
              "path=\"D:\\VMs\\Web\\Virtual Machines\\A.VMCX\" path_type=\"file\" checked=\"True\" change_state=\"" + c +
              "\"/>\n"
              "\t\t\t</data>\n"
              "\t\t\t<data type=\"vm_VHD\" name=\"Virtual hard disks\" checked=\"True\" change_state=\"" + c + "\">\n"
              "\t\t\t\t<data type=\"vm_VHD_path\" name=\"Virtual hard disk file\" path=\"D:\\VMs\\Web\\disk.VHDX\" "
              "checked=\"True\" path_type=\"file\" change_state=\"" + c + "\"/>\n"
              "\t\t\t\t<data type=\"vm_VHD_path\" name=\"Virtual hard disk file\" path=\"D:\\VMs\\Web\\diff.AVHDX\" "
              "checked=\"True\" path_type=\"file\" change_state=\"" + c + "\"/>\n"
              "\t\t\t</data>\n"
              "\t\t\t<data type=\"vm_network_list\" name=\"Virtual machine networks\" checked=\"True\" visible=\"False\" "
              "change_state=\"" + c + "\">\n"
              "\t\t\t\t<data type=\"vm_network\" UUID=\"S-1@@Microsoft:" + std::string(vm_a) + "\\N1@@00155D0A0B0C\" name=\"External\" checked=\"True\" visible=\"False\" "
              "change_state=\"" + c + "\"/>\n"
              "\t\t\t</data>\n"
              "\t\t</data>\n"
              "\t\t<data type=\"VirtualMachine\" name=\"Db\" fqn_name=\"\" UUID=\"" + std::string(vm_b) +
              "\" checked=\"True\" change_state=\"True\">\n"
              "\t\t\t<data type=\"vm_definition_path\" name=\"Virtual machine definition file\" "
              "path=\"E:\\Db\\Virtual Machines\\B.vmcx\" checked=\"True\" path_type=\"file\" change_state=\"" + c + "\"/>\n"
              "\t\t\t<data type=\"vm_snapshot_path\" name=\"Virtual machine snapshots\" path=\"E:\\Db\\Snapshots\" "
              "checked=\"True\" change_state=\"" + c + "\"/>\n"
              "\t\t\t<data type=\"vm_VHD\" name=\"Virtual hard disks\" checked=\"True\" change_state=\"" + c + "\"/>\n"
              "\t\t\t<data type=\"vm_network_list\" name=\"Virtual machine networks\" checked=\"True\" visible=\"False\" "
              "change_state=\"" + c + "\"/>\n"
              "\t\t</data>\n"
              "\t</data>\n"
              "</HYPERV>\n");
  }
  // The snapshot folders are made.
  struct stat st{};
  EXPECT_EQ(::stat((_root + "/drives/D/VMs/Web/Snapshots").c_str(), &st), 0);
}

// Without machines the instance alone; without the repository or the
// writer's list nothing, and the caller's text stays.
// A host whose Hyper-V writer has no machine: without the writer the file
// list cannot be read.
const char* const hyperv_writer_alone =
    "writer\tname=Microsoft Hyper-V VSS Writer\tclass={66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}"
    "\tinstance={11111111-2222-3333-4444-555555555555}\n";

TEST_F(hyperv_listvm_test, no_machines_and_failures) {
  write("vss/writers.cfg", hyperv_writer_alone);
  write("cim/root/virtualization/v2/instances.xml",
        "<CIM><INSTANCE CLASSNAME=\"Msvm_ComputerSystem\">" + property("Name", "HOST1") +
            property("ElementName", "HOST1") + "</INSTANCE></CIM>");
  EXPECT_EQ(list(false),
            "<?xml version=\"1.0\"?>\n<HYPERV name=\"Hyper-V\">\n"
            "\t<data type=\"dbinstance\" name=\"Microsoft Hyper-V Server\" checked=\"True\" change_state=\"True\"/>\n"
            "</HYPERV>\n");
  write("vss/script.cfg", "GatherWriterMetadata 0x80042302 5\n");
  utl_stream_c out;
  out << "kept";
  EXPECT_FALSE(hyperv_mng_n::listvm(out, false));
  EXPECT_STREQ(out.c_str(), "kept");
  write("vss/script.cfg", "");
  std::remove((_root + "/vss/writers.cfg").c_str());
  EXPECT_FALSE(hyperv_mng_n::listvm(out, false));
  EXPECT_STREQ(out.c_str(), "kept");
}

// On a host before 2012 R2 the first generation's namespace: the host is the
// system named as itself, the definition file lies below "ExternalDataRoot".
TEST_F(hyperv_listvm_test, first_generation_namespace) {
  write("host_facts.cfg", "version = 6.1.7601\n");
  write("vss/writers.cfg", hyperv_writer_alone);
  write("volumes.cfg", "C: = drives/C\nD: = drives/D\n");
  plat::make_dirs(_root + "/drives/D/Old");
  write("cim/root/virtualization/classes.xml",
        "<CIM>" + cim_class("Msvm_ComputerSystem", "Name", {"ElementName"}) +
            cim_class("Msvm_VirtualSystemGlobalSettingData", "InstanceID", {"ExternalDataRoot", "SnapshotDataRoot"}) +
            "</CIM>");
  write("cim/root/virtualization/instances.xml",
        "<CIM><INSTANCE CLASSNAME=\"Msvm_ComputerSystem\">" + property("Name", "HOST1") +
            property("ElementName", "HOST1") + "</INSTANCE><INSTANCE CLASSNAME=\"Msvm_ComputerSystem\">" +
            property("Name", vm_a) + "</INSTANCE><INSTANCE CLASSNAME=\"Msvm_VirtualSystemGlobalSettingData\">" +
            property("InstanceID", std::string("Microsoft:") + vm_a) + property("ExternalDataRoot", "D:\\Old") +
            property("SnapshotDataRoot", "D:\\Old") + "</INSTANCE></CIM>");
  const std::string text = list(false);
  // No display name: listed under an empty one.
  EXPECT_NE(text.find("<data type=\"VirtualMachine\" name=\"\" fqn_name=\"\" UUID=\"" + std::string(vm_a) + "\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("path=\"D:\\Old\\Virtual Machines\\" + std::string(vm_a) + ".XML\""), std::string::npos) << text;
  EXPECT_EQ(text.find("HOST1"), std::string::npos) << text;
}

// The host's switches by display name and Name, escaped; none gives the
// root alone. The text is appended to what the caller has.
TEST_F(hyperv_listvm_test, the_virtual_networks) {
  utl_stream_c out;
  out << "[";
  EXPECT_TRUE(hyperv_mng_n::list_virtual_networks(out));
  EXPECT_STREQ(out.c_str(), "[<?xml version=\"1.0\"?>\n<virtual_networks/>\n");
  write("cim/root/virtualization/v2/instances.xml",
        "<CIM><INSTANCE CLASSNAME=\"Msvm_VirtualEthernetSwitch\">" + property("Name", "S-1") +
            property("ElementName", "Lab &amp; &lt;\"test\"&gt;") +
            "</INSTANCE><INSTANCE CLASSNAME=\"Msvm_VirtualEthernetSwitch\">" + property("Name", "S-2") +
            property("ElementName", "Private") + "</INSTANCE></CIM>");
  utl_stream_c list;
  EXPECT_TRUE(hyperv_mng_n::list_virtual_networks(list));
  EXPECT_STREQ(list.c_str(),
               "<?xml version=\"1.0\"?>\n<virtual_networks>\n"
               "\t<data name=\"Lab &amp; &lt;&quot;test&quot;&gt;\" UUID=\"S-1\"/>\n"
               "\t<data name=\"Private\" UUID=\"S-2\"/>\n</virtual_networks>\n");
}
