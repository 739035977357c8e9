// An array of unsigned 64-bit values indexed from 0, kept in pages of 4096
// values that are allocated on the first write into them. Unwritten values
// read as 0.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mtk/ptr_list.h"

class simple_stack64_c : public ptr_list_c {
 public:
  static constexpr size_t page_values = 4096;

  simple_stack64_c() : ptr_list_c(false) {}
  ~simple_stack64_c() override;

  // False, with nothing written, when the page cannot be allocated.
  bool set_at(size_t index, uint64_t value);
  uint64_t get_at(size_t index);
  // Number of pages written so far (placeholders not counted).
  size_t real_pages();

 private:
  const void* _page_at(size_t page);
};
