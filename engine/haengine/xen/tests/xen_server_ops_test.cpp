// The Xen server connection's machine operations against the simulated host:
// the edge cases of destruction, disks, CD drives, networks, the tools image,
// visibility, liveness and the host information, a case a row where they
// share a shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application_services/p2v_ha_info.h"
#include "application_services/p2v_util.h"
#include "xen/xen_server.h"
#include "xenapi_fixture.h"

namespace {

using ha_test::xenapi_field;
using ha_test::xenapi_items;
using ha_test::xenapi_object;

std::u16string ops_w(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string ops_vm(const std::string& ref, const std::string& uuid, const std::string& fields) {
  // The short reference doubles as the machine's name, so the machine "OpaqueRef:box" is called
  // "box".
  return xenapi_object("VM", "OpaqueRef:" + ref, uuid, xenapi_field("name_label", ref) + fields);
}
std::string ops_vdi(const std::string& ref, const std::string& uuid, const std::string& name, const std::string& sr,
                const std::string& vbds) {
  // The list of VBDs is ready-made XML and is not derived from the VBD objects. A disk's list and
  // the VDI field of its VBDs are written separately and have to agree.
  return xenapi_object("VDI", "OpaqueRef:" + ref, uuid,
                       xenapi_field("name_label", name) + xenapi_field("SR", "OpaqueRef:" + sr) +
                           xenapi_field("VBDs", vbds, "list"));
}
std::string ops_vbd(const std::string& ref, const std::string& vm_ref, const std::string& vdi_ref,
                const std::string& device, const std::string& type) {
  // vm_ref gets its prefix here, but vdi_ref has to come complete, so that an empty drive can pass
  // "OpaqueRef:NULL".
  return xenapi_object("VBD", "OpaqueRef:" + ref, "f9" + ref + "-0000-4000-8000-000000000000",
                       xenapi_field("VM", "OpaqueRef:" + vm_ref) + xenapi_field("VDI", vdi_ref) +
                           xenapi_field("userdevice", device) + xenapi_field("type", type));
}

const std::string box_uuid = "e3000000-0000-4000-8000-000000000001";
const std::string snap_uuid = "e3000000-0000-4000-8000-000000000002";
const std::string a0_uuid = "d3000000-0000-4000-8000-000000000000";

// "box": disks on devices 2, 0 and 10, a CD with another ISO, an empty CD
// drive and a snapshot with its own disk; an ISO SR with that ISO and the
// tools image named in capitals; machines for the allowed devices, for
// visibility and liveness; two machines sharing a disk; a small host.
std::string ops_world() {
  std::string x;
  x += xenapi_object("SR", "OpaqueRef:isosr", "c3000000-0000-4000-8000-000000000009",
                     xenapi_field("name_label", "ISOs") + xenapi_field("content_type", "iso") +
                         xenapi_field("physical_size", "1073741824"));
  x += ops_vdi("other_iso", "d3000000-0000-4000-8000-0000000000a1", "other.iso", "isosr", "<item>OpaqueRef:cd</item>");
  x += ops_vdi("tools", "d3000000-0000-4000-8000-0000000000a2", "XS-TOOLS.ISO", "isosr", "");
  x += ops_vdi("a0", a0_uuid, "a0", "sr1", "<item>OpaqueRef:b0</item>");
  x += ops_vdi("a2", "d3000000-0000-4000-8000-000000000002", "a2", "sr1", "<item>OpaqueRef:b2</item>");
  x += ops_vdi("a10", "d3000000-0000-4000-8000-000000000010", "a10", "sr1", "<item>OpaqueRef:b10</item>");
  x += ops_vdi("s0", "d3000000-0000-4000-8000-0000000000s0", "s0", "sr1", "<item>OpaqueRef:bs</item>");
  // The VBDs are listed out of device order on purpose: 2, 0, 10. Sorting by number gives 0, 2,
  // 10, sorting as text would give 0, 10, 2, and leaving them alone gives the order written here,
  // so a test can tell the three apart.
  x += ops_vm("box", box_uuid,
          xenapi_field("power_state", "Halted") +
              xenapi_field("VBDs", xenapi_items({"OpaqueRef:b2", "OpaqueRef:b0", "OpaqueRef:b10", "OpaqueRef:cd",
                                                 "OpaqueRef:empty_cd"}),
                           "list") +
              xenapi_field("snapshots", xenapi_items({"OpaqueRef:snap"}), "list") + xenapi_field("VIFs", "", "list"));
  x += ops_vm("snap", snap_uuid,
          xenapi_field("power_state", "Halted") + xenapi_field("is_a_snapshot", "1", "bool") +
              xenapi_field("snapshot_of", "OpaqueRef:box") + xenapi_field("snapshot_time", "20270102T08:00:00Z") +
              xenapi_field("VBDs", xenapi_items({"OpaqueRef:bs"}), "list"));
  // A disk's place comes from the device number given here, not from its position in the machine's
  // list. The empty drive is a VBD like the others whose VDI is "OpaqueRef:NULL".
  x += ops_vbd("b2", "box", "OpaqueRef:a2", "2", "Disk") + ops_vbd("b0", "box", "OpaqueRef:a0", "0", "Disk") +
       ops_vbd("b10", "box", "OpaqueRef:a10", "10", "Disk") + ops_vbd("cd", "box", "OpaqueRef:other_iso", "3", "CD") +
       ops_vbd("empty_cd", "box", "OpaqueRef:NULL", "4", "CD") + ops_vbd("bs", "snap", "OpaqueRef:s0", "0", "Disk");
  // Destroying is the one operation this machine allows, so neither kind of shutdown may be asked
  // for.
  x += ops_vm("noshut", "e3000000-0000-4000-8000-000000000003",
          xenapi_field("power_state", "Halted") + xenapi_field("allowed_operations", "<item>destroy</item>", "list"));
  // The lowest device is not the first in the list, so taking the first entry would give 1 instead
  // of 0.
  x += ops_vm("dev102", "e3000000-0000-4000-8000-000000000004",
          xenapi_field("allowed_VBD_devices", xenapi_items({"1", "0", "2"}), "list"));
  x += ops_vm("dev35", "e3000000-0000-4000-8000-000000000005",
          xenapi_field("allowed_VBD_devices", xenapi_items({"3", "5"}), "list"));
  x += ops_vm("devnone", "e3000000-0000-4000-8000-000000000006", xenapi_field("allowed_VBD_devices", "", "list"));
  // Key and value are both in unusual case; the machine counts as hidden all the same, so both are
  // compared without regard to case.
  x += ops_vm("hidden", "e3000000-0000-4000-8000-000000000007",
          xenapi_field("other_config", "<entry key=\"hidefromxencenter\">TRUE</entry>", "map"));
  x += ops_vm("shown", "e3000000-0000-4000-8000-000000000008",
          xenapi_field("other_config", "<entry key=\"HideFromXenCenter\">false</entry>", "map"));
  x += ops_vm("notools", "e3000000-0000-4000-8000-000000000009",
          xenapi_field("power_state", "Running") + xenapi_field("guest_metrics", "OpaqueRef:NULL"));
  x += ops_vm("live", "e3000000-0000-4000-8000-000000000010",
          xenapi_field("power_state", "Running") + xenapi_field("guest_metrics", "OpaqueRef:gm1"));
  // The disk lists a VBD of either machine. That second entry is what has to save it when the
  // first machine is destroyed.
  x += ops_vdi("shared", "d3000000-0000-4000-8000-0000000000c1", "shared", "sr1",
           xenapi_items({"OpaqueRef:sh1", "OpaqueRef:sh2"}));
  x += ops_vm("sharer1", "e3000000-0000-4000-8000-000000000011",
          xenapi_field("power_state", "Halted") + xenapi_field("VBDs", xenapi_items({"OpaqueRef:sh1"}), "list"));
  x += ops_vm("sharer2", "e3000000-0000-4000-8000-000000000012",
          xenapi_field("power_state", "Halted") + xenapi_field("VBDs", xenapi_items({"OpaqueRef:sh2"}), "list"));
  x += ops_vbd("sh1", "sharer1", "OpaqueRef:shared", "0", "Disk") + ops_vbd("sh2", "sharer2", "OpaqueRef:shared", "0", "Disk");
  x += ops_vm("blank", "e3000000-0000-4000-8000-000000000013",
          xenapi_field("power_state", "Halted") + xenapi_field("VBDs", "", "list"));
  // The host borrows two CPU references from the default world and has metrics of its own, so its
  // 1 GiB of memory tells it apart from the first host.
  x += xenapi_object("host", "OpaqueRef:small", "b3000000-0000-4000-8000-000000000001",
                     xenapi_field("name_label", "small") + xenapi_field("metrics", "OpaqueRef:smallm") +
                         xenapi_field("host_CPUs", xenapi_items({"OpaqueRef:cpu1", "OpaqueRef:cpu2"}), "list"));
  x += xenapi_object("host_metrics", "OpaqueRef:smallm", "b3100000-0000-4000-8000-000000000001",
                     xenapi_field("memory_total", "1073741824") + xenapi_field("memory_free", "1073741824"));
  return x;
}

size_t ops_count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moves on by one character after a hit, so overlapping matches are counted as well.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class xen_ops : public testing::Test {
 protected:
  // The connection logs in while it is constructed; without a session the assertion ends the test
  // before its body runs.
  void SetUp() override { ASSERT_TRUE(conn.logged_in()); }
  std::string log() const { return xen.requests(); }
  // Whether method was called with ref as its last parameter (the session comes first).
  bool called(const std::string& method, const std::string& ref) const {
    // The added newline lets the first line of the log match like the others. Newline before and
    // blank after the name tie the match to a whole method name at the start of a line.
    const std::string text = "\n" + log();
    for (size_t at = text.find("\n" + method + " "); at != std::string::npos; at = text.find("\n" + method + " ", at + 1)) {
      const size_t end = text.find('\n', at + 1);
      const std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      // The size test comes first because the position is computed in unsigned numbers and would
      // wrap for a line shorter than ref. The blank in front of ref makes it match as a whole
      // parameter.
      if (line.size() > ref.size() && line.compare(line.size() - ref.size() - 1, std::string::npos, " " + ref) == 0)
        return true;
    }
    return false;
  }
  // The closing quote keeps "OpaqueRef:b1" from matching "OpaqueRef:b10". With ref= in front, the
  // object itself is found and not a mere mention of it in another object's field.
  bool in_world(const std::string& ref) const { return xen.world().find("ref=\"" + ref + "\"") != std::string::npos; }

  // Stands before the connection, whose initialiser takes the port from it, and is destroyed after
  // it.
  ha_test::xenapi_fixture_c xen{{.world = ha_test::xenapi_world(ops_world())}};
  xen_server_c conn{u"127.0.0.1", u"root", ops_w(ha_test::xenapi_password), xen.port, false};
};

TEST_F(xen_ops, destroy_with_snapshots_keeps_the_iso_and_a_shared_disk) {
  // Takes the machine, its VBDs, its three disks, the snapshot and the snapshot's own disk. The
  // image in the CD drive is not a disk of the machine and stays.
  EXPECT_TRUE(conn.destroy_vm(ops_w(box_uuid), true));
  for (const char* gone : {"OpaqueRef:box", "OpaqueRef:a0", "OpaqueRef:a2", "OpaqueRef:a10", "OpaqueRef:snap",
                           "OpaqueRef:s0", "OpaqueRef:b0", "OpaqueRef:bs"})
    EXPECT_FALSE(in_world(gone)) << gone;
  EXPECT_TRUE(in_world("OpaqueRef:other_iso"));
  EXPECT_TRUE(called("VDI.destroy", "OpaqueRef:a10"));
  EXPECT_FALSE(called("VDI.destroy", "OpaqueRef:other_iso"));

  // Neither shutdown allowed: none asked.
  EXPECT_TRUE(conn.destroy_vm(u"e3000000-0000-4000-8000-000000000003", false));
  // The log is searched from the start of the test, so this covers the destruction of "box" too,
  // which was halted already.
  EXPECT_EQ(log().find("shutdown"), std::string::npos);

  // A disk another machine still uses stays with it.
  EXPECT_TRUE(conn.destroy_vm(u"e3000000-0000-4000-8000-000000000011", true));
  EXPECT_FALSE(in_world("OpaqueRef:sharer1"));
  EXPECT_TRUE(in_world("OpaqueRef:shared"));
  EXPECT_FALSE(called("VDI.destroy", "OpaqueRef:shared"));
  EXPECT_FALSE(conn.destroy_vm(u"e3ffffff-0000-4000-8000-000000000000", true));
}

TEST_F(xen_ops, attach_takes_the_lowest_allowed_device) {
  const struct {
    const char* vm;
    const char* sent;
  } cases[] = {
      {"e3000000-0000-4000-8000-000000000004", "userdevice=0,"},
      {"e3000000-0000-4000-8000-000000000005", "userdevice=3,"},
      {"e3000000-0000-4000-8000-000000000006", "userdevice=,"},
  };
  // The allowed devices 1, 0, 2 give 0, and 3, 5 give 3. With none allowed the request is still
  // sent, with an empty device. The comma after the number keeps "userdevice=3" from matching a
  // longer one.
  for (const auto& c : cases) {
    const size_t before = log().size();
    // The result is left out of account, as the rows are about the request that was sent.
    conn.attach_disk_to_vm(ops_w(c.vm), u"d0000000-0000-4000-8000-000000000001");
    const std::string sent = log().substr(before);
    EXPECT_NE(sent.find("VBD.create"), std::string::npos) << c.vm;
    EXPECT_NE(sent.find(c.sent), std::string::npos) << c.vm << "\n" << sent;
  }
  // A halted machine's device cannot be plugged: created, and that is all.
  const size_t before = log().size();
  EXPECT_TRUE(conn.attach_disk_to_vm(ops_w(box_uuid), u"d0000000-0000-4000-8000-000000000001"));
  const std::string sent = log().substr(before);
  EXPECT_NE(sent.find("VBD.create"), std::string::npos);
  EXPECT_EQ(sent.find("VBD.plug"), std::string::npos);
  EXPECT_FALSE(conn.attach_disk_to_vm(u"e3ffffff-0000-4000-8000-000000000000", ops_w(a0_uuid)));
}

TEST_F(xen_ops, disks_in_device_order_and_detach_in_any_case) {
  // Ascending device numbers 0, 2 and 10, although the machine lists its VBDs as 2, 0, 10.
  const std::vector<std::u16string> order{ops_w(a0_uuid), u"d3000000-0000-4000-8000-000000000002",
                                          u"d3000000-0000-4000-8000-000000000010"};
  EXPECT_EQ(conn.disk_images(ops_w(box_uuid)), order);
  EXPECT_TRUE(conn.has_disk(ops_w(box_uuid), ops_w(a0_uuid)));
  EXPECT_TRUE(conn.disk_images(u"e3ffffff-0000-4000-8000-000000000000").empty());

  std::string upper = a0_uuid;
  // toupper is undefined for a negative value other than EOF, hence the step through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(conn.detach_disk_from_vm(ops_w(box_uuid), ops_w(upper)));
  // Detaching removes the VBD, the link between machine and disk; the disk itself stays on its
  // storage.
  EXPECT_FALSE(in_world("OpaqueRef:b0"));
  EXPECT_TRUE(in_world("OpaqueRef:a0"));
  EXPECT_FALSE(called("VDI.get_uuid", "OpaqueRef:NULL")) << "the empty drive is passed over";
  // The same disk a second time: it is no longer attached, and that counts as a failure, not as
  // already done.
  EXPECT_FALSE(conn.detach_disk_from_vm(ops_w(box_uuid), ops_w(a0_uuid)));
}

TEST_F(xen_ops, swap_with_an_empty_machine_moves_every_disk) {
  // Read before the swap, since afterwards the order can be read from the other machine alone.
  // Comparing the lists shows that the device order survives the move as well.
  const std::vector<std::u16string> disks = conn.disk_images(ops_w(box_uuid));
  // The other machine has no disks to give back, so "box" ends up with none.
  EXPECT_TRUE(conn.swap_vm_disks(ops_w(box_uuid), u"e3000000-0000-4000-8000-000000000013"));
  EXPECT_TRUE(conn.disk_images(ops_w(box_uuid)).empty());
  EXPECT_EQ(conn.disk_images(u"e3000000-0000-4000-8000-000000000013"), disks);
  EXPECT_FALSE(conn.swap_vm_disks(ops_w(box_uuid), u"e3ffffff-0000-4000-8000-000000000000"));
}

TEST_F(xen_ops, networks_and_cd_drives) {
  const std::u16string web01 = u"e0000000-0000-4000-8000-000000000001";
  const std::u16string unknown = u"e3ffffff-0000-4000-8000-000000000000";
  // An unknown machine gets different answers: true for disconnecting from all networks, false for
  // a single network and, further down, false for its CD drives.
  EXPECT_TRUE(conn.disconnect_from_all_virtual_networks(unknown));
  EXPECT_FALSE(conn.disconnect_from_virtual_network(unknown, u"a1000000-0000-4000-8000-000000000001"));
  EXPECT_TRUE(conn.connect_to_virtual_network(ops_w(box_uuid), u"a1000000-0000-4000-8000-000000000001"));
  // "box" starts without network interfaces, so its first one takes device 0.
  EXPECT_NE(log().find("device=0,"), std::string::npos);
  // The uuid is given with a capital A and still finds the network. The same request once more
  // fails, because the interface is gone.
  EXPECT_TRUE(conn.disconnect_from_virtual_network(ops_w(box_uuid), u"A1000000-0000-4000-8000-000000000001"));
  EXPECT_FALSE(conn.disconnect_from_virtual_network(ops_w(box_uuid), u"a1000000-0000-4000-8000-000000000001"));
  EXPECT_TRUE(conn.disconnect_from_all_virtual_networks(web01));
  EXPECT_FALSE(in_world("OpaqueRef:vif1"));

  // Removes the drive with an image and the empty one alike. The image stays on its storage, and
  // the VBDs of the disks are not touched.
  EXPECT_TRUE(conn.detach_all_cdroms(ops_w(box_uuid)));
  EXPECT_FALSE(in_world("OpaqueRef:cd"));
  EXPECT_FALSE(in_world("OpaqueRef:empty_cd"));
  EXPECT_TRUE(in_world("OpaqueRef:other_iso"));
  EXPECT_TRUE(in_world("OpaqueRef:b0"));
  EXPECT_FALSE(conn.detach_all_cdroms(unknown));
}

TEST_F(xen_ops, the_tools_image_in_capitals_is_inserted_again_by_the_next_check) {
  const std::u16string web01 = u"e0000000-0000-4000-8000-000000000001";
  EXPECT_TRUE(conn.attach_integration_tools_cdrom(web01));
  EXPECT_EQ(ops_count(log(), "VBD.create"), 1u);
  EXPECT_NE(log().find("VDI=OpaqueRef:tools"), std::string::npos);
  EXPECT_NE(log().find("mode=RO"), std::string::npos);
  // The second call finds the image inserted and does not leave it at that: it destroys the drive
  // and makes a new one. Over the whole log that is one VBD.destroy and two VBD.create.
  EXPECT_TRUE(conn.attach_integration_tools_cdrom(web01));
  EXPECT_EQ(ops_count(log(), "VBD.destroy"), 1u);
  EXPECT_EQ(ops_count(log(), "VBD.create"), 2u);
  EXPECT_FALSE(conn.attach_integration_tools_cdrom(u"e3ffffff-0000-4000-8000-000000000000"));
}

TEST_F(xen_ops, visibility_liveness_names_and_counts) {
  const struct {
    const char* vm;
    bool registered;
  } visibility[] = {{"e3000000-0000-4000-8000-000000000007", false},
                    {"e3000000-0000-4000-8000-000000000008", true},
                    {"e0000000-0000-4000-8000-000000000001", true},
                    {"e3ffffff-0000-4000-8000-000000000000", false}};
  // A hiding entry with the value false does not hide, and a machine the host does not know counts
  // as not registered.
  for (const auto& c : visibility) EXPECT_EQ(conn.is_vm_registered(ops_w(c.vm)), c.registered) << c.vm;

  // Running is not enough: this machine has no guest metrics. The next one has metrics that say
  // live and counts as alive, and the halted "box" does not.
  EXPECT_FALSE(conn.is_alive(u"e3000000-0000-4000-8000-000000000009"));
  EXPECT_TRUE(conn.is_alive(u"e3000000-0000-4000-8000-000000000010"));
  EXPECT_FALSE(conn.is_alive(ops_w(box_uuid)));

  EXPECT_EQ(conn.get_vm_name(ops_w(box_uuid)), u"box");
  EXPECT_EQ(conn.get_snapshot_time(ops_w(snap_uuid)), u"20270102T08:00:00Z");
  EXPECT_TRUE(conn.get_snapshot_time(u"e3ffffff-0000-4000-8000-000000000000").empty());
  // An arbitrary start value, to show that a failed call leaves the output alone.
  uint32_t count = 7;
  EXPECT_FALSE(conn.get_free_disk_num(u"e3ffffff-0000-4000-8000-000000000000", count));
  EXPECT_EQ(count, 7u);
  EXPECT_TRUE(conn.get_free_disk_num(u"e0000000-0000-4000-8000-000000000001", count));
  EXPECT_EQ(count, 15u);
  // A snapshot is a machine to the host, so it counts as existing here.
  EXPECT_TRUE(conn.is_vm_existed(ops_w(snap_uuid)));
  EXPECT_FALSE(conn.is_vm_existed(u"e3ffffff-0000-4000-8000-000000000000"));
}

TEST_F(xen_ops, host_information) {
  p2v_platform_info_s platform;
  // Two different hosts are named on purpose. The 1024 MB expected below belong to the one in
  // resource_pool, which shows which of the two is asked.
  platform.compute_resource = u"b0000000-0000-4000-8000-000000000001";
  platform.resource_pool = u"b3000000-0000-4000-8000-000000000001";
  platform.storage = u"c0000000-0000-4000-8000-000000000001";

  p2v::host_ha_info_s untouched;
  // With the last argument true, or without platform settings, the call succeeds and fills in
  // nothing; comparing with a default-made structure proves it for both.
  EXPECT_TRUE(conn.host_ha_info(untouched, &platform, true));
  EXPECT_TRUE(conn.host_ha_info(untouched, nullptr, false));
  EXPECT_EQ(untouched, p2v::host_ha_info_s());

  p2v::host_ha_info_s info;
  EXPECT_TRUE(conn.host_ha_info(info, &platform, false));
  EXPECT_EQ(info.platform, 3);
  EXPECT_EQ(info.platform_version, "7.1.0");
  EXPECT_EQ(info.cpu_number, 2);
  // In megabytes: 1073741824 / 1048576 is 1024.
  EXPECT_EQ(info.total_memory_size, 1024);
  EXPECT_EQ(info.memory_size, 1024);
  // In bytes, unlike the memory: the storage's size less the part in use, 96636764160.
  EXPECT_EQ(info.free_storage_size, 107374182400 - 10737418240);
  ASSERT_EQ(info.adapters.size(), 1u);
  EXPECT_EQ(info.adapters[0].adapter_id, u"a1000000-0000-4000-8000-000000000001");
  EXPECT_EQ(info.adapters[0].adapter_name, u"Pool-wide network");

  platform.storage = u"c3ffffff-0000-4000-8000-000000000000";
  p2v::host_ha_info_s no_sr;
  // Storage that cannot be found does not fail the call. The old value stays in place and the
  // other fields are filled in as usual, so a caller should set the field beforehand.
  no_sr.free_storage_size = 77;
  EXPECT_TRUE(conn.host_ha_info(no_sr, &platform, false));
  EXPECT_EQ(no_sr.free_storage_size, 77);
  EXPECT_EQ(no_sr.cpu_number, 2);
}

}  // namespace
