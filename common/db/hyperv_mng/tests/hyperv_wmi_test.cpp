// The Hyper-V query classes, the host connection and its implementation, the
// object look-ups and the wait for a method's job, against the CIM
// repository stand-in's virtualization provider.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cim/cim.h"
#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv.h"
#include "pausing_clock.h"
#include "utl/config.h"

using namespace hv_test;
using win32::wmi::obj_handle;

namespace {

constexpr const char* wmi_vm_a = "1F0E8A33-5C1D-4B8E-9F2A-0A1B2C3D4E5F";
constexpr const char* wmi_switch_a = "{6A4C1D2E-0000-4111-8222-000000000001}";
constexpr const char* wmi_switch_b = "{6A4C1D2E-0000-4111-8222-000000000002}";

// A version implementation whose calls are counted; it answers as the test says.
struct counting_impl : hyperv::hyperv_server_impl_i {
  int* deleted = nullptr;
  int switches_created = 0;
  obj_handle default_setting;
  std::vector<obj_handle> added;
  ~counting_impl() override {
    if (deleted) ++*deleted;
  }
  bool register_vm(const std::u16string&) override { return false; }
  bool unregister_vm(const std::u16string&, bool) override { return false; }
  bool create_virtual_switch(const std::u16string&, GUID*) override { return ++switches_created, true; }
  bool destroy_virtual_system(virtual_machine&) override { return false; }
  bool rename_vm(virtual_machine&, const std::u16string&) override { return false; }
  obj_handle load_virtual_system_setting(virtual_machine&) override { return {}; }
  bool adjust_boot_source(virtual_machine&, obj_handle) override { return false; }
  bool add_network_adapter(obj_handle, const std::u16string&, const char16_t*, int32_t, virtual_machine&) override {
    return false;
  }
  std::vector<obj_handle> get_network_adapters(virtual_machine&) override { return {}; }
  bool remove_network_adapter(obj_handle, const std::u16string&, virtual_machine&) override { return false; }
  obj_handle get_snapshot_setting(const std::u16string&, const std::u16string&) override { return {}; }
  obj_handle get_last_snapshot_setting(const std::u16string&) override { return {}; }
  std::vector<hyperv::snapshot_entry> list_snapshot_settings(const obj_handle&) override { return {}; }
  bool make_snapshot(obj_handle&, const std::u16string&) override { return false; }
  bool rename_snapshot(obj_handle, const std::u16string&, const std::u16string&) override { return false; }
  bool apply_snapshot(const std::u16string&, const std::u16string&) override { return false; }
  bool _delete_snapshot(obj_handle) override { return false; }
  bool is_subtype_supportable(int32_t) override { return false; }
  std::u16string get_subtype(int32_t) override { return u""; }
  obj_handle get_default_resource_setting(virtual_machine&, int32_t, const std::u16string& match) override {
    return match == u"Default" ? default_setting.spawn_instance() : obj_handle();
  }
  bool add_resource_settings(virtual_machine&, obj_handle s) override { return added.push_back(s), true; }
  bool modify_resource_settings(virtual_machine&, obj_handle) override { return false; }
  bool remove_resource_settings(virtual_machine&, obj_handle) override { return false; }
  obj_handle find_disk_instance(virtual_machine&, obj_handle, const std::u16string&) override { return {}; }
  obj_handle get_drive_of_ide_controller(virtual_machine&, obj_handle, uint64_t) override { return {}; }
  bool add_disk_drive(virtual_machine&, obj_handle, uint64_t) override { return false; }
  bool add_hard_disk_image(virtual_machine&, obj_handle, int32_t, const std::u16string&) override { return false; }
  bool add_dvd_drive_disk(virtual_machine&, obj_handle, obj_handle, uint64_t, int32_t, const std::u16string&) override {
    return false;
  }
  std::vector<std::u16string> get_disk_files(virtual_machine&, const std::u16string&, bool) override { return {}; }
  bool delete_virtual_switch(obj_handle) override { return false; }
};

class hyperv_wmi_test : public hyperv_fixture {};

}  // namespace

