// The full-system hooks of the synchronisation driver against a controller
// double: which volumes are re-formatted, what is recorded in the metadata
// and when, and the failure without a controller.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "scenario_conf/vkf_enums.h"
#include "snapshot_builder_support.h"
#include "sync/p2v_sync_hooks.h"
#include "trace_capture_scope.h"
#include "utl/boot_sector.h"
#include "utl/config.h"

namespace {

using namespace snap_test;

struct hooks_double_c : p2v_sync_hooks_i {
  find_e found = find_e::found;
  volume_s record{true, "\\\\?\\Volume{aa}", 7, "Data", 4096};
  format_e format_answer = format_e::done;
  bool saved = true, loaded = true;
  int finds = 0, formats = 0, finishing = 0, mount_updates = 0;
  std::string master_asked;
  std::optional<volume_s> formatted;
  std::vector<uint32_t> start_codes;

  find_e find_volume(scenario_conf_c&, const std::string& master, volume_s& out) override {
    ++finds;
    master_asked = master;
    out = record;
    return found;
  }
  format_e format_volume(const volume_s& v) override {
    ++formats;
    formatted = v;
    return format_answer;
  }
  bool save_sync_start(scenario_conf_c&, uint32_t code) override {
    start_codes.push_back(code);
    return saved;
  }
  bool save_sync_finishing(scenario_conf_c&, uint64_t, bool& l) override {
    ++finishing;
    l = loaded;
    return saved;
  }
  bool update_mount_points(scenario_conf_c&, uint64_t) override {
    ++mount_updates;
    return saved;
  }
  std::string spool_path = "F:/";
  bool bootable = true;
  int bootable_calls = 0, restarts = 0;
  std::string bmr_spool_path(scenario_conf_c&, uint64_t) override { return spool_path; }
  bool bmr_make_bootable(scenario_conf_c&, uint64_t) override {
    ++bootable_calls;
    return bootable;
  }
  bool restart_host() override {
    ++restarts;
    return true;
  }
};

class p2v_sync_hooks_test : public builder_fixture {
 protected:
  void SetUp() override {
    builder_fixture::SetUp();
    make({"E:/data"}, {"C:/"}, 2);
    scenario->f.application = VKF_APP_FULL_SYSTEM;
    scenario->hooks = &hooks;
  }
  // C:'s raw volume, its boot sector ending in the given signature.
  void make_volume(uint16_t signature) {
    plat::make_dirs(_root + "/rawvol");
    const std::string image = _root + "/rawvol/C.img";
    std::string bytes(1 << 16, '\0');
    bytes[510] = char(signature & 0xff);
    bytes[511] = char(signature >> 8);
    std::ofstream(image, std::ios::binary) << bytes;
    std::ofstream(image + ".geometry") << "bytes_per_sector = 512\ncluster_size = 4096\nfile_system = NTFS\n";
  }
  hooks_double_c hooks;
};

TEST_F(p2v_sync_hooks_test, AConsistentVolumeIsNeverFormatted) {
  make_volume(0xAA55);
  EXPECT_TRUE(driver->_format_volume_if_inconsistent("C:/", "E:/data"));
  EXPECT_EQ(hooks.finds, 0);
  EXPECT_EQ(hooks.formats, 0);
}

TEST_F(p2v_sync_hooks_test, AnInconsistentVolumeFollowsItsRecord) {
  using f = p2v_sync_hooks_i::find_e;
  using m = p2v_sync_hooks_i::format_e;
  struct case_s {
    f found;
    bool file_system;
    m format;
    bool answer;
    int formats;
    const char* trace;
  } cases[] = {
      {f::no_disks_info, true, m::done, false, 0, "Fail to load disks information file."},
      {f::not_found, true, m::done, false, 0, "Could not find the new target volume path name for E:/data."},
      {f::found, false, m::done, true, 0, nullptr},
      {f::found, true, m::done, true, 1, nullptr},
      {f::found, true, m::no_vds_volume, false, 1, "Unable to get vds volume from dos device name"},
      {f::found, true, m::no_formatter, false, 1, "Unable to get vds formatter for dos device name"},
      {f::found, true, m::failed, false, 1, "FSType:7, Label:Data, ClusterSize:4096."},
  };
  make_volume(storage_info_n::replica_mark);
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.trace ? c.trace : "success");
    hooks = hooks_double_c();
    hooks.found = c.found;
    hooks.record.has_file_system = c.file_system;
    hooks.format_answer = c.format;
    trace_capture_c trace;
    EXPECT_EQ(driver->_format_volume_if_inconsistent("C:/", "E:/data"), c.answer);
    EXPECT_EQ(hooks.master_asked, "E:/data");
    EXPECT_EQ(hooks.formats, c.formats);
    if (c.trace) EXPECT_TRUE(trace.holds(c.trace)) << trace.text();
    if (c.formats) {
      ASSERT_TRUE(hooks.formatted);
      EXPECT_EQ(hooks.formatted->label, "Data");
      EXPECT_EQ(hooks.formatted->cluster_size, 4096);
    }
  }
}

