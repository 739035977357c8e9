/*
 * Tests the mode in which changes to a replica file are collected in a copy under ".zktmp" and put
 * over the target when the file is closed. Most tests feed events to an executor and then compare
 * the target, the copies left on disk and the number of pending replacements; a few drive the copy
 * operator directly. A target that cannot be replaced waits, and the tests run the retry rounds
 * themselves, so every attempt can be counted. Saving, restoring and destroying the executor are
 * covered too, since a waiting copy has to survive the first two and leave nothing behind after
 * the last.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "authentication/security_descriptor.h"
#include "authentication/sid.h"
#include "executor_fixture.h"
#include "scenario_conf/vkf_rows.h"
#include "utl/serial_data.h"
#include "journal_exec/cd_file_operator.h"
#include "platform/busy_paths.h"
#include "platform/fault_fs.h"
#include "platform/named_streams.h"
#include "platform/win_error.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace executor_test {
namespace {

// The thread never wakes in a test: rounds are run by hand.
constexpr uint32_t interval_ms = 3600000;

// Root index 1 is the data directory on D and index 0 the one on C; the helpers here work on D.
class copy_replace_test : public executor_fixture_c {
 protected:
  void SetUp() override {
    executor_fixture_c::SetUp();
    ASSERT_TRUE(conf->set_scenario_data(scenario_row::replication_mode, vkf_value_c("OnFileClose"), true));
    ASSERT_TRUE(conf->set_host_data(host_row::num_unsucc_attempts, replica, vkf_value_c("3")));
    ASSERT_TRUE(conf->set_host_data(host_row::unsucc_attempts_timeout, replica, vkf_value_c(std::to_string(interval_ms).c_str())));
    // The executor from the base SetUp was made before these settings, so it is replaced; the
    // check after it proves that the new one took the mode.
    ex.reset();
    ex = make_executor();
    ASSERT_TRUE(ex->on_file_close());
  }

  std::vector<std::string> copies(const std::string& root_host) {
    std::vector<std::string> names;
    // The name is appended directly, so root_host must end in a slash. A missing directory counts
    // as no copies, which is the normal state before the first write.
    if (DIR* d = ::opendir((root_host + ".zktmp").c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
      ::closedir(d);
    }
    return names;
  }
  std::vector<std::string> d_copies() { return copies(_root + "/drives/D/data/"); }
  // The result is that of the event itself; with a healthy disk true means the change was
  // collected, not that the target has changed.
  bool apply_write(const char* name, uint64_t offset, const std::string& data) {
    auto w = write_ev(name, 1, offset, data);
    return w->execute(ex.get());
  }
  bool apply_close(const char* name) {
    auto c = named<close_event_c>(name, 1);
    c->type = 4;
    return c->execute(ex.get());
  }
};

TEST_F(copy_replace_test, ChangesWaitInACopyUntilTheClose) {
  std::ofstream(d_path("f.txt")) << "hello world";
  ASSERT_TRUE(apply_write("f.txt", 0, "HE"));
  ASSERT_TRUE(apply_write("f.txt", 6, "W"));
  EXPECT_EQ(read_file(d_path("f.txt")), "hello world");
  // Both writes go to one copy; a second write must not start another.
  EXPECT_EQ(d_copies().size(), 1u);
  ASSERT_TRUE(apply_close("f.txt"));
  // Bytes 0 and 1 come from the first write, byte 6 from the second, and all others are filled in
  // from the target.
  EXPECT_EQ(read_file(d_path("f.txt")), "HEllo World");
  EXPECT_TRUE(d_copies().empty());
  EXPECT_EQ(ex->pending_replacements(), 0u);
  EXPECT_GE(observed.count(4), 1);
}

TEST_F(copy_replace_test, TheReplacedFileKeepsModeTimeAndStreams) {
  std::ofstream(d_path("s.txt")) << "0123456789";
  // A mode unlike the usual default, so that a replacement with a freshly created file's mode
  // would be noticed.
  ASSERT_EQ(::chmod(d_path("s.txt").c_str(), 0640), 0);
  std::string stream;
  ASSERT_TRUE(plat::named_stream_path(d_path("s.txt"), "meta", true, &stream));
  std::ofstream(stream) << "stream data";
  ASSERT_TRUE(apply_write("s.txt", 2, "ab"));
  auto c = named<close_event_c>("s.txt", 1);
  c->type = 4;
  // In 100 ns units since 1601. Less 116444736000000000 and divided by ten million this is exactly
  // 1655526400 seconds, so comparing whole seconds below loses nothing.
  c->time = 133000000000000000ull;
  ASSERT_TRUE(c->execute(ex.get()));
  EXPECT_EQ(read_file(d_path("s.txt")), "01ab456789");
  EXPECT_EQ(stat_of(d_path("s.txt")).st_mode & 0777, 0640u);
  const struct stat st = stat_of(d_path("s.txt"));
  EXPECT_EQ(static_cast<uint64_t>(st.st_mtim.tv_sec) * 10000000ull + 116444736000000000ull,
            133000000000000000ull);
  std::vector<plat::named_stream_s> streams;
  ASSERT_TRUE(plat::list_named_streams(d_path("s.txt"), &streams));
  // Exactly one: the stream came along and the replacement added none of its own.
  ASSERT_EQ(streams.size(), 1u);
  std::string again;
  ASSERT_TRUE(plat::named_stream_path(d_path("s.txt"), "meta", false, &again));
  EXPECT_EQ(read_file(again), "stream data");
}

// Only the allocated parts of a sparse target are read; holes stay holes.
TEST_F(copy_replace_test, ASparseTargetIsCompletedFromItsData) {
  const std::string p = d_path("sparse.bin");
  {
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The tail is written at 8388608 before the head, which leaves a hole of almost 8 MiB between
    // them.
    ASSERT_EQ(::pwrite(fd, "tail", 4, 8 << 20), 4);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    const uint32_t sparse = 0x200;
    ::fsetxattr(fd, "user.zk.attributes", &sparse, sizeof sparse, 0);
    ::close(fd);
  }
  // Lands in the middle of the hole, so the copy has to combine its own range with two separate
  // pieces of the target.
  ASSERT_TRUE(apply_write("sparse.bin", 4096, "middle"));
  ASSERT_TRUE(apply_close("sparse.bin"));
  const std::string got = read_file(p);
  ASSERT_EQ(got.size(), (8u << 20) + 4);
  EXPECT_EQ(got.substr(0, 4), "head");
  EXPECT_EQ(got.substr(4096, 6), "middle");
  EXPECT_EQ(got.substr(8 << 20), "tail");
  // The first byte that is not zero after "head" is the written one at 4096, so the hole reads as
  // zeros up to there.
  EXPECT_EQ(got.find_first_not_of('\0', 4), 4096u);
  // Far less than 8 MiB is allocated.
  EXPECT_LT(stat_of(p).st_blocks * 512, 1 << 20);
}

// One range from 0 over the target's whole length: the copy is complete as
// it stands and the target is not read.
TEST_F(copy_replace_test, AFileRewrittenWholeIsReplacedByTheCopyAlone) {
  std::ofstream(d_path("w.txt")) << "old!";
  replica_place_c place(_root + "/drives/D/data", "w.txt");
  // The operator is used without an executor, so open, write, close and replace are called here in
  // the order it needs.
  cd_file_operator_c op("D:/data/w.txt", place, "D:/data/.zktmp", 1, false, nullptr);
  ASSERT_TRUE(op.open());
  ASSERT_TRUE(op.write(0, "brand new", 9, 0));
  ASSERT_TRUE(op.close());
  // Closing does not make the copy ready; replace finishes the work. The range 0 to 9 covers all
  // four old bytes, so nothing of the target is missing from it.
  EXPECT_FALSE(op.copy_ready());
  ASSERT_TRUE(op.replace(false));
  EXPECT_EQ(read_file(d_path("w.txt")), "brand new");
  EXPECT_TRUE(d_copies().empty());
}

// With no copy open for the file, a truncation and an attribute change act on the target at once
// and leave nothing pending.
TEST_F(copy_replace_test, AttributeOnlyChangesNeverMakeACopy) {
  std::ofstream(d_path("a.txt")) << "0123456789";
  auto t = named<truncate_event_c>("a.txt", 1);
  t->type = 3;
  t->new_length = 4;
  ASSERT_TRUE(t->execute(ex.get()));
  EXPECT_EQ(read_file(d_path("a.txt")), "0123");
  auto ca = named<change_attributes_event_c>("a.txt", 1);
  ca->type = 7;
  ca->mode = mode_readonly;
  ASSERT_TRUE(ca->execute(ex.get()));
  // The read-only mode shows up as the owner's write permission being gone.
  EXPECT_EQ(stat_of(d_path("a.txt")).st_mode & 0200, 0u);
  EXPECT_TRUE(d_copies().empty());
  EXPECT_EQ(ex->pending_replacements(), 0u);
}

// The copy's written ranges, as the operator keeps them.
TEST_F(copy_replace_test, RangesMergeAndTruncationsCut) {
  // For a write, b is exclusive, so its length is b - a; a truncation uses only a.
  struct step_s {
    char kind;  // 'w' write [a, b), 't' truncate to a
    int64_t a, b;
  };
  // The state expected after all steps. In pending and min, -1 stands for no truncation.
  struct case_s {
    const char* what;
    std::vector<step_s> steps;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    int64_t pending;
    int64_t min;
  };
  // Ranges that touch or overlap become one: 5 to 35 bridges 0 to 10 and 30 to 40 into 0 to 40. A
  // cut at 25 drops 30 to 40 whole, a cut at 35 shortens it. With cuts at 50, 20 and 70 the last
  // one is pending, but 20 is kept as the smallest, because target bytes from there on were cut
  // away and must not return.
  const case_s cases[] = {
      {"touching", {{'w', 0, 10}, {'w', 10, 20}}, {{0, 20}}, -1, -1},
      {"overlap joins three", {{'w', 0, 10}, {'w', 30, 40}, {'w', 5, 35}}, {{0, 40}}, -1, -1},
      {"apart", {{'w', 30, 40}, {'w', 0, 10}}, {{0, 10}, {30, 40}}, -1, -1},
      {"inside", {{'w', 0, 40}, {'w', 10, 20}}, {{0, 40}}, -1, -1},
      {"cut", {{'w', 0, 10}, {'w', 30, 40}, {'t', 25, 0}}, {{0, 10}}, -1, 25},
      {"cut inside", {{'w', 0, 10}, {'w', 30, 40}, {'t', 35, 0}}, {{0, 10}, {30, 35}}, -1, 35},
      {"cut to zero", {{'w', 0, 10}, {'w', 30, 40}, {'t', 0, 0}}, {}, 0, 0},
      {"zero without ranges", {{'t', 0, 0}}, {}, 0, 0},
      {"smallest cut kept", {{'t', 50, 0}, {'t', 20, 0}, {'t', 70, 0}}, {}, 70, 20},
  };
  std::ofstream(d_path("r.bin")) << std::string(100, 'x');
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    replica_place_c place(_root + "/drives/D/data", "r.bin");
    // A fresh operator for each case, so no ranges are carried over from the one before.
    cd_file_operator_c op("D:/data/r.bin", place, "D:/data/.zktmp", 1, false, nullptr);
    ASSERT_TRUE(op.open());
    for (const step_s& s : c.steps) {
      if (s.kind == 'w')
        ASSERT_TRUE(op.write(s.a, std::string(s.b - s.a, 'w').data(), static_cast<uint32_t>(s.b - s.a), 0));
      else
        ASSERT_TRUE(op.truncate(s.a, 0));
    }
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& r : op.ranges()) got.emplace_back(r.offset, r.end);
    EXPECT_EQ(got, c.ranges);
    EXPECT_EQ(op.pending_truncation(), c.pending);
    EXPECT_EQ(op.min_truncation(), c.min);
  }
  // Every operator took its copy with it.
  EXPECT_TRUE(d_copies().empty());
  // No case calls replace, so the target must not have changed at all.
  EXPECT_EQ(read_file(d_path("r.bin")), std::string(100, 'x'));
}

TEST_F(copy_replace_test, TruncatedAndWrittenAgainReadsZerosBetween) {
  // The cut leaves "AB234" and the write at 7 makes the file eight bytes long. Bytes 5 and 6 must
  // be zeros and not the "56" that the uncut target still holds.
  std::ofstream(d_path("z.txt")) << "0123456789";
  ASSERT_TRUE(apply_write("z.txt", 0, "AB"));
  auto t = named<truncate_event_c>("z.txt", 1);
  t->type = 3;
  t->new_length = 5;
  ASSERT_TRUE(t->execute(ex.get()));
  ASSERT_TRUE(apply_write("z.txt", 7, "Z"));
  ASSERT_TRUE(apply_close("z.txt"));
  EXPECT_EQ(read_file(d_path("z.txt")), std::string("AB234\0\0Z", 8));
}

// A target in use is retried every round; the user hears of it once at the
// configured count and once more when it finally goes.
TEST_F(copy_replace_test, ABusyTargetIsRetriedAndReported) {
  std::ofstream(d_path("b.txt")) << "before";
  // Given with backslashes and other capitals on purpose: the file must count as busy however its
  // path is spelled.
  ASSERT_TRUE(plat::set_path_busy("D:\\data\\B.TXT", true));
  ASSERT_TRUE(apply_write("b.txt", 0, "AFTER!"));
  ASSERT_TRUE(apply_close("b.txt"));  // attempt 1
  EXPECT_EQ(read_file(d_path("b.txt")), "before");
  EXPECT_EQ(ex->pending_replacements(), 1u);
  ex->replace_round();  // 2
  // Two failures are below the configured three, so the user is told nothing yet.
  EXPECT_TRUE(notices.empty());
  ex->replace_round();  // 3: the configured count
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].id, "IR00040");
  // The second value is the time waited in seconds: 3 attempts at 3600000 ms make 10800.
  EXPECT_EQ(notices[0].params, (std::vector<std::string>{"D:/data/b.txt", std::to_string(3ull * interval_ms / 1000)}));
  ex->replace_round();  // 4
  // The fourth failure adds nothing, as the notice comes at the configured count and not from
  // there on.
  EXPECT_EQ(notices.size(), 1u);
  ASSERT_TRUE(plat::set_path_busy("D:\\data\\B.TXT", false));
  // Taken just before the round that succeeds, so the later check sees that one replacement only.
  const int updates = observed.count(23);
  ex->replace_round();
  EXPECT_EQ(read_file(d_path("b.txt")), "AFTER!");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].id, "SR00038");
  // The closing notice names only the file, without a time.
  EXPECT_EQ(notices[1].params, std::vector<std::string>{"D:/data/b.txt"});
  EXPECT_EQ(observed.count(23), updates + 1);
  EXPECT_EQ(ex->pending_replacements(), 0u);
  EXPECT_TRUE(d_copies().empty());
}

// The disk fails while a copy is made or put in place: the target keeps
// what it had (never a half-written file, never a copy that is not on disk
// renamed over it). A write the disk refuses fails its event; a copy that
// cannot be put in place waits, as one whose target is busy, and lands at
// the first round after the disk works again.
TEST_F(copy_replace_test, ADiskThatFailsLeavesTheTargetAsItWasUntilItWorks) {
  // Each case makes one kind of disk step fail. write_fails tells which path it takes: the event
  // itself is refused, or the event succeeds and the replacement has to wait.
  struct case_s {
    const char* what;
    plat::fs_fault_s fault;
    bool write_fails;  // else putting the copy in place
  } cases[] = {
      {"the copy's write finds the disk full", {plat::fs_step_e::write, "*/data/.zktmp/*", ENOSPC, 1, 0}, true},
      {"the copy's sync fails", {plat::fs_step_e::sync, "*/data/.zktmp/*", EIO, 1, 0}, false},
      {"the rename into place fails", {plat::fs_step_e::rename, "*/data/f.txt", EIO, 1, 0}, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    // Written before the faults are installed, and anew for each case, because the case before has
    // replaced the content.
    std::ofstream(d_path("f.txt")) << "hello world";
    plat::fault_fs_c faults;
    plat::fs_scope_c installed(faults);
    faults.add(c.fault);
    const int updates = observed.count(23);
    if (c.write_fails) {
      // The full disk must reach the caller as the matching Windows error. Once the fault is gone
      // the same write is simply given again, so the refused one may not leave a half-made copy
      // that spoils it.
      EXPECT_FALSE(apply_write("f.txt", 0, "HELLO"));
      EXPECT_EQ(ex->last_error(), plat::ERROR_DISK_FULL);
      faults.clear();
      ASSERT_TRUE(apply_write("f.txt", 0, "HELLO")) << ex->last_error();
      ASSERT_TRUE(apply_close("f.txt")) << ex->last_error();
    } else {
      ASSERT_TRUE(apply_write("f.txt", 0, "HELLO")) << ex->last_error();
      // The close succeeds although the file could not be put in place; the failure shows only in
      // the pending count.
      ASSERT_TRUE(apply_close("f.txt")) << ex->last_error();
      EXPECT_EQ(ex->pending_replacements(), 1u);
      ex->replace_round();
      EXPECT_EQ(read_file(d_path("f.txt")), "hello world");
      EXPECT_EQ(observed.count(23), updates);
      // At least two: one attempt at the close and one in the round, so the round really tried
      // again.
      EXPECT_GE(faults.failures(), 2u);
      faults.clear();
      ex->replace_round();
      // Counted once for the replacement that worked, and not for the attempts that failed.
      EXPECT_EQ(observed.count(23), updates + 1);
    }
    EXPECT_EQ(read_file(d_path("f.txt")), "HELLO world");
    EXPECT_EQ(ex->pending_replacements(), 0u);
    EXPECT_TRUE(d_copies().empty());
  }
}

