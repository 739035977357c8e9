/*
 * Builds, copies, compares and searches XML trees whose items remember what they mean. The element
 * name sets the kind of an item in its constructor, and attributes refine it as they are stored,
 * through _after_attribute. An object with an "external" attribute holds foreign content: its
 * descendants are made as plain xml_item_c, so attributes must be in place before children are
 * made. Walks over a tree use vkf_item_c::from to tell the two sorts of item apart.
 */
#include "scenario_conf/vkf_item.h"

#include <cstring>

#include "scenario_conf/vkf_enums.h"
#include "utl/xml_document.h"

namespace {

bool vkf_same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// A plain copy of a node's subtree: foreign content keeps no VKF meaning.
xml_item_c* plain_from_node(const xml_node_c* node) {
  xml_item_c* item = new xml_item_c(xml_tree_n::node_name(node));
  xml_tree_n::fill_item_from_node(item, node);
  for (const xml_node_c* c = xml_tree_n::node_first_child(node); c; c = xml_tree_n::node_next_sibling(c)) {
    xml_item_c* child = plain_from_node(c);
    // A child that could not be attached has no parent to free it, so it is deleted here together
    // with what hangs below it.
    if (!xml_tree_attach(child, item)) delete child;
  }
  return item;
}

// Copies one item without its children, then recurses over them, so that a vkf_item_c anywhere
// below the source becomes a plain item as well.
xml_item_c* plain_copy(const xml_item_c& source) {
  xml_item_c* item = new xml_item_c(source, false);
  item->set_text(source.text());
  for (const xml_item_c* c = source.first_child_item(); c; c = c->next_sibling_item()) {
    xml_item_c* child = plain_copy(*c);
    if (!xml_tree_attach(child, item)) delete child;
  }
  return item;
}

}  // namespace

// The order label, val, type is needed: _after_attribute recognises the fast layout when "type"
// arrives as the third attribute, and data_value then reads by position.
vkf_item_c* vkf_item_c::new_data(const char* label, const char* val, const char* type) {
  auto* item = new vkf_item_c("data");
  item->set_attribute("label", label);
  item->set_attribute("val", val);
  item->set_attribute("type", type);
  return item;
}

// The kind has to be known before the first attribute is set, as _after_attribute acts on it.
// Names other than these three keep the default kind of the member.
vkf_item_c::vkf_item_c(const char* name) : xml_item_c(name) {
  if (vkf_same(name, "data"))
    _item_kind = KIND_DATA;
  else if (vkf_same(name, "object"))
    _item_kind = KIND_OBJECT;
  else if (vkf_same(name, "title"))
    _item_kind = KIND_TITLE;
}

// Overrides of this class are not reached while the base constructor runs, so the kind, type and
// layout are taken from the other item and not derived from its attributes again.
vkf_item_c::vkf_item_c(const vkf_item_c& other, bool deep)
    : xml_item_c(other, false),
      _item_kind(other._item_kind),
      _value_type(other._value_type),
      _enum_index(other._enum_index),
      _fast_layout(other._fast_layout) {
  set_text(other.text());
  if (!deep) return;
  for (const xml_item_c* c = other.first_child_item(); c; c = c->next_sibling_item()) {
    // Below an external object, or where the source child is plain already, the copy is plain too.
    // Other children keep their meaning through the deep copy.
    const vkf_item_c* vc = from(c);
    xml_item_c* child = (is_external() || !vc) ? plain_copy(*c) : new vkf_item_c(*vc, true);
    if (!xml_tree_attach(child, this)) delete child;
  }
}

vkf_item_c::~vkf_item_c() = default;

// The fixed lengths of "title", "object" and "data" spare counting the name. They have to agree
// with the names tested in the constructor.
size_t vkf_item_c::name_length() const {
  switch (_item_kind) {
    case KIND_TITLE:
      return 5;
    case KIND_OBJECT:
      return 6;
    case KIND_DATA:
      return 4;
    default:
      return xml_item_c::name_length();
  }
}

