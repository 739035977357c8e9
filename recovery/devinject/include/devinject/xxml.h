// The recovery tools' XML: an element tree of CXXmlNode (names, attributes in
// name order, text), its serializer, and two readers over libxml2's pull
// reader that build the tree by the rules of the two Windows engines the
// tools used: the DOM rules (systems before version 6: the last text child is
// the element's text, a malformed document gives nothing) and the pull
// rules (version 6 on: text goes to the element last opened, a document that
// breaks after its root gives the tree read so far). Neither loads a DTD or an
// external entity; a document with a DOCTYPE, over 16 MiB or nested deeper
// than 256 elements is refused.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "devinject/dr_types.h"

namespace devinject {

enum XXNODE_RELATION {
  XXNODE_FIRST_CHILD = 0,
  XXNODE_LAST_CHILD = 1,
  XXNODE_NEXT_SIBLING = 2,
  XXNODE_PREV_SIBLING = 3,
  XXNODE_ROOT = 4,
  XXNODE_PARENT = 5,
};

inline constexpr uint64_t xml_max_document = 16u << 20;
inline constexpr int xml_max_depth = 256;

class DEVINJECT_API CXXmlNode {
 public:
  virtual ~CXXmlNode();
  CXXmlNode(const CXXmlNode&) = delete;
  CXXmlNode& operator=(const CXXmlNode&) = delete;

  // Null when the name breaks the element-name rule.
  static CXXmlNode* CreateNode(const std::u16string& name);
  static bool valid_element_name(std::u16string_view name);
  static bool valid_attribute_name(std::u16string_view name);

  CXXmlNode* GetNode(int relation);
  void AppendChild(CXXmlNode* child);
  // Before the children there are (none: as AppendChild).
  void InsertFirstChild(CXXmlNode* child);

  std::u16string GetAttribute(const std::u16string& name, const std::u16string& def) const;
  int64_t GetAttributeInt64(const std::u16string& name) const;
  // The zero GUID for an empty value or one not in the 36-character form.
  GUID GetAttributeGuid(const std::u16string& name) const;
  int SetAttribute(const std::u16string& name, const std::u16string& value);
  int SetAttributeInt64(const std::u16string& name, int64_t value);
  int SetAttributeGuid(const std::u16string& name, const GUID& value);

  std::u16string ToString(int indent = 0) const;
  DWORD SaveFile(const std::u16string& path) const;

  std::u16string Text;
  std::u16string Name;
  std::map<std::u16string, std::u16string> Attributes;
  CXXmlNode* Parent = nullptr;
  CXXmlNode* NextSibling = nullptr;
  CXXmlNode* PrevSibling = nullptr;
  CXXmlNode* FirstChild = nullptr;

 private:
  CXXmlNode() = default;
};

void EscapeXmlText(std::u16string& text);

namespace _XXNODE {

class _XmlReader {
 public:
  virtual ~_XmlReader() = default;
  virtual CXXmlNode* ParseFile(const std::u16string& path) = 0;
  virtual CXXmlNode* ParseString(const std::u16string& text) = 0;
  // Why the last parse gave nothing or a part ("" when it did not fail).
  const std::string& error() const { return m_error; }
  // The UTF-8 bytes of a document (the engine of both rules).
  virtual CXXmlNode* ParseBytes(const std::string& bytes) = 0;

 protected:
  std::string m_error;
};

// The DOM rules.
class _XmlMSReader final : public _XmlReader {
 public:
  CXXmlNode* ParseFile(const std::u16string& path) override;
  CXXmlNode* ParseString(const std::u16string& text) override;
  CXXmlNode* ParseBytes(const std::string& bytes) override;
};

// The pull rules.
class _XmlLiteReader final : public _XmlReader {
 public:
  CXXmlNode* ParseFile(const std::u16string& path) override;
  CXXmlNode* ParseString(const std::u16string& text) override;
  CXXmlNode* ParseBytes(const std::string& bytes) override;
};

}  // namespace _XXNODE

enum class xml_rules_e { dom, pull };
// The rules LoadXmlFile takes on this system: pull from version 6 on.
xml_rules_e system_xml_rules();
// The file's root, or null (*why, when given, says what failed).
CXXmlNode* LoadXmlFile(const std::u16string& path, std::string* why = nullptr);
CXXmlNode* LoadXmlFileWith(xml_rules_e rules, const std::u16string& path, std::string* why = nullptr);

}  // namespace devinject
