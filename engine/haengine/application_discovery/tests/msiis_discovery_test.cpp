// The IIS discoverer's answer over the host's registry, metabase and cluster
// stand-ins: golden trees, attribute by attribute in their order.
#include "application_discovery/msiis_discovery.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "iis/metabase.h"
#include "platform/cluster.h"
#include "reg_value_fixture.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

class msiis_discovery_test : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }

  static void iis_version(uint32_t major) {
    const uint32_t minor = 0;
    ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MajorVersion", plat::REG_DWORD, &major, 4));
    ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MinorVersion", plat::REG_DWORD, &minor, 4));
  }
  static void metabase(const std::vector<iis::node_s>& nodes) {
    iis::metabase_c mb;
    for (const iis::node_s& n : nodes) ASSERT_TRUE(mb.put(n)) << n.path;
    ASSERT_TRUE(mb.save());
  }
  // Web site 1 on E: with a directory "shop" (on E:, with "img" below on F:)
  // and a link "docs" to a share; FTP site 2 on F:; SMTP 3 and NNTP 4; a key
  // below site 1 that is no directory, and the pools, which are no site.
  static void four_kinds() {
    metabase({
        {"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "Shop & Co"}}},
        {"/LM/W3SVC/1/ROOT", "IIsWebVirtualDir", {{"Path", "E:\\web"}}},
        {"/LM/W3SVC/1/ROOT/shop", "IIsWebVirtualDir", {{"Path", "E:\\shop"}}},
        {"/LM/W3SVC/1/ROOT/shop/img", "IIsWebVirtualDir", {{"Path", "f:\\img"}}},
        {"/LM/W3SVC/1/ROOT/docs", "IIsWebVirtualDir", {{"Path", "\\\\files\\docs"}}},
        {"/LM/W3SVC/1/ROOT/filter", "IIsFilter", {{"FilterPath", "E:\\f.dll"}}},
        {"/LM/W3SVC/1/ROOT/filter/deep", "IIsWebVirtualDir", {{"Path", "E:\\deep"}}},
        {"/LM/W3SVC/AppPools", "IIsApplicationPools", {}},
        {"/LM/W3SVC/AppPools/A", "IIsApplicationPool", {}},
        {"/LM/MSFTPSVC/2", "IIsFtpServer", {{"ServerComment", ""}}},
        {"/LM/MSFTPSVC/2/ROOT", "IIsFtpVirtualDir", {{"Path", "F:\\ftp"}}},
        {"/LM/SMTPSVC/3", "IIsSmtpServer", {{"ServerComment", "Mail"}, {"QueueDirectory", "E:\\mail\\Queue"}}},
        {"/LM/NNTPSVC/4", "IIsNntpServer", {{"ServerComment", "News"}}},
        {"/LM/NNTPSVC/4/ROOT", "IIsNntpVirtualDir", {{"HttpRedirect", "http://news/"}}},
    });
  }
  static std::string discover(int32_t product, bool it_is_ar) {
    std::unique_ptr<apps_discovery_c> d(create_apps_discovery(5));
    EXPECT_NE(d, nullptr);
    if (!d) return "";
    utl_stream_c out;
    out << "left over";
    EXPECT_TRUE(d->fetch_db_info("u", "p", "db", "10.0.0.1", product, it_is_ar, false, out));
    return out.c_str() ? out.c_str() : "";
  }
  static std::string message(const char* id) {
    utl_stream_c t;
    message_store_c::message(id, t);
    return t.c_str();
  }
};

const char* const msiis_instance_open =
    "<?xml version=\"1.0\"?>\n"
    "<dbobj name=\"Microsoft IIS\" type=\"dbinstance\" checked=\"True\" change_state=\"True\"";

}  // namespace

// Every failing step answers the instance with one error child, still true;
// IIS without sites answers the instance alone.
TEST_F(msiis_discovery_test, unreadable_iis_and_no_sites) {
  auto error_answer = [](const std::string& text) {
    return std::string(msiis_instance_open) + ">\n\t<db_obj type=\"error_msg\" name=\"" + text +
           "\" checked=\"True\" change_state=\"False\"/>\n</dbobj>\n";
  };
  EXPECT_EQ(discover(0, false), error_answer(message("ER02028")));
  iis_version(7);
  EXPECT_EQ(discover(0, false), std::string(msiis_instance_open) + "/>\n");
  plat::make_dirs(_root + "/iis");
  std::ofstream(_root + "/iis/metabase.xml") << "<metabase><node path=";
  EXPECT_EQ(discover(1, true), error_answer(message("ER02032")));
  iis_version(6);
  std::string code = message("ER02029");
  code.replace(code.find("%1"), 2, "0x80004005");
  EXPECT_EQ(discover(0, false), error_answer(code));
}

