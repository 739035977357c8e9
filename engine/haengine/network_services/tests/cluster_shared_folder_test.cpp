// Clustered shares between two node roots that share one cluster database:
// the master's group "FS Group" (10.0.0.5) and the replica's "RFS Group"
// (10.0.0.9), each with a network name and a disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "ms_cluster/ms_cluster.h"
#include "ms_cluster/ms_cluster_utl.h"
#include "network_services/cluster_shares.h"
#include "platform/accounts.h"
#include "platform/cluster.h"
#include "platform/hex.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/shares.h"
#include "platform/utf.h"
#include "remove_tree.h"
#include "tlog/zktr_api.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

namespace clus = plat::clus;

// Gives a string as the database's regvalue rows hold it: UTF-16LE code units and a two-byte
// terminator, in hex. "F:" becomes the bytes 46 00 3A 00 00 00.
std::string sz_hex(const char* text) {
  std::string bytes;
  plat::append_utf16le(bytes, plat::utf8_to_utf16(text));
  bytes.append(2, '\0');
  return plat::hex_of(bytes);
}

// Builds a fresh temporary tree for each test, with one node root per cluster member. The host
// root and the OS version are process-wide settings, so a test acts as one node at a time: it
// calls on() and set_os_ver() before it touches shares or cluster state, and again whenever it
// changes sides.
class cluster_shared_folder_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cluster_share_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    // A common property on the master's File Server. The tests look for it on the replica's
    // resource to see whether common properties were carried over.
    const std::string common = clus::typed_property_list({{u"Description", false, u"master files"}});
    // Property, partition, depends and regkey rows belong to the resource row above them. The
    // ShareFlags bytes 00 08 00 00 are a little-endian DWORD, 0x800, the value the tests expect
    // back. The stream is a temporary, so the file is complete and closed at the end of this
    // statement, before either node's service starts.
    std::ofstream(_dir + "/cluster.db")
        << "cluster\tCLUS1\nnode\t19\n"
           "resource\tIP FS\tIP Address\tFS Group\t2\t0\nproperty\tAddress\t10.0.0.5\n"
           "resource\tName FS1\tNetwork Name\tFS Group\t2\t0\nproperty\tName\tFS1\ndepends\tIP FS\n"
           "resource\tDisk F\tPhysical Disk\tFS Group\t2\t0\npartition\tF:\n"
           "resource\tFS Group\tFile Server\tFS Group\t2\t0\n"
           "common\t" + plat::hex_of(common) + "\n"
           "regkey\tParameters\nregkey\tParameters\\pub\n"
           "regvalue\tShareName\t1\t" + sz_hex("pub") + "\n"
           "regvalue\tPath\t1\t" + sz_hex("F:\\pub") + "\n"
           "regvalue\tRemark\t1\t" + sz_hex("team") + "\n"
           "regvalue\tShareFlags\t4\t00080000\n"
           "resource\tdocs\tFile Share\tFS Group\t2\t0\n"
           "property\tShareName\tdocs\nproperty\tPath\tF:\\docs\ndword\tMaxUsers\t3\ndword\tShareSubDirs\t1\n"
           "resource\tIP R\tIP Address\tRFS Group\t2\t0\nproperty\tAddress\t10.0.0.9\n"
           "resource\tName RFS1\tNetwork Name\tRFS Group\t2\t0\nproperty\tName\tRFS1\ndepends\tIP R\n"
           "resource\tDisk G\tPhysical Disk\tRFS Group\t2\t0\npartition\tG:\n"
           "member\tNODE1\t0\nmember\tNODE2\t0\n"
           "group\tFS Group\tNODE1\t0\ngroup\tRFS Group\tNODE2\t0\n";
    for (const char* n : {"NODE1", "NODE2"}) {
      const std::string root = _dir + "/" + n;
      plat::make_dirs(root + "/services");
      // A link and not a copy: a resource made while one node is current has to show in the state
      // that the other reads.
      ASSERT_EQ(::symlink((_dir + "/cluster.db").c_str(), (root + "/" + clus::state_file_name).c_str()), 0);
      std::ofstream(root + "/services/backend") << "standin\n";
      std::ofstream(root + "/volumes.cfg") << "C: = drives/C\nF: = drives/F\nG: = drives/G\n";
      // Has to come before the domain and service calls below, which act on the current host root.
      // The loop leaves NODE2 current, so a test must pick its own node first.
      on(n);
      plat::domain_config_s d;
      // The same name as the node's member row in the database.
      d.computer = n;
      d.dns_host = n;
      ASSERT_TRUE(plat::set_domain_config(d));
      plat::scm::service_config_s svc{"ClusSvc", "Cluster Service", "\"/opt/clussvc\""};
      ASSERT_TRUE(plat::scm::create_service(svc));
      ASSERT_TRUE(plat::scm::set_start_script("ClusSvc", {}));
      ASSERT_TRUE(plat::scm::start_service("ClusSvc", {}));
    }
  }
  // Puts the process-wide settings back so that they don't leak into the next test. The host root
  // is cleared before the directory it points into is removed.
  void TearDown() override {
    sys_info_n::set_os_ver(sys_info_data_c::os_2012_r2);
    zktr_reset();
    plat::set_host_root("");
    ASSERT_TRUE(ha_test::remove_tree(_dir));
  }
  void on(const std::string& node) { plat::set_host_root(_dir + "/" + node); }
  // The cluster handle is closed at once, while the resource handle stays in use; the caller
  // closes that one with CloseClusterResource.
  clus::HRESOURCE open(const char* name) {
    clus::HCLUSTER c = clus::OpenCluster(nullptr);
    clus::HRESOURCE r = clus::OpenClusterResource(c, plat::utf8_to_utf16(name).c_str());
    clus::CloseCluster(c);
    return r;
  }
  // Reads the state anew on each call, so it shows what add_share or remove_share has just
  // written. A resource that isn't there comes back as an empty record, which is how a test sees a
  // removal: its name is empty.
  clus::resource_s resource(const std::string& name) {
    clus::cluster_s c;
    EXPECT_TRUE(clus::read_cluster_state(&c));
    for (const auto& r : c.resources)
      if (r.name == name) return r;
    return {};
  }
  static std::string property(const clus::resource_s& r, const char* name) {
    for (const auto& p : r.properties)
      if (p.first == name) return p.second;
    return "<none>";
  }
  // 0xDEAD tells a missing value from a stored 0, so expecting 0 also proves that the value was
  // written.
  static uint32_t dword(const clus::resource_s& r, const char* name) {
    for (const auto& p : r.dwords)
      if (p.first == name) return p.second;
    return 0xDEAD;
  }
  // The master's "File Server" share as its share XML.
  std::string master_share_xml() {
    // Leaves NODE1 and the 2008 version set, so callers switch to the replica's node and version
    // after this call, not before it.
    on("NODE1");
    sys_info_n::set_os_ver(sys_info_data_c::os_2008_x64);
    cluster_shared_folder_c m("10.0.0.5");
    clus::HRESOURCE r = open("FS Group");
    bool more = false;
    EXPECT_TRUE(m.get_share_info_by_registry(r, 0, &more));
    EXPECT_TRUE(more);
    auto* item = new xml_item_c("share");
    xml_tree_c tree(item);
    // Skips the three characters "F:/" of "F:/pub", so the XML carries the relative path "pub" and
    // the replica can put it beneath a root of its own.
    m.rel_path_start = 3;
    m.root_dir_idx = 0;
    EXPECT_TRUE(m.to_xml(item));
    clus::CloseClusterResource(r);
    utl_stream_c out;
    tree.save_to_stream(out, true);
    return out.c_str();
  }
  // False when the text doesn't parse, has no root or is refused by from_xml. The tree ends with
  // this call, while the share is used afterwards.
  static bool read(const std::string& xml, cluster_shared_folder_c* s) {
    xml_tree_c tree;
    return tree.load_from_str(xml.c_str(), true, false) && tree.root() && s->from_xml(tree.root());
  }
  std::string _dir;
};

