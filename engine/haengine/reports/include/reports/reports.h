// Readers of a finished report file. Each takes the report's path and gives
// false, after an error trace, when the file is not a report they can read;
// the metadata's offsets are checked against the file's size before use.
//
//   bool changed;
//   reports_n::get_report_changed_message("/srv/reports/report_4.xml", changed);
//   reports_n::split_report("/srv/reports/report_4.xml", 1 << 20);   // report_4.xml.1.xml, ...
#pragma once
#include <cstdint>
#include <string>

namespace reports_n {

struct metadata_s {
  int64_t data_offset = -1;
  int64_t data_size = -1;
  int64_t tbc = -1;
  uint32_t rep_records = 0;
};

// The metadata block from the last 1024 bytes of the file.
bool read_metadata(const char* path, metadata_s& meta);
bool get_report_changed_message(const char* path, bool& changed);
bool create_report_summary(const char* path, const char* summary_path);
// Parts "<path>.<n>.xml" of at most about largest bytes each; parts is the count written.
bool split_report(const char* path, uint64_t largest, uint32_t* parts = nullptr);

}  // namespace reports_n
