// The activity log and the journals' durability across a power loss: a file
// enters the log once per period, durably, before its change; after a stop of
// the host every file whose records may have missed the disk is named for a
// new synchronisation; and a writer's synced writes are all in a journal.
#include "vazed/activity_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs_probe.h"
#include "host_root_fixture.h"
#include "journal/journal_event.h"
#include "journal/journal_reader.h"
#include "platform/fault_fs.h"
#include "vazed/event_queue.h"
#include "vazed/journal_store.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

TEST(activity_text, entries_read_back_and_a_torn_or_foreign_tail_is_left_out) {
  const std::string a = vazed::activity_line(1, "C:/data/a"), b = vazed::activity_line(7, "C:/data/new\nline");
  struct case_s {
    const char* what;
    std::string text;
    std::map<uint16_t, std::set<std::string>> want;
  };
  const case_s cases[] = {
      {"two groups", a + b, {{1, {"C:/data/a"}}, {7, {"C:/data/new\nline"}}}},
      {"an entry twice", a + a, {{1, {"C:/data/a"}}}},
      {"a torn tail", a + b.substr(0, b.size() - 3), {{1, {"C:/data/a"}}}},
      {"a group past 16 bits", a + "70000 1 x\n", {{1, {"C:/data/a"}}}},
      {"a length past any name", "1 99999999 x\n" + a, {}},
      {"no newline after the name", "1 1 xy\n", {}},
      {"a NUL in the name", std::string("1 3 a\0b\n", 8) + a, {{1, {"C:/data/a"}}}},
      {"empty", "", {}},
  };
  for (const case_s& c : cases) EXPECT_EQ(vazed::parse_activity(c.text), c.want) << c.what;
}

class activity_log_test : public host_root_fixture {
 protected:
  std::string dir() const { return _root + "/vazed/activity"; }
  static size_t log_syncs(const fs_probe_c& probe) {
    size_t n = 0;
    for (const std::string& s : probe.durable()) n += s.starts_with("sync ") && s.find("/activity.") != std::string::npos;
    return n;
  }
};

// Once per file and period, on the disk before the change goes on; a pass
// waits for the changes of the period it ends.
TEST_F(activity_log_test, a_file_enters_once_per_period_and_a_pass_waits_for_its_periods_changes) {
  fs_probe_c probe;
  plat::fs_scope_c installed(probe);
  vazed::activity_log_c log(dir(), "boot-a");
  std::string why;
  ASSERT_TRUE(log.open(&why)) << why;
  probe.forget();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(log.enter(1, "C:/data/a").ok());
  EXPECT_EQ(log_syncs(probe), 1u);
  EXPECT_TRUE(log.enter(2, "C:/data/a").ok());
  EXPECT_EQ(log_syncs(probe), 2u) << "another group's file";
  std::atomic<bool> passed{false};
  std::thread pass;
  {
    auto held = log.enter(1, "C:/data/b");
    pass = std::thread([&] {
      log.begin_pass();
      passed = true;
    });
    EXPECT_FALSE(ha_test::wait_for([&] { return passed.load(); }, 100ms));
    // The next period has begun: the file enters again.
    EXPECT_TRUE(ha_test::wait_for([&] {
      log.enter(1, "C:/data/a");
      return log_syncs(probe) == 4;
    }, 30s));
  }
  pass.join();
  EXPECT_TRUE(passed);
  log.end_pass(true);
}

// What each kind of stop leaves: after a clean one, or one of the daemon
// alone (the boot is the same: the page cache kept its writes), nothing;
// after a stop of the host, the files being written, until a clean stop.
TEST_F(activity_log_test, only_a_stop_of_the_host_leaves_files_to_synchronise_again) {
  struct step_s {
    const char* boot;
    bool clean_stop;
    std::set<std::string> left;  // of group 3 at the start
  };
  struct case_s {
    const char* what;
    std::vector<step_s> steps;
  };
  const case_s cases[] = {
      {"clean stops", {{"b1", true, {}}, {"b1", true, {}}, {"b2", true, {}}}},
      {"the daemon killed", {{"b1", false, {}}, {"b1", true, {}}}},
      {"the host down", {{"b1", false, {}}, {"b2", true, {"C:/data/w"}}, {"b2", true, {}}}},
      {"the host down twice, then the daemon",
       {{"b1", false, {}}, {"b2", false, {"C:/data/w"}}, {"b3", false, {"C:/data/w"}}, {"b3", true, {"C:/data/w"}},
        {"b3", true, {}}}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir());
    int n = 0;
    for (const step_s& s : c.steps) {
      SCOPED_TRACE(n++);
      vazed::activity_log_c log(dir(), s.boot);
      std::string why;
      ASSERT_TRUE(log.open(&why)) << why;
      EXPECT_EQ(log.left_over(3), s.left);
      EXPECT_EQ(log.host_stopped_uncleanly(), !s.left.empty());
      EXPECT_TRUE(log.enter(3, "C:/data/w").ok());
      if (s.clean_stop) log.close_clean();
    }
  }
}

