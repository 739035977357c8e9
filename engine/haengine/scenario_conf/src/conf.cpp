#include "scenario_conf/conf.h"

#include <cstring>

#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_validity.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {

bool conf_same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

const char* label_of(const xml_item_c* item) {
  const char* label = item ? item->attribute_text("label") : nullptr;
  return label ? label : "";
}

bool conf_has_label(const xml_item_c* item, const char* label) {
  labeled_value_c* own = item->find_attribute("label");
  return own && conf_same(own->as_text(), label);
}

bool matches(const vkf_item_c* item, const char* label, vkf_conf_c::find_kind_e kind) {
  bool wanted = kind == vkf_conf_c::FIND_OBJECTS ? item->is_object() : item->is_data();
  return wanted && conf_has_label(item, label);
}

// Children that are not VKF elements (foreign content) are never searched.
vkf_item_c* first_vkf_child(const xml_item_c* item) {
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    if (vkf_item_c* v = vkf_item_c::from(c)) return v;
  return nullptr;
}

vkf_item_c* next_vkf_sibling(const xml_item_c* item) {
  for (xml_item_c* c = item->next_sibling_item(); c; c = c->next_sibling_item())
    if (vkf_item_c* v = vkf_item_c::from(c)) return v;
  return nullptr;
}

vkf_item_c* find_in_children(const vkf_item_c* start, const char* label, vkf_conf_c::find_kind_e kind) {
  for (vkf_item_c* c = first_vkf_child(start); c; c = next_vkf_sibling(c)) {
    if (matches(c, label, kind)) return c;
    if (c->is_object()) continue;
    if (vkf_item_c* hit = find_in_children(c, label, kind)) return hit;
  }
  return nullptr;
}

