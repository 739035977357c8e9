// A line-command shell that doubles as a test harness: thirteen built-in
// commands matched exactly, commands registered as tdx_test_c objects matched
// in any case, batch files, a numbered history, a capture of the last
// command's output in "__$command_output.txt" for "expect", and a summary of
// the recorded results. A program derives its shell, registers its commands
// before main (tdx_test_registrar_ct) and calls go(). Single-threaded.
//
//   class my_shell_c : public shell_c { ... builtin_name / builtin_description ... };
//   static tdx_test_registrar_ct<my_command_c> my_command;
//   my_shell_c shell("mine", nullptr);
//   shell.go();
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "relayconf/ascii_sinks.h"
#include "relayconf/cmd_parser.h"
#include "utl/config.h"

class tdx_test_c {
 public:
  virtual bool run(cmd_parser_c& parser, multi_ascii_write_c& out) = 0;
  virtual ~tdx_test_c() = default;
  virtual const char* group_name() const = 0;
  virtual const char* command_name() const = 0;
  virtual const char* full_name() const = 0;
  // Stored between double quotes.
  virtual const char* help_text() const = 0;
};

class tdx_test_factory_base {
 public:
  virtual tdx_test_c* create() = 0;
  virtual ~tdx_test_factory_base() = default;
};

template <class T>
class tdx_test_factory_impl : public tdx_test_factory_base {
 public:
  tdx_test_c* create() override { return new T; }
};

// The commands in registration order; made on first use, gone at exit.
std::vector<std::unique_ptr<tdx_test_c>>& test_registry();
bool is_registered_test(const char* name);
bool run_registered_test(const char* name, cmd_parser_c& parser, multi_ascii_write_c& out);
// "name help" without the help's surrounding quotes; empty when unknown.
void print_registered_test_help(const char* name, std::string& out_text);
void list_registered_tests(multi_ascii_write_c& out);

template <class T>
struct tdx_test_registrar_ct {
  tdx_test_registrar_ct() {
    tdx_test_factory_impl<T> factory;
    test_registry().emplace_back(factory.create());
  }
};

class shell_c {
 public:
  static constexpr uint32_t builtin_total = 13;
  static constexpr const char* capture_file = "__$command_output.txt";
  enum status_t : uint64_t { st_true = 1, st_false = 2, st_bad_params = 3, st_bad_flags = 4, st_expected = 5 };
  enum size_format_t : int32_t { fmt_decimal = 0, fmt_comma = 1, fmt_float = 2, fmt_units = 3, fmt_current = 4 };

  struct cmd_time_s {
    int64_t wall_ms = 0;
    std::string text;
    uint64_t number = 0;
  };
  struct result_s {
    std::string line;  // as shown
    uint64_t status = 0;
    uint64_t case_number = 0;
  };

  shell_c(const char* name, const char* start_arg);
  virtual ~shell_c();
  shell_c(const shell_c&) = delete;
  shell_c& operator=(const shell_c&) = delete;

  virtual void reserved_hook() {}
  virtual bool print_banner();
  // The line (null: the console line in the parser's reader); the index of
  // the built-in run, else the built-in count.
  virtual uint32_t process_line(const char* line);
  virtual bool run_builtin(uint32_t index);
  virtual const char* builtin_name(uint32_t index) const = 0;
  virtual const char* builtin_description(uint32_t index) const = 0;
  virtual std::string prompt() const;
  virtual void on_batch_end();
  virtual bool setup() { return true; }
  virtual bool teardown() { return true; }
  // How a line is listed, echoed and recorded; the history keeps it as typed.
  virtual std::string shown_line(const std::string& line) const { return line; }

  virtual bool cmd_list();
  virtual bool cmd_quit() { return true; }
  virtual void print_arguments();
  virtual bool cmd_repeat();
  virtual bool cmd_prog();
  virtual bool cmd_info();
  virtual bool cmd_history();
  virtual bool cmd_sleep();
  virtual bool cmd_batch();
  virtual bool cmd_outf();
  virtual bool cmd_sof();
  virtual bool cmd_expect();
  virtual bool cmd_summary();
  virtual bool cmd_exe();

  void go();
  bool _check_name_uniqquness();
  bool open_batch_file(const char* path);
  bool read_console_line();
  void add_history(const std::string& line);
  std::string format_size(uint64_t value, int32_t format) const;
  bool check_either_flag(char& out_flag, bool required, char a, char b);
  bool check_single_flag(char& out_flag, bool required, char a, char b, char c);
  void print_summary(multi_ascii_write_c& out);

  // Console lines come from in (default standard input); not owned.
  void set_console_input(FILE* in) { _input = in; }
  multi_ascii_write_c& output() { return _out; }
  cmd_parser_c& parser() { return _parser; }
  const std::deque<cmd_time_s>& history() const { return _history; }
  const std::vector<result_s>& results() const { return _results; }
  uint64_t history_limit() const { return _history_limit; }
  uint64_t command_counter() const { return _counter; }
  int32_t size_format() const { return _size_format; }
  bool last_result() const { return _last_result; }
  bool batch_open() const { return _batch != nullptr; }

 protected:
  const std::string& name() const { return _name; }

 private:
  struct batch_s;
  int _builtin_index(const std::string& command) const;
  bool _next_batch_line(std::string& line);
  void _close_batch();
  static std::string _time_text(int64_t wall_ms);

  uint64_t _history_limit = 100;
  uint64_t _counter = 1;
  cfg_file_c _cfg;
  uint32_t _builtins = builtin_total;
  cmd_parser_c _parser;
  int64_t _start_mono = 0;
  int64_t _start_wall = 0;
  std::deque<cmd_time_s> _history;
  std::string _name;
  multi_ascii_write_c _out;
  std::unique_ptr<batch_s> _batch;
  int32_t _size_format = fmt_decimal;
  bool _last_result = false;
  multi_ascii_write_c* _capture_owner = nullptr;
  std::vector<result_s> _results;
  uint64_t _case_counter = 1;
  bool _one_shot = false;
  std::string _one_shot_line;
  FILE* _input = stdin;
};

// The thirteen built-ins' names and descriptions, for derived shells.
const char* shell_builtin_name(uint32_t index);
const char* shell_builtin_description(uint32_t index);
