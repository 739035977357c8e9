// File-level synchronisation between a master and one replica in one process.
#include "file_sync_bus.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "journal/journal_event_types.h"
#include "remove_tree.h"
#include "sync/root_flush.h"

namespace {

TEST_F(file_sync_test, AnEmptyReplicaBecomesTheMastersTree) {
  write(m("a.txt"), "alpha");
  write(m("empty"), "");
  write(m("sub/deeper/b.bin"), std::string(200000, 'b'));
  write(m("sub/c.txt"), "gamma", 1600000100);
  ASSERT_EQ(::chmod(m("sub/c.txt").c_str(), 0444), 0);
  // Hidden: a Windows attribute the host keeps beside the file.
  const uint32_t hidden = 0x2;
  const bool attributes = ::setxattr(m("a.txt").c_str(), "user.zk.attributes", &hidden, sizeof hidden, 0) == 0;
  // Links: one to a file inside the root, one outside every root.
  ASSERT_EQ(::symlink(m("a.txt").c_str(), m("inside").c_str()), 0);
  ASSERT_EQ(::symlink((_root + "/elsewhere").c_str(), m("outside").c_str()), 0);
  bus_c bus;
  bus.build();
  ASSERT_TRUE(bus.synchronize(false));
  auto expected = tree(host("m"));
  expected["inside"] = "link " + r("a.txt");
  EXPECT_EQ(tree(host("r")), expected);
  if (attributes) {
    uint32_t copied = 0;
    ASSERT_EQ(::getxattr(r("a.txt").c_str(), "user.zk.attributes", &copied, sizeof copied), ssize_t(sizeof copied));
    EXPECT_TRUE(copied & hidden);
  }
  EXPECT_EQ(bus.states[1], (std::vector<int>{4, 5}));
  EXPECT_EQ(bus.states[2], (std::vector<int>{0, 1, 2, 3, 5}));
  EXPECT_EQ(bus.notes_of(2, "SR00120"), 1);
  EXPECT_EQ(bus.notes_of(2, "IR00119"), 1);
  EXPECT_EQ(bus.params_of(2, "IR00119"), (std::vector<std::string>{"C:/r"}));
  EXPECT_EQ(bus.notes_of(1, "SR00193"), 1);
  EXPECT_EQ(bus.notes_of(2, "ER00127"), 0);
}

// Synchronisation data is not flushed as it arrives: the replica flushes what
// it wrote beneath its root before it reports the root synchronised; a root
// flushed after its last job is not walked and synced again before the end.
TEST_F(file_sync_test, TheReplicaFlushesItsRootBeforeReportingItSynchronised) {
  write(m("a.txt"), "alpha");
  write(m("small/b.txt"), "beta");  // aggregated
  write(m("sub/big.bin"), std::string(200000, 'b'));
  bus_c bus;
  bus.build();
  // Each sync with how many roots the replica had reported synchronised
  // ("IR00119") and finished ("SR00120") then.
  std::mutex m;
  std::vector<std::string> seen;
  fs_probe_c probe;
  probe.before = [&](plat::fs_step_e step, const std::string& path) {
    if (!plat::fs_step_durable(step)) return;
    const std::string line = std::string(plat::fs_step_name(step)) + " " + path + " reported " +
                             std::to_string(bus.notes_of(2, "IR00119")) + "/" +
                             std::to_string(bus.notes_of(2, "SR00120"));
    std::lock_guard<std::mutex> hold(m);
    seen.push_back(line);
  };
  {
    plat::fs_scope_c scope(probe);
    ASSERT_TRUE(bus.synchronize(false));
  }
  char root[4096] = {};
  ASSERT_NE(::realpath(host("r").c_str(), root), nullptr);
  // The flush syncs what the synchronisation wrote beneath the root (several
  // threads: sorted), or the whole file system when the host has little left
  // to write; nothing of the root is synced after its report.
  std::vector<std::string> first, second, wrote;
  for (const char* entry : {"sync /a.txt", "sync /small/b.txt", "sync /sub/big.bin", "sync_dir ", "sync_dir /small",
                            "sync_dir /sub"}) {
    const std::string e = entry;
    const size_t cut = e.find(' ') + 1;
    wrote.push_back(e.substr(0, cut) + root + e.substr(cut));
  }
  for (const std::string& line : seen) {
    if (line.find(root) == std::string::npos) continue;  // the host's own state
    const size_t at = line.rfind(" reported ");
    (line.substr(at) == " reported 0/0" ? first : second).push_back(line.substr(0, at));
    EXPECT_NE(line.substr(at), " reported 1/1") << line;
  }
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  std::sort(wrote.begin(), wrote.end());
  const std::vector<std::string> whole{"sync_dir " + std::string(root)};
  if (first != whole) {
    EXPECT_EQ(first, wrote);
  }
  EXPECT_EQ(second, std::vector<std::string>{});
  EXPECT_EQ(bus.notes_of(2, "IR00119"), 1);
  EXPECT_EQ(tree(host("r")), tree(host("m")));
  EXPECT_EQ(bus.notes_of(2, "ER00386"), 0);
}

// Entries beneath dir whose status changed at or after since_ns, as the
// flush's steps would make them durable: "sync <inode>" or "sync_dir <inode>"
// (a file's inode, whichever of its names the step took).
void changed_since(const std::string& dir, int64_t since_ns, std::set<std::string>* out) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return;
  const bool changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec >= since_ns;
  if (S_ISREG(st.st_mode) && changed) out->insert("sync " + std::to_string(st.st_ino));
  if (!S_ISDIR(st.st_mode)) return;
  if (changed) out->insert("sync_dir " + std::to_string(st.st_ino));
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") changed_since(dir + "/" + n, since_ns, out);
  }
  ::closedir(d);
}

// A resynchronisation's flush looks at what its jobs wrote, not the tree:
// whatever the jobs changed is synced (a file of an unchanged directory, a new
// directory, a removed one, a file that became a directory, a hard link added,
// a directory's time), and an entry nothing wrote is not.
TEST_F(file_sync_test, AResyncFlushesEveryEntryItsJobsWroteAndNoOther) {
  write(m("keep/a"), "alpha");
  write(m("keep/b"), "beta");
  write(m("same/y"), "untouched");
  write(m("still/w"), "untouched");
  write(m("gone/x"), "removed");
  write(m("typed"), "a file first");
  bus_c bus;
  bus.build_current();
  ASSERT_TRUE(bus.synchronize(false));
  ASSERT_EQ(tree(host("r")), tree(host("m")));
  write(m("keep/a"), "alpha, longer");
  write(m("new/z"), "new");
  ASSERT_TRUE(ha_test::remove_tree(m("gone")));
  ASSERT_TRUE(ha_test::remove_tree(m("typed")));
  write(m("typed/t"), "now a directory");
  ASSERT_EQ(::link(m("keep/b").c_str(), m("keep/b2").c_str()), 0);
  set_mtime(m("same"), 1500000000);  // only the directory's time
  // Well past the first synchronisation's writes (the flush allows for a coarse clock).
  const int64_t written = sync_flush_n::changes_clock_ns();
  ASSERT_TRUE(ha_test::wait_for([&] { return sync_flush_n::changes_clock_ns() > written + 200000000; }));
  const int64_t since = sync_flush_n::changes_clock_ns();
  char root[4096] = {};
  ASSERT_NE(::realpath(host("r").c_str(), root), nullptr);
  std::mutex lock;
  std::vector<std::string> synced;
  fs_probe_c probe;
  probe.before = [&](plat::fs_step_e step, const std::string& path) {
    const std::string top = root;
    if (!plat::fs_step_durable(step) || path.compare(0, top.size(), top) != 0) return;
    const std::string rel = path.substr(top.size());
    if (!rel.empty() && rel.front() != '/') return;
    std::lock_guard<std::mutex> hold(lock);
    synced.push_back(std::string(plat::fs_step_name(step)) + " ." + rel);
  };
  {
    plat::fs_scope_c scope(probe);
    ASSERT_TRUE(bus.synchronize(false));
  }
  EXPECT_EQ(tree(host("r")), tree(host("m")));
  EXPECT_EQ(dir_times(host("r")), dir_times(host("m")));
  std::set<std::string> changed, synced_inodes;
  changed_since(host("r"), since, &changed);
  for (const std::string& step : synced) {
    const size_t cut = step.find(' ');
    struct stat st{};
    ASSERT_EQ(::lstat((host("r") + step.substr(cut + 2)).c_str(), &st), 0) << step;
    synced_inodes.insert(step.substr(0, cut + 1) + std::to_string(st.st_ino));
  }
  EXPECT_EQ(synced_inodes, changed);
  for (const char* wrote : {"sync ./keep/a", "sync ./new/z", "sync ./typed/t", "sync_dir .", "sync_dir ./new",
                            "sync_dir ./typed", "sync_dir ./same"})
    EXPECT_EQ(std::count(synced.begin(), synced.end(), wrote), 1) << wrote;
  for (const char* untouched : {"sync ./same/y", "sync ./still/w", "sync_dir ./still"})
    EXPECT_EQ(std::count(synced.begin(), synced.end(), untouched), 0) << untouched;
}

