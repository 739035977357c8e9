// The replica's deletions before an IIS configuration apply: which ids go,
// which ids are a site's or a pool's, and the deletion through ADSI.
#include "scenario_services/iis_meta_delete.h"

#include <gtest/gtest.h>

#include "application_discovery/iis_meta_stat.h"
#include "host_root_fixture.h"
#include "iis/metabase.h"

namespace {

using iis_meta_delete_test = host_root_fixture;

void seed() {
  iis::metabase_c mb;
  for (const iis::node_s& n : std::vector<iis::node_s>{{"/LM/W3SVC", "IIsWebService", {}},
                                                       {"/LM/W3SVC/1", "IIsWebServer", {}},
                                                       {"/LM/W3SVC/2", "IIsWebServer", {}},
                                                       {"/LM/W3SVC/3", "IIsWebServer", {}},
                                                       {"/LM/MSFTPSVC", "IIsFtpService", {}},
                                                       {"/LM/MSFTPSVC/4", "IIsFtpServer", {}},
                                                       {"/LM/W3SVC/AppPools", "IIsApplicationPools", {}},
                                                       {"/LM/W3SVC/AppPools/A", "IIsApplicationPool", {}},
                                                       {"/LM/W3SVC/AppPools/B", "IIsApplicationPool", {}}})
    ASSERT_TRUE(mb.put(n));
  ASSERT_TRUE(mb.save());
}

iis::metabase_c loaded() {
  iis::metabase_c mb;
  EXPECT_TRUE(mb.load(nullptr));
  return mb;
}

}  // namespace

TEST(iis_meta_ids, only_site_and_pool_ids_name_what_is_deleted) {
  const struct {
    std::string id;
    const char* site;  // "service class name", null: not a site's
    const char* pool;  // the pool's name, null: not a pool's
  } cases[] = {
      {"/LM/W3SVC/1", "W3SVC IIsWebServer 1", nullptr},
      {"/LM/msftpsvc/12", "msftpsvc IIsFtpServer 12", nullptr},
      {"//LM//SMTPSVC/3/", "SMTPSVC IIsSmtpServer 3", nullptr},
      {"/LM/NNTPSVC/4", "NNTPSVC IIsNntpServer 4", nullptr},
      {"/LM/OTHER/1", nullptr, nullptr},
      {"/LM/W3SVC/1/ROOT", nullptr, nullptr},
      {"/XX/W3SVC/1", nullptr, nullptr},
      {"/LM/W3SVC/one", nullptr, nullptr},
      {"/LM/W3SVC/AppPools/A", nullptr, "A"},
      {"/lm/w3svc/apppools/Pool 2", nullptr, "Pool 2"},
      {"/LM/W3SVC/AppPools/", nullptr, nullptr},
      {"/LM/W3SVC/AppPools/A/B", nullptr, nullptr},
      {"/LM/W3SVC/AppPools/..", nullptr, nullptr},
      {"/LM/W3SVC/AppPoolsXA", nullptr, nullptr},  // 19 characters cut from it would name pool "A"
      {"/LM/MSFTPSVC/AppPools/A", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string service, cls, name;
    const bool site = iis_meta_n::site_deletion_parts(c.id, &service, &cls, &name);
    EXPECT_EQ(site, c.site != nullptr) << c.id;
    if (site && c.site) {
      EXPECT_EQ(service + " " + cls + " " + name, c.site) << c.id;
    }
    std::string pool;
    const bool is_pool = iis_meta_n::pool_deletion_name(c.id, &pool);
    EXPECT_EQ(is_pool, c.pool != nullptr) << c.id;
    if (is_pool && c.pool) {
      EXPECT_EQ(pool, c.pool) << c.id;
    }
  }
}

TEST(iis_meta_ids, wide_text_never_passes_its_buffer) {
  char16_t buffer[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(iis_meta_n::multibyte_to_wide_cp("abc", buffer, 4), buffer);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(iis_meta_n::multibyte_to_wide_cp("\xc3\xa9t\xc3\xa9", buffer, 4), buffer);  // two bytes a character
  EXPECT_EQ(std::u16string(buffer), u"\u00e9t\u00e9");
  char16_t small[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(iis_meta_n::multibyte_to_wide_cp("abcd", small, 4), nullptr);
  EXPECT_EQ(small[3], u'x');
  EXPECT_EQ(iis_meta_n::multibyte_to_wide_cp(nullptr, buffer, 4), nullptr);
  EXPECT_EQ(iis_meta_n::multibyte_to_wide_cp("a", nullptr, 4), nullptr);
}

TEST_F(iis_meta_delete_test, dropped_objects_that_were_protected_go_but_skipped_ones) {
  iis_meta_stat_c old_state, new_state;
  old_state.get_sites_status() = {{"/LM/W3SVC/1", true}, {"/LM/W3SVC/2", true}, {"/LM/W3SVC/3", false},
                                  {"/LM/W3SVC/5", true}};
  old_state.get_app_pools_status() = {{"/LM/W3SVC/AppPools/A", true}, {"/LM/W3SVC/AppPools/B", false}};
  new_state.get_sites_status() = {{"/LM/W3SVC/1", false}};  // present, now unchecked: stays
  std::vector<std::string> sites{"stale"}, pools;
  EXPECT_TRUE(iis_meta_n::get_objects_to_be_deleted(old_state, new_state, sites, pools, {"/LM/W3SVC/5"}));
  EXPECT_EQ(sites, (std::vector<std::string>{"/LM/W3SVC/2"}));
  EXPECT_EQ(pools, (std::vector<std::string>{"/LM/W3SVC/AppPools/A"}));
}

TEST_F(iis_meta_delete_test, deletion_through_adsi) {
  seed();
  // A malformed id ends the site deletions; what came before it is gone.
  EXPECT_FALSE(iis_meta_n::delete_sites({"/LM/W3SVC/2", "/LM/W3SVC/../x", "/LM/W3SVC/3"}));
  EXPECT_EQ(loaded().sites(), (std::vector<std::string>{"/LM/W3SVC/1", "/LM/W3SVC/3", "/LM/MSFTPSVC/4"}));
  EXPECT_FALSE(iis_meta_n::delete_sites({"/LM/W3SVC/9", "/LM/W3SVC/3"}));  // a missing site too
  EXPECT_TRUE(iis_meta_n::delete_sites({"/LM/MSFTPSVC/4", "/LM/W3SVC/3"}));
  EXPECT_EQ(loaded().sites(), (std::vector<std::string>{"/LM/W3SVC/1"}));

  // Pools: each that can be, never one a forged id names.
  EXPECT_TRUE(iis_meta_n::delete_pools({"/LM/W3SVC/AppPoolsXA", "/LM/W3SVC/AppPools/X", "/lm/w3svc/apppools/B"}));
  EXPECT_EQ(loaded().pools(), (std::vector<std::string>{"/LM/W3SVC/AppPools/A"}));
  iis::metabase_c none;
  ASSERT_TRUE(none.save());
  EXPECT_FALSE(iis_meta_n::delete_pools({"/LM/W3SVC/AppPools/A"}));  // no pools' container
}
