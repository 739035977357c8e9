// What the rewind history costs the replica: the same journals applied through
// the journal manager with "DataRewind" on, once with the history of applied
// events and once with the undo journals alone, in two shapes:
//   writes:  10 000 journals of one 4 KiB write each (over 100 files);
//   creates: 10 journals of 1 000 small files each (create, 1 KiB write, close).
// The cases alternate, round after round (odd rounds the other way round), and
// each round's ratio of journals per second is printed with its median.
//
//   hajournal_history_apply_bench                         5 rounds
//   HISTORY_BENCH_ROUNDS=9 hajournal_history_apply_bench
//   HISTORY_BENCH_JOURNALS=1000 hajournal_history_apply_bench
//   HISTORY_BENCH_JOURNALS=100000 HISTORY_BENCH_KEEP_S=1 HISTORY_BENCH_ROUNDS=1
//     hajournal_history_apply_bench --benchmark_filter=writes/history
//
// Counters first_ms and last_ms: milliseconds per journal over the first and
// the last thousand journals of a run (the shape's whole run when shorter),
// last/first their ratio. HISTORY_BENCH_KEEP_S keeps the undo journals of
// that many seconds (their size is too small for the size limit): past it each
// journal's undo journal removes the oldest and its history, as a long run's
// retention does. HISTORY_BENCH_SERIES=1 prints the cost per journal of each
// thousand to stderr ("<journals> <ms per journal>").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "executor_world.h"
#include "journal/journal_event.h"
#include "journal/journal_event_types.h"
#include "journal/journal_writer.h"
#include "journal_exec/journal_manager.h"
#include "scenario_conf/vkf_value.h"
#include "round_ratios.h"

namespace {

// HISTORY_BENCH_JOURNALS sets another number of one-write journals.
const int write_journals = [] {
  const char* n = std::getenv("HISTORY_BENCH_JOURNALS");
  return n && *n ? std::max(100, std::atoi(n)) : 10000;
}();
// HISTORY_BENCH_SERIES=1 prints each thousand's ms per journal to stderr.
const bool series = [] {
  const char* s = std::getenv("HISTORY_BENCH_SERIES");
  return s && *s == '1';
}();
// HISTORY_BENCH_KEEP_S sets the recovery interval (0: all kept).
const char* const keep_seconds = [] {
  const char* n = std::getenv("HISTORY_BENCH_KEEP_S");
  return n && *n ? n : "0";
}();
constexpr uint64_t base_time = 1700000000;
constexpr int write_files = 100;
constexpr int create_journals = 10;
constexpr int creates_per_journal = 1000;

enum shape_e { writes = 0, creates = 1 };
const char* const shape_names[] = {"writes", "creates"};
enum case_e { undo_only = 0, history = 1 };
const char* const case_names[] = {"undo_only", "history"};

struct world_s : executor_world_s {
  world_s() : executor_world_s("history_apply_bench", {"D:/data"}, "C: = drives/C\nD: = drives/D\n") {
    std::filesystem::create_directories(dir + "/drives/C");
    conf->set_host_data(3, 2, vkf_value_c("25000"));
    conf->set_host_data(8, 2, vkf_value_c("C:/spool"));
    conf->set_host_data(10, 2, vkf_value_c("0"));
    conf->set_host_data(29, 2, vkf_value_c("True"));  // DataRewind
    conf->set_host_data(30, 2, vkf_value_c(keep_seconds));  // ReciveryInterval
    _write_journals();
    // On the disk before the first apply: else the first thousand's syncs wait
    // behind the write-back of the journals just written.
    ::sync();
  }

  void fresh_root() {
    std::error_code ec;
    std::filesystem::remove_all(dir + "/drives/D/data", ec);
    std::filesystem::remove_all(dir + "/drives/C/spool", ec);
    std::filesystem::create_directories(dir + "/drives/D/data");
  }

  std::vector<std::string> journals[2];

 private:
  std::string journal_path(int shape, size_t n) {
    return dir + "/journals/" + shape_names[shape] + std::to_string(n) + ".jnl";
  }

