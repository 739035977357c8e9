/*
 * Reads text one line at a time, from a file or from a stream in memory, into a buffer that the
 * string reader underneath parses. The base class counts lines, skips blank and comment lines,
 * takes a line back and jumps to a line number, while the derived classes supply _read_line() and
 * _restart(). A failed read sets _at_end, and from then on no line is handed out until a jump
 * restarts the source. The file reader fetches blocks and splits them itself; the stream reader
 * searches for line feeds and therefore makes sure that its text ends with one.
 */
#include "utl/line_reader.h"

#include <cstring>

#include "mtk/mix.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/stream.h"

// ---- multi_line_reader_c ----

multi_line_reader_c::multi_line_reader_c(char comment) : _comment(comment) {}

multi_line_reader_c::~multi_line_reader_c() = default;

bool multi_line_reader_c::next_line(bool skip) {
  ZKTR_ENTRY("multi_line_reader_c::next_line");
  if (!_has_source()) return false;
  // A line pushed back is still in the buffer, so it is handed out from its start without reading
  // or counting, and without the skip test.
  if (_pushed_back && !_at_end) {
    _pushed_back = false;
    _pos = 0;
    return true;
  }
  _pushed_back = false;
  // A too long line or a read error ends the text until a restart.
  if (_at_end) return false;
  for (;;) {
    if (!_read_line()) {
      _at_end = true;
      return false;
    }
    // Skipped lines are counted too, so _line stays the line's number in the source.
    ++_line;
    _pos = 0;
    if (!skip || !is_skippable()) return true;
  }
}

const char* multi_line_reader_c::rest() {
  if (_at_end) return nullptr;
  return string_reader_c::rest();
}

const char* multi_line_reader_c::text() { return current_line(); }

const char* multi_line_reader_c::current_line() {
  if (_at_end) return nullptr;
  return string_reader_c::text();
}

bool multi_line_reader_c::find_line(const char* word, bool case_sensitive) {
  ZKTR_ENTRY("multi_line_reader_c::find_line");
  if (!word || !*word) return false;
  while (next_line(true)) {
    // After a match the position stays where compare_word() left it; after a miss it goes back to
    // where the skip test had left it.
    size_t start = _pos;
    if (compare_word(word, case_sensitive) == 0) return true;
    _pos = start;
  }
  return false;
}

// Only lines that are not skippable count towards n. Zero succeeds without reading, and too few
// lines leave the reader at its end.
bool multi_line_reader_c::skip_lines(int n) {
  ZKTR_ENTRY("multi_line_reader_c::skip_lines");
  if (n < 0) return false;
  for (int i = 0; i < n; ++i)
    if (!next_line(true)) return false;
  return true;
}

bool multi_line_reader_c::is_skippable() {
  // The test moves _pos itself, so a line returned by next_line(true) need not be positioned at 0.
  _pos = 0;
  if (!skip_white()) return true;
  char c = _text[_pos];
  if (c == _comment || c == 0x1A || c == '\r') return true;
  return rest_is_empty();
}

// Only one line can be taken back at a time. The position goes to the end so that nothing more is
// parsed from the line before next_line() returns it again.
bool multi_line_reader_c::push_back() {
  if (_at_end || _pushed_back) return false;
  _pushed_back = true;
  to_end();
  return true;
}

bool multi_line_reader_c::goto_line(int n) {
  if (!_has_source()) return false;
  return _goto_line(n);
}

bool multi_line_reader_c::_goto_line(int n) {
  ZKTR_ENTRY("multi_line_reader_c::_goto_line");
  if (n <= 0 || n < _line) {
    if (!_restart()) return false;
    _line = 0;
    _pushed_back = false;
    _at_end = false;
    _pos = 0;
    if (n <= 0) return true;
  } else if (n == _line) {
    // The wanted line is in the buffer already, so the next next_line() returns it.
    push_back();
    return true;
  }
  // A text with fewer than n lines ends the loop early and the result is still true; _line then
  // tells how far it got.
  while (_line < n && next_line(false)) {
  }
  return true;
}

