// The local IIS through its enumerator, site state and configuration export
// and import, over the host's metabase stand-in.
#include "sharepoint_iis/iis_support.h"

#include <gtest/gtest.h>

#include "iis_world.h"
#include "iis/metabase.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

class iis_support_test : public iis_world {
 protected:
  // Site 1 on pool A with an application on pool C, site 2 on pool B, an
  // FTP site 3, and pool D that no site uses.
  void seed() {
    // The nodes sit in this local object until save() writes them to the host's metabase, which
    // the code under test and loaded() then read.
    iis::metabase_c mb;
    for (const iis::node_s& n : std::vector<iis::node_s>{
             {"/LM/W3SVC", "IIsWebService", {}},
             {"/LM/W3SVC/1", "IIsWebServer", {{"ServerState", "2"}, {"AppPoolId", "A"}}},
             {"/LM/W3SVC/1/ROOT/app", "IIsWebDirectory", {{"AppPoolId", "C"}}},
             {"/LM/W3SVC/2", "IIsWebServer", {{"ServerState", "4"}, {"AppPoolId", "B"}}},
             {"/LM/MSFTPSVC/3", "IIsFtpServer", {{"ServerState", "2"}}},
             {"/LM/W3SVC/AppPools/A", "IIsApplicationPool", {}},
             {"/LM/W3SVC/AppPools/B", "IIsApplicationPool", {}},
             {"/LM/W3SVC/AppPools/C", "IIsApplicationPool", {}},
             {"/LM/W3SVC/AppPools/D", "IIsApplicationPool", {}},
         })
      ASSERT_TRUE(mb.put(n));
    // A failed ASSERT_TRUE returns from seed() alone, so the calling test would run on over a
    // half-filled metabase; the failure is still recorded.
    ASSERT_TRUE(mb.save());
  }
  // Reads the direct children only, in document order, so comparing the result checks both the
  // flat layout of an export and the order of its nodes.
  static std::vector<std::string> paths(xml_item_c* node) {
    std::vector<std::string> out;
    for (xml_item_c* i = node->first_child_item(); i; i = i->next_sibling_item()) out.push_back(i->attribute_text("path"));
    return out;
  }
};

}  // namespace

TEST_F(iis_support_test, enumeration_and_site_state) {
  seed();
  iis_info_c info(false);
  ASSERT_TRUE(info.init_ids()) << info.error_text();
  // The application under site 1 is not listed as a site, and the FTP site comes after the web
  // sites.
  EXPECT_EQ(info.sites(), (std::vector<std::string>{"/LM/W3SVC/1", "/LM/W3SVC/2", "/LM/MSFTPSVC/3"}));
  // Pool D counts too: the enumerator takes pools from the metabase, not from the sites that use
  // them.
  EXPECT_EQ(info.app_pools().size(), 4u);

  utl_stream_c error;
  // ServerState "2" answers as running and "4" as not running; the stop below must change what the
  // same query says of site 1.
  EXPECT_TRUE(iis_mng_c::is_iis_site_running("/LM/W3SVC/1", error));
  EXPECT_FALSE(iis_mng_c::is_iis_site_running("/LM/W3SVC/2", error));
  EXPECT_TRUE(iis_mng_c::iis_site_stop("/LM/W3SVC/1", error));
  EXPECT_FALSE(iis_mng_c::is_iis_site_running("/LM/W3SVC/1", error));
  EXPECT_EQ(loaded().find("/LM/W3SVC/1")->keys.at("AppPoolId"), "A");  // the rest of the site stays
  utl_stream_c missing;
  EXPECT_FALSE(iis_mng_c::iis_site_stop("/LM/W3SVC/9", missing));
  EXPECT_NE(std::string(missing.c_str() ? missing.c_str() : "").find("IIS://localhost/W3SVC/9"), std::string::npos);
}

TEST_F(iis_support_test, export_takes_the_listed_sites_and_their_pools) {
  seed();
  iis_auto_config_c config;
  // The first argument names the host to read from, the second the host to write to; null leaves
  // that side unset.
  ASSERT_TRUE(config.init("localhost", nullptr));
  xml_item_c root("ROOTNODE");
  std::vector<std::string> pools;
  ASSERT_TRUE(config.sites_to_node_xml(&root, {"/LM/W3SVC/1", "/LM/MSFTPSVC/3"}, pools));
  EXPECT_STREQ(root.attribute_text("version"), iis_auto_config_c::node_form_version);
  // Pool A comes from site 1 itself and C from the application below it. The FTP site adds none,
  // and B and D stay out because no listed site uses them.
  EXPECT_EQ(pools, (std::vector<std::string>{"/LM/W3SVC/AppPools/A", "/LM/W3SVC/AppPools/C"}));
  EXPECT_EQ(paths(&root), (std::vector<std::string>{"/LM/W3SVC/1", "/LM/W3SVC/1/ROOT/app", "/LM/MSFTPSVC/3",
                                                    "/LM/W3SVC/AppPools/A", "/LM/W3SVC/AppPools/C"}));
  xml_item_c none("ROOTNODE");
  EXPECT_FALSE(config.sites_to_node_xml(&none, {"/LM/W3SVC/9"}, pools));
  iis_auto_config_c remote;
  EXPECT_FALSE(remote.init("other-host", nullptr));
  // After a refused init() even an empty site list fails, so the false comes from the missing
  // source and not from a site that was not found.
  EXPECT_FALSE(remote.sites_to_node_xml(&none, {}, pools));
}

TEST_F(iis_support_test, import_writes_sites_and_pools_but_skipped_ones) {
  seed();
  iis_auto_config_c source;
  ASSERT_TRUE(source.init("localhost", nullptr));
  xml_item_c root("ROOTNODE");
  std::vector<std::string> pools;
  ASSERT_TRUE(source.sites_to_node_xml(&root, {"/LM/W3SVC/1", "/LM/W3SVC/2"}, pools));
  // A forged node outside any site or pool.
  auto* forged = new xml_item_c("node");
  forged->set_attribute("path", "/LM/W3SVC/Filters");
  forged->set_attribute("class", "IIsFilters");
  xml_tree_attach(forged, &root);

  iis::metabase_c empty;
  // The same host plays both sides. Without this overwrite the seeded sites would still be there
  // and the checks below would pass even if the import wrote nothing.
  ASSERT_TRUE(empty.save());  // the replica's IIS before
  iis_auto_config_c destination;
  ASSERT_TRUE(destination.init(nullptr, "localhost"));
  // The list names what to leave out: site 2 and pool B are in the tree but must not be written.
  // The forged node is passed over without turning the result into an error.
  EXPECT_EQ(destination._set_all_keys(&root, {"/LM/W3SVC/2", "/LM/W3SVC/AppPools/B"}), 0);
  iis::metabase_c mb = loaded();
  EXPECT_EQ(mb.sites(), (std::vector<std::string>{"/LM/W3SVC/1"}));
  EXPECT_EQ(mb.pools(), (std::vector<std::string>{"/LM/W3SVC/AppPools/A", "/LM/W3SVC/AppPools/C"}));
  ASSERT_NE(mb.find("/LM/W3SVC/1/ROOT/app"), nullptr);
  EXPECT_EQ(mb.find("/LM/W3SVC/1/ROOT/app")->keys.at("AppPoolId"), "C");
  EXPECT_EQ(mb.find("/LM/W3SVC/Filters"), nullptr);
  EXPECT_NE(source._set_all_keys(&root, {}), 0);  // no destination
}
