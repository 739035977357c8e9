// The scenario statistics prepared for a run, their children, copy,
// comparison and the lock order under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "mtk/mix.h"
#include "platform/host_root.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_file.h"
#include "stats/journal_stats.h"
#include "stats/sync_stats.h"
#include "trace_capture_scope.h"
#include "transport/zknet_stats.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/xml_item.h"

using ha_test::repl_node;
using ha_test::root_dir;

namespace {

std::vector<std::string> child_names(xml_item_c& item) {
  std::vector<std::string> out;
  for (xml_item_c* c = item.first_child_item(); c; c = c->next_sibling_item()) out.push_back(c->name());
  return out;
}

xml_item_c* child(xml_item_c& item, const char* name) {
  for (xml_item_c* c = item.first_child_item(); c; c = c->next_sibling_item())
    if (c->name_equals(name)) return c;
  return nullptr;
}

}  // namespace

namespace {

// Journal statistics whose XML cannot be written.
class unwritable_journal_c : public base_journal_stats_c {
 public:
  bool to_xml(xml_item_c*) override { return false; }
};

class ScenarioStatsRun : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    // Master 1 with the replicas 2 and 3; 3 has its own replica 4.
    const std::string hosts = repl_node(1, root_dir("C:/a", "1") + root_dir("C:/b", "2"),
                                        repl_node(2, root_dir("D:/a", "1") + root_dir("D:/b", "2")) +
                                            repl_node(3, root_dir("E:/a", "1") + root_dir("E:/b", "2"),
                                                      repl_node(4, root_dir("F:/a", "1") + root_dir("F:/b", "2"))),
                                        "master-host");
    auto* tree = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(tree->load_from_text(ha_test::scenario_file({.id = 12, .signature = "4242"}, "", hosts).c_str()));
    conf = std::make_unique<scenario_conf_c>(tree);
    conf->_build_host_tree(nullptr);
    conf->set_header(1, 0, 1, false);
  }
  void TearDown() override {
    conf.reset();
    scenario_conf_env().index_tables = nullptr;
    host_root_fixture::TearDown();
  }
  std::unique_ptr<scenario_conf_c> conf;
};

}  // namespace

TEST_F(ScenarioStatsRun, InitOnTheMasterWritesItsReplicasInThePartsOrder) {
  scenario_stats_c stats(12, 1);
  stats.init(conf.get(), new base_journal_stats_c(conf.get(), 1), "16.5.7.4795");
  EXPECT_EQ(stats.get_curr_conf_mode(), 1u);
  EXPECT_EQ(stats.get_conf_signature(), 4242u);
  EXPECT_EQ(stats.master_host_name(), "master-host");
  EXPECT_EQ(stats.version(), "16.5.7.4795");
  ASSERT_NE(stats.get_sync_stats(), nullptr);
  stats.set_state(scenario_stats_c::st_running, false);

  xml_item_c item("Stats");
  ASSERT_TRUE(stats.to_xml(&item));
  EXPECT_EQ(child_names(item),
            (std::vector<std::string>{"JrnlStats", "Rcv", "Kids", "Spool", "SyncSt", "SysInf"}));
  std::vector<long long> kids;
  for (xml_item_c* snd = child(item, "Kids")->first_child_item(); snd; snd = snd->next_sibling_item()) {
    EXPECT_TRUE(snd->name_equals("Snd"));
    kids.push_back(snd->find_attribute("KidId")->as_int64());
  }
  EXPECT_EQ(kids, (std::vector<long long>{2, 3}));
  EXPECT_STREQ(item.attribute_text("master_host_name"), "master-host");

  // What to_xml wrote reads back equal.
  scenario_stats_c read(12, 1);
  ASSERT_TRUE(read.from_xml(&item));
  EXPECT_TRUE(read.is_equal(&stats, false));
  EXPECT_TRUE(stats.is_equal(&read, false));
  scenario_stats_c built(&item);
  EXPECT_TRUE(built.is_equal(&stats, false));
  read.set_session_id(read.get_session_id());
  read.set_timestamp(99);
  EXPECT_FALSE(read.is_equal(&stats, false));

  // The walk over the replicas' network statistics. A replica's link starts
  // unconnected: nothing has reached it yet.
  uint64_t kid = 0;
  std::vector<uint64_t> walked;
  for (zknet_stats_c* s = stats.first_kid_zknet_stats(kid); s; s = stats.next_kid_zknet_stats(kid, kid)) {
    EXPECT_FALSE(s->connected);
    walked.push_back(kid);
  }
  EXPECT_EQ(walked, (std::vector<uint64_t>{2, 3}));
  // A host that is no replica of this one has no entry, and asking makes none.
  EXPECT_EQ(stats.kid_zknet_stats(2), stats.first_kid_zknet_stats(kid));
  EXPECT_EQ(stats.kid_zknet_stats(4), nullptr);
  EXPECT_EQ(stats.kid_zknet_stats(7), nullptr);
  EXPECT_EQ(scenario_stats_c(12, 1).kid_zknet_stats(2), nullptr);
  walked.clear();
  for (zknet_stats_c* s = stats.first_kid_zknet_stats(kid); s; s = stats.next_kid_zknet_stats(kid, kid))
    walked.push_back(kid);
  EXPECT_EQ(walked, (std::vector<uint64_t>{2, 3}));

  // The summary names the mode as the scenario schema does.
  const std::string info = stats.runtime_info();
  EXPECT_EQ(info.substr(info.find(" mode=")), " mode=Regular") << info;
}

