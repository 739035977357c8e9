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
