// One command line of the shell split into a command name, groups of values
// keyed by one-letter flags, groups keyed by long options, and the group of
// positional values (key '!'). Values stay text until a command asks for a
// type; a conversion that fails or falls outside the type's range is false
// and leaves the output as it was.
//
//   cmd_parser_c p;
//   p.reader().set_text("nat.addhost -s 10.0.0.5 -p 25001");
//   std::string bad;
//   if (p.parse(bad) && p.get_uint(port, 'p', true)) ...
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utl/string_reader.h"

class utl_stream_c;

class cmd_val_c {
 public:
  cmd_val_c() = default;
  explicit cmd_val_c(const char* text);
  virtual ~cmd_val_c() = default;

  bool present() const { return _present; }
  virtual bool get_string(utl_stream_c& out) const;
  virtual bool get_double(double& out) const;
  virtual bool get_u64(uint64_t& out) const;
  virtual bool get_i64(int64_t& out) const;
  virtual bool get_ulong(uint32_t& out) const;
  virtual bool get_long(int32_t& out) const;
  virtual bool get_uint(uint32_t& out) const;
  virtual bool get_int(int32_t& out) const;
  virtual bool get_ushort(uint16_t& out) const;
  virtual bool get_short(int16_t& out) const;
  virtual bool get_uchar(uint8_t& out) const;
  virtual bool get_char(int8_t& out) const;
  // "True" or "False" in any case.
  virtual bool get_bool(bool& out) const;
  // Exactly one printable character.
  bool get_printable(char& out) const;
  const std::string& text() const { return _text; }

 private:
  std::string _text;
  bool _present = false;
};

// The values of one flag, option or the positional group, with a cursor.
class cmd_val_group_c {
 public:
  virtual ~cmd_val_group_c() = default;
  void append(const char* text);
  // The first value (cursor on it), or the one after the cursor; null when
  // there is none (the cursor stays).
  const cmd_val_c* first();
  const cmd_val_c* next();
  size_t size() const { return _values.size(); }

 private:
  std::vector<std::unique_ptr<cmd_val_c>> _values;
  size_t _cursor = SIZE_MAX;  // none
};

class cmd_parser_c {
 public:
  static constexpr char positional = '!';

  virtual ~cmd_parser_c() = default;

  // Splits the reader's current line. False for a line without a word
  // (bad_word empty) or with a bad word (bad_word holds it).
  bool parse(std::string& bad_word);
  string_reader_c& reader() { return _reader; }
  const std::string& command() const { return _command; }

  // letter 0: the positional group.
  bool has_flag(char letter) const;
  bool has_option(const std::string& name) const;
  bool values_absent(char letter) const;
  // Moves the group's cursor; null when nothing is there.
  const cmd_val_c* first_value(char letter);
  const cmd_val_c* next_value(char letter);
  const cmd_val_c* first_value_by_option(const std::string& name);
  const cmd_val_c* next_value_by_option(const std::string& name);
  // The letters that have a group, in key order (the positional group aside).
  std::vector<char> flag_letters() const;

  // first: the group's first value, else the one after its cursor.
  bool get_string(utl_stream_c& out, char letter, bool first);
  bool get_double(double& out, char letter, bool first);
  bool get_u64(uint64_t& out, char letter, bool first);
  bool get_i64(int64_t& out, char letter, bool first);
  bool get_ulong(uint32_t& out, char letter, bool first);
  bool get_long(int32_t& out, char letter, bool first);
  bool get_uint(uint32_t& out, char letter, bool first);
  bool get_int(int32_t& out, char letter, bool first);
  bool get_ushort(uint16_t& out, char letter, bool first);
  bool get_short(int16_t& out, char letter, bool first);
  bool get_uchar(uint8_t& out, char letter, bool first);
  bool get_char(int8_t& out, char letter, bool first);
  bool get_bool(bool& out, char letter, bool first);
  bool get_printable(char& out, char letter, bool first);

  // The same by long option name (case-sensitive).
  bool get_string_by_option(utl_stream_c& out, const std::string& name, bool first);
  bool get_double_by_option(double& out, const std::string& name, bool first);
  bool get_u64_by_option(uint64_t& out, const std::string& name, bool first);
  bool get_i64_by_option(int64_t& out, const std::string& name, bool first);
  bool get_ulong_by_option(uint32_t& out, const std::string& name, bool first);
  bool get_long_by_option(int32_t& out, const std::string& name, bool first);
  bool get_uint_by_option(uint32_t& out, const std::string& name, bool first);
  bool get_int_by_option(int32_t& out, const std::string& name, bool first);
  bool get_ushort_by_option(uint16_t& out, const std::string& name, bool first);
  bool get_short_by_option(int16_t& out, const std::string& name, bool first);
  bool get_uchar_by_option(uint8_t& out, const std::string& name, bool first);
  bool get_char_by_option(int8_t& out, const std::string& name, bool first);
  bool get_bool_by_option(bool& out, const std::string& name, bool first);
  bool get_printable_by_option(char& out, const std::string& name, bool first);

 private:
  cmd_val_group_c* _group(char letter);
  const cmd_val_group_c* _group(char letter) const;
  const cmd_val_c* _take(char letter, bool first);
  const cmd_val_c* _take_option(const std::string& name, bool first);

  std::map<int, cmd_val_group_c> _flags;
  std::map<std::string, cmd_val_group_c> _options;
  string_reader_c _reader;
  std::string _command;
};
