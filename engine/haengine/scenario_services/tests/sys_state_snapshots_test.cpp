// The replica's snapshot spool over files placed in a spool directory: the
// listing and its version rule, the count, size and free-space rules, the
// version shift of an insert, DrInfo pairing and the clean-up after a change
// of settings.
#include "scenario_services/sys_state_snapshots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/fault_fs.h"
#include "sys_state_test_support.h"
#include "immutable_file.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_text.h"
#include "transport/z_file.h"
#include "utl/message_store.h"

namespace {

// Both are unsigned 64-bit, so products such as 5 * GiB (5368709120) hold their full value; the
// cases beyond 4 GiB depend on that.
constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// Scenario 12 with master 1 and replica 2; the replica's RetainSystemState
// (absent when retain is empty) holding the children given.
struct settings_s {
  bool protect = true;
  bool delete_scenario = false;
  // Becomes the val of the RetainSystemState element. The children are written whatever it says,
  // so a switched-off setting can still carry a directory and a count that the spool has to
  // ignore.
  bool retain = true;
  std::string retain_children;  // RetentionCount, SysStateSpoolDirectory, ...
  std::string replica_extra;    // DeleteSnapshotsReplica outside a retained block
};

// Pastes its arguments into the XML unescaped, so a value must hold no quote, ampersand or angle
// bracket. The Windows paths used here, backslashes included, pass as they are.
std::string data(const char* label, const std::string& val, const char* type) {
  return std::string("<data label=\"") + label + "\" val=\"" + val + "\" type=\"" + type + "\"/>";
}

// The configuration of the settings.
class spool_conf_c : public sys_state_test::conf_c {
 public:
  // Hands the base two texts: SystemStateProtection with the scenario's delete flag nested in it
  // goes among the scenario's own properties, RetainSystemState with its children among those of
  // replica 2.
  explicit spool_conf_c(const settings_s& s)
      : conf_c("<data label=\"SystemStateProtection\" val=\"" + std::string(s.protect ? "True" : "False") +
                   "\" type=\"Bool\">" + data("DeleteSnapshotsScenario", s.delete_scenario ? "True" : "False", "Bool") +
                   "</data>",
               "<data label=\"RetainSystemState\" val=\"" + std::string(s.retain ? "True" : "False") +
                   "\" type=\"Bool\">" + s.retain_children + s.replica_extra + "</data>") {}
};

// The two thresholds differ in unit. The spool one counts MiB: with 3, three files of 1 MiB and a
// new one of 1 MiB are one too many. The free-space one counts bytes: 1073741824 shows up as 1024
// in the warning's text. A zero in count, spool_mb or free_bytes leaves that rule without effect.
std::string retain(uint32_t count, const std::string& dir, uint64_t spool_mb, uint64_t free_bytes,
                   const std::string& more = "") {
  return data("RetentionCount", std::to_string(count), "Number") + data("SysStateSpoolDirectory", dir, "DefFullPath") +
         data("SysStateSpoolSpaceThreshold", std::to_string(spool_mb), "Number") +
         data("SysStateFreeSpaceThreshold", std::to_string(free_bytes), "Number") + more;
}

struct notice_s {
  std::string id;
  std::vector<std::string> params;
};

class snapshots_test : public host_root_fixture {
 protected:
  // The catalogue is loaded once for the suite; expected() builds its texts from it, so a notice
  // is compared with its full wording and not just its id.
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    host_root_fixture::SetUp();
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2});
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the notifier was started on top of the host root and
    // is stopped before the root is taken down.
    notifier_c::done();
    host_root_fixture::TearDown();
  }
  // Free bytes the C: drive reports.
  void set_free(uint64_t bytes) {
    // Each call overwrites the file, so the last figure holds. The stream is a temporary and
    // closes at the end of the statement, which puts the text in the file before the spool can ask
    // for it.
    std::ofstream(_root + "/volume_facts.cfg") << "C: free=" << bytes << "\n";
  }
  // A sparse file of the size in the C: drive.
  void place(const std::string& rel, uint64_t size = 16) {
    std::filesystem::create_directories(std::filesystem::path(host(rel)).parent_path());
    std::ofstream(host(rel), std::ios::binary) << "x";
    // One byte is written and truncate then sets the length, so files of several MiB take almost
    // no disk space. A failed ASSERT here returns from place only; the calling test goes on.
    ASSERT_EQ(::truncate(host(rel).c_str(), off_t(size)), 0);
  }
  // The names left in a directory of the C: drive, sorted.
  std::vector<std::string> names(const std::string& rel) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing directory gives an empty list instead of an exception, so an
    // absent directory and an empty one look the same to the cases. Iteration order is
    // unspecified, hence the sort.
    for (const auto& e : std::filesystem::directory_iterator(host(rel), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives each filed notice as id, blank, text, the form expected() builds too. The two lists are
  // compared as vectors, so the order of filing counts as well as the content.
  static std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& n : ha_test::listed()) out.push_back(n.id + " " + n.text);
    return out;
  }
  static std::vector<std::string> expected(const std::vector<notice_s>& list) {
    std::vector<std::string> out;
    for (const notice_s& n : list) out.push_back(n.id + " " + ha_test::message_text(n.id, n.params));
    return out;
  }
};

