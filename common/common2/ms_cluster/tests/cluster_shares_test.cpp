// The cluster side of clustered shares on a node of a cluster database: the
// share resource, its private properties in both forms, the property kinds
// as Base64 and the scoped share of a network name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ms_cluster/ms_cluster_utl.h"
#include "platform/accounts.h"
#include "platform/cluster.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/shares.h"
#include "platform/utf.h"
#include "trace_capture_scope.h"
#include "tlog/zktr_api.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "remove_tree.h"

namespace {

namespace clus = plat::clus;

class ClusterShares : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cluster_shares_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    plat::set_host_root(_dir);
    plat::make_dirs(_dir + "/services");
    std::ofstream(_dir + "/services/backend") << "standin\n";
    plat::scm::service_config_s svc{"ClusSvc", "Cluster Service", "\"/opt/clussvc\""};
    ASSERT_TRUE(plat::scm::create_service(svc));
    ASSERT_TRUE(plat::scm::set_start_script("ClusSvc", {}));
    ASSERT_TRUE(plat::scm::start_service("ClusSvc", {}));
    plat::domain_config_s d;
    d.computer = "NODE1";
    d.dns_host = "node1";
    ASSERT_TRUE(plat::set_domain_config(d));
    std::ofstream(_dir + "/" + clus::state_file_name)
        << "cluster\tCLUS1\nnode\t19\n"
           "resource\tIP FS\tIP Address\tFS Group\t2\t0\nproperty\tAddress\t10.0.0.5\n"
           "resource\tName FS1\tNetwork Name\tFS Group\t2\t0\nproperty\tName\tFS1\ndepends\tIP FS\n"
           "resource\tFS Group\tFile Server\tFS Group\t3\t0\n"
           "resource\tdocs\tFile Share\tOther Group\t3\t0\n"
           "member\tNODE1\t0\ngroup\tFS Group\tNODE1\t0\ngroup\tOther Group\tNODE1\t0\n";
  }
  void TearDown() override {
    zktr_reset();
    plat::set_host_root("");
    ASSERT_TRUE(ha_test::remove_tree(_dir));
  }
  clus::HRESOURCE open(const char* name) {
    clus::HCLUSTER c = clus::OpenCluster(nullptr);
    clus::HRESOURCE r = clus::OpenClusterResource(c, plat::utf8_to_utf16(name).c_str());
    clus::CloseCluster(c);
    return r;
  }
  clus::resource_s resource(const std::string& name) {
    clus::cluster_s c;
    EXPECT_TRUE(clus::read_cluster_state(&c));
    for (const auto& r : c.resources)
      if (r.name == name) return r;
    return {};
  }
  static std::string b64(const std::string& bytes) {
    utl_stream_c out;
    base64_encode_block(bytes.data(), bytes.size(), out);
    return out.c_str() ? out.c_str() : "";
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    const uint64_t n = _errors.num();
    _errors.first();
    for (uint64_t i = 0; i < n; ++i, _errors.next()) out.push_back(_errors.get_current_name());
    return out;
  }
  std::string _dir;
  ptr_string_list_c _errors{true};
  ms_cluster_utl_c _clu{_errors};
};

TEST_F(ClusterShares, AShareResourceIsMadeOncePerGroupAndNamedApartFromAnotherGroups) {
  clus::HRESOURCE first = _clu.create_share_resource("FS Group", "data", ms_cluster_utl_c::res_file_share);
  ASSERT_NE(first, nullptr);
  clus::HRESOURCE again = _clu.create_share_resource("FS Group", "data", ms_cluster_utl_c::res_file_share);
  ASSERT_NE(again, nullptr);
  std::string name;
  ASSERT_TRUE(ms_cluster_utl_c::resource_name(again, &name));
  EXPECT_EQ(name, "data");
  // "docs" lies in another group: the new one is "docs_zk", a "File Server" here.
  clus::HRESOURCE other = _clu.create_share_resource("FS Group", "docs", ms_cluster_utl_c::res_file_server);
  ASSERT_NE(other, nullptr);
  name.clear();
  ASSERT_TRUE(ms_cluster_utl_c::resource_name(other, &name));
  EXPECT_EQ(name, "docs_zk");
  EXPECT_EQ(resource("docs_zk").type, "File Server");
  EXPECT_EQ(resource("docs_zk").group, "FS Group");
  EXPECT_EQ(resource("docs").group, "Other Group");
  for (clus::HRESOURCE r : {first, again, other}) clus::CloseClusterResource(r);
  // Names the API's buffers cannot hold, and kinds that carry no share.
  // A longest name taken in another group cannot grow its suffix.
  const std::string longest(255, 'n');
  EXPECT_EQ(_clu.create_share_resource("FS Group", (longest + "n").c_str(), 3), nullptr);
  clus::HRESOURCE elsewhere = _clu.create_share_resource("Other Group", longest.c_str(), 3);
  EXPECT_NE(elsewhere, nullptr);
  clus::CloseClusterResource(elsewhere);
  EXPECT_EQ(_clu.create_share_resource("FS Group", longest.c_str(), 3), nullptr);
  EXPECT_EQ(_clu.create_share_resource("FS Group", "x", ms_cluster_utl_c::res_ip_address), nullptr);
  EXPECT_EQ(errors().size(), 3u);
}

