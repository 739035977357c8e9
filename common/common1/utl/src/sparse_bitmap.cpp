// Sparse bitmap: pages of 2048 words are allocated on the first set bit in them.
#include "utl/sparse_bitmap.h"

#include <bit>
#include <cstring>
#include <new>

#include "tlog/zktr.h"

namespace {
inline uint64_t page_of(uint64_t b) { return b >> 16; }
inline uint64_t word_of(uint64_t b) { return (b & 0xFFFF) >> 5; }
inline uint32_t bit_of(uint64_t b) { return static_cast<uint32_t>(b & 31); }
// Mask of the bits lo..hi (inclusive) of one word.
inline uint32_t span(uint32_t lo, uint32_t hi) {
  return static_cast<uint32_t>((~0ull << lo) & (~0ull >> (63 - hi)));
}
}  // namespace

sparse_bitmap_c::~sparse_bitmap_c() { clear(); }

void sparse_bitmap_c::_free_page(uint64_t i) {
  delete[] _table[i];
  _table[i] = nullptr;
}

bool sparse_bitmap_c::ensure_pages(uint64_t n) {
  if (n <= _table_size) return true;
  if (n > max_pages) return false;
  uint32_t** table = new (std::nothrow) uint32_t*[n]();
  if (!table) return false;
  if (_table) std::memcpy(table, _table, _table_size * sizeof(uint32_t*));
  delete[] _table;
  _table = table;
  _table_size = n;
  return true;
}

uint32_t* sparse_bitmap_c::page(uint64_t i) {
  if (i >= _table_size) return nullptr;
  if (!_table[i]) _table[i] = new (std::nothrow) uint32_t[page_words]();
  return _table[i];
}

bool sparse_bitmap_c::set(uint64_t b) {
  ZKTR_ENTRY("sparse_bitmap_c::set");
  if (!ensure_pages(page_of(b) + 1)) return false;
  uint32_t* p = page(page_of(b));
  if (!p) return false;
  p[word_of(b)] |= 1u << bit_of(b);
  return true;
}

bool sparse_bitmap_c::set_range(uint64_t a, uint64_t b) {
  ZKTR_ENTRY("sparse_bitmap_c::set_range");
  if (a > b) return true;
  if (a == b) return set(a);
  if (!ensure_pages(page_of(b) + 1)) return false;
  for (uint64_t pg = page_of(a);; ++pg) {
    uint32_t* p = page(pg);
    if (!p) return false;
    const uint64_t lo = pg == page_of(a) ? (a & 0xFFFF) : 0;
    const uint64_t hi = pg == page_of(b) ? (b & 0xFFFF) : page_bits - 1;
    if (lo == 0 && hi == page_bits - 1) {
      std::memset(p, 0xFF, page_words * sizeof(uint32_t));
    } else {
      const uint64_t wlo = lo >> 5, whi = hi >> 5;
      if (wlo == whi) {
        p[wlo] |= span(lo & 31, hi & 31);
      } else {
        p[wlo] |= span(lo & 31, 31);
        for (uint64_t w = wlo + 1; w < whi; ++w) p[w] = ~0u;
        p[whi] |= span(0, hi & 31);
      }
    }
    if (pg == page_of(b)) break;
  }
  return true;
}

void sparse_bitmap_c::set_cursor(uint64_t b) {
  _cur_page = page_of(b);
  _cur_word = word_of(b);
  _cur_bit = bit_of(b);
}

bool sparse_bitmap_c::test(uint64_t b) {
  set_cursor(b);
  return has_page(page_of(b)) && (_table[page_of(b)][word_of(b)] >> bit_of(b) & 1u);
}

void sparse_bitmap_c::clear_from(uint64_t b) {
  ZKTR_ENTRY("sparse_bitmap_c::clear_from");
  const uint64_t pg = page_of(b);
  for (uint64_t i = pg + 1; i < _table_size; ++i) _free_page(i);
  // An absent page(b) has nothing to clear.
  if (has_page(pg)) {
    uint32_t* p = _table[pg];
    const uint64_t w = word_of(b);
    p[w] &= ~span(bit_of(b), 31);
    std::memset(p + w + 1, 0, (page_words - w - 1) * sizeof(uint32_t));
    bool zero = true;
    for (uint64_t i = 0; i < page_words && zero; ++i) zero = p[i] == 0;
    if (zero) _free_page(pg);
  }
  for (uint64_t i = 0; i < _table_size && i <= pg; ++i)
    if (_table[i]) return;
  clear();
}

void sparse_bitmap_c::clear() {
  for (uint64_t i = 0; i < _table_size; ++i) delete[] _table[i];
  delete[] _table;
  _table = nullptr;
  _table_size = 0;
  _cur_page = _cur_word = _cur_bit = 0;
}

bool sparse_bitmap_c::is_empty() const {
  for (uint64_t i = 0; i < _table_size; ++i)
    if (_table[i])
      for (uint64_t w = 0; w < page_words; ++w)
        if (_table[i][w]) return false;
  return true;
}

uint64_t sparse_bitmap_c::count() const {
  uint64_t n = 0;
  for (uint64_t i = 0; i < _table_size; ++i)
    if (_table[i])
      for (uint64_t w = 0; w < page_words; ++w) n += std::popcount(_table[i][w]);
  return n;
}

uint64_t sparse_bitmap_c::first() {
  if (test(0)) return 0;
  return next();
}

uint64_t sparse_bitmap_c::next() {
  const uint64_t from = cursor();
  if (from == no_bit) return no_bit;
  const uint64_t start = from + 1;
  for (uint64_t pg = page_of(start); pg < _table_size; ++pg) {
    const uint32_t* p = _table[pg];
    if (!p) continue;
    uint64_t w = pg == page_of(start) ? word_of(start) : 0;
    uint32_t mask = pg == page_of(start) ? span(bit_of(start), 31) : ~0u;
    for (; w < page_words; ++w, mask = ~0u) {
      const uint32_t bits = p[w] & mask;
      if (!bits) continue;
      _cur_page = pg;
      _cur_word = w;
      _cur_bit = static_cast<uint64_t>(std::countr_zero(bits));
      return cursor();
    }
  }
  return no_bit;
}