// A Create alone leaves an operator waiting, since writes usually follow it. Nine rounds keep it
// waiting and the tenth ends the wait, with the file in place although no close ever came.
TEST_F(copy_replace_test, ANewFileWaitsTenRounds) {
  auto c = create_ev("new.txt", 1, mode_file);
  ASSERT_TRUE(c->execute(ex.get()));
  EXPECT_EQ(ex->pending_replacements(), 1u);
  for (int i = 0; i < 9; ++i) ex->replace_round();
  EXPECT_EQ(ex->pending_replacements(), 1u);
  ex->replace_round();
  EXPECT_EQ(ex->pending_replacements(), 0u);
  EXPECT_TRUE(present(d_path("new.txt")));
  // The next write takes the waiting operator back at once.
  auto again = create_ev("next.txt", 1, mode_file);
  ASSERT_TRUE(again->execute(ex.get()));
  ASSERT_TRUE(apply_write("next.txt", 0, "data"));
  EXPECT_EQ(ex->pending_replacements(), 0u);
  ASSERT_TRUE(apply_close("next.txt"));
  EXPECT_EQ(read_file(d_path("next.txt")), "data");
}

// Two states have to be carried over: p.txt is closed and waits for its busy target, q.txt is
// still open with a collected write.
TEST_F(copy_replace_test, APendingReplacementSurvivesSuspendAndResume) {
  std::ofstream(d_path("p.txt")) << "old text";
  ASSERT_TRUE(plat::set_path_busy("D:/data/p.txt", true));
  ASSERT_TRUE(apply_write("p.txt", 0, "NEW"));
  ASSERT_TRUE(apply_write("q.txt", 0, "open"));
  ASSERT_TRUE(apply_close("p.txt"));
  ASSERT_EQ(ex->pending_replacements(), 1u);
  xml_item_c state("Executor");
  // The state is saved before the files are closed, so that q.txt is still recorded as open.
  ASSERT_TRUE(ex->save_state(&state));
  // Must leave the copies on disk, because the saved state names them and the resumed executor
  // goes on with them.
  ex->close_all_open_files();

  auto resumed = make_executor();
  ASSERT_TRUE(resumed->load_state(&state));
  EXPECT_EQ(resumed->pending_replacements(), 1u);
  // This is q.txt; p.txt counts as pending and not as open.
  EXPECT_EQ(resumed->_num_open_files(), 1u);
  ASSERT_TRUE(plat::set_path_busy("D:/data/p.txt", false));
  resumed->replace_round();
  EXPECT_EQ(read_file(d_path("p.txt")), "NEW text");
  EXPECT_EQ(resumed->pending_replacements(), 0u);
  // The open file's collected write is there too.
  auto close = named<close_event_c>("q.txt", 1);
  close->type = 4;
  ASSERT_TRUE(close->execute(resumed.get()));
  EXPECT_EQ(read_file(d_path("q.txt")), "open");
  // Both executors are destroyed before the last look at p.txt: neither may undo or remove what
  // has been put in place.
  resumed.reset();
  ex.reset();
  EXPECT_EQ(read_file(d_path("p.txt")), "NEW text");
}

