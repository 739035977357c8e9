#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "journal_executor_fixture.h"
#include "platform/fault_fs.h"
#include "standing_clock.h"
#include "trace_capture_scope.h"
#include "wait_for.h"
#include "transport/z_command_types.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace journal_svc_test {
namespace {

class journal_executor_test : public journal_executor_fixture_c {};

TEST_F(journal_executor_test, JournalsAreAppliedInTheMastersOrder) {
  struct case_s {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> arrivals;  // name, sequence id (0: none)
    std::vector<std::string> applied;
    uint64_t next;
    size_t waiting;
  };
  const case_s cases[] = {
      {"out of order", {{"a1", 1}, {"a3", 3}, {"a2", 2}}, {"a1", "a2", "a3"}, 4, 0},
      {"held behind a gap", {{"b1", 1}, {"b3", 3}, {"b4", 4}}, {"b1"}, 2, 2},
      {"without ids, in arrival order", {{"c9", 0}, {"c7", 0}, {"c8", 0}}, {"c9", "c7", "c8"}, 1, 0},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    make_executor();
    observed.seen.clear();
    for (const auto& [name, seq] : c.arrivals) {
      ex->add_new_journal(journal(name, seq));
      run_all();
    }
    EXPECT_EQ(applied(), c.applied);
    EXPECT_EQ(ex->next_sequence(), c.next);
    EXPECT_EQ(ex->waiting_count(), c.waiting);
    ex->clear(false, false);
  }
}

// On a host between two others the parent's numbers were moved aside on
// receipt; the plain keys hold this host's own numbers for its kids, which
// its senders set meanwhile on the same message: the executor orders by the
// parent's and leaves this host's alone.
TEST_F(journal_executor_test, TheParentsNumbersOrderJournalsThatThisHostNumbersAgainForItsKids) {
  make_executor();
  struct arrival_s {
    const char* name;
    const char* parent;  // the parent's number, moved aside
    uint64_t own;        // this host's number for its kid (0: not sent yet)
  };
  const arrival_s arrivals[] = {{"m2", "2", 1}, {"m1", "1", 2}, {"m3", "3", 0}};
  std::vector<z_spool_file_c*> files;
  for (const arrival_s& a : arrivals) {
    files.push_back(journal(a.name, a.own, {{"parent_journal_sequence_id", a.parent}}));
    files.back()->add_holder();  // read back below, after the executor let go
    ex->add_new_journal(files.back());
  }
  run_all();
  EXPECT_EQ(applied(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(ex->next_sequence(), 4u);
  for (size_t i = 0; i < files.size(); ++i) {
    unsigned long long own = 0;
    files[i]->message().data()->get_generic_value("journal_sequence_id", own);
    EXPECT_EQ(own, arrivals[i].own) << arrivals[i].name;
    files[i]->release();
  }
}

TEST_F(journal_executor_test, ResentJournals) {
  make_executor();
  // Applied already and not queued: released, its file deleted.
  ex->add_new_journal(journal("r1", 1));
  run_all();
  ex->add_new_journal(journal("r1", 1));
  EXPECT_FALSE(present(spool_dir + "/r1.jnl"));
  EXPECT_EQ(ex->queue_count(), 0u);
  // Resent while the first copy is queued, under a name in other case: one file stays.
  ex->add_new_journal(journal("r2", 2));
  ex->add_new_journal(journal("R2", 2));
  EXPECT_EQ(ex->queue_count(), 1u);
  EXPECT_TRUE(present(spool_dir + "/r2.jnl"));
  EXPECT_FALSE(present(spool_dir + "/R2.jnl"));
  // The very same spool file again: its file stays with the queued entry.
  ex->add_new_journal(spooled(spool_dir + "/r2.jnl", zft_journal, {{"journal_sequence_id", "2"}}));
  EXPECT_TRUE(present(spool_dir + "/r2.jnl"));
  // Without ids, the same name twice in a row: released without deleting it.
  ex->add_new_journal(journal("u", 0));
  ex->add_new_journal(spooled(spool_dir + "/u.jnl", zft_journal, {}));
  EXPECT_EQ(ex->queue_count(), 2u);
  EXPECT_TRUE(present(spool_dir + "/u.jnl"));
  run_all();
  EXPECT_EQ(applied(), (std::vector<std::string>{"r1", "r2", "u"}));
}

TEST_F(journal_executor_test, AResetIdIsAppliedAtOnce) {
  make_executor();
  for (uint64_t i = 1; i <= 6; ++i) ex->add_new_journal(journal("s" + std::to_string(i), i));
  run_all();
  ASSERT_EQ(ex->next_sequence(), 7u);
  // One waits for 7 and 8, which the new numbering never sends: it goes, out of step.
  ex->add_new_journal(journal("s9", 9));
  EXPECT_EQ(ex->waiting_count(), 1u);
  ex->add_new_journal(journal("s50", 50, {{"reset_journal_sequence_id", "true"}}));
  EXPECT_EQ(ex->next_sequence(), 51u);
  EXPECT_EQ(ex->waiting_count(), 0u);
  ASSERT_EQ(log.out_of_step.size(), 1u);
  EXPECT_EQ(log.out_of_step[0].first, spool_dir + "/s9.jnl");
  ex->add_new_journal(journal("s52", 52));
  run_all();
  EXPECT_EQ(applied().back(), "s50");
  EXPECT_EQ(ex->waiting_count(), 1u);
  ex->add_new_journal(journal("s51", 51));
  run_all();
  const std::vector<std::string> a = applied();
  EXPECT_EQ(std::vector<std::string>(a.end() - 3, a.end()), (std::vector<std::string>{"s50", "s51", "s52"}));
}

// 1000 journals behind a gap: the gap is given up, the replica is out of step.
TEST_F(journal_executor_test, AGapIsGivenUpAtAThousandWaiting) {
  make_executor();
  auto empty = [&](uint64_t id) {
    const std::string p = spool_dir + "/g" + std::to_string(id) + ".jnl";
    std::ofstream(p) << "";
    return spooled(p, zft_journal, {{"journal_sequence_id", std::to_string(id)}});
  };
  for (uint64_t id = 1001; id >= 3; --id) ex->add_new_journal(empty(id));
  EXPECT_EQ(ex->waiting_count(), 999u);
  EXPECT_EQ(ex->next_sequence(), 1u);
  EXPECT_TRUE(log.out_of_step.empty());
  ex->add_new_journal(empty(2));
  EXPECT_EQ(ex->waiting_count(), 0u);
  EXPECT_EQ(ex->queue_count(), 1000u);
  EXPECT_EQ(ex->next_sequence(), 1002u);
  ASSERT_EQ(log.out_of_step.size(), 1u);
  EXPECT_EQ(log.out_of_step[0].first, "journals 1 to 1");
  std::vector<std::string> names;
  ex->get_journals_list(names, false);
  EXPECT_EQ(names.front(), spool_dir + "/g2.jnl");
  EXPECT_EQ(names.back(), spool_dir + "/g1001.jnl");
  ex->clear(true, false);
  EXPECT_EQ(spool_files(), std::vector<std::string>{});
}

// A gap given up is reported to a scenario that may look at the executor
// while it is told: by the thousandth journal waiting and by the timeout.
TEST_F(journal_executor_test, AGapGivenUpIsToldOutsideTheExecutorsLocks) {
  make_executor();
  std::vector<size_t> waiting_seen, queued_seen;
  log.on_told = [&] {
    waiting_seen.push_back(ex->waiting_count());
    queued_seen.push_back(ex->queue_count());
  };
  auto empty = [&](uint64_t id) {
    const std::string p = spool_dir + "/g" + std::to_string(id) + ".jnl";
    std::ofstream(p) << "";
    return spooled(p, zft_journal, {{"journal_sequence_id", std::to_string(id)}});
  };
  for (uint64_t id = 1001; id >= 2; --id) ex->add_new_journal(empty(id));
  EXPECT_EQ(waiting_seen, std::vector<size_t>{0});
  EXPECT_EQ(queued_seen, std::vector<size_t>{1000});
  ex->clear(true, false);

  waiting_seen.clear();
  queued_seen.clear();
  ex->add_new_journal(journal("t3", 3));
  log.now += rep_journal_executor_c::default_gap_timeout_s;
  run_all();
  EXPECT_EQ(waiting_seen, std::vector<size_t>{0});
  log.on_told = nullptr;
  EXPECT_EQ(applied(), std::vector<std::string>{"t3"});
  ASSERT_EQ(log.out_of_step.size(), 2u);
  EXPECT_EQ(log.out_of_step[1].first, "journals 1 to 2");
  ex->clear(true, false);
}

// A gap that lasts: the journals behind it wait "JournalGapTimeout" from the
// moment the number waited for began to hold them, then the gap is given up
// and the replica is out of step, the missing numbers named.
TEST_F(journal_executor_test, AGapIsGivenUpWhenItLastsTooLong) {
  make_executor();
  const int64_t limit = rep_journal_executor_c::default_gap_timeout_s;
  const int64_t t0 = log.now;
  struct step_s {
    int64_t at;                    // seconds after t0
    std::vector<uint64_t> arrive;  // sequence ids, "j<id>"
    std::vector<std::string> applied_since;
    const char* out_of_step;  // null: none
  };
  const step_s steps[] = {
      {0, {1, 3, 4}, {"j1"}, nullptr},
      {limit - 1, {}, {}, nullptr},
      // 2 comes late: the gap at 5 is timed from here, not from t0.
      {limit - 1, {2, 6}, {"j2", "j3", "j4"}, nullptr},
      {limit + 100, {}, {}, nullptr},
      {2 * limit - 1, {}, {"j6"}, "journals 5 to 5"},
      // Several numbers missing, and a journal arriving in the gap moves nothing on.
      {2 * limit, {10}, {}, nullptr},
      {2 * limit + 100, {9}, {}, nullptr},
      {3 * limit, {}, {"j9", "j10"}, "journals 7 to 8"},
      // After it, journals flow and no gap is timed.
      {5 * limit, {11, 12}, {"j11", "j12"}, nullptr},
  };
  for (const step_s& st : steps) {
    SCOPED_TRACE("at t0 + " + std::to_string(st.at));
    log.now = t0 + st.at;
    const size_t before = applied().size();
    log.out_of_step.clear();
    for (uint64_t id : st.arrive) ex->add_new_journal(journal("j" + std::to_string(id), id));
    run_all();
    const std::vector<std::string> a = applied();
    EXPECT_EQ(std::vector<std::string>(a.begin() + static_cast<long>(before), a.end()), st.applied_since);
    if (st.out_of_step) {
      ASSERT_EQ(log.out_of_step.size(), 1u);
      EXPECT_EQ(log.out_of_step[0].first, st.out_of_step);
    } else {
      EXPECT_TRUE(log.out_of_step.empty());
    }
  }
  EXPECT_EQ(ex->waiting_count(), 0u);
  uint32_t wait = 0;
  EXPECT_FALSE(ex->has_waiting_tasks(&wait));
  // While a gap holds journals the pool is asked back in time for it.
  ex->add_new_journal(journal("j14", 14));
  wait = 0;
  EXPECT_TRUE(ex->has_waiting_tasks(&wait));
  EXPECT_GT(wait, 5u);
  EXPECT_LE(wait, 1000u);
}

TEST_F(journal_executor_test, TheReplicaDelay) {
  ASSERT_TRUE(conf->set_host_data(host_row::delay, replica, vkf_value_c("True")));
  ASSERT_TRUE(conf->set_host_data(host_row::delay_time_out, replica, vkf_value_c("1")));
  make_executor();
  ASSERT_EQ(ex->delay_s(), 60u);
  const int64_t t = log.now;
  auto stamped = [&](const std::string& name, uint64_t stamp) {
    return journal(name, 0, {{"Timestamp", std::to_string(stamp)}});
  };
  ex->add_new_journal(stamped("d1", t));
  log.now = t + 59;
  EXPECT_EQ(run_all(), 0);
  log.now = t + 60;
  EXPECT_EQ(run_all(), 1);
  EXPECT_EQ(applied(), std::vector<std::string>{"d1"});
  // Between a start and a finish bookmark: at once.
  ex->add_new_journal(bookmark("start", 1));
  ex->add_new_journal(stamped("d2", log.now));
  run_all();
  EXPECT_FALSE(ex->delay_in_force());
  EXPECT_EQ(applied().back(), "d2");
  ex->add_new_journal(bookmark("finish", 0));
  ex->add_new_journal(stamped("d3", log.now));
  run_all();
  EXPECT_TRUE(ex->delay_in_force());
  EXPECT_EQ(applied().back(), "d2");
  // A stamp near 2^64 never wraps to due.
  ex->clear(true, false);
  ex->add_new_journal(stamped("d4", ~uint64_t{0}));
  log.now = INT64_MAX / 1000;  // the latest the clock can show
  EXPECT_EQ(run_all(), 0);
  // No stamp: due at once.
  ex->clear(true, false);
  ex->add_new_journal(journal("d5", 0));
  EXPECT_EQ(run_all(), 1);
  EXPECT_EQ(applied().back(), "d5");
  // A bookmark without its value counts as a finish.
  ex->add_new_journal(bookmark("start2", 1));
  run_all();
  ASSERT_FALSE(ex->delay_in_force());
  ex->add_new_journal(bookmark("unknown", -1));
  {
    trace_capture_c trace;
    run_all();
    EXPECT_TRUE(trace.holds("Missing data Start_vs_finish for bookmark journal " + spool_dir +
                            "/unknown.bmk. Delay is  ignored."));
  }
  EXPECT_TRUE(ex->delay_in_force());
  EXPECT_EQ(log.bookmarks, (std::vector<bool>{true, false, true, false}));
  ex->clear(false, false);
}

TEST_F(journal_executor_test, CompressedJournals) {
  make_executor();
  // Applied, and the uncompressed copy deleted.
  ex->add_new_journal(spooled(compress(write_named_journal("z1")), zft_journal, {}, true));
  run_all();
  EXPECT_EQ(applied(), std::vector<std::string>{"z1"});
  EXPECT_EQ(spool_files(), std::vector<std::string>{});
  // The derived name is another spool file: neither overwritten nor deleted.
  const std::string package = compress(write_named_journal("z2"));
  std::ofstream(spool_dir + "/z2.jnl") << "another spool file";
  ex->add_new_journal(spooled(package, zft_journal, {}, true));
  run_all();
  EXPECT_EQ(applied().back(), "z2");
  EXPECT_EQ(read_file(spool_dir + "/z2.jnl"), "another spool file");
  EXPECT_EQ(ex->applied_paths.back(), spool_dir + "/z2.jnl.1");
  EXPECT_EQ(spool_files(), std::vector<std::string>{"z2.jnl"});
  // A name without ".zkgz".
  const std::string odd = spool_dir + "/z3.pkg";
  std::filesystem::rename(compress(write_named_journal("z3")), odd);
  ex->add_new_journal(spooled(odd, zft_journal, {}, true));
  run_all();
  EXPECT_EQ(applied().back(), "z3");
  EXPECT_EQ(ex->applied_paths.back(), odd + ".uncomp");
  // Corrupt: ER00017, nothing applied, no partial file.
  const std::string bad = compress(write_named_journal("z4"));
  {
    std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(12);
    f << "garbage garbage garbage";
  }
  ex->add_new_journal(spooled(bad, zft_journal, {}, true));
  run_all();
  EXPECT_EQ(applied().back(), "z3");
  ASSERT_EQ(log.ids(), std::vector<std::string>{"ER00017"});
  EXPECT_EQ(log.notices[0].params, std::vector<std::string>{bad});
  ASSERT_EQ(log.out_of_step.size(), 1u);
  EXPECT_EQ(log.out_of_step[0].first, bad);
  EXPECT_EQ(spool_files(), std::vector<std::string>{"z2.jnl"});
  ex->clear(false, false);
}

// clear stops a long decompression at once, without ER00017, and leaves no partial file.
TEST_F(journal_executor_test, ClearStopsALongDecompression) {
  make_executor();
  events_t l;
  const std::string big(1 << 20, 'x');
  std::ofstream(d_path("big.txt")) << "";
  for (int i = 0; i < 4; ++i) write_data(l, "/big.txt", uint64_t(i) << 20, big);
  const std::string plain = spool_dir + "/big.jnl";
  write_journal(plain, l);
  const std::string package = compress(plain);
  std::atomic<bool> entered{false};
  ex->on_chunk = [&] {
    entered = true;
    ha_test::wait_for([&] { return ex->stop_requested(); });
  };
  pool->run();
  ex->add_new_journal(spooled(package, zft_journal, {}, true));
  ASSERT_TRUE(ha_test::wait_for([&] { return entered.load(); }));
  ex->clear(false, true);
  EXPECT_EQ(log.ids(), std::vector<std::string>{});
  EXPECT_TRUE(ex->applied_paths.empty());
  EXPECT_EQ(spool_files(), std::vector<std::string>{});
}

// A replica that takes over keeps what it acknowledged: before its executor
// goes, the journals it received are applied in full, in the master's order;
// those behind a gap, those a replica delay still holds back and those after
// a journal that suspends the executor are not.
TEST_F(journal_executor_test, ATakeOverAppliesTheReceivedJournalsFirst) {
  make_executor();
  for (const auto& [name, seq] : std::vector<std::pair<std::string, uint64_t>>{{"t2", 2}, {"t1", 1}, {"t3", 3}, {"t5", 5}})
    ex->add_new_journal(journal(name, seq));
  EXPECT_EQ(ex->apply_received(), 3u);
  EXPECT_EQ(applied(), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(ex->waiting_count(), 1u);
  ex->clear(false, false);

  ASSERT_TRUE(conf->set_host_data(host_row::delay, replica, vkf_value_c("True")));
  ASSERT_TRUE(conf->set_host_data(host_row::delay_time_out, replica, vkf_value_c("1")));
  make_executor();
  observed.seen.clear();
  ex->add_new_journal(journal("u1", 0, {{"Timestamp", std::to_string(log.now - 60)}}));
  ex->add_new_journal(journal("u2", 0, {{"Timestamp", std::to_string(log.now)}}));
  EXPECT_EQ(ex->apply_received(), 1u);
  EXPECT_EQ(applied(), std::vector<std::string>{"u1"});
  ex->clear(false, false);

  // A full disk suspends the executor: what follows is not applied behind it.
  ASSERT_TRUE(conf->set_host_data(host_row::delay, replica, vkf_value_c("False")));
  make_executor();
  ex->fail_with = 112;
  ex->add_new_journal(journal("full", 0));
  ex->add_new_journal(journal("after", 0));
  EXPECT_EQ(ex->apply_received(), 1u);
  EXPECT_TRUE(ex->is_suspended());
  EXPECT_EQ(ex->applied_paths.size(), 1u);
  ex->clear(false, false);
}

// A Stop during the apply of a long journal on a slow disk answers at once:
// the apply breaks off at the next event, and what it did not apply is told,
// not dropped.
TEST_F(journal_executor_test, ClearBreaksOffALongApply) {
  make_executor();
  events_t l;
  const std::string block(4096, 'y');
  std::ofstream(d_path("long.txt")) << "";
  constexpr int events = 1000;
  for (int i = 0; i < events; ++i) write_data(l, "/long.txt", uint64_t(i) * block.size(), block);
  const std::string path = spool_dir + "/long.jnl";
  write_journal(path, l);
  // 10 ms a write: the whole journal would take ten seconds and more.
  plat::fault_fs_c slow;
  slow.slow(10, "*/long.txt");
  plat::fs_scope_c installed(slow);
  pool->run();
  ex->add_new_journal(spooled(path, zft_journal, {}));
  ASSERT_TRUE(ha_test::wait_for([&] {
    std::error_code ec;
    return std::filesystem::file_size(d_path("long.txt"), ec) >= 3 * block.size();
  }));
  const auto start = std::chrono::steady_clock::now();
  ex->clear(false, true);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_LT(std::filesystem::file_size(d_path("long.txt")), events * block.size());
  std::lock_guard<std::mutex> hold(log.lock);
  ASSERT_EQ(log.out_of_step.size(), 1u);
  EXPECT_NE(log.out_of_step[0].first.find("long.jnl"), std::string::npos);
}

// A journal that fails stops the scenario only for the errors that say so;
// otherwise the replica is out of step (named by the change it lacks), and a
// full disk also holds the next journals back.
TEST_F(journal_executor_test, FailedJournals) {
  utl_stream_c text267;
  text267.add_system_error_text(true, 267);
  utl_stream_c reason267;
  reason267.add_system_error_text(false, 267);
  struct case_s {
    const char* name;
    uint32_t seam_error;  // 0: a real failure (a write onto a directory, error 267)
    bool listed;
    bool then_good;       // a good event after the failing one, in the same journal
    std::vector<notice_s> notices;
    bool stops;
    bool held;            // suspended, the next journal kept
    const char* out_of_step;  // the change named; null: none
  };
  const case_s cases[] = {
      {"disk full", 112, false, false, {}, false, true, "bad1.jnl"},
      {"invalid drive", 15, false, false, {{"CR01487", {}}}, true, true, nullptr},
      {"listed in StopScenarioOnErrors", 0, true, false, {{"CR01489", {text267.c_str()}}}, true, true, nullptr},
      {"any other error", 0, false, false, {}, false, false, "/dir4"},
      {"an event that fails in a journal that goes on", 0, false, true, {}, false, false, "/dir5"},
  };
  int n = 0;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    make_executor();
    observed.seen.clear();
    log.notices.clear();
    log.commands.clear();
    log.out_of_step.clear();
    log.critical = c.listed ? std::vector<uint32_t>{267} : std::vector<uint32_t>{};
    ex->fail_with = c.seam_error;
    const std::string tag = std::to_string(++n);
    // A write onto a directory fails.
    plat::make_dirs(d_path("dir" + tag));
    const std::string bad = write_named_journal("bad" + tag, 1, ("/dir" + tag).c_str());
    if (c.then_good) {
      std::ofstream(d_path("good" + tag + ".txt")) << "";
      events_t l;
      write_data(l, ("/dir" + tag).c_str(), 0, "onto a directory");
      write_data(l, ("/good" + tag + ".txt").c_str(), 0, "good");
      write_journal(bad, l);
    }
    ex->add_new_journal(spooled(bad, zft_journal, {}));
    ex->add_new_journal(journal("next" + tag, 0));
    ex->execute_task();
    ex->fail_with = 0;
    if (!c.seam_error) {
      EXPECT_EQ(ex->manager().last_error(), c.then_good ? 0u : 267u);
    }
    std::vector<std::string> ids;
    for (const notice_s& x : log.notices)
      if (x.id[0] == 'C') ids.push_back(x.id);
    std::vector<std::string> want;
    for (const notice_s& x : c.notices) want.push_back(x.id);
    EXPECT_EQ(ids, want);
    for (const notice_s& x : log.notices) {
      if (x.id == "CR01489") {
        EXPECT_EQ(x.params, c.notices[0].params);
      }
    }
    if (c.out_of_step) {
      ASSERT_EQ(log.out_of_step.size(), 1u);
      const std::string& file = log.out_of_step[0].first;
      EXPECT_EQ(file.substr(file.size() - std::strlen(c.out_of_step)), c.out_of_step) << file;
      if (!c.seam_error) {
        EXPECT_EQ(log.out_of_step[0].second, reason267.c_str());
      }
    } else {
      EXPECT_TRUE(log.out_of_step.empty());
    }
    if (c.stops) {
      ASSERT_EQ(log.commands.size(), 1u);
      const command_s& s = log.commands[0];
      EXPECT_EQ(s.type, z_cmd::stop);
      EXPECT_EQ(s.route, 'P');
      EXPECT_EQ(s.recipient, 0u);
      EXPECT_EQ(s.reason, "ByError");
      EXPECT_TRUE(s.self);
    } else {
      EXPECT_TRUE(log.commands.empty());
    }
    if (c.held) {
      EXPECT_TRUE(ex->is_suspended());
      EXPECT_FALSE(pool->is_executor_inserted(ex.get()));
      EXPECT_EQ(ex->queue_count(), 1u);
    } else {
      EXPECT_FALSE(ex->is_suspended());
      run_all();
      const std::vector<std::string> a = applied();
      EXPECT_EQ(a.back(), "next" + tag);
    }
    if (c.then_good) {
      EXPECT_EQ(read_file(d_path("good" + tag + ".txt")), "good");
    }
    ex->clear(false, false);
  }
  // After a full disk the executor applies again once resumed (a synchronisation's end).
  make_executor();
  ex->fail_with = 112;
  ex->add_new_journal(journal("full", 0));
  ex->execute_task();
  ASSERT_TRUE(ex->is_suspended());
  ex->fail_with = 0;
  ex->add_new_journal(journal("room", 0));
  ex->resume_execution(false);
  run_all();
  EXPECT_EQ(applied().back(), "room");
  ex->clear(false, false);
}

// Each step of an apply that the replica's disk refuses, wherever on the road
// it comes (a name made, removed or moved, an attribute, the data, the undo
// journal's sync ahead of the change), is reported: the change named out of
// step (what asks for its synchronisation), the name as it was, and the next
// journal applied (a full disk holds the executor, the next journal kept).
// A short write is written whole.
TEST_F(journal_executor_test, AStepTheReplicasDiskRefusesIsReportedOutOfStep) {
  struct case_s {
    const char* name;
    std::function<void(const std::string& tag)> before;  // the replica's tree
    std::function<void(events_t&, const std::string& tag)> events;
    plat::fs_fault_s fault;  // its pattern after the replica's data folder ("*": the undo folder)
    const char* out_of_step;  // the change named, before its number; null: none
    bool held;
    std::function<void(const std::string& tag)> left;  // what the replica holds after
  };
  auto put = [this](const std::string& rel, const std::string& text) {
    plat::make_dirs(std::filesystem::path(d_path(rel)).parent_path().string());
    std::ofstream(d_path(rel)) << text;
  };
  auto absent = [this](const std::string& rel) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(d_path(rel)))) << rel;
  };
  const case_s cases[] = {
      {"a directory made", nullptr,
       [this](events_t& l, const std::string& t) { add<create_event_c>(l, 0, ("/made" + t).c_str()).mode = mode_dir; },
       {plat::fs_step_e::change, "made*", EROFS, 1, 0}, "made", false,
       [&](const std::string& t) { absent("made" + t); }},
      {"a file removed", [&](const std::string& t) { put("gone" + t + ".txt", "kept"); },
       [this](events_t& l, const std::string& t) { add<remove_event_c>(l, 5, ("/gone" + t + ".txt").c_str()); },
       {plat::fs_step_e::change, "gone*", EROFS, 1, 0}, "gone", false,
       [this](const std::string& t) { EXPECT_TRUE(std::filesystem::exists(d_path("gone" + t + ".txt"))); }},
      {"a file renamed", [&](const std::string& t) { put("from" + t + ".txt", "moved"); },
       [this](events_t& l, const std::string& t) {
         add<rename_event_c>(l, 6, ("/from" + t + ".txt").c_str()).set_second_name(("/to" + t + ".txt").c_str(), 1);
       },
       {plat::fs_step_e::change, "to*", EROFS, 1, 0}, "from", false,
       [&](const std::string& t) {
         EXPECT_EQ(read_file(d_path("from" + t + ".txt")), "moved");
         absent("to" + t + ".txt");
       }},
      {"attributes", [&](const std::string& t) { put("attr" + t + ".txt", "a"); },
       [this](events_t& l, const std::string& t) {
         add<change_attributes_event_c>(l, 7, ("/attr" + t + ".txt").c_str()).mode = mode_readonly;
       },
       {plat::fs_step_e::change, "attr*", EROFS, 1, 0}, "attr", false,
       [this](const std::string& t) {
         EXPECT_EQ(::access(d_path("attr" + t + ".txt").c_str(), W_OK), 0) << "made read-only";
       }},
      {"data, the disk full", [&](const std::string& t) { put("full" + t + ".txt", ""); },
       [this](events_t& l, const std::string& t) { write_data(l, ("/full" + t + ".txt").c_str(), 0, "data"); },
       {plat::fs_step_e::write, "full*", ENOSPC, 1, 0}, "full", true,
       [this](const std::string& t) { EXPECT_EQ(read_file(d_path("full" + t + ".txt")), ""); }},
      {"the undo journal's sync", [&](const std::string& t) { put("undone" + t + ".txt", "old"); },
       [this](events_t& l, const std::string& t) { write_data(l, ("/undone" + t + ".txt").c_str(), 0, "new"); },
       {plat::fs_step_e::sync, "*", EIO, 1, 0}, "undone", false,
       [this](const std::string& t) { EXPECT_EQ(read_file(d_path("undone" + t + ".txt")), "old"); }},
      {"a short write", [&](const std::string& t) { put("short" + t + ".txt", ""); },
       [this](events_t& l, const std::string& t) { write_data(l, ("/short" + t + ".txt").c_str(), 0, "written whole"); },
       {plat::fs_step_e::write, "short*", plat::fs_short_write, 1, 1}, nullptr, false,
       [this](const std::string& t) { EXPECT_EQ(read_file(d_path("short" + t + ".txt")), "written whole"); }},
  };
  const std::string data = std::filesystem::canonical(d_path("")).string();
  const std::string undo = std::filesystem::weakly_canonical(host(undo_dir())).string();
  int n = 0;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++n);
    make_executor();
    log.out_of_step.clear();
    if (c.before) c.before(tag);
    events_t l;
    c.events(l, tag);
    const std::string path = spool_dir + "/road" + tag + ".jnl";
    write_journal(path, l);
    plat::fs_fault_s fault = c.fault;
    fault.pattern = fault.pattern == "*" ? undo + "/*" : data + "/" + fault.pattern;
    plat::fault_fs_c faults;
    faults.add(fault);
    {
      plat::fs_scope_c installed(faults);
      ex->add_new_journal(spooled(path, zft_journal, {}));
      ex->add_new_journal(journal("after" + tag, 0));
      ex->execute_task();
    }
    EXPECT_GE(faults.failures(), 1u);
    if (c.out_of_step) {
      EXPECT_EQ(log.out_of_step.size(), 1u);
      const std::string file = log.out_of_step.empty() ? std::string() : log.out_of_step[0].first;
      EXPECT_NE(file.find(c.out_of_step + tag), std::string::npos) << file;
    } else {
      EXPECT_TRUE(log.out_of_step.empty()) << log.out_of_step[0].first;
    }
    c.left(tag);
    if (c.held) {
      EXPECT_TRUE(ex->is_suspended());
      EXPECT_EQ(ex->queue_count(), 1u);
    } else {
      EXPECT_FALSE(ex->is_suspended());
      run_all();
      EXPECT_EQ(applied().back(), "after" + tag);
    }
    ex->clear(false, false);
  }
}