TEST_F(p2v_sync_hooks_test, WithoutAControllerAnInconsistentVolumeFailsAsNotAvailable) {
  make_volume(storage_info_n::replica_mark);
  scenario->hooks = nullptr;
  trace_capture_c trace;
  EXPECT_FALSE(driver->_format_volume_if_inconsistent("C:/", "E:/data"));
  EXPECT_TRUE(trace.holds(p2v_sync_hooks_i::not_available_text)) << trace.text();
  EXPECT_FALSE(driver->_p2v_save_sync_status(0));
}

TEST_F(p2v_sync_hooks_test, TheSyncTypeIsRecordedByItsCode) {
  const std::pair<uint32_t, uint32_t> codes[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {9, 4}};
  for (const auto& [type, code] : codes) {
    hooks.start_codes.clear();
    EXPECT_TRUE(driver->_p2v_save_sync_status(type));
    EXPECT_EQ(hooks.start_codes, std::vector<uint32_t>{code}) << type;
  }
  hooks.saved = false;
  EXPECT_FALSE(driver->_p2v_save_sync_status(0));
}

TEST_F(p2v_sync_hooks_test, TheStatusBeforeTheEndAndTheMountPointsAfterTheBookmark) {
  (void)driver->on_sync_to_be_finished();
  EXPECT_EQ(hooks.finishing, 1);
  driver->on_journal_bookmark(false);
  EXPECT_EQ(hooks.mount_updates, 1);
  // A controller that could not load its metadata says so.
  hooks.loaded = false;
  trace_capture_c trace;
  driver->_p2v_prepare_replicaton();
  EXPECT_TRUE(trace.holds("Construct controller failed: load virtual disk metadata from disk failed??")) << trace.text();
  // A recovery that is no bare-metal restore records nothing and moves no mount point.
  scenario->f.config_mode = VKF_MODE_RECOVERY;
  driver->_p2v_prepare_replicaton();
  driver->p2v_update_mount_points();
  EXPECT_EQ(hooks.finishing, 2);
  EXPECT_EQ(hooks.mount_updates, 1);
  // Nor does a scenario of another application.
  scenario->f.config_mode = VKF_MODE_REGULAR;
  scenario->f.application = 0;
  (void)driver->on_sync_to_be_finished();
  driver->on_journal_bookmark(false);
  EXPECT_EQ(hooks.finishing, 2);
  EXPECT_EQ(hooks.mount_updates, 1);
}

// The restored machine after its closing bookmark: made bootable, then
// restarted once when restored files wait for it and "BMRReboot" allows;
// a recovery of another kind only says a restart is needed when told not to
// restart.
TEST_F(p2v_sync_hooks_test, ARestoredMachineIsMadeBootableThenRestartedOnce) {
  struct case_s {
    const char* name;
    uint32_t mode;
    bool bmr;
    const char* bmr_reboot;   // "" unset
    const char* need_reboot;  // "" unset
    bool bootable;
    int bootable_calls, restarts;
    size_t ig00286, wr03050;
  } cases[] = {
      {"restore", VKF_MODE_RECOVERY, true, "", "", true, 1, 1, 1, 0},
      {"restore without BMRReboot", VKF_MODE_RECOVERY, true, "false", "", true, 1, 0, 0, 0},
      {"restore not bootable", VKF_MODE_RECOVERY, true, "", "", false, 1, 0, 0, 0},
      {"recovery told not to restart", VKF_MODE_RECOVERY, false, "", "false", true, 0, 0, 0, 1},
      {"recovery", VKF_MODE_RECOVERY, false, "", "", true, 0, 0, 0, 0},
      {"forward", VKF_MODE_REGULAR, true, "", "", true, 0, 0, 0, 0},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    driver.reset();
    make({"E:/data"}, {"C:/"}, 2, c.bmr ? ha_test::xml_data("IsBMRRestore", "True", "Bool") : std::string());
    scenario->f.application = VKF_APP_FULL_SYSTEM;
    scenario->f.config_mode = c.mode;
    scenario->hooks = &hooks;
    scenario->reboot_required = true;
    hooks = hooks_double_c();
    hooks.bootable = c.bootable;
    cfg_file_c cfg;
    if (*c.bmr_reboot) cfg.add_value("BMRReboot", c.bmr_reboot);
    if (*c.need_reboot) cfg.add_value("NeedRebootAfterDataReocvery", c.need_reboot);
    rec.notes.clear();
    driver->on_journal_bookmark(false);
    EXPECT_EQ(hooks.bootable_calls, c.bootable_calls);
    EXPECT_EQ(hooks.restarts, c.restarts);
    EXPECT_EQ(rec.count_notes("IG00286"), c.ig00286);
    EXPECT_EQ(rec.count_notes("WR03050"), c.wr03050);
    // Restarted: the files wait no more; another bookmark restarts nothing.
    EXPECT_EQ(scenario->reboot_required, c.restarts == 0);
    if (c.restarts) {
      driver->on_journal_bookmark(false);
      EXPECT_EQ(hooks.restarts, 1);
    }
  }
}