// A saved temporary name outside ".zktmp" is refused and nothing is deleted
// by it; a saved copy with a missing attribute is dropped.
TEST_F(copy_replace_test, HostileSavedCopiesAreDropped) {
  // One file lies in the replica root itself and one on another drive, and saved records below
  // name each of them as if it were a temporary copy.
  std::ofstream(d_path("victim.txt")) << "keep me";
  std::ofstream(c_path("other.txt")) << "keep me too";
  xml_item_c state("Executor");
  auto* open_files = new xml_item_c("Open_files");
  generic_links_n::link_before(open_files, &state, nullptr);
  auto* pending = new xml_item_c("Files_to_replace");
  generic_links_n::link_before(pending, &state, nullptr);
  // An ordinary file, a file in another root, a path that leaves ".zktmp" again through "..", and
  // the directory itself instead of a file in it.
  const char* names[] = {"D:/data/victim.txt", "C:/other.txt", "D:/data/.zktmp/../victim.txt", "D:/data/.zktmp"};
  for (const char* tmp : names) {
    auto* f = new xml_item_c("File");
    generic_links_n::link_before(f, pending, nullptr);
    // All the attributes are filled in, so Tmp_name is the only ground for dropping these records.
    f->set_attribute("FileName", "D:/data/t.txt");
    f->set_attribute("Root_index", 1u);
    f->set_attribute("Tmp_name", tmp);
    f->set_attribute("Total_write", 4ll);
    f->set_attribute("Min_truncate", -1ll);
    f->set_attribute("Last_truncate", -1ll);
    f->set_attribute("Tmp_file_is_ready", true);
    f->set_attribute("After_clear", false);
    f->set_attribute("Is_open", false);
    f->set_attribute("Was_created", false);
    f->set_attribute("Delayed_attempts", 0u);
  }
  // No "Delayed_attempts".
  auto* cut = new xml_item_c("File");
  generic_links_n::link_before(cut, pending, nullptr);
  // The temporary name has the right form here, but the record ends after it, so the sizes,
  // truncations and flags are missing as well.
  cut->set_attribute("FileName", "D:/data/u.txt");
  cut->set_attribute("Root_index", 1u);
  cut->set_attribute("Tmp_name", "D:/data/.zktmp/1_u.txt.1");
  auto resumed = make_executor();
  // Bad records are dropped one by one; they do not make the load fail.
  ASSERT_TRUE(resumed->load_state(&state));
  EXPECT_EQ(resumed->pending_replacements(), 0u);
  // A round and both destructors run before the files are checked, since each of them could delete
  // or replace by a saved name.
  resumed->replace_round();
  resumed.reset();
  ex.reset();
  EXPECT_EQ(read_file(d_path("victim.txt")), "keep me");
  EXPECT_EQ(read_file(c_path("other.txt")), "keep me too");
  EXPECT_FALSE(present(d_path("t.txt")));
}

