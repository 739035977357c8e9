// Journals applied per second on a replica: 10 000 journals of one 4 KiB
// write each, through the journal executor (ordering by sequence id, the pool
// "JournalExecutor"-like pool of one thread, decompression for the compressed
// run) against journal_manager_c::execute_journal called directly on the same
// plain journals in the same run. Prints each executor figure as a ratio of
// the direct one, and the cost per journal of a run of 100 000 journals
// against one of 1 000 (the cost per journal must not grow with the run;
// EXEC_BENCH_LONG sets the longer run's length).
//
//   hajournalsvc_executor_bench [--benchmark_filter=plain]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "executor_world.h"
#include "journal/journal_event.h"
#include "journal/journal_writer.h"
#include "journal_exec/journal_manager.h"
#include "journal_svc/rep_journal_executor.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "replication/rep_spool.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_value.h"
#include "transport/z_file.h"
#include "transport/z_message.h"
#include "transport/zlib_zk.h"
#include "utl/root_dir.h"
#include "utl/stream.h"
#include "utl/thread_pool.h"

namespace {

// Every figure is per run of this many journals; run_executor can take another count. Only the
// first 10000 journals also exist in compressed form, so a compressed run must not ask for more.
constexpr int journals = 10000;
constexpr int short_run = 1000;
int long_run() {
  // Benchmark registration already calls this before main, and world_s calls it later; the
  // function-local static reads the environment once, so both get the same length. Text that is
  // not a number, or a value of 1000 or less, falls back to 100000, which keeps the long run
  // longer than the short one.
  static const int n = [] {
    const char* v = std::getenv("EXEC_BENCH_LONG");
    return v && std::atoi(v) > short_run ? std::atoi(v) : 100000;
  }();
  return n;
}
constexpr uint32_t write_size = 4096;
constexpr int files = 100;

class owner_c : public rep_journal_executor_c::owner_i {
 public:
  void on_journal_bookmark(bool) override {}
  int32_t sync_type() override { return 3; }
  bool is_critical_error(uint32_t) override { return false; }
};

// Counts applied events, not journals. The two agree here because each prepared journal holds
// exactly one write event. The counter is atomic so that the benchmark thread can poll it while
// the pool's thread applies.
class counter_c : public journal_observer_c {
 public:
  void update_on_success(journal_event_c*, uint64_t) override { applied.fetch_add(1); }
  std::atomic<int> applied{0};
};

// Prepares all input once, before anything is timed: empty target files, the plain journals and
// the compressed copies. A failed step aborts, since a missing journal would make the figures
// meaningless.
struct world_s : executor_world_s {
  world_s() : executor_world_s("journal_executor_bench", {"D:/data"}) {
    for (const char* d : {"/drives/C/spool", "/drives/D/data", "/plain", "/packed"})
      std::filesystem::create_directories(dir + d);
    const std::string data(write_size, 'j');
    for (int f = 0; f < files; ++f) std::ofstream(dir + "/drives/D/data/f" + std::to_string(f)) << "";
    // The longer of the two counts decides how many plain journals exist, so that each run finds
    // its input even when EXEC_BENCH_LONG is below 10000.
    for (int i = 0; i < std::max(journals, long_run()); ++i) {
      const std::string plain = dir + "/plain/" + std::to_string(i) + ".jnl";
      journal_writer_c w;
      write_event_c e;
      e.clear();
      e.type = 2;
      e.event_id = uint64_t(i) + 1;
      e.root_index = 0;
      const std::string name = "/f" + std::to_string(i % files);
      e.set_name(name.c_str());
      // Journals go round the files, and each full round moves one block further. Journal 250
      // writes /f50 at offset 8192 (250 / 100 = 2 blocks), so in order each file grows without
      // gaps.
      e.write_offset = uint64_t(i / files) * write_size;
      e.data = reinterpret_cast<const unsigned char*>(data.data());
      e.data_length = e.written_size = write_size;
      if (!w.open(plain.c_str(), 1700000000, 0) || !w.append(&e) || !w.close()) std::abort();
      if (i >= journals) continue;
      utl_stream_c packed;
      const std::string target = dir + "/packed/" + std::to_string(i) + ".jnl.zkgz";
      packed << target.c_str();
      zlib_zk_c zk;
      if (!zk.compress(plain.c_str(), &packed)) std::abort();
    }
  }
};

world_s& world() {
  static world_s w;
  return w;
}

// The baseline: one manager applies the plain journals in order on the calling thread, with no
// spool, pool or decompression in between.
void direct(benchmark::State& state) {
  world_s& w = world();
  for (auto _ : state) {
    journal_manager_c m(w.conf.get(), 2, nullptr);
    for (int i = 0; i < journals; ++i)
      if (!m.execute_journal((w.dir + "/plain/" + std::to_string(i) + ".jnl").c_str(), false))
        state.SkipWithError("journal failed");
  }
  state.SetItemsProcessed(state.iterations() * journals);
}

// Spool copies (hard links) of the prepared journals, made outside the timing.
std::vector<std::string> spool_copies(bool compressed, int count = journals) {
  world_s& w = world();
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const std::string from = compressed ? w.dir + "/packed/" + std::to_string(i) + ".jnl.zkgz"
                                        : w.dir + "/plain/" + std::to_string(i) + ".jnl";
    const std::string to = w.dir + "/drives/C/spool/" + std::to_string(i) + (compressed ? ".jnl.zkgz" : ".jnl");
    // A link costs no data copy, and removing the spool name leaves the prepared journal in place
    // for later runs. link refuses a name that exists, so the spool must be empty of these names
    // when a run starts.
    if (::link(from.c_str(), to.c_str()) != 0) std::abort();
    out.push_back("C:/spool/" + std::to_string(i) + (compressed ? ".jnl.zkgz" : ".jnl"));
  }
  return out;
}

