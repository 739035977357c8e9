// The capture rules of one scenario: raw events against what is recorded,
// notified and answered; the life of its journal maps and its I/O throttling.
#include <functional>

#include "capture_fixture.h"
#include "scenario_conf/bandwidth_throttler.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_index_tables.h"
#include "sync/throttler.h"
#include "trace_capture_scope.h"
#include "platform/registry.h"
#include "utl/config.h"

using namespace capture_test;

namespace {

// Replays raw events through one scenario and compares four outcomes: the result of each event,
// the recorded entries, the notes sent and the journal maps left in the queue. Most of the rules
// sit in one table whose rows write a raw journal, build scenario 12 over C:/data and feed it. The
// remaining tests cover what a row cannot hold, such as consolidation, settings read once per
// process, throttling taken from a configuration, shadow copy volumes and changed excludes. Some
// state outlives a scenario, including the recorder, the notes, the last consolidator and the
// sparse file switch, so tests clear it where their comparison depends on it.
class fsmon_rules_test : public capture_fixture {};

// A row of the table, filled by position, so a new field belongs at the end with a default.
// results has one entry per raw event, and recorded uses root index and relative path, as in 0:f
// or 0:f->0:g for a rename.
struct rule_case_s {
  const char* what;
  std::function<void(raw_events_c&)> events;
  std::vector<bool> results;
  std::vector<std::string> recorded;
  std::vector<std::string> notes;
  uint32_t options = 0;
  bool sync_ads = true;
  bool wait_for_vss = false;
  bool critical = false;
};

}  // namespace

