/*
 * Turns plain text into XML text and back, swapping the characters that clash with markup for
 * references. Both directions use the same two tables and write into one buffer held by the
 * object, which starts as an inline array and moves to the heap when the text outgrows it. The
 * returned pointer therefore lasts only until the next translation or the object's end. Line ends
 * are escaped for attribute values only, but decoded wherever they occur.
 */
#include "utl/xml_chars.h"

#include <strings.h>

#include <cstring>

#include "tlog/zktr.h"

namespace {

struct entity_s {
  char c;
  const char* name;
  size_t name_length;
};

constexpr entity_s entities[] = {{'"', "quot", 4}, {'&', "amp", 3}, {'<', "lt", 2}, {'>', "gt", 2}};
// A line end in an attribute value: written raw, a tag's reading turns it into a
// blank, so a file name holding one would name another file.
constexpr entity_s line_ends[] = {{'\n', "#10", 3}, {'\r', "#13", 3}};

const entity_s* entity_of(char c, bool attribute = false) {
  for (const entity_s& e : entities)
    if (e.c == c) return &e;
  if (attribute)
    for (const entity_s& e : line_ends)
      if (e.c == c) return &e;
  return nullptr;
}

// The decoded character of a reference name of n bytes, 0 when it names none of the four
// nor a line end.
char decode_name(const char* name, size_t n) {
  // The name is not terminated at n, so lengths are compared first. Case is ignored here, so LT
  // decodes like lt.
  for (const entity_s& e : entities)
    if (e.name_length == n && strncasecmp(name, e.name, n) == 0) return e.c;
  for (const entity_s& e : line_ends)
    if (e.name_length == n && std::strncmp(name, e.name, n) == 0) return e.c;
  return 0;
}

}  // namespace

xml_special_characters_c::xml_special_characters_c()
    : _inline{}, _buffer(_inline), _capacity(inline_size), _heap(false), _length(0) {}

xml_special_characters_c::~xml_special_characters_c() {
  if (_heap) delete[] _buffer;
}

bool xml_special_characters_c::is_special(char c) { return entity_of(c) != nullptr; }

const char* xml_special_characters_c::entity_name(char c) {
  const entity_s* e = entity_of(c);
  return e ? e->name : nullptr;
}

char xml_special_characters_c::entity_char(const char* name) {
  // The value 1 means no match, where decode_name uses 0.
  if (!name) return 1;
  if (strcasecmp(name, "amp") == 0) return '&';
  if (strcasecmp(name, "lt") == 0) return '<';
  if (strcasecmp(name, "gt") == 0) return '>';
  return 1;
}

size_t xml_special_characters_c::entity_length(const char* text) {
  if (!text) return 0;
  for (size_t i = 0; i < 6 && text[i]; ++i)
    if (text[i] == ';') return i;
  return 0;
}

void xml_special_characters_c::grow(size_t size) {
  size_t base = size ? size : _capacity;
  // Always rounds up past base: 63 gives 64, and 64 gives 128. A size of 0 therefore makes the
  // buffer larger than it is now.
  size_t capacity = (base / 64 + 1) * 64;
  char* buffer = new char[capacity]();
  std::memcpy(buffer, _buffer, _length < capacity ? _length : capacity);
  if (_heap) delete[] _buffer;
  _buffer = buffer;
  _capacity = capacity;
  _heap = true;
}

const char* xml_special_characters_c::translate_to_xml(const char* text, bool attribute) {
  ZKTR_ENTRY("xml_special_characters_c::translate_to_xml");
  if (!text || !*text) return nullptr;
  size_t n = std::strlen(text);
  if (_capacity < 2 * n) grow(2 * n);
  _length = 0;
  for (const char* p = text; *p; ++p) {
    if (const entity_s* e = entity_of(*p, attribute)) {
      // Room for the ampersand, the name and the semicolon, with one byte kept for the terminator:
      // quot needs six plus that one.
      if (_capacity - 1 < _length + e->name_length + 2) grow(0);
      _buffer[_length++] = '&';
      std::memcpy(_buffer + _length, e->name, e->name_length);
      _length += e->name_length;
      _buffer[_length++] = ';';
    } else {
      if (_capacity - 1 < _length + 1) grow(_capacity);
      _buffer[_length++] = *p;
    }
  }
  _buffer[_length] = '\0';
  return _buffer;
}

const char* xml_special_characters_c::translate_from_xml(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  _length = 0;
  // Decoding never lengthens the text, so n + 1 bytes are enough for the whole loop.
  if (_capacity < n + 1) grow(n + 1);
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '&') {
      size_t k = 1;
      while (k <= 6 && i + k < n && text[i + k] != ';') ++k;
      // k is the offset of the ';' when one stands within the six bytes that follow.
      if (k >= 2 && k <= 6 && i + k < n) {
        char c = decode_name(text + i + 1, k - 1);
        if (c) {
          _buffer[out++] = c;
          // Moves to the semicolon, and the loop's own step passes it; for the name lt, k is 3.
          // Unknown references are copied as written.
          i += k;
          continue;
        }
      }
    }
    _buffer[out++] = text[i];
  }
  _buffer[out] = '\0';
  return _buffer;
}
