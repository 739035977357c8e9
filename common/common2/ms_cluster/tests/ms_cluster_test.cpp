#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "host_root_fixture.h"
#include "ms_cluster/ms_cluster_util_ex.h"
#include "ms_cluster/ms_cluster_utl.h"
#include "platform/accounts.h"
#include "platform/cluster.h"
#include "slapd_domain_member.h"
#include "slapd_suite.h"
#include "sleep_recorder.h"
#include "trace_capture_scope.h"
#include "tlog/zktr_api.h"
#include "utl/string_list.h"

namespace {

namespace clus = plat::clus;

// The group "FS Group" serves the data address 10.0.0.5 under the name FS1;
// file server B also depends on a Network Name that already carries the new
// name FS1R. The old name answers one state query pending when taken offline.
const char* const kCluster =
    "cluster\tCLUS1\n"
    "node\t19\n"
    "resource\tIP 10.0.0.9\tIP Address\tOther Group\t2\t0\n"
    "property\tAddress\t10.0.0.9\n"
    "resource\tIP 10.0.0.5\tIP Address\tFS Group\t2\t0\n"
    "property\tAddress\t10.0.0.5\n"
    "resource\tName FS1\tNetwork Name\tFS Group\t2\t1\n"
    "property\tName\tFS1\n"
    "depends\tIP 10.0.0.5\n"
    "resource\tName Early\tNetwork Name\tFS Group\t3\t0\n"
    "property\tName\tfs1r\n"
    "depends\tIP 10.0.0.5\n"
    "resource\tDisk F\tPhysical Disk\tFS Group\t2\t0\n"
    "resource\tFile Server A\tFile Server\tFS Group\t2\t0\n"
    "depends\tName FS1\n"
    "depends\tDisk F\n"
    "resource\tFile Server B\tFile Server\tFS Group\t2\t0\n"
    "depends\tName FS1\n"
    "depends\tName Early\n";

class ClusterNetworkName : public host_root_fixture {
 protected:
  // The moves' one-second polls take no wall time.
  sleep_recorder_c _no_sleeps{[](uint32_t) {}};
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/" + clus::state_file_name) << kCluster;
  }
  void TearDown() override {
    zktr_reset();
    host_root_fixture::TearDown();
  }
  std::string file(const char* name) {
    std::ifstream in(_root + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  clus::cluster_s state() {
    clus::cluster_s c;
    EXPECT_TRUE(clus::read_cluster_state(&c));
    return c;
  }
  // Each resource's type, group, properties and dependencies (sorted): the
  // cluster as a switch-over must leave it, whatever the file order.
  static std::map<std::string, std::string> shape(const clus::cluster_s& c) {
    std::map<std::string, std::string> out;
    for (const auto& r : c.resources) {
      std::vector<std::string> deps = r.depends;
      std::sort(deps.begin(), deps.end());
      std::string s = r.type + "|" + r.group;
      for (const auto& p : r.properties) s += "|" + p.first + "=" + p.second;
      for (const auto& d : deps) s += "|on " + d;
      out[r.name] = s;
    }
    return out;
  }
  static const clus::resource_s* find(const clus::cluster_s& c, const std::string& name) {
    for (const auto& r : c.resources)
      if (r.name == name) return &r;
    return nullptr;
  }
  static std::vector<std::string> texts(ptr_string_list_c& l) {
    std::vector<std::string> out;
    const uint64_t n = l.num();
    l.first();
    for (uint64_t i = 0; i < n; ++i, l.next()) out.push_back(l.get_current_name());
    return out;
  }
};

TEST_F(ClusterNetworkName, TheOldNameIsReplacedAndTheFileServersMoveOntoTheNewOne) {
  ptr_string_list_c messages;
  ASSERT_TRUE(ms_cluster_util_ex_c::recreate_network_name_resource(messages, "10.0.0.5", "FS1", "FS1R"));
  const clus::cluster_s c = state();
  EXPECT_EQ(find(c, "Name FS1"), nullptr);
  const clus::resource_s* fresh = find(c, "FS1R");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->type, "Network Name");
  EXPECT_EQ(fresh->group, "FS Group");
  EXPECT_EQ(fresh->state, clus::resource_offline);  // not brought online here
  EXPECT_EQ(fresh->properties, (std::vector<std::pair<std::string, std::string>>{{"Name", "FS1R"}}));
  EXPECT_EQ(fresh->depends, std::vector<std::string>{"IP 10.0.0.5"});
  EXPECT_EQ(find(c, "File Server A")->depends, (std::vector<std::string>{"Disk F", "FS1R"}));
  // The dependency on the name already carrying the new one moved too, once.
  EXPECT_EQ(find(c, "File Server B")->depends, std::vector<std::string>{"FS1R"});
  EXPECT_EQ(find(c, "Name Early")->depends, std::vector<std::string>{"IP 10.0.0.5"});
  EXPECT_TRUE(texts(messages).empty());
}

TEST_F(ClusterNetworkName, NothingToReplaceLeavesTheClusterUnchanged) {
  struct case_s {
    const char* address;
    const char* old_name;
    const char* new_name;
    const char* trace;
    const char* message;
  };
  const case_s cases[] = {
      {"10.0.0.5", "NOPE", "FS1R", "open network name resource NOPE failed.", nullptr},
      {"10.0.0.77", "FS1", "FS1R", "open network resource 10.0.0.77 failed .",
       "Cluster Error 5007: Cannot find resource IP Address with value 10.0.0.77 in cluster groups"},
      // The name lives in another group than the address.
      {"10.0.0.9", "FS1", "FS1R", "open network name resource FS1 failed.", nullptr},
      {"10.0.0.5", "", "FS1R", "reconstruct network name has invalid parameters.", nullptr},
      {"10.0.0.5", "FS1", nullptr, "reconstruct network name has invalid parameters.", nullptr},
  };
  const std::string before = file(clus::state_file_name);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.trace);
    ptr_string_list_c messages;
    trace_capture_c trace;
    EXPECT_FALSE(ms_cluster_util_ex_c::recreate_network_name_resource(messages, t.address, t.old_name, t.new_name));
    EXPECT_TRUE(trace.holds(t.trace)) << trace.text();
    EXPECT_EQ(texts(messages), t.message ? std::vector<std::string>{t.message} : std::vector<std::string>{});
    EXPECT_EQ(file(clus::state_file_name), before);
  }
}

