// Any text as the mark-up of a formatted text: sections come out or none,
// and shown in a control their positions run on without gaps.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/utf.h"
#include "recoverywizard/rich_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string markup = plat::utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<wizard::TextSection> sections;
  wizard::ParseStringToRichText(markup, sections, nullptr);
  ui::message_queue_c q;
  ui::control_model_c model;
  wizard::CDRRichEdit edit(model, 1, q, q.create_window([](const ui::message_s&) -> int64_t { return 0; }));
  edit.SetSections(sections);
  int at = 0;
  for (const auto& s : edit.sections()) {
    if (s.Start != at || s.End != at + int(s.Text.size())) std::abort();
    at = s.End;
  }
  if (model.text(1).size() != size_t(at)) std::abort();
  for (int p = 0; p <= at; p += 7) edit.OnClick(p);
  q.pump();
  return 0;
}
