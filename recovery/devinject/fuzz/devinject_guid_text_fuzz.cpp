// GUID texts as the device library reads them: what converts is written in
// the 36-character form and reads back as the same GUID, with or without braces.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devinject/dev_enum.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = plat::utf16le_units(data, size);
  const devinject::GUID g = devinject::GuidFromText(text);
  if (g.is_zero()) return 0;
  const std::u16string form = devinject::guid36(g);
  if (form.size() != 36) std::abort();
  if (!(devinject::GuidFromText(form) == g) || !(devinject::GuidFromText(u"{" + form + u"}") == g)) std::abort();
  devinject::GUID back;
  if (!devinject::parse_guid36(form, &back) || !(back == g)) std::abort();
  return 0;
}
