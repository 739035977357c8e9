// Writes the trace lines of the process into one log file at a time and
// rotates it by size into numbered files (B.log, B.log.1, ... the highest the
// newest), adopting the files of earlier runs found in the log directory.
// Every operation except current_file_name runs under the manager's exclusive lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "str_list.h"

class tr_stream_c;

class logger_c {
 public:
  // When apply_settings opens the file afterwards.
  enum reopen_t { reopen_always, reopen_if_changed };

  logger_c();
  virtual ~logger_c();
  logger_c(const logger_c&) = delete;
  logger_c& operator=(const logger_c&) = delete;

  // Takes the settings, sets the directory (null: keep, or the default when
  // none is set), moves the current file away when the process-id setting or
  // the directory changed, trims, and opens by the rule.
  void apply_settings(bool add_pid, uint64_t size_limit, uint64_t files_to_keep, const char* dir,
                      const char* base_name, bool no_scan, reopen_t rule, tr_stream_c* err);
  // True when the directory changed.
  bool set_directory(const char* dir, const char* base_name, bool no_scan);
  void make_current_name();
  bool open(tr_stream_c* err);
  void write(const char* a, size_t na, const char* b, size_t nb);
  void trim();
  void scan_directory();
  void change_pid(uint32_t pid);
  void close();
  // Closes the file and forgets every setting, directory and file name: the
  // next open starts as in a fresh process.
  void reset();

  const std::string& current_file_name() const { return _current; }
  const std::string& directory() const { return _dir; }
  bool in_use() const { return _in_use; }
  bool is_open() const { return _fd >= 0; }
  uint32_t highest_number() const { return _highest; }
  uint64_t bytes_written() const { return _bytes; }
  str_list_c& rotated_files() { return _rotated; }
  // The directory used when none is set: "log" under the host root.
  static std::string default_directory();

 private:
  bool _move(const std::string& from, const std::string& to);
  void _move_current_away();

  int _fd = -1;
  bool _in_use = false;
  uint32_t _pid;
  bool _add_pid = false;
  uint64_t _size_limit = 5242880;
  uint64_t _files_to_keep = 5;
  uint32_t _highest = 0;
  uint64_t _bytes = 0;
  std::string _base;
  std::string _current;
  std::string _dir;
  str_list_c _rotated;
};
