// A machine's devices against the CIM repository stand-in's virtualization
// provider: memory and processors, the SCSI searches, the IDE places, the
// guest-tools medium and the generation.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv.h"
#include "pausing_clock.h"

using namespace hv_test;
using win32::wmi::obj_handle;

namespace {

constexpr const char* dev_vm = "3B4C5D6E-7F80-4912-A345-B6C7D8E9F0A1";

std::string dev_rasd(const std::string& id, const std::string& sub, const std::string& more = "") {
  return "<INSTANCE CLASSNAME=\"Msvm_ResourceAllocationSettingData\">" + text("InstanceID", id) +
         text("ResourceSubType", sub) + more + "</INSTANCE>";
}
std::string dev_id(const std::string& rest) { return std::string("Microsoft:") + dev_vm + "\\" + rest; }
std::string dev_ref(const std::string& id) { return rel("Msvm_ResourceAllocationSettingData", "InstanceID", id); }

class hyperv_vm_devices_test : public hyperv_fixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool v2() const { return GetParam(); }
  const char* sub(const char* v1, const char* v2_text) const { return v2() ? v2_text : v1; }
  const char* address() const { return v2() ? "AddressOnParent" : "Address"; }
  // The machine, its settings in both namespaces, and body.
  void with(const std::string& body) const {
    const std::string settings =
        instance("Msvm_VirtualSystemSettingData",
                 {text("InstanceID", std::string("Microsoft:") + dev_vm), text("ConfigurationID", dev_vm),
                  text("SystemName", dev_vm), text("VirtualSystemIdentifier", dev_vm), number("SettingType", "uint16", 3),
                  text("VirtualSystemSubType", "Microsoft:Hyper-V:SubType:2")}) +
        instance("Msvm_SettingsDefineState",
                 {ref("ManagedElement", rel("Msvm_ComputerSystem", "Name", dev_vm)),
                  ref("SettingData", rel("Msvm_VirtualSystemSettingData", "InstanceID", std::string("Microsoft:") + dev_vm))});
    instances(v2(), machine(dev_vm, "Devices") + settings + body);
    if (!v2()) instances(true, settings);
  }
  // A medium (or disk) under a drive.
  std::string medium(const std::string& drive_id, const std::string& file) const {
    const std::string props = text("InstanceID", drive_id + "\\L") + text("Parent", dev_ref(drive_id)) +
                              array(v2() ? "HostResource" : "Connection", file);
    return v2() ? "<INSTANCE CLASSNAME=\"Msvm_StorageAllocationSettingData\">" + props + text("ElementName", "Hard Disk Image") +
                      "</INSTANCE>"
                : dev_rasd(drive_id + "\\L", "Microsoft Virtual Hard Disk", text("Parent", dev_ref(drive_id)) +
                                                                              array("Connection", file));
  }
  std::string scsi_with_drives(int32_t full, int32_t empty_at) const {
    const std::string c = dev_id("SCSI0");
    std::string out = dev_rasd(c, sub("Microsoft Synthetic SCSI Controller", "Microsoft:Hyper-V:Synthetic SCSI Controller"),
                               text("ElementName", "Ctl A"));
    for (int32_t l = 0; l < full; ++l) {
      const std::string d = c + "\\" + std::to_string(l) + "\\D";
      out += dev_rasd(d, sub("Microsoft Synthetic Disk Drive", "Microsoft:Hyper-V:Synthetic Disk Drive"),
                      text(address(), std::to_string(l)) + text("Parent", dev_ref(c)));
      if (l != empty_at) out += medium(d, "D:\\VMs\\Disk" + std::to_string(l) + ".vhdx");
    }
    return out;
  }
  std::string scsi_default() const {
    return dev_rasd("Microsoft:Definition\\SCSI\\Default",
                    sub("Microsoft Synthetic SCSI Controller", "Microsoft:Hyper-V:Synthetic SCSI Controller"));
  }
  size_t adds() const {
    const std::string log = calls(v2());
    size_t n = 0;
    for (size_t at = log.find(v2() ? "AddResourceSettings" : "AddVirtualSystemResources"); at != std::string::npos;
         at = log.find(v2() ? "AddResourceSettings" : "AddVirtualSystemResources", at + 1))
      ++n;
    return n;
  }
};

}  // namespace

