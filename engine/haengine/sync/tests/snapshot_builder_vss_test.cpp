// The builder's shadow copies with doubles of the VSS implementation: a
// failing one (the attempts, "WM04411" and the stop of the scenario) and one
// that copies a drive's directory (the walk inside the copy, the path mapping
// and the release). "MaxVSSRetryCount" is read once per process: the fixture
// has it read again for each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/volumes.h"
#include "snap_test_support.h"
#include "snapshot_builder_support.h"
#include "pausing_clock.h"
#include "standing_clock.h"
#include "remove_tree.h"
#include "run_program.h"

namespace {

struct vss_log_s {
  int creates = 0;
  std::vector<std::string> deleted;
  std::vector<std::string> storage;
  std::vector<std::string> records;  // reason and type of each deleted copy
  std::vector<std::string> asked;    // the volumes whose support was asked
  bool unsupported = false;          // no provider supports them
};

// Copies each drive's directory under <host root>/shadow/<n> and names the
// copy as a volume of the host's table; logs copies by their number n.
class copy_vss_c : public volume_snapshot_c {
 public:
  copy_vss_c(vss_log_s& log, bool fail) : _log(log), _fail(fail) {}
  bool is_available() override { return true; }
  bool supports_volumes(string_list_c* volumes) override {
    for (const char* v = volumes->first_string(); v; v = volumes->next_string()) _log.asked.push_back(v);
    return !_log.unsupported;
  }
  bool set_storage_association(string_list_c* volumes, const char* storage, uint32_t max_mib) override {
    for (const char* v = volumes->first_string(); v; v = volumes->next_string())
      _log.storage.push_back(std::string(v) + " " + storage + " " + std::to_string(max_mib));
    return true;
  }
  bool get_snapshot_device(const char* id, char* buffer, uint32_t size) override {
    std::snprintf(buffer, size, "\\\\?\\Volume%s", id);
    return true;
  }
  const char* get_last_error() override { return "no shadow storage"; }
  bool create_snapshot_set(string_list_c* volumes, char* set_id, ptr_string_list_c* ids,
                           ptr_list_ct<vss_n::vsm_writer_info_c>*) override {
    ++_log.creates;
    if (_fail) return false;
    std::strcpy(set_id, "{FFFFFFFF-0000-0000-0000-000000000001}");
    std::string table = "C: = drives/C\n";
    for (const char* v = volumes->first_string(); v; v = volumes->next_string()) {
      const int n = ++_next;
      const std::string copy = plat::host_path("shadow/" + std::to_string(n));
      plat::make_dirs(plat::host_path("shadow"));
      if (!ha_test::run_program({"/usr/bin/cp", "-a", "--reflink=auto", plat::volume_dir(v), copy})) return false;
      table += guid(n) + " = shadow/" + std::to_string(n) + "\n";
      ids->append(v, ::strdup(id(n).c_str()));
    }
    std::ofstream(plat::host_path(plat::volumes_file_name)) << table;
    // Written after the copy: the walk must not see it.
    std::ofstream(plat::host_path("drives/C/data/late.txt")) << "late";
    return true;
  }
  bool delete_snapshot(const char* text) override {
    const std::string n = std::to_string(std::stoll(std::string(text).substr(25)));
    _log.deleted.push_back(n);
    // The record is still there while its copy goes.
    snapshot_info_s rec;
    if (rec.load(volume_snapshot_man_c(nullptr).database_dir().c_str(), (std::string(text) + ".xml").c_str()))
      _log.records.push_back(rec.reason + " " + std::to_string(rec.type));
    return ha_test::remove_tree(plat::host_path("shadow/" + n));
  }
  bool get_snapshot_properties(const char* text, vss_snapshot_props_s* p) override {
    p->snapshot_set_id = "{FFFFFFFF-0000-0000-0000-000000000001}";
    p->creation_time = 100;
    return true;
  }
  bool mount_snapshot(const char*, const char*) override { return false; }
  bool unmount_snapshot(const char*) override { return false; }
  bool select_writers(ptr_list_ct<vss_n::vsm_writer_info_c>*, bool, bool) override { return false; }
  void set_backup_type(int32_t) override {}
  bool list_all_snapshots(std::vector<shadow_copy_summary_s>*) override { return false; }
  static std::string id(int n) {
    char b[64];
    std::snprintf(b, sizeof b, "{00000000-0000-0000-0000-%012d}", n);
    return b;
  }
  static std::string guid(int n) { return "Volume" + id(n); }
  // Each test numbers its copies from 1.
  static void number_from_one() { _next = 0; }

