// A machine's snapshots in both generations against the CIM repository
// stand-in's virtualization provider: made, found, listed, renamed, applied
// and deleted, and the queries' edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv.h"
#include "pausing_clock.h"

using namespace hv_test;
using win32::wmi::obj_handle;

namespace {

constexpr const char* snap_vm_a = "1F0E8A33-5C1D-4B8E-9F2A-0A1B2C3D4E5F";
constexpr const char* snap_vm_b = "2A6B7C8D-0000-4111-8222-933344455566";

class hyperv_snapshot_test : public hyperv_fixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool v2() const { return GetParam(); }
  obj_handle find_vm(hyperv_host& host, const char* name) {
    hyperv::wmi::computer_system q(host);
    q.where_equal(u"Name", w(name));
    q.execute();
    return q.next();
  }
};

std::vector<std::string> snapshot_ids(const std::vector<hyperv::snapshot_entry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(text_of(e.snapshot, u"InstanceID"));
  return out;
}

}  // namespace

TEST_P(hyperv_snapshot_test, none_one_and_three) {
  instances(v2(), machine(snap_vm_a, "Web") + machine(snap_vm_b, "Db") +
                      // The machine's own settings, which no listing returns.
                      instance("Msvm_VirtualSystemSettingData",
                               {text("InstanceID", std::string("Microsoft:") + snap_vm_a), text("SystemName", snap_vm_a),
                                text("VirtualSystemIdentifier", snap_vm_a), number("SettingType", "uint16", 3),
                                text("VirtualSystemType", "Microsoft:Hyper-V:System:Realized")}));
  hyperv_host host(connect(v2()), os_of(v2()));
  const obj_handle a = find_vm(host, snap_vm_a), b = find_vm(host, snap_vm_b);
  ASSERT_FALSE(a.empty());
  const std::u16string a_path = get_wmi_object_path(a).str(), b_path = get_wmi_object_path(b).str();

  // None.
  EXPECT_TRUE(host.get_last_snapshot_setting(a_path).empty());
  EXPECT_TRUE(host.list_snapshot_settings(a).empty());

  // One, made for a machine with none.
  obj_handle first;
  ASSERT_TRUE(host.impl->make_snapshot(first, a_path));
  const std::string first_id = text_of(first, u"InstanceID");
  EXPECT_EQ(text_of(first, v2() ? u"VirtualSystemIdentifier" : u"SystemName"), snap_vm_a);
  if (v2()) {
    EXPECT_EQ(text_of(first, u"VirtualSystemType"), "Microsoft:Hyper-V:Snapshot:Realized");
    EXPECT_NE(calls(true).find("CreateSnapshot AffectedSystem=" + n(a_path) + " SnapshotSettings=(null) SnapshotType=2"),
              std::string::npos)
        << calls(true);
  } else {
    win32::wmi::VARIANT type;
    ASSERT_TRUE(first.get(u"SettingType", type));
    EXPECT_EQ(type.llVal, 5);
    EXPECT_NE(calls(false).find("CreateVirtualSystemSnapshot SourceSystem=" + n(a_path)), std::string::npos);
  }
  EXPECT_EQ(text_of(host.get_last_snapshot_setting(a_path), u"InstanceID"), first_id);
  const auto one = host.list_snapshot_settings(a);
  EXPECT_EQ(snapshot_ids(one), std::vector<std::string>{first_id});
  EXPECT_EQ(one[0].machine, &a);
  EXPECT_TRUE(host.list_snapshot_settings(b).empty());

  // Three.
  obj_handle second, third;
  ASSERT_TRUE(host.impl->make_snapshot(second, a_path));
  ASSERT_TRUE(host.impl->make_snapshot(third, a_path));
  const std::string second_id = text_of(second, u"InstanceID"), third_id = text_of(third, u"InstanceID");
  EXPECT_EQ(snapshot_ids(host.list_snapshot_settings(a)), (std::vector<std::string>{first_id, second_id, third_id}));
  EXPECT_EQ(text_of(host.get_last_snapshot_setting(a_path), u"InstanceID"), third_id);

  // Found by the whole id and by the id less its first ten characters.
  EXPECT_EQ(text_of(host.get_snapshot_setting(w(second_id), w(snap_vm_a)), u"InstanceID"), second_id);
  EXPECT_EQ(text_of(host.get_snapshot_setting(w(second_id.substr(10)), w(snap_vm_a)), u"InstanceID"), second_id);
  EXPECT_TRUE(host.get_snapshot_setting(w(second_id), w(snap_vm_b)).empty());

  // Renamed: the provider keeps the new name.
  obj_handle found = host.get_snapshot_setting(w(second_id), w(snap_vm_a));
  ASSERT_TRUE(host.impl->rename_snapshot(found, u"Before the patch", a_path));
  EXPECT_EQ(text_of(host.get_snapshot_setting(w(second_id), w(snap_vm_a)), u"ElementName"), "Before the patch");
  EXPECT_FALSE(host.impl->rename_snapshot(obj_handle(), u"x", a_path));
  // The second generation does not use the machine path.
  if (v2()) EXPECT_TRUE(host.impl->rename_snapshot(found, u"Again", u""));

  // Applied: the machine's state derives from the first again.
  ASSERT_TRUE(host.impl->apply_snapshot(v2() ? u"" : a_path, get_wmi_object_path(first).str()));
  EXPECT_EQ(text_of(host.get_last_snapshot_setting(a_path), u"InstanceID"), first_id);

  // Deleted: that one only.
  ASSERT_TRUE(host.impl->_delete_snapshot(second));
  EXPECT_EQ(snapshot_ids(host.list_snapshot_settings(a)), (std::vector<std::string>{first_id, third_id}));
  EXPECT_FALSE(host.impl->_delete_snapshot(second));  // gone already: the provider refuses
}

