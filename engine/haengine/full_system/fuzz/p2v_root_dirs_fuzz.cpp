// A package's root path against the working folder: never a path outside it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "full_system/p2v_root_dirs.h"

// Takes the input as a root path and aborts unless the answer is empty or a chain of plain names
// ending in a slash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root(reinterpret_cast<const char*>(data), size);
  const std::string to = p2v::working_root_path("/wd/", root);
  if (to.empty()) return 0;
  if (to.compare(0, 4, "/wd/") != 0 || to.back() != '/') std::abort();
  for (size_t i = 4; i < to.size();) {
    // Always found, given the closing slash: "/wd/a/" yields "a", then ends.
    const size_t j = to.find('/', i);
    const std::string part = to.substr(i, j - i);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) std::abort();
    i = j + 1;
  }
  return 0;
}
