// A list of owned NUL-terminated strings: the names of user-defined ranks,
// the rotated log files and the file patterns of a module rule.
#pragma once
#include <cstddef>

#include "mtk/ptr_list.h"

class str_list_c : public ptr_list_c {
 public:
  str_list_c() : ptr_list_c(false) {}
  ~str_list_c() override;
  str_list_c(const str_list_c&) = delete;
  str_list_c& operator=(const str_list_c&) = delete;

  // Both take ownership of a string allocated with malloc.
  void append(const void* p) override;
  void insert(const void* p) override;

  virtual void append_copy(const char* s);
  virtual void insert_copy(const char* s);
  // The stored string equal to s (exact bytes, or case-insensitive when
  // exact is false), null when none.
  virtual const char* find(const char* s, bool exact);
  // 1-based position of that string, 0 when absent.
  virtual size_t position(const char* s, bool exact);

  // Frees and unlinks the string at the current position; returns the next.
  const char* remove_string(const char* stored);
  void clear_strings();
};
