// Journal maps of the monitor and the root directories of a capturing
// scenario on drives and mounted volumes.
#include <sys/stat.h>
#include <unistd.h>

#include "capture_fixture.h"
#include "trace_capture_scope.h"
#include "utl/file_prop_access.h"

using namespace capture_test;

namespace {

// Follows raw journals into the maps of scenarios and configured directories into bound roots,
// using real files below the fixture's host directory. Raw events are written to a file, then read
// for a whole group with feed_group or for one scenario with feed; the resulting maps are taken
// from the scenario's queue. Maps of one raw journal share a counter, and releasing the last share
// removes the file, so the order in which maps are dropped matters. The root tests turn bound
// roots into text and compare the complete list, including the extra roots that mounted volumes
// add.
class fsmon_roots_test : public capture_fixture {};

// One root as text, for instance "0 kind1 vol2 / prefix[/mnt] mount[C:/d/mnt]". In the
// expectations below kind 0 lies on the drive itself, 1 is a volume mounted inside a root, 2 a
// root below a mount point and 3 a root that is the mount point.
std::string describe(const fsmon_scenario_c::fsmon_root_dir_c* r) {
  return std::to_string(r->root_index()) + " kind" + std::to_string(r->kind()) + " vol" +
         std::to_string(r->volume_id()) + " " + r->path() + " prefix[" + r->path_prefix() + "] mount[" +
         r->mount_dir() + "]";
}

std::vector<std::string> describe_all(fsmon_scenario_c* s) {
  std::vector<std::string> out;
  for (const auto* r : s->root_dirs()) out.push_back(describe(r));
  return out;
}

}  // namespace

TEST_F(fsmon_roots_test, MapsShareTheRawFileWhichGoesWithTheLast) {
  raw_events_c raw;
  raw.add(2, 1, "/a/f");
  ASSERT_TRUE(raw.write("C:/raw/r1.jnl"));
  ASSERT_NE(scenario(12, {"C:/a"}), nullptr);
  ASSERT_NE(scenario(13, {"C:/b"}), nullptr);
  ASSERT_NE(scenario(14, {"C:/c"}), nullptr);
  feed_group("C:/raw/r1.jnl");
  // Two maps held nothing and went; the file stays for the third.
  EXPECT_EQ(scenarios[0]->queued_journals(), 1u);
  EXPECT_EQ(scenarios[1]->queued_journals(), 0u);
  EXPECT_EQ(scenarios[2]->queued_journals(), 0u);
  EXPECT_TRUE(exists(host_of("raw/r1.jnl")));
  // Taking a map from the queue passes ownership to the caller, and the raw file lives as long as
  // that map.
  std::unique_ptr<fsmon_jour_map_c> map(scenarios[0]->get_next_journal());
  ASSERT_NE(map, nullptr);
  EXPECT_STREQ(map->source_name().c_str(), "C:/raw/r1.jnl");
  EXPECT_EQ(map->timestamp(), 1700000000u);
  // An empty queue answers null, which is how a consumer learns that nothing is waiting.
  EXPECT_EQ(scenarios[0]->get_next_journal(), nullptr);
  // Drops the last share, so the raw file goes at this point and not when the queue ran empty.
  map.reset();
  EXPECT_FALSE(exists(host_of("raw/r1.jnl")));
}

TEST_F(fsmon_roots_test, ARawJournalNoMapWasOpenedOnGoesAfterReading) {
  raw_events_c raw;
  raw.add(2, 1, "/a/f");
  ASSERT_TRUE(raw.write("C:/raw/r2.jnl"));
  // No scenario exists, so no map holds a share and the reading side has to remove the file
  // itself.
  feed_group("C:/raw/r2.jnl");
  EXPECT_FALSE(exists(host_of("raw/r2.jnl")));
}

