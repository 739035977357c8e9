// The cost of undo information: a journal applied by the replica journal
// manager with undo journals and without, and the rewind of it, against
// pwrite of the same bytes to the same files in the same run:
//   small: 20 000 writes of 4 KiB over 500 files;
//   large: 256 MiB in 1 MiB writes to one file (UNDO_BENCH_LARGE_MB to change);
//   files: 5 000 new files of 4 KiB each.
// with_undo keeps the history of applied events beside the undo journals;
// undo_only the undo journals alone.
// Each figure is printed after the table as a ratio of its pwrite baseline.
//
//   hajournal_undo_bench [--benchmark_filter=small]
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

#include "executor_world.h"
#include "journal/journal_header.h"
#include "journal/journal_writer.h"
#include "journal_exec/journal_manager.h"
#include "platform/host_root.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_value.h"
#include "utl/root_dir.h"

namespace {

namespace fs = std::filesystem;

// One workload: writes go round robin over the files, so each file gets writes / files of them,
// one after another from offset 0. The small shape gives 20000 / 500 = 40 writes a file, 160 KiB
// each.
struct shape_s {
  uint64_t writes;
  uint32_t size;
  uint32_t files;
  bool create;
};

// The journals are written once from these numbers, while the replica reset, the pwrite baseline
// and the byte counts ask again later, so the answer must stay the same for the whole process.
// Values other than 0 and 1 give the files shape.
shape_s shape_of(int64_t which) {
  if (which == 0) return {20000, 4096, 500, false};
  if (which == 1) {
    const char* mb = std::getenv("UNDO_BENCH_LARGE_MB");
    return {mb && *mb ? std::strtoull(mb, nullptr, 10) : 256, 1u << 20, 1, false};
  }
  return {5000, 4096, 5000, true};
}

struct world_s : executor_world_s {
  world_s() : executor_world_s("undo_bench", {"D:/data"}) {
    plat::make_dirs(dir + "/drives/D/data");
    plat::make_dirs(dir + "/drives/C");
    plat::make_dirs(dir + "/plain");
    conf->set_host_data(3, 2, vkf_value_c("25000"));
    conf->set_host_data(8, 2, vkf_value_c("C:/spool"));
    conf->set_host_data(10, 2, vkf_value_c("0"));
    // All three journals are made here, whatever the filter selects, and each benchmark replays
    // them unchanged.
    for (int64_t s = 0; s < 3; ++s) write_journal(s);
  }
  std::string journal(int64_t shape) const { return dir + "/drives/C/j" + std::to_string(shape) + ".jnl"; }
  void write_journal(int64_t which) {
    const shape_s s = shape_of(which);
    std::vector<unsigned char> data(s.size, 'j');
    journal_writer_c w;
    if (!w.open(journal(which).c_str(), 1700000000, 0)) std::abort();
    uint64_t id = 0;
    for (uint64_t i = 0; i < s.writes; ++i) {
      // The file is i modulo files and the offset grows by one write size per full pass: in the
      // small shape, write 501 goes to f1 at offset (501 / 500) * 4096 = 4096.
      const uint32_t f = static_cast<uint32_t>(i % s.files);
      const std::string name = "/f" + std::to_string(f);
      // The create goes ahead of the write it serves, with the lower id: f0 takes ids 1 and 2, f1
      // takes 3 and 4.
      if (s.create) {
        create_event_c c;
        c.type = 0;
        c.event_id = ++id;
        c.set_name(name.c_str());
        c.mode = 0x2 | 0x800 | 0x1000;
        if (!w.append(&c)) std::abort();
      }
      write_event_c e;
      e.type = 2;
      e.event_id = ++id;
      e.set_name(name.c_str());
      e.write_offset = (i / s.files) * s.size;
      e.data = data.data();
      e.data_length = e.written_size = s.size;
      if (!w.append(&e)) std::abort();
    }
    w.close();
  }
  // The replica's files as they are before each run: written once over.
  void reset_replica(int64_t which) {
    const shape_s s = shape_of(which);
    std::error_code ec;
    fs::remove_all(dir + "/drives/D/data", ec);
    // The spool directory set in the constructor goes too, so that nothing an earlier run left
    // there is carried into the next one.
    fs::remove_all(dir + "/drives/C/spool", ec);
    plat::make_dirs(dir + "/drives/D/data");
    // The journal of this shape creates its files itself, so the directory stays empty.
    if (s.create) return;
    std::vector<char> old(s.size, 'o');
    for (uint32_t f = 0; f < s.files; ++f) {
      std::ofstream out(dir + "/drives/D/data/f" + std::to_string(f), std::ios::binary);
      // Each file is filled to the full length the journal will write, so the journal's writes
      // replace existing bytes instead of extending the file.
      for (uint64_t n = 0; n < s.writes / s.files; ++n) out.write(old.data(), static_cast<std::streamsize>(old.size()));
    }
  }
};

world_s& world() {
  static world_s w;
  return w;
}

// undo: "DataRewind" on, which keeps the history of applied events too
// unless history is false.
void apply(benchmark::State& state, bool undo, bool history = true) {
  const int64_t which = state.range(0);
  // The configuration is shared by all benchmarks and keeps its last value, so each sets this row
  // before it builds a manager.
  world().conf->set_host_data(29, 2, vkf_value_c(undo ? "True" : "False"));
  const shape_s s = shape_of(which);
  for (auto _ : state) {
    state.PauseTiming();
    world().reset_replica(which);
    journal_manager_c m(world().conf.get(), 2, nullptr);
    // This has to come before the journal is executed, or its events would be applied with the
    // history still attached.
    if (!history) m.set_history_manager(nullptr);
    // The reset and the manager's construction are left out of the time. The manager's destruction
    // at the end of the loop body is in it, as the timer is running again.
    state.ResumeTiming();
    if (!m.execute_journal(world().journal(which).c_str(), false)) state.SkipWithError("journal failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.writes * s.size));
}

// Undo is switched on and the journal applied with the timer paused, so the figure covers the
// rewind and the manager's destruction, not the apply.
void rewind(benchmark::State& state) {
  const int64_t which = state.range(0);
  world().conf->set_host_data(29, 2, vkf_value_c("True"));
  const shape_s s = shape_of(which);
  for (auto _ : state) {
    state.PauseTiming();
    world().reset_replica(which);
    journal_manager_c m(world().conf.get(), 2, nullptr);
    if (!m.execute_journal(world().journal(which).c_str(), false)) state.SkipWithError("journal failed");
    state.ResumeTiming();
    if (!m.execute_untill(nullptr)) state.SkipWithError("rewind failed");
  }
  // Counts the bytes the journal wrote, as the other benchmarks do, so the rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.writes * s.size));
}

void plain_pwrite(benchmark::State& state) {
  const shape_s s = shape_of(state.range(0));
  std::vector<unsigned char> data(s.size, 'p');
  std::vector<std::string> paths;
  for (uint32_t f = 0; f < s.files; ++f) paths.push_back(world().dir + "/plain/f" + std::to_string(f));
  for (auto _ : state) {
    std::vector<int> fds;
    // All files are open at once, 5000 in the files shape, so the descriptor limit must allow
    // that. A failed open leaves -1 here and shows up as a pwrite failure below. Opening and
    // closing are part of the baseline's time.
    for (const std::string& p : paths) fds.push_back(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    for (uint64_t i = 0; i < s.writes; ++i) {
      const uint32_t f = static_cast<uint32_t>(i % s.files);
      // Same file and offset arithmetic as write_journal. A short write counts as a failure too.
      if (::pwrite(fds[f], data.data(), s.size, static_cast<off_t>((i / s.files) * s.size)) != ssize_t(s.size))
        state.SkipWithError("pwrite failed");
    }
    for (int fd : fds) ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.writes * s.size));
}

void with_undo(benchmark::State& state) { apply(state, true); }
void without_undo(benchmark::State& state) { apply(state, false); }
void undo_only(benchmark::State& state) { apply(state, true, false); }

// The label must be a string literal, as it is joined to the suffix at compile time. The suffixes
// must match the kinds that Finalize looks up, otherwise a ratio silently goes missing.
#define UNDO_SHAPE(n, label)                                                                                  \
  BENCHMARK(plain_pwrite)->Arg(n)->Name(label "/pwrite")->Unit(benchmark::kMillisecond)->Iterations(3);       \
  BENCHMARK(without_undo)->Arg(n)->Name(label "/without_undo")->Unit(benchmark::kMillisecond)->Iterations(3); \
  BENCHMARK(undo_only)->Arg(n)->Name(label "/undo_only")->Unit(benchmark::kMillisecond)->Iterations(3);       \
  BENCHMARK(with_undo)->Arg(n)->Name(label "/with_undo")->Unit(benchmark::kMillisecond)->Iterations(3);       \
  BENCHMARK(rewind)->Arg(n)->Name(label "/rewind")->Unit(benchmark::kMillisecond)->Iterations(3)
UNDO_SHAPE(0, "small");
UNDO_SHAPE(1, "large");
UNDO_SHAPE(2, "files");

// Prints, after the table, each figure as a ratio of its shape's pwrite.
class ratio_reporter_c : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The key is the full name with argument and iteration count, such as
    // small/pwrite/0/iterations:3, and the value is the time per iteration.
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const std::string shape : {"small", "large", "files"}) {
      // Stays 0 when the filter left out this shape's pwrite run, and then no ratio is printed for
      // the shape.
      double base = 0;
      for (const auto& [name, t] : times)
        if (name.rfind(shape + "/pwrite", 0) == 0) base = t;
      for (const char* kind : {"without_undo", "undo_only", "with_undo", "rewind"})
        for (const auto& [name, t] : times)
          if (base > 0 && name.rfind(shape + "/" + kind, 0) == 0)
            std::printf("%s: %s / pwrite = %.2f\n", shape.c_str(), kind, t / base);
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the world up front, so that writing the journals does not fall into the first
  // benchmark's run.
  world();
  ratio_reporter_c reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
