// Object paths (method targets, references, job paths): refused or parsed; a
// parsed path's canonical form parses again to the same form (when it stays
// within the longest path read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cim/cim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cim::object_path p;
  if (!cim::parse_object_path(text, &p)) return 0;
  cim::object_path again;
  if (p.relpath().size() > 4096) return 0;
  if (!cim::parse_object_path(p.relpath(), &again) || again.relpath() != p.relpath()) std::abort();
  return 0;
}
