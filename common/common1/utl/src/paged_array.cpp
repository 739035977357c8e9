// Paged array of 64-bit values.
#include "utl/paged_array.h"

#include <new>

#include "tlog/zktr.h"

namespace {
// Data of a page that was never written.
const void* const placeholder = reinterpret_cast<const void*>(~uintptr_t(0));
}  // namespace

simple_stack64_c::~simple_stack64_c() {
  ZKTR_ENTRY("simple_stack64_c::~simple_stack64_c");
  for (const void* p = first(); p; p = next())
    if (p != placeholder) delete[] static_cast<const uint64_t*>(p);
  ZKTR_PRINT(TR_DEBUG, "Length of this simple_stack64 is %d, %dKB\n", static_cast<int>(num()),
             static_cast<int>(num() * 32));
  clear();
}

// Makes page the current element and returns its data.
const void* simple_stack64_c::_page_at(size_t page) {
  const void* p = first();
  for (size_t i = 0; i < page; ++i) p = next();
  return p;
}

bool simple_stack64_c::set_at(size_t index, uint64_t value) {
  const size_t page = index / page_values;
  while (num() <= page) append(placeholder);
  const void* p = _page_at(page);
  if (p == placeholder) {
    uint64_t* fresh = new (std::nothrow) uint64_t[page_values]();
    if (!fresh) return false;
    set_data(fresh);
    p = fresh;
  }
  const_cast<uint64_t*>(static_cast<const uint64_t*>(p))[index % page_values] = value;
  return true;
}

uint64_t simple_stack64_c::get_at(size_t index) {
  const size_t page = index / page_values;
  if (page >= num()) return 0;
  const void* p = _page_at(page);
  if (p == placeholder) return 0;
  return static_cast<const uint64_t*>(p)[index % page_values];
}

size_t simple_stack64_c::real_pages() {
  size_t n = 0;
  ptr_list_iterator_c it(this);
  for (const void* p = it.first(); p; p = it.next()) n += p != placeholder;
  return n;
}