// The replicas' entries keep the order of the document (and of the host tree on
// init); entries are compared pairwise in that order.
TEST_F(ScenarioStatsRun, KidsKeepTheirListOrder) {
  scenario_stats_c stats(12, 1);
  stats.init(conf.get(), new base_journal_stats_c(conf.get(), 1), "1.2.3.4");
  stats.kid_zknet_stats(3)->connected = true;
  xml_item_c item("Stats");
  ASSERT_TRUE(stats.to_xml(&item));
  // The document names replica 3 first, then a stranger, then replica 2.
  xml_item_c* kids = child(item, "Kids");
  xml_item_c* first = kids->first_child_item();
  generic_links_n::unlink(first);
  generic_links_n::link_before(first, kids, nullptr);
  auto* stranger = new xml_item_c("Rcv");
  generic_links_n::link_before(stranger, kids, first);
  scenario_stats_c read(12, 1);
  {
    trace_capture_c trace;
    ASSERT_TRUE(read.from_xml(&item));
    EXPECT_TRUE(trace.holds("Unexpected tag Rcv for kid's stats"));
  }
  uint64_t kid = 0;
  std::vector<uint64_t> walked;
  for (zknet_stats_c* s = read.first_kid_zknet_stats(kid); s; s = read.next_kid_zknet_stats(kid, kid))
    walked.push_back(kid);
  EXPECT_EQ(walked, (std::vector<uint64_t>{3, 2}));
  // The same entries in another order are not equal.
  EXPECT_FALSE(read.is_equal(&stats, false));
  xml_item_c again("Stats");
  ASSERT_TRUE(read.to_xml(&again));
  std::vector<long long> written;
  for (xml_item_c* snd = child(again, "Kids")->first_child_item(); snd; snd = snd->next_sibling_item())
    written.push_back(snd->find_attribute("KidId")->as_int64());
  EXPECT_EQ(written, (std::vector<long long>{3, 2}));
}

TEST_F(ScenarioStatsRun, InitOnAReplicaTakesItsOwnReplicas) {
  scenario_stats_c stats(12, 3);
  stats.init(conf.get(), new base_journal_stats_c(conf.get(), 3), "1.2.3.4");
  EXPECT_EQ(stats.master_host_name(), "master-host");
  EXPECT_NE(stats.parent_zknet_stats(), nullptr);
  uint64_t kid = 0;
  ASSERT_NE(stats.first_kid_zknet_stats(kid), nullptr);
  EXPECT_EQ(kid, 4u);
  EXPECT_EQ(stats.next_kid_zknet_stats(kid, kid), nullptr);
  auto holder = stats.get_sync_stats()->holder();
  ASSERT_NE(holder, nullptr);
  EXPECT_TRUE(holder->has_parent());
  EXPECT_EQ(holder->replica_count(), 1u);
  // A later init replaces the journal statistics it was given before.
  stats.init(conf.get(), new base_journal_stats_c(size_t{5}), "1.2.3.4");
  EXPECT_EQ(stats.get_journal_stats()->root_dir_count(), 5u);
}