TEST_F(fsmon_rules_test, RawEventsAgainstTheirOutcome) {
  const rule_case_s cases[] = {
      {"critical error: printed, false", [](raw_events_c& r) { r.add(2, 1, "/data/f"); }, {false}, {}, {},
       0, true, false, true},
      {"waiting for the VSS event swallows it, then records",
       [](raw_events_c& r) {
         // Answered with true but not recorded, as the wait is still on; the user event with 4
         // ends it and is not recorded either, so 0:g is the sole entry.
         r.add(2, 1, "/data/f");
         r.user(12, 4, "vss");
         r.add(2, 1, "/data/g");
       },
       {true, true, true}, {"0:g"}, {}, 0, true, true},
      {"Change State kind 2 suspends and resumes",
       [](raw_events_c& r) {
         // A 1 suspends recording and a 0 resumes it, so f is lost and g is kept. The last event
         // names scenario 13 and is answered with false.
         r.state(12, 2, 1);
         r.add(2, 1, "/data/f");
         r.state(12, 2, 0);
         r.add(2, 1, "/data/g");
         r.state(13, 2, 1);
       },
       {true, true, true, true, false}, {"0:g"}, {}},
      {"Change Security only with BuildACL",
       [](raw_events_c& r) {
         // With no options set both events count as handled but leave no entry; the next row
         // repeats the first one with option_build_acl and gets 0:f.
         r.add(8, 1, "/data/f");
         r.add(10, 0, "app");
       },
       {true, true}, {}, {}},
      {"Change Security with BuildACL", [](raw_events_c& r) { r.add(8, 1, "/data/f"); }, {true}, {"0:f"}, {},
       fsmon_scenario_c::option_build_acl},
      {"another scenario's user event",
       [](raw_events_c& r) {
         // Unlike a Change State for 13, a foreign user event is answered with true, yet it is not
         // recorded.
         r.user(13, 4, "theirs");
         r.user(12, 1, "ours");
       },
       {true, true}, {"0:ours"}, {}},
      {"outside every root: nothing",
       [](raw_events_c& r) {
         // Two ways to miss: a path outside C:/data on volume 1, and a matching path on volume 9,
         // which no root is bound to.
         r.add(2, 1, "/other/f");
         r.add(2, 9, "/data/f");
       },
       {false, false}, {}, {}},
      {"rename from outside into a root", [](raw_events_c& r) { r.add(6, 1, "/other/f", "/data/f"); }, {false}, {},
       {"ER00087|Rename|C:/other/f|C:/data/f"}},
      {"removing the root itself", [](raw_events_c& r) { r.add(5, 1, "/data"); }, {true}, {"0:"},
       {"ER00119|C:/data"}},
      {"renaming the root itself", [](raw_events_c& r) { r.add(6, 1, "/data", "/data2"); }, {false}, {}, {}},
      {"rename out of the roots", [](raw_events_c& r) { r.add(6, 1, "/data/f", "/other/f"); }, {true}, {"0:f"}, {}},
      {"rename inside", [](raw_events_c& r) { r.add(6, 1, "/data/f", "/data/g"); }, {true}, {"0:f->0:g"}, {}},
      {"hard link named outside", [](raw_events_c& r) { r.add(26, 1, "/data/l", "/other/x"); }, {false}, {},
       {"ER00083|/other/x"}},
      {"hard link to a file outside", [](raw_events_c& r) { r.add(26, 1, "/other/x", "/data/l"); }, {false}, {},
       {"ER00088|Create hard link|C:/data/l"}},
      {"transactions without a root",
       [](raw_events_c& r) {
         // These events carry no path, so they are recorded against root 0 with an empty relative
         // path.
         r.add(19, 0, nullptr);
         r.add(20, 0, nullptr);
       },
       {true, true}, {"0:", "0:"}, {}},
      {"SyncADS off: a stream's close is the file's",
       [](raw_events_c& r) {
         // The first stream event is dropped with false, while the close is recorded under the
         // file's own name, f without :s.
         r.add(2, 1, "/data/f:s");
         r.add(4, 1, "/data/f:s");
       },
       {false, true}, {"0:f"}, {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows share id 12, the recorder and the notes, so what the previous row left has to go first.
    scenarios.clear();
    recorder.seen.clear();
    notes.all.clear();
    raw_events_c raw;
    c.events(raw);
    ASSERT_TRUE(raw.write("C:/raw/rules.jnl"));
    fsmon_scenario_c* s = scenario(12, {"C:/data"}, c.options, c.sync_ads);
    ASSERT_NE(s, nullptr);
    s->set_wait_for_vss_event(c.wait_for_vss);
    // Has to happen before feeding, because the critical state decides how events are answered.
    if (c.critical) group->send_error_to_scenarios(message_c("CR01489"), true);
    // Cleared a second time so that the message just sent to the scenario is not taken for an
    // outcome of the events.
    notes.all.clear();
    EXPECT_EQ(feed(s, "C:/raw/rules.jnl"), c.results);
    EXPECT_EQ(recorder.seen, c.recorded);
    EXPECT_EQ(notes.all, c.notes);
    // A map of a scenario with a critical error, or without entries, is never queued.
    EXPECT_EQ(s->queued_journals(), c.recorded.empty() || c.critical ? 0u : 1u);
    // Deletes the queued map, which also releases the raw file before the next row writes the same
    // name; when nothing is queued this deletes null, which does nothing.
    delete s->get_next_journal();
  }
}

TEST_F(fsmon_rules_test, RenamingTheRootIsRefusedWithAWarning) {
  raw_events_c raw;
  raw.add(6, 1, "/data", "/data2");
  ASSERT_TRUE(raw.write("C:/raw/rn.jnl"));
  fsmon_scenario_c* s = scenario(12, {"C:/data"});
  ASSERT_NE(s, nullptr);
  trace_capture_c trace;
  // Answered with false and without a note, as the table shows; the warning appears in the trace
  // alone.
  EXPECT_EQ(feed(s, "C:/raw/rn.jnl"), std::vector<bool>{false});
  EXPECT_TRUE(trace.holds("Unable to rename the root dir path C:/data\r")) << trace.text();
}

TEST_F(fsmon_rules_test, ConsolidateFollowsKindThree) {
  raw_events_c raw;
  raw.state(12, 3, 0);
  raw.add(2, 1, "/data/f");
  raw.state(12, 3, 1);
  raw.add(2, 1, "/data/g");
  raw.user(12, 1, "b");
  ASSERT_TRUE(raw.write("C:/raw/cons.jnl"));
  consolidator_c::last() = nullptr;
  fsmon_scenario_c* s = scenario(12, {"C:/data"}, 0, true, true);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(consolidator_c::last(), nullptr);
  EXPECT_EQ(feed(s, "C:/raw/cons.jnl"), (std::vector<bool>{true, true, true, true, true}));
  // With kind 3 at 0 the event for f is recorded as usual. Once it is set to 1, g goes to the
  // consolidator and is missing here.
  EXPECT_EQ(recorder.seen, std::vector<std::string>{"0:f"});
  EXPECT_EQ(consolidator_c::last()->calls,
            (std::vector<std::string>{"root 0 C:/data", "event 65535 -", "at 0 g", "event 65535 -"}));
  // A critical driver error reaches the consolidator too.
  group->send_error_to_scenarios(message_c("CR01489"), true);
  // The error arrives after the last journal was read, so the consolidator is told directly and
  // not through a raw event.
  EXPECT_EQ(consolidator_c::last()->calls.back(), "error 0 CR01489");
}

TEST_F(fsmon_rules_test, SetZeroDataVanishesWithoutSparseFileSupport) {
  raw_events_c raw;
  raw.add(22, 1, "/data/f");
  ASSERT_TRUE(raw.write("C:/raw/zero.jnl"));
  fsmon_scenario_c* s = scenario(12, {"C:/data"});
  ASSERT_NE(s, nullptr);
  {
    // Lives in its own block so that the key is gone before the second feed.
    cfg_file_c cfg;
    cfg.add_value("SparseFileSupport", "False");
    // The event is reported as handled although nothing is recorded, so the caller cannot tell the
    // switch from the result.
    EXPECT_EQ(feed(s, "C:/raw/zero.jnl"), std::vector<bool>{true});
  }
  EXPECT_TRUE(recorder.seen.empty());
  // Read once for the process: the key gone, the switch stays.
  EXPECT_EQ(feed(s, "C:/raw/zero.jnl"), std::vector<bool>{true});
  EXPECT_TRUE(recorder.seen.empty());
  // Forces a fresh read; with the key absent, sparse file support counts as on and the event is
  // recorded. It also keeps the False from reaching later tests.
  fsmon_scenario_c::reset_sparse_file_support();
  EXPECT_EQ(feed(s, "C:/raw/zero.jnl"), std::vector<bool>{true});
  EXPECT_EQ(recorder.seen, std::vector<std::string>{"0:f"});
}

TEST_F(fsmon_rules_test, JournalLife) {
  fsmon_scenario_c* s = scenario(12, {"C:/data"});
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 3; ++i) {
    raw_events_c raw;
    raw.add(2, 1, ("/data/f" + std::to_string(i)).c_str());
    ASSERT_TRUE(raw.write("C:/raw/j" + std::to_string(i) + ".jnl"));
  }
  raw_events_c empty;
  // Lies outside C:/data, so its map ends without entries and is not queued.
  empty.add(2, 1, "/other/f");
  ASSERT_TRUE(empty.write("C:/raw/empty.jnl"));
  feed(s, "C:/raw/j0.jnl");
  feed(s, "C:/raw/empty.jnl");
  feed(s, "C:/raw/j1.jnl");
  feed(s, "C:/raw/j2.jnl");
  // Four journals were fed and three are queued, since the one without entries was dropped.
  EXPECT_EQ(s->queued_journals(), 3u);
  for (const char* name : {"C:/raw/j0.jnl", "C:/raw/j1.jnl", "C:/raw/j2.jnl"}) {
    // Maps come out in the order in which they were fed, which keeps changes in sequence for
    // whoever applies them.
    std::unique_ptr<fsmon_jour_map_c> map(s->get_next_journal());
    ASSERT_NE(map, nullptr);
    EXPECT_STREQ(map->source_name().c_str(), name);
  }
  EXPECT_EQ(s->get_next_journal(), nullptr);
}

TEST_F(fsmon_rules_test, IoThrottlingFromTheMastersSchedule) {
  // The environment keeps a pointer obtained from the builder beyond this test body, so the
  // builder is static.
  static generic_conf_builder_c builder;
  ASSERT_NE(builder.configurator(), nullptr);
  scenario_conf_env().generic = builder.configurator();
  scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  fsmon_scenario_c* s = scenario(12, {"C:/data"});
  ASSERT_NE(s, nullptr);
  bandwidth_throttler_c limits;
  ASSERT_TRUE(limits.set_bandwidth_for_time_segment(1, 8, 9, 256));
  {
    scenario_conf_c recovery;
    // A configuration with this header carries the same limits but must not throttle the scenario,
    // hence the empty list.
    recovery.set_header(5, 0, 0, false);
    ASSERT_TRUE(recovery.set_bandwidth_throttler(limits, 1));
    s->set_io_throttling(recovery);
    EXPECT_TRUE(s->io_throttler().entries().empty());
  }
  scenario_conf_c conf;
  ASSERT_TRUE(conf.set_bandwidth_throttler(limits, 1));
  s->set_io_throttling(conf);
  const auto entries = s->io_throttler().entries();
  // The segment from 8 to 9 includes both hours and becomes one entry per hour: 8 to 9 and 9 to
  // 10.
  ASSERT_EQ(entries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(entries[i].weekday, 1);
    EXPECT_EQ(entries[i].start, int32_t(8 + i));
    EXPECT_EQ(entries[i].end, int32_t(9 + i));
    // The limit is given as 256 and stored multiplied by 1024, which makes 262144.
    EXPECT_EQ(entries[i].limit, 262144);
  }
}

TEST_F(fsmon_rules_test, InitFromTheScenarioConfiguration) {
  static generic_conf_builder_c builder;
  ASSERT_NE(builder.configurator(), nullptr);
  scenario_conf_env().generic = builder.configurator();
  scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  scenario_conf_c conf;
  vkf_value_c id;
  conf.get_scenario_data(0, id);
  bandwidth_throttler_c limits;
  ASSERT_TRUE(limits.set_bandwidth_for_time_segment(3, 1, 1, 64));
  ASSERT_TRUE(conf.set_bandwidth_throttler(limits, 1));
  // Created with id 0; init replaces it with the id held in the configuration.
  fsmon_scenario_c s(0, 1, 0, 3);
  EXPECT_TRUE(s.init(conf, group.get(), {}));
  EXPECT_EQ(s.scenario_id(), id.as_uint());
  EXPECT_FALSE(s.consolidating());
  // Start and end are both hour 1, and as the end is included this is one entry, with 64 * 1024 =
  // 65536 as its limit.
  ASSERT_EQ(s.io_throttler().entries().size(), 1u);
  EXPECT_EQ(s.io_throttler().entries()[0].limit, 65536);
}

TEST_F(fsmon_rules_test, ShadowCopyVolumesBecomeRootsOfTheirOwn) {
  plat::hkey_t key = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE,
                                 u"SYSTEM\\CurrentControlSet\\services\\vaze\\Parameters\\autovss", plat::KEY_ALL_ACCESS,
                                 &key, nullptr),
            0u);
  const std::u16string device = u"\\Device\\HarddiskVolumeShadowCopy3";
  // The value's name is @ and the volume id, its data the device path. The size is in bytes and
  // includes the terminator, hence one more character times two.
  ASSERT_EQ(plat::reg_set_value(key, u"@9998", plat::REG_SZ, device.c_str(), uint32_t((device.size() + 1) * 2)), 0u);
  plat::reg_close_key(key);
  raw_events_c raw;
  raw.add(2, 9998, "/f");
  // No registry value exists for 9999, so this event finds no root even when the flag is set.
  raw.add(2, 9999, "/g");
  ASSERT_TRUE(raw.write("C:/raw/vss.jnl"));
  fsmon_scenario_c* s = scenario(12, {"C:/data"});
  ASSERT_NE(s, nullptr);
  // Without the capture flag such volumes hold nothing.
  EXPECT_EQ(feed(s, "C:/raw/vss.jnl"), (std::vector<bool>{false, false}));
  s->set_capture_flags(fsmon_scenario_c::capture_flag_vss_roots);
  // feed leaves the raw file in place when no map holds entries, so the same journal can be read
  // again with the flag set.
  EXPECT_EQ(feed(s, "C:/raw/vss.jnl"), (std::vector<bool>{true, false}));
  // The configured directory keeps index 0 and the shadow copy volume is added as root 1.
  EXPECT_EQ(recorder.seen, std::vector<std::string>{"1:f"});
  // The owner is told the volume id and the scenario that uses it.
  EXPECT_EQ(owner.autovss, std::vector<std::string>{"9998/12"});
  ASSERT_EQ(s->root_dir_count(), 2u);
  EXPECT_STREQ(s->root_dirs()[1]->volume_name(), "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3");
  // Takes away the added root and leaves the configured one.
  s->remove_shadow_copy_root_dirs();
  EXPECT_EQ(s->root_dir_count(), 1u);
}

