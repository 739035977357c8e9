#include "utl/value.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <strings.h>

#include "mtk/mix.h"
#include "tlog/zktr.h"

namespace {

// Room for any 64-bit decimal with sign and terminator.
constexpr size_t kDecimalSize = 24;

void decimal(char* out, int64_t number, bool as_unsigned) {
  if (as_unsigned)
    std::snprintf(out, kDecimalSize, "%" PRIu64, static_cast<uint64_t>(number));
  else
    std::snprintf(out, kDecimalSize, "%" PRId64, number);
}

char* copy_label(const char* label) {
  if (label == nullptr) label = "";
  size_t n = std::strlen(label) + 1;
  char* copy = new char[n];
  std::memcpy(copy, label, n);
  return copy;
}

}  // namespace

// ---------------------------------------------------------------- value_c

value_c::value_c() = default;

value_c::value_c(const value_c& other) { *this = other; }

value_c::value_c(bool v) { *this = v; }
value_c::value_c(char v) { set_int64(static_cast<signed char>(v)); }
value_c::value_c(short v) { set_int64(v); }
value_c::value_c(int v) { set_int64(v); }
value_c::value_c(long v) { set_int64(v); }
value_c::value_c(long long v) { set_int64(v); }
value_c::value_c(unsigned char v) { set_uint64(v); }
value_c::value_c(unsigned short v) { set_uint64(v); }
value_c::value_c(unsigned int v) { set_uint64(v); }
value_c::value_c(unsigned long v) { set_uint64(v); }
value_c::value_c(unsigned long long v) { set_uint64(v); }
value_c::value_c(const char* text) { *this = text; }

value_c::~value_c() { delete[] _text; }

value_c& value_c::operator=(const value_c& other) {
  if (this == &other) return *this;
  set_text(other._text);
  _number = other._number;
  _kind = other._kind;
  _error = other._error;
  return *this;
}

value_c& value_c::operator=(bool v) {
  set_text(v ? mix_n::True : mix_n::False);
  _number = v ? 1 : 0;
  _kind = KIND_BOOL;
  _error = false;
  return *this;
}

value_c& value_c::operator=(char v) {
  set_int64(static_cast<signed char>(v));
  return *this;
}

#define VALUE_ASSIGN(T, set)           \
  value_c& value_c::operator=(T v) { \
    set(v);                          \
    return *this;                    \
  }
VALUE_ASSIGN(short, set_int64)
VALUE_ASSIGN(unsigned short, set_uint64)
VALUE_ASSIGN(int, set_int64)
VALUE_ASSIGN(unsigned int, set_uint64)
VALUE_ASSIGN(long, set_int64)
VALUE_ASSIGN(unsigned long, set_uint64)
VALUE_ASSIGN(long long, set_int64)
VALUE_ASSIGN(unsigned long long, set_uint64)
#undef VALUE_ASSIGN

value_c& value_c::operator=(const char* text) {
  set_text(text);
  _number = 0;
  _kind = KIND_TEXT;
  _error = false;
  return *this;
}

void value_c::set_text(const char* text) {
  if (text == nullptr) {
    if (_text != nullptr) _text[0] = '\0';
    return;
  }
  size_t need = std::strlen(text) + 1;
  if (_text == nullptr || _text_capacity < need) {
    // The copy is made before the old block goes: text may point into it.
    char* fresh = new char[need];
    std::memcpy(fresh, text, need);
    delete[] _text;
    _text = fresh;
    _text_capacity = need;
    return;
  }
  std::memmove(_text, text, need);
}

void value_c::set_int64(int64_t v) {
  char text[kDecimalSize];
  decimal(text, v, false);
  set_text(text);
  _number = v;
  _kind = KIND_INT;
  _error = false;
}

