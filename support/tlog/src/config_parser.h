// One complete trace configuration: options, rank rules by function, class,
// file and module, the default rank, user-defined ranks and thread rules. It
// parses keyword lines from a file or a text, computes the levels of a call
// site and writes its content back as text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "mtk/ptr_list.h"
#include "str_list.h"
#include "tr_stream.h"

struct zktr_level_row_s {
  const char* name;
  unsigned mask;
};
inline constexpr size_t zktr_level_count = 21;
extern const zktr_level_row_s zktr_level_table[zktr_level_count];

// Reads lines from a text in memory; lines end at any run of CR and LF.
class tr_m_line_reader_c {
 public:
  tr_m_line_reader_c(const char* text, size_t length);
  virtual ~tr_m_line_reader_c();
  tr_m_line_reader_c(const tr_m_line_reader_c&) = delete;
  tr_m_line_reader_c& operator=(const tr_m_line_reader_c&) = delete;

  bool next_line();
  const char* line() const { return _line; }
  unsigned line_number() const { return _line_no; }
  // The next white-space-delimited token of the line into out; false at the end.
  bool next_token(tr_stream_c& out);
  size_t token_position() const { return _tok; }
  void set_token_position(size_t pos) { _tok = pos; }
  // Reads an unsigned decimal of at most 32 bits after white space; the
  // position moves just past its digits.
  bool next_number(uint32_t& out);
  bool at_end_of_line();
  // Cuts the current line at pos.
  void cut_line(size_t pos);
  size_t line_length() const { return _line_len; }

 private:
  const char* _text;
  size_t _length;
  size_t _pos = 0;
  unsigned _line_no = 0;
  char* _line = nullptr;
  size_t _line_len = 0;
  size_t _tok = 0;
};

class config_parser_c {
 public:
  struct log_rank_s {
    log_rank_s() = default;
    virtual ~log_rank_s();
    log_rank_s(const log_rank_s&) = delete;
    log_rank_s& operator=(const log_rank_s&) = delete;
    char* name = nullptr;  // null for the default rank and for id thread rules
    bool relative = true;
    unsigned plus = 0;
    unsigned minus = 0;
  };
  struct module_rank_s : log_rank_s {
    str_list_c content;
  };
  // relative holds the include flag, plus the system thread id and minus the
  // application thread id (0 when unused).
  struct thread_rank_c : log_rank_s {};

  class log_rank_list_c : public ptr_list_c {
   public:
    log_rank_list_c() : ptr_list_c(true) {}
    ~log_rank_list_c() override;
    void clear_rules();
    log_rank_s* find_name(const char* name);
    // Pattern names go to the end, plain names to the front.
    void add_rule(log_rank_s* rule);
  };

  // Maximum number of user-defined ranks (bits 14 to 31).
  static constexpr size_t max_user_ranks = 18;

  config_parser_c();
  virtual ~config_parser_c();
  config_parser_c(const config_parser_c&) = delete;
  config_parser_c& operator=(const config_parser_c&) = delete;

  // path null: the default file. opened tells whether the file could be read.
  bool read_file(const char* path, tr_stream_c& err, bool* opened);
  bool read_text(const char* text, tr_stream_c& err);

  unsigned site_mask(const char* function, const char* file);
  void dump(tr_stream_c& out);
  unsigned user_rank_bit(const char* key);
  // Names of a mask: style 0 the first alone and "+" before the others,
  // 1 "+" before all, 2 "-" before all; each name followed by a blank.
  void write_names(tr_stream_c& out, unsigned mask, int style);

  static const char* level_name(unsigned mask);
  static std::string default_file_name();
  static bool is_pattern(const char* name);
  // The system's case-sensitive wildcard comparison of rule names.
  static bool name_matches(const char* pattern, const char* text);

  const char* file_name() const { return _file_name; }
  const char* log_directory() const { return _log_dir.c_str(); }
  void set_log_directory(const char* dir);
  bool add_pid() const { return _add_pid; }
  void set_add_pid(bool on) { _add_pid = on; }
  uint64_t log_file_size() const { return _log_file_size; }
  uint32_t files_to_keep() const { return _files_to_keep; }
  unsigned default_rank() const { return _default_rank; }
  unsigned verbose_mask() const { return _verbose; }
  void set_verbose_mask(unsigned m) { _verbose = m; }
  unsigned debugger_mask() const { return _debugger; }
  void set_debugger_mask(unsigned m) { _debugger = m; }
  bool print_file() const { return _print_file; }
  bool print_function() const { return _print_function; }
  bool print_line() const { return _print_line; }
  bool print_time() const { return _print_time; }
  bool keep_stack() const { return _keep_stack; }
  bool do_indentation() const { return _do_indentation; }
  log_rank_list_c& thread_rules() { return _threads; }
  str_list_c& user_ranks() { return _user_ranks; }

 private:
  bool _parse(const char* text, size_t length, tr_stream_c& err, unsigned& counted);
  void _parse_line(tr_m_line_reader_c& r, tr_stream_c& err, unsigned& counted);
  bool _read_rank(tr_m_line_reader_c& r, log_rank_s& rank);
  bool _read_bool(tr_m_line_reader_c& r, bool& out);
  unsigned _name_mask(const char* name);
  void _add_thread_rule(thread_rank_c* rule);
  void _dump_rule(tr_stream_c& out, const char* keyword, const log_rank_s& rule);

  tr_stream_c _token;
  log_rank_list_c _modules;
  log_rank_list_c _files;
  log_rank_list_c _classes;
  log_rank_list_c _functions;
  log_rank_list_c _threads;
  str_list_c _user_ranks;
  char* _file_name = nullptr;
  tr_stream_c _log_dir;
  bool _add_pid = false;
  uint64_t _log_file_size = 5242880;
  uint32_t _files_to_keep = 5;
  unsigned _default_rank = 14;
  unsigned _verbose = 0;
  unsigned _debugger = 0xFFFFFFFFu;
  bool _print_file = false;
  bool _print_function = true;
  bool _print_line = false;
  bool _print_time = true;
  bool _keep_stack = false;
  bool _do_indentation = false;
};
