#include "scenario_conf/root_dir_item.h"

#include <cstring>

#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {

const char* const filter_labels[3] = {"FileRegExpr", "DirRegExpr", "DirPath"};

bool root_same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Conditions of the definition that may stand among the entries.
bool is_condition(const xml_item_c* item) {
  return item->name_equals("relevant") || item->name_equals("irrelevant");
}

const char* bool_text(bool flag) { return flag ? "True" : "False"; }

// First child that is no condition, and the one after it.
xml_item_c* first_entry(const xml_item_c* item) {
  for (xml_item_c* c = item ? item->first_child_item() : nullptr; c; c = c->next_sibling_item())
    if (!is_condition(c)) return c;
  return nullptr;
}

xml_item_c* next_entry(const xml_item_c* item) {
  for (xml_item_c* c = item->next_sibling_item(); c; c = c->next_sibling_item())
    if (!is_condition(c)) return c;
  return nullptr;
}

// The "ListFilters" list of a filter object (its second entry).
xml_item_c* list_of(const xml_item_c* filter) {
  xml_item_c* first = first_entry(filter);
  xml_item_c* second = first ? next_entry(first) : nullptr;
  return second && root_same(second->attribute_text("label"), "ListFilters") ? second : nullptr;
}

void set_val(xml_item_c* item, const char* text) {
  if (item) item->set_attribute("val", text ? text : "");
}

void append_entry(xml_item_c* list, const char* expression) {
  const char* type = list->attribute_text("val");
  vkf_item_c* entry = vkf_item_c::new_data("ListFilters", expression, type ? type : "");
  if (!xml_tree_attach(entry, list)) delete entry;
}

}  // namespace

vkf_root_dir_c::vkf_root_dir_c(vkf_item_c* item) : root_dir_c(nullptr), _item(item) {
  ZKTR_ENTRY("vkf_root_dir_c::vkf_root_dir_c");
  if (!item) return;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    if (is_condition(c)) continue;
    const char* label = c->attribute_text("label");
    if (!label) {
      ZKTR_PRINT(TR_ERROR, "Unnamed entry is found under %s node \n", "RootDir");
      continue;
    }
    vkf_item_c* v = vkf_item_c::from(c);
    const char* val = c->attribute_text("val");
    if (v && val && !_path_item && root_same(label, "Path")) {
      _path_item = v;
      root_dir_c::set_path(val);
      root_dir_c::set_alt_path(val);
    } else if (v && val && !_id_item && root_same(label, "ID")) {
      _id_item = v;
      vkf_value_c id(val);
      root_dir_c::set_id(id.as_ulong());
    } else if (v && val && !_db_dir_item && root_same(label, "DBdir")) {
      _db_dir_item = v;
      vkf_value_c flag(val);
      root_dir_c::set_auto_created(flag.as_bool());
    } else if (v && val && !_match_all_item && root_same(label, "MatchAllKidsVolume")) {
      _match_all_item = v;
      vkf_value_c flag(val);
      root_dir_c::set_match_all_kids_volume(flag.as_bool());
    } else {
      int kind = -1;
      for (int k = 0; k < 3; ++k)
        if (root_same(label, filter_labels[k]) && !_filter_items[k]) kind = k;
      if (v && kind >= 0) {
        _filter_items[kind] = v;
        _read_filter(v, kind);
      } else {
        ZKTR_PRINT(TR_ERROR, "Inconsistent field %s is found under %s node\n", label, "RootDir");
      }
    }
  }
  update_filter_state();
}

vkf_root_dir_c::~vkf_root_dir_c() = default;