TEST_F(copy_replace_test, TheBinaryStateRoundTrips) {
  std::ofstream(d_path("r.bin")) << "0123456789";
  replica_place_c place(_root + "/drives/D/data", "r.bin");
  auto op = std::make_unique<cd_file_operator_c>("D:/data/r.bin", place, "D:/data/.zktmp", 1, false, nullptr);
  ASSERT_TRUE(op->open());
  // Only this write carries a time. The later calls pass 0, and the check for 1234 below shows
  // that 0 does not overwrite it.
  ASSERT_TRUE(op->write(2, "ab", 2, 1234));
  ASSERT_TRUE(op->write(6, "cd", 2, 0));
  ASSERT_TRUE(op->truncate(8, 0));
  ASSERT_TRUE(op->close());
  ASSERT_TRUE(plat::make_dirs(c_path("state")));
  ASSERT_TRUE(op->store("C:/state/r.op"));
  const std::string tmp = op->temporary_name();
  bool ok = false;
  // This constructor reads the stored state and reports through ok. The state file is gone
  // afterwards, so it can be loaded only once.
  cd_file_operator_c back("C:/state/r.op", &ok, false, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(present(c_path("state/r.op")));
  // The restored operator is tied to its place and copy directory again before it is used.
  EXPECT_TRUE(back.settle(place, "D:/data/.zktmp"));
  EXPECT_EQ(back.temporary_name(), tmp);
  EXPECT_EQ(back.ranges().size(), 2u);
  EXPECT_EQ(back.min_truncation(), 8);
  EXPECT_EQ(back.saved_mtime(), 1234u);
  // The restored operator completes the copy; the first finds it gone.
  EXPECT_TRUE(back.replace(false));
  // The first operator still refers to the same copy, which has been moved away; destroying it
  // must not harm the result. Bytes 8 and 9 are missing from that result because of the cut to 8.
  op.reset();
  EXPECT_EQ(read_file(d_path("r.bin")), "01ab45cd");
}

// A descriptor changed while the file waits in its copy is on the file
// that replaces the target, also after the state was saved and restored.
TEST_F(copy_replace_test, ARecordedDescriptorReachesTheReplacedFile) {
  std::ofstream(d_path("sd.txt")) << "secured";
  sid_c everyone;
  everyone.set_values_by_Everyone();
  security_descriptor_c sd;
  ASSERT_TRUE(sd.add_sid_to_dacl(&everyone, 0x1F01FF));
  base_serial_data_c bytes;
  sd.serialize(bytes, false);
  // Busy before the first write, so the close below cannot put the file in place and the
  // descriptor has to travel through the saved state.
  ASSERT_TRUE(plat::set_path_busy("D:/data/sd.txt", true));
  ASSERT_TRUE(apply_write("sd.txt", 0, "S"));
  auto e = named<change_security_event_c>("sd.txt", 1);
  e->type = 8;
  e->security_information = sd.information;
  // The event only points at these bytes, so the serial data must stay alive until it has been
  // executed.
  e->data = bytes.get_data();
  e->data_length = static_cast<uint32_t>(bytes.get_size());
  ASSERT_TRUE(e->execute(ex.get()));
  ASSERT_TRUE(apply_close("sd.txt"));
  xml_item_c state("Executor");
  ASSERT_TRUE(ex->save_state(&state));
  auto resumed = make_executor();
  ASSERT_TRUE(resumed->load_state(&state));
  ASSERT_TRUE(plat::set_path_busy("D:/data/sd.txt", false));
  resumed->replace_round();
  EXPECT_EQ(read_file(d_path("sd.txt")), "Secured");
  void* raw = security_descriptor_c::get_file_SD(d_path("sd.txt").c_str(), sd.information);
  ASSERT_NE(raw, nullptr);
  security_descriptor_c back;
  const bool loaded = back.set_values(raw, sd.information);
  // The buffer belongs to the caller and is freed before the check on loaded, which could leave
  // the test early.
  std::free(raw);
  ASSERT_TRUE(loaded);
  // The two descriptors are compared in serialized form, as byte strings.
  base_serial_data_c wrote, read;
  sd.serialize(wrote, true);
  back.serialize(read, true);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.get_data()), read.get_size()),
            std::string(reinterpret_cast<const char*>(wrote.get_data()), wrote.get_size()));
  resumed.reset();
}

