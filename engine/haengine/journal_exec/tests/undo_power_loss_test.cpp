#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/fault_fs.h"
#include "undo_fixture.h"

namespace executor_test {
namespace {

// Notes every sync with the size the file has then, one line per sync
// ("<size> <path>"), so that a parent can drop what a power loss takes.
class sync_log_fs_c : public plat::fault_fs_c {
 public:
  explicit sync_log_fs_c(int log) : _log(log) {}

 protected:
  void on_step(plat::fs_step_e step, const std::string& path) override {
    struct stat st {};
    if (step != plat::fs_step_e::sync || ::stat(path.c_str(), &st) != 0) return;
    const std::string line = std::to_string(st.st_size) + " " + path + "\n";
    (void)::write(_log, line.data(), line.size());
  }

 private:
  int _log;
};

// A replica that applies with undo in copy-and-replace mode: each closed file
// replaces the old one by a durable rename, in the middle of the journal.
class undo_power_loss_test : public undo_fixture_c {
 protected:
  void SetUp() override {
    undo_fixture_c::SetUp();
    ASSERT_TRUE(conf->set_scenario_data(scenario_row::replication_mode, vkf_value_c("OnFileClose"), true));
    ASSERT_TRUE(conf->set_host_data(host_row::num_unsucc_attempts, replica, vkf_value_c("1")));
  }
  void plant() {
    std::filesystem::remove_all(_root + "/drives/D/data");
    std::filesystem::remove_all(host(undo_dir()));
    // The history files too: a new one's directory sync is a durable step of
    // the apply, which each run must take alike.
    std::vector<std::filesystem::path> histories;
    for (const auto& e : std::filesystem::recursive_directory_iterator(_root + "/drives/C"))
      if (e.is_directory() && e.path().filename() == "journal_history") histories.push_back(e.path());
    for (const auto& h : histories) std::filesystem::remove_all(h);
    plat::make_dirs(_root + "/drives/D/data");
    for (int i = 0; i < 4; ++i) std::ofstream(d_path("f" + std::to_string(i))) << std::string(20000, char('a' + i));
  }
  // Overwrites and a cut-back (its tail kept in a copy of the undo data) per file.
  void build_journal(const std::string& path) {
    std::vector<std::unique_ptr<journal_event_c>> l;
    for (int i = 0; i < 4; ++i) {
      const std::string name = "/f" + std::to_string(i);
      open_ev(l, name.c_str());
      write_data(l, name.c_str(), 100, std::string(3000, char('A' + i)));
      add<truncate_event_c>(l, 3, name.c_str()).new_length = 9000 - i * 1000;
      write_data(l, name.c_str(), 50, std::string(500, 'z'));
      close_ev(l, name.c_str());
    }
    write_journal(path, l);
  }
  // The replica's tree without times, without the copies of the mode and the
  // security descriptor a copy takes along.
  tree_t replica_files(bool with_xattrs = false) {
    tree_t t;
    for (auto& [name, e] : replica_tree()) {
      if (name.rfind("/.zktmp", 0) == 0) continue;
      e.mtime = 0;
      if (!with_xattrs) e.xattrs.clear();
      t[name] = e;
    }
    return t;
  }
  // Applies the journal in a child that kills itself after its nth durable
  // step (0: never), its syncs noted in the log.
  bool apply_until(const std::string& journal, uint64_t nth, bool* finished, uint64_t* steps,
                   plat::crash_on_e on = plat::crash_on_e::durable) {
    std::filesystem::remove(sync_log());
    return apply_until_step(journal, on, nth, finished, steps, [this] {
      const int log = ::open(sync_log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      return std::make_unique<sync_log_fs_c>(log);
    });
  }
  std::string sync_log() const { return _root + "/syncs.log"; }
  // The journal written and applied whole over freshly planted files: the tree
  // before it and how many durable steps (or writes) the apply took.
  void apply_whole(const std::string& journal, plat::crash_on_e on, bool with_xattrs, tree_t* before,
                   uint64_t* count) {
    build_journal(journal);
    plant();
    *before = replica_files(with_xattrs);
    bool finished = false;
    ASSERT_TRUE(apply_until(journal, 0, &finished, count, on));
    ASSERT_TRUE(finished);
  }
  // The power lost after the apply's nth durable step (or write): the undo
  // data not synced by then is gone.
  void lose_power_after(const std::string& journal, uint64_t n, plat::crash_on_e on) {
    plant();
    bool finished = false;
    uint64_t steps = 0;
    ASSERT_TRUE(apply_until(journal, n, &finished, &steps, on));
    EXPECT_FALSE(finished);
    lose_unsynced_undo_data();
  }
  // The rewind of whatever reached the disk gives back the tree before the journal.
  void rewind_gives_back(const tree_t& before, bool with_xattrs = false) {
    make_manager();
    ASSERT_TRUE(manager->execute_untill(nullptr));
    EXPECT_EQ(replica_files(with_xattrs), before) << testing::PrintToString(notice_ids());
    manager.reset();
  }
  // A power loss: the undo journals and the tail copies lose what was written
  // after their last sync, and those never synced are gone.
  void lose_unsynced_undo_data() {
    std::map<std::string, off_t> synced;
    std::ifstream in(sync_log());
    for (long long size = 0; in >> size;) {
      std::string path;
      std::getline(in >> std::ws, path);
      synced[std::filesystem::weakly_canonical(path).string()] = static_cast<off_t>(size);
    }
    const std::string dir = host(undo_dir());
    if (!std::filesystem::exists(dir)) return;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || (e.path().extension() != ".ulog" && name.rfind("trunc_", 0) != 0)) continue;
      const auto it = synced.find(std::filesystem::weakly_canonical(e.path()).string());
      if (it == synced.end())
        std::filesystem::remove(e.path());
      else
        ASSERT_EQ(::truncate(e.path().c_str(), it->second), 0) << e.path();
    }
  }
};

// Whatever durable step the power fails after, each change that reached the
// disk has its undo record there too: the rewind gives back the tree the
// replica had before the journal.
TEST_F(undo_power_loss_test, EveryChangeOnDiskCanBeRewoundAfterAPowerLoss) {
  const std::string journal = c_path("j.jnl");
  tree_t before;
  uint64_t steps = 0;
  ASSERT_NO_FATAL_FAILURE(apply_whole(journal, plat::crash_on_e::durable, false, &before, &steps));
  ASSERT_NE(replica_files(), before);
  ASSERT_GT(steps, 4u);
  for (uint64_t n = 1; n <= steps; ++n) {
    SCOPED_TRACE("power lost after durable step " + std::to_string(n) + " of " + std::to_string(steps));
    ASSERT_NO_FATAL_FAILURE(lose_power_after(journal, n, plat::crash_on_e::durable));
    ASSERT_NO_FATAL_FAILURE(rewind_gives_back(before));
  }
}

// Changes made in place (no copies): the disk may take a replica's change
// at any point before the next sync, so the power may fail after any write.
class undo_write_back_test : public undo_power_loss_test {
 protected:
  void SetUp() override {
    undo_power_loss_test::SetUp();
    ASSERT_TRUE(conf->set_scenario_data(scenario_row::replication_mode, vkf_value_c("Online"), true));
  }
};

// Whatever write the power fails after, the changes written so far (all of
// them reached the disk) each have their undo record there: the rewind gives
// back the tree the replica had before the journal.
TEST_F(undo_write_back_test, AChangeOnDiskBeforeTheNextSyncCanBeRewound) {
  const std::string journal = c_path("j.jnl");
  tree_t before;
  uint64_t writes = 0;
  ASSERT_NO_FATAL_FAILURE(apply_whole(journal, plat::crash_on_e::write, false, &before, &writes));
  ASSERT_NE(replica_files(), before);
  ASSERT_GT(writes, 8u);
  std::mt19937_64 random(134);
  for (int run = 0; run < 20; ++run) {
    const uint64_t n = 1 + random() % writes;
    SCOPED_TRACE("power lost after write " + std::to_string(n) + " of " + std::to_string(writes));
    ASSERT_NO_FATAL_FAILURE(lose_power_after(journal, n, plat::crash_on_e::write));
    ASSERT_NO_FATAL_FAILURE(rewind_gives_back(before));
  }
}

// A rewind through copies gives each file back as it was: nothing the copy
// took on (a descriptor made up on reading) stays on it.
TEST_F(undo_power_loss_test, ARewoundFileKeepsOnlyItsOwnAttributes) {
  tree_t before;
  uint64_t steps = 0;
  ASSERT_NO_FATAL_FAILURE(apply_whole(c_path("j.jnl"), plat::crash_on_e::durable, true, &before, &steps));
  rewind_gives_back(before, true);
}

}  // namespace
}  // namespace executor_test
