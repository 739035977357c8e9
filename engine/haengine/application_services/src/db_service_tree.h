// The walk of a scenario's application tree that the service manager's steps
// share: the checked nodes of one type.
#pragma once
#include <vector>

class db_conf_c;
class xml_item_c;

// The checked nodes of type (compared without case), depth first, without recursion.
std::vector<const xml_item_c*> db_service_selected_nodes(db_conf_c* tree, const char* type);
