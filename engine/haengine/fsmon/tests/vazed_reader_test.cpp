// Reading files under synchronisation over the real capture daemon: plain
// opens, the driver's duplicate handle when a plain open or read is refused
// as Windows refuses it for a file another program holds, the progress told
// for announced files, and the frozen copy.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fsmon/capture_sync_reader.h"
#include "fsmon/fsmon.h"
#include "fsmon/fsmon_scenario.h"
#include "mtk/rwlock.h"
#include "pausing_clock.h"
#include "standing_clock.h"
#include "sync/throttler.h"
#include "platform/host_root.h"
#include "platform/win_error.h"
#include "utl/config.h"
#include "utl/root_dir.h"
#include "vazed_fixture.h"

namespace {

// Records what reaches the driver for the sync table and the freeze state.
class recording_monitor_c : public fsmon_c {
 public:
  std::vector<int64_t> offsets;
  std::vector<std::string> states;
  // The bytes the scenario's I/O throttler was asked to regulate.
  uint64_t throttled(uint32_t id) {
    multi_reader_lock_c r(_lock);
    fsmon_scenario_c* s = _find_scenario(id);
    return s ? s->io_throttler().total_bytes() : 0;
  }

 protected:
  bool set_sync_offset(uint64_t entry_id, int64_t offset) override {
    offsets.push_back(offset);
    return fsmon_c::set_sync_offset(entry_id, offset);
  }
  bool _change_state(uint32_t scenario_id, uint32_t kind, bool value) override {
    states.push_back(std::to_string(kind) + (value ? "+" : "-"));
    return fsmon_c::_change_state(scenario_id, kind, value);
  }
};

// A reader whose plain open or read is refused like a file another program holds.
class refused_reader_c : public capture_sync_reader_c {
 public:
  using capture_sync_reader_c::capture_sync_reader_c;
  bool refuse_open = false;
  bool refuse_read = false;
  int plain_opens = 0;
 protected:
  bool _plain_open(const char* name) override {
    ++plain_opens;
    if (!refuse_open) return capture_sync_reader_c::_plain_open(name);
    // A refused open still names its file, as a real one does (no mode: nothing opens).
    FILE_c::open(name, nullptr);
    set_last_error(plat::ERROR_SHARING_VIOLATION);
    return false;
  }
  int64_t _plain_read(void* destination, size_t length) override {
    if (!refuse_read) return capture_sync_reader_c::_plain_read(destination, length);
    set_last_error(plat::ERROR_LOCK_VIOLATION);
    return -1;
  }
};

std::string read_all(capture_sync_reader_c& r, size_t piece) {
  std::string out;
  std::vector<char> buf(piece);
  for (int64_t n; (n = r.read(buf.data(), buf.size())) > 0;) out.append(buf.data(), size_t(n));
  return out;
}

}  // namespace

class vazed_reader_test : public vazed_fixture {
 protected:
  void SetUp() override {
    vazed_fixture::SetUp();
    root_dir_c r("C:/data");
    ASSERT_TRUE(m.run_scenario(12, {&r}, {}, "C:/spool", {}, false)) << log_text();
  }
  void TearDown() override {
    m.stop_scenario(12, true);
    vazed_fixture::TearDown();
  }
  recording_monitor_c m;
};

TEST_F(vazed_reader_test, an_announced_file_tells_its_progress_in_mebibyte_steps_and_once_done) {
  const std::string text(2621440, 'a');  // 2.5 MiB
  write_file("data/big", text);
  ASSERT_TRUE(m.add_sync_table(12, {"C:/data/big"}));
  EXPECT_EQ(m.sync_table().count(12), 1u);
  capture_sync_reader_c r(&m, 12, 1);
  ASSERT_TRUE(r.open("C:/data/big", "r"));
  EXPECT_TRUE(r.has_sync_entry());
  EXPECT_EQ(read_all(r, 65536), text);
  EXPECT_TRUE(r.close());
  EXPECT_EQ(m.offsets, (std::vector<int64_t>{0x100000, 0x200000, -1}));
  EXPECT_EQ(m.sync_table().count(12), 0u);

  // A path no root holds is left out; a failed open finishes its record at once.
  EXPECT_TRUE(m.add_sync_table(12, {"C:/other/x"}));
  EXPECT_EQ(m.sync_table().count(12), 0u);
  write_file("data/gone", "x");
  ASSERT_TRUE(m.add_sync_table(12, {"C:/data/gone"}));
  ASSERT_EQ(::unlink(file("data/gone").c_str()), 0);
  m.offsets.clear();
  refused_reader_c gone(&m, 12, 1);
  gone.refuse_open = true;
  cfg_file_c cfg;
  cfg.add_value("OpenFileAttemptsInSync", "1");
  EXPECT_FALSE(gone.open("C:/data/gone", "r"));
  EXPECT_EQ(m.offsets, (std::vector<int64_t>{-1}));
  EXPECT_FALSE(m.add_sync_table(99, {"C:/data/big"}));
}