TEST_F(hyperv_wmi_test, query_texts) {
  const hyperv_server none;  // the text needs no connection
  using make = std::function<std::unique_ptr<win32::wmi::server_proxy>()>;
  auto cs = [&] { return std::make_unique<hyperv::wmi::computer_system>(none); };
  auto vss = [&] { return std::make_unique<hyperv::wmi::virtual_system_setting>(none); };
  auto rasd = [&] { return std::make_unique<hyperv::wmi::resource_allocation_setting>(none); };
  auto sw = [&](int32_t code) { return [&none, code] { return std::make_unique<hyperv::wmi::virtual_switch>(none, code); }; };
  struct row {
    const char* label;
    make q;
    std::vector<std::pair<std::u16string, std::u16string>> equal, like;
    const char16_t* text;
  };
  const row rows[] = {
      {"no condition", cs, {}, {}, u"select * from Msvm_ComputerSystem"},
      {"switch of code 10", sw(10), {}, {}, u"select * from Msvm_VirtualSwitch"},
      {"switch of code 11", sw(11), {}, {}, u"select * from Msvm_VirtualEthernetSwitch"},
      {"switch of code 12", sw(12), {}, {}, u"select * from Msvm_VirtualEthernetSwitch"},
      {"switch of code 13", sw(13), {}, {}, u"select * from Msvm_VirtualEthernetSwitch"},
      {"switch of code 14", sw(14), {}, {}, u"select * from Msvm_VirtualSwitch"},
      {"switch of code 0", sw(0), {{u"ElementName", u"Net"}}, {}, u"select * from Msvm_VirtualSwitch where ElementName = 'Net'"},
      {"equality then like",
       vss,
       {{u"SystemName", u"x"}},
       {{u"InstanceID", u"y"}},
       u"select * from Msvm_VirtualSystemSettingData where SystemName = 'x' and InstanceID like '%y%'"},
      {"equalities before likes whatever their names",
       vss,
       {{u"b", u"1"}, {u"VirtualSystemType", u"Microsoft:Hyper-V:Snapshot:Realized"}},
       {{u"a", u"2"}},
       u"select * from Msvm_VirtualSystemSettingData where VirtualSystemType = 'Microsoft:Hyper-V:Snapshot:Realized' "
       u"and b = '1' and a like '%2%'"},
      {"a quote and a backslash stay inside the literal",
       cs,
       {{u"ElementName", u"O'Brien' or Name like '%"}, {u"Name", u"A\\B"}},
       {},
       u"select * from Msvm_ComputerSystem where ElementName = 'O\\'Brien\\' or Name like \\'%' and Name = 'A\\\\B'"},
      {"like wildcards of a value match only themselves",
       rasd,
       {},
       {{u"Parent", u"50%_[x]\\'"}},
       u"select * from Msvm_ResourceAllocationSettingData where Parent like '%50[%][_][[]x]\\\\\\'%'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const auto made = r.q();
    win32::wmi::server_proxy& q = *made;
    for (const auto& [k, v] : r.equal) q.where_equal(k, v);
    for (const auto& [k, v] : r.like) q.where_like(k, v);
    EXPECT_EQ(n(q.query_text()), n(r.text));
    // What the repository reads back is the values as given.
    cim::wql_query parsed;
    ASSERT_EQ(cim::parse_wql(n(q.query_text()), &parsed), cim::S_OK);
    ASSERT_EQ(parsed.conditions.size(), r.equal.size() + r.like.size());
    for (const auto& c : parsed.conditions)
      for (const auto& [k, v] : c.like ? r.like : r.equal)
        if (n(k) == c.name) EXPECT_TRUE(c.like ? cim::wql_like(n(v), c.value) : c.value == n(v)) << c.name;
  }
}

TEST_F(hyperv_wmi_test, class_names) {
  const hyperv_server c;
  namespace w = hyperv::wmi;
  const std::pair<std::unique_ptr<win32::wmi::server_proxy>, const char16_t*> rows[] = {
      {std::make_unique<w::computer_system>(c), u"Msvm_ComputerSystem"},
      {std::make_unique<w::virtual_system_setting>(c), u"Msvm_VirtualSystemSettingData"},
      {std::make_unique<w::switch_port>(c), u"Msvm_SwitchPort"},
      {std::make_unique<w::internal_ethernet_port>(c), u"Msvm_InternalEthernetPort"},
      {std::make_unique<w::external_ethernet_port>(c), u"Msvm_ExternalEthernetPort"},
      {std::make_unique<w::virtual_system_global_setting>(c), u"Msvm_VirtualSystemGlobalSettingData"},
      {std::make_unique<w::virtual_system_management_service>(c), u"Msvm_VirtualSystemManagementService"},
      {std::make_unique<w::synth_ethernet_port_setting>(c), u"Msvm_SyntheticEthernetPortSettingData"},
      {std::make_unique<w::memory_setting>(c), u"Msvm_MemorySettingData"},
      {std::make_unique<w::process_setting>(c), u"Msvm_ProcessorSettingData"},
      {std::make_unique<w::emulated_ethernet_port_setting>(c), u"Msvm_EmulatedEthernetPortSettingData"},
      {std::make_unique<w::virtual_switch_management_service>(c), u"Msvm_VirtualSwitchManagementService"},
      {std::make_unique<w::resource_allocation_setting>(c), u"Msvm_ResourceAllocationSettingData"},
      {std::make_unique<w::image_management_service>(c), u"Msvm_ImageManagementService"},
      {std::make_unique<w::mounted_storage_image>(c), u"Msvm_MountedStorageImage"},
      {std::make_unique<w::allocation_capabilities>(c), u"Msvm_AllocationCapabilities"},
      {std::make_unique<w::management_service_setting>(c), u"Msvm_VirtualSystemManagementServiceSettingData"},
      {std::make_unique<w::virtual_ethernet_switch_management_service>(c), u"Msvm_VirtualEthernetSwitchManagementService"},
      {std::make_unique<w::virtual_ethernet_switch_setting_data>(c), u"Msvm_VirtualEthernetSwitchSettingData"},
      {std::make_unique<w::resourcepool>(c), u"Msvm_ResourcePool"},
      {std::make_unique<w::virtual_switch>(c, 12), u"Msvm_VirtualEthernetSwitch"},
      {std::make_unique<w::virtual_system_snapshot_service>(c), u"Msvm_VirtualSystemSnapshotService"},
      {std::make_unique<w::storage_allocation_setting>(c), u"Msvm_StorageAllocationSettingData"},
      {std::make_unique<w::concrete_job>(c), u"Msvm_ConcreteJob"},
      {std::make_unique<w::planned_computer_system>(c), u"Msvm_PlannedComputerSystem"},
      {std::make_unique<w::virtual_cd_dvd_disk_setting>(c, true), u"Msvm_StorageAllocationSettingData"},
      {std::make_unique<w::virtual_cd_dvd_disk_setting>(c, false), u"Msvm_ResourceAllocationSettingData"},
      {std::make_unique<w::shutdown_component>(c), u"Msvm_ShutdownComponent"},
  };
  for (const auto& [q, name] : rows) {
    EXPECT_EQ(n(q->class_name().str()), n(name));
    EXPECT_EQ(n(q->kind_name()), "<unspecified>");
  }
}

TEST_F(hyperv_wmi_test, the_host_connection_and_its_implementation) {
  instances(false, machine(wmi_vm_a, "Web"));
  for (const auto& [code, v2] : std::vector<std::pair<int32_t, bool>>{{10, false}, {11, true}, {12, true}, {13, true},
                                                                       {0, false}, {14, false}}) {
    SCOPED_TRACE(code);
    hyperv_host host(connect(false), code);
    EXPECT_EQ(hyperv::is_v2_impl(*host.impl), v2);
  }
  // Every holder of the connection has its own copy; the service goes with the last.
  hyperv_server c = connect(false);
  ASSERT_TRUE(c.services);
  std::weak_ptr<cim::services> service = *c.services.get();
  int deleted = 0;
  {
    auto host = std::make_unique<hyperv_host>(c, 10);
    EXPECT_EQ(c.services.holders(), 3);  // the test's, the host's, its implementation's
    {
      hyperv::wmi::computer_system q(*host);  // a host serves as its connection
      q.where_equal(u"Name", w(wmi_vm_a));
      q.execute();
      EXPECT_EQ(c.services.holders(), 4);
      EXPECT_EQ(get_wmi_object_name(q.next()), w(wmi_vm_a));
    }
    EXPECT_EQ(c.services.holders(), 3);
    auto counted = std::make_unique<counting_impl>();
    counted->deleted = &deleted;
    host->impl = std::move(counted);
    EXPECT_EQ(c.services.holders(), 2);
    c = hyperv_server();
    EXPECT_FALSE(service.expired());
  }
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(service.expired());
}

TEST_F(hyperv_wmi_test, look_ups) {
  const std::string settings = instance("Msvm_VirtualSystemManagementServiceSettingData",
                                        {text("InstanceID", "Microsoft:vmms"), text("DefaultExternalDataRoot", "D:\\VMs")});
  instances(true, machine(wmi_vm_a, "Web") +
                      instance("Msvm_VirtualEthernetSwitch", {text("Name", wmi_switch_a), text("ElementName", "Net")}) +
                      instance("Msvm_VirtualEthernetSwitch", {text("Name", wmi_switch_b), text("ElementName", "Net")}) +
                      instance("Msvm_VirtualEthernetSwitch", {text("ElementName", "Nameless")}) +
                      instance("Msvm_VirtualEthernetSwitch",
                               {text("Name", wmi_switch_b), text("ElementName", n(ar_switch_name))}) +
                      instance("Msvm_ResourceAllocationSettingData", {text("InstanceID", "Microsoft:A\\B\\\\C")}) +
                      instance("Msvm_ResourceAllocationSettingData", {text("InstanceID", "Microsoft:plain")}) +
                      instance("Msvm_ResourceAllocationSettingData", {text("ElementName", "no id")}) + settings +
                      // A pool of its own: the host's built-in defaults stay out of the list.
                      pool("Microsoft:Hyper-V:Synthetic SCSI Controller", "S",
                           rel("Msvm_ResourceAllocationSettingData", "InstanceID", "Microsoft:plain")));
  hyperv_host host(connect(true), 11);
  auto* counted = new counting_impl;
  host.impl.reset(counted);

  EXPECT_TRUE(host.vm_exists(w(wmi_vm_a)));
  EXPECT_FALSE(host.vm_exists(u"2A6B7C8D-0000-4111-8222-933344455566"));
  EXPECT_FALSE(host.vm_exists(u"x' or Name like '%"));  // a quote cannot widen the query

  // The InstanceID's backslashes each made four, as a step of its own.
  hyperv::wmi::resource_allocation_setting q(host);
  q.execute();
  std::vector<std::string> escaped;
  for (obj_handle o = q.next(); !o.empty(); o = q.next()) escaped.push_back(n(get_escaped_instance_id(o)));
  EXPECT_EQ(escaped, (std::vector<std::string>{"Microsoft:A\\\\\\\\B\\\\\\\\\\\\\\\\C", "Microsoft:plain", ""}));
  EXPECT_EQ(get_escaped_instance_id(obj_handle()), u"");
  EXPECT_EQ(get_wmi_object_name(obj_handle()), u"");
  EXPECT_TRUE(get_wmi_object_path(obj_handle()).none());

  hyperv::wmi::computer_system vms(host);
  vms.execute();
  const obj_handle vm = vms.next();
  // The path as the provider gave it.
  EXPECT_EQ(n(get_wmi_object_path(vm).str()), text_of(vm, u"__PATH"));
  EXPECT_NE(text_of(vm, u"__PATH").find("Msvm_ComputerSystem.Name=\"" + std::string(wmi_vm_a) + "\""), std::string::npos);

  // Switches by display name: the first listed of two; a null Name creates nothing.
  GUID g;
  EXPECT_TRUE(host.get_or_create_virtual_switch(u"Net", &g));
  EXPECT_EQ(n(guid_to_wstring(g)), wmi_switch_a);
  EXPECT_FALSE(host.get_or_create_virtual_switch(u"Nameless", &g));
  EXPECT_EQ(counted->switches_created, 0);
  EXPECT_TRUE(host.get_or_create_virtual_switch(u"Other", &g));
  EXPECT_EQ(counted->switches_created, 1);
  EXPECT_EQ(calls(true), "");  // nothing was asked of the provider's methods

  GUID sw, internal_port = new_guid(), sw_port = new_guid();
  EXPECT_TRUE(host.create_ar_internal_network(&sw, &internal_port, &sw_port));
  EXPECT_EQ(n(guid_to_wstring(sw)), wmi_switch_b);
  EXPECT_EQ(internal_port, GUID());
  EXPECT_EQ(sw_port, GUID());

  EXPECT_EQ(get_global_setting_folder_setting(host, u"DefaultExternalDataRoot"), u"D:\\VMs");
  EXPECT_EQ(get_global_setting_folder_setting(host, u"DefaultVirtualHardDiskPath"), u"");
  instances(true, machine(wmi_vm_a, "Web"));
  EXPECT_EQ(get_global_setting_folder_setting(host, u"DefaultExternalDataRoot"), u"");

  host.set_last_error(u"Error code is 5");
  EXPECT_EQ(host.get_last_error(), u"Error code is 5");
}

TEST_F(hyperv_wmi_test, first_generation_adapters) {
  instances(false, machine(wmi_vm_a, "Web"));
  hyperv_host host(connect(false), 10);
  auto* counted = new counting_impl;
  host.impl.reset(counted);
  hyperv::wmi::synth_ethernet_port_setting cls(host);
  counted->default_setting = cls.get_object(u"Msvm_SyntheticEthernetPortSettingData");
  ASSERT_FALSE(counted->default_setting.empty());
  hyperv::wmi::computer_system vms(host);
  vms.execute();
  virtual_machine vm(vms.next(), &host);
  ASSERT_FALSE(vm.empty());
  const struct {
    const char* label;
    int32_t kind;
    const char16_t* mac;
    bool identifiers;
    const char* address;
  } cases[] = {
      {"synthetic with a MAC", 6, u"00155D010203", true, "00155D010203"},
      {"emulated without one", 9, nullptr, false, "(none)"},
      {"synthetic without one", 6, nullptr, true, "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    counted->added.clear();
    ASSERT_TRUE(vm.add_network_adapter_v1(obj_handle(), regular_adapter_name, c.mac, c.kind));
    ASSERT_EQ(counted->added.size(), 1u);
    const obj_handle& s = counted->added[0];
    EXPECT_EQ(text_of(s, u"ElementName"), n(regular_adapter_name));
    EXPECT_EQ(text_of(s, u"Address"), c.address);
    win32::wmi::VARIANT v;
    ASSERT_TRUE(s.get(u"Connection", v));
    const auto connection = win32::wmi::bstr_1D_safe_array::get_values(v);
    ASSERT_EQ(connection.size(), 1u);
    EXPECT_EQ(connection[0].str(), u"");
    ASSERT_TRUE(s.get(u"VirtualSystemIdentifiers", v));
    const auto ids = win32::wmi::bstr_1D_safe_array::get_values(v);
    EXPECT_EQ(ids.size(), c.identifiers ? 1u : 0u);
    if (c.identifiers) EXPECT_EQ(ids[0].length(), 38u);  // one braced GUID
    ASSERT_TRUE(s.get(u"StaticMacAddress", v));
    EXPECT_EQ(v.vt == win32::wmi::VT_BOOL && v.boolVal, c.mac != nullptr);
  }
}

TEST_F(hyperv_wmi_test, a_job_is_waited_for_within_its_bound) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  plat::make_dirs(_root + "/drives/C/VMs");
  const struct {
    const char* label;
    std::string script;
    const char* timeout;
    bool ok;
    std::vector<uint32_t> pauses;
    const char* error;
  } cases[] = {
      {"running, running, completed", "CreateDynamicVirtualHardDisk job 4 4 7\n", nullptr, true, {1000, 1000}, "before"},
      {"ends in state 10", "CreateDynamicVirtualHardDisk job 4 10 The file is in use\n", nullptr, false, {1000},
       "The file is in use"},
      {"ends suspended", "CreateDynamicVirtualHardDisk job 5 Suspended\n", nullptr, false, {}, "Suspended"},
      {"a failed call", "CreateDynamicVirtualHardDisk fail 32768\n", nullptr, false, {}, "Error code is 32768"},
      {"no answer at all", "CreateDynamicVirtualHardDisk none\n", nullptr, false, {}, "before"},
      {"a job that never ends, bounded", "CreateDynamicVirtualHardDisk job 4\n", "3", false, {1000, 1000},
       "did not end in time"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    methods(false, c.script);
    clock.pauses.clear();
    std::unique_ptr<cfg_file_c> cfg;
    if (c.timeout) {
      cfg = std::make_unique<cfg_file_c>();
      cfg->add_value("HyperVJobTimeout", c.timeout);
    }
    EXPECT_EQ(hyperv::job_timeout_s(), c.timeout ? 3u : hyperv::default_job_timeout_s);
    const std::string name = "C:\\VMs\\job" + std::to_string(k++) + ".vhd";
    virtual_hard_disk disk(w(name), connect(false), 10);
    // An earlier failure's text, which only a new failure with a text replaces.
    methods(false, "CreateFixedVirtualHardDisk fail 1\n");
    EXPECT_FALSE(disk.create_fixed(1 << 20));
    EXPECT_EQ(disk.get_last_error(), u"Error code is 1");
    methods(false, c.script);
    EXPECT_EQ(disk.create_dynamic(1 << 20), c.ok);
    EXPECT_EQ(clock.pauses, c.pauses);
    const std::string error = std::string(c.error) == "before" ? "Error code is 1" : c.error;
    EXPECT_NE(n(disk.get_last_error()).find(error), std::string::npos) << n(disk.get_last_error());
  }
}

TEST_F(hyperv_wmi_test, first_generation_adapters_listed) {
  const std::string vm_ref = "Msvm_ComputerSystem.Name=\"" + std::string(wmi_vm_a) + "\"";
  auto setting = [](const char* id, int type) {
    return instance("Msvm_VirtualSystemSettingData", {text("InstanceID", id), number("SettingType", "uint16", type)});
  };
  auto port = [](const char* id, const std::string& connection = "") {
    return instance("Msvm_SyntheticEthernetPortSettingData",
                    {text("InstanceID", id), text("ElementName", id),
                     "<PROPERTY.ARRAY NAME=\"Connection\" TYPE=\"string\"><VALUE.ARRAY><VALUE>" + xml_escaped(connection) +
                         "</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>"});
  };
  auto link = [](const char* cls, const char* a, const std::string& from, const char* b, const std::string& to) {
    return instance(cls, {ref(a, from), ref(b, to)});
  };
  const std::string snap = "Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:snap\"";
  const std::string current = "Msvm_VirtualSystemSettingData.InstanceID=\"Microsoft:current\"";
  instances(false,
            machine(wmi_vm_a, "Web") + setting("Microsoft:snap", 5) + setting("Microsoft:current", 3) +
                port("nic-1", "Msvm_SwitchPort.Name=\"P1\"") +
                instance("Msvm_SwitchPort", {text("Name", "P1"), text("ElementName", "nic-1")}) +
                instance("Msvm_VirtualSwitch", {text("Name", "S1"), text("ElementName", "External")}) +
                instance("Msvm_VirtualSwitch", {text("Name", "S2"), text("ElementName", "Other")}) +
                link("Msvm_HostedAccessPoint", "Antecedent", "Msvm_VirtualSwitch.Name=\"S1\"", "Dependent",
                     "Msvm_SwitchPort.Name=\"P1\"") +
                port("nic-2") + port("nic-of-snapshot") +
                link("Msvm_SettingsDefineState", "ManagedElement", vm_ref, "SettingData", snap) +
                link("Msvm_SettingsDefineState", "ManagedElement", vm_ref, "SettingData", current) +
                link("Msvm_VirtualSystemSettingDataComponent", "GroupComponent", snap, "PartComponent",
                     "Msvm_SyntheticEthernetPortSettingData.InstanceID=\"nic-of-snapshot\"") +
                link("Msvm_VirtualSystemSettingDataComponent", "GroupComponent", current, "PartComponent",
                     "Msvm_SyntheticEthernetPortSettingData.InstanceID=\"nic-1\"") +
                link("Msvm_VirtualSystemSettingDataComponent", "GroupComponent", current, "PartComponent",
                     "Msvm_SyntheticEthernetPortSettingData.InstanceID=\"nic-2\"") +
                machine("2A6B7C8D-0000-4111-8222-933344455566", "Bare"));
  hyperv_host host(connect(false), 10);
  hyperv::wmi::computer_system vms(host);
  vms.execute();
  virtual_machine vm(vms.next(), &host), bare(vms.next(), &host);
  std::vector<obj_handle> adapters;
  vm.get_network_adapters(adapters);
  std::vector<std::string> names;
  for (const auto& a : adapters) names.push_back(text_of(a, u"ElementName"));
  EXPECT_EQ(names, (std::vector<std::string>{"nic-1", "nic-2"}));
  // A machine without current settings has none.
  EXPECT_TRUE(bare.get_network_adapters(adapters).empty());

  // An adapter by its name and the switch its port of that name is on.
  hyperv::wmi::virtual_switch switches(host, 10);
  switches.execute();
  const obj_handle s1 = switches.next(), s2 = switches.next();
  EXPECT_EQ(text_of(vm.find_network_adapter_v1(u"nic-1", s1), u"InstanceID"), "nic-1");
  EXPECT_TRUE(vm.find_network_adapter_v1(u"nic-1", s2).empty());
  EXPECT_TRUE(vm.find_network_adapter_v1(u"nic-2", s1).empty());  // its port is on no switch
  EXPECT_TRUE(vm.find_network_adapter_v1(u"NIC-1", s1).empty());
  // None of that name on that switch: nothing removed.
  forget_calls(false);
  EXPECT_FALSE(host.impl->remove_network_adapter(s2, u"nic-1", vm));
  EXPECT_EQ(calls(false), "");
  EXPECT_EQ(vm.get_network_adapters(adapters).size(), 2u);
}

namespace {
// A service whose answers carry no return value.
struct no_return_value_c : cim::provider {
  int32_t return_value = -1;  // none
  cim::HRESULT enumerate(std::vector<std::shared_ptr<cim::object>>* out) override {
    auto o = std::make_shared<cim::object>();
    o->class_name = "Msvm_ImageManagementService";
    o->set("Name", cim::value::text("vhds"));
    out->push_back(o);
    return cim::S_OK;
  }
  cim::HRESULT invoke(const cim::object_path&, const std::string&, const cim::object*,
                      std::shared_ptr<cim::object>* out) override {
    *out = std::make_shared<cim::object>();
    (*out)->class_name = "__PARAMETERS";
    (*out)->set("ErrorDescription", cim::value::text("none to tell"));
    if (return_value >= 0) (*out)->set("ReturnValue", cim::value::integer(return_value, cim::CIM_UINT32));
    (*out)->set("SettingData", cim::value::text("<INSTANCE CLASSNAME=\"Msvm_VirtualHardDiskSettingData\"/>"));
    return cim::S_OK;
  }
};
}  // namespace

TEST_F(hyperv_wmi_test, an_answer_without_its_return_value_is_a_failure) {
  cim::provider_scope scripted("root\\virtualization", "Msvm_ImageManagementService",
                               std::make_shared<no_return_value_c>());
  virtual_hard_disk disk(u"C:\\VMs\\a.vhd", connect(false), 10);
  EXPECT_FALSE(disk.create_dynamic(1 << 20));
}

TEST_F(hyperv_wmi_test, setting_data_comes_back_with_a_failure_too) {
  auto failing = std::make_shared<no_return_value_c>();
  failing->return_value = 32768;
  cim::provider_scope scripted("root\\virtualization", "Msvm_ImageManagementService", failing);
  virtual_hard_disk disk(u"C:\\VMs\\a.vhd", connect(false), 10);
  std::u16string data;
  EXPECT_FALSE(disk.get_setting_data(u"C:\\VMs\\a.vhd", data));
  EXPECT_EQ(n(data), "<INSTANCE CLASSNAME=\"Msvm_VirtualHardDiskSettingData\"/>");
  EXPECT_EQ(disk.get_last_error(), u"Error code is 32768");
}