// The version is the number between the last two dots of the file name. In 12_x.0.11.temp these
// dots enclose 11, not 0. Without two dots, or with nothing between them, the answer is -1; text
// without leading digits gives 0, and a number too large for 32 bits stops at 2147483647.
TEST(snapshot_names, version_rule) {
  const struct {
    const char* name;
    int version;
  } cases[] = {
      {"12_260101000000.0.11", 0},
      {"12_260101000000.17.11", 17},
      {"C:/a.b/12_260101000000.3.13", 3},
      {"12_x.11", -1},           // one dot: no version
      {"12_x..11", -1},          // nothing between the dots
      {"12_x.abc.11", 0},        // no leading digits read as 0
      {"12_x.4abc.11", 4},
      {"12_x.0.11.temp", 11},    // the receiving name of a replica that keeps none
      {"noext", -1},
      {"C:/a.b/12_x", -1},       // dots of the directory do not count
      {"12_x.99999999999999.11", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(system_state_snapshots_c::_get_file_version(c.name), c.version) << c.name;
}

TEST_F(snapshots_test, listing_keeps_the_scenarios_regular_files_of_the_kind_by_version) {
  place("ss/12_260101000002.1.11");
  place("ss/12_260101000001.0.11");
  place("ss/12_260101000009.10.11");
  place("ss/12_x.11");                 // no version
  place("ss/13_260101000000.0.11");    // another scenario
  place("ss/12_260101000000.2.13");    // another kind
  place("ss/sub/12_260101000000.3.11");  // below the spool
  // A directory whose name fits the scenario, version and kind in full: only the test for a
  // regular file keeps it out of the list.
  std::filesystem::create_directories(host("ss/12_d.4.11"));
  // The link points to a regular file, so a check that followed it would list a fourth entry. The
  // link itself must be examined.
  ASSERT_EQ(::symlink(host("ss/12_260101000001.0.11").c_str(), host("ss/12_l.5.11").c_str()), 0);
  std::vector<std::string> list;
  uint64_t total = 0, count = 0;
  ASSERT_TRUE(system_state_snapshots_c::_get_spool_info(12, "C:/ss", list, &total, &count, zft_system_state));
  EXPECT_EQ(list, (std::vector<std::string>{"C:/ss/12_260101000001.0.11", "C:/ss/12_260101000002.1.11",
                                            "C:/ss/12_260101000009.10.11"}));
  // Three listed files of 16 bytes each; the files passed over add nothing to the total.
  EXPECT_EQ(total, 48u);
  EXPECT_EQ(count, 3u);
  // Emptied first so that the last check shows the failed call added no names of its own.
  list.clear();
  EXPECT_FALSE(system_state_snapshots_c::_get_spool_info(12, "C:/absent", list, &total, &count, zft_system_state));
  EXPECT_TRUE(list.empty());
}

// One spool operation over placed files: its answer, the files left and the
// notifications filed.
enum class op_e { can_allocate, insert, count_after, count_warning, pair_dr_info };

// One row of the table. The size is that of the coming snapshot and is used by can_allocate and
// insert only; pair_dr_info takes no kind either. The files left may be given in any order, as the
// test sorts them, but the notices must stand in the order of filing.
struct spool_case_s {
  const char* name;
  std::string retain_children;
  uint64_t free_bytes;
  std::vector<std::pair<std::string, uint64_t>> files;  // below C:/ss
  op_e op;
  uint64_t size;
  int32_t kind;
  bool answer;
  std::vector<std::string> left;
  std::vector<notice_s> filed;
};

TEST_F(snapshots_test, spool_rules) {
  // The letters rise with the date, so a is the oldest. An older snapshot carries a higher
  // version: in the first row a has 2, b has 1 and c has 0.
  const std::string a = "12_260101000000", b = "12_260102000000", c = "12_260103000000", d = "12_260104000000";
  // In the first row count 3 must leave room for the newcomer: a goes, b moves from 1 to 2, c from
  // 0 to 1, and 12_x.11 stays since it has no version. The count rule after an insert leaves the
  // full count instead: with 2, both b and c remain. For free space, 2 GiB less a snapshot of 1.5
  // GiB leaves 512 MiB, below the 1024 asked for, whereas 1 GiB free plus 2 MiB of old snapshots
  // has room for 1 MiB more.
  const spool_case_s cases[] = {
      {"insert with count 3: the oldest goes, the rest shift up, oldest first",
       retain(3, "C:/ss", 0, 0), 10 * GiB, {{a + ".2.11", 16}, {b + ".1.11", 16}, {c + ".0.11", 16}, {"12_x.11", 16}},
       op_e::insert, 16, zft_system_state, true,
       {b + ".2.11", c + ".1.11", "12_x.11"}, {{"IR00588", {"1", "SystemState"}}}},
      {"insert with count 8 and versions 0 to 7",
       retain(8, "C:/ss", 0, 0), 10 * GiB,
       {{a + ".7.11", 1}, {a + "1.6.11", 1}, {a + "2.5.11", 1}, {a + "3.4.11", 1}, {a + "4.3.11", 1},
        {a + "5.2.11", 1}, {a + "6.1.11", 1}, {a + "7.0.11", 1}},
       op_e::insert, 1, zft_system_state, true,
       {a + "1.7.11", a + "2.6.11", a + "3.5.11", a + "4.4.11", a + "5.3.11", a + "6.2.11", a + "7.1.11"},
       {{"IR00588", {"1", "SystemState"}}}},
      {"count 0 keeps every snapshot", retain(0, "C:/ss", 0, 0), 10 * GiB, {{a + ".1.11", 1}, {b + ".0.11", 1}},
       op_e::insert, 1, zft_system_state, true, {a + ".2.11", b + ".1.11"}, {}},
      {"count rule after an insert: versions up to the count stay", retain(2, "C:/ss", 0, 0), 10 * GiB,
       {{a + ".2.11", 1}, {b + ".1.11", 1}, {c + ".0.11", 1}}, op_e::count_after, 0, zft_system_state, true,
       {b + ".1.11", c + ".0.11"}, {{"IR00588", {"1", "SystemState"}}}},
      {"a snapshot larger than the spool threshold", retain(8, "C:/ss", 4096, 0), 100 * GiB, {},
       op_e::can_allocate, 5 * GiB, zft_system_state, false, {}, {{"WR00594", {"4096"}}}},
      {"a snapshot leaving less than the free threshold", retain(8, "C:/ss", 4096, 1073741824), 2 * GiB, {},
       op_e::can_allocate, GiB + 512 * MiB, zft_system_state, false, {}, {{"WR00593", {"512", "C:/ss", "1024"}}}},
      {"old snapshots count as free room", retain(8, "C:/ss", 4096, 1073741824), GiB, {{a + ".0.11", 2 * MiB}},
       op_e::can_allocate, MiB, zft_system_state, true, {a + ".0.11"}, {}},
      {"no room even with the spool emptied: no message", retain(8, "C:/ss", 0, 0), MiB, {{a + ".0.11", MiB}},
       op_e::can_allocate, 3 * MiB, zft_system_state, false, {a + ".0.11"}, {}},
      {"size 0 passes on the directory alone", retain(8, "C:/ss", 1, 1073741824), 0, {}, op_e::can_allocate, 0,
       zft_system_state, true, {}, {}},
      {"beyond 4 GiB the figures stay whole", retain(8, "C:/ss", 8192, 0), 16 * GiB, {},
       op_e::can_allocate, 5 * GiB, zft_system_state, true, {}, {}},
      {"deleting by size keeps the spool within its threshold", retain(0, "C:/ss", 3, 0), 10 * GiB,
       {{a + ".2.11", MiB}, {b + ".1.11", MiB}, {c + ".0.11", MiB}}, op_e::insert, MiB, zft_system_state, true,
       {b + ".2.11", c + ".1.11"}, {{"WR00589", {"3", "1"}}}},
      {"deleting by free space", retain(0, "C:/ss", 0, 1073741824), GiB, {{a + ".1.11", MiB}, {b + ".0.11", MiB}},
       op_e::insert, MiB, zft_system_state, true, {}, {{"WR00590", {"1024", "2"}}}},
      {"DrInfo files are never deleted by size", retain(0, "C:/ss", 0, 1073741824), GiB, {{a + ".0.13", MiB}},
       op_e::insert, MiB, zft_dr_info, true, {a + ".1.13"}, {}},
      {"more snapshots than retained: the count warning", retain(2, "C:/ss", 0, 0), 10 * GiB,
       {{a + ".2.11", 1}, {b + ".1.11", 1}, {c + ".0.11", 1}}, op_e::count_warning, 0, zft_system_state, true,
       {a + ".2.11", b + ".1.11", c + ".0.11"}, {{"WR00591", {"3", "SystemState", "C:/ss", "2"}}}},
      {"no count warning without a count", retain(0, "C:/ss", 0, 0), 10 * GiB, {{a + ".1.11", 1}, {b + ".0.11", 1}},
       op_e::count_warning, 0, zft_system_state, true, {a + ".1.11", b + ".0.11"}, {}},
      {"DrInfo files follow their twin's version or go", retain(8, "C:/ss", 0, 0), 10 * GiB,
       {{a + ".1.11", 1}, {b + ".0.11", 1}, {a + ".0.13", 1}, {"12_260101000000.4.13", 1}, {c + ".0.13", 1},
        {d + ".2.11", 1}, {"12_260104000000.7.13", 1}},
       op_e::pair_dr_info, 0, zft_dr_info, true,
       {a + ".1.11", a + ".1.13", b + ".0.11", d + ".2.11", d + ".2.13"}, {}},
  };
  for (const spool_case_s& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case starts without a spool directory, so what names() finds comes from its own files.
    // Cases that place none also start with the directory absent.
    std::filesystem::remove_all(host("ss"));
    // Restarting the notifier drops the notices of the case before, so the comparison at the end
    // sees this case's alone. The entries of scenario 12 are registered again after each restart.
    notifier_c::done();
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2});
    set_free(t.free_bytes);
    for (const auto& [name, size] : t.files) place("ss/" + name, size);
    settings_s s;
    s.retain_children = t.retain_children;
    // Declared before the spool, which is given a pointer to its contents, and therefore destroyed
    // after it.
    spool_conf_c conf(s);
    system_state_snapshots_c spool(12, conf.get(), 2);
    bool answer = false;
    switch (t.op) {
      case op_e::can_allocate: answer = spool.can_allocate_space_for_new_snapshot(int64_t(t.size), t.kind); break;
      // The insert only makes room. It writes no snapshot, so no version 0 is among the files left
      // in these cases: the number has been freed by the shift.
      case op_e::insert: answer = spool.insert_new_into_version_list(int64_t(t.size), t.kind); break;
      case op_e::count_after: answer = spool._apply_count_condition(t.kind, false); break;
      case op_e::count_warning: answer = spool.try_check_count_condition(t.kind); break;
      // Pairing gives no answer to check, so true is set to satisfy the common comparison; the
      // files left tell the result. DrInfo files are matched by the name before the version: for
      // d, 7 becomes 2 like its twin, c has no twin and goes, and of the two files for a just one
      // remains, at version 1.
      case op_e::pair_dr_info: spool._version_dr_info_files(); answer = true; break;
    }
    EXPECT_EQ(answer, t.answer);
    std::vector<std::string> left = t.left;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names("ss"), left);
    EXPECT_EQ(notices(), expected(t.filed));
  }
}