// The setters below pass their result through here after the base class has stored the attribute.
// What was stored is returned unchanged; a null result leaves the item as it was.
labeled_value_c* vkf_item_c::_after_attribute(labeled_value_c* stored, const char* name) {
  if (!stored || !name) return stored;
  if (_item_kind == KIND_OBJECT || _item_kind == KIND_EXTERNAL) {
    if (std::strcmp(name, "external") == 0) {
      // Nothing in this function leads back from KIND_EXTERNAL, so an object stays external even
      // if the attribute gets another value.
      _item_kind = KIND_EXTERNAL;
    } else if (std::strcmp(name, "id") == 0 && attribute_count() == 2 &&
               vkf_same(attribute_at(0)->get_label(), "label") && attribute_at(1) == stored) {
      // Reached when "id" is the second of exactly two attributes and "label" is the first. Any
      // other order leaves the flag alone.
      _fast_layout = 1;
    }
  } else if (_item_kind == KIND_DATA && std::strcmp(name, "type") == 0) {
    // The flag is set when label, val and type are the only attributes, in that order. Other
    // orders still work, but data_value then has to search by name.
    if (attribute_count() == 3 && attribute_at(2) == stored && vkf_same(attribute_at(0)->get_label(), "label") &&
        vkf_same(attribute_at(1)->get_label(), "val"))
      _fast_layout = 1;
    const char* type_text = stored->as_text();
    if (!type_text || !*type_text) {
      _value_type = VKF_TYPE_NONE;
      _enum_index = VKF_ENUM_COUNT;
    } else {
      // The type is resolved once here, so later checks can use the kind and enumeration without
      // comparing type names. Setting "type" again resolves it anew.
      _value_type = vkf_type_kind(type_text, &_enum_index);
    }
  }
  return stored;
}

// One setter is made for each value type, so that none of them stores an attribute past
// _after_attribute.
#define VKF_SET(T)                                                                  \
  labeled_value_c* vkf_item_c::set_attribute(const char* name, T value) {           \
    return _after_attribute(xml_item_c::set_attribute(name, value), name);          \
  }
VKF_SET(const char*)
VKF_SET(unsigned long long)
VKF_SET(long long)
VKF_SET(unsigned long)
VKF_SET(long)
VKF_SET(unsigned int)
VKF_SET(int)
VKF_SET(unsigned short)
VKF_SET(short)
VKF_SET(char)
VKF_SET(bool)
#undef VKF_SET

labeled_value_c* vkf_item_c::set_attribute(const labeled_value_c& value) {
  return _after_attribute(xml_item_c::set_attribute(value), value.get_label());
}

// Gives the "val" attribute itself, not its text, if this is a data item whose label matches
// exactly. With label="Port" and val="5", data_value("Port") returns the attribute holding 5 and
// another label returns nullptr.
labeled_value_c* vkf_item_c::data_value(const char* label) const {
  if (_item_kind != KIND_DATA || !label) return nullptr;
  // The flag promises that label is at position 0 and val at position 1, so no search by name is
  // needed.
  if (_fast_layout && attribute_count() >= 2) {
    labeled_value_c* first = attribute_at(0);
    return std::strcmp(first->as_text(), label) == 0 ? attribute_at(1) : nullptr;
  }
  labeled_value_c* own = find_attribute("label");
  if (!own || std::strcmp(own->as_text(), label) != 0) return nullptr;
  return find_attribute("val");
}

// --------------------------------------------------- mixed_vkf_xml_tree_c

mixed_vkf_xml_tree_c::mixed_vkf_xml_tree_c(const mixed_vkf_xml_tree_c& other)
    : xml_tree_ct<vkf_item_c>(nullptr, true) {
  xml_tree_n::copy_declaration(_declaration, other._declaration);
  if (other.root()) _root = new vkf_item_c(*other.root(), true);
}

// The attributes are filled in before the children are visited, because they decide is_external()
// and with it whether the children become plain.
vkf_item_c* mixed_vkf_xml_tree_c::item_from_node(const xml_node_c* node) {
  if (!node) return nullptr;
  vkf_item_c* item = new vkf_item_c(xml_tree_n::node_name(node));
  xml_tree_n::fill_item_from_node(item, node);
  for (const xml_node_c* c = xml_tree_n::node_first_child(node); c; c = xml_tree_n::node_next_sibling(c)) {
    xml_item_c* child = item->is_external() ? plain_from_node(c) : item_from_node(c);
    if (!xml_tree_attach(child, item)) delete child;
  }
  return item;
}

