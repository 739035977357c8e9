/*
 * Reads words, numbers and delimited pieces one after another from a private, modifiable copy of a
 * text. set_text or next_line fills the buffer and sets _pos to its start; the readers then
 * advance _pos behind what they took, so calls must follow the order of the fields. Readers that
 * save _pos in start put it back when parsing fails, so that another reading can be tried. rest
 * and rest_is_empty shorten the buffer itself, and later reads no longer see what they cut.
 */
#include "utl/string_reader.h"

#include <strings.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "mtk/mix.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {
bool is_white(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Sets the stream to text[0..n).
void set_stream(utl_stream_c& out, const char* text, size_t n) {
  out << static_cast<char>(1);
  // The piece has no terminator at n, so it passes through a string that adds one.
  out << std::string(text, n).c_str();
}

// Number of backslashes right before text[at], not looking before text[floor].
size_t backslashes_before(const char* text, size_t at, size_t floor) {
  // For a\\" with two backslashes the count is 2. The floor keeps the scan from running back past
  // the opening quote.
  size_t n = 0;
  while (at > floor && text[at - 1] == '\\') {
    --at;
    ++n;
  }
  return n;
}
}  // namespace

// Starts with a valid empty string, so each reader can be called before any text is set.
string_reader_c::string_reader_c() : _text(new char[4]), _capacity(4) { _text[0] = 0; }

string_reader_c::string_reader_c(const char* text) : string_reader_c() { set_text(text); }

string_reader_c::~string_reader_c() { delete[] _text; }

// Measured afresh on each call, because several methods shorten the text by writing a zero into
// it.
size_t string_reader_c::_length() const { return strlen(_text); }

// Copies up to length characters or to the terminator, whichever comes first; null gives an empty
// text. The text may be part of this reader's own buffer.
void string_reader_c::set_text(const char* text, size_t length) {
  ZKTR_ENTRY("string_reader_c::set_text");
  size_t n = 0;
  if (text)
    while (n < length && text[n]) ++n;
  // The terminator needs a place too: the initial capacity of 4 holds three characters, and a
  // fourth makes the buffer grow to 5. It does not shrink again.
  if (n + 1 > _capacity) {
    // The source may lie in the old buffer: copy before freeing it.
    char* grown = new char[n + 1];
    memcpy(grown, text, n);
    delete[] _text;
    _text = grown;
    _capacity = n + 1;
  } else if (n) {
    // memmove because source and target may overlap; with n at zero the source may be null and is
    // not touched.
    memmove(_text, text, n);
  }
  _text[n] = 0;
  _pos = 0;
}

// Growing discards the text and the position, so reserve before set_text. A buffer that is already
// large enough is left as it is.
void string_reader_c::reserve(size_t n) {
  if (_capacity >= n + 1) return;
  delete[] _text;
  _text = new char[n + 1];
  _text[0] = 0;
  _capacity = n + 1;
  _pos = 0;
}

void string_reader_c::to_end() { _pos = _length(); }

// Also rewinds: the next read starts at the beginning again.
const char* string_reader_c::text() {
  _pos = 0;
  return _text;
}

// Returns the unread text without moving, or null if only white space is left. Trailing white
// space is cut from the buffer for good, while leading white space stays: "  ab  " gives "  ab".
const char* string_reader_c::rest() {
  size_t len = _length();
  size_t p = _pos;
  while (p < len && is_white(_text[p])) ++p;
  // Past this check a non-white character exists at or behind _pos, so the trimming below stops
  // before it reaches _pos.
  if (p >= len) return nullptr;
  while (len > 0 && is_white(_text[len - 1])) _text[--len] = 0;
  return _text + _pos;
}

bool string_reader_c::skip_white() {
  size_t len = _length();
  while (_pos < len && is_white(_text[_pos])) ++_pos;
  return _pos < len;
}

// Cuts one newline and then a "^M" written as two characters, caret and letter, before testing
// what is left.
bool string_reader_c::rest_is_empty() {
  size_t len = _length();
  if (len && _text[len - 1] == '\n') _text[--len] = 0;
  if (len >= 2 && _text[len - 2] == '^' && _text[len - 1] == 'M') {
    len -= 2;
    _text[len] = 0;
  }
  // The cut may have removed the place _pos stood on.
  if (_pos > len) _pos = len;
  for (size_t p = _pos; p < len; ++p)
    if (!is_white(_text[p])) return false;
  return true;
}