TEST_F(snapshots_test, settings_are_read_with_the_schemas_defaults) {
  settings_s s;
  // Only the directory is given, so the retention count of 8 expected below has to come from the
  // defaults.
  s.retain_children = data("SysStateSpoolDirectory", "C:/ss", "DefFullPath");
  spool_conf_c conf(s);
  system_state_snapshots_c spool(12, conf.get(), 2);
  EXPECT_TRUE(spool.protect_sys_state());
  EXPECT_TRUE(spool.retain_snapshot());
  EXPECT_EQ(spool.retention_count(), 8u);
  EXPECT_EQ(spool.spool_dir(), "C:/ss");
  // The first configuration has already been built from its own text, so changing s affects only
  // the second one. The directory is still among the children, yet the spool must report none.
  s.retain = false;
  spool_conf_c off(s);
  system_state_snapshots_c none(12, off.get(), 2);
  EXPECT_FALSE(none.retain_snapshot());
  EXPECT_EQ(none.retention_count(), 0u);
  EXPECT_EQ(none.spool_dir(), "");
  EXPECT_FALSE(none.try_check_count_condition(zft_system_state));
  // With nothing retained there is no spool to measure, so even 100 GiB passes; the count warning,
  // by contrast, answers false.
  EXPECT_TRUE(none.can_allocate_space_for_new_snapshot(100 * GiB, zft_system_state));
}

