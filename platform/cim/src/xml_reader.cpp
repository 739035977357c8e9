#include "xml_reader.h"

#include <cstdint>

namespace cim {

const std::string* xml_node_s::attribute(std::string_view attribute_name) const {
  for (const auto& [n, v] : attributes)
    if (n == attribute_name) return &v;
  return nullptr;
}

std::string xml_node_s::content() const {
  if (!is_element()) return text;
  std::string out;
  for (const auto& c : children) out += c.content();
  return out;
}

namespace {

// Each code point of the text valid UTF-8 and an XML character (no C0 controls
// but tab, line feed and carriage return, no surrogates, no U+FFFE and U+FFFF).
bool valid_characters(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F;
    else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F;
    else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07;
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

class xml_reader_c {
 public:
  xml_reader_c(std::string_view s, size_t max_depth) : _s(s), _max_depth(max_depth) {}

  bool document(xml_node_s* root, std::string* why) {
    if (_s.substr(0, 3) == "\xEF\xBB\xBF") _i = 3;
    if (!valid_characters(_s)) return fail(why, "not UTF-8 XML characters");
    if (!misc(why)) return false;
    if (!at("<")) return fail(why, "no root element");
    if (!element(root, 1, why)) return false;
    if (!misc(why)) return false;
    return _i == _s.size() || fail(why, "text after the root element");
  }

 private:
  bool fail(std::string* why, const char* text) {
    *why = std::string(text) + " at byte " + std::to_string(_i);
    return false;
  }
  bool at(std::string_view t) const { return _s.substr(_i, t.size()) == t; }
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_space() {
    while (_i < _s.size() && space(_s[_i])) ++_i;
  }
  static bool name_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  }
  bool name(std::string* out) {
    const size_t from = _i;
    const char first = _i < _s.size() ? _s[_i] : '\0';
    if (!name_char(first) || first == '-' || first == '.' || (first >= '0' && first <= '9')) return false;
    while (_i < _s.size() && name_char(_s[_i])) ++_i;
    out->assign(_s.substr(from, _i - from));
    return true;
  }
  // Up to and past the terminator; false when the text ends first.
  bool skip_past(std::string_view end) {
    const size_t e = _s.find(end, _i);
    if (e == std::string_view::npos) return false;
    _i = e + end.size();
    return true;
  }
  // White space, comments and processing instructions outside the root element.
  bool misc(std::string* why) {
    for (;;) {
      skip_space();
      if (at("<!--")) {
        if (!comment(why)) return false;
      } else if (at("<?")) {
        if (!skip_past("?>")) return fail(why, "an unended processing instruction");
      } else if (at("<!DOCTYPE")) {
        return fail(why, "a document type declaration");
      } else {
        return true;
      }
    }
  }
  bool comment(std::string* why) {
    _i += 4;
    const size_t e = _s.find("--", _i);
    if (e == std::string_view::npos) return fail(why, "an unended comment");
    _i = e;
    if (!at("-->")) return fail(why, "\"--\" inside a comment");
    _i += 3;
    return true;
  }
  // A reference after '&': the five predefined entities and character references.
  bool reference(std::string& out, std::string* why) {
    const size_t semi = _s.find(';', _i);
    if (semi == std::string_view::npos || semi - _i > 12) return fail(why, "an unended reference");
    const std::string_view r = _s.substr(_i + 1, semi - _i - 1);
    if (r == "lt") out += '<';
    else if (r == "gt") out += '>';
    else if (r == "amp") out += '&';
    else if (r == "quot") out += '"';
    else if (r == "apos") out += '\'';
    else if (r.size() > 1 && r[0] == '#') {
      const bool hex = r[1] == 'x';
      const std::string_view digits = r.substr(hex ? 2 : 1);
      if (digits.empty()) return fail(why, "an empty character reference");
      uint32_t cp = 0;
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return fail(why, "a bad character reference");
        cp = cp * (hex ? 16 : 10) + uint32_t(d);
        if (cp > 0x10FFFF) return fail(why, "a character reference out of range");
      }
      const bool allowed = cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0xD7FF) ||
                           (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
      if (!allowed) return fail(why, "a reference to a character XML does not allow");
      append_utf8(out, cp);
    } else {
      return fail(why, "an undeclared entity");
    }
    _i = semi + 1;
    return true;
  }
  bool attribute_value(std::string* out, std::string* why) {
    if (_i >= _s.size() || (_s[_i] != '"' && _s[_i] != '\'')) return fail(why, "an unquoted attribute value");
    const char quote = _s[_i++];
    for (;;) {
      if (_i >= _s.size()) return fail(why, "an unended attribute value");
      const char c = _s[_i];
      if (c == quote) break;
      if (c == '<') return fail(why, "'<' in an attribute value");
      if (c == '&') {
        if (!reference(*out, why)) return false;
        continue;
      }
      // Line ends read as one line feed, and each white space character of the
      // text (not of references) as a blank.
      if (c == '\r' && _i + 1 < _s.size() && _s[_i + 1] == '\n') ++_i;
      *out += space(c) ? ' ' : c;
      ++_i;
    }
    ++_i;
    return true;
  }
  void add_text(xml_node_s* parent, std::string&& t) {
    if (t.empty()) return;
    if (!parent->children.empty() && !parent->children.back().is_element()) {
      parent->children.back().text += t;
      return;
    }
    xml_node_s n;
    n.text = std::move(t);
    parent->children.push_back(std::move(n));
  }
  bool element(xml_node_s* e, size_t depth, std::string* why) {
    if (depth > _max_depth) return fail(why, "elements nested too deep");
    ++_i;  // '<'
    if (!name(&e->name)) return fail(why, "a bad element name");
    for (;;) {
      const size_t before = _i;
      skip_space();
      if (at("/>")) {
        _i += 2;
        return true;
      }
      if (at(">")) {
        ++_i;
        break;
      }
      if (_i == before) return fail(why, "a bad start tag");
      std::string n, v;
      if (!name(&n)) return fail(why, "a bad attribute name");
      skip_space();
      if (!at("=")) return fail(why, "an attribute without a value");
      ++_i;
      skip_space();
      if (!attribute_value(&v, why)) return false;
      if (e->attribute(n)) return fail(why, "an attribute twice");
      e->attributes.emplace_back(std::move(n), std::move(v));
    }
    std::string t;
    for (;;) {
      if (_i >= _s.size()) return fail(why, "an unended element");
      const char c = _s[_i];
      if (c == '<') {
        if (at("</")) {
          add_text(e, std::move(t));
          _i += 2;
          std::string end;
          if (!name(&end) || end != e->name) return fail(why, "an end tag that does not match");
          skip_space();
          if (!at(">")) return fail(why, "a bad end tag");
          ++_i;
          return true;
        }
        if (at("<!--")) {
          if (!comment(why)) return false;
        } else if (at("<![CDATA[")) {
          _i += 9;
          const size_t end = _s.find("]]>", _i);
          if (end == std::string_view::npos) return fail(why, "an unended CDATA section");
          t.append(_s.substr(_i, end - _i));
          _i = end + 3;
        } else if (at("<?")) {
          if (!skip_past("?>")) return fail(why, "an unended processing instruction");
        } else if (at("<!")) {
          return fail(why, "a declaration inside an element");
        } else {
          add_text(e, std::move(t));
          t.clear();
          e->children.emplace_back();
          if (!element(&e->children.back(), depth + 1, why)) return false;
        }
        continue;
      }
      if (c == '&') {
        if (!reference(t, why)) return false;
        continue;
      }
      if (c == '\r') {
        t += '\n';
        _i += (_i + 1 < _s.size() && _s[_i + 1] == '\n') ? 2 : 1;
        continue;
      }
      t += c;
      ++_i;
    }
  }

  const std::string_view _s;
  const size_t _max_depth;
  size_t _i = 0;
};

}  // namespace

bool read_xml(std::string_view text, xml_node_s* root, std::string* why, size_t max_depth) {
  std::string ignored;
  *root = xml_node_s{};
  return xml_reader_c(text, max_depth).document(root, why ? why : &ignored);
}

}  // namespace cim
