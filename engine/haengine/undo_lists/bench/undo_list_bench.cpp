// An undo list of 1 000 000 events (writes, creates and renames over names of
// ten extensions, user events between) filtered by the patterns "*.doc" and
// "*.xls" in mode 2, against a plain loop that matches the file-name part of
// the same names against the same patterns. After the table the filter's time
// is printed as a ratio of the loop's, with the memory the list holds per event.
//
//   haundo_list_bench [--benchmark_filter=filter]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "undo_lists/undo_list.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Has to be a multiple of chunk, here 100 documents of 10000 events, or the last document would
// run into negative numbers.
constexpr int64_t events = 1000000;
constexpr int64_t chunk = 10000;
const char* const extensions[] = {".doc", ".txt", ".xls", ".log", ".tmp", ".dat", ".cfg", ".bak", ".pst", ".ini"};

std::string name_of(int64_t i) {
  return "dir" + std::to_string(i % 97) + "/file" + std::to_string(i % 5003) + extensions[i % 10];
}

// The second field of statm is the resident set in pages; if the file cannot be read, the result
// is 0.
int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

struct world_s {
  world_s() {
    const int64_t before = resident_bytes();
    uint64_t next = 0, newest = 0;
    bool more = true;
    utl_stream_c error;
    // The first call brings no answer and opens the exchange; the later ones pass the same next,
    // more and newest along with a document.
    list.add_events_and_get_new_command(&next, nullptr, &more, error, false, &newest);
    // Newest chunk first, newest event first in each.
    for (int64_t end = events; end > 0; end -= chunk) {
      // Rc is 1 while older chunks follow and 0 in the oldest. The ids count down: the first
      // document holds 1000000 to 990001.
      std::string text = "<a><EvLst Nm=\"" + std::to_string(chunk) + "\" Rc=\"" + (end > chunk ? "1" : "0") +
                         "\" Nr=\"1\" Tn=\"" + std::to_string(events) + "\">";
      for (int64_t i = end - 1; i >= end - chunk; --i) {
        const std::string n = name_of(i), id = std::to_string(i + 1);
        // User events, one in a thousand, are picked first; among the rest, i % 7 makes one in
        // seven a rename, one a create and five writes.
        if (i % 1000 == 999) {
          text += "<ev e=\"9\" i=\"" + id + "\" t=\"5\" r=\"255\" n=\"mark\" j=\"1\" y=\"4\"/>";
        } else if (i % 7 == 3) {
          text += "<ev e=\"6\" i=\"" + id + "\" t=\"5\" r=\"1\" n=\"" + n + "\" sr=\"1\" s=\"" + name_of(i + 1) + "\"/>";
        } else if (i % 7 == 5) {
          text += "<ev e=\"0\" i=\"" + id + "\" t=\"5\" r=\"1\" n=\"" + n + "\" d=\"False\"/>";
        } else {
          text += "<ev e=\"2\" i=\"" + id + "\" t=\"5\" r=\"1\" n=\"" + n + "\" o=\"0\" w=\"4096\"/>";
        }
        // Kept for user events too, so the plain loop goes over exactly a million names.
        names.push_back(n);
      }
      text += "</EvLst></a>";
      xml_tree_ct<xml_item_c> tree;
      if (!tree.load_from_str(text.c_str(), false, true) ||
          !list.add_events_and_get_new_command(&next, tree.root(), &more, error, false, &newest))
        std::abort();
    }
    held_per_event = double(resident_bytes() - before) / double(events);
    list.filter().file_pattern_mode = 2;
    list.filter().add_filter("*.doc");
    list.filter().add_filter("*.xls");
  }
  undo_list_c list{nullptr, 2};
  std::vector<std::string> names;
  double held_per_event = 0;
};

// Built on first use and shared by both benchmarks, which call it ahead of their timed loops. The
// call in main builds it when neither benchmark was selected.
world_s& world() {
  static world_s w;
  return w;
}

// Held in each run's own time unit, milliseconds for both here; the ratio needs the units to
// agree.
std::map<std::string, double> seconds;

void filter(benchmark::State& state) {
  world_s& w = world();
  utl_stream_c error;
  for (auto _ : state)
    if (!w.list.apply_filter(error)) state.SkipWithError(error.c_str());
  state.counters["shown"] = double(w.list.shown_count());
  state.SetItemsProcessed(state.iterations() * events);
}

void plain_loop(benchmark::State& state) {
  world_s& w = world();
  const char* patterns[] = {"*.doc", "*.xls"};
  int64_t matched = 0;
  for (auto _ : state) {
    // Reset on each pass, so that the counter shows the matches of one pass and not a running sum.
    matched = 0;
    for (const std::string& n : w.names) {
      const char* file = path_n::file_from_path(n.c_str());
      for (const char* p : patterns)
        if (utl_n::utf8_regcmp(p, file, false)) {
          ++matched;
          break;
        }
    }
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = double(matched);
  state.SetItemsProcessed(state.iterations() * events);
}

class ratio_reporter_c : public benchmark::ConsoleReporter {
 public:
  // The key is cut at the first slash to the plain name that main looks up; a name without one is
  // kept whole, and a later run under the same key replaces the earlier.
  void ReportRuns(const std::vector<Run>& runs) override {
    // Names carry their settings ("filter/min_time:2.000").
    for (const Run& r : runs) seconds[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(filter)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(plain_loop)->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter_c reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // With only one of them selected there is no ratio, and operator[] would add a 0 for the missing
  // one.
  if (seconds.count("filter") && seconds.count("plain_loop"))
    std::printf("apply_filter / plain loop: %.2f\n", seconds["filter"] / seconds["plain_loop"]);
  std::printf("held per event: %.0f bytes\n", world().held_per_event);
  benchmark::Shutdown();
  return 0;
}
