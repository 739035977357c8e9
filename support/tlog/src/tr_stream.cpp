/*
 * Holds text in one malloc block with a NUL kept after the last character. Text and formatted
 * values go through append or, when too long for the stack buffer in vprintf, are formatted
 * straight into room made by reserve. Growing replaces the block, so a pointer from c_str is good
 * only until the next call that adds text.
 */
#include "tr_stream.h"

#include "mtk/mix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

tr_stream_c::~tr_stream_c() { std::free(_data); }

// The terminator counts towards the capacity, and the block gets one more byte. When 10 characters
// are held and 100 more do not fit, the step is 120, the capacity 131 and the block 132 bytes; a
// first call with n = 2 gives a capacity of 5.
void tr_stream_c::reserve(size_t n) {
  size_t cap;
  if (!_data) {
    cap = n < 4 ? 5 : n + 1;
  } else {
    if (_capacity >= _length + n + 1) return;
    size_t step = n < 16 ? 16 : n < 512 ? static_cast<size_t>(static_cast<double>(n) * 1.2) : n;
    cap = _length + step + 1;
  }
  char* block = static_cast<char*>(std::malloc(cap + 1));
  if (!block) throw std::bad_alloc();
  if (_data) std::memcpy(block, _data, _length);
  block[_length] = '\0';
  std::free(_data);
  _data = block;
  _capacity = cap;
}

void tr_stream_c::clear() {
  _length = 0;
  if (_data) _data[0] = '\0';
}

void tr_stream_c::truncate(size_t n) {
  if (n >= _length) return;
  _length = n;
  _data[n] = '\0';
}

void tr_stream_c::append(const char* text, size_t n) {
  reserve(n);
  if (n) std::memcpy(_data + _length, text, n);
  _length += n;
  _data[_length] = '\0';
}

void tr_stream_c::vprintf(const char* format, va_list args) {
  char small[256];
  va_list copy;
  // The first pass uses up its argument list, and a result of 256 characters or more needs args
  // for a second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(small)) {
    append(small, static_cast<size_t>(n));
    return;
  }
  reserve(static_cast<size_t>(n));
  std::vsnprintf(_data + _length, static_cast<size_t>(n) + 1, format, args);
  _length += static_cast<size_t>(n);
}

void tr_stream_c::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

// A first pass counts the bare line ends, so "a\nb" grows from 3 to 4 characters and a text
// without any is left untouched.
void tr_stream_c::normalise_line_ends() {
  size_t bare = 0;
  for (size_t i = 0; i < _length; ++i)
    if (_data[i] == '\n' && (i == 0 || _data[i - 1] != '\r')) ++bare;
  if (!bare) return;
  reserve(bare);
  // Walk backwards so every byte moves once.
  size_t src = _length, dst = _length + bare;
  _data[dst] = '\0';
  while (src > 0) {
    char c = _data[--src];
    _data[--dst] = c;
    if (c == '\n' && (src == 0 || _data[src - 1] != '\r')) _data[--dst] = '\r';
  }
  _length += bare;
}

tr_stream_c& tr_stream_c::operator<<(const char* text) {
  if (text) append(text, std::strlen(text));
  return *this;
}

tr_stream_c& tr_stream_c::operator<<(char c) {
  if (c == 1) {
    clear();
    return *this;
  }
  append(&c, 1);
  return *this;
}

tr_stream_c& tr_stream_c::operator<<(int v) { printf("%d", v); return *this; }
tr_stream_c& tr_stream_c::operator<<(short v) { printf("%d", v); return *this; }
tr_stream_c& tr_stream_c::operator<<(long v) { printf("%ld", v); return *this; }
tr_stream_c& tr_stream_c::operator<<(unsigned v) { printf("%u", v); return *this; }
tr_stream_c& tr_stream_c::operator<<(unsigned short v) { printf("%u", v); return *this; }
tr_stream_c& tr_stream_c::operator<<(unsigned long v) { printf("%lu", v); return *this; }
tr_stream_c& tr_stream_c::operator<<(long long v) { printf("%lld", v); return *this; }
tr_stream_c& tr_stream_c::operator<<(unsigned long long v) { printf("%llu", v); return *this; }
tr_stream_c& tr_stream_c::operator<<(bool v) { return *this << (v ? mix_n::True : mix_n::False); }

tr_stream_c& tr_stream_c::operator<<(double v) {
  char buf[64];
  if (v <= -2147483647.0 || v >= 2147483647.0) {
    std::snprintf(buf, sizeof(buf), "%15.9e", v);
  } else {
    // Four decimals, then trailing zeros and a bare point are cut: 2.5 goes from "2.5000" to
    // "2.5", and 3 ends as "3".
    std::snprintf(buf, sizeof(buf), "%.4f", v);
    size_t n = std::strlen(buf);
    while (n > 0 && buf[n - 1] == '0') buf[--n] = '\0';
    if (n > 0 && buf[n - 1] == '.') buf[--n] = '\0';
  }
  return *this << static_cast<const char*>(buf);
}