 private:
  vss_log_s& _log;
  bool _fail;
  static inline int _next = 0;
};

// A snapshot request over the copying double.
std::unique_ptr<volume_snapshot_man_c> copies(vss_log_s& log, bool fail) {
  return std::make_unique<volume_snapshot_man_c>(new copy_vss_c(log, fail), 1, "s");
}

class vss_fixture : public snap_test::builder_fixture {
 protected:
  void SetUp() override {
    snap_test::builder_fixture::SetUp();
    snapshot_builder_c::forget_vss_attempts();
    copy_vss_c::number_from_one();
  }
  void TearDown() override {
    snapshot_builder_c::forget_vss_attempts();
    snap_test::builder_fixture::TearDown();
  }
  void start_master(bool fail, const std::vector<std::string>& roots) {
    make(roots, {"D:/data"}, 1);
    scenario->host->new_vss = [this, fail] { return copies(log, fail); };
    snapshot_build_s b;
    b.parent_side = true;
    b.digests = true;
    ASSERT_TRUE(builder().start(b));
    ASSERT_TRUE(wait_idle());
  }
  // Attempts, one "WM04411" each, then the scenario's stop by error.
  void expect_attempts(int n) {
    EXPECT_EQ(log.creates, n);
    EXPECT_EQ(rec.count_notes("WM04411"), size_t(n));
    // 3 s between attempts, in steps of 100 ms.
    EXPECT_EQ(standing.clock.pauses, std::vector<uint32_t>(size_t(n - 1) * 30, 100));
    ASSERT_EQ(rec.sent_commands, std::vector<int32_t>{2});
    EXPECT_NE(rec.sent_values[0].find("ByError"), std::string::npos);
    EXPECT_NE(rec.sent_values[0].find("SelfCmd"), std::string::npos);
    // Nothing was walked, and capture was never frozen.
    EXPECT_FALSE(builder().is_snapshot_ready());
    const auto l = rec.log_copy();
    EXPECT_EQ(std::count(l.begin(), l.end(), "freeze"), 0);
  }
  // The waits between attempts pass at once, counted.
  ha_test::standing_clock_ct<pausing_clock_c> standing;
  vss_log_s log;
};

class vss_retry_2 : public vss_fixture {};
class vss_retry_5 : public vss_fixture {};
class vss_copy : public vss_fixture {};

TEST_F(vss_retry_2, a_count_below_three_still_makes_three_attempts) {
  cfg_file_c cfg;
  cfg.add_value("MaxVSSRetryCount", 2);
  put_file("data/a.txt", "a");
  start_master(true, {"C:/data"});
  expect_attempts(3);
}

TEST_F(vss_retry_5, a_count_above_three_is_taken) {
  cfg_file_c cfg;
  cfg.add_value("MaxVSSRetryCount", 5);
  put_file("data/a.txt", "a");
  start_master(true, {"C:/data"});
  expect_attempts(5);
}

TEST_F(vss_copy, the_walk_reads_the_copy_and_roots_map_into_it) {
  cfg_file_c cfg;
  cfg.add_value("SnapshotStorageVolume", "e");
  cfg.add_value("SnapshotStorageSize", "3145728");
  put_file("data/a.txt", "alpha");
  start_master(false, {"C:/data", "C:/"});
  EXPECT_EQ(log.creates, 1);
  EXPECT_EQ(log.storage, std::vector<std::string>{"C:\\ E:\\ 3"});
  bool failed = true;
  z_spool_file_c* s = builder().get_snapshot(0, &failed, false);
  ASSERT_NE(s, nullptr);
  probe_c p;
  std::vector<probe_c::rec_s> rs;
  ASSERT_TRUE(p.read_all(reinterpret_cast<snap_test::spooled_s*>(s)->path, &rs));
  auto has = [&](const char* n) { return std::any_of(rs.begin(), rs.end(), [&](auto& r) { return r.name == n; }); };
  EXPECT_TRUE(has("a.txt"));
  EXPECT_FALSE(has("late.txt"));
  // Shadow copies instead of a freeze; the mark of the start in the journals.
  const auto l = rec.log_copy();
  EXPECT_EQ(std::count(l.begin(), l.end(), "freeze"), 0);
  EXPECT_EQ(std::count(l.begin(), l.end(), "rotate"), 1);
  ASSERT_EQ(std::count_if(l.begin(), l.end(), [](auto& x) { return x.rfind("user_event 4 [zk-internal]", 0) == 0; }), 1);
  // Released at the end of the walks of a file-level run.
  EXPECT_EQ(log.deleted, std::vector<std::string>{"1"});
  EXPECT_EQ(log.records, std::vector<std::string>{"Synchronization 16"});
  EXPECT_EQ(rec.count_notes("ER00118"), 0u);
}

TEST_F(vss_copy, path_mapping_of_drive_roots) {
  put_file("data/a.txt", "alpha");
  make({"C:/data", "C:/", "C:/data/sub/x"}, {"D:/data"}, 1);
  scenario->host->new_vss = [this] { return copies(log, false); };
  // A volume verification: its copies stay until the builder stops.
  stats->set_sync_vs_verif(false);
  stats->set_current_sync_type(2);
  snapshot_build_s b;
  b.parent_side = true;
  ASSERT_TRUE(builder().start(b));
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(log.deleted.empty());
  std::string out;
  ASSERT_TRUE(builder()._shadow_copy_path(0, out));
  const std::string device = "\\\\?\\" + copy_vss_c::guid(1);
  EXPECT_EQ(out, device + "\\data");
  ASSERT_TRUE(builder()._shadow_copy_path(1, out));
  EXPECT_EQ(out, device + "\\");
  ASSERT_TRUE(builder()._shadow_copy_path(2, out));
  EXPECT_EQ(out, device + "\\data/sub/x");
  // A verification queues no mark of a synchronisation start.
  const auto l = rec.log_copy();
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](auto& x) { return x.rfind("user_event", 0) == 0; }), 0);
  builder().stop();
  EXPECT_EQ(log.deleted, std::vector<std::string>{"1"});
  EXPECT_FALSE(builder()._shadow_copy_path(0, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(vss_copy, when_shadow_copies_are_taken) {
  make({"C:/data"}, {"D:/data"}, 1);
  const struct {
    const char* key;
    int32_t type;
    bool out_of_band;
    bool host_takes_copies;
    bool want;
    bool unsupported = false;
  } cases[] = {
      {"True", 0, false, true, true},
      // A host without shadow copies freezes capture instead.
      {"True", 0, false, false, false},
      // So does one whose provider does not support the volume (no clones on ext4).
      {"True", 0, false, true, false, true},
      {"False", 0, false, true, false},
      // A volume synchronisation needs them whatever the key says.
      {"False", 2, false, true, true},
      {"True", 2, false, false, true},
      {"True", 2, false, true, true, true},
      // Out of band, the mounted copies of that run are used.
      {"True", 0, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.type) + " " + std::to_string(c.out_of_band) + " " +
                 std::to_string(c.host_takes_copies) + " " + std::to_string(c.unsupported));
    log.unsupported = c.unsupported;
    cfg_file_c cfg;
    cfg.add_value("DirSnapshotWithVSS", c.key);
    stats->set_current_sync_type(c.type);
    driver->set_out_of_band(c.out_of_band);
    if (c.host_takes_copies)
      scenario->host->new_vss = [this] { return copies(log, false); };
    else
      scenario->host->new_vss = nullptr;
    EXPECT_EQ(builder()._vss_enable(), c.want);
  }
  driver->set_out_of_band(false);
  // Support is asked of the volumes as VSS names them.
  ASSERT_FALSE(log.asked.empty());
  EXPECT_EQ(log.asked.back(), "C:\\");
}

}  // namespace
