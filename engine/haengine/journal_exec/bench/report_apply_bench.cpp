// What the replication report costs the replica: the same journals (about
// 10 000 records: creates, 4 KiB writes, closes and renames over 300 files in
// 10 directories, 100 records a journal) applied through the journal manager
// on a fresh replica root without a report, with the summary report and with
// the detailed one ("ReplReportDetailed"). The cases alternate, round after
// round, and the ratios of each round are printed with their median; the
// replica's last file is checked after each pass.
//
//   hajournal_report_bench                       5 rounds
//   REPORT_BENCH_ROUNDS=9 hajournal_report_bench
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "journal_exec/journal_report.h"
#include "journal_exec/journal_stats.h"
#include "platform/host_root.h"
#include "round_ratios.h"

namespace {

constexpr int dirs = 10;
constexpr int files = 300;
constexpr int rounds_per_file = 10;  // two writes and a close each
constexpr int records_per_journal = 100;
constexpr uint32_t write_size = 4096;
constexpr uint64_t base_time = 1700000000;

enum case_e { none = 0, summary = 1, detailed = 2 };
const char* const case_names[] = {"none", "summary", "detailed"};

struct world_s : executor_world_s {
  world_s() : executor_world_s("report_apply_bench", {"D:/data"}, "D: = drives/D\n") {
    std::filesystem::create_directories(dir + "/journals");
    std::filesystem::create_directories(dir + "/reports");
    facts.scenario_id = 1;
    facts.hosts[1] = {"h1", 0, {"D:/data"}};
    facts.hosts[2] = {"h2", 1, {"D:/data"}};
    _write_journals();
  }

  void fresh_root() {
    std::filesystem::remove_all(dir + "/drives/D/data");
    std::filesystem::create_directories(dir + "/drives/D/data");
  }

  std::vector<std::string> journals;
  uint64_t records = 0;
  std::string last_file;
  uintmax_t last_file_size = uintmax_t(2) * rounds_per_file * write_size;
  report_conf_s facts;

 private:
  std::string dir_of(int f) { return "/d" + std::to_string(f % dirs); }
  std::string file_of(int f) { return dir_of(f) + "/f" + std::to_string(f); }

  void _write_journals() {
    const std::string data(write_size, 'r');
    std::vector<std::unique_ptr<journal_event_c>> events;
    auto add = [&](journal_event_c* e, uint8_t type, const std::string& name) {
      e->clear();
      e->type = type;
      e->event_id = events.size() + 1;
      e->root_index = 0;
      e->time = base_time + events.size();
      e->set_name(name.c_str());
      events.emplace_back(e);
    };
    for (int d = 0; d < dirs; ++d) {
      auto* e = new create_event_c;
      add(e, jtype::create, dir_of(d));
      e->mode = 0xB7801;
    }
    for (int f = 0; f < files; ++f) {
      auto* e = new create_event_c;
      add(e, jtype::create, file_of(f));
      e->mode = 0x2;
    }
    for (int r = 0; r < rounds_per_file; ++r)
      for (int f = 0; f < files; ++f) {
        for (int half = 0; half < 2; ++half) {
          auto* e = new write_event_c;
          add(e, jtype::write, file_of(f));
          e->write_offset = uint64_t(2 * r + half) * write_size;
          e->data = reinterpret_cast<const unsigned char*>(data.data());
          e->data_length = e->written_size = write_size;
        }
        add(new close_event_c, jtype::close, file_of(f));
      }
    for (int f = 0; f < files; ++f) {
      auto* e = new rename_event_c;
      add(e, jtype::rename, file_of(f));
      e->set_second_name((file_of(f) + ".done").c_str(), 0);
    }
    last_file = file_of(files - 1) + ".done";
    records = events.size();
    for (size_t first = 0; first < events.size(); first += records_per_journal) {
      const std::string path = dir + "/journals/" + std::to_string(journals.size()) + ".jnl";
      journal_writer_c w;
      if (!w.open(path.c_str(), base_time, 0)) std::abort();
      for (size_t i = first; i < std::min(events.size(), first + records_per_journal); ++i)
        if (!w.append(events[i].get())) std::abort();
      if (!w.close()) std::abort();
      journals.push_back(path);
    }
  }
};

world_s& world() {
  static world_s w;
  return w;
}

void apply(benchmark::State& state) {
  world_s& w = world();
  const auto which = static_cast<case_e>(state.range(0));
  uintmax_t report_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.fresh_root();
    base_journal_stats_c scenario_stats{1};
    std::unique_ptr<journal_report_c> report;
    state.ResumeTiming();
    journal_manager_c m(w.conf.get(), 2, nullptr);
    if (which != none) {
      report = std::make_unique<journal_report_c>(&w.facts, 2, &scenario_stats, w.dir + "/reports",
                                                  int64_t(base_time), 1);
      if (!report->init(which == detailed)) state.SkipWithError("report init failed");
      m.executor()->add_observer(report->observer());
    }
    for (const std::string& j : w.journals)
      if (!m.execute_journal(j.c_str(), false)) state.SkipWithError("journal failed");
    m.executor()->close_all_open_files();
    std::string closed;
    if (report) report->rotate(closed, true);
    state.PauseTiming();
    // Every record applied: the last file holds all its writes under its new name.
    std::error_code ec;
    if (std::filesystem::file_size(w.dir + "/drives/D/data" + w.last_file, ec) != w.last_file_size)
      state.SkipWithError("replica not as the journals left it");
    if (report) {
      report_bytes = std::filesystem::file_size(closed, ec);
      if (ec) state.SkipWithError("no report file");
      std::filesystem::remove(closed, ec);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * w.records));
  state.counters["report_KiB"] = double(report_bytes) / 1024;
  state.counters["journals/s"] =
      benchmark::Counter(double(state.iterations() * w.journals.size()), benchmark::Counter::kIsRate);
}

// Prints, after the table, each round's report figures as ratios of the
// round's run without a report (records per second, with / without).
class ratio_reporter_c : public round_ratios_reporter_c {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("records %llu in %zu journals\n", static_cast<unsigned long long>(world().records),
                world().journals.size());
    for (int c : {summary, detailed})
      print_ratios(std::string(case_names[c]) + " / none (records per second)", case_names[none], case_names[c]);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* rounds_text = std::getenv("REPORT_BENCH_ROUNDS");
  const int rounds = rounds_text && *rounds_text ? std::atoi(rounds_text) : 5;
  world();
  // Odd rounds run the cases the other way round, so that a drift of the
  // machine's speed does not favour one case.
  for (int round = 0; round < rounds; ++round)
    for (int i = 0; i < 3; ++i) {
      const int c = round % 2 ? 2 - i : i;
      benchmark::RegisterBenchmark(("round" + std::to_string(round) + "/" + case_names[c]).c_str(), apply)
          ->Arg(c)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(3);
    }
  ratio_reporter_c reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
