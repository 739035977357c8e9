#include "utl/multi_lang.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"

namespace {

constexpr char32_t replacement_char = 0xFFFD;

// One character of a NUL-terminated UTF-8 text at p (p[0] != 0): its code point
// in *cp and the bytes it takes. A broken sequence yields U+FFFD for its longest
// well-formed start (at least one byte). A NUL never passes as a continuation
// byte, so decoding never reads past the terminator.
size_t decode_utf8(const unsigned char* p, char32_t* cp) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  unsigned follow;
  char32_t v;
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    follow = 1;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    follow = 2;
    v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    follow = 3;
    v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *cp = replacement_char;
    return 1;
  }
  size_t i = 1;
  for (; i <= follow; ++i) {
    const unsigned b = p[i];
    if (b < lo || b > hi) {
      *cp = replacement_char;
      return i;
    }
    v = (v << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  *cp = v;
  return i;
}

// One character of a NUL-terminated UTF-16 text at p (p[0] != 0); a lone
// surrogate yields U+FFFD.
size_t decode_utf16(const char16_t* p, char32_t* cp) {
  const char16_t u = p[0];
  if (u < 0xD800 || u > 0xDFFF) {
    *cp = u;
    return 1;
  }
  if (u <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
    *cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(p[1]) - 0xDC00);
    return 2;
  }
  *cp = replacement_char;
  return 1;
}

size_t utf8_units(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Sizes including the terminator.
size_t utf8_size_of(const char16_t* text) {
  size_t n = 1;
  char32_t cp;
  for (const char16_t* p = text; *p;) {
    p += decode_utf16(p, &cp);
    n += utf8_units(cp);
  }
  return n;
}

size_t utf16_size_of(const char* text) {
  size_t n = 1;
  char32_t cp;
  for (auto p = reinterpret_cast<const unsigned char*>(text); *p;) {
    p += decode_utf8(p, &cp);
    n += cp >= 0x10000 ? 2 : 1;
  }
  return n;
}

void write_utf8(const char16_t* text, char* out) {
  char32_t cp;
  for (const char16_t* p = text; *p;) {
    p += decode_utf16(p, &cp);
    out = plat::put_utf8(cp, out);
  }
  *out = 0;
}

void write_utf16(const char* text, char16_t* out) {
  char32_t cp;
  for (auto p = reinterpret_cast<const unsigned char*>(text); *p;) {
    p += decode_utf8(p, &cp);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *out++ = char16_t(0xD800 + (cp >> 10));
      *out++ = char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      *out++ = char16_t(cp);
    }
  }
  *out = 0;
}

// Capacity the caller gave; a missing size counts as no room.
int capacity_of(const int* size) { return size ? *size : 0; }

void set_size(int* size, int value) {
  if (size) *size = value;
}

// Writes the empty text when there is room for it.
template <typename T>
void empty_out(T* out, const int* size) {
  if (out && capacity_of(size) >= 1) out[0] = 0;
}

// A bounded UTF-8 rendering of a UTF-16 text for trace lines.
std::string trace_text(const char16_t* text) {
  std::string s;
  char32_t cp;
  for (const char16_t* p = text; *p && s.size() < 256;) {
    p += decode_utf16(p, &cp);
    plat::put_utf8(s, cp);
  }
  return s;
}

enum class conv_result { done, failed, short_buffer };

// Sizes the conversion of text and writes it when out has room; *needed_out is
// the size including the terminator, 0 when it is past what an int holds.
template <typename In, typename Out>
conv_result convert(const In* text, Out* out, int* size, int* needed_out,
                    size_t (*size_of)(const In*), void (*write)(const In*, Out*)) {
  const size_t needed = size_of(text);
  if (needed > size_t(INT_MAX)) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    *needed_out = 0;
    set_size(size, 0);
    return conv_result::failed;
  }
  *needed_out = int(needed);
  conv_result r = conv_result::done;
  if (out) {
    if (capacity_of(size) < int(needed)) r = conv_result::short_buffer;
    else write(text, out);
  }
  set_size(size, int(needed));
  return r;
}