TEST_F(snapshots_test, a_spool_directory_that_cannot_be_made) {
  // A plain file occupies the name, so the directory can be neither found nor created.
  put("ss", "a file where the directory goes");
  set_free(10 * GiB);
  settings_s s;
  s.retain_children = retain(8, "C:/ss", 0, 0);
  spool_conf_c conf(s);
  system_state_snapshots_c spool(12, conf.get(), 2);
  EXPECT_FALSE(spool.can_allocate_space_for_new_snapshot(1, zft_system_state));
  // The second entry point meets the same obstacle and reports it on its own, which is why ER00131
  // is expected twice.
  spool._version_dr_info_files();
  EXPECT_EQ(notices(), expected({{"ER00131", {"C:/ss"}}, {"ER00131", {"C:/ss"}}}));
}

// A change of settings between two runs: the previous run's spool D1, the
// current D2.
struct change_case_s {
  const char* name;
  settings_s prior, current;
  std::vector<std::string> left_d1, left_d2;
  std::vector<notice_s> filed;
  bool answer = true;
};

TEST_F(snapshots_test, settings_change_between_runs) {
  // The names carry versions 0 to 2 from newest to oldest, so a count of 2 keeps s0 and s1 and
  // gives up s2.
  const std::string s0 = "12_260103000000.0.11", s1 = "12_260102000000.1.11", s2 = "12_260101000000.2.11";
  // Another scenario's snapshot and an unrelated file. They stay in D1 in every case, whether the
  // snapshots around them are moved, deleted or left.
  const std::string foreign = "13_260101000000.0.11", loose = "notes.txt";
  auto keeps = [](const std::string& dir, uint32_t count, const std::string& more = "") {
    settings_s s;
    s.retain_children = retain(count, dir, 0, 0, more);
    return s;
  };
  settings_s off = keeps("C:/d1", 8);
  off.retain = false;
  settings_s off_delete = off;
  // Replaces all the children, so the current settings name no directory any more. The three
  // snapshots deleted in that case are found through the previous run's settings.
  off_delete.retain_children = data("DeleteSnapshotsReplica", "True", "Bool");
  settings_s unprotected = keeps("C:/d1", 8);
  unprotected.protect = false;
  unprotected.delete_scenario = true;
  settings_s not_kept = keeps("C:/d1", 8);
  not_kept.retain = false;
  const change_case_s cases[] = {
      {"moved to the new directory within the count", keeps("C:/d1", 8), keeps("C:/d2", 2),
       {foreign, loose}, {s0, s1},
       {{"IR00590", {"2", "SystemState", "C:/d2"}}, {"IR00591", {"1", "SystemState"}}}},
      {"a new directory without moving deletes", keeps("C:/d1", 8), keeps("C:/d2", 8, data("MoveSnapshotsToNewDirectory", "False", "Bool")),
       {foreign, loose}, {}, {{"IR00591", {"3", "SystemState"}}}},
      {"the same directory written otherwise keeps all", keeps("C:/d1", 8), keeps("c:\\D1\\", 8),
       {s0, s1, s2, foreign, loose}, {}, {}},
      {"retention switched off keeps by default", keeps("C:/d1", 8), off, {s0, s1, s2, foreign, loose}, {}, {}},
      {"retention switched off with the replica's delete flag", keeps("C:/d1", 8), off_delete, {foreign, loose}, {},
       {{"IR00591", {"3", "SystemState"}}}},
      {"protection switched off with the scenario's delete flag", keeps("C:/d1", 8), unprotected, {foreign, loose}, {},
       {{"IR00591", {"3", "SystemState"}}}},
      {"a previous run that kept none", not_kept, keeps("C:/d2", 8), {s0, s1, s2, foreign, loose}, {}, {}},
  };
  for (const change_case_s& t : cases) {
    SCOPED_TRACE(t.name);
    std::filesystem::remove_all(host("d1"));
    std::filesystem::remove_all(host("d2"));
    notifier_c::done();
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2});
    set_free(10 * GiB);
    for (const std::string& n : {s0, s1, s2, foreign, loose}) place("d1/" + n);
    spool_conf_c prior_conf(t.prior), current_conf(t.current);
    // The spool of the present run is the one asked to merge; the prior one only tells where the
    // old snapshots lie and whether any were kept.
    system_state_snapshots_c prior(12, prior_conf.get(), 2), current(12, current_conf.get(), 2);
    EXPECT_EQ(current.merge_prior_system_state(prior, zft_system_state), t.answer);
    std::vector<std::string> d1 = t.left_d1, d2 = t.left_d2;
    std::sort(d1.begin(), d1.end());
    std::sort(d2.begin(), d2.end());
    EXPECT_EQ(names("d1"), d1);
    EXPECT_EQ(names("d2"), d2);
    EXPECT_EQ(notices(), expected(t.filed));
  }
}

