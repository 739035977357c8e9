// A machine's resource settings and drives in both generations: the kinds'
// subtypes, the host's templates as the provider's query log shows them, the
// management service's add, modify and remove, the second generation's
// adapters, and drives and disk images on the controllers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv.h"
#include "pausing_clock.h"
#include "platform/accounts.h"
#include "system_wrappers/random_mac.h"

using namespace hv_test;
using win32::wmi::obj_handle;

namespace {

constexpr const char* res_vm = "7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F";

std::string rasd(const std::string& id, const std::string& sub, std::initializer_list<std::string> more = {}) {
  std::string body = text("InstanceID", id) + text("ResourceSubType", sub);
  for (const auto& m : more) body += m;
  return "<INSTANCE CLASSNAME=\"Msvm_ResourceAllocationSettingData\">" + body + "</INSTANCE>";
}
// A property's value as a logged call sent it in an embedded instance; "(none)" when unset.
std::string sent(const std::string& call, const std::string& name) {
  const size_t at = call.find("NAME=\"" + name + "\"");
  if (at == std::string::npos) return "(absent)";
  const size_t end = call.find("</PROPERTY", at), v = call.find("<VALUE>", at);
  if (v == std::string::npos || v > end) return "(none)";
  return call.substr(v + 7, call.find("</VALUE>", v) - v - 7);
}

// A host of either generation with one machine, its current settings and the host's defaults.
class hyperv_resources_test : public hyperv_fixture {
 protected:
  void host_with(bool v2, const std::string& more = "") {
    const std::string vm_ref = rel("Msvm_ComputerSystem", "Name", res_vm);
    const std::string settings_ref = rel("Msvm_VirtualSystemSettingData", "InstanceID", std::string("Microsoft:") + res_vm);
    const char* sub_prefix = v2 ? "Microsoft:Hyper-V:" : "Microsoft ";
    auto sub = [&](const char* v1, const char* v2name) { return std::string(v2 ? v2name : v1); };
    std::string body =
        machine(res_vm, "Web") +
        instance("Msvm_VirtualSystemSettingData", {text("InstanceID", std::string("Microsoft:") + res_vm),
                                                   text("SystemName", res_vm), number("SettingType", "uint16", 3)}) +
        instance("Msvm_SettingsDefineState", {ref("ManagedElement", vm_ref), ref("SettingData", settings_ref)}) +
        rasd("Microsoft:Definition\\Default", sub("Microsoft Synthetic SCSI Controller", "Microsoft:Hyper-V:Synthetic SCSI Controller")) +
        rasd("Microsoft:Definition\\Default", sub("Microsoft Synthetic Disk Drive", "Microsoft:Hyper-V:Synthetic Disk Drive")) +
        rasd("Microsoft:Definition\\Default", sub("Microsoft Synthetic DVD Drive", "Microsoft:Hyper-V:Synthetic DVD Drive")) +
        instance("Msvm_MemorySettingData", {text("InstanceID", "Microsoft:Definition\\Default")}) +
        instance("Msvm_MemorySettingData", {text("InstanceID", std::string("Microsoft:") + res_vm + "\\4764334d")}) +
        more;
    (void)sub_prefix;
    if (v2) {
      body += instance("Msvm_StorageAllocationSettingData",
                       {text("InstanceID", "Microsoft:Definition\\Default\\Disk"), text("ElementName", "Hard Disk Image"),
                        number("ResourceType", "uint16", 31), text("ResourceSubType", "Microsoft:Hyper-V:Virtual Hard Disk")}) +
              instance("Msvm_StorageAllocationSettingData",
                       {text("InstanceID", "Microsoft:Definition\\DVD"), text("ElementName", "Virtual CD/DVD Disk"),
                        number("ResourceType", "uint16", 31), text("ResourceSubType", "Microsoft:Hyper-V:Virtual CD/DVD Disk")}) +
              instance("Msvm_SyntheticEthernetPortSettingData", {text("InstanceID", "Microsoft:Definition\\Port")}) +
              rasd("Microsoft:Definition\\Connection", "Microsoft:Hyper-V:Ethernet Connection") +
              pool("Microsoft:Hyper-V:Synthetic Ethernet Port", "port",
                   rel("Msvm_SyntheticEthernetPortSettingData", "InstanceID", "Microsoft:Definition\\Port")) +
              pool("Microsoft:Hyper-V:Ethernet Connection", "connection",
                   rel("Msvm_ResourceAllocationSettingData", "InstanceID", "Microsoft:Definition\\Connection")) +
              pool("Microsoft:Hyper-V:Virtual CD/DVD Disk", "dvd",
                   rel("Msvm_StorageAllocationSettingData", "InstanceID", "Microsoft:Definition\\DVD"));
    } else {
      body += rasd("Microsoft:Definition\\Default", "Microsoft Virtual Hard Disk") +
              rasd("Microsoft:Definition\\Default", "Microsoft Virtual CD/DVD Disk");
    }
    instances(v2, body);
    host = std::make_unique<hyperv_host>(connect(v2), os_of(v2));
    hyperv::wmi::computer_system q(*host);
    q.where_equal(u"Name", w(res_vm));
    q.execute();
    vm = std::make_unique<virtual_machine>(q.next(), host.get());
    ASSERT_FALSE(vm->empty());
  }
  std::string queries(bool v2) const {
    std::ifstream in(ns_dir(v2) + "/queries.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The provider logs its queries from now on, into an empty log.
  void forget_queries(bool v2) const { std::ofstream(ns_dir(v2) + "/queries.log", std::ios::trunc); }
  // The stored instances of a class whose InstanceID holds the text.
  std::vector<obj_handle> stored(const char16_t* cls, const std::u16string& id_part) {
    std::vector<obj_handle> out;
    hyperv::wmi::resource_allocation_setting any(*host);
    hyperv::wmi::storage_allocation_setting storage(*host);
    hyperv::wmi::synth_ethernet_port_setting ports(*host);
    win32::wmi::server_proxy& q = std::u16string(cls) == u"Msvm_StorageAllocationSettingData" ? static_cast<win32::wmi::server_proxy&>(storage)
                                  : std::u16string(cls) == u"Msvm_SyntheticEthernetPortSettingData" ? static_cast<win32::wmi::server_proxy&>(ports)
                                                                                                  : any;
    q.where_like(u"InstanceID", id_part);
    q.execute();
    for (obj_handle o = q.next(); !o.empty(); o = q.next()) out.push_back(o);
    return out;
  }
  std::unique_ptr<hyperv_host> host;
  std::unique_ptr<virtual_machine> vm;
  // Jobs' polls pass at once.
  pausing_clock_c _clock;
  plat::clock_scope_c _installed{_clock};
};

}  // namespace

TEST_F(hyperv_resources_test, subtypes_and_what_each_generation_supports) {
  host_with(false);
  hyperv_host v2(connect(true), os_of(true));
  const struct {
    int32_t kind;
    const char* v1;
    const char* v2;
  } cases[] = {
      {0, "Microsoft Synthetic SCSI Controller", "Microsoft:Hyper-V:Synthetic SCSI Controller"},
      {1, "Microsoft Synthetic DVD Drive", "Microsoft:Hyper-V:Synthetic DVD Drive"},
      {2, "Microsoft Synthetic Disk Drive", "Microsoft:Hyper-V:Synthetic Disk Drive"},
      {3, "Microsoft Virtual CD/DVD Disk", "Microsoft:Hyper-V:Virtual CD/DVD Disk"},
      {4, "Microsoft Virtual Hard Disk", "Microsoft:Hyper-V:Virtual Hard Disk"},
      {5, "Microsoft Virtual Floppy Disk", "Microsoft:Hyper-V:Virtual Floppy Disk"},
      {6, "", "Microsoft:Hyper-V:Synthetic Ethernet Port"},
      {7, "", ""},
      {8, "", ""},
      {9, "", "Microsoft:Hyper-V:Emulated Ethernet Port"},
      {10, "", ""},
      {11, "", "Microsoft:Hyper-V:Ethernet Connection"},
      {12, "Microsoft Emulated IDE Controller", "Microsoft:Hyper-V:Emulated IDE Controller"},
      {13, "Microsoft:Hyper-V:SubType:1", "Microsoft:Hyper-V:SubType:1"},
      {14, "", "Microsoft:Hyper-V:SubType:2"},
      {15, "", ""},
      {-1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(n(host->impl->get_subtype(c.kind)), c.v1);
    EXPECT_EQ(n(v2.impl->get_subtype(c.kind)), c.v2);
    EXPECT_EQ(host->impl->is_subtype_supportable(c.kind), *c.v1 != '\0');
    EXPECT_EQ(v2.impl->is_subtype_supportable(c.kind), *c.v2 != '\0');
  }
}

TEST_F(hyperv_resources_test, templates_are_queried_as_each_generation_keeps_them) {
  const struct {
    const char* label;
    bool v2;
    int32_t kind;
    const char* match;
    const char* query;  // the last query's text; "" when it is not a select
    const char* found;  // InstanceID of what comes back
  } cases[] = {
      {"v1 disk image", false, 4, "Default",
       "select * from Msvm_ResourceAllocationSettingData where ResourceSubType = 'Microsoft Virtual Hard Disk' and "
       "InstanceID like '%Default%'",
       "Microsoft:Definition\\Default"},
      {"v2 disk image: storage, no subtype", true, 4, "Default",
       "select * from Msvm_StorageAllocationSettingData where InstanceID like '%Default%'",
       "Microsoft:Definition\\Default\\Disk"},
      {"v1 memory of the machine", false, 7, res_vm,
       "select * from Msvm_MemorySettingData where InstanceID like '%7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F%'",
       "Microsoft:7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F\\4764334d"},
      {"v2 memory of the machine", true, 7, res_vm,
       "select * from Msvm_MemorySettingData where InstanceID like '%7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F%'",
       "Microsoft:7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F\\4764334d"},
      {"v2 DVD image whatever the text", true, 3, "Default", "", "Microsoft:Definition\\DVD"},
      {"v2 DVD image, another text", true, 3, "nothing like it", "", "Microsoft:Definition\\DVD"},
      {"v2 adapter from its pool", true, 6, "ignored", "", "Microsoft:Definition\\Port"},
      {"a quote stays in its literal", false, 2, "x' or InstanceID like '",
       "select * from Msvm_ResourceAllocationSettingData where ResourceSubType = 'Microsoft Synthetic Disk Drive' and "
       "InstanceID like '%x\\' or InstanceID like \\'%'",
       "(empty)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    host_with(c.v2);
    forget_queries(c.v2);
    const obj_handle s = host->get_default_resource_setting(*vm, c.kind, w(c.match));
    EXPECT_EQ(s.empty() ? "(empty)" : text_of(s, u"InstanceID"), c.found);
    const std::string log = queries(c.v2);
    if (*c.query) EXPECT_NE(log.find(std::string(c.query) + "\n"), std::string::npos) << log;
    else EXPECT_EQ(log.find("InstanceID like"), std::string::npos) << log;
  }
}

TEST_F(hyperv_resources_test, second_generation_adapters) {
  host_with(true);
  const obj_handle sw;  // connected to no switch
  // Without a MAC address neither "Address" nor "StaticMacAddress" is sent.
  ASSERT_TRUE(host->add_regular_network_adapter(sw, nullptr, *vm));
  std::string log = calls(true);
  const size_t first = log.find("AddResourceSettings");
  ASSERT_NE(first, std::string::npos) << log;
  const std::string adapter_call = log.substr(first, log.find('\n', first) - first);
  EXPECT_EQ(sent(adapter_call, "Address"), "(none)");
  EXPECT_EQ(sent(adapter_call, "StaticMacAddress"), "(none)");
  EXPECT_EQ(sent(adapter_call, "ElementName"), n(regular_adapter_name));
  // Then the connection, whose Parent is the new adapter.
  ASSERT_NE(log.find("AddResourceSettings", first + 1), std::string::npos) << log;
  auto adapters = host->get_network_adapters(*vm);
  ASSERT_EQ(adapters.size(), 1u);
  const std::string connection_call = log.substr(first + adapter_call.size());
  const std::string adapter_id = text_of(adapters[0], u"InstanceID");
  EXPECT_NE(sent(connection_call, "Parent").find(adapter_id.substr(adapter_id.rfind('\\') + 1)), std::string::npos)
      << connection_call;

  // With a MAC address, and a connection the service refuses: false, the adapter kept.
  forget_calls(true);
  methods(true, "AddResourceSettings fail 32768 from 2\n");
  EXPECT_FALSE(host->add_regular_network_adapter(sw, u"00:1D:D8:B7:1C:01", *vm));
  log = calls(true);
  EXPECT_EQ(sent(log, "StaticMacAddress"), "TRUE") << log;
  EXPECT_EQ(sent(log, "Address"), "00:1D:D8:B7:1C:01");
  EXPECT_EQ(host->get_network_adapters(*vm).size(), 2u);
  EXPECT_NE(host->get_last_error(), u"");
  methods(true, "");

  // Two of one name: only the first listed goes; an InstanceID names one as well.
  adapters = host->get_network_adapters(*vm);
  ASSERT_EQ(adapters.size(), 2u);
  const std::u16string first_id = w(text_of(adapters[0], u"InstanceID")), second_id = w(text_of(adapters[1], u"InstanceID"));
  forget_calls(true);
  ASSERT_TRUE(host->remove_regular_network_adapter(sw, *vm));
  EXPECT_NE(calls(true).find("RemoveResourceSettings"), std::string::npos);
  adapters = host->get_network_adapters(*vm);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(w(text_of(adapters[0], u"InstanceID")), second_id);
  EXPECT_TRUE(host->impl->remove_network_adapter(sw, second_id, *vm));
  EXPECT_TRUE(host->get_network_adapters(*vm).empty());
  EXPECT_FALSE(host->impl->remove_network_adapter(sw, first_id, *vm));
}

TEST_F(hyperv_resources_test, a_failed_change_leaves_its_error_in_the_host) {
  host_with(true);
  obj_handle memory = host->get_default_resource_setting(*vm, 7, w(res_vm));
  ASSERT_FALSE(memory.empty());
  methods(true, "ModifyResourceSettings fail 32773\nRemoveResourceSettings job 4 10 the disk is in use\n");
  EXPECT_FALSE(host->modify_resource_settings(*vm, memory));
  EXPECT_EQ(host->get_last_error(), u"Error code is 32773");
  EXPECT_FALSE(host->remove_resource_settings(*vm, memory));
  EXPECT_EQ(host->get_last_error(), u"the disk is in use");
  methods(true, "");
  win32::wmi::VARIANT q;
  q.vt = win32::wmi::VT_BSTR;
  q.bstrVal = u"4096";
  ASSERT_TRUE(memory.put(u"VirtualQuantity", q));
  EXPECT_TRUE(host->modify_resource_settings(*vm, memory));
  EXPECT_EQ(text_of(host->get_default_resource_setting(*vm, 7, w(res_vm)), u"VirtualQuantity"), "4096");
  EXPECT_FALSE(host->add_resource_settings(*vm, obj_handle()));  // nothing built from nothing
}

TEST_F(hyperv_resources_test, drives_and_their_disks) {
  for (const bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "second generation" : "first generation");
    const std::string drive_id = std::string("Microsoft:") + res_vm + "\\83F8638B\\0\\0\\D";
    const std::string drive_ref = rel("Msvm_ResourceAllocationSettingData", "InstanceID", drive_id);
    const std::string controller_id = std::string("Microsoft:") + res_vm + "\\83F8638B\\0";
    const char* files = v2 ? "HostResource" : "Connection";
    const std::string disks =
        rasd(controller_id, v2 ? "Microsoft:Hyper-V:Emulated IDE Controller" : "Microsoft Emulated IDE Controller") +
        rasd(drive_id, v2 ? "Microsoft:Hyper-V:Synthetic Disk Drive" : "Microsoft Synthetic Disk Drive",
             {text(v2 ? "AddressOnParent" : "Address", "1"),
              text("Parent", rel("Msvm_ResourceAllocationSettingData", "InstanceID", controller_id))}) +
        (v2 ? instance("Msvm_StorageAllocationSettingData",
                       {text("InstanceID", drive_id + "\\L"), text("ElementName", "Hard Disk Image"),
                        text("Parent", drive_ref), array(files, "D:\\VMs\\Web\\Disk0.VHDX")})
            : rasd(drive_id + "\\L", "Microsoft Virtual Hard Disk",
                   {text("Parent", drive_ref), array(files, "D:\\VMs\\Web\\Disk0.VHDX")}));
    host_with(v2, disks);
    hyperv::wmi::resource_allocation_setting cq(*host);
    cq.where_equal(u"InstanceID", w(controller_id));
    cq.execute();
    const obj_handle controller = cq.next();
    ASSERT_FALSE(controller.empty());

    forget_queries(v2);
    const obj_handle drive = host->impl->get_drive_of_ide_controller(*vm, controller, 1);
    ASSERT_FALSE(drive.empty());
    EXPECT_EQ(text_of(drive, u"InstanceID"), drive_id);
    const std::string log = queries(v2);
    EXPECT_NE(log.find(v2 ? "AddressOnParent = '1'" : "Address = '1'"), std::string::npos) << log;
    // Each backslash of the controller's InstanceID four times in the query's text.
    EXPECT_NE(log.find("Parent like '%Microsoft:7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F" + std::string(4, '\\') + "83F8638B"),
              std::string::npos)
        << log;
    EXPECT_TRUE(host->impl->get_drive_of_ide_controller(*vm, controller, 0).empty());
    EXPECT_TRUE(host->impl->get_drive_of_ide_controller(*vm, obj_handle(), 1).empty());

    // The image in another case is the same file.
    const obj_handle disk = host->impl->find_disk_instance(*vm, drive, u"d:\\vms\\web\\disk0.vhdx");
    ASSERT_FALSE(disk.empty());
    EXPECT_EQ(text_of(disk, u"InstanceID"), drive_id + "\\L");
    EXPECT_TRUE(host->impl->find_disk_instance(*vm, drive, u"D:\\VMs\\Web\\Disk1.vhdx").empty());

    forget_calls(v2);
    EXPECT_TRUE(host->impl->add_hard_disk_image(*vm, drive, 1, u"D:\\x.vhdx"));  // skipped
    EXPECT_FALSE(host->impl->add_dvd_drive_disk(*vm, controller, drive, 0, 2, vmguest_iso));
    EXPECT_EQ(calls(v2), "");
    EXPECT_TRUE(host->impl->add_dvd_drive_disk(*vm, controller, obj_handle(), 0, 3, u""));
    EXPECT_EQ(sent(calls(v2), v2 ? "AddressOnParent" : "Address"), "0");
    EXPECT_EQ(sent(calls(v2), "ResourceSubType"), v2 ? "Microsoft:Hyper-V:Synthetic DVD Drive" : "Microsoft Synthetic DVD Drive");
    forget_calls(v2);
    EXPECT_TRUE(host->impl->add_dvd_drive_disk(*vm, controller, drive, 0, 1, vmguest_iso));
    EXPECT_NE(calls(v2).find("vmguest.iso"), std::string::npos) << calls(v2);
  }
}

TEST_F(hyperv_resources_test, the_newest_hosts_skip_the_integration_disk_and_an_odd_disk_is_not_found) {
  host_with(true, instance("Msvm_StorageAllocationSettingData",
                           {text("InstanceID", "Microsoft:D\\1"), text("ElementName", "Other"),
                            number("ResourceType", "uint16", 16), text("ResourceSubType", "Microsoft:Hyper-V:Virtual Hard Disk"),
                            text("Parent", rel("Msvm_ResourceAllocationSettingData", "InstanceID", "Microsoft:D")),
                            array("HostResource", "D:\\a.vhdx")}) +
                       instance("Msvm_StorageAllocationSettingData",
                                {text("InstanceID", "Microsoft:D\\2"), text("ElementName", "Hard Disk Image"),
                                 text("Parent", rel("Msvm_ResourceAllocationSettingData", "InstanceID", "Microsoft:D")),
                                 array("HostResource", "D:\\a.vhdx")}));
  const obj_handle drive = host->get_default_resource_setting(*vm, 2, u"Default");
  ASSERT_FALSE(drive.empty());
  obj_handle d = drive.spawn_instance();
  win32::wmi::VARIANT id;
  id.vt = win32::wmi::VT_BSTR;
  id.bstrVal = u"Microsoft:D";
  ASSERT_TRUE(d.put(u"InstanceID", id));
  // Only the first setting under the drive is looked at: ResourceType 16 is no disk.
  EXPECT_TRUE(host->impl->find_disk_instance(*vm, d, u"D:\\a.vhdx").empty());

  for (const int32_t os : {12, 13}) {
    hyperv_host newer(connect(true), os);
    virtual_machine mine(*vm, &newer);
    forget_calls(true);
    EXPECT_TRUE(newer.add_dvd_drive_disk(mine, obj_handle(), drive, 0, 1, vmguest_iso));
    EXPECT_EQ(calls(true), "");
  }
}

// One road through a second-generation host: a machine with two disks made
// here and an adapter on the assured-recovery switch, snapshotted, booted
// from its first disk, unregistered, destroyed with its files kept,
// registered again from its definition file and destroyed.
TEST_F(hyperv_resources_test, a_machines_road) {
  std::string me;
  plat::get_computer_name_ex(plat::ComputerNamePhysicalNetBIOS, &me);
  const std::string scsi_id = std::string("Microsoft:") + res_vm + "\\SCSI0";
  const std::string settings_ref = rel("Msvm_VirtualSystemSettingData", "InstanceID", std::string("Microsoft:") + res_vm);
  host_with(true, machine("HOST-ID", me) +
                      instance("Msvm_VirtualEthernetSwitchSettingData", {text("InstanceID", "Microsoft:Any")}) +
                      rasd(scsi_id, "Microsoft:Hyper-V:Synthetic SCSI Controller") +
                      instance("Msvm_BootSourceSettingData", {text("InstanceID", "net"), number("BootSourceType", "uint16", 2)}) +
                      instance("Msvm_BootSourceSettingData", {text("InstanceID", "disk0"), number("BootSourceType", "uint16", 1)}) +
                      instance("Msvm_VirtualSystemSettingDataComponent",
                               {ref("GroupComponent", settings_ref),
                                ref("PartComponent", rel("Msvm_ResourceAllocationSettingData", "InstanceID", scsi_id))}));
  plat::make_dirs(host_root_fixture::host("VMs/Web/Virtual Machines"));
  const std::u16string disks[] = {u"C:\\VMs\\Web\\d0.vhdx", u"C:\\VMs\\Web\\d1.vhdx"};
  for (const auto& d : disks) {
    virtual_hard_disk vhd(d, connect(true), os_of(true));
    ASSERT_TRUE(vhd.create(64 << 20, 3, u"")) << n(vhd.get_last_error());
  }
  hyperv::wmi::resource_allocation_setting cq(*host);
  cq.where_equal(u"InstanceID", w(scsi_id));
  cq.execute();
  const obj_handle scsi = cq.next();
  ASSERT_FALSE(scsi.empty());

  // Two drives on the SCSI controller, each with its disk, found again by path in another case.
  std::vector<obj_handle> drives;
  for (uint64_t at = 0; at < 2; ++at) {
    ASSERT_TRUE(host->add_disk_drive(*vm, scsi, at));
    drives.push_back(host->impl->get_drive_of_ide_controller(*vm, scsi, at));
    ASSERT_FALSE(drives.back().empty());
    ASSERT_TRUE(host->add_hard_disk_image(*vm, drives.back(), disks[at]));
  }
  EXPECT_FALSE(host->impl->find_disk_instance(*vm, drives[0], u"c:\\vms\\WEB\\D0.VHDX").empty());
  EXPECT_TRUE(host->impl->find_disk_instance(*vm, drives[0], disks[1]).empty());
  // A DVD drive with the integration disk: among all the images, not among the hard disks.
  ASSERT_TRUE(host->add_dvd_drive_disk(*vm, scsi, obj_handle(), 2, 3, u""));
  const obj_handle dvd = host->impl->get_drive_of_ide_controller(*vm, scsi, 2);
  ASSERT_TRUE(host->add_dvd_drive_disk(*vm, scsi, dvd, 2, 1, vmguest_iso));
  EXPECT_EQ(host->impl->get_disk_files(*vm, w(res_vm), false), (std::vector<std::u16string>{disks[0], disks[1]}));
  EXPECT_EQ(host->impl->get_disk_files(*vm, w(res_vm), true).size(), 3u);
  EXPECT_TRUE(host->impl->get_disk_files(*vm, u"0FFFFFFF-0000-4000-8000-000000000000", true).empty());

  // The adapter on the assured-recovery switch.
  GUID sw, internal_port, sw_port;
  ASSERT_TRUE(host->create_ar_internal_network(&sw, &internal_port, &sw_port));
  EXPECT_EQ(internal_port, GUID());
  const obj_handle ar = host->find_virtual_switch(guid_to_wstring(sw, true));
  ASSERT_FALSE(ar.empty());
  ASSERT_TRUE(host->add_regular_network_adapter(ar, w(make_hyperv_mac()).c_str(), *vm));
  ASSERT_EQ(host->get_network_adapters(*vm).size(), 1u);

  obj_handle snapshot;
  ASSERT_TRUE(host->impl->make_snapshot(snapshot, vm->path().str()));

  // Booted from the first disk: its boot entry after the network's, then first.
  {
    std::ifstream in(ns_dir(true) + "/instances.xml");
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    text.insert(text.rfind("</CIM>"),
                instance("Msvm_LogicalIdentity", {ref("SystemElement", rel("Msvm_BootSourceSettingData", "InstanceID", "disk0")),
                                                  ref("SameElement", n(drives[0].path().str()))}));
    std::ofstream(ns_dir(true) + "/instances.xml", std::ios::trunc) << text;
  }
  obj_handle setting = host->load_virtual_system_setting(*vm);
  win32::wmi::VARIANT order;
  order.vt = win32::wmi::VT_ARRAY | win32::wmi::VT_BSTR;
  win32::wmi::bstr_1D_safe_array entries(2);
  entries.set_value(0, _bstr_t(w(rel("Msvm_BootSourceSettingData", "InstanceID", "net"))));
  entries.set_value(1, _bstr_t(w(rel("Msvm_BootSourceSettingData", "InstanceID", "disk0"))));
  order.parray = std::make_shared<win32::wmi::SAFEARRAY>(*entries.array());
  ASSERT_TRUE(setting.put(u"BootSourceOrder", order));
  {
    hyperv::wmi::virtual_system_management_service svc(*host);
    win32::wmi::method_call call = svc.prepare_method(u"ModifySystemSettings", obj_handle());
    call.set_param_bstr(u"SystemSettings", win32::wmi::get_object_text(setting, true, true, false));
    win32::wmi::method_result r = svc.exec_method(call);
    ASSERT_TRUE(hyperv::succeeded(r));
  }
  ASSERT_TRUE(host->impl->rename_vm(*vm, u"Web replica"));
  EXPECT_EQ(text_of(host->load_virtual_system_setting(*vm), u"ElementName"), "Web replica");
  forget_calls(true);
  ASSERT_TRUE(host->adjust_boot_source(*vm, drives[0]));
  win32::wmi::VARIANT after;
  ASSERT_TRUE(host->load_virtual_system_setting(*vm).get(u"BootSourceOrder", after));
  const auto now = win32::wmi::bstr_1D_safe_array::get_values(after);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_NE(n(now[0].str()).find("disk0"), std::string::npos);

  // Gone from the host, its files kept; back from its definition file; gone again.
  EXPECT_TRUE(host->unregister_vm(w(res_vm), false));
  EXPECT_TRUE(host->destroy_virtual_system(*vm));
  EXPECT_FALSE(host->vm_exists(w(res_vm)));
  EXPECT_TRUE(stored(u"Msvm_StorageAllocationSettingData", w(res_vm)).empty());
  EXPECT_TRUE(host->get_network_adapters(*vm).empty());
  for (const char* f : {"VMs/Web/d0.vhdx", "VMs/Web/d1.vhdx"}) EXPECT_TRUE(std::filesystem::exists(host_root_fixture::host(f))) << f;
  const std::string definition = std::string("C:\\VMs\\Web\\Virtual Machines\\") + res_vm + ".xml";
  std::ofstream(host_root_fixture::host(std::string("VMs/Web/Virtual Machines/") + res_vm + ".xml")) << "<configuration/>";
  ASSERT_TRUE(host->register_vm(w(definition)));
  EXPECT_TRUE(host->vm_exists(w(res_vm)));
  EXPECT_FALSE(host->register_vm(w(definition)));  // once only
  EXPECT_FALSE(host->register_vm(u"C:\\VMs\\Web\\Virtual Machines\\..\\..\\x.xml"));
  hyperv::wmi::computer_system again(*host);
  again.where_equal(u"Name", w(res_vm));
  again.execute();
  virtual_machine back(again.next(), host.get());
  EXPECT_TRUE(host->destroy_virtual_system(back));
  EXPECT_FALSE(host->vm_exists(w(res_vm)));
  EXPECT_FALSE(host->destroy_virtual_system(back));
}