TEST_F(cluster_shared_folder_test, the_master_reads_its_shares_from_the_file_server_and_the_file_share) {
  on("NODE1");
  sys_info_n::set_os_ver(sys_info_data_c::os_2008_x64);
  cluster_shared_folder_c m("10.0.0.5");
  clus::HRESOURCE r = open("FS Group");
  bool more = false;
  // Index 0 is the first share subkey, Parameters\pub. The group holds no second one, so index 1
  // below is past the end.
  ASSERT_TRUE(m.get_share_info_by_registry(r, 0, &more));
  // The database has F:\pub; the path is read back with forward slashes.
  EXPECT_EQ(m.name + "|" + m.path + "|" + m.remark + "|" + m.res_name, "pub|F:/pub|team|FS Group");
  EXPECT_EQ(m.max_users, 0u);  // no "MaxUsers" value
  EXPECT_EQ(m.flags, 0x800u);
  EXPECT_EQ(m.cluster_share_type, 6u);
  EXPECT_FALSE(m.common.empty());
  // Past the last share: false, and the walk may end there.
  cluster_shared_folder_c end("10.0.0.5");
  // Reset so that the true expected below must have been set by the failing call and is not left
  // from the first one.
  more = false;
  EXPECT_FALSE(end.get_share_info_by_registry(r, 1, &more));
  EXPECT_TRUE(more);
  clus::CloseClusterResource(r);
  // A "File Share" resource, found by its share name in the address's group.
  cluster_shared_folder_c docs("10.0.0.5");
  ASSERT_TRUE(docs.get_share_info(u"docs"));
  EXPECT_EQ(docs.res_name + "|" + docs.path, "docs|F:/docs");
  EXPECT_EQ(docs.max_users, 3u);
  EXPECT_EQ(docs.share_sub_dirs, 1u);
  EXPECT_EQ(docs.cluster_share_type, 0u);
  // Three ways to miss: a name the group lacks, an address that belongs to no group, and a null
  // resource handle.
  EXPECT_FALSE(cluster_shared_folder_c("10.0.0.5").get_share_info(u"none"));
  EXPECT_FALSE(cluster_shared_folder_c("10.9.9.9").get_share_info(u"docs"));
  EXPECT_FALSE(docs.get_share_info_by_handle(nullptr));
}