// A root whose data cannot be flushed is never reported synchronised: "ER00386"
// names it and the error instead.
TEST_F(file_sync_test, ARootThatCannotBeFlushedIsNotReportedSynchronised) {
  write(m("a.txt"), "alpha");
  bus_c bus;
  bus.build();
  plat::fault_fs_c faults;
  faults.add({plat::fs_step_e::sync_dir, "*", EIO, 1, 0});
  {
    plat::fs_scope_c scope(faults);
    ASSERT_TRUE(bus.synchronize(false));
  }
  EXPECT_EQ(bus.notes_of(2, "IR00119"), 0);
  EXPECT_EQ(bus.notes_of(2, "SR00120"), 0);
  EXPECT_GE(bus.notes_of(2, "ER00386"), 1);
  EXPECT_EQ(bus.params_of(2, "ER00386"), (std::vector<std::string>{"C:/r", std::strerror(EIO)}));
}

// A root that missed a change is not reported synchronised: here its small
// file's data arrive cut (without the file's end mark) and its update fails.
TEST_F(file_sync_test, ARootThatMissedAChangeIsNotReportedSynchronised) {
  write(m("a.txt"), "alpha");
  bus_c bus;
  bus.build();
  bus.hold_data = true;
  bus.idle = [&] { bus.deliver_held_cut(8); };
  ASSERT_TRUE(bus.synchronize(false));
  EXPECT_EQ(bus.params_of(2, "ER00127"), (std::vector<std::string>{"Update File", "C:/r/a.txt"}));
  EXPECT_EQ(bus.notes_of(2, "IR00119"), 0);
  EXPECT_EQ(bus.notes_of(2, "SR00120"), 1);
}

// The parent's word that it has no snapshot of a root it does not have ends
// nothing: the replica still waits for its root's jobs.
TEST_F(file_sync_test, ASnapshotErrorForARootTheMasterDoesNotHaveEndsNothing) {
  write(m("a.txt"), "alpha");
  bus_c bus;
  bus.build();
  bus.hold_data = true;
  bus.idle = [&] {
    const std::vector<std::pair<uint64_t, tfile_s*>> held = bus.take_held();
    if (held.empty()) return;
    z_command_c error(z_cmd::snapshot_error, 'R', 2);
    error.set_id(77);
    error.data()->add_generic_value("Directory", 7ull);
    error.data()->add_generic_value("Type", 5);
    bus.post(1, error);
    for (auto& [to, f] : held) bus.deliver(to, f);
  };
  ASSERT_TRUE(bus.synchronize(false));
  EXPECT_EQ(read(r("a.txt")), "alpha");
  EXPECT_EQ(bus.params_of(2, "IR00119"), (std::vector<std::string>{"C:/r"}));
}

// A root whose flush after its last job failed is flushed again, everything
// the synchronisation wrote there, before the synchronisation is reported finished.
TEST_F(file_sync_test, ARootWhoseFlushFailedIsFlushedAgainBeforeTheEnd) {
  write(m("a.txt"), "alpha");
  write(m("sub/b.txt"), "beta");
  make_parents(r("x"));
  char root[4096] = {};
  ASSERT_NE(::realpath(host("r").c_str(), root), nullptr);
  bus_c bus;
  bus.build();
  std::mutex m;
  std::vector<std::string> first, again;  // the root's durable steps before and after the failure's report
  fs_probe_c probe;
  probe.add({plat::fs_step_e::sync_dir, root, EIO, 1, 1});
  probe.before = [&](plat::fs_step_e step, const std::string& path) {
    const std::string top = root;
    if (!plat::fs_step_durable(step) || path.compare(0, top.size(), top) != 0) return;
    const std::string rel = path.substr(top.size());
    if (!rel.empty() && rel.front() != '/') return;
    std::lock_guard<std::mutex> hold(m);
    (bus.notes_of(2, "ER00386") ? again : first).push_back(std::string(plat::fs_step_name(step)) + " ." + rel);
  };
  {
    plat::fs_scope_c scope(probe);
    ASSERT_TRUE(bus.synchronize(false));
  }
  EXPECT_EQ(bus.notes_of(2, "IR00119"), 0);
  EXPECT_EQ(bus.params_of(2, "ER00386"), (std::vector<std::string>{"C:/r", std::strerror(EIO)}));
  EXPECT_EQ(bus.notes_of(2, "SR00120"), 1);
  // The failed pass may have synced some files before the root's directory
  // failed; the pass before the end syncs all of it again.
  EXPECT_NE(std::find(first.begin(), first.end(), "sync_dir ."), first.end());
  std::sort(again.begin(), again.end());
  const std::vector<std::string> all{"sync ./a.txt", "sync ./sub/b.txt", "sync_dir .", "sync_dir ./sub"};
  if (again != std::vector<std::string>{"sync_fs ."}) {
    EXPECT_EQ(again, all);
  }
  EXPECT_EQ(tree(host("r")), tree(host("m")));
}

// The master's figures for the replica's root directory.
sync_stats_data_c::overall_data_s master_figures(bus_c& bus) {
  auto d = bus.stats[1]->sub_states()->get_overall_data(2, 0);
  return d ? *d : sync_stats_data_c::overall_data_s{};
}

TEST_F(file_sync_test, AResyncSendsOnlyWhatChanged) {
  for (bool md5 : {false, true}) {
    SCOPED_TRACE(md5 ? "MD5" : "dates and sizes");
    ASSERT_TRUE(ha_test::remove_tree(host("m")));
    ASSERT_TRUE(ha_test::remove_tree(host("r")));
    for (int i = 0; i < 100; ++i) write(m("f/" + std::to_string(i)), "content " + std::to_string(i));
    bus_c bus;
    bus.build();
    ASSERT_TRUE(bus.synchronize(md5));
    ASSERT_EQ(tree(host("r")), tree(host("m")));
    bus.reset_counts();
    // One file touched, two changed, one deleted on the master, one added on the replica.
    set_mtime(m("f/1"), 1700000000);
    write(m("f/2"), "changed two");
    write(m("f/3"), "changed 3!");  // the same size
    ASSERT_EQ(::unlink(m("f/4").c_str()), 0);
    write(r("only_here"), "replica only");
    bus.stats[1]->sub_states()->init(std::nullopt, {2}, 1);
    ASSERT_TRUE(bus.synchronize(md5));
    EXPECT_EQ(tree(host("r")), tree(host("m")));
    const uint64_t touched = md5 ? 0 : 1;
    EXPECT_EQ(bus.files_sent, 2 + touched);
    EXPECT_EQ(bus.bytes_sent, 21 + (md5 ? 0 : 9));
    const auto fig = master_figures(bus);
    EXPECT_EQ(fig.sync_file, 2 + touched);
    EXPECT_EQ(fig.sync_byte, int64_t(21 + (md5 ? 0 : 9)));
    // Unchanged: the rest, and with digests the touched file.
    EXPECT_EQ(fig.curr_file, 96 + (md5 ? 1 : 0));
    std::vector<std::string> changes;
    for (const job_seen_s& j : bus.jobs)
      for (const std::string& n : j.names) changes.push_back(n);
    std::sort(changes.begin(), changes.end());
    std::vector<std::string> expected = {"1 f/4", "1 only_here", "4 f/2", "4 f/3"};
    expected.push_back(md5 ? "2 f/1" : "4 f/1");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(changes, expected);
  }
}