TEST_P(hyperv_vm_devices_test, memory_and_processors) {
  with(instance("Msvm_MemorySettingData", {text("InstanceID", dev_id("4764334d")), number("VirtualQuantity", "uint64", 2048)}) +
       instance("Msvm_ProcessorSettingData", {text("InstanceID", dev_id("b637f346")), number("VirtualQuantity", "uint64", 2)}));
  hyperv_host host(connect(v2()), os_of(v2()));
  const std::u16string id = w(dev_vm);
  virtual_machine vm(id.c_str(), &host);
  ASSERT_FALSE(vm.empty());
  EXPECT_EQ(vm.get_memory_quantity(), 2048);
  EXPECT_EQ(vm.get_processor_quantity(), 2);
  forget_calls(v2());
  EXPECT_FALSE(vm.set_memory_quantity(0));
  EXPECT_FALSE(vm.set_memory_quantity(-4096));
  EXPECT_FALSE(vm.set_processor_quantity(0));
  EXPECT_FALSE(vm.set_processor_quantity(-1));
  EXPECT_EQ(calls(v2()), "");
  EXPECT_TRUE(vm.set_memory_quantity(4096));
  EXPECT_TRUE(vm.set_processor_quantity(4));
  EXPECT_EQ(vm.get_memory_quantity(), 4096);
  EXPECT_EQ(vm.get_processor_quantity(), 4);
  // No settings: 0.
  with("");
  EXPECT_EQ(vm.get_memory_quantity(), 0);
  EXPECT_FALSE(vm.set_memory_quantity(1024));
}

TEST_P(hyperv_vm_devices_test, scsi_searches) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  hyperv_host host(connect(v2()), os_of(v2()));
  const std::u16string id = w(dev_vm);

  // All 16 locations hold media: six passes, a new controller, and the
  // second search still looks at the first one only.
  with(scsi_with_drives(16, -1) + scsi_default());
  virtual_machine vm(id.c_str(), &host);
  std::u16string name;
  int32_t location = -1;
  forget_calls(v2());
  EXPECT_FALSE(vm.find_free_scsi_location(name, location));
  EXPECT_EQ(clock.pauses, std::vector<uint32_t>(6, 100));
  EXPECT_EQ(adds(), 0u);
  clock.pauses.clear();
  EXPECT_FALSE(vm.get_free_scsi_location(name, location));
  EXPECT_EQ(clock.pauses, std::vector<uint32_t>(12, 100));
  EXPECT_EQ(adds(), 1u);
  EXPECT_NE(calls(v2()).find("Keldrane TDX SCSI Controller"), std::string::npos) << calls(v2());
  EXPECT_EQ(n(name), "Keldrane TDX SCSI Controller");

  // A drive without a medium, and a location without a drive, are free.
  struct row {
    int32_t drives, empty_at, location;
  };
  for (const row& r : {row{16, 9, 9}, row{5, -1, 5}, row{0, -1, 0}}) {
    with(scsi_with_drives(r.drives, r.empty_at) + scsi_default());
    clock.pauses.clear();
    location = -1;
    EXPECT_TRUE(vm.get_free_scsi_location(name, location));
    EXPECT_EQ(location, r.location);
    EXPECT_EQ(n(name), "Ctl A");
    EXPECT_TRUE(clock.pauses.empty());
  }

  // A disk found on the first controller.
  with(scsi_with_drives(8, -1));
  obj_handle drive;
  location = -1;
  EXPECT_FALSE(vm.find_disk_on_scsi(drive, u"d:\\vms\\disk6.VHDX", name, location).empty());
  EXPECT_EQ(location, 6);
  EXPECT_TRUE(vm.is_disk_on_scsi(u"D:\\VMs\\Disk2.vhdx", name, location));
  EXPECT_EQ(location, 2);
  clock.pauses.clear();
  EXPECT_FALSE(vm.is_disk_on_scsi(u"D:\\VMs\\Other.vhdx", name, location));
  EXPECT_EQ(clock.pauses.size(), 6u);
  // No controller at all: nothing searched.
  with("");
  clock.pauses.clear();
  EXPECT_FALSE(vm.find_free_scsi_location(name, location));
  EXPECT_TRUE(clock.pauses.empty());
}

