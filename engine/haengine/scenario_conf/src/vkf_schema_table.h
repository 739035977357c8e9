// The built-in schema as a table made at build time from data/vkf_schema.xml
// (gen/vkf_schema_table_gen): its elements in document order, each with its
// depth and attributes, every text an offset into one blob. Element texts are
// not kept, as the configurator reads the schema without them.
#pragma once
#include <cstdint>

namespace vkf_schema_table_n {

struct node_s {
  uint32_t depth;
  uint32_t name;
  uint32_t attr_first;  // index of its first (name, value) pair in attributes
  uint32_t attr_count;
};

extern const char strings[];
extern const node_s nodes[];
extern const uint32_t node_count;
extern const uint32_t attributes[];
// The declaration's texts; UINT32_MAX when the declaration has none.
extern const uint32_t version;
extern const uint32_t encoding;

}  // namespace vkf_schema_table_n
