// Pointer array trace helper and the owned string array.
#include "utl/array.h"

#include <cstring>

#include "tlog/zktr.h"
#include "utl/utl_n.h"

void array_ct_bad_index(size_t last, size_t index) {
  ZKTR_ENTRY("array_ct<TP>::at");
  ZKTR_PRINT(TR_ERROR, "array_ct(last = %d), received index %d\n", static_cast<int>(last),
             static_cast<int>(index));
}

// ---- string_array_c ----

namespace {
bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }
}  // namespace

string_array_c::string_array_c(size_t capacity) : _array(new array_ct<char>(capacity)) {}

string_array_c::string_array_c(const string_array_c& other)
    : _array(new array_ct<char>(other.count())) {
  for (size_t i = 0; i < other.count(); ++i) add(other.at(i));
}

string_array_c::~string_array_c() {
  clear();
  delete _array;
}

void string_array_c::clear() {
  ZKTR_ENTRY("string_array_c::clear");
  while (!_array->is_empty()) delete[] _array->remove_at(_array->count() - 1);
}

const char* string_array_c::find(const char* text) const {
  const size_t i = index_of(text);
  return i == npos ? nullptr : _array->at(i);
}

size_t string_array_c::index_of(const char* text) const {
  if (!text) return npos;
  for (size_t i = 0; i < _array->count(); ++i)
    if (same(_array->at(i), text)) return i;
  return npos;
}

const char* string_array_c::add(const char* text) {
  ZKTR_ENTRY("string_array_c::add");
  if (!text) return nullptr;
  return _array->add(utl_n::str_copy(text, false));
}

const char* string_array_c::adopt(char* text) { return _array->add(text); }

char* string_array_c::remove_at(size_t index) { return _array->remove_at(index); }

char* string_array_c::remove(const char* text) {
  const size_t i = index_of(text);
  return i == npos ? nullptr : _array->remove_at(i);
}

bool string_array_c::delete_at(size_t index) {
  if (index >= _array->count()) return false;
  delete[] _array->remove_at(index);
  return true;
}

bool string_array_c::delete_string(const char* text) {
  const size_t i = index_of(text);
  return i != npos && delete_at(i);
}

bool string_array_c::is_empty() const { return _array->is_empty(); }

size_t string_array_c::count_of(const char* text) const {
  size_t n = 0;
  for (size_t i = 0; i < _array->count(); ++i) n += same(_array->at(i), text);
  return n;
}

bool string_array_c::operator==(const string_array_c& other) const {
  if (count() != other.count()) return false;
  for (size_t i = 0; i < count(); ++i) {
    const char* a = at(i);
    const char* b = other.at(i);
    if (a != b && !same(a, b)) return false;
  }
  return true;
}