TEST_F(ScenarioStatsRun, AJournalThatFailsToWriteLeavesOutWhatFollows) {
  scenario_stats_c stats(12, 1);
  stats.init(conf.get(), new unwritable_journal_c, "1.2.3.4");
  xml_item_c item("Stats");
  EXPECT_FALSE(stats.to_xml(&item));
  EXPECT_EQ(child_names(item), (std::vector<std::string>{"Kids"}));
}

// A copy (and so a comparison, which compares with one) reads the source as
// it is: the source keeps its marks of what changed since it was last written,
// and the copy gets every file record, not only the ten largest an XML form
// carries.
TEST_F(ScenarioStatsRun, ACopyTakesEveryRecordAndLeavesTheSourceAsItWas) {
  scenario_stats_c source(12, 1);
  source.init(conf.get(), new base_journal_stats_c(conf.get(), 1), "1.2.3.4");
  auto holder = source.get_sync_stats()->holder();
  ASSERT_NE(holder, nullptr);
  const int64_t large = synch_root_dir_stat_data_s().threshold;  // files of a record of their own
  for (int i = 0; i < 14; ++i) holder->add_found_file(0, ("C:/a/f" + std::to_string(i)).c_str(), large + i);
  holder->file_sent(2, 0, "C:/a/f3", large + 3, false);
  source.kid_zknet_stats(3)->update_traffic_data(500, false, true);
  auto marks = [](const synch_root_dir_stat_data_s& d) {
    std::string out = d.changed ? "C" : "N";
    for (const auto& f : d.files) out += f.changed ? "C" : "N";
    return out;
  };
  const std::string before = marks(*holder->get_overall_data(2, 0));
  ASSERT_EQ(holder->get_overall_data(2, 0)->files.size(), 14u);

  scenario_stats_c copy(12, 1);
  ASSERT_TRUE(copy.copy(&source));
  EXPECT_EQ(marks(*holder->get_overall_data(2, 0)), before);
  auto copied = copy.get_sync_stats()->holder();
  ASSERT_NE(copied, nullptr);
  ASSERT_EQ(copied->get_overall_data(2, 0)->files.size(), 14u);
  EXPECT_EQ(marks(*copied->get_overall_data(2, 0)), before);
  ASSERT_NE(copy.kid_zknet_stats(3), nullptr);
  EXPECT_EQ(copy.kid_zknet_stats(3)->sent_file_bytes, 500u);
  EXPECT_TRUE(copy.is_equal(&source, false));
  EXPECT_EQ(marks(*holder->get_overall_data(2, 0)), before) << "comparing changes nothing either";
}

TEST_F(ScenarioStatsRun, CopyLeavesTheCacheFiguresAndTheOutOfBandFlag) {
  scenario_stats_c source(12, 1);
  source.init(conf.get(), new base_journal_stats_c(conf.get(), 1), "1.2.3.4");
  source.set_out_of_band(true);
  source.set_cache_time(111);
  source.set_state(scenario_stats_c::st_stop, false);
  source.set_stop_reason(scenario_stats_c::sr_by_error);
  source.set_session_id(5);
  scenario_stats_c copy(12, 1);
  copy.set_cache_time(222);
  ASSERT_TRUE(copy.copy(&source));
  EXPECT_FALSE(copy.out_of_band());
  EXPECT_EQ(copy.get_cache_time(), 222);
  EXPECT_EQ(copy.get_session_id(), 5u);
  EXPECT_EQ(copy.get_stop_reason(), scenario_stats_c::sr_by_error);
  EXPECT_TRUE(copy.is_equal(&source, false));
  xml_item_c a("S"), b("S");
  ASSERT_TRUE(copy.to_xml(&a));
  EXPECT_STREQ(a.attribute_text("CacheFlag"), "12");
  // Nor the cache flag of a source read from a cache file.
  a.set_attribute("CacheFlag", 7u);
  scenario_stats_c cached(&a);
  ASSERT_TRUE(cached.to_xml(&b));
  EXPECT_STREQ(b.attribute_text("CacheFlag"), "7");
  scenario_stats_c fresh(12, 1);
  ASSERT_TRUE(fresh.copy(&cached));
  xml_item_c c("S");
  ASSERT_TRUE(fresh.to_xml(&c));
  EXPECT_STREQ(c.attribute_text("CacheFlag"), "12");

  // Another kind of statistics is refused, the receiver unchanged.
  spool_stats_c spool;
  trace_capture_c trace;
  EXPECT_FALSE(copy.copy(&spool));
  EXPECT_FALSE(copy.is_equal(&spool, false));
  EXPECT_TRUE(trace.holds("pointer of wrong type passed to scenario_stats_c::copy"));
  EXPECT_EQ(copy.get_session_id(), 5u);
}

