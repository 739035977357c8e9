// The record of an assured-recovery test: a header from the scenario
// configuration and a tree of steps with their parameters, result data and
// times, rendered as the "ar_report" XML document or as an HTML page, and
// saved into the task's spool for the notifier to file (report kind 4).
//
//   rep_backup_report_c report(true, conf, 2);
//   report.start_time = now;
//   auto* step = report.add_step("Stopping database", true);
//   step->add_result_data("drive", "C:\\"); step->add_result_data("id", "{...}");
//   std::string path;
//   if (report.save(spool_dir, &path)) file_it(path);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class scenario_conf_c;
class utl_stream_c;
class xml_item_c;

class rep_backup_report_c {
 public:
  class step_c {
   public:
    explicit step_c(const char* name);
    virtual ~step_c();
    step_c(const step_c&) = delete;
    step_c& operator=(const step_c&) = delete;

    step_c* add_step(const char* name) { return add_step(name, false); }
    step_c* add_step(const char* name, bool result);
    void add_param(const char* text);
    // Nothing when either is null.
    void add_result_data(const char* name, const char* value);
    void clear();
    bool to_xml(xml_item_c* item) const;
    void to_html(std::string& out, bool indent) const;

    std::string name;
    std::vector<std::string> params;
    std::vector<std::string> result_data;  // name, value, name, value ...
    bool result = false;
    int64_t time = 0;  // seconds since 1970; 0: none shown
    std::vector<std::unique_ptr<step_c>> sub_steps;
    bool inline_result = true;
    bool paragraph = false;
  };

  rep_backup_report_c(bool is_auto, scenario_conf_c* conf, uint64_t replica_index);
  virtual ~rep_backup_report_c();
  rep_backup_report_c(const rep_backup_report_c&) = delete;
  rep_backup_report_c& operator=(const rep_backup_report_c&) = delete;

  step_c* add_step(const char* name) { return add_step(name, false); }
  step_c* add_step(const char* name, bool result);
  void clear();
  // Fills the "ar_report" root; false for a null root.
  bool to_xml(xml_item_c* root) const;
  void to_html(std::string& out) const;
  // Writes the report into dir as "ar_report_<n>.html" when "ARReportFormat"
  // is "html" (any case), else "ar_report_<n>.xml"; path gets the file name.
  // False, traced, when the file cannot be written.
  bool save(const std::string& dir, std::string* path) const;

  const std::string& title() const { return _title; }
  bool is_auto;
  int64_t start_time = 0;
  int64_t finish_time = 0;

 private:
  std::string _title;
  uint32_t _scenario_id = 0;
  scenario_conf_c* _conf;
  uint64_t _replica_index;
  std::vector<std::unique_ptr<step_c>> _steps;
};

// Files a saved report with the notifier: report kind 4, "ReportResult" 1
// when the test succeeded, else 2.
void file_ar_report(int32_t scenario_id, uint64_t host_index, const std::string& path, bool succeeded);
