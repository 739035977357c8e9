// What the repository's sources share: its reading and writing of the
// provider's documents and its clock in seconds.
#pragma once
#include <cstdint>
#include <string>

class xml_item_c;
class xml_tree_c;

namespace ec2_repository_n {

bool repo_same(const std::string& a, const char* b);
bool repo_named(const xml_item_c* e, const char* name);
// False, traced, for a text that is no document.
bool load_reply(const std::string& text, xml_tree_c* tree);
std::string repo_rendered(xml_tree_c& tree);
int64_t mono_s();

}  // namespace ec2_repository_n
