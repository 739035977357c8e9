// A report file from another host, read back: its metadata block, the summary's
// verdict, the copy without items and a split into small parts. Nothing may be
// read or written outside the report and its own parts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "reports/reports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/report_reader_XXXXXX";
    if (!::mkdtemp(&t[0])) std::abort();
    return t;
  }();
  const std::string path = dir + "/report_1.xml";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  reports_n::metadata_s meta;
  reports_n::read_metadata(path.c_str(), meta);
  bool changed = false;
  reports_n::get_report_changed_message(path.c_str(), changed);
  const std::string summary = dir + "/summary.xml";
  if (reports_n::create_report_summary(path.c_str(), summary.c_str()) &&
      std::filesystem::file_size(summary) > size)
    __builtin_trap();
  uint32_t parts = 0;
  reports_n::split_report(path.c_str(), 512, &parts);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path() != path) std::filesystem::remove(e.path(), ec);
  std::filesystem::remove(path, ec);
  return 0;
}
