// What every discoverer writes into a discovery tree: node kinds by code and
// back, the shared attributes ("name", "type", "checked", "change_state",
// "visible", "enable", "path", "path_type", "bs"), the lock rule, error nodes
// and the long form of the paths written.
//
//   xml_item_c* db = new xml_item_c("data");
//   disc_tree_n::set_kind(db, disc_tree_n::kind_database);
//   disc_tree_n::set_name(db, "sales");
//   disc_tree_n::set_change_state(db, disc_tree_n::change_state_allowed(product, it_is_ar));
//   disc_tree_n::set_path(file, "C:\\DATA\\SALES~1.MDF", disc_tree_n::path_file);
//   disc_tree_n::add_error_node(db, "data", message.text());
#pragma once
#include <cstdint>
#include <string>

class xml_item_c;

namespace disc_tree_n {

// Node kinds ("type"); 15 is also every unknown text.
enum : int32_t {
  kind_dbinstance = 0,
  kind_database = 1,
  kind_node = 2,
  kind_tbs = 3,
  kind_container = 4,
  kind_log = 5,
  kind_ctrl = 6,
  kind_archive = 7,
  kind_title = 15,
  kind_db_root = 17,
  kind_error_msg = 19,
  kind_count = 33,
};
// Path kinds of the objects written: 2 "dir", 3 "file", others none.
enum : int32_t { path_dir = 2, path_file = 3 };

// The "type" text of a code; "title" for a code outside the table.
const char* kind_text(int32_t code);
// The code of a "type" text ("arch" is an archive, "VirtualMachine" in any
// case); 15 for null or any other text.
int32_t kind_by_text(const char* text);
// The code of a node's "type".
int32_t kind_of(const xml_item_c* item);

// Attribute writers: a second write replaces the value in its place.
void set_kind(xml_item_c* item, int32_t code);
void set_name(xml_item_c* item, const char* name);
void set_checked(xml_item_c* item, bool on);
void set_change_state(xml_item_c* item, bool on);
void set_visible(xml_item_c* item, bool on);
void set_enable(xml_item_c* item, bool on);
// The number as the discoverer's Part writes it (decimal or hexadecimal).
void set_bs(xml_item_c* item, const char* number);
// "path" in its long form (long_path), then "path_type" for a directory or a
// file.
void set_path(xml_item_c* item, const std::string& path, int32_t path_kind);

// The lock rule: "change_state" for a request's product (1 is HA) and
// assured-recovery flag.
bool change_state_allowed(int32_t product, bool it_is_ar);

// A child of kind "error_msg" named by the text, under parent; element is the
// tree's element name ("data" or "dbobj"). With locked, "checked" and
// "change_state" are "False" as well.
xml_item_c* add_error_node(xml_item_c* parent, const char* element, const char* text, bool locked = false);

// Replaces path with its long form (GetLongPathNameW); false, with a trace
// and path unchanged, when there is none.
bool long_path(std::string& path);

}  // namespace disc_tree_n