// Unchanged files are counted in batches: every batch and the remainder reach
// the figures, file by file and byte by byte.
TEST_F(file_sync_test, AQuickCheckCountsEveryUnchangedFile) {
  constexpr int files = 4096 * 2 + 5;
  int64_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    const std::string text(size_t(i % 7 + 1), 'x');
    write(m("d" + std::to_string(i % 3) + "/" + std::to_string(i)), text);
    if (i) bytes += int64_t(text.size());
  }
  bus_c bus;
  bus.build();
  ASSERT_TRUE(bus.synchronize(false));
  set_mtime(m("d0/0"), 1700000000);
  bus.stats[1]->sub_states()->init(std::nullopt, {2}, 1);
  ASSERT_TRUE(bus.synchronize(false));
  EXPECT_EQ(tree(host("r")), tree(host("m")));
  const auto fig = master_figures(bus);
  EXPECT_EQ(fig.curr_file, uint64_t(files - 1));
  EXPECT_EQ(fig.curr_byte, bytes);
  EXPECT_EQ(fig.sync_file, 1u);
}

// Files to send are counted in batches too: all of them reach the figures, and
// each is counted before the job that carries it leaves.
TEST_F(file_sync_test, AnInitialSynchronisationCountsEveryFileBeforeItsJob) {
  constexpr int files = 4096 * 2 + 5;
  int64_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    const std::string text(size_t(i % 7 + 1), 'x');
    write(m("d" + std::to_string(i % 3) + "/" + std::to_string(i)), text);
    bytes += int64_t(text.size());
  }
  bus_c bus;
  bus.build();
  ASSERT_TRUE(bus.synchronize(false));
  EXPECT_EQ(tree(host("r")), tree(host("m")));
  const auto fig = master_figures(bus);
  EXPECT_EQ(fig.sync_file, uint64_t(files));
  EXPECT_EQ(fig.sync_byte, bytes);
  uint64_t carried = 0;
  for (const job_seen_s& j : bus.jobs) {
    for (const std::string& n : j.names) carried += n.rfind("4 ", 0) == 0;
    EXPECT_LE(carried, j.counted_to_send);
  }
  EXPECT_EQ(carried, uint64_t(files));
}

TEST_F(file_sync_test, ReplicaOnlyFilesStayWhenTheReplicaKeepsThem) {
  write(m("a"), "a");
  write(r("mine"), "kept");
  write(r("dir/inside"), "kept too");
  bus_c bus;
  bus.build();
  bus.hosts[1]->keep_files = true;
  ASSERT_TRUE(bus.synchronize(false));
  EXPECT_EQ(read(r("mine")), "kept");
  EXPECT_EQ(read(r("dir/inside")), "kept too");
  EXPECT_EQ(read(r("a")), "a");
}

TEST_F(file_sync_test, EveryDirectoryEndsWithItsTwoJobsTheAggregateOneLast) {
  write(m("small"), "s");
  write(m("big"), std::string(70000, 'x'));
  bus_c bus;
  bus.build();
  ASSERT_TRUE(bus.synchronize(false));
  ASSERT_EQ(bus.jobs.size(), 2u);
  EXPECT_FALSE(bus.jobs[0].aggregate);
  EXPECT_FALSE(bus.jobs[0].last);
  EXPECT_TRUE(bus.jobs[1].aggregate);
  EXPECT_TRUE(bus.jobs[1].last);
  // The small file went into the aggregate job's data, the big one whole.
  EXPECT_EQ(bus.jobs[0].names, (std::vector<std::string>{"4 big"}));
  EXPECT_EQ(bus.jobs[1].names, (std::vector<std::string>{"4 small"}));
  EXPECT_EQ(tree(host("r")), tree(host("m")));

  // Nothing differs: both jobs still go, empty.
  bus.reset_counts();
  ASSERT_TRUE(bus.synchronize(false));
  ASSERT_EQ(bus.jobs.size(), 2u);
  EXPECT_EQ(bus.jobs[0].events, 0u);
  EXPECT_EQ(bus.jobs[1].events, 0u);
  EXPECT_TRUE(bus.jobs[1].last && bus.jobs[1].aggregate);
  EXPECT_EQ(bus.files_sent, 0u);
}

TEST_F(file_sync_test, AFullJobGoesAtOnceAndTheNextStartsAtZero) {
  for (int i = 0; i < 150; ++i) write(m("d/" + std::to_string(1000 + i)), std::string(70000, 'a'));
  bus_c bus;
  bus.build();
  ASSERT_TRUE(bus.synchronize(false));
  ASSERT_EQ(bus.jobs.size(), 3u);
  EXPECT_EQ(bus.jobs[0].events, 100u);
  EXPECT_EQ(bus.jobs[1].events, 51u);  // the directory and the other 50 files
  EXPECT_TRUE(bus.jobs[2].last);
  EXPECT_EQ(tree(host("r")), tree(host("m")));
}

// The replica releases each applied job's files off the thread applying the
// next job; all of them go, once each, before it reports its end.
TEST_F(file_sync_test, TheReplicasSpentJobFilesAreGoneBeforeItReportsItsEnd) {
  for (int i = 0; i < 250; ++i) write(m("d/" + std::to_string(1000 + i)), "small " + std::to_string(i));
  write(m("big"), std::string(70000, 'x'));
  bus_c bus;
  bus.build();
  ASSERT_TRUE(bus.synchronize(false));
  EXPECT_EQ(tree(host("r")), tree(host("m")));
  EXPECT_EQ(bus.unreleased_at_end, 0);
  int spent = 0;
  for (const auto& f : bus.files) {
    if (f->kind != zft_sync_job && f->kind != zft_sync_job_data) continue;
    ++spent;
    EXPECT_EQ(f->released, 1) << f->path;
    EXPECT_NE(::access(f->path.c_str(), F_OK), 0) << f->path;
  }
  EXPECT_GE(spent, 5);  // three aggregated jobs with their data, the whole file's job
}

TEST_F(file_sync_test, AggregateDataIsTakenByItsJobEvenOutOfOrder) {
  for (int i = 0; i < 120; ++i) write(m(std::to_string(100 + i)), "small " + std::to_string(i));
  bus_c bus;
  bus.build();
  bus.hold_data = true;
  std::thread late([&] {
    // The data files arrive after their jobs, the last one first.
    ASSERT_TRUE(ha_test::wait_for([&] {
      std::lock_guard<std::mutex> hold(bus.lock);
      return bus.held.size() == 2;
    }));
    bus.deliver_held_last_first();
  });
  const bool done = bus.synchronize(false);
  late.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(tree(host("r")), tree(host("m")));
  EXPECT_EQ(bus.notes_of(2, "ER00127"), 0);
}

