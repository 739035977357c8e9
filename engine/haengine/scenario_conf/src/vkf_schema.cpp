#include "scenario_conf/vkf_schema.h"

#include <algorithm>

// Generated from data/vkf_schema.xml (ha_embed_file).
extern const char vkf_schema_xml[];
extern const size_t vkf_schema_xml_size;

std::string_view vkf_schema_data() { return {vkf_schema_xml, vkf_schema_xml_size}; }

size_t vkf_schema_line_count() {
  const std::string_view data = vkf_schema_data();
  return static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
}

std::string vkf_schema_text() { return std::string(vkf_schema_data()); }