// Each directory its own volume: a rename between two of them fails as it
// does across file systems; the file syncs are noted.
class volume_per_dir_fs_c : public plat::fault_fs_c {
 public:
  int rename_durable(int from_dir, const char* from, int to_dir, const char* to) override {
    // Only a rename between two directories fails. One within a directory still works, and the
    // copy needs it to turn its .part name into the final one.
    if (parent(from_dir, from) != parent(to_dir, to)) {
      errno = EXDEV;
      return -1;
    }
    return fault_fs_c::rename_durable(from_dir, from, to_dir, to);
  }
  std::vector<std::string> synced;

 protected:
  void on_step(plat::fs_step_e step, const std::string& path) override {
    // Only the file name is kept, so the expected list needs no temporary root path; the order of
    // the list is the order of the syncs.
    if (step == plat::fs_step_e::sync) synced.push_back(std::filesystem::path(path).filename().string());
  }

 private:
  static std::string parent(int dirfd, const char* name) {
    // An absolute name stands by itself and a relative one is resolved against the directory
    // descriptor, the rule the system's own renameat follows.
    const std::filesystem::path p = name[0] == '/' ? std::filesystem::path(name)
                                                   : std::filesystem::path(plat::path_of_fd(dirfd)) / name;
    return p.parent_path().string();
  }
};

