// Detail items written per second through the report writer against fprintf
// of the same lines into a file, in one run.
//
//   haereports_bench              200000 items
//   REPORT_BENCH_ITEMS=2000000 haereports_bench
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "reports/report_base.h"
#include "reports/xml_report.h"

namespace {

// Measured on the steady clock, so a change of the wall clock during the run does not distort
// either rate.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const char* n_text = std::getenv("REPORT_BENCH_ITEMS");
  const uint64_t n = n_text && *n_text ? std::strtoull(n_text, nullptr, 10) : 200000;
  // A writable array, since mkdtemp puts the generated name over the X characters in place.
  char dir[] = "/tmp/report_bench_XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  std::vector<std::string> names;
  // Built before either timer starts, so making the names is charged to neither side. Item 40 gets
  // "dir_3/file_40", and past 1000 items the names repeat.
  for (uint64_t i = 0; i < 1000; ++i) names.push_back("dir_" + std::to_string(i % 37) + "/file_" + std::to_string(i));

  report_conf_s conf;
  conf.scenario_id = 1;
  conf.hosts[1] = {"h1", 0, {"C:/data"}};
  // The owner keeps the pointer to conf, not a copy, so conf is declared first and outlives it.
  report_base_c owner(&conf, 1, dir, 1700000000, report_base_c::kind_replication);
  journal_xml_report_c report(&owner);
  const std::string xml_path = std::string(dir) + "/report.xml";
  // The span takes in opening, header, summary and close, so output the writer still holds back
  // after the last item is paid for too.
  auto start = std::chrono::steady_clock::now();
  report.initialize(xml_path.c_str());
  report.print_header(1700000000);
  for (uint64_t i = 0; i < n; ++i)
    report.print_detail(3, 0, names[i % names.size()].c_str(), int64_t(1700000000 + i), int64_t(i), nullptr);
  int64_t finish = 0;
  report.print_summary(&finish, 0, {}, {});
  report.close();
  const double xml_s = seconds_since(start);

  const std::string plain_path = std::string(dir) + "/plain.xml";
  start = std::chrono::steady_clock::now();
  FILE* f = std::fopen(plain_path.c_str(), "w");
  if (!f) return 1;
  for (uint64_t i = 0; i < n; ++i) {
    const time_t t = time_t(1700000000 + i);
    struct tm local {};
    localtime_r(&t, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    std::fprintf(f,
                 "\t\t\t\t\t<item event=\"File modified\" event_time=\"%s\">\r\n\t\t\t\t\t\t<bytes>%" PRIu64
                 "</bytes>\r\n\t\t\t\t\t\t<filepath>C:/data/%s</filepath>\r\n\t\t\t\t\t</item>\r\n",
                 when, i, names[i % names.size()].c_str());
  }
  // Closed before the clock is read, because stdio may hold the last items in its buffer until
  // then.
  std::fclose(f);
  const double plain_s = seconds_since(start);

  // The ratio is fprintf's time over the writer's: 2 s against 4 s prints 0.50, and above 1 the
  // report writer is the faster one.
  std::printf("items %" PRIu64 "\nreport writer: %.0f items/s\nfprintf:       %.0f items/s\nratio:         %.2f\n", n,
              double(n) / xml_s, double(n) / plain_s, plain_s / xml_s);
  const std::string clean = std::string("rm -rf '") + dir + "'";
  return std::system(clean.c_str()) == 0 ? 0 : 1;
}