// Notes each sync as it returns, with the size the file had before it (what
// a power loss leaves of a file is at least that much), and each directory
// sync with the entries it found (those a power loss keeps).
class sync_log_fs_c : public plat::fault_fs_c {
 public:
  explicit sync_log_fs_c(int log) : _log(log) {}
  int sync(int fd, bool data_only) override {
    struct stat st {};
    ::fstat(fd, &st);
    const int rc = fault_fs_c::sync(fd, data_only);
    if (rc == 0) note("sync " + std::to_string(st.st_size) + " " + plat::path_of_fd(fd));
    return rc;
  }
  int sync_dir(int dirfd) override {
    const std::string dir = plat::path_of_fd(dirfd);
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.is_regular_file(ec)) lines.push_back("entry 0 " + e.path().string());
    }
    const int rc = fault_fs_c::sync_dir(dirfd);
    if (rc != 0) return rc;
    for (const auto& l : lines) note(l);
    return rc;
  }
  // Every file and directory below the descriptor's.
  int sync_fs(int fd) override {
    std::vector<std::string> lines;
    const std::string top = plat::path_of_fd(fd);
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      std::error_code ec;
      if (!e.is_regular_file(ec)) continue;
      lines.push_back("sync " + std::to_string(e.file_size(ec)) + " " + e.path().string());
      lines.push_back("entry 0 " + e.path().string());
    }
    const int rc = fault_fs_c::sync_fs(fd);
    if (rc != 0) return rc;
    for (const auto& l : lines) note(l);
    return rc;
  }

 private:
  void note(const std::string& line) {
    const std::string l = line + "\n";
    (void)::write(_log, l.data(), l.size());
  }
  int _log;
};

// Drops what the syncs in the log do not cover from the files below root: a
// file stays only if a sync of its directory found its entry (its creation
// came before that sync, whenever its data were synced), and only with what
// its syncs covered.
void lose_power(const std::string& root, const std::string& log_path) {
  std::map<std::string, int64_t> size;
  std::set<std::string> entries;
  std::ifstream in(log_path);
  for (std::string kind, path; in >> kind;) {
    int64_t s = 0;
    in >> s;
    in.get();
    std::getline(in, path);
    if (kind == "entry") {
      entries.insert(path);
    } else if (kind == "sync") {
      // A sync noted later may have looked at the file earlier: the most any sync saw.
      size[path] = std::max(size[path], s);
    }
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string p = e.path().string();
    // The daemon's own atomic files (journal numbers, the mark) are durable by their rename.
    if (p.find("/vazed/seq/") != std::string::npos || p.ends_with("/running") || p.ends_with("/left_over") ||
        p.find("/named_events") != std::string::npos)
      continue;
    if (!entries.count(p))
      std::filesystem::remove(p);
    else
      std::filesystem::resize_file(p, static_cast<uintmax_t>(size.count(p) ? size[p] : 0));
  }
}

class power_loss_test : public host_root_fixture {
 protected:
  static constexpr int writes = 16;
  static constexpr size_t block = 4096;
  static constexpr int slots = 5;
  static std::string data_of(int i) { return std::string(block, static_cast<char>('A' + i % 50)); }