TEST_F(journal_executor_test, HostileJournalsFailWithoutLeavingTheRoots) {
  make_executor();
  ex->add_new_journal(spooled(write_named_journal("h1", 1, "/../../escape.txt"), zft_journal, {}));
  ex->add_new_journal(journal("h2", 0));
  run_all();
  std::vector<std::string> ids = log.ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "ER00048"), ids.end());
  EXPECT_FALSE(present(_root + "/drives/escape.txt"));
  EXPECT_FALSE(present(_root + "/escape.txt"));
  EXPECT_EQ(applied(), std::vector<std::string>{"h2"});
  EXPECT_FALSE(ex->is_suspended());
  ex->clear(false, false);
}

// The information comes under the router's reader lock: the caller only
// hands it over, and the executor's task reads it (a Run or Stop waits for
// no disk). Either way the file is released.
TEST_F(journal_executor_test, HardLinkInformationIsReadByTheExecutorsTaskAndReleasedEitherWay) {
  make_executor();
  const std::string with = spool_dir + "/hl1.inf", without = spool_dir + "/hl2.inf";
  std::ofstream(with) << "";
  std::ofstream(without) << "";
  ex->on_new_hlink_info(spooled(with, zft_hardlink_info, {{"Directory", "1"}}));
  {
    trace_capture_c trace;
    ex->on_new_hlink_info(spooled(without, zft_hardlink_info, {}));
    EXPECT_TRUE(trace.holds("Directory hard link info file from master, missing parameter Directory"));
  }
  EXPECT_EQ(spool_files(), std::vector<std::string>{"hl1.inf"});
  EXPECT_GE(run_all(), 1);
  EXPECT_EQ(spool_files(), std::vector<std::string>{});
  // One handed over and then cleared away is released too.
  const std::string dropped = spool_dir + "/hl3.inf";
  std::ofstream(dropped) << "";
  ex->on_new_hlink_info(spooled(dropped, zft_hardlink_info, {{"Directory", "1"}}));
  ex->clear(false, false);
  EXPECT_EQ(spool_files(), std::vector<std::string>{});
}

