/*
 * Keeps malloc-allocated strings on top of a list of plain pointers: the copying calls duplicate
 * their argument and hand the copy to append or insert, and removal unlinks an entry before
 * freeing it.
 */
#include "str_list.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The walks in find and position stop at the first null pointer, so a null argument is stored as
// an empty string.
char* dup(const char* s) {
  char* d = ::strdup(s ? s : "");
  if (!d) throw std::bad_alloc();
  return d;
}

bool same(const char* a, const char* b, bool exact) {
  return exact ? std::strcmp(a, b) == 0 : ::strcasecmp(a, b) == 0;
}

}  // namespace

str_list_c::~str_list_c() { clear_strings(); }

void str_list_c::clear_strings() {
  while (num() > 0) {
    const void* p = last();
    ptr_list_c::remove_current(p);
    std::free(const_cast<void*>(p));
  }
}

void str_list_c::append(const void* p) { ptr_list_c::append(p); }
void str_list_c::insert(const void* p) { ptr_list_c::insert(p); }
void str_list_c::append_copy(const char* s) { append(dup(s)); }
void str_list_c::insert_copy(const char* s) { insert(dup(s)); }

const char* str_list_c::find(const char* s, bool exact) {
  if (!s) return nullptr;
  ptr_list_iterator_c it(this);
  for (const void* p = it.first(); p; p = it.next())
    if (same(static_cast<const char*>(p), s, exact)) return static_cast<const char*>(p);
  return nullptr;
}

size_t str_list_c::position(const char* s, bool exact) {
  if (!s) return 0;
  ptr_list_iterator_c it(this);
  size_t i = 1;
  for (const void* p = it.first(); p; p = it.next(), ++i)
    if (same(static_cast<const char*>(p), s, exact)) return i;
  return 0;
}

const char* str_list_c::remove_string(const char* stored) {
  // Only a pointer held by the list itself is accepted; an equal text at another address is
  // neither unlinked nor freed.
  if (find_data(stored) != stored || !stored) return nullptr;
  const void* next = ptr_list_c::remove_current(stored);
  std::free(const_cast<char*>(stored));
  return static_cast<const char*>(next);
}
