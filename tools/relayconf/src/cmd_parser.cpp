#include "relayconf/cmd_parser.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "mtk/mix.h"
#include "utl/stream.h"

namespace {

template <class T>
bool in_range(const cmd_val_c& v, T& out) {
  int64_t wide = 0;
  if (!v.get_i64(wide)) return false;
  if (wide < static_cast<int64_t>(std::numeric_limits<T>::min())) return false;
  if (wide > 0 && static_cast<uint64_t>(wide) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(wide);
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// ------------------------------------------------------------------ cmd_val_c

cmd_val_c::cmd_val_c(const char* text) : _text(text ? text : ""), _present(text != nullptr) {}

bool cmd_val_c::get_string(utl_stream_c& out) const {
  if (!_present) return false;
  out.truncate(0);
  out << _text.c_str();
  return true;
}

bool cmd_val_c::get_double(double& out) const {
  if (!_present || _text.empty()) return false;
  double value = 0;
  int used = 0;
  if (std::sscanf(_text.c_str(), "%lg%n", &value, &used) != 1) return false;
  if (static_cast<size_t>(used) != _text.size()) return false;
  out = value;
  return true;
}

bool cmd_val_c::get_i64(int64_t& out) const {
  if (!_present) return false;
  return mix_n::parse_formatted_integer_string(_text.c_str(), out);
}

bool cmd_val_c::get_u64(uint64_t& out) const {
  int64_t v = 0;
  if (!get_i64(v)) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

bool cmd_val_c::get_ulong(uint32_t& out) const { return in_range(*this, out); }
bool cmd_val_c::get_long(int32_t& out) const { return in_range(*this, out); }
bool cmd_val_c::get_uint(uint32_t& out) const { return in_range(*this, out); }
bool cmd_val_c::get_int(int32_t& out) const { return in_range(*this, out); }
bool cmd_val_c::get_ushort(uint16_t& out) const { return in_range(*this, out); }
bool cmd_val_c::get_short(int16_t& out) const { return in_range(*this, out); }
bool cmd_val_c::get_uchar(uint8_t& out) const { return in_range(*this, out); }
bool cmd_val_c::get_char(int8_t& out) const { return in_range(*this, out); }

bool cmd_val_c::get_bool(bool& out) const {
  if (!_present) return false;
  if (strcasecmp(_text.c_str(), mix_n::True) == 0) {
    out = true;
    return true;
  }
  if (strcasecmp(_text.c_str(), mix_n::False) == 0) {
    out = false;
    return true;
  }
  return false;
}

bool cmd_val_c::get_printable(char& out) const {
  if (!_present || _text.size() != 1 || !std::isprint(static_cast<unsigned char>(_text[0]))) return false;
  out = _text[0];
  return true;
}

// ------------------------------------------------------------ cmd_val_group_c

void cmd_val_group_c::append(const char* text) {
  _values.push_back(std::make_unique<cmd_val_c>(text));
  _cursor = _values.size() - 1;
}

const cmd_val_c* cmd_val_group_c::first() {
  if (_values.empty()) return nullptr;
  _cursor = 0;
  return _values[0].get();
}

const cmd_val_c* cmd_val_group_c::next() {
  const size_t at = _cursor == SIZE_MAX ? 0 : _cursor + 1;
  if (at >= _values.size()) return nullptr;
  _cursor = at;
  return _values[at].get();
}

// --------------------------------------------------------------- cmd_parser_c

bool cmd_parser_c::parse(std::string& bad_word) {
  bad_word.clear();
  _flags.clear();
  _options.clear();
  _command.clear();
  const char* line = _reader.text();
  if (!line) return false;
  const std::string copy = line;
  _reader.set_text(copy.c_str(), copy.size());
  utl_stream_c word;
  if (!_reader.get_word(word, false)) return false;
  _command.assign(word.c_str(), word.length());
  int key = positional;
  cmd_val_group_c* current = nullptr;
  while (_reader.get_word(word, true)) {
    const std::string w(word.c_str(), word.length());
    if (w.rfind("--", 0) == 0) {
      if (w.size() < 3) {
        bad_word = w;
        return false;
      }
      current = &_options[w.substr(2)];
      continue;
    }
    if (w.rfind("-", 0) == 0) {
      if (w.size() < 2) {
        bad_word = w;
        return false;
      }
      for (size_t i = 1; i < w.size(); ++i)
        if (!is_ascii_letter(w[i])) {
          bad_word = w;
          return false;
        }
      for (size_t i = 1; i < w.size(); ++i) _flags[static_cast<unsigned char>(w[i])];
      if (w.size() == 2) {
        key = static_cast<unsigned char>(w[1]);
        current = &_flags[key];
      } else {
        key = positional;
        auto it = _flags.find(positional);
        current = it == _flags.end() ? nullptr : &it->second;
      }
      continue;
    }
    if (!current) current = &_flags[key];
    current->append(w.c_str());
  }
  return true;
}

cmd_val_group_c* cmd_parser_c::_group(char letter) {
  auto it = _flags.find(letter ? static_cast<unsigned char>(letter) : positional);
  return it == _flags.end() ? nullptr : &it->second;
}

const cmd_val_group_c* cmd_parser_c::_group(char letter) const {
  auto it = _flags.find(letter ? static_cast<unsigned char>(letter) : positional);
  return it == _flags.end() ? nullptr : &it->second;
}

bool cmd_parser_c::has_flag(char letter) const { return _group(letter) != nullptr; }

bool cmd_parser_c::has_option(const std::string& name) const { return _options.count(name) != 0; }

bool cmd_parser_c::values_absent(char letter) const {
  const cmd_val_group_c* g = _group(letter);
  return !g || g->size() == 0;
}

const cmd_val_c* cmd_parser_c::first_value(char letter) {
  cmd_val_group_c* g = _group(letter);
  return g ? g->first() : nullptr;
}

const cmd_val_c* cmd_parser_c::next_value(char letter) {
  cmd_val_group_c* g = _group(letter);
  return g ? g->next() : nullptr;
}

const cmd_val_c* cmd_parser_c::first_value_by_option(const std::string& name) { return _take_option(name, true); }

const cmd_val_c* cmd_parser_c::next_value_by_option(const std::string& name) { return _take_option(name, false); }

std::vector<char> cmd_parser_c::flag_letters() const {
  std::vector<char> out;
  for (const auto& [key, group] : _flags)
    if (key != positional) out.push_back(static_cast<char>(key));
  return out;
}

const cmd_val_c* cmd_parser_c::_take(char letter, bool first) { return first ? first_value(letter) : next_value(letter); }

const cmd_val_c* cmd_parser_c::_take_option(const std::string& name, bool first) {
  auto it = _options.find(name);
  if (it == _options.end()) return nullptr;
  return first ? it->second.first() : it->second.next();
}

#define RELAYCONF_GETTER(name, type)                                      \
  bool cmd_parser_c::get_##name(type& out, char letter, bool first) {     \
    const cmd_val_c* v = _take(letter, first);                            \
    return v && v->get_##name(out);                                       \
  }
RELAYCONF_GETTER(string, utl_stream_c)
RELAYCONF_GETTER(double, double)
RELAYCONF_GETTER(u64, uint64_t)
RELAYCONF_GETTER(i64, int64_t)
RELAYCONF_GETTER(ulong, uint32_t)
RELAYCONF_GETTER(long, int32_t)
RELAYCONF_GETTER(uint, uint32_t)
RELAYCONF_GETTER(int, int32_t)
RELAYCONF_GETTER(ushort, uint16_t)
RELAYCONF_GETTER(short, int16_t)
RELAYCONF_GETTER(uchar, uint8_t)
RELAYCONF_GETTER(char, int8_t)
RELAYCONF_GETTER(bool, bool)
RELAYCONF_GETTER(printable, char)
#undef RELAYCONF_GETTER

#define RELAYCONF_OPTION_GETTER(name, type)                                               \
  bool cmd_parser_c::get_##name##_by_option(type& out, const std::string& option, bool first) { \
    const cmd_val_c* v = _take_option(option, first);                                     \
    return v && v->get_##name(out);                                                       \
  }
RELAYCONF_OPTION_GETTER(string, utl_stream_c)
RELAYCONF_OPTION_GETTER(double, double)
RELAYCONF_OPTION_GETTER(u64, uint64_t)
RELAYCONF_OPTION_GETTER(i64, int64_t)
RELAYCONF_OPTION_GETTER(ulong, uint32_t)
RELAYCONF_OPTION_GETTER(long, int32_t)
RELAYCONF_OPTION_GETTER(uint, uint32_t)
RELAYCONF_OPTION_GETTER(int, int32_t)
RELAYCONF_OPTION_GETTER(ushort, uint16_t)
RELAYCONF_OPTION_GETTER(short, int16_t)
RELAYCONF_OPTION_GETTER(uchar, uint8_t)
RELAYCONF_OPTION_GETTER(char, int8_t)
RELAYCONF_OPTION_GETTER(bool, bool)
RELAYCONF_OPTION_GETTER(printable, char)
#undef RELAYCONF_OPTION_GETTER
