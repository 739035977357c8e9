// Volume groups and drives, and the monitor's rebuild and small operations.
#include <cstring>

#include "capture_fixture.h"
#include "fsmon/fsmon_monitor.h"
#include "notifier/notif_mode.h"
#include "platform/byte_order.h"
#include "platform/capture_protocol.h"

using namespace capture_test;

namespace {

namespace capture = plat::capture;

// Checks drive lookup, error and notification delivery in a volume group, and the monitor's
// rebuild, by comparing them with the fixture's drives and collected notes. Raw notification
// buffers come from record(), go through on_notify_event and are then read back from the
// notification registry or from a scenario's mode. For the monitor, scripted_monitor_c answers the
// driver-facing virtuals itself and logs the calls, so recollect and the small operations can be
// observed without a driver. The notification tests use a registry reached through process(), so a
// sync that is started there has to be stopped again.
class fsmon_group_test : public capture_fixture {};

// Lays one notification into a zeroed buffer: a 64-bit operation value at 0, type at 8, kind at 9,
// volume at 14, then two path fields and the scenario id behind them. Paths are copied without
// their terminator and end at the zero fill, so each must stay shorter than
// notification_path_field.
std::vector<unsigned char> record(uint8_t type, uint8_t kind, uint16_t volume, const char* path, const char* second,
                                  uint32_t scenario_id) {
  std::vector<unsigned char> r(capture::notification_size, 0);
  // The same 77 goes into each record; a test that needs a second operation overwrites these eight
  // bytes afterwards, as NotificationRecords does with 78.
  le_n::put64(r.data(), 77);
  r[8] = type;
  r[9] = kind;
  le_n::put16(r.data() + 12, 3);
  le_n::put16(r.data() + 14, volume);
  std::memcpy(r.data() + capture::notification_paths_at, path, std::strlen(path));
  // A null second path leaves its field zeroed, which reads as an empty string.
  if (second)
    std::memcpy(r.data() + capture::notification_paths_at + capture::notification_path_field, second,
                std::strlen(second));
  le_n::put32(r.data() + capture::notification_paths_at + 2 * capture::notification_path_field, scenario_id);
  return r;
}

// The monitor with its driver side scripted.
class scripted_monitor_c : public fsmon_monitor_c {
 public:
  bool driver_ok = true;
  // Set by the hook, so it shows whether recollect got as far as starting the threads.
  bool threads_started = false;
  // Holds one entry per call that reached the driver side; a state change the monitor settles by
  // itself leaves no entry.
  std::vector<bool> extra_sent;
  std::vector<uint16_t> rotated;
  // Copied out by _load_saved_scenarios, so the list stays intact and can be handed to another
  // monitor.
  fs_revival_c::rv_data_s saved;

 protected:
  bool _recollect_driver() override { return driver_ok; }
  bool _load_saved_scenarios(fs_revival_c::rv_data_s* out) override {
    *out = saved;
    return true;
  }
  void _start_all_threads() override { threads_started = true; }
  bool _set_driver_extra_parameter(bool on) override {
    extra_sent.push_back(on);
    return true;
  }
  bool _rotate_group(uint16_t group_id) override {
    rotated.push_back(group_id);
    return true;
  }
};

}  // namespace