// ---- ascii_reader_c ----

ascii_reader_c::ascii_reader_c(char comment) : multi_line_reader_c(comment) {}

ascii_reader_c::~ascii_reader_c() {
  delete _file;
  delete[] _ahead;
}

namespace {
constexpr size_t ascii_reader_block = 4096;
}  // namespace

// Returns 1 with a byte, 0 at the end of the file and -1 on a read error, so a caller can tell a
// normal end from a failure.
int ascii_reader_c::_next_byte(char* c) {
  if (_ahead_at == _ahead_end) {
    if (!_ahead) _ahead = new char[ascii_reader_block];
    const int64_t r = _file->read(_ahead, ascii_reader_block);
    if (r <= 0) {
      _drop_ahead();
      return r < 0 ? -1 : 0;
    }
    _ahead_at = 0;
    _ahead_end = static_cast<size_t>(r);
  }
  *c = _ahead[_ahead_at++];
  return 1;
}

bool ascii_reader_c::open(const char* path, int flags) {
  ZKTR_ENTRY("ascii_reader_c::open");
  delete _file;
  // Bytes left from the former file would otherwise come out as the start of the new one.
  _drop_ahead();
  _file = new FILE_c;
  if (!_file->open(path, "r", nullptr, static_cast<uint32_t>(flags))) {
    delete _file;
    _file = nullptr;
    return false;
  }
  _line = 0;
  _pushed_back = false;
  _at_end = false;
  _pos = 0;
  return true;
}

bool ascii_reader_c::close() {
  delete _file;
  _file = nullptr;
  _drop_ahead();
  return true;
}

const char* ascii_reader_c::path() const { return _file ? _file->name() : ""; }

// The bytes read ahead are not the reader's yet.
int64_t ascii_reader_c::file_position() {
  if (!_file) return mix_n::ABSURD;
  const int64_t at = _file->tell();
  // After one full block of 4096 bytes with 100 handed out, 3996 are still waiting, so the
  // position is 100.
  return at < 0 ? at : at - static_cast<int64_t>(_ahead_end - _ahead_at);
}

bool ascii_reader_c::_restart() {
  // Without this the buffered bytes from the old position would be read before those at the start.
  _drop_ahead();
  return _file && _file->seek(0);
}

bool ascii_reader_c::_read_line() {
  ZKTR_ENTRY("ascii_reader_c::_read_line");
  _text[0] = 0;
  _pos = 0;
  if (!_file) return false;
  size_t n = 0;
  bool any = false;
  int pending = -1;  // a byte read behind a lone carriage return
  for (;;) {
    char c;
    if (pending >= 0) {
      c = static_cast<char>(pending);
      pending = -1;
    } else {
      const int r = _next_byte(&c);
      if (r < 0) {
        utl_stream_c error;
        error.add_system_error_text(true, static_cast<int>(_file->last_error()));
        ZKTR_PRINT(TR_ERROR, "File %s, line #%d, encountered reading error \"%s\"\n", _file->name(),
                   _line, error.c_str());
        return false;
      }
      // A last line without a line feed still counts as a line; the read fails only when not one
      // byte came.
      if (r == 0) return any;
      any = true;
    }
    if (c == '\n') return true;
    if (c == '\r') {
      char d;
      const int r = _next_byte(&d);
      if (r == 1 && d == '\n') return true;
      // A lone carriage return stays in the text, and the byte read behind it passes through the
      // same tests in the next round. A line "a", CR, "b", LF thus comes out with all three
      // characters before the LF.
      if (r == 1) {
        ZKTR_PRINT(TR_ERROR, "File %s, line #%d, encountered invalid end-line sequence %d%d\n",
                   _file->name(), _line, static_cast<int>(c), static_cast<int>(d));
        // The byte behind it belongs to the line as well.
        pending = static_cast<unsigned char>(d);
      }
    }
    _text[n++] = c;
    _text[n] = 0;
    // At least three free bytes remain after this test, enough for the next character and its
    // terminator. Growth is by 101 bytes and ends once the capacity is above 3998.
    if (_capacity - n <= 2) {
      if (_capacity > 3998) {
        ZKTR_PRINT(TR_ERROR, "File %s, line #%d, line_size=%d, line is too long\n", _file->name(),
                   _line, static_cast<int>(_capacity));
        return false;
      }
      char* grown = new char[_capacity + 101];
      memcpy(grown, _text, n + 1);
      delete[] _text;
      _text = grown;
      _capacity += 101;
    }
  }
}

