// Values, objects, object paths, WQL and CIM-XML of the repository stand-in.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cim/cim.h"
#include "xml_reader.h"
#include "cim_names.h"

namespace cim {
namespace {

using names::iequal;
using names::lower;

const struct {
  uint32_t type;
  const char* text;
} type_names[] = {
    {CIM_SINT8, "sint8"},     {CIM_UINT8, "uint8"},       {CIM_SINT16, "sint16"},     {CIM_UINT16, "uint16"},
    {CIM_SINT32, "sint32"},   {CIM_UINT32, "uint32"},     {CIM_SINT64, "sint64"},     {CIM_UINT64, "uint64"},
    {CIM_REAL32, "real32"},   {CIM_REAL64, "real64"},     {CIM_STRING, "string"},     {CIM_BOOLEAN, "boolean"},
    {CIM_DATETIME, "datetime"}, {CIM_REFERENCE, "reference"}, {CIM_CHAR16, "char16"}, {CIM_OBJECT, "object"},
};

bool is_integer(uint32_t t) {
  switch (t) {
    case CIM_SINT8: case CIM_UINT8: case CIM_SINT16: case CIM_UINT16: case CIM_SINT32: case CIM_UINT32:
      return true;
    default:
      return false;
  }
}

// Text and attribute values with &, <, >, " and CR as references (a CR would
// read back as a line feed); the text ends at a NUL, which XML cannot hold.
void escape_xml(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\0') return;
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (c == '\r') out += "&#13;";
    else out += c;
  }
}

}  // namespace

uint16_t vt_of(uint32_t t) {
  if (t & CIM_FLAG_ARRAY) return uint16_t(VT_ARRAY | vt_of(t & ~CIM_FLAG_ARRAY));
  switch (t) {
    case CIM_SINT8: return VT_I2;
    case CIM_UINT8: return VT_UI1;
    case CIM_SINT16: return VT_I2;
    case CIM_UINT16: return VT_I4;
    case CIM_SINT32: case CIM_UINT32: return VT_I4;
    case CIM_REAL32: return VT_R4;
    case CIM_REAL64: return VT_R8;
    case CIM_BOOLEAN: return VT_BOOL;
    case CIM_OBJECT: return VT_UNKNOWN;
    case CIM_EMPTY: return VT_EMPTY;
    default: return VT_BSTR;  // strings, dates, references, char16 and 64-bit integers
  }
}

std::string cim_type_text(uint32_t t) {
  for (const auto& n : type_names)
    if (n.type == (t & ~CIM_FLAG_ARRAY)) return n.text;
  return "";
}

uint32_t cim_type_from_text(std::string_view text) {
  for (const auto& n : type_names)
    if (iequal(text, n.text)) return n.type;
  return CIM_ILLEGAL;
}

value value::none(uint32_t type) {
  value r;
  r.cim_type = type;
  return r;
}
value value::text(std::string v, uint32_t type) {
  value r;
  r.cim_type = type;
  r.null = false;
  r.s = std::move(v);
  return r;
}
value value::integer(int64_t v, uint32_t type) {
  value r;
  r.cim_type = type;
  r.null = false;
  r.i = v;
  return r;
}
value value::boolean(bool v) {
  value r;
  r.cim_type = CIM_BOOLEAN;
  r.null = false;
  r.b = v;
  return r;
}
value value::embedded(std::shared_ptr<object> v) {
  value r;
  r.cim_type = CIM_OBJECT;
  r.null = !v;
  r.obj = std::move(v);
  return r;
}
value value::strings(const std::vector<std::string>& v) {
  value r;
  r.cim_type = CIM_STRING | CIM_FLAG_ARRAY;
  r.null = false;
  for (const auto& s : v) r.items.push_back(text(s));
  return r;
}
value value::bytes(const std::vector<uint8_t>& v) {
  value r;
  r.cim_type = CIM_UINT8 | CIM_FLAG_ARRAY;
  r.null = false;
  for (uint8_t b : v) r.items.push_back(integer(b, CIM_UINT8));
  return r;
}

uint16_t value::vt() const { return null ? uint16_t(VT_NULL) : vt_of(cim_type); }