TEST_P(hyperv_snapshot_test, failures_and_edges) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  auto snapshot = [&](const std::string& id, const char* vm, const char* type) {
    return instance("Msvm_VirtualSystemSettingData",
                    {text("InstanceID", id), text("ElementName", "old"), text("SystemName", vm),
                     text("VirtualSystemIdentifier", vm), number("SettingType", "uint16", 5), text("VirtualSystemType", type)});
  };
  const char* realized = "Microsoft:Hyper-V:Snapshot:Realized";
  instances(v2(), machine(snap_vm_a, "Web") + snapshot("Microsoft:planned-77", snap_vm_a, "Microsoft:Hyper-V:Snapshot:Planned") +
                      snapshot("Microsoft:77-first", snap_vm_a, realized) + snapshot("Microsoft:77-second", snap_vm_a, realized));
  hyperv_host host(connect(v2()), os_of(v2()));
  const obj_handle a = find_vm(host, snap_vm_a);
  const std::u16string a_path = get_wmi_object_path(a).str();

  // The first of several partial matches; the second generation never finds a planned one.
  EXPECT_EQ(text_of(host.get_snapshot_setting(u"77", w(snap_vm_a)), u"InstanceID"),
            v2() ? "Microsoft:77-first" : "Microsoft:planned-77");
  EXPECT_EQ(host.get_snapshot_setting(u"planned", w(snap_vm_a)).empty(), v2());
  // A quote in an id selects nothing more.
  EXPECT_TRUE(host.get_snapshot_setting(u"' or InstanceID like '", w(snap_vm_a)).empty());

  // A failed rename leaves the new name in the caller's copy only.
  methods(v2(), std::string(v2() ? "ModifySystemSettings" : "ModifyVirtualSystem") + " fail 32768\n");
  obj_handle s = host.get_snapshot_setting(u"77-second", w(snap_vm_a));
  EXPECT_FALSE(host.impl->rename_snapshot(s, u"new", a_path));
  EXPECT_EQ(text_of(s, u"ElementName"), "new");
  EXPECT_EQ(text_of(host.get_snapshot_setting(u"77-second", w(snap_vm_a)), u"ElementName"), "old");

  // A failed creation: nothing in the caller's handle, nothing made.
  const size_t before = host.list_snapshot_settings(a).size();
  methods(v2(), std::string(v2() ? "CreateSnapshot" : "CreateVirtualSystemSnapshot") + " job 4 10 Out of space\n");
  obj_handle made;
  EXPECT_FALSE(host.impl->make_snapshot(made, a_path));
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(host.list_snapshot_settings(a).size(), before);
  // Snapshot operations leave the host's last error alone.
  EXPECT_EQ(host.get_last_error(), u"");

  // Applying or deleting through a failed job.
  methods(v2(), std::string(v2() ? "ApplySnapshot" : "ApplyVirtualSystemSnapshot") + " job 4 4 7\n" +
                    (v2() ? "DestroySnapshot" : "RemoveVirtualSystemSnapshot") + " job 32768 Busy\n");
  EXPECT_TRUE(host.impl->apply_snapshot(a_path, get_wmi_object_path(s).str()));
  EXPECT_FALSE(host.impl->_delete_snapshot(s));
  EXPECT_FALSE(host.get_snapshot_setting(u"77-second", w(snap_vm_a)).empty());
}

INSTANTIATE_TEST_SUITE_P(generations, hyperv_snapshot_test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "v2" : "v1"; });