// ---- stream_reader_c ----

stream_reader_c::stream_reader_c(const utl_stream_c* stream, bool copy, char comment)
    : multi_line_reader_c(comment) {
  if (copy) {
    _take_copy(stream ? stream->c_str() : "");
  } else {
    // A borrowed stream must outlive the reader, unless ensure_line_end() replaces it by a copy.
    _stream = stream;
  }
  ensure_line_end();
}

// A null text is read as an empty one, which gives a single empty line once the line feed is
// added.
stream_reader_c::stream_reader_c(const char* text) : multi_line_reader_c(1) {
  _take_copy(text ? text : "");
  ensure_line_end();
}

stream_reader_c::stream_reader_c(char comment) : multi_line_reader_c(comment) { _take_copy(""); }

stream_reader_c::~stream_reader_c() { delete _owned; }

void stream_reader_c::_take_copy(const char* text) {
  utl_stream_c* copy = new utl_stream_c;
  *copy << text;
  // The old copy is deleted last, because the text passed in may point into it.
  delete _owned;
  _owned = copy;
  _stream = copy;
}

void stream_reader_c::ensure_line_end() {
  if (!_stream) return;
  if (_stream->length() && _stream->last_char() == '\n') {
    _line_end_added = false;
    return;
  }
  // Only an owned stream may be appended to, so a borrowed one is copied first and the caller's
  // text stays as it was.
  if (_stream != _owned) _take_copy(_stream->c_str());
  *_owned << '\n';
  _line_end_added = true;
}

bool stream_reader_c::_restart() {
  if (!_stream) return false;
  _offset = 0;
  return true;
}

bool stream_reader_c::_read_line() {
  ZKTR_ENTRY("stream_reader_c::_read_line");
  if (!_stream) return false;
  const char* all = _stream->c_str();
  uint64_t length = _stream->length();
  if (_offset >= length) return false;
  const char* start = all + _offset;
  const char* lf = static_cast<const char*>(memchr(start, '\n', length - _offset));
  if (!lf) return false;
  size_t n = static_cast<size_t>(lf - start);
  // The carriage return of a CR LF pair is not part of the line; testing n first keeps an empty
  // line from looking at the byte before it.
  if (n && start[n - 1] == '\r') --n;
  string_reader_c::set_text(start, n);
  // Counted from the line feed, not from n, so a dropped carriage return is passed over as well.
  _offset = static_cast<uint64_t>(lf - all) + 1;
  return true;
}

void stream_reader_c::set_text(const char* text) {
  ZKTR_ENTRY("stream_reader_c::set_text");
  if (_owned && _stream == _owned) {
    *_owned << static_cast<char>(1);
    *_owned << (text ? text : "");
  } else {
    _take_copy(text ? text : "");
  }
  ensure_line_end();
  // Goes back to before the first line, so reading starts at offset 0.
  _goto_line(-1);
}

void stream_reader_c::restore_line_end() {
  if (!_stream) return;
  // On the last line a line feed that the reader added itself is not shown to the caller.
  if (_offset >= _stream->length() && _line_end_added) return;
  size_t pos = _pos;
  size_t n = strlen(_text);
  // Room is needed for the line feed and the terminator.
  if (n + 2 > _capacity) {
    char* grown = new char[n + 2];
    memcpy(grown, _text, n + 1);
    delete[] _text;
    _text = grown;
    _capacity = n + 2;
  }
  _text[n] = '\n';
  _text[n + 1] = 0;
  _pos = pos;
}

// Lines are stored without their line feed, so this gives null unless restore_line_end() has put
// it back.
const char* stream_reader_c::line_end() { return strchr(_text, '\n'); }
