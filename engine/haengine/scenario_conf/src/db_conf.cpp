#include "scenario_conf/db_conf.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "scenario_conf/vkf_item.h"
#include "utl/array.h"

namespace {

// Trees of different item classes never share a node: a subtree travels as
// its XML text (declaration, then the element with its children).
void render_subtree(const xml_item_c* item, utl_stream_c& out) {
  out.truncate(0);
  if (!item) return;
  xml_tree_c view(const_cast<xml_item_c*>(item), false);
  view.set_version("1.0");
  view.save_to_stream(out, true);
}

bool db_same_nocase(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

bool reads_as_db_object(const xml_item_c* item) {
  if (!item->name_equals("object")) return false;
  const char* id = item->attribute_text("id");
  if (!id || !*id) return false;
  char* end = nullptr;
  const long value = std::strtol(id, &end, 10);
  return *end == 0 && value == db_conf_c::object_id;
}

}  // namespace

db_conf_c::db_conf_c() : conf_c(object_id) {}

db_conf_c::db_conf_c(const xml_item_c* item) : conf_c(object_id) { load_from_item(item); }

db_conf_c::~db_conf_c() = default;

bool db_conf_c::load_from_item(const xml_item_c* item) {
  _tree.clear();
  if (item && reads_as_db_object(item)) item = item->first_child_item();
  if (!item) return false;
  utl_stream_c text;
  render_subtree(item, text);
  return _tree.load_from_str(text.c_str());
}

bool db_conf_c::load_from_text(utl_stream_c& text) {
  _tree.clear();
  const bool ok = _tree.load_from_str(text.c_str());
  text = utl_stream_c();
  return ok;
}

xml_item_c* db_conf_c::make_scenario_item() {
  vkf_item_c* object = new vkf_item_c("object");
  object->set_attribute("id", static_cast<int>(object_id));
  object->set_attribute("label", "db");
  if (db_obj_c* root = _tree.root()) xml_tree_attach(new xml_item_c(*root, true), object);
  return object;
}

bool db_conf_c::check_vkf_validity(vkf_validity_c*, vkf_item_c*) { return true; }
bool db_conf_c::check_consistency(vkf_item_c*) { return true; }

const char* db_conf_c::get_text(utl_stream_c& stream) {
  stream.truncate(0);
  if (_tree.root()) _tree.save_to_stream(stream, true);
  return stream.c_str();
}

void db_conf_c::collect_objects_by_type(array_ct<db_obj_c>& found, int32_t type, db_obj_c* start,
                                        bool checked_only) {
  if (!start) start = _tree.root();
  if (!start) return;
  for (const generic_node_c* n = generic_links_n::next_in_order(start, false, start); n;
       n = generic_links_n::next_in_order(n, false, start)) {
    db_obj_c* item = static_cast<db_obj_c*>(const_cast<generic_node_c*>(n));
    if (db_obj_type(item) != type) continue;
    if (checked_only && !db_obj_is_checked(item)) continue;
    found.add(item);
  }
}

namespace {

// First item of the type in document order, the root included.
const xml_item_c* first_of_type(const xml_item_c* root, int32_t type) {
  for (const generic_node_c* n = root; n; n = generic_links_n::next_in_order(n, false, root)) {
    const xml_item_c* item = static_cast<const xml_item_c*>(n);
    if (db_obj_type(item) == type) return item;
  }
  return nullptr;
}

}  // namespace

int32_t db_conf_c::get_exchange_version() {
  const xml_item_c* item = first_of_type(_tree.root(), DB_OBJ_DB_EXCH_VER);
  return item ? db_obj_exchange_version(item) : 5;
}

bool db_conf_c::include_new_sql_dbs() {
  const xml_item_c* item = first_of_type(_tree.root(), DB_OBJ_DB_INCLUDE_NEW_SQL_DBS);
  return item ? db_obj_is_checked(item) : true;
}

bool db_conf_c::is_sql_database_checked(uint32_t application, const char* instance, const char* database,
                                        db_obj_c* start) {
  constexpr uint32_t kSql = 4;
  if (application != kSql) return false;
  if (!start) start = _tree.root();
  if (!start) return true;
  bool result = true;
  for (const xml_item_c* i = start->first_child_item(); i; i = i->next_sibling_item()) {
    if (db_obj_type(i) != DB_OBJ_DBINSTANCE || !db_same_nocase(db_obj_name(i), instance)) continue;
    if (!db_obj_is_checked(i)) return false;
    for (const xml_item_c* d = i->first_child_item(); d; d = d->next_sibling_item())
      if (db_obj_type(d) == DB_OBJ_DATABASE && db_same_nocase(db_obj_name(d), database)) {
        result = db_obj_is_checked(d);
        break;
      }
  }
  return result;
}

conf_c* db_conf_creator_c::create(xml_item_c* item) { return new db_conf_c(item); }

void set_db_tree_text(xml_tree_c& target, db_conf_c& db) {
  target.clear();
  utl_stream_c text;
  db.get_text(text);
  if (text.is_not_empty()) target.load_from_str(text.c_str());
}

bool attach_db_tree_to_item(db_conf_c& db, xml_item_c* item) {
  db_obj_c* root = db.tree().root();
  if (!root || !item) return false;
  return xml_tree_attach(new xml_item_c(*root, true), item);
}

bool db_tree_import_item(db_conf_c& db, const xml_item_c* item, bool take_item) {
  const xml_item_c* source = item && !take_item ? item->first_child_item() : item;
  if (!source) return false;
  utl_stream_c text;
  render_subtree(source, text);
  // load_from_str keeps a root the tree already has.
  return db.tree().load_from_str(text.c_str());
}