TEST_F(journal_executor_test, ClearingAbsoluteJournals) {
  {
    make_executor();
    ex->add_new_journal(journal("x1", 0));
    ex->add_new_journal(bookmark("finish", 0));
    std::vector<std::string> names;
    // Only while suspended: nothing removed.
    trace_capture_c trace;
    ex->get_journals_list(names, true);
    EXPECT_TRUE(trace.holds("Called when journal executer not in suspend!!!"));
    EXPECT_EQ(names.size(), 2u);
    ex->clear(false, false);
  }
  // At a synchronisation's end what came before its start goes. A master that
  // captures nothing sends no start: its finish may come before this host's
  // own end of the synchronisation and must still be handed on.
  struct case_s {
    const char* name;
    std::vector<std::pair<std::string, int>> queued;  // name, bookmark's start (-2: a journal)
    std::vector<std::string> kept;
    std::vector<bool> bookmarks_handed_on;
  };
  const case_s cases[] = {
      {"up to the start", {{"a1", -2}, {"afinish", 0}, {"a2", -2}, {"astart", 1}, {"a3", -2}},
       {"astart.bmk", "a3.jnl"}, {true}},
      {"no start: the last finish stays", {{"b1", -2}, {"bfinish", 0}}, {"bfinish.bmk"}, {false}},
      {"no start, two finishes", {{"c1", -2}, {"cfinish1", 0}, {"c2", -2}, {"cfinish2", 0}}, {"cfinish2.bmk"}, {false}},
      {"journals only", {{"d1", -2}, {"d2", -2}}, {}, {}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    make_executor();
    log.bookmarks.clear();
    for (const auto& [name, start] : c.queued)
      ex->add_new_journal(start == -2 ? journal(name, 0) : bookmark(name, start));
    ex->suspend_execution_and_save_state();
    std::vector<std::string> names;
    ex->get_journals_list(names, true);
    std::vector<std::string> want;
    for (const std::string& k : c.kept) want.push_back(spool_dir + "/" + k);
    EXPECT_EQ(names, want);
    std::vector<std::string> on_disk = c.kept;
    std::sort(on_disk.begin(), on_disk.end());
    EXPECT_EQ(spool_files(), on_disk);
    ex->resume_execution(false);
    run_all();
    EXPECT_EQ(log.bookmarks, c.bookmarks_handed_on);
    ex->clear(false, false);
  }
}

// A host between two others tells its kids' senders which journals its tree
// holds: a kid synchronised from that tree must not get them again after it.
TEST_F(journal_executor_test, TheJournalsThisHostsTreeHoldsAreMarked) {
  // Kept beside the executor's holder, to look at once it let go.
  std::vector<z_spool_file_c*> kept;
  auto keep = [&](z_spool_file_c* f) {
    f->add_holder();
    kept.push_back(f);
    return f;
  };
  auto marks = [&] {
    std::string out;
    for (z_spool_file_c* f : kept) out += f->in_tree() ? '+' : '-';
    return out;
  };
  auto forget = [&] {
    for (z_spool_file_c* f : kept) f->release();
    kept.clear();
  };
  {
    SCOPED_TRACE("applied, failed, behind a gap");
    make_executor();
    ex->add_new_journal(keep(journal("p1", 1)));
    run_all();
    ex->fail_with = 5;
    ex->add_new_journal(keep(journal("p2", 2)));
    run_all();
    ex->fail_with = 0;
    ex->add_new_journal(keep(journal("p4", 4)));
    run_all();
    EXPECT_EQ(marks(), "+--");
    ex->clear(false, false);
    EXPECT_EQ(marks(), "+--");  // a stop brings nothing
    forget();
  }
  {
    SCOPED_TRACE("cleared for a synchronisation of this host");
    make_executor();
    ex->suspend_execution_and_save_state();
    ex->add_new_journal(keep(journal("c1", 1)));
    ex->add_new_journal(keep(journal("c3", 3)));  // waits behind the gap
    ex->clear(true, false);
    EXPECT_EQ(marks(), "++");
    forget();
    ex->clear(false, false);
  }
  {
    SCOPED_TRACE("before the start bookmark of this host's finished synchronisation");
    make_executor();
    observed.seen.clear();
    ex->add_new_journal(keep(journal("s1", 0)));
    ex->add_new_journal(bookmark("sstart", 1));
    ex->add_new_journal(keep(journal("s2", 0)));
    ex->drop_superseded();  // running: nothing goes
    EXPECT_EQ(ex->queue_count(), 3u);
    ex->suspend_execution_and_save_state();
    ex->drop_superseded();
    EXPECT_EQ(marks(), "+-");
    std::vector<std::string> names;
    ex->get_journals_list(names, false);
    EXPECT_EQ(names, (std::vector<std::string>{spool_dir + "/sstart.bmk", spool_dir + "/s2.jnl"}));
    // The resume that clears finds nothing more to drop; the later journal is applied.
    ex->resume_execution(true);
    run_all();
    EXPECT_EQ(applied(), std::vector<std::string>{"s2"});
    EXPECT_EQ(marks(), "++");
    forget();
    ex->clear(false, false);
  }
}

TEST_F(journal_executor_test, ClearVariants) {
  for (bool keep_running : {true, false}) {
    SCOPED_TRACE(keep_running ? "clear(true, false)" : "clear(false, true)");
    make_executor();
    const std::string tag = keep_running ? "k" : "s";
    ex->add_new_journal(journal(tag + "1", 1));
    run_all();
    ASSERT_EQ(ex->manager().undo_manager()->listed_paths().size(), 1u);
    const std::string undo = ex->manager().undo_manager()->listed_paths()[0];
    ex->add_new_journal(journal(tag + "2", 2));
    ex->add_new_journal(journal(tag + "4", 4));
    ex->clear(keep_running, !keep_running);
    EXPECT_EQ(ex->queue_count(), 0u);
    EXPECT_EQ(ex->waiting_count(), 0u);
    EXPECT_EQ(ex->next_sequence(), 1u);
    EXPECT_EQ(spool_files(), std::vector<std::string>{});
    EXPECT_EQ(present(host(undo)), !keep_running);
    EXPECT_EQ(pool->is_executor_inserted(ex.get()), keep_running);
    ex->clear(false, false);
  }
}

TEST_F(journal_executor_test, SavedQueueComesBackInOrder) {
  make_executor();
  ex->suspend_execution_and_save_state();
  std::vector<z_spool_file_c*> files;
  for (uint64_t i = 1; i <= 3; ++i) {
    files.push_back(journal("q" + std::to_string(i), i));
    // The spool keeps them for the restart.
    files.back()->add_holder();
    ex->add_new_journal(files.back());
  }
  EXPECT_EQ(run_all(), 0);
  xml_tree_c tree(new xml_item_c("Suspended"));
  ASSERT_TRUE(ex->save_state(tree.root()));
  xml_item_c* list = xml_tree_find_child("JournalQueue", tree.root()->first_child_item());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(xml_tree_count_children(list), 3u);
  EXPECT_NE(xml_tree_find(tree.root(), "JournalExec", true), nullptr);
  ex.reset();
  make_executor();
  ex->suspend_execution_and_save_state();
  ASSERT_TRUE(ex->restore_state(tree.root(), spool.get()));
  ex->resume_execution(false);
  run_all();
  EXPECT_EQ(applied(), (std::vector<std::string>{"q1", "q2", "q3"}));
  EXPECT_EQ(log.ids(), std::vector<std::string>{});
  // A running executor saves nothing.
  xml_tree_c running(new xml_item_c("Suspended"));
  EXPECT_FALSE(ex->save_state(running.root()));
  EXPECT_EQ(running.root()->first_child_item(), nullptr);
  ex->clear(false, false);
}

TEST_F(journal_executor_test, BadSavedQueues) {
  make_executor();
  auto restore = [&](const char* xml) {
    xml_tree_c tree;
    EXPECT_TRUE(tree.load_from_str(xml, false, true));
    log.notices.clear();
    return ex->restore_state(tree.root(), spool.get());
  };
  EXPECT_FALSE(restore("<S><JournalQueue><Journal JournalName=\"C:/nowhere.jnl\"/></JournalQueue></S>"));
  ASSERT_EQ(log.ids(), std::vector<std::string>{"ER00022"});
  EXPECT_EQ(log.notices[0].params, std::vector<std::string>{"C:/nowhere.jnl"});
  EXPECT_TRUE(restore("<S><JournalQueue><Journal/></JournalQueue></S>"));
  EXPECT_EQ(log.ids(), std::vector<std::string>{"ER00021"});
  EXPECT_TRUE(restore("<S><JournalQueue><Other/></JournalQueue></S>"));
  ASSERT_EQ(log.ids(), std::vector<std::string>{"ER00020"});
  EXPECT_EQ(log.notices[0].params, std::vector<std::string>{"Other"});
  EXPECT_TRUE(restore("<S/>"));
  ex->clear(false, false);
}

// The notices of a bad saved queue reach a scenario that may look at the
// queue while it is told.
TEST_F(journal_executor_test, SavedQueueNoticesComeOutsideTheQueueLock) {
  make_executor();
  ex->suspend_execution_and_save_state();
  z_spool_file_c* kept = journal("kept", 0);
  std::vector<size_t> seen;
  log.on_told = [&] { seen.push_back(ex->queue_count()); };
  xml_tree_c tree;
  const std::string xml = "<S><JournalQueue><Other/><Journal JournalName=\"" + kept->name() +
                          "\"/><Journal/><Journal JournalName=\"C:/nowhere.jnl\"/></JournalQueue></S>";
  ASSERT_TRUE(tree.load_from_str(xml.c_str(), false, true));
  EXPECT_FALSE(ex->restore_state(tree.root(), spool.get()));
  log.on_told = nullptr;
  EXPECT_EQ(log.ids(), (std::vector<std::string>{"ER00020", "ER00021", "ER00022"}));
  EXPECT_EQ(seen, (std::vector<size_t>{1, 1, 1}));
  ex->clear(false, false);
}

// A saved queue takes one holder of each journal it lists: one whose holders
// the other restored queues took already is not queued (its release would
// reach an entry already gone).
TEST_F(journal_executor_test, ASavedQueueTakesNoHolderTheJournalDoesNotHave) {
  make_executor();
  ex->suspend_execution_and_save_state();
  z_spool_file_c* taken = journal("taken", 0);
  z_spool_file_c* free_one = journal("free", 0);
  ASSERT_TRUE(taken->take_restored_holder());  // the router's restored queue holds it
  xml_tree_c tree;
  const std::string xml = "<S><JournalQueue><Journal JournalName=\"" + taken->name() +
                          "\"/><Journal JournalName=\"" + free_one->name() + "\"/></JournalQueue></S>";
  ASSERT_TRUE(tree.load_from_str(xml.c_str(), false, true));
  EXPECT_TRUE(ex->restore_state(tree.root(), spool.get()));
  EXPECT_EQ(ex->queue_count(), 1u);
  ex->resume_execution(false);
  run_all();
  EXPECT_EQ(applied(), std::vector<std::string>{"free"});
  ex->clear(false, false);
  taken->release();
}

// Journals between a start and a finish bookmark leave no undo journal.
TEST_F(journal_executor_test, NoUndoBetweenBookmarks) {
  make_executor();
  ex->add_new_journal(bookmark("start", 1));
  ex->add_new_journal(journal("n1", 0));
  run_all();
  EXPECT_EQ(ex->manager().undo_manager()->listed_paths().size(), 0u);
  ex->add_new_journal(bookmark("finish", 0));
  ex->add_new_journal(journal("n2", 0));
  run_all();
  EXPECT_EQ(applied(), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(ex->manager().undo_manager()->listed_paths().size(), 1u);
  ex->clear(false, false);
}

// A rewind by a list runs on the executor's threads, in its turn among the
// journals, and tells how it ended once; nothing runs on the thread that
// hands it in.
TEST_F(journal_executor_test, RewindListsRunInTurnWithTheJournals) {
  make_executor();
  ex->seam_rewind = false;
  const std::string list = spool_dir + "/rewind.lst";
  std::ofstream(list) << "";
  ex->add_new_journal(journal("r1", 1));
  ex->add_rewind_list(spooled(list, zft_rewind_by_list, {}));
  ex->add_new_journal(journal("r2", 2));
  EXPECT_TRUE(ex->applied_paths.empty());
  EXPECT_EQ(log.ids(), std::vector<std::string>{});
  run_all();
  ASSERT_EQ(ex->applied_paths.size(), 3u);
  EXPECT_NE(ex->applied_paths[0].find("r1.jnl"), std::string::npos);
  EXPECT_EQ(ex->applied_paths[1], list);
  EXPECT_NE(ex->applied_paths[2].find("r2.jnl"), std::string::npos);
  const std::vector<std::string> ids = log.ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "SR00494"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "SR00488") + std::count(ids.begin(), ids.end(), "SR00489"), 1);
  EXPECT_EQ(spool_files(), std::vector<std::string>{});
  ex->clear(false, false);
}

