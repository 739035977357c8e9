#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "journal/execute_events.h"
#include "scenario_conf/vkf_rows.h"
#include "undo_fixture.h"
#include "utl/config.h"
#include "utl/program_dirs.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace executor_test {
namespace {

using events_t = std::vector<std::unique_ptr<journal_event_c>>;

class undo_manager_test : public undo_fixture_c {
 protected:
  void SetUp() override {
    undo_fixture_c::SetUp();
    make_manager();
  }
  uint32_t scenario_id() {
    vkf_value_c v;
    conf->get_scenario_data(scenario_row::scenario_id, v);
    return v.as_uint();
  }
  // A journal of 8-byte versions of f.txt: each write puts its own id.
  std::vector<uint64_t> versions_journal(const std::string& name, int count, bool windows = false,
                                         const char* file = "/f.txt") {
    events_t l;
    std::vector<uint64_t> ids;
    for (int i = 0; i < count; ++i) {
      char v[9];
      std::snprintf(v, sizeof v, "v%07llu", static_cast<unsigned long long>(next_id + 1));
      write_data(l, file, 0, v);
      ids.push_back(next_id);
    }
    write_journal(c_path(name), l, windows);
    return ids;
  }
  static std::string version(uint64_t id) {
    char v[9];
    std::snprintf(v, sizeof v, "v%07llu", static_cast<unsigned long long>(id));
    return v;
  }
  bool apply(const std::string& name) { return manager->execute_journal(c_path(name).c_str(), false); }
};

TEST_F(undo_manager_test, TheUndoDirectory) {
  const std::string id = std::to_string(scenario_id());
  // The host's spool property.
  EXPECT_EQ(undo_dir(), "C:/spool/spool_25000/" + id + "_2_undo");
  // haengine.cfg first.
  {
    std::ofstream(_root + "/haengine.cfg") << "SpoolDirectory = \"D:/engine/spool/\"\n";
    cfg_file_c cfg;
    ASSERT_TRUE(cfg.read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
    EXPECT_EQ(undo_dir(), "D:/engine/spool/spool_25000/" + id + "_2_undo");
  }
  // Neither: the temporary folder.
  ASSERT_TRUE(conf->set_host_data(host_row::spool_directory, replica, vkf_value_c("")));
  char tmp[4096];
  utl_n::get_tmp_dir(tmp);
  std::string t(tmp);
  if (!t.empty() && t.back() == '/') t.pop_back();
  EXPECT_EQ(undo_dir(), t + "/spool_25000/" + id + "_2_undo");
  // A recovery scenario on host 1 uses the undo journals of the scenario it was made from.
  ASSERT_TRUE(conf->set_host_data(host_row::spool_directory, 1, vkf_value_c("C:/spool")));
  ASSERT_TRUE(conf->set_host_data(host_row::port, 1, vkf_value_c("25001")));
  ASSERT_TRUE(conf->set_scenario_data(scenario_row::recovery_node_id, vkf_value_c("3"), true));
  ASSERT_TRUE(conf->set_scenario_data(scenario_row::original_id, vkf_value_c("77"), true));
  conf->set_header(5, conf->product(), conf->application(), false);
  std::string recovery;
  ASSERT_TRUE(undo_journal_manager_c::obtain_undo_dir_path(&recovery, conf.get(), 1));
  EXPECT_EQ(recovery, "C:/spool/spool_25001/77_3_undo");
  EXPECT_FALSE(undo_journal_manager_c::obtain_undo_dir_path(&recovery, conf.get(), 0));
  EXPECT_FALSE(undo_journal_manager_c::obtain_undo_dir_path(&recovery, nullptr, 2));
}

// Undo journals carry the applied journal's Windows flag and are numbered on
// from the largest present, never written over.
TEST_F(undo_manager_test, UndoJournalsAndTheirNumbers) {
  std::ofstream(d_path("f.txt")) << "original";
  versions_journal("w.jnl", 2, true);
  versions_journal("u.jnl", 2, false);
  ASSERT_TRUE(apply("w.jnl"));
  ASSERT_TRUE(apply("u.jnl"));
  const std::vector<std::string> paths = manager->undo_manager()->listed_paths();
  ASSERT_EQ(paths.size(), 2u);
  journal_header_s w, u;
  ASSERT_TRUE(w.read(paths[0].c_str()));
  ASSERT_TRUE(u.read(paths[1].c_str()));
  EXPECT_EQ(w.flags, 0x11u);
  EXPECT_EQ(u.flags, 0x01u);
  // A restart (a new manager) goes on after the largest number present.
  const std::string dir = undo_dir();
  std::ofstream(host(dir + "/40_0.ulog")) << "someone's";
  make_manager();
  ASSERT_TRUE(apply("u.jnl"));
  EXPECT_EQ(read_file(host(dir + "/40_0.ulog")), "someone's");
  ASSERT_EQ(manager->undo_manager()->listed(), 1u);
  EXPECT_EQ(manager->undo_manager()->listed_paths()[0], dir + "/41_0.ulog");
  // A number taken while the manager runs: it reads the directory again.
  std::ofstream(host(dir + "/42_0.ulog")) << "another's";
  ASSERT_TRUE(apply("u.jnl"));
  EXPECT_EQ(read_file(host(dir + "/42_0.ulog")), "another's");
  EXPECT_EQ(manager->undo_manager()->listed_paths().back(), dir + "/43_0.ulog");
}

TEST_F(undo_manager_test, RewindIntoAnOlderUndoJournal) {
  std::ofstream(d_path("f.txt")) << "original";
  const auto a = versions_journal("a.jnl", 3);
  const auto b = versions_journal("b.jnl", 3);
  const auto c = versions_journal("c.jnl", 3);
  for (const char* j : {"a.jnl", "b.jnl", "c.jnl"}) ASSERT_TRUE(apply(j));
  ASSERT_EQ(manager->undo_manager()->listed(), 3u);
  EXPECT_EQ(read_file(d_path("f.txt")), version(c.back()));
  const std::vector<std::string> before = manager->undo_manager()->listed_paths();
  notices.clear();
  // Down to and including b[1]: the file holds b[0] again.
  ASSERT_TRUE(manager->execute_untill(&b[1]));
  EXPECT_EQ(notice_ids(), (std::vector<std::string>{"SR00494", "SR00488"}));
  EXPECT_EQ(read_file(d_path("f.txt")), version(b[0]));
  EXPECT_EQ(manager->undo_manager()->listed_paths(), (std::vector<std::string>{before[0], before[1]}));
  EXPECT_FALSE(std::filesystem::exists(host(before[2])));
  // b's undo journal keeps its older records, the applied ones marked.
  undo_journal_reader_c r(before[1].c_str());
  std::vector<uint64_t> left;
  while (journal_event_c* e = r.read_event_header(false)) left.push_back(e->event_id);
  EXPECT_EQ(left, std::vector<uint64_t>{b[0]});
  xml_item_c tree("T");
  ASSERT_TRUE(manager->get_rewind_process_status(&tree));
  xml_item_c* status = xml_tree_find_child("rewind_process_status", &tree);
  ASSERT_NE(status, nullptr);
  EXPECT_STREQ(status->attribute_text("ratio"), "100");
  // The same rewind again changes nothing.
  std::ofstream(d_path("f.txt"), std::ios::trunc) << version(b[0]);
  notices.clear();
  ASSERT_TRUE(manager->execute_untill(&b[1]));
  EXPECT_EQ(notice_ids(), (std::vector<std::string>{"SR00494", "SR00488"}));
  EXPECT_EQ(read_file(d_path("f.txt")), version(b[0]));
  EXPECT_EQ(manager->undo_manager()->listed(), 2u);
  // Without a target everything is undone.
  ASSERT_TRUE(manager->execute_untill(nullptr));
  EXPECT_EQ(read_file(d_path("f.txt")), "original");
  EXPECT_EQ(manager->undo_manager()->listed(), 0u);
  (void)a;
}

TEST_F(undo_manager_test, RewindToTheLastConsistentPoint) {
  std::ofstream(d_path("f.txt")) << "original";
  events_t l;
  write_data(l, "/f.txt", 0, version(next_id + 1));
  const uint64_t before_snapshot = next_id;
  auto& snap = add<usr_event_c>(l, 9, "snapshot");
  snap.user_type = 4;
  write_data(l, "/f.txt", 0, version(next_id + 1));
  write_data(l, "/f.txt", 0, version(next_id + 1));
  write_journal(c_path("s.jnl"), l);
  ASSERT_TRUE(apply("s.jnl"));
  notices.clear();
  ASSERT_TRUE(manager->rewind_to_last_consistent_point());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(read_file(d_path("f.txt")), version(before_snapshot));
  // Nothing to undo without an undo directory: success.
  std::filesystem::remove_all(host(undo_dir()));
  EXPECT_TRUE(manager->rewind_to_last_consistent_point());
}

TEST_F(undo_manager_test, RewindByList) {
  events_t l;
  for (const char* n : {"/a.txt", "/b.txt", "/c.txt"}) {
    std::ofstream(d_path(n + 1)) << "old";
    write_data(l, n, 0, "new");
  }
  write_journal(c_path("l.jnl"), l);
  ASSERT_TRUE(apply("l.jnl"));
  {
    write_execute_events_c w;
    ASSERT_TRUE(w._init(c_path("ids").c_str(), false));
    ASSERT_TRUE(w._write_id(l[2]->event_id));
    ASSERT_TRUE(w._write_id(l[0]->event_id));
  }
  notices.clear();
  ASSERT_TRUE(manager->execute_by_list(c_path("ids").c_str()));
  EXPECT_EQ(notice_ids(), (std::vector<std::string>{"SR00494", "SR00488"}));
  EXPECT_EQ(read_file(d_path("a.txt")), "old");
  EXPECT_EQ(read_file(d_path("b.txt")), "new");
  EXPECT_EQ(read_file(d_path("c.txt")), "old");
  notices.clear();
  EXPECT_FALSE(manager->execute_by_list(c_path("none").c_str()));
  EXPECT_EQ(notice_ids(), (std::vector<std::string>{"SR00494", "SR00489"}));
}

// The rewind-list answer: the undo events in chunks, newest undo journal first.
TEST_F(undo_manager_test, UndoEventsAnswerInChunks) {
  std::ofstream(_root + "/haengine.cfg") << "NumUndoPointsInList = 2\n";
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
  std::ofstream(d_path("a.txt")) << "old";
  events_t first, second;
  write_data(first, "/a.txt", 0, "new");
  write_data(first, "/a.txt", 3, "er");
  write_journal(c_path("1.jnl"), first);
  ASSERT_TRUE(apply("1.jnl"));
  add<usr_event_c>(second, 9, "mark").user_type = 4;
  add<app_event_c>(second, 10, "app");
  write_data(second, "/a.txt", 0, "x");
  write_journal(c_path("2.jnl"), second);
  ASSERT_TRUE(apply("2.jnl"));
  auto* undo = manager->undo_manager();
  ASSERT_NE(undo, nullptr);
  std::vector<uint64_t> want;
  const std::vector<std::string> paths = undo->listed_paths();
  for (auto it = paths.rbegin(); it != paths.rend(); ++it)
    for (const auto& [type, id] : records_of(host(*it))) want.push_back(id);
  ASSERT_EQ(want.size(), 5u);
  struct chunk_s {
    uint64_t nm, rc, nr;
  };
  std::vector<uint64_t> got;
  uint64_t request = 0;
  for (const chunk_s c : {chunk_s{2, 2, 2}, {2, 3, 4}, {1, 0, 5}}) {
    xml_item_c answer("answer");
    ASSERT_TRUE(undo->_get_undo_headers_info(request, &answer));
    const xml_item_c* list = answer.first_child_item();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->name(), "EvLst");
    EXPECT_EQ(std::stoull(list->attribute_text("Nm")), c.nm);
    EXPECT_EQ(std::stoull(list->attribute_text("Rc")), c.rc);
    EXPECT_EQ(std::stoull(list->attribute_text("Nr")), c.nr);
    EXPECT_STREQ(list->attribute_text("Tn"), "5");
    for (const xml_item_c* e = list->first_child_item(); e; e = e->next_sibling_item()) {
      for (const char* key : {"e", "i", "t", "r", "n"}) EXPECT_NE(e->attribute_text(key), nullptr) << key;
      got.push_back(std::stoull(e->attribute_text("i")));
    }
    request = c.rc;
  }
  EXPECT_EQ(got, want);
  // No undo journal: an empty chunk and nothing more to ask for.
  undo->clear(true);
  xml_item_c none("answer");
  ASSERT_TRUE(undo->_get_undo_headers_info(1, &none));
  EXPECT_STREQ(none.first_child_item()->attribute_text("Nm"), "0");
  EXPECT_STREQ(none.first_child_item()->attribute_text("Rc"), "0");
}

// The undo records of a committed transaction's events carry the commit's id.
TEST_F(undo_manager_test, TransactionEventsCarryTheCommitId) {
  std::ofstream(d_path("t.txt")) << "0123";
  events_t l;
  write_data(l, "/t.txt", 0, "AB");
  l.back()->transaction_id = 9;
  write_data(l, "/t.txt", 2, "CD");
  l.back()->transaction_id = 9;
  auto& commit = add<transaction_commit_event_c>(l, 19, "");
  commit.transaction_id = 9;
  write_journal(c_path("t.jnl"), l, true);
  ASSERT_TRUE(apply("t.jnl"));
  EXPECT_EQ(read_file(d_path("t.txt")), "ABCD");
  ASSERT_EQ(manager->undo_manager()->listed(), 1u);
  for (auto [type, id] : records_of(manager->undo_manager()->listed_paths()[0])) EXPECT_EQ(id, commit.event_id);
  ASSERT_TRUE(manager->execute_untill(&commit.event_id));
  EXPECT_EQ(read_file(d_path("t.txt")), "0123");
}

TEST_F(undo_manager_test, RetentionByInterval) {
  std::ofstream(d_path("f.txt")) << "original";
  ASSERT_TRUE(conf->set_host_data(host_row::recovery_interval, replica, vkf_value_c("3600")));
  make_manager();
  versions_journal("r.jnl", 1);
  for (int64_t at : {0, 2000, 5000}) {
    g_clock_ms = 1'800'000'000'000 + at * 1000;
    ASSERT_TRUE(apply("r.jnl"));
  }
  // 0 .. 5000 is too long: the oldest goes.
  ASSERT_EQ(manager->undo_manager()->listed(), 2u);
  EXPECT_EQ(stats->undo_stats()->spool_end_time - stats->undo_stats()->spool_begin_time, 3000);
}

TEST_F(undo_manager_test, RetentionBySize) {
  ASSERT_TRUE(conf->set_host_data(host_row::max_disk_size, replica, vkf_value_c("1")));
  make_manager();
  std::ofstream(d_path("big.bin")) << std::string(600 * 1024, 'o');
  events_t l;
  write_data(l, "/big.bin", 0, std::string(600 * 1024, 'n'));
  write_journal(c_path("big.jnl"), l);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(apply("big.jnl"));
  ASSERT_EQ(manager->undo_manager()->listed(), 1u);
  EXPECT_LE(stats->undo_stats()->spool_size, 1u << 20);
}

TEST_F(undo_manager_test, RetentionByFreeSpace) {
  std::ofstream(d_path("f.txt")) << "original";
  std::ofstream(_root + "/volume_facts.cfg") << "C: free=1000\n";
  ASSERT_TRUE(conf->set_host_data(host_row::free_space_threshold, replica, vkf_value_c("1000000")));
  make_manager();
  versions_journal("f.jnl", 1);
  ASSERT_TRUE(apply("f.jnl"));
  ASSERT_TRUE(apply("f.jnl"));
  EXPECT_EQ(manager->undo_manager()->listed(), 0u);
  int raised = 0;
  for (const notice_s& n : notices) raised += n.id == "ER00050";
  EXPECT_EQ(raised, 1);
}

// In keep-for-periodic mode a snapshot journal leaves only its own undo journal.
TEST_F(undo_manager_test, KeepUndoForPeriodicTrimsAfterASnapshot) {
  set_host_flag(host_row::data_rewind, false);
  ASSERT_TRUE(conf->set_scenario_data(scenario_row::replication_mode, vkf_value_c("Scheduled"), true));
  conf->set_header(1, conf->product(), conf->application(), false);
  make_manager();
  ASSERT_NE(manager->undo_manager(), nullptr);
  EXPECT_TRUE(manager->keep_undo_for_periodic());
  std::ofstream(d_path("f.txt")) << "original";
  versions_journal("p.jnl", 1);
  ASSERT_TRUE(apply("p.jnl"));
  ASSERT_TRUE(apply("p.jnl"));
  events_t l;
  write_data(l, "/f.txt", 0, "snapshot");
  add<usr_event_c>(l, 9, "snap").user_type = 4;
  write_journal(c_path("s.jnl"), l);
  ASSERT_TRUE(apply("s.jnl"));
  ASSERT_EQ(manager->undo_manager()->listed(), 1u);
  EXPECT_EQ(records_of(manager->undo_manager()->listed_paths()[0]).size(), 2u);
}

TEST_F(undo_manager_test, WhoKeepsUndo) {
  struct case_s {
    const char* name;
    uint32_t application;
    uint32_t config_mode;
    bool data_rewind;
    const char* replication_mode;
    const char* keep_for_periodic;  // haengine.cfg, null: absent
    uint64_t host;
    bool undo;
  };
  const uint32_t app = conf->application();
  for (const case_s& c : {case_s{"full system", 11, 1, true, "Online", nullptr, replica, false},
                          case_s{"data rewind", app, 1, true, "Online", nullptr, replica, true},
                          case_s{"online", app, 1, false, "Online", nullptr, replica, false},
                          case_s{"scheduled, key absent", app, 1, false, "Scheduled", nullptr, replica, true},
                          case_s{"scheduled, key true", app, 6, false, "Scheduled", "True", replica, true},
                          case_s{"scheduled, key false", app, 1, false, "Scheduled", "False", replica, false},
                          case_s{"recovery on host 1", app, 5, false, "Online", nullptr, 1, true},
                          case_s{"recovery on host 2", app, 5, false, "Online", nullptr, replica, false}}) {
    SCOPED_TRACE(c.name);
    conf->set_header(c.config_mode, conf->product(), c.application, false);
    ASSERT_TRUE(conf->set_host_data(host_row::data_rewind, replica, vkf_value_c(c.data_rewind ? "True" : "False")));
    ASSERT_TRUE(conf->set_scenario_data(scenario_row::replication_mode, vkf_value_c(c.replication_mode), true));
    std::unique_ptr<cfg_file_c> cfg;
    if (c.keep_for_periodic) {
      std::ofstream(_root + "/haengine.cfg", std::ios::trunc)
          << "KeepUndoForPeriodic = " << c.keep_for_periodic << "\n";
      cfg = std::make_unique<cfg_file_c>();
      ASSERT_TRUE(cfg->read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
    }
    journal_manager_c m(conf.get(), c.host, nullptr);
    EXPECT_EQ(m.undo_manager() != nullptr, c.undo);
    // The history of applied events is kept exactly where undo is.
    EXPECT_EQ(m.history() != nullptr, c.undo);
    EXPECT_EQ(m.keep_undo_for_periodic(), c.undo && std::string(c.replication_mode) == "Scheduled");
  }
}

// A history repository that records what it is told; asked for an event's
// time during a rewind, it has the rewind's status read from another thread.
class history_double_c : public journal_history_i {
 public:
  explicit history_double_c(journal_manager_c** owner) : owner(owner) {}
  bool append_history_record(journal_event_c* e) override {
    appended.push_back(e->event_id);
    return true;
  }
  bool remove_history_records_up_until(uint64_t id) override {
    removed_up_until.push_back(id);
    return true;
  }
  bool rewind_history_records_up_until(uint64_t id) override {
    rewound_to.push_back(id);
    return true;
  }
  bool get_eventtime_by_id(uint64_t, int64_t* time) override {
    std::thread asker([this] {
      xml_item_c tree("T");
      answered = (*owner)->get_rewind_process_status(&tree) && xml_tree_find_child("rewind_process_status", &tree);
    });
    asker.join();
    *time = 1600000000;
    return true;
  }
  bool make_undo_events_list(uint32_t, const rewind_list_request_s&, xml_item_c*) override { return true; }
  void unload() override {}
  void reload() override {}
  void close_files(bool) override {}
  journal_manager_c** owner;
  std::vector<uint64_t> appended, removed_up_until, rewound_to;
  bool answered = false;
};

// Each journal applied past the interval drops the undo journals it puts out
// of it: their history goes in one cut, up to the newest of them (a cut takes
// every record up to its id), and their files leave the undo directory at once.
TEST_F(undo_manager_test, RetentionDropsTheOldestInOneStep) {
  ASSERT_TRUE(conf->set_host_data(host_row::recovery_interval, replica, vkf_value_c("3600")));
  make_manager();
  journal_manager_c* self = nullptr;
  auto owned = std::make_unique<history_double_c>(&self);
  history_double_c* history = owned.get();
  manager->set_history_manager(std::move(owned));
  self = manager.get();
  std::ofstream(d_path("f.txt")) << "original";
  for (int64_t at : {0, 1, 2, 3}) {
    const std::string name = "r" + std::to_string(at) + ".jnl";
    versions_journal(name, 2);
    g_clock_ms = 1'800'000'000'000 + at * 1000;
    ASSERT_TRUE(apply(name));
  }
  const std::vector<std::string> before = manager->undo_manager()->listed_paths();
  ASSERT_EQ(before.size(), 4u);
  const uint64_t third_first = records_of(before[2])[0].second;
  // 3 .. 3603: the first three are out of the interval.
  g_clock_ms = 1'800'000'000'000 + 3603 * 1000;
  versions_journal("r4.jnl", 2);
  ASSERT_TRUE(apply("r4.jnl"));
  EXPECT_EQ(history->removed_up_until, std::vector<uint64_t>{third_first});
  const std::vector<std::string> after = manager->undo_manager()->listed_paths();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[3]);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(std::filesystem::exists(host(before[i]))) << before[i];
  EXPECT_EQ(stats->undo_stats()->spool_end_time - stats->undo_stats()->spool_begin_time, 3600);
  // A collection finds the two kept, not the dropped ones waiting for deletion.
  ASSERT_TRUE(manager->undo_manager()->_collect_undo_journals(nullptr));
  EXPECT_EQ(manager->undo_manager()->listed_paths(), after);
  // The rewind goes back through what is kept.
  const uint64_t oldest = records_of(after[0]).back().second;
  ASSERT_TRUE(manager->execute_untill(&oldest));
  EXPECT_EQ(read_file(d_path("f.txt")), version(oldest - 1));
}

// Dropped undo journals wait in the retired folder, which a thread of the
// manager empties, along with whatever a crash or a stop left there; a
// collection or a new number never takes them for undo journals.
TEST_F(undo_manager_test, DroppedUndoJournalsAreDeletedBehindTheApply) {
  std::ofstream(d_path("f.txt")) << "original";
  versions_journal("r.jnl", 1);
  ASSERT_TRUE(apply("r.jnl"));
  const std::string dir = undo_dir();
  const std::string retired = host(dir) + "/" + undo_journal_manager_c::retired_folder;
  // Left by an earlier run: a whole undo journal with a number above every one here.
  std::filesystem::create_directories(retired + "/90_0");
  std::filesystem::copy_file(host(manager->undo_manager()->listed_paths()[0]), retired + "/90_0.ulog");
  // A restart: numbers go on past the undo journals alone.
  make_manager();
  ASSERT_TRUE(manager->undo_manager()->_collect_undo_journals(nullptr));
  ASSERT_EQ(manager->undo_manager()->listed(), 1u);
  ASSERT_TRUE(apply("r.jnl"));
  EXPECT_EQ(manager->undo_manager()->listed_paths().back(), dir + "/2_0.ulog");
  ASSERT_TRUE(conf->set_host_data(host_row::recovery_interval, replica, vkf_value_c("60")));
  g_clock_ms += 120'000;
  ASSERT_TRUE(apply("r.jnl"));
  ASSERT_EQ(manager->undo_manager()->listed_paths(), std::vector<std::string>{dir + "/3_0.ulog"});
  auto left = [&] {
    std::error_code ec;
    return std::distance(std::filesystem::directory_iterator(retired, ec), std::filesystem::directory_iterator());
  };
  for (int i = 0; i < 20000 && left() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(left(), 0);
  EXPECT_FALSE(std::filesystem::exists(host(dir + "/1_0.ulog")));
  // Cleared with its files, the undo directory keeps nothing.
  manager->undo_manager()->clear(true);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(host(dir), ec));
}

// A dropped undo journal becomes a blank that a later undo journal is written
// over, in this run or the next: the same file, cut to its own records, read
// and rewound as any other.
TEST_F(undo_manager_test, ANewUndoJournalIsWrittenOverADroppedOne) {
  ASSERT_TRUE(conf->set_host_data(host_row::recovery_interval, replica, vkf_value_c("60")));
  std::ofstream(d_path("f.txt")) << "original";
  versions_journal("big.jnl", 40);
  ASSERT_TRUE(apply("big.jnl"));
  struct stat dropped {};
  ASSERT_EQ(::stat(host(manager->undo_manager()->listed_paths()[0]).c_str(), &dropped), 0);
  g_clock_ms += 120'000;
  versions_journal("r1.jnl", 1);
  ASSERT_TRUE(apply("r1.jnl"));
  const std::string blanks = host(undo_dir()) + "/" + undo_journal_manager_c::blanks_folder;
  auto waiting = [&] {
    std::error_code ec;
    return std::distance(std::filesystem::directory_iterator(blanks, ec), std::filesystem::directory_iterator());
  };
  for (int i = 0; i < 20000 && waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(waiting(), 1);
  // A restart: the new manager finds the blank.
  make_manager();
  ASSERT_TRUE(manager->undo_manager()->_collect_undo_journals(nullptr));
  g_clock_ms += 1'000;
  const std::vector<uint64_t> ids = versions_journal("r2.jnl", 2);
  ASSERT_TRUE(apply("r2.jnl"));
  EXPECT_EQ(waiting(), 0);
  const std::string newest = host(manager->undo_manager()->listed_paths().back());
  struct stat reused {};
  ASSERT_EQ(::stat(newest.c_str(), &reused), 0);
  EXPECT_EQ(reused.st_ino, dropped.st_ino);
  EXPECT_LT(reused.st_size, dropped.st_size);
  std::vector<uint64_t> found;
  for (const auto& [type, id] : records_of(newest)) found.push_back(id);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, ids);
  // Nothing after its records: its last bytes are a record's trailer.
  const std::string bytes = read_file(newest);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "APOZ");
  ASSERT_TRUE(manager->execute_untill(&ids[0]));
  EXPECT_EQ(read_file(d_path("f.txt")), version(ids[0] - 1));
}

