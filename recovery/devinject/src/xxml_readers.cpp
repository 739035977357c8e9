// The two reader rules over libxml2's pull reader.
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "devinject/sys_utils.h"
#include "devinject/xxml.h"
#include "platform/host_facts.h"
#include "platform/utf.h"

namespace devinject {
namespace {

enum : int {
  t_element = 1,
  t_text = 3,
  t_cdata = 4,
  t_doctype = 10,
  t_whitespace = 13,
  t_significant_whitespace = 14,
  t_end_element = 15,
};

constexpr int parse_options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

std::u16string u16(const xmlChar* s) {
  return s ? plat::utf8_to_utf16(reinterpret_cast<const char*>(s)) : std::u16string();
}

struct reader_s {
  xmlTextReaderPtr r = nullptr;
  std::string error;
  reader_s(const std::string& bytes, const char* encoding) {
    if (bytes.size() <= xml_max_document)
      r = xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, encoding, parse_options);
    if (r) xmlTextReaderSetErrorHandler(r, on_error, this);
  }
  ~reader_s() {
    if (r) xmlFreeTextReader(r);
  }
  static void on_error(void* arg, const char* msg, xmlParserSeverities, xmlTextReaderLocatorPtr) {
    auto* self = static_cast<reader_s*>(arg);
    if (self->error.empty() && msg) self->error = msg;
    while (!self->error.empty() && (self->error.back() == '\n' || self->error.back() == ' ')) self->error.pop_back();
  }
  bool too_deep() const { return error.find("Excessive depth") != std::string::npos; }
};

// Attributes as the pull engine names them: prefix, colon, local name.
void read_attributes(xmlTextReaderPtr r, CXXmlNode* node, bool dom) {
  if (xmlTextReaderMoveToFirstAttribute(r) != 1) return;
  do {
    if (xmlTextReaderIsDefault(r) == 1) continue;
    std::u16string name;
    if (dom) {
      name = u16(xmlTextReaderConstName(r));
    } else {
      const std::u16string prefix = u16(xmlTextReaderConstPrefix(r));
      name = u16(xmlTextReaderConstLocalName(r));
      if (!prefix.empty()) name = prefix + u":" + name;
    }
    const std::u16string value = u16(xmlTextReaderConstValue(r));
    if (dom) node->SetAttribute(name, u"");
    node->SetAttribute(name, value);
  } while (xmlTextReaderMoveToNextAttribute(r) == 1);
  xmlTextReaderMoveToElement(r);
}

bool read_file(const std::u16string& path, std::string* bytes, std::string* error) {
  std::string host;
  struct stat st {};
  if (!host_path_of(path, &host) || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "the file cannot be read";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > xml_max_document) {
    *error = "the document is larger than 16 MiB";
    return false;
  }
  std::ifstream in(host, std::ios::binary);
  bytes->assign(static_cast<size_t>(st.st_size), '\0');
  in.read(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  bytes->resize(static_cast<size_t>(in.gcount()));
  if (!in && !in.eof()) {
    *error = "the file cannot be read";
    return false;
  }
  return true;
}

CXXmlNode* parse_dom(const std::string& bytes, const char* encoding, std::string* error) {
  if (bytes.size() > xml_max_document) {
    *error = "the document is larger than 16 MiB";
    return nullptr;
  }
  reader_s rd(bytes, encoding);
  if (!rd.r) {
    *error = "no XML reader";
    return nullptr;
  }
  CXXmlNode* root = nullptr;
  std::vector<CXXmlNode*> open;
  std::vector<bool> preserve;  // xml:space in scope of each open element
  int rc = 0;
  auto fail = [&](const std::string& why) -> CXXmlNode* {
    delete root;
    *error = why;
    return nullptr;
  };
  while ((rc = xmlTextReaderRead(rd.r)) == 1) {
    const int type = xmlTextReaderNodeType(rd.r);
    if (type == t_doctype) return fail("a document type declaration is not read");
    if (type == t_element) {
      if (xmlTextReaderDepth(rd.r) >= xml_max_depth) return fail("the document is nested deeper than 256 elements");
      CXXmlNode* node = CXXmlNode::CreateNode(u"");
      const std::u16string name = u16(xmlTextReaderConstName(rd.r));
      if (CXXmlNode::valid_element_name(name)) node->Name = name;
      read_attributes(rd.r, node, true);
      if (open.empty()) {
        if (root) {
          delete node;
          continue;
        }
        root = node;
      } else {
        open.back()->AppendChild(node);
      }
      const std::u16string space = node->GetAttribute(u"xml:space", u"");
      const bool keep = space.empty() ? (!preserve.empty() && preserve.back()) : iequals(space, u"preserve");
      if (xmlTextReaderIsEmptyElement(rd.r) != 1) {
        open.push_back(node);
        preserve.push_back(keep);
      }
    } else if (type == t_text || type == t_cdata) {
      if (!open.empty()) open.back()->Text = u16(xmlTextReaderConstValue(rd.r));
    } else if (type == t_whitespace || type == t_significant_whitespace) {
      if (!open.empty() && preserve.back()) open.back()->Text = u16(xmlTextReaderConstValue(rd.r));
    } else if (type == t_end_element) {
      if (!open.empty()) {
        open.pop_back();
        preserve.pop_back();
      }
    }
  }
  if (rc != 0) return fail(rd.too_deep() ? "the document is nested deeper than 256 elements"
                                         : "the document is not well-formed: " + rd.error);
  if (!root) *error = "the document has no element";
  return root;
}

CXXmlNode* parse_pull(const std::string& bytes, const char* encoding, std::string* error) {
  if (bytes.empty()) {
    *error = "the document is empty";
    return nullptr;
  }
  if (bytes.size() > xml_max_document) {
    *error = "the document is larger than 16 MiB";
    return nullptr;
  }
  reader_s rd(bytes, encoding);
  if (!rd.r) {
    *error = "no XML reader";
    return nullptr;
  }
  std::vector<CXXmlNode*> stack;
  CXXmlNode* current = nullptr;
  bool done = false;
  int skip = -1;  // depth of an element left out with its subtree
  auto discard = [&](const std::string& why) -> CXXmlNode* {
    if (!stack.empty()) delete stack[0];
    *error = why;
    return nullptr;
  };
  int rc = 0;
  while (!done && (rc = xmlTextReaderRead(rd.r)) == 1) {
    const int type = xmlTextReaderNodeType(rd.r);
    const int depth = xmlTextReaderDepth(rd.r);
    if (type == t_doctype) return discard("a document type declaration is not read");
    if (skip >= 0 && depth > skip) continue;
    if (type == t_element) {
      skip = -1;
      if (depth >= xml_max_depth) return discard("the document is nested deeper than 256 elements");
      const xmlChar* qname = xmlTextReaderConstName(rd.r);
      if (!qname) return discard("an element without a name");
      CXXmlNode* node = CXXmlNode::CreateNode(u16(qname));
      if (!node) {
        // An element this tree cannot name is left out with all it holds.
        if (xmlTextReaderIsEmptyElement(rd.r) != 1) skip = depth;
        current = nullptr;
        continue;
      }
      const size_t d = static_cast<size_t>(depth);
      if (d == 0 && !stack.empty()) {
        // A second top element: the document ended with the first.
        delete node;
        done = true;
        continue;
      }
      if (d > stack.size()) {
        delete node;
        return discard("the document's depth does not follow");
      }
      if (d == stack.size()) stack.push_back(node);
      else stack[d] = node;
      if (d > 0) stack[d - 1]->AppendChild(node);
      read_attributes(rd.r, node, false);
      current = node;
    } else if (type == t_text || type == t_cdata) {
      if (current) current->Text = u16(xmlTextReaderConstValue(rd.r));
    } else if (type == t_whitespace || type == t_significant_whitespace) {
      if (current && iequals(current->GetAttribute(u"xml:space", u""), u"preserve"))
        current->Text = u16(xmlTextReaderConstValue(rd.r));
    } else if (type == t_end_element) {
      if (skip == depth) skip = -1;
      if (depth == 0) done = true;
      current = nullptr;
    }
  }
  if (!done && rc != 0) {
    if (rd.too_deep()) return discard("the document is nested deeper than 256 elements");
    *error = "the document is not well-formed: " + rd.error;
  }
  if (stack.empty()) {
    if (error->empty()) *error = "the document has no element";
    return nullptr;
  }
  return stack[0];
}

std::string utf8_of(const std::u16string& text) { return plat::utf16_to_utf8(text); }

}  // namespace

namespace _XXNODE {

CXXmlNode* _XmlMSReader::ParseBytes(const std::string& bytes) {
  m_error.clear();
  return parse_dom(bytes, nullptr, &m_error);
}
CXXmlNode* _XmlMSReader::ParseFile(const std::u16string& path) {
  m_error.clear();
  std::string bytes;
  if (!read_file(path, &bytes, &m_error)) return nullptr;
  return parse_dom(bytes, nullptr, &m_error);
}
CXXmlNode* _XmlMSReader::ParseString(const std::u16string& text) {
  m_error.clear();
  return parse_dom(utf8_of(text), "UTF-8", &m_error);
}

CXXmlNode* _XmlLiteReader::ParseBytes(const std::string& bytes) {
  m_error.clear();
  return parse_pull(bytes, nullptr, &m_error);
}
CXXmlNode* _XmlLiteReader::ParseFile(const std::u16string& path) {
  m_error.clear();
  std::string bytes;
  if (!read_file(path, &bytes, &m_error)) return nullptr;
  return parse_pull(bytes, nullptr, &m_error);
}
CXXmlNode* _XmlLiteReader::ParseString(const std::u16string& text) {
  m_error.clear();
  if (text.empty()) {
    m_error = "the document is empty";
    return nullptr;
  }
  return parse_pull(utf8_of(text), "UTF-8", &m_error);
}

}  // namespace _XXNODE

xml_rules_e system_xml_rules() {
  plat::os_version_record_s v;
  if ((plat::get_version_ex(&v, true) || plat::get_version_ex(&v, false)) && v.major >= 6) return xml_rules_e::pull;
  return xml_rules_e::dom;
}

CXXmlNode* LoadXmlFileWith(xml_rules_e rules, const std::u16string& path, std::string* why) {
  std::unique_ptr<_XXNODE::_XmlReader> reader;
  if (rules == xml_rules_e::pull) reader = std::make_unique<_XXNODE::_XmlLiteReader>();
  else reader = std::make_unique<_XXNODE::_XmlMSReader>();
  CXXmlNode* root = reader->ParseFile(path);
  if (why) *why = reader->error();
  return root;
}

CXXmlNode* LoadXmlFile(const std::u16string& path, std::string* why) {
  return LoadXmlFileWith(system_xml_rules(), path, why);
}

}  // namespace devinject
