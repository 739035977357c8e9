// Walks one text with a reading position and takes words, quoted strings,
// numbers, characters and delimited pieces from it. The base of the line
// readers; "white" is white space by isspace.
#pragma once
#include <cstddef>
#include <cstdint>

class utl_stream_c;

class string_reader_c {
 public:
  string_reader_c();
  explicit string_reader_c(const char* text);
  virtual ~string_reader_c();
  string_reader_c(const string_reader_c&) = delete;
  string_reader_c& operator=(const string_reader_c&) = delete;

  // Reads the next line of standard input (at most 1022 characters). With
  // skip, lines of white space are passed over, the line end (and a trailing
  // "^M") is cut and the position left on the first non-white character.
  virtual bool next_line(bool skip);
  // Null when only white space remains; otherwise cuts the white space at the
  // end of the whole text and returns the text from the position.
  virtual const char* rest();
  // The whole text; rewinds.
  virtual const char* text();

  // Copies the text (or its first length characters); position 0.
  void set_text(const char* text, size_t length = SIZE_MAX);
  // Room for at least n characters; the content is lost when it grows.
  void reserve(size_t n);
  void rewind() { _pos = 0; }
  void to_end();
  size_t position() const { return _pos; }

  // Steps over white space; true when a non-white character remains.
  bool skip_white();
  // Cuts one line feed at the text's end and then a trailing "^M"; true when
  // nothing but white space remains after the position.
  bool rest_is_empty();
  // The text's last character, 0 when empty.
  char last_char() const;
  // After skipping white: the character at the position when all remaining
  // characters equal it, else 0.
  char uniform_char();
  // Skips white first when asked; then, when step is set and the text has not
  // ended, steps over one character. True when a character was stepped over.
  bool skip_char(bool step = true, bool skip_white_first = false);
  // After skipping white: steps over c and gives true, or restores the
  // position and gives false.
  bool expect_char(char c);
  // At a double quote: to behind the closing quote (one backslash before a
  // quote escapes it unless no_escapes). Otherwise to the next delimiter
  // character; the delimiter 1 stands for any white space.
  bool skip_token(char delimiter, bool no_escapes = false);

  // The next word (quoted words lose their quotes and, unless
  // keep_backslashes, their backslash escapes); the stream is set to it.
  bool get_word(utl_stream_c& out, bool keep_backslashes = false);
  // The same into a buffer of size bytes; a word longer than size - 1 fails
  // with the position already behind it.
  bool get_word(char* out, size_t size);
  // Sets out to the text up to the next c and stops on it; false (position
  // restored) when no c follows.
  bool read_until_char(utl_stream_c& out, char c, bool skip_white_first = false);
  bool read_until_text(utl_stream_c& out, const char* pattern, bool skip_white_first = false);
  // After skipping white: a printable character, stepped over.
  bool get_printable_char(char& out);

  bool get_double(double& out);
  bool get_int64(int64_t& out);
  bool get_uint64(uint64_t& out);
  // Integers must not have a fraction (1.5 fails); a failure restores the
  // position.
  bool get_int(int& out);
  bool get_uint(unsigned& out);
  bool get_long(long& out);
  bool get_ulong(unsigned long& out);
  bool get_uchar(unsigned char& out);
  bool get_short(short& out);
  bool get_ushort(unsigned short& out);
  // Exactly "True" or "False"; anything else restores the position.
  bool get_bool(bool& out);

  // Sets out to the next piece ending at a character of delimiters and steps
  // behind it; returns that delimiter, a blank for a last piece ending with
  // the text, or 0 when there is none. With skip_empty empty pieces are
  // passed over; with trim pieces are trimmed.
  char split(utl_stream_c& out, const char* delimiters, bool skip_empty = false,
             bool trim = false);
  // Reads the next word and compares it with word: 0 (position behind it),
  // the comparison's sign (position restored), or mix_n::ABSURD for no word.
  int compare_word(const char* word, bool case_sensitive = true);
  // After skipping white compares text with the characters at the position:
  // 0 (position behind it), the difference of the first differing characters
  // or 1 when the reader's text ends first (position restored), and with
  // nothing left 0 for an empty text, mix_n::ABSURD otherwise.
  int compare_text(const char* text, bool case_sensitive = true);

 protected:
  size_t _length() const;
  // Number reading: the conversion applied at the position after skipping
  // white; format has one value and a trailing "%n%c".
  bool _get_number(const char* format, void* value);
  bool _get_integer(const char* format, void* value, double* as_double);
  // Sets out to the text up to what find gives for the rest of the text and
  // stops on it; without it, false and the position restored.
  template <class Find>
  bool _read_until(utl_stream_c& out, bool skip_white_first, Find find);
  // A W read with get, kept when T holds it; else the position is restored.
  template <class T, class W>
  bool _get_within(T& out, bool (string_reader_c::*get)(W&));

  char* _text;
  size_t _capacity;
  size_t _pos = 0;
};
