// Formatted text of the wizard's descriptions and summaries: sections of
// text with their effects, read from the mark-up
//   <t><txtsec bold="true" cmd="50000" txtclr="0,128,255">Show the log</txtsec> ...</t>
// and shown in a rich-text control whose clicks on a section with a command
// send message 8024 (the command in wparam) to the control's owner.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"

namespace devinject {
class CDRLog;
}

namespace wizard {

inline constexpr uint32_t WM_RICHTEXT_COMMAND = 8024;  // WM_USER + 7000
inline constexpr int cmd_activity_log = 50000, cmd_device_manager = 50001, cmd_network = 50002;
// A "txtclr" value this long or longer is not read (the colour stays).
inline constexpr size_t max_colour_chars = 128;
inline constexpr size_t max_markup_chars = 1u << 20;

struct TextSection {
  std::u16string Text;
  int Link = 0, Bold = 0, Italic = 0;
  uint32_t Color = 0;
  int Weight = -1, Height = -1, Command = 0, Start = -1, End = -1;
  bool operator==(const TextSection&) const = default;
};

// Appends one section per "txtsec" element of the mark-up. A document that
// breaks inside a section keeps that section's text, without its effects; a
// longer text than max_markup_chars gives none. Odd values are told on log.
void ParseStringToRichText(const std::u16string& markup, std::vector<TextSection>& out, devinject::CDRLog* log);
void AppendLineBreak(std::vector<TextSection>& out);

// The rich-text control: its text in the model's control, its sections with
// their positions here.
class CDRRichEdit {
 public:
  CDRRichEdit(ui::control_model_c& model, int id, ui::message_queue_c& queue, ui::window_t owner,
              devinject::CDRLog* log = nullptr);
  void SetSections(const std::vector<TextSection>& sections);
  void SetRichText(const char16_t* markup);
  // A click at a character position (the control's nearest character).
  void OnClick(int position);
  const std::vector<TextSection>& sections() const { return _sections; }

 private:
  ui::control_model_c& _model;
  int _id;
  ui::message_queue_c& _queue;
  ui::window_t _owner;
  devinject::CDRLog* _log;
  std::vector<TextSection> _sections;
};

}  // namespace wizard
