// Two cluster nodes, each a real engine with its own host root, port, disks
// and mount points: a management client logged on at both surveys their disks
// with one DiskTopology document passed from the first to the second, and
// attaches, detaches and takes offline shared disks with broadcasts naming both.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "disk_image_fixture.h"
#include "engine_process.h"
#include "management_logon.h"
#include "platform/host_root.h"
#include "storage/disk_device.h"
#include "test_kdc.h"
#include "test_process.h"
#include "ticket_logon.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

// The engines and their connections outlive a test's objects.
HA_TEST_OWN_PROCESS(e2e_disk_topology);

namespace {

// The same password in two encodings: the KDC's user and the client's ticket logon take the narrow
// text, logon_host() the UTF-16 one. Change both together, or the logons no longer agree.
constexpr const char16_t* topo_pw16 = u"Topo-Pass-Word-72";
constexpr const char* topo_pw = "Topo-Pass-Word-72";

// NODE1 and NODE2: disk 0 (MBR) holds C: on each; NODE1's disk 1 (GPT) is
// mounted at C:\mnt\f and its disk 2 is offline; NODE2's disk 1 (MBR,
// read-only) is mounted at C:\mnt\g.
class e2e_disk_topology : public disk_image_fixture {
 protected:
  // One cluster node. start() fills every field, and connect() and setting() depend on that:
  // connect() needs port and spn, setting() needs root.
  struct node_s {
    std::string name, root, spn;
    uint16_t port = 0;
    ha_test::process_c process;
  };
  void SetUp() override {
    disk_image_fixture::SetUp();
    // start() points _root at a node's folder while it builds that node, so the fixture's own root
    // is kept here. The nodes' folders lie beneath it.
    _top = _root;
    ASSERT_TRUE(kdc.start("HA.TEST"));
    ASSERT_TRUE(kdc.add_user("alice", topo_pw));
  }
  void TearDown() override {
    // An ASSERT that fails inside start() returns with _root still at a node's folder. Restoring
    // it here lets the base class tear down the root it set up.
    _root = _top;
    disk_image_fixture::TearDown();
  }
  static std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The host's disks made while _root is its root.
  void node_disks(const std::string& name) {
    const std::string mounted = name == "NODE1" ? "f" : "g";
    plat::make_dirs(host("data"));
    plat::make_dirs(host("mnt/" + mounted));
    make_image(0, 16 * mib);
    const std::string id = name == "NODE1" ? "0x11111111" : "0x22222222";
    // C: is the second partition. Its start, sector 8192 of 512 bytes, is byte 4194304 = 0x400000,
    // the offset that ends c_volume below; the digits that open that name are the disk's label-id
    // without "0x". A changed start or label-id has to be carried into the name.
    sfdisk(0, "label: dos\\nlabel-id: " + id + "\\nstart=2048,size=4096,type=7\\nstart=8192,size=8192,type=7\\n");
    const std::string c_volume = "Volume{" + id.substr(2) + "-0000-0000-0000-000000400000}";
    std::ofstream(_root + "/volume_facts.cfg") << "C: guid=" << c_volume << "\n";
    make_image(1, 8 * mib);
    std::string mounted_volume;
    if (name == "NODE1") {
      sfdisk(1, "label: gpt\\nlabel-id: 6A1B2C3D-0000-4000-8000-00000000ABCD\\n"
                "start=2048,size=8192,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,uuid=7B1B2C3D-0000-4000-8000-00000000EF01\\n");
      // On a GPT disk the volume's name is the partition's uuid, so this text must match the uuid
      // given to sfdisk above; no offset enters into it.
      mounted_volume = "Volume{7B1B2C3D-0000-4000-8000-00000000EF01}";
      make_image(2, 4 * mib);
      sfdisk(2, "label: dos\\nlabel-id: 0x0BADF00D\\n");
      // This disk has no partition, so no looked-up path can fall on it. The survey lists it only
      // because it is offline.
      put_cfg(2, "offline = yes\n");
    } else {
      sfdisk(1, "label: dos\\nlabel-id: 0x33333333\\nstart=2048,size=8192,type=7\\n");
      put_cfg(1, "read_only_flag = yes\n");
      // An MBR name again: signature 0x33333333 and start 2048 * 512 = 1048576 = 0x100000.
      mounted_volume = "Volume{33333333-0000-0000-0000-000000100000}";
    }
    // The mounted volume is backed by a folder inside C:'s own tree, the mnt folder made at the
    // top of this method.
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n" << mounted_volume << " = drives/C/mnt/" << mounted << "\n";
    std::ofstream(_root + "/cluster_state.cfg") << "cluster\tCLUS1\nnode\t19\n";
  }
  void start(node_s& n, const std::string& name) {
    n.name = name;
    n.root = _top + "/" + name;
    n.port = ha_test::free_port();
    ::mkdir(n.root.c_str(), 0755);
    // Both roots have to change before node_disks(), which writes the node's images and
    // configuration through them. They go back to _top at the end, so that the next node starts
    // from the common root.
    _root = n.root;
    plat::set_host_root(n.root);
    plat::make_dirs(n.root + "/services");
    std::ofstream(n.root + "/services/backend") << "standin\n";
    std::ofstream(n.root + "/haengine.tlog") << "LogDirectoryName " << n.root << "/log\n";
    std::ofstream(n.root + "/mess.txt") << read_text(PROJECT_MESS_TXT);
    node_disks(name);
    n.spn = ha_test::logon_host(kdc, name, n.port, u"alice", topo_pw16);
    // A failed ASSERT in a helper returns only from that helper. This check stops here if anything
    // has failed so far, rather than launching an engine on a half-built host.
    ASSERT_FALSE(HasFailure());
    ha_test::launch_s launch;
    launch.program = HAENGINE_PATH;
    launch.args = {"-p", std::to_string(n.port)};
    launch.root = n.root;
    // Each engine has its own Kerberos credential cache, named after its node, so the two do not
    // share tickets.
    launch.env = {"KRB5CCNAME=FILE:" + kdc.dir() + "/" + name + ".ccache"};
    n.process = ha_test::start_engine(launch);
    ASSERT_TRUE(n.process.ready()) << n.process.failure();
    _root = _top;
    plat::set_host_root(_top);
  }
  void connect(z_sender_c& sender, node_s& n) {
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_management;
    ASSERT_EQ(sender.connect(0x7F000001, n.port, cd, nullptr, nullptr, true, false), zknet_ok);
    ASSERT_EQ(ha_test::ticket_logon(sender, kdc, "alice", topo_pw, n.spn), 3);
  }
  static std::string base64(const std::string& text) {
    utl_stream_c out;
    base64_encode_block(text.data(), text.size(), out);
    return out.c_str();
  }
  // The command's answer (the handlers' outcome is what they did: the
  // answered document, or the disks' state).
  static void ask(z_sender_c& sender, int32_t type, const std::string& document, z_command_c* answer) {
    z_command_c c(type, 'R', 1);
    // The XML travels base64-encoded as a single value. Only the delivery is asserted: a command
    // that the engine refuses passes as well, which the last broadcasts of the test rely on.
    c.data()->add_generic_value("broadcast_param", base64(document).c_str());
    ASSERT_EQ(sender.send_command_sync(c, answer), zknet_ok);
  }
  // The answered document: the item under the answer's generic node.
  static xml_item_c* document(z_command_c& answer) {
    // Null when the answer has no generic node or nothing beneath it, so callers check before use.
    // The item belongs to the answer's data: keep the answer alive as long as the pointer is used.
    xml_item_c* gen = answer.data()->_find_generic_node();
    return gen ? gen->first_child_item() : nullptr;
  }
  static std::string rendered(xml_item_c* item) {
    // A tree is built around a copy, which leaves the item in place in its answer and lets a
    // nested item be saved like a whole document.
    xml_tree_c copy(new xml_item_c(*item, true));
    utl_stream_c out;
    copy.save_to_stream(out, false);
    return out.c_str();
  }
  // "DiskNum sig online [dir mount full ...]" of each disk of a node.
  static std::vector<std::string> disks_of(xml_item_c* node) {
    std::vector<std::string> out;
    for (xml_item_c* d = node->first_child_item(); d; d = d->next_sibling_item()) {
      std::string s = std::string(d->attribute_text("DiskNum")) + " " + d->attribute_text("sig") + " " +
                      d->attribute_text("is_online");
      for (xml_item_c* dir = d->child_named("dir_infomations")->first_child_item(); dir; dir = dir->next_sibling_item())
        s += std::string(" ") + dir->attribute_text("dir_path") + " " + dir->attribute_text("mount_path") + " " +
             dir->attribute_text("is_full_match");
      out.push_back(s);
    }
    return out;
  }
  std::string setting(const node_s& n, int disk, const char* key) {
    // The host root is one setting for the whole test process, so it is switched to the node's
    // root for the read and then put back. The value comes from the node's files, not from its
    // engine; a key that was never written reads as "".
    plat::set_host_root(n.root);
    const std::string v = plat::storage::disk_setting(disk, key);
    plat::set_host_root(_top);
    return v;
  }
  std::string _top;
  test_kdc_c kdc;
};

}  // namespace

