// What the SharePoint discoverer's files share: message texts, bounded tree
// texts, registry values and file checks of this host.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

class xml_item_c;

namespace moss_n {

inline constexpr const char* extensions_key = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\";

// The text of a message with its parameters.
std::string message(const char* id, std::initializer_list<std::string> params);
// A farm link text as the tree gets it: cut to the bound, control characters blanked.
std::string bounded(const std::string& text);
bool same_text(const std::string& a, const char* b);
std::string lower(const std::string& text);
// The parts between the separators, empty parts dropped.
std::vector<std::string> split(const std::string& text, char by);
// An attribute's text, "" when absent.
const char* attr(const xml_item_c* item, const char* name);
// A string value below HKEY_LOCAL_MACHINE; false when missing or too long.
bool reg_text(const std::string& key, const char* name, std::string& out);
// Whether the engine path maps through the host's volume table to a file or
// a directory.
bool file_exists(const std::string& engine_path);
bool dir_exists(const std::string& engine_path);
// The instance's Windows service runs (or starts, with pending_counts).
bool local_instance_running(const std::string& instance, bool pending_counts);

}  // namespace moss_n