// A Create after writes starts the file again: the earlier writes do not come back.
TEST_F(copy_replace_test, ACreateVoidsWhatTheCopyCollected) {
  // Longer than the second write on purpose: if the old range survived, the file would read "new
  // old old".
  ASSERT_TRUE(apply_write("again.txt", 0, "old old old"));
  auto c = create_ev("again.txt", 1, mode_file);
  ASSERT_TRUE(c->execute(ex.get()));
  ASSERT_TRUE(apply_write("again.txt", 0, "new"));
  ASSERT_TRUE(apply_close("again.txt"));
  EXPECT_EQ(read_file(d_path("again.txt")), "new");
  EXPECT_TRUE(d_copies().empty());
}

// A move over a file with a waiting copy: the copy was the replaced file's
// and never comes over the moved one.
TEST_F(copy_replace_test, AMoveOverAFileVoidsItsCopy) {
  std::ofstream(d_path("b.txt")) << "old content";
  std::ofstream(d_path("a.txt")) << "fresh";
  ASSERT_TRUE(apply_write("b.txt", 0, "XX"));
  // Makes sure that b.txt has a copy before the move; without one the test would prove nothing.
  ASSERT_EQ(d_copies().size(), 1u);
  auto r = named<rename_event_c>("a.txt", 1);
  r->set_second_name("b.txt", 1);
  ASSERT_TRUE(r->execute(ex.get())) << ex->last_error();
  // The close is for a name whose copy is void, and it must succeed without putting anything over
  // the moved file.
  ASSERT_TRUE(apply_close("b.txt"));
  ex->replace_round();
  EXPECT_EQ(read_file(d_path("b.txt")), "fresh");
  EXPECT_EQ(ex->pending_replacements(), 0u);
  EXPECT_TRUE(d_copies().empty());
}