TEST_F(e2e_disk_topology, OneDocumentSurveysBothNodesAndBroadcastsActOnEachNodesOwnEntry) {
  node_s a, b;
  ASSERT_NO_FATAL_FAILURE(start(a, "NODE1"));
  ASSERT_NO_FATAL_FAILURE(start(b, "NODE2"));
  z_sender_c to_a(9, z_connect_data_c::prod_management, 0), to_b(9, z_connect_data_c::prod_management, 0);
  ASSERT_NO_FATAL_FAILURE(connect(to_a, a));
  ASSERT_NO_FATAL_FAILURE(connect(to_b, b));

  // Three paths chosen to resolve differently. C:/data exists on both nodes; the mnt/f path falls
  // on disk 1 of NODE1 but on C: of NODE2, and the mnt/g path the other way round. Neither of the
  // last two exists, so their is_full_match is 0.
  const std::string survey =
      "<?xml version=\"1.0\"?><survey><broadcast by=\"console\"><lookup>"
      "<p path=\"C:/data\"/><p path=\"C:/mnt/f/missing\"/><p path=\"C:/mnt/g/x\"/></lookup></broadcast></survey>";
  z_command_c first;
  ASSERT_NO_FATAL_FAILURE(ask(to_a, z_cmd::disk_topology, survey, &first));
  ASSERT_NE(document(first), nullptr);
  z_command_c second;
  // The second node gets the first node's whole answer as its request, with an XML declaration put
  // in front of the rendered item.
  ASSERT_NO_FATAL_FAILURE(ask(to_b, z_cmd::disk_topology, "<?xml version=\"1.0\"?>" + rendered(document(first)), &second));
  ASSERT_NE(document(second), nullptr);

  xml_item_c* broadcast_a = document(first)->child_named("broadcast");
  xml_item_c* broadcast = document(second)->child_named("broadcast");
  ASSERT_NE(broadcast_a, nullptr);
  ASSERT_NE(broadcast, nullptr);
  EXPECT_STREQ(broadcast->attribute_text("by"), "console");
  std::vector<xml_item_c*> nodes;
  // Each engine appends a "nodes" element of its own to the same broadcast, so the order of the
  // elements is the order of the visits: NODE1, then NODE2.
  for (xml_item_c* c = broadcast->first_child_item(); c; c = c->next_sibling_item())
    if (c->name_equals("nodes")) nodes.push_back(c);
  ASSERT_EQ(nodes.size(), 2u);
  // The first node's answer travels on unchanged.
  EXPECT_EQ(rendered(nodes[0]), rendered(broadcast_a->child_named("nodes")));
  xml_item_c* n1 = nodes[0]->child_named("node");
  xml_item_c* n2 = nodes[1]->child_named("node");
  EXPECT_STREQ(n1->attribute_text("name"), "NODE1");
  EXPECT_STREQ(n2->attribute_text("name"), "NODE2");
  // Signatures of the disks that hold looked-up paths, each once: disk 0 of NODE1 holds two of the
  // paths but is listed a single time. MBR signatures are in decimal (0x11111111 = 286331153), GPT
  // ones are the disk's GUID in braces. The offline disk 2 is absent.
  EXPECT_STREQ(n1->attribute_text("depended_disk_sigids"), "286331153|{6A1B2C3D-0000-4000-8000-00000000ABCD}");
  EXPECT_STREQ(n2->attribute_text("depended_disk_sigids"), "572662306|858993459");
  // One entry per looked-up path in the order of the request, then the offline disk, whose
  // signature 0x0BADF00D is 195948557.
  EXPECT_EQ(disks_of(n1), (std::vector<std::string>{
                              "0 286331153 1 C:/data C:\\ 1",
                              "1 {6A1B2C3D-0000-4000-8000-00000000ABCD} 1 C:/mnt/f/missing C:\\mnt\\f\\ 0",
                              "0 286331153 1 C:/mnt/g/x C:\\ 0",
                              "2 195948557 0"}));
  // NODE2's read-only disk holds a looked-up path and is listed again among
  // the offline or read-only disks.
  EXPECT_EQ(disks_of(n2), (std::vector<std::string>{"0 572662306 1 C:/data C:\\ 1",
                                                    "0 572662306 1 C:/mnt/f/missing C:\\ 0",
                                                    "1 858993459 1 C:/mnt/g/x C:\\mnt\\g\\ 0",
                                                    "1 858993459 0"}));

  // One broadcast for both: each engine attaches, detaches and takes offline its own disk.
  const std::string groups =
      "<topology><groups><g id=\"{6A1B2C3D-0000-4000-8000-00000000ABCD}\"><m name=\"node1\"/></g>"
      "<g id=\"858993459\"><m name=\"NODE2\"/></g></groups></topology>";
  // Attach has to come before detach: "no" then shows that detach changed a "yes", whereas an
  // untouched disk reads "". The group names "node1" in lower case, and NODE1 must still take it
  // as its own.
  for (int32_t type : {z_cmd::attach_disk, z_cmd::detach_disk}) {
    for (z_sender_c* s : {&to_a, &to_b}) {
      z_command_c answer;
      ASSERT_NO_FATAL_FAILURE(ask(*s, type, groups, &answer));
    }
    const std::string want = type == z_cmd::attach_disk ? "yes" : "no";
    EXPECT_EQ(setting(a, 1, "clustered"), want);
    EXPECT_EQ(setting(b, 1, "clustered"), want);
    EXPECT_EQ(setting(a, 0, "clustered"), "");
    EXPECT_EQ(setting(b, 0, "clustered"), "");
  }
  const std::string offline =
      "<broadcast><to_offline><d name=\"NODE2\" disk_id=\"572662306\"/>"
      "<d name=\"NODE1\" disk_id=\"{6A1B2C3D-0000-4000-8000-00000000ABCD}\"/>"
      "<d name=\"NODE1\" disk_id=\"286331153\"/></to_offline></broadcast>";
  for (z_sender_c* s : {&to_a, &to_b}) {
    z_command_c answer;
    ASSERT_NO_FATAL_FAILURE(ask(*s, z_cmd::offline_disk, offline, &answer));
  }
  // NODE1 is named twice in the broadcast, and only its first entry is expected to act: disk 1
  // goes offline, while disk 0 (286331153) keeps no setting at all.
  EXPECT_EQ(setting(a, 1, "offline"), "yes");
  EXPECT_EQ(setting(a, 0, "offline"), "");
  EXPECT_EQ(setting(b, 0, "offline"), "yes");
  // Naming neither host: both refuse, and no disk changes.
  const std::string neither = "<topology><groups><g id=\"858993459\"><m name=\"NODE3\"/></g></groups></topology>";
  // The id is the signature of NODE2's disk 1, but the member is NODE3. A matching disk is
  // therefore not enough: the host's name has to match too.
  for (int32_t type : {z_cmd::attach_disk, z_cmd::detach_disk})
    for (z_sender_c* s : {&to_a, &to_b}) {
      z_command_c answer;
      ASSERT_NO_FATAL_FAILURE(ask(*s, type, neither, &answer));
    }
  // The value left by the earlier detach.
  EXPECT_EQ(setting(b, 1, "clustered"), "no");
  for (const node_s* n : {&a, &b}) {
    // The log folder is the one start() wrote into haengine.tlog. The searched texts must match
    // the engine's messages letter for letter, including the double space and the spelling
    // "deatch".
    const std::string log = read_text(n->root + "/log/haengine.log");
    EXPECT_NE(log.find("Failed to attach disk <topology>"), std::string::npos) << n->name;
    EXPECT_NE(log.find("invalid  deatch disk <topology>"), std::string::npos) << n->name;
  }
  // The clients hang up before the engines are stopped. Each engine must then exit with 0, and its
  // output is printed if it does not.
  to_a.duplex()->disconnect();
  to_b.duplex()->disconnect();
  EXPECT_EQ(a.process.stop(), 0) << a.process.output();
  EXPECT_EQ(b.process.stop(), 0) << b.process.output();
}