// Data files the receiver kept in memory (their files empty) are applied from
// there: with their jobs, after them in any order, or cut short (the file
// misses its end mark, and its root is not reported synchronised).
TEST_F(file_sync_test, AggregateDataKeptInMemoryIsAppliedFromThere) {
  enum class arrival_e { with_job, late_last_first, cut };
  const struct {
    const char* name;
    arrival_e arrival;
  } cases[] = {
      {"with its job", arrival_e::with_job},
      {"after the jobs, the last first", arrival_e::late_last_first},
      {"cut before its end mark", arrival_e::cut},
  };
  // A file larger than a piece, and many small ones: chunks and lengths cross pieces.
  std::string big(40000, 'b');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
  for (int i = 0; i < 120; ++i) write(m("d/" + std::to_string(100 + i)), "small " + std::to_string(i));
  write(m("d/big"), big);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(host("r"));
    bus_c bus;
    bus.build();
    bus.data_in_memory = true;
    bus.hold_data = c.arrival != arrival_e::with_job;
    if (c.arrival == arrival_e::cut) bus.idle = [&] { bus.deliver_held_cut(8); };
    std::thread late;
    if (c.arrival == arrival_e::late_last_first)
      late = std::thread([&] {
        ASSERT_TRUE(ha_test::wait_for([&] {
          std::lock_guard<std::mutex> hold(bus.lock);
          return bus.held.size() == 2;
        }));
        bus.deliver_held_last_first();
      });
    const bool done = bus.synchronize(false);
    if (late.joinable()) late.join();
    ASSERT_TRUE(done);
    if (c.arrival == arrival_e::cut) {
      EXPECT_GE(bus.notes_of(2, "ER00127"), 1);
      EXPECT_EQ(bus.notes_of(2, "IR00119"), 0);
      continue;
    }
    EXPECT_EQ(tree(host("r")), tree(host("m")));
    EXPECT_EQ(read(r("d/big")), big);
    EXPECT_EQ(bus.notes_of(2, "ER00127"), 0);
    EXPECT_EQ(bus.params_of(2, "IR00119"), (std::vector<std::string>{"C:/r"}));
  }
}

TEST_F(file_sync_test, VerificationReportsDifferencesAndChangesNothing) {
  write(m("same"), "same");
  write(m("new"), "only on the master");
  write(r("same"), "same");
  write(r("extra"), "only on the replica");
  const auto before = tree(host("r"));
  bus_c bus;
  bus.build();
  ASSERT_TRUE(bus.synchronize(false, false));
  EXPECT_EQ(tree(host("r")), before);
  EXPECT_TRUE(bus.jobs.empty());
  EXPECT_EQ(bus.notes_of(1, "IR00581"), 1);
  EXPECT_EQ(bus.params_of(1, "IR00557"), (std::vector<std::string>{"C:/r"}));
  EXPECT_EQ(bus.notes_of(1, "SR00178"), 1);
  std::string report;
  for (const std::string& r : bus.hosts[1]->reports)
    if (r.rfind("3 2 ", 0) == 0) report = r;
  // Kind 3, for host 2 by its name.
  ASSERT_EQ(report.rfind("3 2 host2\n", 0), 0u) << report;
  EXPECT_NE(report.find("new"), std::string::npos);
  EXPECT_NE(report.find("extra"), std::string::npos);
}

TEST_F(file_sync_test, AHardLinkPairBecomesOneInode) {
  write(m("a"), "linked");
  ASSERT_EQ(::link(m("a").c_str(), m("b").c_str()), 0);
  bus_c bus;
  bus.build();
  ASSERT_TRUE(bus.synchronize(false));
  struct stat sa{}, sb{};
  ASSERT_EQ(::stat(r("a").c_str(), &sa), 0);
  ASSERT_EQ(::stat(r("b").c_str(), &sb), 0);
  EXPECT_EQ(sa.st_ino, sb.st_ino);
  EXPECT_EQ(read(r("b")), "linked");
  EXPECT_EQ(bus.files_sent, 1u);
  // Again: the pair is known on both sides and nothing travels.
  bus.reset_counts();
  ASSERT_TRUE(bus.synchronize(false));
  EXPECT_EQ(bus.files_sent, 0u);
  for (const job_seen_s& j : bus.jobs) EXPECT_EQ(j.events, 0u);
}

TEST_F(file_sync_test, ASparseFileKeepsItsHoles) {
  const std::string path = m("sparse");
  make_parents(path);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, 8 << 20), 4);
    ::close(fd);
  }
  set_mtime(path, 1600000000);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (uint64_t(st.st_blocks) * 512 >= uint64_t(st.st_size)) GTEST_SKIP() << "no sparse files here";
  // The file's Windows attributes: sparse.
  const uint32_t attributes = zk_attr_sparse_file;
  if (::setxattr(path.c_str(), "user.zk.attributes", &attributes, sizeof attributes, 0) != 0)
    GTEST_SKIP() << "no user attributes here";
  bus_c bus;
  bus.build();
  ASSERT_TRUE(bus.synchronize(false));
  EXPECT_EQ(read(r("sparse")), read(path));
  const int fd = ::open(r("sparse").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  ::close(fd);
  EXPECT_LT(hole, off_t(8 << 20));
  // Only the allocated bytes counted as data; the rest as unchanged.
  const auto fig = master_figures(bus);
  EXPECT_LT(fig.sync_byte, int64_t(1 << 20));
  EXPECT_GT(fig.curr_byte, int64_t(7 << 20));
}

TEST_F(file_sync_test, NamedStreamsTravelWithTheirFileOrDirectory) {
  write(m("file"), "file");
  plat::make_dirs(m("dir"));
  const std::vector<std::pair<std::string, std::string>> streams = {
      {"file", "stream of a file"}, {"dir", "stream of a directory"}, {"", "stream of the root"}};
  for (const auto& [owner, text] : streams) {
    std::string data;
    ASSERT_TRUE(plat::named_stream_path(owner.empty() ? host("m") : m(owner), "s1", true, &data));
    std::ofstream(data, std::ios::binary) << text;
  }
  bus_c bus;
  bus.build();
  ASSERT_TRUE(bus.synchronize(false));
  for (const auto& [owner, text] : streams) {
    std::string copy;
    ASSERT_TRUE(plat::named_stream_path(owner.empty() ? host("r") : r(owner), "s1", false, &copy)) << owner;
    EXPECT_EQ(read(copy), text) << owner;
  }
  EXPECT_EQ(bus.notes_of(2, "ER00127"), 0);
}

TEST_F(file_sync_test, ADirectoryWithoutAUsableSnapshotIsSkippedByBothSides) {
  struct case_s {
    const char* name;
    uint64_t host;
    bool fail, hostile;
  } cases[] = {
      {"the replica cannot build its snapshot", 2, true, false},
      {"the master cannot build its snapshot", 1, true, false},
      {"the replica's snapshot names a path outside the root", 2, false, true},
  };
  for (const case_s& c : cases)
    for (bool is_sync : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (is_sync ? "" : ", verification"));
      ASSERT_TRUE(ha_test::remove_tree(host("m")));
      ASSERT_TRUE(ha_test::remove_tree(host("r")));
      write(m("a"), "a");
      write(r("b"), "b");
      bus_c bus;
      bus.build();
      bus.hosts[c.host]->builder->fail = c.fail;
      bus.hosts[c.host]->builder->hostile = c.hostile;
      ASSERT_TRUE(bus.synchronize(false, is_sync));
      EXPECT_EQ(bus.files_sent, 0u);
      EXPECT_EQ(read(r("b")), "b");
      EXPECT_FALSE(exists(host("evil")));
      EXPECT_FALSE(exists(r("a")));
    }
}

// The master compares its snapshot while its walk writes it: the replica
// becomes its tree; a walk that fails after the first jobs went leaves the
// replica with what those jobs carried and its root not synchronised.
TEST_F(file_sync_test, TheMastersSnapshotIsComparedWhileItsWalkWritesIt) {
  struct case_s {
    const char* name;
    int fail_at;
  } cases[] = {{"the walk ends", -1}, {"the walk fails after the first job went", 2}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ha_test::remove_tree(host("m")));
    ASSERT_TRUE(ha_test::remove_tree(host("r")));
    // A full job of whole files in d (its 101st file in the next), then e.
    for (int i = 0; i < 101; ++i) write(m("d/" + std::to_string(1000 + i)), std::string(70000, 'a'));
    write(m("e/x"), "x");
    ASSERT_EQ(::link(m("e/x").c_str(), m("e/y").c_str()), 0);
    write(r("old"), "o");
    bus_c bus;
    bus.build();
    walk_builder_c* builder = bus.hosts[1]->builder;
    builder->grow = true;
    builder->fail_at = c.fail_at;
    builder->fail_when = [&] { return bus.files_sent > 0; };
    ASSERT_TRUE(bus.synchronize(false));
    if (c.fail_at < 0) {
      EXPECT_EQ(tree(host("r")), tree(host("m")));
      EXPECT_EQ(bus.params_of(2, "IR00119"), (std::vector<std::string>{"C:/r"}));
      continue;
    }
    EXPECT_EQ(read(r("d/1000")), std::string(70000, 'a'));
    EXPECT_FALSE(exists(r("d/1100")));
    EXPECT_FALSE(exists(r("e")));
    EXPECT_EQ(bus.notes_of(2, "IR00119"), 0);
    EXPECT_EQ(bus.not_applied, (std::vector<std::string>{"2 C:/r: the parent could not compare it"}));
  }
}