TEST_F(vazed_reader_test, a_refused_open_reads_through_the_drivers_handle) {
  write_file("data/f", "held by another program");
  for (const char* mmap : {"False", "True"}) {
    cfg_file_c cfg;
    cfg.add_value("UseMMapReadForSync", mmap);
    refused_reader_c r(&m, 12, 1);
    r.refuse_open = true;
    ASSERT_TRUE(r.open("C:/data/f", "r")) << mmap;
    EXPECT_EQ(r.mapped(), std::string(mmap) == "True");
    EXPECT_EQ(r.injected(), std::string(mmap) == "False");
    EXPECT_NE(r._get_file_handle(), zk_invalid_handle);
    EXPECT_EQ(read_all(r, 5), "held by another program");
    // Seeking never fails in these modes; the next read starts there.
    ASSERT_TRUE(r.seek(5));
    char buf[2] = {};
    EXPECT_EQ(r.read(buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "by");
    EXPECT_TRUE(r.close());
    EXPECT_FALSE(r.is_open());
  }
  // An empty file has nothing to map: the injected reader gives 0.
  write_file("data/empty", "");
  cfg_file_c cfg;
  cfg.add_value("UseMMapReadForSync", "True");
  refused_reader_c e(&m, 12, 1);
  e.refuse_open = true;
  ASSERT_TRUE(e.open("C:/data/empty", "r"));
  EXPECT_TRUE(e.injected());
  char b[4];
  EXPECT_EQ(e.read(b, sizeof b), 0);
}

TEST_F(vazed_reader_test, a_file_without_a_handle_is_tried_again_one_second_apart) {
  cfg_file_c cfg;
  cfg.add_value("OpenFileAttemptsInSync", "2");
  ha_test::standing_clock_ct<pausing_clock_c> standing;  // the pauses pass at once
  refused_reader_c r(&m, 12, 1);
  r.refuse_open = true;
  EXPECT_FALSE(r.open("C:/data/missing", "r"));
  EXPECT_EQ(r.plain_opens, 3);
  EXPECT_EQ(standing.clock.pauses, (std::vector<uint32_t>{1000, 1000, 1000}));
}

TEST_F(vazed_reader_test, a_lock_violation_reads_the_range_through_a_mapping) {
  write_file("data/f", "0123456789");
  refused_reader_c r(&m, 12, 1);
  r.refuse_read = true;
  ASSERT_TRUE(r.open("C:/data/f", "r"));
  char buf[4] = {};
  EXPECT_EQ(r.read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(r.read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "4567");
  EXPECT_EQ(r.tell(), 8);
}

TEST_F(vazed_reader_test, a_copy_is_taken_frozen_and_read_after_the_thaw) {
  write_file("data/f", "consistent");
  capture_sync_reader_c r(&m, 12, 1);
  bool failed = true;
  ASSERT_TRUE(r.copy_open("C:/data/f", "C:/spool/f.copy", &failed));
  EXPECT_FALSE(failed);
  EXPECT_EQ(m.states, (std::vector<std::string>{"2+", "2-"}));
  EXPECT_EQ(std::string(r.name()), "C:/spool/f.copy");
  EXPECT_EQ(read_all(r, 64), "consistent");
  r.close();
  // A copy that cannot be made leaves capture alone.
  m.states.clear();
  write_file("blocked", "x");
  EXPECT_FALSE(r.copy_open("C:/data/f", "C:/blocked/f.copy", &failed));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(m.states.empty());
}

TEST_F(vazed_reader_test, reads_of_the_master_are_regulated_and_a_raw_volume_opens_its_image) {
  write_file("data/f", "0123456789");
  const uint64_t before = m.throttled(12);
  {
    capture_sync_reader_c master(&m, 12, 1);
    ASSERT_TRUE(master.open("C:/data/f", "r"));
    EXPECT_EQ(read_all(master, 4), "0123456789");
  }
  EXPECT_EQ(m.throttled(12), before + 10);
  {
    capture_sync_reader_c replica(&m, 12, 2);
    ASSERT_TRUE(replica.open("C:/data/f", "r"));
    EXPECT_EQ(read_all(replica, 4), "0123456789");
  }
  EXPECT_EQ(m.throttled(12), before + 10);

  plat::make_dirs(_root + "/rawvol");
  std::string image(1 << 20, '\0');
  image.replace(0, 3, "raw");
  std::ofstream(_root + "/rawvol/C.img") << image;
  capture_sync_reader_c raw(&m, 12, 2);
  ASSERT_TRUE(raw.open("C:/$$zk-volume", "r"));
  std::vector<char> buf(512);
  EXPECT_EQ(raw.read(buf.data(), buf.size()), 512);
  EXPECT_EQ(std::string(buf.data(), 3), "raw");
}

TEST_F(vazed_reader_test, overlapping_scenarios_keep_no_sync_tables) {
  plat::make_dirs(file("data/sub"));
  write_file("data/sub/f", "x");
  ASSERT_TRUE(m.add_sync_table(12, {"C:/data/sub/f"}));
  EXPECT_EQ(m.sync_table().count(12), 1u);
  // A scenario inside 12's roots starts: 12's records go; its own are refused.
  root_dir_c inner("C:/data/sub");
  ASSERT_TRUE(m.run_scenario(13, {&inner}, {}, "C:/spool", {}, false)) << log_text();
  EXPECT_EQ(m.sync_table().count(12), 0u);
  EXPECT_FALSE(m.add_sync_table(13, {"C:/data/sub/f"}));
  EXPECT_EQ(m.sync_table().count(13), 0u);
  // Replacing the table drops the scenario's records.
  ASSERT_TRUE(m.add_sync_table(12, {"C:/data/sub/f"}));
  EXPECT_TRUE(m.set_sync_table(12));
  EXPECT_EQ(m.sync_table().count(12), 0u);
  EXPECT_TRUE(m.stop_scenario(13, true));
}

// A mapped file read past its mapping is opened again for its new size, and
// the read goes on where it was, whichever way the file opens now (here
// plainly: the program that held it let go). The file was announced bigger
// than it is at its open: its record is still open when the read passes the
// mapping, which is when the growth is looked for.
TEST_F(vazed_reader_test, a_mapped_file_opened_again_for_its_growth_reads_on_where_it_was) {
  const size_t mib = 0x100000;
  std::string text(3 * mib, 'a');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 23);
  write_file("data/f", text);
  ASSERT_TRUE(m.add_sync_table(12, {"C:/data/f"}));
  ASSERT_EQ(::truncate(file("data/f").c_str(), off_t(mib + mib / 2)), 0);
  cfg_file_c cfg;
  cfg.add_value("UseMMapReadForSync", "True");
  refused_reader_c r(&m, 12, 1);
  r.refuse_open = true;
  ASSERT_TRUE(r.open("C:/data/f", "r"));
  ASSERT_TRUE(r.mapped());
  ASSERT_TRUE(r.has_sync_entry());
  write_file("data/f", text.substr(mib + mib / 2), off_t(mib + mib / 2));
  r.refuse_open = false;
  const size_t at = mib + mib / 2 - 4;
  ASSERT_TRUE(r.seek(int64_t(at)));
  char buf[8] = {};
  ASSERT_EQ(r.read(buf, sizeof buf), int64_t(sizeof buf));
  EXPECT_FALSE(r.mapped());
  EXPECT_EQ(std::string(buf, sizeof buf), text.substr(at, sizeof buf));
  EXPECT_EQ(r.tell(), int64_t(at + sizeof buf));
  EXPECT_EQ(r.read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), text.substr(at + sizeof buf, 4));
}
