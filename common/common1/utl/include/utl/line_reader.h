// Line readers: load a text line by line into a string reader.
//
//   ascii_reader_c r('#');
//   if (r.open("/etc/hosts"))
//     while (r.next_line(true)) use(r.current_line());
//
// multi_line_reader_c keeps the line number, the comment character, the
// skipping of blank and comment lines and the pushing back of a line;
// ascii_reader_c reads a text file, stream_reader_c a text held in a stream.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utl/string_reader.h"

class utl_stream_c;
class FILE_c;

class multi_line_reader_c : public string_reader_c {
 public:
  explicit multi_line_reader_c(char comment);
  ~multi_line_reader_c() override;

  // The next line, position 0, line number + 1; with skip, lines that
  // is_skippable accepts are read past. A pushed-back line comes again
  // first. False when there is no further line.
  bool next_line(bool skip) override;
  // Null at the end; otherwise as string_reader_c::rest.
  const char* rest() override;
  // The same as current_line.
  const char* text() override;
  // Null at the end, otherwise the whole line (position rewound).
  virtual const char* current_line();
  // Reads lines with skipping until one whose first word equals word; the
  // position is then behind that word.
  virtual bool find_line(const char* word, bool case_sensitive);
  // Reads n lines with skipping; true when all were there.
  virtual bool skip_lines(int n);
  // Blank line, comment line (comment character, Ctrl-Z or CR first), or
  // nothing left once a trailing "^M" is cut. Leaves the position on the
  // first non-white character.
  virtual bool is_skippable();
  // The next next_line delivers this line again; false at the end or when
  // already pushed back.
  virtual bool push_back();
  // n <= 0 restarts; n equal to the line number pushes the line back;
  // otherwise reads on (restarting first for a smaller n) until line n.
  // False when there is nothing to read from.
  virtual bool goto_line(int n);

  int line_number() const { return _line; }
  char comment_char() const { return _comment; }
  bool is_pushed_back() const { return _pushed_back; }
  bool at_end() const { return _at_end; }

 protected:
  // False while there is no file or stream: nothing is read, not even a
  // pushed-back line.
  virtual bool _has_source() const = 0;
  // Loads the next raw line into the text; false when there is none.
  virtual bool _read_line() { return false; }
  // Back to before the first line; false when there is nothing to read.
  virtual bool _restart() { return false; }
  bool _goto_line(int n);

  int _line = 0;
  char _comment;
  bool _pushed_back = false;
  bool _at_end = false;
};

// Reads the lines of a text file.
class ascii_reader_c : public multi_line_reader_c {
 public:
  explicit ascii_reader_c(char comment);
  ~ascii_reader_c() override;

  // Opens the file for reading; flags are the file layer's open flags.
  bool open(const char* path, int flags = 0);
  bool close();
  bool is_open() const { return _file != nullptr; }
  // The path the file was opened with, "" when closed.
  const char* path() const;

  // The file's position, mix_n::ABSURD without a file.
  int64_t file_position();

  // One line from the file, without its LF or CR LF. A line may hold 4041
  // bytes; a longer one, or a read error, is traced and gives false.
  bool _read_line() override;

 protected:
  bool _has_source() const override { return _file != nullptr; }
  bool _restart() override;

 private:
  // The next byte of the file from a block read ahead (one read a block, not a
  // read a byte): 1, 0 at its end, -1 on a read error.
  int _next_byte(char* c);
  void _drop_ahead() { _ahead_at = _ahead_end = 0; }

  FILE_c* _file = nullptr;
  char* _ahead = nullptr;
  size_t _ahead_at = 0;
  size_t _ahead_end = 0;
};

// Reads the lines of a text in a stream; a missing final line feed is added
// so the last line reads like the others.
class stream_reader_c : public multi_line_reader_c {
 public:
  // Reads the caller's stream, or a copy of it when copy is set.
  stream_reader_c(const utl_stream_c* stream, bool copy, char comment);
  // Reads a copy of text, without a comment character.
  explicit stream_reader_c(const char* text);
  // Starts with an empty owned stream.
  explicit stream_reader_c(char comment);
  ~stream_reader_c() override;

  // Replaces the text to read and restarts.
  virtual void set_text(const char* text);
  // Puts the line feed back behind the current line, unless it is the last
  // one and the reader added that line feed itself.
  virtual void restore_line_end();
  // The first line feed in the current line, or null.
  virtual const char* line_end();
  void ensure_line_end();
  bool line_end_added() const { return _line_end_added; }

 protected:
  bool _has_source() const override { return _stream != nullptr; }
  bool _read_line() override;
  bool _restart() override;

 private:
  void _take_copy(const char* text);

  const utl_stream_c* _stream = nullptr;
  utl_stream_c* _owned = nullptr;
  uint64_t _offset = 0;
  bool _line_end_added = false;
};