// A side that looked for its own snapshot before the walk ended takes it when
// the builder publishes it; its next look of its own is an hour away here, so
// a run that ends at all ended by the wake.
TEST_F(file_sync_test, ASnapshotPublishedAfterTheFirstLookIsTakenAtOnce) {
  // The replica's snapshot, which it sends up; the master's, which it compares with it.
  for (const uint64_t held : {uint64_t(2), uint64_t(1)}) {
    SCOPED_TRACE(held == 2 ? "the replica's snapshot" : "the master's snapshot");
    ASSERT_TRUE(ha_test::remove_tree(host("m")));
    ASSERT_TRUE(ha_test::remove_tree(host("r")));
    write(m("a.txt"), "alpha");
    bus_c bus;
    bus.build();
    for (uint64_t h : {1, 2}) bus.hosts[h]->look_again_ms = 3600000;
    walk_builder_c* builder = bus.hosts[held]->builder;
    builder->hold_back = true;
    int looks_before = -1;
    bus.idle = [&] {
      // A look may come before the walk has even begun: publish its snapshot, not nothing.
      if (looks_before < 0 && builder->looks > 0 && builder->holding()) {
        looks_before = builder->looks;
        builder->publish();
      }
    };
    ASSERT_TRUE(bus.synchronize(false));
    EXPECT_EQ(looks_before, 1);
    EXPECT_EQ(read(r("a.txt")), "alpha");
  }
}

TEST_F(file_sync_test, AStopInTheMiddleEndsBothSidesAndARunAfterItCompletes) {
  for (int i = 0; i < 250; ++i) write(m("d/" + std::to_string(1000 + i)), std::string(1000, 'z'));
  bus_c bus;
  bus.build();
  z_command_c start(z_cmd::synchronize, 'R', 1);
  start.set_from_id(management);
  start.data()->add_generic_value("Type", 0u);
  start.data()->add_generic_value("MD5", false);
  start.data()->add_generic_value("IsSync", true);
  bus.post(management, start);
  ASSERT_TRUE(bus.pump([&] {
    std::lock_guard<std::mutex> hold(bus.lock);
    return !bus.jobs.empty();
  }));
  z_command_c stop(z_cmd::stop_sync, 'R', 1);
  stop.set_from_id(management);
  stop.data()->add_generic_value("Type", 0u);
  stop.data()->add_generic_value("IsSync", true);
  bus.post(management, stop);
  ASSERT_TRUE(bus.pump([&] { return !bus.mgrs[1]->is_busy() && !bus.mgrs[2]->is_busy(); }));
  // Every job file the replica got went, once, applied or not.
  for (const auto& f : bus.files)
    if (f->kind == zft_sync_job || f->kind == zft_sync_job_data) {
      EXPECT_EQ(f->released, 1) << f->path;
    }
  // Nothing is left running: a new run makes the replica equal.
  bus.reset_counts();
  ASSERT_TRUE(bus.synchronize(false));
  EXPECT_EQ(tree(host("r")), tree(host("m")));
}

TEST_F(file_sync_test, AScenarioWithoutRootDirectoriesEndsAtOnce) {
  for (bool is_sync : {true, false}) {
    SCOPED_TRACE(is_sync ? "synchronisation" : "verification");
    bus_c bus;
    bus.build(0);
    ASSERT_TRUE(bus.synchronize(false, is_sync));
    EXPECT_TRUE(bus.jobs.empty());
    EXPECT_EQ(bus.notes_of(1, "SR00178"), is_sync ? 0 : 1);
    if (is_sync) {
      EXPECT_EQ(bus.notes_of(2, "SR00120"), 1);
    }
  }
}

TEST_F(file_sync_test, OnAnExchangeMasterTheLogInUseIsAlwaysCopied) {
  for (const char* name : {"E00tmp.log", "E01.log", "other.log"}) {
    write(m(name), "log");
    write(r(name), "log");
  }
  bus_c bus;
  bus.build();
  bus.hosts[1]->props.exchange = true;
  ASSERT_TRUE(bus.synchronize(false));
  std::vector<std::string> changes;
  for (const job_seen_s& j : bus.jobs)
    for (const std::string& n : j.names) changes.push_back(n);
  EXPECT_EQ(changes, (std::vector<std::string>{"4 E00tmp.log"}));
}

TEST_F(file_sync_test, WithBuildAclWholeFilesCarryTheirDescriptor) {
  write(m("big"), std::string(70000, 'b'));
  write(m("small"), "s");
  plat::make_dirs(m("dir"));
  for (bool build_acl : {false, true}) {
    SCOPED_TRACE(build_acl ? "BuildACL" : "without");
    ASSERT_TRUE(ha_test::remove_tree(host("r")));
    bus_c bus;
    bus.build();
    for (auto& [i, h] : bus.hosts) {
      h->f.build_acl = build_acl;
      h->props.build_acl = build_acl;
    }
    ASSERT_TRUE(bus.synchronize(false));
    std::vector<std::string> described;
    for (const job_seen_s& j : bus.jobs)
      for (const std::string& n : j.with_descriptor) described.push_back(n);
    // A packed file's descriptor travels in the data, not in its event.
    if (build_acl) {
      EXPECT_EQ(described, (std::vector<std::string>{"big", "dir"}));
    } else {
      EXPECT_TRUE(described.empty());
    }
    EXPECT_EQ(tree(host("r")), tree(host("m")));
  }
}

TEST_F(file_sync_test, ParallelSynchronisationMarksEveryJobWithItsVolume) {
  write(m("a"), "a");
  write(m("b"), std::string(70000, 'b'));
  bus_c bus;
  rep_sync_manager_c::settings_s settings;
  settings.use_parallel_sync = true;
  bus.build(1, settings);
  ASSERT_TRUE(bus.synchronize(false));
  ASSERT_EQ(bus.jobs.size(), 2u);
  for (const job_seen_s& j : bus.jobs) EXPECT_EQ(j.volume_mark, "C:/");
  EXPECT_EQ(tree(host("r")), tree(host("m")));
}

TEST_F(file_sync_test, TheExecutorReadsTheScenariosProperties) {
  bus_c bus;
  bus.build();
  host_c& h = *bus.hosts[2];
  h.props.attempts = 7;
  h.props.attempt_timeout_ms = 25;
  h.props.sync_with_replacement = true;
  h.props.replicate_compress = true;
  h.props.keep_archive = true;
  sync_job_driver_c driver(bus.mgrs[2].get(), &h);
  const sync_job_driver_i::settings_s s = driver.executor_settings();
  EXPECT_EQ(s.attempt_limit, 7u);
  EXPECT_EQ(s.pass_interval_ms, 25u);
  EXPECT_TRUE(s.replace_by_rename);
  EXPECT_TRUE(s.replicate_compression);
  EXPECT_TRUE(driver.keep_archive_attribute());
  EXPECT_EQ(driver.host_index(), 2u);
  std::string root;
  EXPECT_TRUE(driver.root_dir_path(0, &root));
  EXPECT_EQ(root, "C:/r");
  EXPECT_FALSE(driver.root_dir_path(1, &root));
  EXPECT_EQ(driver.buffer_provider(), &bus.mgrs[2]->buffer());
}

