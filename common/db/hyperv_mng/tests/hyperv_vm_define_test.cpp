// New machines defined on each Windows version code, and a machine's
// snapshots through the machine object, against the CIM repository
// stand-in's virtualization provider.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv.h"
#include "pausing_clock.h"
#include "trace_capture_scope.h"
#include "utl/config.h"

using namespace hv_test;
using win32::wmi::obj_handle;

namespace {

constexpr const char* def_vm = "4C5D6E7F-8091-4A23-B456-C7D8E9F0A1B2";

class hyperv_vm_define_test : public hyperv_fixture {};

}  // namespace

TEST_F(hyperv_vm_define_test, classes_and_namespaces_by_version) {
  struct row {
    int32_t os;
    int32_t generation2;
    bool v2_namespace;        // where the call goes
    const char* subtype;      // sent, or null for none
  };
  const row rows[] = {
      {7, 1, false, nullptr},  {8, 0, true, nullptr},  {10, 1, true, "Microsoft:Hyper-V:SubType:2"},
      {11, 2, true, nullptr},  {11, 1, true, "Microsoft:Hyper-V:SubType:2"}, {13, 0, true, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("OS code " + std::to_string(r.os) + ", generation2 " + std::to_string(r.generation2));
    instances(false, "");
    instances(true, "");
    forget_calls(false);
    forget_calls(true);
    hyperv_host host(win32::wmi::connect_local(hyperv::namespace_of(r.os)), r.os);
    const virtual_machine vm = host.construct_vm({u"Replica of Web", u"", r.generation2});
    ASSERT_FALSE(vm.empty());
    EXPECT_EQ(n(vm.get_element_name()), "Replica of Web");
    EXPECT_EQ(vm.host(), &host);
    const std::string log = calls(r.v2_namespace);
    EXPECT_EQ(calls(!r.v2_namespace), "");
    if (r.v2_namespace) {
      EXPECT_NE(log.find("Msvm_VirtualSystemManagementService.DefineSystem SystemSettings={"), std::string::npos) << log;
      EXPECT_FALSE(vm.system_setting.empty());
    } else {
      // The first generation writes the folder even when it is empty.
      EXPECT_NE(log.find("Msvm_VirtualSystemManagementService.DefineVirtualSystem SystemSettingData={"), std::string::npos)
          << log;
      EXPECT_NE(log.find("ExternalDataRoot=;"), std::string::npos) << log;
      EXPECT_FALSE(vm.global_setting.empty());
    }
    const bool sent = log.find("VirtualSystemSubtype=Microsoft:Hyper-V:SubType:2") != std::string::npos ||
                      log.find("VirtualSystemSubType=Microsoft:Hyper-V:SubType:2") != std::string::npos;
    EXPECT_EQ(sent, r.subtype != nullptr) << log;
  }
}

TEST_F(hyperv_vm_define_test, failures_give_an_empty_machine_with_the_text) {
  pausing_clock_c clock;  // the job's polls pass at once
  plat::clock_scope_c on_clock(clock);
  struct row {
    int32_t os;
    const char* script;
    const char* traced;
  };
  const row rows[] = {
      {11, "DefineSystem job 4 10 Disk is full\n", "construct VM failed, error message:Disk is full."},
      {7, "DefineVirtualSystem job 4 10 No room\n", "construct VM failed, error message:No room."},
      {13, "DefineSystem fail 32773\n", "32773"},
      {13, "DefineSystem none\n", "construct VM failed"},
      // Bounded by "HyperVJobTimeout" (3 s here), with the job's state.
      {11, "DefineSystem job 4\n", "still in state 4"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    const bool v2 = r.os >= 8;
    instances(v2, "");
    methods(v2, r.script);
    hyperv_host host(win32::wmi::connect_local(hyperv::namespace_of(r.os)), r.os);
    cfg_file_c cfg;
    cfg.add_value("HyperVJobTimeout", "3");
    bool empty = false;
    std::string trace_text;
    {
      trace_capture_c trace;
      empty = host.construct_vm({u"Web", u"D:\\VMs", 1}).empty();
      trace_text = trace.text();
    }
    EXPECT_TRUE(empty);
    EXPECT_NE(trace_text.find(r.traced), std::string::npos) << trace_text;
    methods(v2, "");
  }
}

TEST_F(hyperv_vm_define_test, snapshots_through_the_machine) {
  for (const bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "second generation" : "first generation");
    instances(v2, machine(def_vm, "Web"));
    instances(true, v2 ? machine(def_vm, "Web") : "");
    hyperv_host host(connect(v2), os_of(v2));
    const std::u16string id = w(def_vm);
    virtual_machine vm(id.c_str(), &host);
    ASSERT_FALSE(vm.empty());
    EXPECT_TRUE(vm.get_snapshots().empty());
    obj_handle first, second;
    ASSERT_TRUE(vm.make_snapshot(first));
    ASSERT_TRUE(vm.make_snapshot(second));
    const auto list = vm.get_snapshots();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].vm, &vm);
    const std::string first_id = n(list[0].get_id());
    EXPECT_EQ("Microsoft:" + first_id, n(list[0].get_wmi_instance_id()));

    // An empty id is in every InstanceID: the first snapshot.
    EXPECT_EQ(text_of(vm.find_snapshot(u""), u"InstanceID"), "Microsoft:" + first_id);
    EXPECT_EQ(text_of(vm.find_snapshot(w(first_id)), u"InstanceID"), "Microsoft:" + first_id);

    // An unknown id: false, and no method called.
    forget_calls(v2);
    const std::u16string unknown = u"0BADBEEF-0000-4000-8000-000000000000";
    EXPECT_FALSE(vm.delete_snapshot(unknown));
    EXPECT_FALSE(vm.revert_to_snapshot(unknown));
    EXPECT_FALSE(vm.rename_snapshot(unknown, "New"));
    EXPECT_FALSE(vm.delete_snapshot(obj_handle()));
    EXPECT_EQ(calls(v2), "");

    // A known one.
    EXPECT_TRUE(vm.rename_snapshot(w(first_id), "Before the patch"));
    EXPECT_EQ(n(vm.get_snapshots()[0].get_element_name()), "Before the patch");
    EXPECT_TRUE(vm.revert_to_snapshot(w(first_id)));
    EXPECT_NE(calls(v2).find(v2 ? "ApplySnapshot" : "ApplyVirtualSystemSnapshot"), std::string::npos);
    EXPECT_TRUE(vm.delete_snapshot(w(first_id)));
    EXPECT_EQ(vm.get_snapshots().size(), 1u);
    EXPECT_TRUE(vm.find_snapshot(w(first_id)).empty());
  }
}

TEST_F(hyperv_vm_define_test, snapshot_ids) {
  struct row {
    const char* instance_id;
    const char* id;
  };
  const row rows[] = {{"Microsof:", ""}, {"Microsoft:", ""}, {"", ""}, {"Microsoft:ABC-1", "ABC-1"}, {"123456789012", "12"}};
  for (const row& r : rows) {
    instances(false, instance("Msvm_VirtualSystemSettingData", {text("InstanceID", r.instance_id)}));
    hyperv_host host(connect(false), os_of(false));
    hyperv::wmi::virtual_system_setting q(host);
    q.execute();
    const vm_snapshot s(q.next(), nullptr);
    EXPECT_EQ(n(s.get_id()), r.id) << r.instance_id;
    EXPECT_TRUE(s.get_disk_images().empty());
  }
}