// A retired folder that is not a directory of its own (here a link out of the
// undo directory) is never written through: what is dropped is deleted at once.
TEST_F(undo_manager_test, ARetiredFolderThatIsALinkIsNotFollowed) {
  std::ofstream(d_path("f.txt")) << "original";
  versions_journal("r.jnl", 1);
  ASSERT_TRUE(apply("r.jnl"));
  const std::string dropped = host(manager->undo_manager()->listed_paths()[0]);
  const std::string outside = _root + "/outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, host(undo_dir()) + "/" + undo_journal_manager_c::retired_folder);
  ASSERT_TRUE(conf->set_host_data(host_row::recovery_interval, replica, vkf_value_c("60")));
  g_clock_ms += 120'000;
  ASSERT_TRUE(apply("r.jnl"));
  ASSERT_EQ(manager->undo_manager()->listed(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dropped));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// A restored state makes the undo journal manager anew; a progress query from
// the management side meanwhile finds one whole, the old or the new.
TEST_F(undo_manager_test, StatusAskedWhileARestoreRenewsTheUndoManager) {
  xml_item_c saved("State");
  ASSERT_TRUE(manager->save_state(&saved));
  ASSERT_NE(xml_tree_find_child("Undo_journals", &saved), nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread asker([&] {
    while (!done) {
      xml_item_c tree("T");
      if (manager->get_rewind_process_status(&tree) && xml_tree_find_child("rewind_process_status", &tree)) ++answered;
    }
  });
  bool restored = true;
  // At least until the asker got an answer: a fast build ran all 300 before
  // its thread began.
  for (int i = 0; (i < 300 || (answered.load() == 0 && i < 20'000)) && restored; ++i)
    restored = manager->restore_state(&saved);
  done = true;
  asker.join();
  EXPECT_TRUE(restored);
  EXPECT_GT(answered.load(), 0);
}

TEST_F(undo_manager_test, StatusIsAnsweredWhileARewindRunsAndTheHistoryFollows) {
  std::ofstream(_root + "/haengine.cfg") << "RewindSetmtime = True\n";
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
  journal_manager_c* self = nullptr;
  auto owned = std::make_unique<history_double_c>(&self);
  history_double_c* history = owned.get();
  manager->set_history_manager(std::move(owned));
  self = manager.get();
  std::ofstream(d_path("f.txt")) << "original";
  const auto ids = versions_journal("h.jnl", 3);
  ASSERT_TRUE(apply("h.jnl"));
  EXPECT_EQ(history->appended, ids);
  ASSERT_TRUE(manager->execute_untill(&ids[1]));
  EXPECT_TRUE(history->answered);
  EXPECT_EQ(history->rewound_to, std::vector<uint64_t>{ids[1]});
  EXPECT_EQ(read_file(d_path("f.txt")), version(ids[0]));
  // The rewind point's time went on the files the rewind changed.
  EXPECT_EQ(stat_of(d_path("f.txt")).st_mtim.tv_sec, 1600000000);
}

TEST_F(undo_manager_test, SavedStateGivesTheListBack) {
  std::ofstream(d_path("f.txt")) << "original";
  versions_journal("a.jnl", 2);
  ASSERT_TRUE(apply("a.jnl"));
  ASSERT_TRUE(apply("a.jnl"));
  xml_item_c state("State");
  ASSERT_TRUE(manager->save_state(&state));
  const auto listed = manager->undo_manager()->listed_paths();
  make_manager();
  ASSERT_TRUE(manager->restore_state(&state));
  EXPECT_EQ(manager->undo_manager()->listed_paths(), listed);
  // Foreign names are refused.
  xml_item_c* undo = xml_tree_find_child("Undo_journals", &state);
  ASSERT_NE(undo, nullptr);
  // An executor's state that does not load fails the restore, though the
  // undo list beside it loads.
  {
    xml_item_c damaged("State");
    damaged.set_attribute("Collect_undo_log", true);
    generic_links_n::link_before(new xml_item_c("Executor"), &damaged, nullptr);  // no "Open_files"
    auto* u = new xml_item_c("Undo_journals");
    generic_links_n::link_before(u, &damaged, nullptr);
    u->set_attribute("dir", undo->attribute_text("dir"));
    EXPECT_FALSE(manager->restore_state(&damaged));
  }
  for (const char* foreign : {"C:/elsewhere/1_0.ulog", "D:/data/f.txt"}) {
    xml_item_c bad("State");
    bad.set_attribute("Collect_undo_log", true);
    auto* u = new xml_item_c("Undo_journals");
    generic_links_n::link_before(u, &bad, nullptr);
    u->set_attribute("dir", undo->attribute_text("dir"));
    auto* j = new xml_item_c("J");
    generic_links_n::link_before(j, u, nullptr);
    j->set_attribute("Nm", foreign);
    j->set_attribute("File_size", 30);
    EXPECT_FALSE(manager->restore_state(&bad)) << foreign;
    EXPECT_EQ(manager->undo_manager()->listed(), 0u) << foreign;
  }
}

TEST_F(undo_manager_test, RemoveJournalStaysInsideTheUndoDirectory) {
  const std::string dir = undo_dir();
  std::filesystem::create_directories(host(dir + "/5_0"));
  std::ofstream(host(dir + "/5_0.ulog")) << "x";
  std::ofstream(d_path("keep.ulog")) << "k";
  for (const std::string& p : {std::string("D:/data/keep.ulog"), dir + "/../x.ulog", dir + "/5_0.log", dir})
    EXPECT_FALSE(undo_journal_manager_c::remove_journal(p, dir)) << p;
  EXPECT_TRUE(std::filesystem::exists(d_path("keep.ulog")));
  EXPECT_TRUE(undo_journal_manager_c::remove_journal(dir + "/5_0.ulog", dir));
  EXPECT_FALSE(std::filesystem::exists(host(dir + "/5_0.ulog")));
  EXPECT_FALSE(std::filesystem::exists(host(dir + "/5_0")));
}

// A torn last record (a crash while it was written) is cut off at collection.
TEST_F(undo_manager_test, ATornRecordIsCutOff) {
  std::ofstream(d_path("f.txt")) << "original";
  versions_journal("t.jnl", 3);
  ASSERT_TRUE(apply("t.jnl"));
  const std::string undo = manager->undo_manager()->listed_paths()[0];
  const auto whole = records_of(undo);
  {
    std::ofstream out(host(undo), std::ios::app | std::ios::binary);
    out << std::string("\x02\x00\x30\x00\x00", 5);
  }
  ASSERT_TRUE(undo_journal_manager_c::trim_torn_records(undo));
  EXPECT_EQ(records_of(undo), whole);
  ASSERT_TRUE(manager->execute_untill(nullptr));
  EXPECT_EQ(read_file(d_path("f.txt")), "original");
}

// Only a torn tail is cut: a damaged record with whole records after it is
// no crash's doing, and cutting there would drop the newest undo records, so
// that a rewind would report done while their changes stay.
TEST_F(undo_manager_test, ADamagedRecordBeforeWholeOnesIsNotCutOff) {
  events_t l;
  for (const char* n : {"/a.txt", "/b.txt", "/c.txt"}) {
    std::ofstream(d_path(n + 1)) << "old";
    write_data(l, n, 0, "new");
  }
  write_journal(c_path("m.jnl"), l);
  ASSERT_TRUE(apply("m.jnl"));
  const std::string undo = manager->undo_manager()->listed_paths()[0];
  std::string bytes = read_file(host(undo));
  // The second record's trailer.
  const size_t first = bytes.find("APOZ");
  ASSERT_NE(first, std::string::npos);
  const size_t second = bytes.find("APOZ", first + 4);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(bytes.find("APOZ", second + 4), std::string::npos);
  bytes[second] = 'X';
  {
    std::ofstream out(host(undo), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  undo_journal_manager_c::trim_torn_records(undo);
  EXPECT_EQ(read_file(host(undo)), bytes);
  notices.clear();
  EXPECT_FALSE(manager->execute_untill(nullptr));
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().id, "SR00489");
  // The oldest record lies behind the damaged one: never undone.
  EXPECT_EQ(read_file(d_path("a.txt")), "new");
}

// A damaged undo journal stops its rewind with the reader's message.
TEST_F(undo_manager_test, ADamagedUndoJournalStopsTheRewind) {
  std::ofstream(d_path("f.txt")) << "original";
  versions_journal("d.jnl", 3);
  ASSERT_TRUE(apply("d.jnl"));
  const std::string undo = manager->undo_manager()->listed_paths()[0];
  // A record whose name leaves its root.
  {
    std::fstream io(host(undo), std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find("f.txt");
    ASSERT_NE(at, std::string::npos);
    io.seekp(static_cast<std::streamoff>(at));
    io << "..//.x";
  }
  notices.clear();
  EXPECT_FALSE(manager->execute_untill(nullptr));
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().id, "SR00489");
}

// An undo journal that cannot be read is left out of the list; a rewind that
// would have to undo what it holds fails and says so, instead of passing over
// it and leaving its changes in a tree it reports rewound.
TEST_F(undo_manager_test, ARewindNeverPassesOverAnUnreadableUndoJournal) {
  enum rewind_e { to_a1, to_c1, all, list_in_c, list_into_b };
  struct case_s {
    const char* what;
    int damaged;  // 0 a, 1 b, 2 c
    rewind_e rewind;
    bool result;
    const char* f;  // what f.txt and g.txt hold afterwards
    const char* g;
  };
  const case_s cases[] = {
      {"past the damaged one", 1, to_a1, false, "a-last", "b-last"},
      {"the newest is damaged", 2, to_a1, false, "c-last", "b-last"},
      {"the target is newer", 1, to_c1, true, "c-first", "b-last"},
      {"everything", 0, all, false, "a-last", "original"},
      {"the oldest holds the target", 0, to_a1, false, "a-last", "original"},
      {"a list of newer events", 1, list_in_c, true, "c-first", "b-last"},
      {"a list into the damaged one", 1, list_into_b, false, "a-last", "b-last"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    make_manager();
    std::filesystem::remove_all(host(undo_dir()));
    std::ofstream(d_path("f.txt"), std::ios::trunc) << "original";
    std::ofstream(d_path("g.txt"), std::ios::trunc) << "original";
    const auto a = versions_journal("a.jnl", 3);
    const auto b = versions_journal("b.jnl", 3, false, "/g.txt");
    const auto cj = versions_journal("c.jnl", 3);
    for (const char* j : {"a.jnl", "b.jnl", "c.jnl"}) ASSERT_TRUE(apply(j));
    const std::vector<std::string> paths = manager->undo_manager()->listed_paths();
    ASSERT_EQ(paths.size(), 3u);
    {
      std::fstream io(host(paths[size_t(c.damaged)]), std::ios::in | std::ios::out | std::ios::binary);
      io << std::string(16, '\xff');
    }
    const std::map<std::string, std::string> held = {{"c-last", version(cj.back())},
                                                     {"c-first", version(cj[0])},
                                                     {"b-last", version(b.back())},
                                                     {"a-last", version(a.back())},
                                                     {"original", "original"}};
    notices.clear();
    bool result = false;
    if (c.rewind == list_in_c || c.rewind == list_into_b) {
      const std::vector<uint64_t> ids =
          c.rewind == list_in_c ? std::vector<uint64_t>{cj[2], cj[1]} : std::vector<uint64_t>{cj[2], cj[1], cj[0], b[2]};
      {
        write_execute_events_c w;
        ASSERT_TRUE(w._init(c_path("ids").c_str(), false));
        for (uint64_t id : ids) ASSERT_TRUE(w._write_id(id));
      }
      result = manager->execute_by_list(c_path("ids").c_str());
    } else {
      const uint64_t target = c.rewind == to_a1 ? a[1] : cj[1];
      result = manager->execute_untill(c.rewind == all ? nullptr : &target);
    }
    EXPECT_EQ(result, c.result);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().id, c.result ? "SR00488" : "SR00489");
    EXPECT_EQ(read_file(d_path("f.txt")), held.at(c.f));
    EXPECT_EQ(read_file(d_path("g.txt")), held.at(c.g));
    // The unreadable undo journal stays where it is.
    EXPECT_TRUE(std::filesystem::exists(host(paths[size_t(c.damaged)])));
  }
  // A file cut within its header (a crash while it was made) holds nothing
  // to undo and stops nothing.
  make_manager();
  std::filesystem::remove_all(host(undo_dir()));
  std::ofstream(d_path("f.txt"), std::ios::trunc) << "original";
  versions_journal("a.jnl", 2);
  ASSERT_TRUE(apply("a.jnl"));
  std::ofstream(host(undo_dir() + "/9_0.ulog"), std::ios::binary) << std::string(10, '\0');
  EXPECT_TRUE(manager->execute_untill(nullptr));
  EXPECT_EQ(read_file(d_path("f.txt")), "original");
}

}  // namespace
}  // namespace executor_test

namespace executor_test {
namespace {

class journal_manager_undo_test : public undo_fixture_c {
 protected:
  void SetUp() override {
    undo_fixture_c::SetUp();
    make_manager();
  }
};

// "LastJournal" of user type 0 marks the ideal stop, of another type not; a
// journal that changes nothing leaves no undo journal listed.
TEST_F(journal_manager_undo_test, LastJournalAndEmptyUndoJournals) {
  for (uint32_t user_type : {1u, 0u}) {
    events_t l;
    add<usr_event_c>(l, 9, "LastJournal").user_type = user_type;
    auto& commit = add<transaction_commit_event_c>(l, 19, "");
    commit.transaction_id = 4;
    write_journal(c_path("last.jnl"), l, true);
    ASSERT_TRUE(manager->execute_journal(c_path("last.jnl").c_str(), false));
    EXPECT_EQ(stats->get_ideal_stop(), user_type == 0);
  }
  events_t l;
  auto& commit = add<transaction_commit_event_c>(l, 19, "");
  commit.transaction_id = 5;
  write_journal(c_path("commit.jnl"), l, true);
  ASSERT_TRUE(manager->execute_journal(c_path("commit.jnl").c_str(), false));
  // Only the type-0 user event of the first journals left a record.
  EXPECT_EQ(manager->undo_manager()->listed(), 1u);
}

// Without undo collection a journal is applied without an undo journal; the
// undo statistics follow the undo journals that remain after a rewind.
TEST_F(journal_manager_undo_test, CollectionSwitchAndStatistics) {
  std::ofstream(d_path("f.txt")) << "original";
  events_t l;
  write_data(l, "/f.txt", 0, "changed!");
  write_journal(c_path("c.jnl"), l);
  manager->set_collect_undo_log(false);
  ASSERT_TRUE(manager->execute_journal(c_path("c.jnl").c_str(), false));
  EXPECT_EQ(manager->undo_manager()->listed(), 0u);
  manager->set_collect_undo_log(true);
  std::ofstream(d_path("f.txt"), std::ios::trunc) << "original";
  ASSERT_TRUE(manager->execute_journal(c_path("c.jnl").c_str(), false));
  events_t later;
  write_data(later, "/f.txt", 0, "again!!!");
  write_journal(c_path("d.jnl"), later);
  ASSERT_TRUE(manager->execute_journal(c_path("d.jnl").c_str(), false));
  ASSERT_EQ(manager->undo_manager()->listed(), 2u);
  const uint64_t two = stats->undo_stats()->spool_size;
  EXPECT_GT(two, 0u);
  const uint64_t newest = later[0]->event_id;
  ASSERT_TRUE(manager->execute_untill(&newest));
  // The newest undo journal applied and gone; the older one still counted.
  EXPECT_EQ(manager->undo_manager()->listed(), 1u);
  EXPECT_EQ(read_file(d_path("f.txt")), "changed!");
  EXPECT_LT(stats->undo_stats()->spool_size, two);
  EXPECT_GT(stats->undo_stats()->spool_size, 0u);
  ASSERT_TRUE(manager->execute_untill(nullptr));
  EXPECT_EQ(stats->undo_stats()->spool_size, 0u);
  EXPECT_EQ(read_file(d_path("f.txt")), "original");
}

// A saved "Undo_journals" item gives an undo journal manager even to a scenario without one.
TEST_F(journal_manager_undo_test, RestoreMakesAnUndoManager) {
  std::ofstream(d_path("f.txt")) << "original";
  events_t l;
  write_data(l, "/f.txt", 0, "changed!");
  write_journal(c_path("r.jnl"), l);
  ASSERT_TRUE(manager->execute_journal(c_path("r.jnl").c_str(), false));
  xml_item_c state("State");
  ASSERT_TRUE(manager->save_state(&state));
  set_host_flag(host_row::data_rewind, false);
  make_manager();
  ASSERT_EQ(manager->undo_manager(), nullptr);
  EXPECT_FALSE(manager->execute_untill(nullptr));
  ASSERT_TRUE(manager->restore_state(&state));
  ASSERT_NE(manager->undo_manager(), nullptr);
  EXPECT_EQ(manager->undo_manager()->listed(), 1u);
  ASSERT_TRUE(manager->execute_untill(nullptr));
  EXPECT_EQ(read_file(d_path("f.txt")), "original");
}

}  // namespace
}  // namespace executor_test