  void _write_journals() {
    std::filesystem::create_directories(dir + "/journals");
    const std::string data(4096, 'h');
    uint64_t id = 0;
    auto name = [](const char* stem, int n) { return std::string("/") + stem + std::to_string(n); };
    auto fill = [&](journal_event_c& e, uint8_t type, const std::string& path) {
      e.clear();
      e.type = type;
      e.event_id = ++id;
      e.time = base_time + id;
      e.set_name(path.c_str());
    };
    for (int j = 0; j < write_journals; ++j) {
      journal_writer_c w;
      const std::string path = journal_path(writes, journals[writes].size());
      if (!w.open(path.c_str(), base_time, 0)) std::abort();
      const int f = j % write_files;
      if (j < write_files) {
        create_event_c c;
        fill(c, jtype::create, name("w", f));
        c.mode = 0x2;
        if (!w.append(&c)) std::abort();
      }
      write_event_c e;
      fill(e, jtype::write, name("w", f));
      e.write_offset = uint64_t(j / write_files) * data.size();
      e.data = reinterpret_cast<const unsigned char*>(data.data());
      e.data_length = e.written_size = static_cast<uint32_t>(data.size());
      if (!w.append(&e) || !w.close()) std::abort();
      journals[writes].push_back(path);
    }
    for (int j = 0; j < create_journals; ++j) {
      journal_writer_c w;
      const std::string path = journal_path(creates, journals[creates].size());
      if (!w.open(path.c_str(), base_time, 0)) std::abort();
      for (int i = 0; i < creates_per_journal; ++i) {
        const std::string file = name("c", j * creates_per_journal + i);
        create_event_c c;
        fill(c, jtype::create, file);
        c.mode = 0x2;
        write_event_c e;
        fill(e, jtype::write, file);
        e.data = reinterpret_cast<const unsigned char*>(data.data());
        e.data_length = e.written_size = 1024;
        close_event_c x;
        fill(x, jtype::close, file);
        if (!w.append(&c) || !w.append(&e) || !w.append(&x)) std::abort();
      }
      if (!w.close()) std::abort();
      journals[creates].push_back(path);
    }
  }
};

world_s& world() {
  static world_s w;
  return w;
}

void apply(benchmark::State& state) {
  world_s& w = world();
  const auto shape = static_cast<shape_e>(state.range(0));
  const auto which = static_cast<case_e>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    w.fresh_root();
    state.ResumeTiming();
    journal_manager_c m(w.conf.get(), 2, nullptr);
    if (which == undo_only) m.set_history_manager(nullptr);
    // The first and the last thousand journals timed apart: a cost that grows
    // with the journals applied shows as a last figure above the first.
    const size_t n = w.journals[shape].size(), slice = std::min<size_t>(1000, n);
    auto since = std::chrono::steady_clock::now(), thousand = since;
    for (size_t i = 0; i < n; ++i) {
      if (i == n - slice) since = std::chrono::steady_clock::now();
      if (!m.execute_journal(w.journals[shape][i].c_str(), false)) state.SkipWithError("journal failed");
      if (series && (i + 1) % 1000 == 0) {
        const auto now = std::chrono::steady_clock::now();
        std::fprintf(stderr, "%zu %.3f\n", i + 1, std::chrono::duration<double, std::milli>(now - thousand).count() / 1000);
        thousand = now;
      }
      const auto per_journal = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count() /
               double(slice);
      };
      if (i + 1 == slice) state.counters["first_ms"] = per_journal();
      if (i + 1 == n) {
        state.counters["last_ms"] = per_journal();
        state.counters["last/first"] = state.counters["last_ms"] / state.counters["first_ms"];
      }
    }
    m.executor()->close_all_open_files();
    state.PauseTiming();
    // Every journal applied: the last file of the shape is there, whole.
    std::error_code ec;
    const std::string last = shape == writes ? "/w" + std::to_string(write_files - 1)
                                             : "/c" + std::to_string(create_journals * creates_per_journal - 1);
    const uintmax_t size = shape == writes ? uintmax_t(write_journals / write_files) * 4096 : 1024;
    if (std::filesystem::file_size(w.dir + "/drives/D/data" + last, ec) != size)
      state.SkipWithError("replica not as the journals left it");
    state.ResumeTiming();
  }
  state.counters["journals/s"] =
      benchmark::Counter(double(state.iterations() * w.journals[shape].size()), benchmark::Counter::kIsRate);
}

// Prints, after the table, each round's history figure as a ratio of the
// round's undo-only run (journals per second, history / undo only).
class ratio_reporter_c : public round_ratios_reporter_c {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int s : {writes, creates})
      print_ratios(std::string(shape_names[s]) + ": history / undo only (journals per second)",
                   std::string(shape_names[s]) + "/" + case_names[undo_only],
                   std::string(shape_names[s]) + "/" + case_names[history]);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* rounds_text = std::getenv("HISTORY_BENCH_ROUNDS");
  const int rounds = rounds_text && *rounds_text ? std::atoi(rounds_text) : 5;
  world();
  // Odd rounds run the cases the other way round, so that a drift of the
  // machine's speed does not favour one case.
  for (int round = 0; round < rounds; ++round)
    for (int s : {writes, creates})
      for (int i = 0; i < 2; ++i) {
        const int c = round % 2 ? 1 - i : i;
        benchmark::RegisterBenchmark(
            ("round" + std::to_string(round) + "/" + shape_names[s] + "/" + case_names[c]).c_str(), apply)
            ->Args({s, c})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
      }
  ratio_reporter_c reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
