// The shared-disk commands and the disk topology survey over disk images (two
// real engines answer them in tests/e2e/e2e_disk_topology_test.cpp).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "disk_image_fixture.h"
#include "executor/rep_comm_exec.h"
#include "platform/accounts.h"
#include "storage/disk_device.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "utl/digest.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

namespace rce = rep_comm_exec_n;

constexpr const char* gpt_sig = "{6A1B2C3D-0000-4000-8000-00000000ABCD}";
constexpr const char* mbr_sig = "305419896";

// Host NODE1, a cluster node: disk 0 (MBR 0x12345678) holds C:, disk 1 (GPT)
// is mounted at C:\mnt\f, disk 2 is offline and read-only.
class disk_commands : public disk_image_fixture {
 protected:
  void SetUp() override {
    disk_image_fixture::SetUp();
    plat::domain_config_s c;
    c.computer = "NODE1";
    ASSERT_TRUE(plat::set_domain_config(c));
    std::ofstream(_root + "/cluster_state.cfg") << "cluster\tCLUS1\nnode\t19\n";
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nVolume{7B1B2C3D-0000-4000-8000-00000000EF01} = drives/C/mnt/f\n";
    std::ofstream(_root + "/volume_facts.cfg") << "C: guid=Volume{12345678-0000-0000-0000-000000400000}\n";
    make_image(0, 16 * mib);
    sfdisk(0, "label: dos\\nlabel-id: 0x12345678\\nstart=2048,size=4096,type=7\\nstart=8192,size=8192,type=7\\n");
    make_image(1, 8 * mib);
    sfdisk(1, std::string("label: gpt\\nlabel-id: 6A1B2C3D-0000-4000-8000-00000000ABCD\\n") +
                  "start=2048,size=8192,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,uuid=7B1B2C3D-0000-4000-8000-00000000EF01\\n");
    make_image(2, 4 * mib);
    sfdisk(2, "label: dos\\nlabel-id: 0x0BADF00D\\n");
    put_cfg(2, "offline = yes\nread_only_flag = yes\n");
    plat::make_dirs(host("data"));
    plat::make_dirs(host("mnt/f"));
  }
  static std::string base64(const std::string& text) {
    utl_stream_c out;
    base64_c::encode(text.data(), text.size(), out);
    return out.c_str();
  }
  // The request with "broadcast_param" (absent for null).
  static std::unique_ptr<z_command_c> request(int32_t type, const char* param) {
    auto c = std::make_unique<z_command_c>(type, 'R', 0);
    c->set_from_id(5);
    if (param) c->data()->add_generic_value("broadcast_param", param);
    return c;
  }
  static bool run(int32_t type, const char* param) {
    auto r = request(type, param);
    z_command_c answer(type, 'R', 5);
    switch (type) {
      case z_cmd::attach_disk: return rce::_attach_disk(*r, answer);
      case z_cmd::detach_disk: return rce::_detach_disk(*r, answer);
      case z_cmd::offline_disk: return rce::_offline_disk(*r, answer);
      default: return rce::_get_disk_topology(*r, answer);
    }
  }
  // The answered document: the item under the answer's generic node.
  static xml_item_c* document(z_command_c& answer) {
    xml_item_c* gen = answer.data()->_find_generic_node();
    return gen ? gen->first_child_item() : nullptr;
  }
  static std::string clustered(int n) { return plat::storage::disk_setting(n, "clustered"); }
  static std::string offline(int n) { return plat::storage::disk_setting(n, "offline"); }
  // "id=value;..." of the attributes named.
  static std::string values(const xml_item_c* item, std::initializer_list<const char*> names) {
    std::string s;
    for (const char* n : names) {
      const char* v = item->attribute_text(n);
      s += std::string(n) + "=" + (v ? v : "-") + ";";
    }
    return s;
  }
};