void value_c::set_uint64(uint64_t v) {
  char text[kDecimalSize];
  decimal(text, static_cast<int64_t>(v), true);
  set_text(text);
  _number = static_cast<int64_t>(v);
  _kind = v <= static_cast<uint64_t>(INT64_MAX) ? KIND_INT : KIND_UINT;
  _error = false;
}

void value_c::clear() {
  set_text(nullptr);
  _kind = KIND_NONE;
  _number = 0;
  _error = true;
}

bool value_c::_parse_number() {
  ZKTR_ENTRY("value_c::_parse_number");
  if (_text == nullptr) {
    _error = true;
    return false;
  }
  int64_t result = 0;
  if (!mix_n::parse_formatted_integer_string(_text, result)) {
    ZKTR_PRINT(TR_DEBUG, "Not a number: '%s'\r\n", _text);
    _error = true;
    return false;
  }
  _error = false;
  // A negative result without a minus sign is an unsigned value above the
  // signed range.
  _kind = (result >= 0 || std::strchr(_text, '-') != nullptr) ? KIND_INT : KIND_UINT;
  _number = result;
  return true;
}

bool value_c::_number_ready() {
  if (_kind == KIND_NONE) return false;
  if (_kind == KIND_TEXT) return _parse_number();
  return true;
}

bool value_c::_fits_signed(int64_t lo, int64_t hi, int64_t* out) {
  *out = 0;
  if (!_number_ready()) return false;
  if (_kind == KIND_UINT || _number < lo || _number > hi) {
    _error = true;
    return false;
  }
  *out = _number;
  return true;
}

bool value_c::_fits_unsigned(uint64_t hi, uint64_t* out) {
  *out = 0;
  if (!_number_ready()) return false;
  if ((_kind != KIND_UINT && _number < 0) || static_cast<uint64_t>(_number) > hi) {
    _error = true;
    return false;
  }
  *out = static_cast<uint64_t>(_number);
  return true;
}

bool value_c::as_bool() {
  ZKTR_ENTRY("value_c::as_bool");
  _error = false;
  switch (_kind) {
    case KIND_BOOL:
      return _number != 0;
    case KIND_TEXT: {
      const char* t = get_text();
      if (strcasecmp(t, mix_n::True) == 0 || strcasecmp(t, mix_n::False) == 0) {
        _number = strcasecmp(t, mix_n::True) == 0 ? 1 : 0;
        _kind = KIND_BOOL;
        return _number != 0;
      }
      // A number in text ("1" from a document or the wire) reads as that number.
      if (_parse_number() && _kind == KIND_INT && (_number == 0 || _number == 1)) return _number == 1;
      break;
    }
    case KIND_INT:
      if (_number == 0 || _number == 1) return _number == 1;
      break;
    default:
      break;
  }
  _error = true;
  return false;
}

template <class T>
T value_c::_narrow() {
  if constexpr (std::is_signed_v<T>) {
    int64_t v;
    return _fits_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &v) ? static_cast<T>(v) : 0;
  } else {
    uint64_t v;
    return _fits_unsigned(std::numeric_limits<T>::max(), &v) ? static_cast<T>(v) : 0;
  }
}

// A char is read as signed whatever the platform's char is.
char value_c::as_char() { return static_cast<char>(_narrow<signed char>()); }
unsigned char value_c::as_uchar() { return _narrow<unsigned char>(); }
short value_c::as_short() { return _narrow<short>(); }
unsigned short value_c::as_ushort() { return _narrow<unsigned short>(); }
int value_c::as_int() { return _narrow<int>(); }
unsigned int value_c::as_uint() { return _narrow<unsigned int>(); }
int32_t value_c::as_long() { return _narrow<int32_t>(); }
uint32_t value_c::as_ulong() { return _narrow<uint32_t>(); }
int64_t value_c::as_int64() { return _narrow<int64_t>(); }
uint64_t value_c::as_uint64() { return _narrow<uint64_t>(); }