std::string value::as_text() const {
  if (null) return "";
  if (cim_type & CIM_FLAG_ARRAY) return "";
  if (is_integer(cim_type)) return std::to_string(i);
  if (cim_type == CIM_BOOLEAN) return b ? "TRUE" : "FALSE";
  if (cim_type == CIM_REAL32 || cim_type == CIM_REAL64) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", r);
    return buf;
  }
  if (cim_type == CIM_OBJECT) return obj ? to_xml(*obj) : "";
  return s;
}

bool value::operator==(const value& o) const {
  if (null != o.null || cim_type != o.cim_type) return false;
  if (null) return true;
  if (cim_type & CIM_FLAG_ARRAY) return items == o.items;
  if (cim_type == CIM_OBJECT) return obj && o.obj && obj->same_as(*o.obj);
  if (cim_type == CIM_REAL32 || cim_type == CIM_REAL64) return r == o.r;
  return as_text() == o.as_text();
}

property* object::find(std::string_view name) {
  for (auto& p : props)
    if (iequal(p.name, name)) return &p;
  return nullptr;
}
const property* object::find(std::string_view name) const { return const_cast<object*>(this)->find(name); }

void object::set(std::string_view name, value v) {
  if (property* p = find(name)) {
    p->val = std::move(v);
    return;
  }
  property p;
  p.name = std::string(name);
  p.val = std::move(v);
  props.push_back(std::move(p));
}