// A synchronisation's end drops the journals before its start, not a rewind asked for meanwhile.
TEST_F(journal_executor_test, ARewindListOutlastsTheSynchronisedJournals) {
  log.sync_type = 1;
  make_executor();
  const std::string list = spool_dir + "/kept.lst";
  std::ofstream(list) << "";
  ex->add_new_journal(journal("s1", 0));
  ex->add_rewind_list(spooled(list, zft_rewind_by_list, {}));
  ex->add_new_journal(bookmark("b", 1));
  ex->add_new_journal(journal("s2", 0));
  ex->resume_execution(true);
  run_all();
  ASSERT_EQ(ex->applied_paths.size(), 2u);
  EXPECT_EQ(ex->applied_paths[0], list);
  EXPECT_NE(ex->applied_paths[1].find("s2.jnl"), std::string::npos);
  ex->clear(false, false);
}

TEST_F(journal_executor_test, APendingSynchronisationSuspendsAtOnce) {
  log.sync_type = 1;
  make_executor();
  EXPECT_TRUE(ex->is_suspended());
  EXPECT_FALSE(pool->is_executor_inserted(ex.get()));
  ex->add_new_journal(journal("p1", 1));
  ex->resume_execution(false);
  EXPECT_TRUE(pool->is_executor_inserted(ex.get()));
  run_all();
  EXPECT_EQ(applied(), std::vector<std::string>{"p1"});
  EXPECT_FALSE(ex->rewind_by_filter("C:/none.lst"));
  ex->clear(false, false);
}