void vkf_root_dir_c::_read_filter(vkf_item_c* object, int kind) {
  ZKTR_ENTRY("vkf_root_dir_c::_read_filter");
  xml_item_c* first = first_entry(object);
  if (!first) {
    ZKTR_PRINT(TR_ERROR, "Empty Filter content xml node is found\n");
    return;
  }
  const vkf_item_c* exclude = vkf_item_c::from(first);
  const char* val = first->attribute_text("val");
  if (exclude && exclude->is_data() && root_same(first->attribute_text("label"), "ExcludeFilter") && val)
    root_dir_c::set_filter_exclude(kind, root_same(val, "True"));
  else
    ZKTR_PRINT(TR_ERROR, "Inconsistent %s xml node is found\n", "ExcludeFilter");
  xml_item_c* list = list_of(object);
  if (!list) {
    ZKTR_PRINT(TR_ERROR, "Inconsistent %s xml node is found\n", "ListFilters");
    return;
  }
  for (xml_item_c* e = list->first_child_item(); e; e = e->next_sibling_item()) {
    const char* expression = e->attribute_text("val");
    if (expression)
      root_dir_c::_add_expression(kind, expression);
    else
      ZKTR_PRINT(TR_ERROR, "Inconsistent element of %s xml node is found\n", "ListFilters");
  }
}

vkf_item_c* vkf_root_dir_c::_filter_item(int kind) const {
  return kind >= 0 && kind < 3 ? _filter_items[kind] : nullptr;
}

vkf_item_c* vkf_root_dir_c::item_after_path() const {
  return _path_item ? vkf_item_c::from(_path_item->next_sibling_item()) : nullptr;
}

void vkf_root_dir_c::update_filter_state() {
  root_dir_c::update_filter_state();
  for (int k = 0; k < 3; ++k) {
    labeled_value_c* status = _filter_items[k] ? _filter_items[k]->find_attribute("status") : nullptr;
    if (!status) continue;
    const bool held = get_expr_count(k) != 0;
    if (status->as_bool() != held || status->is_error()) _filter_items[k]->set_attribute("status", bool_text(held));
  }
}

void vkf_root_dir_c::_rewrite_filter(int kind) {
  vkf_item_c* object = _filter_item(kind);
  if (!object) return;
  xml_item_c* first = first_entry(object);
  if (first && root_same(first->attribute_text("label"), "ExcludeFilter"))
    set_val(first, bool_text(get_filter(kind)->is_exclude()));
  xml_item_c* list = list_of(object);
  if (!list) return;
  xml_tree_remove_children(list);
  for (size_t i = 0; i < get_expr_count(kind); ++i) append_entry(list, get_expr(kind, i));
}

void vkf_root_dir_c::copy_filters(int kind, const root_dir_c& source) {
  if (kind == 3) {
    for (int k = 0; k < 3; ++k) copy_filters(k, source);
    return;
  }
  if (kind < 0 || kind > 2 || &source == this) return;
  if (*get_filter(kind) == *source.get_filter(kind)) return;
  root_dir_c::copy_filters(kind, source);
  _rewrite_filter(kind);
  update_filter_state();
}

void vkf_root_dir_c::_write_path() { set_val(_path_item, path() ? path() : ""); }

void vkf_root_dir_c::set_path(const char* text) {
  const char* current = path() ? path() : "";
  if (root_same(text ? text : "", current)) return;
  root_dir_c::set_path(text);
  _write_path();
}

void vkf_root_dir_c::set_auto_created(bool flag) {
  if (flag == is_auto_created()) return;
  root_dir_c::set_auto_created(flag);
  set_val(_db_dir_item, bool_text(flag));
}

void vkf_root_dir_c::set_match_all_kids_volume(bool flag) {
  if (flag == is_match_all_kids_volume()) return;
  root_dir_c::set_match_all_kids_volume(flag);
  set_val(_match_all_item, bool_text(flag));
}

void vkf_root_dir_c::set_id(uint32_t new_id) {
  if (new_id == id()) return;
  root_dir_c::set_id(new_id);
  if (_id_item) _id_item->set_attribute("val", static_cast<unsigned long long>(new_id));
}

void vkf_root_dir_c::set_filter_exclude(int kind, bool exclude) {
  root_dir_c::set_filter_exclude(kind, exclude);
  xml_item_c* first = first_entry(_filter_item(kind));
  if (first) set_val(first, bool_text(exclude));
}