TEST_F(fsmon_rules_test, ChangedExcludesReachTheHoldingRoot) {
  raw_events_c raw;
  raw.add(2, 1, "/data/sub/x");
  raw.add(2, 1, "/data/y");
  ASSERT_TRUE(raw.write("C:/raw/ex.jnl"));
  fsmon_scenario_c* s = scenario(12, {"C:/data"});
  ASSERT_NE(s, nullptr);
  // Stands for the configured root by its path; its expressions are what gets added or taken away.
  root_dir_c changed("C:/data", true);
  ASSERT_TRUE(changed._add_expression(root_dir_c::filter_c::dir_path, "sub"));
  s->change_root_dir_excludes({&changed}, true);
  EXPECT_EQ(feed(s, "C:/raw/ex.jnl"), (std::vector<bool>{false, true}));
  // Passing false withdraws the expression again, so sub/x is accepted on the second pass.
  s->change_root_dir_excludes({&changed}, false);
  EXPECT_EQ(feed(s, "C:/raw/ex.jnl"), (std::vector<bool>{true, true}));
  // Both passes append to the same list: y from the first, then sub/x and y from the second.
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"0:y", "0:sub/x", "0:y"}));
  // Dropping the queue releases the raw file.
  EXPECT_EQ(s->queued_journals(), 2u);
  // Both queued maps came from the same raw file; once the queue is dropped the file is removed as
  // well.
  s->delete_journal_queue();
  EXPECT_EQ(s->queued_journals(), 0u);
  EXPECT_FALSE(exists(host_of("raw/ex.jnl")));
}