// Document order; external objects are passed over with their contents.
vkf_item_c* next_in_walk(const xml_item_c* item, bool skip_children, const xml_item_c* root) {
  const generic_node_c* n = item;
  if (!skip_children) {
    if (vkf_item_c* c = first_vkf_child(item)) return c;
  }
  while (n && n != root) {
    if (vkf_item_c* s = next_vkf_sibling(static_cast<const xml_item_c*>(n))) return s;
    n = n->parent();
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- conf_c

conf_c::~conf_c() = default;
xml_item_c* conf_c::make_scenario_item() { return nullptr; }
bool conf_c::check_vkf_validity(vkf_validity_c*, vkf_item_c*) { return false; }
bool conf_c::check_consistency(vkf_item_c*) { return false; }
bool conf_c::same_id(const conf_c* other) const { return other && other->_id == _id; }

// ------------------------------------------------------------ vkf_conf_c

vkf_conf_c::vkf_conf_c(mixed_vkf_xml_tree_c* tree)
    : conf_c(0), _tree(tree ? tree : new mixed_vkf_xml_tree_c()) {}

vkf_conf_c::~vkf_conf_c() { delete _tree; }

const char* vkf_conf_c::get_item_text(const xml_item_c* item, utl_stream_c& stream) {
  stream.truncate(0);
  if (!item) return stream.c_str();
  stream << item->name() << "." << label_of(item);
  for (const xml_item_c* a = item->parent_item(); a; a = a->parent_item())
    stream << " => " << a->name() << "." << label_of(a);
  return stream.c_str();
}

mixed_vkf_xml_tree_c* vkf_conf_c::reset_tree() {
  delete _tree;
  _tree = new mixed_vkf_xml_tree_c();
  return _tree;
}

bool vkf_conf_c::equals(const vkf_conf_c* other) const {
  return other && other->_id == _id && _tree->equals(*other->_tree);
}

bool vkf_conf_c::save_to_file(const char* path) { return path && _tree->save_to_file(path); }

void vkf_conf_c::save_to_stream(utl_stream_c& stream) { _tree->save_to_stream(stream, true); }

vkf_item_c* vkf_conf_c::_find_object(const char* label, find_kind_e kind, vkf_item_c* start,
                                     bool children_mode) const {
  if (!label) return nullptr;
  if (!start) start = _tree->root();
  if (!start) return nullptr;
  if (children_mode) return find_in_children(start, label, kind);
  const xml_item_c* root = _tree->root();
  // A search that began inside one host must not run into a nested host.
  const char* own_label = start->attribute_text("label");
  for (vkf_item_c* i = next_in_walk(start, start->is_external(), root); i;) {
    if (i->is_object() && own_label && conf_has_label(i, own_label)) return nullptr;
    if (matches(i, label, kind)) return i;
    i = next_in_walk(i, i->is_external(), root);
  }
  return nullptr;
}

labeled_value_c* vkf_conf_c::_find_data_in_object(vkf_item_c* object, const char* property_label,
                                                  vkf_item_c** holder) const {
  if (!object || !property_label) return nullptr;
  for (vkf_item_c* c = first_vkf_child(object); c; c = next_vkf_sibling(c)) {
    if (c->is_object()) continue;
    if (labeled_value_c* v = c->data_value(property_label)) {
      if (holder) *holder = c;
      return v;
    }
    if (labeled_value_c* v = _find_data_in_object(c, property_label, holder)) return v;
  }
  return nullptr;
}

labeled_value_c* vkf_conf_c::_find_property(const char* object_label, const char* property_label,
                                            vkf_item_c* start, vkf_item_c** holder) const {
  if (holder) *holder = nullptr;
  if (!object_label || !property_label) return nullptr;
  if (!start) start = _tree->root();
  if (!start) return nullptr;
  vkf_item_c* object = conf_has_label(start, object_label) ? start : _find_object(object_label, FIND_OBJECTS, start, false);
  if (!object) return nullptr;
  if (conf_same(property_label, "status") || conf_same(property_label, "id")) {
    labeled_value_c* v = object->find_attribute(property_label);
    if (v && holder) *holder = object;
    return v;
  }
  return _find_data_in_object(object, property_label, holder);
}

bool vkf_conf_c::_swap_properties(const char* label, vkf_item_c* a, vkf_item_c* b) {
  if (!label || !a || !b) return false;
  vkf_item_c* da = _find_object(label, FIND_DATA, a, true);
  vkf_item_c* db = _find_object(label, FIND_DATA, b, true);
  if (!da || !db) return false;
  return _tree->swap(da, db);
}

void vkf_conf_c::_report_row_error(vkf_validity_c* report, uint32_t row, int32_t code) const {
  const vkf_index_tables_c* tables = vkf_index_tables();
  uint32_t object_row = 0;
  const char* label = nullptr;
  if (!report || !tables || !tables->scenario_row(row, &object_row, &label)) return;
  vkf_item_c* holder = nullptr;
  if (_find_property(tables->object_label(object_row), label, nullptr, &holder) && holder)
    _report_item_error(report, holder, code, nullptr);
}

void vkf_conf_c::_report_item_error(vkf_validity_c* report, const xml_item_c* item, int32_t code,
                                    const char* detail) const {
  if (!report || !item) return;
  utl_stream_c path;
  item->get_path(path);
  const xml_item_c* root_dir = nullptr;
  const xml_item_c* host_node = nullptr;
  for (const xml_item_c* a = item->parent_item(); a; a = a->parent_item()) {
    const vkf_item_c* v = vkf_item_c::from(a);
    if (!v || !v->is_object()) continue;
    if (conf_has_label(v, "RootDir")) root_dir = v;
    if (conf_has_label(v, "ReplNode")) {
      host_node = v;
      break;
    }
  }
  uint64_t host = 0;
  if (host_node) {
    vkf_conf_c* self = const_cast<vkf_conf_c*>(this);
    vkf_item_c* node = const_cast<vkf_item_c*>(vkf_item_c::from(host_node));
    vkf_item_c* props = self->_find_object("CommonHostProps", FIND_OBJECTS, node, true);
    labeled_value_c* index = props ? _find_data_in_object(props, "Index", nullptr) : nullptr;
    if (index) host = index->as_uint64();
  }
  int64_t position = -1;
  if (root_dir) {
    position = 0;
    for (const generic_node_c* p = root_dir->previous_sibling(); p; p = p->previous_sibling()) ++position;
  }
  report->add(host, position, path.c_str(), code);
  if (detail && *detail) report->set_detail(detail);
}

const char* vkf_conf_c::_check_object_content_get_name(vkf_item_c* object, bool* ok, vkf_validity_c* report,
                                                       int32_t* id) {
  if (ok) *ok = false;
  if (!object) return nullptr;
  if (object->attribute_count() == 0) {
    _report_item_error(report, object, 0, nullptr);
    return nullptr;
  }
  bool good = true;
  const char* label = nullptr;
  bool id_seen = false;
  for (size_t k = 0; k < object->attribute_count(); ++k) {
    labeled_value_c* a = object->attribute_at(k);
    const char* name = a->get_label();
    if (conf_same(name, "external")) continue;
    const char* text = a->as_text();
    if (!text || !*text) {
      good = false;
      _report_item_error(report, object, 5, name);
      continue;
    }
    if (conf_same(name, "label")) {
      label = text;
    } else if (conf_same(name, "id")) {
      if (id) *id = a->as_int();
      id_seen = true;
    } else if (!conf_same(name, "status") && !conf_same(name, "prompted") && !conf_same(name, "to_keep")) {
      good = false;
      _report_item_error(report, object, 6, name);
    }
  }
  if (!label) {
    good = false;
    _report_item_error(report, object, 7, nullptr);
  } else if (!id_seen) {
    good = false;
    _report_item_error(report, object, 8, nullptr);
  }
  if (ok) *ok = good;
  return label;
}

bool vkf_conf_c::_check_data_content(vkf_validity_c* report, vkf_item_c* data, bool strict, const char** label,
                                     const char** val, const char** type, const char** mandatory,
                                     const char** check_kids_if_val, const char** check_if, bool* has_limits) {
  data_content_s d;
  const bool good = _check_data_content(report, data, strict, &d);
  auto give = [](auto* to, auto value) {
    if (to) *to = value;
  };
  give(label, d.label);
  give(val, d.val);
  give(type, d.type);
  give(mandatory, d.mandatory);
  give(check_kids_if_val, d.check_kids_if_val);
  give(check_if, d.check_if);
  give(has_limits, d.has_limits);
  return good;
}

bool vkf_conf_c::_check_data_content(vkf_validity_c* report, vkf_item_c* data, bool strict, data_content_s* out) {
  ZKTR_ENTRY("vkf_conf_c::_check_data_content");
  *out = data_content_s{};
  if (!data) return false;
  utl_stream_c item_text;
  if (data->attribute_count() == 0) {
    if (report) {
      if (data->item_kind() >= vkf_item_c::KIND_OBJECT && data->item_kind() <= vkf_item_c::KIND_EXTERNAL)
        _report_item_error(report, data, 0, nullptr);
    } else {
      ZKTR_PRINT(TR_ERROR, "Empty data item \"%s\"\n", get_item_text(data, item_text));
    }
    return true;
  }
  bool good = true;
  for (size_t k = 0; k < data->attribute_count(); ++k) {
    labeled_value_c* a = data->attribute_at(k);
    const char* name = a->get_label();
    // Only the first occurrence of a name counts.
    bool repeated = false;
    for (size_t j = 0; j < k && !repeated; ++j) repeated = conf_same(data->attribute_at(j)->get_label(), name);
    if (repeated) continue;
    const char* text = a->as_text();
    if ((!text || !*text) && !conf_same(name, "val")) {
      good = false;
      if (report)
        _report_item_error(report, data, 5, name);
      else
        ZKTR_PRINT(TR_ERROR, "Empty attribute \"%s\" of data item \"%s\"\n", name,
                   get_item_text(data, item_text));
      continue;
    }
    if (conf_same(name, "label")) {
      out->label = text;
    } else if (conf_same(name, "val")) {
      out->val = text;
    } else if (conf_same(name, "type")) {
      out->type = text;
    } else if (conf_same(name, "check_kids_if_val")) {
      out->check_kids_if_val = text;
    } else if (conf_same(name, "check_if")) {
      out->check_if = text;
    } else if (conf_same(name, "mandatory")) {
      if (conf_same(text, "True")) out->mandatory = text;
    } else if (conf_same(name, "prompted")) {
      // Allowed; it carries nothing for the checks.
    } else if (conf_same(name, "minimum") || conf_same(name, "maximum")) {
      out->has_limits = true;
    } else if (strict && !conf_same(name, "to_keep") && !conf_same(name, "is_equal")) {
      good = false;
      if (report)
        _report_item_error(report, data, 6, name);
      else
        ZKTR_PRINT(TR_ERROR, "Superfluous attribute \"%s = %s\" of data item \"%s\"\n", name, text,
                   get_item_text(data, item_text));
    }
  }
  if (out->label && out->val && out->type) return good;
  if (!out->label) {
    if (report)
      _report_item_error(report, data, 9, nullptr);
    else
      ZKTR_PRINT(TR_ERROR, "Unnamed data item \"%s\"\n", get_item_text(data, item_text));
  } else if (!out->val) {
    if (report)
      _report_item_error(report, data, 10, nullptr);
    else
      ZKTR_PRINT(TR_ERROR, "Data item missing value \"%s\"\n", get_item_text(data, item_text));
  } else {
    if (report)
      _report_item_error(report, data, 11, nullptr);
    else
      ZKTR_PRINT(TR_ERROR, "Data item missing type \"%s\"\n", get_item_text(data, item_text));
  }
  return false;
}
