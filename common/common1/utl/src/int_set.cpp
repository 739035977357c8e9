// Integer sets as word bitmaps, and the sorted vector of members.
#include "utl/int_set.h"

#include <bit>
#include <cstring>

#include "mtk/mix.h"
#include "tlog/zktr.h"

// ---- int_scale_c ----

int_scale_c::~int_scale_c() { delete[] _bits; }

// Value v sits in bit (v - 1) % 32 of word (v - 1) / 32, so 33 is bit 0 of word 1. Zero and
// negative values are never members, and a value past the last word is absent without being an
// error.
bool int_scale_c::_is_member(int v) const {
  if (v <= 0) return false;
  const int w = (v - 1) / 32;
  return w < _words && (_bits[w] >> ((v - 1) % 32) & 1u);
}

// True only for the set {v}: the bits of all words must add up to one, and that one bit must be v.
bool int_scale_c::operator==(int v) const {
  int n = 0;
  for (int w = 0; w < _words; ++w) n += std::popcount(_bits[w]);
  return n == 1 && _is_member(v);
}

bool int_scale_c::operator==(const int_scale_c& other) const {
  // Equal word counts are tested first because memcmp would otherwise read past the shorter array.
  return _words == other._words &&
         (_words == 0 || std::memcmp(_bits, other._bits, _words * sizeof(unsigned)) == 0);
}

bool int_scale_c::operator!=(const int_scale_c& other) const { return !(*this == other); }

// The words stay allocated, so adding the same values again needs no new memory.
void int_scale_c::clean() {
  if (_bits) std::memset(_bits, 0, _words * sizeof(unsigned));
}

bool int_scale_c::add(int v) {
  if (v <= 0 || _is_member(v)) return false;
  const int need = (v - 1) / 32 + 1;
  if (need > _words) {
    // The trailing () zeroes the new words, so the part beyond the copied ones starts without
    // members. Adding 70 to a one-word set needs 69 / 32 + 1 = 3 words.
    unsigned* bits = new unsigned[need]();
    if (_words) std::memcpy(bits, _bits, _words * sizeof(unsigned));
    delete[] _bits;
    _bits = bits;
    _words = need;
  }
  _bits[(v - 1) / 32] |= 1u << ((v - 1) % 32);
  return true;
}

bool int_scale_c::remove(int v) {
  if (!_is_member(v)) return false;
  _bits[(v - 1) / 32] &= ~(1u << ((v - 1) % 32));
  return true;
}

int int_scale_c::length() const {
  int n = 0;
  for (int w = 0; w < _words; ++w) n += std::popcount(_bits[w]);
  return n;
}

bool int_scale_c::find(int v) const { return _is_member(v); }

bool int_scale_c::intersect(const int_scale_c& other) const {
  // A shared member must lie in a word that both sets have, so the shorter length is enough.
  const int n = _words < other._words ? _words : other._words;
  for (int w = 0; w < n; ++w)
    if (_bits[w] & other._bits[w]) return true;
  return false;
}

void int_scale_c::add_from_scale(const int_scale_c& other) {
  // Growth comes first, because the loop below writes to every word that the other set has.
  if (other._words > _words) {
    unsigned* bits = new unsigned[other._words]();
    if (_words) std::memcpy(bits, _bits, _words * sizeof(unsigned));
    delete[] _bits;
    _bits = bits;
    _words = other._words;
  }
  for (int w = 0; w < other._words; ++w) _bits[w] |= other._bits[w];
}

int int_scale_c::max_value() const {
  for (int w = _words - 1; w >= 0; --w)
    if (_bits[w]) return w * 32 + (31 - std::countl_zero(_bits[w])) + 1;
  return 0;
}

int int_scale_c::min_value() const {
  for (int w = 0; w < _words; ++w)
    if (_bits[w]) return w * 32 + std::countr_zero(_bits[w]) + 1;
  return 0;
}

bool int_scale_c::is_included_into(const int_scale_c& other) const {
  if (_words > other._words) return false;
  // The size test above keeps w inside the other set's array.
  for (int w = 0; w < _words; ++w)
    if (_bits[w] & ~other._bits[w]) return false;
  return true;
}

// ---- int_scale_iterator_c ----

