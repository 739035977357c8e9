// The full-system hooks of the synchronisation driver against a controller
// double: which volumes are re-formatted, what is recorded in the metadata
// and when, and the failure without a controller.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "scenario_conf/vkf_enums.h"
#include "snapshot_builder_support.h"
#include "sync/p2v_sync_hooks.h"
#include "trace_capture_scope.h"
#include "utl/boot_sector.h"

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

}  // namespace
