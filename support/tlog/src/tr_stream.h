// The library's own growable text buffer: every trace line, prefix, dump,
// reply and file name is built in one.
#pragma once
#include <cstdarg>
#include <cstddef>

class tr_stream_c {
 public:
  tr_stream_c() = default;
  ~tr_stream_c();
  tr_stream_c(const tr_stream_c&) = delete;
  tr_stream_c& operator=(const tr_stream_c&) = delete;

  // Never null: the empty text when nothing is held.
  const char* c_str() const { return _data ? _data : ""; }
  size_t length() const { return _length; }
  size_t capacity() const { return _capacity; }
  bool empty() const { return _length == 0; }

  // Makes room for n more bytes after the current text.
  void reserve(size_t n);
  void clear();
  void append(const char* text, size_t n);
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void vprintf(const char* format, va_list args);
  // Drops everything from position n on.
  void truncate(size_t n);
  // Puts "\r" before every "\n" that does not follow one.
  void normalise_line_ends();

  tr_stream_c& operator<<(const char* text);
  // The value 1 empties the buffer instead of being appended.
  tr_stream_c& operator<<(char c);
  tr_stream_c& operator<<(int v);
  tr_stream_c& operator<<(short v);
  tr_stream_c& operator<<(long v);
  tr_stream_c& operator<<(unsigned v);
  tr_stream_c& operator<<(unsigned short v);
  tr_stream_c& operator<<(unsigned long v);
  tr_stream_c& operator<<(long long v);
  tr_stream_c& operator<<(unsigned long long v);
  tr_stream_c& operator<<(bool v);
  tr_stream_c& operator<<(double v);

 private:
  char* _data = nullptr;
  size_t _length = 0;
  size_t _capacity = 0;
};