const char* value_c::as_text() {
  switch (_kind) {
    case KIND_TEXT:
      return get_text();
    case KIND_INT:
    case KIND_UINT: {
      char text[kDecimalSize];
      decimal(text, _number, _kind == KIND_UINT);
      set_text(text);
      return _text;
    }
    case KIND_BOOL:
      return _number != 0 ? mix_n::True : mix_n::False;
    default:
      _error = true;
      return "";
  }
}

const char* value_c::_text_form(char* tmp, size_t size) const {
  switch (_kind) {
    case KIND_TEXT:
      return get_text();
    case KIND_INT:
    case KIND_UINT:
      if (size < kDecimalSize) return "";
      decimal(tmp, _number, _kind == KIND_UINT);
      return tmp;
    case KIND_BOOL:
      return _number != 0 ? mix_n::True : mix_n::False;
    default:
      return "";
  }
}

size_t value_c::text_length() const {
  char tmp[kDecimalSize];
  return _kind == KIND_NONE ? 0 : std::strlen(_text_form(tmp, sizeof tmp));
}

bool value_c::operator==(const value_c& other) const {
  if (_kind == KIND_NONE || other._kind == KIND_NONE)
    return _kind == KIND_NONE && other._kind == KIND_NONE;
  char a[kDecimalSize], b[kDecimalSize];
  return std::strcmp(_text_form(a, sizeof a), other._text_form(b, sizeof b)) == 0;
}

bool value_c::text_equals(const char* text) {
  return std::strcmp(as_text(), text != nullptr ? text : "") == 0;
}

bool value_c::text_contains(const char* text) {
  return std::strstr(as_text(), text != nullptr ? text : "") != nullptr;
}

// ---------------------------------------------------------------- labeled_value_c

labeled_value_c::labeled_value_c(const char* label, bool v) : value_c(v), _label(copy_label(label)) {}
labeled_value_c::labeled_value_c(const char* label, char v) : value_c(v), _label(copy_label(label)) {}
labeled_value_c::labeled_value_c(const char* label, short v)
    : value_c(v), _label(copy_label(label)) {}
labeled_value_c::labeled_value_c(const char* label, unsigned short v)
    : value_c(v), _label(copy_label(label)) {}
labeled_value_c::labeled_value_c(const char* label, int v) : value_c(v), _label(copy_label(label)) {}
labeled_value_c::labeled_value_c(const char* label, unsigned int v)
    : value_c(v), _label(copy_label(label)) {}
labeled_value_c::labeled_value_c(const char* label, long v) : value_c(v), _label(copy_label(label)) {}
labeled_value_c::labeled_value_c(const char* label, unsigned long v)
    : value_c(v), _label(copy_label(label)) {}
labeled_value_c::labeled_value_c(const char* label, long long v)
    : value_c(v), _label(copy_label(label)) {}
labeled_value_c::labeled_value_c(const char* label, unsigned long long v)
    : value_c(v), _label(copy_label(label)) {}
labeled_value_c::labeled_value_c(const char* label, const char* text)
    : value_c(text), _label(copy_label(label)) {}

labeled_value_c::labeled_value_c(const labeled_value_c& other)
    : value_c(other), _label(copy_label(other._label)) {}

labeled_value_c& labeled_value_c::operator=(const labeled_value_c& other) {
  if (this == &other) return *this;
  value_c::operator=(other);
  set_label(other._label);
  return *this;
}

labeled_value_c::~labeled_value_c() { delete[] _label; }

void labeled_value_c::set_label(const char* label) {
  char* copy = copy_label(label);
  delete[] _label;
  _label = copy;
}

bool labeled_value_c::has_label(const char* label) const {
  return std::strcmp(_label, label != nullptr ? label : "") == 0;
}

bool labeled_value_c::operator==(const labeled_value_c& other) const {
  if (this == &other) return true;
  return std::strcmp(_label, other._label) == 0 && value_c::operator==(other);
}
