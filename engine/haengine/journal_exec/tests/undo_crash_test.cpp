#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_fs.h"
#include "undo_fixture.h"

namespace executor_test {
namespace {

using events_t = std::vector<std::unique_ptr<journal_event_c>>;

class undo_crash_test : public undo_fixture_c {
 protected:
  // The tree before the journal: files of known bytes, two directories.
  void plant() {
    std::filesystem::remove_all(_root + "/drives/D/data");
    std::filesystem::remove_all(host(undo_dir()));
    plat::make_dirs(_root + "/drives/D/data/dir");
    for (int i = 0; i < 24; ++i) {
      std::string bytes(32768 + i * 100, char('a' + i % 26));
      std::ofstream(d_path("f" + std::to_string(i))) << bytes;
    }
    std::ofstream(d_path("dir/inner")) << "inner";
  }
  // Writes, truncates, creates, renames and removes: a long journal (each
  // file written four times, every kind of change at least once, two removes).
  void build_journal(const std::string& path) {
    events_t l;
    std::mt19937 rnd(7);
    for (int round = 0; round < 12; ++round) {
      for (int i = 0; i < 24; i += 3) {
        const std::string name = "/f" + std::to_string((i + round) % 24);
        open_ev(l, name.c_str());
        write_data(l, name.c_str(), rnd() % 40000, std::string(2048 + rnd() % 4096, char('A' + round % 26)));
        if (round % 5 == 0) add<truncate_event_c>(l, 3, name.c_str()).new_length = rnd() % 30000;
        close_ev(l, name.c_str());
      }
      const std::string fresh = "/new" + std::to_string(round);
      add<create_event_c>(l, 0, fresh.c_str()).mode = mode_file;
      write_data(l, fresh.c_str(), 0, std::string(1000, 'n'));
      close_ev(l, fresh.c_str());
      if (round % 8 == 3) add<remove_event_c>(l, 5, ("/new" + std::to_string(round - 1)).c_str());
      if (round % 10 == 7)
        add<rename_event_c>(l, 6, fresh.c_str()).set_second_name(("/f" + std::to_string(round % 24)).c_str(), 1);
    }
    add<remove_event_c>(l, 5, "/dir").directory = 1;
    write_journal(path, l);
  }
  // Names whose entries differ, with the first differing byte of their content.
  static std::string differences(const tree_t& want, const tree_t& got) {
    std::string out;
    for (const auto& [name, e] : want) {
      auto it = got.find(name);
      if (it == got.end()) {
        out += " missing " + name;
      } else if (!(it->second == e)) {
        size_t at = 0;
        while (at < e.content.size() && at < it->second.content.size() && e.content[at] == it->second.content[at]) ++at;
        out += " " + name + " differs at byte " + std::to_string(at);
      }
    }
    for (const auto& [name, e] : got)
      if (!want.count(name)) out += " extra " + name;
    return out;
  }
  static tree_t without_times(tree_t t) {
    for (auto& [name, e] : t) e.mtime = 0;
    return t;
  }
  // Applies the journal in a child process, killed after delay_us (0: never).
  bool apply_in_child(const std::string& journal, long delay_us, bool* finished) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      journal_manager_c m(conf.get(), replica, nullptr);
      m.execute_journal(journal.c_str(), false);
      ::_exit(0);
    }
    if (pid < 0) return false;
    if (delay_us > 0) {
      const struct timespec pause = {delay_us / 1000000, (delay_us % 1000000) * 1000};
      ::nanosleep(&pause, nullptr);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    *finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
};

// A replica killed at any point while it applies a journal with undo comes
// back, after collection, to the tree it had before that journal.
TEST_F(undo_crash_test, AKilledApplyIsRewoundEveryTime) {
  const std::string journal = c_path("big.jnl");
  build_journal(journal);
  plant();
  const tree_t before = without_times(replica_tree());
  // One whole run gives the span the kills are spread over.
  bool finished = false;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(apply_in_child(journal, 0, &finished));
  const long span_us = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  ASSERT_TRUE(finished);
  ASSERT_NE(without_times(replica_tree()), before);
  std::mt19937 rnd(20261218);
  int killed = 0;
  long span = span_us;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    plant();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(apply_in_child(journal, 1 + static_cast<long>(rnd() % static_cast<unsigned>(span)), &finished));
    killed += !finished;
    // A run that ended before its kill was quicker than the first: later kills
    // fall within its length, so a busy first run does not leave every kill late.
    if (finished)
      span = std::max(1L, std::min(span, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                               std::chrono::steady_clock::now() - began)
                                                               .count())));
    // A new manager, as after a restart: collection, then the whole rewind.
    make_manager();
    ASSERT_TRUE(manager->execute_untill(nullptr));
    const tree_t after = without_times(replica_tree());
    EXPECT_EQ(after, before) << differences(before, after);
    manager.reset();
  }
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace executor_test