// Empties the item from its last child backwards but keeps the item itself. Each pass takes one
// child away, which is what ends the loop.
void mixed_vkf_xml_tree_c::remove_children(vkf_item_c* item) {
  if (!item) return;
  while (xml_item_c* child = static_cast<xml_item_c*>(item->last_child())) {
    vkf_item_c* v = vkf_item_c::from(child);
    if (!v) {
      // A plain child holds no vkf_item_c to be taken apart, so it is removed in one call.
      xml_tree_remove(child);
      continue;
    }
    // The descendants go first, then the item is unlinked and deleted, so no pointer to a deleted
    // parent is left below it.
    remove_children(v);
    unlink(v);
    delete_item(v);
  }
}

// Walks both trees in document order side by side and stops at the first pair that differs. The
// other tree must really be a mixed_vkf_xml_tree_c, as the cast does not check it.
bool mixed_vkf_xml_tree_c::equals(const xml_tree_ct<vkf_item_c>& other) const {
  if (!xml_tree_n::equal_declarations(_declaration, static_cast<const mixed_vkf_xml_tree_c&>(other)._declaration))
    return false;
  const generic_node_c* a = _root;
  const generic_node_c* b = other.root();
  while (a && b) {
    if (!static_cast<const xml_item_c*>(a)->equals(static_cast<const xml_item_c*>(b))) return false;
    a = generic_links_n::next_in_order(a, false, _root);
    b = generic_links_n::next_in_order(b, false, other.root());
  }
  // Both walks must have ended together; if one tree has items left over, the trees differ. Two
  // trees without a root are equal.
  return !a && !b;
}

namespace {

// Visits the items below start in document order and stops at the first one for which hit returns
// true. The start item itself is not tested, so callers do that first.
template <class F>
vkf_item_c* first_in_children(vkf_item_c* start, bool recursive, F&& hit) {
  for (xml_item_c* c = start->first_child_item(); c; c = c->next_sibling_item()) {
    vkf_item_c* v = vkf_item_c::from(c);
    // A plain item is passed over with its whole subtree, so foreign content is not found by a
    // search.
    if (!v) continue;
    if (hit(v)) return v;
    if (recursive)
      if (vkf_item_c* deeper = first_in_children(v, true, hit)) return deeper;
  }
  return nullptr;
}

// Null tags accept any element name, whereas an array without entries accepts none. Null entries
// in the array are ignored.
bool holds(const vkf_item_c* item, const string_array_c* tags, const labeled_value_c* value) {
  if (!item->has_attribute(value)) return false;
  if (!tags) return true;
  for (size_t i = 0; i < tags->count(); ++i)
    if (tags->at(i) && item->name_equals(tags->at(i))) return true;
  return false;
}

}  // namespace

// A null start means the root. The start item can be the result itself; without recursive, its
// direct children are the only others looked at.
vkf_item_c* mixed_vkf_xml_tree_c::find(vkf_item_c* start, const string_array_c* tags, const string_array_c* attrs,
                                       bool recursive) {
  if (!start) start = _root;
  if (!start) return nullptr;
  if (match(start, tags, attrs)) return start;
  return first_in_children(start, recursive, [&](vkf_item_c* v) { return match(v, tags, attrs); });
}

vkf_item_c* mixed_vkf_xml_tree_c::find_with_attribute(vkf_item_c* start, const string_array_c* tags,
                                                      const labeled_value_c* value, bool recursive) {
  if (!start) start = _root;
  if (!start) return nullptr;
  if (holds(start, tags, value)) return start;
  return first_in_children(start, recursive, [&](vkf_item_c* v) { return holds(v, tags, value); });
}

// New finds are added behind what the array already holds. The callback returns false even on a
// match, so the walk goes on to the end.
void mixed_vkf_xml_tree_c::collect(vkf_item_c* start, array_ct<vkf_item_c>& found, const string_array_c* tags,
                                   const string_array_c* attrs, bool recursive) {
  if (!start) start = _root;
  if (!start) return;
  if (match(start, tags, attrs)) found.add(start);
  first_in_children(start, recursive, [&](vkf_item_c* v) {
    if (match(v, tags, attrs)) found.add(v);
    return false;
  });
}

void mixed_vkf_xml_tree_c::save_to_document(xml_document_c& document) { to_document(document); }

void mixed_vkf_xml_tree_c::load_from_document(xml_document_c& document) { from_document(document); }

bool mixed_vkf_xml_tree_c::load_from_text(const char* text) {
  if (!text) return false;
  // The reader refuses a document without a root element (a declaration and a
  // comment), which would save as a text that does not load again.
  return load_from_str(text, true, true);
}
