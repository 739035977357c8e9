// What on-file-close replication and transactions cost, each against the
// same work without them in the same run:
//   onclose: a file of 1 GiB rewritten in 64 KiB writes into its copy, then
//            replaced at the Close, against the same writes in place
//            (COPY_BENCH_MB changes the size);
//   transactions: 10 000 small transactions (a write and its commit) against
//            the same writes without transaction ids, read from journals.
// Each pair is printed with the ratio of the two times.
//
//   hajournal_copy_replace_bench [--benchmark_filter=onclose]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "journal/journal_event.h"
#include "journal/journal_header.h"
#include "journal/journal_reader.h"
#include "journal/journal_writer.h"
#include "journal_exec/base_journal_manager.h"
#include "journal_exec/event_executor.h"
#include "platform/host_root.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "utl/root_dir.h"

namespace {

constexpr uint32_t piece = 64 * 1024;
constexpr int transactions = 10000;

// Set-up order matters: the host root and the volume map come first, then the process-wide
// environment, then the two configurations, and last the journals, whose C: paths rely on the map.
// The builder is a member because the environment keeps what its configurator() returned.
struct world_s {
  world_s() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/copy_replace_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    plat::set_host_root(dir);
    std::ofstream(dir + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
    plat::make_dirs(dir + "/drives/C");
    plat::make_dirs(dir + "/drives/D/data");
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    builder = std::make_unique<generic_conf_builder_c>();
    scenario_conf_env().generic = builder->configurator();
    for (bool on_close : {false, true}) {
      auto conf = std::make_unique<scenario_conf_c>();
      for (uint64_t h : {uint64_t{1}, uint64_t{2}}) conf->set_root_dir(0, h, root_dir_c("D:/data"));
      if (on_close) conf->set_scenario_data(scenario_row::replication_mode, vkf_value_c("OnFileClose"), true);
      (on_close ? on_close_conf : direct_conf) = std::move(conf);
    }
    const char* mb = std::getenv("COPY_BENCH_MB");
    // The variable is in MiB and the shift makes it bytes: 256 becomes 268435456. A whole number
    // of MiB divides evenly into both the 64 KiB pieces and the 1 MiB blocks used to fill the
    // file.
    size = (mb && *mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
    write_journals();
  }
  ~world_s() {
    // The configurations go before the directory is deleted and before the builder, which is
    // destroyed with the members. The error code overload keeps a failed removal from throwing out
    // of a destructor.
    direct_conf.reset();
    on_close_conf.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The journal with ids holds 20 000 events, the other 10 000. In the first, transaction t has
  // its write at event id 2t - 1 and its commit at 2t, so each commit directly follows the one
  // write it covers.
  void write_journals() {
    const std::string data(512, 't');
    for (bool with_ids : {true, false}) {
      journal_writer_c w;
      w.open(with_ids ? "C:/tx.jnl" : "C:/plain.jnl", 1700000000, journal_header_s::flag_windows);
      uint64_t id = 0;
      for (int t = 1; t <= transactions; ++t) {
        write_event_c e;
        e.clear();
        e.type = 2;
        e.event_id = ++id;
        e.root_index = 0;
        // The writes go round 100 names, f0 to f99, so each file is written 100 times in a
        // journal.
        const std::string name = "t/f" + std::to_string(t % 100);
        e.set_name(name.c_str());
        e.transaction_id = with_ids ? static_cast<uint64_t>(t) : 0;
        e.data = reinterpret_cast<const unsigned char*>(data.data());
        // The event points into data and does not own it, so the string has to outlive the append.
        e.data_length = e.written_size = static_cast<uint32_t>(data.size());
        w.append(&e);
        if (!with_ids) continue;
        transaction_commit_event_c c;
        c.clear();
        c.type = 19;
        c.event_id = ++id;
        c.transaction_id = static_cast<uint64_t>(t);
        w.append(&c);
      }
      w.close();
    }
  }
  std::string dir;
  uint64_t size = 0;
  std::unique_ptr<generic_conf_builder_c> builder;
  std::unique_ptr<scenario_conf_c> direct_conf;
  std::unique_ptr<scenario_conf_c> on_close_conf;
};

world_s& world() {
  static world_s w;
  return w;
}

void rewrite(benchmark::State& state) {
  world_s& w = world();
  const bool on_close = state.range(0) != 0;
  const std::string target = w.dir + "/drives/D/data/big.bin";
  std::vector<unsigned char> data(piece, on_close ? 'c' : 'd');
  for (auto _ : state) {
    // Filling the file is left out of the time. Each iteration starts from a full-size file, so
    // the in-place writes overwrite existing blocks and the copy has a whole original to start
    // from.
    state.PauseTiming();
    {
      const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      std::vector<unsigned char> old(1 << 20, 'o');
      for (uint64_t at = 0; at < w.size; at += old.size()) ::pwrite(fd, old.data(), old.size(), static_cast<off_t>(at));
      ::close(fd);
    }
    state.ResumeTiming();
    event_executor_c ex(on_close ? w.on_close_conf.get() : w.direct_conf.get(), 2);
    write_event_c e;
    e.type = 2;
    e.root_index = 0;
    e.set_name("big.bin");
    e.data = data.data();
    e.data_length = piece;
    // With the default size this makes 16384 writes, which together replace each byte of the file.
    for (uint64_t at = 0; at < w.size; at += piece) {
      e.write_offset = at;
      if (!e.execute(&ex)) state.SkipWithError("write failed");
    }
    // The Close belongs to the timed part: with on-file-close replication the replacement happens
    // here, and leaving it out would hide part of the cost. The in-place case executes it too, so
    // both do the same events.
    close_event_c c("big.bin", 0, 0);
    c.type = 4;
    if (!c.execute(&ex)) state.SkipWithError("close failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.size));
}

void apply(benchmark::State& state) {
  world_s& w = world();
  const bool with_ids = state.range(0) != 0;
  for (auto _ : state) {
    // Executor, manager and reader are new for each iteration, so no open file or held transaction
    // carries over from the one before.
    event_executor_c ex(w.direct_conf.get(), 2);
    base_journal_manager_c m(w.direct_conf.get(), 2);
    standard_journal_reader_c r(with_ids ? "C:/tx.jnl" : "C:/plain.jnl");
    if (!m._execute_journal(&ex, &r, nullptr, nullptr, 0, false)) state.SkipWithError("journal failed");
    // Inside the timed loop, so the cost of closing the files is part of both figures.
    ex.close_all_open_files();
  }
  // Counts writes and not events: commits are left out, so both cases report 10 000 items per
  // iteration and their rates can be compared directly.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * transactions));
}

BENCHMARK(rewrite)->Arg(0)->Name("onclose/in_place")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(rewrite)->Arg(1)->Name("onclose/copy")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(apply)->Arg(0)->Name("transactions/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(apply)->Arg(1)->Name("transactions/held")->Unit(benchmark::kMillisecond);

class ratio_reporter_c : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Each row is a group, its baseline and the case set against it. The leading slash serves the
    // name match and is skipped in print by the + 1.
    const char* pairs[][3] = {{"onclose", "/in_place", "/copy"}, {"transactions", "/plain", "/held"}};
    for (const auto& p : pairs) {
      double base = 0, other = 0;
      for (const auto& [name, t] : times) {
        // A prefix match, since the library adds the argument and any iteration count after the
        // name given.
        if (name.rfind(std::string(p[0]) + p[1], 0) == 0) base = t;
        if (name.rfind(std::string(p[0]) + p[2], 0) == 0) other = t;
      }
      // Above 1 means that the second case is slower: 3000 ms for copy against 2000 ms for
      // in_place prints "onclose: copy / in_place = 1.50".
      if (base > 0 && other > 0) std::printf("%s: %s / %s = %.2f\n", p[0], p[2] + 1, p[1] + 1, other / base);
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The files the journals write exist before either is timed.
  {
    // The first call of world() is here, so building it and writing the journals also happen
    // before timing starts. The block ends the executor, manager and reader before the benchmarks
    // make their own.
    event_executor_c ex(world().direct_conf.get(), 2);
    base_journal_manager_c m(world().direct_conf.get(), 2);
    standard_journal_reader_c r("C:/plain.jnl");
    m._execute_journal(&ex, &r, nullptr, nullptr, 0, false);
    ex.close_all_open_files();
  }
  ratio_reporter_c reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
