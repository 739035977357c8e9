// Escaping and decoding of the four characters the system's XML never carries
// raw: the double quote, the ampersand, less-than and greater-than; in
// attribute values also the line ends (as character references).
#pragma once
#include <cstddef>

class xml_special_characters_c {
 public:
  xml_special_characters_c();
  virtual ~xml_special_characters_c();
  xml_special_characters_c(const xml_special_characters_c&) = delete;
  xml_special_characters_c& operator=(const xml_special_characters_c&) = delete;

  // Results point into the object's work buffer: valid until the next call.
  // Absent for an absent or empty text. An attribute's value has its line
  // ends written as "&#10;" and "&#13;".
  const char* translate_to_xml(const char* text, bool attribute = false);
  // Absent for an absent text, "" for an empty one. Decodes the four names in
  // any case and "&#10;" and "&#13;"; other references stay as they are.
  const char* translate_from_xml(const char* text);

  static bool is_special(char c);
  // "quot", "amp", "lt", "gt" for the table characters, absent otherwise.
  static const char* entity_name(char c);
  // '&', '<', '>' for "amp", "lt", "gt" in any case; 1 for every other name.
  static char entity_char(const char* name);
  // Bytes before the first ';' when one stands within the first six bytes, else 0.
  static size_t entity_length(const char* text);

  void grow(size_t size);

  size_t capacity() const { return _capacity; }
  size_t length() const { return _length; }
  bool on_heap() const { return _heap; }

 private:
  static constexpr size_t inline_size = 1024;
  char _inline[inline_size];
  char* _buffer;
  size_t _capacity;
  bool _heap;
  size_t _length;
};