namespace executor_test {
namespace {

// The same at chosen points: a replica that ends right after a write of the
// apply, or after a durable step (the undo journal synced), comes back, after
// collection, to the tree it had before the journal.
TEST_F(undo_crash_test, AnApplyEndedAfterAChosenStepIsRewound) {
  const std::string journal = c_path("big.jnl");
  build_journal(journal);
  plant();
  const tree_t before = without_times(replica_tree());
  for (const plat::crash_on_e on : {plat::crash_on_e::write, plat::crash_on_e::durable}) {
    const std::string kind = on == plat::crash_on_e::write ? "write" : "durable step";
    bool finished = false;
    uint64_t steps = 0;
    plant();
    ASSERT_TRUE(apply_until_step(journal, on, 0, &finished, &steps));
    ASSERT_TRUE(finished);
    ASSERT_GT(steps, 0u) << kind;
    // Every step when there are few, else the first, the last and an even spread.
    std::vector<uint64_t> points;
    const uint64_t stride = std::max<uint64_t>(1, steps / 8);
    for (uint64_t n = 1; n <= steps; n += stride) points.push_back(n);
    if (points.back() != steps) points.push_back(steps);
    for (const uint64_t n : points) {
      SCOPED_TRACE("ended after " + kind + " " + std::to_string(n) + " of " + std::to_string(steps));
      plant();
      ASSERT_TRUE(apply_until_step(journal, on, n, &finished, &steps));
      EXPECT_FALSE(finished);
      make_manager();
      ASSERT_TRUE(manager->execute_untill(nullptr));
      const tree_t after = without_times(replica_tree());
      EXPECT_EQ(after, before) << differences(before, after);
      manager.reset();
    }
  }
}

}  // namespace
}  // namespace executor_test

