/*
 * Turns the bytes of one request into a request_s, or refuses them with a reason. decode_request
 * reads the kind first, since it decides which fields follow, and a reader_c hands those out in
 * order while it moves one offset forward. A request is accepted only when its fields use it up
 * exactly.
 */
#include "zkrwd/request.h"

#include <cstring>

#include "platform/byte_order.h"
#include "platform/utf.h"

namespace zkrwd {

namespace {

class reader_c {
 public:
  reader_c(const void* data, size_t n) : _p(static_cast<const unsigned char*>(data)), _n(n) {}
  bool u32(uint32_t* v) {
    // _at never passes _n, so this unsigned subtraction cannot wrap.
    if (_n - _at < 4) return false;
    *v = le_n::get32(_p + _at);
    _at += 4;
    return true;
  }
  bool item(std::string* out, std::string* why) {
    if (_n - _at < 2) return fail(why, "a string item is cut short");
    const size_t bytes = le_n::get16(_p + _at);
    _at += 2;
    // The length counts bytes, not UTF-16 units: "ab" is sent as 4. An empty item is refused too.
    if (bytes % 2 || bytes / 2 > max_item_units || bytes == 0) return fail(why, "a string item has a bad length");
    if (_n - _at < bytes) return fail(why, "a string item runs past the request");
    out->clear();
    for (size_t i = 0; i < bytes; i += 2) {
      uint32_t c = le_n::get16(_p + _at + i);
      if (c >= 0xD800 && c <= 0xDBFF) {
        i += 2;
        // A high surrogate in the last unit gets 0 for its partner, so it is refused without a
        // read past the item.
        const uint32_t low = i < bytes ? le_n::get16(_p + _at + i) : 0;
        if (low < 0xDC00 || low > 0xDFFF) return fail(why, "a string item holds a lone surrogate");
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        return fail(why, "a string item holds a lone surrogate");
      }
      if (c == 0) return fail(why, "a string item holds a NUL");
      plat::put_utf8(*out, c);
    }
    _at += bytes;
    return true;
  }
  bool at_end() const { return _at == _n; }

 private:
  static bool fail(std::string* why, const char* text) {
    *why = text;
    return false;
  }
  const unsigned char* _p;
  size_t _n;
  size_t _at = 0;
};

}  // namespace

bool decode_request(const void* data, size_t n, request_s* out, std::string* why) {
  *out = request_s{};
  why->clear();
  if (!data) {
    *why = "no request";
    return false;
  }
  reader_c r(data, n);
  if (!r.u32(&out->kind)) {
    *why = "a request shorter than its kind";
    return false;
  }
  bool ok = false;
  switch (out->kind) {
    case kind_start:
      ok = r.u32(&out->subject) && r.item(&out->source_volume, why) && r.item(&out->source_path, why) &&
           r.item(&out->spool_volume, why) && r.item(&out->spool_path, why);
      break;
    case kind_stop:
      ok = r.u32(&out->subject);
      break;
    case kind_fetch: {
      uint32_t zero = 0;
      ok = r.u32(&zero);
      break;
    }
    case kind_config:
      ok = r.u32(&out->config) && r.u32(&out->value);
      break;
    default:
      *why = "an unknown request kind " + std::to_string(out->kind);
      return false;
  }
  if (!ok) {
    // u32 fails without a reason and item with one, so only a missing number gets this general
    // text.
    if (why->empty()) *why = "a request cut short";
    return false;
  }
  if (!r.at_end()) {
    *why = "a request longer than its kind";
    return false;
  }
  return true;
}

}  // namespace zkrwd
