// History records against plain file calls of the same bytes, in one run:
//   append: 100 000 records (a name entry and the 45 bytes each) against
//           write calls of the same entries and records;
//   scan:   the 100 000 records scanned through two filters (excluded root
//           directories, a name pattern) against a plain sequential read of
//           the history file and its names;
//   summary: the summary and a first page of 100 bookmarks over 1 000 000
//           records in ten files, against reading "journal_history.sta" whole.
// After the table each history figure is printed as a ratio of its baseline.
//
//   hahistory_bench [--benchmark_filter=scan]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "history/history_file.h"
#include "history/history_querist.h"
#include "history/history_repository.h"
#include "history/journal_mess.h"
#include "platform/byte_order.h"
#include "platform/host_root.h"

namespace {

constexpr uint32_t records = journal_history_file_c::max_records;

struct world_s {
  world_s() {
    char tmpl[] = "/tmp/history_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    plat::set_host_root(dir);
    plat::make_dirs(dir + "/drives/C/h");
    plat::make_dirs(dir + "/plain");
  }
  ~world_s() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

world_s& world() {
  static world_s w;
  return w;
}

std::string name_of(uint32_t i) { return "dir/sub/file" + std::to_string(i) + (i % 2 ? ".tmp" : ".log"); }

// Sequence 0 of C:/h with every record, synced.
void write_history() {
  message_manager_c names("C:/h");
  journal_history_file_c file(0, "C:/h", &names);
  if (!names.create(0) || !file._open(false)) std::abort();
  write_history_event_c r;
  r.type = 2;
  for (uint32_t i = 0; i < records; ++i) {
    r.event_id = i;
    r.time = 1700000000 + i / 100;
    r.root_dir = static_cast<uint16_t>(i % 8);
    r.name.truncate(0);
    r.name << name_of(i).c_str();
    if (!file.append(&r)) std::abort();
  }
  if (!file.sync()) std::abort();
}

void history_append(benchmark::State& state) {
  for (auto _ : state) write_history();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
}

bool history_written() {
  std::error_code ec;
  return std::filesystem::file_size(world().dir + "/drives/C/h/0.his", ec) == uint64_t(records) * 45;
}

void plain_append(benchmark::State& state) {
  const std::string his = world().dir + "/plain/0.his", pn = world().dir + "/plain/0.pn";
  for (auto _ : state) {
    const int h = ::open(his.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int p = ::open(pn.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    unsigned char record[45] = {2};
    std::vector<unsigned char> entry;
    for (uint32_t i = 0; i < records; ++i) {
      const std::string n = name_of(i);
      entry.resize(4 + n.size() + 1);
      be_n::put32(entry.data(), static_cast<uint32_t>(n.size() + 1));
      std::copy(n.begin(), n.end(), entry.begin() + 4);
      entry.back() = 0;
      be_n::put64(record + 3, i);
      if (::write(p, entry.data(), entry.size()) != ssize_t(entry.size()) || ::write(h, record, 45) != 45) std::abort();
    }
    if (::fsync(p) != 0 || ::fsync(h) != 0) std::abort();
    ::close(p);
    ::close(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
}

void history_scan(benchmark::State& state) {
  if (!history_written()) write_history();
  uint64_t kept = 0;
  for (auto _ : state) {
    message_manager_c names("C:/h");
    journal_history_file_c file(0, "C:/h", &names);
    if (!file._open(true) || !names.open(0) || file.count() != records) std::abort();
    undo_filter_c u;
    u.exclude_root_dir(3);
    u.file_pattern_mode = 3;
    u.add_filter("*.tmp");
    history_function_filter_c filters;
    if (!filters.create(&u) || filters.size() != 2) std::abort();
    history_query_progress_s progress;
    progress.reset();
    history_query_result_c result;
    if (!file.filter_records(0, records - 1, &filters, &progress, &result)) std::abort();
    kept = result.count();
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
}

void plain_scan(benchmark::State& state) {
  if (!history_written()) write_history();
  const std::string his = world().dir + "/drives/C/h/0.his", pn = world().dir + "/drives/C/h/0.pn";
  uint64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& f : {his, pn}) {
      const int fd = ::open(f.c_str(), O_RDONLY);
      std::vector<unsigned char> buffer(22500);
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) sum += buffer[0];
      ::close(fd);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
}

// Ten copies of sequence 0 in C:/big with their statistics: 1 000 000
// records, 100 bookmarks in each file's window.
void write_big_history() {
  static bool done = false;
  if (done) return;
  if (!history_written()) write_history();
  const std::string big = world().dir + "/drives/C/big";
  plat::make_dirs(big);
  journal_history_statistic_c stats("C:/big");
  if (!stats._open(false)) std::abort();
  for (uint32_t s = 0; s < 10; ++s) {
    std::error_code ec;
    for (const char* ext : {".his", ".pn"})
      std::filesystem::copy_file(world().dir + "/drives/C/h/0" + ext, big + "/" + std::to_string(s) + ext,
                                 std::filesystem::copy_options::overwrite_existing, ec);
    stats.init(s);
    stats.size = journal_history_statistic_c::record_bytes;
    stats.sequence = s;
    stats.record_count = records;
    for (uint32_t b = 0; b < records; b += 1000) stats.bookmarks.append(b);
    stats.events = stats.bookmarks.count;
    stats.first_time = 1700000000;
    stats.last_time = 1700000000 + records / 100;
    stats.first_event_id = uint64_t(s) * records;
    stats.last_event_id = uint64_t(s) * records + records - 1;
    stats.removed_index.first = 0;
    stats.removed_index.last = records - 1;
    if (!stats._append()) std::abort();
  }
  stats._close();
  done = true;
}

// The summary, then the first page of 100 of its bookmarks.
void history_summary_page(benchmark::State& state) {
  write_big_history();
  journal_history_repository_c repo("C:/big", journal_history_repository_c::query);
  for (auto _ : state) {
    history_summary_s summary;
    if (!repo.get_summary(&summary) || summary.total != uint64_t(records) * 10) std::abort();
    history_function_filter_c filter;
    history_querist_c q(&repo, &filter, false);
    std::vector<std::unique_ptr<journal_history_event_c>> page;
    if (!q.query() || !q.get_records(0, 100, &page) || page.size() != 100) std::abort();
  }
}

void plain_statistics_read(benchmark::State& state) {
  write_big_history();
  const std::string sta = world().dir + "/drives/C/big/journal_history.sta";
  uint64_t sum = 0;
  for (auto _ : state) {
    const int fd = ::open(sta.c_str(), O_RDONLY);
    std::vector<unsigned char> buffer(4096);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) sum += buffer[0];
    ::close(fd);
  }
  benchmark::DoNotOptimize(sum);
}

BENCHMARK(plain_append)->Name("append/write")->Unit(benchmark::kMillisecond);
BENCHMARK(history_append)->Name("append/history")->Unit(benchmark::kMillisecond);
BENCHMARK(plain_scan)->Name("scan/read")->Unit(benchmark::kMillisecond);
BENCHMARK(history_scan)->Name("scan/history")->Unit(benchmark::kMillisecond);
BENCHMARK(plain_statistics_read)->Name("summary/read")->Unit(benchmark::kMillisecond);
BENCHMARK(history_summary_page)->Name("summary/history")->Unit(benchmark::kMillisecond);

// Prints, after the table, each history figure as a ratio of its baseline.
class ratio_reporter_c : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [shape, base_name] : std::map<std::string, std::string>{{"append", "write"}, {"scan", "read"}, {"summary", "read"}}) {
      const double base = times[shape + "/" + base_name], h = times[shape + "/history"];
      if (base > 0 && h > 0)
        std::printf("%s: history / %s = %.2f (%.0f records/s)\n", shape.c_str(), base_name.c_str(), h / base,
                    records / (h / 1000.0));
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();
  ratio_reporter_c reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