// Sites change_state True always, directories by the lock rule; a link has
// "link" and no "path".
TEST_F(msiis_discovery_test, sites_of_four_kinds_with_their_directories) {
  iis_version(7);
  four_kinds();
  const struct {
    int32_t product;
    bool it_is_ar;
    const char* directories;
  } cases[] = {{0, false, "True"}, {1, false, "False"}, {0, true, "False"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.product) + (c.it_is_ar ? " ar" : ""));
    const std::string d = c.directories;
    EXPECT_EQ(discover(c.product, c.it_is_ar),
              std::string(msiis_instance_open) + ">\n"
              "\t<dbobj name=\"Shop &amp; Co\" type=\"database\" checked=\"True\" change_state=\"True\" path=\"E:\\web\" "
              "path_type=\"dir\" iis_site_id=\"/LM/W3SVC/1\" bs=\"1\">\n"
              "\t\t<dbobj name=\"docs\" type=\"node\" checked=\"True\" change_state=\"" + d +
              "\" link=\"\\\\files\\docs\"/>\n"
              "\t\t<dbobj name=\"shop\" type=\"node\" checked=\"True\" change_state=\"" + d +
              "\" path=\"E:\\shop\" path_type=\"dir\">\n"
              "\t\t\t<dbobj name=\"img\" type=\"node\" checked=\"True\" change_state=\"" + d +
              "\" path=\"f:\\img\" path_type=\"dir\"/>\n"
              "\t\t</dbobj>\n"
              "\t</dbobj>\n"
              "\t<dbobj name=\"no name\" type=\"database\" checked=\"True\" change_state=\"True\" path=\"F:\\ftp\" "
              "path_type=\"dir\" iis_site_id=\"/LM/MSFTPSVC/2\" bs=\"2\"/>\n"
              "\t<dbobj name=\"Mail\" type=\"database\" checked=\"True\" change_state=\"True\" path=\"E:\\mail\\\" "
              "path_type=\"dir\" iis_site_id=\"/LM/SMTPSVC/3\" bs=\"3\"/>\n"
              "\t<dbobj name=\"News\" type=\"database\" checked=\"True\" change_state=\"True\" link=\"http://news/\" "
              "iis_site_id=\"/LM/NNTPSVC/4\" bs=\"4\"/>\n"
              "</dbobj>\n");
  }
}

// On a cluster node only a site whose every local directory lies on the
// cluster's disks stays selectable; the others and all their directories are
// False/False.
TEST_F(msiis_discovery_test, cluster_node_greys_sites_not_wholly_on_its_disks) {
  iis_version(7);
  four_kinds();
  ASSERT_TRUE(plat::set_cluster_groups({{"Web", {"E:\\"}}, {"Ftp", {"F:"}}}));
  const std::string both = discover(0, false);
  // Site 1 lies on E: and F: (the share does not count), FTP on F:, SMTP on E:.
  EXPECT_NE(both.find("name=\"Shop &amp; Co\" type=\"database\" checked=\"True\" change_state=\"True\""), std::string::npos)
      << both;
  EXPECT_NE(both.find("name=\"img\" type=\"node\" checked=\"True\" change_state=\"True\""), std::string::npos);
  // NNTP's root is a link alone: nothing of it is local.
  EXPECT_NE(both.find("name=\"News\" type=\"database\" checked=\"True\" change_state=\"True\""), std::string::npos);

  ASSERT_TRUE(plat::set_cluster_groups({{"Web", {"E:\\"}}}));
  const std::string e_only = discover(0, false);
  for (const char* greyed : {"name=\"Shop &amp; Co\" type=\"database\" checked=\"False\" change_state=\"False\"",
                             "name=\"docs\" type=\"node\" checked=\"False\" change_state=\"False\"",
                             "name=\"shop\" type=\"node\" checked=\"False\" change_state=\"False\"",
                             "name=\"img\" type=\"node\" checked=\"False\" change_state=\"False\"",
                             "name=\"no name\" type=\"database\" checked=\"False\" change_state=\"False\""})
    EXPECT_NE(e_only.find(greyed), std::string::npos) << greyed << "\n" << e_only;
  EXPECT_NE(e_only.find("name=\"Mail\" type=\"database\" checked=\"True\" change_state=\"True\""), std::string::npos)
      << e_only;
}