TEST_F(snapshots_test, a_move_to_another_volume_copies_makes_durable_then_removes) {
  const std::string s0 = "12_260102000000.0.11", s1 = "12_260101000000.1.11";
  // The odd length is no multiple of a block, so the copy has to deal with a short last piece as
  // well as many full ones.
  place("d1/" + s0, 3 * MiB + 5);
  std::ofstream(host("d1/" + s1), std::ios::binary) << "snapshot one";
  // Set explicitly because the mode of a new file depends on the umask. The value is compared
  // again on the copy, together with the modification time down to the nanosecond.
  ASSERT_EQ(::chmod(host("d1/" + s1).c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(host("d1/" + s1).c_str(), &before), 0);
  set_free(10 * GiB);
  settings_s prior, current;
  prior.retain_children = retain(8, "C:/d1", 0, 0);
  current.retain_children = retain(8, "C:/d2", 0, 0);
  spool_conf_c prior_conf(prior), current_conf(current);
  system_state_snapshots_c p(12, prior_conf.get(), 2), c(12, current_conf.get(), 2);
  volume_per_dir_fs_c volumes;
  {
    // The substitute file system is in force for the merge only; the block ends before the checks,
    // which then read the real directories.
    plat::fs_scope_c installed(volumes);
    EXPECT_TRUE(c.merge_prior_system_state(p, zft_system_state));
  }
  EXPECT_EQ(names("d1"), std::vector<std::string>{});
  // The names are sorted as text, and s1 has the earlier date, so it comes first here although its
  // version is higher.
  EXPECT_EQ(names("d2"), (std::vector<std::string>{s1, s0}));
  EXPECT_EQ(std::filesystem::file_size(host("d2/" + s0)), 3 * MiB + 5);
  std::ifstream in(host("d2/" + s1), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "snapshot one");
  struct stat after {};
  ASSERT_EQ(::stat(host("d2/" + s1).c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Each copy reached the disk before it took its name.
  EXPECT_EQ(volumes.synced, (std::vector<std::string>{s0 + ".part", s1 + ".part"}));
  EXPECT_EQ(notices(), expected({{"IR00590", {"2", "SystemState", "C:/d2"}}}));
}

TEST_F(snapshots_test, a_snapshot_that_cannot_be_removed) {
  const std::string s0 = "12_260102000000.0.11", s1 = "12_260101000000.1.11";
  place("d1/" + s0);
  place("d1/" + s1);
  set_free(10 * GiB);
  // An immutable file cannot be unlinked, so the removal fails at a known file. It is s1, the
  // older of the two.
  ASSERT_TRUE(ha_test::set_immutable(host("d1/" + s1), true));
  settings_s prior, current;
  prior.retain_children = retain(8, "C:/d1", 0, 0);
  // Moving is turned off, so the merge takes the path that deletes the previous run's snapshots.
  current.retain_children = retain(8, "C:/d2", 0, 0, data("MoveSnapshotsToNewDirectory", "False", "Bool"));
  spool_conf_c prior_conf(prior), current_conf(current);
  system_state_snapshots_c p(12, prior_conf.get(), 2), c(12, current_conf.get(), 2);
  EXPECT_FALSE(c.merge_prior_system_state(p, zft_system_state));
  // Cleared before anything else, or the temporary tree could not be removed. The check above is
  // an EXPECT and does not return, so this line is reached even when it fails.
  ASSERT_TRUE(ha_test::set_immutable(host("d1/" + s1), false));
  // Oldest first: the failure stops the removal before the newer one.
  EXPECT_EQ(names("d1"), (std::vector<std::string>{s1, s0}));
  EXPECT_EQ(notices(), expected({{"ER00592", {"C:/d1/" + s1}}}));
}

}  // namespace
