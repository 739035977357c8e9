// The virtual machine, block device and network interface calls against the
// simulated host: the requests as the host decoded them, and the readers
// over the answers it gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sleep_recorder.h"
#include "xen/xen_session.h"
#include "xen/xen_vbd.h"
#include "xen/xen_vif.h"
#include "xen/xen_vm.h"
#include "xenapi_fixture.h"

namespace {

using ha_test::xenapi_field;
using ha_test::xenapi_items;
using ha_test::xenapi_object;

// Machines in every state the readers tell apart, one with five interfaces,
// devices whose operations the world gives.
std::string machines() {
  std::string w;
  // Only "running" is a name the state reader knows. "Unknown" and "Sleeping" are both expected
  // back as xen_vm_power_unknown, the one spelled like the fallback and the other merely foreign.
  const struct {
    const char* ref;
    const char* state;
  } states[] = {{"OpaqueRef:run", "running"}, {"OpaqueRef:unk", "Unknown"}, {"OpaqueRef:odd", "Sleeping"}};
  int n = 0;
  // The counter supplies the last digit of each uuid, so a count below ten keeps the final group
  // at twelve characters; a tenth state would make it thirteen.
  for (const auto& s : states)
    w += xenapi_object("VM", s.ref, "e9000000-0000-4000-8000-00000000000" + std::to_string(++n),
                       xenapi_field("name_label", "state") + xenapi_field("power_state", s.state) +
                           xenapi_field("VCPUs_max", "8") + xenapi_field("memory_static_max", "8589934592") +
                           xenapi_field("allowed_operations", xenapi_items({"hard_shutdown", "clean_shutdown", "x"}),
                                        "list"));
  std::vector<std::string> vifs;
  // Devices 0, 3 and 7 are absent from this list, and the reader of free devices is expected to
  // return just those, so a change here changes that answer.
  for (int device : {1, 2, 4, 5, 6}) {
    const std::string ref = "OpaqueRef:nic" + std::to_string(device);
    vifs.push_back(ref);
    w += xenapi_object("VIF", ref, "f2000000-0000-4000-8000-00000000000" + std::to_string(device),
                       xenapi_field("VM", "OpaqueRef:nics") + xenapi_field("network", "OpaqueRef:net1") +
                           xenapi_field("device", std::to_string(device)) +
                           xenapi_field("allowed_operations", xenapi_items({"attach", "plug", "unplug", "x"}), "list"));
  }
  w += xenapi_object("VM", "OpaqueRef:nics", "e9100000-0000-4000-8000-000000000001",
                     xenapi_field("power_state", "Halted") + xenapi_field("VIFs", xenapi_items(vifs), "list"));
  // The device names vm1 as its machine, yet get_VBDs on vm1 is expected to return vbd1 alone: the
  // machine's own list decides, not this back reference.
  w += xenapi_object("VBD", "OpaqueRef:vbd9", "f3000000-0000-4000-8000-000000000001",
                     xenapi_field("VM", "OpaqueRef:vm1") + xenapi_field("VDI", "OpaqueRef:vdi1") +
                         xenapi_field("type", "CD") +
                         xenapi_field("allowed_operations", xenapi_items({"plug", "unplug", "unplug_force", "x"}),
                                      "list"));
  return w;
}

// Googletest builds a new fixture object for each test, so each has its own host, login and
// request log. Faults set, calls made or a host stopped in one test do not reach the next.
class xen_vm_calls : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(xen.port, 0);
    ASSERT_TRUE(s.login_with_password("root", ha_test::xenapi_password)) << s.last_error.c_str();
  }
  std::string ref() const { return s.session_reference.c_str(); }
  // The members of the struct the host decoded from the last call of method, in order.
  std::vector<std::pair<std::string, std::string>> members(const std::string& method) const {
    const std::string log = xen.requests();
    // The space after the name keeps a longer method name with the same beginning from matching,
    // and the search from the end picks the latest call.
    const size_t line = log.rfind(method + " ");
    const size_t open = log.find('{', line);
    const size_t end = log.find('\n', line);
    std::vector<std::pair<std::string, std::string>> out;
    // A call that carries no struct finds its first brace beyond its own newline, and returns no
    // members instead of those of a later call.
    if (line == std::string::npos || open > end) return out;
    int depth = 0;
    std::string item;
    for (size_t i = open + 1; i < end; ++i) {
      const char c = log[i];
      // This check comes before depth is changed below. In "platform={},PV_args=}" the brace that
      // closes platform arrives at depth 1 and stays in the value; the comma after it arrives at
      // depth 0 and ends the member.
      if ((c == ',' || c == '}') && depth == 0) {
        // Only the first equals sign splits, so a value may hold more of them. An item without one
        // becomes a name with an empty value.
        const size_t eq = item.find('=');
        out.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
        item.clear();
        if (c == '}') break;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      item += c;
    }
    return out;
  }
  static std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  }

  // The host must be declared before the session: members are initialised in declaration order,
  // and s takes its port from xen. They are destroyed in reverse, so the session goes while the
  // host still stands.
  ha_test::xenapi_fixture_c xen{{.world = ha_test::xenapi_world(machines())}};
  xen_session_c s{u"127.0.0.1", xen.port, false};
};

}  // namespace

