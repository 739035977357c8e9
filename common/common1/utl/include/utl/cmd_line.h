// The command-line parser: one-letter options, each followed by its values.
//
//   prog -p 25000 -c my.cfg   ->  port 25000, cfg path "my.cfg", letters "pc"
//
// "-" with one letter starts an option; the values after it belong to it.
// A lone "-" ends the current option; "-" with more than one letter drops the
// argument and the values after it; "-" with a non-letter ("-5") is a value.
// One process-wide parser is reached through the cmdl_ functions.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mtk/ptr_list.h"
#include "utl/stream.h"

class cfg_value_c;

class cmdl_parser_c {
 public:
  cmdl_parser_c(uint64_t argc, char** argv);
  // errors: malformed arguments are reported there; no_version: "-v" does not
  // print the version and exit; keep_repeats: every occurrence of a letter
  // makes an entry of its own.
  cmdl_parser_c(uint64_t argc, char** argv, zk_stream_c* errors, bool no_version,
                bool keep_repeats);
  virtual ~cmdl_parser_c();
  cmdl_parser_c(const cmdl_parser_c&) = delete;
  cmdl_parser_c& operator=(const cmdl_parser_c&) = delete;

  // Parses from argument first (0 takes the program name) and fills the
  // ready fields.
  void parse(uint64_t first);
  // Letter 0: any option seen.
  bool has_option(char letter) const;
  // Appends arguments (copied) and parses them; false for none.
  bool add_arguments(uint64_t count, const char* const* texts);
  // 0 when a letter outside allowed was seen (null allows all).
  int check_letters(const char* allowed) const;

  uint64_t count() const { return _argc; }
  const char* argument(uint64_t index) const;
  const utl_stream_c& program_name() const { return _program; }
  const utl_stream_c& letters() const { return _letters; }
  const utl_stream_c& cfg_path() const { return _cfg_path; }
  const utl_stream_c& t_text() const { return _t_text; }
  const utl_stream_c& r_text() const { return _r_text; }
  unsigned short port() const { return _port; }
  bool flag_s() const { return _s; }
  bool flag_m() const { return _m; }
  bool flag_d() const { return _d; }
  bool flag_h() const { return _h; }
  // The entries of options that hold values, in order.
  ptr_list_c& options() { return _options; }

 private:
  void _version_request(bool added);

  uint64_t _argc = 0;
  char** _argv = nullptr;
  bool _owned = false;
  utl_stream_c _program;
  utl_stream_c _letters;
  utl_stream_c _cfg_path;
  utl_stream_c _t_text;
  utl_stream_c _r_text;
  bool _s = false, _m = false, _d = false, _h = false;
  unsigned short _port = 0;
  ptr_list_c _options;
  zk_stream_c* _errors = nullptr;
  bool _no_version = false;
  bool _keep_repeats = false;
};

// The process-wide parser; every function gives its empty value before
// cmdl_init and after cmdl_done.
bool cmdl_init(uint64_t argc, char** argv);
void cmdl_done();
bool cmdl_add_arguments(uint64_t count, const char* const* texts);
uint64_t cmdl_count();
const char* cmdl_argument(uint64_t index);
bool cmdl_has_option(char letter);
const char* cmdl_program_name();
const char* cmdl_cfg_path();
const char* cmdl_t_text();
const char* cmdl_r_text();
unsigned short cmdl_port();
bool cmdl_flag_d();
bool cmdl_flag_h();
bool cmdl_flag_s();
bool cmdl_flag_m();
uint64_t cmdl_option_count();
cfg_value_c* cmdl_option_at(uint64_t index);
cfg_value_c* cmdl_find_option(char letter);
// Appends every entry of that letter to list.
void cmdl_collect_options(char letter, ptr_list_c& list);