conv_result to_utf8(const char16_t* text, char* out, int* size, int* needed_out) {
  return convert(text, out, size, needed_out, utf8_size_of, write_utf8);
}

conv_result to_utf16(const char* text, char16_t* out, int* size, int* needed_out) {
  return convert(text, out, size, needed_out, utf16_size_of, write_utf16);
}

// A missing text converts to the empty one.
template <typename T>
bool no_text(T* out, int* size) {
  empty_out(out, size);
  set_size(size, 0);
  return true;
}

// One '?' for each character outside ASCII; write(text, out) writes the
// characters and returns the end of what it wrote. zktr is the caller's trace entry.
template <typename In, typename Write>
bool to_ansi(zktr_entry_c& zktr, const In* text, char* out, int* size, const char* from,
             Write write) {
  if (!text) return no_text(out, size);
  const size_t chars = multi_lang_str_n::num_of_characters(text);
  if (chars >= size_t(INT_MAX)) {
    set_size(size, 0);
    return false;
  }
  const int needed = int(chars) + 1;
  if (out) {
    if (capacity_of(size) < needed) {
      ZKTR_PRINT(TR_ERROR, "Fail to convert from %s to ANSI, short buffer %d < %d\n", from,
                 capacity_of(size), needed);
      return false;
    }
    *write(text, out) = 0;
  }
  set_size(size, needed);
  return true;
}

}  // namespace