// The replica runs 2003, where the local kind is 3, so the master's File Server share has to turn
// into a resource of another type. Its name joins the master's resource name and the replica's
// path: "FS Group" and "G:/pub" give "FS Group(G:/pub)".
TEST_F(cluster_shared_folder_test, a_file_server_share_becomes_a_file_share_resource_named_after_its_path) {
  const std::string xml = master_share_xml();
  EXPECT_NE(xml.find("is_cluster=\"True\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("cluster_share_type=\"6\""), std::string::npos) << xml;
  on("NODE2");
  sys_info_n::set_os_ver(sys_info_data_c::os_2003);
  cluster_shared_folder_c rep("10.0.0.9");
  ASSERT_TRUE(read(xml, &rep));
  // Just the relative part arrives; the full path is set below, before add_share.
  EXPECT_EQ(rep.path, "pub");
  EXPECT_EQ(rep.flags, 0x800u);
  // The kind follows from this host's version, not from the cluster_share_type of 6 in the XML,
  // and it must be set before add_share, which makes the resource accordingly.
  rep.type = cluster_shared_folder_c::local_kind(sys_info_n::os_ver());
  ASSERT_EQ(rep.type, 3u);
  rep.path = "G:/pub";  // beneath the replica's root directory
  ASSERT_TRUE(rep.add_share());
  const clus::resource_s made = resource("FS Group(G:/pub)");
  EXPECT_EQ(made.type, "File Share");
  EXPECT_EQ(made.group, "RFS Group");
  // The master's description is dropped because a File Share is not the type it was read from. The
  // 2012 test keeps it, as the type stays File Server there.
  EXPECT_TRUE(made.common.empty());
  EXPECT_EQ(property(made, "ShareName"), "pub");
  EXPECT_EQ(property(made, "Path"), "G:/pub");
  EXPECT_EQ(dword(made, "IsDfsRoot"), 0u);
  // The dependency follows the path's drive: G: is the partition of Disk G in the replica's group.
  EXPECT_EQ(made.depends, std::vector<std::string>{"Disk G"});
  // The fixture doesn't make this directory, so add_share must have. volumes.cfg maps G: to
  // drives/G.
  EXPECT_EQ(::access((_dir + "/NODE2/drives/G/pub").c_str(), F_OK), 0);
  // Removed again: offline, then gone.
  ASSERT_TRUE(rep.remove_share());
  EXPECT_TRUE(resource("FS Group(G:/pub)").name.empty());
}