TEST_F(ClusterNetworkName, AFailureAfterTheOldNameWasDeletedPutsItBack) {
  struct case_s {
    const char* script;
    const char* trace;
  };
  const case_s cases[] = {
      // A file server that cannot depend on the new name: false after the creation.
      {"AddClusterResourceDependency:File Server B\t5007\t1\n", "add FS1R dependent list failed."},
      {"CreateClusterResource:FS1R\t5010\t1\n", "ClusDocEx_ResCreateNetworkName FS1R failed 0x00001392."},
      {"ClusterResourceControl:FS1R\t87\t1\n", "ClusDocEx_ResCreateNetworkName FS1R failed 0x00000057."},
      // Before the deletion: the file servers get their dependencies back.
      {"DeleteClusterResource:Name FS1\t5001\t1\n", "delete the old network name FS1 resource failed 0x00001389."},
  };
  const auto before = shape(state());
  for (const auto& t : cases) {
    SCOPED_TRACE(t.trace);
    std::ofstream(_root + "/" + clus::state_file_name, std::ios::trunc) << kCluster;
    std::ofstream(_root + "/" + clus::script_file_name, std::ios::trunc) << t.script;
    ptr_string_list_c messages;
    trace_capture_c trace;
    EXPECT_FALSE(ms_cluster_util_ex_c::recreate_network_name_resource(messages, "10.0.0.5", "FS1", "FS1R"));
    EXPECT_TRUE(trace.holds(t.trace)) << trace.text();
    const clus::cluster_s c = state();
    EXPECT_EQ(shape(c), before);
    ASSERT_NE(find(c, "Name FS1"), nullptr);
    EXPECT_EQ(find(c, "Name FS1")->state, clus::resource_online);
  }
}

TEST_F(ClusterNetworkName, DependenciesAreRemovedAndAddedByName) {
  ptr_string_list_c moved;
  ASSERT_TRUE(ms_cluster_util_ex_c::remove_res_dependencies("FS Group", "fs1", "FS1R", moved));
  EXPECT_EQ(texts(moved), (std::vector<std::string>{"File Server A", "File Server B", "File Server B"}));
  EXPECT_FALSE(ms_cluster_util_ex_c::remove_res_dependencies("No Group", "FS1", "FS1R", moved));

  ptr_string_list_c none;
  EXPECT_TRUE(ms_cluster_util_ex_c::add_res_dependencies("Missing", none));
  ptr_string_list_c servers;
  servers.append("Not There", string_list_c::marker);  // skipped
  servers.append("File Server A", string_list_c::marker);
  ASSERT_TRUE(ms_cluster_util_ex_c::add_res_dependencies("Name Early", servers));
  EXPECT_EQ(find(state(), "File Server A")->depends, (std::vector<std::string>{"Disk F", "Name Early"}));
  // Twice is a failure: the dependency exists already.
  EXPECT_FALSE(ms_cluster_util_ex_c::add_res_dependencies("Name Early", servers));
  EXPECT_FALSE(ms_cluster_util_ex_c::add_res_dependencies("Missing", servers));
}