// count journals through the executor, timed from the first one handed over
// until the observer counted the last one applied.
void run_executor(benchmark::State& state, bool compressed, int count) {
  world_s& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> names = spool_copies(compressed, count);
    rep_spool_c spool(w.conf.get(), 2, "C:/spool", nullptr);
    thread_pool_c pool("JournalExecutorBench", 1);
    pool.run();
    auto* counter = new counter_c;
    // Declared after the spool and the pool, so it is destroyed before them, while the pool it was
    // given still exists.
    rep_journal_executor_c ex(nullptr, std::make_unique<owner_c>(), w.conf.get(), 2, nullptr, nullptr, &pool);
    ex.add_and_manage_observer(counter);
    state.ResumeTiming();
    // The measured time covers building each message, adding it to the spool and handing it over,
    // as well as the wait until count events are reported applied. The wait polls, so it can
    // overshoot the last journal by a sleep of 200 microseconds or slightly more.
    for (int i = 0; i < count; ++i) {
      z_file_c message(zft_journal, names[size_t(i)].c_str(), 'A', 0);
      message.set_compr(compressed ? z_file_c::compr_package : z_file_c::compr_none);
      // Sequence ids start at 1 and rise without gaps in the order of handing over, which is the
      // order the executor sorts by.
      message.data()->add_generic_value("journal_sequence_id", static_cast<unsigned long long>(i + 1));
      ex.add_new_journal(spool.add_z_file_to_spool(message, 1));
    }
    while (counter->applied.load() < count) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    ex.clear(false, true);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void through_executor(benchmark::State& state) { run_executor(state, state.range(0) != 0, journals); }

// Runs of two lengths, plain: the figure that matters is the cost per journal.
void run_length(benchmark::State& state) { run_executor(state, false, static_cast<int>(state.range(0))); }

// One iteration is one whole run, so each reported time is the milliseconds for all its journals.
// The ratios rely on all five benchmarks using the same unit.
BENCHMARK(direct)->Name("direct/execute_journal")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(through_executor)->Arg(0)->Name("executor/plain")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(through_executor)->Arg(1)->Name("executor/compressed")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(run_length)->Arg(short_run)->Name("length/short")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(run_length)->Apply([](benchmark::internal::Benchmark* b) { b->Arg(long_run()); })
    ->Name("length/long")->Unit(benchmark::kMillisecond)->Iterations(1);

// Collects times as benchmarks finish and prints the comparisons at the end, when both sides of
// each ratio are known.
class ratio_reporter_c : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      // Milliseconds per journal of a length run (its argument is its length).
      const std::string name = r.benchmark_name();
      if (name.rfind("length/", 0) == 0) {
        // The search starts behind "length/". For "length/short/1000/iterations:1" it finds the
        // slash at 12, atof reads 1000 and stops at the next slash, and the key becomes
        // "length/short", which Finalize looks up.
        const size_t at = name.find('/', 7);
        const double n = at == std::string::npos ? 0 : std::atof(name.c_str() + at + 1);
        if (n > 0) per_journal[name.substr(0, at)] = {n, r.GetAdjustedRealTime() / n};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Stays 0 when a filter leaves out the direct run, and then no ratio is printed. With 400 ms
    // direct and 600 ms through the executor the line shows 1.50.
    double base = 0;
    for (const auto& [name, t] : times)
      if (name.rfind("direct/", 0) == 0) base = t;
    for (const auto& [name, t] : times)
      if (base > 0 && name.rfind("executor/", 0) == 0)
        std::printf("%s / direct = %.2f\n", name.c_str(), t / base);
    // Needs both length runs. 1000 journals in 50 ms and 100000 in 5500 ms give 0.0500 and 0.0550
    // ms per journal, a ratio of 1.10. The limit is only printed; the exit code does not depend on
    // it.
    const auto s = per_journal.find("length/short"), l = per_journal.find("length/long");
    if (s != per_journal.end() && l != per_journal.end() && s->second.second > 0)
      std::printf("per journal: %.0f journals %.4f ms, %.0f journals %.4f ms, ratio %.2f (at most 1.2)\n",
                  s->second.first, s->second.second, l->second.first, l->second.second,
                  l->second.second / s->second.second);
  }
  std::map<std::string, double> times;
  std::map<std::string, std::pair<double, double>> per_journal;  // length, ms per journal
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the journals now, so that the first benchmark to call world() does not have their
  // preparation in its time.
  world();
  ratio_reporter_c reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
