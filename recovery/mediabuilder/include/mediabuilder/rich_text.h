// The builder's read-only rich-text control: a list of text sections, each
// with its own character format and optionally a command that a click inside
// the section sends to the control's owner (WM_RICHTEXT_CMD). The list is
// given as such or read from a small mark-up:
//
//   <doc><txtsec bold="true" txtclr="0,0,255" cmd="1002">a link</txtsec></doc>
//
// The control is a rich_text control of a ui::control_model_c; its text is
// the sections' texts one after the other.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"

namespace mediabuilder {

inline constexpr uint32_t WM_RICHTEXT_CMD = ui::WM_USER + 7000;
// Mark-up past this many characters is not read at all.
inline constexpr size_t max_rich_text_chars = 1u << 20;
inline constexpr size_t max_text_color_chars = 127;

inline constexpr uint32_t CFE_BOLD = 0x1;
inline constexpr uint32_t CFE_ITALIC = 0x2;
inline constexpr uint32_t CFE_AUTOCOLOR = 0x40000000;
inline constexpr uint32_t CFE_LINK = 0x20;
inline constexpr uint32_t CFM_COLOR = 0x40000000;

struct TextSection {
  std::u16string text;
  int link = 0;
  int bold = 0;
  int italic = 0;
  uint32_t colour = 0;  // 0x00BBGGRR
  int weight = -1;
  int height = -1;  // twips
  int command = 0;
  int start = -1;
  int end = -1;
};

// The character format a laid-out section gets.
struct char_format_s {
  uint32_t mask = 0;
  uint32_t effects = CFE_AUTOCOLOR;
  uint16_t weight = 400;
  int height = 200;
  uint32_t colour = 0;
};
struct formatted_range_s {
  int start = 0, end = 0;
  char_format_s format;
};

// Three decimal components "r,g,b", each reduced to 8 bits; *colour is
// written only on success. Text of 128 characters or more is ignored.
void ParseTextColor(const std::u16string& text, uint32_t* colour);
// Appends the sections of the mark-up; a document that is not well-formed is
// read up to its first error.
void ParseStringToRichText(const std::u16string& markup, std::vector<TextSection>* list);

class CDRRichEdit {
 public:
  // The control `id` of the model (added as rich_text when missing).
  CDRRichEdit(ui::control_model_c& model, int id);

  // The window and queue that get WM_RICHTEXT_CMD (0: none).
  void SetOwner(ui::message_queue_c* queue, ui::window_t owner) {
    m_queue = queue;
    m_owner = owner;
  }
  void SetDefaultFormat(const char_format_s& f) { m_default = f; }

  void SetRichText(const std::u16string& markup);
  void SetTextSections(const std::vector<TextSection>& list);
  const std::vector<TextSection>& Sections() const { return m_sections; }
  // The formats applied, one per section in order.
  const std::vector<formatted_range_s>& Formats() const { return m_formats; }
  // A click (either button) on the character at index: the first section
  // with start <= index <= end decides; its command, when not 0, is sent to
  // the owner. The command sent, or 0.
  int OnClick(int index);

 private:
  char_format_s ApplySectionFormat(const TextSection& s) const;
  ui::control_model_c& m_model;
  int m_id;
  ui::message_queue_c* m_queue = nullptr;
  ui::window_t m_owner = 0;
  char_format_s m_default;
  std::vector<TextSection> m_sections;
  std::vector<formatted_range_s> m_formats;
};

}  // namespace mediabuilder