TEST_F(ScenarioStatsRun, ClearKeepsTheObjectsOthersHold) {
  scenario_stats_c stats(12, 2);
  auto* journal = new base_journal_stats_c(conf.get(), 2);
  stats.init(conf.get(), journal, "1.2.3.4");
  auto* sync = stats.get_sync_stats();
  ASSERT_NE(sync, nullptr);
  journal->set_root_dir(0, {5, 1, 1, 1, 1, 1, 1});
  stats.clear();
  EXPECT_EQ(stats.journal_stats(), journal);
  EXPECT_EQ(journal->root_dir(0).bytes, 0u);
  EXPECT_EQ(stats.get_sync_stats(), sync);
  EXPECT_EQ(sync->holder(), nullptr);
  EXPECT_EQ(stats.parent_zknet_stats(), nullptr);
  EXPECT_EQ(stats.get_curr_conf_mode(), scenario_stats_c::no_conf_mode);
}

TEST(ScenarioStatsText, DisplayTextOfEachState) {
  const struct {
    int32_t state;
    bool first, second;
    const char* id;
  } cases[] = {{0, false, true, "IG03024"}, {0, true, false, "IG03014"}, {1, false, false, "IG03015"},
               {2, false, false, "IG03016"}, {3, false, false, "IG03017"}, {4, true, false, "IG03021"},
               {4, false, true, "IG03022"},  {5, false, false, "IG03019"}, {6, false, false, "IG03020"},
               {12, false, false, "IG03020"}};
  for (const auto& c : cases) {
    utl_stream_c out;
    out << "left over";
    scenario_stats_c::get_scenario_state(c.state, c.first, c.second, out);
    EXPECT_STREQ(out.c_str(), message_c(c.id).text()) << c.state;
    EXPECT_STRNE(out.c_str(), "") << c.id;
  }
  scenario_stats_c stats(1, 1);
  utl_stream_c info;
  stats.get_runtime_info(info);
  EXPECT_STREQ(info.c_str(), "Scen Data: state=Stop stop=Unknown released aouto mode=");
}

// The scenario statistics' lock comes before a contained object's: writers,
// readers, re-initialisation and counter updates run together.
TEST_F(ScenarioStatsRun, ConcurrentUseKeepsTheLockOrder) {
  scenario_stats_c stats(12, 1);
  stats.init(conf.get(), new base_journal_stats_c(conf.get(), 1), "1.2.3.4");
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      xml_item_c item("S");
      stats.to_xml(&item);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      stats.init(conf.get(), new base_journal_stats_c(conf.get(), 1), "1.2.3.4");
      stats.clear();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      // Counters are reached through the scenario statistics, as the data path does.
      mtk_lock_c l(&stats.lock());
      if (auto* j = stats.get_journal_stats()) j->set_ideal_stop();
      if (auto* s = stats.get_sync_stats()) s->add_sent_file(2, 0, nullptr, 1, false);
      stats.spool_stats()->increase_size(1);
    }
  });
  for (auto& t : threads) t.join();
  xml_item_c item("S");
  EXPECT_TRUE(stats.to_xml(&item));
}

