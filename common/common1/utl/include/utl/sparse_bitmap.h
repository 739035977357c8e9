// A bitmap of the bits below max_bits, kept in pages of 65,536 bits that exist
// only once a bit in them has been set. The table of pages grows with the
// highest page set; it is bounded (8 MiB of pointers), so that a block number
// read from a journal or a saved change tree cannot make it take any memory.
#pragma once
#include <cstdint>

class sparse_bitmap_c {
 public:
  static constexpr uint64_t no_bit = ~0ull;  // the walk found no further set bit
  static constexpr uint64_t page_words = 2048;
  static constexpr uint64_t page_bits = 65536;
  static constexpr uint64_t max_pages = uint64_t(1) << 20;
  static constexpr uint64_t max_bits = max_pages * page_bits;

  sparse_bitmap_c() = default;
  ~sparse_bitmap_c();
  sparse_bitmap_c(const sparse_bitmap_c&) = delete;
  sparse_bitmap_c& operator=(const sparse_bitmap_c&) = delete;

  // False, with nothing written, when the page table or a page cannot be had
  // (a bit at max_bits or above).
  bool set(uint64_t b);
  bool set_range(uint64_t a, uint64_t b);
  bool test(uint64_t b);
  void clear_from(uint64_t b);
  void clear();
  bool is_empty() const;
  uint64_t count() const;
  uint64_t first();
  uint64_t next();
  // Page i, created when absent; null when i is beyond the table (or on no memory).
  uint32_t* page(uint64_t i);
  bool ensure_pages(uint64_t n);
  uint64_t table_size() const { return _table_size; }
  bool has_page(uint64_t i) const { return i < _table_size && _table[i]; }

  uint64_t cursor() const { return _cur_page * page_bits + _cur_word * 32 + _cur_bit; }
  void set_cursor(uint64_t b);

 private:
  void _free_page(uint64_t i);

  uint64_t _cur_page = 0;
  uint64_t _cur_word = 0;
  uint64_t _cur_bit = 0;
  uint64_t _table_size = 0;
  uint32_t** _table = nullptr;
};
