// The built-in scenario schema: every object, data item, default and
// enumeration a scenario or a scenario group may hold, kept as static line
// texts so that nothing is built at run time.
#pragma once
#include <cstddef>
#include <string>

// The schema's lines in order, closed by an empty entry.
extern const char* const vkf_schema_lines[];

// Number of lines before the closing empty entry.
size_t vkf_schema_line_count();

// The lines joined, each followed by "\n" (the last one too).
std::string vkf_schema_text();
