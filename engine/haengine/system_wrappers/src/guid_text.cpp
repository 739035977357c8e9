#include "system_wrappers/guid_text.h"

#include <sys/random.h>

#include <cstring>

#include "platform/byte_order.h"
#include "platform/com.h"
#include "platform/utf.h"

bool GUID::operator==(const GUID& o) const {
  return Data1 == o.Data1 && Data2 == o.Data2 && Data3 == o.Data3 && std::memcmp(Data4, o.Data4, 8) == 0;
}

std::u16string guid_to_wstring(const GUID& g, bool no_braces) {
  return plat::utf8_to_utf16(plat::com::guid_text(g.Data1, g.Data2, g.Data3, g.Data4, !no_braces));
}

namespace {

// A reader over the text as a wide stream reads it: white space before each
// item is skipped.
struct reader_s {
  const std::u16string& t;
  size_t pos = 0;

  static bool space(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
  static int hex(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  }
  void skip() {
    while (pos < t.size() && space(t[pos])) ++pos;
  }
  bool expect(char16_t c) {
    skip();
    if (pos >= t.size() || t[pos] != c) return false;
    ++pos;
    return true;
  }
  // A hexadecimal number that must fit max; false when no digit or too large.
  bool number(uint64_t max, uint64_t* out) {
    skip();
    uint64_t v = 0;
    size_t start = pos;
    while (pos < t.size() && hex(t[pos]) >= 0) {
      v = v * 16 + static_cast<uint64_t>(hex(t[pos++]));
      if (v > max) return false;
    }
    *out = v;
    return pos > start;
  }
  // Two characters, converted by their leading hexadecimal digits.
  bool pair(uint8_t* out) {
    skip();
    if (pos >= t.size()) return false;
    unsigned v = 0;
    bool digits = true;
    for (int i = 0; i < 2 && pos < t.size(); ++i) {
      int d = hex(t[pos++]);
      if (d < 0) digits = false;
      if (digits) v = v * 16 + static_cast<unsigned>(d);
    }
    *out = static_cast<uint8_t>(v);
    return true;
  }
};

}  // namespace

GUID wstring_to_guid(const std::u16string& text, const GUID& initial) {
  GUID g = initial;
  const std::u16string braced = !text.empty() && text[0] == u'{' ? text : u"{" + text + u"}";
  reader_s r{braced};
  uint64_t v = 0;
  if (!r.expect(u'{') || !r.number(0xFFFFFFFFULL, &v)) return g;
  g.Data1 = static_cast<uint32_t>(v);
  if (!r.expect(u'-') || !r.number(0xFFFF, &v)) return g;
  g.Data2 = static_cast<uint16_t>(v);
  if (!r.expect(u'-') || !r.number(0xFFFF, &v)) return g;
  g.Data3 = static_cast<uint16_t>(v);
  if (!r.expect(u'-')) return g;
  for (int i = 0; i < 8; ++i) {
    if (!r.pair(&g.Data4[i])) return g;
    if (i == 1 && !r.expect(u'-')) return g;
  }
  r.expect(u'}');
  return g;
}

uint8_t* wstring_to_guid_bytes(const std::u16string& text, uint8_t out[16]) {
  const GUID g = wstring_to_guid(text);
  le_n::put32(out, g.Data1);
  le_n::put16(out + 4, g.Data2);
  le_n::put16(out + 6, g.Data3);
  std::memcpy(out + 8, g.Data4, 8);
  return out;
}

GUID new_guid() {
  uint8_t b[16];
  GUID g;
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return g;
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  g.Data1 = be_n::get32(b);
  g.Data2 = be_n::get16(b + 4);
  g.Data3 = be_n::get16(b + 6);
  std::memcpy(g.Data4, b + 8, 8);
  return g;
}
