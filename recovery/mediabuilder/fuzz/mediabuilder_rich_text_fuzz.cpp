// Any bytes as the rich-text mark-up (UTF-8, made UTF-16 as the pages give
// it): the sections lie one after the other over the control's text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mediabuilder/rich_text.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string markup = plat::utf8_to_utf16(std::string(reinterpret_cast<const char*>(data), size));
  ui::control_model_c model;
  mediabuilder::CDRRichEdit edit(model, 2002);
  edit.SetRichText(markup);
  int at = 0;
  for (const mediabuilder::TextSection& s : edit.Sections()) {
    if (s.start != at || s.end != at + static_cast<int>(s.text.size())) std::abort();
    at = s.end;
  }
  if (model.text(2002).size() != static_cast<size_t>(at)) std::abort();
  uint32_t c = 0;
  mediabuilder::ParseTextColor(markup, &c);
  if (c > 0xFFFFFF) std::abort();
  edit.OnClick(at / 2);
  return 0;
}