int int_scale_iterator_c::_found(int word, int bit) {
  _word = word;
  _bit = bit;
  // Members start at 1, so 0 can mean the end. Word -1 keeps next() and prev() returning 0 until
  // first() or last() is called.
  return word < 0 ? 0 : word * 32 + bit + 1;
}

int int_scale_iterator_c::first() {
  _word = 0;
  // Bit -1 makes next() begin its search at bit 0.
  _bit = -1;
  return next();
}

int int_scale_iterator_c::next() {
  if (_word < 0) return 0;
  for (int w = _word, b = _bit + 1; w < _set->_words; ++w, b = 0) {
    // Shifting down and up by b clears the bits below b. After bit 31 was found b is 32, and a
    // shift by 32 is undefined, so that word counts as used up.
    const unsigned bits = b > 31 ? 0 : _set->_bits[w] >> b << b;
    if (bits) return _found(w, std::countr_zero(bits));
  }
  return _found(-1, 0);
}

int int_scale_iterator_c::last() {
  _word = _set->_words - 1;
  // Bit 32 makes prev() begin at bit 31; with no words _word is already -1 and prev() returns 0.
  _bit = 32;
  return prev();
}

int int_scale_iterator_c::prev() {
  if (_word < 0) return 0;
  for (int w = _word, b = _bit - 1; w >= 0; --w, b = 31) {
    // The mask keeps bits 0 to b, for b = 4 the low five. When bit 0 was the last one found, b is
    // -1 and the search moves to the word below.
    const unsigned bits = b < 0 ? 0 : _set->_bits[w] & (~0u >> (31 - b));
    if (bits) return _found(w, 31 - std::countl_zero(bits));
  }
  return _found(-1, 0);
}

// ---- int_vector_c ----

int_vector_c::~int_vector_c() { delete[] _values; }

void int_vector_c::clean() {
  for (int i = 0; i < _capacity; ++i) _values[i] = mix_n::ABSURD;
  _last = -1;
  int_scale_c::clean();
}

bool int_vector_c::add(int v) {
  // The bitmap turns away duplicates and values below 1 without a scan of the vector.
  if (!int_scale_c::add(v)) return false;
  // A value removed from the set keeps its place among the values.
  for (int i = 0; i <= _last; ++i)
    if (_values[i] == v) return false;
  if (_last + 1 >= _capacity) {
    int* values = new int[_capacity + 5];
    for (int i = 0; i < _capacity + 5; ++i) values[i] = i <= _last ? _values[i] : mix_n::ABSURD;
    delete[] _values;
    _values = values;
    _capacity += 5;
  }
  int i = ++_last;
  // Larger values move up one slot to keep the order: adding 4 to 2, 5, 9 moves 9, then 5, and
  // leaves index 1 for the 4.
  for (; i > 0 && _values[i - 1] > v; --i) _values[i] = _values[i - 1];
  _values[i] = v;
  return true;
}

int int_vector_c::length() const { return _last + 1; }

bool int_vector_c::find(int v) const {
  if (_last < 0 || v < min_value() || v > max_value()) return false;
  return _is_member(v);
}

void int_vector_c::add_from_scale(const int_scale_c& other) {
  int_scale_iterator_c it(other);
  // Each member goes through add(), since setting the bits alone would leave the sorted values
  // without it.
  for (int v = it.first(); v; v = it.next()) add(v);
}

// The values are sorted, so the ends are the extremes; an empty vector gives ABSURD, not the 0 of
// the bitmap class.
int int_vector_c::max_value() const { return _last < 0 ? mix_n::ABSURD : _values[_last]; }
int int_vector_c::min_value() const { return _last < 0 ? mix_n::ABSURD : _values[0]; }

int int_vector_c::at(size_t index) const {
  if (_last < 0 || index > static_cast<size_t>(_last)) {
    ZKTR_ENTRY("int_vector_c::at");
    ZKTR_PRINT(TR_ERROR, "int_vector_c(last = %d), received index %d\n", _last,
               static_cast<int>(index));
    // Zero cannot be confused with a stored value, because add() refuses it.
    return 0;
  }
  return _values[index];
}

// The caller owns the returned vector.
int_vector_c* int_vector_c::copy(const int_scale_c& set) {
  int_vector_c* v = new int_vector_c;
  v->add_from_scale(set);
  return v;
}