char string_reader_c::last_char() const {
  size_t len = _length();
  return len ? _text[len - 1] : 0;
}

// Gives the character that alone makes up the rest of the text: "---" gives '-', while "--- "
// gives 0 because of the blank. Only leading white space is consumed.
char string_reader_c::uniform_char() {
  if (!skip_white()) return 0;
  char c = _text[_pos];
  for (const char* p = _text + _pos; *p; ++p)
    if (*p != c) return 0;
  return c;
}

// Returns true only if a character was stepped over; with step false it can still skip white
// space.
bool string_reader_c::skip_char(bool step, bool skip_white_first) {
  if (skip_white_first) skip_white();
  if (!step || _pos >= _length()) return false;
  ++_pos;
  return true;
}

// White space is skipped before the comparison, so a white c never matches.
bool string_reader_c::expect_char(char c) {
  size_t start = _pos;
  if (skip_white() && _text[_pos] == c) {
    ++_pos;
    return true;
  }
  _pos = start;
  return false;
}

// A delimiter of 1 stands for any white space. A quoted token ends behind its closing quote,
// whatever the delimiter; an unquoted one ends on the delimiter, which stays unread. On failure
// the position does not move.
bool string_reader_c::skip_token(char delimiter, bool no_escapes) {
  ZKTR_ENTRY("string_reader_c::skip_token");
  size_t len = _length();
  if (_pos < len && _text[_pos] == '"') {
    for (size_t i = _pos + 1; i < len; ++i) {
      if (_text[i] != '"') continue;
      if (!no_escapes && backslashes_before(_text, i, _pos + 1) == 1) continue;
      _pos = i + 1;
      return true;
    }
    return false;
  }
  for (size_t i = _pos; i < len; ++i) {
    if (delimiter == 1 ? is_white(_text[i]) : _text[i] == delimiter) {
      _pos = i;
      return true;
    }
  }
  // The end of the text ends a token delimited by white space, but for a specific delimiter it
  // means that none was found.
  if (delimiter != 1) return false;
  _pos = len;
  return true;
}

// Reads up to the next white space, or a quoted word without its quotes. Backslashes and &quot;
// are processed only inside quotes. A missing closing quote fails and restores the position.
bool string_reader_c::get_word(utl_stream_c& out, bool keep_backslashes) {
  ZKTR_ENTRY("string_reader_c::get_word");
  size_t start = _pos;
  if (!skip_white()) return false;
  size_t len = _length();
  if (_text[_pos] != '"') {
    size_t end = _pos;
    while (end < len && !is_white(_text[end])) ++end;
    set_stream(out, _text + _pos, end - _pos);
    _pos = end;
    return true;
  }
  size_t open = _pos;
  // When &quot; is in use, backslashes are ordinary characters and the next plain quote closes the
  // word.
  bool entities = strstr(_text + open, "&quot;") != nullptr;
  size_t close = len;
  for (size_t i = open + 1; i < len; ++i) {
    if (_text[i] != '"') continue;
    if (!entities && !keep_backslashes && backslashes_before(_text, i, open + 1) == 1) continue;
    close = i;
    break;
  }
  if (close == len) {
    _pos = start;
    return false;
  }
  std::string word(_text + open + 1, close - open - 1);
  _pos = close + 1;
  // A quoted "(null)" reads as an empty word; without quotes it is returned as it stands.
  if (word == "(null)") {
    word.clear();
  } else if (entities) {
    for (size_t at = word.find("&quot;"); at != std::string::npos; at = word.find("&quot;", at + 1))
      word.replace(at, 6, "\"");
  } else if (!keep_backslashes) {
    // Drops each escaping backslash and keeps the character behind it as it is, so \" becomes a
    // quote and \n the letter n.
    std::string plain;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] == '\\') {
        if (++i == word.size()) break;
      }
      plain += word[i];
    }
    word.swap(plain);
  }
  set_stream(out, word.data(), word.size());
  return true;
}

bool string_reader_c::get_word(char* out, size_t size) {
  ZKTR_ENTRY("string_reader_c::get_word");
  if (!out || !size) return false;
  utl_stream_c word;
  if (!get_word(word, false)) return false;
  // Size 4 takes "abc" but not "abcd". A word that is too long leaves out empty and has been
  // consumed all the same.
  if (word.length() > size - 1) {
    out[0] = 0;
    return false;
  }
  memcpy(out, word.c_str(), word.length() + 1);
  return true;
}