// A replica suspended for a reboot lets its received journals go first: the
// wait for the queue to empty ends with the run that takes the last one, the
// clock standing still; journals held back (a suspended executor) keep it
// until its limit.
TEST_F(journal_executor_test, TheWaitForTheQueueToEmptyEndsWithTheRunThatEmptiesIt) {
  ha_test::standing_clock_c standing;
  make_executor();
  EXPECT_TRUE(ex->await_no_waiting_journals(60'000));  // nothing queued: at once
  ex->add_new_journal(journal("q1", 1));
  ex->add_new_journal(journal("q2", 2));
  ASSERT_TRUE(ex->has_waiting_journals());
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = ex->await_no_waiting_journals(60'000) ? 1 : 0; });
  ASSERT_TRUE(standing.clock.await_waiting(1));
  EXPECT_EQ(result.load(), -1);
  run_all();
  EXPECT_TRUE(ha_test::wait_for([&] { return result.load() != -1; }, std::chrono::seconds(20)));
  // Else the waiter still waits on the clock: a long move lets it go.
  while (result.load() == -1) standing.clock.advance(120'000);
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(applied(), (std::vector<std::string>{"q1", "q2"}));

  // Nothing runs the queue: the wait ends at its limit, journals still waiting.
  ex->add_new_journal(journal("q3", 3));
  std::thread limited([&] { result = ex->await_no_waiting_journals(1'000) ? 1 : 0; });
  ASSERT_TRUE(standing.clock.await_waiting(1));
  standing.clock.advance(1'000);
  limited.join();
  EXPECT_EQ(result.load(), 0);
  ex->clear(false, false);
}

}  // namespace
}  // namespace journal_svc_test
