/*
 * Converts text between UTF-16 and UTF-8, and UTF-16 units to and from little-endian bytes. The
 * two text converters never fail: ill-formed input turns into U+FFFD and the conversion goes on.
 */
#include "platform/utf.h"

#include <cstdint>

#include "platform/byte_order.h"

namespace plat {

// Writes one to four bytes and returns the position after them; U+20AC gives E2 82 AC. Nothing is
// checked here: the caller provides room for four bytes and a valid code point.
char* put_utf8(uint32_t c, char* o) {
  if (c < 0x80) {
    *o++ = char(c);
  } else if (c < 0x800) {
    *o++ = char(0xC0 | (c >> 6));
    *o++ = char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *o++ = char(0xE0 | (c >> 12));
    *o++ = char(0x80 | ((c >> 6) & 0x3F));
    *o++ = char(0x80 | (c & 0x3F));
  } else {
    *o++ = char(0xF0 | (c >> 18));
    *o++ = char(0x80 | ((c >> 12) & 0x3F));
    *o++ = char(0x80 | ((c >> 6) & 0x3F));
    *o++ = char(0x80 | (c & 0x3F));
  }
  return o;
}

void put_utf8(std::string& r, uint32_t c) {
  char b[4];
  r.append(b, put_utf8(c, b));
}

std::u16string utf16le_units(const void* bytes, size_t n) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  std::u16string s;
  s.reserve(n / 2);
  // An odd last byte is dropped.
  for (size_t i = 0; i + 1 < n; i += 2) s.push_back(char16_t(le_n::get16(b + i)));
  return s;
}

void append_utf16le(std::string& out, std::u16string_view units) {
  for (char16_t c : units) {
    unsigned char b[2];
    le_n::put16(b, c);
    out.append(reinterpret_cast<const char*>(b), 2);
  }
}

// An unpaired surrogate becomes U+FFFD: its own three bytes would not be UTF-8.
std::string utf16_to_utf8(std::u16string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // Each half of a pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    put_utf8(r, c);
  }
  return r;
}

// Each maximal ill-formed subpart (a lead byte and the continuation bytes
// that could still belong to it) becomes one U+FFFD; overlong forms,
// surrogates and values above U+10FFFF are ill-formed.
std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      r += char16_t(b);
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    uint32_t c = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F;
      // These limits reject bad forms at the second byte: after E0 or F0 a lower byte would be
      // overlong, after ED a higher one would be a surrogate, and after F4 a higher one would pass
      // U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    size_t j = i + 1;
    bool ok = len != 0;
    for (size_t k = 1; ok && k < len; ++k, ++j) {
      const unsigned char n = j < s.size() ? static_cast<unsigned char>(s[j]) : 0;
      const bool fits = j < s.size() && (k == 1 ? (n >= lo && n <= hi) : (n >= 0x80 && n <= 0xBF));
      if (!fits) {
        ok = false;
        break;
      }
      c = (c << 6) | (n & 0x3F);
    }
    if (!ok) {
      r += char16_t(0xFFFD);
      // Resumes at the byte that did not fit, so it is read again as a possible start: E2 82 41
      // gives U+FFFD and then "A". A bad lead byte leaves j at i + 1, so the loop always advances.
      i = j;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      r += char16_t(0xD800 + (c >> 10));
      r += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      r += char16_t(c);
    }
    i = j;
  }
  return r;
}

}  // namespace plat
