// The application database tree of a scenario: the conf object (id 6799)
// that carries the tree of databases, stores and files the user selected,
// inside an external object of the scenario tree.
#pragma once
#include <cstdint>

#include "scenario_conf/db_obj.h"
#include "scenario_conf/vkf_cdp.h"

class db_conf_c : public conf_c {
 public:
  static constexpr int32_t object_id = 6799;

  db_conf_c();
  // Loaded from the item (see load_from_item).
  explicit db_conf_c(const xml_item_c* item);
  ~db_conf_c() override;
  db_conf_c(const db_conf_c&) = delete;
  db_conf_c& operator=(const db_conf_c&) = delete;

  // Clears the tree and copies the item's subtree into it; for an "object"
  // element whose id is 6799, its first child. False for a null item.
  bool load_from_item(const xml_item_c* item);
  // Clears the tree, parses the text into it and frees the stream's text.
  bool load_from_text(utl_stream_c& text);

  // An "object" id 6799 label "db" holding a plain copy of the root.
  xml_item_c* make_scenario_item() override;
  bool check_vkf_validity(vkf_validity_c* report, vkf_item_c* item) override;
  bool check_consistency(vkf_item_c* item) override;

  // Items below the start (the root when null), in document order.
  void collect_objects_by_type(array_ct<db_obj_c>& found, int32_t type, db_obj_c* start, bool checked_only);
  int32_t get_exchange_version();
  bool include_new_sql_dbs();
  // Only for the SQL application (4); a missing instance or database counts as checked.
  bool is_sql_database_checked(uint32_t application, const char* instance, const char* database,
                               db_obj_c* start);

  db_obj_tree_c& tree() { return _tree; }
  // The tree as XML text (with the declaration), replacing the stream's text.
  const char* get_text(utl_stream_c& stream);

 private:
  db_obj_tree_c _tree;
};

class db_conf_creator_c : public conf_object_creator_c {
 public:
  db_conf_creator_c() : conf_object_creator_c(db_conf_c::object_id) {}
  conf_c* create(xml_item_c* item) override;
};

// Clears the target and fills it from the database tree's text.
void set_db_tree_text(xml_tree_c& target, db_conf_c& db);
// False when the database tree is empty; otherwise a plain copy of its root
// becomes the item's last child.
bool attach_db_tree_to_item(db_conf_c& db, xml_item_c* item);
// Parses the item's text (or its first child's, without take_item) into the
// database tree; a tree that has a root keeps it.
bool db_tree_import_item(db_conf_c& db, const xml_item_c* item, bool take_item);
