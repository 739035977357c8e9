// Conversions between UTF-8 (the text inside the system), UTF-16 (what the
// system interfaces take) and plain 7-bit ASCII.
//
// Sizes of the buffer functions are an in/out int: on entry the capacity of
// the caller's buffer (bytes for 8-bit output, UTF-16 units for wide output),
// on return the size the complete result needs, terminator included. A short
// buffer is never written; call again with the size returned.
//
// Invalid input (a broken UTF-8 sequence, a lone surrogate) does not fail: each
// bad piece becomes U+FFFD, as the system conversion does without flags.
#pragma once
#include <cstddef>

namespace multi_lang_str_n {

// Characters of a UTF-8 text: bytes below 0x80 or from 0xC0 up; 0 for null.
size_t num_of_characters(const char* utf8);
// Code points of a UTF-16 text: a surrogate unit counts together with the unit
// after it; 0 for null.
size_t num_of_characters(const char16_t* text);
// strlen; 0 for null.
size_t num_of_bytes(const char* text);
// 2 x units; 0 for null.
size_t num_of_bytes(const char16_t* text);
// True when no byte has the top bit set.
bool is_ascii(const char* text);
// "UTF-8".
const char* narrow_charset_name();
// Bytes of the UTF-8 form of text, terminator included; 0 for null or failure.
int utf8lenhelper(const char16_t* text);

bool unicode_to_utf8(const char16_t* text, char* out, int* size);
bool utf8_to_unicode(const char* text, char16_t* out, int* size);
// Reduce text to ASCII: every other character becomes one '?'.
bool unicode_to_ansi_(const char16_t* text, char* out, int* size);
bool utf8_to_ansi(const char* text, char* out, int* size);

// As unicode_to_utf8 / utf8_to_unicode without tracing (used where tracing
// itself converts).
bool wide_to_utf8_sized(const char16_t* text, char* out, int* size);
bool utf8_to_wide_sized(const char* text, char16_t* out, int* size);

// Zero-fill out (units / bytes long) and convert into it; out, or null when the
// conversion failed (the text does not fit, included).
char16_t* utf8_to_wide_buffer(const char* text, char16_t* out, int units);
char* unicode_to_utf8_buffer(const char16_t* text, char* out, int bytes);

}  // namespace multi_lang_str_n

// Converts an argument or result for a system call and frees the copies when
// it goes out of scope. A result stays valid until the next call of the same
// conversion on this holder.
class basis_multi_lang_c {
 public:
  basis_multi_lang_c() = default;
  virtual ~basis_multi_lang_c();
  basis_multi_lang_c(const basis_multi_lang_c&) = delete;
  basis_multi_lang_c& operator=(const basis_multi_lang_c&) = delete;

  // Frees the previous wide result; the new one, or null (also for null).
  char16_t* utf8_to_wide(const char* utf8);
  // Null for null, keeping the previous narrow result; otherwise frees it and
  // returns the new one, or null when nothing converts.
  char* wide_to_utf8(const char16_t* text);

 private:
  char16_t* _wide = nullptr;
  char* _narrow = nullptr;
};
