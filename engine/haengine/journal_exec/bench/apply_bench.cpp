// How fast the replica applies journal writes, against pwrite of the same
// bytes to the same files in the same run:
//   small: 100 000 writes of 4 KiB spread over 1 000 files;
//   large: 1 GiB in 1 MiB writes to one file (APPLY_BENCH_LARGE_MB to change).
// Each pair is printed with the executor's time as a ratio of the baseline's.
//
//   hajournal_apply_bench [--benchmark_filter=small]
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
#include "journal/journal_event.h"
#include "journal_exec/event_executor.h"
#include "platform/host_root.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "utl/root_dir.h"

namespace {

// The replica's files and the baseline's lie under the same temporary directory, so both sides
// write to the same storage.
struct world_s : executor_world_s {
  world_s() : executor_world_s("apply_bench", {"D:/data"}, "D: = drives/D\n") {
    plat::make_dirs(dir + "/drives/D/data");
    plat::make_dirs(dir + "/plain");
  }
};

world_s& world() {
  static world_s w;
  return w;
}

struct shape_s {
  uint64_t writes;
  uint32_t size;
  uint32_t files;
};

// 0 is the small shape and any other value the large one. The variable counts writes of 1 MiB, so
// 256 means 256 MiB; text without leading digits parses as 0 and leaves nothing to write.
shape_s shape_of(int64_t which) {
  if (which == 0) return {100000, 4096, 1000};
  const char* mb = std::getenv("APPLY_BENCH_LARGE_MB");
  const uint64_t n = mb && *mb ? std::strtoull(mb, nullptr, 10) : 1024;
  return {n, 1u << 20, 1};
}

void apply_journal(benchmark::State& state) {
  const shape_s s = shape_of(state.range(0));
  std::vector<unsigned char> data(s.size, 'j');
  std::vector<std::string> names;
  for (uint32_t f = 0; f < s.files; ++f) names.push_back("/f" + std::to_string(f));
  for (auto _ : state) {
    // Made inside the timed loop, as the baseline opens its files there; closing is timed on both
    // sides too.
    event_executor_c ex(world().conf.get(), 2);
    write_event_c e;
    e.type = 2;
    e.root_index = 0;
    e.data = data.data();
    e.data_length = s.size;
    for (uint64_t i = 0; i < s.writes; ++i) {
      const uint32_t f = static_cast<uint32_t>(i % s.files);
      e.set_name(names[f].c_str());
      // Files take turns and each grows in order: in the small shape write 1500 goes to file 500
      // at offset 4096. Each file ends with 100 writes, 400 KiB.
      e.write_offset = (i / s.files) * s.size;
      if (!e.execute(&ex)) state.SkipWithError("write failed");
    }
    ex.close_all_open_files();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.writes * s.size));
}

void plain_pwrite(benchmark::State& state) {
  const shape_s s = shape_of(state.range(0));
  std::vector<unsigned char> data(s.size, 'p');
  std::vector<std::string> paths;
  for (uint32_t f = 0; f < s.files; ++f) paths.push_back(world().dir + "/plain/f" + std::to_string(f));
  for (auto _ : state) {
    std::vector<int> fds;
    // There is no O_TRUNC, so iterations after the first overwrite blocks that exist already.
    for (const std::string& p : paths) fds.push_back(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    for (uint64_t i = 0; i < s.writes; ++i) {
      const uint32_t f = static_cast<uint32_t>(i % s.files);
      // A short write counts as a failure as well, since the bytes reported below assume full
      // ones.
      if (::pwrite(fds[f], data.data(), s.size, static_cast<off_t>((i / s.files) * s.size)) != ssize_t(s.size))
        state.SkipWithError("pwrite failed");
    }
    for (int fd : fds) ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.writes * s.size));
}

BENCHMARK(plain_pwrite)->Arg(0)->Name("small/pwrite")->Unit(benchmark::kMillisecond);
BENCHMARK(apply_journal)->Arg(0)->Name("small/executor")->Unit(benchmark::kMillisecond);
// The large shape runs exactly three times; for the small one the library picks the number of
// iterations.
BENCHMARK(plain_pwrite)->Arg(1)->Name("large/pwrite")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(apply_journal)->Arg(1)->Name("large/executor")->Unit(benchmark::kMillisecond)->Iterations(3);

// Prints, after the table, each executor figure as a ratio of its baseline.
class ratio_reporter_c : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The time is per iteration in the benchmark's own unit. Both halves of a pair use
    // milliseconds, so the unit cancels out in the ratio.
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const std::string shape : {"small", "large"}) {
      double base = 0, ex = 0;
      for (const auto& [name, t] : times) {
        // Matched by prefix because the library appends the argument and settings to the name, as
        // in "large/pwrite/1/iterations:3".
        if (name.rfind(shape + "/pwrite", 0) == 0) base = t;
        if (name.rfind(shape + "/executor", 0) == 0) ex = t;
      }
      // A side left out by the filter stays 0 and its pair prints no ratio, which also avoids a
      // division by zero.
      if (base > 0 && ex > 0) std::printf("%s: executor / pwrite = %.2f\n", shape.c_str(), ex / base);
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the world before the first benchmark, so that its set-up is not counted in a measured
  // time.
  world();
  ratio_reporter_c reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