TEST_F(file_sync_test, HostileHardLinkNamesAreRefused) {
  bus_c bus;
  bus.build();
  const std::string path = host("spool1/peer_links");
  {
    hlink_info_c info;
    info.set_file_name(path.c_str());
    ASSERT_TRUE(info.open_file(1));
    info.add_hlink_to_file("../outside", 1);
    info.add_hlink_to_file("ok/name", 1);
    info.add_hlink_to_file("/abs", 2);
  }
  rep_sync_manager_c& mgr = *bus.mgrs[1];
  hlink_sync_manager_c links(&mgr, bus.hosts[1], true);
  tfile_s* f = bus.new_file(zft_hardlink_info, path, 2);
  f->values["Directory"] = 0;
  tfile_s* no_dir = bus.new_file(zft_hardlink_info, host("spool1/none"), 2);
  links.add_peer_hlink_file(as_spool(no_dir));
  links.add_peer_hlink_file(as_spool(f));
  links.process_peer_hlink_file(0);
  EXPECT_EQ(links.peer_link_count(), 1u);
  EXPECT_EQ(links.waiting_files(), 0u);
  EXPECT_EQ(f->released, 1);
  EXPECT_EQ(no_dir->released, 1);
}

// A peer's hard-link information: the records run to the end of the file. An
// empty file is an empty list (it traced a failed read "completed
// successfully"); a record cut short is an error that says so.
TEST_F(file_sync_test, HardLinkInformationIsReadToTheEndOfItsFile) {
  std::string one;
  {
    const std::string path = host("spool1/one_link");
    make_parents(path);
    hlink_info_c info;
    info.set_file_name(path.c_str());
    ASSERT_TRUE(info.open_file(1));
    info.add_hlink_to_file("a/linked", 7);
    info.clear_all();
    one = read(path);
  }
  struct case_s {
    const char* name;
    std::string content;
    size_t links;
    const char* cause;  // of a record cut short, else null
    const char* detail;
  } cases[] = {
      {"empty", "", 0, nullptr, nullptr},
      {"one record", one, 1, nullptr, nullptr},
      {"a second record cut inside its name", one + one.substr(0, 6), 1, "Item length 9 exceeds the 2 bytes left",
       ""},
      // A short read names the end of the file as its cause.
      {"a second record cut inside its group id", one + one.substr(0, one.size() - 3), 1,
       "Unable to read 0x8 bytes of 0x5 from file ", ", error=end of file"},
  };
  for (const case_s& c : cases) {
    bus_c bus;
    bus.build();
    const std::string path = host("spool1/peer_links");
    write(path, c.content);
    hlink_sync_manager_c links(bus.mgrs[1].get(), bus.hosts[1], true);
    tfile_s* f = bus.new_file(zft_hardlink_info, path, 2);
    f->values["Directory"] = 0;
    links.add_peer_hlink_file(as_spool(f));
    trace_capture_c trace;
    links.process_peer_hlink_file(0);
    EXPECT_EQ(links.peer_link_count(), c.links) << c.name;
    EXPECT_EQ(f->released, 1) << c.name;
    EXPECT_FALSE(trace.holds("completed successfully")) << c.name << trace.text();
    const std::string cut = " is cut short inside the record at byte " + std::to_string(one.size()) + " of " +
                            std::to_string(c.content.size());
    EXPECT_EQ(trace.holds(cut), c.cause != nullptr) << c.name << trace.text();
    if (c.cause) {
      EXPECT_TRUE(trace.holds(c.cause)) << c.name << trace.text();
      EXPECT_TRUE(trace.holds(c.detail)) << c.name << trace.text();
    } else {
      EXPECT_FALSE(trace.holds("error->")) << c.name << trace.text();
    }
  }
}

// A replica sends its hard-link information from the builder's own file and
// releases it: the file must leave the builder first (the builder released it
// a second time when it cleared its snapshots). The master's stays there.
TEST_F(file_sync_test, HardLinkInformationKeptForSendingLeavesTheBuilder) {
  struct case_s {
    const char* name;
    bool keep;
  } cases[] = {{"replica", true}, {"master", false}};
  for (const case_s& c : cases) {
    bus_c bus;
    bus.build();
    host_c& h = *bus.hosts[2];
    ASSERT_NE(h.builder, nullptr);
    write(host("spool2/links"), "links");
    tfile_s* links = bus.new_file(zft_hardlink_info, host("spool2/links"), 2);
    h.builder->links = links;
    hlink_sync_manager_c(bus.mgrs[2].get(), &h, false).send_local_hlink_info(bus.mgrs[2].get(), 0, c.keep, 1);
    EXPECT_EQ(h.builder->links == nullptr, c.keep) << c.name;
    EXPECT_EQ(links->released, c.keep ? 1 : 0) << c.name;
  }
}

TEST_F(file_sync_test, AFileOfAnUnexpectedKindIsReleasedWithATrace) {
  bus_c bus;
  bus.build();
  write(m("a"), "a");
  // A replica in the middle of its run.
  file_sync_c strategy(bus.mgrs[2].get(), bus.hosts[2]);
  ASSERT_TRUE(strategy.start_sync_with_parent(true, false));
  EXPECT_FALSE(strategy.start_sync_with_kid(true, 0));
  tfile_s* odd = bus.new_file(zft_sync_file, host("spool2/odd"), 1);
  tfile_s* links = bus.new_file(zft_hardlink_info, host("spool2/links"), 1);
  {
    trace_capture_c trace;
    strategy.on_receive_file(as_spool(odd));
    strategy.on_receive_file(as_spool(links));
    EXPECT_TRUE(trace.holds("Received unexpected file"));
  }
  EXPECT_EQ(odd->released, 1);
  EXPECT_EQ(links->released, 1);
  strategy.stop_sync();
}

TEST_F(file_sync_test, ASnapshotForAnUnknownDirectoryIsDropped) {
  bus_c bus;
  bus.build();
  file_sync_c strategy(bus.mgrs[1].get(), bus.hosts[1]);
  ASSERT_TRUE(strategy.start_sync_with_kid(true, 2));
  write(host("spool1/bogus"), "x");
  tfile_s* f = bus.new_file(zft_dir_snapshot, host("spool1/bogus"), 2);
  f->values["Directory"] = 7;
  strategy.on_receive_file(as_spool(f));
  ASSERT_TRUE(ha_test::wait_for([&] { return f->released == 1; }));
  EXPECT_FALSE(exists(host("spool1/bogus")));
  strategy.stop_sync();
}

// A copied tree's directories end with their master's times, to the
// nanosecond and the root's too, although their entries (the small files
// of the aggregate job last) were made after them; so do directories that
// compared equal and whose times alone differ.
TEST_F(file_sync_test, EveryReplicaDirectoryEndsWithItsMastersTime) {
  write(m("a/b/c/deep.txt"), "deep");
  write(m("a/b/big.bin"), std::string(70000, 'b'));  // whole, in the regular job
  write(m("a/small.txt"), "small");                   // in the aggregate job's data
  plat::make_dirs(m("empty/inner"));
  write(m("top.txt"), "top");
  // Each directory's time set after its entries, deepest first.
  stamp_master_dirs({"a/b/c", "a/b", "a", "empty/inner", "empty", ""});
  bus_c bus;
  bus.build_current();
  ASSERT_TRUE(bus.synchronize(false));
  ASSERT_EQ(tree(host("r")), tree(host("m")));
  EXPECT_EQ(dir_times(host("r")), dir_times(host("m")));

  // Only directory times moved, on either side: nothing else travels.
  set_mtime(m("a/b"), 1400000000, 5);
  set_mtime(r("empty"), 1400000001, 7);
  set_mtime(host("r"), 1400000002, 9);
  bus.reset_counts();
  bus.stats[1]->sub_states()->init(std::nullopt, {2}, 1);
  ASSERT_TRUE(bus.synchronize(false));
  EXPECT_EQ(bus.files_sent, 0u);
  EXPECT_EQ(dir_times(host("r")), dir_times(host("m")));
  EXPECT_EQ(bus.notes_of(2, "ER00127"), 0);
  size_t sent = 0;
  for (const job_seen_s& j : bus.jobs) sent += j.dir_times;
  // The two that differ and the root; the three alike stay as they are.
  EXPECT_EQ(sent, 3u);

  // A replica of an older build gets none.
  bus.hosts[1]->peer_version = sync_pack_version(16, 5, 7, 4794);
  set_mtime(m("a/b"), 1400000010, 5);
  bus.reset_counts();
  bus.stats[1]->sub_states()->init(std::nullopt, {2}, 1);
  ASSERT_TRUE(bus.synchronize(false));
  for (const job_seen_s& j : bus.jobs) EXPECT_EQ(j.dir_times, 0u);
  EXPECT_EQ(tree(host("r")), tree(host("m")));
}