template <class Find>
bool string_reader_c::_read_until(utl_stream_c& out, bool skip_white_first, Find find) {
  // Stops on the match without consuming it, so the caller must step over the delimiter. A match
  // right at the position succeeds with an empty piece.
  size_t start = _pos;
  if (skip_white_first) skip_white();
  const char* at = _pos < _length() ? find(_text + _pos) : nullptr;
  if (!at) {
    _pos = start;
    return false;
  }
  set_stream(out, _text + _pos, static_cast<size_t>(at - (_text + _pos)));
  _pos = static_cast<size_t>(at - _text);
  return true;
}

bool string_reader_c::read_until_char(utl_stream_c& out, char c, bool skip_white_first) {
  ZKTR_ENTRY("string_reader_c::read_until_char");
  // For c = 0 strchr finds the terminator, so whatever is left is read in full.
  return _read_until(out, skip_white_first, [c](const char* p) { return strchr(p, c); });
}

bool string_reader_c::read_until_text(utl_stream_c& out, const char* pattern,
                                      bool skip_white_first) {
  ZKTR_ENTRY("string_reader_c::read_until_text");
  if (!pattern || !*pattern) return false;
  return _read_until(out, skip_white_first, [pattern](const char* p) { return strstr(p, pattern); });
}

bool string_reader_c::get_printable_char(char& out) {
  if (!skip_white() || !isprint(static_cast<unsigned char>(_text[_pos]))) return false;
  out = _text[_pos++];
  return true;
}

// The position moves right behind the number (%n), which for a number ended
// by white space or the text's end is also the next white space or the end.
bool string_reader_c::_get_number(const char* format, void* value) {
  ZKTR_ENTRY("string_reader_c::_get_number");
  if (!skip_white()) return false;
  int used = 0;
  char after = 0;
  int items = sscanf(_text + _pos, format, value, &used, &after);
  // %n is not counted, and %c is filled only if something follows: "12" gives 1 item, "12 x" gives
  // 2. Both are valid numbers.
  if (items != 1 && items != 2) return false;
  _pos += static_cast<size_t>(used);
  return true;
}

bool string_reader_c::get_double(double& out) { return _get_number("%lg%n%c", &out); }

bool string_reader_c::get_int64(int64_t& out) { return _get_number("%" SCNd64 "%n%c", &out); }

bool string_reader_c::get_uint64(uint64_t& out) { return _get_number("%" SCNu64 "%n%c", &out); }

// Parses the same characters twice, as an integer and as a double. The position moves by the
// double, so it ends up behind a fraction or exponent as well.
bool string_reader_c::_get_integer(const char* format, void* value, double* as_double) {
  ZKTR_ENTRY("string_reader_c::_get_integer");
  size_t start = _pos;
  if (skip_white() && sscanf(_text + _pos, format, value) == 1 && get_double(*as_double))
    return true;
  _pos = start;
  return false;
}

// Comparing both readings rejects what the integer format would cut short or wrap: "12.5" gives 12
// against 12.5, and "-1" read as unsigned gives a huge value against -1. "12.0" passes. On failure
// out is not written.
#define STRING_READER_INTEGER(function, type, format)                          \
  bool string_reader_c::function(type& out) {                                   \
    size_t start = _pos;                                                        \
    type v = 0;                                                                 \
    double d = 0;                                                               \
    if (!_get_integer(format, &v, &d)) return false;                            \
    if (mix_n::float_cmp(static_cast<double>(v), d) != 0) {                     \
      _pos = start;                                                             \
      return false;                                                             \
    }                                                                           \
    out = v;                                                                    \
    return true;                                                                \
  }
STRING_READER_INTEGER(get_int, int, "%d")
STRING_READER_INTEGER(get_uint, unsigned, "%u")
STRING_READER_INTEGER(get_long, long, "%ld")
STRING_READER_INTEGER(get_ulong, unsigned long, "%lu")
#undef STRING_READER_INTEGER

