// The built-in scenario schema: every object, data item, default and
// enumeration a scenario or a scenario group may hold. The text is
// data/vkf_schema.xml, built into the library: one element per line;
// conditions and default switches come first inside the element they act
// on, and a MultiEntry item's val names its entry type.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

class mixed_vkf_xml_tree_c;

// The schema as the data file holds it: every line ends with "\n".
std::string_view vkf_schema_data();

// Number of lines.
size_t vkf_schema_line_count();

// The schema as a string (vkf_schema_data's text).
std::string vkf_schema_text();

// Gives an empty tree the schema's items as reading vkf_schema_data() without
// element texts would, from a table made at build time (no XML read at run
// time); false leaves a tree that already has a root as it is.
bool vkf_schema_load(mixed_vkf_xml_tree_c& tree);