// A directory whose time the replica has already gets it again only when a
// job writes into it (and the root always): every directory still ends with
// its master's time, and no other time travels.
TEST_F(file_sync_test, OnlyDirectoriesWrittenIntoGetTheirTimesAgain) {
  const char* const dirs[] = {"a/b/c", "a/b", "a", "x/y", "x", ""};
  struct row_s {
    const char* what;
    std::function<void()> change;
    size_t times;  // sent, the root's among them
  } rows[] = {
      {"nothing changed", [] {}, 1},
      {"a file rewritten in place", [&] { write(m("a/b/c/f1"), "rewritten, longer"); }, 2},
      {"a file only the replica has", [&] { write(r("a/extra"), "extra"); }, 2},
      {"a file gone from the replica", [&] { ASSERT_EQ(::unlink(r("x/y/f3").c_str()), 0); }, 2},
      {"a directory gone from the replica",
       [&] { ASSERT_TRUE(ha_test::remove_tree(r("x/y"))); }, 3},
      {"a file and a directory of one name swapped",
       [&] {
         ASSERT_EQ(::unlink(r("a/f2").c_str()), 0);
         plat::make_dirs(r("a/f2"));
       },
       2},
  };
  write(m("a/b/c/f1"), "one");
  write(m("a/f2"), "two");
  write(m("x/y/f3"), "three");
  write(m("top"), "top");
  bus_c bus;
  bus.build_current();
  ASSERT_TRUE(bus.synchronize(false));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.change();
    // Both sides' directories alike to the nanosecond, whatever the change did to them.
    int64_t when = 1300000000;
    for (const char* d : dirs) {
      when += 1000;
      for (const char* side : {"m", "r"})
        if (::access((*d ? host(side) + "/" + d : host(side)).c_str(), F_OK) == 0)
          set_mtime(*d ? host(side) + "/" + d : host(side), when, long(when % 7000) * 1000 + 11);
    }
    bus.reset_counts();
    bus.stats[1]->sub_states()->init(std::nullopt, {2}, 1);
    ASSERT_TRUE(bus.synchronize(false));
    EXPECT_EQ(tree(host("r")), tree(host("m")));
    EXPECT_EQ(dir_times(host("r")), dir_times(host("m")));
    size_t sent = 0;
    for (const job_seen_s& j : bus.jobs) sent += j.dir_times;
    EXPECT_EQ(sent, row.times);
  }
}

// Aggregate jobs of small files in many directories, nested ones among them,
// applied two at a time: every file and directory ends as the master has it
// (the directories' times set after the last file beneath them landed), and
// every job's files are spent once before the end.
TEST_F(file_sync_test, SmallFilesOfManyDirectoriesLandWholeWithTheirDirectoriesTimes) {
  for (const char* d : {"a", "a/b", "a/b/c", "e", "f", "g/h"})
    for (int i = 0; i < 70; ++i)
      write(m(std::string(d) + "/" + std::to_string(100 + i)), std::string(size_t(i * 37 % 900 + 1), d[0]));
  stamp_master_dirs({"a/b/c", "a/b", "a", "e", "f", "g/h", "g", ""});
  bus_c bus;
  bus.build_current();
  ASSERT_TRUE(bus.synchronize(false));
  expect_whole_in_aggregates(bus);
}

// Aggregate jobs held on the second thread, the next one waiting there while
// this thread applies another, keep the order their entries need: files of
// nested directories, hard links among them (across directories too), data
// files that arrive after their jobs, the last first. Each tree ends as the
// master's with its directories' times and links, the root is reported
// synchronised once, and every job's files are spent once.
// A job applied on the second thread lets go of its data at once, not when
// the next job comes: the replica's receiver, short of memory, waits for that
// data's bytes before it takes in the rest of the stream, the next job
// included. Each data file kept in memory hears once that its job has come.
TEST_F(file_sync_test, AJobDoneOnTheSecondThreadLetsGoOfItsDataBeforeTheNextJobComes) {
  for (int i = 0; i < 150; ++i) write(m("a/" + std::to_string(100 + i)), "small " + std::to_string(i));
  bus_c bus;
  bus.build();
  bus.data_in_memory = true;
  // The jobs after the first aggregate one come only once its data is released.
  bool after_first = false;
  bus.hold_job = [&](const job_seen_s& j) { return std::exchange(after_first, after_first || j.aggregate); };
  bus.idle = [&] {
    std::vector<std::pair<uint64_t, tfile_s*>> jobs;
    {
      std::lock_guard<std::mutex> hold(bus.lock);
      auto first = std::find_if(bus.files.begin(), bus.files.end(),
                                [](const auto& f) { return f->kind == zft_sync_job_data; });
      if (first == bus.files.end() || (*first)->released == 0) return;
      jobs.swap(bus.held_jobs);
    }
    for (auto& [to, f] : jobs) bus.deliver(to, f);
  };
  ASSERT_TRUE(bus.synchronize(false));
  EXPECT_EQ(tree(host("r")), tree(host("m")));
  std::lock_guard<std::mutex> hold(bus.lock);
  int data = 0;
  for (const auto& f : bus.files) {
    if (f->kind != zft_sync_job_data) continue;
    ++data;
    ASSERT_TRUE(f->bytes);
    EXPECT_EQ(f->bytes->arrivals, 1) << f->path;
  }
  EXPECT_EQ(data, 2);
}

TEST_F(file_sync_test, JobsHeldOnTheSecondThreadKeepTheOrderTheirEntriesNeed) {
  const struct {
    const char* what;
    bool links, late;
  } cases[] = {
      {"files of nested directories", false, false},
      {"hard links among them", true, false},
      {"data files after their jobs, the last first", false, true},
      {"hard links and late data files", true, true},
  };
  const std::vector<std::pair<std::string, std::string>> links = {
      {"a/b/103", "a/b/link"}, {"a/b/c/105", "e/far"}, {"g/h/150", "a/near"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ha_test::remove_tree(host("m")));
    ASSERT_TRUE(ha_test::remove_tree(host("r")));
    for (const char* d : {"a", "a/b", "a/b/c", "e", "g/h"})
      for (int i = 0; i < 90; ++i)
        write(m(std::string(d) + "/" + std::to_string(100 + i)), std::string(size_t(i * 53 % 700 + 1), d[0]));
    if (c.links)
      for (const auto& [from, to] : links) ASSERT_EQ(::link(m(from).c_str(), m(to).c_str()), 0) << to;
    stamp_master_dirs({"a/b/c", "a/b", "a", "e", "g/h", "g", ""});
    bus_c bus;
    bus.build_current();
    bus.hold_data = c.late;
    bus.idle = [&] { bus.deliver_held_last_first(); };
    ASSERT_TRUE(bus.synchronize(false));
    expect_whole_in_aggregates(bus);
    if (c.links)
      for (const auto& [from, to] : links) {
        struct stat a{}, b{};
        ASSERT_EQ(::stat(r(from).c_str(), &a), 0) << from;
        ASSERT_EQ(::stat(r(to).c_str(), &b), 0) << to;
        EXPECT_EQ(a.st_ino, b.st_ino) << to;
      }
  }
}

