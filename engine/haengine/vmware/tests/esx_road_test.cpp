// The replica machine's whole life on the fake ESX host through the unified
// interface alone: made, given disks, a network and a CD image, powered on,
// snapshotted and reverted, stopped, stripped and destroyed, the fake's
// inventory and datastore checked after each step and empty of it at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "held_clock.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "standing_clock.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vmware/appliance_cache.h"
#include "vmware/esx_impl.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
namespace fs = std::filesystem;

// Where the replica goes on each endpoint; on a vCenter Server the disks are
// made through the appliance (web02, this computer).
struct road_s {
  const char* name;
  std::string inventory, product;
  int32_t platform_type;
  std::u16string dc, compute, host, pool, storage, appliance;
  std::string ds_name;
};

void PrintTo(const road_s& r, std::ostream* os) { *os << r.name; }

std::string road_swapped(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::vector<road_s> roads() {
  std::string vc = ha_test::vsphere_vcenter_inventory("pw");
  vc = road_swapped(vc, "<hostName>web02.example</hostName>", "<hostName>web01.example</hostName>");
  vc = road_swapped(vc, "<powerState>poweredOff</powerState>", "<powerState>poweredOn</powerState>");
  return {{"esxi", ha_test::vsphere_esxi_inventory("pw"), "esxi", 1, u"ha-datacenter", u"ha-compute-res", u"ha-host",
           u"ha-root-pool", u"datastore-50", u"", "datastore1"},
          {"vcenter", vc, "vcenter", 2, u"datacenter-2", u"domain-c7", u"host-11", u"resgroup-8", u"datastore-52",
           u"10.0.0.5", "local11"}};
}

class vmware_esx_road : public testing::TestWithParam<road_s> {
 protected:
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File virtual_machine.cpp +note +debug")) << buf;
    standing.clock.pauses_pass = true;
    plat::domain_config_s c;
    c.computer = "WEB01";
    c.dns_host = "web01.example";
    ASSERT_TRUE(plat::set_domain_config(c));
    esx_n::reset_appliance_cache();
    fake = std::make_unique<vsphere_fixture_c>(
        vsphere_fixture_c::options_s{.inventory = GetParam().inventory, .product = GetParam().product});
    platform = std::make_unique<esx_platform_impl_c>(u"localhost", u"root", u"pw", fake->port, true);
    ASSERT_EQ(platform->get_error_code(), 0);
    ASSERT_EQ(platform->get_platform_type(), GetParam().platform_type);
  }
  void TearDown() override {
    esx_n::reset_appliance_cache();
    std::error_code ec;
    std::filesystem::remove(plat::host_path("security/domain.conf"), ec);
  }
  std::string store(const std::string& inside) const {
    return fake->root + "/vsphere/datastores/" + GetParam().ds_name + "/" + inside;
  }
  std::u16string path(const std::string& inside) const {
    return utf8_to_wstring("[" + GetParam().ds_name + "] " + inside);
  }
  // The inventory's text between the new machine's name and the next object.
  std::string machine_xml() const {
    const std::string x = fake->inventory();
    const size_t at = x.find("name=\"rep\"");
    return at == std::string::npos ? std::string() : x.substr(at, x.find("<object ", at) - at);
  }
  ha_test::standing_clock_ct<held_clock_c> standing;
  std::unique_ptr<vsphere_fixture_c> fake;
  std::unique_ptr<esx_platform_impl_c> platform;
};

