#include "utl/ascii_write.h"

#include <cctype>
#include <cstring>
#include <string>

#include "mtk/mix.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/line_reader.h"
#include "utl/multi_lang.h"

ascii_write_c::ascii_write_c() = default;

ascii_write_c::ascii_write_c(const char* path) { _open(path); }

ascii_write_c::~ascii_write_c() { close(); }

void ascii_write_c::_open(const char* path) {
  ZKTR_ENTRY("ascii_write_c::_open");
  close();
  if (!path) return;
  auto* file = new FILE_c;
  if (!file->open(path, "w")) {
    utl_stream_c err;
    err.add_system_error_text(true, static_cast<int>(file->last_error()));
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s for WRITE, error = %s\n", path, err.c_str());
    delete file;
    return;
  }
  _file = file;
  _owns_file = true;
  _error = 0;
}

bool ascii_write_c::open(const char* path) {
  _open(path);
  return _file != nullptr;
}

bool ascii_write_c::close() {
  if (_owns_file) {
    // The stream's last bytes reach the disk at its close: a full disk shows here.
    if (_file->is_open() && !_file->close()) _failed("close", _file->last_error());
    delete _file;
  }
  _file = nullptr;
  _owns_file = false;
  return _error == 0;
}

void ascii_write_c::attach(FILE_c* file) {
  ZKTR_ENTRY("ascii_write_c::attach");
  close();
  _file = file;
  _owns_file = file != nullptr;
  _error = 0;
}

void ascii_write_c::_failed(const char* step, uint32_t error) {
  ZKTR_ENTRY("ascii_write_c::_failed");
  if (_error) return;
  // Every failure needs a non-zero mark, whatever the layer below kept.
  _error = error ? error : plat::ERROR_WRITE_FAULT;
  utl_stream_c err;
  err.add_system_error_text(true, static_cast<int>(_error));
  ZKTR_PRINT(TR_ERROR, "Unable to %s file %s, error = %s\n", step, _file && _file->name() ? _file->name() : "",
             err.c_str());
}

void ascii_write_c::_flush() {
  if (_file && !_file->flush()) _failed("flush", _file->last_error());
}

FILE_c* ascii_write_c::detach() {
  FILE_c* file = _file;
  _file = nullptr;
  _owns_file = false;
  return file;
}

bool ascii_write_c::write_lines(multi_line_reader_c& reader) {
  ZKTR_ENTRY("ascii_write_c::write_lines");
  if (!_file) return false;
  reader.goto_line(-1);
  while (reader.next_line(false)) {
    *this << reader.current_line();
    *this << '\n';
  }
  return true;
}

void ascii_write_c::_write(const char* bytes, size_t n) {
  if (!_file || !n) return;
  if (_file->write(bytes, n) != int64_t(n)) _failed("write to", _file->last_error());
}

void ascii_write_c::_write_formatted(const utl_stream_c& text) {
  _write(text.c_str(), text.length());
}

#define ASCII_WRITE_NUMBER(type)                          \
  ascii_write_c& ascii_write_c::operator<<(type value) {  \
    if (_file) {                                          \
      utl_stream_c text;                                  \
      text << value;                                      \
      _write_formatted(text);                             \
    }                                                     \
    return *this;                                         \
  }
ASCII_WRITE_NUMBER(unsigned long long)
ASCII_WRITE_NUMBER(long long)
ASCII_WRITE_NUMBER(double)
ASCII_WRITE_NUMBER(unsigned long)
ASCII_WRITE_NUMBER(unsigned int)
ASCII_WRITE_NUMBER(unsigned short)
ASCII_WRITE_NUMBER(long)
ASCII_WRITE_NUMBER(int)
ASCII_WRITE_NUMBER(short)
#undef ASCII_WRITE_NUMBER

ascii_write_c& ascii_write_c::operator<<(bool value) {
  const char* text = value ? mix_n::True : mix_n::False;
  _write(text, strlen(text));
  return *this;
}

ascii_write_c& ascii_write_c::operator<<(char c) {
  if (!_file || c == 2) return *this;
  if (c == 1) {
    _flush();
    return *this;
  }
  _write(&c, 1);
  if (c == '\n') _flush();
  return *this;
}

ascii_write_c& ascii_write_c::operator<<(const utl_stream_c& other) {
  return *this << other.c_str();
}

ascii_write_c& ascii_write_c::operator<<(const char16_t* text) {
  if (!_file || !text || !*text) return *this;
  basis_multi_lang_c conv;
  const char* utf8 = conv.wide_to_utf8(text);
  if (utf8) *this << utf8;
  return *this;
}

ascii_write_c& ascii_write_c::operator<<(const char* text) {
  ZKTR_ENTRY("ascii_write_c::operator<<");
  if (!_file || !text || !*text) return *this;
  size_t n = strlen(text);
  if (!_quoting) {
    _write(text, n);
    return *this;
  }
  if (strchr(text, '"')) {
    std::string quoted = "\"";
    for (const char* p = text; *p; ++p) {
      if (*p == '"')
        quoted += "&quot;";
      else
        quoted += *p;
    }
    quoted += '"';
    _write(quoted.data(), quoted.size());
    return *this;
  }
  bool white = false, other = false;
  for (const char* p = text; *p; ++p) {
    if (isspace(static_cast<unsigned char>(*p)))
      white = true;
    else
      other = true;
  }
  if (white && other) {
    _write("\"", 1);
    _write(text, n);
    _write("\"", 1);
  } else {
    _write(text, n);
  }
  return *this;
}