// The files of one aggregate job of several directories, its data in memory,
// are written on several threads at once: the first file's write waits until
// another file's write has begun. Applied on one thread, none would begin
// (the wait ends after 30 s). The tree ends as the master's, with every job's
// files spent once.
TEST_F(file_sync_test, TheFilesOfOneJobAreWrittenOnSeveralThreadsAtOnce) {
  // A job of a hundred in seven directories, then the root's last of fifty
  // (applied here once the other threads are done).
  for (int i = 0; i < 150; ++i)
    write(m("d" + std::to_string(i / 15) + "/" + std::to_string(100 + i)), "small " + std::to_string(i));
  bus_c bus;
  bus.build();
  bus.data_in_memory = true;
  const std::string beneath = std::filesystem::canonical(host("r")).string() + "/d";
  std::mutex lock;
  std::condition_variable began;
  std::set<std::string> written;
  bool held = false, beside = false;
  fs_probe_c probe;
  probe.before = [&](plat::fs_step_e step, const std::string& path) {
    if (step != plat::fs_step_e::write || path.rfind(beneath, 0) != 0) return;
    std::unique_lock<std::mutex> hold(lock);
    written.insert(path);
    began.notify_all();
    if (held) return;
    held = true;
    beside = began.wait_for(hold, std::chrono::seconds(30), [&] { return written.size() >= 2; });
  };
  {
    plat::fs_scope_c scope(probe);
    ASSERT_TRUE(bus.synchronize(false));
  }
  EXPECT_TRUE(beside);
  EXPECT_EQ(written.size(), 150u);
  EXPECT_EQ(tree(host("r")), tree(host("m")));
  EXPECT_EQ(bus.notes_of(2, "ER00127"), 0);
  EXPECT_EQ(bus.notes_of(2, "IR00119"), 1);
  EXPECT_EQ(bus.unreleased_at_end, 0);
  for (const auto& f : bus.files)
    if (f->kind == zft_sync_job || f->kind == zft_sync_job_data) {
      EXPECT_EQ(f->released, 1) << f->path;
    }
}

// A file missed by an aggregate job applied on the second thread (the first
// of two; the root's last job, applied here, lands whole) keeps the root from
// being reported synchronised.
TEST_F(file_sync_test, AFileMissedOnTheSecondThreadKeepsTheRootUnsynchronised) {
  for (int i = 0; i < 150; ++i) write(m("a/" + std::to_string(100 + i)), "small " + std::to_string(i));
  bus_c bus;
  bus.build();
  bus.hold_data = true;
  // The first job's data file loses its last file's end mark.
  bus.idle = [&] {
    std::vector<std::pair<uint64_t, tfile_s*>> held = bus.take_held();
    for (size_t i = 0; i < held.size(); ++i) {
      struct stat st{};
      ASSERT_EQ(::stat(held[i].second->path.c_str(), &st), 0);
      if (i == 0) ASSERT_EQ(::truncate(held[i].second->path.c_str(), st.st_size - 8), 0);
      bus.deliver(held[i].first, held[i].second);
    }
  };
  ASSERT_TRUE(bus.synchronize(false));
  // The directory's job and two aggregate ones, the first of a hundred files not the root's last.
  ASSERT_EQ(bus.jobs.size(), 3u);
  EXPECT_EQ(std::count_if(bus.jobs.begin(), bus.jobs.end(),
                          [](const job_seen_s& j) { return j.aggregate && !j.last && j.events == 100; }),
            1);
  EXPECT_EQ(bus.params_of(2, "ER00127"), (std::vector<std::string>{"Update File", "C:/r/a/199"}));
  EXPECT_EQ(bus.notes_of(2, "IR00119"), 0);
  EXPECT_EQ(bus.notes_of(2, "SR00120"), 1);
}

// A file renamed after the master's walk (capture told the notification mode)
// is the walk's under its new name: its copy on the replica takes the walk's
// time to the nanosecond, neither whole seconds nor the time of a file that
// took its old name since (the journal of the rename then moves the copy).
TEST_F(file_sync_test, AFileRenamedAfterTheWalkKeepsItsTimesFraction) {
  struct case_s {
    const char* what;
    int64_t new_second;  // a new file at the old name: 0 none
    long new_ns;
  };
  const case_s cases[] = {
      {"renamed", 0, 0},
      {"renamed, a new file of another second at its old name", 1600000100, 5},
      {"renamed, a new file of the same second at its old name", 1600000000, 999},
  };
  struct tracking_s {
    tracking_s() { notif_mode_n::start_sync(5, 1, {"C:/m"}, false); }
    ~tracking_s() { notif_mode_n::stop_sync(5, 1); }
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ha_test::remove_tree(host("m")));
    ASSERT_TRUE(ha_test::remove_tree(host("r")));
    write(m("d/a"), "walked");
    bus_c bus;
    bus.build_current();
    walk_builder_c* builder = bus.hosts[1]->builder;
    builder->hold_back = true;
    tracking_s tracking;
    bool renamed = false;
    bus.idle = [&] {
      if (renamed || !builder->holding()) return;
      renamed = true;
      ASSERT_EQ(::rename(m("d/a").c_str(), m("d/b").c_str()), 0);
      notif_event_record_s told;
      told.handle = 1;
      told.type = jtype::rename;
      told.path = "C:/m/d/a";
      told.second_path = "C:/m/d/b";
      notif_mode_n::add_new_notification_event(5, 1, told);
      told.action = notif_mode_n::action_confirm;
      notif_mode_n::add_new_notification_event(5, 1, told);
      if (c.new_second) {
        write(m("d/a"), "new");
        set_mtime(m("d/a"), c.new_second, c.new_ns);
      }
      builder->publish();
    };
    ASSERT_TRUE(bus.synchronize(false));
    EXPECT_TRUE(renamed);
    EXPECT_EQ(read(r("d/a")), "walked");
    struct stat st{};
    ASSERT_EQ(::lstat(r("d/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  }
}

// More directories alike on both sides than a job carries times of: their
// times fill jobs of their own, and every one is set.
TEST_F(file_sync_test, DirectoryTimesFillJobsOfTheirOwn) {
  const size_t dirs = sync_job_c::max_dir_times + 20;
  for (size_t i = 0; i < dirs; ++i) {
    plat::make_dirs(r("d/" + std::to_string(i)));
    plat::make_dirs(m("d/" + std::to_string(i)));
    set_mtime(m("d/" + std::to_string(i)), 1300000000 + int64_t(i), long(i));
  }
  // Made in the same clock tick on both sides, "d" could have its time already.
  set_mtime(m("d"), 1200000000, 5);
  bus_c bus;
  bus.build_current();
  ASSERT_TRUE(bus.synchronize(false));
  EXPECT_EQ(dir_times(host("r")), dir_times(host("m")));
  size_t most = 0, sent = 0;
  for (const job_seen_s& j : bus.jobs) {
    most = std::max(most, j.dir_times);
    sent += j.dir_times;
  }
  EXPECT_EQ(most, sync_job_c::max_dir_times);
  EXPECT_EQ(sent, dirs + 2);  // "d" and the root too
  EXPECT_EQ(bus.jobs.size(), 3u);
  EXPECT_EQ(bus.notes_of(2, "IR00119"), 1);
}

TEST_F(file_sync_test, StartingTwiceOrOnBothSidesIsRefused) {
  bus_c bus;
  bus.build();
  file_sync_c strategy(bus.mgrs[1].get(), bus.hosts[1]);
  EXPECT_TRUE(strategy.start_sync_with_kid(true, 0));
  EXPECT_EQ(strategy.kid_count(), 1u);
  EXPECT_TRUE(strategy.is_sync_with_kid_active(2));
  EXPECT_FALSE(strategy.is_sync_with_kid_active(0));
  EXPECT_FALSE(strategy.start_sync_with_kid(true, 2));
  EXPECT_FALSE(strategy.start_sync_with_parent(true, false));
  // SyncFinished without its host index.
  z_command_c finished(z_cmd::sync_finished, 'P', 0);
  strategy.on_receive_command(finished);
  EXPECT_EQ(bus.params_of(1, "ER00091"), (std::vector<std::string>{"SyncFinished", "HostIndex"}));
  EXPECT_TRUE(strategy.stop_sync_with_kid(2));
  EXPECT_FALSE(strategy.stop_sync_with_kid(2));
  EXPECT_FALSE(strategy.is_sync_active());
}

}  // namespace
