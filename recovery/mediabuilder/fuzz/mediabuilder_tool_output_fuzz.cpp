// Any bytes as a kit tool's captured output: one log line per line of it,
// none holding a line end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mediabuilder/generator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::u16string> lines = mediabuilder::captured_lines(bytes);
  size_t want = 0;
  for (char c : bytes) want += c == '\n';
  if (!bytes.empty() && bytes.back() != '\n') ++want;
  if (lines.size() != want) std::abort();
  for (const std::u16string& l : lines)
    if (l.find(u'\n') != std::u16string::npos || l.size() > bytes.size()) std::abort();
  return 0;
}
