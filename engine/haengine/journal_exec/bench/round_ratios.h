// Benchmarks whose cases alternate round after round: the reporter keeps each
// run's time by its name ("round<i>/<case>") and prints, after the table,
// each round's ratio of one case to another with the median of the rounds.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class round_ratios_reporter_c : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // "<label>: r0 r1 ..., median m", each r the time of "round<i>/<base>" over
  // that of "round<i>/<with>" (a rate of with against base).
  void print_ratios(const std::string& label, const std::string& base, const std::string& with) const {
    std::vector<double> ratios;
    std::string each;
    for (int round = 0;; ++round) {
      const std::string prefix = "round" + std::to_string(round) + "/";
      auto b = times.find(prefix + base);
      auto w = times.find(prefix + with);
      if (b == times.end() || w == times.end()) break;
      ratios.push_back(b->second / w->second);
      char one[16];
      std::snprintf(one, sizeof one, " %.3f", ratios.back());
      each += one;
    }
    std::printf("%s:%s, median %.3f\n", label.c_str(), each.c_str(), median_of(ratios));
  }
  std::map<std::string, double> times;
};
