// The rich-text control over the window model; the mark-up through libxml2's
// pull reader, whose node kinds are those the control's rules speak of.
#include "mediabuilder/rich_text.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <climits>

#include "devinject/sys_utils.h"
#include "mediabuilder/utils.h"
#include "platform/utf.h"

namespace mediabuilder {
namespace {

enum : int { t_element = 1, t_text = 3, t_end_element = 15 };
constexpr int parse_options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

std::u16string u16(const xmlChar* s) {
  return s ? plat::utf8_to_utf16(reinterpret_cast<const char*>(s)) : std::u16string();
}

// As _wtoi: leading white space, a sign, digits; saturated at the int's range.
int wtoi(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || (s[i] >= u'\t' && s[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  long long v = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    v = v * 10 + (s[i] - u'0');
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) return v > INT_MAX ? INT_MIN : -static_cast<int>(v);
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

void apply_attribute(const std::u16string& name, const std::u16string& value, TextSection* s) {
  if (devinject::iequals(name, u"bold")) s->bold = devinject::iequals(value, u"true");
  else if (devinject::iequals(name, u"italic")) s->italic = devinject::iequals(value, u"true");
  else if (devinject::iequals(name, u"link")) s->link = devinject::iequals(value, u"true");
  else if (devinject::iequals(name, u"txtclr")) ParseTextColor(value, &s->colour);
  else if (devinject::iequals(name, u"cmd")) s->command = wtoi(value);
  else if (devinject::iequals(name, u"weight")) s->weight = wtoi(value);
  else if (devinject::iequals(name, u"height")) s->height = wtoi(value);
}

}  // namespace

void ParseTextColor(const std::u16string& text, uint32_t* colour) {
  if (text.empty() || text.size() > max_text_color_chars) return;
  // The buffer ends at the first zero, as the copy into it did.
  const std::u16string_view t(text.c_str());
  const size_t first = t.find(u',');
  if (first == std::u16string_view::npos) return;
  const size_t second = t.find(u',', first + 1);
  if (second == std::u16string_view::npos) return;
  const uint32_t r = static_cast<uint32_t>(wtoi(t.substr(0, first))) & 0xFF;
  const uint32_t g = static_cast<uint32_t>(wtoi(t.substr(first + 1, second - first - 1))) & 0xFF;
  const uint32_t b = static_cast<uint32_t>(wtoi(t.substr(second + 1))) & 0xFF;
  if (colour) *colour = r + g * 256 + b * 65536;
}

void ParseStringToRichText(const std::u16string& markup, std::vector<TextSection>* list) {
  if (markup.empty() || !list || markup.size() > max_rich_text_chars) return;
  // Up to a zero, as a string with its terminating zero is read.
  const std::string bytes = plat::utf16_to_utf8(std::u16string_view(markup.c_str()));
  if (bytes.empty()) return;
  xmlTextReaderPtr r = xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8", parse_options);
  if (!r) return;
  TextSection current;
  while (xmlTextReaderRead(r) == 1) {
    const int kind = xmlTextReaderNodeType(r);
    if (kind == t_element) {
      if (!devinject::iequals(u16(xmlTextReaderConstName(r)), u"txtsec")) continue;
      const int command = current.command;  // carried to a section without "cmd"
      current = TextSection{};
      current.command = command;
      if (xmlTextReaderMoveToFirstAttribute(r) == 1) {
        do {
          if (xmlTextReaderIsDefault(r) == 1) continue;
          const xmlChar* local = xmlTextReaderConstLocalName(r);
          const xmlChar* value = xmlTextReaderConstValue(r);
          if (!local || !value) break;
          apply_attribute(u16(local), u16(value), &current);
        } while (xmlTextReaderMoveToNextAttribute(r) == 1);
        xmlTextReaderMoveToElement(r);
      }
    } else if (kind == t_text) {
      if (const xmlChar* v = xmlTextReaderConstValue(r)) current.text = u16(v);
    } else if (kind == t_end_element) {
      const xmlChar* name = xmlTextReaderConstName(r);
      if (!name) break;
      if (devinject::iequals(u16(name), u"txtsec")) list->push_back(current);
    }
  }
  xmlFreeTextReader(r);
}

CDRRichEdit::CDRRichEdit(ui::control_model_c& model, int id) : m_model(model), m_id(id) {
  if (!m_model.find(id)) m_model.add(id, ui::control_kind_e::rich_text);
}

void CDRRichEdit::SetRichText(const std::u16string& markup) {
  std::vector<TextSection> list;
  ParseStringToRichText(markup, &list);
  SetTextSections(list);
}

char_format_s CDRRichEdit::ApplySectionFormat(const TextSection& s) const {
  char_format_s f = m_default;
  if (s.bold) f.effects |= CFE_BOLD;
  if (s.italic) f.effects |= CFE_ITALIC;
  if (s.link) f.effects |= CFE_LINK;
  if (s.weight != -1) f.weight = static_cast<uint16_t>(s.weight);
  if (s.height != -1) f.height = s.height;
  if (s.colour != m_default.colour) {
    f.colour = s.colour;
    f.effects &= ~CFE_AUTOCOLOR;
    f.mask |= CFM_COLOR;
  }
  return f;
}

void CDRRichEdit::SetTextSections(const std::vector<TextSection>& list) {
  m_sections = list;
  m_formats.clear();
  m_model.set_text(m_id, u"");
  if (m_sections.empty()) return;
  std::u16string all;
  for (TextSection& s : m_sections) {
    s.start = static_cast<int>(all.size());
    all += s.text;
    s.end = static_cast<int>(all.size());
  }
  m_model.set_text(m_id, all);
  for (const TextSection& s : m_sections) m_formats.push_back({s.start, s.end, ApplySectionFormat(s)});
}

int CDRRichEdit::OnClick(int index) {
  for (const TextSection& s : m_sections) {
    if (s.start <= index && index <= s.end) {
      if (s.command == 0 || !m_queue || !m_owner || !m_queue->is_window(m_owner)) return 0;
      m_queue->send(m_owner, WM_RICHTEXT_CMD, static_cast<uint64_t>(static_cast<uint32_t>(s.command)), 0);
      return s.command;
    }
  }
  return 0;
}

}  // namespace mediabuilder