TEST_F(ScenarioStatsRun, SwitchoverTimeFile) {
  std::ofstream(_root + "/haengine.cfg") << "StatCachePath = \"C:/stats\"\n";
  auto cfg = std::make_unique<cfg_file_c>();
  ASSERT_TRUE(cfg->read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
  ASSERT_TRUE(scenario_stats_c::create_sce_switchover_time_file(12, 4999));
  cfg.reset();
  const std::filesystem::path dir = _root + "/drives/C/stats/StatCache/swtime/12";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".swt");
  std::ifstream in(files[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<SwitchoverTime>"), std::string::npos) << text;
  EXPECT_NE(text.find("<Scenario ID=\"12\" Timestamp=\"4\"/>"), std::string::npos) << text;
}

// Without the setting the files go below the program's folder (its host root)
// of each switch-over: a later host root, the program's place found again,
// gets the next file, and the earlier root none.
TEST_F(ScenarioStatsRun, SwitchoverTimeFilesFollowTheProgramsPlace) {
  auto files_below = [](const std::string& root) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(root + "/StatCache/swtime/11", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  mix_n::forget_exe_dir();
  ASSERT_TRUE(scenario_stats_c::create_sce_switchover_time_file(11, 1000));
  const std::string later = _root + "/later";
  std::filesystem::create_directories(later);
  plat::set_host_root(later);
  mix_n::forget_exe_dir();
  const bool written = scenario_stats_c::create_sce_switchover_time_file(11, 2000);
  plat::set_host_root(_root);
  mix_n::forget_exe_dir();
  ASSERT_TRUE(written);
  EXPECT_EQ(files_below(later), 1u);
  EXPECT_EQ(files_below(_root), 1u);
}

// The cache's growth covers the synchronised counters of each replica record.
TEST_F(ScenarioStatsRun, GrowthOfTheSynchronisedCounters) {
  scenario_stats_c now(12, 1), before(12, 1);
  now.init(conf.get(), new base_journal_stats_c(conf.get(), 1), "1");
  before.init(conf.get(), new base_journal_stats_c(conf.get(), 1), "1");
  auto* sync_now = now.get_sync_stats();
  auto* sync_before = before.get_sync_stats();
  for (int i = 0; i < 5; ++i) sync_now->add_sent_file(2, 0, nullptr, 10, false);
  for (int i = 0; i < 2; ++i) sync_before->add_sent_file(2, 0, nullptr, 10, false);
  for (int i = 0; i < 3; ++i) sync_before->add_sent_file(3, 1, nullptr, 10, false);
  now.subtract_cached(before);
  EXPECT_EQ(sync_now->holder()->get_overall_data(2, 0)->synch_file, 3u);
  EXPECT_EQ(sync_now->holder()->get_overall_data(3, 1)->synch_file, 0u);  // shrank: 0
  EXPECT_EQ(sync_now->holder()->get_overall_data(2, 0)->completed_num_files, 5u);  // current value
}

namespace {

// A scenario of the given product, mode and flags (master 1 with replica 2).
class ScenarioStatsKinds : public ScenarioStatsRun {
 protected:
  void make(uint32_t id, uint32_t mode, uint32_t product, bool assured_recovery, const std::string& body) {
    const std::string hosts = repl_node(1, root_dir("C:/a", "1"), repl_node(2, root_dir("D:/a", "1")));
    auto* tree = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(tree->load_from_text(ha_test::scenario_file({.id = id}, body, hosts).c_str()));
    conf = std::make_unique<scenario_conf_c>(tree);
    conf->_build_host_tree(nullptr);
    conf->set_header(mode, product, 1, assured_recovery);
  }
  static std::string descendant(uint32_t id) { return ha_test::xml_data("DescendantID", std::to_string(id), "Number"); }
};

}  // namespace

TEST_F(ScenarioStatsKinds, ForwardAndBackwardHaScenariosShareOneHostRecord) {
  make(5, 1, 1, false, descendant(9));
  scenario_stats_c forward(5, 1);
  forward.init(conf.get(), nullptr);
  make(9, 6, 1, false, descendant(5));  // the backward scenario: its ids are swapped
  scenario_stats_c backward(9, 2);
  backward.init(conf.get(), nullptr);
  ASSERT_NE(forward.get_ha_stats(), nullptr);
  ASSERT_NE(backward.get_ha_stats(), nullptr);
  EXPECT_EQ(forward.get_ha_stats()->host_stats(), backward.get_ha_stats()->host_stats());
  forward.get_ha_stats()->host_stats()->set_state(2);
  EXPECT_EQ(backward.get_ha_stats()->get_ha_state(), 2u);
  backward.get_ha_stats()->set_ha_state();
  EXPECT_EQ(forward.get_ha_stats()->get_ha_state(), 0u);
  ha_stats_c* kept = forward.get_ha_stats();
  forward.init(conf.get(), nullptr);  // a second run keeps them
  EXPECT_EQ(forward.get_ha_stats(), kept);

  make(6, 1, 0, false, descendant(9));  // not HA: none
  scenario_stats_c dr(6, 1);
  dr.init(conf.get(), nullptr);
  EXPECT_EQ(dr.get_ha_stats(), nullptr);
  dr.init_ha_stats(6, 0);
  EXPECT_EQ(dr.get_ha_stats(), nullptr);
  dr.init_ha_stats(6, 10);
  EXPECT_NE(dr.get_ha_stats(), nullptr);
}

TEST_F(ScenarioStatsKinds, EachKindWritesItsChildInPlaceAndReadsBackEqual) {
  const std::string cdp = ha_test::xml_data("IsCDPScenario", "True", "Bool");
  struct case_s {
    const char* name;
    uint32_t product;
    bool ar;
    std::string body;
    std::vector<std::string> children;
  } cases[] = {
      {"HA", 1, false, descendant(9), {"Rcv", "Kids", "Spool", "SyncSt", "HAStats", "SysInf"}},
      {"CDP", 0, false, cdp, {"Rcv", "Kids", "Spool", "SyncSt", "cdp_stats", "SysInf"}},
      {"AR", 0, true, "", {"Rcv", "Kids", "Spool", "SyncSt", "State", "SysInf"}},
      {"all", 1, true, descendant(9) + cdp, {"Rcv", "Kids", "Spool", "SyncSt", "HAStats", "cdp_stats", "State", "SysInf"}},
  };
  for (const case_s& c : cases) {
    make(5, 1, c.product, c.ar, c.body);
    scenario_stats_c stats(5, 1);
    stats.init(conf.get(), nullptr);
    if (stats.get_ha_stats()) stats.get_ha_stats()->suspend_is_alive(true);
    if (stats.get_cdp_stats()) {
      ASSERT_TRUE(stats.get_cdp_stats()->set_cdp_stats_str(
          R"(<c num_extract_messages="3" feed_real_msgs_size="1" real_feed_msgs="2" failed_by_quota_msgs="0" num_filtered_by_msg_type="1"/>)"));
    }
    if (stats.get_ar_stats()) stats.get_ar_stats()->set_values({44, 1, 0});
    xml_item_c item("Stats");
    ASSERT_TRUE(stats.to_xml(&item)) << c.name;
    EXPECT_EQ(child_names(item), c.children) << c.name;
    scenario_stats_c read(&item);
    // HA statistics read back hold a host record of their own without the
    // pair's ids: equal only to statistics on an equal record.
    EXPECT_EQ(stats.is_equal(&read, false), !stats.get_ha_stats()) << c.name;
    scenario_stats_c copied(0, 0);
    ASSERT_TRUE(copied.copy(&stats)) << c.name;
    EXPECT_TRUE(stats.is_equal(&copied, false)) << c.name;
    if (stats.get_ha_stats()) {
      EXPECT_NE(read.get_ha_stats()->host_stats(), stats.get_ha_stats()->host_stats()) << c.name;
      read.get_ha_stats()->host_stats()->set_state(1);
      EXPECT_FALSE(stats.is_equal(&read, false)) << c.name;
    }
    if (stats.get_ar_stats()) {
      EXPECT_EQ(read.get_ar_stats()->values(), (ar_stats_c::values_s{44, 1, 0})) << c.name;
      read.get_ar_stats()->set_values({44, 2, 0});
      EXPECT_FALSE(stats.is_equal(&read, false)) << c.name;
    }
    if (stats.get_cdp_stats()) {
      EXPECT_EQ(read.get_cdp_stats()->figures().total_extracted, 3u) << c.name;
      read.get_cdp_stats()->set_last_status(1);
      EXPECT_FALSE(stats.is_equal(&read, false)) << c.name;
    }
  }
}

TEST_F(ScenarioStatsKinds, ClearKeepsTheHaStatisticsAndDropsTheOtherTwo) {
  make(5, 1, 1, true, descendant(9) + ha_test::xml_data("IsCDPScenario", "True", "Bool"));
  scenario_stats_c stats(5, 1);
  stats.init(conf.get(), nullptr);
  ha_stats_c* ha = stats.get_ha_stats();
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(stats.get_cdp_stats(), nullptr);
  ASSERT_NE(stats.get_ar_stats(), nullptr);
  stats.clear();
  EXPECT_EQ(stats.get_ha_stats(), ha);
  EXPECT_EQ(stats.get_cdp_stats(), nullptr);
  EXPECT_EQ(stats.get_ar_stats(), nullptr);
  // A bad child ends the reading.
  xml_item_c item("Stats");
  ASSERT_TRUE(stats.to_xml(&item));
  child(item, "HAStats")->set_attribute("ManSusp", 7u);
  scenario_stats_c read(5, 1);
  EXPECT_FALSE(read.from_xml(&item));
  EXPECT_EQ(read.get_ha_stats(), nullptr);
}