  // The writer: each write entered, made, journalled, then its file synced
  // and the journals made durable before it tells the parent. Ends itself
  // after the nth durable step.
  [[noreturn]] void writer(uint64_t nth, int acks, int log) {
    sync_log_fs_c fs(log);
    fs.crash_after(nth, "*");
    plat::fs_scope_c installed(fs);
    vazed::activity_log_c activity(_root + "/vazed/activity", "before");
    vazed::event_queue_c events;
    std::string why;
    if (!activity.open(&why) || !events.open()) _exit(3);
    const int volume = ::open(host("data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    vazed::journal_store_c store(
        events, [](const std::string& p) { return p; },
        {.bytes = 3 * block, .after = 0ms, .durable_within = 2ms, .activity_period = 3ms}, &activity,
        [&] { return fs.sync_fs(volume) == 0; });
    store.add_group(1, host("j"));
    const int fd = fs.open(host("data/f").c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || !plat::sync_parent_dir(fs, host("data/f"))) _exit(4);
    for (int i = 0; i < writes; ++i) {
      const std::string d = data_of(i);
      const off_t at = static_cast<off_t>((i % slots) * block);
      {
        auto entry = activity.enter(1, "C:/data/f");
        if (!entry.ok() || !plat::write_all_at(fs, fd, d.data(), d.size(), at)) _exit(5);
        write_event_c e;
        e.clear();
        e.type = 2;
        e.set_name("C:/data/f");
        e.write_offset = static_cast<uint64_t>(at);
        e.written_size = e.data_length = static_cast<uint32_t>(d.size());
        e.data = reinterpret_cast<const unsigned char*>(d.data());
        if (store.append(1, &e, vazed::journal_store_c::stamp_e::journal) != 0) _exit(6);
      }
      if (fs.sync(fd, true) != 0 || !store.make_durable()) _exit(7);
      if (::write(acks, &i, sizeof(i)) != sizeof(i)) _exit(8);
    }
    _exit(0);
  }

  // The writes the journals hold, in order: (offset, first byte).
  std::vector<std::pair<uint64_t, char>> journalled() {
    std::vector<std::string> names;
    if (std::filesystem::exists(host("j")))
      for (const auto& e : std::filesystem::directory_iterator(host("j")))
        if (e.path().extension() == ".jnl") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::pair<uint64_t, char>> out;
    for (const std::string& n : names) {
      standard_journal_reader_c r(("C:/j/" + n).c_str());
      while (journal_event_c* e = r.read_event_header_and_data()) {
        auto* w = dynamic_cast<write_event_c*>(e);
        if (w && w->data && w->data_length == block) out.emplace_back(w->write_offset, char(w->data[0]));
      }
    }
    return out;
  }
};

// A writer that syncs after each write, the host losing power at a random
// durable step, twenty times: every write whose sync returned is in a journal
// and in the file; the replica that applies the journals, synchronised again
// where the activity log says, equals the master.
TEST_F(power_loss_test, every_synced_write_is_journalled_and_the_replica_equals_the_master_after_the_window) {
  std::mt19937 rng(1470);
  for (int run = 0; run < 20; ++run) {
    const uint64_t nth = std::uniform_int_distribution<uint64_t>(1, writes * 4)(rng);
    SCOPED_TRACE("run " + std::to_string(run) + ", power lost after durable step " + std::to_string(nth));
    std::filesystem::remove_all(_root + "/drives");
    std::filesystem::remove_all(_root + "/vazed");
    ASSERT_TRUE(plat::make_dirs(_root + "/vazed/seq"));
    ASSERT_TRUE(plat::make_dirs(host("data")));
    const std::string log_path = _root + "/syncs.log";
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    ASSERT_TRUE(plat::make_dirs(host("j")));
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      writer(nth, p[1], log);
    }
    ::close(p[1]);
    ::close(log);
    int acked = -1;
    for (int i; ::read(p[0], &i, sizeof(i)) == sizeof(i);) acked = i;
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << status;
    lose_power(_root, log_path);

    // Every synced write is in a journal, in its order.
    const auto records = journalled();
    std::vector<std::pair<uint64_t, char>> synced;
    for (int i = 0; i <= acked; ++i) synced.emplace_back((i % slots) * block, data_of(i)[0]);
    ASSERT_GE(records.size(), synced.size());
    EXPECT_TRUE(std::equal(synced.begin(), synced.end(), records.begin())) << "acknowledged " << acked + 1;
    // And in the file, unless a later write of its place was.
    std::string master;
    {
      std::ifstream in(host("data/f"), std::ios::binary);
      master.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (int i = std::max(0, acked - slots + 1); i <= acked; ++i) {
      const size_t at = (i % slots) * block;
      ASSERT_GE(master.size(), at + block) << "write " << i;
      EXPECT_GE(master[at], data_of(i)[0]) << "write " << i;
    }

    // The replica applies the journals; the restart names what to synchronise again.
    std::string replica;
    for (const auto& [at, c] : records) {
      if (replica.size() < at + block) replica.resize(at + block, '\0');
      std::fill_n(replica.begin() + static_cast<std::ptrdiff_t>(at), block, c);
    }
    vazed::activity_log_c restarted(_root + "/vazed/activity", "after");
    std::string why;
    ASSERT_TRUE(restarted.open(&why)) << why;
    const auto left = restarted.left_over(1);
    if (replica != master) {
      EXPECT_TRUE(restarted.host_stopped_uncleanly());
      ASSERT_EQ(left, std::set<std::string>{"C:/data/f"}) << "the replica differs and nothing says so";
      replica = master;  // the synchronisation by digest
    }
    EXPECT_EQ(replica, master);
    restarted.close_clean();
  }
}

}  // namespace
