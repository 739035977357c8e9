// A reader of the repository's CIM-XML files into a tree, with expat: elements,
// their attributes and their text. Well-formed XML 1.0 in UTF-8 without a document
// type declaration (so no entities beyond the five predefined and character
// references); comments, processing instructions and CDATA sections are read.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cim {

struct xml_node_s {
  std::string name;  // an element's name; empty for text
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // a text node's characters
  std::vector<xml_node_s> children;

  bool is_element() const { return !name.empty(); }
  // The attribute's value; null when the element has none of that name.
  const std::string* attribute(std::string_view attribute_name) const;
  // The text of the node and of everything beneath it, in document order.
  std::string content() const;
};

// The document's root element; false (why set) when the text is not well-formed,
// nests deeper than max_depth or holds a document type declaration.
bool read_xml(std::string_view text, xml_node_s* root, std::string* why, size_t max_depth = 256);

}  // namespace cim