TEST_P(hyperv_vm_devices_test, ide_places_and_guest_tools) {
  hyperv_host host(connect(v2()), os_of(v2()));
  const std::u16string id = w(dev_vm);
  const char* ide = sub("Microsoft Emulated IDE Controller", "Microsoft:Hyper-V:Emulated IDE Controller");
  const std::string ide0 = dev_rasd(dev_id("IDE0"), ide, text("Address", "0"));
  const std::string ide1 = dev_rasd(dev_id("IDE1"), ide, text("Address", "1"));
  const std::string defaults =
      dev_rasd("Microsoft:Definition\\DVD\\Default", sub("Microsoft Synthetic DVD Drive", "Microsoft:Hyper-V:Synthetic DVD Drive")) +
      dev_rasd("Microsoft:Definition\\CD\\Default", sub("Microsoft Virtual CD/DVD Disk", "Microsoft:Hyper-V:Virtual CD/DVD Disk"));

  // No IDE controller: every location is free.
  with("");
  virtual_machine vm(id.c_str(), &host);
  EXPECT_TRUE(vm.is_ide_location_free(0, 0));
  EXPECT_TRUE(vm.get_ide_controller(0).empty());
  // Any index but 0 is controller 1.
  with(ide0 + ide1);
  EXPECT_EQ(text_of(vm.get_ide_controller(5), u"InstanceID"), dev_id("IDE1"));
  EXPECT_EQ(text_of(vm.get_ide_controller(0), u"InstanceID"), dev_id("IDE0"));

  // An empty IDE 1/1: a DVD drive added, then the medium in it.
  with(ide0 + ide1 + defaults);
  forget_calls(v2());
  if (!v2()) {
    ASSERT_TRUE(vm.insert_guest_tools_on_ide());
    EXPECT_EQ(adds(), 2u);
    EXPECT_NE(calls(v2()).find("vmguest.iso"), std::string::npos) << calls(v2());
    EXPECT_FALSE(vm.is_ide_location_free(1, 1));
  }
  // A drive there already, of whatever kind: only the medium.
  const std::string drive = dev_id("IDE1\\1\\D");
  with(ide0 + ide1 + defaults +
       dev_rasd(drive, sub("Microsoft Synthetic Disk Drive", "Microsoft:Hyper-V:Synthetic Disk Drive"),
                text(address(), "1") + text("Parent", dev_ref(dev_id("IDE1")))));
  EXPECT_TRUE(vm.is_ide_location_free(1, 1));  // a drive without a medium
  forget_calls(v2());
  if (!v2()) {
    EXPECT_TRUE(vm.insert_guest_tools_on_ide());
    EXPECT_EQ(adds(), 1u);
  }
}

TEST_P(hyperv_vm_devices_test, generation) {
  with("");
  const std::u16string id = w(dev_vm);
  // Below code 11 no query at all.
  for (const int32_t os : {7, 8, 10}) {
    hyperv_host host(connect(false), os);
    virtual_machine vm(id.c_str(), &host);
    std::ofstream(ns_dir(false) + "/queries.log", std::ios::trunc);
    std::ofstream(ns_dir(true) + "/queries.log", std::ios::trunc);
    EXPECT_FALSE(vm.is_generation2());
    std::ifstream a(ns_dir(false) + "/queries.log"), b(ns_dir(true) + "/queries.log");
    EXPECT_EQ(a.peek(), std::ifstream::traits_type::eof()) << os;
    EXPECT_EQ(b.peek(), std::ifstream::traits_type::eof()) << os;
  }
  std::remove((ns_dir(false) + "/queries.log").c_str());
  std::remove((ns_dir(true) + "/queries.log").c_str());
  if (v2()) {
    hyperv_host host(connect(true), 13);
    EXPECT_TRUE(virtual_machine(id.c_str(), &host).is_generation2());
  }
}