TEST_F(cluster_shared_folder_test, on_2012_the_offline_file_server_comes_online_for_the_scoped_share_and_goes_back) {
  const std::string xml = master_share_xml();
  on("NODE2");
  sys_info_n::set_os_ver(sys_info_data_c::os_2012_r2);
  // Calls counted down without failing.
  std::ofstream(_dir + "/NODE2/" + clus::script_file_name)
      << "OnlineClusterResource:FS Group_zk\t0\t9\nOfflineClusterResource:FS Group_zk\t0\t9\n";
  cluster_shared_folder_c rep("10.0.0.9");
  ASSERT_TRUE(read(xml, &rep));
  rep.type = cluster_shared_folder_c::local_kind(sys_info_n::os_ver());
  ASSERT_EQ(rep.type, 6u);
  rep.path = "G:/pub";
  ASSERT_TRUE(rep.add_share());
  // "FS Group" is the master group's resource: the replica's is named apart.
  const clus::resource_s made = resource("FS Group_zk");
  EXPECT_EQ(made.type, "File Server");
  EXPECT_EQ(made.state, clus::resource_offline);
  // The vectors are compared in order: the disk first, then the network name.
  EXPECT_EQ(made.depends, (std::vector<std::string>{"Disk G", "Name RFS1"}));
  EXPECT_FALSE(made.common.empty());  // the same resource type keeps them
  ASSERT_EQ(made.keys.size(), 1u);
  // One key, the share's own subkey; Parameters itself is not among them.
  EXPECT_EQ(made.keys[0].path, "Parameters\\pub");
  std::ifstream script(_dir + "/NODE2/" + clus::script_file_name);
  std::string text((std::istreambuf_iterator<char>(script)), {});
  // Both counters went from 9 to 8, so the resource was brought online once and taken offline
  // once. A further call of either would show as a lower count.
  EXPECT_EQ(text, "OnlineClusterResource:FS Group_zk\t0\t8\nOfflineClusterResource:FS Group_zk\t0\t8\n");
  // The scoped share, under the replica group's network name only.
  plat::share_s s;
  ASSERT_EQ(plat::share_get("pub", &s, "RFS1"), 0u);
  EXPECT_EQ(s.path, "G:/pub");
  // The share itself reads 0x4000 here, while the master's ShareFlags value was 0x800.
  EXPECT_EQ(s.flags, 0x4000u);
  std::vector<std::string> host_shares;
  ASSERT_EQ(plat::share_enum(&host_shares), 0u);
  EXPECT_TRUE(host_shares.empty());
  // A new object knows only the address and the share name, so this look-up can't lean on anything
  // left in rep.
  cluster_shared_folder_c scoped("10.0.0.9");
  ASSERT_TRUE(scoped.get_share_info(u"pub"));
  EXPECT_EQ(scoped.path, "G:/pub");
}

