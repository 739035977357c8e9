/*
 * Escapes text for an XML attribute value and turns such text back; the reader knows each
 * reference the writer emits, so a round trip returns the same text.
 */
#include "platform/xml_text.h"

namespace plat {

void append_xml_attribute(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Line breaks and tabs go out as references because XML parsers turn literal ones in
      // attributes into spaces.
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
}

bool xml_attribute_text(std::string_view text, std::string* out) {
  static constexpr struct {
    std::string_view name;
    char c;
  } references[] = {{"amp", '&'}, {"lt", '<'},   {"gt", '>'},   {"quot", '"'},
                    {"apos", '\''}, {"#10", '\n'}, {"#13", '\r'}, {"#9", '\t'}};
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out->push_back(text[i]);
      continue;
    }
    const size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) return false;
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    bool known = false;
    for (const auto& r : references)
      if (r.name == name) {
        out->push_back(r.c);
        known = true;
        break;
      }
    if (!known) return false;
    // Resumes after the semicolon, so a decoded ampersand is not read again: "&amp;lt;" yields
    // "&lt;".
    i = semi;
  }
  return true;
}

}  // namespace plat