TEST_P(vmware_esx_road, the_replica_machine_from_creation_to_nothing) {
  const road_s& r = GetParam();
  using virtualization::virtual_object_impl_c;
  virtualization::vm_create_params_s params;
  params.name = u"rep";
  params.data_center = r.dc;
  params.compute_resource = r.compute;
  params.host_system = r.host;
  params.resource_pool = r.pool;
  params.storage = r.storage;
  params.folder = u"rep";
  params.os_type = 13;
  params.uefi = 1;
  std::unique_ptr<virtualization::virtual_machine_impl_c> vm(platform->create_vm(params));
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->get_id(), path("rep/rep.vmx"));
  EXPECT_TRUE(fs::exists(store("rep/rep.vmx")));
  EXPECT_NE(machine_xml().find("windows9Server64Guest"), std::string::npos);
  EXPECT_TRUE(platform->is_vm_registered(path("rep/rep.vmx")));
  // Its hardware: UEFI firmware, which a 6.x host offers.
  EXPECT_TRUE(vm->config_vm({r.host, 2, 2048, 1}));
  EXPECT_NE(machine_xml().find("<firmware>efi</firmware>"), std::string::npos) << machine_xml();
  EXPECT_NE(machine_xml().find("<numCPU>2</numCPU>"), std::string::npos);

  // Two thin disks, attached.
  virtualization::vdisk_create_params_s disk;
  disk.vm_folder = u"rep";
  disk.thin = true;
  disk.data_center = r.dc;
  disk.appliance = r.appliance;
  disk.storage = r.storage;
  disk.size_mb = 16;
  std::vector<std::unique_ptr<virtual_object_impl_c>> disks;
  for (const char16_t* name : {u"d0", u"d1"}) {
    disk.disk_name = name;
    disks.emplace_back(platform->create_disk(disk));
    ASSERT_NE(disks.back(), nullptr);
    EXPECT_TRUE(fs::exists(store("rep/" + wstring_to_utf8(name) + ".vmdk")));
  }
  EXPECT_EQ(disks[0]->get_id(), path("rep/d0.vmdk"));
  for (auto& d : disks) ASSERT_TRUE(vm->attach_disk(d.get(), false));
  std::vector<std::u16string> images;
  vm->disk_images(images);
  EXPECT_EQ(images, (std::vector<std::u16string>{path("rep/d0.vmdk"), path("rep/d1.vmdk")}));

  // A network with its MAC address.
  std::vector<virtual_object_impl_c*> networks;
  platform->get_virtual_networks(r.host, networks);
  ASSERT_FALSE(networks.empty());
  EXPECT_EQ(networks[0]->get_id(), u"VM Network");
  virtualization::vm_nic_setting_s nic{u"VMXNET 3", u"00:50:56:aa:bb:cc"};
  EXPECT_TRUE(vm->connect_to_virtual_network(networks[0], nic));
  EXPECT_NE(machine_xml().find("00:50:56:aa:bb:cc"), std::string::npos);
  for (virtual_object_impl_c* n : networks) delete n;

  // A CD image on the first free unit of the first IDE controller, then the next.
  ha_test::vsphere_n::write_text(store("iso/boot.iso"), "iso");
  auto* esx_vm = dynamic_cast<esx_vm_impl_c*>(vm.get());
  ASSERT_NE(esx_vm, nullptr);
  EXPECT_EQ(esx_vm->free_cdrom_unit(), 0);
  EXPECT_TRUE(vm->attach_cdrom(path("iso/boot.iso")));
  EXPECT_EQ(esx_vm->free_cdrom_unit(), 1);
  EXPECT_TRUE(vm->attach_cdrom(path("iso/boot.iso")));
  EXPECT_EQ(esx_vm->free_cdrom_unit(), -1);
  EXPECT_FALSE(vm->attach_cdrom(path("iso/boot.iso")));
  EXPECT_TRUE(vm->detach_all_cdroms());
  EXPECT_EQ(machine_xml().find("VirtualCdrom"), std::string::npos);

  // Power, a snapshot and its revert.
  EXPECT_TRUE(vm->power_on());
  EXPECT_TRUE(vm->is_running());
  virtualization::snapshot_settings_s settings;
  settings.name = u"before";
  std::unique_ptr<virtualization::snapshot_object_impl_c> snap(vm->create_snapshot(settings));
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->get_name(), u"before");
  EXPECT_TRUE(vm->revert_to_snapshot(snap.get(), false));
  EXPECT_TRUE(vm->destroy_snapshot(snap.get(), false));
  // A snapshot without memory comes back powered off.
  EXPECT_FALSE(vm->is_running());
  EXPECT_TRUE(vm->power_on());
  // Soft: the guest shuts down, off after three checks.
  fake->faults("ShutdownGuest guest 3 1\n");
  {
    trace_capture_c trace;
    EXPECT_TRUE(vm->power_off(false, false));
    EXPECT_TRUE(trace.holds("Remaining checking times 290 every 5 seconds."));
    EXPECT_FALSE(trace.holds("Remaining checking times 285 every 5 seconds."));
  }
  EXPECT_FALSE(vm->is_running());
  EXPECT_EQ(fake->requests().find("PowerOffVM_Task"), std::string::npos);
  // Off already, hard: the power state answers.
  EXPECT_TRUE(vm->power_off(true, false));

  // Stripped and destroyed.
  EXPECT_TRUE(vm->disconnect_from_all_virtual_networks());
  std::list<virtual_object_impl_c*> both{disks[0].get(), disks[1].get()};
  // A refused reload is noted and the detach goes on.
  fake->faults("Reload fault RuntimeFault 1\n");
  {
    trace_capture_c trace;
    EXPECT_TRUE(vm->detach_multi_disks(both));
    EXPECT_TRUE(trace.holds("reload VM [" + wstring_to_utf8(path("rep/rep.vmx")) + "] failed!"));
  }
  EXPECT_NE(fake->requests().find("Reload _this=VirtualMachine:"), std::string::npos);
  vm->disk_images(images);
  EXPECT_TRUE(images.empty());
  for (auto& d : disks) EXPECT_TRUE(platform->destroy_disk(d.get(), disk));
  EXPECT_FALSE(fs::exists(store("rep/d0.vmdk")));
  EXPECT_FALSE(fs::exists(store("rep/d1.vmdk")));
  EXPECT_TRUE(vm->destroy());
  EXPECT_EQ(fake->inventory().find("name=\"rep\""), std::string::npos);
  EXPECT_FALSE(platform->is_vm_registered(path("rep/rep.vmx")));
  EXPECT_FALSE(fs::exists(store("rep/rep.vmx")));
}

INSTANTIATE_TEST_SUITE_P(endpoints, vmware_esx_road, testing::ValuesIn(roads()),
                         [](const testing::TestParamInfo<road_s>& i) { return std::string(i.param.name); });

}  // namespace
