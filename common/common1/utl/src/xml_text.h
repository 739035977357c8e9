// The owned texts of XML documents and items: new[] copies, null for none.
#pragma once
#include "utl/utl_n.h"

inline char* copy_text(const char* text) { return utl_n::str_copy(text, false); }

// Replaces field with a copy of text (which may be field itself).
inline void replace_text(char*& field, const char* text) {
  char* copy = copy_text(text);
  delete[] field;
  field = copy;
}