TEST_F(cluster_shared_folder_test, an_ordinary_share_element_reads_as_a_clustered_share_without_its_parts) {
  const std::string ordinary =
      "<?xml version=\"1.0\"?><share share_type=\"0\" ShareSubDirs=\"1\" HideSubDirShares=\"1\"><net_name>n</net_name>"
      "<path root_dir_idx=\"0\"><rel_path>a</rel_path></path><Common>QUJD</Common><res_name>r</res_name></share>";
  cluster_shared_folder_c s("10.0.0.5");
  // Without is_cluster the reader skips the clustered parts, although the text holds ShareSubDirs,
  // HideSubDirShares, Common and res_name.
  ASSERT_TRUE(read(ordinary, &s));
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.share_sub_dirs + s.hide_sub_dir_shares + s.cluster_share_type, 0u);
  EXPECT_TRUE(s.common.empty() && s.registry.empty() && s.crypt.empty() && s.res_name.empty());
  // The clustered form: exact child names, and the subdirectory values compared.
  const std::string clustered =
      "<?xml version=\"1.0\"?><share share_type=\"0\" is_cluster=\"True\" ShareSubDirs=\"1\" "
      "HideSubDirShares=\"x\" cluster_share_type=\"3\"><net_name>n</net_name><path root_dir_idx=\"0\">"
      "<rel_path>a</rel_path></path><Common>QUJD</Common><crypt>ignored</crypt><Crypt>S0VZ</Crypt>"
      "<res_name>r</res_name></share>";
  cluster_shared_folder_c c("10.0.0.5");
  ASSERT_TRUE(read(clustered, &c));
  // Common and Crypt are kept as the encoded text they came in. The lower-case crypt element,
  // which stands first, is not taken for Crypt.
  EXPECT_EQ(c.common + "|" + c.crypt + "|" + c.res_name, "QUJD|S0VZ|r");
  EXPECT_EQ(c.share_sub_dirs, 1u);
  // "x" is not an error: it reads as 0, where "1" gives 1.
  EXPECT_EQ(c.hide_sub_dir_shares, 0u);
  EXPECT_EQ(c.cluster_share_type, 3u);
  // Both have the name "n" and the path "a", so the difference lies in the clustered parts.
  EXPECT_TRUE(c.differ(s));
  EXPECT_FALSE(s.differ(s));
}

// The cluster look-up's list of a group's shares, by the host's version:
// before 2012 a "File Server" gives its share subkeys and a "File Share" its
// own share, each kept with this host's kind; from 2012 the shares of the
// group's network name, listed once; a group whose network name cannot be
// listed gives none, all_read false and still true; an address of no group
// false without a walk.
TEST_F(cluster_shared_folder_test, the_cluster_look_up_lists_a_groups_shares_by_the_hosts_version) {
  // Adds a group with an address and a File Server but no network name, for the 2012 case that has
  // nothing to list.
  std::ofstream(_dir + "/cluster.db", std::ios::app)
      << "resource\tIP N\tIP Address\tNN Group\t2\t0\nproperty\tAddress\t10.0.0.7\n"
         "resource\tNN FS\tFile Server\tNN Group\t2\t0\ngroup\tNN Group\tNODE1\t0\n";
  on("NODE1");
  ASSERT_EQ(plat::share_add({.name = "scoped", .path = "F:/scoped", .server = "FS1"}), 0u);
  // type is the kind asked for, kind the one each listed share must carry. They can differ: asking
  // for 3 on 2008 finds the File Share "docs" but marks it 6, while on 2003 it is marked 3.
  struct case_s {
    const char* what;
    int32_t os_ver;
    const char* address;
    int type;
    bool result, all_read;
    std::vector<std::string> names;
    uint32_t kind;
  } const cases[] = {
      {"2008, File Server", sys_info_data_c::os_2008_x64, "10.0.0.5", 6, true, true, {"pub"}, 6},
      {"2008, File Share", sys_info_data_c::os_2008_x64, "10.0.0.5", 3, true, true, {"docs"}, 6},
      {"2003, File Share", sys_info_data_c::os_2003, "10.0.0.5", 3, true, true, {"docs"}, 3},
      {"2012, the network name's", sys_info_data_c::os_2012_r2, "10.0.0.5", 6, true, true, {"scoped"}, 6},
      {"2012, no network name", sys_info_data_c::os_2012_r2, "10.0.0.7", 6, true, false, {}, 6},
      {"no group", sys_info_data_c::os_2012_r2, "10.9.9.9", 6, false, true, {}, 6},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    sys_info_n::set_os_ver(c.os_ver);
    // Made after the version is set and anew for each case, so no state passes from one version to
    // the next.
    ms_cluster_c cluster;
    cluster_share_list_c list;
    // Starts true, so a false can only come from the call.
    bool all_read = true;
    EXPECT_EQ(cluster.get_res_prop_list2(c.address, c.type, &list, &all_read), c.result);
    EXPECT_EQ(all_read, c.all_read);
    std::vector<std::string> names;
    for (const auto& share : list.shares) {
      names.push_back(share->name);
      EXPECT_EQ(share->type, c.kind) << share->name;
      EXPECT_EQ(share->group_ip(), c.address);
    }
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