TEST_F(fsmon_roots_test, AMapThatFailsToOpenLeavesTheFileToTheOthers) {
  raw_events_c raw;
  raw.add(2, 1, "/a/f");
  ASSERT_TRUE(raw.write("C:/raw/r3.jnl"));
  fsmon_scenario_c* a = scenario(12, {"C:/a"});
  ASSERT_NE(a, nullptr);
  standard_journal_reader_c reader("C:/raw/r3.jnl");
  standard_journal_reader_c broken("C:/raw/missing.jnl");
  auto* counter = new mtk_ref_counter_c;
  // The test holds a share of its own, so the file outlives the failed start below.
  fsmon_jour_map_c::take_share(counter);
  // The header cannot be recorded: no current map, the events are refused.
  EXPECT_FALSE(a->start_new_journal(&broken, counter));
  EXPECT_FALSE(a->has_current_map());
  // Back to the test's own share: a failed start must not leave one behind, or the raw file would
  // never be removed.
  EXPECT_EQ(counter->get_counter(), 1);
  EXPECT_TRUE(exists(host_of("raw/r3.jnl")));
  // Read from the intact file, so the refusal below is due to the missing map and not to a bad
  // event.
  journal_event_c* e = reader.read_event_header(false);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(a->process_journal_event(e));
  // Finishing without a current map has to be harmless and must queue nothing.
  a->finish_journal();
  EXPECT_EQ(a->queued_journals(), 0u);
  // Releases the last share; the file to delete is the one named in this call.
  fsmon_jour_map_c::release_share(counter, "C:/raw/r3.jnl");
  EXPECT_FALSE(exists(host_of("raw/r3.jnl")));
}

TEST_F(fsmon_roots_test, ARawJournalThatCannotBeDeletedIsOnlyTraced) {
  // R: is read-only for everyone, root included.
  std::ofstream(_root + "/volumes.cfg", std::ios::app) << "R: = /proc\n";
  auto* counter = new mtk_ref_counter_c;
  // Built by hand around a file that cannot be removed, so deleting the map runs into the failure.
  auto* map = new fsmon_jour_map_c(counter, 5);
  map->source_name() << "R:/version";
  // Must exist before the map is deleted, since the message is written during that delete.
  trace_capture_c trace;
  delete map;
  EXPECT_TRUE(trace.holds("Unable to remove journal R:/version")) << trace.text();
  EXPECT_TRUE(file_manipulation_n::if_exists("R:/version"));
}

TEST_F(fsmon_roots_test, BookmarkTextAndFlagOfTheLastUserEvent) {
  raw_events_c raw;
  raw.user(12, 1, "plain");
  raw.user(12, 4, "vss-7");
  ASSERT_TRUE(raw.write("C:/raw/r4.jnl"));
  fsmon_scenario_c* s = scenario(12, {"C:/a"});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(feed(s, "C:/raw/r4.jnl"), (std::vector<bool>{true, true}));
  std::unique_ptr<fsmon_jour_map_c> map(s->get_next_journal());
  ASSERT_NE(map, nullptr);
  // The later event, sent with 4, decides both text and flag; the earlier "plain", sent with 1,
  // leaves no trace in the map.
  EXPECT_TRUE(map->has_vss_bookmark());
  EXPECT_STREQ(map->bookmark_text(), "vss-7");
  // Journal maps travel only as files.
  char buf[16];
  // Starts at 99 so that the 0 below shows the call wrote the size.
  uint64_t size = 99;
  EXPECT_TRUE(map->serialize_to_buffer(buf, &size));
  EXPECT_EQ(size, 0u);
}

