#include "xml_reader.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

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

struct parser_free_s {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// The tree as expat reports it. The open elements' nodes stay where they are:
// only the innermost one gains children.
class tree_builder_c {
 public:
  tree_builder_c(XML_Parser p, xml_node_s* root, size_t max_depth) : _p(p), _root(root), _max_depth(max_depth) {}

  // Why the reading stopped before expat found a fault; null when it did not.
  const char* refusal() const { return _refusal; }

  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<tree_builder_c*>(self)->start(name, atts);
  }
  static void XMLCALL on_end(void* self, const XML_Char*) {
    auto* b = static_cast<tree_builder_c*>(self);
    // expat still reports the end of an empty element whose start was refused.
    if (!b->_refusal) b->_open.pop_back();
  }
  static void XMLCALL on_text(void* self, const XML_Char* s, int len) {
    static_cast<tree_builder_c*>(self)->text(s, len);
  }
  static void XMLCALL on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<tree_builder_c*>(self)->refuse("a document type declaration");
  }
  static void XMLCALL on_entity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<tree_builder_c*>(self)->refuse("an entity declaration");
  }
  // CDATA sections arrive as character data between these: nothing more to do.
  static void XMLCALL on_cdata(void*) {}

 private:
  void refuse(const char* why) {
    if (!_refusal) _refusal = why;
    XML_StopParser(_p, XML_FALSE);
  }
  // Handlers run inside expat's C frames: no exception may leave them.
  void start(const XML_Char* name, const XML_Char** atts) noexcept {
    if (_refusal) return;
    if (_open.size() >= _max_depth) return refuse("elements nested too deep");
    try {
      xml_node_s* e = _root;
      if (!_open.empty()) e = &_open.back()->children.emplace_back();
      e->name = name;
      for (; *atts; atts += 2) e->attributes.emplace_back(atts[0], atts[1]);
      _open.push_back(e);
    } catch (const std::bad_alloc&) {
      refuse("out of memory");
    }
  }
  void text(const XML_Char* s, int len) noexcept {
    if (_refusal || _open.empty() || len <= 0) return;
    try {
      auto& children = _open.back()->children;
      if (children.empty() || children.back().is_element()) children.emplace_back();
      children.back().text.append(s, size_t(len));
    } catch (const std::bad_alloc&) {
      refuse("out of memory");
    }
  }

  const XML_Parser _p;
  xml_node_s* const _root;
  const size_t _max_depth;
  std::vector<xml_node_s*> _open;
  const char* _refusal = nullptr;
};

}  // namespace

bool read_xml(std::string_view text, xml_node_s* root, std::string* why, size_t max_depth) {
  std::string ignored;
  if (!why) why = &ignored;
  *root = xml_node_s{};
  // The encoding named here wins over any the document declares.
  const std::unique_ptr<XML_ParserStruct, parser_free_s> p(XML_ParserCreate("UTF-8"));
  if (!p) return *why = "out of memory", false;
  tree_builder_c b(p.get(), root, max_depth);
  XML_SetUserData(p.get(), &b);
  XML_SetElementHandler(p.get(), tree_builder_c::on_start, tree_builder_c::on_end);
  XML_SetCharacterDataHandler(p.get(), tree_builder_c::on_text);
  XML_SetCdataSectionHandler(p.get(), tree_builder_c::on_cdata, tree_builder_c::on_cdata);
  XML_SetStartDoctypeDeclHandler(p.get(), tree_builder_c::on_doctype);
  XML_SetEntityDeclHandler(p.get(), tree_builder_c::on_entity);
  XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // expat takes an int's worth at a time.
  constexpr size_t chunk = size_t(INT_MAX) / 2;
  do {
    const size_t n = std::min(text.size(), chunk);
    const bool last = n == text.size();
    if (XML_Parse(p.get(), text.data(), int(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      const char* what = b.refusal() ? b.refusal() : XML_ErrorString(XML_GetErrorCode(p.get()));
      *why = std::string(what) + " at byte " + std::to_string(XML_GetCurrentByteIndex(p.get()));
      *root = xml_node_s{};
      return false;
    }
    text.remove_prefix(n);
  } while (!text.empty());
  return true;
}

}  // namespace cim
