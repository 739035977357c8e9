// The writer of the engine's one report layout: declaration, style sheet,
// root with its schema, the header, the detail items inside "data", the
// summary, and after the root's end tag a metadata comment that locates the
// items, so readers can cut them out or split a report without parsing it.
//
//   sync_xml_report_c w(&owner, report_base_c::kind_synchronization);
//   w.initialize(owner.report_path.c_str());
//   w.print_header();
//   w.print_detail(3, 0, "dir/f", mtime, 512, nullptr);
//   w.print_summary(counters);
//   w._close_report();
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "reports/report_base.h"
#include "utl/xml_writer.h"

class report_base_c;

// The text writer a report embeds: the XML writer as it is.
class report_xml_writer_c : public xml_writer_c {};

class xml_report_c {
 public:
  // Detail code that writes no item.
  static constexpr uint32_t no_item = 15;

  xml_report_c(report_base_c* owner, int32_t kind);
  virtual ~xml_report_c();
  xml_report_c(const xml_report_c&) = delete;
  xml_report_c& operator=(const xml_report_c&) = delete;

  bool initialize(const char* path);
  void print_header();
  void print_detail(uint32_t code, uint64_t root, const char* path, int64_t event_time, int64_t bytes,
                    const char* new_path);
  int64_t _close_report_details();
  // Ends the document. False without an open file, or when the file is not
  // whole (a write or its close failed, traced): no report to hand on.
  bool _close_report();
  bool is_open() const { return writer.is_open(); }
  static bool is_xml_accompanied_files(const char* name);
  // Kind names ("Replication", ...), "" for any other index.
  static const char* kind_name(int32_t kind);
  // "%Y-%m-%dT%H:%M:%S" in local time; "" for 0.
  static std::string local_time_text(int64_t t);
  // Joins a root directory path and a relative path as the report items do.
  static std::string full_path(const std::string& root, const char* path);
  static std::string full_second_path(const std::string& root, const char* path);
  // The clock of "start_time", "finish_time" and the report id; tests set their own.
  // The wall clock of its dates (platform/clock.h).
  int64_t now() const;

 protected:
  virtual void _on_add_report_header() {}
  void _print_header(int64_t start);
  void _reset_metadata();

 public:
  report_xml_writer_c writer;
  report_base_c* owner;
  int32_t kind;
  int64_t data_begin = 0;
  int64_t data_end = 0;
  int64_t tbc = -1;
  uint32_t rep_records = 0;

 private:
};

// The figures of one root directory in a replication report's summary.
struct report_dir_sum_s {
  uint64_t replicated_bytes = 0;
  uint64_t changed_files = 0;
  uint64_t removed_files = 0;
  uint64_t renamed_files = 0;
  int64_t last_change = 0;  // 0: none
};

class journal_xml_report_c : public xml_report_c {
 public:
  explicit journal_xml_report_c(report_base_c* owner) : xml_report_c(owner, 1) {}
  void print_header(int64_t start) { _print_header(start); }
  // Period and running figures by root directory index.
  void print_summary(int64_t* finish, int64_t bytes_changed, const std::vector<report_dir_sum_s>& period,
                     const std::vector<report_dir_sum_s>& running);
  bool close() { return _close_report(); }

 protected:
  void _on_add_report_header() override;

 private:
  void _print_sums(const char* tag, const std::vector<report_dir_sum_s>& sums);
};

class sync_xml_report_c : public xml_report_c {
 public:
  using counters_s = sync_counters_s;
  using xml_report_c::xml_report_c;
  void print_summary(const counters_s& c);

  bool compare_all_files = false;
  uint32_t sync_type = 0;

 protected:
  void _on_add_report_header() override;
};