// A move onto its own name replaces nothing: the copy waiting there is the
// moved file's and still comes in place.
TEST_F(copy_replace_test, AMoveOntoItsOwnNameKeepsItsCopy) {
  std::ofstream(d_path("same.txt")) << "old";
  ASSERT_TRUE(apply_write("same.txt", 0, "NEW"));
  // Busy during the move, so the copy cannot be put in place there and then. No close follows, so
  // the move itself has to leave the copy to the next round.
  ASSERT_TRUE(plat::set_path_busy("D:/data/same.txt", true));
  auto r = named<rename_event_c>("same.txt", 1);
  r->set_second_name("same.txt", 1);
  ASSERT_TRUE(r->execute(ex.get())) << ex->last_error();
  ASSERT_TRUE(plat::set_path_busy("D:/data/same.txt", false));
  ex->replace_round();
  EXPECT_EQ(read_file(d_path("same.txt")), "NEW");
  EXPECT_EQ(ex->pending_replacements(), 0u);
}

// Zeroing reaches no further than the file does, as when it is applied in
// place: past the target's end, past a cut, past what writes made of it.
TEST_F(copy_replace_test, AZeroedRangePastTheEndKeepsTheSize) {
  // before prepares the file, offset is where zeroing starts and expected is the whole file after
  // the close.
  struct case_s {
    const char* what;
    std::function<bool(const char*)> before;
    uint64_t offset;
    std::string expected;
  };
  // Each range runs to 40, well past the file. The ten-byte file stays at ten, and the one cut to
  // 4 stays at 4. The write at 12 makes 15 bytes, where 10 and 11 are the gap, "a" at 12 lies
  // before the range, and 13 and 14 are zeroed. Lengths are given explicitly because the strings
  // contain zero bytes.
  const std::vector<case_s> cases = {
      {"the target's end", [](const char*) { return true; }, 5, std::string("01234\0\0\0\0\0", 10)},
      {"a cut",
       [&](const char* name) {
         auto t = named<truncate_event_c>(name, 1);
         t->new_length = 4;
         return t->execute(ex.get());
       },
       2, std::string("01\0\0", 4)},
      {"a write beyond the end", [&](const char* name) { return apply_write(name, 12, "abc"); }, 13,
       std::string("0123456789\0\0a", 13) + std::string(2, '\0')},
  };
  int n = 0;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own file, so no copy or size comes over from the one before.
    const std::string name = "z" + std::to_string(n++) + ".bin";
    std::ofstream(d_path(name)) << "0123456789";
    ASSERT_TRUE(c.before(name.c_str()));
    auto z = named<set_zero_data_event_c>(name.c_str(), 1);
    z->zero_offset = c.offset;
    z->zero_end = 40;
    ASSERT_TRUE(z->execute(ex.get())) << ex->last_error();
    ASSERT_TRUE(apply_close(name.c_str()));
    EXPECT_EQ(read_file(d_path(name)), c.expected);
  }
}