TEST_F(xen_vm_calls, requests_as_the_host_decoded_them) {
  xen_vm_record_s vm;
  utl_stream_c vm_ref;
  ASSERT_TRUE(xen_vm_c::create(s, vm, vm_ref)) << s.last_error.c_str();
  const auto created = members("VM.create");
  EXPECT_EQ(names(created),
            (std::vector<std::string>{
                "uuid", "allowed_operations", "guest_metrics", "user_version", "snapshot_time", "name_label",
                "name_description", "is_a_template", "memory_target", "memory_static_max", "memory_dynamic_max",
                "memory_dynamic_min", "memory_static_min", "VCPUs_params", "VCPUs_max", "VCPUs_at_startup",
                "actions_after_shutdown", "actions_after_reboot", "actions_after_crash", "affinity",
                "HVM_boot_policy", "HVM_boot_params", "HVM_shadow_multiplier", "platform", "PV_bootloader",
                "PV_kernel", "PV_ramdisk", "PV_args", "PV_bootloader_args", "PV_legacy_args", "PCI_bus",
                "other_config", "domid", "domarch", "is_control_domain", "recommendations", "is_a_snapshot",
                "ha_always_run", "ha_restart_priority", "transportable_snapshot_id"}));
  // The checks below index into the vector, so a wrong size has to end the test here rather than
  // let them read past the end.
  ASSERT_EQ(created.size(), 40u);
  EXPECT_EQ(created[1].second, "");    // allowed_operations: an empty string
  EXPECT_EQ(created[23].second, "{}");  // platform: an empty struct
  EXPECT_EQ(created[22].second, "0");   // the shadow multiplier as a double

  xen_vbd_record_s vbd;
  vbd.VM << "OpaqueRef:nics";
  vbd.VDI << "OpaqueRef:vdi1";
  vbd.userdevice << "1";
  vbd.bootable = 1;
  vbd.mode << "RW";
  vbd.type << "Disk";
  utl_stream_c vbd_ref;
  ASSERT_TRUE(xen_vbd_c::create(s, vbd, vbd_ref)) << s.last_error.c_str();
  EXPECT_EQ(members("VBD.create"),
            (std::vector<std::pair<std::string, std::string>>{{"uuid", ""}, {"VM", "OpaqueRef:nics"},
                                                              {"VDI", "OpaqueRef:vdi1"}, {"userdevice", "1"},
                                                              {"bootable", "1"}, {"mode", "RW"}, {"type", "Disk"},
                                                              {"unpluggable", "0"}, {"empty", "0"},
                                                              {"other_config", "{}"}, {"qos_algorithm_type", ""},
                                                              {"qos_algorithm_params", "{}"}}));
  xen_vif_record_s vif;
  vif.VM << "OpaqueRef:nics";
  vif.network << "OpaqueRef:net1";
  vif.device << "3";
  utl_stream_c vif_ref;
  ASSERT_TRUE(xen_vif_c::create(s, vif, vif_ref)) << s.last_error.c_str();
  EXPECT_EQ(members("VIF.create"),
            (std::vector<std::pair<std::string, std::string>>{{"VM", "OpaqueRef:nics"}, {"network", "OpaqueRef:net1"},
                                                              {"MAC", ""}, {"MTU", "0"}, {"device", "3"},
                                                              {"other_config", "{}"}, {"qos_algorithm_type", ""},
                                                              {"qos_algorithm_params", "{}"}}));
  // A null label is sent as an empty string, which is why the first line expected below has a
  // space straight before its newline.
  EXPECT_TRUE(xen_vm_c::set_name_label(s, "OpaqueRef:vm1", nullptr));
  EXPECT_TRUE(xen_vm_c::set_name_label(s, "OpaqueRef:vm1", u"Grüße"));
  EXPECT_TRUE(xen_vm_c::add_to_other_config(s, "OpaqueRef:vm1", "true"));
  EXPECT_TRUE(xen_vm_c::remove_from_other_config(s, "OpaqueRef:vm1"));
  // The call adds two arguments of its own, start_paused as 0 and force as 1, seen as "0 1" at the
  // end of its logged line.
  EXPECT_TRUE(xen_vm_c::start(s, "OpaqueRef:vm1"));
  EXPECT_TRUE(xen_vm_c::set_memory_limits(s, vm_ref.c_str(), 0, 0, 0, 0));
  const std::string log = xen.requests();
  const std::string session = ref();
  for (const std::string& line :
       {"VM.set_name_label " + session + " OpaqueRef:vm1 \n", "VM.set_name_label " + session + " OpaqueRef:vm1 Grüße\n",
        "VM.add_to_other_config " + session + " OpaqueRef:vm1 HideFromXenCenter true\n",
        "VM.remove_from_other_config " + session + " OpaqueRef:vm1 HideFromXenCenter\n",
        "VM.start " + session + " OpaqueRef:vm1 0 1\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

TEST_F(xen_vm_calls, single_value_readers_and_their_failure_values) {
  EXPECT_EQ(xen_vm_c::get_power_state(s, "OpaqueRef:run"), xen_vm_running);
  EXPECT_EQ(xen_vm_c::get_power_state(s, "OpaqueRef:unk"), xen_vm_power_unknown);
  EXPECT_EQ(xen_vm_c::get_power_state(s, "OpaqueRef:odd"), xen_vm_power_unknown);
  EXPECT_EQ(xen_vm_c::get_power_state(s, "OpaqueRef:vm1"), xen_vm_halted);
  EXPECT_EQ(xen_vm_c::get_VCPUs_max(s, "OpaqueRef:run"), 8);
  EXPECT_EQ(xen_vm_c::get_VCPUs_max(s, "OpaqueRef:none"), -1);
  // The value is 2 to the 33rd and does not fit in 32 bits, so it has to stay 64 bits wide from
  // answer to result.
  EXPECT_EQ(xen_vm_c::get_memory_static_max(s, "OpaqueRef:run"), 8589934592);
  EXPECT_EQ(xen_vm_c::get_memory_static_max(s, "OpaqueRef:none"), -1);
  EXPECT_EQ(xen_vm_c::get_name_label(s, "OpaqueRef:vm1"), u"web01");
  // The failed read gives an empty label, as a nameless machine would. The cause is in last_error,
  // where each part of the host's error is followed by a space when described, hence the one at
  // the end.
  EXPECT_EQ(xen_vm_c::get_name_label(s, "OpaqueRef:none"), u"");
  EXPECT_EQ(xmlrpc_error_description(s.last_error.c_str()), u"HANDLE_INVALID VM OpaqueRef:none ");

  // Free devices are appended to what the list holds: 9 stays, then 0 to 7 without the taken 1, 2,
  // 4, 5 and 6 leaves 0, 3 and 7. The failing call after it keeps all four entries.
  std::vector<int32_t> devices{9};
  ASSERT_TRUE(xen_vm_c::get_allowed_VIF_devices(s, "OpaqueRef:nics", devices));
  EXPECT_EQ(devices, (std::vector<int32_t>{9, 0, 3, 7}));
  EXPECT_FALSE(xen_vm_c::get_allowed_VIF_devices(s, "OpaqueRef:none", devices));
  EXPECT_EQ(devices.size(), 4u);
  string_array_c refs;
  ASSERT_TRUE(xen_vm_c::get_VBDs(s, "OpaqueRef:vm1", refs));
  ASSERT_EQ(refs.count(), 1u);
  EXPECT_STREQ(refs.at(0), "OpaqueRef:vbd1");
  // Here a failure empties the list, unlike the device numbers above, which kept theirs; a caller
  // must not expect old references to survive a failed call.
  EXPECT_FALSE(xen_vm_c::get_VBDs(s, "OpaqueRef:none", refs));
  EXPECT_EQ(refs.count(), 0u);
  ASSERT_TRUE(xen_vm_c::get_snapshots(s, "OpaqueRef:vm1", refs));
  ASSERT_EQ(refs.count(), 1u);
  EXPECT_STREQ(refs.at(0), "OpaqueRef:snap1");
  xen_vm_c snapshot;
  ASSERT_TRUE(xen_vm_c::get_record_by_uuid(s, "e1000000-0000-4000-8000-000000000001", snapshot));
  EXPECT_EQ(snapshot.record.is_a_snapshot, 1);
  EXPECT_STREQ(snapshot.record.snapshot_time.c_str(), "20270101T10:00:00Z");

  // A transport failure reads as the failure values.
  xen.stop();
  EXPECT_EQ(xen_vm_c::get_power_state(s, "OpaqueRef:run"), xen_vm_power_unknown);
  EXPECT_EQ(xen_vm_c::get_VCPUs_max(s, "OpaqueRef:run"), -1);
  EXPECT_STREQ(s.last_error.c_str(), "error code is 12029");
}

TEST_F(xen_vm_calls, operation_lists_and_types_by_name) {
  std::vector<int32_t> vm_ops, vbd_ops, vif_ops{42};
  ASSERT_TRUE(xen_vm_c::get_allowed_operations(s, "OpaqueRef:run", vm_ops));
  // Each name becomes one number, in the order sent: hard_shutdown 1, clean_shutdown 0 and the
  // unknown "x" 3, so nothing is dropped.
  EXPECT_EQ(vm_ops, (std::vector<int32_t>{1, 0, 3}));
  ASSERT_TRUE(xen_vbd_c::get_allowed_operations(s, "OpaqueRef:vbd9", vbd_ops));
  // The numbers hold for one kind of object only: plug is 3 for a block device but 1 for an
  // interface, and an unknown name is 8 here and 3 there.
  EXPECT_EQ(vbd_ops, (std::vector<int32_t>{3, 4, 5, 8}));
  ASSERT_TRUE(xen_vif_c::get_allowed_operations(s, "OpaqueRef:nic1", vif_ops));
  EXPECT_EQ(vif_ops, (std::vector<int32_t>{42, 0, 1, 2, 3}));
  EXPECT_EQ(xen_vm_c::operation_from_name(nullptr), xen_vm_op_none);
  const struct {
    const char* name;
    int32_t type;
  } types[] = {{"cd", xen_vbd_cd}, {"DISK", xen_vbd_disk}, {"", xen_vbd_other}, {nullptr, xen_vbd_other},
               {"Floppy", xen_vbd_other}};
  for (const auto& t : types) EXPECT_EQ(xen_vbd_c::type_from_name(t.name), t.type) << (t.name ? t.name : "none");
  EXPECT_EQ(xen_vm_c::power_state_from_name(u"SUSPENDED"), xen_vm_suspended);
  EXPECT_EQ(xen_vm_c::power_state_from_name(u""), xen_vm_power_unknown);
}

TEST_F(xen_vm_calls, device_reads_of_one_post_even_while_in_use) {
  // Each fault lasts for one call: the first read is refused as in use, and the same read further
  // down succeeds.
  xen.faults("VBD.get_VDI in_use 1\nVIF.get_network in_use 1\n");
  std::vector<uint32_t> pauses;
  sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
  utl_stream_c vdi, network;
  EXPECT_FALSE(xen_vbd_c::get_VDI(s, "OpaqueRef:vbd1", vdi));
  EXPECT_FALSE(xen_vif_c::get_network(s, "OpaqueRef:vif1", network));
  EXPECT_TRUE(pauses.empty());
  // The log is copied before the reads that succeed. Taken later, it would hold two calls of each
  // method, and the first and last positions would differ.
  const std::string log = xen.requests();
  EXPECT_EQ(log.find("VBD.get_VDI"), log.rfind("VBD.get_VDI"));
  EXPECT_EQ(log.find("VIF.get_network"), log.rfind("VIF.get_network"));
  ASSERT_TRUE(xen_vbd_c::get_VDI(s, "OpaqueRef:vbd1", vdi));
  EXPECT_STREQ(vdi.c_str(), "OpaqueRef:vdi1");
  ASSERT_TRUE(xen_vif_c::get_network(s, "OpaqueRef:vif1", network));
  EXPECT_STREQ(network.c_str(), "OpaqueRef:net1");
  xen_vbd_c vbd;
  ASSERT_TRUE(xen_vbd_c::get_record(s, "OpaqueRef:vbd1", vbd));
  EXPECT_EQ(vbd.record.bootable, 1);
  EXPECT_STREQ(vbd.record.userdevice.c_str(), "0");
}
