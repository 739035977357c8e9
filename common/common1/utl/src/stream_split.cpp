// Stream splitting into string lists and arrays.
#include "utl/stream_split.h"

#include <cstring>
#include <string>

#include "tlog/zktr.h"
#include "utl/array.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace {

// Splits on a set of single-character separators. Runs of them, and those at either end, give no
// empty pieces: ",a,,b" with "," adds "a", then "b".
template <class F>
void split(const utl_stream_c& stream, const char* separators, F add) {
  if (!separators || !*separators) return;
  const size_t n = std::strlen(separators);
  const char* text = stream.c_str();
  const size_t length = stream.length();
  size_t start = 0;
  // Runs one index past the last character, so the final piece is added by the same branch.
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && !std::memchr(separators, text[i], n)) continue;
    // The temporary string ends with this statement, so add must copy the text.
    if (i > start) add(std::string(text + start, i - start).c_str());
    start = i + 1;
  }
}

}  // namespace

void split_to_list(const utl_stream_c& stream, string_list_c& list, const char* separators) {
  ZKTR_ENTRY("utl_stream_c::split_to_list");
  split(stream, separators, [&list](const char* piece) { list.add_string(piece); });
}

void split_to_array(const utl_stream_c& stream, string_array_c& array, const char* separators) {
  ZKTR_ENTRY("utl_stream_c::split_to_array");
  split(stream, separators, [&array](const char* piece) { array.add(piece); });
}