namespace executor_test {
namespace {

// A dropped undo journal becomes a blank that a new undo journal is written
// over. Journal A's undo journal is dropped by B's apply and made a blank;
// C's apply takes it. Wherever a crash ends the blanking or C's apply, a
// collection lists no record of A, and the whole rewind gives the tree B
// found: A's records, if read, would undo A too.
class undo_reuse_crash_test : public undo_crash_test {
 protected:
  using ids_t = std::vector<uint64_t>;
  std::string blanks() { return host(undo_dir()) + "/" + undo_journal_manager_c::blanks_folder; }
  size_t blank_count() {
    std::error_code ec;
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(blanks(), ec), std::filesystem::directory_iterator()));
  }
  // Bounded: the manager's thread makes the blank behind the apply.
  bool wait_for_blank() {
    for (int i = 0; i < 20000 && blank_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return blank_count() > 0;
  }
  // Writes of 4 KiB over files f0 .. f<count-1>; the ids of its events.
  ids_t writes_journal(const std::string& path, int first, int count, char fill) {
    events_t l;
    ids_t ids;
    for (int i = first; i < first + count; ++i) {
      write_data(l, ("/f" + std::to_string(i)).c_str(), 0, std::string(4096, fill));
      ids.push_back(next_id);
    }
    write_journal(path, l);
    return ids;
  }
  // Ids of the records of every undo journal a new manager collects.
  ids_t collected_ids() {
    make_manager();
    ids_t out;
    if (!manager->undo_manager()->_collect_undo_journals(nullptr)) return out;
    for (const std::string& p : manager->undo_manager()->listed_paths())
      for (const auto& [type, id] : records_of(p)) out.push_back(id);
    return out;
  }
  static bool any_of_in(const ids_t& got, const ids_t& of) {
    return std::any_of(got.begin(), got.end(), [&](uint64_t id) { return std::count(of.begin(), of.end(), id) > 0; });
  }
  static void copy_tree(const std::string& from, const std::string& to) {
    std::filesystem::remove_all(to);
    std::filesystem::create_directories(to);
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  }
  // The replica after A, the journals of B and C, the interval that drops A
  // with B.
  void prepare() {
    ASSERT_TRUE(conf->set_host_data(host_row::recovery_interval, replica, vkf_value_c("60")));
    plant();
    a_ids = writes_journal(c_path("a.jnl"), 0, 8, 'A');
    b_ids = writes_journal(c_path("b.jnl"), 10, 3, 'B');
    // Shorter than A's: the blank's zeros follow C's records at every step.
    writes_journal(c_path("c.jnl"), 16, 4, 'C');
    make_manager();
    ASSERT_TRUE(manager->execute_journal(c_path("a.jnl").c_str(), false));
    manager.reset();
    after_a = without_times(replica_tree());
  }
  // Saves (or puts back) the replica and its undo directory.
  void save(bool back) {
    const std::string data = _root + "/drives/D/data", undo = host(undo_dir());
    if (back) {
      copy_tree(_root + "/saved/data", data);
      copy_tree(_root + "/saved/undo", undo);
    } else {
      copy_tree(data, _root + "/saved/data");
      copy_tree(undo, _root + "/saved/undo");
    }
  }
  // In a child: B's apply past the interval, then the wait for the blank; it
  // ends itself after the nth step of the kind on the retired folder (0:
  // never). *steps: the steps a finished child counted.
  bool blank_until_step(plat::crash_on_e on, uint64_t nth, bool* finished, uint64_t* steps) {
    const std::string count = _root + "/crash_steps";
    std::filesystem::remove(count);
    const pid_t pid = ::fork();
    if (pid == 0) {
      plat::fault_fs_c faults;
      faults.crash_after(nth ? nth : UINT64_MAX, "*/retired*", on);
      plat::fs_scope_c installed(faults);
      g_clock_ms += 120'000;
      auto m = std::make_unique<journal_manager_c>(conf.get(), replica, nullptr);
      // As at a start: A's undo journal listed.
      const bool applied = m->undo_manager()->_collect_undo_journals(nullptr) &&
                           m->execute_journal(c_path("b.jnl").c_str(), false);
      const bool blank = wait_for_blank();
      m.reset();
      std::ofstream(count) << faults.crash_steps();
      ::_exit(applied && blank ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    *finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (*finished) std::ifstream(count) >> *steps;
    return WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  // After a crash: nothing of A listed, and the whole rewind gives after_a.
  void expect_nothing_of_a() {
    EXPECT_FALSE(any_of_in(collected_ids(), a_ids));
    ASSERT_TRUE(manager->execute_untill(nullptr));
    const tree_t after = without_times(replica_tree());
    EXPECT_EQ(after, after_a) << differences(after_a, after);
    manager.reset();
  }
  static std::vector<uint64_t> spread(uint64_t steps) {
    std::vector<uint64_t> points;
    const uint64_t stride = std::max<uint64_t>(1, steps / 8);
    for (uint64_t n = 1; n <= steps; n += stride) points.push_back(n);
    if (points.back() != steps) points.push_back(steps);
    return points;
  }

  ids_t a_ids, b_ids;
  tree_t after_a;
};

TEST_F(undo_reuse_crash_test, ACrashWhileADroppedUndoJournalIsMadeABlankLeavesNothingOfIt) {
  prepare();
  save(false);
  for (const plat::crash_on_e on : {plat::crash_on_e::write, plat::crash_on_e::durable}) {
    const std::string kind = on == plat::crash_on_e::write ? "write" : "durable step";
    bool finished = false;
    uint64_t steps = 0;
    save(true);
    ASSERT_TRUE(blank_until_step(on, 0, &finished, &steps));
    ASSERT_TRUE(finished) << "no blank made";
    ASSERT_GT(steps, 0u) << kind;
    for (const uint64_t n : spread(steps)) {
      SCOPED_TRACE("ended after " + kind + " " + std::to_string(n) + " of " + std::to_string(steps));
      save(true);
      ASSERT_TRUE(blank_until_step(on, n, &finished, &steps));
      EXPECT_FALSE(finished);
      // The next apply takes the blank, if there is one.
      make_manager();
      g_clock_ms += 121'000;
      ASSERT_TRUE(manager->execute_journal(c_path("c.jnl").c_str(), false));
      g_clock_ms -= 121'000;
      expect_nothing_of_a();
    }
  }
}

TEST_F(undo_reuse_crash_test, ACrashWhileABlankIsWrittenOverLeavesNothingOfTheJournalItWas) {
  prepare();
  // B's apply drops A's undo journal; the blank made of it waits.
  make_manager();
  ASSERT_TRUE(manager->undo_manager()->_collect_undo_journals(nullptr));
  g_clock_ms += 120'000;
  ASSERT_TRUE(manager->execute_journal(c_path("b.jnl").c_str(), false));
  ASSERT_TRUE(wait_for_blank());
  manager.reset();
  g_clock_ms += 1'000;
  save(false);
  // Renamed to an undo journal's name, nothing written yet.
  {
    std::vector<std::string> names;
    ASSERT_TRUE(plat::real_fs().list_dir(blanks().c_str(), &names));
    ASSERT_EQ(names.size(), 1u);
    std::filesystem::rename(blanks() + "/" + names[0], host(undo_dir()) + "/3_0.ulog");
    SCOPED_TRACE("renamed into use");
    expect_nothing_of_a();
  }
  for (const plat::crash_on_e on : {plat::crash_on_e::write, plat::crash_on_e::durable}) {
    const std::string kind = on == plat::crash_on_e::write ? "write" : "durable step";
    bool finished = false;
    uint64_t steps = 0;
    save(true);
    ASSERT_TRUE(apply_until_step(c_path("c.jnl"), on, 0, &finished, &steps));
    ASSERT_TRUE(finished);
    // C's undo journal is the blank, cut to its records.
    ASSERT_EQ(blank_count(), 0u);
    EXPECT_FALSE(any_of_in(collected_ids(), a_ids));
    manager.reset();
    for (const uint64_t n : spread(steps)) {
      SCOPED_TRACE("ended after " + kind + " " + std::to_string(n) + " of " + std::to_string(steps));
      save(true);
      ASSERT_TRUE(apply_until_step(c_path("c.jnl"), on, n, &finished, &steps));
      EXPECT_FALSE(finished);
      expect_nothing_of_a();
    }
  }
}

}  // namespace
}  // namespace executor_test
