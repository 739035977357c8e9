// Measuring a shell command with the outside code-coverage tool: a line
// holding the word "codecoverage" starts "<program dir>/codecoverage_tool"
// (arguments: its configuration file and this process's id), waits until the
// tool opens its pipe "<host root>/run/codecoverage.<pid>" (a FIFO), runs the
// command and writes "STOPDEBUG" (UTF-16LE) to the pipe. The XML reports the
// tool leaves in the current directory ("*CodeCoverageReport*") are merged
// into the first one afterwards.
//
//   coverage_run_c run;
//   bool started = run.start();
//   if (!run.wait(out)) return;   // "debugger time out.\n"
//   ... the command ...
//   if (started) run.end(out);    // "debugger detached."
//   merge_coverage_reports(t0);
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

class multi_ascii_write_c;
class xml_tree_c;

// One of the line's blank-separated words is "codecoverage", in any case.
bool is_coverage_line(const char* line);

class coverage_run_c {
 public:
  static constexpr int attempts = 100;
  static constexpr int64_t attempt_ms = 1000;
  static constexpr int64_t pause_ms = 2000;

  coverage_run_c() = default;
  ~coverage_run_c();
  coverage_run_c(const coverage_run_c&) = delete;
  coverage_run_c& operator=(const coverage_run_c&) = delete;

  static std::string tool_path();
  static std::string pipe_path();
  static std::string config_path();
  // True when the tool's process was made.
  bool start();
  // Up to 100 attempts for the pipe, one when the tool's program is missing:
  // "debugger attached.\n" or "debugger time out.\n".
  bool wait(multi_ascii_write_c& out);
  // "STOPDEBUG" to the tool, then the tool's end (bounded) is awaited.
  void end(multi_ascii_write_c& out);

 private:
  bool _try_open();
  void _reap(int64_t limit_ms);

  pid_t _pid = -1;
  int _pipe = -1;
};

// A report or the tool's configuration as text: its leading processing
// instructions (the declaration, the style sheet) passed over.
bool load_coverage_document(const std::string& text, xml_tree_c& out);

// Folds report into base (named base_name): entries by "name", a child's
// "hit" set when either side's child of the same "num" has it; entries only
// the report has are copied with "xmlfile" = base_name. Then every entry of
// base gets "executed". False when either document has no "debugres".
bool merge_coverage_report(xml_tree_c& base, xml_tree_c& report, const std::string& base_name);
// The written form: the declarations, then the document from "<debugres" on.
std::string coverage_report_text(xml_tree_c& doc);
// The reports of the current directory written at or after wall_ms (the
// installed clock's wall time), merged into the first and written out.
void merge_coverage_reports(int64_t wall_ms);