TEST_F(fsmon_roots_test, ConfiguredRootsThatCannotBeBound) {
  struct case_s {
    const char* what;
    std::vector<std::string> roots;
    std::string note;
  };
  const case_s cases[] = {
      {"neither letter nor GUID", {"data"}, "CR00075|data"},
      {"on no drive of the group", {"E:/x"}, "CR00076|E:/x|3"},
      {"one inside the other", {"C:/a", "C:/a/b"}, "CR00077"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Notes pile up across cases, so they are cleared for the comparison to see a single refusal.
    notes.all.clear();
    EXPECT_EQ(scenario(20, c.roots), nullptr);
    EXPECT_EQ(notes.all, std::vector<std::string>{c.note});
  }
}

TEST_F(fsmon_roots_test, ARootThroughALinkIsBoundByItsFinalPath) {
  plat::make_dirs(host_of("real"));
  ASSERT_EQ(::symlink(host_of("real").c_str(), host_of("link").c_str()), 0);
  trace_capture_c trace;
  fsmon_scenario_c* s = scenario(12, {"C:/link"});
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(trace.holds("Root directory C:/link --> C:/real"));
  // The root is stored as /real, so events that name the real directory match it although the
  // configuration says /link.
  EXPECT_EQ(describe_all(s), std::vector<std::string>{"0 kind0 vol1 /real prefix[] mount[]"});
}

TEST_F(fsmon_roots_test, MountedVolumesAtAboveAndInsideRoots) {
  // The third case needs a directory inside the mounted volume.
  plat::make_dirs(host_of("d/mnt/in"));
  struct case_s {
    const char* root;
    std::vector<std::string> roots;
  };
  const case_s cases[] = {
      {"C:/d",
       {"0 kind0 vol1 /d prefix[] mount[]", "0 kind1 vol2 / prefix[/mnt] mount[C:/d/mnt]"}},
      {"C:/d/mnt", {"0 kind3 vol2 / prefix[] mount[C:/d/mnt]"}},
      {"C:/d/mnt/in", {"0 kind2 vol2 /in prefix[] mount[C:/d/mnt]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // The same id 12 is used for each case, so the previous scenario goes first.
    scenarios.clear();
    fsmon_scenario_c* s = scenario(12, {c.root});
    ASSERT_NE(s, nullptr);
    // For C:/d/mnt/in the mount point C:/d/mnt is taken off and /in remains on volume 2; for C:/d
    // the mounted volume joins as a second root with the same index 0.
    EXPECT_EQ(describe_all(s), c.roots);
  }
}

TEST_F(fsmon_roots_test, AnEventOnAMountedVolumeIsRecordedRelativeToTheParentRoot) {
  raw_events_c raw;
  raw.add(2, 2, "/x");
  raw.add(2, 1, "/d/y");
  ASSERT_TRUE(raw.write("C:/raw/r5.jnl"));
  fsmon_scenario_c* s = scenario(12, {"C:/d"});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(feed(s, "C:/raw/r5.jnl"), (std::vector<bool>{true, true}));
  // On volume 2 the prefix /mnt is put before /x, giving mnt/x below root 0; on volume 1 /d is
  // taken off /d/y and leaves y.
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"0:mnt/x", "0:y"}));

  std::vector<fsmon_root_dir_s> infos;
  s->collect_root_dir_infos(&infos);
  // One configured directory yields two infos, since the volume mounted inside it is listed with
  // its own mount point.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].root_index, 0u);
  EXPECT_EQ(infos[0].directory, "/d");
  EXPECT_EQ(infos[0].volume_name, "C:/");
  EXPECT_EQ(infos[0].mount_point, "");
  EXPECT_EQ(infos[1].directory, "/");
  EXPECT_EQ(infos[1].volume_name, guid_m);
  EXPECT_EQ(infos[1].mount_point, "C:/d/mnt");
}

