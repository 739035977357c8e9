// Trace lines that quote outside input show at most this many bytes of it.
#pragma once
#include <cstring>

constexpr int xml_trace_quote_limit = 512;

// Length to pass with "%.*s" for a quoted text.
inline int xml_quote_length(const char* text) {
  if (!text) return 0;
  size_t n = strnlen(text, xml_trace_quote_limit);
  return static_cast<int>(n);
}
