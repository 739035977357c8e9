// The shell's output: a named collection of text sinks that is itself a
// stream. A text written to it goes to every active sink, so the console can
// be logged to files at once; while capture is on the collection keeps the
// text too. "zk_stdout" names the process's standard output; any other name
// is a file, created afresh (mode 0600, never through a symbolic link).
//
//   multi_ascii_write_c out;
//   out.add_sink("zk_stdout", new sr_ascii_write_c("zk_stdout", true));
//   out.add_file_sink("log.txt");
//   out << "Total cases: " << 2u << "\n";
//
// With the limits armed a write more than 10 s later (the installed clock,
// platform/clock.h) throws sink_limit_error "Time limit is over!", a capture
// past 51200 bytes "Space limit is over!"; the owner that armed them catches.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "utl/ascii_write.h"
#include "utl/stream.h"

struct sink_limit_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class sr_ascii_write_c : public ascii_write_c {
 public:
  sr_ascii_write_c(const char* path, bool console);
  ~sr_ascii_write_c() override;

  bool is_console() const { return _console; }
  bool is_active() const { return _active; }
  void resume() { _active = true; }
  void suspend() { _active = false; }
  const std::string& path() const { return _path; }

 private:
  bool _active = true;
  bool _console = false;
  std::string _path;
};

class multi_ascii_write_c : public zk_stream_c {
 public:
  static constexpr const char* console_name = "zk_stdout";
  static constexpr int64_t time_limit_ms = 10'000;
  static constexpr size_t space_limit = 51'200;

  multi_ascii_write_c() = default;
  explicit multi_ascii_write_c(const char* file_name);
  ~multi_ascii_write_c() override;
  multi_ascii_write_c(const multi_ascii_write_c&) = delete;
  multi_ascii_write_c& operator=(const multi_ascii_write_c&) = delete;

  // Takes the sink on success; false (the caller keeps it) for an empty name,
  // a name taken or a sink already held.
  bool add_sink(const char* name, sr_ascii_write_c* sink);
  // False for an empty name, "zk_stdout", a name taken or a file not opened.
  bool add_file_sink(const char* name);
  // Exact name; the found sink becomes the current one.
  sr_ascii_write_c* find_sink(const char* name);
  // Deletes the current sink (closing its file).
  void remove_current_sink();
  const char* sink_file_name(const char* name);
  size_t sink_count() const { return _sinks.size(); }
  // With a name that sink's flag; without one, capture.
  void set_active(const char* name, bool flag);
  bool is_active(const char* name);
  void set_quote_texts(bool flag);
  void arm_limits(bool on);
  void enable_status(bool off);
  void set_status_interval(int64_t seconds) { _status_interval_s = seconds; }
  bool status_due();
  void write_status(const char* text);

  const utl_stream_c& capture_text() const { return _capture; }
  void clear_capture() { _capture.truncate(0); }

  multi_ascii_write_c& operator<<(unsigned long long value) override;
  multi_ascii_write_c& operator<<(long long value) override;
  multi_ascii_write_c& operator<<(bool value) override;
  multi_ascii_write_c& operator<<(double value) override;
  multi_ascii_write_c& operator<<(unsigned long value) override;
  multi_ascii_write_c& operator<<(unsigned int value) override;
  multi_ascii_write_c& operator<<(unsigned short value) override;
  multi_ascii_write_c& operator<<(long value) override;
  multi_ascii_write_c& operator<<(int value) override;
  multi_ascii_write_c& operator<<(short value) override;
  multi_ascii_write_c& operator<<(char c) override;
  multi_ascii_write_c& operator<<(const utl_stream_c& other) override;
  multi_ascii_write_c& operator<<(const char16_t* text) override;
  multi_ascii_write_c& operator<<(const char* text) override;

 private:
  void _check_limits();
  // quotable: a text as given (numbers never are).
  void _write(const char* text, bool quotable);
  template <class T>
  multi_ascii_write_c& _number(T value);
  std::string _pad_for_line(size_t line_length);

  std::vector<std::pair<std::string, std::unique_ptr<sr_ascii_write_c>>> _sinks;
  size_t _current = SIZE_MAX;
  bool _limits_on = false;
  int64_t _limits_start = 0;  // mono ms
  bool _capture_on = false;
  bool _quote = false;
  utl_stream_c _capture;
  utl_stream_c _line;
  bool _status_on = false;
  int64_t _status_time = 0;  // mono ms
  int64_t _status_interval_s = 1;
  size_t _status_length = 0;
};
