// Entry points that only newer Windows exports, taken from "kernel32.dll".
// Here the module is the system's own stand-in for it; callers check failed,
// then the entry point for null, before they call it.
#pragma once
#include <cstdint>

// CreateSymbolicLinkW: link and target are engine paths; flags bit 0 marks a
// directory (no difference here). Nonzero on success, else 0 with the last error.
using create_symbolic_link_w_t = uint8_t (*)(const char16_t* link, const char16_t* target, uint32_t flags);

class dm_loader {
 public:
  dm_loader();
  int failed() const { return _failed; }
  // Null when the module lacks the entry point.
  create_symbolic_link_w_t get_create_symbolic_link() const;

 private:
  int _failed = 0;
  const void* _module = nullptr;
};
