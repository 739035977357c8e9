// Any bytes as an address text (two bytes a character): four bytes, each the
// low byte of its part's leading digits, and dotted digits read back alike.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "recoverywizard/netcfg_dialog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text += char16_t(data[i] | (data[i + 1] << 8));
  const auto b = wizard::ParseAddress(text);
  char dotted[20];
  std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  std::u16string again;
  for (const char* p = dotted; *p; ++p) again += char16_t(*p);
  if (wizard::ParseAddress(again) != b) std::abort();
  return 0;
}
