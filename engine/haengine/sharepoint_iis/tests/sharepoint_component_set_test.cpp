// The SharePoint component set of a server's roles: its members from the
// services record, the order they are visited in, the start after a
// fail-over as the tools and the farm see it, and the components' settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sharepoint_iis/sharepoint_service_component.h"
#include "sp_component_world.h"
#include "utl/xml_document.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

const std::string spcs_bdc = "Microsoft.SharePoint.BusinessData.SharedService.BdcServiceInstance";
const std::string spcs_profile = "Microsoft.Office.Server.Administration.UserProfileServiceInstance";
const std::string spcs_topology = "Microsoft.SharePoint.SPTopologyWebServiceInstance";
// Must stand above the names built from it: objects in one source file are initialized from top to
// bottom.
const std::string spcs_level = "service_component::sharepoint_service_component::";
const std::string spcs_token = spcs_level + "sharepoint_securitytoken_compnt";
const std::string spcs_osearch = spcs_level + "sharepoint_osearch_compnt";
const std::string spcs_balancer = "Microsoft.Office.Server.Conversions.LoadBalancerServiceInstance";
const std::string spcs_wa_web = "Microsoft.Office.Server.WebAnalytics.Administration.WebAnalyticsWebServiceInstance";
const std::string spcs_spsearch = spcs_level + "sharepoint_spsearch_compnt";
const std::string spcs_admin = spcs_level + "sharepoint_central_admin_compnt";
const std::string spcs_web = spcs_level + "sharepoint_websrvc_compnt";
const std::string spcs_srch_admin = "Microsoft.Office.Server.Search.Administration.SearchAdministrationWebService";
const std::string spcs_wa_data = "Microsoft.Office.Server.WebAnalytics.Administration.WebAnalyticsServiceInstance";
const std::string spcs_query =
    "Microsoft.Office.Server.Search.Administration.SeacrhQueryAndSiteSettingsServiceInstance";
const std::string spcs_visio = "Microsoft.Office.Visio.Server.Administration.VisioGraphicsServiceInstance";
const std::string spcs_excel = "Microsoft.Office.Excel.Server.MossHost.ExcelServerWebServiceInstance";
const std::string spcs_usercode = "Microsoft.SharePoint.Administration.SPUserCodeServiceInstance";
const std::string spcs_launcher = "Microsoft.Office.Server.Conversions.LauncherServiceInstance";
const std::string spcs_jobs = "Microsoft.Office.Server.Administration.OfficeServerServiceInstance";

using spcs_names = std::vector<std::string>;

// The text as a tree; its root is the element.
struct spcs_tree_s {
  // EXPECT_TRUE and not ASSERT_TRUE, because the latter returns from the function, which a
  // constructor does not allow. The document is gone when the constructor ends; the tree is what
  // the tests go on using.
  explicit spcs_tree_s(const std::string& text) {
    xml_document_c doc;
    EXPECT_TRUE(doc.load_from_str(text.c_str(), false, true)) << text;
    tree.from_document(doc);
  }
  xml_item_c* root() const { return tree.root(); }
  xml_tree_c tree;
};

class sp_component_set : public sp_component_impl {
 protected:
  // The members of a set built from this "service" element.
  spcs_names members(const std::string& service) {
    // Declared before the set, so it is destroyed after it and the tree and item pointers handed
    // over stay valid for the set's whole life.
    spcs_tree_s t(service);
    sharepoint_srvccompnt_composite_c set(&t.tree, t.root(), "web01");
    return set.member_names();
  }
};