TEST_F(disk_commands, topology_appends_this_hosts_node_of_disks) {
  const std::string doc =
      "<?xml version=\"1.0\"?><survey><broadcast id=\"7\">"
      "<lookup><p path=\"C:/data\"/><p path=\"C:/mnt/f/missing\"/><p path=\"C:/data\"/></lookup>"
      "<nodes><node name=\"OTHER\" depended_disk_sigids=\"1\"><disk DiskNum=\"9\"/></node></nodes>"
      "</broadcast></survey>";
  auto r = request(z_cmd::disk_topology, base64(doc).c_str());
  z_command_c answer(z_cmd::disk_topology, 'R', 5);
  ASSERT_TRUE(rce::_get_disk_topology(*r, answer));
  // The answer travels: its header goes beside the document.
  static char wire[1 << 16];
  buffer_serial_data_c out(wire, sizeof wire);
  EXPECT_TRUE(answer._serialize(out));
  xml_item_c* root = document(answer);
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(root->name_equals("survey"));
  xml_item_c* broadcast = root->child_named("broadcast");
  ASSERT_NE(broadcast, nullptr);
  EXPECT_STREQ(broadcast->attribute_text("id"), "7");
  // The received node stays as it was; this host's goes last.
  xml_item_c* first = broadcast->child_named("nodes");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(values(first->first_child_item(), {"name", "depended_disk_sigids"}), "name=OTHER;depended_disk_sigids=1;");
  EXPECT_EQ(first->first_child_item()->first_child_item()->attribute_count(), 1u);
  xml_item_c* nodes = static_cast<xml_item_c*>(broadcast->last_child());
  ASSERT_NE(nodes, first);
  ASSERT_TRUE(nodes->name_equals("nodes"));
  xml_item_c* node = nodes->first_child_item();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->next_sibling_item(), nullptr);
  EXPECT_EQ(values(node, {"name", "depended_disk_sigids"}),
            std::string("name=NODE1;depended_disk_sigids=") + mbr_sig + "|" + gpt_sig + ";");
  // One disk per looked-up path, then the offline one; no merging.
  std::vector<std::string> disks;
  for (xml_item_c* d = node->first_child_item(); d; d = d->next_sibling_item()) {
    std::string s = values(d, {"DiskNum", "sig", "is_online", "Attributes"});
    for (xml_item_c* dir = d->child_named("dir_infomations")->first_child_item(); dir; dir = dir->next_sibling_item())
      s += values(dir, {"dir_path", "mount_path", "is_full_match"});
    disks.push_back(s);
  }
  EXPECT_EQ(disks, (std::vector<std::string>{
                       "DiskNum=0;sig=305419896;is_online=1;Attributes=0;dir_path=C:/data;mount_path=C:\\;is_full_match=1;",
                       std::string("DiskNum=1;sig=") + gpt_sig +
                           ";is_online=1;Attributes=0;dir_path=C:/mnt/f/missing;mount_path=C:\\mnt\\f\\;is_full_match=0;",
                       "DiskNum=0;sig=305419896;is_online=1;Attributes=0;dir_path=C:/data;mount_path=C:\\;is_full_match=1;",
                       "DiskNum=2;sig=195948557;is_online=0;Attributes=3;"}));
}

TEST_F(disk_commands, an_empty_lookup_lists_only_the_offline_disks) {
  auto r = request(z_cmd::disk_topology, base64("<broadcast><lookup/></broadcast>").c_str());
  z_command_c answer(z_cmd::disk_topology, 'R', 5);
  ASSERT_TRUE(rce::_get_disk_topology(*r, answer));
  xml_item_c* node = document(answer)->child_named("nodes")->child_named("node");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->attribute_text("depended_disk_sigids"), nullptr);
  ASSERT_NE(node->first_child_item(), nullptr);
  EXPECT_STREQ(node->first_child_item()->attribute_text("DiskNum"), "2");
  EXPECT_EQ(node->first_child_item()->next_sibling_item(), nullptr);
}

TEST_F(disk_commands, a_broadcast_that_does_not_read_leaves_the_answer_as_it_was) {
  const std::string no_lookup = base64("<broadcast><other/></broadcast>");
  const std::string not_xml = base64("not <xml");
  struct row {
    const char* param;
    const char* trace;
  } rows[] = {{nullptr, "_get_disk_topology:invalid broadcast param\r\n"},
              {"@@not base64@@", "invalid broadcast param "},
              {not_xml.c_str(), "invalid broadcast param not <xml"},
              {no_lookup.c_str(), "invalid broadcast param <broadcast><other/></broadcast>"}};
  for (const row& r : rows) {
    auto req = request(z_cmd::disk_topology, r.param);
    z_command_c answer(z_cmd::disk_topology, 'R', 5);
    answer.data()->add_generic_value("Kept", 1);
    trace_capture_c trace;
    EXPECT_FALSE(rce::_get_disk_topology(*req, answer));
    EXPECT_TRUE(trace.holds(r.trace)) << trace.text();
    int kept = 0;
    EXPECT_TRUE(answer.data()->get_generic_value("Kept", kept));
    EXPECT_EQ(document(answer), nullptr);
  }
}