TEST_F(ClusterShares, PropertyKindsTravelAsBase64AndCryptoCheckpointsAreNeverTraced) {
  clus::HRESOURCE r = open("FS Group");
  ASSERT_NE(r, nullptr);
  // A resource without common properties: an empty text, and a successful read.
  utl_stream_c none;
  EXPECT_TRUE(_clu.get_share_properties(r, "Common", none));
  EXPECT_STREQ(none.c_str() ? none.c_str() : "", "");
  const std::string common = clus::typed_property_list({{u"Description", false, u"files"}, {u"RestartAction", true, {}, 2}});
  std::string checkpoints;
  plat::append_utf16le(checkpoints, u"Software\\App");
  checkpoints.append(4, '\0');
  std::string crypt;
  plat::append_utf16le(crypt, u"1\\Microsoft Enhanced\\SECRET-KEY-CONTAINER");
  crypt.append(4, '\0');
  trace_capture_c trace;
  for (const auto& [kind, bytes] : {std::pair{"common", common}, std::pair{"REGISTRY", checkpoints},
                                    std::pair{"Crypt", crypt}}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(_clu.set_share_properties(r, kind, b64(bytes).c_str()));
    utl_stream_c back;
    ASSERT_TRUE(_clu.get_share_properties(r, kind, back));
    EXPECT_EQ(std::string(back.c_str()), b64(bytes));
  }
  EXPECT_FALSE(trace.holds("SECRET-KEY-CONTAINER"));
  EXPECT_FALSE(trace.holds(b64(crypt)));
  EXPECT_EQ(resource("FS Group").registry_checkpoints, std::vector<std::string>{"Software\\App"});
  // An unknown kind, and bytes the resource does not take.
  utl_stream_c out;
  EXPECT_FALSE(_clu.get_share_properties(r, "Bogus", out));
  EXPECT_FALSE(_clu.set_share_properties(r, "Bogus", "AAAA"));
  EXPECT_FALSE(_clu.set_share_properties(r, "Common", b64("not a list").c_str()));
  const auto lines = errors();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Unknown property type Bogus"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find("Failed to set Common properties to resource, error: 87"), std::string::npos) << lines[2];
  clus::CloseClusterResource(r);
}

TEST_F(ClusterShares, PrivatePropertiesOfBothFormsAreWrittenAndReadBack) {
  clus::HRESOURCE r = _clu.create_share_resource("FS Group", "data", ms_cluster_utl_c::res_file_share);
  ASSERT_NE(r, nullptr);
  const std::string sd = "\x01\x00\x04\x80 descriptor bytes";
  ASSERT_TRUE(_clu.set_share_private_properties(r, "data", "C:/shared/data", "team", 1, 2, 12, 1, sd.data(),
                                                static_cast<uint32_t>(sd.size())));
  EXPECT_EQ(::access((_dir + "/drives/C/shared/data").c_str(), F_OK), 0);
  std::string res, share, path, remark, security;
  uint32_t hide = 9, dfs = 9, max = 9, sub = 9;
  ASSERT_TRUE(_clu.get_share_private_properties(r, &res, &share, &path, &remark, &hide, &dfs, &max, &sub, &security));
  EXPECT_EQ(res + "|" + share + "|" + path + "|" + remark, "data|data|C:/shared/data|team");
  EXPECT_EQ(std::vector<uint32_t>({hide, dfs, max, sub}), std::vector<uint32_t>({1, 2, 12, 1}));
  EXPECT_EQ(security, sd);
  clus::CloseClusterResource(r);
  // The "File Server" form: the share's subkey of "Parameters".
  clus::HRESOURCE server = open("FS Group");
  ASSERT_TRUE(_clu.set_share_private_properties(server, "pub", "C:/pub", "", 5, 0x800, sd.data(),
                                                static_cast<uint32_t>(sd.size())));
  const auto keys = resource("FS Group").keys;
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].path, "Parameters\\pub");
  std::vector<std::string> names;
  for (const auto& v : keys[0].values) names.push_back(v.name + ":" + std::to_string(v.type));
  EXPECT_EQ(names, (std::vector<std::string>{"ShareName:1", "Path:1", "Remark:1", "MaxUsers:4", "ShareFlags:4",
                                             "Security Descriptor:3"}));
  EXPECT_EQ(keys[0].values[5].bytes, sd);
  clus::CloseClusterResource(server);
}