TEST_F(ClusterNetworkName, WaitsForAPendingResourceAndReportsAFailedMove) {
  ptr_string_list_c messages;
  ms_cluster_utl_c clu(messages);
  clus::HRESOURCE r = clu._find_resource("FS Group", ms_cluster_utl_c::res_network_name, "fs1");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(clu._online_offline_resource(r, false, true));
  EXPECT_EQ(clus::GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr), clus::resource_offline);
  std::ofstream(_root + "/" + clus::script_file_name) << "OnlineClusterResource\t5019\t1\n";
  EXPECT_FALSE(clu._online_offline_resource(r, true, true));
  EXPECT_EQ(texts(messages), std::vector<std::string>{"Cluster Error 5019: Cannot bring resource Name FS1 online: err "
                                                      "The operation could not be completed because the cluster "
                                                      "resource is online."});
  clus::CloseClusterResource(r);
}

// ---- the cluster's account in the directory ----------------------------------------------

std::string ad_entry(const std::string& dn, const std::string& cls, int n, const std::string& extra) {
  return "dn: " + dn + "\nobjectClass: " + cls + "\ncn: " + dn.substr(3, dn.find(',') - 3) + "\n" +
         slapd_server_c::ldif_binary("objectGUID", std::string(15, '\x22') + static_cast<char>(n)) + extra + "\n";
}

class ClusterTrustee : public slapd_suite<ClusterNetworkName> {
 protected:
  void SetUp() override {
    ClusterNetworkName::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    plat::domain_config_s c = slapd_domain_member(*s_dir);
    c.cluster_node = true;
    ASSERT_TRUE(plat::set_domain_config(c));
    // The cluster's account, whose SID the descriptors name.
    ASSERT_EQ(plat::net_domain_user_add(u"CORP", u"CLUS1$", u"Pw-0123456789", 0), 0u);
    std::string sid;
    ASSERT_TRUE(plat::lookup_account_name(u"CORP\\CLUS1$", &sid, nullptr, nullptr));
    const std::string u = "CN=Users,DC=corp,DC=example";
    std::string ldif = ad_entry("CN=fs1," + u, "computer", 1,
                                "sAMAccountName: fs1$\n" +
                                    slapd_server_c::ldif_binary("nTSecurityDescriptor", descriptor(sid)));
    ldif += ad_entry("CN=fs2," + u, "computer", 2,
                     "sAMAccountName: fs2$\n" +
                         slapd_server_c::ldif_binary("nTSecurityDescriptor",
                                                     descriptor(plat::well_known_sid(plat::SID_ADMINISTRATORS))));
    ASSERT_TRUE(s_dir->reset(ldif)) << s_dir->log();
    ASSERT_TRUE(plat::ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
  }
  static std::string descriptor(const std::string& trustee) {
    ads_security_n::descriptor_s sd;
    sd.owner = plat::well_known_sid(plat::SID_ADMINISTRATORS);
    sd.group = plat::well_known_sid(plat::SID_LOCAL_SYSTEM);
    sd.has_dacl = true;
    ads_security_n::ace_s ace;
    ace.mask = 0x10;
    ace.trustee = plat::sid_to_text(trustee);
    sd.aces = {ace};
    return ads_security_n::build(sd);
  }
};

TEST_F(ClusterTrustee, TheClusterAccountInTheComputersDescriptor) {
  EXPECT_TRUE(ms_cluster_util_ex_c::is_computer_clustered_trustee("fs1"));
  EXPECT_FALSE(ms_cluster_util_ex_c::is_computer_clustered_trustee("FS2"));
  {
    trace_capture_c trace;
    EXPECT_FALSE(ms_cluster_util_ex_c::is_computer_clustered_trustee("fs9"));
    EXPECT_TRUE(trace.holds("can't found CLUS1 account in coumputer fs9 ad object.")) << trace.text();
  }
  bool trustee = true;
  EXPECT_FALSE(ms_cluster_util_ex_c::is_computer_clustered_by_ad("fs1", "", &trustee));
  EXPECT_TRUE(ms_cluster_util_ex_c::is_computer_clustered_by_ad("fs1", "CLUS1", &trustee));
  EXPECT_TRUE(trustee);
  // No cluster on this host: no check.
  ::unlink((_root + "/" + clus::state_file_name).c_str());
  trace_capture_c trace;
  EXPECT_FALSE(ms_cluster_util_ex_c::is_computer_clustered_trustee("fs1"));
  EXPECT_TRUE(trace.holds("open local cluster failed 0x000006ba.")) << trace.text();
}

}  // namespace