// A file made into a symbolic link before its close: the link is what stays,
// and nothing waits to replace it.
TEST_F(copy_replace_test, AFileMadeALinkStaysALink) {
  // Only w.txt exists beforehand; l.txt is created by its own case, which therefore covers a file
  // that is waiting as new.
  std::ofstream(d_path("w.txt")) << "old data";
  const std::vector<std::pair<const char*, std::function<bool()>>> before = {
      {"created", [&] { return create_ev("l.txt", 1, mode_file)->execute(ex.get()); }},
      {"written", [&] { return apply_write("w.txt", 0, "XX"); }},
  };
  for (const auto& [name, change] : before) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(change());
    const char* file = std::string(name) == "created" ? "l.txt" : "w.txt";
    auto link = named<set_reparse_point_c>(file, 1);
    link->tag = set_reparse_point_c::tag_symlink;
    link->target << "target.txt";
    ASSERT_TRUE(link->execute(ex.get())) << ex->last_error();
    ASSERT_TRUE(apply_close(file));
    // Twelve rounds are more than the ten a new file waits, so a replacement still hidden
    // somewhere would have shown itself.
    for (int i = 0; i < 12; ++i) ex->replace_round();
    EXPECT_EQ(ex->pending_replacements(), 0u);
    char target[64] = {};
    // readlink writes no terminator; the zeroed buffer and the one byte held back supply it.
    ASSERT_GT(::readlink(d_path(file).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "target.txt");
    EXPECT_TRUE(d_copies().empty());
  }
}

