// The UTF-16 printf of the log lines.
#include <cstdio>
#include <string>

#include "devinject/dr_log.h"
#include "platform/utf.h"

namespace devinject {
namespace {

void pad(std::u16string& out, std::u16string_view body, size_t width, bool left, char16_t fill,
         std::u16string_view sign = {}) {
  const size_t len = body.size() + sign.size();
  if (len >= width) {
    out.append(sign);
    out.append(body);
  } else if (left) {
    out.append(sign);
    out.append(body);
    out.append(width - len, u' ');
  } else if (fill == u'0') {
    out.append(sign);
    out.append(width - len, u'0');
    out.append(body);
  } else {
    out.append(width - len, u' ');
    out.append(sign);
    out.append(body);
  }
}

std::u16string digits(uint64_t v, unsigned base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string s;
  do {
    s.insert(s.begin(), static_cast<char16_t>(set[v % base]));
    v /= base;
  } while (v);
  return s;
}

}  // namespace

bool format_log_text(std::u16string_view f, const log_arg_s* args, size_t count, size_t max, std::u16string* out) {
  std::u16string o;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != u'%') {
      o += f[i];
      continue;
    }
    if (++i >= f.size()) return false;
    if (f[i] == u'%') {
      o += u'%';
      continue;
    }
    bool left = false, plus = false, space = false, alt = false;
    char16_t fill = u' ';
    for (; i < f.size(); ++i) {
      if (f[i] == u'-') left = true;
      else if (f[i] == u'+') plus = true;
      else if (f[i] == u' ') space = true;
      else if (f[i] == u'#') alt = true;
      else if (f[i] == u'0') fill = u'0';
      else break;
    }
    size_t width = 0;
    for (; i < f.size() && f[i] >= u'0' && f[i] <= u'9'; ++i) {
      width = width * 10 + (f[i] - u'0');
      if (width > 4096) return false;
    }
    bool has_prec = false;
    size_t prec = 0;
    if (i < f.size() && f[i] == u'.') {
      has_prec = true;
      for (++i; i < f.size() && f[i] >= u'0' && f[i] <= u'9'; ++i) {
        prec = prec * 10 + (f[i] - u'0');
        if (prec > 4096) return false;
      }
    }
    // Sizes: the arguments carry their own width, so these only need to read.
    if (f.substr(i, 3) == u"I64") i += 3;
    else if (f.substr(i, 2) == u"ll" || f.substr(i, 2) == u"hh" || f.substr(i, 2) == u"I32") i += 2;
    else if (i < f.size() && (f[i] == u'l' || f[i] == u'h' || f[i] == u'z' || f[i] == u'j' || f[i] == u'w')) ++i;
    if (i >= f.size()) return false;
    const char16_t c = f[i];
    if (next >= count) return false;
    const log_arg_s& a = args[next++];
    switch (c) {
      case u'd':
      case u'i': {
        int64_t v;
        if (a.kind == log_arg_s::sint) v = a.i;
        else if (a.kind == log_arg_s::uint) v = static_cast<int64_t>(a.u);
        else return false;
        const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        std::u16string body = digits(mag, 10, false);
        if (has_prec && body.size() < prec) body.insert(0, prec - body.size(), u'0');
        const std::u16string_view sign = v < 0 ? u"-" : plus ? u"+" : space ? u" " : u"";
        pad(o, body, width, left, has_prec ? u' ' : fill, sign);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        uint64_t v;
        if (a.kind == log_arg_s::uint) v = a.u;
        else if (a.kind == log_arg_s::sint) v = static_cast<uint64_t>(a.i);
        else return false;
        const unsigned base = c == u'u' ? 10 : c == u'o' ? 8 : 16;
        std::u16string body = digits(v, base, c == u'X');
        if (has_prec && body.size() < prec) body.insert(0, prec - body.size(), u'0');
        const std::u16string_view pre = alt && v && base == 16 ? (c == u'X' ? u"0X" : u"0x") : u"";
        pad(o, body, width, left, has_prec ? u' ' : fill, pre);
        break;
      }
      case u'c': {
        if (a.kind != log_arg_s::sint && a.kind != log_arg_s::uint) return false;
        const uint64_t v = a.kind == log_arg_s::sint ? static_cast<uint64_t>(a.i) : a.u;
        pad(o, std::u16string(1, static_cast<char16_t>(v)), width, left, u' ');
        break;
      }
      case u'p': {
        if (a.kind != log_arg_s::uint) return false;
        std::u16string body = digits(a.u, 16, true);
        if (body.size() < 16) body.insert(0, 16 - body.size(), u'0');
        pad(o, body, width, left, u' ');
        break;
      }
      case u's':
      case u'S': {
        std::u16string body;
        if (a.kind == log_arg_s::wide) body = a.null_text ? u"(null)" : std::u16string(a.w);
        else if (a.kind == log_arg_s::narrow) body = a.null_text ? u"(null)" : plat::utf8_to_utf16(a.n);
        else return false;
        if (has_prec && body.size() > prec) body.resize(prec);
        pad(o, body, width, left, u' ');
        break;
      }
      case u'f':
      case u'g':
      case u'e': {
        if (a.kind != log_arg_s::real) return false;
        char buf[64];
        const char conversion[] = {'%', '.', '*', static_cast<char>(c), 0};
        std::snprintf(buf, sizeof buf, conversion, static_cast<int>(has_prec ? std::min<size_t>(prec, 30) : 6), a.d);
        pad(o, plat::utf8_to_utf16(buf), width, left, fill);
        break;
      }
      default:
        return false;  // %n and anything unknown
    }
    if (o.size() > max) break;
  }
  if (o.size() > max) o.resize(max);
  *out = std::move(o);
  return true;
}

}  // namespace devinject