TEST_F(fsmon_group_test, FindingTheDriveOfAPath) {
  struct case_s {
    const char* path;
    const fsmon_drive_c* drive;
  };
  const std::string m_path = guid_m + "sub";
  const std::string other = "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x";
  const case_s cases[] = {
      {"c:\\x", drive_c},  // by letter, before any GUID test
      {m_path.c_str(), drive_m},
      {other.c_str(), nullptr},  // a GUID path never falls to a letter
      {"E:/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(group->find_drive(c.path), c.drive);
  }
  // The cast selects lookup by volume id; 2 is the fixture's mounted drive.
  EXPECT_EQ(group->find_drive(uint16_t(2)), drive_m);
  EXPECT_EQ(group->find_drive_by_volume_name(guid_m.c_str()), drive_m);
  EXPECT_EQ(group->first_drive(), drive_c);
  EXPECT_EQ(group->next_drive(drive_c), drive_m);
  EXPECT_EQ(group->next_drive(drive_m), nullptr);
  // Carries the same GUID as drive_m but was never added to the group, so the null result shows
  // that next_drive goes by the object and not by its name.
  fsmon_drive_c stranger(guid_m.c_str(), 9, "");
  EXPECT_EQ(group->next_drive(&stranger), nullptr);
  EXPECT_EQ(drive_c->drive_name(), "C:/");
  // The mount point C:/d/mnt is found under other case and with a backslash.
  EXPECT_TRUE(drive_c->is_mount_point_recorded(drive_m, "D\\MNT"));
}

TEST_F(fsmon_group_test, RemovingADriveLeavesNoMountEntryBehind) {
  ASSERT_EQ(drive_c->mounted_count(), 1u);
  // Removal by GUID has to clear the entry in drive_c as well; otherwise walking the mounts of C:
  // would lead to a volume the group no longer holds.
  group->remove_drive(guid_m.c_str());
  EXPECT_EQ(group->find_drive(uint16_t(2)), nullptr);
  EXPECT_EQ(drive_c->mounted_count(), 0u);
  char point[4096];
  EXPECT_EQ(drive_c->my_first_mounted_volume(point), nullptr);
}

TEST_F(fsmon_group_test, DriverErrorsReachEveryScenario) {
  fsmon_scenario_c* a = scenario(12, {"C:/a"});
  fsmon_scenario_c* b = scenario(13, {"C:/b"});
  ASSERT_TRUE(a && b);
  for (const char* id : {"ER00001", "WR00001"}) {
    // Neither id starts with C, so the flag is false both times and the scenarios stay usable.
    group->send_error_to_scenarios(message_c(id), id[0] == 'C');
    EXPECT_FALSE(a->critical_error());
    EXPECT_FALSE(b->critical_error());
  }
  group->send_error_to_scenarios(message_c("CR01489"), true);
  EXPECT_TRUE(a->critical_error());
  EXPECT_TRUE(b->critical_error());
  // Three messages to two scenarios give six notes, each message delivered to 12 and then 13
  // before the next one starts.
  EXPECT_EQ(notes.all, (std::vector<std::string>{"msg|ER00001", "msg|ER00001", "msg|WR00001", "msg|WR00001",
                                                 "msg|CR01489", "msg|CR01489"}));
  EXPECT_EQ(notes.scenarios, (std::vector<int64_t>{12, 13, 12, 13, 12, 13}));
}

TEST_F(fsmon_group_test, NotificationRecords) {
  fsmon_scenario_c* a = scenario(12, {"C:/d"});
  fsmon_scenario_c* b = scenario(7, {"C:/b"});
  ASSERT_TRUE(a && b);
  // The pair 12 and 1 opened here is the key for the event_count and find_new_name queries below.
  notif_mode_n::start_sync(12, 1, {"C:/d"}, true);
  a->set_notification_mode(true);

  // Kind 4 for scenario 7: only 7 changes, nobody gets the record.
  auto r = record(6, 4, 1, "/d/x", "/d/y", 7);
  group->on_notify_event(r.data(), r.size());
  // No set_notification_mode call was made for scenario 7, so the record itself switched the mode
  // on.
  EXPECT_TRUE(b->notification_mode());
  // The paths lie under C:/d, yet the count stays 0: a kind 4 record is not taken for a rename.
  EXPECT_EQ(notif_mode_registry_c::process().event_count(12, 1), 0);

  // A rename under C:/d and one on the mounted volume: joined to the drive or the mount dir.
  // Each operation is confirmed (kind 1) so that the names are final.
  r = record(6, 0, 1, "/d/x", "/d/y", 0);
  group->on_notify_event(r.data(), r.size());
  EXPECT_EQ(notif_mode_registry_c::process().event_count(12, 1), 1);
  r = record(6, 1, 1, "/d/x", "/d/y", 0);
  group->on_notify_event(r.data(), r.size());
  EXPECT_STREQ(notif_mode_n::find_new_name(12, 1, "C:/d/x").name(), "C:/d/y");
  // Volume 2 is mounted at C:/d/mnt, so /p becomes C:/d/mnt/p. The new name comes without a
  // leading slash and must still be joined as C:/d/mnt/q.
  r = record(6, 0, 2, "/p", "q", 0);
  // A value of its own keeps this rename apart from the one under 77; its confirmation below has
  // to carry the same 78.
  le_n::put64(r.data(), 78);
  group->on_notify_event(r.data(), r.size());
  r = record(6, 1, 2, "/p", "q", 0);
  le_n::put64(r.data(), 78);
  group->on_notify_event(r.data(), r.size());
  EXPECT_STREQ(notif_mode_n::find_new_name(12, 1, "C:/d/mnt/p").name(), "C:/d/mnt/q");
  // Compared with itself after the next record, so the check does not depend on how many events
  // the two renames counted.
  const long count = notif_mode_registry_c::process().event_count(12, 1);
  // Outside every root: nothing.
  r = record(6, 0, 1, "/z", "/zz", 0);
  group->on_notify_event(r.data(), r.size());
  EXPECT_EQ(notif_mode_registry_c::process().event_count(12, 1), count);
  notif_mode_n::stop_sync(12, 1);
  // Records cut short are dropped.
  group->on_notify_event(r.data(), 100);
}

TEST_F(fsmon_group_test, RecollectRebuildsTheSavedScenarios) {
  scripted_monitor_c m;
  // Present beforehand so that the later count of 0 shows recollect dropping the old groups.
  m.add_group(std::make_unique<fsmon_group_c>(3));
  auto saved_scenario = [](uint32_t id, const char* pattern) {
    fs_revival_c::rv_scenario_s s;
    s.scenario_id = id;
    s.group_id = 3;
    fs_revival_c::rv_dir_volume_s v;
    v.volume_id = 1;
    v.guid_path = guid_c;
    fs_revival_c::rv_dir_info_s d;
    d.id = uint16_t(id);
    d.scenario_id = id;
    d.pattern = pattern;
    // Kind 0 has one expression and is reported as f0:1, kind 1 has none and gives f1:0; the
    // restart callback does not count kind 3.
    d.filters = {{0, true, {"*.tmp"}}, {1, false, {}}, {3, true, {"ignored"}}};
    v.dirs.push_back(d);
    s.volumes.push_back(v);
    return s;
  };
  m.saved.scenarios = {saved_scenario(12, "/data/a"), saved_scenario(13, "/data/b")};
  std::vector<std::string> restarted;
  // Derives the id from the path length, so the expected ids differ from the saved 12 and 13 and
  // show that the callback's value is used.
  auto id_of = [](const root_dir_c& r) { return uint32_t(std::strlen(r.path())); };
  auto restart = [&](uint32_t id, std::vector<std::unique_ptr<root_dir_c>>&& roots) {
    for (const auto& r : roots)
      restarted.push_back(std::to_string(id) + " " + r->path() + " id" + std::to_string(r->id()) + " f0:" +
                          std::to_string(r->get_expr_count(0)) + " f1:" + std::to_string(r->get_expr_count(1)));
    return true;
  };
  EXPECT_TRUE(m.recollect(id_of, restart));
  EXPECT_EQ(m.group_count(), 0u);
  EXPECT_TRUE(m.threads_started);
  // Drops the GUID path's last character, the separator, because the saved pattern brings its own.
  const std::string base = guid_c.substr(0, guid_c.size() - 1);
  // The 7 is the length of \data\a, which together with the base gives what id_of returns.
  const std::string len = std::to_string(base.size() + 7);
  EXPECT_EQ(restarted, (std::vector<std::string>{"12 " + base + "\\data\\a id" + len + " f0:1 f1:0",
                                                 "13 " + base + "\\data\\b id" + len + " f0:1 f1:0"}));

  // A refused restart ends it; the threads are not started.
  scripted_monitor_c refused;
  refused.saved.scenarios = m.saved.scenarios;
  int calls = 0;
  EXPECT_FALSE(refused.recollect(id_of, [&](uint32_t, std::vector<std::unique_ptr<root_dir_c>>&&) {
    ++calls;
    return false;
  }));
  // Two scenarios were saved but one call was made, so the first refusal stops the loop.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(refused.threads_started);

  scripted_monitor_c no_driver;
  // Nothing is saved here, so the failure stems from the driver hook and not from a refused
  // restart.
  no_driver.driver_ok = false;
  EXPECT_FALSE(no_driver.recollect(id_of, restart));
  EXPECT_FALSE(no_driver.threads_started);
}

TEST_F(fsmon_group_test, SmallMonitorOperations) {
  scripted_monitor_c m;
  m.add_group(std::make_unique<fsmon_group_c>(3));
  m.add_scenario(std::make_unique<fsmon_scenario_c>(12, 1, 0, 3));
  EXPECT_TRUE(m.rotate_scenario_journal(12));
  EXPECT_FALSE(m.rotate_scenario_journal(99));
  // Scenario 12 was created in group 3, so rotating its journal rotates that group; the unknown 99
  // adds nothing.
  EXPECT_EQ(m.rotated, std::vector<uint16_t>{3});

  // The extra parameter goes off only with its last user.
  EXPECT_TRUE(m.change_extra_parameter_state(true, 12));
  EXPECT_TRUE(m.change_extra_parameter_state(true, 13));
  EXPECT_TRUE(m.change_extra_parameter_state(false, 12));
  EXPECT_TRUE(m.change_extra_parameter_state(false, 13));
  // Four changes give three sends: on for 12, on again for 13, nothing when 12 leaves while 13
  // remains, and off when 13 leaves.
  EXPECT_EQ(m.extra_sent, (std::vector<bool>{true, true, false}));

  EXPECT_TRUE(m.begin_vss_event_wait());
  m.add_vss_waiter(12);
  // One wait at a time: a second begin is refused until end_vss_event_wait, which also empties the
  // waiter list.
  EXPECT_FALSE(m.begin_vss_event_wait());
  m.end_vss_event_wait();
  EXPECT_TRUE(m.vss_waiters().empty());
  EXPECT_TRUE(m.begin_vss_event_wait());
}
