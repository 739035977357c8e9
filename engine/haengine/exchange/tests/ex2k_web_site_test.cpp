// The Exchange administration web site of this host over the host's IIS
// stand-in (an IIS 6 metabase): the first running site holding the Exadmin
// directory gives its bindings, secure ones marked.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "exchange/ex2k_info.h"
#include "host_root_fixture.h"
#include "iis/metabase.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "reg_value_fixture.h"

namespace {

typedef std::vector<std::pair<std::string, uint16_t>> exch_bindings_t;

class ex2k_web_site_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(plat::host_path("iis"));
    const uint32_t major = 6, minor = 0;
    ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MajorVersion", plat::REG_DWORD, &major, 4));
    ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MinorVersion", plat::REG_DWORD, &minor, 4));
  }
  static void metabase(const std::vector<iis::node_s>& nodes) {
    iis::metabase_c mb;
    for (const iis::node_s& n : nodes) ASSERT_TRUE(mb.put(n)) << n.path;
    ASSERT_TRUE(mb.save());
  }
  // A web site with its root and, when asked, the Exadmin directory.
  static std::vector<iis::node_s> site(int id, const char* state, bool exadmin, const char* plain,
                                       const char* secure) {
    const std::string at = "/LM/W3SVC/" + std::to_string(id);
    std::vector<iis::node_s> out{{at,
                                  "IIsWebServer",
                                  {{"ServerComment", "site" + std::to_string(id)},
                                   {"ServerState", state},
                                   {"ServerBindings", plain},
                                   {"SecureBindings", secure}}},
                                 {at + "/ROOT", "IIsWebVirtualDir", {{"Path", "C:\\www"}}}};
    if (exadmin) out.push_back({at + "/ROOT/Exadmin", "IIsWebVirtualDir", {{"Path", "C:\\exadmin"}}});
    return out;
  }
};

}  // namespace

TEST_F(ex2k_web_site_test, the_first_running_exadmin_site_gives_its_bindings) {
  const struct {
    const char* name;
    std::vector<std::vector<iis::node_s>> sites;
    exch_bindings_t bindings;
  } cases[] = {
      // Site 1 runs without the directory; site 2 is the one, site 3 comes too late.
      {"second site",
       {site(1, "2", false, ":81:", ""), site(2, "2", true, ":80:\n10.0.0.1:8080:mail.example", ":443:"),
        site(3, "2", true, ":90:", "")},
       {{"80", 0}, {"8080", 0}, {"443", u's'}}},
      // A stopped site with the directory is passed over.
      {"stopped first", {site(1, "4", true, ":81:", ""), site(2, "2", true, ":82:", "")}, {{"82", 0}}},
      {"only stopped", {site(1, "4", true, ":81:", "")}, {}},
      {"no exadmin", {site(1, "2", false, ":81:", ":444:")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<iis::node_s> nodes{{"/LM/W3SVC", "IIsWebService", {}}};
    for (const auto& s : c.sites) nodes.insert(nodes.end(), s.begin(), s.end());
    metabase(nodes);
    ex2k_ad_info_c info;
    info.web_site_bindings.emplace_back("stale", 0);
    info._clear();
    info.get_web_site();
    EXPECT_EQ(info.web_site_bindings, c.bindings);
  }
}

TEST_F(ex2k_web_site_test, a_host_without_iis_has_no_bindings) {
  ex2k_ad_info_c info;
  info.get_web_site();
  EXPECT_TRUE(info.web_site_bindings.empty());
}