// The topology and token services are members whatever the mark says: 0, no mark, and 99999999999,
// which does not fit in 32 bits, all give just these two. A mark of 6 is 2 + 4 and adds the web
// service (2) and central administration (4). Search elements match in any case, unknown elements
// are ignored, and a repeated element gives a repeated member.
TEST_F(sp_component_set, members_from_the_services_record) {
  const struct {
    std::string service;
    spcs_names names;
  } cases[] = {
      {"<service role_mark=\"0\"/>", {spcs_topology, spcs_token}},
      {"<service/>", {spcs_topology, spcs_token}},
      {"<service role_mark=\"99999999999\"/>", {spcs_topology, spcs_token}},
      {"<service role_mark=\"6\"/>", {spcs_topology, spcs_token, spcs_admin, spcs_web}},
      {"<service role_mark=\"0\"><OSearch role=\"Index\"/><other/><spsearch/></service>",
       {spcs_topology, spcs_token, spcs_osearch, spcs_spsearch}},
      {"<service><osearch/><osearch/></service>", {spcs_topology, spcs_token, spcs_osearch, spcs_osearch}},
      // Every bit and both searches: the buckets' order of the names.
      {"<service role_mark=\"4294967295\"><osearch/><spsearch/></service>",
       {spcs_bdc, spcs_profile, spcs_topology, spcs_token, spcs_osearch, spcs_balancer, spcs_wa_web, spcs_spsearch,
        spcs_admin, spcs_web, spcs_srch_admin, spcs_wa_data, spcs_query, spcs_visio, spcs_excel, spcs_usercode,
        spcs_launcher, spcs_jobs}},
  };
  for (const auto& c : cases) EXPECT_EQ(members(c.service), c.names) << c.service;
}

// Built from a mask alone, the set does not get the topology and token services that the record's
// form adds. An unmatched bit is dropped without an error, and starting an empty set succeeds.
TEST_F(sp_component_set, mask_set_has_only_the_bits_with_a_create_function) {
  for (uint32_t mask : {1u, 16u, 524288u}) {
    sharepoint_srvccompnt_composite_c set(mask);
    EXPECT_TRUE(set.member_names().empty()) << mask;
    utl_stream_c error;
    EXPECT_TRUE(set.start(error));
  }
  sharepoint_srvccompnt_composite_c set(2 | 1024 | 524288);
  // Bit 1024 gives the token service and bit 2 the web service. The token service comes first, so
  // the order does not follow the size of the bits.
  EXPECT_EQ(set.member_names(), (spcs_names{spcs_token, spcs_web}));
  EXPECT_EQ(set.name(), "service_component");
}

// Role 0 on a 2010 host: both stopped (nothing to do), then the topology
// service and the security token service provisioned in the farm.
TEST_F(sp_component_set, start_after_failover_on_role_zero) {
  // The version has to be in the registry before the start; without one the members fail with
  // no_impl_text, as in the test after this one.
  installed("14.0");
  spcs_tree_s t("<service role_mark=\"0\"/>");
  service_component_manager_c manager(&t.tree, t.root(), "web01", 0);
  // Removes what earlier calls logged, so the comparison below sees only the provisionings of this
  // start.
  std::filesystem::remove(plat::host_path("spfarm/complus.log"));
  utl_stream_c error;
  EXPECT_TRUE(manager.start_after_failover(error)) << error.c_str();
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut. The
  // topology service is provisioned under the machine's real name, not under the "web01" given to
  // the manager.
  char host[100] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(farm_provisions(),
            "ProvisionServiceInstance " + std::string(host) + " " + spcs_topology + "\nConfigSecurityTokenInstance WEB01\n");
  EXPECT_EQ(argv("stsadm.exe"), "");
  // A successful start does not make the manager report itself alive.
  EXPECT_FALSE(manager.is_alive());
  // Only the last argument differs from the manager above, and with 1 in place of 0 the start is
  // refused.
  service_component_manager_c none(&t.tree, t.root(), "web01", 1);
  EXPECT_FALSE(none.start_after_failover(error));
}