TEST_F(disk_commands, group_lookup_stops_at_the_first_member_naming_the_host) {
  struct row {
    const char* doc;
    bool found;
    const char* id;
  } rows[] = {
      {"<topology><groups><g id=\"A\"><m name=\"x\"/><m name=\"node1\"/></g></groups></topology>", true, "A"},
      {"<topology><groups><g><m name=\"NODE1\"/></g><g id=\"B\"><m name=\"NODE1\"/></g></groups></topology>", false, ""},
      {"<topology><groups><g id=\"\"><m name=\"NODE1\"/></g></groups></topology>", false, ""},
      {"<topology><groups><g id=\"A\"><m/><m name=\"NODE2\"/></g></groups></topology>", false, ""},
      {"<topology><other><g id=\"A\"><m name=\"NODE1\"/></g></other></topology>", false, ""},
      {"<r><topology><x><groups><g id=\"C\"><m name=\"Node1\"/></g></groups></x></topology></r>", true, "C"},
      {"not xml", false, ""}};
  for (const row& r : rows) {
    std::string id;
    EXPECT_EQ(rce::_find_topology_group_id(r.doc, "NODE1", &id), r.found) << r.doc;
    EXPECT_EQ(id, r.id) << r.doc;
  }
}

TEST_F(disk_commands, attach_detach_and_offline_act_on_this_hosts_entry_only) {
  const std::string groups = std::string("<topology><groups>") + "<g id=\"" + mbr_sig +
                             "\"><m name=\"NODE2\"/></g><g id=\"" + gpt_sig +
                             "\"><m name=\"NODE1\"/></g></groups></topology>";
  EXPECT_TRUE(run(z_cmd::attach_disk, base64(groups).c_str()));
  EXPECT_EQ(clustered(1), "yes");
  EXPECT_EQ(clustered(0), "");
  EXPECT_TRUE(run(z_cmd::detach_disk, base64(groups).c_str()));
  EXPECT_EQ(clustered(1), "no");

  const std::string none = base64("<topology><groups><g id=\"1\"><m name=\"NODE2\"/></g></groups></topology>");
  {
    trace_capture_c trace;
    EXPECT_FALSE(run(z_cmd::attach_disk, none.c_str()));
    EXPECT_FALSE(run(z_cmd::detach_disk, none.c_str()));
    EXPECT_FALSE(run(z_cmd::attach_disk, nullptr));
    EXPECT_TRUE(trace.holds("Failed to attach disk <topology>")) << trace.text();
    EXPECT_TRUE(trace.holds("invalid  deatch disk <topology>")) << trace.text();
  }
  // A group naming this host with a disk it lacks: the driver call fails.
  EXPECT_FALSE(run(z_cmd::attach_disk, base64("<topology><groups><g id=\"42\"><m name=\"NODE1\"/></g></groups></topology>").c_str()));

  // Two entries name this host: the first one's disk goes offline.
  const std::string off = std::string("<broadcast><to_offline><d name=\"NODE2\" disk_id=\"") + mbr_sig +
                          "\"/><d name=\"node1\" disk_id=\"" + gpt_sig + "\"/><d name=\"NODE1\" disk_id=\"" + mbr_sig +
                          "\"/></to_offline></broadcast>";
  EXPECT_TRUE(run(z_cmd::offline_disk, base64(off).c_str()));
  EXPECT_EQ(offline(1), "yes");
  EXPECT_EQ(offline(0), "");
  trace_capture_c trace;
  const std::string missing = base64("<broadcast><to_offline><d name=\"NODE1\" disk_id=\"7\"/><d name=\"NODE1\" disk_id=\"305419896\"/></to_offline></broadcast>");
  EXPECT_FALSE(run(z_cmd::offline_disk, missing.c_str()));
  EXPECT_EQ(offline(0), "");
  EXPECT_FALSE(run(z_cmd::offline_disk, base64("<broadcast/>").c_str()));
  EXPECT_FALSE(run(z_cmd::offline_disk, "%%%"));
  EXPECT_TRUE(trace.holds("invalid broadcast param for offline-disk <broadcast><to_offline>")) << trace.text();
}

}  // namespace