namespace multi_lang_str_n {

size_t num_of_characters(const char* utf8) {
  if (!utf8) return 0;
  size_t n = 0;
  for (auto p = reinterpret_cast<const unsigned char*>(utf8); *p; ++p)
    if (*p < 0x80 || *p >= 0xC0) ++n;
  return n;
}

size_t num_of_characters(const char16_t* text) {
  if (!text) return 0;
  size_t n = 0;
  for (const char16_t* p = text; *p; ++p) {
    // A surrogate takes the next unit with it, but never the terminator.
    if (*p >= 0xD800 && *p <= 0xDFFF && p[1]) ++p;
    ++n;
  }
  return n;
}

size_t num_of_bytes(const char* text) { return text ? strlen(text) : 0; }

size_t num_of_bytes(const char16_t* text) {
  return text ? 2 * std::char_traits<char16_t>::length(text) : 0;
}

bool is_ascii(const char* text) {
  if (!text) return true;
  for (auto p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p & 0x80) return false;
  return true;
}

const char* narrow_charset_name() { return "UTF-8"; }

int utf8lenhelper(const char16_t* text) {
  if (!text) return 0;
  const size_t n = utf8_size_of(text);
  return n > size_t(INT_MAX) ? 0 : int(n);
}

bool unicode_to_utf8(const char16_t* text, char* out, int* size) {
  ZKTR_ENTRY("multi_lang_str_n::unicode_to_utf8");
  if (!text) return no_text(out, size);
  const int capacity = capacity_of(size);
  int needed = 0;
  switch (to_utf8(text, out, size, &needed)) {
    case conv_result::done: return true;
    case conv_result::failed:
      ZKTR_PRINT(TR_ERROR, "Fail to convert from UNICODE to UTF-8, unic : %s,  %d\n",
                 trace_text(text).c_str(), int(plat::last_error()));
      return false;
    case conv_result::short_buffer:
      ZKTR_PRINT(TR_ERROR, "Fail to convert from UNICODE to UTF-8, unic : %s, short buffer %d < %d\n",
                 trace_text(text).c_str(), capacity, needed);
      return false;
  }
  return false;
}

bool utf8_to_unicode(const char* text, char16_t* out, int* size) {
  ZKTR_ENTRY("multi_lang_str_n::utf8_to_unicode");
  if (!text) return no_text(out, size);
  const int capacity = capacity_of(size);
  int needed = 0;
  switch (to_utf16(text, out, size, &needed)) {
    case conv_result::done: return true;
    case conv_result::failed:
      ZKTR_PRINT(TR_ERROR, "Fail to convert from UTF-8 to UNICODE %d\n", int(plat::last_error()));
      return false;
    case conv_result::short_buffer:
      ZKTR_PRINT(TR_ERROR, "Fail to convert from UTF-8 to UNICODE, short buffer len %d < required len %d\n",
                 capacity, needed);
      ZKTR_PRINT(TR_ERROR, "UTF-8 buffer length=%d, buffer=%s\n", int(strlen(text)), text);
      return false;
  }
  return false;
}

bool wide_to_utf8_sized(const char16_t* text, char* out, int* size) {
  if (!text) return no_text(out, size);
  int needed = 0;
  return to_utf8(text, out, size, &needed) == conv_result::done;
}

bool utf8_to_wide_sized(const char* text, char16_t* out, int* size) {
  if (!text) return no_text(out, size);
  int needed = 0;
  return to_utf16(text, out, size, &needed) == conv_result::done;
}

bool unicode_to_ansi_(const char16_t* text, char* out, int* size) {
  ZKTR_ENTRY("multi_lang_str_n::unicode_to_ansi_");
  return to_ansi(zktr, text, out, size, "UNICODE", [](const char16_t* p, char* o) {
    for (; *p; ++p) {
      if (*p < 0x80) {
        *o++ = char(*p);
        continue;
      }
      *o++ = '?';
      if (*p >= 0xD800 && *p <= 0xDFFF && p[1]) ++p;
    }
    return o;
  });
}

bool utf8_to_ansi(const char* text, char* out, int* size) {
  ZKTR_ENTRY("multi_lang_str_n::utf8_to_ansi");
  return to_ansi(zktr, text, out, size, "UTF-8", [](const char* text, char* o) {
    for (auto p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
      if (*p < 0x80) *o++ = char(*p);
      else if (*p >= 0xC0) *o++ = '?';
    }
    return o;
  });
}

char16_t* utf8_to_wide_buffer(const char* text, char16_t* out, int units) {
  if (!out || units < 0) return nullptr;
  memset(out, 0, size_t(units) * sizeof(char16_t));
  int size = units;
  return utf8_to_unicode(text, out, &size) ? out : nullptr;
}

char* unicode_to_utf8_buffer(const char16_t* text, char* out, int bytes) {
  if (!out || bytes < 0) return nullptr;
  memset(out, 0, size_t(bytes));
  int size = bytes;
  return unicode_to_utf8(text, out, &size) ? out : nullptr;
}

}  // namespace multi_lang_str_n

basis_multi_lang_c::~basis_multi_lang_c() {
  delete[] _wide;
  delete[] _narrow;
}

char16_t* basis_multi_lang_c::utf8_to_wide(const char* utf8) {
  delete[] _wide;
  _wide = nullptr;
  int units = 0;
  if (!utf8 || !multi_lang_str_n::utf8_to_wide_sized(utf8, nullptr, &units) || units <= 0)
    return nullptr;
  _wide = new (std::nothrow) char16_t[size_t(units) + 1]();
  if (!_wide) return nullptr;
  if (!multi_lang_str_n::utf8_to_wide_sized(utf8, _wide, &units)) {
    delete[] _wide;
    _wide = nullptr;
  }
  return _wide;
}

char* basis_multi_lang_c::wide_to_utf8(const char16_t* text) {
  if (!text) return nullptr;
  delete[] _narrow;
  _narrow = nullptr;
  int bytes = 0;
  if (!multi_lang_str_n::wide_to_utf8_sized(text, nullptr, &bytes) || bytes <= 0) return nullptr;
  _narrow = new (std::nothrow) char[size_t(bytes) + 1]();
  if (!_narrow) return nullptr;
  if (!multi_lang_str_n::wide_to_utf8_sized(text, _narrow, &bytes)) {
    delete[] _narrow;
    _narrow = nullptr;
  }
  return _narrow;
}