template <class T, class W>
bool string_reader_c::_get_within(T& out, bool (string_reader_c::*get)(W&)) {
  size_t start = _pos;
  W v = 0;
  if (!(this->*get)(v)) return false;
  // The wider value is checked before it is narrowed: 300 does not fit an unsigned char, so the
  // read fails and the number stays unread.
  if (!std::in_range<T>(v)) {
    _pos = start;
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

// Reads a number, not a character: "65" gives the value 65.
bool string_reader_c::get_uchar(unsigned char& out) { return _get_within(out, &string_reader_c::get_uint); }

bool string_reader_c::get_short(short& out) { return _get_within(out, &string_reader_c::get_int); }

bool string_reader_c::get_ushort(unsigned short& out) {
  return _get_within(out, &string_reader_c::get_uint);
}

bool string_reader_c::get_bool(bool& out) {
  ZKTR_ENTRY("string_reader_c::get_bool");
  size_t start = _pos;
  utl_stream_c word;
  // Since get_word removes quotes, a quoted "True" is accepted as well.
  if (get_word(word, false)) {
    if (word == "True") {
      out = true;
      return true;
    }
    if (word == "False") {
      out = false;
      return true;
    }
  }
  _pos = start;
  return false;
}

// Returns the delimiter that ended the piece, ' ' if the end of the text did, or 0 if there is no
// piece. "a,b" split at "," gives ',' with a, then ' ' with b, then 0.
char string_reader_c::split(utl_stream_c& out, const char* delimiters, bool skip_empty,
                            bool trim) {
  ZKTR_ENTRY("string_reader_c::split");
  if (!delimiters || !*delimiters) return 0;
  size_t start = _pos;
  if (trim && !skip_white()) return 0;
  size_t len = _length();
  size_t piece = _pos;
  for (size_t i = piece; i < len; ++i) {
    if (!strchr(delimiters, _text[i])) continue;
    set_stream(out, _text + piece, i - piece);
    _pos = i + 1;
    if (trim) out.trim(false);
    if (!skip_empty || out.length()) return _text[i];
    // An empty piece: go on with the next one.
    if (trim) {
      size_t before = _pos;
      if (!skip_white()) {
        _pos = before;
        return 0;
      }
    }
    piece = _pos;
    // The loop's ++i brings i back to piece. A delimiter has been passed, so piece is at least 1
    // and the subtraction cannot wrap.
    i = piece - 1;
  }
  if (piece >= len) {
    _pos = start;
    return 0;
  }
  set_stream(out, _text + piece, len - piece);
  if (trim) out.trim(false);
  if (!skip_empty || out.length()) {
    _pos = len;
    return ' ';
  }
  _pos = start;
  return 0;
}

// Consumes the word only if it is equal, so a caller can try several candidates in turn. ABSURD
// means that there was nothing to compare; otherwise the sign is reduced to -1 or 1.
int string_reader_c::compare_word(const char* word, bool case_sensitive) {
  ZKTR_ENTRY("string_reader_c::compare_word");
  if (!word) return mix_n::ABSURD;
  size_t start = _pos;
  utl_stream_c read;
  if (!get_word(read, false)) {
    _pos = start;
    return mix_n::ABSURD;
  }
  int r = case_sensitive ? strcmp(read.c_str(), word) : strcasecmp(read.c_str(), word);
  if (r == 0) return 0;
  _pos = start;
  return r < 0 ? -1 : 1;
}

// Tests whether the rest begins with text, not whether it equals it: "ab" matches "abc" and leaves
// c unread. A null or empty text matches anything.
int string_reader_c::compare_text(const char* text, bool case_sensitive) {
  ZKTR_ENTRY("string_reader_c::compare_text");
  size_t start = _pos;
  if (!skip_white()) return !text || !*text ? 0 : mix_n::ABSURD;
  if (!text) return 0;
  size_t len = _length();
  size_t p = _pos;
  for (const char* t = text; *t; ++t, ++p) {
    if (p >= len) {
      _pos = start;
      return 1;
    }
    // Taken as unsigned because tolower is not defined for negative values other than EOF.
    int a = static_cast<unsigned char>(_text[p]);
    int b = static_cast<unsigned char>(*t);
    if (!case_sensitive) {
      a = tolower(a);
      b = tolower(b);
    }
    if (a != b) {
      _pos = start;
      return a - b;
    }
  }
  _pos = p;
  return 0;
}

// Takes the next line from stdin and, with skip, passes over blank ones. Without skip the line end
// stays in the text.
bool string_reader_c::next_line(bool skip) {
  ZKTR_ENTRY("string_reader_c::next_line");
  char line[1023];
  for (;;) {
    // One call takes at most 1022 characters, so a longer line arrives in parts over several
    // calls.
    if (!fgets(line, sizeof(line), stdin)) return false;
    set_text(line);
    if (!skip) return true;
    if (!skip_white()) continue;
    rest_is_empty();  // cuts the line end and a trailing "^M"
    return true;
  }
}