bool vkf_root_dir_c::_add_expression(int kind, const char* expression) {
  if (!expression) return false;
  // An expression already held is not written twice: the item must list
  // exactly what the filter holds.
  const bool held = get_filter(kind) && get_filter(kind)->find(expression);
  if (!root_dir_c::_add_expression(kind, expression)) return false;
  xml_item_c* list = list_of(_filter_item(kind));
  if (!held && list) append_entry(list, expression);
  return true;
}

bool vkf_root_dir_c::_rem_expression(int kind, const char* expression) {
  if (!expression) return false;
  if (!root_dir_c::_rem_expression(kind, expression)) return false;
  if (xml_item_c* list = list_of(_filter_item(kind))) {
    for (xml_item_c* e = list->first_child_item(); e; e = e->next_sibling_item()) {
      if (root_same(e->attribute_text("val"), expression)) {
        xml_tree_remove(e);
        break;
      }
    }
  }
  return true;
}

void vkf_root_dir_c::assign_all(const root_dir_c& source) {
  if (&source == this) return;
  assign(source);
  _write_path();
}

std::string vkf_root_dir_c::run_fault(const vkf_item_c* item) {
  bool has_path = false;
  for (xml_item_c* c = item ? item->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
    if (is_condition(c)) continue;
    const char* label = c->attribute_text("label");
    const vkf_item_c* v = vkf_item_c::from(c);
    if (!label || !v || !v->is_data()) continue;
    const char* type = c->attribute_text("type");
    if (type && vkf_type_kind(type, nullptr) == VKF_TYPE_NONE) return label;
    const char* val = c->attribute_text("val");
    if (root_same(label, "Path") && val && *val) has_path = true;
  }
  return has_path ? std::string() : std::string("Path");
}

bool vkf_root_dir_c::check_dir_validity(vkf_item_c* item, uint64_t host) {
  ZKTR_ENTRY("vkf_root_dir_c::check_dir_validity");
  if (!item) {
    ZKTR_PRINT(TR_ERROR, "Zero xml node has been passed\n");
    return false;
  }
  static const char* const counted[6] = {"Path", "DBdir", "ID", "FileRegExpr", "DirRegExpr", "DirPath"};
  int seen[6] = {0, 0, 0, 0, 0, 0};
  const unsigned long long h = host;
  bool ok = true;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    if (is_condition(c)) continue;
    const char* label = c->attribute_text("label");
    if (!label) {
      ZKTR_PRINT(TR_ERROR, "Unnamed entry is found under %s node for host %llu\n", "RootDir", h);
      ok = false;
      continue;
    }
    int slot = -1;
    for (int k = 0; k < 6; ++k)
      if (root_same(label, counted[k])) slot = k;
    if (slot < 0) {
      ZKTR_PRINT(TR_ERROR, "Superfluous entry %s is found under %s node for host %llu\n", label, "RootDir", h);
      continue;
    }
    if (++seen[slot] > 1) {
      ZKTR_PRINT(TR_ERROR, "Second entry %s is found under %s node for host %llu\n", label, "RootDir", h);
      ok = false;
      continue;
    }
    if (slot > 2) continue;  // filter objects carry no value of their own
    const char* val = c->attribute_text("val");
    if (!val) {
      ZKTR_PRINT(TR_ERROR, "No value is found under %s node for %s, for host %llu\n", "RootDir", label, h);
      ok = false;
    } else if (slot == 1 && !root_same(val, "True") && !root_same(val, "False")) {
      ZKTR_PRINT(TR_ERROR, "Bad Boolean value is found under %s node for %s, for host %llu\n", "RootDir", label, h);
      ok = false;
    } else if (slot == 2) {
      vkf_value_c id(val);
      if (id.as_ulong() == 0) {
        ZKTR_PRINT(TR_ERROR, "Zero ID value is found under %s node for %s, for host %llu\n", "RootDir", label, h);
        ok = false;
      }
    }
  }
  return ok;
}
