// Any bytes through both reader rules: a tree that reads is written again and
// reads back, under the same rule, with the same elements and attribute names.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "devinject/xxml.h"
#include "platform/utf.h"

namespace {

using devinject::CXXmlNode;

// Names and attribute names, element by element; false when a name would
// not read back as it is (empty, or with a prefix no namespace declares).
bool outline(const CXXmlNode* n, std::u16string* out) {
  if (n->Name.empty() || n->Name.find(u':') != std::u16string::npos) return false;
  *out += n->Name + u"(";
  for (const auto& [k, v] : n->Attributes) {
    if (k.find(u':') != std::u16string::npos) return false;
    *out += k + u",";
  }
  for (const CXXmlNode* c = n->FirstChild; c; c = c->NextSibling)
    if (!outline(c, out)) return false;
  *out += u")";
  return true;
}

void check(devinject::_XXNODE::_XmlReader& reader, const std::string& bytes) {
  std::unique_ptr<CXXmlNode> root(reader.ParseBytes(bytes));
  if (!root) return;
  std::u16string before;
  if (!outline(root.get(), &before)) return;
  const std::string again = plat::utf16_to_utf8(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + root->ToString());
  std::unique_ptr<CXXmlNode> back(reader.ParseBytes(again));
  if (!back || !reader.error().empty()) std::abort();
  std::u16string after;
  if (!outline(back.get(), &after) || after != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  devinject::_XXNODE::_XmlLiteReader pull;
  devinject::_XXNODE::_XmlMSReader dom;
  check(pull, bytes);
  check(dom, bytes);
  return 0;
}