TEST_F(sp_component_set, members_fail_without_sharepoint_and_start_still_answers_true) {
  // Bit 2 is the web service and 64 the Excel service; no version is installed here, so neither
  // has an implementation to call.
  sharepoint_srvccompnt_composite_c set(2 | 64);
  utl_stream_c error;
  // The answer is true although both members failed, so a caller learns of it only from the error
  // text or from failures().
  EXPECT_TRUE(set.start(error));
  // Each member's failure is handed on.
  EXPECT_EQ(std::string(error.c_str()),
            std::string(sharepoint_component_impl_c::no_impl_text) + "\n" + sharepoint_component_impl_c::no_impl_text);
  EXPECT_EQ(set.failures(), (spcs_names{spcs_web + ": " + sharepoint_component_impl_c::no_impl_text,
                                         spcs_excel + ": " + sharepoint_component_impl_c::no_impl_text}));
  // Unlike start(), provision() passes the failure on in its result. The list is not cleared
  // between calls: the two entries from the start remain and this call adds one, making three.
  EXPECT_FALSE(set.provision(error));
  EXPECT_EQ(set.failures().size(), 3u);
  sharepoint_excel_compnt_c excel;
  // A fresh stream, since the first already holds the set's messages and the comparison is for the
  // exact text.
  utl_stream_c excel_error;
  // Called directly, the member does answer false; it is the set's start() that does not hand this
  // on.
  EXPECT_FALSE(excel.start(excel_error));
  EXPECT_STREQ(excel_error.c_str(), sharepoint_component_impl_c::no_impl_text);
}

TEST_F(sp_component_set, compare_lists_the_members_in_order) {
  spcs_tree_s t("<service/>");
  sharepoint_srvccompnt_composite_c set(&t.tree, t.root(), "web01");
  // A null argument is accepted, and the text is built from the set's own members. The match is
  // exact, so an empty node must keep its separate closing tag.
  EXPECT_EQ(set.compare(nullptr), "<?xml version=\"1.0\" encoding=\"utf-8\"?><root><node namespace=\"" + spcs_topology +
                                      "\"></node><node namespace=\"" + spcs_token + "\"></node></root>");
}

// Values match in any case: "indexquery" gives role 2 and "maximum" level 5. An unknown role ends
// the reading, so "Crawler" leaves the level at 0 and the mail empty although both are given. A
// missing role does not, and an unknown level such as "Fast" gives 0 while the mail is still
// taken.
TEST_F(sp_component_set, office_search_settings_from_its_element) {
  const struct {
    const char* element;
    int32_t role, perf;
    const char* mail;
  } cases[] = {
      {"<osearch role=\"indexquery\" perf_level=\"maximum\" contact_mail=\"a@b\"/>", 2, 5, "a@b"},
      {"<osearch role=\"Crawler\" perf_level=\"Maximum\" contact_mail=\"a@b\"/>", 0, 0, ""},
      {"<osearch perf_level=\"Fast\" contact_mail=\"a@b\"/>", 0, 0, "a@b"},
      {"<osearch role=\"Query\" perf_level=\"Reduced\"/>", 1, 1, ""},
  };
  for (const auto& c : cases) {
    spcs_tree_s t(c.element);
    component_params_c params;
    // The create function finds its inputs by these names, and the lookup tells case, so they must
    // be spelled exactly so.
    params.append("xml_tree_c", &t.tree);
    params.append("xml_item_c", t.root());
    // The caller owns the new component; the unique_ptr deletes it at the end of each pass, before
    // the parameters and the tree go.
    std::unique_ptr<service_component_c> made(sharepoint_osearch_compnt_c::create_instance(&params));
    auto* o = static_cast<sharepoint_osearch_compnt_c*>(made.get());
    EXPECT_EQ(o->_role, c.role) << c.element;
    EXPECT_EQ(o->_perf_level, c.perf) << c.element;
    EXPECT_STREQ(o->_contact_mail.c_str(), c.mail) << c.element;
  }
  // Null parameters are allowed: the component is still made and knows its name.
  std::unique_ptr<service_component_c> bare(sharepoint_osearch_compnt_c::create_instance(nullptr));
  EXPECT_EQ(bare->name(), spcs_osearch);
}

}  // namespace