// A removed directory's files that still collect changes never come back by
// their copies, whether they wait in the open files or for replacement.
TEST_F(copy_replace_test, ARemovedDirectorysCopiesNeverBringItBack) {
  // Two directories whose names differ only in case, so the host file system has to tell them
  // apart. Removing one must not void the copies of the other.
  ASSERT_TRUE(plat::make_dirs(d_path("dir")));
  ASSERT_TRUE(plat::make_dirs(d_path("Dir")));
  std::ofstream(d_path("dir/open.txt")) << "old";
  std::ofstream(d_path("Dir/kept.txt")) << "old";
  ASSERT_TRUE(apply_write("dir/open.txt", 0, "NEW"));
  ASSERT_TRUE(apply_write("Dir/kept.txt", 0, "NEW"));
  for (const char* name : {"dir/waits.txt", "Dir/waits.txt"}) {
    std::ofstream(d_path(name)) << "old";
    ASSERT_TRUE(apply_write(name, 0, "NEW"));
    // Busy only while the close is applied: this makes the copy wait, and freeing the path at once
    // means that a later round could really put it in place.
    ASSERT_TRUE(plat::set_path_busy(std::string("D:/data/") + name, true));
    ASSERT_TRUE(apply_close(name));
    ASSERT_TRUE(plat::set_path_busy(std::string("D:/data/") + name, false));
  }
  ASSERT_EQ(ex->pending_replacements(), 2u);
  auto r = std::make_unique<remove_event_c>("dir", 1);
  r->directory = 1;
  // The removal has to void the open copy in the directory as well as the waiting one.
  ASSERT_TRUE(r->execute(ex.get())) << ex->last_error();
  // The master closes what it had open in the directory after moving it away.
  ASSERT_TRUE(apply_close("dir/open.txt"));
  // Another directory whose name differs only in case keeps its changes.
  ASSERT_TRUE(apply_close("Dir/kept.txt"));
  EXPECT_EQ(read_file(d_path("Dir/kept.txt")), "NEW");
  // Enough rounds to place everything that still waits: Dir/waits.txt must arrive, and dir must
  // not come back through its own waiting copy.
  for (int i = 0; i < 12; ++i) ex->replace_round();
  EXPECT_EQ(read_file(d_path("Dir/waits.txt")), "NEW");
  EXPECT_FALSE(present(d_path("dir")));
  EXPECT_EQ(ex->pending_replacements(), 0u);
  // The count is for the whole process, so a file left open for the removed directory would show
  // here.
  EXPECT_EQ(event_executor_c::process_open_file_count(), 0);
  EXPECT_TRUE(d_copies().empty());
}

// A named stream has no copy: it is written in place and never waits.
TEST_F(copy_replace_test, AStreamIsWrittenInPlace) {
  std::ofstream(d_path("h.txt")) << "host";
  // The colon separates the file name from the stream name; the stream's data is looked up through
  // the host file below.
  ASSERT_TRUE(apply_write("h.txt:meta", 0, "side"));
  ASSERT_TRUE(apply_close("h.txt:meta"));
  EXPECT_EQ(ex->pending_replacements(), 0u);
  std::string data;
  ASSERT_TRUE(plat::named_stream_path(d_path("h.txt"), "meta", false, &data));
  EXPECT_EQ(read_file(data), "side");
  EXPECT_TRUE(d_copies().empty());
}

TEST_F(copy_replace_test, DeletingTheExecutorRemovesEveryCopyDirectory) {
  std::ofstream(d_path("x.txt")) << "x";
  std::ofstream(c_path("y.txt")) << "y";
  ASSERT_TRUE(apply_write("x.txt", 0, "X"));
  // Root index 0, so that a second root gets a copy directory too.
  auto w = write_ev("y.txt", 0, 0, "Y");
  ASSERT_TRUE(w->execute(ex.get()));
  EXPECT_TRUE(present(d_path(".zktmp")));
  EXPECT_TRUE(present(c_path(".zktmp")));
  ex.reset();
  EXPECT_FALSE(present(d_path(".zktmp")));
  EXPECT_FALSE(present(c_path(".zktmp")));
  // The file was never closed, so its collected write is given up with the copy and the target
  // keeps its old content.
  EXPECT_EQ(read_file(d_path("x.txt")), "x");
}

}  // namespace
}  // namespace executor_test