TEST_F(ClusterShares, TheScopedShareIsContinuouslyAvailableWhateverItsFlags) {
  ASSERT_TRUE(_clu.set_share_private_properties_on_win2012("FS1", "pub", "C:\\pub", "r", 4, 0x802, nullptr, 0, true));
  plat::share_s s;
  ASSERT_EQ(plat::share_get("pub", &s, "FS1"), 0u);
  EXPECT_EQ(s.flags, 0x4000u);
  EXPECT_EQ(s.path, "C:/pub");
  EXPECT_EQ(plat::share_get("pub", &s), plat::NERR_NetNameNotFound);
  // A second add of the same share fails.
  EXPECT_FALSE(_clu.set_share_private_properties_on_win2012("FS1", "pub", "C:\\pub", "r", 4, 0, nullptr, 0, false));
}

TEST_F(ClusterShares, TheNetworkNameOnTheGroupsAddressIsTheDependableResource) {
  clus::HRESOURCE r = _clu.get_dependable_res("FS Group", "10.0.0.5");
  ASSERT_NE(r, nullptr);
  std::string name;
  ASSERT_TRUE(ms_cluster_utl_c::resource_name(r, &name));
  EXPECT_EQ(name, "Name FS1");
  clus::CloseClusterResource(r);
  EXPECT_EQ(_clu.get_dependable_res("FS Group", "10.0.0.6"), nullptr);
  EXPECT_EQ(_clu.get_dependable_res("No Group", "10.0.0.5"), nullptr);
}

TEST_F(ClusterShares, TheDependenciesOfAResourceAsXmlMarkTheScenariosAddress) {
  clus::HRESOURCE share = _clu.create_share_resource("FS Group", "data", ms_cluster_utl_c::res_file_share);
  ASSERT_TRUE(_clu.set_share_private_properties(share, "data", "C:/d", "", 0, 0, 0, 0, nullptr, 0));
  clus::HRESOURCE name = open("Name FS1"), ip = open("IP FS");
  ASSERT_EQ(clus::AddClusterResourceDependency(name, share), 0u);
  xml_item_c item("res");
  item.set_attribute("scenario_ip", "10.0.0.5");
  xml_item_c* deps = ms_cluster_utl_c::_resource_dependencies_to_xml(name, &item);
  ASSERT_NE(deps, nullptr);
  xml_tree_c owned(deps);
  std::vector<std::string> seen;
  for (xml_item_c* d = deps->first_child_item(); d; d = d->next_sibling_item()) {
    std::string line = std::string(d->attribute_text("type")) + "|" + d->attribute_text("name");
    for (const char* a : {"scenario", "Address", "path"})
      if (d->attribute_text(a)) line += std::string("|") + a + "=" + d->attribute_text(a);
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"IP Address|IP FS|scenario=true|Address=10.0.0.5",
                                            "File Share|data|path=C:/d"}));
  // Nothing it depends on, and an item without the scenario's address.
  EXPECT_EQ(ms_cluster_utl_c::_resource_dependencies_to_xml(ip, &item), nullptr);
  xml_item_c bare("res");
  EXPECT_EQ(ms_cluster_utl_c::_resource_dependencies_to_xml(name, &bare), nullptr);
  for (clus::HRESOURCE r : {share, name, ip}) clus::CloseClusterResource(r);
}

}  // namespace