namespace {

void quote_key(std::string& out, const value& v) {
  if (is_integer(v.cim_type) || v.cim_type == CIM_BOOLEAN) {
    out += v.as_text();
    return;
  }
  out += '"';
  for (char c : v.as_text()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string object::relpath() const {
  if (is_class) return class_name;
  if (singleton) return class_name + "=@";
  std::vector<std::string> names = keys;
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
  });
  std::string out = class_name;
  char sep = '.';
  for (const auto& k : names) {
    const property* p = find(k);
    if (!p || p->val.null) return "";  // an instance without its keys has no path
    out += sep;
    sep = ',';
    out += p->name + "=";
    quote_key(out, p->val);
  }
  return names.empty() ? "" : out;
}

std::string object::path() const {
  const std::string rel = relpath();
  if (rel.empty()) return "";
  return "\\\\" + server + "\\" + namespace_path + ":" + rel;
}

bool object::get(std::string_view name, value* out) const {
  if (name.size() > 2 && name[0] == '_' && name[1] == '_') {
    if (iequal(name, "__CLASS")) {
      *out = value::text(class_name);
    } else if (iequal(name, "__SUPERCLASS")) {
      const std::string sup = is_class ? superclass : (derivation.empty() ? "" : derivation.front());
      *out = sup.empty() ? value::none(CIM_STRING) : value::text(sup);
    } else if (iequal(name, "__DERIVATION")) {
      *out = value::strings(derivation);
    } else if (iequal(name, "__GENUS")) {
      *out = value::integer(is_class ? 1 : 2);
    } else if (iequal(name, "__NAMESPACE")) {
      *out = value::text(namespace_path);
    } else if (iequal(name, "__SERVER")) {
      *out = value::text(server);
    } else if (iequal(name, "__PATH")) {
      const std::string p = path();
      *out = p.empty() ? value::none(CIM_STRING) : value::text(p);
    } else if (iequal(name, "__RELPATH")) {
      const std::string p = relpath();
      *out = p.empty() ? value::none(CIM_STRING) : value::text(p);
    } else {
      return false;
    }
    return true;
  }
  const property* p = find(name);
  if (!p) return false;
  *out = p->val;
  return true;
}

std::shared_ptr<object> object::spawn_instance() const {
  auto o = std::make_shared<object>();
  o->class_name = class_name;
  o->derivation = derivation;
  o->namespace_path = namespace_path;
  o->server = server;
  o->singleton = singleton;
  for (const auto& p : props) {
    property q = p;
    q.val.null = true;
    q.val.s.clear();
    q.val.items.clear();
    q.val.obj.reset();
    q.key = false;
    if (p.key) o->keys.push_back(p.name);
    o->props.push_back(std::move(q));
  }
  return o;
}

bool object::same_as(const object& o) const {
  if (is_class != o.is_class || !iequal(class_name, o.class_name)) return false;
  size_t mine = 0;
  for (const auto& p : props) {
    if (p.name.rfind("__", 0) == 0) continue;
    ++mine;
    const property* q = o.find(p.name);
    if (!q || !(q->val == p.val)) return false;
  }
  size_t theirs = 0;
  for (const auto& p : o.props)
    if (p.name.rfind("__", 0) != 0) ++theirs;
  return mine == theirs;
}

// ---- object paths ---------------------------------------------------------------

std::string object_path::relpath() const {
  if (singleton) return class_name + "=@";
  std::vector<std::pair<std::string, std::string>> k = keys;
  std::sort(k.begin(), k.end());
  std::string out = class_name;
  char sep = '.';
  for (const auto& [name, v] : k) {
    out += sep;
    sep = ',';
    out += name + "=\"";
    for (char c : v) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

bool parse_object_path(std::string_view t, object_path* out) {
  *out = {};
  if (t.size() > 4096) return false;
  size_t colon = std::string_view::npos;
  // The namespace part ends at the first ':' outside quotes.
  bool q = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (q && t[i] == '\\') {
      ++i;
      continue;
    }
    if (t[i] == '"') q = !q;
    if (!q && t[i] == ':') {
      colon = i;
      break;
    }
  }
  std::string_view rel = t;
  if (colon != std::string_view::npos) {
    std::string_view ns = t.substr(0, colon);
    rel = t.substr(colon + 1);
    if (ns.size() >= 2 && (ns[0] == '\\' || ns[0] == '/') && (ns[1] == '\\' || ns[1] == '/')) {
      ns.remove_prefix(2);
      const size_t s = ns.find_first_of("\\/");
      if (s == std::string_view::npos || s == 0) return false;
      out->server = std::string(ns.substr(0, s));
      ns.remove_prefix(s + 1);
    }
    while (!ns.empty() && (ns[0] == '\\' || ns[0] == '/')) ns.remove_prefix(1);
    if (ns.empty()) return false;
    out->namespace_path = std::string(ns);
  }
  size_t i = 0;
  while (i < rel.size() && rel[i] != '.' && rel[i] != '=') ++i;
  out->class_name = std::string(rel.substr(0, i));
  if (out->class_name.empty()) return false;
  for (char c : out->class_name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  if (i == rel.size()) return true;
  if (rel[i] == '=') {
    if (rel.substr(i) == "=@") {
      out->singleton = true;
      return true;
    }
    return false;
  }
  ++i;
  while (true) {
    size_t n = i;
    while (n < rel.size() && rel[n] != '=') ++n;
    if (n == rel.size() || n == i) return false;
    std::string name(rel.substr(i, n - i));
    for (char c : name)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    i = n + 1;
    std::string v;
    if (i < rel.size() && rel[i] == '"') {
      ++i;
      bool closed = false;
      while (i < rel.size()) {
        char c = rel[i++];
        if (c == '\\' && i < rel.size()) {
          v += rel[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          v += c;
        }
      }
      if (!closed) return false;
    } else {
      // A bare value is a number or a Boolean.
      while (i < rel.size() && rel[i] != ',') {
        const char c = rel[i++];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.')) return false;
        v += c;
      }
      if (v.empty()) return false;
    }
    out->keys.emplace_back(std::move(name), std::move(v));
    if (i == rel.size()) break;
    if (rel[i] != ',') return false;
    ++i;
  }
  std::sort(out->keys.begin(), out->keys.end());
  // A key named twice makes the path ambiguous.
  for (size_t k = 1; k < out->keys.size(); ++k)
    if (names::iequal(out->keys[k - 1].first, out->keys[k].first)) return false;
  return true;
}

// ---- WQL ------------------------------------------------------------------------

namespace {

struct lexer {
  std::string_view t;
  size_t i = 0;
  void blanks() {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  }
  bool end() {
    blanks();
    return i == t.size();
  }
  // A keyword or a name: letters, digits, '_' (and '*').
  std::string word() {
    blanks();
    size_t s = i;
    if (i < t.size() && t[i] == '*') return std::string(t.substr(i++, 1));
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
    return std::string(t.substr(s, i - s));
  }
  bool keyword(std::string_view k) {
    const size_t save = i;
    if (iequal(word(), k)) return true;
    i = save;
    return false;
  }
  bool punct(char c) {
    blanks();
    if (i < t.size() && t[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // A quoted string with WQL's backslash escapes.
  bool quoted(std::string* out) {
    blanks();
    if (i >= t.size() || (t[i] != '\'' && t[i] != '"')) return false;
    const char q = t[i++];
    out->clear();
    while (i < t.size()) {
      char c = t[i++];
      if (c == '\\') {
        if (i == t.size()) return false;
        *out += t[i++];
      } else if (c == q) {
        return true;
      } else {
        *out += c;
      }
    }
    return false;
  }
};

}  // namespace

HRESULT parse_wql(std::string_view text, wql_query* out) {
  *out = {};
  if (text.size() > 65536) return WBEM_E_INVALID_QUERY;
  lexer l{text};
  const bool assoc = l.keyword("associators");
  const bool refs = !assoc && l.keyword("references");
  if (assoc || refs) {
    out->kind = refs ? wql_query::references : wql_query::associators;
    if (!l.keyword("of") || !l.punct('{')) return WBEM_E_INVALID_QUERY;
    // The path's closing brace: one outside its quoted key values, which may hold braces (GUIDs).
    size_t close = std::string_view::npos;
    bool quoted = false;
    for (size_t i = l.i; i < text.size() && close == std::string_view::npos; ++i) {
      if (quoted && text[i] == '\\') ++i;
      else if (text[i] == '"') quoted = !quoted;
      else if (!quoted && text[i] == '}') close = i;
    }
    if (close == std::string_view::npos) return WBEM_E_INVALID_QUERY;
    out->object_path = std::string(text.substr(l.i, close - l.i));
    l.i = close + 1;
    if (l.end()) return S_OK;
    if (!l.keyword("where")) return WBEM_E_INVALID_QUERY;
    bool any = false;
    while (!l.end()) {
      const std::string k = l.word();
      if (!l.punct('=')) return WBEM_E_INVALID_QUERY;
      const std::string v = l.word();
      if (v.empty()) return WBEM_E_INVALID_QUERY;
      if (iequal(k, "ResultClass") && out->result_class.empty()) {
        out->result_class = v;
      } else if (iequal(k, "AssocClass") && out->assoc_class.empty()) {
        out->assoc_class = v;
      } else {
        return WBEM_E_INVALID_QUERY;
      }
      any = true;
    }
    return any ? S_OK : WBEM_E_INVALID_QUERY;
  }
  l.i = 0;
  if (!l.keyword("select") || !l.punct('*') || !l.keyword("from")) return WBEM_E_INVALID_QUERY;
  out->class_name = l.word();
  if (out->class_name.empty()) return WBEM_E_INVALID_QUERY;
  if (l.end()) return S_OK;
  if (!l.keyword("where")) return WBEM_E_INVALID_QUERY;
  const bool meta = iequal(out->class_name, "meta_class");
  do {
    wql_condition c;
    c.name = l.word();
    if (c.name.empty()) return WBEM_E_INVALID_QUERY;
    if (meta && iequal(c.name, "__superclass") && l.keyword("is")) {
      if (!out->conditions.empty() || out->superclass_null || !out->superclass_is.empty())
        return WBEM_E_INVALID_QUERY;
      if (l.keyword("null")) {
        out->superclass_null = true;
      } else if (!l.quoted(&out->superclass_is) || out->superclass_is.empty()) {
        return WBEM_E_INVALID_QUERY;
      }
      return l.end() ? S_OK : WBEM_E_INVALID_QUERY;
    }
    if (l.punct('=')) {
      c.like = false;
    } else if (l.keyword("like")) {
      c.like = true;
    } else {
      return WBEM_E_INVALID_QUERY;
    }
    if (!l.quoted(&c.value)) {
      // An equality may also name a Boolean or a number unquoted ("IPEnabled = True").
      const std::string w = c.like ? std::string() : l.word();
      if (iequal(w, "true") || iequal(w, "false")) c.value = iequal(w, "true") ? "TRUE" : "FALSE";
      else if (!w.empty() && w.find_first_not_of("0123456789") == std::string::npos) c.value = w;
      else return WBEM_E_INVALID_QUERY;
    }
    out->conditions.push_back(std::move(c));
  } while (l.keyword("and"));
  return l.end() ? S_OK : WBEM_E_INVALID_QUERY;
}

bool wql_like(std::string_view s, std::string_view p) {
  // Iterative matcher with one back-track point for '%'.
  size_t si = 0, pi = 0, star_p = std::string_view::npos, star_s = 0;
  auto one = [&](size_t& pj, char c) -> bool {  // matches c at p[pj], advancing pj
    if (p[pj] == '_') {
      ++pj;
      return true;
    }
    if (p[pj] == '[') {
      size_t k = pj + 1;
      bool neg = k < p.size() && p[k] == '^';
      if (neg) ++k;
      bool hit = false;
      const size_t first = k;
      while (k < p.size() && (p[k] != ']' || k == first)) {
        if (k + 2 < p.size() && p[k + 1] == '-' && p[k + 2] != ']') {
          if (lower(c) >= lower(p[k]) && lower(c) <= lower(p[k + 2])) hit = true;
          k += 3;
        } else {
          if (lower(c) == lower(p[k])) hit = true;
          ++k;
        }
      }
      if (k >= p.size()) return false;  // an unclosed set matches nothing
      pj = k + 1;
      return hit != neg;
    }
    if (lower(p[pj]) != lower(c)) return false;
    ++pj;
    return true;
  };
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '%') {
      star_p = ++pi;
      star_s = si;
      continue;
    }
    size_t pj = pi;
    if (pi < p.size() && one(pj, s[si])) {
      pi = pj;
      ++si;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

// ---- CIM-XML ---------------------------------------------------------------------

namespace {

void write_value(std::string& out, const value& v);

void write_scalar(std::string& out, const value& v) {
  out += "<VALUE>";
  escape_xml(out, v.cim_type == CIM_OBJECT && v.obj ? to_xml(*v.obj) : v.as_text());
  out += "</VALUE>";
}

void write_value(std::string& out, const value& v) {
  if (v.null) return;
  if (v.cim_type & CIM_FLAG_ARRAY) {
    out += "<VALUE.ARRAY>";
    for (const auto& e : v.items) write_scalar(out, e);
    out += "</VALUE.ARRAY>";
  } else if (v.cim_type == CIM_REFERENCE) {
    out += "<VALUE.REFERENCE>";
    escape_xml(out, v.s);
    out += "</VALUE.REFERENCE>";
  } else {
    write_scalar(out, v);
  }
}

void write_qualifier(std::string& out, const char* name) {
  out += "<QUALIFIER NAME=\"";
  out += name;
  out += "\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER>";
}

void write_property(std::string& out, const property& p, bool key, const std::string& origin,
                    const text_options& opt, const char* element) {
  const bool array = p.val.cim_type & CIM_FLAG_ARRAY;
  const bool ref = p.val.cim_type == CIM_REFERENCE;
  const std::string tag = std::string(element) + (array ? ".ARRAY" : ref ? ".REFERENCE" : "");
  out += "<" + tag + " NAME=\"";
  escape_xml(out, p.name);
  out += "\"";
  if (!ref) out += " TYPE=\"" + cim_type_text(p.val.cim_type) + "\"";
  if (opt.include_class_origin && !origin.empty()) {
    out += " CLASSORIGIN=\"";
    escape_xml(out, origin);
    out += "\"";
  }
  out += ">";
  if (opt.include_qualifiers && key) write_qualifier(out, "key");
  if (p.embedded) write_qualifier(out, "EmbeddedObject");
  write_value(out, p.val);
  out += "</" + tag + ">";
}

using xml_node = const xml_node_s*;

std::string attr(xml_node n, const char* name) {
  const std::string* v = n->attribute(name);
  return v ? *v : std::string();
}
bool named(xml_node n, const char* name) { return n->is_element() && n->name == name; }
std::string content(xml_node n) { return n->content(); }
bool has_true_qualifier(xml_node n, const char* name) {
  for (const auto& q : n->children) {
    xml_node c = &q;
    if (named(c, "QUALIFIER") && iequal(attr(c, "NAME"), name)) return iequal(content(c), "true");
  }
  return false;
}

bool read_object(xml_node n, int depth, std::shared_ptr<object>* out, std::string* why);

bool read_scalar(const std::string& text, uint32_t type, int depth, value* out, std::string* why) {
  *out = value::none(type);
  out->cim_type = type;
  out->null = false;
  if (is_integer(type)) {
    char* end = nullptr;
    errno = 0;
    out->i = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || errno) return *why = "bad integer \"" + text + "\"", false;
  } else if (type == CIM_BOOLEAN) {
    if (!iequal(text, "true") && !iequal(text, "false")) return *why = "bad boolean", false;
    out->b = iequal(text, "true");
  } else if (type == CIM_REAL32 || type == CIM_REAL64) {
    char* end = nullptr;
    out->r = std::strtod(text.c_str(), &end);
    if (text.empty() || *end) return *why = "bad real", false;
  } else if (type == CIM_OBJECT) {
    xml_node_s d;
    std::string ignored;
    if (!read_xml(text, &d, &ignored)) return *why = "bad embedded object", false;
    std::shared_ptr<object> o;
    const bool ok = read_object(&d, depth + 1, &o, why);
    if (!ok || !o) return ok ? (*why = "embedded object is not one", false) : false;
    out->obj = o;
  } else {
    out->s = text;
  }
  return true;
}

bool read_property(xml_node p, int depth, property* out, std::string* why) {
  out->name = attr(p, "NAME");
  if (out->name.empty()) return *why = "a property without a name", false;
  out->class_origin = attr(p, "CLASSORIGIN");
  out->key = has_true_qualifier(p, "key");
  for (const auto& q : p->children)
    if (xml_node c = &q; named(c, "QUALIFIER") && (iequal(attr(c, "NAME"), "EmbeddedInstance") || iequal(attr(c, "NAME"), "EmbeddedObject")))
      out->embedded = true;
  const bool ref = named(p, "PROPERTY.REFERENCE") || named(p, "PARAMETER.REFERENCE");
  const bool array = named(p, "PROPERTY.ARRAY") || named(p, "PARAMETER.ARRAY");
  const uint32_t type = ref ? uint32_t(CIM_REFERENCE) : cim_type_from_text(attr(p, "TYPE"));
  if (type == CIM_ILLEGAL) return *why = "property " + out->name + " has no known TYPE", false;
  out->val = value::none(0);
  out->val.cim_type = array ? (type | CIM_FLAG_ARRAY) : type;
  for (const auto& child : p->children) {
    xml_node c = &child;
    if (named(c, "VALUE") && !array && !ref) {
      if (!read_scalar(content(c), type, depth, &out->val, why)) return false;
    } else if (named(c, "VALUE.REFERENCE") && ref) {
      out->val = value::text(content(c), CIM_REFERENCE);
    } else if (named(c, "VALUE.ARRAY") && array) {
      out->val.null = false;
      for (const auto& element : c->children) {
        xml_node e = &element;
        if (!named(e, "VALUE")) continue;
        if (out->val.items.size() >= 65536) return *why = "array too long", false;
        value item;
        if (!read_scalar(content(e), type, depth, &item, why)) return false;
        out->val.items.push_back(std::move(item));
      }
    }
  }
  return true;
}

bool read_object(xml_node n, int depth, std::shared_ptr<object>* out, std::string* why) {
  if (depth > 8) return *why = "objects nested too deep", false;
  auto o = std::make_shared<object>();
  if (named(n, "CLASS")) {
    o->is_class = true;
    o->class_name = attr(n, "NAME");
    o->superclass = attr(n, "SUPERCLASS");
    o->singleton = has_true_qualifier(n, "singleton");
  } else if (named(n, "INSTANCE")) {
    o->class_name = attr(n, "CLASSNAME");
  } else {
    return *why = "not a CLASS or INSTANCE", false;
  }
  object_path check;
  if (!parse_object_path(o->class_name, &check) || !check.keys.empty())
    return *why = "bad class name \"" + o->class_name + "\"", false;
  for (const auto& child : n->children) {
    xml_node c = &child;
    if (named(c, "PROPERTY") || named(c, "PROPERTY.ARRAY") || named(c, "PROPERTY.REFERENCE")) {
      property p;
      if (!read_property(c, depth, &p, why)) return false;
      if (p.name.rfind("__", 0) == 0) continue;  // system properties are computed
      if (o->find(p.name)) return *why = "property " + p.name + " twice", false;
      o->props.push_back(std::move(p));
    } else if (named(c, "METHOD") && o->is_class) {
      const std::string name = attr(c, "NAME");
      if (name.empty()) return *why = "a method without a name", false;
      auto in = std::make_shared<object>(), outp = std::make_shared<object>();
      in->is_class = outp->is_class = true;
      in->class_name = outp->class_name = "__PARAMETERS";
      const uint32_t rt = cim_type_from_text(attr(c, "TYPE"));
      if (rt != CIM_ILLEGAL) {
        property r;
        r.name = "ReturnValue";
        r.val = value::none(rt);
        outp->props.push_back(r);
      }
      for (const auto& parameter : c->children) {
        xml_node a = &parameter;
        if (!(named(a, "PARAMETER") || named(a, "PARAMETER.ARRAY") || named(a, "PARAMETER.REFERENCE"))) continue;
        property p;
        if (!read_property(a, depth, &p, why)) return false;
        p.val.null = true;
        if (has_true_qualifier(a, "In")) in->props.push_back(p);
        if (has_true_qualifier(a, "Out")) outp->props.push_back(p);
      }
      o->methods[name] = {in->props.empty() ? nullptr : in, outp->props.empty() ? nullptr : outp};
    }
  }
  *out = std::move(o);
  return true;
}

void collect(xml_node n, int depth, std::vector<std::shared_ptr<object>>* out, bool* ok, std::string* why) {
  if (named(n, "CLASS") || named(n, "INSTANCE")) {
    std::shared_ptr<object> o;
    if (!read_object(n, 0, &o, why)) {
      *ok = false;
      return;
    }
    out->push_back(std::move(o));
  } else if (n->is_element() && depth < 8) {
    for (const auto& c : n->children) {
      if (!*ok) return;
      collect(&c, depth + 1, out, ok, why);
    }
  }
}

}  // namespace

std::string to_xml(const object& o, const text_options& opt) {
  std::string out;
  std::vector<std::string> chain = o.derivation;
  auto origin_of = [&](const property& p) { return p.class_origin.empty() ? o.class_name : p.class_origin; };
  if (o.is_class) {
    out += "<CLASS NAME=\"";
    escape_xml(out, o.class_name);
    out += "\"";
    if (!o.superclass.empty()) {
      out += " SUPERCLASS=\"";
      escape_xml(out, o.superclass);
      out += "\"";
    }
    out += ">";
    if (opt.include_qualifiers && o.singleton) write_qualifier(out, "singleton");
  } else {
    out += "<INSTANCE CLASSNAME=\"";
    escape_xml(out, o.class_name);
    out += "\">";
  }
  if (!opt.exclude_system_properties) {
    for (const char* sys : {"__CLASS", "__DERIVATION", "__GENUS", "__NAMESPACE", "__PATH", "__RELPATH",
                            "__SERVER", "__SUPERCLASS"}) {
      property p;
      p.name = sys;
      o.get(sys, &p.val);
      if (p.val.cim_type == CIM_EMPTY) p.val.cim_type = CIM_STRING;
      write_property(out, p, false, "", {opt.include_qualifiers, false, false}, "PROPERTY");
    }
  }
  for (const auto& p : o.props) {
    const bool key = p.key || std::find(o.keys.begin(), o.keys.end(), p.name) != o.keys.end();
    write_property(out, p, key, origin_of(p), opt, "PROPERTY");
  }
  if (o.is_class) {
    for (const auto& [name, sig] : o.methods) {
      const property* rv = sig.second ? sig.second->find("ReturnValue") : nullptr;
      out += "<METHOD NAME=\"";
      escape_xml(out, name);
      out += "\"";
      if (rv) out += " TYPE=\"" + cim_type_text(rv->val.cim_type) + "\"";
      out += ">";
      auto params = [&](const std::shared_ptr<object>& side, const char* q) {
        if (!side) return;
        for (const auto& p : side->props) {
          if (p.name == "ReturnValue") continue;
          std::string one;
          write_property(one, p, false, "", {}, "PARAMETER");
          const size_t gt = one.find('>');
          one.insert(gt + 1, "<QUALIFIER NAME=\"" + std::string(q) + "\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER>");
          out += one;
        }
      };
      params(sig.first, "In");
      params(sig.second, "Out");
      out += "</METHOD>";
    }
  }
  out += o.is_class ? "</CLASS>" : "</INSTANCE>";
  return out;
}

bool from_xml(std::string_view text, std::vector<std::shared_ptr<object>>* out, std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  if (text.size() > (64u << 20)) return *why = "document too large", false;
  xml_node_s root;
  std::string detail;
  if (!read_xml(text, &root, &detail)) return *why = "not well-formed XML", false;
  bool ok = true;
  collect(&root, 0, out, &ok, why);
  return ok;
}

}  // namespace cim