TEST_F(fsmon_roots_test, ADrivePathFindsTheRootWithTheLongestMatch) {
  plat::make_dirs(host_of("e/f"));
  fsmon_scenario_c* s = scenario(12, {"C:/d", "C:/e", "C:/q"});
  ASSERT_NE(s, nullptr);
  struct case_s {
    const char* path;
    const char* found;  // null: none
  };
  const case_s cases[] = {
      {"C:/d/mnt/z", "1 /"},  // the mounted volume beats its parent root
      {"C:/d/z", "0 /d"},
      {"c:\\e\\f\\g", "0 /e"},
      {"C:/q", nullptr},  // a root itself holds nothing below it
      {"D:/d/z", nullptr},
      {"relative/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto* r = s->_which_root_dir(c.path);
    if (!c.found) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    // C:/d/mnt/z matches both C:/d and the mount at C:/d/mnt; the longer match wins, so kind 1
    // with path / is expected.
    EXPECT_EQ(std::to_string(r->kind()) + " " + r->path(), c.found);
  }
}

TEST_F(fsmon_roots_test, MountedVolumesInACycleEndWithARefusal) {
  // M is also mounted back onto C's tree below itself.
  drive_m->add_mounted_volume(drive_c, "loop");
  // C:/d contains M at mnt and M now contains C: at loop, so collecting mounted volumes would go
  // round without end; the scenario is refused instead.
  EXPECT_EQ(scenario(12, {"C:/d"}), nullptr);
  EXPECT_EQ(notes.all, std::vector<std::string>{"CR00077"});
}

TEST_F(fsmon_roots_test, RootMaintenance) {
  // A static pointer that may still be set from an earlier scenario; clearing it makes the check
  // below prove that this one created a consolidator.
  consolidator_c::last() = nullptr;
  fsmon_scenario_c* s = scenario(12, {"C:/a", "C:/d"}, 0, true, true);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(consolidator_c::last(), nullptr);
  // Three roots are bound but the highest index is 1, because the volume mounted inside C:/d
  // shares the index of its parent.
  EXPECT_EQ(s->get_max_root_dir_index(), 1u);
  EXPECT_EQ(s->get_root_dir_path(1), "/d");
  root_dir_c a("C:/a", true);
  root_dir_c b("C:/b", true);
  EXPECT_TRUE(s->has_root_dir(a));
  EXPECT_FALSE(s->has_root_dir(b));
  ASSERT_TRUE(s->add_root_dirs(group.get(), {&b}));
  // A root added later takes the next free index, here 2 after 0 and 1.
  EXPECT_EQ(s->get_root_dir_path(2), "/b");
  // Removing C:/a renumbers; the roots of C:/d keep one index between them.
  s->remove_root_dirs({&a});
  EXPECT_EQ(describe_all(s), (std::vector<std::string>{"0 kind0 vol1 /d prefix[] mount[]",
                                                       "0 kind1 vol2 / prefix[/mnt] mount[C:/d/mnt]",
                                                       "1 kind0 vol1 /b prefix[] mount[]"}));
  // The consolidator hears of configured roots once each, with no call for the mounted volume, and
  // of one removal.
  EXPECT_EQ(consolidator_c::last()->calls,
            (std::vector<std::string>{"root 0 C:/a", "root 0 C:/d", "root 0 C:/b", "unroot 0 "}));
  // A path that is no root gives -1.
  EXPECT_EQ(s->remove_root_dir("C:/nothing"), -1);
}

TEST_F(fsmon_roots_test, MountedVolumeChainsHaveABoundedDepth) {
  // N is mounted in M at "n" and M in N at "m": a root that alternates
  // between them walks one level per component.
  const std::string guid_n = "\\\\?\\Volume{aaaaaaaa-7654-3210-fedc-ba9876543210}\\";
  // Cuts the four leading characters and the closing backslash off the GUID path, which leaves
  // Volume{...} as the key in the configuration.
  std::ofstream(_root + "/volumes.cfg", std::ios::app) << guid_n.substr(4, guid_n.size() - 5) << " = drives/C/d/mnt/n\n";
  plat::make_dirs(host_of("d/mnt/n"));
  auto* drive_n = new fsmon_drive_c(guid_n.c_str(), 3, "");
  group->add_drive(drive_n);
  drive_m->add_mounted_volume(drive_n, "n");
  drive_n->add_mounted_volume(drive_m, "m");
  // Levels alternate starting with n, so root_of(3) is C:/d/mnt/n/m/n/data, whose last volume is
  // N.
  auto root_of = [](int levels) {
    std::string r = "C:/d/mnt";
    for (int i = 0; i < levels; ++i) r += i % 2 ? "/m" : "/n";
    return r + "/data";
  };
  fsmon_scenario_c* shallow = scenario(12, {root_of(3)});
  ASSERT_NE(shallow, nullptr);
  EXPECT_EQ(describe_all(shallow), std::vector<std::string>{"0 kind2 vol3 /data prefix[] mount[C:/d/mnt/n/m/n]"});
  // M and N contain each other, so a path can be made as long as one likes; 40 levels pass the
  // bound and are refused with the message also used for cycles.
  EXPECT_EQ(scenario(13, {root_of(40)}), nullptr);
  EXPECT_EQ(notes.all, std::vector<std::string>{"CR00077"});
}

TEST_F(fsmon_roots_test, ARawJournalCutShortGoesAfterReadingToo) {
  // Shorter than its header: the reader fails and forgets the name.
  std::ofstream(host_of("raw/short.jnl"), std::ios::binary) << std::string("\x00\x16\x04\x00", 4);
  ASSERT_NE(scenario(12, {"C:/a"}), nullptr);
  // The name for the deletion cannot come from the failed reader, so the group has to know it
  // independently.
  feed_group("C:/raw/short.jnl");
  EXPECT_EQ(scenarios[0]->queued_journals(), 0u);
  EXPECT_FALSE(exists(host_of("raw/short.jnl")));
}