// Nothing waits for a restart: only the run's staging folders that exist go,
// from drives C to Y; the recovery medium's Z is never looked at.
TEST_F(p2v_sync_hooks_test, WithoutARestartOnlyTheRunsStagingFoldersGo) {
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\nE: = drives/E\nZ: = drives/Z\n";
  const std::string run = "0A1B2C3D-0000-4000-8000-00000000ABCD";
  for (const char* d : {"C", "D", "Z"}) plat::make_dirs(_root + "/drives/" + d + "/" + run + "/Windows");
  plat::make_dirs(_root + "/drives/E/other");
  driver.reset();
  make({"E:/data"}, {"C:/"}, 2, ha_test::xml_data("IsBMRRestore", "True", "Bool"));
  scenario->f.application = VKF_APP_FULL_SYSTEM;
  scenario->f.config_mode = VKF_MODE_RECOVERY;
  scenario->hooks = &hooks;
  scenario->staging = run;
  driver->on_journal_bookmark(false);
  EXPECT_FALSE(std::filesystem::exists(_root + "/drives/C/" + run));
  EXPECT_FALSE(std::filesystem::exists(_root + "/drives/D/" + run));
  EXPECT_TRUE(std::filesystem::exists(_root + "/drives/Z/" + run));
  EXPECT_TRUE(std::filesystem::exists(_root + "/drives/E/other"));
  EXPECT_EQ(hooks.restarts, 0);
  // A name that climbs out of a drive's root is no staging folder.
  scenario->staging = "../E/other";
  driver->on_journal_bookmark(false);
  EXPECT_TRUE(std::filesystem::exists(_root + "/drives/E/other"));
}

// Before a bare-metal restore ends its spool moves onto the roomiest
// restored volume; no such volume, or a move refused: ER09002 with the path.
TEST_F(p2v_sync_hooks_test, ARestoresSpoolMovesOntoTheRestoredVolumes) {
  struct case_s {
    const char* path;
    bool moved;
    size_t failures;
  } cases[] = {{"F:/", true, 0}, {"F:/", false, 1}, {"", true, 1}};
  driver.reset();
  make({"E:/data"}, {"C:/"}, 2, ha_test::xml_data("IsBMRRestore", "True", "Bool"));
  scenario->f.application = VKF_APP_FULL_SYSTEM;
  scenario->f.config_mode = VKF_MODE_RECOVERY;
  scenario->hooks = &hooks;
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.moved ? " moved" : " refused"));
    hooks.spool_path = c.path;
    scenario->spool_moved = c.moved;
    scenario->spool_moves.clear();
    rec.notes.clear();
    driver->_p2v_prepare_replicaton();
    EXPECT_EQ(scenario->spool_moves, *c.path ? std::vector<std::string>{c.path} : std::vector<std::string>{});
    EXPECT_EQ(rec.count_notes("ER09002"), c.failures);
    if (c.failures) EXPECT_EQ(rec.notes.back().second, std::vector<std::string>{c.path});
  }
  // A forward run's spool stays.
  driver.reset();
  make({"E:/data"}, {"C:/"}, 2);
  scenario->f.application = VKF_APP_FULL_SYSTEM;
  scenario->hooks = &hooks;
  driver->_p2v_prepare_replicaton();
  EXPECT_TRUE(scenario->spool_moves.empty());
}

}  // namespace