TEST_P(hyperv_vm_devices_test, disks_at_fixed_places_and_media_removed) {
  hyperv_host host(connect(v2()), os_of(v2()));
  const std::u16string id = w(dev_vm);
  const char* ide = sub("Microsoft Emulated IDE Controller", "Microsoft:Hyper-V:Emulated IDE Controller");
  const std::string disk_default =
      v2() ? "<INSTANCE CLASSNAME=\"Msvm_StorageAllocationSettingData\">" + text("InstanceID", "Microsoft:Definition\\HD\\Default") +
                 text("ElementName", "Hard Disk Image") + "</INSTANCE>"
           : dev_rasd("Microsoft:Definition\\HD\\Default", "Microsoft Virtual Hard Disk");
  const std::string base = dev_rasd(dev_id("IDE0"), ide, text("Address", "0")) +
                           dev_rasd("Microsoft:Definition\\DD\\Default",
                                    sub("Microsoft Synthetic Disk Drive", "Microsoft:Hyper-V:Synthetic Disk Drive")) +
                           disk_default;
  with(base);
  virtual_machine vm(id.c_str(), &host);
  const std::u16string file = u"D:\\VMs\\Web\\Disk1.vhdx";
  int32_t index = -1, location = -1;
  EXPECT_FALSE(vm.find_disk_on_ide(file, index, location));
  ASSERT_TRUE(vm.attach_disk_to_ide(0, 1, file));
  EXPECT_EQ(adds(), 2u);  // the drive, then the disk on it
  ASSERT_TRUE(vm.find_disk_on_ide(file, index, location));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(location, 1);
  EXPECT_FALSE(vm.is_ide_location_free(0, 1));
  // Another file is not on it: nothing to remove, and the drive still goes.
  EXPECT_FALSE(vm.detach_disk_from_ide(1, 1, file));  // no controller 1
  ASSERT_TRUE(vm.detach_disk_from_ide(0, 1, u"D:\\VMs\\Other.vhdx"));
  EXPECT_TRUE(vm.get_ide_drive(vm.get_ide_controller(0), 1).empty());
  EXPECT_FALSE(vm.detach_disk_from_ide(0, 1, file));  // no drive there now
  ASSERT_TRUE(vm.attach_disk_to_ide(0, 0, file));
  ASSERT_TRUE(vm.detach_disk_from_ide(0, 0, file));
  EXPECT_FALSE(vm.find_disk_on_ide(file, index, location));
  EXPECT_FALSE(vm.add_disk_drive(vm.get_ide_controller(0), u"1x"));
  EXPECT_FALSE(vm.add_disk_drive(vm.get_ide_controller(0), u""));

  // Media go before drives.
  const char* cd_class = v2() ? "Msvm_StorageAllocationSettingData" : "Msvm_ResourceAllocationSettingData";
  const char* cd_sub = sub("Microsoft Virtual CD/DVD Disk", "Microsoft:Hyper-V:Virtual CD/DVD Disk");
  auto cd = [&](const std::string& i) {
    return std::string("<INSTANCE CLASSNAME=\"") + cd_class + "\">" + text("InstanceID", dev_id(i)) +
           text("ResourceSubType", cd_sub) + "</INSTANCE>";
  };
  with(base + dev_rasd(dev_id("DVD0"), sub("Microsoft Synthetic DVD Drive", "Microsoft:Hyper-V:Synthetic DVD Drive")) +
       cd("CD0") + cd("CD1"));
  forget_calls(v2());
  ASSERT_TRUE(vm.remove_all_cdroms(true));
  const std::string log = calls(v2());
  const size_t cd0 = log.find("CD0"), cd1 = log.find("CD1"), dvd = log.find("DVD0");
  ASSERT_NE(dvd, std::string::npos) << log;
  EXPECT_LT(cd0, dvd);
  EXPECT_LT(cd1, dvd);
  methods(v2(), std::string(v2() ? "RemoveResourceSettings" : "RemoveVirtualSystemResources") + " fail 32768\n");
  with(base + cd("CD0"));
  EXPECT_FALSE(vm.remove_all_cdroms(false));
  methods(v2(), "");
  // A boot drive that is not there.
  EXPECT_FALSE(hyperv_mng_n::adjust_boot_source(vm, u"No such", 0));
}

INSTANTIATE_TEST_SUITE_P(generations, hyperv_vm_devices_test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "v2" : "v1"; });
