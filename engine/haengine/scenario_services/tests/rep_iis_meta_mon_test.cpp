// The master's IIS configuration dump: which sites go into "meta.xml", which
// pools with them, and when the file is written again.
#include "scenario_services/rep_iis_meta_mon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "application_discovery/iis_meta_stat.h"
#include "host_root_fixture.h"
#include "iis/metabase.h"
#include "platform/host_root.h"
#include "utl/xml_item.h"

namespace {

// Sites 1 and 2 on pools A and B, site 3 (new to the scenario) on pool C, FTP
// site 4, and pool D of no site.
void seed_sites(const std::string& comment = "shop") {
  iis::metabase_c mb;
  for (const iis::node_s& n : std::vector<iis::node_s>{
           {"/LM/W3SVC/1", "IIsWebServer", {{"AppPoolId", "A"}, {"ServerComment", comment}}},
           {"/LM/W3SVC/2", "IIsWebServer", {{"AppPoolId", "B"}}},
           {"/LM/W3SVC/3", "IIsWebServer", {{"AppPoolId", "C"}}},
           {"/LM/MSFTPSVC/4", "IIsFtpServer", {}},
           {"/LM/W3SVC/AppPools/A", "IIsApplicationPool", {}},
           {"/LM/W3SVC/AppPools/B", "IIsApplicationPool", {}},
           {"/LM/W3SVC/AppPools/C", "IIsApplicationPool", {}},
           {"/LM/W3SVC/AppPools/D", "IIsApplicationPool", {}}})
    ASSERT_TRUE(mb.put(n));
  ASSERT_TRUE(mb.save());
}

std::vector<std::string> checked(const std::vector<iis_meta_stat_c::record_s>& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    if (r.checked) out.push_back(r.id);
  return out;
}

class iis_meta_dump_test : public host_root_fixture {
 protected:
  std::string folder() const { return _root + "/meta"; }
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(plat::make_dirs(folder()));
  }
  // The meta file's change time in nanoseconds; 0 when it is not there.
  long long written() const {
    struct stat st {};
    if (::stat((folder() + "/meta.xml").c_str(), &st) != 0) return 0;
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  }
  void forget_file() { ::unlink((folder() + "/meta.xml").c_str()); }
};

}  // namespace

TEST_F(iis_meta_dump_test, protected_excluded_and_new_sites) {
  seed_sites();
  const struct {
    const char* name;
    std::vector<std::string> protected_sites, excluded;
    bool include_new;
    std::vector<std::string> sites, pools;
  } cases[] = {
      {"listed only", {"/LM/W3SVC/1"}, {"/LM/W3SVC/2"}, false, {"/LM/W3SVC/1"}, {"/LM/W3SVC/AppPools/A"}},
      {"new ones too", {"/LM/W3SVC/1"}, {"/LM/W3SVC/2"}, true, {"/LM/W3SVC/1", "/LM/W3SVC/3", "/LM/MSFTPSVC/4"},
       {"/LM/W3SVC/AppPools/A", "/LM/W3SVC/AppPools/C"}},
      {"nothing listed", {}, {}, false, {}, {}},
      {"a listed site the host lacks", {"/LM/W3SVC/9", "/LM/W3SVC/2"}, {}, false, {"/LM/W3SVC/2"},
       {"/LM/W3SVC/AppPools/B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rep_iis_meta_dump_c dump(folder());
    dump.set_protection_info(c.protected_sites, c.excluded, c.include_new);
    iis_meta_stat_c state;
    ASSERT_TRUE(dump.dump_iis_meta(state));
    EXPECT_EQ(state.get_sites_status().size(), 4u);  // every site of the host, checked or not
    EXPECT_EQ(state.get_app_pools_status().size(), 4u);
    EXPECT_EQ(checked(state.get_sites_status()), c.sites);
    EXPECT_EQ(checked(state.get_app_pools_status()), c.pools);
    // The sites' keys, their pools' keys, then the IIS 7 part.
    std::vector<std::string> exported;
    xml_item_c* last = nullptr;
    for (xml_item_c* i = state.get_meta_node()->first_child_item(); i; i = i->next_sibling_item()) {
      last = i;
      if (!i->name_equals("MDKey")) continue;
      std::string path = i->attribute_text("MDPath");
      ASSERT_EQ(path.back(), '/');
      path.pop_back();
      exported.push_back(path);
    }
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->name(), "Extend");
    std::vector<std::string> expected = c.sites;
    expected.insert(expected.end(), c.pools.begin(), c.pools.end());
    EXPECT_EQ(exported, expected);
  }
}

TEST_F(iis_meta_dump_test, the_file_is_written_when_the_configuration_changed) {
  seed_sites();
  rep_iis_meta_dump_c dump(folder());
  dump.set_protection_info({"/LM/W3SVC/1"}, {}, false);
  EXPECT_EQ(dump.get_meta_stat_copy(), nullptr);
  // With the last state asked for but none yet: a fresh dump.
  ASSERT_TRUE(dump.dump_iis_meta(true));
  ASSERT_NE(written(), 0);
  iis_meta_stat_c file;
  ASSERT_TRUE(file.load_from_file(dump.meta_file().c_str()));
  EXPECT_EQ(checked(file.get_sites_status()), (std::vector<std::string>{"/LM/W3SVC/1"}));

  // Unchanged, or only the pools of the host changed: nothing written.
  forget_file();
  ASSERT_TRUE(dump.dump_iis_meta(false));
  EXPECT_EQ(written(), 0);
  iis::metabase_c mb;
  ASSERT_TRUE(mb.load(nullptr));
  ASSERT_TRUE(mb.erase("/LM/W3SVC/AppPools/D"));
  ASSERT_TRUE(mb.save());
  ASSERT_TRUE(dump.dump_iis_meta(false));
  EXPECT_EQ(written(), 0);
  // The last state again on request.
  ASSERT_TRUE(dump.dump_iis_meta(true));
  EXPECT_NE(written(), 0);

  // A protected site's configuration changed: written.
  forget_file();
  seed_sites("shop, new text");
  ASSERT_TRUE(dump.dump_iis_meta(false));
  ASSERT_TRUE(file.load_from_file(dump.meta_file().c_str()));
  std::unique_ptr<iis_meta_stat_c> last(dump.get_meta_stat_copy());
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->equal_to(file));

  // The local IIS unreadable: the dump fails and the last state stays.
  std::ofstream(_root + "/iis/metabase.xml") << "<broken";
  EXPECT_FALSE(dump.dump_iis_meta(false));
  last.reset(dump.get_meta_stat_copy());
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->equal_to(file));
}
